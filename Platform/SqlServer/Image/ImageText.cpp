// Text forms shared by the builder and its manifest: LSNs, transaction
// ids, datetimes, operation and context names, the manifest's lines.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "ImageBuilder.h"
#include "LogLayout.h"

namespace SqlStandin {
namespace Image {

namespace L = LogLayout;

int CompareLsn(const Lsn& a, const Lsn& b) {
    if (a.seq != b.seq) return a.seq < b.seq ? -1 : 1;
    if (a.block != b.block) return a.block < b.block ? -1 : 1;
    if (a.slot != b.slot) return a.slot < b.slot ? -1 : 1;
    return 0;
}

std::string LsnText(const Lsn& lsn) {
    char text[32];
    std::snprintf(text, sizeof(text), "%08x:%08x:%04x", lsn.seq, lsn.block, static_cast<unsigned>(lsn.slot));
    return text;
}

std::string RowIdText(const RowId& id) {
    return std::to_string(id.page) + ":" + std::to_string(id.file) + ":" + std::to_string(id.slot);
}

std::string XactIdText(const XactId& id) {
    char text[32];
    std::snprintf(text, sizeof(text), "%04x:%08x", static_cast<unsigned>(id.high), id.low);
    return text;
}

namespace {

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

const int64_t kDays1900 = DaysFromCivil(1900, 1, 1);

}  // namespace

bool ParseDateTime(const std::string& text, SqlDateTime& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    char sep = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) != 7) return false;
    if (sep != 'T' && sep != ' ') return false;
    unsigned ms = 0;
    const char* rest = text.c_str() + n;
    if (*rest == '.') {
        ++rest;
        int digits = 0;
        while (*rest >= '0' && *rest <= '9' && digits < 3) {
            ms = ms * 10 + static_cast<unsigned>(*rest - '0');
            ++rest;
            ++digits;
        }
        if (digits == 0) return false;
        while (digits++ < 3) ms *= 10;
    }
    if (*rest != 0) return false;
    if (y < 1753 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    int cy = 0;
    unsigned cm = 0, cd = 0;
    const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    CivilFromDays(days, cy, cm, cd);
    if (cd != static_cast<unsigned>(d)) return false;  // 31 April and the like
    out.days = static_cast<int32_t>(days - kDays1900);
    // 1/300 s ticks, rounded as the server rounds milliseconds.
    out.ticks = static_cast<uint32_t>((h * 3600 + mi * 60 + s) * 300) + (ms * 3 + 5) / 10;
    return true;
}

std::string DateTimeText(const SqlDateTime& t) {
    int y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(kDays1900 + t.days, y, m, d);
    const double x = t.ticks / 300.0 + 0.0005;
    const uint64_t whole = static_cast<uint64_t>(x);
    const unsigned ms = static_cast<unsigned>(static_cast<uint64_t>(x * 1000) % 1000);
    const uint64_t hours = whole / 3600;
    if (y < 0 || y > 9999 || hours > 99) {
        // Outside what the server stores: printf's widths, as before.
        char text[48];
        std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02u:%02u:%02u.%03u", y, m, d, static_cast<unsigned>(hours),
                      static_cast<unsigned>(whole % 3600 / 60), static_cast<unsigned>(whole % 60), ms);
        return text;
    }
    // Every value of a large image has its text made here: digits are put
    // in place rather than through printf.
    std::string text = "0000-00-00T00:00:00.000";
    auto put = [&text](size_t at, unsigned v, int digits) {
        for (int i = digits - 1; i >= 0; --i, v /= 10) text[at + static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<unsigned>(y), 4);
    put(5, m, 2);
    put(8, d, 2);
    put(11, static_cast<unsigned>(hours), 2);
    put(14, static_cast<unsigned>(whole % 3600 / 60), 2);
    put(17, static_cast<unsigned>(whole % 60), 2);
    put(20, ms, 3);
    return text;
}

std::string OperationName(uint8_t op) {
    switch (op) {
        case L::kOpNull: return "NULL";
        case L::kOpFormatPage: return "FORMAT_PAGE";
        case L::kOpInsertRows: return "INSERT_ROWS";
        case L::kOpDeleteRows: return "DELETE_ROWS";
        case L::kOpModifyRow: return "MODIFY_ROW";
        case L::kOpModifyHeader: return "MODIFY_HEADER";
        case L::kOpModifyColumns: return "MODIFY_COLUMNS";
        case L::kOpSetBits: return "SET_BITS";
        case L::kOpSetMaskBits: return "SET_MASK_BITS";
        case L::kOpDeltaSysind: return "DELTA_SYSIND";
        case L::kOpSetFreeSpace: return "SET_FREE_SPACE";
        case L::kOpDeleteSplit: return "DELETE_SPLIT";
        case L::kOpUndoDeleteSplit: return "UNDO_DELETE_SPLIT";
        case L::kOpExpungeRows: return "EXPUNGE_ROWS";
        case L::kOpFileHdrModif: return "FILE_HDR_MODIF";
        case L::kOpBeginXact: return "BEGIN_XACT";
        case L::kOpCommitXact: return "COMMIT_XACT";
        case L::kOpAbortXact: return "ABORT_XACT";
        case L::kOpMarkDdl: return "MARK_DDL";
        case L::kOpBeginCkpt: return "BEGIN_CKPT";
        case L::kOpXactCkpt: return "XACT_CKPT";
        case L::kOpEndCkpt: return "END_CKPT";
        case L::kOpBufWrite: return "BUF_WRITE";
        case L::kOpSortBegin: return "SORT_BEGIN";
        case L::kOpCreateIndex: return "CREATE_INDEX";
        default: return "";
    }
}

std::string ContextName(uint8_t context) {
    static const char* const kNames[] = {
        "NULL",         "HEAP",           "CLUSTERED",  "INDEX_LEAF",     "INDEX_INTERIOR", "TEXT_MIX",
        "TEXT_TREE",    "DISTRIBUTION",   "GAM",        "SGAM",           "IAM",            "PFS",
        "IDENTITY_VALUE", "OBJECT_ID",    "NONSYS_SPLIT", "CLUSTERED_BULK", "INDEX_LEAF_BULK", "FILE_HEADER",
        "SCHEMA_VERSION", "MARK_AS_GHOST", "BOOT_PAGE", "SYSCONFIG_PAGE", "SORT_MIX",       "BOOT_PAGE_CKPT"};
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == L::kContextLastNamed + 1, "context names");
    return context <= L::kContextLastNamed ? kNames[context] : "";
}

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') {
            out += "\\s";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x21 || c > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

void ImageManifest::WriteText(std::ostream& out) const {
    char line[512];
    out << "database name=" << Escape(database) << " dbid=" << dbid << " version=" << version << "\n";
    out << "file kind=data path=" << Escape(dataPath) << " pages=" << dataPages << "\n";
    out << "file kind=log path=" << Escape(logPath) << " bytes=" << logSize << "\n";
    if (descriptionWritten) out << "file kind=description path=" << Escape(descriptionPath) << "\n";
    out << "boot lastbackup=" << LsnText(lastBackupLsn) << " lastdbbackup=" << LsnText(lastDbBackupLsn)
        << " lastckpt=" << LsnText(lastCheckpointLsn) << "\n";
    for (const ManifestVlf& v : vlfs) {
        std::snprintf(line, sizeof(line),
                      "vlf index=%u offset=%" PRIu64 " size=%u seq=%u parity=0x%02x status=%u blocks=%u end=%u",
                      v.index, v.fileOffset, v.size, v.seq, v.parity, static_cast<unsigned>(v.status), v.blocks,
                      v.usedEnd);
        out << line;
        if (!v.createLsn.IsNull()) out << " create=" << LsnText(v.createLsn);
        out << "\n";
    }
    size_t r = 0;
    for (const ManifestBlock& b : blocks) {
        std::snprintf(line, sizeof(line),
                      "block ordinal=%u lsn=%s vlf=%u offset=%" PRIu64
                      " size=%u records=%u slotarray=%u prev=%u sectors=%u\n",
                      b.ordinal, LsnText(b.lsn).c_str(), b.vlfIndex, b.fileOffset, static_cast<unsigned>(b.size),
                      static_cast<unsigned>(b.records), static_cast<unsigned>(b.slotArray),
                      static_cast<unsigned>(b.prev), static_cast<unsigned>(b.sectors));
        out << line;
        for (; r < records.size() && records[r].block == b.ordinal; ++r) {
            const ManifestRecord& rec = records[r];
            std::string op = OperationName(rec.op);
            std::string ctx = ContextName(rec.context);
            std::snprintf(line, sizeof(line),
                          "record lsn=%s op=%s code=%u context=%s xact=%s length=%u body=%u prev=%s flags=%u "
                          "offset=%" PRIu64 " line=%d",
                          LsnText(rec.lsn).c_str(), op.empty() ? "?" : op.c_str(), static_cast<unsigned>(rec.op),
                          ctx.empty() ? std::to_string(rec.context).c_str() : ctx.c_str(),
                          XactIdText(rec.xact).c_str(), static_cast<unsigned>(rec.length),
                          static_cast<unsigned>(rec.bodyLength), LsnText(rec.prev).c_str(),
                          static_cast<unsigned>(rec.flags), rec.fileOffset, rec.line);
            out << line;
            if (rec.op == L::kOpBeginXact) {
                std::snprintf(line, sizeof(line), " uid=%u spid=%u word=%u xword=%u", static_cast<unsigned>(rec.uid),
                              rec.spid, static_cast<unsigned>(rec.beginWord),
                              static_cast<unsigned>(rec.beginXactWord));
                out << line << " name=" << Escape(rec.name);
            }
            if (rec.timed) out << " time=" << DateTimeText(rec.time);
            if (rec.op == L::kOpCommitXact || rec.op == L::kOpAbortXact) out << " begin=" << LsnText(rec.beginLsn);
            if (rec.op == L::kOpXactCkpt) out << " open=" << rec.open.size();
            out << "\n";
            for (const OpenTransaction& o : rec.open)
                out << "open xact=" << XactIdText(o.xact) << " first=" << LsnText(o.first)
                    << " last=" << LsnText(o.last) << "\n";
        }
    }
    for (const ManifestBackup& b : backups) {
        out << "backup type=" << b.type << " path=" << Escape(b.path) << " first=" << LsnText(b.first)
            << " last=" << LsnText(b.last) << " checkpoint=" << LsnText(b.checkpoint) << " vlfs=" << b.vlfs.size()
            << " bytes=" << b.mtf.fileSize << " line=" << b.line << "\n";
        for (const ManifestBackupVlf& v : b.vlfs)
            out << "backup-vlf seq=" << v.seq << " logstart=" << v.logStart << " logend=" << v.logEnd
                << " firstlsn=" << LsnText(v.firstLsn) << "\n";
    }
    for (const ManifestPage& p : pages)
        out << "page number=" << p.page << " type=" << static_cast<unsigned>(p.type) << " object=" << p.objectId
            << " torn=" << static_cast<unsigned>(p.tornPattern) << "\n";
    for (const ManifestTable& t : tables) {
        out << "table name=" << Escape(t.name) << " owner=" << Escape(t.owner) << " id=" << t.objectId
            << " kind=" << (t.clustered ? "clustered" : "heap") << " unique=" << (t.unique ? 1 : 0)
            << " fixed=" << t.fixedLength << " line=" << t.line << " key=";
        for (size_t i = 0; i < t.key.size(); ++i) out << (i ? "," : "") << Escape(t.key[i]);
        out << "\n";
        for (const ManifestColumn& c : t.columns)
            out << "column table=" << Escape(t.name) << " name=" << Escape(c.name) << " colid=" << c.colid
                << " type=" << c.type << " xtype=" << static_cast<unsigned>(c.xtype) << " length=" << c.length
                << " xoffset=" << c.xoffset << " prec=" << static_cast<unsigned>(c.precision)
                << " scale=" << static_cast<unsigned>(c.scale) << " bitpos=" << static_cast<unsigned>(c.bitpos)
                << " null=" << c.nullable << " identity=" << c.identity << " dropped=" << c.dropped
                << " collation=" << Escape(c.collation) << "\n";
    }
    std::map<std::string, const ManifestTable*> byName;
    for (const ManifestTable& t : tables) byName[t.name] = &t;
    for (const ManifestRowOp& r : rowOps) {
        const ManifestTable* table = byName.count(r.table) ? byName[r.table] : nullptr;
        out << "rowop line=" << r.line << " table=" << Escape(r.table) << " object=" << r.objectId << " op=" << r.op
            << " shape=" << r.shape << " xact=" << XactIdText(r.xact) << " compensation=" << r.compensation
            << " before=" << RowIdText(r.before) << " after=" << RowIdText(r.after) << " key=" << Escape(r.key)
            << " lsns=";
        for (size_t i = 0; i < r.lsns.size(); ++i) out << (i ? "," : "") << LsnText(r.lsns[i]);
        out << "\n";
        for (const ManifestValue& v : r.values) {
            out << "value column="
                << Escape(table && v.colid >= 1 && v.colid <= table->columns.size() ? table->columns[v.colid - 1u].name
                                                                                    : std::to_string(v.colid));
            if (v.hasBefore) out << " before=" << Escape(v.before);
            if (v.hasAfter) out << " after=" << Escape(v.after);
            out << "\n";
        }
    }
    for (const ManifestBlob& b : blobs) {
        out << "blob line=" << b.line << " table=" << Escape(b.table) << " column=" << Escape(b.column)
            << " row=" << Escape(b.row) << " form=" << b.form << " stamp=" << b.stamp << " root=" << RowIdText(b.root)
            << " bytes=" << b.bytes << " fragments=" << b.fragments.size() << "\n";
        for (const ManifestFragment& f : b.fragments)
            out << "fragment rid=" << RowIdText(f.rid) << " kind=" << static_cast<unsigned>(f.kind)
                << " length=" << f.length << " data=" << f.dataBytes << "\n";
    }
    for (const ManifestDdl& d : ddl) {
        out << "ddl line=" << d.line << " kind=" << d.kind << " object=" << Escape(d.object) << " id=" << d.objectId
            << " xact=" << XactIdText(d.xact) << " lsns=";
        for (size_t i = 0; i < d.lsns.size(); ++i) out << (i ? "," : "") << LsnText(d.lsns[i]);
        out << " summary=" << Escape(d.summary) << " text=" << Escape(d.text) << "\n";
    }
    for (const ManifestDataPage& p : rowPages) {
        out << "datapage number=" << p.page << " type=" << static_cast<unsigned>(p.type) << " object=" << p.objectId << " index=" << p.indexId
            << " level=" << static_cast<unsigned>(p.level) << " prev=" << p.prevPage << " next=" << p.nextPage << " lsn=" << LsnText(p.lsn)
            << " slots=" << p.slots.size() << " free=" << p.freeCount << " freedata=" << p.freeData
            << " ghosts=" << p.ghosts << "\n";
        for (const ManifestSlot& s : p.slots)
            out << "slot page=" << p.page << " slot=" << s.slot << " offset=" << s.offset << " length=" << s.length
                << " status=0x" << std::hex << static_cast<unsigned>(s.status) << std::dec << "\n";
    }
    for (const ManifestIam& i : iams) {
        out << "iam page=" << i.page << " object=" << i.objectId << " index=" << i.indexId << " prev=" << i.prevPage
            << " next=" << i.nextPage << " interval=" << i.intervalStart << " single=";
        for (size_t k = 0; k < i.singlePages.size(); ++k) out << (k ? "," : "") << i.singlePages[k];
        out << " extents=";
        for (size_t k = 0; k < i.extents.size(); ++k) out << (k ? "," : "") << i.extents[k];
        out << "\n";
    }
    for (const ManifestIndexPages& x : indexPages)
        out << "indexpages object=" << x.objectId << " index=" << x.indexId << " first=" << x.first << " root=" << x.root
            << " firstiam=" << x.firstIam << "\n";
    for (const ManifestPfs& f : pfs)
        out << "pfs page=" << f.page << " value=0x" << std::hex << static_cast<unsigned>(f.value) << std::dec << "\n";
    for (const ManifestDamage& d : damages)
        out << "damage target=" << d.target << " ordinal=" << d.ordinal << " kind=" << d.kind << " in=" << d.where
            << " offset=" << d.fileOffset << " line=" << d.line << "\n";
}

}  // namespace Image
}  // namespace SqlStandin
