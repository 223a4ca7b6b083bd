// The image builder's state and its class, shared by the builder's source
// files (one job each: the script's lines, tables, rows, pages and their
// allocation, indexes, text and image values, system-table rows, DDL,
// security, the log, the data file, backups, the description and
// manifest). Nothing outside the builder includes it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "Bytes.h"
#include "LogLayout.h"
#include "LoggedDdl.h"
#include "PageLayout.h"
#include "RowLayout.h"
#include "SystemRows.h"
#include "TableModel.h"
#include "Text.h"

namespace SqlStandin {
namespace Image {
namespace Build {

namespace L = LogLayout;
namespace P = PageLayout;
namespace R = RowLayout;

// Table rows go to pages from 32 on; the pages below hold what a database
// is made with (the boot page, the system tables' first pages).
inline constexpr uint32_t kFirstRowPage = 32;

inline void PutLsn(uint8_t* p, const Lsn& lsn) {
    Standin::PutU32(p + L::kLsnSequence, lsn.seq);
    Standin::PutU32(p + L::kLsnBlock, lsn.block);
    Standin::PutU16(p + L::kLsnSlot, lsn.slot);
}
inline void PutDateTime(uint8_t* p, const SqlDateTime& t) {
    Standin::PutU32(p + L::kDateTimeTicks, t.ticks);
    Standin::PutU32(p + L::kDateTimeDays, static_cast<uint32_t>(t.days));
}

inline uint64_t RoundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Makes room for `more` elements beyond a list's size, at least doubling
// its capacity when it must grow, so that scripts of one row per line do
// not copy the whole list on every line; the room is twice what is wanted,
// so that the lines after a large insert (a live image's statements) do not
// copy the whole list on their first one either.
template <typename List>
inline void ReserveRoom(List& list, uint64_t more) {
    const size_t wanted = list.size() + static_cast<size_t>(more);
    if (wanted > list.capacity()) list.reserve(std::max(wanted * 2, list.capacity() * 2));
}

inline bool ParseU64(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    const char* p = text.c_str();
    int base = 10;
    if (text.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == 0) return false;
    uint64_t v = 0;
    for (; *p; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else return false;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    out = v;
    return true;
}

inline bool ParseSize(const std::string& text, uint64_t& out) {
    std::string t = Standin::Lower(text);
    uint64_t unit = 1;
    auto strip = [&](const char* suffix, uint64_t u) {
        size_t n = std::strlen(suffix);
        if (t.size() > n && t.compare(t.size() - n, n, suffix) == 0) {
            t.resize(t.size() - n);
            unit = u;
            return true;
        }
        return false;
    };
    strip("kb", 1024) || strip("mb", 1024ull * 1024) || strip("gb", 1024ull * 1024 * 1024) || strip("k", 1024) ||
        strip("m", 1024ull * 1024) || strip("g", 1024ull * 1024 * 1024);
    uint64_t v = 0;
    if (!ParseU64(t, v) || v > UINT64_MAX / unit) return false;
    out = v * unit;
    return true;
}

// Hex bytes with or without a 0x prefix.
inline bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
    const bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return ParseHexBytes(prefixed ? text : "0x" + text, out);
}

inline bool ParseLsnText(const std::string& text, Lsn& lsn) {
    size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos) return false;
    uint64_t s = 0, k = 0, n = 0;
    if (!ParseU64("0x" + text.substr(0, a), s) || !ParseU64("0x" + text.substr(a + 1, b - a - 1), k) ||
        !ParseU64("0x" + text.substr(b + 1), n) || s > UINT32_MAX || k > UINT32_MAX || n > UINT16_MAX)
        return false;
    lsn = {static_cast<uint32_t>(s), static_cast<uint32_t>(k), static_cast<uint16_t>(n)};
    return true;
}

// One script line: its positional words and its key=value options.
struct ScriptLine {
    int number = 0;
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<bool> used;
    std::vector<bool> literal;  // by option: written "\\T...", the text as written even where it spells NULL
};

struct VlfState {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint8_t declaredParity = L::kParityFirstUse;
    bool used = false;
    uint32_t seq = 0;
    uint8_t parity = 0;        // of its current use: the declared one first, the other on each reuse
    uint32_t blocks = 0;
    uint32_t usedEnd = 0;
    Lsn createLsn;             // the log's end when a vlf line added it to a log already begun
};

// One use of a VLF, in log order. Once the VLF is written over, the log
// of the use is gone from the file; a log backup that holds part of it
// keeps its bytes in the kept-log file (see BuildOptions::keptLogPath),
// so memory does not grow with the uses written over.
struct VlfUse {
    size_t vlf = 0;
    uint32_t seq = 0;
    bool overwritten = false;
    uint32_t usedEnd = 0;          // when overwritten: behind its last block
    // When overwritten and kept: where its blocks from the VLF's first
    // block on lie in the kept-log file, and how many bytes they are.
    uint64_t keptAt = 0;
    uint32_t keptSize = 0;
};

struct TableState;
struct LiveRow;
struct TruncatedTable;
struct Xact;

// What a rollback must undo: one row operation of the transaction.
// A fragment of a BLOB value changed in place: put in its slot (no bytes
// before), taken off it (none after) or rewritten there.
struct FragmentChange {
    RowId rid;
    std::vector<uint8_t> before, after;
};

struct UndoStep {
    TableState* table = nullptr;
    LiveRow* row = nullptr;
    std::string op;      // insert, update, delete, truncate (no row)
    std::string shape;
    RowValues before;
    // A delete or an update of a forwarded heap row: the slot its data had
    // behind its stub (after a delete the row's row id names the stub's
    // slot; an update may move the row on).
    RowId forwarded;
    std::map<size_t, std::vector<uint8_t>> blobRefs;
    // A delete's BLOB fragments taken off their text pages (where and
    // what), and the text pages it left empty with their PFS bytes.
    std::vector<std::pair<RowId, std::vector<uint8_t>>> fragments;
    std::vector<std::pair<uint32_t, uint8_t>> emptied;
    // A sysindexes update that named an index's first page: the index
    // (object, index id) whose pages the rollback gives back.
    std::optional<std::pair<uint32_t, uint16_t>> firstPageOf;
    // A TRUNCATE TABLE: the table as it was.
    std::shared_ptr<TruncatedTable> truncated;
    // A WRITETEXT or UPDATETEXT (op text): the value's column, the changes
    // of its fragments in log order, its manifest entry's fragments before.
    size_t textColumn = 0;
    std::vector<FragmentChange> textChanges;
    std::vector<ManifestFragment> textFragments;
    // A DDL line that changed a table's model (DROP TABLE, a key or index
    // added or dropped): puts the model back and allocates the pages the
    // line gave back again.
    std::function<bool(Xact&)> restore;
};

struct Xact {
    XactId id;
    Lsn begin, last;
    bool open = true;
    SqlDateTime time;     // its BEGIN_XACT's
    bool system = false;  // the server's own (a page split's), never a line's
    std::vector<UndoStep> undo;
};

// A row of a table as the builder tracks it: its values and where its
// bytes lie.
struct LiveRow {
    std::string label;
    RowValues values;
    RowId rid;            // the slot that holds the row's data
    RowId home;           // a forwarded row's stub; page 0 when not forwarded
    bool live = true;
    // The text pointer or in-row root of each BLOB value kept out of the row.
    std::map<size_t, std::vector<uint8_t>> blobRefs;
};

// A data page of a table while the script runs: the rows as they lie,
// the slot array, the page LSN. The header is written when the file is.
struct DataPage {
    uint32_t number = 0;
    uint8_t type = P::kTypeData;
    uint32_t objectId = 0;
    uint16_t indexId = 0;
    std::vector<uint8_t> bytes;     // the whole page
    std::vector<uint16_t> offsets;  // by slot; 0 for an empty slot
    std::vector<uint16_t> lengths;
    std::vector<LiveRow*> owners;   // the row whose data lies in each slot (none for stubs)
    uint16_t freeData = P::kHeaderSize;
    uint32_t used = 0;              // bytes of the rows in the slots
    uint16_t ghosts = 0;
    Lsn lsn;
    uint32_t prev = 0, next = 0;
    bool released = false;          // given back by DROP TABLE: its bytes stay, no index allocates it
    uint8_t level = 0;              // an index page's level, 0 just above the data pages
    // The key of the index row that leads to this page; a level's first
    // page has none (its rows lie below every other page's).
    bool hasLow = false;
    RowValues low;
    uint16_t fixedLength = 0;       // a nonclustered index page's rows' fixed part
    uint32_t FreeCount() const {
        return static_cast<uint32_t>(P::kPageSpace - used - P::kSlotEntrySize * offsets.size());
    }
    const uint8_t* Row(size_t slot) const { return bytes.data() + offsets[slot]; }
};

struct ManifestIndexDef {
    std::string name;
    uint16_t indexId = 0;
    std::vector<std::string> columns;
    bool unique = false;
};

// A row of a nonclustered index as the builder orders it: the data row's
// values, its RID on a heap, and in a non-leaf row the child page.
struct NcEntry {
    RowValues values;
    RowLocator rid;
    uint32_t child = 0;
};

// A nonclustered index's pages: the leaf pages in key order, each page's
// entries by slot, the non-leaf levels above the leaves (level 1 first),
// the index page that holds each page's index row.
struct NcIndex {
    uint16_t id = 0;
    bool unique = false;
    std::vector<size_t> keyColumns;   // the index key
    std::vector<size_t> leafColumns;  // then the clustered key's columns it lacks
    std::vector<uint32_t> leaves;
    std::map<uint32_t, std::vector<NcEntry>> entries;
    std::map<uint32_t, NcEntry> low;  // a leaf's first entry when its index row was made
    std::vector<std::vector<uint32_t>> levels;
    std::map<uint32_t, uint32_t> parentOf;
};

struct TableState {
    Table table;
    int line = 0;
    std::vector<uint32_t> pages;            // a heap's in allocation order, a clustered table's in key order
    std::deque<LiveRow> rows;
    std::map<std::string, LiveRow*> labels;  // rows named with as=
    std::vector<LiveRow*> numbered;          // by insert number - 1: the rows "#N" names (null once undone)
    // The row a label names, or null.
    LiveRow* Find(const std::string& label) const {
        auto it = labels.find(label);
        if (it != labels.end()) return it->second;
        if (label.size() < 2 || label[0] != '#' || label.size() > 11) return nullptr;
        uint64_t n = 0;
        for (size_t i = 1; i < label.size(); ++i) {
            if (label[i] < '0' || label[i] > '9') return nullptr;
            n = n * 10 + static_cast<uint64_t>(label[i] - '0');
        }
        if (n == 0 || n > numbered.size() || !numbered[n - 1] || numbered[n - 1]->label != label) return nullptr;
        return numbered[n - 1];
    }
    // Files a new row under its label; the caller has made sure no row has it.
    void Name(LiveRow& row) {
        numbered.push_back(&row);
        if (row.label != "#" + std::to_string(numbered.size())) labels[row.label] = &row;
    }
    void Unname(const LiveRow& row) {
        labels.erase(row.label);
        for (size_t i = numbered.size(); i-- > 0;)
            if (numbered[i] == &row) {
                numbered[i] = nullptr;
                break;
            }
    }
    std::map<std::string, uint32_t> uniqueifiers;  // next uniqueifier by key text
    int64_t nextIdentity = 0;
    bool identityUsed = false;
    uint32_t inserts = 0;
    std::vector<ManifestIndexDef> indexes;
    std::map<uint16_t, NcIndex> nc;         // the nonclustered indexes' pages, once set up
    // The clustered index's non-leaf pages: each level's in key order, the
    // lowest first; the index page that holds each page's index row; the
    // root while the index has levels.
    std::vector<std::vector<uint32_t>> levels;
    std::map<uint32_t, uint32_t> parentOf;
    uint32_t root = 0;
    uint32_t textPage = 0;                  // the text page new fragments go to
    bool system = false;                    // a system table the DDL commands write
    bool created = false;                   // its CREATE is in the log
    bool seeded = false;                    // its system rows were there before the log
    bool dropped = false;
    // Indexes emptied by TRUNCATE TABLE: the next page each takes is a
    // first page again, logged in its sysindexes row.
    std::set<uint16_t> emptied;
};

// What TRUNCATE TABLE takes from a table, which its rollback gives back:
// the rows it emptied with their names, the pages it gave back with their
// PFS bytes, and the table's page lists and indexes.
struct TruncatedTable {
    std::vector<LiveRow*> rows;
    std::map<std::string, LiveRow*> labels;
    std::vector<LiveRow*> numbered;
    std::vector<std::pair<uint32_t, uint8_t>> released;
    std::vector<uint32_t> pages;
    std::vector<std::vector<uint32_t>> levels;
    std::map<uint32_t, uint32_t> parentOf;
    uint32_t root = 0, textPage = 0;
    int64_t nextIdentity = 0;
    bool identityUsed = false;
    std::set<uint16_t> emptied;
    std::map<uint16_t, NcIndex> nc;
};

struct PageSpec {
    int line = 0;
    uint32_t objectId = 0;
    uint8_t type = P::kTypeData;
    int torn = -1;  // -1: the database default, 0: none, 1 or 2: the pattern
    std::vector<uint8_t> fill;
};

// A point where a backup cuts the log: the VLF and the offset in it
// behind the last block before the cut. Its LSN is that of the first block
// written after it, known only when that block is placed.
struct Cut {
    int line = 0;
    char type = 'L';
    std::string path;
    SqlDateTime time;
    int use = -1;                           // the VLF use it lies in (in log order)
    uint32_t offset = 0;
    bool resolved = false;
    Lsn lsn;
    Lsn checkpoint;
    std::map<uint32_t, DataPage> rowPages;  // a database backup's table pages as they were
    // A database backup's data file as it was besides those pages: its size
    // and the boot line's LSNs, so the backup stays as it was taken.
    uint32_t dataPages = 0;
    std::optional<Lsn> bootBackup, bootDbBackup, bootCkpt;
    int base = -1;                          // a differential's full backup (index in the cuts)
    bool append = false;                    // a set added to the file an earlier cut wrote
    size_t records = 0;                     // the log records written before the cut
    // A log backup after a truncation that broke the chain: the log it
    // holds starts at this truncation point's block.
    std::optional<Lsn> from;
};

struct DamageSpec {
    int line = 0;
    std::string target;
    uint32_t ordinal = 0;
    std::string kind;
    std::string sector;
    std::optional<uint64_t> value;
    std::optional<uint64_t> at;
    std::vector<uint8_t> hex;
    std::string where = "both";
    std::string table, row, column;   // damage row: the row (and BLOB column) damaged
};


// A type as the log reader names it in rebuilt statements.
inline std::string TypeNameText(const ColumnType& t) {
    switch (t.xtype) {
        case R::kXImage: return "IMAGE";
        case R::kXText: return "TEXT";
        case R::kXUniqueIdentifier: return "UNIQUEIDENTIFIER";
        case R::kXTinyInt: return "TINYINT";
        case R::kXSmallInt: return "SMALLINT";
        case R::kXInt: return "INT";
        case R::kXSmallDateTime: return "SMALLDATETIME";
        case R::kXReal: return "REAL";
        case R::kXMoney: return "MONEY";
        case R::kXDateTime: return "DATETIME";
        case R::kXFloat: return "FLOAT";
        case R::kXVariant: return "SQL_VARIANT";
        case R::kXNText: return "NTEXT";
        case R::kXBit: return "BIT";
        case R::kXDecimal: return "DECIMAL(" + std::to_string(t.precision) + "," + std::to_string(t.scale) + ")";
        case R::kXNumeric: return "NUMERIC(" + std::to_string(t.precision) + "," + std::to_string(t.scale) + ")";
        case R::kXSmallMoney: return "SMALLMONEY";
        case R::kXBigInt: return "BIGINT";
        case R::kXVarBinary: return "VARBINARY(" + std::to_string(t.length) + ")";
        case R::kXVarChar: return "VARCHAR(" + std::to_string(t.length) + ")";
        case R::kXBinary: return "BINARY(" + std::to_string(t.length) + ")";
        case R::kXChar: return "CHAR(" + std::to_string(t.length) + ")";
        case R::kXTimestamp: return "TIMESTAMP";
        // Unicode types are declared in characters; the length is in bytes.
        case R::kXNVarChar: return "NVARCHAR(" + std::to_string(t.length / 2) + ")";
        case R::kXNChar: return "NCHAR(" + std::to_string(t.length / 2) + ")";
        default: return "";
    }
}

inline std::string ColumnDefinitionText(const Column& c) {
    std::string s = "[" + c.name + "] " + TypeNameText(c.type);
    if (c.identity) s += " IDENTITY(" + std::to_string(c.seed) + "," + std::to_string(c.increment) + ")";
    if (!c.nullable) s += " NOT NULL";
    return s;
}

inline std::string HexOf(const std::vector<uint8_t>& b) { return HexText(b.data(), b.size()); }

// A SID for a login or user the script gives none: 16 bytes from a seed.
inline std::string MadeSid(uint64_t seed) {
    std::vector<uint8_t> b(16);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return HexOf(b);
}

inline std::string PageIdHex(uint32_t page) {
    std::vector<uint8_t> b(6, 0);
    Standin::PutU32(b.data(), page);
    Standin::PutU16(b.data() + 4, page ? 1 : 0);
    return HexOf(b);
}

// The actions a trigger fires for.
inline constexpr uint8_t kTriggerInsert = 1, kTriggerUpdate = 2, kTriggerDelete = 4;

// The items of a script option's comma list ("a,b" is a and b; an empty
// item stays), and a list's items as a statement's text names them.
inline std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

inline std::string JoinList(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// A page's header as a new page of that type has it.
void WritePageHeader(uint8_t* page, uint8_t type, uint32_t number, uint16_t fileId, uint32_t objectId);
// Torn-page detection: the last byte of sectors 1 to 15 takes the pattern
// in its low two bits; the bits it replaced go into the torn bits.
void ApplyTornBits(uint8_t* page, uint8_t pattern);

class Builder {
public:
    Builder(const BuildOptions& options, ImageManifest& manifest) : m_options(options), m_manifest(manifest) {}
    ~Builder() {
        if (m_logFd >= 0) ::close(m_logFd);
        if (m_keptFd >= 0) ::close(m_keptFd);
    }

    // Runs the script's lines, numbered on from those run before, then
    // finishes: the files and manifest of every line run so far. The state
    // stays as the lines left it, so more lines can follow.
    bool Run(const std::string& script, std::string& err);
    bool EndedOpenBlock() const { return m_endedOpenBlock; }
    const std::vector<uint32_t>& ChangedPages() const { return m_changedPages; }
    uint64_t Finishes() const { return m_finishes; }
    // The indexes of the manifest's data pages made again by the finishes
    // after finish `since`; false when the list was laid out anew since.
    bool RowPagesChangedSince(uint64_t since, std::vector<size_t>& changed) const {
        changed.clear();
        if (since < m_entriesLaidOut || since > m_finishes) return false;
        for (size_t i = 0; i < m_entryMade.size(); ++i)
            if (m_entryMade[i] > since) changed.push_back(i);
        return true;
    }
    uint64_t KeptLogBytes() const { return m_keptEnd; }
    uint64_t Timestamp() const { return m_timestamp; }
    const std::vector<std::string>& WrittenBackupFiles() const { return m_writtenFiles; }
    // See ResumableBuild::GrowLogWhenFull and LogGrowth.
    void GrowLogWhenFull(uint32_t size, int most, int skip) {
        m_growth = LogGrowth();
        m_growth.size = size;
        m_growth.most = most;
        m_growth.skip = skip;
    }
    int Grown() const { return m_growth.grown; }

private:
    // Script handling.
    bool Fail(const std::string& why) {
        m_err = "line " + std::to_string(m_line ? m_line->number : 0) + ": " + why;
        return false;
    }
    const std::string* Opt(const char* key) {
        for (size_t i = 0; i < m_line->options.size(); ++i)
            if (m_line->options[i].first == key) {
                m_line->used[i] = true;
                return &m_line->options[i].second;
            }
        return nullptr;
    }
    bool OptNumber(const char* key, uint64_t max, uint64_t& out) {
        const std::string* v = Opt(key);
        if (!v) return true;
        uint64_t n = 0;
        if (!ParseU64(*v, n) || n > max) return Fail(std::string("bad value for ") + key + ": " + *v);
        out = n;
        return true;
    }
    bool OptTime(SqlDateTime& out) {
        const std::string* v = Opt("time");
        if (!v) {
            out = TakeClock();
            return true;
        }
        if (!ParseDateTime(*v, out)) return Fail("bad time: " + *v);
        m_clock = out;
        TakeClock();
        return true;
    }
    SqlDateTime TakeClock() {
        SqlDateTime t = m_clock;
        m_clock.ticks += 3;
        if (m_clock.ticks >= 300u * 86400u) {
            m_clock.ticks -= 300u * 86400u;
            ++m_clock.days;
        }
        return t;
    }
    bool CheckOptionsUsed() {
        for (size_t i = 0; i < m_line->options.size(); ++i)
            if (!m_line->used[i]) return Fail("unknown option " + m_line->options[i].first + " for " + m_line->words[0]);
        return true;
    }
    bool Words(size_t count, const char* usage) {
        if (m_line->words.size() != count) return Fail(std::string("usage: ") + usage);
        return true;
    }

    bool Execute();
    bool DoDatabase();
    bool DoPage();
    bool DoVlf();
    bool DoBegin(const std::string& label, const SqlDateTime* bulkTime);
    bool DoRecord(const std::string& verb);
    bool DoEnd(bool commit);
    bool WriteBegin(const XactId& id, uint64_t uid, uint64_t spid, uint64_t word, uint64_t xword,
                    const SqlDateTime& time, const std::string& name, Lsn& lsn);
    bool WriteEnd(Xact& x, bool commit, const SqlDateTime& time);
    // SQL Server logs a page split as a system transaction of its own
    // ("SplitNext", spid 0), begun and committed inside the statement's:
    // the split stands when the statement's transaction rolls back, and the
    // moved rows are no change of the user's. `run` logs the split in it; a
    // split inside one (an index page splitting for the split page's index
    // row) stays in it.
    bool InSplitXact(Xact& user, const std::function<bool(Xact&)>& run);
    bool DoCheckpoint();
    bool DoBackup();
    bool DoTruncateLog();
    bool DoBoot();
    bool DoBulk();
    bool DoDamage();
    bool DoRowDamage();
    bool ApplyRowDamage(const DamageSpec& d, std::vector<uint8_t>* image);

    // Tables and their rows.
    bool DoTable();
    bool DoColumn();
    bool DoIndex();
    bool DoAlter();
    bool FillAddedColumn(Xact& x, TableState& t, const std::vector<LiveRow*>& rows, const Value& fill,
                         const Table& earlier);
    void UndoColumnsLater(Xact& x, TableState& t);
    void UndoTriggerActionsLater(Xact& x, uint32_t trigger);
    bool LoggedDdlOn(TableState& t, const std::string* in, Xact*& x);
    bool DoRow();
    bool DoText(bool whole);
    bool PrepareTable(TableState& t);
    ManifestRowOp NewRowOp(const TableState& t, const Xact& x, const char* op) const;
    bool LoggedInsert(Xact& x, TableState& t, RowValues v, const std::string& label, LiveRow** out);
    bool LoggedDelete(Xact& x, TableState& t, LiveRow& row);
    bool LoggedUpdate(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape);

    // System tables.
    TableState* SystemTable(const std::string& name);
    bool SysInsert(Xact& x, const std::string& table, const std::map<std::string, std::string>& texts);
    std::vector<LiveRow*> SysRows(const std::string& table, const std::map<std::string, std::string>& match);
    bool SysDelete(Xact& x, const std::string& table, const std::map<std::string, std::string>& match);
    bool SysUpdate(Xact& x, const std::string& table, LiveRow& row, const std::map<std::string, std::string>& texts);
    std::string OwnerName(const TableState& t) const;
    int UserUid(const std::string& name);
    std::string SysText(const std::string& table, const LiveRow& row, const char* column) const;
    void BeginDdl(const char* kind, const std::string& object, uint32_t id, const Xact& x);
    void EndDdl(const std::string& summary, const std::string& text);
    std::map<std::string, std::string> ColumnRow(const TableState& t, const Column& c) const;
    using SysRowList = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
    bool IndexRowTexts(TableState& t, const ManifestIndexDef& def, SysRowList& out);
    bool TableRowTexts(TableState& t, SysRowList& out);
    bool InsertSysRows(Xact& x, const SysRowList& rows);
    bool SeedTable(TableState& t);
    bool SeedIntoBackups(const TableState& s, LiveRow& row);
    bool SeedTables();
    bool DoCreate();
    bool DoDrop();
    bool DoTruncate();
    bool DoProcedure();
    bool DoTriggerStatus();
    bool DoDepend();
    bool ChangeSchema(Xact& x, uint32_t id, std::map<std::string, std::string> texts);
    bool DoDropIndex();
    bool DoForeignKey();
    bool DoDropConstraint();
    bool DoCheckDefault();
    bool TriggerColumns(Xact& x, uint32_t table, uint32_t trigger, uint8_t actions, bool dropped);
    bool DoSecurity(const std::string& verb);
    bool FindTable(const std::string& name, TableState*& table);
    bool ParseColumnSpec(size_t firstWord, Column& column);
    bool RowValuesFromOptions(TableState& t, const RowValues* base, RowValues& out);
    bool GeneratedValues(TableState& t, bool insert, const std::vector<bool>& given, RowValues& out);
    DataPage& NewPage(TableState& t, uint8_t type = P::kTypeData, int indexId = -1);
    bool LogFirstPages(Xact& x);
    bool PageTaken(uint32_t number) const;
    uint32_t TakeMixedPage();
    uint32_t TakeExtentPage(const std::pair<uint32_t, uint16_t>& index);
    void AddAllocation(std::map<uint32_t, DataPage>& pages, bool record);
    void PutIndexPages(DataPage& pg, size_t slot, const ManifestIndexPages& pages, bool values);
    void PutLastIndexPages();
    // m_renderedIams: the IAM pages among the table pages as just written.
    void NoteRenderedIams();
    uint8_t PfsByte(const DataPage& pg) const;
    // The same, told whether the page's extent is a mixed one.
    uint8_t PfsByte(const DataPage& pg, bool mixedExtent) const;
    bool ReleasePages(Xact& x, TableState& t, const std::string& id,
                      std::vector<std::pair<uint32_t, uint8_t>>* released = nullptr);
    bool UndoTruncate(Xact& x, TableState& t, const TruncatedTable& kept);
    // A table's model as a DDL line found it, for its rollback.
    struct KeptModel {
        Table table;
        std::vector<uint32_t> pages;
        std::vector<std::vector<uint32_t>> levels;
        std::map<uint32_t, uint32_t> parentOf;
        uint32_t root = 0, textPage = 0;
        std::vector<ManifestIndexDef> indexes;
        std::map<uint16_t, NcIndex> nc;
        std::set<uint16_t> emptied;
        bool dropped = false;
        std::map<std::pair<std::string, std::string>, std::pair<std::string, uint32_t>> constraints;
        std::map<uint32_t, uint8_t> triggers;
    };
    KeptModel KeepModel(const TableState& t);
    void UndoModelLater(Xact& x, TableState& t, KeptModel kept, std::vector<std::pair<uint32_t, uint8_t>> released);
    bool ReleaseOldIndexes(Xact& x, TableState& t, uint16_t base, const std::set<uint16_t>& nc, KeptModel kept);
    bool ClearIndexPages(Xact& x, TableState& t, const std::set<uint16_t>& indexes);
    std::map<std::string, std::string> HeapIndexRow(const TableState& t) const;
    bool AddClusteredKey(Xact& x, TableState& t, ManifestIndexDef def, const std::string& kind);
    bool DropClusteredKey(Xact& x, TableState& t, std::vector<ManifestIndexDef>::iterator def);
    bool RebuildRows(Xact& x, TableState& t, const std::vector<LiveRow*>& rows, KeptModel kept);
    bool GiveBackFirstPages(Xact& x, uint32_t objectId, uint16_t indexId);
    void WritePfsPages(std::vector<uint8_t>& image, const std::map<uint32_t, DataPage>& pages, bool record,
                       uint32_t dataPages);
    bool SeedSystemIndexes(TableState& t);
    bool SeedSystemIndexKeys(TableState& t);
    bool SeedFirstPage(TableState& t, std::vector<std::pair<std::string, RowValues>>& rows);
    uint32_t TakeSystemPage(uint32_t besides = 0);
    bool StoreBlobs(Xact& x, TableState& t, LiveRow& row, const RowValues& values, const RowValues* old);
    bool WriteBlob(Xact& x, TableState& t, LiveRow& row, size_t column, const std::vector<uint8_t>& data,
                   std::vector<uint8_t>& ref);
    bool PutFragment(Xact& x, TableState& t, const std::vector<uint8_t>& fragment, RowId& rid, ManifestBlob& mb);
    bool DeleteBlobs(Xact& x, TableState& t, LiveRow& row, UndoStep& undo, bool compensation = false);
    bool DeleteBlob(Xact& x, TableState& t, const LiveRow& row, const std::vector<uint8_t>& ref, bool compensation,
                    UndoStep& undo, std::set<uint32_t>& touched);
    bool FreeTextPages(Xact& x, TableState& t, const std::set<uint32_t>& touched, bool compensation, UndoStep& undo);
    bool RestoreBlobs(Xact& x, TableState& t, const UndoStep& undo);
    bool LoggedText(Xact& x, TableState& t, LiveRow& row, size_t column, size_t at, size_t remove,
                    const std::vector<uint8_t>& insert, bool whole);
    bool ChangeFragment(Xact& x, TableState& t, FragmentChange& change, bool compensation, ManifestBlob& mb,
                        std::set<uint32_t>& touched);
    bool UndoText(Xact& x, TableState& t, LiveRow& row, const UndoStep& u);
    bool PfsRecords(Xact& x, std::vector<std::pair<uint32_t, uint8_t>> pages, bool allocate,
                    bool compensation = false);
    ManifestBlob* BlobOf(const TableState& t, const RowId& first);
    // A page taken to change it: it is rendered again at the next finish.
    DataPage& PageOf(uint32_t number) {
        m_dirtyPages.insert(number);
        return m_rowPages.at(number);
    }
    bool PlaceBytes(DataPage& pg, size_t slot, bool insertSlot, const std::vector<uint8_t>& row);
    void ClearSlot(DataPage& pg, size_t slot, bool removeSlot);
    void Compact(DataPage& pg);
    void Reslot(DataPage& pg);
    // An element of a row record: bytes the caller keeps while the record is written.
    struct Piece {
        const uint8_t* data;
        size_t size;
        Piece(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}
    };
    bool RowRecord(Xact& x, uint8_t op, uint8_t context, bool compensation, TableState& t, DataPage& pg,
                   uint16_t slot, uint16_t at48, uint16_t at50, std::initializer_list<Piece> elements,
                   ManifestRowOp& mop) {
        return RowRecordOf(x, op, context, compensation, t, pg, slot, at48, at50, elements.begin(), elements.size(), mop);
    }
    bool RowRecordAll(Xact& x, uint8_t op, uint8_t context, bool compensation, TableState& t, DataPage& pg,
                      uint16_t slot, uint16_t at48, uint16_t at50, const std::vector<std::vector<uint8_t>>& elements,
                      ManifestRowOp& mop) {
        const std::vector<Piece> pieces(elements.begin(), elements.end());
        return RowRecordOf(x, op, context, compensation, t, pg, slot, at48, at50, pieces.data(), pieces.size(), mop);
    }
    bool RowRecordOf(Xact& x, uint8_t op, uint8_t context, bool compensation, TableState& t, DataPage& pg,
                     uint16_t slot, uint16_t at48, uint16_t at50, const Piece* elements, size_t n, ManifestRowOp& mop);
    uint8_t RowContext(const TableState& t) const {
        return t.table.clustered ? L::kContextClustered : L::kContextHeap;
    }
    bool InsertRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop,
                   const RowId* at = nullptr);
    bool DeleteRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop);
    // `back`: for the rollback of a forwarded row's move on (shape
    // unforward), the slot the row had before it moved on.
    bool UpdateRow(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape,
                   bool compensation, ManifestRowOp& mop, const RowId* back = nullptr);
    static std::vector<uint8_t> StubBytes(const RowId& to);
    bool PutBackForwardedRow(Xact& x, TableState& t, LiveRow& row, const RowId& at, bool compensation,
                             ManifestRowOp& mop);
    bool ForwardRow(Xact& x, TableState& t, LiveRow& row, const std::vector<uint8_t>& before,
                    const RowValues& after, bool compensation, ManifestRowOp& mop);
    bool UnforwardRow(Xact& x, TableState& t, LiveRow& row, const RowValues& before, const RowId* back,
                      ManifestRowOp& mop);
    // The row a page split makes room for: `need` bytes (its slot entry
    // included) going in at slot `pos`, or with `grown` the row of slot
    // `pos` growing to `need` bytes; `key` is its clustered key.
    struct SplitRow {
        size_t pos = 0;
        size_t need = 0;
        bool grown = false;
        const RowValues* key = nullptr;
    };
    bool SplitPage(Xact& x, TableState& t, DataPage& pg, const SplitRow& incoming);
    bool MakeRoomToGrow(Xact& x, TableState& t, LiveRow& row, const RowValues& after);
    bool InsertDataRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop,
                       const RowId* at);
    bool DeleteDataRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop);
    bool UpdateDataRow(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape,
                       bool compensation, ManifestRowOp& mop, const RowId* back);
    // Nonclustered indexes.
    bool NcSetUp(TableState& t);
    NcEntry NcEntryOf(const LiveRow& row) const;
    int NcCompare(const TableState& t, const NcIndex& ix, const NcEntry& a, const NcEntry& b) const;
    std::vector<uint8_t> NcRow(const TableState& t, const NcIndex& ix, const NcEntry& e, bool leaf) const;
    DataPage& NewNcPage(TableState& t, const NcIndex& ix, uint8_t level);
    size_t NcLeafFor(const TableState& t, const NcIndex& ix, const NcEntry& e) const;
    bool NcInsert(Xact& x, TableState& t, NcIndex& ix, const NcEntry& e, bool compensation);
    bool NcDelete(Xact& x, TableState& t, NcIndex& ix, const NcEntry& e, bool compensation);
    bool NcSplit(Xact& x, TableState& t, NcIndex& ix, DataPage& old);
    bool NcAddUpper(Xact& x, TableState& t, NcIndex& ix, size_t level, uint32_t left, uint32_t right);
    DataPage& SplitOff(TableState& t, DataPage& old, uint8_t type, std::vector<uint32_t>& order, size_t first,
                       std::vector<std::vector<uint8_t>>& moved, int indexId = -1);
    bool AddIndexEntry(Xact& x, TableState& t, size_t level, uint32_t left, uint32_t right);
    bool SplitIndexPage(Xact& x, TableState& t, DataPage& pg);
    bool FindClusteredPlace(TableState& t, const RowValues& v, uint32_t& page, size_t& pos);
    std::vector<uint8_t> RowBytes(const TableState& t, const LiveRow& row, uint8_t type) const {
        if (row.blobRefs.empty()) return EncodeDataRow(t.table, row.values, type);
        RowValues v = row.values;
        std::vector<bool> outOfRow(v.values.size(), false);
        for (const auto& [c, ref] : row.blobRefs)
            if (!v.values[c].null) {
                v.values[c].bytes = ref;
                outOfRow[c] = true;
            }
        return EncodeDataRow(t.table, v, type, outOfRow);
    }
    void RecordValues(const TableState& t, const RowValues* before, const RowValues* after, ManifestRowOp& mop);
    bool RollBack(Xact& x);
    void PageImage(uint32_t number, const DataPage& pg, uint8_t* page) const;
    // The manifest's line for a data page, as its image shows it.
    static ManifestDataPage ManifestEntry(uint32_t number, const DataPage& pg);
    void WriteRowPages(std::vector<uint8_t>& image, const std::map<uint32_t, DataPage>& pages, bool record);
    std::vector<uint8_t> BackupImage(const Cut& c, const std::vector<uint8_t>& dataImage);
    void WriteBootPage(uint8_t* boot, const Lsn& lastBackup, const Lsn& lastDbBackup, const Lsn& lastCheckpoint);
    void WriteBootPageAt(uint8_t* boot, const Cut& c);

    // The log.
    bool AddRecord(uint8_t op, uint8_t context, const XactId& xact, const Lsn& prev, uint16_t flags,
                   const std::vector<uint8_t>& body, ManifestRecord rec, Lsn& lsn);
    bool Reserve(size_t bytes, size_t records);
    bool EnsureVlf(uint32_t blockSize);
    size_t NextVlf() const;
    // The CreateLSN of a VLF a line adds now: the log's end.
    Lsn NewVlfCreateLsn() const;
    // Adds a VLF to a full log where the run's growth allows it.
    void GrowFullLog();
    // The run's lines from `first` on numbered `by` further on, with what
    // they made.
    void RenumberFrom(int first, int by);
    bool UseVlf(size_t index);
    // The kept-log file: a written-over use's blocks put in, read back.
    bool KeepUse(VlfUse& use, uint64_t from, uint32_t size);
    bool ReadKept(const VlfUse& use, uint32_t vlfOffset, uint8_t* buf, size_t size);
    bool CloseVlf();
    bool Flush();
    bool WriteVlfBuffer();
    void Serialize(uint8_t* dst, uint32_t size, const std::vector<uint8_t>& records,
                   const std::vector<uint16_t>& slots, const Lsn& lsn, uint16_t prev, uint8_t parity);
    static uint32_t BlockSizeFor(size_t recordBytes, size_t records);
    Lsn NextPositionLsn() const;
    void ResolveCuts(const Lsn& lsn) {
        for (Cut& c : m_cuts)
            if (!c.resolved) {
                c.resolved = true;
                c.lsn = lsn;
            }
    }
    bool LogLabel(const std::string& label, Xact*& xact);

    // Finishing.
    bool FinishKeepingState();
    bool Finish();
    bool DataFileStands() const;
    bool FinishDataFile();
    bool WriteDataFile();
    // The data file's every page rendered into `image` (zeroed first), the
    // manifest's pages, data pages and PFS entries with it.
    bool RenderWholeFile(std::vector<uint8_t>& image);
    // WriteDataFile when only the pages the lines took (m_dirtyPages) and
    // those every finish makes again can differ from the last finish;
    // false when that does not hold (the whole file is rendered then).
    bool WriteChangedPages(bool& done);
    // The pages every finish makes anew (IAM, sysindexes, PFS) or whose
    // bytes depend on more than their own state.
    // sysindexes: the object id of the system table sysindexes, if the
    // database has it.
    bool RenderedEachFinish(const DataPage& pg, std::optional<uint32_t> sysindexes) const;
    // The system table sysindexes, null when the database has none.
    const TableState* Sysindexes() const;
    std::optional<uint32_t> SysindexesObject() const;
    bool ApplyDamage(const DamageSpec& d, bool revert);
    bool WriteBackups(const std::vector<uint8_t>& dataImage);
    bool WriteDescription();
    // Everything the description is made of but the user tables' rows, as
    // bytes: equal bytes make an equal description.
    std::string DescriptionInputs(const std::string& dataFile, const std::string& logFile, int64_t logPages) const;
    std::vector<const LiveRow*> PageOrderRows(const TableState& t) const;
    bool WriteManifest();
    bool PRead(uint64_t offset, void* buf, size_t size);
    bool PWrite(uint64_t offset, const void* buf, size_t size);

    const BuildOptions& m_options;
    ImageManifest& m_manifest;
    std::string m_err;
    ScriptLine* m_line = nullptr;

    bool m_haveDatabase = false;
    std::string m_dbName;
    int32_t m_dbid = 5;
    int m_version = 8;
    bool m_torn = true;
    std::string m_dataPath, m_logPath;
    uint32_t m_nextSeq = 7;
    uint32_t m_nextXact = 0x200;
    uint32_t m_dataPages = 16;
    std::map<uint32_t, PageSpec> m_pages;
    SqlDateTime m_clock;
    int m_logFd = -1;

    std::vector<VlfState> m_vlfs;
    std::vector<VlfUse> m_uses;
    // The growth a full log may take in one run (GrowLogWhenFull): VLFs of
    // `size` bytes, at most `most`, standing before the run's lines after
    // its first `skip` (from line `first` on), naming `created` (the log's
    // end there) as their CreateLSN, once the run has reached them
    // (`placed`). They are the VLFs lines put there would add only while
    // the VLFs the run takes are the same with them and without them: a
    // VLF reused, or a line that adds VLFs, cuts or truncates the log,
    // blocks the growth.
    struct LogGrowth {
        uint32_t size = 0;
        int most = 0, skip = 0, first = 0, grown = 0;
        bool placed = false, blocked = false;
        Lsn created;
    };
    LogGrowth m_growth;
    uint32_t m_truncSeq = 0;  // VLFs of a lower sequence number are inactive
    // A truncation that dropped log records no backup held, since the last
    // log backup: the next one starts at it. Since the last database
    // backup: that backup is no longer current.
    std::optional<Lsn> m_logFrom;
    bool m_chainBroken = false;
    // The kept-log file: the bytes of written-over uses a backup holds.
    int m_keptFd = -1;
    uint64_t m_keptEnd = 0;
    int m_cur = -1;
    std::vector<uint8_t> m_vlfBuf;
    uint32_t m_nextOffset = 0;
    uint16_t m_prevBlockSize = 0;
    uint64_t m_blockBytes = 0;

    bool m_blockActive = false;
    uint32_t m_blockOffset = 0;
    Lsn m_blockLsn;
    std::vector<uint8_t> m_blockRecords;
    std::vector<uint16_t> m_blockSlots;
    size_t m_blockFirstRecord = 0;

    std::map<std::string, Xact> m_xacts;       // by label; ended ones stay until begun again
    std::vector<std::string> m_openOrder;      // labels of open transactions in begin order
    Lsn m_lastCkpt;
    std::optional<Lsn> m_bootBackup, m_bootDbBackup, m_bootCkpt;
    std::vector<Cut> m_cuts;
    std::vector<DamageSpec> m_damages;
    // Blocks damaged for the backups only, as they were: (line, ordinal).
    std::map<std::pair<int, uint32_t>, std::vector<uint8_t>> m_originals;

    std::map<std::string, TableState> m_tables;   // by lower-case name
    std::map<uint32_t, DataPage> m_rowPages;       // the tables' data pages by number
    uint32_t m_nextRowPage = kFirstRowPage;
    bool m_systemPages = false;  // NewPage takes pages below kFirstRowPage (TakeSystemPage)
    // Allocation: pages taken from mixed extents by (object, index), the
    // extents given to one index whole, and the IAM page of each index's
    // interval, kept from the first time a page map needed it.
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> m_mixedPages;
    std::map<uint32_t, std::pair<uint32_t, uint16_t>> m_extentOwner;     // by first page of the extent
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> m_openExtent;      // the extent new pages come from
    std::map<std::tuple<uint32_t, uint16_t, uint32_t>, uint32_t> m_iamPages;  // (object, index, interval)
    // Indexes whose first page (and first IAM page) was taken and whose
    // sysindexes row the next row record's transaction updates.
    struct FirstPage {
        uint32_t objectId = 0;
        uint16_t indexId = 0;
        uint32_t page = 0, iam = 0;
    };
    std::vector<FirstPage> m_firstPages;
    bool m_unlogged = false;        // rows placed as the pages held them before the log
    std::vector<uint8_t> m_body;    // the row record being written
    std::vector<size_t> m_elementAt;
    uint32_t m_nextObjectId = 1977058079;
    std::map<uint32_t, uint8_t> m_triggerActions;  // a trigger's kTrigger* bits, by its id
    // The PRIMARY KEY ("PK") or UNIQUE ("UQ") constraint a nonclustered
    // index enforces, with the constraint's object id, by table and index
    // (lower case).
    std::map<std::pair<std::string, std::string>, std::pair<std::string, uint32_t>> m_constraints;
    // CHECK ("C") and DEFAULT ("D") constraints declared with a table, by
    // its object id: their rows follow the table's when it is created.
    struct DeclaredConstraint {
        std::string kind, name, column, text;
        uint32_t id = 0;
    };
    std::map<uint32_t, std::vector<DeclaredConstraint>> m_declaredChecks;
    bool CheckDefaultRows(const TableState& t, const DeclaredConstraint& c, SysRowList& out);
    bool DoConstraintStatus();
    // Drops the constraints of the table of that lower-case name.
    void ForgetConstraints(const std::string& table) {
        std::erase_if(m_constraints, [&](const auto& c) { return c.first.first == table; });
    }
    uint64_t m_timestamp = 0x7D0;
    size_t m_ddlFirstOp = 0;       // the first row operation of the DDL being written
    uint32_t m_nextUserUid = 5;
    uint32_t m_nextRoleUid = 16400;
    // Runs: the script lines run so far; whether a run has started or
    // finished; whether the last finish cut a block its lines left open.
    int m_lineCount = 0;
    bool m_started = false, m_finished = false, m_endedOpenBlock = false;
    // What the finishes wrote, so a later one writes only what changed:
    // the data file's bytes and the pages that differed last time, the
    // backups of the cuts so far, the description's text, and how far the
    // current VLF's blocks are in the log file.
    std::vector<uint8_t> m_writtenImage;
    std::vector<uint32_t> m_changedPages;
    // The log file's VLF headers and size as the last finish wrote them.
    std::vector<std::array<uint8_t, L::kVlfHeaderBytes>> m_writtenVlfHeaders;
    uint64_t m_writtenLogSize = 0;
    // What the data file was last written from besides the table pages.
    struct {
        size_t cuts = 0;
        Lsn lastBackupLsn, lastDbBackupLsn, lastCheckpointLsn;
    } m_written;
    // The table pages taken to change since the last finish, or all of them
    // (a line that may change pages another way, or the first finish); the
    // IAM pages the last finish made.
    std::set<uint32_t> m_dirtyPages;
    bool m_allDirty = true;
    std::set<uint32_t> m_renderedIams;
    // The IAM pages this finish put among the table pages (it takes them
    // out again when it is done).
    std::vector<uint32_t> m_madeIams;
    // The manifest's data pages (m_manifest.rowPages) stay from one finish
    // to the next, each entry made again only when its page is rendered:
    // the finishes so far, the one that laid the list out last (its pages'
    // numbers changed), and the one that made each entry.
    uint64_t m_finishes = 0, m_entriesLaidOut = 0;
    std::vector<uint64_t> m_entryMade;
    std::vector<ManifestBackup> m_writtenBackups;
    size_t m_writtenCuts = 0;
    // What a database backup's pages are made from besides its own pages
    // and what its cut kept: a count of the lines that change the page
    // specs or a backup's pages (page, seeds). The files of database
    // backups are written again only when it changed.
    uint64_t m_backupInputs = 0;
    std::optional<uint64_t> m_writtenInputs;
    std::vector<std::string> m_writtenFiles;  // the backup files the last finish wrote
    std::string m_writtenDescription;
    std::string m_describedInputs;  // DescriptionInputs of m_writtenDescription
    uint32_t m_vlfWritten = 0;
};

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
