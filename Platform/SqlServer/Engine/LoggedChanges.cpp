// Logged changes: the pre-update capture, the live databases of the
// process, and the session's statements that write live images (row
// changes, transaction ends, CHECKPOINT, BACKUP).
//
// Debian's SQLite is built with the pre-update hook; its declarations are
// seen only with this macro, before sqlite3.h is first included.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "LoggedChanges.h"

#include <signal.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "Bytes.h"
#include "EngineSql.h"
#include "Errors.h"
#include "LogLayout.h"
#include "Session.h"
#include "SystemTables.h"
#include "TableModel.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {

namespace {

constexpr uint8_t kTimestampType = 189;  // syscolumns.xtype of timestamp
// The label notes in the live script: "#live-row XACT TABLE OLD NEW LABEL",
// a row's label moving from one SQLite rowid to another ("-": none).
const char kRowNote[] = "#live-row ";
const char kBackupNote[] = "#live-backup ";
const char kBackupPrefix[] = "live-backup-";
// The builder's line that names the rows of the image's own script, and
// the names it gives them: "row names TABLE img count=N" names them img1,
// img2, .. in page order.
const char kNamesLine[] = "row names ";
const char kImageRowPrefix[] = "img";
// The table of a live database's SQLite file that names the transactions
// of its log SQLite has committed and the log may not have yet: the
// label and the time of the commit record.
const char kCommitMarks[] = "standin$livecommit";

// A live database stays open while the process runs, as SQL Server keeps
// a database it serves: sessions come and go without the script being run
// again.
std::mutex g_liveMutex;  // guards g_live
std::map<std::string, std::shared_ptr<LiveDatabase>> g_live;  // by data file path

std::string Quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '\n') {
            q += "\\n";
            continue;
        }
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

using RowLabels = std::map<std::string, std::map<int64_t, std::string>>;

// The labels of a names line: SQLite holds the image's rows as its
// description listed them, in page order, under the rowids 1..N.
void ApplyNamesLine(RowLabels& labels, const std::string& line) {
    std::istringstream in(line.substr(std::strlen(kNamesLine)));
    std::string table, prefix, count;
    if (!(in >> table >> prefix >> count) || count.rfind("count=", 0) != 0) return;
    auto& rows = labels[Standin::Lower(table)];
    const int64_t n = std::strtoll(count.c_str() + 6, nullptr, 10);
    for (int64_t i = 1; i <= n; ++i) rows[i] = prefix + std::to_string(i);
}

void ApplyRowNote(RowLabels& labels, const std::string& note) {
    std::istringstream in(note.substr(std::strlen(kRowNote)));
    std::string xact, table, from, to, label;
    if (!(in >> xact >> table >> from >> to >> label)) return;
    auto& rows = labels[table];
    if (from != "-") rows.erase(std::stoll(from));
    if (to != "-") rows[std::stoll(to)] = label;
}

// A label entry as it was before a note changed it (no label: none), so
// the labels a statement changed go back when its lines are refused.
struct KeptLabel {
    std::string table;
    int64_t rowid = 0;
    std::optional<std::string> label;
};

// ApplyRowNote, keeping in `kept` the entries it changes as they were.
void ApplyRowNoteKeeping(RowLabels& labels, const std::string& note, std::vector<KeptLabel>& kept) {
    std::istringstream in(note.substr(std::strlen(kRowNote)));
    std::string xact, table, from, to, label;
    if (!(in >> xact >> table >> from >> to >> label)) return;
    auto& rows = labels[table];
    auto keep = [&](int64_t rowid) {
        auto it = rows.find(rowid);
        kept.push_back({table, rowid, it == rows.end() ? std::nullopt : std::optional<std::string>(it->second)});
    };
    if (from != "-") {
        keep(std::stoll(from));
        rows.erase(std::stoll(from));
    }
    if (to != "-") {
        keep(std::stoll(to));
        rows[std::stoll(to)] = label;
    }
}

// Puts back the entries `kept` holds, the last changed first.
void RestoreLabels(RowLabels& labels, std::vector<KeptLabel>& kept) {
    for (size_t i = kept.size(); i-- > 0;) {
        auto& rows = labels[kept[i].table];
        if (kept[i].label) rows[kept[i].rowid] = *kept[i].label;
        else rows.erase(kept[i].rowid);
    }
    kept.clear();
}

// The note that undoes `note`.
std::string ReverseRowNote(const std::string& note) {
    std::istringstream in(note.substr(std::strlen(kRowNote)));
    std::string xact, table, from, to, label;
    in >> xact >> table >> from >> to >> label;
    return std::string(kRowNote) + xact + " " + table + " " + to + " " + from + " " + label;
}

uint64_t NumberAfter(const std::string& text, char prefix) {
    if (text.size() < 2 || text[0] != prefix) return 0;
    return std::strtoull(text.c_str() + 1, nullptr, 10);
}

// Rebuilds what the sessions share from the live script: row labels,
// counters, and the transactions a killed server left open. SQLite's
// commit is a transaction's commit: one SQLite committed (`committed`,
// label -> time, its commit marks) gets the COMMIT_XACT the server had no
// time to write; the others are rolled back as recovery rolls them back.
bool Recover(LiveDatabase& live, const std::map<std::string, std::string>& committed, std::string& err) {
    std::map<std::string, std::vector<std::string>> notes;  // xact label -> its row notes
    std::set<std::string> open;
    for (const std::string& line : live.image->Lines()) {
        if (line.rfind(kNamesLine, 0) == 0) {
            ApplyNamesLine(live.labels, line);
            continue;
        }
        if (line.rfind(kRowNote, 0) == 0) {
            ApplyRowNote(live.labels, line);
            std::istringstream in(line.substr(std::strlen(kRowNote)));
            std::string xact, table, from, to, label;
            in >> xact >> table >> from >> to >> label;
            notes[xact].push_back(line);
            live.nextLabel = std::max<uint64_t>(live.nextLabel, NumberAfter(label, 'r') + 1);
            continue;
        }
        if (line.rfind(kBackupNote, 0) == 0) {
            ++live.nextBackup;
            continue;
        }
        std::istringstream in(line);
        std::string verb, xact;
        in >> verb >> xact;
        if (verb == "begin") {
            open.insert(xact);
            notes.erase(xact);
            live.nextXact = std::max<uint64_t>(live.nextXact, NumberAfter(xact, 'x') + 1);
        } else if (verb == "commit" || verb == "abort") {
            open.erase(xact);
            notes.erase(xact);
        }
    }
    std::vector<std::string> lines;
    for (const std::string& xact : open) {
        auto mark = committed.find(xact);
        if (mark != committed.end()) {
            lines.push_back("commit " + xact + " time=" + mark->second);
            continue;
        }
        lines.push_back("abort " + xact + " time=" + LoggedChanges::Now());
        const std::vector<std::string>& n = notes[xact];
        for (size_t i = n.size(); i-- > 0;) lines.push_back(ReverseRowNote(n[i]));
    }
    if (lines.empty()) return true;
    if (!live.image->Apply(lines, {}, err)) return false;
    for (const std::string& l : lines)
        if (l.rfind(kRowNote, 0) == 0) ApplyRowNote(live.labels, l);
    return true;
}

// The numeric form of an LSN that msdb..backupset keeps: the sequence
// number, then the block in 10 digits and the slot in 5.
Wire::Value NumericLsn(const Image::Lsn& lsn) {
    Wire::Value v;
    char text[48];
    std::snprintf(text, sizeof text, "%u%010u%05u", lsn.seq, lsn.block, static_cast<unsigned>(lsn.slot));
    v.kind = Wire::ValueKind::Text;
    v.bytes = lsn.seq ? text : "0";
    return v;
}

// The truncation point of the log: the oldest of the last checkpoint and
// the first records of the transactions open at it.
Image::Lsn MinimumRecoveryLsn(const Image::ImageManifest& m) {
    Image::Lsn min = m.lastCheckpointLsn;
    for (const Image::ManifestRecord& r : m.records)
        if (r.op == Image::LogLayout::kOpXactCkpt && r.prev == m.lastCheckpointLsn)
            for (const Image::OpenTransaction& o : r.open)
                if (Image::CompareLsn(o.first, min) < 0) min = o.first;
    return min;
}

// The rows the image's own script wrote have no label of the server's:
// SQLite holds them as the description listed them, in page order, under
// the rowids 1..N. Before any line runs after the script, the builder names
// each table's rows in that order, and each rowid gets its row's name; the
// same line puts the system rows of the image's tables on their pages, as
// the tables were there before the log, so an empty table's first page is
// logged in its sysindexes row. A table whose SQLite rows are not numbered
// so (or an image changed before its rows were named) is left as it is.
void NameImageRows(sqlite3* db, const std::string& schema, LiveDatabase& live) {
    std::lock_guard<std::mutex> hold(live.mutex);
    if (!live.image->Lines().empty()) return;
    std::vector<std::string> lines;
    for (const Image::ManifestTable& t : live.image->Manifest().tables) {
        if (t.dropped) continue;
        StmtPtr s = PrepareRaw(db, "SELECT count(*), coalesce(max(rowid), 0) FROM " + QuoteIdent(schema) + "." +
                                       QuoteIdent(t.name));
        if (!s || sqlite3_step(s.get()) != SQLITE_ROW) continue;
        const int64_t count = sqlite3_column_int64(s.get(), 0);
        if (count != sqlite3_column_int64(s.get(), 1)) continue;
        lines.push_back(std::string(kNamesLine) + t.name + " " + kImageRowPrefix + " count=" + std::to_string(count));
    }
    std::string why;
    if (lines.empty() || !live.image->Apply(lines, {}, why)) return;
    for (const std::string& l : lines) ApplyNamesLine(live.labels, l);
}

// A page id as sysindexes keeps it: the page number, then the file (1, or
// 0 for no page).
std::string PageIdBytes(uint32_t page) {
    std::string bytes(6, '\0');
    Standin::PutU32(bytes.data(), page);
    Standin::PutU16(bytes.data() + 4, page ? 1 : 0);
    return bytes;
}

}  // namespace

// The catalogue's sysindexes rows take the first, root and FirstIAM pages
// the image's sysindexes rows hold: a table's first page, a new root or a
// heap's new last page is written there by the statement that took it.
// Every logged statement runs it, so its update is kept prepared.
void Session::SyncIndexPages(const std::string& schema, const Image::ImageManifest& manifest) {
    std::map<std::pair<uint32_t, uint16_t>, const Image::ManifestIndexPages*> last;
    for (const Image::ManifestIndexPages& p : manifest.indexPages) last[{p.objectId, p.indexId}] = &p;
    StmtLease s;
    if (!PrepareCatalogLookUp("UPDATE " + QuoteIdent(schema) +
                                  ".sysindexes SET first = ?1, root = ?2, FirstIAM = ?3 WHERE id = ?4 AND indid = ?5 "
                                  "AND (first IS NOT ?1 OR root IS NOT ?2 OR FirstIAM IS NOT ?3)",
                              s))
        return;
    for (const auto& [index, p] : last) {
        const std::string first = PageIdBytes(p->first), root = PageIdBytes(p->root), iam = PageIdBytes(p->firstIam);
        sqlite3_reset(s.get());
        sqlite3_bind_blob(s.get(), 1, first.data(), 6, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s.get(), 2, root.data(), 6, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s.get(), 3, iam.data(), 6, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s.get(), 4, index.first);
        sqlite3_bind_int(s.get(), 5, index.second);
        sqlite3_step(s.get());
    }
}

std::shared_ptr<LiveDatabase> OpenLiveDatabase(const std::string& dataPath, const std::string& database,
                                               std::string& err, sqlite3* db, const std::string& schema) {
    err.clear();
    std::error_code ec;
    const std::string key = std::filesystem::weakly_canonical(dataPath, ec).string();
    std::lock_guard<std::mutex> hold(g_liveMutex);
    auto it = g_live.find(key);
    if (it != g_live.end()) return it->second;
    std::unique_ptr<Image::LiveImage> image = Image::LiveImage::Open(dataPath, database, err);
    if (!image) return nullptr;
    // Nothing of the server reads the manifest beside the image while it
    // serves it: it is written at checkpoints and when the image is closed.
    image->WriteManifestAtCheckpoints();
    auto live = std::make_shared<LiveDatabase>();
    live->name = database;
    live->image = std::move(image);
    std::map<std::string, std::string> committed;
    if (db)
        if (StmtPtr s = PrepareRaw(db, "SELECT xact, time FROM " + QuoteIdent(schema) + "." + QuoteIdent(kCommitMarks)))
            while (sqlite3_step(s.get()) == SQLITE_ROW) committed[ColumnText(s.get(), 0)] = ColumnText(s.get(), 1);
    if (!Recover(*live, committed, err)) return nullptr;
    // (After recovery: a rolled-back CREATE TABLE has no table.)
    for (const Image::ManifestTable& t : live->image->Manifest().tables)
        if (!t.dropped) live->tables.insert(Standin::Lower(t.name));
    g_live[key] = live;
    return live;
}

std::vector<std::string> RecoverLiveDatabases(const std::string& instanceDir) {
    std::vector<std::string> failed;
    std::vector<Catalog::DatabaseEntry> databases;
    std::string err;
    if (!Catalog::ListDatabases(instanceDir, databases, err)) return {"the instance's databases: " + err};
    for (const Catalog::DatabaseEntry& d : databases) {
        std::unique_ptr<sqlite3, Catalog::DatabaseCloser> db(Catalog::OpenDatabaseFile(d.path, false, err));
        if (!db) {
            failed.push_back(d.name + ": " + err);
            continue;
        }
        std::string dataPath;
        if (StmtPtr s = PrepareRaw(db.get(), "SELECT filename FROM main.sysfiles WHERE fileid = 1"))
            if (sqlite3_step(s.get()) == SQLITE_ROW) dataPath = ColumnText(s.get(), 0);
        while (!dataPath.empty() && dataPath.back() == ' ') dataPath.pop_back();
        if (dataPath.empty() || dataPath[0] != '/') continue;  // not served from an image
        // The open path of the sessions (LiveFor), with the database's own
        // SQLite file, so the commit marks end the log's open transactions.
        if (!OpenLiveDatabase(dataPath, d.name, err, db.get(), "main") && !err.empty())
            failed.push_back(d.name + ": " + err);
    }
    return failed;
}

void ReleaseLiveDatabase(const std::string& dataPath) {
    std::error_code ec;
    const std::string key = std::filesystem::weakly_canonical(dataPath, ec).string();
    std::lock_guard<std::mutex> hold(g_liveMutex);
    g_live.erase(key);
}

std::string RowLabelNote(const std::string& xact, const std::string& table, int64_t from, int64_t to,
                         const std::string& label) {
    auto place = [](int64_t rowid) { return rowid < 0 ? std::string("-") : std::to_string(rowid); };
    return std::string(kRowNote) + xact + " " + table + " " + place(from) + " " + place(to) + " " + label;
}

std::string ReverseRowLabelNote(const std::string& note) { return ReverseRowNote(note); }

bool ScriptValue(sqlite3_value* v, std::string& out) {
    switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: out = "NULL"; return true;
    case SQLITE_BLOB:
        out = Image::HexText(static_cast<const uint8_t*>(sqlite3_value_blob(v)),
                             static_cast<size_t>(sqlite3_value_bytes(v)));
        return true;
    case SQLITE_FLOAT: {
        // SQLite's own text of a double keeps 15 digits; the log holds the
        // value the statement gave: the shortest text that reads back as
        // the same double (17 digits at most).
        const double d = sqlite3_value_double(v);
        char text[40];
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(text, sizeof text, "%.*g", digits, d);
            if (std::strtod(text, nullptr) == d) break;
        }
        out = text;
        return true;
    }
    default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        std::string text(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
        out = Quoted(text);
        // The script's NULL is the null value whatever the quotes; a text
        // that spells it is marked as the text as written.
        if (strcasecmp(text.c_str(), "null") == 0) out.insert(1, "\\T");
        return true;
    }
    }
}

LoggedChanges::LoggedChanges(sqlite3* db) : m_db(db) { sqlite3_preupdate_hook(m_db, &LoggedChanges::Hook, this); }

LoggedChanges::~LoggedChanges() { sqlite3_preupdate_hook(m_db, nullptr, nullptr); }

std::string LoggedChanges::Now() {
    const auto now = std::chrono::system_clock::now();
    const time_t secs = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm tm;
    localtime_r(&secs, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

void LoggedChanges::Capture(const std::string& schema, std::shared_ptr<LiveDatabase> live) {
    Discard();
    m_schema = schema;
    m_live = std::move(live);
    m_capturing = true;
}

// A statement's rows by table, each table's in the order they changed, the
// tables in the order they were first written: a cascading FOREIGN KEY's
// referencing rows change as each referenced row goes, and SQL Server
// logs the statement's own rows first, then each referencing table's.
std::vector<RowChange> LoggedChanges::Take() {
    std::vector<RowChange> out;
    for (RowChange& c : m_changes)
        if (!(c.inserted && c.deleted)) out.push_back(std::move(c));
    std::map<std::string, size_t> first;
    for (const RowChange& c : out) first.emplace(c.table, first.size());
    std::stable_sort(out.begin(), out.end(),
                     [&](const RowChange& a, const RowChange& b) { return first[a.table] < first[b.table]; });
    Discard();
    return out;
}

void LoggedChanges::Discard() {
    m_capturing = false;
    m_changes.clear();
    m_byRow.clear();
    m_live.reset();
}

const std::vector<std::string>& LoggedChanges::Columns(const std::string& schema, const std::string& table) {
    const std::string key = schema + "\t" + table;
    auto it = m_columns.find(key);
    if (it != m_columns.end()) return it->second;
    std::vector<std::string> names;
    StmtPtr s = PrepareRaw(m_db, "PRAGMA " + QuoteIdent(schema) + ".table_info(" + QuoteString(table) + ")");
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) names.push_back(ColumnText(s.get(), 1));
    return m_columns[key] = names;
}

void LoggedChanges::ForgetColumns(const std::string& schema, const std::string& table) {
    m_columns.erase(schema + "\t" + table);
}

void LoggedChanges::StartTransaction(const std::string& name) {
    m_tranName = name;
    m_tranTime = Now();
}

std::shared_ptr<LiveDatabase> LoggedChanges::Cached(const std::string& schema, bool& known) const {
    auto it = m_cache.find(schema);
    known = it != m_cache.end();
    return known ? it->second : nullptr;
}

void LoggedChanges::Remember(const std::string& schema, std::shared_ptr<LiveDatabase> live) {
    m_cache[schema] = std::move(live);
}

void LoggedChanges::Forget(const std::string& schema) { m_cache.erase(schema); }

void LoggedChanges::Hook(void* self, sqlite3*, int op, const char* schema, const char* table, sqlite3_int64 oldKey,
                         sqlite3_int64 newKey) {
    auto* me = static_cast<LoggedChanges*>(self);
    if (!me->m_capturing || !schema || !table || me->m_schema != schema) return;
    const std::string name = Standin::Lower(table);
    if (!me->m_live->tables.count(name)) return;
    me->Seen(op, name, oldKey, newKey);
}

// Net changes by row: a row inserted and then set by the identity or
// timestamp trigger is one insert of its last values; a row changed twice
// keeps its first before image.
void LoggedChanges::Seen(int op, const std::string& table, sqlite3_int64 oldKey, sqlite3_int64 newKey) {
    const int n = sqlite3_preupdate_count(m_db);
    auto values = [&](bool after, std::vector<std::string>& out, bool& ok) {
        out.assign(static_cast<size_t>(n), std::string());
        for (int i = 0; i < n; ++i) {
            sqlite3_value* v = nullptr;
            if ((after ? sqlite3_preupdate_new(m_db, i, &v) : sqlite3_preupdate_old(m_db, i, &v)) != SQLITE_OK || !v ||
                !ScriptValue(v, out[static_cast<size_t>(i)]))
                ok = false;
        }
    };
    bool ok = true;
    auto known = m_byRow.find({table, op == SQLITE_INSERT ? newKey : oldKey});
    if (op == SQLITE_INSERT) {
        RowChange c;
        c.table = table;
        c.inserted = true;
        c.newRowid = newKey;
        values(true, c.after, ok);
        if (!ok) c.after.clear();
        m_byRow[{table, newKey}] = m_changes.size();
        m_changes.push_back(std::move(c));
        return;
    }
    RowChange* c = nullptr;
    if (known != m_byRow.end()) {
        c = &m_changes[known->second];
        m_byRow.erase(known);
    } else {
        RowChange fresh;
        fresh.table = table;
        fresh.oldRowid = oldKey;
        values(false, fresh.before, ok);
        if (!ok) fresh.before.clear();
        m_changes.push_back(std::move(fresh));
        c = &m_changes.back();
    }
    const size_t index = static_cast<size_t>(c - m_changes.data());
    if (op == SQLITE_DELETE) {
        c->deleted = true;
        c->after.clear();
        return;
    }
    c->newRowid = newKey;
    values(true, c->after, ok);
    if (!ok) c->after.clear();
    m_byRow[{table, newKey}] = index;
}

// ---- the session's statements on live images ----

std::shared_ptr<LiveDatabase> Session::LiveFor(const std::string& schema, Wire::Diag& error) {
    bool known = false;
    std::shared_ptr<LiveDatabase> live = m_logged->Cached(schema, known);
    if (known) return live;
    std::string database;
    for (const auto& [name, s] : m_attached)
        if (s == schema) database = name;
    std::string dataPath;
    if (!database.empty()) {
        StmtPtr s = PrepareRaw(m_db, "SELECT filename, (SELECT name FROM " + QuoteIdent(schema) +
                                         ".sysfiles WHERE fileid = 1) FROM " + QuoteIdent(schema) +
                                         ".sysfiles WHERE fileid = 1");
        if (s && sqlite3_step(s.get()) == SQLITE_ROW) dataPath = ColumnText(s.get(), 0);
        while (!dataPath.empty() && dataPath.back() == ' ') dataPath.pop_back();
    }
    if (dataPath.empty() || dataPath[0] != '/') {
        m_logged->Remember(schema, nullptr);
        return nullptr;
    }
    Catalog::DatabaseEntry entry;
    const std::string name = Catalog::FindDatabase(m_dir, database, entry) ? entry.name : database;
    std::string err;
    live = OpenLiveDatabase(dataPath, name, err, m_db, schema);
    if (!live) {
        if (err.empty()) {
            m_logged->Remember(schema, nullptr);
            return nullptr;
        }
        error = MakeDiag(9001, "HY000", "The log for database '" + name + "' is not available. " + err);
        return nullptr;
    }
    if (!EnsureLiveTables(schema, *live, err)) {
        error = MakeDiag(9001, "HY000", "The log for database '" + name + "' is not available. " + err);
        return nullptr;
    }
    NameImageRows(m_db, schema, *live);
    m_logged->Remember(schema, live);
    return live;
}

// The tables of the image that SQLite lacks are made, empty, with the
// columns and the clustered key the image gives them.
bool Session::EnsureLiveTables(const std::string& schema, LiveDatabase& live, std::string& err) {
    std::vector<Image::ManifestTable> tables;
    {
        std::lock_guard<std::mutex> hold(live.mutex);
        tables = live.image->Manifest().tables;
    }
    for (const Image::ManifestTable& t : tables) {
        if (t.dropped || TableExists(schema, t.name)) continue;
        std::string sql = "CREATE TABLE [" + live.name + "]..[" + t.name + "] (";
        bool first = true;
        for (const Image::ManifestColumn& c : t.columns) {
            if (c.dropped) continue;
            sql += (first ? "" : ", ") + std::string("[") + c.name + "] " + c.type;
            first = false;
            if (c.identity) sql += " IDENTITY(1,1)";
            if (c.xtype != kTimestampType) sql += c.nullable ? " NULL" : " NOT NULL";
        }
        if (t.clustered && t.unique && !t.key.empty()) {
            sql += ", CONSTRAINT [PK_" + t.name + "] PRIMARY KEY CLUSTERED (";
            for (size_t k = 0; k < t.key.size(); ++k) sql += (k ? ", [" : "[") + t.key[k] + "]";
            sql += ")";
        }
        sql += ")";
        Wire::BatchReply reply;
        RunBatch(sql, {}, reply);
        for (const Wire::Result& r : reply.results)
            for (const Wire::Diag& d : r.diags)
                if (d.severity > 10) {
                    err = "the table " + t.name + " of its image cannot be made: " + d.message;
                    return false;
                }
        if (reply.failed) {
            err = "the table " + t.name + " of its image cannot be made";
            return false;
        }
    }
    return true;
}

int Session::LiveUid(const std::string& schema) {
    if (strcasecmp(m_login.c_str(), "sa") == 0) return 1;
    StmtPtr s = PrepareRaw(m_db, "SELECT uid FROM " + QuoteIdent(schema) + ".sysusers WHERE name = ?1 COLLATE NOCASE");
    if (!s) return 1;
    BindText(s.get(), 1, m_login);
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 1;
}

bool Session::LogCapture(const Translated& st, Wire::Diag& error) {
    Wire::Diag found;
    if (std::shared_ptr<LiveDatabase> live = LiveFor(st.target.schema, found)) {
        m_logged->Capture(st.target.schema, std::move(live));
        return true;
    }
    // A database served from an image whose log cannot be opened takes no
    // change: one it took would be in SQLite and missing from the log.
    if (found.native == 0) return true;
    error = found;
    error.line = st.line;
    return false;
}

bool Session::LogWrite(const Translated& st, bool own, Wire::Diag& error) {
    bool known = false;
    std::shared_ptr<LiveDatabase> live = m_logged->Cached(st.target.schema, known);
    std::vector<RowChange> changes = m_logged->Take();
    const std::optional<LoggedChanges::TextChange> text = m_logged->TakeText();
    if (!live || changes.empty()) return true;
    auto fail = [&](const std::string& why) {
        error = MakeDiag(9001, "HY000", "The log for database '" + live->name + "' is not available. " + why, st.line);
        return false;
    };
    std::lock_guard<std::mutex> hold(live->mutex);
    auto open = m_logged->Xacts().find(live.get());
    const std::string begun = open == m_logged->Xacts().end() ? std::string() : open->second.label;
    const std::string label = begun.empty() ? "x" + std::to_string(live->nextXact) : begun;
    std::vector<std::string> lines, undo;
    // The rows (table, SQLite row id) of the row insert and update lines,
    // in order: their timestamps are the ones the builder gives them.
    std::vector<std::pair<std::string, int64_t>> stamped;
    // The labels change as the statement's notes are made; the entries they
    // change are kept as they were and put back unless the lines are
    // published (the table's other labels are not copied).
    RowLabels& labels = live->labels;
    std::vector<KeptLabel> keptLabels;
    struct PutBack {
        RowLabels& labels;
        std::vector<KeptLabel>& kept;
        bool published = false;
        ~PutBack() {
            if (!published) RestoreLabels(labels, kept);
        }
    } putBack{labels, keptLabels};
    uint64_t nextLabel = live->nextLabel;
    const Image::ImageManifest& manifest = live->image->Manifest();
    for (const RowChange& c : changes) {
        const std::vector<std::string>& names = m_logged->Columns(st.target.schema, c.table);
        const Image::ManifestTable* table = nullptr;
        for (const Image::ManifestTable& t : manifest.tables)
            if (!t.dropped && Standin::Lower(t.name) == c.table) table = &t;
        if (!table) return fail("The table " + c.table + " is not in its image.");
        if ((!c.deleted && c.after.size() != names.size()) || (!c.inserted && c.before.size() != names.size()))
            return fail("A value of table " + table->name +
                        " cannot be written to the log (the text NULL).");
        auto loggable = [&](size_t i) {
            for (const Image::ManifestColumn& col : table->columns)
                if (strcasecmp(col.name.c_str(), names[i].c_str()) == 0) return !col.dropped && col.xtype != kTimestampType;
            return false;
        };
        std::string note;
        if (c.inserted) {
            const std::string row = "r" + std::to_string(nextLabel++);
            std::string line = "row insert " + label + " " + table->name + " as=" + row;
            for (size_t i = 0; i < names.size(); ++i)
                if (loggable(i) && c.after[i] != "NULL") line += " " + names[i] + "=" + c.after[i];
            lines.push_back(line);
            stamped.emplace_back(c.table, c.newRowid);
            note = std::string(kRowNote) + label + " " + c.table + " - " + std::to_string(c.newRowid) + " " + row;
        } else {
            auto& rows = labels[c.table];
            auto it = rows.find(c.oldRowid);
            if (it == rows.end()) return fail("A row of table " + table->name + " is not in its image.");
            const std::string row = it->second;
            if (c.deleted) {
                lines.push_back("row delete " + label + " " + table->name + " " + row);
                note = std::string(kRowNote) + label + " " + c.table + " " + std::to_string(c.oldRowid) + " - " + row;
            } else if (text && changes.size() == 1 && c.oldRowid == c.newRowid) {
                // WRITETEXT and UPDATETEXT change the value's text pages in
                // place; the row and its text pointer stay.
                std::string column;
                for (const std::string& n : names)
                    if (strcasecmp(n.c_str(), text->column.c_str()) == 0) column = n;
                std::string data;
                if (text->binary) {
                    data = Image::HexText(reinterpret_cast<const uint8_t*>(text->data.data()), text->data.size());
                } else if (strcasecmp(text->data.c_str(), "null") == 0) {
                    return fail("A value of table " + table->name + " cannot be written to the log (the text NULL).");
                } else {
                    data = Quoted(text->data);
                }
                std::string line = "row " + Standin::Lower(text->statement) + " " + label + " " + table->name + " " +
                                   row + " " + column + " value=" + data;
                if (text->statement == "UPDATETEXT")
                    line += " at=" + std::to_string(text->at) + " delete=" + std::to_string(text->remove);
                lines.push_back(line);
            } else {
                std::string line = "row update " + label + " " + table->name + " " + row;
                bool changed = false, moved = false;
                for (size_t i = 0; i < names.size(); ++i)
                    if (loggable(i) && c.before[i] != c.after[i]) {
                        line += " " + names[i] + "=" + c.after[i];
                        changed = true;
                        for (const std::string& k : table->key)
                            moved = moved || (table->clustered && strcasecmp(k.c_str(), names[i].c_str()) == 0);
                    }
                // A row whose clustered key changes moves to the key's place:
                // SQL Server deletes it and inserts it there.
                if (moved) line += " shape=delete-insert";
                if (changed) {
                    lines.push_back(line);
                    stamped.emplace_back(c.table, c.newRowid);
                }
                if (c.oldRowid != c.newRowid)
                    note = std::string(kRowNote) + label + " " + c.table + " " + std::to_string(c.oldRowid) + " " +
                           std::to_string(c.newRowid) + " " + row;
            }
        }
        if (note.empty()) continue;
        lines.push_back(note);
        undo.push_back(ReverseRowNote(note));
        ApplyRowNoteKeeping(labels, note, keptLabels);
    }
    bool rows = false;
    for (const std::string& l : lines) rows = rows || l.rfind("row ", 0) == 0;
    if (!rows) {
        // Nothing SQL Server would log (an update that sets what is there);
        // a moved label is kept all the same.
        putBack.published = true;
        return true;
    }
    if (begun.empty())
        lines.insert(lines.begin(),
                     LiveBeginLine(label, own,
                                   text                           ? text->statement
                                   : st.kind == StmtKind::Insert ? "INSERT"
                                   : st.kind == StmtKind::Update ? "UPDATE"
                                                                 : "DELETE",
                                   st.target.schema));
    // The records end their block, so they are whole on disk when the
    // statement is done; the commit (a statement outside a transaction
    // commits with it) follows SQLite's (FinishTransaction).
    lines.push_back("flush");
    const size_t opsBefore = manifest.rowOps.size();
    std::string why;
    if (!live->image->Apply(lines, {}, why)) {
        // A row that grows past what its page holds (a clustered row, or a
        // heap row already forwarded) is written as a delete and an insert,
        // which splits the page or moves the row.
        if (why.find("does not fit its page") == std::string::npos) return fail(why);
        for (std::string& l : lines)
            if (l.rfind("row update ", 0) == 0 && l.find(" shape=") == std::string::npos) l += " shape=delete-insert";
        if (!live->image->Apply(lines, {}, why)) return fail(why);
    }
    WriteBackStamps(st.target.schema, live->image->Manifest(), opsBefore, stamped);
    SyncIndexPages(st.target.schema, live->image->Manifest());
    putBack.published = true;
    live->nextLabel = nextLabel;
    if (begun.empty()) ++live->nextXact;
    live->openXacts.insert(label);
    LoggedChanges::OpenXact& x = m_logged->Xacts()[live.get()];
    x.live = live;
    x.schema = st.target.schema;
    x.label = label;
    x.undoNotes.insert(x.undoNotes.end(), undo.begin(), undo.end());
    return true;
}

// A timestamp column of a live table holds what the builder wrote on the
// page: the value of the row's insert or update, put back into SQLite
// without the timestamp triggers, so a SELECT (and a script's WHERE
// clause) sees the page's value.
void Session::WriteBackStamps(const std::string& schema, const Image::ImageManifest& manifest, size_t firstOp,
                              const std::vector<std::pair<std::string, int64_t>>& rows) {
    size_t next = 0;
    for (size_t i = firstOp; i < manifest.rowOps.size() && next < rows.size(); ++i) {
        const Image::ManifestRowOp& op = manifest.rowOps[i];
        if (op.compensation || (op.op != "insert" && op.op != "update")) continue;
        const auto& [table, rowId] = rows[next++];
        const Image::ManifestTable* t = nullptr;
        for (const Image::ManifestTable& mt : manifest.tables)
            if (!mt.dropped && Standin::Lower(mt.name) == table) t = &mt;
        if (!t || Standin::Lower(op.table) != table) continue;
        for (const Image::ManifestValue& v : op.values) {
            if (!v.hasAfter || v.colid == 0 || v.colid > t->columns.size()) continue;
            const Image::ManifestColumn& col = t->columns[v.colid - 1u];
            if (col.xtype != kTimestampType || v.after.size() != 18 || v.after.compare(0, 2, "0x") != 0) continue;
            std::string bytes;
            for (size_t h = 2; h + 1 < v.after.size(); h += 2)
                bytes += static_cast<char>(std::strtoul(v.after.substr(h, 2).c_str(), nullptr, 16));
            std::vector<std::string> names;
            for (const ColumnInfo& c : Columns(schema, t->name)) names.push_back(c.name);
            StmtPtr s = PrepareRaw(m_db, "UPDATE " + QuoteIdent(schema) + "." + QuoteIdent(t->name) + " SET " +
                                             QuoteIdent(col.name) + " = ?1 WHERE " + RowIdName(names) + " = ?2");
            if (!s) continue;
            sqlite3_bind_blob(s.get(), 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(s.get(), 2, rowId);
            m_stamping = false;
            sqlite3_step(s.get());
            m_stamping = true;
        }
    }
}

bool Session::LogEnd(bool commit, Wire::Diag& error) {
    bool ok = true;
    std::map<LiveDatabase*, LoggedChanges::OpenXact> xacts;
    xacts.swap(m_logged->Xacts());
    for (auto& [key, x] : xacts) {
        if (x.label.empty()) continue;
        LiveDatabase& live = *x.live;
        std::lock_guard<std::mutex> hold(live.mutex);
        std::string why;
        const std::string time = x.commitTime.empty() ? LoggedChanges::Now() : x.commitTime;
        if (commit && live.image->Apply({"commit " + x.label + " time=" + time}, {}, why)) {
            live.openXacts.erase(x.label);
            continue;
        }
        if (commit) {
            // SQLite has committed: the transaction stays open in the log,
            // and its commit mark has the image opened again commit it.
            error = MakeDiag(9001, "HY000", "The log for database '" + live.name + "' is not available. " + why);
            ok = false;
            continue;
        }
        // A rollback undoes the rows in the log (compensation records, then
        // ABORT_XACT) and their labels with them.
        std::vector<std::string> lines = {"abort " + x.label + " time=" + LoggedChanges::Now()};
        for (size_t i = x.undoNotes.size(); i-- > 0;) lines.push_back(x.undoNotes[i]);
        if (!live.image->Apply(lines, {}, why)) {
            if (ok) error = MakeDiag(9001, "HY000", "The log for database '" + live.name + "' is not available. " + why);
            ok = false;
            continue;
        }
        for (size_t i = 1; i < lines.size(); ++i) ApplyRowNote(live.labels, lines[i]);
        // A rolled-back DROP TABLE gives the image its table back.
        live.tables.clear();
        for (const Image::ManifestTable& t : live.image->Manifest().tables)
            if (!t.dropped) live.tables.insert(Standin::Lower(t.name));
        live.openXacts.erase(x.label);
    }
    m_logged->StartTransaction("");
    return ok;
}

// SQLite's commit is the commit of the transactions the session wrote to
// live logs. Each is named, with the time its COMMIT_XACT takes, in its
// database's SQLite file, in the SQLite transaction that commits its rows
// and catalogue rows; the logs write COMMIT_XACT once SQLite has
// committed. A server killed in between leaves the mark, and the image
// opened again writes the commit then (Recover); one killed before leaves
// neither, and the log's open transaction is rolled back. Marks of
// transactions the logs have ended since are dropped.
bool Session::LogMarkCommits(Wire::Diag& error) {
    const std::string now = LoggedChanges::Now();
    for (auto& [key, x] : m_logged->Xacts()) {
        if (x.label.empty()) continue;
        std::set<std::string> open;
        {
            std::lock_guard<std::mutex> hold(x.live->mutex);
            open = x.live->openXacts;
        }
        // Every commit of a logged statement makes these: kept prepared.
        const std::string marks = QuoteIdent(x.schema) + "." + QuoteIdent(kCommitMarks);
        StmtLease make, s, ins;
        bool ok = PrepareCatalogLookUp("CREATE TABLE IF NOT EXISTS " + marks + "(xact TEXT PRIMARY KEY, time TEXT)",
                                       make) &&
                  sqlite3_step(make.get()) == SQLITE_DONE;
        make.End();
        std::vector<std::string> ended;
        if (ok && PrepareCatalogLookUp("SELECT xact FROM " + marks, s))
            while (sqlite3_step(s.get()) == SQLITE_ROW)
                if (!open.count(ColumnText(s.get(), 0))) ended.push_back(ColumnText(s.get(), 0));
        s.End();
        for (const std::string& e : ended) {
            StmtLease d;
            ok = ok && PrepareCatalogLookUp("DELETE FROM " + marks + " WHERE xact = ?1", d);
            if (d) BindText(d.get(), 1, e);
            ok = ok && sqlite3_step(d.get()) == SQLITE_DONE;
        }
        if (ok && PrepareCatalogLookUp("INSERT OR REPLACE INTO " + marks + " (xact, time) VALUES (?1, ?2)", ins)) {
            BindText(ins.get(), 1, x.label);
            BindText(ins.get(), 2, now);
        }
        if (!ins || sqlite3_step(ins.get()) != SQLITE_DONE) {
            error = MakeDiag(3930, "25000", "The current transaction cannot be committed: " + std::string(sqlite3_errmsg(m_db)));
            return false;
        }
        x.commitTime = now;
    }
    return true;
}

void KillAtTestHook(const char* point) {
    const char* at = std::getenv("VANTREL_TEST_HOOK_KILL_AT");
    if (at && std::strcmp(at, point) == 0) ::kill(::getpid(), SIGKILL);
}

bool Session::RunLoggedCheckpoint(const Translated& st, std::vector<Wire::Diag>& diags) {
    std::string schema;
    Wire::Diag err;
    if (!Schema("", schema, err)) return true;
    std::shared_ptr<LiveDatabase> live = LiveFor(schema, err);
    if (!live) {
        if (err.native == 0) return true;
        err.line = st.line;
        diags.push_back(err);
        return false;
    }
    std::lock_guard<std::mutex> hold(live->mutex);
    std::string why;
    if (!live->image->Apply({"checkpoint time=" + LoggedChanges::Now()}, {}, why)) {
        diags.push_back(MakeDiag(9001, "HY000", "The log for database '" + live->name + "' is not available. " + why,
                                 st.line));
        return false;
    }
    // trunc. log on chkpt. (sysdatabases.status 0x8): the checkpoint ends
    // the log's inactive part.
    std::string master;
    if (Schema("master", master, err)) {
        StmtPtr s = PrepareRaw(m_db, "SELECT status FROM " + QuoteIdent(master) +
                                         ".sysdatabases WHERE name = ?1 COLLATE NOCASE");
        if (s) {
            BindText(s.get(), 1, live->name);
            if (sqlite3_step(s.get()) == SQLITE_ROW && (sqlite3_column_int64(s.get(), 0) & 0x8) &&
                !live->image->Truncate(MinimumRecoveryLsn(live->image->Manifest()), why)) {
                diags.push_back(MakeDiag(9001, "HY000", "The log for database '" + live->name +
                                                            "' is not available. " + why, st.line));
                return false;
            }
        }
    }
    return true;
}

bool Session::RunBackup(const Translated& st, std::vector<Wire::Diag>& diags) {
    const bool log = st.value == "LOG";
    const bool differential = std::find(st.options.begin(), st.options.end(), "DIFFERENTIAL") != st.options.end();
    const bool init = std::find(st.options.begin(), st.options.end(), "INIT") != st.options.end() ||
                      std::find(st.options.begin(), st.options.end(), "FORMAT") != st.options.end();
    const std::string terminating = log ? "BACKUP LOG is terminating abnormally." : "BACKUP DATABASE is terminating abnormally.";
    auto fail = [&](int32_t native, const std::string& text) {
        diags.push_back(MakeDiag(native, "42000", text, st.line));
        diags.push_back(MakeDiag(3013, "42000", terminating, st.line));
        return false;
    };
    if (InTransaction())
        return fail(3021, "Cannot perform a backup or restore operation within a transaction.");
    std::string schema;
    Wire::Diag err;
    if (!Schema(st.database, schema, err)) {
        err.line = st.line;
        diags.push_back(err);
        return false;
    }
    std::shared_ptr<LiveDatabase> live = LiveFor(schema, err);
    auto has = [&](const char* option) { return std::find(st.options.begin(), st.options.end(), option) != st.options.end(); };
    if (!live) {
        if (err.native) return fail(err.native, err.message);
        // A plain database keeps no log of its own: NO_LOG or TRUNCATE_ONLY
        // has nothing to give up, and succeeds as SQL Server's does.
        if (log && (has("NO_LOG") || has("TRUNCATE_ONLY"))) return true;
        return fail(3201, "Cannot open backup device '" + st.device +
                              "'. This server backs up only databases that it serves from an image.");
    }
    // WITH NO_LOG or TRUNCATE_ONLY gives up the inactive log without a
    // backup (under either recovery model): no file, no backupset row, and
    // the next log backup says there is no current database backup.
    if (log && (has("NO_LOG") || has("TRUNCATE_ONLY"))) {
        std::lock_guard<std::mutex> hold(live->mutex);
        std::string why;
        if (!live->image->Truncate(MinimumRecoveryLsn(live->image->Manifest()), why, true))
            return fail(9001, "The log for database '" + live->name + "' is not available. " + why);
        return true;
    }
    std::string path = st.device;
    if (path.empty()) return fail(3201, "Cannot open backup device ''. Device error or device off line.");
    if (path[0] != '/') path = (std::filesystem::path(m_dir) / path).string();
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    std::string master, msdb;
    int64_t status = 0;
    if (Schema("master", master, err)) {
        StmtPtr s = PrepareRaw(m_db, "SELECT status FROM " + QuoteIdent(master) +
                                         ".sysdatabases WHERE name = ?1 COLLATE NOCASE");
        if (s) {
            BindText(s.get(), 1, live->name);
            if (sqlite3_step(s.get()) == SQLITE_ROW) status = sqlite3_column_int64(s.get(), 0);
        }
    }
    std::lock_guard<std::mutex> hold(live->mutex);
    const Image::ImageManifest& before = live->image->Manifest();
    // trunc. log on chkpt. is SQL Server 2000's simple recovery model.
    if (log && (status & 0x8))
        return fail(4208, "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP "
                          "DATABASE or change the recovery model using ALTER DATABASE.");
    if (differential && before.lastDbBackupLsn.IsNull())
        return fail(3035, "Cannot perform a differential backup for database '" + live->name +
                              "', because a current database backup does not exist. Perform a full database backup "
                              "by reissuing BACKUP DATABASE, omitting the WITH DIFFERENTIAL option.");
    // Without a current database backup (none taken, or the log truncated
    // past the backups since the last one) SQL Server 2000 still backs the
    // log up, from the truncation point, and says the backup cannot roll a
    // database backup forward.
    const bool noCurrentBackup = log && (before.lastDbBackupLsn.IsNull() || before.logChainBroken);
    // A file this database's backups wrote takes the new set behind its
    // sets (NOINIT, SQL Server's default) or is written anew (INIT); a
    // file of anything else is not taken apart.
    std::string name = exists ? live->image->BackupFileFor(path) : std::string();
    if (exists && !init && name.empty())
        return fail(3201, "Cannot open backup device '" + st.device +
                              "'. The file exists and holds no backup set of this database that this server wrote; use "
                              "WITH INIT or name a new file.");
    const bool reuse = !name.empty();
    if (!reuse) name = kBackupPrefix + std::to_string(live->nextBackup) + ".bak";
    const std::string now = LoggedChanges::Now();
    std::vector<std::string> lines;
    // A database backup starts with a checkpoint, as SQL Server's does.
    if (!log) lines.push_back("checkpoint time=" + now);
    lines.push_back(std::string("backup ") + (log ? "log " : differential ? "diff " : "database ") + name + " time=" + now +
                    (reuse ? (init ? " init=1" : " append=1") : ""));
    // The file's last set, when the new one goes behind it.
    Image::Lsn earlierLast;
    bool earlier = false;
    if (reuse && !init)
        for (const Image::ManifestBackup& m : before.backups)
            if (std::filesystem::equivalent(m.path, path, ec)) {
                earlierLast = m.last;
                earlier = true;
            }
    std::string why;
    if (!live->image->Apply(lines, {{name, path}}, why)) return fail(3201, "Cannot open backup device '" + st.device + "'. " + why);
    if (!reuse) ++live->nextBackup;
    const Image::ImageManifest& after = live->image->Manifest();
    // NO_TRUNCATE backs the log up and leaves it as it was.
    if (log && !has("NO_TRUNCATE") && !live->image->Truncate(MinimumRecoveryLsn(after), why))
        return fail(9001, "The log for database '" + live->name + "' is not available. " + why);
    if (noCurrentBackup)
        diags.push_back(InfoMessage(4214, "There is no current database backup. This log backup cannot be used to roll "
                                          "forward a preceding database backup."));
    if (after.backups.empty()) return true;
    const Image::ManifestBackup& b = after.backups.back();
    // The backup's row in msdb..backupset.
    if (Schema("msdb", msdb, err)) {
        const std::string q = QuoteIdent(msdb) + ".backupset";
        int64_t id = 1;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT coalesce(max(backup_set_id), 0) + 1 FROM " + q);
            s && sqlite3_step(s.get()) == SQLITE_ROW)
            id = sqlite3_column_int64(s.get(), 0);
        std::string started = now;
        std::replace(started.begin(), started.end(), 'T', ' ');
        // A set added to a file is in the file's media set, at the place
        // after the sets there.
        int64_t media = id;
        if (earlier)
            if (StmtPtr s = PrepareRaw(m_db, "SELECT media_set_id FROM " + q +
                                                 " WHERE database_name = ?1 AND last_lsn = ?2 ORDER BY backup_set_id DESC");
                s) {
                BindText(s.get(), 1, live->name);
                BindValue(s.get(), 2, NumericLsn(earlierLast));
                if (sqlite3_step(s.get()) == SQLITE_ROW) media = sqlite3_column_int64(s.get(), 0);
            }
        const int64_t position = static_cast<int64_t>(std::max<size_t>(b.mtf.sets.size(), 1));
        StmtPtr ins = PrepareRaw(
            m_db, "INSERT INTO " + q +
                      " (backup_set_id, backup_set_uuid, media_set_id, position, user_name, software_major_version, "
                      "first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, backup_start_date, backup_finish_date, "
                      "type, database_name, server_name, machine_name) VALUES (?1, ?2, ?13, ?14, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                      "?9, ?10, ?11, ?12, ?12)");
        if (ins) {
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "%08X-0000-0000-0000-%012llX", static_cast<unsigned>(id),
                          static_cast<unsigned long long>(b.first.seq) << 16 | b.first.block);
            sqlite3_bind_int64(ins.get(), 1, id);
            BindText(ins.get(), 2, uuid);
            BindText(ins.get(), 3, m_login);
            sqlite3_bind_int(ins.get(), 4, m_config.version);
            BindValue(ins.get(), 5, NumericLsn(b.first));
            BindValue(ins.get(), 6, NumericLsn(b.last));
            BindValue(ins.get(), 7, NumericLsn(b.checkpoint));
            BindValue(ins.get(), 8, NumericLsn(after.lastDbBackupLsn));
            BindText(ins.get(), 9, started);
            BindText(ins.get(), 10, std::string(1, b.type));
            BindText(ins.get(), 11, live->name);
            BindText(ins.get(), 12, Catalog::ServerName(m_config));
            sqlite3_bind_int64(ins.get(), 13, media);
            sqlite3_bind_int64(ins.get(), 14, position);
            sqlite3_step(ins.get());
        }
    }
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
