// The builder's script: its lines read and run, the log-level lines
// (database, pages, VLFs, transactions, checkpoints, backups, damage),
// a transaction's rollback, and the build's entry points.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

namespace {

// Cuts one line at blanks outside quotes into plain words and key=value options. A # starts a
// comment only where a token would start, so a#b is one word, and an empty or comment line gives
// no words and no options. For example, row Insert t name="a b" gives the words row, Insert and t
// and the option name with the value a b; words keep their case, keys are lowered.
bool Tokenize(const std::string& text, int number, ScriptLine& out, std::string& err) {
    out = ScriptLine();
    out.number = number;
    size_t i = 0;
    auto fail = [&](const std::string& why) {
        err = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        if (i >= text.size() || text[i] == '#') break;
        std::string token;
        bool quoted = false, literal = false;
        // Holds the place of the first = within token, not within text, because quotes and escapes
        // make the two drift apart. It stays npos for a plain word.
        size_t eq = std::string::npos;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            if (text[i] == '"') {
                quoted = true;
                ++i;
                // "\T...": the value is the text after \T as written, one
                // that spells NULL too.
                if (eq != std::string::npos && token.size() == eq + 1 && i + 1 < text.size() && text[i] == '\\' &&
                    text[i + 1] == 'T') {
                    // The token's size is eq + 1 only when the quote opens right after the =, so
                    // \T is a marker at the very start of a value and nowhere else. The flag
                    // reaches ParseValue through RowValuesFromOptions, which lets a value such as
                    // "\TNULL" be told from an unquoted NULL.
                    literal = true;
                    i += 2;
                }
                while (i < text.size() && text[i] != '"') {
                    // \n is a line break, which a line cannot hold as it is.
                    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
                        token += '\n';
                        i += 2;
                        continue;
                    }
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    token += text[i++];
                }
                if (i >= text.size()) return fail("unterminated quote");
                ++i;
                continue;
            }
            // Only an = outside quotes, and before the first quote of the token, makes an option.
            // So a=b=c is the option a with the value b=c, while "a=b" and "a"=b both stay words.
            if (text[i] == '=' && eq == std::string::npos && !quoted) eq = token.size();
            token += text[i++];
        }
        if (eq == std::string::npos) {
            // An empty pair of quotes arrives here with an empty token and still counts as a word,
            // so a command's word count includes it.
            out.words.push_back(token);
        } else {
            std::string key = Standin::Lower(token.substr(0, eq));
            if (key.empty()) return fail("option without a name: " + token);
            // Keys are compared after lowering, so ID=1 id=2 on one line is refused instead of one
            // value hiding the other.
            for (const auto& [k, v] : out.options)
                if (k == key) return fail("option " + key + " given twice");
            out.options.emplace_back(key, token.substr(eq + 1));
            // The literal flags run in step with the options, one per option and by the same
            // index, as the used flags set at the end do. Whoever adds an option must add to both
            // lists.
            out.literal.push_back(literal);
        }
    }
    out.used.assign(out.options.size(), false);
    return true;
}

}  // namespace

// Splits every line first and runs them afterwards, so a quoting error anywhere stops the run
// before a command has acted. A command that fails later stops the run with the work of the lines
// before it in place; ResumableBuild answers that by taking no more lines. When the lines are
// done, the files are written by FinishKeepingState.
bool Builder::Run(const std::string& script, std::string& err) {
    // The clock gets its starting time in the first run alone; a later run goes on from where the
    // earlier lines left it.
    if (!m_started) ParseDateTime("2000-01-01T00:00:00", m_clock);
    m_started = true;
    std::vector<ScriptLine> lines;
    std::istringstream in(script);
    std::string text;
    int number = m_lineCount;
    // A growth asked for holds for this run only.
    const LogGrowth asked = std::exchange(m_growth, LogGrowth());
    m_growth.size = asked.size;
    m_growth.most = asked.most;
    m_growth.first = number + asked.skip + 1;
    while (std::getline(in, text)) {
        ++number;
        ScriptLine line;
        if (!Tokenize(text, number, line, err)) return false;
        // Blank and comment lines are left out but have been counted, so the numbers in messages
        // match the text the caller gave.
        if (!line.words.empty() || !line.options.empty()) lines.push_back(std::move(line));
    }
    m_lineCount = number;
    for (ScriptLine& line : lines) {
        m_line = &line;
        if (line.words.empty()) {
            err = "line " + std::to_string(line.number) + ": options without a command";
            return false;
        }
        // Where the growth's VLFs stand: the log's end they name is the
        // log's end here.
        if (m_growth.size && !m_growth.placed && line.number >= m_growth.first) {
            // Taken before the line is executed, as the line may add records and move the log's
            // end. The placed flag keeps later lines of the run from taking it again.
            m_growth.created = NewVlfCreateLsn();
            m_growth.placed = true;
        }
        // Unused options can be looked for only after the command has run, because the command's
        // own code marks the ones it takes. A misspelled option therefore fails the line after its
        // work was done.
        if (!Execute() || !CheckOptionsUsed()) {
            err = m_err;
            // Named as the line behind the lines that add the VLFs.
            const std::string at = "line " + std::to_string(line.number) + ":";
            if (m_growth.grown && line.number >= m_growth.first && err.rfind(at, 0) == 0)
                err = "line " + std::to_string(line.number + m_growth.grown) + ":" + err.substr(at.size());
            return false;
        }
    }
    // The pointer leads into the local list of lines, which ends with this call. Code that runs
    // while finishing must take line numbers from what it has stored, as ApplyRowDamage does.
    m_line = nullptr;
    // The lines behind the VLFs the log grew by take the numbers they have
    // behind the lines that add them.
    if (m_growth.grown) {
        RenumberFrom(m_growth.first, m_growth.grown);
        m_lineCount += m_growth.grown;
    }
    // Execute refuses any other command ahead of database, so this is reached only when no command
    // has run at all, for instance with a script of nothing but comments.
    if (!m_haveDatabase) {
        err = "the script names no database (its first line must be: database NAME ...)";
        return false;
    }
    if (!FinishKeepingState()) {
        err = m_err;
        return false;
    }
    return true;
}

// Finishing writes the files of the lines run so far and leaves the state
// as the lines left it, so that more lines go on from it as they would in
// one longer script: the parts of the manifest that finishing writes are
// made anew each time (the data file's lists only when it is written
// again, the data pages' entries only where a page is rendered again: see
// WriteChangedPages), and the IAM pages and the
// sysindexes rows' page numbers that it puts on the pages are taken back
// afterwards.
bool Builder::FinishKeepingState() {
    // A damage changes the written files in place, once.
    if (m_finished && !m_damages.empty()) return Fail("a script with damage lines is built once: it takes no more lines");
    // Read before the seeding and the finish below, so that it tells how the script's lines left
    // the log block and not what finishing did with it.
    m_endedOpenBlock = m_blockActive;
    if (!SeedTables()) return false;
    ImageManifest& m = m_manifest;
    // Finishing fills these lists again, so a second finish without the clearing would list each
    // entry twice. The records, blocks and row operations are not cleared here: they come from the
    // lines themselves and go on growing over the runs.
    m.vlfs.clear();
    m.backups.clear();
    m.damages.clear();
    m.tables.clear();
    m.lastBackupLsn = m.lastDbBackupLsn = m.lastCheckpointLsn = Lsn{};
    m.descriptionWritten = false;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sysPages;
    std::vector<std::pair<LiveRow*, RowValues>> sysValues;
    if (const TableState* sys = Sysindexes()) {
        // sysindexes' data pages are the ones its table lists.
        for (uint32_t number : sys->pages) {
            // Both forms of a row are kept, the page's bytes and the values of the rows on it,
            // since restoring one without the other would leave page and model apart. A slot
            // without an owner has no values to keep.
            const DataPage& pg = m_rowPages.at(number);
            sysPages.emplace_back(number, pg.bytes);
            for (LiveRow* owner : pg.owners)
                if (owner) sysValues.emplace_back(owner, owner->values);
        }
#ifndef NDEBUG
        std::set<uint32_t> listed(sys->pages.begin(), sys->pages.end()), found;
        for (const auto& [number, pg] : m_rowPages)
            if (pg.objectId == sys->table.objectId && pg.type == P::kTypeData) found.insert(number);
        // The sizes are compared as well because the set hides a page listed twice: a list of 7,
        // 7, 8 equals the found pages 7 and 8 as a set but has three entries.
        if (listed != found || listed.size() != sys->pages.size())
            return Fail("the pages sysindexes lists are not its data pages");
#endif
    }
    // The result is held back rather than returned at once, so that the pages, the row values and
    // the IAM pages below are put back after a failed finish too.
    const bool ok = Finish();
    m_finished = true;
    for (auto& [number, bytes] : sysPages) m_rowPages.at(number).bytes = std::move(bytes);
    for (auto& [row, values] : sysValues) row->values = std::move(values);
    for (uint32_t number : m_madeIams) {
        // The type is tested as well as the number, so that only an IAM page is taken out, and a
        // page of another type under that number stays.
        auto it = m_rowPages.find(number);
        if (it != m_rowPages.end() && it->second.type == P::kTypeIam) m_rowPages.erase(it);
    }
    m_madeIams.clear();
#ifndef NDEBUG
    // A debug build checks that the allocation's own were all there were.
    if (std::any_of(m_rowPages.begin(), m_rowPages.end(), [](const auto& p) { return p.second.type == P::kTypeIam; }))
        return Fail("an IAM page is left among the table pages after a finish");
#endif
    return ok;
}

// Sends the line in m_line to the code for its first word, which Run has made sure is there. The
// flags for the next finish and for the log's growth are set before the command runs, so they hold
// even when it fails.
bool Builder::Execute() {
    const std::string verb = Standin::Lower(m_line->words[0]);
    // Row changes and the log's own lines change pages only through the
    // page functions, which note the pages they take; any other line may
    // change pages (or how they render) otherwise, and the next finish
    // renders them all.
    if (verb == "row") {
        const std::string what = m_line->words.size() > 1 ? Standin::Lower(m_line->words[1]) : std::string();
        if (what != "insert" && what != "update" && what != "delete") m_allDirty = true;
    } else if (verb != "begin" && verb != "commit" && verb != "flush" && verb != "time" && verb != "checkpoint" &&
               verb != "truncate-log" && verb != "vlf") {
        m_allDirty = true;
    }
    // The VLFs of a growth stand before these lines: a VLF they add, a cut
    // or a truncation of the log would come after them.
    if (verb == "vlf" || verb == "backup" || verb == "truncate-log") m_growth.blocked = true;
    if (verb == "database") return DoDatabase();
    // Every command below this point can count on a named database with its log file open, since
    // DoDatabase sets the flag as its last step.
    if (!m_haveDatabase) return Fail("the first command must be: database NAME ...");
    if (verb == "datafile") {
        uint64_t pages = m_dataPages;
        if (!Words(1, "datafile pages=N") || !OptNumber("pages", 0x7FFFFFFF, pages)) return false;
        if (pages < P::kBootPage + 1) return Fail("the data file needs at least 10 pages");
        // Pages are numbered from 0, so a file with page 40 needs at least 41 pages: pages=40 is
        // refused, pages=41 is taken. The same holds for the pages of table rows below.
        if (!m_pages.empty() && pages <= m_pages.rbegin()->first)
            return Fail("the data file must hold page " + std::to_string(m_pages.rbegin()->first));
        if (!m_rowPages.empty() && pages <= m_rowPages.rbegin()->first)
            return Fail("the data file must hold page " + std::to_string(m_rowPages.rbegin()->first));
        m_dataPages = static_cast<uint32_t>(pages);
        return true;
    }
    if (verb == "page") return DoPage();
    if (verb == "vlf") return DoVlf();
    if (verb == "time") {
        if (!Words(2, "time YYYY-MM-DDThh:mm:ss[.fff]")) return false;
        if (!ParseDateTime(m_line->words[1], m_clock)) return Fail("bad time: " + m_line->words[1]);
        return true;
    }
    if (verb == "begin") {
        if (!Words(2, "begin T [name=..] [uid=N] [spid=N] [time=..]")) return false;
        return DoBegin(m_line->words[1], nullptr);
    }
    if (verb == "insert" || verb == "delete" || verb == "modify" || verb == "modify-columns" ||
        verb == "delete-split" || verb == "record")
        return DoRecord(verb);
    if (verb == "commit") return DoEnd(true);
    if (verb == "abort") return DoEnd(false);
    if (verb == "checkpoint") return Words(1, "checkpoint [time=..]") && DoCheckpoint();
    if (verb == "flush") return Words(1, "flush") && Flush();
    if (verb == "backup") return DoBackup();
    if (verb == "truncate-log") return DoTruncateLog();
    if (verb == "boot") return DoBoot();
    if (verb == "bulk") return DoBulk();
    if (verb == "damage") return DoDamage();
    if (verb == "table") return DoTable();
    if (verb == "column") return DoColumn();
    if (verb == "index") return DoIndex();
    if (verb == "constraintstatus") return DoConstraintStatus();
    if (verb == "alter") return DoAlter();
    if (verb == "row") return DoRow();
    if (verb == "create") return DoCreate();
    if (verb == "seed") return Words(1, "seed") && SeedTables();
    if (verb == "drop") return DoDrop();
    if (verb == "dropindex") return DoDropIndex();
    if (verb == "foreignkey") return DoForeignKey();
    if (verb == "dropconstraint") return DoDropConstraint();
    if (verb == "constraint") return DoCheckDefault();
    if (verb == "truncate") return DoTruncate();
    if (verb == "procedure") return DoProcedure();
    if (verb == "triggerstatus") return DoTriggerStatus();
    if (verb == "depend") return DoDepend();
    if (verb == "adduser" || verb == "addrole" || verb == "dropuser" || verb == "droprole" || verb == "addmember" ||
        verb == "addlogin" || verb == "grant" || verb == "deny" || verb == "revoke")
        return DoSecurity(verb);
    return Fail("unknown command " + m_line->words[0]);
}

// Checks the whole line before it creates anything, so a refused line leaves no log file behind.
// The name goes into the file names and must be text that UTF-16 can hold; a slash in it would
// name another directory.
bool Builder::DoDatabase() {
    if (m_haveDatabase) return Fail("database given twice");
    if (!Words(2, "database NAME [dbid=N] [version=7|8] ...")) return false;
    m_dbName = m_line->words[1];
    std::vector<uint8_t> wideName;
    if (m_dbName.empty() || m_dbName.size() > 128 || m_dbName.find('/') != std::string::npos ||
        !Utf8ToUtf16Bytes(m_dbName, wideName))
        return Fail("bad database name: " + m_dbName);
    // The two counters default to the values the builder already has, so leaving out firstseq= and
    // firstxact= changes neither. Zero is refused for both further down.
    uint64_t dbid = 5, version = 8, firstSeq = m_nextSeq, firstXact = m_nextXact;
    if (!OptNumber("dbid", 32767, dbid) || !OptNumber("version", 255, version) ||
        !OptNumber("firstseq", 0xFFFF0000u, firstSeq) || !OptNumber("firstxact", 0xFFFF0000u, firstXact))
        return false;
    if (version != 7 && version != 8) return Fail("version must be 7 or 8");
    if (dbid == 0) return Fail("dbid must not be 0");
    if (firstSeq == 0) return Fail("firstseq must not be 0");
    if (firstXact == 0) return Fail("firstxact must not be 0");
    if (const std::string* t = Opt("torn")) {
        if (*t == "on") m_torn = true;
        else if (*t == "off") m_torn = false;
        else return Fail("torn must be on or off");
    }
    m_dbid = static_cast<int32_t>(dbid);
    m_version = static_cast<int>(version);
    m_nextSeq = static_cast<uint32_t>(firstSeq);
    m_nextXact = static_cast<uint32_t>(firstXact);
    const std::filesystem::path dir(m_options.outputDir);
    const std::string* data = Opt("data");
    const std::string* log = Opt("log");
    m_dataPath = (dir / (data ? *data : m_dbName + ".mdf")).string();
    m_logPath = (dir / (log ? *log : m_dbName + "_log.ldf")).string();
    // The log file is created here, and emptied if it exists, while for the data file only the
    // path is noted. The command counts as done only once this has succeeded.
    m_logFd = ::open(m_logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_logFd < 0) return Fail("cannot create " + m_logPath + ": " + std::strerror(errno));
    m_haveDatabase = true;
    return true;
}

// Notes a page to be made from the line's options, without writing it. A number may be described
// by one page line or hold rows of a table, not both, so the two maps are checked against each
// other before the page is entered.
bool Builder::DoPage() {
    if (!Words(2, "page N [object=ID] [type=data|index|N] [torn=1|2|off] [fill=HEX]")) return false;
    uint64_t number = 0;
    // The highest number is one below 0x7FFFFFFF, so that number + 1, the page count it asks for
    // further down, still fits the limit of datafile pages=.
    if (!ParseU64(m_line->words[1], number) || number > 0x7FFFFFFE) return Fail("bad page number " + m_line->words[1]);
    if (number == P::kFileHeaderPage || number == P::kBootPage)
        return Fail("page " + m_line->words[1] + " is the file header or boot page");
    PageSpec spec;
    spec.line = m_line->number;
    uint64_t object = 0;
    if (!OptNumber("object", UINT32_MAX, object)) return false;
    spec.objectId = static_cast<uint32_t>(object);
    if (const std::string* t = Opt("type")) {
        uint64_t n = 0;
        if (*t == "data") spec.type = P::kTypeData;
        else if (*t == "index") spec.type = P::kTypeIndex;
        else if (ParseU64(*t, n) && n <= 255) spec.type = static_cast<uint8_t>(n);
        else return Fail("bad page type " + *t);
    }
    if (const std::string* t = Opt("torn")) {
        if (*t == "off") spec.torn = 0;
        else if (*t == "1") spec.torn = 1;
        else if (*t == "2") spec.torn = 2;
        else return Fail("torn must be 1, 2 or off");
    }
    if (const std::string* f = Opt("fill")) {
        if (!ParseHex(*f, spec.fill)) return Fail("fill is not hex");
        // The bytes have to fit between the page header and the place where the slot array ends.
        if (spec.fill.size() > P::kSlotArrayEnd - P::kHeaderSize) return Fail("fill does not fit in a page");
    }
    if (m_pages.count(static_cast<uint32_t>(number))) return Fail("page " + m_line->words[1] + " given twice");
    if (m_rowPages.count(static_cast<uint32_t>(number)))
        return Fail("page " + m_line->words[1] + " holds rows of a table");
    m_pages[static_cast<uint32_t>(number)] = spec;
    ++m_backupInputs;
    // A page beyond the end grows the file to hold it: page 200 in a file of 100 pages makes it
    // 201 pages long. A page inside the file leaves the size alone.
    if (number + 1 > m_dataPages) m_dataPages = static_cast<uint32_t>(number + 1);
    return true;
}

bool Builder::DoVlf() {
    if (!Words(1, "vlf size=SIZE [count=N] [parity=0x40|0x80]")) return false;
    const std::string* sizeText = Opt("size");
    uint64_t size = 0, count = 1, parity = L::kParityFirstUse;
    if (!sizeText || !ParseSize(*sizeText, size)) return Fail("vlf needs size=SIZE");
    // The upper bound is the largest multiple of 512 that 32 bits hold, 4,294,966,784 bytes,
    // because a VLF's size is kept as a 32-bit number.
    if (size < L::kVlfMinimumSize || size % L::kSectorSize || size > UINT32_MAX - L::kSectorSize + 1)
        return Fail("a VLF's size must be a multiple of 512 from 8704 bytes to 4 GB");
    if (!OptNumber("count", 1000000, count) || !OptNumber("parity", 255, parity)) return false;
    if (count == 0) return Fail("count must not be 0");
    if (parity != L::kParityFirstUse && parity != L::kParityReuse) return Fail("parity must be 0x40 or 0x80");
    // VLFs lie end to end: a new one starts where the last one stops, the first at the fixed
    // offset behind the file's header. With count=3 each of the three moves the offset on by size.
    uint64_t offset = m_vlfs.empty() ? L::kFirstVlfOffset : m_vlfs.back().offset + m_vlfs.back().size;
    // A VLF added to a log already begun (the file grown) names the log's
    // end then, its last record, as DBCC LOGINFO's CreateLSN shows it.
    const Lsn created = NewVlfCreateLsn();
    for (uint64_t i = 0; i < count; ++i) {
        VlfState v;
        v.offset = offset;
        v.size = static_cast<uint32_t>(size);
        v.declaredParity = static_cast<uint8_t>(parity);
        v.createLsn = created;
        m_vlfs.push_back(v);
        offset += size;
    }
    return true;
}

// Finds an open transaction by its label. Ended ones stay in the map, which is how a label that
// was used up is told from one that was never begun.
bool Builder::LogLabel(const std::string& label, Xact*& xact) {
    auto it = m_xacts.find(label);
    if (it == m_xacts.end()) return Fail("no transaction " + label + " was begun");
    if (!it->second.open) return Fail("transaction " + label + " has ended");
    xact = &it->second;
    return true;
}

// Begins a transaction under a label, which may be used again once its earlier transaction has
// ended; the new one then takes the entry over. A given bulkTime means the call comes from DoBulk:
// the options on the line belong to the bulk command then and are not read here.
bool Builder::DoBegin(const std::string& label, const SqlDateTime* bulkTime) {
    auto it = m_xacts.find(label);
    if (it != m_xacts.end() && it->second.open) return Fail("transaction " + label + " is already open");
    uint64_t uid = 1, spid = 51, word = 0, xword = 0;
    std::string name;
    SqlDateTime time;
    XactId id{m_nextXact, 0};
    if (bulkTime) {
        time = *bulkTime;
        name = "bulk";
    } else {
        if (!OptNumber("uid", 0xFFFF, uid) || !OptNumber("spid", UINT32_MAX, spid) ||
            !OptNumber("word", 0xFFFF, word) || !OptNumber("xword", 0xFFFF, xword) || !OptTime(time))
            return false;
        if (const std::string* n = Opt("name")) name = *n;
        if (const std::string* x = Opt("xact")) {
            size_t colon = x->find(':');
            uint64_t hi = 0, lo = 0;
            if (colon == std::string::npos || !ParseU64("0x" + x->substr(0, colon), hi) ||
                !ParseU64("0x" + x->substr(colon + 1), lo) || hi > 0xFFFF || lo > UINT32_MAX || (hi == 0 && lo == 0))
                return Fail("xact must be HIGH:LOW in hex, not 0:0");
            // Both halves are read as hex without a prefix: xact=1:2A gives the high part 1 and
            // the low part 42.
            id = {static_cast<uint32_t>(lo), static_cast<uint16_t>(hi)};
        }
    }
    // Only an open transaction holds its id; every transaction ever begun
    // stays in m_xacts, so the open ones are looked at, not all of them.
    for (const std::string& open : m_openOrder)
        if (m_xacts[open].id == id) return Fail("transaction id " + XactIdText(id) + " is in use by " + open);
    // Keeps the counter ahead of the ids in use. With the next id at 500, a plain begin moves it
    // to 501, and xact=0:258 (600) moves it to 601. An id below the counter or with a high part
    // leaves it alone.
    if (id.high == 0 && id.low == m_nextXact) ++m_nextXact;
    else if (id.high == 0 && id.low > m_nextXact) m_nextXact = id.low + 1;

    Lsn lsn;
    // The transaction is entered only once its begin record is in the log, so a failure here
    // leaves no open transaction without a begin LSN.
    if (!WriteBegin(id, uid, spid, word, xword, time, name, lsn)) return false;
    Xact x;
    x.id = id;
    x.begin = x.last = lsn;
    x.time = time;
    m_xacts[label] = x;
    m_openOrder.push_back(label);
    return true;
}

bool Builder::WriteBegin(const XactId& id, uint64_t uid, uint64_t spid, uint64_t word, uint64_t xword,
                         const SqlDateTime& time, const std::string& name, Lsn& lsn) {
    std::vector<uint8_t> nameBytes;
    if (!Utf8ToUtf16Bytes(name, nameBytes)) return Fail("the name is not UTF-8");
    // The body leaves out a record's first kRecBody bytes, and the name follows the fixed fields,
    // so its length comes on top. Moving the pointer back by kRecBody lets the constants, which
    // count from the record's start, be used unchanged.
    std::vector<uint8_t> body(L::kBeginName + nameBytes.size() - L::kRecBody, 0);
    uint8_t* b = body.data() - L::kRecBody;  // record offsets
    Standin::PutU16(b + L::kBeginUid, static_cast<uint16_t>(uid));
    Standin::PutU16(b + L::kBeginWord, static_cast<uint16_t>(word));
    Standin::PutU32(b + L::kBeginSpid, static_cast<uint32_t>(spid));
    Standin::PutU16(b + L::kBeginXactWord, static_cast<uint16_t>(xword));
    PutDateTime(b + L::kBeginTime, time);
    Standin::PutU16(b + L::kBeginNamePresent, nameBytes.empty() ? 0 : 1);
    Standin::PutU16(b + L::kBeginNameLength, static_cast<uint16_t>(nameBytes.size()));
    if (!nameBytes.empty()) std::memcpy(b + L::kBeginName, nameBytes.data(), nameBytes.size());

    ManifestRecord rec;
    rec.timed = true;
    rec.time = time;
    rec.uid = static_cast<uint16_t>(uid);
    rec.spid = static_cast<uint32_t>(spid);
    rec.beginWord = static_cast<uint16_t>(word);
    rec.beginXactWord = static_cast<uint16_t>(xword);
    rec.name = name;
    // The previous LSN is empty, since this record starts the transaction's chain; each later one
    // names the transaction's last record.
    return AddRecord(L::kOpBeginXact, L::kContextNull, id, Lsn(), 0, body, rec, lsn);
}

// Writes the commit or abort record, which carries the begin LSN in its body and the transaction's
// last record as its previous LSN. It marks the transaction ended but neither takes the label from
// m_openOrder nor flushes the block: DoEnd does both.
bool Builder::WriteEnd(Xact& x, bool commit, const SqlDateTime& time) {
    std::vector<uint8_t> body(L::kEndSize - L::kRecBody, 0);
    uint8_t* b = body.data() - L::kRecBody;
    PutDateTime(b + L::kEndTime, time);
    PutLsn(b + L::kEndBeginLsn, x.begin);
    ManifestRecord rec;
    rec.timed = true;
    rec.time = time;
    rec.beginLsn = x.begin;
    Lsn lsn;
    if (!AddRecord(commit ? L::kOpCommitXact : L::kOpAbortXact, L::kContextNull, x.id, x.last, 0, body, rec, lsn))
        return false;
    x.last = lsn;
    x.open = false;
    return true;
}

// Runs a page split's changes in a system transaction of their own, which commits here whatever
// becomes of the user's transaction later. A caller that is already a system transaction, or work
// that is not logged, runs directly without a new one. The split transaction is a local that is
// never entered in m_xacts, and it ends before the call returns.
bool Builder::InSplitXact(Xact& user, const std::function<bool(Xact&)>& run) {
    if (user.system || m_unlogged) return run(user);
    Xact split;
    split.system = true;
    split.time = user.time;
    for (bool used = true; used;) {
        split.id = {m_nextXact++, 0};
        used = false;
        // An id set with xact= may lie ahead of the counter's path, so ids are tried until no open
        // transaction holds the one drawn: with 700 in use, 700 is used up and 701 is taken.
        for (const auto& [l, x] : m_xacts) used = used || (x.open && x.id == split.id);
    }
    constexpr uint64_t kSystemUid = 1, kSystemSpid = 0;
    if (!WriteBegin(split.id, kSystemUid, kSystemSpid, 0, 0, split.time, "SplitNext", split.begin)) return false;
    split.last = split.begin;
    // The commit is written only if the work succeeded; after a failure the false result goes up
    // and ends the run.
    return run(split) && WriteEnd(split, true, split.time);
}

// Writes one log record as the line describes it, byte for byte where body= is given. It changes
// no page and adds no undo step, so an abort of the transaction writes no compensation for it.
bool Builder::DoRecord(const std::string& verb) {
    if (!Words(2, (verb + " T [context=..] [body=HEX] ...").c_str())) return false;
    const std::string& label = m_line->words[1];
    uint8_t op = 0;
    if (verb == "insert") op = L::kOpInsertRows;
    else if (verb == "delete") op = L::kOpDeleteRows;
    else if (verb == "modify") op = L::kOpModifyRow;
    else if (verb == "modify-columns") op = L::kOpModifyColumns;
    else if (verb == "delete-split") op = L::kOpDeleteSplit;
    else {
        const std::string* o = Opt("op");
        if (!o) return Fail("record needs op=NAME|N");
        uint64_t n = 0;
        bool found = false;
        // Names are tried before numbers, over all 256 codes. Codes without a name are passed over
        // here and can be given by number.
        for (unsigned c = 0; c < 256 && !found; ++c)
            if (!OperationName(static_cast<uint8_t>(c)).empty() && OperationName(static_cast<uint8_t>(c)) == *o) {
                op = static_cast<uint8_t>(c);
                found = true;
            }
        if (!found && ParseU64(*o, n) && n <= 255) {
            op = static_cast<uint8_t>(n);
            found = true;
        }
        if (!found) return Fail("unknown operation " + *o);
        // These records go with state that this command does not keep, such as the list of open
        // transactions or the last checkpoint's LSN, so they must come from their own commands.
        if (op == L::kOpBeginXact || op == L::kOpCommitXact || op == L::kOpAbortXact || op == L::kOpBeginCkpt ||
            op == L::kOpXactCkpt || op == L::kOpEndCkpt)
            return Fail("use begin, commit, abort or checkpoint for " + OperationName(op));
    }
    // Row operations default to the heap context and the others to the null one; context= below
    // replaces the default by name or number.
    uint8_t context = (op == L::kOpInsertRows || op == L::kOpDeleteRows || op == L::kOpModifyRow ||
                       op == L::kOpModifyColumns)
                          ? L::kContextHeap
                          : L::kContextNull;
    if (const std::string* c = Opt("context")) {
        uint64_t n = 0;
        bool found = false;
        for (unsigned k = 0; k <= L::kContextLastNamed && !found; ++k)
            if (ContextName(static_cast<uint8_t>(k)) == *c) {
                context = static_cast<uint8_t>(k);
                found = true;
            }
        if (!found && ParseU64(*c, n) && n <= 255) {
            context = static_cast<uint8_t>(n);
            found = true;
        }
        if (!found) return Fail("unknown context " + *c);
    }
    uint64_t flags = 0;
    if (!OptNumber("flags", 0xFFFF, flags)) return false;
    std::vector<uint8_t> body;
    if (const std::string* h = Opt("body"))
        if (!ParseHex(*h, body)) return Fail("body is not hex");
    const std::string* rowid = Opt("rowid");
    const std::string* object = Opt("object");
    const std::string* index = Opt("index");
    if (rowid || object || index) {
        // The body is only ever lengthened, with zeros, until it holds the row locator. The three
        // options are then written over it, so a body= with more bytes keeps the rest, and an
        // option left out keeps what body= had there.
        if (body.size() < L::kRowLocatorEnd - L::kRecBody) body.resize(L::kRowLocatorEnd - L::kRecBody, 0);
        uint8_t* b = body.data() - L::kRecBody;
        if (rowid) {
            // Finds both colons first: rowid=100:1:3 is page 100, file 1, slot 3. Without a first
            // colon the second is npos too, and the test below stops before it uses either.
            size_t a = rowid->find(':'), c = a == std::string::npos ? a : rowid->find(':', a + 1);
            uint64_t page = 0, file = 0, slot = 0;
            if (c == std::string::npos || !ParseU64(rowid->substr(0, a), page) ||
                !ParseU64(rowid->substr(a + 1, c - a - 1), file) || !ParseU64(rowid->substr(c + 1), slot) ||
                page > UINT32_MAX || file > 0xFFFF || slot > 0xFFFF)
                return Fail("rowid must be PAGE:FILE:SLOT");
            Standin::PutU32(b + L::kRowPage, static_cast<uint32_t>(page));
            Standin::PutU16(b + L::kRowFile, static_cast<uint16_t>(file));
            Standin::PutU16(b + L::kRowSlot, static_cast<uint16_t>(slot));
        }
        uint64_t n = 0;
        if (object) {
            if (!ParseU64(*object, n) || n > UINT32_MAX) return Fail("bad object id " + *object);
            Standin::PutU32(b + L::kRowObjectId, static_cast<uint32_t>(n));
        }
        if (index) {
            if (!ParseU64(*index, n) || n > 0xFFFF) return Fail("bad index id " + *index);
            Standin::PutU16(b + L::kRowIndexId, static_cast<uint16_t>(n));
        }
    }
    XactId id;
    Lsn prev;
    Xact* x = nullptr;
    // A dash stands for no transaction: id and previous LSN stay empty. That is open to the record
    // command alone, since a row operation belongs to a transaction's chain.
    if (label != "-") {
        if (!LogLabel(label, x)) return false;
        id = x->id;
        prev = x->last;
    } else if (verb != "record") {
        return Fail("a row operation needs a transaction");
    }
    Lsn lsn;
    if (!AddRecord(op, context, id, prev, static_cast<uint16_t>(flags), body, ManifestRecord(), lsn)) return false;
    // The chain moves on only after the record was written, so the next record of this transaction
    // names this one as its previous.
    if (x) x->last = lsn;
    return true;
}

// Ends a transaction in the order the log needs: an abort first writes the compensation records,
// which still belong to the open transaction, then the end record. After that the label leaves the
// list of open ones, and the flush closes the log block behind the end record.
bool Builder::DoEnd(bool commit) {
    if (!Words(2, commit ? "commit T [time=..]" : "abort T [time=..]")) return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    SqlDateTime time;
    if (!OptTime(time)) return false;
    if (!commit && !RollBack(*x)) return false;
    if (!WriteEnd(*x, commit, time)) return false;
    m_openOrder.erase(std::find(m_openOrder.begin(), m_openOrder.end(), m_line->words[1]));
    return Flush();
}

bool Builder::DoCheckpoint() {
    SqlDateTime time;
    if (!OptTime(time)) return false;
    constexpr size_t kEntriesPerRecord = 64;
    std::vector<OpenTransaction> open;
    for (const std::string& label : m_openOrder) {
        const Xact& x = m_xacts[label];
        open.push_back({x.id, x.begin, x.last});
    }
    // Rounds up to whole records of 64 entries: 130 open transactions take three records, with 64,
    // 64 and 2 entries. With none open there is no such record, just the begin and the end.
    const size_t xactRecords = (open.size() + kEntriesPerRecord - 1) / kEntriesPerRecord;
    // Counts the begin and end records, the fixed part of each record of open transactions and one
    // entry per transaction. It must agree with what is written below, or the reserved block would
    // not hold the checkpoint.
    const size_t bytes = 2 * L::kCkptSize + xactRecords * L::kXactCkptEntries + open.size() * L::kXactCkptEntrySize;
    // The whole checkpoint goes in one block: the reader stops at the block
    // that holds the boot page's checkpoint LSN.
    if (!Reserve(bytes, 2 + xactRecords)) return false;

    std::vector<uint8_t> body(L::kCkptSize - L::kRecBody, 0);
    PutDateTime(body.data() - L::kRecBody + L::kCkptTime, time);
    ManifestRecord rec;
    rec.timed = true;
    rec.time = time;
    Lsn begin, lsn;
    // The begin record names no previous one. The records after it all name it as their previous
    // LSN, which ties the checkpoint together.
    if (!AddRecord(L::kOpBeginCkpt, L::kContextNull, XactId(), Lsn(), 0, body, rec, begin)) return false;
    for (size_t r = 0; r < xactRecords; ++r) {
        const size_t first = r * kEntriesPerRecord, n = std::min(kEntriesPerRecord, open.size() - first);
        std::vector<uint8_t> entries(L::kXactCkptEntries - L::kRecBody + n * L::kXactCkptEntrySize, 0);
        uint8_t* b = entries.data() - L::kRecBody;
        Standin::PutU16(b + L::kXactCkptCount, static_cast<uint16_t>(n));
        ManifestRecord xr;
        for (size_t i = 0; i < n; ++i) {
            const OpenTransaction& o = open[first + i];
            uint8_t* e = b + L::kXactCkptEntries + i * L::kXactCkptEntrySize;
            Standin::PutU32(e + L::kXactEntryXactLow, o.xact.low);
            Standin::PutU16(e + L::kXactEntryXactHigh, o.xact.high);
            PutLsn(e + L::kXactEntryFirstLsn, o.first);
            PutLsn(e + L::kXactEntryLastLsn, o.last);
            xr.open.push_back(o);
        }
        if (!AddRecord(L::kOpXactCkpt, L::kContextNull, XactId(), begin, 0, entries, xr, lsn)) return false;
    }
    if (!AddRecord(L::kOpEndCkpt, L::kContextNull, XactId(), begin, 0, body, rec, lsn)) return false;
    // Checkpoints are known by the LSN of their begin record. It is noted only when all records
    // are written, so a failed checkpoint does not replace the one before.
    m_lastCkpt = begin;
    return Flush();
}

// backup log|database|diff FILE [time=..] [append=1|init=1]: a backup set
// in FILE. A file an earlier backup wrote takes this set after its own
// with append=1 (SQL Server's NOINIT), or is written anew with init=1.
bool Builder::DoBackup() {
    // Notes where the log and the pages stand at this line as a cut, without writing the backup's
    // file here. The checks come before the flush, and the entry is added last, so a refused line
    // leaves no cut.
    if (!Words(3, "backup log|database|diff FILE [time=..] [append=1|init=1]")) return false;
    const std::string kind = Standin::Lower(m_line->words[1]);
    if (kind != "log" && kind != "database" && kind != "diff")
        return Fail("backup log FILE or backup database FILE or backup diff FILE");
    Cut cut;
    cut.line = m_line->number;
    cut.type = kind == "log" ? 'L' : kind == "database" ? 'D' : 'I';
    if (cut.type != 'L' && !SeedTables()) return false;
    if (cut.type != 'L') {
        // The pages are copied because later lines go on changing them, while the backup must hold
        // them as they are now. A log backup has no data pages and skips the copy.
        cut.rowPages = m_rowPages;
        cut.dataPages = m_dataPages;
        cut.bootBackup = m_bootBackup;
        cut.bootDbBackup = m_bootDbBackup;
        cut.bootCkpt = m_bootCkpt;
    }
    if (cut.type == 'I') {
        // Walks back from the newest cut to the nearest database backup, passing over log and
        // differential ones: after D, L, I, L the base is the first entry, index 0.
        for (size_t i = m_cuts.size(); i-- > 0 && cut.base < 0;)
            if (m_cuts[i].type == 'D') cut.base = static_cast<int>(i);
        if (cut.base < 0) return Fail("a differential backup needs a database backup before it");
    }
    cut.path = (std::filesystem::path(m_options.outputDir) / m_line->words[2]).string();
    uint64_t append = 0, init = 0;
    if (!OptNumber("append", 1, append) || !OptNumber("init", 1, init)) return false;
    if (append && init) return Fail("a backup takes append=1 or init=1, not both");
    bool written = false;
    for (const Cut& c : m_cuts) written = written || c.path == cut.path;
    if (written && !append && !init) return Fail("backup file " + m_line->words[2] + " is written twice");
    if (append && !written) return Fail("backup file " + m_line->words[2] + " was not written before: nothing to append to");
    cut.append = append != 0;
    // Flushing comes before the positions are read, so that the records written so far lie in
    // finished blocks and the cut falls between two blocks.
    if (!OptTime(cut.time) || !Flush()) return false;
    cut.use = m_cur < 0 ? -1 : static_cast<int>(m_uses.size()) - 1;
    cut.offset = m_nextOffset;
    cut.checkpoint = m_lastCkpt;
    // The count doubles as the index of the first record after this backup, which is how
    // DoTruncateLog reads it.
    cut.records = m_manifest.records.size();
    if (cut.type == 'L') {
        // If a truncation dropped records, this log backup starts at the truncation point. The
        // mark is handed over once, so the next log backup does not start there again.
        cut.from = m_logFrom;
        m_logFrom.reset();
    } else {
        // A database or differential backup gives later log backups a new start, so the broken
        // chain is forgotten. A log backup leaves the flag as it is.
        m_chainBroken = false;
    }
    m_cuts.push_back(cut);
    return true;
}

// truncate-log LSN: the log before the VLF of LSN is inactive, as BACKUP
// LOG or a checkpoint under trunc. log on chkpt. leaves it: those VLFs say
// unused, and the log goes on in them once it reaches them again. The
// point only moves forward, and never past a record an open transaction
// may still need.
bool Builder::DoTruncateLog() {
    Lsn lsn;
    uint64_t noBackup = 0;
    if (!Words(2, "truncate-log LSN [nobackup=1]") || !ParseLsnText(m_line->words[1], lsn))
        return Fail("usage: truncate-log LSN [nobackup=1]");
    if (!OptNumber("nobackup", 1, noBackup)) return false;
    // A point exactly at the log's next position is allowed and gives up all the records so far.
    if (CompareLsn(lsn, NextPositionLsn()) > 0) return Fail("truncate-log " + m_line->words[1] + " lies past the log's end");
    for (const std::string& label : m_openOrder)
        if (CompareLsn(lsn, m_xacts[label].begin) > 0)
            return Fail("truncate-log " + m_line->words[1] + " lies past the start of open transaction " + label);
    // Only the sequence number counts, since whole VLFs become inactive; taking the larger one
    // keeps the point from moving back.
    m_truncSeq = std::max(m_truncSeq, lsn.seq);
    // Records before the point that no log backup holds are gone: the next
    // log backup starts at the point. Gone after the last backup of any
    // kind, they break the chain from the last database backup.
    size_t afterAny = 0, afterLog = 0;
    // The cuts are in the order they were made, so the last assignments win: afterAny and afterLog
    // end as the indexes of the first record behind the last backup of any kind and behind the
    // last log backup.
    for (const Cut& c : m_cuts) {
        afterAny = c.records;
        if (c.type == 'L') afterLog = c.records;
    }
    // Looking at the first record is enough, as LSNs rise through the list. Say a log backup ended
    // at record 40, a database backup at record 55, and the point is at record 50: records 40 to
    // 49 are lost to the next log backup, which starts at the point, but record 55 is untouched
    // and the chain holds.
    auto drops = [&](size_t first) {
        return first < m_manifest.records.size() && CompareLsn(m_manifest.records[first].lsn, lsn) < 0;
    };
    if (drops(afterLog) && (!m_logFrom || CompareLsn(*m_logFrom, lsn) < 0)) m_logFrom = lsn;
    // BACKUP LOG WITH TRUNCATE_ONLY (nobackup=1) breaks the chain even
    // when it drops nothing: no backup follows the log it gives up.
    if (drops(afterAny) || noBackup) m_chainBroken = true;
    return true;
}

// Sets the LSNs the boot page is to show in place of the builder's own. Each field changes only if
// the line names it, so several boot lines add up, and a later database or differential backup
// takes the values as they stand at its line.
bool Builder::DoBoot() {
    if (!Words(1, "boot [lastbackup=LSN] [lastdbbackup=LSN] [lastckpt=LSN]")) return false;
    struct {
        const char* key;
        std::optional<Lsn>* target;
    } fields[] = {{"lastbackup", &m_bootBackup}, {"lastdbbackup", &m_bootDbBackup}, {"lastckpt", &m_bootCkpt}};
    for (auto& f : fields)
        if (const std::string* v = Opt(f.key)) {
            Lsn lsn;
            if (!ParseLsnText(*v, lsn)) return Fail(std::string("bad LSN for ") + f.key + ": " + *v);
            *f.target = lsn;
        }
    return true;
}

// Writes many small transactions, each with a begin, rows insert records and a commit, to fill a
// log quickly. They are log records only: no table row or page is made for them.
bool Builder::DoBulk() {
    if (!Words(1, "bulk [transactions=N] [until=SIZE] [rows=N] [bodysize=N] [object=N]")) return false;
    uint64_t transactions = 1, rows = 1, bodySize = 64, object = 0x4E000001, until = 0;
    if (!OptNumber("transactions", 100000000, transactions) || !OptNumber("rows", 2000, rows) ||
        !OptNumber("bodysize", 60000, bodySize) || !OptNumber("object", UINT32_MAX, object))
        return false;
    if (const std::string* u = Opt("until")) {
        if (!ParseSize(*u, until)) return Fail("bad size for until: " + *u);
        transactions = UINT64_MAX;
    }
    // A smaller size is raised to the row locator's, because page, file, slot, object and index
    // are written into the body below.
    if (bodySize < L::kRowLocatorEnd - L::kRecBody) bodySize = L::kRowLocatorEnd - L::kRecBody;
    std::vector<uint8_t> body(bodySize);
    // The pattern 1, 8, 15, ... makes the bytes differ from each other; the locator fields are
    // then written over it.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t* b = body.data() - L::kRecBody;
    Standin::PutU32(b + L::kRowObjectId, static_cast<uint32_t>(object));
    Standin::PutU16(b + L::kRowIndexId, 0);
    Standin::PutU16(b + L::kRowFile, 1);
    // The literal is in two parts because b is a hex digit: written as one, the escape would take
    // it in.
    const std::string label = "\x01" "bulk";  // no script label can collide
    // The size is tested between transactions, so the last one is finished even when it goes
    // beyond until.
    for (uint64_t t = 0; t < transactions && (until == 0 || m_blockBytes < until); ++t) {
        SqlDateTime time = TakeClock();
        if (!DoBegin(label, &time)) return false;
        Xact& x = m_xacts[label];
        for (uint64_t r = 0; r < rows; ++r) {
            // Spreads the rows over pages 100 to 1099: transaction 0 names page 100, transaction
            // 999 page 1099 and transaction 1000 page 100 again. Within a transaction the slot is
            // the row's number.
            Standin::PutU32(b + L::kRowPage, static_cast<uint32_t>(100 + t % 1000));
            Standin::PutU16(b + L::kRowSlot, static_cast<uint16_t>(r));
            Lsn lsn;
            if (!AddRecord(L::kOpInsertRows, L::kContextHeap, x.id, x.last, 0, body, ManifestRecord(), lsn))
                return false;
            x.last = lsn;
        }
        std::vector<uint8_t> end(L::kEndSize - L::kRecBody, 0);
        uint8_t* e = end.data() - L::kRecBody;
        SqlDateTime endTime = TakeClock();
        PutDateTime(e + L::kEndTime, endTime);
        PutLsn(e + L::kEndBeginLsn, x.begin);
        ManifestRecord rec;
        rec.timed = true;
        rec.time = endTime;
        rec.beginLsn = x.begin;
        Lsn lsn;
        if (!AddRecord(L::kOpCommitXact, L::kContextNull, x.id, x.last, 0, end, rec, lsn)) return false;
        x.open = false;
        // The label is the last entry, since DoBegin has just added it and nothing else begins in
        // between; no search is needed as in DoEnd.
        m_openOrder.pop_back();
        if (!Flush()) return false;
    }
    return true;
}

// damage row TABLE ROW kind=K [value=N] [column=NAME]: a row of a table as
// the image ends. K: offset-past-page (its slot's offset, default 9000),
// column-count (65,535 columns in the short row), stub-self (a forwarded
// row's stub points at itself), lsn-cycle (the last record of its page
// names itself as the page's previous LSN), blob-cycle (the first link of
// the column's root fragment leads back to the root).
bool Builder::DoRowDamage() {
    // Checks and notes the damage. The table must be defined by now, but the row is looked up when
    // the damage is applied, so a later line may still insert, move or delete it.
    if (!Words(4, "damage row TABLE ROW kind=K [value=N] [column=NAME]")) return false;
    DamageSpec d;
    d.line = m_line->number;
    d.target = "row";
    d.table = m_line->words[2];
    d.row = m_line->words[3];
    TableState* t = nullptr;
    if (!FindTable(d.table, t)) return false;
    const std::string* kind = Opt("kind");
    static const char* const kKinds[] = {"offset-past-page", "column-count", "stub-self", "lsn-cycle", "blob-cycle"};
    bool known = false;
    for (const char* k : kKinds) known = known || (kind && *kind == k);
    if (!known) return Fail("damage row needs kind=offset-past-page|column-count|stub-self|lsn-cycle|blob-cycle");
    d.kind = *kind;
    uint64_t n = 0;
    // The value is set only when the line has one, so that value=0 can be told from no value, for
    // which ApplyRowDamage has a default for each kind that uses one.
    if (Opt("value")) {
        if (!OptNumber("value", 0xFFFF, n)) return false;
        d.value = n;
    }
    if (const std::string* c = Opt("column")) d.column = *c;
    if (d.kind == "blob-cycle" && d.column.empty()) return Fail("blob-cycle needs column=NAME");
    d.where = d.kind == "lsn-cycle" ? "log" : "data";
    m_damages.push_back(d);
    return true;
}

// The row damages, resolved on the rows as the image ends: lsn-cycle
// becomes a block damage of the record's bytes; the others change the data
// file's pages before their torn bits are set.
bool Builder::ApplyRowDamage(const DamageSpec& d, std::vector<uint8_t>* image) {
    // The message is put together from the damage's own line number, because m_line is already
    // null when the build finishes.
    auto fail = [&](const std::string& why) {
        m_err = "line " + std::to_string(d.line) + ": " + why;
        return false;
    };
    TableState& t = m_tables.at(Standin::Lower(d.table));
    const LiveRow* found = t.Find(d.row);
    if (!found || !found->live) return fail("table " + d.table + " has no row " + d.row);
    const LiveRow& row = *found;
    const DataPage& pg = PageOf(row.rid.page);
    if (d.kind == "lsn-cycle") {
        // The image tells the two passes apart: without one the log is being damaged, with one the
        // data file. Each kind acts in its own pass and reports success in the other.
        if (image) return true;
        const Lsn lsn = pg.lsn;
        for (const ManifestRecord& r : m_manifest.records) {
            if (!(r.lsn == lsn)) continue;
            // Blocks are numbered from 1, so the index is one less. The place of the bytes is
            // counted from the block's start: the record's file offset less the block's, plus the
            // field's offset in the record.
            const ManifestBlock& b = m_manifest.blocks[r.block - 1];
            DamageSpec bytes;
            bytes.line = d.line;
            bytes.target = "block";
            bytes.ordinal = b.ordinal;
            bytes.kind = "bytes";
            bytes.where = "log";
            bytes.at = r.fileOffset - b.fileOffset + L::kRowPrevPageLsn;
            bytes.hex.resize(L::kLsnSize);
            // The record gets its own LSN as the page's previous one, so following the page's
            // chain back from it returns to the same record.
            PutLsn(bytes.hex.data(), lsn);
            return ApplyDamage(bytes, false);
        }
        return fail("the last record of page " + std::to_string(pg.number) + " is not in the log");
    }
    if (!image) return true;
    uint8_t* page = image->data() + static_cast<size_t>(pg.number) * P::kPageSize;
    size_t at = 0;
    if (d.kind == "offset-past-page") {
        // The slot array grows down from the end of the page: slot 0 has its entry at
        // kSlotArrayEnd and slot 3 lies three entries below. The default offset of 9000 is beyond
        // a page of 8192 bytes.
        at = P::kSlotArrayEnd - P::kSlotEntrySize * row.rid.slot;
        Standin::PutU16(page + at, static_cast<uint16_t>(d.value.value_or(9000)));
    } else if (d.kind == "column-count") {
        const uint16_t off = pg.offsets[row.rid.slot];
        // The column count stands right behind the fixed-length part of the row, and the row
        // itself says where that part ends, so the place is read from the page's bytes.
        at = off + Standin::GetU16(page + off + R::kFixedEnd);
        Standin::PutU16(page + at, static_cast<uint16_t>(d.value.value_or(0xFFFF)));
    } else if (d.kind == "stub-self") {
        if (!row.home.page) return fail("row " + d.row + " is not forwarded");
        // The stub lies on the row's home page and not where the row is now, so page and offset
        // are taken anew. That is why this kind makes its own manifest entry instead of using the
        // one at the end.
        page = image->data() + static_cast<size_t>(row.home.page) * P::kPageSize;
        at = PageOf(row.home.page).offsets[row.home.slot];
        Standin::PutU32(page + at + R::kStubPage, row.home.page);
        Standin::PutU16(page + at + R::kStubFile, row.home.file);
        Standin::PutU16(page + at + R::kStubSlot, row.home.slot);
        m_manifest.damages.push_back({d.line, d.target, 0, d.kind, d.where,
                                      static_cast<uint64_t>(row.home.page) * P::kPageSize + at});
        return true;
    } else {  // blob-cycle
        const int c = t.table.FindColumn(d.column);
        auto ref = c < 0 ? row.blobRefs.end() : row.blobRefs.find(static_cast<size_t>(c));
        if (ref == row.blobRefs.end() || ref->second.size() != R::kTextPointerSize)
            return fail("column " + d.column + " of row " + d.row + " has no text pointer");
        // The text pointer in the row leads to the root fragment by page and slot, and that page's
        // offset table gives the place of the fragment's bytes.
        const uint32_t rootPage = Standin::GetU32(&ref->second[R::kTextPointerPage]);
        const uint16_t rootSlot = Standin::GetU16(&ref->second[R::kTextPointerSlot]);
        page = image->data() + static_cast<size_t>(rootPage) * P::kPageSize;
        const uint16_t off = PageOf(rootPage).offsets[rootSlot];
        // Only a large root has links to other fragments. A value short enough to need none cannot
        // be made into a cycle and is refused.
        if (page[off + R::kFragmentKind] != R::kFragmentLargeRoot) return fail("the value's root has no links");
        at = off + R::kLargeRootLinks;
        Standin::PutU32(page + at + R::kLongLinkPage, rootPage);
        Standin::PutU16(page + at + R::kLongLinkSlot, rootSlot);
        m_manifest.damages.push_back({d.line, d.target, 0, d.kind, d.where, static_cast<uint64_t>(rootPage) * P::kPageSize + at});
        return true;
    }
    m_manifest.damages.push_back({d.line, d.target, 0, d.kind, d.where, static_cast<uint64_t>(pg.number) * P::kPageSize + at});
    return true;
}

// Takes the three forms of the command: a row of a table, a table's IAM chain, or a block, VLF or
// page by its number. Each is checked and added to m_damages; the bytes are changed when the image
// is finished, so the order of damage lines and row lines does not matter.
bool Builder::DoDamage() {
    if (m_line->words.size() >= 2 && Standin::Lower(m_line->words[1]) == "row") return DoRowDamage();
    if (m_line->words.size() >= 2 && Standin::Lower(m_line->words[1]) == "iam") {
        if (!Words(3, "damage iam TABLE [index=N] kind=cycle")) return false;
        DamageSpec d;
        d.line = m_line->number;
        d.target = "iam";
        d.table = Standin::Lower(m_line->words[2]);
        const std::string* kind = Opt("kind");
        if (!kind || *kind != "cycle") return Fail("damage iam needs kind=cycle");
        d.kind = *kind;
        uint64_t index = 0;
        if (Opt("index")) {
            if (!OptNumber("index", R::kTextIndexId, index)) return false;
            // The value carries the index id here. It stays unset without index=, which keeps that
            // case apart from index=0.
            d.value = index;
        }
        d.where = "data";
        m_damages.push_back(d);
        return true;
    }
    if (!Words(3, "damage block|vlf|page N kind=K ...")) return false;
    DamageSpec d;
    d.line = m_line->number;
    d.target = Standin::Lower(m_line->words[1]);
    uint64_t ordinal = 0;
    if (!ParseU64(m_line->words[2], ordinal) || ordinal > UINT32_MAX) return Fail("bad number " + m_line->words[2]);
    d.ordinal = static_cast<uint32_t>(ordinal);
    const std::string* kind = Opt("kind");
    if (!kind) return Fail("damage needs kind=...");
    d.kind = *kind;
    static const char* const kBlockKinds[] = {"parity",  "version0",     "count",        "next-offset",
                                              "wrong-vlf", "slot-outside", "slot-array-outside",
                                              "record-past-block", "status", "bytes"};
    static const char* const kVlfKinds[] = {"parity", "magic", "status", "size"};
    bool known = false;
    // Each target has its own list of kinds, so a kind that fits a block is refused for a VLF
    // unless it is in both lists, as parity and status are.
    if (d.target == "block") {
        for (const char* k : kBlockKinds) known = known || d.kind == k;
        if (ordinal == 0) return Fail("blocks are numbered from 1");
    } else if (d.target == "vlf") {
        for (const char* k : kVlfKinds) known = known || d.kind == k;
        if (ordinal == 0) return Fail("VLFs are numbered from 1");
    } else if (d.target == "page") {
        known = d.kind == "torn";
    } else {
        return Fail("damage block, vlf or page");
    }
    if (!known) return Fail("unknown damage kind " + d.kind + " for a " + d.target);
    if (const std::string* s = Opt("sector")) d.sector = *s;
    uint64_t n = 0;
    if (Opt("value")) {
        if (!OptNumber("value", UINT32_MAX, n)) return false;
        d.value = n;
    }
    if (Opt("at")) {
        if (!OptNumber("at", L::kMaxBlockSize, n)) return false;
        d.at = n;
    }
    if (const std::string* h = Opt("hex"))
        if (!ParseHex(*h, d.hex)) return Fail("hex is not hex");
    // For raw bytes both the place and the content are needed; at=0 counts as given, because the
    // test is whether the option was set and not its value.
    if (d.kind == "bytes" && (!d.at || d.hex.empty())) return Fail("kind=bytes needs at=N and hex=HEX");
    if (const std::string* w = Opt("in")) {
        if (*w != "both" && *w != "log" && *w != "backup") return Fail("in must be both, log or backup");
        if (d.target != "block" && *w != "log") return Fail("only blocks lie in backups");
        d.where = *w;
    }
    if (d.target != "block") d.where = d.target == "vlf" ? "log" : "data";
    m_damages.push_back(d);
    return true;
}


// An aborted transaction's row operations are undone newest first, each
// written as a compensation record.
bool Builder::RollBack(Xact& x) {
    // Going backwards matters because each step expects the rows and pages as its own change left
    // them: an insert followed by an update of the same row has the update undone before the row
    // is deleted.
    for (size_t i = x.undo.size(); i-- > 0;) {
        UndoStep& u = x.undo[i];
        TableState& t = *u.table;
        // Steps that restore the model or undo a truncation are dealt with before the row is
        // touched, as a step such as the one from UndoColumnsLater sets no row.
        if (u.restore) {
            if (!u.restore(x)) return false;
            continue;
        }
        if (u.truncated) {
            if (!UndoTruncate(x, t, *u.truncated)) return false;
            continue;
        }
        LiveRow& row = *u.row;
        if (u.op == "text") {
            if (!UndoText(x, t, row, u)) return false;
            continue;
        }
        ManifestRowOp mop;
        mop.line = m_line->number;
        mop.table = t.table.name;
        mop.objectId = t.table.objectId;
        mop.xact = x.id;
        mop.compensation = true;
        // A copy of the values before the undo changes them, needed for the key and for the before
        // values in the manifest.
        const RowValues current = row.values;
        mop.key = KeyText(t.table, current);
        if (u.op == "insert") {
            mop.op = "delete";
            mop.shape = "delete";
            // A row that is no longer live has nothing left to delete; it gets neither a record
            // nor a manifest entry.
            if (!row.live) continue;
            // The row, then the text values its insert wrote.
            UndoStep gone;
            // The row goes before its text values, so at no point does a row in the table point at
            // text already deleted. The step gone just collects what the deletion notes and is
            // dropped, since an undo is not itself undone.
            if (!DeleteRow(x, t, row, true, mop) || !DeleteBlobs(x, t, row, gone, true)) return false;
            t.Unname(row);
            RecordValues(t, &current, nullptr, mop);
        } else if (u.op == "delete") {
            mop.op = "insert";
            mop.shape = "insert";
            row.values = u.before;
            // A forwarded row comes back behind its stub, in the slot it had.
            if (u.forwarded.page) row.home = row.rid;
            const RowId at = u.forwarded.page ? u.forwarded : row.rid;
            if (!RestoreBlobs(x, t, u) || !InsertRow(x, t, row, true, mop, &at)) return false;
            RecordValues(t, nullptr, &row.values, mop);
        } else {
            mop.op = "update";
            mop.shape = u.shape;
            // The text values the update replaced come back before the row
            // points at them again; those it wrote go after.
            const std::map<size_t, std::vector<uint8_t>> written = row.blobRefs;
            if (!RestoreBlobs(x, t, u)) return false;
            row.blobRefs = u.blobRefs;
            // A move behind a stub is undone where it was made: a first
            // move goes back home, a move on back to the slot it left.
            const bool moved = u.shape == "forward" || u.shape == "reforward";
            const RowId* back = u.shape == "reforward" ? &u.forwarded : nullptr;
            // Both kinds of move are undone as unforward. A first move gets no target and goes
            // home; a second one is given the slot it left, and its stub goes on pointing there.
            if (!UpdateRow(x, t, row, u.before, moved ? "unforward" : u.shape, true, mop, back)) return false;
            UndoStep gone;
            std::set<uint32_t> touched;
            for (const auto& [column, ref] : written) {
                auto kept = u.blobRefs.find(column);
                // A reference that is the same before and after the update belongs to a column
                // whose text was not replaced, so its text must stay. The pages the deletions
                // touched are freed together after the loop.
                if (kept != u.blobRefs.end() && kept->second == ref) continue;
                if (!DeleteBlob(x, t, row, ref, true, gone, touched)) return false;
            }
            if (!FreeTextPages(x, t, touched, true, gone)) return false;
            RecordValues(t, &current, &row.values, mop);
            if (u.firstPageOf && !GiveBackFirstPages(x, u.firstPageOf->first, u.firstPageOf->second)) return false;
        }
        m_manifest.rowOps.push_back(std::move(mop));
    }
    // The steps are done with and go away, so nothing could be undone a second time through this
    // transaction.
    x.undo.clear();
    return true;
}

}  // namespace Build

using Build::Builder;

namespace {

// The output directory made and named absolutely, so the description and
// the manifest name the files wherever they are read from.
bool AbsoluteOutput(const BuildOptions& options, BuildOptions& absolute, std::string& err) {
    // The directory is tested for first because create_directories returns false when it has
    // nothing to create, which would look like a failure. An empty path is refused outright.
    std::error_code ec;
    if (options.outputDir.empty() || (!std::filesystem::is_directory(options.outputDir, ec) &&
                                      !std::filesystem::create_directories(options.outputDir, ec))) {
        err = "cannot use the output directory " + options.outputDir;
        return false;
    }
    absolute = options;
    absolute.outputDir = std::filesystem::absolute(options.outputDir, ec).lexically_normal().string();
    if (ec) {
        err = "cannot use the output directory " + options.outputDir;
        return false;
    }
    return true;
}

}  // namespace

// Builds an image from a whole script in one go. The caller's manifest is emptied first and filled
// while the lines run, so after a failure it holds whatever was reached.
bool BuildImage(const std::string& script, const BuildOptions& options, ImageManifest& manifest, std::string& err) {
    manifest = ImageManifest();
    BuildOptions absolute;
    if (!AbsoluteOutput(options, absolute, err)) return false;
    Builder builder(absolute, manifest);
    return builder.Run(script, err);
}

// What a resumable build keeps between runs. The builder works on the manifest in here and is
// declared after it, so it is destroyed first. The options exist twice: as given, and with the
// absolute output directory made at the first run.
struct ResumableBuild::State {
    BuildOptions given, options;
    ImageManifest manifest;
    std::unique_ptr<Builder> builder;  // made by the first run
    bool spent = false;
    // The growth the next run's log may take (GrowLogWhenFull).
    uint32_t growSize = 0;
    int growMost = 0, growSkip = 0;
};

// Just stores the options. An output directory that cannot be used is reported by the first Run
// and not here.
ResumableBuild::ResumableBuild(const BuildOptions& options) : m_state(std::make_unique<State>()) {
    m_state->given = options;
}

// Defined in this file, after State, since the unique_ptr needs the complete type to destroy it.
ResumableBuild::~ResumableBuild() = default;

// Runs further lines on the same builder, so tables, open transactions and the clock go on from
// the run before. A failed script leaves half-done work in the builder and spends the build for
// good, but a failure to make the output directory comes before any work and lets a later call try
// again.
bool ResumableBuild::Run(const std::string& lines, std::string& err) {
    State& s = *m_state;
    if (s.spent) {
        err = "the build failed before and takes no more lines";
        return false;
    }
    if (!s.builder) {
        if (!AbsoluteOutput(s.given, s.options, err)) return false;
        s.builder = std::make_unique<Builder>(s.options, s.manifest);
    }
    // Setting the size back to 0 makes the request hold for one run. The other two numbers stay
    // but have no effect, since a growth without a size is not placed.
    s.builder->GrowLogWhenFull(std::exchange(s.growSize, 0), s.growMost, s.growSkip);
    s.spent = !s.builder->Run(lines, err);
    return !s.spent;
}

// Keeps the request until the next Run, because the builder may not have been made yet. A second
// call before that run replaces the first.
void ResumableBuild::GrowLogWhenFull(uint32_t size, int most, int skip) {
    m_state->growSize = size;
    m_state->growMost = most;
    m_state->growSkip = skip;
}

// Before the first run there is no builder, so this and the other queries below answer with zero,
// false or an empty list instead of failing.
int ResumableBuild::LogGrowth() const { return m_state->builder ? m_state->builder->Grown() : 0; }

bool ResumableBuild::Spent() const { return m_state->spent; }
bool ResumableBuild::EndedOpenBlock() const { return m_state->builder && m_state->builder->EndedOpenBlock(); }
const ImageManifest& ResumableBuild::Manifest() const { return m_state->manifest; }
const std::vector<uint32_t>& ResumableBuild::ChangedPages() const {
    // A reference is returned, so the empty answer has to be an object that outlives the call.
    static const std::vector<uint32_t> none;
    return m_state->builder ? m_state->builder->ChangedPages() : none;
}
uint64_t ResumableBuild::Finishes() const { return m_state->builder ? m_state->builder->Finishes() : 0; }
bool ResumableBuild::RowPagesChangedSince(uint64_t since, std::vector<size_t>& changed) const {
    // Cleared first, so the caller does not find entries of an earlier call in the list when there
    // is no builder and the answer is false.
    changed.clear();
    return m_state->builder && m_state->builder->RowPagesChangedSince(since, changed);
}
uint64_t ResumableBuild::KeptLogBytes() const { return m_state->builder ? m_state->builder->KeptLogBytes() : 0; }
uint64_t ResumableBuild::Timestamp() const { return m_state->builder ? m_state->builder->Timestamp() : 0; }
const std::vector<std::string>& ResumableBuild::WrittenBackupFiles() const {
    static const std::vector<std::string> none;
    return m_state->builder ? m_state->builder->WrittenBackupFiles() : none;
}

}  // namespace Image
}  // namespace SqlStandin
