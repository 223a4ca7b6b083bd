#include "ImageBuilder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

#include "Bytes.h"
#include "LogLayout.h"
#include "LoggedDdl.h"
#include "PageLayout.h"
#include "RowLayout.h"
#include "SystemRows.h"
#include "TableModel.h"
#include "Text.h"

#ifdef VANTREL_IMAGE_HAVE_CATALOG
#include "DatabaseDescription.h"
#include "SystemTableSchema.h"
#endif

namespace SqlStandin {
namespace Image {

namespace L = LogLayout;
namespace P = PageLayout;
namespace R = RowLayout;

namespace {

// Table rows go to pages from 32 on; the pages below hold what a database
// is made with (the boot page, the system tables' first pages).
constexpr uint32_t kFirstRowPage = 32;

void PutLsn(uint8_t* p, const Lsn& lsn) {
    Standin::PutU32(p + L::kLsnSequence, lsn.seq);
    Standin::PutU32(p + L::kLsnBlock, lsn.block);
    Standin::PutU16(p + L::kLsnSlot, lsn.slot);
}
void PutDateTime(uint8_t* p, const SqlDateTime& t) {
    Standin::PutU32(p + L::kDateTimeTicks, t.ticks);
    Standin::PutU32(p + L::kDateTimeDays, static_cast<uint32_t>(t.days));
}

uint64_t RoundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Makes room for `more` elements beyond a list's size, at least doubling
// its capacity when it must grow, so that scripts of one row per line do
// not copy the whole list on every line.
template <typename List>
void ReserveRoom(List& list, uint64_t more) {
    const size_t wanted = list.size() + static_cast<size_t>(more);
    if (wanted > list.capacity()) list.reserve(std::max(wanted, list.capacity() * 2));
}

bool ParseU64(const std::string& text, uint64_t& out) {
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

bool ParseSize(const std::string& text, uint64_t& out) {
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
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
    const bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return ParseHexBytes(prefixed ? text : "0x" + text, out);
}

bool ParseLsnText(const std::string& text, Lsn& lsn) {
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
};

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
        bool quoted = false;
        size_t eq = std::string::npos;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            if (text[i] == '"') {
                quoted = true;
                ++i;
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
            if (text[i] == '=' && eq == std::string::npos && !quoted) eq = token.size();
            token += text[i++];
        }
        if (eq == std::string::npos) {
            out.words.push_back(token);
        } else {
            std::string key = Standin::Lower(token.substr(0, eq));
            if (key.empty()) return fail("option without a name: " + token);
            for (const auto& [k, v] : out.options)
                if (k == key) return fail("option " + key + " given twice");
            out.options.emplace_back(key, token.substr(eq + 1));
        }
    }
    out.used.assign(out.options.size(), false);
    return true;
}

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

namespace {

// A type as the log reader names it in rebuilt statements.
std::string TypeNameText(const ColumnType& t) {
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

std::string ColumnDefinitionText(const Column& c) {
    std::string s = "[" + c.name + "] " + TypeNameText(c.type);
    if (c.identity) s += " IDENTITY(" + std::to_string(c.seed) + "," + std::to_string(c.increment) + ")";
    if (!c.nullable) s += " NOT NULL";
    return s;
}

std::string HexOf(const std::vector<uint8_t>& b) { return HexText(b.data(), b.size()); }

// A SID for a login or user the script gives none: 16 bytes from a seed.
std::string MadeSid(uint64_t seed) {
    std::vector<uint8_t> b(16);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return HexOf(b);
}

std::string PageIdHex(uint32_t page) {
    std::vector<uint8_t> b(6, 0);
    Standin::PutU32(b.data(), page);
    Standin::PutU16(b.data() + 4, page ? 1 : 0);
    return HexOf(b);
}

// The precision syscolumns gives a type.
uint8_t TypePrecision(const ColumnType& t) {
    switch (t.xtype) {
        case R::kXTinyInt: return 3;
        case R::kXSmallInt: return 5;
        case R::kXInt: return 10;
        case R::kXBigInt: case R::kXMoney: return 19;
        case R::kXSmallMoney: return 10;
        case R::kXDateTime: return 23;
        case R::kXSmallDateTime: return 16;
        case R::kXBit: return 1;
        default: return t.precision;
    }
}

// Object permission bits of syspermissions.actadd/actmod, and the action
// codes of sysprotects.
struct Permission {
    const char* name;
    uint16_t bit;
    uint8_t action;
};
const Permission kObjectPermissions[] = {
    {"select", 0x1, 193}, {"update", 0x2, 197}, {"references", 0x4, 26},
    {"insert", 0x8, 195}, {"delete", 0x10, 196}, {"execute", 0x20, 224},
};
const Permission kStatementPermissions[] = {
    {"create-database", 0x1, 203}, {"create-table", 0x2, 198}, {"create-procedure", 0x4, 222},
    {"create-view", 0x8, 207},     {"create-rule", 0x10, 236}, {"create-default", 0x20, 233},
    {"backup-database", 0x40, 228}, {"backup-log", 0x80, 235}, {"create-function", 0x200, 178},
};
const char* const kStatementNames[] = {"CREATE DATABASE", "CREATE TABLE", "CREATE PROCEDURE", "CREATE VIEW",
                                       "CREATE RULE", "CREATE DEFAULT", "BACKUP DATABASE", "BACKUP LOG",
                                       "", "CREATE FUNCTION"};

// The permission list of the changed bits, as the log reader names them.
// The actions a trigger fires for.
constexpr uint8_t kTriggerInsert = 1, kTriggerUpdate = 2, kTriggerDelete = 4;

std::string PermissionListText(uint16_t bits, bool statement) {
    if (!statement && (bits & 0x1F) == 0x1F) return "ALL";
    if (statement && (bits & 0x5FF) == 0x5FF) return "ALL";
    static const char* const kObjectNames[] = {"SELECT", "UPDATE", "REFERENCES", "INSERT", "DELETE", "EXECUTE"};
    std::string s;
    for (unsigned i = 0; i < (statement ? 10u : 6u); ++i) {
        if (!(bits & (1u << i))) continue;
        const char* n = statement ? kStatementNames[i] : kObjectNames[i];
        if (!*n) continue;
        s += (s.empty() ? "" : ", ") + std::string(n);
    }
    return s;
}

// The items of a script option's comma list ("a,b" is a and b; an empty
// item stays), and a list's items as a statement's text names them.
std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

void WritePageHeader(uint8_t* page, uint8_t type, uint32_t number, uint16_t fileId, uint32_t objectId);
}  // namespace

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
    uint64_t KeptLogBytes() const { return m_keptEnd; }
    uint64_t Timestamp() const { return m_timestamp; }
    const std::vector<std::string>& WrittenBackupFiles() const { return m_writtenFiles; }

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
    uint8_t PfsByte(const DataPage& pg) const;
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
    DataPage& PageOf(uint32_t number) { return m_rowPages.at(number); }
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
    bool UpdateRow(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape,
                   bool compensation, ManifestRowOp& mop);
    bool ForwardRow(Xact& x, TableState& t, LiveRow& row, const std::vector<uint8_t>& before,
                    const RowValues& after, bool compensation, ManifestRowOp& mop);
    bool UnforwardRow(Xact& x, TableState& t, LiveRow& row, const RowValues& before, ManifestRowOp& mop);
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
                       bool compensation, ManifestRowOp& mop);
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
    bool WriteDataFile(std::vector<uint8_t>& image);
    bool ApplyDamage(const DamageSpec& d, bool revert);
    bool WriteBackups(const std::vector<uint8_t>& dataImage);
    bool WriteDescription();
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
    uint32_t m_vlfWritten = 0;
};

uint32_t Builder::BlockSizeFor(size_t recordBytes, size_t records) {
    const size_t need = L::kBlockHeaderSize + recordBytes + records * L::kSlotEntrySize;
    size_t size = RoundUp(need, L::kSectorSize);
    while (need + size / L::kSectorSize > size) size += L::kSectorSize;
    return static_cast<uint32_t>(size);
}

bool Builder::Run(const std::string& script, std::string& err) {
    if (!m_started) ParseDateTime("2000-01-01T00:00:00", m_clock);
    m_started = true;
    std::vector<ScriptLine> lines;
    std::istringstream in(script);
    std::string text;
    int number = m_lineCount;
    while (std::getline(in, text)) {
        ++number;
        ScriptLine line;
        if (!Tokenize(text, number, line, err)) return false;
        if (!line.words.empty() || !line.options.empty()) lines.push_back(std::move(line));
    }
    m_lineCount = number;
    for (ScriptLine& line : lines) {
        m_line = &line;
        if (line.words.empty()) {
            err = "line " + std::to_string(line.number) + ": options without a command";
            return false;
        }
        if (!Execute() || !CheckOptionsUsed()) {
            err = m_err;
            return false;
        }
    }
    m_line = nullptr;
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
// made anew each time, and the IAM pages and the sysindexes rows' page
// numbers that it puts on the pages are taken back afterwards.
bool Builder::FinishKeepingState() {
    // A damage changes the written files in place, once.
    if (m_finished && !m_damages.empty()) return Fail("a script with damage lines is built once: it takes no more lines");
    m_endedOpenBlock = m_blockActive;
    if (!SeedTables()) return false;
    ImageManifest& m = m_manifest;
    m.vlfs.clear();
    m.backups.clear();
    m.pages.clear();
    m.damages.clear();
    m.tables.clear();
    m.rowPages.clear();
    m.iams.clear();
    m.indexPages.clear();
    m.pfs.clear();
    m.lastBackupLsn = m.lastDbBackupLsn = m.lastCheckpointLsn = Lsn{};
    m.descriptionWritten = false;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sysPages;
    std::vector<std::pair<LiveRow*, RowValues>> sysValues;
    auto sys = m_tables.find("sysindexes");
    if (sys != m_tables.end() && sys->second.system)
        for (const auto& [number, pg] : m_rowPages) {
            if (pg.objectId != sys->second.table.objectId || pg.type != P::kTypeData) continue;
            sysPages.emplace_back(number, pg.bytes);
            for (LiveRow* owner : pg.owners)
                if (owner) sysValues.emplace_back(owner, owner->values);
        }
    const bool ok = Finish();
    m_finished = true;
    for (auto& [number, bytes] : sysPages) m_rowPages.at(number).bytes = std::move(bytes);
    for (auto& [row, values] : sysValues) row->values = std::move(values);
    std::erase_if(m_rowPages, [](const auto& p) { return p.second.type == P::kTypeIam; });
    return ok;
}

bool Builder::Execute() {
    const std::string verb = Standin::Lower(m_line->words[0]);
    if (verb == "database") return DoDatabase();
    if (!m_haveDatabase) return Fail("the first command must be: database NAME ...");
    if (verb == "datafile") {
        uint64_t pages = m_dataPages;
        if (!Words(1, "datafile pages=N") || !OptNumber("pages", 0x7FFFFFFF, pages)) return false;
        if (pages < P::kBootPage + 1) return Fail("the data file needs at least 10 pages");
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

bool Builder::DoDatabase() {
    if (m_haveDatabase) return Fail("database given twice");
    if (!Words(2, "database NAME [dbid=N] [version=7|8] ...")) return false;
    m_dbName = m_line->words[1];
    std::vector<uint8_t> wideName;
    if (m_dbName.empty() || m_dbName.size() > 128 || m_dbName.find('/') != std::string::npos ||
        !Utf8ToUtf16Bytes(m_dbName, wideName))
        return Fail("bad database name: " + m_dbName);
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
    m_logFd = ::open(m_logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_logFd < 0) return Fail("cannot create " + m_logPath + ": " + std::strerror(errno));
    m_haveDatabase = true;
    return true;
}

bool Builder::DoPage() {
    if (!Words(2, "page N [object=ID] [type=data|index|N] [torn=1|2|off] [fill=HEX]")) return false;
    uint64_t number = 0;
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
        if (spec.fill.size() > P::kSlotArrayEnd - P::kHeaderSize) return Fail("fill does not fit in a page");
    }
    if (m_pages.count(static_cast<uint32_t>(number))) return Fail("page " + m_line->words[1] + " given twice");
    if (m_rowPages.count(static_cast<uint32_t>(number)))
        return Fail("page " + m_line->words[1] + " holds rows of a table");
    m_pages[static_cast<uint32_t>(number)] = spec;
    ++m_backupInputs;
    if (number + 1 > m_dataPages) m_dataPages = static_cast<uint32_t>(number + 1);
    return true;
}

bool Builder::DoVlf() {
    if (!Words(1, "vlf size=SIZE [count=N] [parity=0x40|0x80]")) return false;
    const std::string* sizeText = Opt("size");
    uint64_t size = 0, count = 1, parity = L::kParityFirstUse;
    if (!sizeText || !ParseSize(*sizeText, size)) return Fail("vlf needs size=SIZE");
    if (size < L::kVlfMinimumSize || size % L::kSectorSize || size > UINT32_MAX - L::kSectorSize + 1)
        return Fail("a VLF's size must be a multiple of 512 from 8704 bytes to 4 GB");
    if (!OptNumber("count", 1000000, count) || !OptNumber("parity", 255, parity)) return false;
    if (count == 0) return Fail("count must not be 0");
    if (parity != L::kParityFirstUse && parity != L::kParityReuse) return Fail("parity must be 0x40 or 0x80");
    uint64_t offset = m_vlfs.empty() ? L::kFirstVlfOffset : m_vlfs.back().offset + m_vlfs.back().size;
    // A VLF added to a log already begun (the file grown) names the log's
    // end then, its last record, as DBCC LOGINFO's CreateLSN shows it.
    Lsn created;
    if (m_cur >= 0) created = m_manifest.records.empty() ? NextPositionLsn() : m_manifest.records.back().lsn;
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

bool Builder::LogLabel(const std::string& label, Xact*& xact) {
    auto it = m_xacts.find(label);
    if (it == m_xacts.end()) return Fail("no transaction " + label + " was begun");
    if (!it->second.open) return Fail("transaction " + label + " has ended");
    xact = &it->second;
    return true;
}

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
            id = {static_cast<uint32_t>(lo), static_cast<uint16_t>(hi)};
        }
    }
    for (const auto& [l, x] : m_xacts)
        if (x.open && x.id == id) return Fail("transaction id " + XactIdText(id) + " is in use by " + l);
    if (id.high == 0 && id.low == m_nextXact) ++m_nextXact;
    else if (id.high == 0 && id.low > m_nextXact) m_nextXact = id.low + 1;

    std::vector<uint8_t> nameBytes;
    if (!Utf8ToUtf16Bytes(name, nameBytes)) return Fail("the name is not UTF-8");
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
    Lsn lsn;
    if (!AddRecord(L::kOpBeginXact, L::kContextNull, id, Lsn(), 0, body, rec, lsn)) return false;
    Xact x;
    x.id = id;
    x.begin = x.last = lsn;
    m_xacts[label] = x;
    m_openOrder.push_back(label);
    return true;
}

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
        if (op == L::kOpBeginXact || op == L::kOpCommitXact || op == L::kOpAbortXact || op == L::kOpBeginCkpt ||
            op == L::kOpXactCkpt || op == L::kOpEndCkpt)
            return Fail("use begin, commit, abort or checkpoint for " + OperationName(op));
    }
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
        if (body.size() < L::kRowLocatorEnd - L::kRecBody) body.resize(L::kRowLocatorEnd - L::kRecBody, 0);
        uint8_t* b = body.data() - L::kRecBody;
        if (rowid) {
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
    if (label != "-") {
        if (!LogLabel(label, x)) return false;
        id = x->id;
        prev = x->last;
    } else if (verb != "record") {
        return Fail("a row operation needs a transaction");
    }
    Lsn lsn;
    if (!AddRecord(op, context, id, prev, static_cast<uint16_t>(flags), body, ManifestRecord(), lsn)) return false;
    if (x) x->last = lsn;
    return true;
}

bool Builder::DoEnd(bool commit) {
    if (!Words(2, commit ? "commit T [time=..]" : "abort T [time=..]")) return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    SqlDateTime time;
    if (!OptTime(time)) return false;
    if (!commit && !RollBack(*x)) return false;
    std::vector<uint8_t> body(L::kEndSize - L::kRecBody, 0);
    uint8_t* b = body.data() - L::kRecBody;
    PutDateTime(b + L::kEndTime, time);
    PutLsn(b + L::kEndBeginLsn, x->begin);
    ManifestRecord rec;
    rec.timed = true;
    rec.time = time;
    rec.beginLsn = x->begin;
    Lsn lsn;
    if (!AddRecord(commit ? L::kOpCommitXact : L::kOpAbortXact, L::kContextNull, x->id, x->last, 0, body, rec, lsn))
        return false;
    x->last = lsn;
    x->open = false;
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
    const size_t xactRecords = (open.size() + kEntriesPerRecord - 1) / kEntriesPerRecord;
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
    m_lastCkpt = begin;
    return Flush();
}

// backup log|database|diff FILE [time=..] [append=1|init=1]: a backup set
// in FILE. A file an earlier backup wrote takes this set after its own
// with append=1 (SQL Server's NOINIT), or is written anew with init=1.
bool Builder::DoBackup() {
    if (!Words(3, "backup log|database|diff FILE [time=..] [append=1|init=1]")) return false;
    const std::string kind = Standin::Lower(m_line->words[1]);
    if (kind != "log" && kind != "database" && kind != "diff")
        return Fail("backup log FILE or backup database FILE or backup diff FILE");
    Cut cut;
    cut.line = m_line->number;
    cut.type = kind == "log" ? 'L' : kind == "database" ? 'D' : 'I';
    if (cut.type != 'L' && !SeedTables()) return false;
    if (cut.type != 'L') {
        cut.rowPages = m_rowPages;
        cut.dataPages = m_dataPages;
        cut.bootBackup = m_bootBackup;
        cut.bootDbBackup = m_bootDbBackup;
        cut.bootCkpt = m_bootCkpt;
    }
    if (cut.type == 'I') {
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
    if (!OptTime(cut.time) || !Flush()) return false;
    cut.use = m_cur < 0 ? -1 : static_cast<int>(m_uses.size()) - 1;
    cut.offset = m_nextOffset;
    cut.checkpoint = m_lastCkpt;
    cut.records = m_manifest.records.size();
    if (cut.type == 'L') {
        cut.from = m_logFrom;
        m_logFrom.reset();
    } else {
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
    if (CompareLsn(lsn, NextPositionLsn()) > 0) return Fail("truncate-log " + m_line->words[1] + " lies past the log's end");
    for (const std::string& label : m_openOrder)
        if (CompareLsn(lsn, m_xacts[label].begin) > 0)
            return Fail("truncate-log " + m_line->words[1] + " lies past the start of open transaction " + label);
    m_truncSeq = std::max(m_truncSeq, lsn.seq);
    // Records before the point that no log backup holds are gone: the next
    // log backup starts at the point. Gone after the last backup of any
    // kind, they break the chain from the last database backup.
    size_t afterAny = 0, afterLog = 0;
    for (const Cut& c : m_cuts) {
        afterAny = c.records;
        if (c.type == 'L') afterLog = c.records;
    }
    auto drops = [&](size_t first) {
        return first < m_manifest.records.size() && CompareLsn(m_manifest.records[first].lsn, lsn) < 0;
    };
    if (drops(afterLog) && (!m_logFrom || CompareLsn(*m_logFrom, lsn) < 0)) m_logFrom = lsn;
    // BACKUP LOG WITH TRUNCATE_ONLY (nobackup=1) breaks the chain even
    // when it drops nothing: no backup follows the log it gives up.
    if (drops(afterAny) || noBackup) m_chainBroken = true;
    return true;
}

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
    if (bodySize < L::kRowLocatorEnd - L::kRecBody) bodySize = L::kRowLocatorEnd - L::kRecBody;
    std::vector<uint8_t> body(bodySize);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t* b = body.data() - L::kRecBody;
    Standin::PutU32(b + L::kRowObjectId, static_cast<uint32_t>(object));
    Standin::PutU16(b + L::kRowIndexId, 0);
    Standin::PutU16(b + L::kRowFile, 1);
    const std::string label = "\x01" "bulk";  // no script label can collide
    for (uint64_t t = 0; t < transactions && (until == 0 || m_blockBytes < until); ++t) {
        SqlDateTime time = TakeClock();
        if (!DoBegin(label, &time)) return false;
        Xact& x = m_xacts[label];
        for (uint64_t r = 0; r < rows; ++r) {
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
        if (image) return true;
        const Lsn lsn = pg.lsn;
        for (const ManifestRecord& r : m_manifest.records) {
            if (!(r.lsn == lsn)) continue;
            const ManifestBlock& b = m_manifest.blocks[r.block - 1];
            DamageSpec bytes;
            bytes.line = d.line;
            bytes.target = "block";
            bytes.ordinal = b.ordinal;
            bytes.kind = "bytes";
            bytes.where = "log";
            bytes.at = r.fileOffset - b.fileOffset + L::kRowPrevPageLsn;
            bytes.hex.resize(L::kLsnSize);
            PutLsn(bytes.hex.data(), lsn);
            return ApplyDamage(bytes, false);
        }
        return fail("the last record of page " + std::to_string(pg.number) + " is not in the log");
    }
    if (!image) return true;
    uint8_t* page = image->data() + static_cast<size_t>(pg.number) * P::kPageSize;
    size_t at = 0;
    if (d.kind == "offset-past-page") {
        at = P::kSlotArrayEnd - P::kSlotEntrySize * row.rid.slot;
        Standin::PutU16(page + at, static_cast<uint16_t>(d.value.value_or(9000)));
    } else if (d.kind == "column-count") {
        const uint16_t off = pg.offsets[row.rid.slot];
        at = off + Standin::GetU16(page + off + R::kFixedEnd);
        Standin::PutU16(page + at, static_cast<uint16_t>(d.value.value_or(0xFFFF)));
    } else if (d.kind == "stub-self") {
        if (!row.home.page) return fail("row " + d.row + " is not forwarded");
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
        const uint32_t rootPage = Standin::GetU32(&ref->second[R::kTextPointerPage]);
        const uint16_t rootSlot = Standin::GetU16(&ref->second[R::kTextPointerSlot]);
        page = image->data() + static_cast<size_t>(rootPage) * P::kPageSize;
        const uint16_t off = PageOf(rootPage).offsets[rootSlot];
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

// ---- tables and rows ----

namespace {

const char* const kReservedRowOptions[] = {"as", "shape", "count"};

}  // namespace

bool Builder::FindTable(const std::string& name, TableState*& table) {
    auto it = m_tables.find(Standin::Lower(name));
    if (it == m_tables.end()) return Fail("no table " + name);
    table = &it->second;
    return true;
}

// column TABLE NAME TYPE [null|notnull] [identity=SEED,INC] [collation=NAME],
// or the same words from `alter TABLE add`.
bool Builder::ParseColumnSpec(size_t firstWord, Column& column) {
    const auto& w = m_line->words;
    if (w.size() < firstWord + 2 || w.size() > firstWord + 3)
        return Fail("a column needs NAME TYPE [null|notnull]");
    column.name = w[firstWord];
    if (column.name.empty() || column.name.size() > 128) return Fail("bad column name " + column.name);
    for (const char* r : kReservedRowOptions)
        if (Standin::Lower(column.name) == r) return Fail("the column name " + column.name + " is kept for row options");
    std::string err;
    if (!ParseColumnType(w[firstWord + 1], column.type, err)) return Fail(err);
    column.nullable = false;
    if (w.size() == firstWord + 3) {
        const std::string n = Standin::Lower(w[firstWord + 2]);
        if (n != "null" && n != "notnull") return Fail("null or notnull, not " + w[firstWord + 2]);
        column.nullable = n == "null";
    }
    if (const std::string* id = Opt("identity")) {
        const size_t comma = id->find(',');
        const uint8_t x = column.type.xtype;
        if (x != R::kXTinyInt && x != R::kXSmallInt && x != R::kXInt && x != R::kXBigInt && x != R::kXDecimal &&
            x != R::kXNumeric)
            return Fail("an identity column must be of an integer or decimal type");
        try {
            column.seed = std::stoll(id->substr(0, comma));
            column.increment = comma == std::string::npos ? 1 : std::stoll(id->substr(comma + 1));
        } catch (const std::exception&) {
            return Fail("identity must be SEED[,INCREMENT]");
        }
        if (column.increment == 0) return Fail("the identity increment must not be 0");
        column.identity = true;
        column.nullable = false;
    }
    if (const std::string* c = Opt("collation")) {
        if (!IsFixedType(column.type.xtype) && column.type.xtype != R::kXText && column.type.xtype != R::kXNText &&
            column.type.xtype != R::kXVarChar && column.type.xtype != R::kXNVarChar)
            return Fail("only character columns take a collation");
        column.collation = *c;
    } else if (column.type.xtype == R::kXChar || column.type.xtype == R::kXVarChar || column.type.xtype == R::kXNChar ||
               column.type.xtype == R::kXNVarChar || column.type.xtype == R::kXText ||
               column.type.xtype == R::kXNText) {
        column.collation = "SQL_Latin1_General_CP1_CI_AS";
    }
    return true;
}

bool Builder::DoTable() {
    if (!Words(2, "table NAME [id=N] [owner=NAME] [clustered=COL,..] [unique=0|1] [key=PK|UQ] [keyname=NAME]"))
        return false;
    const std::string key = Standin::Lower(m_line->words[1]);
    // A dropped table leaves its name free; it stays under its id.
    if (auto old = m_tables.find(key); old != m_tables.end() && old->second.dropped) {
        auto node = m_tables.extract(old);
        node.key() = key + "#" + std::to_string(node.mapped().table.objectId);
        m_tables.insert(std::move(node));
    }
    if (m_tables.count(key)) return Fail("table " + m_line->words[1] + " is defined twice");
    // A dropped table's constraints are not the new table's.
    ForgetConstraints(key);
    TableState t;
    t.line = m_line->number;
    t.table.name = m_line->words[1];
    uint64_t id = m_nextObjectId, unique = 1;
    if (!OptNumber("id", 0x7FFFFFFF, id) || !OptNumber("unique", 1, unique)) return false;
    if (id < 100) return Fail("user tables have object ids from 100");
    for (const auto& [n, other] : m_tables)
        if (other.table.objectId == id) return Fail("object id " + std::to_string(id) + " is taken by " + n);
    t.table.objectId = static_cast<uint32_t>(id);
    if (id == m_nextObjectId) m_nextObjectId += 16;
    if (const std::string* o = Opt("owner")) t.table.owner = *o;
    uint64_t inRow = 0, fragment = R::kMaxFragmentData;
    if (!OptNumber("textinrow", 7000, inRow) || !OptNumber("textfragment", R::kMaxFragmentData, fragment)) return false;
    if (inRow && inRow < 24) return Fail("textinrow takes 24 to 7000 bytes");
    if (fragment < 1) return Fail("textfragment must not be 0");
    t.table.textInRow = static_cast<uint16_t>(inRow);
    t.table.textFragment = static_cast<uint16_t>(fragment);
    if (const std::string* c = Opt("clustered")) {
        t.table.clustered = true;
        t.table.unique = unique != 0;
        // The key may name columns still to come: its columns are looked up
        // at the table's first row.
        ManifestIndexDef clustered;
        clustered.indexId = 1;
        clustered.unique = t.table.unique;
        clustered.name = "PK_" + t.table.name;
        // key=: the clustered index is a PRIMARY KEY or UNIQUE constraint
        // of the table (keyname= its name), with its own object id.
        if (const std::string* k = Opt("key")) {
            if (*k != "PK" && *k != "UQ") return Fail("key must be PK or UQ");
            t.table.unique = clustered.unique = true;
            if (const std::string* n = Opt("keyname")) clustered.name = *n;
            m_constraints[{key, Standin::Lower(clustered.name)}] = {*k, m_nextObjectId};
            m_nextObjectId += 16;
        } else if (Opt("keyname")) {
            return Fail("keyname= is for a key=");
        }
        clustered.columns = SplitList(*c);
        t.indexes.push_back(clustered);
    } else if (Opt("unique")) {
        return Fail("unique= is for a clustered table");
    }
    m_tables.emplace(key, std::move(t));
    return true;
}

bool Builder::DoColumn() {
    TableState* t = nullptr;
    if (m_line->words.size() < 2) return Fail("usage: column TABLE NAME TYPE [null|notnull]");
    if (!FindTable(m_line->words[1], t)) return false;
    if (!t->rows.empty() || t->seeded) return Fail("table " + t->table.name + " has rows: use alter to add a column");
    Column c;
    if (!ParseColumnSpec(2, c)) return false;
    if (t->table.FindColumn(c.name) >= 0) return Fail("column " + c.name + " is defined twice");
    t->table.AddColumn(c);
    return true;
}

bool Builder::DoIndex() {
    if (!Words(3, "index TABLE NAME columns=COL,.. [unique=0|1] [id=N] [constraint=PK|UQ] [clustered=1]")) return false;
    TableState* t = nullptr;
    if (!FindTable(m_line->words[1], t)) return false;
    const std::string* cols = Opt("columns");
    if (!cols) return Fail("index needs columns=COL,..");
    const std::string* constraint = Opt("constraint");
    if (constraint && *constraint != "PK" && *constraint != "UQ") return Fail("constraint must be PK or UQ");
    uint64_t unique = 0, id = 2, clustered = 0;
    for (const ManifestIndexDef& i : t->indexes) id = std::max<uint64_t>(id, i.indexId + 1u);
    if (!OptNumber("unique", 1, unique) || !OptNumber("id", 254, id) || !OptNumber("clustered", 1, clustered)) return false;
    // clustered=1: a clustered index added to a heap in= a transaction
    // (ALTER TABLE ADD CONSTRAINT ... CLUSTERED, or CREATE [UNIQUE]
    // CLUSTERED INDEX without constraint=), index id 1.
    if (clustered) {
        if (!Opt("in")) return Fail("clustered=1 is a clustered index added in= a transaction");
        if (t->table.clustered) return Fail("table " + t->table.name + " has a clustered index");
        id = 1;
    } else if (id < 2) {
        return Fail("nonclustered indexes have ids from 2 to 254");
    }
    ManifestIndexDef def;
    def.name = m_line->words[2];
    def.indexId = static_cast<uint16_t>(id);
    def.unique = unique != 0;
    def.columns = SplitList(*cols);
    for (const std::string& name : def.columns)
        if (t->table.FindColumn(name) < 0) return Fail("table " + t->table.name + " has no column " + name);
    for (const ManifestIndexDef& i : t->indexes)
        if (i.indexId == def.indexId || Standin::Lower(i.name) == Standin::Lower(def.name))
            return Fail("index " + def.name + " or its id is taken");
    Xact* x = nullptr;
    const std::string* in = Opt("in");
    // A key constraint's index comes with its table, or in= a transaction
    // that adds it to the table (ALTER TABLE ADD CONSTRAINT).
    if (constraint && !in && (t->created || t->seeded)) return Fail("a key constraint added to a table needs in=");
    if (!LoggedDdlOn(*t, in, x)) return false;
    if (clustered) return AddClusteredKey(*x, *t, def, constraint ? *constraint : std::string());
    if (x) UndoModelLater(*x, *t, KeepModel(*t), {});
    t->indexes.push_back(def);
    if (constraint) {
        if (!def.unique) return Fail("a key constraint's index is unique");
        m_constraints[{Standin::Lower(t->table.name), Standin::Lower(def.name)}] = {*constraint, m_nextObjectId};
        m_nextObjectId += 16;
    }
    if (!x) return true;
    BeginDdl("create-index", def.name, t->table.objectId, *x);
    SysRowList rows;
    if (!IndexRowTexts(*t, def, rows) || !InsertSysRows(*x, rows)) return false;
    EndDdl("CREATE INDEX [" + def.name + "] on " + t->table.name,
           "CREATE INDEX [" + def.name + "] ON " + t->table.name + " (" + JoinList(def.columns) + ")");
    return true;
}

// The transaction of a DDL line's in= (none without it): the table's
// system rows must be there, in the log or from before it; without in=
// the change reaches no system row, so the table must have none yet.
bool Builder::LoggedDdlOn(TableState& t, const std::string* in, Xact*& x) {
    x = nullptr;
    if (!in) {
        if (t.seeded) return Fail("table " + t.table.name + " has system rows before the log: change it in= a transaction");
        return true;
    }
    if (!LogLabel(*in, x) || !SeedTable(t)) return false;
    if (!t.created && !t.seeded) return Fail("table " + t.table.name + " is not created in the log");
    return true;
}

bool Builder::DoAlter() {
    if (m_line->words.size() < 4) return Fail("usage: alter TABLE add NAME TYPE [null] | alter TABLE drop NAME");
    TableState* t = nullptr;
    if (!FindTable(m_line->words[1], t)) return false;
    const std::string what = Standin::Lower(m_line->words[2]);
    if (what == "add") {
        Column c;
        if (!ParseColumnSpec(3, c)) return false;
        if (t->table.FindColumn(c.name) >= 0) return Fail("column " + c.name + " exists");
        for (const Column& o : t->table.columns)
            if (!o.dropped && ((o.identity && c.identity) || (o.type.xtype == R::kXTimestamp && c.type.xtype == R::kXTimestamp)))
                return Fail("table " + t->table.name + " has an " + (c.identity ? "identity" : "timestamp") + " column");
        // default=VALUE: what the rows already there get (a NOT NULL column's
        // DEFAULT, or a nullable one's WITH VALUES); an identity column gives
        // them its values, a timestamp column the database's next ones.
        Value fill;
        const std::string* def = Opt("default");
        if (def) {
            std::string err;
            if (c.identity || c.type.xtype == R::kXTimestamp) return Fail("default= goes with no identity or timestamp column");
            if (!ParseValue(c.type, *def, fill, err)) return Fail(err);
            if (fill.null && !c.nullable) return Fail("column " + c.name + " does not allow NULL");
        }
        // defaulthex=0xUTF8 [defaultname=NAME]: the column's DEFAULT as
        // syscomments keeps it. ALTER TABLE ADD makes its D object (without
        // defaultname= under the name SQL Server makes up) as CREATE TABLE
        // makes a declared one: the column's syscolumns row names it in
        // cdefault, its sysobjects and syscomments rows follow.
        DeclaredConstraint dflt;
        const std::string* dfltHex = Opt("defaulthex");
        const std::string* dfltName = Opt("defaultname");
        if (dfltName && !dfltHex) return Fail("defaultname= goes with defaulthex=");
        if (dfltHex) {
            std::vector<uint8_t> bytes;
            if (!ParseHexBytes(*dfltHex, bytes) || bytes.empty()) return Fail("defaulthex= needs 0xUTF8");
            if (c.identity || c.type.xtype == R::kXTimestamp)
                return Fail("defaulthex= goes with no identity or timestamp column");
            dflt.kind = "D";
            dflt.column = c.name;
            dflt.text.assign(bytes.begin(), bytes.end());
        }
        std::vector<LiveRow*> rows;
        std::set<const LiveRow*> seen;
        for (const LiveRow* r : PageOrderRows(*t))
            if (seen.insert(r).second) rows.push_back(const_cast<LiveRow*>(r));
        const bool rewrite = !rows.empty() && (def || c.identity || c.type.xtype == R::kXTimestamp);
        if (!rows.empty() && !c.nullable && !rewrite) return Fail("a NOT NULL column added to rows needs default=");
        Xact* x = nullptr;
        const std::string* in = Opt("in");
        if (!LoggedDdlOn(*t, in, x)) return false;
        if (rewrite && !x) return Fail("a column that fills the rows there is added in= a transaction");
        if (rewrite && !PrepareTable(*t)) return false;
        if (dfltHex) {
            std::vector<DeclaredConstraint>& declared = m_declaredChecks[t->table.objectId];
            const uint32_t id = m_nextObjectId;
            dflt.name = dfltName ? *dfltName : ConstraintName("DF", t->table.name, dflt.column, id);
            if (!SysRows("sysobjects", {{"name", dflt.name}}).empty() ||
                std::any_of(declared.begin(), declared.end(), [&](const DeclaredConstraint& d) { return d.name == dflt.name; }))
                return Fail("object " + dflt.name + " exists");
            dflt.id = id;
            m_nextObjectId += 16;
            // A column added before the table is created is declared with it.
            if (!x) declared.push_back(dflt);
        }
        if (x) UndoColumnsLater(*x, *t);
        const Table earlier = t->table;
        t->table.AddColumn(c);
        if (!x) return true;
        // ALTER TABLE ADD: sysobjects.info counts the column and the
        // table's schema version moves on (SQL Server's sysobjects has it
        // move at every change of a table's schema), then its syscolumns row.
        auto obj = SysRows("sysobjects", {{"id", std::to_string(t->table.objectId)}});
        if (obj.empty()) return Fail("table " + t->table.name + " has no sysobjects row");
        const int count = std::stoi(SysText("sysobjects", *obj[0], "info"));
        BeginDdl("add-column", t->table.name, t->table.objectId, *x);
        std::map<std::string, std::string> column = ColumnRow(*t, t->table.columns.back());
        SysRowList dfltRows;
        if (dfltHex) {
            column["cdefault"] = std::to_string(dflt.id);
            if (!CheckDefaultRows(*t, dflt, dfltRows)) return false;
        }
        if (!ChangeSchema(*x, t->table.objectId, {{"info", std::to_string(count + 1)}}) ||
            !SysInsert(*x, "syscolumns", column) || !InsertSysRows(*x, dfltRows))
            return false;
        EndDdl("ALTER TABLE " + t->table.name + " ADD",
               "ALTER TABLE " + t->table.name + " ADD " + ColumnDefinitionText(t->table.columns.back()));
        return !rewrite || FillAddedColumn(*x, *t, rows, fill, earlier);
    }
    if (what == "drop") {
        if (!Words(4, "alter TABLE drop NAME")) return false;
        const int i = t->table.FindColumn(m_line->words[3]);
        if (i < 0) return Fail("table " + t->table.name + " has no column " + m_line->words[3]);
        for (const ManifestIndexDef& d : t->indexes)
            for (const std::string& n : d.columns)
                if (Standin::Lower(n) == Standin::Lower(m_line->words[3]))
                    return Fail("column " + m_line->words[3] + " is in index " + d.name);
        Xact* x = nullptr;
        const std::string* in = Opt("in");
        if (!LoggedDdlOn(*t, in, x)) return false;
        if (x) UndoColumnsLater(*x, *t);
        Column& c = t->table.columns[static_cast<size_t>(i)];
        c.dropped = true;
        if (!x) return true;
        BeginDdl("drop-column", t->table.name, t->table.objectId, *x);
        // The syscolumns row goes, then the table's schema version moves on
        // (its info, the column count kept from ADD, stays).
        if (!SysDelete(*x, "syscolumns", {{"id", std::to_string(t->table.objectId)}, {"colid", std::to_string(c.colid)}}) ||
            !ChangeSchema(*x, t->table.objectId, {}))
            return false;
        EndDdl("ALTER TABLE " + t->table.name + " DROP COLUMN", "ALTER TABLE " + t->table.name + " DROP COLUMN " + c.name);
        return true;
    }
    return Fail("alter TABLE add ... or alter TABLE drop NAME");
}

// The rollback of an ALTER TABLE ADD or DROP COLUMN, after the undo of the
// rows it filled and of its system rows: the table's columns are as they
// were, so is its identity counter, and every row's values have the
// table's column count again. A filled row's undo has already given it its
// earlier values and bytes (FillAddedColumn); its pages stay as they are.
void Builder::UndoColumnsLater(Xact& x, TableState& t) {
    UndoStep step;
    step.table = &t;
    step.op = "model";
    TableState* table = &t;
    step.restore = [table, kept = t.table, nextIdentity = t.nextIdentity, identityUsed = t.identityUsed](Xact&) {
        table->table = kept;
        table->nextIdentity = nextIdentity;
        table->identityUsed = identityUsed;
        for (LiveRow& r : table->rows)
            if (r.values.values.size() > kept.columns.size()) r.values.values.resize(kept.columns.size());
        return true;
    };
    x.undo.push_back(std::move(step));
}

// The rollback of a CREATE or ALTER TRIGGER, after the undo of its table's
// instrig, updtrig and deltrig: the trigger fires for the actions it had
// before (none for a trigger the statement made), so a later trigger change
// of the table hands those columns on as the catalogue has them.
void Builder::UndoTriggerActionsLater(Xact& x, uint32_t trigger) {
    UndoStep step;
    step.table = SystemTable("sysobjects");
    if (!step.table) return;  // (the trigger's rows are there: it is never missing)
    step.op = "model";
    std::optional<uint8_t> had;
    if (auto a = m_triggerActions.find(trigger); a != m_triggerActions.end()) had = a->second;
    step.restore = [this, trigger, had](Xact&) {
        if (had)
            m_triggerActions[trigger] = *had;
        else
            m_triggerActions.erase(trigger);
        return true;
    };
    x.undo.push_back(std::move(step));
}

// The rows there get a column just added that is not NULL in them: the
// fill value, the identity column's seed, seed + increment, ... or the
// database's next timestamps, in the order the rows lie in the table. SQL
// Server rewrites each row in the ALTER TABLE's transaction; each is
// logged as an update of that row in place (a row that no longer fits its
// page moves or splits it as any update's does), after the column's system
// rows. The row's other values, its timestamp among them, stay.
bool Builder::FillAddedColumn(Xact& x, TableState& t, const std::vector<LiveRow*>& rows, const Value& fill,
                              const Table& earlier) {
    const size_t at = t.table.columns.size() - 1;
    const Column& col = t.table.columns[at];
    if (col.identity) {
        t.nextIdentity = col.seed;
        t.identityUsed = true;
    }
    for (LiveRow* row : rows) {
        row->values.values.resize(t.table.columns.size());
        RowValues after = row->values;
        Value& v = after.values[at];
        if (col.type.xtype == R::kXTimestamp) {
            // The table's one timestamp column: the next timestamp.
            if (!GeneratedValues(t, false, std::vector<bool>(after.values.size(), true), after)) return false;
        } else if (col.identity) {
            std::string err;
            if (!ParseValue(col.type, std::to_string(t.nextIdentity), v, err)) return Fail("identity values are used up");
            t.nextIdentity += col.increment;
        } else {
            v = fill;
        }
        if (v.null) continue;
        if (!LoggedUpdate(x, t, *row, after, "modify-row")) return false;
        // Its undo gives the row its bytes before the column: its values
        // then, written with the table's columns then.
        x.undo.back().before.values.resize(earlier.columns.size());
        m_manifest.rowOps.back().row = row->label;
    }
    // A rollback undoes the rewrites (newest first, so after this step)
    // with the table as it was before the column.
    UndoStep step;
    step.table = &t;
    step.op = "model";
    step.restore = [table = &t, earlier](Xact&) {
        table->table = earlier;
        return true;
    };
    x.undo.push_back(std::move(step));
    return true;
}

// The row's values: the base's (or NULL, identity and timestamp values for
// a new row), with the values the line's options give.
bool Builder::RowValuesFromOptions(TableState& t, const RowValues* base, RowValues& out) {
    Table& tb = t.table;
    out = base ? *base : RowValues();
    out.values.resize(tb.columns.size());
    std::vector<bool> given(tb.columns.size(), false);
    for (size_t i = 0; i < m_line->options.size(); ++i) {
        const auto& [key, text] = m_line->options[i];
        bool reserved = false;
        for (const char* r : kReservedRowOptions) reserved = reserved || key == r;
        if (reserved) continue;
        const int c = tb.FindColumn(key);
        if (c < 0) return Fail("table " + tb.name + " has no column " + key);
        const Column& col = tb.columns[static_cast<size_t>(c)];
        std::string err;
        if (!ParseValue(col.type, text, out.values[static_cast<size_t>(c)], err)) return Fail(err);
        if (out.values[static_cast<size_t>(c)].null && !col.nullable) return Fail("column " + col.name + " does not allow NULL");
        if (col.identity && base) return Fail("the identity column " + col.name + " cannot be updated");
        if (col.type.xtype == R::kXTimestamp) return Fail("the timestamp column " + col.name + " is set by the server");
        m_line->used[i] = true;
        given[static_cast<size_t>(c)] = true;
    }
    for (size_t c = 0; c < tb.columns.size(); ++c) {
        const Column& col = tb.columns[c];
        if (base || given[c] || col.dropped || col.type.xtype == R::kXTimestamp || col.identity) continue;
        if (!col.nullable) return Fail("column " + col.name + " needs a value");
    }
    return GeneratedValues(t, base == nullptr, given, out);
}

// The values the server gives: every insert and update takes the
// database's next timestamp, an insert without one the next identity value.
bool Builder::GeneratedValues(TableState& t, bool insert, const std::vector<bool>& given, RowValues& out) {
    for (size_t c = 0; c < t.table.columns.size(); ++c) {
        const Column& col = t.table.columns[c];
        Value& v = out.values[c];
        if (col.dropped) continue;
        if (col.type.xtype == R::kXTimestamp) {
            v.null = false;
            v.bytes.assign(8, 0);
            const uint64_t ts = ++m_timestamp;
            for (int k = 0; k < 8; ++k) v.bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(ts >> (8 * (7 - k)));
        } else if (col.identity && insert && !given[c]) {
            if (!t.identityUsed) t.nextIdentity = col.seed;
            std::string err;
            if (!ParseValue(col.type, std::to_string(t.nextIdentity), v, err)) return Fail("identity values are used up");
            t.identityUsed = true;
            t.nextIdentity += col.increment;
        }
    }
    return true;
}

bool Builder::PageTaken(uint32_t number) const {
    return number == P::kBootPage || number == P::kPfsFirstPage || number % P::kPfsInterval == 0 || m_pages.count(number) || m_rowPages.count(number) ||
           m_extentOwner.count(number - number % P::kExtentPages);
}

uint32_t Builder::TakeMixedPage() {
    while (PageTaken(m_nextRowPage)) ++m_nextRowPage;
    return m_nextRowPage++;
}

// A page among those a database is made with, below the first page rows
// go to (they hold the system tables' first pages; sysindexes' is page
// 24), that nothing holds yet and that is not `besides` (taken, not yet
// filed); a mixed page when all are held.
uint32_t Builder::TakeSystemPage(uint32_t besides) {
    for (uint32_t p = P::kBootPage + 1; p < kFirstRowPage; ++p)
        if (p != P::kSysindexesFirstPage && p != besides && !PageTaken(p)) return p;
    return TakeMixedPage();
}

// The next page of the index's own extent; a full one is followed by the
// next extent that no page lies in yet.
uint32_t Builder::TakeExtentPage(const std::pair<uint32_t, uint16_t>& index) {
    auto open = m_openExtent.find(index);
    if (open != m_openExtent.end())
        for (uint32_t p = open->second; p < open->second + P::kExtentPages; ++p)
            if (!m_rowPages.count(p) && !m_pages.count(p)) return p;
    uint32_t e = (m_nextRowPage + P::kExtentPages - 1) / P::kExtentPages * P::kExtentPages;
    if (!m_extentOwner.empty()) e = std::max(e, m_extentOwner.rbegin()->first + P::kExtentPages);
    for (;; e += P::kExtentPages) {
        bool free = true;
        for (uint32_t p = e; p < e + P::kExtentPages && free; ++p) free = !PageTaken(p);
        if (free) break;
    }
    m_extentOwner[e] = index;
    m_openExtent[index] = e;
    return e;
}

DataPage& Builder::NewPage(TableState& t, uint8_t type, int indexId) {
    DataPage pg;
    pg.type = type;
    pg.objectId = t.table.objectId;
    pg.indexId = indexId >= 0 ? static_cast<uint16_t>(indexId) : type == P::kTypeText ? R::kTextIndexId : t.table.clustered ? 1 : 0;
    const std::pair<uint32_t, uint16_t> index(pg.objectId, pg.indexId);
    uint32_t& mixed = m_mixedPages[index];
    if (t.system && t.table.name == "sysindexes" && mixed == 0 && !PageTaken(P::kSysindexesFirstPage))
        pg.number = P::kSysindexesFirstPage;
    else if (m_systemPages)
        pg.number = TakeSystemPage();
    else if (mixed < P::kIamSinglePageCount)
        pg.number = TakeMixedPage();
    else
        pg.number = TakeExtentPage(index);
    if (m_extentOwner.count(pg.number - pg.number % P::kExtentPages) == 0) ++mixed;
    pg.bytes.assign(P::kPageSize, 0);
    if (pg.number + 1 > m_dataPages) m_dataPages = pg.number + 1;
    // The index's first page comes with its first IAM page; a table the
    // log creates then has its sysindexes row updated with both.
    uint32_t& iam = m_iamPages[{pg.objectId, pg.indexId, pg.number / P::kIamIntervalPages}];
    if (!iam) {
        iam = m_systemPages ? TakeSystemPage(pg.number) : TakeMixedPage();
        m_dataPages = std::max(m_dataPages, iam + 1);
        if (!t.system) m_firstPages.push_back({pg.objectId, pg.indexId, pg.number, iam});
    } else if (t.emptied.erase(pg.indexId)) {
        m_firstPages.push_back({pg.objectId, pg.indexId, pg.number, iam});
    }
    return m_rowPages.emplace(pg.number, std::move(pg)).first->second;
}

// The sysindexes updates of the indexes whose first page was taken since
// the last row record: first, root and FirstIAM, logged in the transaction
// that took the page, before the row that needed it.
bool Builder::LogFirstPages(Xact& x) {
    while (!m_firstPages.empty()) {
        const FirstPage f = m_firstPages.front();
        m_firstPages.erase(m_firstPages.begin());
        auto rows = SysRows("sysindexes", {{"id", std::to_string(f.objectId)}, {"indid", std::to_string(f.indexId)}});
        if (rows.empty()) continue;
        const std::string page = PageIdHex(f.page);
        if (!SysUpdate(x, "sysindexes", *rows[0], {{"first", page}, {"root", page}, {"FirstIAM", PageIdHex(f.iam)}}))
            return false;
        x.undo.back().firstPageOf = std::make_pair(f.objectId, f.indexId);
    }
    return true;
}

// Rewrites the rows of a page one behind the other in slot order, as the
// server does when a row needs the page's scattered free space.
void Builder::Compact(DataPage& pg) {
    std::vector<uint8_t> fresh(P::kPageSize, 0);
    size_t at = P::kHeaderSize;
    for (size_t s = 0; s < pg.offsets.size(); ++s) {
        if (!pg.offsets[s]) continue;
        std::memcpy(&fresh[at], pg.Row(s), pg.lengths[s]);
        pg.offsets[s] = static_cast<uint16_t>(at);
        at += pg.lengths[s];
    }
    pg.bytes.swap(fresh);
    pg.freeData = static_cast<uint16_t>(at);
}

// The owners' row ids follow their slots. The ghost a clustered delete
// left keeps the row id of a row deleted (a rollback puts the row back
// there), not of a row that lives again in another slot.
void Builder::Reslot(DataPage& pg) {
    for (size_t s = 0; s < pg.owners.size(); ++s) {
        LiveRow* owner = pg.owners[s];
        if (!owner) continue;
        if (owner->live && RowLayout::TypeOfStatus(pg.Row(s)[R::kStatusA]) == R::kTypeGhostData) continue;
        owner->rid = {pg.number, 1, static_cast<uint16_t>(s)};
    }
}

// Puts a row into a slot: a new slot inserted at `slot` (the later slots
// move up one), or the row of an existing slot replaced. False when the
// page has no room for it.
bool Builder::PlaceBytes(DataPage& pg, size_t slot, bool insertSlot, const std::vector<uint8_t>& row) {
    const uint32_t old = insertSlot ? 0 : pg.lengths[slot];
    const uint32_t slotBytes = insertSlot ? P::kSlotEntrySize : 0;
    if (row.size() + slotBytes > pg.FreeCount() + old) return false;
    if (insertSlot) {
        pg.offsets.insert(pg.offsets.begin() + static_cast<ptrdiff_t>(slot), 0);
        pg.lengths.insert(pg.lengths.begin() + static_cast<ptrdiff_t>(slot), 0);
        pg.owners.insert(pg.owners.begin() + static_cast<ptrdiff_t>(slot), nullptr);
    }
    pg.used -= old;
    if (!insertSlot && pg.offsets[slot] && row.size() <= old) {
        std::memcpy(&pg.bytes[pg.offsets[slot]], row.data(), row.size());
    } else {
        pg.offsets[slot] = 0;
        pg.lengths[slot] = 0;
        const size_t limit = P::kPageSize - P::kSlotEntrySize * pg.offsets.size();
        if (pg.freeData + row.size() > limit) Compact(pg);
        pg.offsets[slot] = pg.freeData;
        std::memcpy(&pg.bytes[pg.freeData], row.data(), row.size());
        pg.freeData = static_cast<uint16_t>(pg.freeData + row.size());
    }
    pg.lengths[slot] = static_cast<uint16_t>(row.size());
    pg.used += static_cast<uint32_t>(row.size());
    return true;
}

// Empties a slot (a heap delete leaves offset 0) or takes it out of the
// slot array (the later slots move down one).
void Builder::ClearSlot(DataPage& pg, size_t slot, bool removeSlot) {
    pg.used -= pg.lengths[slot];
    pg.offsets[slot] = 0;
    pg.lengths[slot] = 0;
    pg.owners[slot] = nullptr;
    if (removeSlot) {
        pg.offsets.erase(pg.offsets.begin() + static_cast<ptrdiff_t>(slot));
        pg.lengths.erase(pg.lengths.begin() + static_cast<ptrdiff_t>(slot));
        pg.owners.erase(pg.owners.begin() + static_cast<ptrdiff_t>(slot));
    }
}

// A row operation's log record: the row id, object, the page's LSN before
// the change and the elements; the page takes the record's LSN.
bool Builder::RowRecordOf(Xact& x, uint8_t op, uint8_t context, bool compensation, TableState& t, DataPage& pg,
                          uint16_t slot, uint16_t at48, uint16_t at50, const Piece* elements, size_t n,
                          ManifestRowOp& mop) {
    if (m_unlogged) return true;
    if (!m_firstPages.empty() && !LogFirstPages(x)) return false;
    // The body is built in the builder's own buffer, used again by every record.
    std::vector<size_t>& at = m_elementAt;
    at.resize(n);
    size_t end = n < 2 ? L::kRowSingleElement : RoundUp(L::kRowElementLengths + L::kSlotEntrySize * n, 4);
    for (size_t i = 0; i < n; ++i) {
        if (n >= 2) end = RoundUp(end, 4);
        at[i] = end;
        end += elements[i].size;
    }
    std::vector<uint8_t>& body = m_body;
    body.assign(std::max(end, L::kRowSingleElement) - L::kRecBody, 0);
    uint8_t* b = body.data() - L::kRecBody;
    Standin::PutU32(b + L::kRowPage, pg.number);
    Standin::PutU16(b + L::kRowFile, 1);
    Standin::PutU16(b + L::kRowSlot, slot);
    Standin::PutU32(b + L::kRowObjectId, t.table.objectId);
    PutLsn(b + L::kRowPrevPageLsn, pg.lsn);
    Standin::PutU16(b + L::kRowIndexId, pg.indexId);
    Standin::PutU16(b + L::kRowModifyOffset, at48);
    Standin::PutU16(b + L::kRowReplaced, at50);
    Standin::PutU16(b + L::kRowElementCount, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
        Standin::PutU16(b + L::kRowElementLengths + L::kSlotEntrySize * i, static_cast<uint16_t>(elements[i].size));
        if (elements[i].size) std::memcpy(b + at[i], elements[i].data, elements[i].size);
    }
    ManifestRecord rec;
    rec.typedRow = true;
    rec.rowId = {pg.number, 1, slot};
    rec.prevPageLsn = pg.lsn;
    Lsn lsn;
    if (!AddRecord(op, context, x.id, x.last, compensation ? L::kFlagCompensation : 0, body, rec, lsn)) return false;
    x.last = lsn;
    pg.lsn = lsn;
    mop.lsns.push_back(lsn);
    return true;
}

void Builder::RecordValues(const TableState& t, const RowValues* before, const RowValues* after, ManifestRowOp& mop) {
    mop.values.reserve(t.table.columns.size());
    for (size_t c = 0; c < t.table.columns.size(); ++c) {
        const Column& col = t.table.columns[c];
        if (col.dropped) continue;
        ManifestValue v;
        v.colid = col.colid;
        if (before) {
            v.hasBefore = true;
            v.before = ValueText(col.type, c < before->values.size() ? before->values[c] : Value());
        }
        if (after) {
            v.hasAfter = true;
            v.after = ValueText(col.type, after->values[c]);
        }
        mop.values.push_back(std::move(v));
    }
}

// The page and slot position of a new row in a clustered table: the last
// page whose first row's key is not above the row's, and the position
// behind the rows whose keys are not above it.
bool Builder::FindClusteredPlace(TableState& t, const RowValues& v, uint32_t& page, size_t& pos) {
    if (t.pages.empty()) {
        DataPage& pg = NewPage(t);
        t.pages.push_back(pg.number);
    }
    // A page the index leads to takes the keys from its index row's key on;
    // a page without one, from its first row's.
    size_t chosen = 0;
    for (size_t i = t.pages.size(); i-- > 0;) {
        const DataPage& pg = PageOf(t.pages[i]);
        const RowValues* low = pg.hasLow ? &pg.low : pg.owners.empty() ? nullptr : &pg.owners[0]->values;
        if (low && CompareKey(t.table, *low, v) <= 0) {
            chosen = i;
            break;
        }
    }
    const DataPage& pg = PageOf(t.pages[chosen]);
    size_t lo = 0, hi = pg.owners.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (CompareKey(t.table, pg.owners[mid]->values, v) <= 0) lo = mid + 1;
        else hi = mid;
    }
    page = pg.number;
    pos = lo;
    return true;
}

// A new page of the table linked behind `old` (and behind it in `order`),
// holding copies of old's rows from slot `first` on, also given in moved;
// the caller logs the move and takes the rows off the old page.
DataPage& Builder::SplitOff(TableState& t, DataPage& old, uint8_t type, std::vector<uint32_t>& order, size_t first,
                            std::vector<std::vector<uint8_t>>& moved, int indexId) {
    DataPage& fresh = NewPage(t, type, indexId);
    order.insert(std::find(order.begin(), order.end(), old.number) + 1, fresh.number);
    fresh.prev = old.number;
    fresh.next = old.next;
    if (old.next) PageOf(old.next).prev = fresh.number;
    old.next = fresh.number;
    for (size_t s = first; s < old.offsets.size(); ++s) {
        moved.emplace_back(old.Row(s), old.Row(s) + old.lengths[s]);
        PlaceBytes(fresh, s - first, true, moved.back());
    }
    return fresh;
}

// Where a split of a clustered page puts its first moved slot and the row
// it makes room for. The split lies nearest the middle of the rows where
// the row's page then has room for it; at the row's own place the row may
// stay behind the rows before it or be the new page's first. With no such
// split the row's neighbours on one side go: the row's page then holds
// only the other side's rows, and the next split leaves the row a page of
// its own (a row of up to 8,060 bytes always fits one).
static void ChooseSplit(const DataPage& pg, size_t pos, size_t need, bool grown, size_t& first, bool& toFresh) {
    const size_t count = pg.offsets.size();
    std::vector<size_t> before(count + 1, 0);  // bytes of slots [0, i), slot entries included
    for (size_t s = 0; s < count; ++s) before[s + 1] = before[s] + pg.lengths[s] + P::kSlotEntrySize;
    const size_t own = grown ? pg.lengths[pos] + P::kSlotEntrySize : 0;
    auto fits = [&](size_t f, bool fresh) {
        // Neither page may be left empty (a grown row is among the rows).
        const size_t oldRows = f + (!grown && !fresh ? 1 : 0);
        const size_t freshRows = count - f + (!grown && fresh ? 1 : 0);
        if (oldRows == 0 || freshRows == 0) return false;
        const size_t bytes = fresh ? before[count] - before[f] : before[f];
        return bytes - own + need <= P::kPageSpace;
    };
    for (size_t d = 0; d <= count; ++d)
        for (size_t f : {count / 2 - std::min(d, count / 2), count / 2 + d}) {
            if (f > count) continue;
            // The row goes where its key leads; at its own place, either way.
            const bool fresh = grown ? pos >= f : f <= pos;
            if (!grown && f == pos && fits(f, false)) {
                first = f;
                toFresh = false;
                return;
            }
            if (fits(f, fresh)) {
                first = f;
                toFresh = fresh;
                return;
            }
        }
    if (grown) {
        first = pos ? pos : 1;
        toFresh = pos != 0;
    } else {
        first = pos;
        toFresh = pos == count || before[pos] > before[count] - before[pos];
    }
}

// A page split: a clustered page's rows from the split point on move to a
// new page linked behind it, the point chosen so the row the split is for
// fits its page. The moved rows are logged as one INSERT_ROWS on the new
// page, then a DELETE_SPLIT on the old page names the first slot moved (at
// 48 the number of rows it removed).
bool Builder::SplitPage(Xact& x, TableState& t, DataPage& old, const SplitRow& incoming) {
    const size_t count = old.offsets.size();
    if (count < (incoming.grown ? 2u : 1u)) return Fail("a row of table " + t.table.name + " does not fit in a page");
    size_t first = count / 2;
    bool toFresh = false;
    ChooseSplit(old, incoming.pos, incoming.need, incoming.grown, first, toFresh);
    std::vector<std::vector<uint8_t>> moved;
    DataPage& fresh = SplitOff(t, old, P::kTypeData, t.pages, first, moved);
    for (size_t s = first; s < count; ++s) {
        fresh.owners[s - first] = old.owners[s];
        if (old.owners[s] == nullptr) continue;
        if (RowLayout::TypeOfStatus(moved[s - first][R::kStatusA]) == R::kTypeGhostData) {
            --old.ghosts;
            ++fresh.ghosts;
        }
    }
    ManifestRowOp split;
    split.line = m_line->number;
    split.table = t.table.name;
    split.objectId = t.table.objectId;
    split.op = "split";
    split.shape = "split";
    split.xact = x.id;
    split.before = {old.number, 1, static_cast<uint16_t>(first)};
    split.after = {fresh.number, 1, 0};
    if (!moved.empty() &&
        !RowRecordAll(x, L::kOpInsertRows, L::kContextClustered, false, t, fresh, 0, 0, 0, moved, split))
        return false;
    for (size_t s = count; s-- > first;) ClearSlot(old, s, true);
    if (first < count && !RowRecord(x, L::kOpDeleteSplit, L::kContextClustered, false, t, old,
                                    static_cast<uint16_t>(first), static_cast<uint16_t>(count - first), 0, {}, split))
        return false;
    Reslot(fresh);
    if (!m_unlogged && !moved.empty()) m_manifest.rowOps.push_back(split);
    if (toFresh && first == incoming.pos && !incoming.grown && incoming.key) {
        // The new row is the new page's first: the index leads to it.
        fresh.low = *incoming.key;
        fresh.hasLow = true;
    } else {
        for (LiveRow* r : fresh.owners)
            if (r) {
                fresh.low = r->values;
                fresh.hasLow = true;
                break;
            }
    }
    return !fresh.hasLow || AddIndexEntry(x, t, 0, old.number, fresh.number);
}

// A clustered row that grows past its page's free space: SQL Server splits
// the page until the row's page has room, and then changes the row in
// place.
bool Builder::MakeRoomToGrow(Xact& x, TableState& t, LiveRow& row, const RowValues& after) {
    if (!t.table.clustered || CompareKey(t.table, row.values, after) != 0) return true;
    const RowValues old = row.values;
    row.values = after;
    const size_t need = RowBytes(t, row, R::kTypePrimary).size() + P::kSlotEntrySize;
    row.values = old;
    if (need - P::kSlotEntrySize > R::kMaxRowSize) return true;  // refused by the update
    for (int round = 0; round < 3; ++round) {
        DataPage& pg = PageOf(row.rid.page);
        if (need <= pg.lengths[row.rid.slot] + P::kSlotEntrySize + pg.FreeCount()) return true;
        if (!SplitPage(x, t, pg, {row.rid.slot, need, true, nullptr})) return false;
    }
    return Fail("a row of table " + t.table.name + " does not fit in a split page");
}

// The index row of page `right`, new behind `left` on the level below
// `level`, goes into the index page of `left`'s row, behind it; a level
// with no page yet is a new root over both, whose page the table's
// sysindexes row names. A full index page splits first. Logged as the
// server logs index pages: INSERT_ROWS and DELETE_SPLIT with the
// INDEX_INTERIOR context.
bool Builder::AddIndexEntry(Xact& x, TableState& t, size_t level, uint32_t left, uint32_t right) {
    auto parent = t.parentOf.find(left);
    if (level < t.levels.size() && parent == t.parentOf.end()) {
        // The level's pages no longer lead to `left` (the table was
        // emptied): the index starts again from it.
        t.levels.resize(level);
        if (level == 0) t.parentOf.clear();
    }
    const RowValues& key = PageOf(right).low;
    ManifestRowOp ignored;
    if (level == t.levels.size()) {
        DataPage& root = NewPage(t, P::kTypeIndex);
        root.level = static_cast<uint8_t>(level);
        const std::vector<std::vector<uint8_t>> rows = {EncodeIndexRow(t.table, key, left, true),
                                                        EncodeIndexRow(t.table, key, right, false)};
        for (size_t s = 0; s < rows.size(); ++s)
            if (!PlaceBytes(root, s, true, rows[s])) return Fail("an index row of table " + t.table.name + " does not fit in a page");
        t.levels.push_back({root.number});
        t.parentOf[left] = t.parentOf[right] = root.number;
        t.root = root.number;
        if (!RowRecordAll(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, root, 0, 0, 0, rows, ignored))
            return false;
        if (m_unlogged) return true;
        // A system table's row is in sysindexes since the database was made.
        if (t.system && !SystemTable("sysindexes")) return false;
        auto si = SysRows("sysindexes", {{"id", std::to_string(t.table.objectId)}, {"indid", "1"}});
        return si.empty() || SysUpdate(x, "sysindexes", *si[0], {{"root", PageIdHex(root.number)}});
    }
    DataPage* pg = &PageOf(parent->second);
    const size_t child = R::kIndexFixedStart + KeyFixedLength(t.table);
    auto slotOf = [&](const DataPage& p) {
        for (size_t s = 0; s < p.offsets.size(); ++s)
            if (p.offsets[s] && Standin::GetU32(p.Row(s) + child) == left) return s;
        return p.offsets.size();
    };
    const std::vector<uint8_t> row = EncodeIndexRow(t.table, key, right, false);
    if (row.size() + P::kSlotEntrySize > pg->FreeCount()) {
        if (!SplitIndexPage(x, t, *pg)) return false;
        pg = &PageOf(t.parentOf.at(left));
    }
    const size_t slot = slotOf(*pg);
    if (slot == pg->offsets.size()) return Fail("the index of table " + t.table.name + " has no row for page " + std::to_string(left));
    if (!PlaceBytes(*pg, slot + 1, true, row)) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    t.parentOf[right] = pg->number;
    return RowRecord(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, *pg, static_cast<uint16_t>(slot + 1), 0,
                     0, {row}, ignored);
}

// The upper half of a full index page's rows move to a new page of its
// level linked behind it; the new page's index row goes a level up.
bool Builder::SplitIndexPage(Xact& x, TableState& t, DataPage& old) {
    const size_t count = old.offsets.size();
    if (count < 2) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    const size_t first = count / 2;
    const size_t child = R::kIndexFixedStart + KeyFixedLength(t.table);
    std::vector<std::vector<uint8_t>> moved;
    DataPage& fresh = SplitOff(t, old, P::kTypeIndex, t.levels.at(old.level), first, moved);
    fresh.level = old.level;
    for (const std::vector<uint8_t>& row : moved) t.parentOf[Standin::GetU32(row.data() + child)] = fresh.number;
    // The new page is reached from the key of its first row's child.
    fresh.low = PageOf(Standin::GetU32(moved.front().data() + child)).low;
    fresh.hasLow = true;
    ManifestRowOp ignored;
    if (!RowRecordAll(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, fresh, 0, 0, 0, moved, ignored))
        return false;
    for (size_t s = count; s-- > first;) ClearSlot(old, s, true);
    if (!RowRecord(x, L::kOpDeleteSplit, L::kContextIndexInterior, false, t, old, static_cast<uint16_t>(first),
                   static_cast<uint16_t>(count - first), 0, {}, ignored))
        return false;
    return AddIndexEntry(x, t, old.level + 1u, old.number, fresh.number);
}

bool Builder::InsertDataRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop,
                            const RowId* at) {
    std::vector<uint8_t> bytes = RowBytes(t, row, R::kTypePrimary);
    if (bytes.size() > R::kMaxRowSize)
        return Fail("a row of " + std::to_string(bytes.size()) + " bytes does not fit in a page");
    DataPage* pg = nullptr;
    size_t slot = 0;
    bool insertSlot = true;
    if (at) {
        // Back into the slot it had (a rollback of a delete).
        pg = &PageOf(at->page);
        slot = at->slot;
        insertSlot = !t.table.clustered ? false : pg->owners.size() <= slot || pg->owners[slot] != &row;
        if (!insertSlot && t.table.clustered) --pg->ghosts;
    } else if (t.table.clustered) {
        uint32_t number = 0;
        FindClusteredPlace(t, row.values, number, slot);
        pg = &PageOf(number);
        if (bytes.size() + P::kSlotEntrySize > pg->FreeCount()) {
            if (slot == pg->offsets.size() && number == t.pages.back()) {
                DataPage& next = NewPage(t);
                next.prev = pg->number;
                pg->next = next.number;
                t.pages.push_back(next.number);
                next.low = row.values;
                next.hasLow = true;
                if (!AddIndexEntry(x, t, 0, pg->number, next.number)) return false;
                pg = &next;
                slot = 0;
            } else {
                // A split, again on the row's new page until it fits.
                for (int round = 0; bytes.size() + P::kSlotEntrySize > pg->FreeCount(); ++round) {
                    if (round == 3) return Fail("a row of table " + t.table.name + " does not fit in a split page");
                    if (!SplitPage(x, t, *pg, {slot, bytes.size() + P::kSlotEntrySize, false, &row.values})) return false;
                    FindClusteredPlace(t, row.values, number, slot);
                    pg = &PageOf(number);
                }
            }
        }
    } else {
        if (!t.pages.empty()) pg = &PageOf(t.pages.back());
        if (!pg || bytes.size() + P::kSlotEntrySize > pg->FreeCount()) {
            pg = &NewPage(t);
            t.pages.push_back(pg->number);
        }
        slot = pg->offsets.size();
    }
    if (!PlaceBytes(*pg, slot, insertSlot, bytes)) return Fail("no room for the row on page " + std::to_string(pg->number));
    pg->owners[slot] = &row;
    // A slot put in the middle moves the later ones; one added at the end
    // (every heap insert) moves none.
    if (insertSlot && slot + 1 < pg->owners.size()) Reslot(*pg);
    else row.rid = {pg->number, 1, static_cast<uint16_t>(slot)};
    row.live = true;
    mop.after = row.rid;
    // The halves of an update logged as a delete and an insert carry the
    // update-pair flag (bit 0 of the u16 at 50).
    const uint16_t pair = mop.shape == "delete-insert" ? 1 : 0;
    return RowRecord(x, L::kOpInsertRows, RowContext(t), compensation, t, *pg, static_cast<uint16_t>(slot), 0, pair,
                     {bytes}, mop);
}

bool Builder::DeleteDataRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop) {
    DataPage& pg = PageOf(row.rid.page);
    const size_t slot = row.rid.slot;
    const std::vector<uint8_t> bytes(pg.Row(slot), pg.Row(slot) + pg.lengths[slot]);
    mop.before = row.home.page ? row.home : row.rid;
    row.live = false;
    const uint16_t pair = mop.shape == "delete-insert" ? 1 : 0;
    if (t.table.clustered && !compensation) {
        // The row stays on the page as a ghost record until cleanup.
        pg.bytes[pg.offsets[slot] + R::kStatusA] = static_cast<uint8_t>(
            (bytes[R::kStatusA] & ~R::kStatusTypeMask) | R::StatusOfType(R::kTypeGhostData));
        ++pg.ghosts;
        return RowRecord(x, L::kOpDeleteRows, L::kContextMarkAsGhost, compensation, t, pg, static_cast<uint16_t>(slot),
                         1, pair, {bytes}, mop);
    }
    ClearSlot(pg, slot, t.table.clustered);
    Reslot(pg);
    if (!RowRecord(x, L::kOpDeleteRows, RowContext(t), compensation, t, pg, static_cast<uint16_t>(slot), 1, pair,
                   {bytes}, mop))
        return false;
    if (row.home.page) {
        // A forwarded row: its stub goes too.
        DataPage& home = PageOf(row.home.page);
        const std::vector<uint8_t> stub(home.Row(row.home.slot), home.Row(row.home.slot) + home.lengths[row.home.slot]);
        ClearSlot(home, row.home.slot, false);
        if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, compensation, t, home, row.home.slot, 1, 0, {stub}, mop))
            return false;
        row.rid = row.home;
        row.home = RowId();
    }
    return true;
}

// A heap row that no longer fits its page moves to another page as a
// forwarded row; a forwarding stub with the new row id takes its slot.
// Logged as the delete of the old row, the insert of the forwarded row and
// the insert of the stub.
bool Builder::ForwardRow(Xact& x, TableState& t, LiveRow& row, const std::vector<uint8_t>& before,
                         const RowValues& after, bool compensation, ManifestRowOp& mop) {
    if (t.table.clustered) return Fail("the row of clustered table " + t.table.name + " does not fit its page");
    if (row.home.page) return Fail("the forwarded row does not fit its page: it would move again");
    const RowId home = row.rid;
    DataPage* target = nullptr;
    row.values = after;
    const std::vector<uint8_t> moved = RowBytes(t, row, R::kTypeForwarded);
    for (uint32_t n : t.pages) {
        DataPage& pg = PageOf(n);
        if (n != home.page && moved.size() + P::kSlotEntrySize <= pg.FreeCount()) target = &pg;
    }
    if (!target) {
        target = &NewPage(t);
        t.pages.push_back(target->number);
    }
    DataPage& hp = PageOf(home.page);
    ClearSlot(hp, home.slot, false);
    if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, compensation, t, hp, home.slot, 1, 0, {before}, mop))
        return false;
    const size_t slot = target->offsets.size();
    PlaceBytes(*target, slot, true, moved);
    target->owners[slot] = &row;
    row.rid = {target->number, 1, static_cast<uint16_t>(slot)};
    row.home = home;
    if (!RowRecord(x, L::kOpInsertRows, L::kContextHeap, compensation, t, *target, static_cast<uint16_t>(slot), 0, 0,
                   {moved}, mop))
        return false;
    std::vector<uint8_t> stub(R::kStubSize, 0);
    stub[R::kStatusA] = R::StatusOfType(R::kTypeForwardingStub);
    Standin::PutU32(&stub[R::kStubPage], row.rid.page);
    Standin::PutU16(&stub[R::kStubFile], row.rid.file);
    Standin::PutU16(&stub[R::kStubSlot], row.rid.slot);
    PlaceBytes(hp, home.slot, false, stub);
    mop.after = row.rid;
    return RowRecord(x, L::kOpInsertRows, L::kContextHeap, compensation, t, hp, home.slot, 0, 0, {stub}, mop);
}

// The rollback of a heap row's move behind a forwarding stub, the move's
// three records undone newest first: the stub leaves the row's home slot,
// the forwarded row leaves its page, and the row's earlier bytes go back
// into its home slot, which the row's row id names again.
bool Builder::UnforwardRow(Xact& x, TableState& t, LiveRow& row, const RowValues& before, ManifestRowOp& mop) {
    if (!row.home.page) return Fail("the row of table " + t.table.name + " is not forwarded");
    const RowId home = row.home;
    DataPage& hp = PageOf(home.page);
    const std::vector<uint8_t> stub(hp.Row(home.slot), hp.Row(home.slot) + hp.lengths[home.slot]);
    mop.before = home;
    ClearSlot(hp, home.slot, false);
    if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, true, t, hp, home.slot, 1, 0, {stub}, mop)) return false;
    DataPage& fp = PageOf(row.rid.page);
    const uint16_t slot = row.rid.slot;
    const std::vector<uint8_t> moved(fp.Row(slot), fp.Row(slot) + fp.lengths[slot]);
    ClearSlot(fp, slot, false);
    if (!RowRecord(x, L::kOpDeleteRows, L::kContextHeap, true, t, fp, slot, 1, 0, {moved}, mop)) return false;
    row.values = before;
    row.rid = home;
    row.home = RowId();
    const std::vector<uint8_t> bytes = RowBytes(t, row, R::kTypePrimary);
    if (!PlaceBytes(hp, home.slot, false, bytes))
        return Fail("no room for the row on page " + std::to_string(home.page) + " to come back to");
    hp.owners[home.slot] = &row;
    mop.after = home;
    return RowRecord(x, L::kOpInsertRows, L::kContextHeap, true, t, hp, home.slot, 0, 0, {bytes}, mop);
}

bool Builder::UpdateDataRow(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape,
                            bool compensation, ManifestRowOp& mop) {
    if (shape == "unforward") return UnforwardRow(x, t, row, after, mop);
    DataPage& pg = PageOf(row.rid.page);
    const size_t slot = row.rid.slot;
    const std::vector<uint8_t> before(pg.Row(slot), pg.Row(slot) + pg.lengths[slot]);
    mop.before = row.home.page ? row.home : row.rid;
    if (shape == "delete-insert") {
        if (!DeleteRow(x, t, row, compensation, mop)) return false;
        row.values = after;
        return InsertRow(x, t, row, compensation, mop);
    }
    const RowValues old = row.values;
    row.values = after;
    const std::vector<uint8_t> now = RowBytes(t, row, row.home.page ? R::kTypeForwarded : R::kTypePrimary);
    if (t.table.clustered && CompareKey(t.table, old, after) != 0) {
        row.values = old;
        return Fail("an update of the clustered key moves the row: use shape=delete-insert");
    }
    if (now.size() > before.size() + pg.FreeCount() || shape == "forward") {
        if (shape == "modify-columns" && t.table.clustered) {
            row.values = old;
            return Fail("the row of clustered table " + t.table.name + " does not fit its page");
        }
        mop.shape = "forward";
        row.values = old;
        return ForwardRow(x, t, row, before, after, compensation, mop);
    }
    // The change as byte ranges of the row: the bytes behind the common
    // prefix and before the common suffix.
    size_t p = 0;
    const size_t shortest = std::min(before.size(), now.size());
    while (p < shortest && before[p] == now[p]) ++p;
    size_t s = 0;
    while (s < shortest - p && before[before.size() - 1 - s] == now[now.size() - 1 - s]) ++s;
    if (p == before.size() && p == now.size()) {
        row.values = old;
        return Fail("the update changes no byte of the row");
    }
    std::vector<std::vector<uint8_t>> elements;
    std::vector<uint8_t> key;
    if (t.table.clustered) key = EncodeKeyRow(t.table, row.values);
    uint8_t op = L::kOpModifyRow;
    uint16_t at48 = static_cast<uint16_t>(p), at50 = static_cast<uint16_t>(before.size() - s - p);
    if (shape == "modify-row") {
        elements.emplace_back(before.begin() + static_cast<ptrdiff_t>(p), before.end() - static_cast<ptrdiff_t>(s));
        elements.emplace_back(now.begin() + static_cast<ptrdiff_t>(p), now.end() - static_cast<ptrdiff_t>(s));
        if (t.table.clustered) elements.push_back(key);
    } else {
        // Regions: runs of changed bytes where the two rows line up; the
        // last region runs to the end of the change, where a length change
        // shifts the rest.
        op = L::kOpModifyColumns;
        const size_t oldEnd = before.size() - s, newEnd = now.size() - s;
        const size_t common = std::min(oldEnd, newEnd);
        std::vector<std::pair<size_t, size_t>> runs;  // [start, end) in both rows
        for (size_t i = p; i < common;) {
            if (before[i] == now[i]) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < common && before[j] != now[j]) ++j;
            runs.emplace_back(i, j);
            i = j;
        }
        if (oldEnd != newEnd) {
            if (runs.empty()) runs.emplace_back(common, common);
            runs.back().second = SIZE_MAX;
        }
        std::vector<uint8_t> entries, lengths;
        std::vector<std::vector<uint8_t>> pairs;
        for (auto [a, e] : runs) {
            const size_t be = e == SIZE_MAX ? oldEnd : e, ae = e == SIZE_MAX ? newEnd : e;
            uint8_t entry[L::kRegionEntrySize];
            Standin::PutU16(entry + L::kRegionOffset, static_cast<uint16_t>(a));
            Standin::PutU16(entry + L::kRegionEnd, static_cast<uint16_t>(be));
            entries.insert(entries.end(), entry, entry + sizeof(entry));
            uint8_t len[2];
            Standin::PutU16(len, static_cast<uint16_t>(be - a));
            lengths.insert(lengths.end(), len, len + 2);
            pairs.emplace_back(before.begin() + static_cast<ptrdiff_t>(a), before.begin() + static_cast<ptrdiff_t>(be));
            pairs.emplace_back(now.begin() + static_cast<ptrdiff_t>(a), now.begin() + static_cast<ptrdiff_t>(ae));
        }
        elements = {entries, lengths, key};
        elements.insert(elements.end(), pairs.begin(), pairs.end());
        at48 = static_cast<uint16_t>(runs.front().first);
        at50 = 0;
    }
    PlaceBytes(pg, slot, false, now);
    mop.after = row.rid;
    return RowRecordAll(x, op, RowContext(t), compensation, t, pg, static_cast<uint16_t>(slot), at48, at50, elements,
                        mop);
}

// A data row's insert, delete and update with the rows of its table's
// nonclustered indexes: SQL Server writes the data row's record first and
// then each index's; a rollback undoes them in reverse order, the index
// rows first (where the row's place is known before it is put back).
bool Builder::InsertRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop,
                        const RowId* at) {
    if (!NcSetUp(t)) return false;
    if (t.nc.empty()) return InsertDataRow(x, t, row, compensation, mop, at);
    const bool indexFirst = compensation && (at || t.table.clustered);
    auto index = [&] {
        const NcEntry e = NcEntryOf(row);
        for (auto& [id, ix] : t.nc)
            if (!NcInsert(x, t, ix, e, compensation)) return false;
        return true;
    };
    if (indexFirst && !index()) return false;
    if (!InsertDataRow(x, t, row, compensation, mop, at)) return false;
    return indexFirst || index();
}

bool Builder::DeleteRow(Xact& x, TableState& t, LiveRow& row, bool compensation, ManifestRowOp& mop) {
    if (!NcSetUp(t)) return false;
    if (t.nc.empty()) return DeleteDataRow(x, t, row, compensation, mop);
    const NcEntry e = NcEntryOf(row);
    auto index = [&] {
        for (auto& [id, ix] : t.nc)
            if (!NcDelete(x, t, ix, e, compensation)) return false;
        return true;
    };
    if (compensation && !index()) return false;
    if (!DeleteDataRow(x, t, row, compensation, mop)) return false;
    return compensation || index();
}

// An update in place (or a heap row's move behind a forwarding stub, which
// keeps its RID in the indexes) changes an index's row only where the
// row's index bytes change: its old row is deleted and the new one
// inserted. An update as a delete and insert does both through the row.
bool Builder::UpdateRow(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape,
                        bool compensation, ManifestRowOp& mop) {
    if (shape != "delete-insert" && !MakeRoomToGrow(x, t, row, after)) return false;
    if (!NcSetUp(t)) return false;
    if (t.nc.empty() || shape == "delete-insert") return UpdateDataRow(x, t, row, after, shape, compensation, mop);
    const NcEntry before = NcEntryOf(row);
    if (!UpdateDataRow(x, t, row, after, shape, compensation, mop)) return false;
    const NcEntry now = NcEntryOf(row);
    for (auto& [id, ix] : t.nc) {
        if (NcCompare(t, ix, before, now) == 0 && NcRow(t, ix, before, true) == NcRow(t, ix, now, true)) continue;
        if (!NcDelete(x, t, ix, before, compensation) || !NcInsert(x, t, ix, now, compensation)) return false;
    }
    return true;
}

// The pages of the table's nonclustered indexes not set up yet: the rows
// the table holds when its index is first needed are those it held when
// the index was made, and go into its pages unlogged, as CREATE INDEX
// writes whole pages.
bool Builder::NcSetUp(TableState& t) {
    if (t.system) return true;
    for (const ManifestIndexDef& def : t.indexes) {
        if (def.indexId < 2 || t.nc.count(def.indexId)) continue;
        if (!PrepareTable(t)) return false;
        NcIndex& ix = t.nc[def.indexId];
        ix.id = def.indexId;
        ix.unique = def.unique;
        for (const std::string& name : def.columns) {
            const int c = t.table.FindColumn(name);
            if (c < 0) return Fail("index " + def.name + " names no column " + name);
            ix.keyColumns.push_back(static_cast<size_t>(c));
        }
        ix.leafColumns = ix.keyColumns;
        if (t.table.clustered)
            for (size_t k : t.table.key)
                if (std::find(ix.keyColumns.begin(), ix.keyColumns.end(), k) == ix.keyColumns.end())
                    ix.leafColumns.push_back(k);
        std::vector<NcEntry> existing;
        // (A row being inserted is listed before it has a page.)
        for (const LiveRow& r : t.rows)
            if (r.live && r.rid.page) existing.push_back(NcEntryOf(r));
        if (existing.empty()) continue;
        std::sort(existing.begin(), existing.end(),
                  [&](const NcEntry& a, const NcEntry& b) { return NcCompare(t, ix, a, b) < 0; });
        Xact none;
        const bool unlogged = m_unlogged;
        m_unlogged = true;
        bool ok = true;
        for (const NcEntry& e : existing) ok = ok && NcInsert(none, t, ix, e, false);
        m_unlogged = unlogged;
        if (!ok) return false;
    }
    return true;
}

NcEntry Builder::NcEntryOf(const LiveRow& row) const {
    NcEntry e;
    e.values = row.values;
    // A forwarded heap row keeps the RID of its forwarding stub.
    const RowId& rid = row.home.page ? row.home : row.rid;
    e.rid = {rid.page, rid.file, rid.slot};
    return e;
}

// Index order: the index key and the clustered key's other columns, then
// the uniqueifier, or on a heap the RID.
int Builder::NcCompare(const TableState& t, const NcIndex& ix, const NcEntry& a, const NcEntry& b) const {
    if (int c = CompareColumns(t.table, ix.leafColumns, a.values, b.values)) return c;
    if (t.table.clustered) {
        if (!t.table.HasUniqueifier()) return 0;
        return a.values.uniqueifier < b.values.uniqueifier ? -1 : a.values.uniqueifier > b.values.uniqueifier ? 1 : 0;
    }
    if (a.rid.page != b.rid.page) return a.rid.page < b.rid.page ? -1 : 1;
    return a.rid.slot < b.rid.slot ? -1 : a.rid.slot > b.rid.slot ? 1 : 0;
}

// A leaf row holds the row locator; a non-leaf row holds it only in a
// non-unique index (to tell repeated keys apart), and the child page.
std::vector<uint8_t> Builder::NcRow(const TableState& t, const NcIndex& ix, const NcEntry& e, bool leaf) const {
    const bool locator = leaf || !ix.unique;
    return EncodeNonclusteredRow(t.table, locator ? ix.leafColumns : ix.keyColumns,
                                 locator && t.table.HasUniqueifier(), e.values,
                                 locator && !t.table.clustered ? &e.rid : nullptr, leaf ? nullptr : &e.child);
}

DataPage& Builder::NewNcPage(TableState& t, const NcIndex& ix, uint8_t level) {
    DataPage& pg = NewPage(t, P::kTypeIndex, ix.id);
    pg.level = level;
    const bool locator = level == 0 || !ix.unique;
    pg.fixedLength = static_cast<uint16_t>(NonclusteredFixedLength(
        t.table, locator ? ix.leafColumns : ix.keyColumns, locator && !t.table.clustered, level > 0));
    return pg;
}

// The leaf an entry belongs on: the last whose first entry is not above
// it (the first leaf takes every lower one).
size_t Builder::NcLeafFor(const TableState& t, const NcIndex& ix, const NcEntry& e) const {
    for (size_t i = ix.leaves.size(); i-- > 1;) {
        auto low = ix.low.find(ix.leaves[i]);
        if (low != ix.low.end() && NcCompare(t, ix, low->second, e) <= 0) return i;
    }
    return 0;
}

// A leaf row goes in at its place in index order, logged as INSERT_ROWS of
// the INDEX_LEAF context; a full leaf splits first.
bool Builder::NcInsert(Xact& x, TableState& t, NcIndex& ix, const NcEntry& e, bool compensation) {
    if (ix.leaves.empty()) ix.leaves.push_back(NewNcPage(t, ix, 0).number);
    const std::vector<uint8_t> bytes = NcRow(t, ix, e, true);
    for (int round = 0; round < 3; ++round) {
        DataPage& pg = PageOf(ix.leaves[NcLeafFor(t, ix, e)]);
        std::vector<NcEntry>& list = ix.entries[pg.number];
        size_t lo = 0, hi = list.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (NcCompare(t, ix, list[mid], e) <= 0) lo = mid + 1;
            else hi = mid;
        }
        if (bytes.size() + P::kSlotEntrySize > pg.FreeCount()) {
            if (!NcSplit(x, t, ix, pg)) return false;
            continue;
        }
        PlaceBytes(pg, lo, true, bytes);
        list.insert(list.begin() + static_cast<ptrdiff_t>(lo), e);
        ManifestRowOp ignored;
        return RowRecord(x, L::kOpInsertRows, L::kContextIndexLeaf, compensation, t, pg, static_cast<uint16_t>(lo), 0,
                         0, {bytes}, ignored);
    }
    return Fail("an index row of table " + t.table.name + " does not fit in a page");
}

// The leaf row of a data row goes, logged as DELETE_ROWS of the
// INDEX_LEAF context.
bool Builder::NcDelete(Xact& x, TableState& t, NcIndex& ix, const NcEntry& e, bool compensation) {
    for (size_t i = 0; i < ix.leaves.size(); ++i) {
        std::vector<NcEntry>& list = ix.entries[ix.leaves[i]];
        for (size_t s = 0; s < list.size(); ++s) {
            if (NcCompare(t, ix, list[s], e) != 0) continue;
            DataPage& pg = PageOf(ix.leaves[i]);
            const std::vector<uint8_t> bytes(pg.Row(s), pg.Row(s) + pg.lengths[s]);
            ClearSlot(pg, s, true);
            list.erase(list.begin() + static_cast<ptrdiff_t>(s));
            ManifestRowOp ignored;
            return RowRecord(x, L::kOpDeleteRows, L::kContextIndexLeaf, compensation, t, pg, static_cast<uint16_t>(s),
                             1, 0, {bytes}, ignored);
        }
    }
    return Fail("index " + std::to_string(ix.id) + " of table " + t.table.name + " has no row for the row");
}

// The upper half of a full index page's rows move to a new page of its
// level linked behind it, logged as INSERT_ROWS on the new page and
// DELETE_SPLIT on the old (INDEX_LEAF or INDEX_INTERIOR); the new page's
// index row goes a level up.
bool Builder::NcSplit(Xact& x, TableState& t, NcIndex& ix, DataPage& old) {
    const size_t count = old.offsets.size();
    if (count < 2) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    const size_t first = count / 2;
    const uint8_t level = old.level;
    std::vector<uint32_t>& order = level == 0 ? ix.leaves : ix.levels.at(level - 1u);
    std::vector<std::vector<uint8_t>> moved;
    DataPage& fresh = SplitOff(t, old, P::kTypeIndex, order, first, moved, ix.id);
    fresh.level = level;
    fresh.fixedLength = old.fixedLength;
    std::vector<NcEntry>& from = ix.entries[old.number];
    std::vector<NcEntry>& to = ix.entries[fresh.number];
    to.assign(from.begin() + static_cast<ptrdiff_t>(first), from.end());
    from.resize(first);
    for (const NcEntry& e : to)
        if (level > 0) ix.parentOf[e.child] = fresh.number;
    ix.low[fresh.number] = to.front();
    const uint8_t context = level == 0 ? L::kContextIndexLeaf : L::kContextIndexInterior;
    ManifestRowOp ignored;
    if (!RowRecordAll(x, L::kOpInsertRows, context, false, t, fresh, 0, 0, 0, moved, ignored)) return false;
    for (size_t s = count; s-- > first;) ClearSlot(old, s, true);
    if (!RowRecord(x, L::kOpDeleteSplit, context, false, t, old, static_cast<uint16_t>(first),
                   static_cast<uint16_t>(count - first), 0, {}, ignored))
        return false;
    return NcAddUpper(x, t, ix, level + 1u, old.number, fresh.number);
}

// The index row of page `right`, new behind `left`, goes into the page of
// level `level` that holds left's, behind it; a level with no page yet is
// a new root over both, which the index's sysindexes row names. Each
// non-leaf row holds its child's first entry at the time.
bool Builder::NcAddUpper(Xact& x, TableState& t, NcIndex& ix, size_t level, uint32_t left, uint32_t right) {
    ManifestRowOp ignored;
    NcEntry high = ix.entries.at(right).front();
    high.child = right;
    if (level > ix.levels.size()) {
        NcEntry lowest = ix.entries.at(left).front();
        lowest.child = left;
        DataPage& root = NewNcPage(t, ix, static_cast<uint8_t>(level));
        const std::vector<std::vector<uint8_t>> rows = {NcRow(t, ix, lowest, false), NcRow(t, ix, high, false)};
        for (size_t s = 0; s < rows.size(); ++s)
            if (!PlaceBytes(root, s, true, rows[s]))
                return Fail("an index row of table " + t.table.name + " does not fit in a page");
        ix.entries[root.number] = {lowest, high};
        ix.levels.push_back({root.number});
        ix.parentOf[left] = ix.parentOf[right] = root.number;
        if (!RowRecordAll(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, root, 0, 0, 0, rows, ignored))
            return false;
        if (m_unlogged) return true;
        auto si = SysRows("sysindexes", {{"id", std::to_string(t.table.objectId)}, {"indid", std::to_string(ix.id)}});
        return si.empty() || SysUpdate(x, "sysindexes", *si[0], {{"root", PageIdHex(root.number)}});
    }
    const std::vector<uint8_t> row = NcRow(t, ix, high, false);
    DataPage* pg = &PageOf(ix.parentOf.at(left));
    if (row.size() + P::kSlotEntrySize > pg->FreeCount()) {
        if (!NcSplit(x, t, ix, *pg)) return false;
        pg = &PageOf(ix.parentOf.at(left));
    }
    std::vector<NcEntry>& list = ix.entries[pg->number];
    size_t slot = 0;
    while (slot < list.size() && list[slot].child != left) ++slot;
    if (slot == list.size())
        return Fail("index " + std::to_string(ix.id) + " of table " + t.table.name + " has no row for page " +
                    std::to_string(left));
    if (!PlaceBytes(*pg, slot + 1, true, row)) return Fail("an index row of table " + t.table.name + " does not fit in a page");
    list.insert(list.begin() + static_cast<ptrdiff_t>(slot + 1), high);
    ix.parentOf[right] = pg->number;
    return RowRecord(x, L::kOpInsertRows, L::kContextIndexInterior, false, t, *pg, static_cast<uint16_t>(slot + 1), 0,
                     0, {row}, ignored);
}

// A fragment row of `size` bytes, zeroed behind its header: the row type,
// its length, the stamp of the value it belongs to and its kind.
static std::vector<uint8_t> FragmentRow(uint8_t kind, uint64_t stamp, size_t size) {
    std::vector<uint8_t> f(size, 0);
    f[R::kStatusA] = R::StatusOfType(R::kTypeBlobFragment);
    Standin::PutU16(&f[R::kFragmentLength], static_cast<uint16_t>(f.size()));
    Standin::PutU32(&f[R::kFragmentStamp], static_cast<uint32_t>(stamp));
    Standin::PutU16(&f[R::kFragmentStamp + 4], static_cast<uint16_t>(stamp >> 32));
    f[R::kFragmentKind] = kind;
    return f;
}

// A fragment row on the table's text page, logged as an INSERT_ROWS of the
// text context.
bool Builder::PutFragment(Xact& x, TableState& t, const std::vector<uint8_t>& fragment, RowId& rid,
                          ManifestBlob& mb) {
    DataPage* pg = t.textPage ? &PageOf(t.textPage) : nullptr;
    if (!pg || fragment.size() + P::kSlotEntrySize > pg->FreeCount()) {
        pg = &NewPage(t, P::kTypeText);
        t.textPage = pg->number;
    }
    const size_t slot = pg->offsets.size();
    PlaceBytes(*pg, slot, true, fragment);
    rid = {pg->number, 1, static_cast<uint16_t>(slot)};
    ManifestRowOp scratch;
    if (!RowRecord(x, L::kOpInsertRows, L::kContextTextMix, false, t, *pg, static_cast<uint16_t>(slot), 0, 0,
                   {fragment}, scratch))
        return false;
    mb.lsns.push_back(scratch.lsns.back());
    return true;
}

// The manifest entry of the BLOB value whose first fragment (the root, or
// an in-row root's first child) is `first`.
ManifestBlob* Builder::BlobOf(const TableState& t, const RowId& first) {
    for (size_t i = m_manifest.blobs.size(); i-- > 0;) {
        ManifestBlob& mb = m_manifest.blobs[i];
        if (mb.table == t.table.name && !mb.fragments.empty() && mb.fragments.front().rid == first) return &mb;
    }
    return nullptr;
}

// PFS changes of text pages, as MODIFY_ROW records of the PFS pages: a
// page given back (its byte cleared) or, undoing that, allocated again
// (its byte as it was), the latter a compensation record, as is a page
// given back by a rollback.
bool Builder::PfsRecords(Xact& x, std::vector<std::pair<uint32_t, uint8_t>> pages, bool allocate,
                         bool compensation) {
    for (const ReleasedRun& run : ReleasedRuns(std::move(pages))) {
        std::vector<uint8_t> body = ReleaseRecordBody(run, Lsn());
        if (allocate) {
            // The two elements (before, after) trade places.
            const size_t n = run.before.size();
            const size_t first = RoundUp(L::kRowElementLengths + 2 * L::kSlotEntrySize, 4) - L::kRecBody;
            const size_t second = RoundUp(first + L::kRecBody + n, 4) - L::kRecBody;
            std::swap_ranges(body.begin() + static_cast<ptrdiff_t>(first),
                             body.begin() + static_cast<ptrdiff_t>(first + n),
                             body.begin() + static_cast<ptrdiff_t>(second));
        }
        ManifestRecord rec;
        rec.rowId = {run.pfsPage, 1, 0};
        Lsn lsn;
        if (!AddRecord(L::kOpModifyRow, L::kContextPfs, x.id, x.last,
                       allocate || compensation ? L::kFlagCompensation : 0, body, rec, lsn))
            return false;
        x.last = lsn;
    }
    return true;
}

// A deleted row's BLOB values go with it, as SQL Server deallocates them
// in the deleting transaction: each value's fragments, its root first and
// then the root's children in link order, are DELETE_ROWS of the text
// context carrying the whole fragment (where a log reader finds the value
// again once the pages no longer hold it); a text page left without
// fragments is given back, its PFS byte cleared. A rollback that takes
// away the values its row operation wrote does the same in compensation
// records.
bool Builder::DeleteBlobs(Xact& x, TableState& t, LiveRow& row, UndoStep& undo, bool compensation) {
    std::set<uint32_t> touched;
    for (const auto& [column, ref] : row.blobRefs)
        if (!DeleteBlob(x, t, row, ref, compensation, undo, touched)) return false;
    return FreeTextPages(x, t, touched, compensation, undo);
}

// The fragments of one value (its text pointer or in-row root `ref`) off
// their text pages; `undo` keeps them and `touched` their pages.
bool Builder::DeleteBlob(Xact& x, TableState& t, const LiveRow& row, const std::vector<uint8_t>& ref,
                         bool compensation, UndoStep& undo, std::set<uint32_t>& touched) {
    std::vector<RowId> rids;
    auto fragment = [&](const RowId& rid) -> const DataPage* {
        auto it = m_rowPages.find(rid.page);
        if (it == m_rowPages.end() || it->second.type != P::kTypeText || rid.slot >= it->second.offsets.size() ||
            !it->second.offsets[rid.slot])
            return nullptr;
        return &it->second;
    };
    if (!ref.empty() && ref[0] == R::kInRowRootMarker) {
        for (size_t at = R::kInRowRootHeader; at + R::kShortLinkSize <= ref.size(); at += R::kShortLinkSize)
            rids.push_back({Standin::GetU32(&ref[at + R::kShortLinkPage]), Standin::GetU16(&ref[at + R::kShortLinkFile]),
                            Standin::GetU16(&ref[at + R::kShortLinkSlot])});
    } else if (ref.size() >= R::kTextPointerSize) {
        const RowId root{Standin::GetU32(&ref[R::kTextPointerPage]), Standin::GetU16(&ref[R::kTextPointerFile]),
                         Standin::GetU16(&ref[R::kTextPointerSlot])};
        rids.push_back(root);
        const DataPage* pg = fragment(root);
        if (pg && pg->Row(root.slot)[R::kFragmentKind] == R::kFragmentLargeRoot) {
            const uint8_t* f = pg->Row(root.slot);
            for (unsigned i = 0; i < f[R::kRootLinkCount]; ++i) {
                const uint8_t* l = f + R::kLargeRootLinks + i * R::kLongLinkSize;
                rids.push_back({Standin::GetU32(l + R::kLongLinkPage), Standin::GetU16(l + R::kLongLinkFile),
                                Standin::GetU16(l + R::kLongLinkSlot)});
            }
        }
    }
    ManifestBlob* mb = rids.empty() ? nullptr : BlobOf(t, rids.front());
    for (const RowId& rid : rids) {
        if (!fragment(rid))
            return Fail("row " + row.label + " of table " + t.table.name + " has no text fragment at " + RowIdText(rid));
        DataPage& pg = PageOf(rid.page);
        std::vector<uint8_t> bytes(pg.Row(rid.slot), pg.Row(rid.slot) + pg.lengths[rid.slot]);
        ClearSlot(pg, rid.slot, false);
        ManifestRowOp scratch;
        if (!RowRecord(x, L::kOpDeleteRows, L::kContextTextMix, compensation, t, pg, rid.slot, 1, 0, {bytes}, scratch))
            return false;
        if (mb && !scratch.lsns.empty()) mb->deletes.push_back(scratch.lsns.back());
        undo.fragments.emplace_back(rid, std::move(bytes));
        touched.insert(rid.page);
    }
    if (mb) mb->gone = true;
    return true;
}

// The text pages of `touched` that hold no fragment any more are given
// back, their PFS bytes kept in `undo`.
bool Builder::FreeTextPages(Xact& x, TableState& t, const std::set<uint32_t>& touched, bool compensation,
                            UndoStep& undo) {
    const size_t before = undo.emptied.size();
    for (uint32_t number : touched) {
        DataPage& pg = PageOf(number);
        if (std::any_of(pg.offsets.begin(), pg.offsets.end(), [](uint16_t o) { return o != 0; })) continue;
        undo.emptied.emplace_back(number, PfsByte(pg));
        pg.released = true;
        if (t.textPage == number) t.textPage = 0;
    }
    if (undo.emptied.size() == before) return true;
    return PfsRecords(x, {undo.emptied.begin() + static_cast<ptrdiff_t>(before), undo.emptied.end()}, false,
                      compensation);
}

// The rollback of a row's delete puts its BLOB fragments back first, in
// the reverse order of their deletes: the emptied text pages allocated
// again, then each fragment in its slot, as compensation records.
bool Builder::RestoreBlobs(Xact& x, TableState& t, const UndoStep& undo) {
    if (!undo.emptied.empty() && !PfsRecords(x, undo.emptied, true)) return false;
    for (const auto& [number, pfs] : undo.emptied) PageOf(number).released = false;
    for (size_t i = undo.fragments.size(); i-- > 0;) {
        const auto& [rid, bytes] = undo.fragments[i];
        DataPage& pg = PageOf(rid.page);
        if (!PlaceBytes(pg, rid.slot, false, bytes)) return Fail("no room to put back the text fragment at " + RowIdText(rid));
        ManifestRowOp scratch;
        if (!RowRecord(x, L::kOpInsertRows, L::kContextTextMix, true, t, pg, rid.slot, 0, 0, {bytes}, scratch))
            return false;
        if (ManifestBlob* mb = BlobOf(t, rid)) mb->gone = false;
    }
    return true;
}

// Writes a BLOB value's fragments and gives the bytes the row keeps: a text
// pointer to a small root holding the data, or to a large root linking
// data fragments; with text in row, an in-row root linking them.
bool Builder::WriteBlob(Xact& x, TableState& t, LiveRow& row, size_t column, const std::vector<uint8_t>& data,
                        std::vector<uint8_t>& ref) {
    ManifestBlob mb;
    mb.line = m_line->number;
    mb.table = t.table.name;
    mb.column = t.table.columns[column].name;
    mb.row = row.label;
    mb.bytes = static_cast<uint32_t>(data.size());
    const bool inRowRoot = t.table.textInRow != 0;
    const uint64_t stamp = inRowRoot ? 0 : ++m_timestamp & 0xFFFFFFFFFFFFull;
    mb.stamp = stamp;
    mb.form = inRowRoot ? "inrow-root" : "pointer";
    const size_t chunk = std::min<size_t>(t.table.textFragment, R::kMaxFragmentData);
    const size_t pieces = data.empty() ? 1 : (data.size() + chunk - 1) / chunk;
    const size_t maxLinks = inRowRoot ? (t.table.textInRow - R::kInRowRootHeader) / R::kShortLinkSize
                                      : (R::kMaxRowSize - R::kLargeRootLinks) / R::kLongLinkSize;
    if (pieces > maxLinks || pieces > 255)
        return Fail("a value of " + std::to_string(data.size()) + " bytes needs more fragments than its root links");
    std::vector<RowId> children;
    std::vector<uint32_t> ends;
    if (!inRowRoot && pieces == 1) {
        std::vector<uint8_t> f = FragmentRow(R::kFragmentSmallRoot, stamp, R::kSmallRootData + data.size());
        Standin::PutU16(&f[R::kSmallRootLength], static_cast<uint16_t>(data.size()));
        if (!data.empty()) std::memcpy(&f[R::kSmallRootData], data.data(), data.size());
        RowId rid;
        if (!PutFragment(x, t, f, rid, mb)) return false;
        mb.root = rid;
        mb.fragments.push_back({rid, R::kFragmentSmallRoot, static_cast<uint16_t>(f.size()), mb.bytes});
    } else {
        std::vector<ManifestFragment> dataFragments;
        for (size_t i = 0; i < pieces; ++i) {
            const size_t from = i * chunk, n = std::min(chunk, data.size() - from);
            std::vector<uint8_t> f = FragmentRow(R::kFragmentData, stamp, R::kDataStart + n);
            if (n) std::memcpy(&f[R::kDataStart], data.data() + from, n);
            RowId rid;
            if (!PutFragment(x, t, f, rid, mb)) return false;
            children.push_back(rid);
            ends.push_back(static_cast<uint32_t>(from + n));
            dataFragments.push_back({rid, R::kFragmentData, static_cast<uint16_t>(f.size()), static_cast<uint32_t>(n)});
        }
        if (inRowRoot) {
            ref.assign(R::kInRowRootHeader + pieces * R::kShortLinkSize, 0);
            ref[0] = R::kInRowRootMarker;
            for (size_t i = 0; i < pieces; ++i) {
                uint8_t* l = &ref[R::kInRowRootHeader + i * R::kShortLinkSize];
                Standin::PutU32(l + R::kLinkEnd, ends[i]);
                Standin::PutU32(l + R::kShortLinkPage, children[i].page);
                Standin::PutU16(l + R::kShortLinkFile, children[i].file);
                Standin::PutU16(l + R::kShortLinkSlot, children[i].slot);
            }
            mb.fragments = dataFragments;
            m_manifest.blobs.push_back(std::move(mb));
            return true;
        }
        std::vector<uint8_t> f = FragmentRow(R::kFragmentLargeRoot, stamp, R::kLargeRootLinks + pieces * R::kLongLinkSize);
        f[R::kRootLinkCount] = static_cast<uint8_t>(pieces);
        for (size_t i = 0; i < pieces; ++i) {
            uint8_t* l = &f[R::kLargeRootLinks + i * R::kLongLinkSize];
            Standin::PutU32(l + R::kLinkEnd, ends[i]);
            Standin::PutU32(l + R::kLongLinkPage, children[i].page);
            Standin::PutU16(l + R::kLongLinkFile, children[i].file);
            Standin::PutU16(l + R::kLongLinkSlot, children[i].slot);
        }
        RowId rid;
        if (!PutFragment(x, t, f, rid, mb)) return false;
        mb.root = rid;
        mb.fragments.push_back({rid, R::kFragmentLargeRoot, static_cast<uint16_t>(f.size()), mb.bytes});
        mb.fragments.insert(mb.fragments.end(), dataFragments.begin(), dataFragments.end());
    }
    ref.assign(R::kTextPointerSize, 0);
    Standin::PutU32(&ref[R::kTextPointerStamp], static_cast<uint32_t>(stamp));
    Standin::PutU16(&ref[R::kTextPointerStamp + 4], static_cast<uint16_t>(stamp >> 32));
    Standin::PutU32(&ref[R::kTextPointerPage], mb.root.page);
    Standin::PutU16(&ref[R::kTextPointerFile], mb.root.file);
    Standin::PutU16(&ref[R::kTextPointerSlot], mb.root.slot);
    m_manifest.blobs.push_back(std::move(mb));
    return true;
}

// The BLOB values of a row that an insert or update writes: kept in the
// row when text in row allows, else in fragments; unchanged values keep
// their fragments.
bool Builder::StoreBlobs(Xact& x, TableState& t, LiveRow& row, const RowValues& values, const RowValues* old) {
    for (size_t c = 0; c < t.table.columns.size(); ++c) {
        const Column& col = t.table.columns[c];
        if (!IsBlobType(col.type.xtype) || col.dropped) continue;
        const Value& v = values.values[c];
        if (v.null || (t.table.textInRow && v.bytes.size() <= t.table.textInRow)) {
            row.blobRefs.erase(c);
            continue;
        }
        if (old && old->values[c] == v && row.blobRefs.count(c)) continue;
        std::vector<uint8_t> ref;
        if (!WriteBlob(x, t, row, c, std::vector<uint8_t>(v.bytes), ref)) return false;
        row.blobRefs[c] = ref;
    }
    return true;
}

// One fragment of a value changed in place, as a record of the text
// context: put in a slot (INSERT_ROWS; a new fragment takes a slot on the
// table's text page), taken off it (DELETE_ROWS carrying its bytes) or
// rewritten there (MODIFY_ROW of the bytes behind the common prefix; when
// the length changes the change runs to the fragment's end, so that the
// image after it, written at its offset, leaves the whole fragment).
bool Builder::ChangeFragment(Xact& x, TableState& t, FragmentChange& change, bool compensation, ManifestBlob& mb,
                             std::set<uint32_t>& touched) {
    if (change.before.empty() && change.rid.page == 0) {
        const size_t inserts = mb.lsns.size();
        if (!PutFragment(x, t, change.after, change.rid, mb)) return false;
        if (mb.lsns.size() > inserts) mb.rewrites.push_back(mb.lsns.back());
        touched.insert(change.rid.page);
        return true;
    }
    auto it = m_rowPages.find(change.rid.page);
    if (it == m_rowPages.end() || it->second.type != P::kTypeText || change.rid.slot >= it->second.offsets.size())
        return Fail("no text page holds the fragment at " + RowIdText(change.rid));
    DataPage& pg = it->second;
    const uint16_t slot = change.rid.slot;
    ManifestRowOp scratch;
    if (change.before.empty()) {
        if (!PlaceBytes(pg, slot, false, change.after))
            return Fail("no room to put back the text fragment at " + RowIdText(change.rid));
        if (!RowRecord(x, L::kOpInsertRows, L::kContextTextMix, compensation, t, pg, slot, 0, 0, {change.after}, scratch))
            return false;
    } else if (change.after.empty()) {
        ClearSlot(pg, slot, false);
        if (!RowRecord(x, L::kOpDeleteRows, L::kContextTextMix, compensation, t, pg, slot, 1, 0, {change.before}, scratch))
            return false;
    } else {
        const std::vector<uint8_t>& b = change.before;
        const std::vector<uint8_t>& a = change.after;
        size_t p = 0, s = 0;
        const size_t shortest = std::min(b.size(), a.size());
        while (p < shortest && b[p] == a[p]) ++p;
        if (b.size() == a.size())
            while (s < shortest - p && b[b.size() - 1 - s] == a[a.size() - 1 - s]) ++s;
        if (!PlaceBytes(pg, slot, false, a))
            return Fail("the text fragment at " + RowIdText(change.rid) + " does not fit its page");
        const std::vector<std::vector<uint8_t>> elements = {
            std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(p), b.end() - static_cast<ptrdiff_t>(s)),
            std::vector<uint8_t>(a.begin() + static_cast<ptrdiff_t>(p), a.end() - static_cast<ptrdiff_t>(s))};
        if (!RowRecordAll(x, L::kOpModifyRow, L::kContextTextMix, compensation, t, pg, slot, static_cast<uint16_t>(p),
                          static_cast<uint16_t>(b.size() - s - p), elements, scratch))
            return false;
    }
    touched.insert(change.rid.page);
    if (!scratch.lsns.empty()) mb.rewrites.push_back(scratch.lsns.back());
    return true;
}

// WRITETEXT and UPDATETEXT change a value kept behind a text pointer in
// place, as SQL Server does: the data row and its text pointer (the stamp
// with it) stay as they are, and only the text pages are logged. The
// change deletes `remove` bytes at `at` and puts `insert` there. The data
// fragments it touches (every one for a WRITETEXT, `whole`) are rewritten
// in their slots with the bytes of the changed stretch, cut as an insert
// cuts a value; more bytes take new fragments on the table's text page,
// fewer leave fragments that are taken off their pages after the root no
// longer links them. Fragments before and behind the change keep their
// bytes; the root's links to those behind it take their new end offsets.
// The records: the data fragments in value order, the root's MODIFY_ROW,
// the deletes, then the PFS bytes of text pages left empty. A small root
// holds the data itself and is rewritten whole while the value fits one
// fragment and its page; else it becomes a large root in its slot. The
// row's value is the changed one.
bool Builder::LoggedText(Xact& x, TableState& t, LiveRow& row, size_t column, size_t at, size_t remove,
                         const std::vector<uint8_t>& insert, bool whole) {
    auto ref = row.blobRefs.find(column);
    if (ref == row.blobRefs.end() || ref->second.size() != R::kTextPointerSize ||
        Standin::GetU16(ref->second.data()) != 0)
        return Fail("the value of row " + row.label + " is not behind a text pointer");
    const std::vector<uint8_t>& ptr = ref->second;
    const RowId root{Standin::GetU32(&ptr[R::kTextPointerPage]), Standin::GetU16(&ptr[R::kTextPointerFile]),
                     Standin::GetU16(&ptr[R::kTextPointerSlot])};
    const uint64_t stamp = Standin::GetU32(&ptr[R::kTextPointerStamp]) |
                           static_cast<uint64_t>(Standin::GetU16(&ptr[R::kTextPointerStamp + 4])) << 32;
    auto bytesAt = [&](const RowId& rid, std::vector<uint8_t>& out) {
        auto it = m_rowPages.find(rid.page);
        if (it == m_rowPages.end() || it->second.type != P::kTypeText || rid.slot >= it->second.offsets.size() ||
            !it->second.offsets[rid.slot])
            return Fail("row " + row.label + " of table " + t.table.name + " has no text fragment at " + RowIdText(rid));
        out.assign(it->second.Row(rid.slot), it->second.Row(rid.slot) + it->second.lengths[rid.slot]);
        return true;
    };
    std::vector<uint8_t> rootBytes;
    if (!bytesAt(root, rootBytes)) return false;
    // The value's data fragments in value order and the bytes they hold.
    struct Held {
        RowId rid;
        std::vector<uint8_t> bytes;
        size_t start = 0, end = 0;
    };
    std::vector<Held> old;
    std::vector<uint8_t> value;
    const uint8_t kind = rootBytes[R::kFragmentKind];
    if (kind == R::kFragmentLargeRoot) {
        for (unsigned i = 0; i < rootBytes[R::kRootLinkCount]; ++i) {
            const uint8_t* l = &rootBytes[R::kLargeRootLinks + i * R::kLongLinkSize];
            Held h;
            h.rid = {Standin::GetU32(l + R::kLongLinkPage), Standin::GetU16(l + R::kLongLinkFile),
                     Standin::GetU16(l + R::kLongLinkSlot)};
            if (!bytesAt(h.rid, h.bytes)) return false;
            h.start = value.size();
            value.insert(value.end(), h.bytes.begin() + R::kDataStart, h.bytes.end());
            h.end = value.size();
            old.push_back(std::move(h));
        }
    } else if (kind == R::kFragmentSmallRoot) {
        const size_t n = Standin::GetU16(&rootBytes[R::kSmallRootLength]);
        value.assign(rootBytes.begin() + R::kSmallRootData, rootBytes.begin() + R::kSmallRootData + n);
    } else {
        return Fail("the text root of row " + row.label + " is of kind " + std::to_string(kind));
    }
    if (at > value.size() || remove > value.size() - at) return Fail("the change lies outside the value");
    std::vector<uint8_t> now(value.begin(), value.begin() + static_cast<ptrdiff_t>(at));
    now.insert(now.end(), insert.begin(), insert.end());
    now.insert(now.end(), value.begin() + static_cast<ptrdiff_t>(at + remove), value.end());

    UndoStep undo;
    undo.table = &t;
    undo.row = &row;
    undo.op = "text";
    undo.before = row.values;
    undo.textColumn = column;
    ManifestBlob scratch;
    ManifestBlob* mb = BlobOf(t, root);
    if (!mb) mb = &scratch;
    undo.textFragments = mb->fragments;
    std::set<uint32_t> touched;
    std::vector<ManifestFragment> fragments;  // the data fragments as they will be, in value order
    std::vector<RowId> doomed;                // those taken off their pages
    std::vector<uint8_t> newRoot;
    const size_t chunk = std::min<size_t>(t.table.textFragment, R::kMaxFragmentData);
    const DataPage& rootPage = PageOf(root.page);
    if (kind == R::kFragmentSmallRoot && now.size() <= chunk &&
        R::kSmallRootData + now.size() <= rootBytes.size() + rootPage.FreeCount()) {
        newRoot = FragmentRow(R::kFragmentSmallRoot, stamp, R::kSmallRootData + now.size());
        Standin::PutU16(&newRoot[R::kSmallRootLength], static_cast<uint16_t>(now.size()));
        if (!now.empty()) std::memcpy(&newRoot[R::kSmallRootData], now.data(), now.size());
    } else {
        // The fragments the change touches, old[a0, a1): those holding a
        // deleted byte, or the one an insert falls inside; an insert at a
        // fragment's edge touches none.
        size_t a0 = 0, a1 = 0;
        if (whole || kind == R::kFragmentSmallRoot) {
            a1 = old.size();
        } else {
            a0 = old.size();
            for (size_t i = 0; i < old.size(); ++i) {
                const bool touches = remove ? old[i].start < at + remove && old[i].end > at
                                            : old[i].start < at && at < old[i].end;
                if (!touches) continue;
                a0 = std::min(a0, i);
                a1 = i + 1;
            }
            if (a1 == 0) {
                a0 = 0;
                while (a0 < old.size() && old[a0].end <= at) ++a0;
                a1 = a0;
            }
        }
        // The stretch that replaces them, from its first byte in the value.
        const size_t base = kind == R::kFragmentSmallRoot ? 0 : a0 < a1 ? old[a0].start : at;
        std::vector<uint8_t> stretch;
        if (kind == R::kFragmentSmallRoot || whole) {
            stretch = now;
        } else {
            stretch.assign(value.begin() + static_cast<ptrdiff_t>(base), value.begin() + static_cast<ptrdiff_t>(at));
            stretch.insert(stretch.end(), insert.begin(), insert.end());
            if (a0 < a1)
                stretch.insert(stretch.end(), value.begin() + static_cast<ptrdiff_t>(at + remove),
                               value.begin() + static_cast<ptrdiff_t>(old[a1 - 1].end));
        }
        std::vector<std::pair<uint32_t, RowId>> links;  // (end offset, fragment)
        for (size_t i = 0; i < a0; ++i) {
            links.emplace_back(static_cast<uint32_t>(old[i].end), old[i].rid);
            fragments.push_back({old[i].rid, R::kFragmentData, static_cast<uint16_t>(old[i].bytes.size()),
                                 static_cast<uint32_t>(old[i].end - old[i].start)});
        }
        const size_t pieces = (stretch.size() + chunk - 1) / chunk;
        for (size_t k = 0; k < pieces; ++k) {
            const size_t from = k * chunk, n = std::min(chunk, stretch.size() - from);
            FragmentChange change;
            change.after = FragmentRow(R::kFragmentData, stamp, R::kDataStart + n);
            std::memcpy(&change.after[R::kDataStart], stretch.data() + from, n);
            if (a0 + k < a1) {
                const Held& h = old[a0 + k];
                if (change.after.size() <= h.bytes.size() + PageOf(h.rid.page).FreeCount()) {
                    change.rid = h.rid;
                    change.before = h.bytes;
                } else {
                    doomed.push_back(h.rid);
                }
            }
            if (change.before != change.after) {
                if (!ChangeFragment(x, t, change, false, *mb, touched)) return false;
                undo.textChanges.push_back(change);
            }
            links.emplace_back(static_cast<uint32_t>(base + from + n), change.rid);
            fragments.push_back({change.rid, R::kFragmentData, static_cast<uint16_t>(change.after.size()),
                                 static_cast<uint32_t>(n)});
        }
        for (size_t i = a0 + pieces; i < a1; ++i) doomed.push_back(old[i].rid);
        for (size_t i = a1; i < old.size(); ++i) {
            links.emplace_back(static_cast<uint32_t>(old[i].end + insert.size() - remove), old[i].rid);
            fragments.push_back({old[i].rid, R::kFragmentData, static_cast<uint16_t>(old[i].bytes.size()),
                                 static_cast<uint32_t>(old[i].end - old[i].start)});
        }
        if (links.size() > std::min<size_t>((R::kMaxRowSize - R::kLargeRootLinks) / R::kLongLinkSize, 255))
            return Fail("a value of " + std::to_string(now.size()) + " bytes needs more fragments than its root links");
        newRoot = FragmentRow(R::kFragmentLargeRoot, stamp, R::kLargeRootLinks + links.size() * R::kLongLinkSize);
        newRoot[R::kRootLinkCount] = static_cast<uint8_t>(links.size());
        for (size_t i = 0; i < links.size(); ++i) {
            uint8_t* l = &newRoot[R::kLargeRootLinks + i * R::kLongLinkSize];
            Standin::PutU32(l + R::kLinkEnd, links[i].first);
            Standin::PutU32(l + R::kLongLinkPage, links[i].second.page);
            Standin::PutU16(l + R::kLongLinkFile, links[i].second.file);
            Standin::PutU16(l + R::kLongLinkSlot, links[i].second.slot);
        }
    }
    if (newRoot != rootBytes) {
        if (newRoot.size() > rootBytes.size() + PageOf(root.page).FreeCount())
            return Fail("the text root of row " + row.label + " of table " + t.table.name + " does not fit its page");
        FragmentChange change{root, rootBytes, newRoot};
        if (!ChangeFragment(x, t, change, false, *mb, touched)) return false;
        undo.textChanges.push_back(std::move(change));
    }
    for (const RowId& rid : doomed) {
        FragmentChange change;
        change.rid = rid;
        if (!bytesAt(rid, change.before) || !ChangeFragment(x, t, change, false, *mb, touched)) return false;
        undo.textChanges.push_back(std::move(change));
    }
    if (!FreeTextPages(x, t, touched, false, undo)) return false;
    mb->bytes = static_cast<uint32_t>(now.size());
    mb->fragments = {{root, newRoot[R::kFragmentKind], static_cast<uint16_t>(newRoot.size()), mb->bytes}};
    mb->fragments.insert(mb->fragments.end(), fragments.begin(), fragments.end());
    row.values.values[column].null = false;
    row.values.values[column].bytes = now;
    x.undo.push_back(std::move(undo));
    return true;
}

// The rollback of a WRITETEXT or UPDATETEXT: the text pages it left empty
// allocated again, then each change of a fragment undone, newest first, in
// compensation records (the old bytes back in their slots, the fragments
// it put in taken off), then the text pages that leaves empty given back.
bool Builder::UndoText(Xact& x, TableState& t, LiveRow& row, const UndoStep& u) {
    const std::vector<uint8_t>& ptr = row.blobRefs.at(u.textColumn);
    const RowId root{Standin::GetU32(&ptr[R::kTextPointerPage]), Standin::GetU16(&ptr[R::kTextPointerFile]),
                     Standin::GetU16(&ptr[R::kTextPointerSlot])};
    ManifestBlob scratch;
    ManifestBlob* mb = BlobOf(t, root);
    if (!mb) mb = &scratch;
    if (!u.emptied.empty() && !PfsRecords(x, u.emptied, true)) return false;
    for (const auto& [number, pfs] : u.emptied) PageOf(number).released = false;
    std::set<uint32_t> touched;
    for (size_t i = u.textChanges.size(); i-- > 0;) {
        FragmentChange back{u.textChanges[i].rid, u.textChanges[i].after, u.textChanges[i].before};
        if (!ChangeFragment(x, t, back, true, *mb, touched)) return false;
    }
    UndoStep gone;
    if (!FreeTextPages(x, t, touched, true, gone)) return false;
    row.values = u.before;
    mb->fragments = u.textFragments;
    mb->bytes = static_cast<uint32_t>(row.values.values[u.textColumn].bytes.size());
    return true;
}

// row writetext T TABLE ROW COLUMN value=V
// row updatetext T TABLE ROW COLUMN value=V [at=N] [delete=N]
// A value kept in the row (text in row) changes with its row, as an update.
bool Builder::DoText(bool whole) {
    const auto& w = m_line->words;
    if (!Words(6, whole ? "row writetext T TABLE ROW COLUMN value=V"
                        : "row updatetext T TABLE ROW COLUMN value=V [at=N] [delete=N]"))
        return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(w[2], x) || !FindTable(w[3], t) || !PrepareTable(*t)) return false;
    LiveRow* row = t->Find(w[4]);
    if (!row || !row->live) return Fail("table " + t->table.name + " has no row " + w[4]);
    const int c = t->table.FindColumn(w[5]);
    if (c < 0) return Fail("table " + t->table.name + " has no column " + w[5]);
    const size_t column = static_cast<size_t>(c);
    const Column& col = t->table.columns[column];
    if (col.dropped || !IsBlobType(col.type.xtype)) return Fail("column " + col.name + " is not text, ntext or image");
    const std::string* text = Opt("value");
    if (!text) return Fail("value= is missing");
    Value data;
    std::string err;
    if (!ParseValue(col.type, *text, data, err)) return Fail(err);
    const Value& current = row->values.values[column];
    if (current.null) return Fail("the value of row " + row->label + " is NULL and has no text pointer");
    // The units the offsets count: bytes of an image, characters of text
    // (UTF-8 as the row holds it) and of ntext (UTF-16, a surrogate pair
    // one character); one more offset, the end.
    std::vector<size_t> units;
    const std::vector<uint8_t> bytes(current.bytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (col.type.xtype == R::kXText && (bytes[i] & 0xC0) == 0x80) continue;
        if (col.type.xtype == R::kXNText) {
            if (i % 2 || (i + 1 < bytes.size() && (bytes[i + 1] & 0xFC) == 0xDC)) continue;
        }
        units.push_back(i);
    }
    units.push_back(bytes.size());
    uint64_t from = 0, count = units.size() - 1;
    if (!whole) {
        from = units.size() - 1;
        if (!OptNumber("at", units.size() - 1, from)) return false;
        count = units.size() - 1 - from;
        if (!OptNumber("delete", units.size() - 1 - from, count)) return false;
    }
    const size_t at = units[from], remove = units[from + count] - at;
    const std::vector<uint8_t> insert = data.null ? std::vector<uint8_t>() : std::vector<uint8_t>(data.bytes);
    if (row->blobRefs.count(column) && row->blobRefs[column].size() == R::kTextPointerSize &&
        Standin::GetU16(row->blobRefs[column].data()) == 0)
        return LoggedText(*x, *t, *row, column, at, remove, insert, whole);
    RowValues after = row->values;
    std::vector<uint8_t> now(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
    now.insert(now.end(), insert.begin(), insert.end());
    now.insert(now.end(), bytes.begin() + static_cast<ptrdiff_t>(at + remove), bytes.end());
    after.values[column].bytes = now;
    if (after.values[column] == row->values.values[column]) return true;
    return LoggedUpdate(*x, *t, *row, after, "modify-row");
}

// row insert T TABLE [as=LABEL] [COLUMN=VALUE ...]
// row update T TABLE ROW [shape=modify-row|modify-columns|delete-insert|forward] [COLUMN=VALUE ...]
// row delete T TABLE ROW
bool Builder::PrepareTable(TableState& t) {
    if (t.table.columns.empty()) return Fail("table " + t.table.name + " has no columns");
    if (t.dropped) return Fail("table " + t.table.name + " was dropped");
    if (t.table.clustered && t.table.key.empty()) {
        for (const std::string& n : t.indexes[0].columns) {
            const int c = t.table.FindColumn(n);
            if (c < 0) return Fail("the clustered key names no column " + n);
            t.table.key.push_back(static_cast<size_t>(c));
        }
    }
    return true;
}

ManifestRowOp Builder::NewRowOp(const TableState& t, const Xact& x, const char* op) const {
    ManifestRowOp mop;
    mop.line = m_line ? m_line->number : 0;
    mop.table = t.table.name;
    mop.objectId = t.table.objectId;
    mop.op = op;
    mop.xact = x.id;
    return mop;
}

// A logged insert of a new row with its undo step and manifest entry.
bool Builder::LoggedInsert(Xact& x, TableState& t, RowValues v, const std::string& label, LiveRow** out) {
    if (t.Find(label)) return Fail("table " + t.table.name + " has a row " + label);
    if (t.table.HasUniqueifier()) {
        const std::string k = KeyText(t.table, v);
        auto it = t.uniqueifiers.find(k);
        v.uniqueifier = it == t.uniqueifiers.end() ? 0 : it->second;
        t.uniqueifiers[k] = v.uniqueifier + 1;
    } else if (t.table.clustered) {
        // An equal key lies just before the new row's place.
        uint32_t page = 0;
        size_t pos = 0;
        FindClusteredPlace(t, v, page, pos);
        const DataPage& pg = PageOf(page);
        for (size_t i = pos; i-- > 0 && CompareKeyValues(t.table, pg.owners[i]->values, v) == 0;)
            if (pg.owners[i]->live) return Fail("duplicate key " + KeyText(t.table, v) + " in table " + t.table.name);
    }
    ManifestRowOp mop = NewRowOp(t, x, "insert");
    mop.shape = "insert";
    t.rows.emplace_back();
    LiveRow& row = t.rows.back();
    row.label = label;
    row.values = std::move(v);
    if (!StoreBlobs(x, t, row, row.values, nullptr) || !InsertRow(x, t, row, false, mop)) {
        t.rows.pop_back();
        return false;
    }
    ++t.inserts;
    t.Name(row);
    UndoStep step;
    step.table = &t;
    step.row = &row;
    step.op = "insert";
    step.shape = "insert";
    mop.key = KeyText(t.table, row.values);
    RecordValues(t, nullptr, &row.values, mop);
    x.undo.push_back(std::move(step));
    m_manifest.rowOps.push_back(std::move(mop));
    if (out) *out = &row;
    return true;
}

bool Builder::LoggedDelete(Xact& x, TableState& t, LiveRow& row) {
    ManifestRowOp mop = NewRowOp(t, x, "delete");
    UndoStep undo;
    undo.table = &t;
    undo.row = &row;
    undo.op = "delete";
    undo.before = row.values;
    mop.key = KeyText(t.table, row.values);
    mop.shape = t.table.clustered ? "ghost" : "delete";
    if (!DeleteRow(x, t, row, false, mop) || !DeleteBlobs(x, t, row, undo)) return false;
    undo.shape = mop.shape;
    RecordValues(t, &undo.before, nullptr, mop);
    x.undo.push_back(std::move(undo));
    m_manifest.rowOps.push_back(std::move(mop));
    return true;
}

bool Builder::LoggedUpdate(Xact& x, TableState& t, LiveRow& row, const RowValues& after, const std::string& shape) {
    ManifestRowOp mop = NewRowOp(t, x, "update");
    UndoStep undo;
    undo.table = &t;
    undo.row = &row;
    undo.op = "update";
    undo.before = row.values;
    undo.blobRefs = row.blobRefs;
    mop.key = KeyText(t.table, row.values);
    if (!StoreBlobs(x, t, row, after, &row.values)) return false;
    mop.shape = shape;
    if (!UpdateRow(x, t, row, after, shape, false, mop)) return false;
    // The text values it replaced leave their pages once the row no longer
    // points at them, as a row's delete takes its values.
    std::set<uint32_t> touched;
    for (const auto& [column, ref] : undo.blobRefs) {
        auto now = row.blobRefs.find(column);
        if (now != row.blobRefs.end() && now->second == ref) continue;
        if (!DeleteBlob(x, t, row, ref, false, undo, touched)) return false;
    }
    if (!FreeTextPages(x, t, touched, false, undo)) return false;
    undo.shape = mop.shape;
    RecordValues(t, &undo.before, &row.values, mop);
    x.undo.push_back(std::move(undo));
    m_manifest.rowOps.push_back(std::move(mop));
    return true;
}

// row insert T TABLE [as=LABEL] [count=N] [COLUMN=VALUE ...]
// row update T TABLE ROW [shape=modify-row|modify-columns|delete-insert|forward] [COLUMN=VALUE ...]
// row delete T TABLE ROW
// row names TABLE PREFIX [count=N]
bool Builder::DoRow() {
    const auto& w = m_line->words;
    if (w.size() < 4) return Fail("usage: row insert|update|delete T TABLE [ROW] ...");
    const std::string op = Standin::Lower(w[1]);
    if (op == "names") {
        // The table as the lines before left it, for the lines after: a
        // table the log never created gets its system rows on the system
        // tables' pages now, as a table that was there before (so a first
        // page it takes later is logged in its sysindexes row), and its live
        // rows get the further names PREFIX1, PREFIX2, .. in page order, the
        // order the database description lists them, so that later lines
        // reach rows by their place there; count= is how many rows the
        // table must hold. Nothing is logged.
        TableState* t = nullptr;
        if (!Words(4, "row names TABLE PREFIX") || !FindTable(w[2], t) || !PrepareTable(*t) || !SeedTable(*t))
            return false;
        const std::vector<const LiveRow*> rows = PageOrderRows(*t);
        uint64_t count = rows.size();
        if (!OptNumber("count", UINT32_MAX, count)) return false;
        if (count != rows.size())
            return Fail("table " + t->table.name + " holds " + std::to_string(rows.size()) + " rows, not " +
                        std::to_string(count));
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string name = w[3] + std::to_string(i + 1);
            const LiveRow* other = t->Find(name);
            if (other && other != rows[i] && other->live) return Fail("table " + t->table.name + " has a row " + name);
            // The rows are the table's own; the list only orders them.
            t->labels[name] = const_cast<LiveRow*>(rows[i]);
        }
        return true;
    }
    if (op == "writetext" || op == "updatetext") return DoText(op == "writetext");
    if (op != "insert" && op != "update" && op != "delete") return Fail("row insert, row update or row delete");
    if (!Words(op == "insert" ? 4 : 5, ("row " + op + " T TABLE" + (op == "insert" ? "" : " ROW")).c_str())) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(w[2], x) || !FindTable(w[3], t) || !PrepareTable(*t)) return false;
    if (op == "insert") {
        // count=N repeats the insert; identity and timestamp columns move on.
        uint64_t count = 1;
        if (!OptNumber("count", 100000000, count) || count == 0) return count ? false : Fail("count must not be 0");
        const std::string* as = Opt("as");
        if (as && count > 1) return Fail("as= names one row: leave it out with count=");
        RowValues given;
        if (!RowValuesFromOptions(*t, nullptr, given)) return false;
        std::vector<bool> named(t->table.columns.size(), false);
        for (const auto& [key, text] : m_line->options) {
            const int c = t->table.FindColumn(key);
            if (c >= 0) named[static_cast<size_t>(c)] = true;
        }
        // Room beyond the inserts' own records for those the transaction
        // still writes (page splits, text fragments, its commit), so that
        // the end of a large insert does not move the whole list.
        ReserveRoom(m_manifest.rowOps, count);
        ReserveRoom(m_manifest.records, count + count / 16 + 64);
        ReserveRoom(x->undo, count);
        for (uint64_t n = 0; n < count; ++n) {
            RowValues v = given;
            if (n > 0 && !GeneratedValues(*t, true, named, v)) return false;
            if (!LoggedInsert(*x, *t, std::move(v), as ? *as : "#" + std::to_string(t->inserts + 1), nullptr))
                return false;
        }
        return true;
    }
    LiveRow* found = t->Find(w[4]);
    if (!found || !found->live) return Fail("table " + t->table.name + " has no row " + w[4]);
    LiveRow& row = *found;
    if (op == "delete") return LoggedDelete(*x, *t, row);
    std::string shape = "modify-row";
    if (const std::string* sh = Opt("shape")) shape = *sh;
    if (shape != "modify-row" && shape != "modify-columns" && shape != "delete-insert" && shape != "forward")
        return Fail("shape must be modify-row, modify-columns, delete-insert or forward");
    RowValues after;
    if (!RowValuesFromOptions(*t, &row.values, after)) return false;
    return LoggedUpdate(*x, *t, row, after, shape);
}

// ---- system tables: DDL and security ----

TableState* Builder::SystemTable(const std::string& name) {
    auto it = m_tables.find(name);
    if (it != m_tables.end()) return it->second.system ? &it->second : (Fail("table " + name + " is not a system table"), nullptr);
    TableState t;
    std::string err;
    if (!SystemTableDefinition(name, t.table, err)) {
        Fail(err);
        return nullptr;
    }
    t.system = true;
    t.created = true;
    t.line = m_line ? m_line->number : 0;
    ManifestIndexDef clustered;
    clustered.indexId = 1;
    clustered.unique = true;
    for (size_t k : t.table.key) clustered.columns.push_back(t.table.columns[k].name);
    if (t.table.clustered) t.indexes.push_back(clustered);
    TableState& added = m_tables.emplace(name, std::move(t)).first->second;
    if (name == "sysindexes" && !SeedSystemIndexes(added)) return nullptr;
    if (name == "sysindexkeys" && !SeedSystemIndexKeys(added)) return nullptr;
    return &added;
}

// sysindexes starts with the rows of the system tables a reader finds the
// catalogue by (sysobjects, sysindexes, syscolumns), there since the
// database was made and so in no log record of the image.
bool Builder::SeedSystemIndexes(TableState& t) {
    std::vector<std::pair<std::string, RowValues>> rows;
    for (const char* name : kCatalogueSystemTables) {
        RowValues v;
        std::string err;
        std::map<std::string, std::string> texts;
        std::vector<std::map<std::string, std::string>> keys;
        if (!SystemIndexRowTexts(name, texts, keys, err)) return Fail(err);
        texts.insert({{"first", PageIdHex(0)}, {"root", PageIdHex(0)}, {"FirstIAM", PageIdHex(0)}});
        if (!SystemRowValues(t.table, texts, v, err)) return Fail(err);
        rows.emplace_back(std::string("#") + name, std::move(v));
    }
    return SeedFirstPage(t, rows);
}

// A system table's first page with rows the database holds since it was
// made (label and values), in the order given, in no log record.
bool Builder::SeedFirstPage(TableState& t, std::vector<std::pair<std::string, RowValues>>& rows) {
    DataPage& pg = NewPage(t);
    t.pages.push_back(pg.number);
    for (auto& [label, values] : rows) {
        LiveRow& row = t.rows.emplace_back();
        row.label = label;
        row.values = std::move(values);
        const size_t slot = pg.offsets.size();
        if (!PlaceBytes(pg, slot, true, RowBytes(t, row, R::kTypePrimary)))
            return Fail("no room for the " + t.table.name + " rows");
        pg.owners[slot] = &row;
    }
    Reslot(pg);
    return true;
}

// sysindexkeys starts with the key columns of those system tables'
// clustered indexes, in key order on its first page, there since the
// database was made and so in no log record of the image. The page is the
// one the table takes when it is first written; a database whose script
// never writes it has it among the pages it was made with (SeedTables).
bool Builder::SeedSystemIndexKeys(TableState& t) {
    std::vector<RowValues> keys;
    for (const char* name : kCatalogueSystemTables) {
        std::map<std::string, std::string> index;
        std::vector<std::map<std::string, std::string>> texts;
        std::string err;
        if (!SystemIndexRowTexts(name, index, texts, err)) return Fail(err);
        for (const auto& k : texts) {
            if (!SystemRowValues(t.table, k, keys.emplace_back(), err)) return Fail(err);
        }
    }
    std::sort(keys.begin(), keys.end(),
              [&](const RowValues& a, const RowValues& b) { return CompareKey(t.table, a, b) < 0; });
    std::vector<std::pair<std::string, RowValues>> rows;
    for (RowValues& v : keys) rows.emplace_back("#base-" + std::to_string(rows.size() + 1), std::move(v));
    return SeedFirstPage(t, rows);
}

bool Builder::SysInsert(Xact& x, const std::string& table, const std::map<std::string, std::string>& texts) {
    TableState* t = SystemTable(table);
    if (!t) return false;
    RowValues v;
    std::string err;
    if (!SystemRowValues(t->table, texts, v, err)) return Fail(err);
    return LoggedInsert(x, *t, std::move(v), "#" + std::to_string(t->inserts + 1), nullptr);
}

// The live rows of a system table whose columns have the given texts.
std::vector<LiveRow*> Builder::SysRows(const std::string& table, const std::map<std::string, std::string>& match) {
    std::vector<LiveRow*> out;
    auto it = m_tables.find(table);
    if (it == m_tables.end()) return out;
    TableState& t = it->second;
    for (LiveRow& r : t.rows) {
        if (!r.live) continue;
        bool ok = true;
        for (const auto& [name, text] : match) {
            const int c = t.table.FindColumn(name);
            ok = ok && c >= 0 &&
                 ValueText(t.table.columns[static_cast<size_t>(c)].type, r.values.values[static_cast<size_t>(c)]) == text;
        }
        if (ok) out.push_back(&r);
    }
    return out;
}

bool Builder::SysDelete(Xact& x, const std::string& table, const std::map<std::string, std::string>& match) {
    for (LiveRow* r : SysRows(table, match))
        if (!LoggedDelete(x, m_tables.at(table), *r)) return false;
    return true;
}

bool Builder::SysUpdate(Xact& x, const std::string& table, LiveRow& row, const std::map<std::string, std::string>& texts) {
    TableState& t = m_tables.at(table);
    RowValues after = row.values;
    std::string err;
    for (const auto& [name, text] : texts) {
        const int c = t.table.FindColumn(name);
        if (c < 0 || !ParseValue(t.table.columns[static_cast<size_t>(c)].type, text, after.values[static_cast<size_t>(c)], err))
            return Fail(err.empty() ? "system table " + table + " has no column " + name : err);
    }
    return LoggedUpdate(x, t, row, after, "modify-row");
}

// A column's value text in a row of a system table.
// The uid of a user or role of the database (dbo and public always are),
// or -1.
int Builder::UserUid(const std::string& name) {
    if (Standin::Lower(name) == "dbo") return 1;
    if (Standin::Lower(name) == "public") return 0;
    auto rows = SysRows("sysusers", {{"name", name}});
    if (rows.empty()) return -1;
    return std::stoi(SysText("sysusers", *rows[0], "uid"));
}

std::string Builder::SysText(const std::string& table, const LiveRow& row, const char* column) const {
    const TableState& t = m_tables.at(table);
    const int c = t.table.FindColumn(column);
    return c < 0 ? std::string() : ValueText(t.table.columns[static_cast<size_t>(c)].type, row.values.values[static_cast<size_t>(c)]);
}

std::string Builder::OwnerName(const TableState& t) const { return "[" + t.table.owner + "].[" + t.table.name + "]"; }

// Starts a DDL entry; the system-table records written from here on are
// its records.
void Builder::BeginDdl(const char* kind, const std::string& object, uint32_t id, const Xact& x) {
    ManifestDdl d;
    d.line = m_line->number;
    d.kind = kind;
    d.object = object;
    d.objectId = id;
    d.xact = x.id;
    m_ddlFirstOp = m_manifest.rowOps.size();
    m_manifest.ddl.push_back(d);
}

void Builder::EndDdl(const std::string& summary, const std::string& text) {
    ManifestDdl& d = m_manifest.ddl.back();
    d.summary = summary;
    d.text = text;
    for (size_t i = m_ddlFirstOp; i < m_manifest.rowOps.size(); ++i)
        d.lsns.insert(d.lsns.end(), m_manifest.rowOps[i].lsns.begin(), m_manifest.rowOps[i].lsns.end());
}

std::map<std::string, std::string> Builder::ColumnRow(const TableState& t, const Column& c) const {
    std::map<std::string, std::string> r = {
        {"name", c.name}, {"id", std::to_string(t.table.objectId)}, {"xtype", std::to_string(c.type.xtype)},
        {"typestat", c.nullable ? "0" : "1"}, {"xusertype", std::to_string(c.type.xtype)},
        {"length", std::to_string(c.type.length)}, {"xprec", std::to_string(TypePrecision(c.type))},
        {"xscale", std::to_string(c.type.scale)}, {"colid", std::to_string(c.colid)},
        {"xoffset", std::to_string(c.xoffset)}, {"bitpos", std::to_string(c.bitpos)},
        {"colstat", c.identity ? "1" : "0"}, {"colorder", std::to_string(c.colid)},
        {"offset", std::to_string(c.xoffset)}, {"status", std::to_string((c.nullable ? 0x08 : 0) | (c.identity ? 0x80 : 0))},
        {"type", std::to_string(c.type.xtype)}, {"usertype", std::to_string(c.type.xtype)},
        {"prec", std::to_string(TypePrecision(c.type))}, {"scale", std::to_string(c.type.scale)},
        {"isnullable", c.nullable ? "1" : "0"}};
    // A DEFAULT declared with the table names its object in cdefault.
    if (auto declared = m_declaredChecks.find(t.table.objectId); declared != m_declaredChecks.end())
        for (const DeclaredConstraint& d : declared->second)
            if (d.kind == "D" && Standin::Lower(d.column) == Standin::Lower(c.name)) r["cdefault"] = std::to_string(d.id);
    if (!c.collation.empty()) {
        r["collation"] = c.collation;
        r["collationid"] = "872468488";
    }
    if (c.identity && c.type.xtype != R::kXDecimal && c.type.xtype != R::kXNumeric) {
        // autoval: the last value, the seed and the increment in the
        // column's width, then one byte.
        std::vector<uint8_t> a;
        for (int64_t v : {c.seed, c.seed, c.increment})
            for (size_t i = 0; i < c.type.length; ++i) a.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
        a.push_back(0);
        r["autoval"] = HexOf(a);
    }
    return r;
}

bool Builder::IndexRowTexts(TableState& t, const ManifestIndexDef& def, SysRowList& out) {
    const bool clustered = def.indexId == 1;
    std::vector<uint16_t> colids;
    for (const std::string& n : def.columns) {
        const int c = t.table.FindColumn(n);
        if (c < 0) return Fail("table " + t.table.name + " has no column " + n);
        colids.push_back(t.table.columns[static_cast<size_t>(c)].colid);
    }
    // A non-unique clustered key carries the uniqueifier as its last key.
    std::vector<uint16_t> keys = colids;
    if (clustered && !def.unique) keys.push_back(0);
    const uint32_t first = t.pages.empty() ? 0 : t.pages.front();
    int status = clustered ? 0x10 : 0;
    if (def.unique) status |= 0x2;
    if (clustered && def.unique && def.name.rfind("PK_", 0) == 0) status |= 0x800;
    // A key constraint's index: its sysobjects row (xtype PK or UQ, the
    // table in parent_obj) goes before it, and its status says which key.
    auto constraint = m_constraints.find({Standin::Lower(t.table.name), Standin::Lower(def.name)});
    if (constraint != m_constraints.end()) {
        const std::string& kind = constraint->second.first;
        status |= kind == "PK" ? 0x800 : 0x1000;
        const std::string now = DateTimeText(TakeClock());
        out.push_back({"sysobjects",
                       {{"name", def.name}, {"id", std::to_string(constraint->second.second)}, {"xtype", kind},
                        {"uid", std::to_string(std::max(UserUid(t.table.owner), 0))},
                        {"parent_obj", std::to_string(t.table.objectId)}, {"crdate", now}, {"refdate", now},
                        {"type", "K"}, {"userstat", "0"}, {"sysstat", "9"}}});
    }
    out.push_back({"sysindexes",
                   {{"id", std::to_string(t.table.objectId)}, {"status", std::to_string(status)},
                    {"first", PageIdHex(clustered ? first : 0)}, {"indid", std::to_string(def.indexId)},
                    {"root", PageIdHex(clustered ? (t.root && !PageOf(t.root).released ? t.root : first) : 0)}, {"minlen", std::to_string(R::kFixedStart + t.table.fixedLength)},
                    {"keycnt", std::to_string(keys.size())}, {"groupid", "1"}, {"FirstIAM", PageIdHex(0)},
                    {"keys", IndexKeysText(keys)}, {"name", def.name}}});
    for (size_t i = 0; i < colids.size(); ++i)
        out.push_back({"sysindexkeys",
                       {{"id", std::to_string(t.table.objectId)}, {"indid", std::to_string(def.indexId)},
                        {"colid", std::to_string(colids[i])}, {"keyno", std::to_string(i + 1)}}});
    return true;
}

bool Builder::InsertSysRows(Xact& x, const SysRowList& rows) {
    for (const auto& [table, texts] : rows)
        if (!SysInsert(x, table, texts)) return false;
    return true;
}

// create T TABLE: the CREATE TABLE of a table defined by table and column
// lines, as its sysobjects, syscolumns, sysindexes and sysindexkeys inserts.
bool Builder::DoCreate() {
    if (!Words(3, "create T TABLE")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !PrepareTable(*t)) return false;
    if (t->system || t->created) return Fail("table " + t->table.name + " is created already");
    if (t->seeded) return Fail("table " + t->table.name + " exists before the log: its system rows are on the pages");
    BeginDdl("create-table", t->table.name, t->table.objectId, *x);
    SysRowList rows;
    if (!TableRowTexts(*t, rows) || !InsertSysRows(*x, rows)) return false;
    t->created = true;
    // A rollback leaves no table: its name is free again, as after a DROP
    // TABLE.
    UndoStep undo;
    undo.table = t;
    undo.op = "model";
    undo.restore = [t](Xact&) {
        t->created = false;
        t->dropped = true;
        return true;
    };
    x->undo.push_back(std::move(undo));
    std::string defs;
    for (const Column& c : t->table.columns)
        if (!c.dropped) defs += (defs.empty() ? "" : ", ") + ColumnDefinitionText(c);
    EndDdl("CREATE TABLE " + OwnerName(*t), "CREATE TABLE " + OwnerName(*t) + " (" + defs + ")");
    return true;
}

// The system-table rows of a table, in the order CREATE TABLE logs them:
// sysobjects, syscolumns, sysindexes (the heap's, each index's with its
// sysindexkeys, the text index's).
bool Builder::TableRowTexts(TableState& t, SysRowList& out) {
    // The owner is a user or role of the database when the rows are written.
    const int owner = UserUid(t.table.owner);
    if (owner < 0) return Fail("table " + t.table.name + " has no owner " + t.table.owner + " in the database");
    const std::string now = DateTimeText(TakeClock());
    size_t live = 0;
    for (const Column& c : t.table.columns) live += !c.dropped;
    out.push_back({"sysobjects",
                   {{"name", t.table.name}, {"id", std::to_string(t.table.objectId)}, {"xtype", "U"},
                    {"uid", std::to_string(owner)},
                    {"info", std::to_string(live)}, {"crdate", now}, {"refdate", now}, {"type", "U"},
                    {"userstat", "1"}, {"sysstat", "3"}}});
    for (const Column& c : t.table.columns)
        if (!c.dropped) out.push_back({"syscolumns", ColumnRow(t, c)});
    if (!t.table.clustered) out.push_back({"sysindexes", HeapIndexRow(t)});
    for (const ManifestIndexDef& i : t.indexes)
        if (!IndexRowTexts(t, i, out)) return false;
    bool blobs = false;
    for (const Column& c : t.table.columns) blobs = blobs || (IsBlobType(c.type.xtype) && !c.dropped);
    if (blobs)
        out.push_back({"sysindexes",
                       {{"id", std::to_string(t.table.objectId)}, {"indid", "255"}, {"name", "t" + t.table.name},
                        {"first", PageIdHex(0)}, {"root", PageIdHex(0)}, {"FirstIAM", PageIdHex(0)}, {"groupid", "1"}}});
    if (auto declared = m_declaredChecks.find(t.table.objectId); declared != m_declaredChecks.end())
        for (const DeclaredConstraint& c : declared->second)
            if (!CheckDefaultRows(t, c, out)) return false;
    return true;
}

// A heap's sysindexes row (indid 0).
std::map<std::string, std::string> Builder::HeapIndexRow(const TableState& t) const {
    const uint32_t first = t.pages.empty() ? 0 : t.pages.front();
    return {{"id", std::to_string(t.table.objectId)}, {"indid", "0"}, {"name", t.table.name},
            {"first", PageIdHex(first)}, {"root", PageIdHex(0)}, {"FirstIAM", PageIdHex(0)},
            {"groupid", "1"}, {"minlen", std::to_string(R::kFixedStart + t.table.fixedLength)}};
}

// A table the script declares without creating it in the log existed
// before the log began: its system rows are put on the system tables'
// pages without log records, as the database held them when the log
// starts. Done when a backup of the data or the end of the script needs
// them, or a logged change of the table does.
bool Builder::SeedTable(TableState& t) {
    if (t.system || t.created || t.seeded || t.dropped || t.table.columns.empty()) return true;
    if (!PrepareTable(t)) return false;
    SysRowList rows;
    if (!TableRowTexts(t, rows)) return false;
    t.seeded = true;
    for (const auto& [table, texts] : rows) {
        TableState* s = SystemTable(table);
        if (!s) return false;
        RowValues v;
        std::string err;
        if (!SystemRowValues(s->table, texts, v, err)) return Fail(err);
        LiveRow& row = s->rows.emplace_back();
        row.label = "#" + std::to_string(s->inserts + 1);
        row.values = std::move(v);
        Xact unlogged;
        ManifestRowOp ignored;
        m_unlogged = true;
        const bool placed = InsertRow(unlogged, *s, row, false, ignored);
        m_unlogged = false;
        if (!placed || !SeedIntoBackups(*s, row)) return false;
        ++s->inserts;
        s->Name(row);
    }
    return true;
}

// The table existed before the log, so also at every database backup
// taken before the script described it: its system row goes into those
// backups' pages of the system table as well, in key order on the page
// that held its key then (the page it lies on now where the system table
// had none). The table had no rows then, so its sysindexes rows name no
// pages there.
bool Builder::SeedIntoBackups(const TableState& s, LiveRow& row) {
    const DataPage& now = PageOf(row.rid.page);
    std::vector<uint8_t> bytes(now.Row(row.rid.slot), now.Row(row.rid.slot) + now.lengths[row.rid.slot]);
    if (s.table.name == "sysindexes")
        for (const char* name : {"first", "root", "FirstIAM"}) {
            const int c = s.table.FindColumn(name);
            if (c >= 0) std::memset(&bytes[static_cast<size_t>(s.table.columns[static_cast<size_t>(c)].xoffset)], 0, 6);
        }
    ++m_backupInputs;
    for (Cut& cut : m_cuts) {
        if (cut.type == 'L') continue;
        auto lowOf = [](const DataPage& pg) -> const RowValues* {
            if (pg.hasLow) return &pg.low;
            for (const LiveRow* o : pg.owners)
                if (o) return &o->values;
            return nullptr;
        };
        // The chain from its head: the last page whose low key is not
        // above the row's, else the head.
        DataPage* target = nullptr;
        for (auto& [number, pg] : cut.rowPages)
            if (pg.objectId == s.table.objectId && pg.type == P::kTypeData && pg.prev == 0) target = &pg;
        for (DataPage* pg = target; pg && pg->next;) {
            auto next = cut.rowPages.find(pg->next);
            if (next == cut.rowPages.end()) break;
            pg = &next->second;
            const RowValues* low = lowOf(*pg);
            if (low && CompareKey(s.table, *low, row.values) <= 0) target = pg;
        }
        if (!target) {
            if (cut.rowPages.count(now.number))
                return Fail("the backup at line " + std::to_string(cut.line) + " has page " + std::to_string(now.number) +
                            " of another object");
            DataPage& fresh = cut.rowPages[now.number];
            fresh.number = now.number;
            fresh.type = now.type;
            fresh.objectId = now.objectId;
            fresh.indexId = now.indexId;
            fresh.bytes.assign(P::kPageSize, 0);
            target = &fresh;
        }
        size_t slot = 0;
        while (slot < target->owners.size() &&
               (!target->owners[slot] || CompareKey(s.table, target->owners[slot]->values, row.values) <= 0))
            ++slot;
        if (!PlaceBytes(*target, slot, true, bytes))
            return Fail("table " + s.table.name + " has no room on page " + std::to_string(target->number) +
                        " of the backup at line " + std::to_string(cut.line) + " for a row of a table that existed before the log");
        target->owners[slot] = &row;
    }
    return true;
}

bool Builder::SeedTables() {
    for (auto& [name, t] : m_tables)
        if (!SeedTable(t)) return false;
    // Where sysindexes holds the system tables' rows, sysindexkeys holds
    // their keys: a table not written yet is put on the pages a database is
    // made with, so no page the script takes later moves.
    if (!m_tables.count("sysindexes") || m_tables.count("sysindexkeys")) return true;
    m_systemPages = true;
    const bool made = SystemTable("sysindexkeys") != nullptr;
    m_systemPages = false;
    return made;
}

// drop T NAME: a table's or an object's system rows are deleted.
bool Builder::DoDrop() {
    if (!Words(3, "drop T TABLE|OBJECT")) return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    auto declared = m_tables.find(Standin::Lower(name));
    if (declared != m_tables.end() && !SeedTable(declared->second)) return false;
    auto obj = SysRows("sysobjects", {{"name", name}});
    if (obj.empty()) return Fail("no object " + name + " was created in the log");
    const std::string id = SysText("sysobjects", *obj[0], "id");
    const std::string xtype = SysText("sysobjects", *obj[0], "xtype");
    TableState* t = nullptr;
    auto it = m_tables.find(Standin::Lower(name));
    if (it != m_tables.end() && !it->second.system) t = &it->second;
    const bool table = xtype == "U ";
    const uint32_t parentId = xtype == "TR" ? static_cast<uint32_t>(std::stoul("0" + SysText("sysobjects", *obj[0], "parent_obj"))) : 0;
    BeginDdl(table ? "drop-table" : "drop-object", name, static_cast<uint32_t>(std::stoul(id)), *x);
    // A rollback gives the table back as it was, pages and model.
    if (t) {
        KeptModel kept = KeepModel(*t);
        std::vector<std::pair<uint32_t, uint8_t>> released;
        if (!ReleasePages(*x, *t, id, &released)) return false;
        UndoModelLater(*x, *t, std::move(kept), std::move(released));
        ForgetConstraints(Standin::Lower(t->table.name));
    }
    if (!SysDelete(*x, "sysobjects", {{"id", id}}) || !SysDelete(*x, "syscolumns", {{"id", id}}) ||
        !SysDelete(*x, "sysindexes", {{"id", id}}) || !SysDelete(*x, "sysindexkeys", {{"id", id}}) ||
        !SysDelete(*x, "syscomments", {{"id", id}}) || !SysDelete(*x, "syspermissions", {{"id", id}}) ||
        !SysDelete(*x, "sysprotects", {{"id", id}}) || !SysDelete(*x, "sysdepends", {{"id", id}}) ||
        !SysDelete(*x, "sysdepends", {{"depid", id}}))
        return false;
    // A table's triggers and constraints go with it, and a FOREIGN KEY's
    // sysreferences row; a view's INSTEAD OF triggers go with the view.
    if (table && m_tables.count("sysreferences") && !SysDelete(*x, "sysreferences", {{"fkeyid", id}})) return false;
    if (table || xtype == "V ")
        for (LiveRow* child : SysRows("sysobjects", {{"parent_obj", id}})) {
            const std::string childId = SysText("sysobjects", *child, "id");
            m_triggerActions.erase(static_cast<uint32_t>(std::stoul(childId)));
            if (!SysDelete(*x, "sysobjects", {{"id", childId}}) || !SysDelete(*x, "syscomments", {{"id", childId}}) ||
                !SysDelete(*x, "sysdepends", {{"id", childId}}))
                return false;
        }
    // A dropped trigger's table no longer names it.
    if (parentId && !SysRows("sysobjects", {{"id", std::to_string(parentId)}}).empty() &&
        !TriggerColumns(*x, parentId, static_cast<uint32_t>(std::stoul(id)), 0, true))
        return false;
    const std::string owner = "[dbo].[" + name + "]";
    if (table) {
        if (t) t->dropped = true;
        EndDdl("DROP TABLE " + (t ? OwnerName(*t) : owner), "DROP TABLE " + (t ? OwnerName(*t) : owner));
    } else {
        static const std::map<std::string, std::string> kWords = {
            {"P ", "PROCEDURE"}, {"V ", "VIEW"}, {"FN", "FUNCTION"}, {"IF", "FUNCTION"}, {"TF", "FUNCTION"}, {"TR", "TRIGGER"}};
        auto w = kWords.find(xtype);
        const std::string word = w == kWords.end() ? std::string("OBJECT") : w->second;
        // A reader's short text names a function's kind.
        const std::string named = xtype == "FN"   ? "/* scalar */ FUNCTION"
                                  : xtype == "IF" ? "/* inline */ FUNCTION"
                                  : xtype == "TF" ? "/* multi-statement */ FUNCTION"
                                                  : word;
        EndDdl("DROP " + named + " " + owner + " ...", "DROP " + word + " " + owner);
    }
    return true;
}

// DROP TABLE gives the table's pages back (LoggedDdl.h). Its sysindexes
// rows first get the row count SQL Server keeps in them without logging
// it, so the deletes of those rows carry it.
bool Builder::ReleasePages(Xact& x, TableState& t, const std::string& id,
                           std::vector<std::pair<uint32_t, uint8_t>>* released) {
    uint64_t rows = 0;
    for (const LiveRow& r : t.rows) rows += r.live;
    TableState& sys = m_tables.at("sysindexes");
    for (LiveRow* r : SysRows("sysindexes", {{"id", id}})) {
        const std::string indid = SysText("sysindexes", *r, "indid");
        if (indid != "0" && indid != "1") continue;
        RowValues after = r->values;
        std::string err;
        bool changed = false;
        for (const char* column : {"rowcnt", "rows"}) {
            const int c = sys.table.FindColumn(column);
            if (c < 0) continue;
            const Column& col = sys.table.columns[static_cast<size_t>(c)];
            Value& v = after.values[static_cast<size_t>(c)];
            if (ValueText(col.type, v) == std::to_string(rows)) continue;
            if (!ParseValue(col.type, std::to_string(rows), v, err)) return Fail(err);
            changed = true;
        }
        // A row that already holds the count (an empty table's 0) is left
        // as it is.
        if (!changed) continue;
        ManifestRowOp unlogged;
        m_unlogged = true;
        const bool ok = UpdateRow(x, sys, *r, after, "modify-row", false, unlogged);
        m_unlogged = false;
        if (!ok) return false;
    }
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t.table.objectId && !pg.released) {
            pages.emplace_back(number, PfsByte(pg));
            pg.released = true;
        }
    if (released) *released = pages;
    for (const ReleasedRun& run : ReleasedRuns(std::move(pages))) {
        ManifestRecord rec;
        rec.rowId = {run.pfsPage, 1, 0};
        Lsn lsn;
        if (!AddRecord(L::kOpModifyRow, L::kContextPfs, x.id, x.last, 0, ReleaseRecordBody(run, Lsn()), rec, lsn))
            return false;
        x.last = lsn;
    }
    return true;
}

// truncate T TABLE: TRUNCATE TABLE (LoggedDdl.h). No row is deleted in
// the log: the table's pages are given back as DROP TABLE gives them,
// their rows left on them, and its sysindexes rows are updated, the heap's
// or clustered index's first: its row count to 0 (the count kept unlogged
// before, so the record's before value is the rows the table held) with
// FirstIAM, then first and root. The next row takes a new first page.
bool Builder::DoTruncate() {
    if (!Words(3, "truncate T TABLE")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !PrepareTable(*t) || !SeedTable(*t))
        return false;
    if (t->system || t->dropped || (!t->created && !t->seeded))
        return Fail("table " + t->table.name + " is not in the database");
    const std::string id = std::to_string(t->table.objectId);
    BeginDdl("truncate-table", t->table.name, t->table.objectId, *x);
    // The table as it is, for a rollback: the page releases and sysindexes
    // updates below are the transaction's, and its abort gives the pages
    // and rows back.
    auto kept = std::make_shared<TruncatedTable>();
    for (LiveRow& row : t->rows)
        if (row.live) kept->rows.push_back(&row);
    kept->labels = t->labels;
    kept->numbered = t->numbered;
    kept->pages = t->pages;
    kept->levels = t->levels;
    kept->parentOf = t->parentOf;
    kept->root = t->root;
    kept->textPage = t->textPage;
    kept->nextIdentity = t->nextIdentity;
    kept->identityUsed = t->identityUsed;
    kept->emptied = t->emptied;
    kept->nc = t->nc;
    if (!ReleasePages(*x, *t, id, &kept->released)) return false;
    UndoStep step;
    step.table = t;
    step.op = "truncate";
    step.truncated = std::move(kept);
    x->undo.push_back(std::move(step));
    const std::string none = PageIdHex(0);
    for (LiveRow* r : SysRows("sysindexes", {{"id", id}})) {
        const std::string indid = SysText("sysindexes", *r, "indid");
        std::vector<std::map<std::string, std::string>> steps;
        if (indid == "0" || indid == "1") steps.push_back({{"rowcnt", "0"}, {"rows", "0"}, {"FirstIAM", none}});
        else steps.push_back({{"FirstIAM", none}});
        steps.push_back({{"first", none}, {"root", none}});
        for (const auto& texts : steps) {
            // A value that is there already is no change; a row with none
            // is not written.
            const Table& sys = m_tables.at("sysindexes").table;
            bool changes = false;
            for (const auto& [column, text] : texts) {
                const int c = sys.FindColumn(column);
                if (c < 0) return Fail("system table sysindexes has no column " + column);
                Value v;
                std::string err;
                if (!ParseValue(sys.columns[static_cast<size_t>(c)].type, text, v, err)) return Fail(err);
                const Value& now = r->values.values[static_cast<size_t>(c)];
                changes = changes || now.null || now.bytes != v.bytes;
            }
            if (changes && !SysUpdate(*x, "sysindexes", *r, texts)) return false;
        }
    }
    for (LiveRow& row : t->rows) {
        if (!row.live) continue;
        row.live = false;
        t->Unname(row);
    }
    t->pages.clear();
    t->textPage = 0;
    t->identityUsed = false;
    t->emptied = {static_cast<uint16_t>(t->table.clustered ? 1 : 0), R::kTextIndexId};
    for (const auto& [indexId, ix] : t->nc) t->emptied.insert(indexId);
    t->nc.clear();
    EndDdl("TRUNCATE TABLE " + t->table.name, "TRUNCATE TABLE " + t->table.name);
    return true;
}

// procedure T NAME [kind=P|V|FN|TR] text=TEXT|texthex=0xUTF8 [encrypted=0|1]
// [unicode=0|1] [replace=0|1]: a procedure, view, function or trigger as
// its sysobjects row and syscomments rows; texthex gives a text with line
// breaks as the hex of its UTF-8 bytes. The text is kept as SQL Server 7.0
// and 2000 keep it: UTF-16 in rows of up to 4,000 characters
// (syscomments.text is nvarchar(4000) over ctext); unicode=0 keeps it
// compressed instead, a byte to a character in rows of up to 4,000 bytes,
// with the compressed bit 0x2 in status. An encrypted text is kept
// scrambled, with the bit 0x1 in status. replace=1 is the ALTER
// of an object of that kind: its syscomments rows are deleted and written
// again, and its sysobjects row's schema_ver and base_schema_ver go up by
// 16. A trigger's row holds kTriggerInsteadOf in status for insteadof=1;
// its ALTER sets or clears it and keeps kTriggerDisabled.
bool Builder::DoProcedure() {
    if (!Words(3, "procedure T NAME [kind=P|V|FN|IF|TF|TR] [parent=TABLE actions=insert,update,delete [insteadof=0|1]] "
                  "text=TEXT|texthex=0xUTF8 [encrypted=0|1] [unicode=0|1] [replace=0|1]"))
        return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    std::string kind = "P";
    if (const std::string* k = Opt("kind")) kind = *k;
    static const std::map<std::string, std::string> kWords = {
        {"P", "PROCEDURE"},          {"V", "VIEW"},
        {"FN", "/* scalar */ FUNCTION"}, {"IF", "/* inline */ FUNCTION"},
        {"TF", "/* multi-statement */ FUNCTION"}, {"TR", "TRIGGER"}};
    if (!kWords.count(kind)) return Fail("kind must be P, V, FN, IF, TF or TR");
    // A trigger's table and the actions it fires for.
    uint32_t parentId = 0;
    uint8_t actions = 0;
    const std::string* parent = Opt("parent");
    const std::string* actionList = Opt("actions");
    if ((parent || actionList) && kind != "TR") return Fail("parent= and actions= belong to a trigger");
    if (parent) {
        auto declared = m_tables.find(Standin::Lower(*parent));
        if (declared != m_tables.end() && !SeedTable(declared->second)) return false;
        // (An INSTEAD OF trigger may be on a view.)
        auto table = SysRows("sysobjects", {{"name", *parent}, {"xtype", "U "}});
        if (table.empty()) table = SysRows("sysobjects", {{"name", *parent}, {"xtype", "V "}});
        if (table.empty()) return Fail("no table or view " + *parent + " for trigger " + name);
        parentId = static_cast<uint32_t>(std::stoul(SysText("sysobjects", *table[0], "id")));
        if (!actionList) return Fail("a trigger on a table needs actions=insert,update,delete");
        for (size_t at = 0; at <= actionList->size();) {
            const size_t comma = std::min(actionList->find(',', at), actionList->size());
            const std::string a = actionList->substr(at, comma - at);
            at = comma + 1;
            const std::string w = Standin::Lower(a);
            const uint8_t bit = w == "insert" ? kTriggerInsert : w == "update" ? kTriggerUpdate : w == "delete" ? kTriggerDelete : 0;
            if (!bit) return Fail("bad trigger action " + a);
            actions = static_cast<uint8_t>(actions | bit);
        }
    } else if (actionList) {
        return Fail("actions= needs parent=TABLE");
    }
    const std::string* given = Opt("text");
    const std::string* hex = Opt("texthex");
    if (given && hex) return Fail("procedure takes text= or texthex=, not both");
    std::string text = given ? *given : std::string();
    if (hex) {
        std::vector<uint8_t> bytes;
        if (!ParseHexBytes(*hex, bytes)) return Fail("bad value for texthex: " + *hex);
        text.assign(bytes.begin(), bytes.end());
    }
    if (text.empty()) return Fail("procedure needs text=TEXT or texthex=0xUTF8");
    uint64_t encrypted = 0, unicode = 1, replace = 0, insteadOf = 0;
    if (!OptNumber("encrypted", 1, encrypted) || !OptNumber("unicode", 1, unicode) || !OptNumber("replace", 1, replace) ||
        !OptNumber("insteadof", 1, insteadOf))
        return false;
    if (insteadOf && !parent) return Fail("insteadof= belongs to a trigger");
    std::vector<std::vector<uint8_t>> chunks;
    if (!CommentChunks(text, unicode != 0, encrypted != 0, chunks)) return Fail("the text is not UTF-8");
    const auto existing = SysRows("sysobjects", {{"name", name}});
    uint32_t id = 0;
    if (replace) {
        if (existing.empty()) return Fail("no object " + name + " to alter");
        std::string xtype = SysText("sysobjects", *existing[0], "xtype");
        while (!xtype.empty() && xtype.back() == ' ') xtype.pop_back();
        if (xtype != kind) return Fail("object " + name + " is not of kind " + kind);
        const std::string idText = SysText("sysobjects", *existing[0], "id");
        id = static_cast<uint32_t>(std::stoul(idText));
        BeginDdl("alter-object", name, id, *x);
        const long long version = std::stoll("0" + SysText("sysobjects", *existing[0], "schema_ver"));
        const long long base = std::stoll("0" + SysText("sysobjects", *existing[0], "base_schema_ver"));
        std::map<std::string, std::string> changed = {{"schema_ver", std::to_string(version + 16)},
                                                      {"base_schema_ver", std::to_string(base + 16)}};
        if (kind == "TR") {
            const uint32_t status = static_cast<uint32_t>(std::stoll("0" + SysText("sysobjects", *existing[0], "status")));
            changed["status"] = std::to_string(static_cast<int32_t>((status & ~kTriggerInsteadOf) |
                                                                    (insteadOf ? kTriggerInsteadOf : 0)));
        }
        if (!SysDelete(*x, "syscomments", {{"id", idText}}) || !SysDelete(*x, "sysdepends", {{"id", idText}}) ||
            !SysUpdate(*x, "sysobjects", *existing[0], changed))
            return false;
    } else {
        if (!existing.empty()) return Fail("object " + name + " exists");
        id = m_nextObjectId;
        m_nextObjectId += 16;
        BeginDdl("create-object", name, id, *x);
        const std::string now = DateTimeText(TakeClock());
        // sysstat's low bits name the kind (procedure 4, view 2, trigger
        // 8); a trigger's row names its table in parent_obj and deltrig.
        const char* sysstat = kind == "P" ? "4" : kind == "V" ? "2" : kind == "TR" ? "8" : "0";
        if (!SysInsert(*x, "sysobjects",
                       {{"name", name}, {"id", std::to_string(id)}, {"xtype", kind}, {"uid", "1"}, {"crdate", now},
                        {"refdate", now}, {"type", kind}, {"userstat", "0"}, {"sysstat", sysstat},
                        {"status", std::to_string(insteadOf ? kTriggerInsteadOf : 0)},
                        {"parent_obj", std::to_string(parentId)}, {"deltrig", std::to_string(parentId)}}))
            return false;
    }
    for (size_t i = 0; i < chunks.size(); ++i)
        if (!SysInsert(*x, "syscomments",
                       {{"id", std::to_string(id)}, {"number", "1"}, {"colid", std::to_string(i + 1)},
                        {"status", std::to_string((encrypted ? 1 : 0) | (unicode ? 0 : 2))},
                        {"ctext", HexOf(chunks[i])}}))
            return false;
    if (parentId) {
        UndoTriggerActionsLater(*x, id);
        m_triggerActions[id] = actions;
        if (!TriggerColumns(*x, parentId, id, actions, false)) return false;
    }
    // An encrypted text gives a reader no statement to repeat.
    EndDdl(std::string(replace ? "ALTER " : "CREATE ") + kWords.at(kind) + " [dbo].[" + name + "] " +
               (encrypted ? "... [ENCRYPTED] ..." : "..."),
           encrypted ? std::string() : text);
    return true;
}

// triggerstatus T NAME disabled=0|1: ALTER TABLE ... DISABLE or ENABLE
// TRIGGER of one trigger, kTriggerDisabled set or cleared in its sysobjects
// row's status (one MODIFY_ROW in transaction T); the table's row stays as
// it was.
bool Builder::DoTriggerStatus() {
    if (!Words(3, "triggerstatus T NAME disabled=0|1")) return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    uint64_t disabled = 0;
    if (!Opt("disabled")) return Fail("triggerstatus needs disabled=0|1");
    if (!OptNumber("disabled", 1, disabled)) return false;
    const auto trigger = SysRows("sysobjects", {{"name", name}, {"xtype", "TR"}});
    if (trigger.empty()) return Fail("no trigger " + name);
    const uint32_t id = static_cast<uint32_t>(std::stoul(SysText("sysobjects", *trigger[0], "id")));
    const auto table = SysRows("sysobjects", {{"id", SysText("sysobjects", *trigger[0], "parent_obj")}});
    const uint32_t status = static_cast<uint32_t>(std::stoll("0" + SysText("sysobjects", *trigger[0], "status")));
    BeginDdl("trigger-status", name, id, *x);
    if (!SysUpdate(*x, "sysobjects", *trigger[0],
                   {{"status", std::to_string(static_cast<int32_t>(disabled ? status | kTriggerDisabled
                                                                            : status & ~kTriggerDisabled))}}))
        return false;
    EndDdl("ALTER TABLE [dbo].[" + (table.empty() ? std::string() : SysText("sysobjects", *table[0], "name")) + "] " +
               (disabled ? "DISABLE" : "ENABLE") + " TRIGGER [" + name + "]",
           std::string());
    return true;
}

// A table's schema changes: its sysobjects row gets the next schema
// version (SQL Server counts it in steps of 16, in schema_ver and
// base_schema_ver) with the other values given, in one MODIFY_ROW.
bool Builder::ChangeSchema(Xact& x, uint32_t id, std::map<std::string, std::string> texts) {
    auto obj = SysRows("sysobjects", {{"id", std::to_string(id)}});
    if (obj.empty()) return Fail("object " + std::to_string(id) + " has no sysobjects row");
    for (const char* column : {"schema_ver", "base_schema_ver"})
        texts[column] = std::to_string(std::stoll("0" + SysText("sysobjects", *obj[0], column)) + 16);
    return SysUpdate(x, "sysobjects", *obj[0], texts);
}

// dropindex T TABLE NAME: DROP INDEX of a nonclustered index, or ALTER
// TABLE ... DROP CONSTRAINT of the key constraint it enforces: the
// constraint's sysobjects row, the index's sysindexes and sysindexkeys rows
// are deleted and its pages given back (MODIFY_ROW of the PFS bytes, as
// DROP TABLE gives pages back); later changes of the table leave it out.
bool Builder::DoDropIndex() {
    if (!Words(4, "dropindex T TABLE NAME")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t)) return false;
    if (!t->created && !t->seeded) return Fail("table " + t->table.name + " is not created in the log");
    auto def = std::find_if(t->indexes.begin(), t->indexes.end(), [&](const ManifestIndexDef& d) {
        return Standin::Lower(d.name) == Standin::Lower(m_line->words[3]);
    });
    if (def == t->indexes.end()) return Fail("table " + t->table.name + " has no index " + m_line->words[3]);
    if (def->indexId < 2) return DropClusteredKey(*x, *t, def);
    const std::string id = std::to_string(t->table.objectId), indid = std::to_string(def->indexId);
    const std::string name = def->name;
    if (!NcSetUp(*t)) return false;
    KeptModel kept = KeepModel(*t);
    BeginDdl("drop-index", name, t->table.objectId, *x);
    auto constraint = m_constraints.find({Standin::Lower(t->table.name), Standin::Lower(name)});
    if ((constraint != m_constraints.end() &&
         !SysDelete(*x, "sysobjects", {{"id", std::to_string(constraint->second.second)}})) ||
        !SysDelete(*x, "sysindexes", {{"id", id}, {"indid", indid}}) ||
        !SysDelete(*x, "sysindexkeys", {{"id", id}, {"indid", indid}}))
        return false;
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t->table.objectId && pg.indexId == def->indexId && !pg.released) {
            pages.emplace_back(number, PfsByte(pg));
            pg.released = true;
        }
    if (!PfsRecords(*x, pages, false, false)) return false;
    UndoModelLater(*x, *t, std::move(kept), std::move(pages));
    t->nc.erase(def->indexId);
    t->indexes.erase(def);
    if (constraint != m_constraints.end()) m_constraints.erase(constraint);
    EndDdl("DROP INDEX " + t->table.name + ".[" + name + "]", "DROP INDEX " + t->table.name + ".[" + name + "]");
    return true;
}

// foreignkey T TABLE NAME references=TABLE columns=COL,.. refcolumns=COL,..
// [delete=cascade] [update=cascade]:
// ALTER TABLE ... ADD CONSTRAINT NAME FOREIGN KEY (or CREATE TABLE's): the
// constraint's sysobjects row (xtype F, the table in parent_obj; info the
// column's colid for a key of one column; status 0x1000 for ON DELETE
// CASCADE, 0x2000 for ON UPDATE CASCADE) and its sysreferences row: the
// referencing and referenced colids (fkey1.., rkey1.., and as 2-byte lists
// in forkeys and refkeys), the referenced table's unique index that holds
// the referenced columns (rkeyindid).
bool Builder::DoForeignKey() {
    if (!Words(4, "foreignkey T TABLE NAME references=TABLE columns=COL,.. refcolumns=COL,..")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    TableState* r = nullptr;
    const std::string* refName = Opt("references");
    const std::string* cols = Opt("columns");
    const std::string* refCols = Opt("refcolumns");
    if (!refName || !cols || !refCols) return Fail("foreignkey needs references=, columns= and refcolumns=");
    uint32_t status = 0;
    for (const auto& [option, bit] : {std::pair{"delete", kDeleteCascade}, {"update", kUpdateCascade}})
        if (const std::string* action = Opt(option)) {
            if (*action != "cascade" && *action != "noaction") return Fail(std::string(option) + "= is cascade or noaction");
            if (*action == "cascade") status |= bit;
        }
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t) || !FindTable(*refName, r) ||
        !SeedTable(*r))
        return false;
    if (!t->created && !t->seeded) return Fail("table " + t->table.name + " is not created in the log");
    const std::vector<std::string> fk = SplitList(*cols), rk = SplitList(*refCols);
    if (fk.size() != rk.size() || fk.size() > 16) return Fail("a foreign key has as many columns as it references, 16 at most");
    std::vector<uint16_t> fkeys, rkeys;
    for (const std::string& n : fk) {
        const int c = t->table.FindColumn(n);
        if (c < 0) return Fail("table " + t->table.name + " has no column " + n);
        fkeys.push_back(t->table.columns[static_cast<size_t>(c)].colid);
    }
    for (const std::string& n : rk) {
        const int c = r->table.FindColumn(n);
        if (c < 0) return Fail("table " + r->table.name + " has no column " + n);
        rkeys.push_back(r->table.columns[static_cast<size_t>(c)].colid);
    }
    // The referenced columns are a unique index's key, in any order.
    int indid = -1;
    for (const ManifestIndexDef& d : r->indexes) {
        if (!d.unique || d.columns.size() != rk.size()) continue;
        bool all = true;
        for (const std::string& n : rk)
            all = all && std::any_of(d.columns.begin(), d.columns.end(),
                                     [&](const std::string& k) { return Standin::Lower(k) == Standin::Lower(n); });
        if (all && (indid < 0 || d.indexId < indid)) indid = d.indexId;
    }
    if (indid < 0) return Fail("table " + r->table.name + " has no unique index on " + *refCols);
    const std::string& name = m_line->words[3];
    const uint32_t id = m_nextObjectId;
    m_nextObjectId += 16;
    BeginDdl("create-constraint", name, t->table.objectId, *x);
    const std::string now = DateTimeText(TakeClock());
    std::map<std::string, std::string> refs = {
        {"constid", std::to_string(id)}, {"fkeyid", std::to_string(t->table.objectId)},
        {"rkeyid", std::to_string(r->table.objectId)}, {"rkeyindid", std::to_string(indid)},
        {"keycnt", std::to_string(fk.size())}, {"fkeydbid", "0"}, {"rkeydbid", "0"}};
    std::vector<uint8_t> forkeys, refkeys;
    for (size_t i = 0; i < 16; ++i) {
        refs["fkey" + std::to_string(i + 1)] = std::to_string(i < fkeys.size() ? fkeys[i] : 0);
        refs["rkey" + std::to_string(i + 1)] = std::to_string(i < rkeys.size() ? rkeys[i] : 0);
        for (const auto& [list, keys] : {std::make_pair(&forkeys, &fkeys), std::make_pair(&refkeys, &rkeys)})
            if (i < keys->size()) {
                list->push_back(static_cast<uint8_t>((*keys)[i]));
                list->push_back(static_cast<uint8_t>((*keys)[i] >> 8));
            }
    }
    refs["forkeys"] = HexOf(forkeys);
    refs["refkeys"] = HexOf(refkeys);
    if (!SysInsert(*x, "sysobjects",
                   {{"name", name}, {"id", std::to_string(id)}, {"xtype", "F"},
                    {"uid", std::to_string(std::max(UserUid(t->table.owner), 0))},
                    {"info", std::to_string(fkeys.size() == 1 ? fkeys[0] : 0)}, {"status", std::to_string(status)},
                    {"parent_obj", std::to_string(t->table.objectId)}, {"crdate", now}, {"refdate", now},
                    {"type", "F"}, {"userstat", "0"}, {"sysstat", "11"}}) ||
        !SysInsert(*x, "sysreferences", refs))
        return false;
    EndDdl("ALTER TABLE " + t->table.name + " ADD CONSTRAINT [" + name + "] FOREIGN KEY",
           "ALTER TABLE " + t->table.name + " ADD CONSTRAINT [" + name + "] FOREIGN KEY (" + JoinList(fk) + ") REFERENCES " +
               r->table.name + " (" + JoinList(rk) + ")" + ((status & kDeleteCascade) ? " ON DELETE CASCADE" : "") +
               ((status & kUpdateCascade) ? " ON UPDATE CASCADE" : ""));
    return true;
}

// dropconstraint T TABLE NAME: ALTER TABLE ... DROP CONSTRAINT of a
// FOREIGN KEY, CHECK or DEFAULT constraint: its sysobjects row, its text's
// syscomments rows and a FOREIGN KEY's sysreferences row are deleted.
bool Builder::DoDropConstraint() {
    if (!Words(4, "dropconstraint T TABLE NAME")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t)) return false;
    const std::string table = std::to_string(t->table.objectId);
    auto obj = SysRows("sysobjects", {{"name", m_line->words[3]}, {"parent_obj", table}});
    if (obj.empty()) return Fail("table " + t->table.name + " has no constraint " + m_line->words[3]);
    const std::string id = SysText("sysobjects", *obj[0], "id"), xtype = SysText("sysobjects", *obj[0], "xtype");
    if (xtype != "F " && xtype != "C " && xtype != "D ")
        return Fail("constraint " + m_line->words[3] + " is a key: drop its index with dropindex");
    const std::string name = SysText("sysobjects", *obj[0], "name");
    BeginDdl("drop-constraint", name, t->table.objectId, *x);
    if (!SysDelete(*x, "sysobjects", {{"id", id}}) || !SysDelete(*x, "syscomments", {{"id", id}}) ||
        (xtype == "F " && !SysDelete(*x, "sysreferences", {{"constid", id}})))
        return false;
    // A DEFAULT's column names no default any more.
    if (xtype == "D ")
        for (LiveRow* c : SysRows("syscolumns", {{"id", table}, {"cdefault", id}}))
            if (!SysUpdate(*x, "syscolumns", *c, {{"cdefault", "0"}})) return false;
    EndDdl("ALTER TABLE " + t->table.name + " DROP CONSTRAINT [" + name + "]",
           "ALTER TABLE " + t->table.name + " DROP CONSTRAINT [" + name + "]");
    return true;
}

// constraint TABLE kind=C|D texthex=0xUTF8 [name=NAME] [column=COL] [in=T]:
// a CHECK (C) or DEFAULT (D) constraint of the table, of one column or (a
// CHECK without column=) of the whole table, its expression as syscomments
// keeps it in the hex of its UTF-8 bytes; without name= it takes the name
// SQL Server makes up (ConstraintName). Without in= it is declared with
// the table and written with its CREATE TABLE (a DEFAULT's column names it
// in cdefault); in= a transaction it is ALTER TABLE ADD CONSTRAINT's: its
// sysobjects row (info the column's colid, 0 for a table's CHECK), its
// syscomments row, and a DEFAULT's column's cdefault.
bool Builder::DoCheckDefault() {
    if (!Words(2, "constraint TABLE kind=C|D texthex=0xUTF8 [name=NAME] [column=COL] [in=T]")) return false;
    TableState* t = nullptr;
    if (!FindTable(m_line->words[1], t)) return false;
    const std::string* kind = Opt("kind");
    const std::string* hex = Opt("texthex");
    const std::string* name = Opt("name");
    const std::string* column = Opt("column");
    if (!kind || (*kind != "C" && *kind != "D")) return Fail("constraint needs kind=C or kind=D");
    std::vector<uint8_t> bytes;
    if (!hex || !ParseHexBytes(*hex, bytes) || bytes.empty()) return Fail("constraint needs texthex=0xUTF8");
    if (*kind == "D" && !column) return Fail("a DEFAULT constraint is a column's: it needs column=COL");
    DeclaredConstraint c;
    c.kind = *kind;
    c.text.assign(bytes.begin(), bytes.end());
    int colid = 0;
    if (column) {
        const int i = t->table.FindColumn(*column);
        if (i < 0) return Fail("table " + t->table.name + " has no column " + *column);
        c.column = t->table.columns[static_cast<size_t>(i)].name;
        colid = t->table.columns[static_cast<size_t>(i)].colid;
    }
    Xact* x = nullptr;
    const std::string* in = Opt("in");
    if (!LoggedDdlOn(*t, in, x)) return false;
    if (!x && t->created) return Fail("a constraint added to a created table needs in=");
    std::vector<DeclaredConstraint>& declared = m_declaredChecks[t->table.objectId];
    const std::string tableId = std::to_string(t->table.objectId);
    if (c.kind == "D") {
        bool taken = std::any_of(declared.begin(), declared.end(), [&](const DeclaredConstraint& d) {
            return d.kind == "D" && Standin::Lower(d.column) == Standin::Lower(c.column);
        });
        if (x)
            for (LiveRow* r : SysRows("syscolumns", {{"id", tableId}, {"colid", std::to_string(colid)}}))
                taken = taken || std::stoll("0" + SysText("syscolumns", *r, "cdefault")) != 0;
        if (taken) return Fail("column " + c.column + " has a default");
    }
    c.id = m_nextObjectId;
    m_nextObjectId += 16;
    c.name = name ? *name : ConstraintName(c.kind == "C" ? "CK" : "DF", t->table.name, c.column, c.id);
    if (!SysRows("sysobjects", {{"name", c.name}}).empty() ||
        std::any_of(declared.begin(), declared.end(), [&](const DeclaredConstraint& d) { return d.name == c.name; }))
        return Fail("object " + c.name + " exists");
    if (!x) {
        declared.push_back(c);
        return true;
    }
    BeginDdl("create-constraint", c.name, t->table.objectId, *x);
    SysRowList rows;
    if (!CheckDefaultRows(*t, c, rows) || !InsertSysRows(*x, rows)) return false;
    if (c.kind == "D")
        for (LiveRow* r : SysRows("syscolumns", {{"id", tableId}, {"colid", std::to_string(colid)}}))
            if (!SysUpdate(*x, "syscolumns", *r, {{"cdefault", std::to_string(c.id)}})) return false;
    const std::string head = "ALTER TABLE " + t->table.name + " ADD CONSTRAINT [" + c.name + "] ";
    EndDdl(head + (c.kind == "C" ? "CHECK" : "DEFAULT"),
           head + (c.kind == "C" ? "CHECK " + c.text : "DEFAULT " + c.text + " FOR [" + c.column + "]"));
    return true;
}

// A CHECK or DEFAULT constraint's system rows: its sysobjects row (the
// table in parent_obj, the column's colid in info) and its text's
// syscomments rows (UTF-16, number 0: no procedure's).
bool Builder::CheckDefaultRows(const TableState& t, const DeclaredConstraint& c, SysRowList& out) {
    int colid = 0;
    if (!c.column.empty()) {
        const int i = t.table.FindColumn(c.column);
        if (i < 0) return Fail("table " + t.table.name + " has no column " + c.column);
        colid = t.table.columns[static_cast<size_t>(i)].colid;
    }
    std::vector<std::vector<uint8_t>> chunks;
    if (!CommentChunks(c.text, true, false, chunks)) return Fail("the text of constraint " + c.name + " is not UTF-8");
    const std::string now = DateTimeText(TakeClock());
    out.push_back({"sysobjects",
                   {{"name", c.name}, {"id", std::to_string(c.id)}, {"xtype", c.kind},
                    {"uid", std::to_string(std::max(UserUid(t.table.owner), 0))}, {"info", std::to_string(colid)},
                    {"parent_obj", std::to_string(t.table.objectId)}, {"crdate", now}, {"refdate", now},
                    {"type", c.kind}, {"userstat", "0"}, {"sysstat", c.kind == "C" ? "7" : "6"}}});
    for (size_t i = 0; i < chunks.size(); ++i)
        out.push_back({"syscomments",
                       {{"id", std::to_string(c.id)}, {"number", "0"}, {"colid", std::to_string(i + 1)},
                        {"status", "0"}, {"ctext", HexOf(chunks[i])}}});
    return true;
}

// constraintstatus T TABLE NAME disabled=0|1: ALTER TABLE ... NOCHECK or
// CHECK CONSTRAINT of a FOREIGN KEY or CHECK constraint of the table: its
// sysobjects row's status takes kConstraintDisabled and
// kConstraintNotTrusted, or loses kConstraintDisabled, in one MODIFY_ROW in
// transaction T.
bool Builder::DoConstraintStatus() {
    if (!Words(4, "constraintstatus T TABLE NAME disabled=0|1")) return false;
    Xact* x = nullptr;
    TableState* t = nullptr;
    if (!LogLabel(m_line->words[1], x) || !FindTable(m_line->words[2], t) || !SeedTable(*t)) return false;
    uint64_t disabled = 0;
    if (!Opt("disabled")) return Fail("constraintstatus needs disabled=0|1");
    if (!OptNumber("disabled", 1, disabled)) return false;
    auto obj = SysRows("sysobjects", {{"name", m_line->words[3]}, {"parent_obj", std::to_string(t->table.objectId)}});
    const std::string xtype = obj.empty() ? std::string() : SysText("sysobjects", *obj[0], "xtype");
    if (xtype != "F " && xtype != "C ")
        return Fail("table " + t->table.name + " has no FOREIGN KEY or CHECK constraint " + m_line->words[3]);
    const std::string name = SysText("sysobjects", *obj[0], "name");
    const uint32_t status = static_cast<uint32_t>(std::stoll("0" + SysText("sysobjects", *obj[0], "status")));
    BeginDdl("constraint-status", name, t->table.objectId, *x);
    if (!SysUpdate(*x, "sysobjects", *obj[0],
                   {{"status", std::to_string(static_cast<int32_t>(
                                   disabled ? status | kConstraintDisabled | kConstraintNotTrusted
                                            : status & ~kConstraintDisabled))}}))
        return false;
    EndDdl("ALTER TABLE [" + t->table.owner + "].[" + t->table.name + "] " + (disabled ? "NOCHECK" : "CHECK") +
               " CONSTRAINT [" + name + "]",
           std::string());
    return true;
}

Builder::KeptModel Builder::KeepModel(const TableState& t) {
    KeptModel k;
    k.table = t.table;
    k.pages = t.pages;
    k.levels = t.levels;
    k.parentOf = t.parentOf;
    k.root = t.root;
    k.textPage = t.textPage;
    k.indexes = t.indexes;
    k.nc = t.nc;
    k.emptied = t.emptied;
    k.dropped = t.dropped;
    const std::string key = Standin::Lower(t.table.name);
    for (const auto& [names, c] : m_constraints)
        if (names.first == key) k.constraints.emplace(names, c);
    for (LiveRow* r : SysRows("sysobjects", {{"parent_obj", std::to_string(t.table.objectId)}, {"xtype", "TR"}})) {
        auto a = m_triggerActions.find(static_cast<uint32_t>(std::stoul(SysText("sysobjects", *r, "id"))));
        if (a != m_triggerActions.end()) k.triggers.insert(*a);
    }
    return k;
}

// The rollback of a DDL line that changed a table's model runs after the
// undo of the system rows the line wrote: pages of the table that the kept
// model does not hold (an index's, made since) are given back, the pages
// the line gave back are allocated again (PFS compensation records), and
// the model is as it was, so the statements after the rollback write the
// pages the table has.
void Builder::UndoModelLater(Xact& x, TableState& t, KeptModel kept, std::vector<std::pair<uint32_t, uint8_t>> released) {
    UndoStep step;
    step.table = &t;
    step.op = "model";
    TableState* table = &t;
    step.restore = [this, table, kept = std::move(kept), released = std::move(released)](Xact& xact) {
        TableState& t = *table;
        std::set<uint32_t> held(kept.pages.begin(), kept.pages.end());
        for (const auto& level : kept.levels) held.insert(level.begin(), level.end());
        for (const auto& [indexId, ix] : kept.nc) {
            held.insert(ix.leaves.begin(), ix.leaves.end());
            for (const auto& level : ix.levels) held.insert(level.begin(), level.end());
        }
        std::vector<std::pair<uint32_t, uint8_t>> spare;
        for (auto& [number, pg] : m_rowPages)
            if (!kept.dropped && pg.objectId == t.table.objectId && !pg.released && pg.indexId != R::kTextIndexId &&
                !held.count(number)) {
                spare.emplace_back(number, PfsByte(pg));
                pg.released = true;
            }
        if (!spare.empty() && !PfsRecords(xact, std::move(spare), false, true)) return false;
        if (!released.empty() && !PfsRecords(xact, released, true)) return false;
        for (const auto& [number, pfs] : released) PageOf(number).released = false;
        t.table = kept.table;
        t.pages = kept.pages;
        t.levels = kept.levels;
        t.parentOf = kept.parentOf;
        t.root = kept.root;
        t.textPage = kept.textPage;
        t.indexes = kept.indexes;
        t.nc = kept.nc;
        t.emptied = kept.emptied;
        t.dropped = kept.dropped;
        ForgetConstraints(Standin::Lower(kept.table.name));
        m_constraints.insert(kept.constraints.begin(), kept.constraints.end());
        for (const auto& [id, actions] : kept.triggers) m_triggerActions[id] = actions;
        return true;
    };
    x.undo.push_back(std::move(step));
}

// A clustered key added or dropped: the pages of the table's old heap or
// clustered index (`base`) and of its nonclustered indexes `nc` are given
// back (PFS records); the nonclustered indexes start again from no pages,
// the table's new base among the indexes that have pages; the rollback
// puts the kept model back and allocates the pages again.
bool Builder::ReleaseOldIndexes(Xact& x, TableState& t, uint16_t base, const std::set<uint16_t>& nc, KeptModel kept) {
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t.table.objectId && (pg.indexId == base || nc.count(pg.indexId)) && !pg.released) {
            pages.emplace_back(number, PfsByte(pg));
            pg.released = true;
            t.emptied.insert(pg.indexId);
        }
    t.emptied.erase(base);
    t.nc.clear();
    if (!PfsRecords(x, pages, false, false)) return false;
    UndoModelLater(x, t, std::move(kept), std::move(pages));
    return true;
}

// The nonclustered indexes `indexes` start again from no pages (their rows
// locate the table's rows another way now): their sysindexes rows name no
// page.
bool Builder::ClearIndexPages(Xact& x, TableState& t, const std::set<uint16_t>& indexes) {
    const std::string none = PageIdHex(0);
    for (uint16_t indid : indexes)
        for (LiveRow* r : SysRows("sysindexes", {{"id", std::to_string(t.table.objectId)}, {"indid", std::to_string(indid)}}))
            if (SysText("sysindexes", *r, "first") != none || SysText("sysindexes", *r, "root") != none ||
                SysText("sysindexes", *r, "FirstIAM") != none)
                if (!SysUpdate(x, "sysindexes", *r, {{"first", none}, {"root", none}, {"FirstIAM", none}})) return false;
    return true;
}

// The rows of a table whose clustered index was added or dropped move into
// its new structure (the model's table already says which), as SQL Server
// builds an index in full recovery: the rows, in the order given, are laid
// on new pages filled one behind the other, the nonclustered indexes are
// built again over the rows' new locators, and each new page is logged
// whole, as a FORMAT_PAGE of its structure's context carrying the page's
// image (no row is logged as inserted: a log reader sees no row change);
// the new indexes' first and root pages go into their sysindexes rows;
// then the old structures' pages are given back (PFS records). The
// rollback gives the new pages back, allocates the old ones again and puts
// each row back where it lay, whose bytes the old pages still hold.
bool Builder::RebuildRows(Xact& x, TableState& t, const std::vector<LiveRow*>& rows, KeptModel kept) {
    std::vector<std::pair<uint32_t, uint8_t>> old;
    std::set<uint32_t> before;
    for (auto& [number, pg] : m_rowPages)
        if (pg.objectId == t.table.objectId && !pg.released && pg.indexId != R::kTextIndexId) {
            old.emplace_back(number, PfsByte(pg));
            before.insert(number);
        }
    struct RowPlace {
        LiveRow* row;
        RowId rid, home;
        uint32_t uniqueifier;
    };
    std::vector<RowPlace> places;
    const std::map<std::string, uint32_t> uniqueifiers = t.uniqueifiers;
    t.uniqueifiers.clear();
    // Each new structure's first page is a first page again, named in its
    // sysindexes row: one that had pages before takes it as emptied, one
    // that had none with its first IAM page.
    t.nc.clear();
    auto rebuilt = [&](uint16_t indid) {
        t.emptied.erase(indid);
        for (const auto& [index, iam] : m_iamPages)
            if (std::get<0>(index) == t.table.objectId && std::get<1>(index) == indid) {
                t.emptied.insert(indid);
                break;
            }
    };
    rebuilt(t.table.clustered ? 1 : 0);
    for (const ManifestIndexDef& i : t.indexes)
        if (i.indexId > 1) rebuilt(i.indexId);
    const bool unlogged = m_unlogged;
    m_unlogged = true;
    bool ok = true;
    for (LiveRow* row : rows) {
        places.push_back({row, row->rid, row->home, row->values.uniqueifier});
        row->home = RowId();
        if (t.table.HasUniqueifier()) {
            row->values.uniqueifier = 0;
            uint32_t& next = t.uniqueifiers[KeyText(t.table, row->values)];
            row->values.uniqueifier = next++;
        }
        ManifestRowOp ignored;
        if (!(ok = InsertDataRow(x, t, *row, false, ignored, nullptr))) break;
    }
    m_unlogged = unlogged;
    if (!ok || !NcSetUp(t)) return false;
    std::vector<uint8_t> image(P::kPageSize);
    for (auto& [number, pg] : m_rowPages) {
        if (pg.objectId != t.table.objectId || pg.released || pg.indexId == R::kTextIndexId || before.count(number))
            continue;
        PageImage(number, pg, image.data());
        const uint8_t context = pg.type == P::kTypeData ? RowContext(t)
                                : pg.indexId > 1 && pg.level == 0 ? L::kContextIndexLeaf
                                                                   : L::kContextIndexInterior;
        ManifestRowOp ignored;
        if (!RowRecord(x, L::kOpFormatPage, context, false, t, pg, 0, 0, 0, {image}, ignored)) return false;
    }
    if (!LogFirstPages(x)) return false;
    const std::string id = std::to_string(t.table.objectId);
    auto root = [&](uint16_t indid, uint32_t page) {
        auto si = SysRows("sysindexes", {{"id", id}, {"indid", std::to_string(indid)}});
        return si.empty() || SysUpdate(x, "sysindexes", *si[0], {{"root", PageIdHex(page)}});
    };
    if (t.table.clustered && t.root && !root(1, t.root)) return false;
    for (const auto& [indid, ix] : t.nc)
        if (!ix.levels.empty() && !root(indid, ix.levels.back().front())) return false;
    for (const auto& [number, pfs] : old) PageOf(number).released = true;
    if (!PfsRecords(x, old, false, false)) return false;
    // Undone newest first: the model (and the pages) back, then the rows.
    UndoStep step;
    step.table = &t;
    step.op = "model";
    step.restore = [table = &t, places = std::move(places), uniqueifiers](Xact&) {
        for (const RowPlace& p : places) {
            p.row->rid = p.rid;
            p.row->home = p.home;
            p.row->values.uniqueifier = p.uniqueifier;
        }
        table->uniqueifiers = uniqueifiers;
        return true;
    };
    x.undo.push_back(std::move(step));
    UndoModelLater(x, t, std::move(kept), std::move(old));
    return true;
}

// ALTER TABLE ... ADD CONSTRAINT ... CLUSTERED on a heap, or CREATE
// [UNIQUE] CLUSTERED INDEX (no `kind`): the table becomes its clustered
// index. The heap's sysindexes row (indid 0) is deleted, then the
// constraint's sysobjects row and the index's sysindexes and sysindexkeys
// rows are inserted; the nonclustered indexes, whose rows locate by the
// key now, start again from no pages. A table without rows gives the
// heap's and their pages back; one with rows is rebuilt (RebuildRows): its
// rows in key order, a repeated key of a non-unique index with the next
// uniqueifier.
bool Builder::AddClusteredKey(Xact& x, TableState& t, ManifestIndexDef def, const std::string& kind) {
    if (!kind.empty() && !def.unique) return Fail("a key constraint's index is unique");
    std::vector<size_t> key;
    for (const std::string& n : def.columns) key.push_back(static_cast<size_t>(t.table.FindColumn(n)));
    Table keyed = t.table;
    keyed.clustered = true;
    keyed.unique = def.unique;
    keyed.key = key;
    std::vector<LiveRow*> moved;
    for (const LiveRow* r : PageOrderRows(t)) moved.push_back(const_cast<LiveRow*>(r));
    std::stable_sort(moved.begin(), moved.end(), [&](const LiveRow* a, const LiveRow* b) {
        return CompareKeyValues(keyed, a->values, b->values) < 0;
    });
    if (def.unique)
        for (size_t i = 1; i < moved.size(); ++i)
            if (CompareKeyValues(keyed, moved[i - 1]->values, moved[i]->values) == 0)
                return Fail("duplicate key " + KeyText(keyed, moved[i]->values) + " in table " + t.table.name);
    KeptModel kept = KeepModel(t);
    const std::string id = std::to_string(t.table.objectId);
    std::set<uint16_t> nc;
    for (const ManifestIndexDef& i : t.indexes) nc.insert(i.indexId);
    BeginDdl("create-index", def.name, t.table.objectId, x);
    t.table = keyed;
    t.pages.clear();
    t.levels.clear();
    t.parentOf.clear();
    t.root = 0;
    t.indexes.insert(t.indexes.begin(), def);
    if (!kind.empty()) {
        m_constraints[{Standin::Lower(t.table.name), Standin::Lower(def.name)}] = {kind, m_nextObjectId};
        m_nextObjectId += 16;
    }
    SysRowList rows;
    if (!SysDelete(x, "sysindexes", {{"id", id}, {"indid", "0"}}) || !IndexRowTexts(t, def, rows) ||
        !InsertSysRows(x, rows) || !ClearIndexPages(x, t, nc))
        return false;
    if (moved.empty() ? !ReleaseOldIndexes(x, t, 0, nc, std::move(kept)) : !RebuildRows(x, t, moved, std::move(kept)))
        return false;
    EndDdl("CREATE INDEX [" + def.name + "] on " + t.table.name,
           "CREATE INDEX [" + def.name + "] ON " + t.table.name + " (" + JoinList(def.columns) + ")");
    return true;
}

// DROP CONSTRAINT of a clustered key, or DROP INDEX of a clustered index:
// the table becomes a heap again. The constraint's sysobjects row and the
// index's sysindexes and sysindexkeys rows are deleted and the heap's
// sysindexes row inserted; the nonclustered indexes start again from no
// pages. A table without rows gives the index's pages and theirs back; one
// with rows is rebuilt into a heap in the index's order (RebuildRows).
bool Builder::DropClusteredKey(Xact& x, TableState& t, std::vector<ManifestIndexDef>::iterator def) {
    auto constraint = m_constraints.find({Standin::Lower(t.table.name), Standin::Lower(def->name)});
    std::vector<LiveRow*> moved;
    for (const LiveRow* r : PageOrderRows(t)) moved.push_back(const_cast<LiveRow*>(r));
    KeptModel kept = KeepModel(t);
    const std::string id = std::to_string(t.table.objectId), name = def->name;
    BeginDdl("drop-index", name, t.table.objectId, x);
    std::set<uint16_t> nc;
    for (const ManifestIndexDef& i : t.indexes)
        if (i.indexId > 1) nc.insert(i.indexId);
    t.table.clustered = t.table.unique = false;
    t.table.key.clear();
    t.pages.clear();
    t.levels.clear();
    t.parentOf.clear();
    t.root = 0;
    t.indexes.erase(def);
    if ((constraint != m_constraints.end() &&
         !SysDelete(x, "sysobjects", {{"id", std::to_string(constraint->second.second)}})) ||
        !SysDelete(x, "sysindexes", {{"id", id}, {"indid", "1"}}) ||
        !SysDelete(x, "sysindexkeys", {{"id", id}, {"indid", "1"}}) || !SysInsert(x, "sysindexes", HeapIndexRow(t)) ||
        !ClearIndexPages(x, t, nc))
        return false;
    if (constraint != m_constraints.end()) m_constraints.erase(constraint);
    if (moved.empty() ? !ReleaseOldIndexes(x, t, 1, nc, std::move(kept)) : !RebuildRows(x, t, moved, std::move(kept)))
        return false;
    EndDdl("DROP INDEX " + t.table.name + ".[" + name + "]", "DROP INDEX " + t.table.name + ".[" + name + "]");
    return true;
}

// A trigger made, altered or dropped changes its table's sysobjects row:
// instrig, updtrig and deltrig name the table's first trigger of each
// action. A new or altered trigger takes the columns of its actions that
// name none; a dropped one, and an altered one of the actions it no longer
// has, gives its columns to the table's next trigger of that action
// (lowest id), or 0.
bool Builder::TriggerColumns(Xact& x, uint32_t table, uint32_t trigger, uint8_t actions, bool dropped) {
    auto obj = SysRows("sysobjects", {{"id", std::to_string(table)}});
    if (obj.empty()) return Fail("table " + std::to_string(table) + " has no sysobjects row");
    std::map<std::string, std::string> texts;
    const std::pair<const char*, uint8_t> kColumns[] = {
        {"deltrig", kTriggerDelete}, {"instrig", kTriggerInsert}, {"updtrig", kTriggerUpdate}};
    for (const auto& [column, bit] : kColumns) {
        const std::string now = SysText("sysobjects", *obj[0], column);
        if (!dropped && (actions & bit)) {
            if (now == "0") texts[column] = std::to_string(trigger);
            continue;
        }
        if (now != std::to_string(trigger)) continue;
        uint32_t next = 0;
        for (LiveRow* r : SysRows("sysobjects", {{"parent_obj", std::to_string(table)}, {"xtype", "TR"}})) {
            const uint32_t id = static_cast<uint32_t>(std::stoul(SysText("sysobjects", *r, "id")));
            auto a = m_triggerActions.find(id);
            if (id != trigger && a != m_triggerActions.end() && (a->second & bit) && (!next || id < next)) next = id;
        }
        texts[column] = std::to_string(next);
    }
    return ChangeSchema(x, table, texts);
}

// depend T NAME depid=N [number=N] [depnumber=N] [selall=0|1]
// [resultobj=0|1] [readobj=0|1]: a sysdepends row of object NAME (what a
// view or procedure references: the object depid, its column depnumber).
// The row's record belongs to the DDL statement of NAME in transaction T
// when that is the last one.
bool Builder::DoDepend() {
    if (!Words(3, "depend T NAME depid=N [number=N] [depnumber=N] [selall=0|1] [resultobj=0|1] [readobj=0|1]"))
        return false;
    Xact* x = nullptr;
    if (!LogLabel(m_line->words[1], x)) return false;
    const std::string& name = m_line->words[2];
    auto obj = SysRows("sysobjects", {{"name", name}});
    if (obj.empty()) return Fail("no object " + name);
    const std::string id = SysText("sysobjects", *obj[0], "id");
    uint64_t depid = 0, number = 0, depnumber = 0, selall = 0, resultobj = 0, readobj = 0;
    if (!Opt("depid")) return Fail("depend needs depid=N");
    if (!OptNumber("depid", 0x7FFFFFFF, depid) || !OptNumber("number", 32767, number) ||
        !OptNumber("depnumber", 32767, depnumber) || !OptNumber("selall", 1, selall) ||
        !OptNumber("resultobj", 1, resultobj) || !OptNumber("readobj", 1, readobj))
        return false;
    const size_t firstOp = m_manifest.rowOps.size();
    // status holds the three flags too: 2 SELECT *, 4 changed, 8 read.
    if (!SysInsert(*x, "sysdepends",
                   {{"id", id}, {"depid", std::to_string(depid)}, {"number", std::to_string(number)},
                    {"status", std::to_string(selall * 2 + resultobj * 4 + readobj * 8)},
                    {"depnumber", std::to_string(depnumber)}, {"selall", std::to_string(selall)},
                    {"resultobj", std::to_string(resultobj)}, {"readobj", std::to_string(readobj)}}))
        return false;
    if (!m_manifest.ddl.empty() && m_manifest.ddl.back().xact == x->id &&
        std::to_string(m_manifest.ddl.back().objectId) == id) {
        ManifestDdl& d = m_manifest.ddl.back();
        for (size_t i = firstOp; i < m_manifest.rowOps.size(); ++i)
            d.lsns.insert(d.lsns.end(), m_manifest.rowOps[i].lsns.begin(), m_manifest.rowOps[i].lsns.end());
    }
    return true;
}

// Security: users, roles, members, logins and permissions.
bool Builder::DoSecurity(const std::string& verb) {
    const auto& w = m_line->words;
    if (w.size() < 3) return Fail("usage: " + verb + " T NAME ...");
    Xact* x = nullptr;
    if (!LogLabel(w[1], x)) return false;
    const std::string now = DateTimeText(TakeClock());
    auto uidOf = [&](const std::string& name) { return UserUid(name); };
    if (verb == "adduser" || verb == "addrole") {
        if (!Words(3, (verb + " T NAME ...").c_str())) return false;
        const std::string& name = w[2];
        if (uidOf(name) >= 0) return Fail("user or role " + name + " exists");
        const bool role = verb == "addrole";
        uint64_t uid = role ? m_nextRoleUid++ : m_nextUserUid++;
        // An application role is a role of status 32 that has no owner.
        uint64_t approle = 0;
        if (!OptNumber("uid", 32767, uid) || (role && !OptNumber("approle", 1, approle))) return false;
        std::string login = name, sid;
        if (const std::string* l = Opt("login")) login = *l;
        std::string owner = "dbo";
        if (role) {
            if (const std::string* o = Opt("owner")) owner = *o;
            if (uidOf(owner) < 0) return Fail("no owner " + owner);
        } else {
            auto logins = SysRows("sysxlogins", {{"name", login}});
            if (const std::string* s = Opt("sid")) sid = *s;
            else if (!logins.empty()) sid = SysText("sysxlogins", *logins[0], "sid");
            else sid = MadeSid(uid);
        }
        BeginDdl(approle ? "add-approle" : role ? "add-role" : "add-user", name, 0, *x);
        std::map<std::string, std::string> row = {{"uid", std::to_string(uid)}, {"status", approle ? "32" : role ? "0" : "2"},
                                                  {"name", name}, {"createdate", now}, {"updatedate", now},
                                                  {"gid", "0"}, {"hasdbaccess", role ? "0" : "1"},
                                                  {"islogin", role ? "0" : "1"}, {"issqluser", role ? "0" : "1"},
                                                  {"issqlrole", role && !approle ? "1" : "0"},
                                                  {"isapprole", approle ? "1" : "0"}};
        if (role && !approle) row["altuid"] = std::to_string(uidOf(owner));
        else if (!role) row["sid"] = sid;
        if (!SysInsert(*x, "sysusers", row)) return false;
        const std::string add = approle ? "SP_ADDAPPROLE '" + name + "'"
                                : role  ? "SP_ADDROLE '" + name + "', '" + owner + "'"
                                        : "SP_GRANTDBACCESS '" + login + "', '" + name + "'";
        EndDdl(add, add);
        return true;
    }
    if (verb == "dropuser" || verb == "droprole") {
        if (!Words(3, (verb + " T NAME").c_str())) return false;
        const int uid = uidOf(w[2]);
        if (uid < 0) return Fail("no user or role " + w[2]);
        auto dropped = SysRows("sysusers", {{"uid", std::to_string(uid)}});
        const bool approle = !dropped.empty() && SysText("sysusers", *dropped[0], "status") == "32";
        BeginDdl(approle ? "drop-approle" : verb == "droprole" ? "drop-role" : "drop-user", w[2], 0, *x);
        if (!SysDelete(*x, "sysmembers", {{"memberuid", std::to_string(uid)}}) ||
            !SysDelete(*x, "sysmembers", {{"groupuid", std::to_string(uid)}}) ||
            !SysDelete(*x, "sysusers", {{"uid", std::to_string(uid)}}))
            return false;
        const std::string drop =
            (approle ? "SP_DROPAPPROLE '" : verb == "droprole" ? "SP_DROPROLE '" : "SP_REVOKEDBACCESS '") + w[2] + "'";
        EndDdl(drop, drop);
        return true;
    }
    if (verb == "addmember") {
        if (!Words(4, "addmember T ROLE MEMBER")) return false;
        const int role = uidOf(w[2]), member = uidOf(w[3]);
        if (role < 0 || member < 0) return Fail("no role " + w[2] + " or member " + w[3]);
        BeginDdl("add-member", w[2], 0, *x);
        if (!SysInsert(*x, "sysmembers", {{"memberuid", std::to_string(member)}, {"groupuid", std::to_string(role)}}))
            return false;
        EndDdl("SP_ADDROLEMEMBER '" + w[2] + "', '" + w[3] + "'", "SP_ADDROLEMEMBER '" + w[2] + "', '" + w[3] + "'");
        return true;
    }
    if (verb == "addlogin") {
        if (!Words(3, "addlogin T NAME [sid=0x..]")) return false;
        std::string sid;
        if (const std::string* s = Opt("sid")) sid = *s;
        else sid = MadeSid(0x100 + m_manifest.ddl.size());
        BeginDdl("add-login", w[2], 0, *x);
        if (!SysInsert(*x, "sysxlogins",
                       {{"srvid", "NULL"}, {"sid", sid}, {"xstatus", "0"}, {"xdate1", now}, {"xdate2", now},
                        {"name", w[2]}, {"dbid", "1"}, {"language", "us_english"}}))
            return false;
        EndDdl("SP_ADDLOGIN '" + w[2] + "'", "SP_ADDLOGIN '" + w[2] + "'");
        return true;
    }
    // grant|deny|revoke T PERMS [object=NAME] user=NAME [columns=C,..]
    // [grant-option=1] [cascade=1] [grantor=NAME]: grant-option is WITH
    // GRANT OPTION of a grant and GRANT OPTION FOR of a revoke; grantor the
    // role of AS; columns the column list of SELECT, UPDATE and REFERENCES.
    // cascade=1 of a revoke or deny also revokes what the grantee granted
    // on to others, and what they granted on in turn: one DDL entry a row.
    if (!Words(3, (verb + " T PERMS [object=NAME] user=NAME [columns=C,..] [grant-option=1] [cascade=1] [grantor=NAME]")
                      .c_str()))
        return false;
    const std::string* object = Opt("object");
    const std::string* user = Opt("user");
    if (!user) return Fail(verb + " needs user=NAME");
    const int grantee = uidOf(*user);
    if (grantee < 0) return Fail("no user or role " + *user);
    const bool grantOption = Opt("grant-option") != nullptr;
    const bool cascade = Opt("cascade") != nullptr;
    int grantor = 1;
    if (const std::string* g = Opt("grantor")) {
        grantor = uidOf(*g);
        if (grantor < 0) return Fail("no user or role " + *g);
    }
    std::string objectId = "0";
    std::string objectName;
    if (object) {
        auto it = m_tables.find(Standin::Lower(*object));
        auto obj = SysRows("sysobjects", {{"name", *object}});
        if (!obj.empty())
            objectId = SysText("sysobjects", *obj[0], "id");
        else if (it != m_tables.end() && !it->second.system)
            objectId = std::to_string(it->second.table.objectId);
        else
            return Fail("no object " + *object);
        objectName = *object;
    }
    uint16_t bits = 0;
    // The permissions of an object, or the statement permissions.
    const Permission* const permBegin = object ? std::begin(kObjectPermissions) : std::begin(kStatementPermissions);
    const Permission* const permEnd = object ? std::end(kObjectPermissions) : std::end(kStatementPermissions);
    for (const std::string& p : SplitList(Standin::Lower(w[2]))) {
        bool found = false;
        if (p == "all") {
            for (const Permission* q = permBegin; q != permEnd; ++q)
                if (!object || q->bit != 0x20) bits = static_cast<uint16_t>(bits | q->bit);
            found = true;
        }
        for (const Permission* q = permBegin; q != permEnd && !found; ++q)
            if (p == q->name) {
                bits = static_cast<uint16_t>(bits | q->bit);
                found = true;
            }
        if (!found) return Fail("unknown permission " + p);
    }
    // The column list: colids of the object's columns.
    std::vector<uint16_t> colids;
    std::string columnList;
    if (const std::string* cols = Opt("columns")) {
        if (!object) return Fail("columns= needs object=");
        if (bits & ~0x7) return Fail("columns= is of select, update and references only");
        auto it = m_tables.find(Standin::Lower(*object));
        const std::vector<std::string> names = SplitList(*cols);
        for (const std::string& name : names) {
            int colid = -1;
            if (it != m_tables.end()) {
                const int c = it->second.table.FindColumn(name);
                if (c >= 0 && !it->second.table.columns[static_cast<size_t>(c)].dropped)
                    colid = it->second.table.columns[static_cast<size_t>(c)].colid;
            } else if (auto rows = SysRows("syscolumns", {{"id", objectId}, {"name", name}}); !rows.empty()) {
                colid = std::stoi(SysText("syscolumns", *rows[0], "colid"));
            }
            if (colid <= 0) return Fail("no column " + name + " in " + *object);
            colids.push_back(static_cast<uint16_t>(colid));
        }
        columnList = JoinList(names);
    }
    // The object's syspermissions rows, as the statement finds them.
    PermissionRows rows;
    for (LiveRow* r : SysRows("syspermissions", {{"id", objectId}})) {
        PermissionRow p;
        p.whole.actadd = static_cast<uint16_t>(std::stoi(SysText("syspermissions", *r, "actadd")));
        p.whole.actmod = static_cast<uint16_t>(std::stoi(SysText("syspermissions", *r, "actmod")));
        for (int i = 0; i < 3; ++i) {
            const std::string add = SysText("syspermissions", *r, kPermissionBitmapColumns[i][0]);
            const std::string mod = SysText("syspermissions", *r, kPermissionBitmapColumns[i][1]);
            if ((add != "NULL" && !ParseHexBytes(add, p.add[i])) || (mod != "NULL" && !ParseHexBytes(mod, p.mod[i])))
                return Fail("a syspermissions bitmap that is not hex");
        }
        rows[{std::stoi(SysText("syspermissions", *r, "grantee")), std::stoi(SysText("syspermissions", *r, "grantor"))}] = p;
    }
    std::vector<PermissionChange> changes;
    if (!PlanPermissionChange(verb, bits, colids, grantOption, cascade, grantee, grantor, rows, changes))
        return Fail(verb + " of a grantable permission needs cascade=1");
    if (changes.empty()) return Fail(verb + " changes no permission");
    auto nameOf = [&](int uid) {
        if (uid == 0) return std::string("public");
        if (uid == 1) return std::string("dbo");
        auto u = SysRows("sysusers", {{"uid", std::to_string(uid)}});
        return u.empty() ? std::to_string(uid) : SysText("sysusers", *u[0], "name");
    };
    auto bitmapText = [](const std::vector<uint8_t>& b) { return b.empty() ? std::string("NULL") : HexText(b.data(), b.size()); };
    for (const PermissionChange& c : changes) {
        const std::string kind = c.cascaded ? "revoke" : verb;
        BeginDdl(kind.c_str(), objectName, static_cast<uint32_t>(std::stoul(objectId)), *x);
        const std::map<std::string, std::string> key = {
            {"id", objectId}, {"grantee", std::to_string(c.grantee)}, {"grantor", std::to_string(c.grantor)}};
        std::map<std::string, std::string> values = {
            {"actadd", std::to_string(static_cast<int16_t>(c.after.whole.actadd))},
            {"actmod", std::to_string(static_cast<int16_t>(c.after.whole.actmod))}};
        for (int i = 0; i < 3; ++i) {
            if (c.after.add[i] != c.before.add[i] || c.before.Empty())
                values[kPermissionBitmapColumns[i][0]] = bitmapText(c.after.add[i]);
            if (c.after.mod[i] != c.before.mod[i] || c.before.Empty())
                values[kPermissionBitmapColumns[i][1]] = bitmapText(c.after.mod[i]);
        }
        auto found = SysRows("syspermissions", key);
        if (found.empty()) {
            std::map<std::string, std::string> row = key;
            row.insert(values.begin(), values.end());
            if (!SysInsert(*x, "syspermissions", row)) return false;
        } else if (c.after.Empty()) {
            if (!SysDelete(*x, "syspermissions", key)) return false;
        } else if (!SysUpdate(*x, "syspermissions", *found[0], values)) {
            return false;
        }
        // sysprotects: one row an action, protecttype and grantor, with
        // the columns it holds for.
        const std::vector<ProtectRow> before = ProtectRows(c.before, object != nullptr);
        const std::vector<ProtectRow> after = ProtectRows(c.after, object != nullptr);
        for (const Permission* q = permBegin; q != permEnd; ++q) {
            auto of = [&](const std::vector<ProtectRow>& list, int type) -> const ProtectRow* {
                for (const ProtectRow& p : list)
                    if (p.bit == q->bit && p.protecttype == type) return &p;
                return nullptr;
            };
            for (int pass = 0; pass < 2; ++pass) {
                for (int type : {204, 205, 206}) {
                    const ProtectRow* was = of(before, type);
                    const ProtectRow* now = of(after, type);
                    const std::map<std::string, std::string> pk = {
                        {"id", objectId}, {"uid", std::to_string(c.grantee)}, {"action", std::to_string(q->action)},
                        {"protecttype", std::to_string(type)}, {"grantor", std::to_string(c.grantor)}};
                    const std::string columns = now && now->hasColumns ? bitmapText(now->columns) : "NULL";
                    // The rows that go first, then the changed and new ones.
                    if (pass == 0 && was && !now && !SysDelete(*x, "sysprotects", pk)) return false;
                    if (pass == 1 && was && now && was->columns != now->columns) {
                        auto r = SysRows("sysprotects", pk);
                        if (r.empty() || !SysUpdate(*x, "sysprotects", *r[0], {{"columns", columns}})) return false;
                    }
                    if (pass == 1 && !was && now) {
                        std::map<std::string, std::string> row = pk;
                        row["columns"] = columns;
                        if (!SysInsert(*x, "sysprotects", row)) return false;
                    }
                }
            }
        }
        const uint16_t changed = ChangedPermissionBits(c.before, c.after);
        std::string text = kind == "grant" ? "GRANT" : kind == "deny" ? "DENY" : "REVOKE";
        if (!c.cascaded && verb == "revoke" && grantOption && object) text += " GRANT OPTION FOR";
        text += " " + PermissionListText(changed, !object);
        if (object) text += " ON " + objectName;
        if (!columnList.empty()) text += " (" + columnList + ")";
        text += (kind == "revoke" ? " FROM [" : " TO [") + nameOf(c.grantee) + "]";
        if (kind == "grant" && grantOption && object) text += " WITH GRANT OPTION";
        if (object && (c.cascaded ? c.grantable : cascade)) text += " CASCADE";
        if (c.grantor != 1) text += " AS [" + nameOf(c.grantor) + "]";
        EndDdl(kind == "grant" ? "GRANT" : kind == "deny" ? "DENY" : "REVOKE", text);
    }
    return true;
}

// The rollback of TRUNCATE TABLE, after the compensations of its
// sysindexes updates: the pages it gave back are allocated again (PFS
// compensation records), with the rows they still hold, and the table
// gets its pages, indexes, rows and their names back.
bool Builder::UndoTruncate(Xact& x, TableState& t, const TruncatedTable& kept) {
    if (!kept.released.empty() && !PfsRecords(x, kept.released, true)) return false;
    for (const auto& [number, pfs] : kept.released) PageOf(number).released = false;
    for (LiveRow* row : kept.rows) row->live = true;
    for (size_t i = 0; i < kept.numbered.size() && i < t.numbered.size(); ++i) t.numbered[i] = kept.numbered[i];
    for (const auto& [label, row] : kept.labels) t.labels[label] = row;
    t.pages = kept.pages;
    t.levels = kept.levels;
    t.parentOf = kept.parentOf;
    t.root = kept.root;
    t.textPage = kept.textPage;
    t.nextIdentity = kept.nextIdentity;
    t.identityUsed = kept.identityUsed;
    t.emptied = kept.emptied;
    t.nc = kept.nc;
    return true;
}

// The rollback of the sysindexes update that named an index's first page,
// as SQL Server 2000 undoes the allocation of a table's first, root and
// FirstIAM pages in the transaction that made it: the index's pages,
// empty now that the transaction's rows are undone, are given back (PFS
// compensation records), and its next page is a first page again. An
// index with a page that still holds a row (a data row, a forwarding stub,
// a text fragment or a nonclustered index row another transaction wrote)
// keeps its pages; a clustered index's upper pages go with its data pages.
bool Builder::GiveBackFirstPages(Xact& x, uint32_t objectId, uint16_t indexId) {
    TableState* t = nullptr;
    for (auto& [name, state] : m_tables)
        if (!state.system && !state.dropped && state.table.objectId == objectId) t = &state;
    if (!t) return true;
    std::vector<std::pair<uint32_t, uint8_t>> pages;
    for (auto& [number, pg] : m_rowPages) {
        if (pg.objectId != objectId || pg.indexId != indexId || pg.released) continue;
        const bool upper = indexId == 1 && pg.type == P::kTypeIndex;
        if (!upper && std::any_of(pg.offsets.begin(), pg.offsets.end(), [](uint16_t o) { return o != 0; }))
            return true;
        pages.emplace_back(number, PfsByte(pg));
    }
    if (pages.empty()) return true;
    for (const auto& [number, pfs] : pages) PageOf(number).released = true;
    if (indexId == R::kTextIndexId) {
        t->textPage = 0;
    } else if (indexId > 1) {
        t->nc.erase(indexId);
    } else {
        t->pages.clear();
        t->levels.clear();
        t->parentOf.clear();
        t->root = 0;
    }
    t->emptied.insert(indexId);
    return PfsRecords(x, std::move(pages), false, true);
}

// An aborted transaction's row operations are undone newest first, each
// written as a compensation record.
bool Builder::RollBack(Xact& x) {
    for (size_t i = x.undo.size(); i-- > 0;) {
        UndoStep& u = x.undo[i];
        TableState& t = *u.table;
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
        const RowValues current = row.values;
        mop.key = KeyText(t.table, current);
        if (u.op == "insert") {
            mop.op = "delete";
            mop.shape = "delete";
            if (!row.live) continue;
            // The row, then the text values its insert wrote.
            UndoStep gone;
            if (!DeleteRow(x, t, row, true, mop) || !DeleteBlobs(x, t, row, gone, true)) return false;
            t.Unname(row);
            RecordValues(t, &current, nullptr, mop);
        } else if (u.op == "delete") {
            mop.op = "insert";
            mop.shape = "insert";
            row.values = u.before;
            const RowId at = row.rid;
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
            if (!UpdateRow(x, t, row, u.before, u.shape == "forward" ? "unforward" : u.shape, true, mop)) return false;
            UndoStep gone;
            std::set<uint32_t> touched;
            for (const auto& [column, ref] : written) {
                auto kept = u.blobRefs.find(column);
                if (kept != u.blobRefs.end() && kept->second == ref) continue;
                if (!DeleteBlob(x, t, row, ref, true, gone, touched)) return false;
            }
            if (!FreeTextPages(x, t, touched, true, gone)) return false;
            RecordValues(t, &current, &row.values, mop);
            if (u.firstPageOf && !GiveBackFirstPages(x, u.firstPageOf->first, u.firstPageOf->second)) return false;
        }
        m_manifest.rowOps.push_back(std::move(mop));
    }
    x.undo.clear();
    return true;
}

// The tables' data pages: header, rows, slot array; and their manifest.
// The IAM chains of the indexes whose pages the map holds, and the first,
// root and FirstIAM pages of the sysindexes rows on its pages. IAM pages
// keep their numbers across the final map and the backups' maps.
void Builder::AddAllocation(std::map<uint32_t, DataPage>& pages, bool record) {
    using Index = std::pair<uint32_t, uint16_t>;
    std::map<Index, std::map<uint32_t, std::vector<uint32_t>>> intervals;  // pages by interval
    std::map<Index, std::vector<uint32_t>> mixed;
    for (const auto& [number, pg] : pages) {
        if ((pg.type != P::kTypeData && pg.type != P::kTypeText && pg.type != P::kTypeIndex) || pg.released) continue;
        const Index index(pg.objectId, pg.indexId);
        intervals[index][number / P::kIamIntervalPages].push_back(number);
        if (!m_extentOwner.count(number - number % P::kExtentPages)) mixed[index].push_back(number);
    }
    std::map<Index, uint32_t> firstIam;
    for (const auto& [index, byInterval] : intervals) {
        std::vector<uint32_t> chain;
        for (const auto& [interval, list] : byInterval) {
            uint32_t& number = m_iamPages[{index.first, index.second, interval}];
            if (!number) {
                number = TakeMixedPage();
                m_dataPages = std::max(m_dataPages, number + 1);
            }
            DataPage iam;
            iam.number = number;
            iam.type = P::kTypeIam;
            iam.objectId = index.first;
            iam.indexId = index.second;
            iam.bytes.assign(P::kPageSize, 0);
            const uint32_t start = interval * P::kIamIntervalPages;
            std::vector<uint8_t> header(P::kIamHeaderFixedEnd + 2, 0);
            Standin::PutU16(&header[R::kFixedEnd], static_cast<uint16_t>(P::kIamHeaderFixedEnd));
            Standin::PutU32(&header[P::kIamFirstPage], start);
            Standin::PutU16(&header[P::kIamFirstPage + 4], 1);
            ManifestIam mi;
            mi.page = number;
            mi.objectId = index.first;
            mi.indexId = index.second;
            mi.intervalStart = start;
            if (chain.empty()) {
                // The mixed-extent pages are kept in the chain's first IAM page.
                const std::vector<uint32_t>& singles = mixed[index];
                for (size_t i = 0; i < singles.size() && i < P::kIamSinglePageCount; ++i) {
                    Standin::PutU32(&header[P::kIamSinglePages + P::kIamSinglePageEntry * i], singles[i]);
                    Standin::PutU16(&header[P::kIamSinglePages + P::kIamSinglePageEntry * i + 4], 1);
                    mi.singlePages.push_back(singles[i]);
                }
            }
            std::vector<uint8_t> bitmap(P::kIamBitmapStart + P::kIamBitmapBytes + 2, 0);
            Standin::PutU16(&bitmap[R::kFixedEnd], static_cast<uint16_t>(P::kIamBitmapStart + P::kIamBitmapBytes));
            for (uint32_t page : list) {
                const uint32_t extent = page - page % P::kExtentPages;
                if (!m_extentOwner.count(extent)) continue;
                const uint32_t bit = (extent - start) / P::kExtentPages;
                uint8_t& byte = bitmap[P::kIamBitmapStart + bit / 8];
                if (byte & (1u << (bit % 8))) continue;
                byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
                mi.extents.push_back(extent);
            }
            PlaceBytes(iam, 0, true, header);
            PlaceBytes(iam, 1, true, bitmap);
            if (!chain.empty()) {
                iam.prev = chain.back();
                pages.at(chain.back()).next = number;
            }
            mi.prevPage = iam.prev;
            chain.push_back(number);
            pages[number] = std::move(iam);
            if (record) m_manifest.iams.push_back(std::move(mi));
        }
        firstIam[index] = chain.front();
        for (const DamageSpec& d : m_damages) {
            if (d.target != "iam") continue;
            const TableState* t = nullptr;
            auto it = m_tables.find(d.table);
            if (it != m_tables.end()) t = &it->second;
            if (!t || t->table.objectId != index.first) continue;
            const uint16_t wanted = d.value ? static_cast<uint16_t>(*d.value) : t->table.clustered ? 1 : 0;
            if (wanted != index.second) continue;
            pages.at(chain.back()).next = chain.front();
            if (record)
                m_manifest.damages.push_back({d.line, d.target, chain.back(), d.kind, "data",
                                              static_cast<uint64_t>(chain.back()) * P::kPageSize + P::kNextPage});
        }
        if (record)
            for (ManifestIam& mi : m_manifest.iams)
                if (mi.objectId == index.first && mi.indexId == index.second) {
                    mi.prevPage = pages.at(mi.page).prev;
                    mi.nextPage = pages.at(mi.page).next;
                }
    }

    auto sys = m_tables.find("sysindexes");
    if (sys == m_tables.end() || !sys->second.system) return;
    const Table& si = sys->second.table;
    const int id = si.FindColumn("id"), indid = si.FindColumn("indid"), first = si.FindColumn("first"),
              root = si.FindColumn("root"), iamColumn = si.FindColumn("FirstIAM");
    if (id < 0 || indid < 0 || first < 0 || root < 0 || iamColumn < 0) return;
    auto at = [&](int c) { return static_cast<size_t>(si.columns[static_cast<size_t>(c)].xoffset); };
    for (auto& [number, pg] : pages) {
        if (pg.objectId != si.objectId || pg.type != P::kTypeData) continue;
        for (size_t s = 0; s < pg.offsets.size(); ++s) {
            if (!pg.offsets[s] || R::TypeOfStatus(pg.bytes[pg.offsets[s]]) != R::kTypePrimary) continue;
            uint8_t* row = &pg.bytes[pg.offsets[s]];
            const uint32_t object = Standin::GetU32(row + at(id));
            const uint16_t indexId = Standin::GetU16(row + at(indid));
            const bool nonclustered = indexId > 1 && indexId != R::kTextIndexId;
            const Index index(object, indexId);
            auto list = intervals.find(index);
            if (list == intervals.end()) continue;
            // The first page: the head of a clustered table's page chain, a
            // heap's first page; a heap's root is its last page, where
            // inserts go; a clustered table without index levels is its
            // own root. A nonclustered index's first page heads its leaf
            // level, its root is the page of its highest level.
            uint32_t head = 0, last = 0, top = 0;
            for (const auto& [interval, numbers] : list->second)
                for (uint32_t n : numbers) {
                    const DataPage& p = pages.at(n);
                    if (nonclustered && p.level == 0 && p.prev == 0 && !head) head = n;
                    if (p.type == P::kTypeIndex) {
                        if (!top || p.level > pages.at(top).level) top = n;
                        continue;
                    }
                    if (!head && (indexId != 1 || p.prev == 0)) head = n;
                    last = std::max(last, n);
                }
            const uint32_t rootPage = indexId == 0 ? last : top ? top : head;
            auto put = [&](int c, uint32_t page) {
                Standin::PutU32(row + at(c), page);
                Standin::PutU16(row + at(c) + 4, page ? 1 : 0);
            };
            put(first, head);
            put(root, rootPage);
            put(iamColumn, firstIam[index]);
            if (!record) continue;
            m_manifest.indexPages.push_back({object, indexId, head, rootPage, firstIam[index]});
            // The row's values too, so the description gives what the page holds.
            if (LiveRow* owner = pg.owners[s]) {
                std::string ignored;
                ParseValue(si.columns[static_cast<size_t>(first)].type, PageIdHex(head), owner->values.values[static_cast<size_t>(first)], ignored);
                ParseValue(si.columns[static_cast<size_t>(root)].type, PageIdHex(rootPage), owner->values.values[static_cast<size_t>(root)], ignored);
                ParseValue(si.columns[static_cast<size_t>(iamColumn)].type, PageIdHex(firstIam[index]),
                           owner->values.values[static_cast<size_t>(iamColumn)], ignored);
            }
        }
    }
}

// The PFS pages of the data file: each page the map, the script or the
// file itself holds is allocated; IAM pages and the pages of mixed
// extents say so; heap and text pages give their fullness.
// A page's PFS byte: allocated, its extent mixed or not, an IAM page,
// ghost records, and how full a heap or text page is.
uint8_t Builder::PfsByte(const DataPage& pg) const {
    uint8_t b = P::kPfsAllocated;
    if (!m_extentOwner.count(pg.number - pg.number % P::kExtentPages)) b |= P::kPfsMixedExtent;
    if (pg.type == P::kTypeIam) b |= P::kPfsIamPage;
    if (pg.ghosts) b |= P::kPfsGhosts;
    if ((pg.type == P::kTypeData && pg.indexId == 0) || pg.type == P::kTypeText) {
        const uint32_t used = static_cast<uint32_t>(P::kPageSpace - pg.FreeCount());
        const uint32_t percent = used * 100 / P::kPageSpace;
        b |= used == 0 ? 0 : percent <= 50 ? 1 : percent <= 80 ? 2 : percent <= 95 ? 3 : 4;
    }
    return b;
}

void Builder::WritePfsPages(std::vector<uint8_t>& image, const std::map<uint32_t, DataPage>& pages, bool record,
                            uint32_t dataPages) {
    std::vector<uint8_t> bytes(dataPages, 0);
    bytes[P::kFileHeaderPage] = P::kPfsAllocated;
    bytes[P::kBootPage] = P::kPfsAllocated;
    for (const auto& [number, spec] : m_pages)
        if (number < bytes.size()) bytes[number] = P::kPfsAllocated;
    for (uint32_t p = P::kPfsFirstPage; p < dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
        bytes[p] = P::kPfsAllocated;
    for (const auto& [number, pg] : pages)
        if (!pg.released) bytes[number] = PfsByte(pg);
    for (uint32_t p = P::kPfsFirstPage; p < dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval) {
        if (m_pages.count(p)) continue;
        uint8_t* page = image.data() + static_cast<size_t>(p) * P::kPageSize;
        std::memset(page, 0, P::kPageSize);
        WritePageHeader(page, P::kTypePfs, p, 1, 0);
        const uint32_t base = p - p % P::kPfsInterval;
        uint8_t* row = page + P::kHeaderSize;
        Standin::PutU16(row + R::kFixedEnd, static_cast<uint16_t>(P::kPfsRowHeader + P::kPfsInterval));
        for (uint32_t i = 0; i < P::kPfsInterval && base + i < dataPages; ++i) {
            row[P::kPfsRowHeader + i] = bytes[base + i];
            if (record && bytes[base + i]) m_manifest.pfs.push_back({base + i, bytes[base + i]});
        }
        Standin::PutU16(page + P::kSlotCount, 1);
        Standin::PutU16(page + P::kSlotArrayEnd, static_cast<uint16_t>(P::kHeaderSize));
        Standin::PutU16(page + P::kFreeData, static_cast<uint16_t>(P::kSlotArrayEnd));
        Standin::PutU16(page + P::kFreeCount, 0);
    }
}

// A table page's bytes as the data file holds them: its rows, the header
// and the slot array.
void Builder::PageImage(uint32_t number, const DataPage& pg, uint8_t* page) const {
    std::memcpy(page, pg.bytes.data(), P::kPageSize);
    std::memset(page, 0, P::kHeaderSize);
    page[P::kHeaderVersion] = P::kHeaderVersionValue;
    page[P::kType] = pg.type;
    Standin::PutU16(page + P::kIndexId, pg.indexId);
    Standin::PutU32(page + P::kPrevPage, pg.prev);
    Standin::PutU16(page + P::kPrevPage + 4, pg.prev ? 1 : 0);
    Standin::PutU32(page + P::kNextPage, pg.next);
    Standin::PutU16(page + P::kNextPage + 4, pg.next ? 1 : 0);
    const TableState* owner = nullptr;
    for (const auto& [n, t] : m_tables)
        if (t.table.objectId == pg.objectId) owner = &t;
    if (pg.type == P::kTypeData)
        Standin::PutU16(page + P::kFixedLength,
                        static_cast<uint16_t>(R::kFixedStart + (owner ? owner->table.fixedLength : 0)));
    // An index page's fixed part: status, the key's fixed columns, the
    // child; a nonclustered index's pages know their own.
    if (pg.type == P::kTypeIndex && pg.fixedLength)
        Standin::PutU16(page + P::kFixedLength, pg.fixedLength);
    else if (pg.type == P::kTypeIndex && owner)
        Standin::PutU16(page + P::kFixedLength,
                        static_cast<uint16_t>(R::kIndexFixedStart + KeyFixedLength(owner->table) + 6));
    page[P::kLevel] = pg.level;
    Standin::PutU16(page + P::kSlotCount, static_cast<uint16_t>(pg.offsets.size()));
    Standin::PutU32(page + P::kObjectId, pg.objectId);
    Standin::PutU16(page + P::kFreeCount, static_cast<uint16_t>(pg.FreeCount()));
    Standin::PutU16(page + P::kFreeData, pg.freeData);
    Standin::PutU32(page + P::kThisPage, number);
    Standin::PutU16(page + P::kThisPage + 4, 1);
    PutLsn(page + P::kPageLsn, pg.lsn);
    Standin::PutU16(page + P::kGhostCount, pg.ghosts);
    for (size_t s = 0; s < pg.offsets.size(); ++s)
        Standin::PutU16(page + P::kSlotArrayEnd - P::kSlotEntrySize * s, pg.offsets[s]);
}

void Builder::WriteRowPages(std::vector<uint8_t>& image, const std::map<uint32_t, DataPage>& pages, bool record) {
    for (const auto& [number, pg] : pages) {
        PageImage(number, pg, image.data() + static_cast<size_t>(number) * P::kPageSize);
        ManifestDataPage mp;
        mp.page = number;
        mp.type = pg.type;
        mp.objectId = pg.objectId;
        mp.indexId = pg.indexId;
        mp.prevPage = pg.prev;
        mp.nextPage = pg.next;
        mp.lsn = pg.lsn;
        mp.freeCount = static_cast<uint16_t>(pg.FreeCount());
        mp.freeData = pg.freeData;
        mp.ghosts = pg.ghosts;
        mp.level = pg.level;
        for (size_t s = 0; s < pg.offsets.size(); ++s) {
            mp.slots.push_back({static_cast<uint16_t>(s), pg.offsets[s], pg.lengths[s],
                                pg.offsets[s] ? pg.bytes[pg.offsets[s]] : static_cast<uint8_t>(0)});
        }
        // IAM pages are named by the manifest's iam lines.
        if (record && pg.type != P::kTypeIam) m_manifest.rowPages.push_back(std::move(mp));
    }
}

// ---- the log ----

bool Builder::UseVlf(size_t index) {
    if (index >= m_vlfs.size())
        return Fail(m_vlfs.empty() ? "no VLF declared (vlf size=...)" : "the log is full: add VLFs (vlf size=...)");
    VlfState& v = m_vlfs[index];
    if (v.used) {
        // Reused: the log of its last use is written over. A log backup
        // that holds part of it keeps its bytes.
        size_t u = m_uses.size();
        while (u-- > 0 && m_uses[u].vlf != index) {}
        VlfUse& old = m_uses[u];
        old.overwritten = true;
        old.usedEnd = v.usedEnd;
        const bool backedUp = std::any_of(m_cuts.begin(), m_cuts.end(), [&](const Cut& c) {
            return c.type == 'L' && c.use >= static_cast<int>(u);
        });
        if (backedUp && v.usedEnd > L::kVlfHeaderArea &&
            !KeepUse(old, v.offset + L::kVlfHeaderArea, v.usedEnd - L::kVlfHeaderArea))
            return false;
        v.parity ^= L::kParityMask;
    } else {
        v.parity = v.declaredParity;
    }
    v.used = true;
    v.seq = m_nextSeq++;
    v.blocks = 0;
    v.usedEnd = 0;
    m_uses.push_back({index, v.seq, false, 0, 0, 0});
    m_cur = static_cast<int>(index);
    m_vlfBuf.assign(v.size, 0);
    m_nextOffset = L::kVlfHeaderArea;
    m_vlfWritten = L::kVlfHeaderArea;
    m_prevBlockSize = 0;
    return true;
}

// The bytes of a use about to be written over, from the log file to the
// end of the kept-log file, which each build writes anew: the file named
// by the options, else one without a name in the output folder.
bool Builder::KeepUse(VlfUse& use, uint64_t from, uint32_t size) {
    if (m_keptFd < 0) {
        const std::string& path = m_options.keptLogPath;
        if (!path.empty()) {
            m_keptFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } else {
            m_keptFd = ::open(m_options.outputDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (m_keptFd < 0) {
                std::string name = (std::filesystem::path(m_options.outputDir) / ".kept-log-XXXXXX").string();
                m_keptFd = ::mkostemp(name.data(), O_CLOEXEC);
                if (m_keptFd >= 0) ::unlink(name.c_str());
            }
        }
        if (m_keptFd < 0)
            return Fail("cannot make the kept-log file" + (path.empty() ? std::string() : " " + path) + ": " +
                        std::strerror(errno));
        m_keptEnd = 0;
    }
    std::vector<uint8_t> bytes(size);
    if (!PRead(from, bytes.data(), bytes.size())) return false;
    if (!Standin::WriteAllAt(m_keptFd, bytes.data(), bytes.size(), m_keptEnd))
        return Fail(std::string("cannot write the kept-log file: ") + std::strerror(errno));
    use.keptAt = m_keptEnd;
    use.keptSize = size;
    m_keptEnd += size;
    return true;
}

bool Builder::ReadKept(const VlfUse& use, uint32_t vlfOffset, uint8_t* buf, size_t size) {
    const uint64_t at = vlfOffset - static_cast<uint64_t>(L::kVlfHeaderArea);
    if (m_keptFd < 0 || at + size > use.keptSize || !Standin::ReadExactAt(m_keptFd, buf, size, use.keptAt + at)) {
        m_err = std::string("cannot read the kept-log file: ") + (errno ? std::strerror(errno) : "short");
        return false;
    }
    return true;
}

// Writes the current VLF's blocks not yet in the file: a block is never
// changed once it is cut. The header area is written with the other
// headers at the end.
bool Builder::WriteVlfBuffer() {
    if (m_cur < 0) return true;
    const VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    const uint32_t from = std::max<uint32_t>(m_vlfWritten, static_cast<uint32_t>(L::kVlfHeaderArea));
    if (v.usedEnd <= from) return true;
    if (!PWrite(v.offset + from, m_vlfBuf.data() + from, v.usedEnd - from)) return false;
    m_vlfWritten = v.usedEnd;
    return true;
}

// Fills the rest of the current VLF with one block without records, as the
// server does, so a reader walking the VLF's blocks reaches its end.
bool Builder::CloseVlf() {
    VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    const uint32_t rest = v.size - m_nextOffset;
    if (rest >= L::kSectorSize) {
        const Lsn lsn{v.seq, m_nextOffset / static_cast<uint32_t>(L::kSectorSize), L::kFirstSlot};
        Serialize(m_vlfBuf.data() + m_nextOffset, rest, {}, {}, lsn, m_prevBlockSize, v.parity);
        // A backup cut just before this block ends where it starts: the
        // next backup then begins with it, and the chain has no gap.
        ResolveCuts(lsn);
        ManifestBlock mb;
        mb.ordinal = static_cast<uint32_t>(m_manifest.blocks.size() + 1);
        mb.lsn = lsn;
        mb.vlfIndex = static_cast<uint32_t>(m_cur + 1);
        mb.fileOffset = v.offset + m_nextOffset;
        mb.size = static_cast<uint16_t>(rest);
        mb.slotArray = L::kBlockHeaderSize;
        mb.prev = m_prevBlockSize;
        mb.sectors = static_cast<uint16_t>(rest / L::kSectorSize);
        m_manifest.blocks.push_back(mb);
        ++v.blocks;
        m_nextOffset = v.size;
        v.usedEnd = v.size;
        m_blockBytes += rest;
    }
    return WriteVlfBuffer();
}

// Makes sure the next block, of blockSize bytes, can start in the current VLF.
bool Builder::EnsureVlf(uint32_t blockSize) {
    if (m_cur < 0) return UseVlf(0);
    if (m_nextOffset + static_cast<uint64_t>(blockSize) <= m_vlfs[static_cast<size_t>(m_cur)].size) return true;
    if (!CloseVlf()) return false;
    return UseVlf(NextVlf());
}

// The VLF the log goes on in when the current one is full: the first one
// never used, else the oldest in the log once it is inactive, as SQL
// Server's log wraps to the start of the file and, after a growth, takes
// the new VLFs first and then the lowest sequence number; the VLFs' count
// when there is none (the log is full).
size_t Builder::NextVlf() const {
    for (size_t i = 0; i < m_vlfs.size(); ++i)
        if (!m_vlfs[i].used) return i;
    size_t oldest = m_vlfs.size();
    for (size_t i = 0; i < m_vlfs.size(); ++i)
        if (static_cast<int>(i) != m_cur && (oldest == m_vlfs.size() || m_vlfs[i].seq < m_vlfs[oldest].seq)) oldest = i;
    return oldest < m_vlfs.size() && m_vlfs[oldest].seq < m_truncSeq ? oldest : m_vlfs.size();
}

bool Builder::Reserve(size_t bytes, size_t records) {
    if (m_blockActive) {
        const uint32_t size = BlockSizeFor(m_blockRecords.size() + bytes, m_blockSlots.size() + records);
        if (size <= L::kMaxBlockSize && m_blockOffset + size <= m_vlfs[static_cast<size_t>(m_cur)].size &&
            m_blockSlots.size() + records < L::kRecordCountLimit)
            return true;
        if (!Flush()) return false;
    }
    return EnsureVlf(std::min<uint32_t>(BlockSizeFor(bytes, records), L::kMaxBlockSize));
}

bool Builder::AddRecord(uint8_t op, uint8_t context, const XactId& xact, const Lsn& prev, uint16_t flags,
                        const std::vector<uint8_t>& body, ManifestRecord rec, Lsn& lsn) {
    const size_t length = RoundUp(L::kRecBody + body.size(), L::kRecordAlignment);
    if (BlockSizeFor(length, 1) > L::kMaxBlockSize)
        return Fail("a record of " + std::to_string(length) + " bytes does not fit in a log block");
    if (m_blockActive) {
        const uint32_t size = BlockSizeFor(m_blockRecords.size() + length, m_blockSlots.size() + 1);
        if (size > L::kMaxBlockSize || m_blockOffset + size > m_vlfs[static_cast<size_t>(m_cur)].size ||
            m_blockSlots.size() + 1 >= L::kRecordCountLimit)
            if (!Flush()) return false;
    }
    if (!m_blockActive) {
        if (!EnsureVlf(BlockSizeFor(length, 1))) return false;
        const VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
        m_blockActive = true;
        m_blockOffset = m_nextOffset;
        m_blockLsn = {v.seq, m_nextOffset / static_cast<uint32_t>(L::kSectorSize), L::kFirstSlot};
        m_blockRecords.clear();
        m_blockRecords.reserve(L::kMaxBlockSize);
        m_blockSlots.clear();
        m_blockFirstRecord = m_manifest.records.size();
        ResolveCuts(m_blockLsn);
    }
    const uint16_t offset = static_cast<uint16_t>(L::kBlockHeaderSize + m_blockRecords.size());
    m_blockSlots.push_back(offset);
    lsn = {m_blockLsn.seq, m_blockLsn.block, static_cast<uint16_t>(m_blockSlots.size())};
    const size_t at = m_blockRecords.size();
    m_blockRecords.resize(at + length, 0);
    uint8_t* r = m_blockRecords.data() + at;
    Standin::PutU16(r + L::kRecLength, static_cast<uint16_t>(length));
    PutLsn(r + L::kRecPrevLsn, prev);
    r[L::kRecOperation] = op;
    r[L::kRecContext] = context;
    Standin::PutU32(r + L::kRecXactLow, xact.low);
    Standin::PutU16(r + L::kRecXactHigh, xact.high);
    Standin::PutU16(r + L::kRecFlags, flags);
    if (!body.empty()) std::memcpy(r + L::kRecBody, body.data(), body.size());

    rec.lsn = lsn;
    rec.prev = prev;
    rec.op = op;
    rec.context = context;
    rec.xact = xact;
    rec.flags = flags;
    rec.length = static_cast<uint16_t>(length);
    rec.bodyLength = static_cast<uint16_t>(body.size());
    rec.line = m_line ? m_line->number : 0;
    rec.fileOffset = m_vlfs[static_cast<size_t>(m_cur)].offset + m_blockOffset + offset;
    m_manifest.records.push_back(std::move(rec));
    return true;
}

void Builder::Serialize(uint8_t* dst, uint32_t size, const std::vector<uint8_t>& records,
                        const std::vector<uint16_t>& slots, const Lsn& lsn, uint16_t prev, uint8_t parity) {
    std::memset(dst, 0, size);
    const uint16_t slotArray = static_cast<uint16_t>(L::kBlockHeaderSize + records.size() +
                                                     slots.size() * L::kSlotEntrySize);
    Standin::PutU16(dst + L::kBlockVersion, L::kBlockVersionValue);
    Standin::PutU16(dst + L::kBlockRecordCount, static_cast<uint16_t>(slots.size()));
    Standin::PutU16(dst + L::kBlockSlotArray, slotArray);
    Standin::PutU16(dst + L::kBlockNext, static_cast<uint16_t>(size));
    Standin::PutU16(dst + L::kBlockStatus, L::kBlockStatusWritten);
    Standin::PutU16(dst + L::kBlockPrev, prev);
    PutLsn(dst + L::kBlockLsn, lsn);
    if (!records.empty()) std::memcpy(dst + L::kBlockHeaderSize, records.data(), records.size());
    for (size_t n = 1; n <= slots.size(); ++n) Standin::PutU16(dst + slotArray - L::kSlotEntrySize * n, slots[n - 1]);
    // Sector parity: each sector's first byte moves to the stuffed bytes at
    // the block's end and the parity byte takes its place.
    const uint32_t sectors = size / static_cast<uint32_t>(L::kSectorSize);
    for (uint32_t i = 0; i < sectors; ++i) {
        dst[size - 1 - i] = dst[i * L::kSectorSize];
        uint8_t p = parity;
        if (i == 0) p |= L::kSectorFirstBit;
        if (i == sectors - 1) p |= L::kSectorLastBit;
        dst[i * L::kSectorSize] = p;
    }
}

bool Builder::Flush() {
    if (!m_blockActive) return true;
    VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    const uint32_t size = BlockSizeFor(m_blockRecords.size(), m_blockSlots.size());
    Serialize(m_vlfBuf.data() + m_blockOffset, size, m_blockRecords, m_blockSlots, m_blockLsn, m_prevBlockSize,
              v.parity);
    ManifestBlock mb;
    mb.ordinal = static_cast<uint32_t>(m_manifest.blocks.size() + 1);
    mb.lsn = m_blockLsn;
    mb.vlfIndex = static_cast<uint32_t>(m_cur + 1);
    mb.fileOffset = v.offset + m_blockOffset;
    mb.size = static_cast<uint16_t>(size);
    mb.records = static_cast<uint16_t>(m_blockSlots.size());
    mb.slotArray = static_cast<uint16_t>(L::kBlockHeaderSize + m_blockRecords.size() +
                                         m_blockSlots.size() * L::kSlotEntrySize);
    mb.prev = m_prevBlockSize;
    mb.sectors = static_cast<uint16_t>(size / L::kSectorSize);
    m_manifest.blocks.push_back(mb);
    for (size_t i = m_blockFirstRecord; i < m_manifest.records.size(); ++i) m_manifest.records[i].block = mb.ordinal;
    ++v.blocks;
    m_prevBlockSize = static_cast<uint16_t>(size);
    m_nextOffset = m_blockOffset + size;
    v.usedEnd = m_nextOffset;
    m_blockBytes += size;
    m_blockActive = false;
    return true;
}

// The LSN of the next block the log would get.
Lsn Builder::NextPositionLsn() const {
    if (m_cur < 0) return {m_nextSeq, L::kVlfFirstBlock, L::kFirstSlot};
    const VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    if (m_nextOffset + L::kSectorSize > v.size && NextVlf() < m_vlfs.size())
        return {m_nextSeq, L::kVlfFirstBlock, L::kFirstSlot};
    return {v.seq, m_nextOffset / static_cast<uint32_t>(L::kSectorSize), L::kFirstSlot};
}

// ---- finishing ----

bool Builder::PRead(uint64_t offset, void* buf, size_t size) {
    if (!Standin::ReadExactAt(m_logFd, buf, size, offset)) {
        m_err = "cannot read " + m_logPath + ": " + (errno ? std::strerror(errno) : "end of file");
        return false;
    }
    return true;
}

bool Builder::PWrite(uint64_t offset, const void* buf, size_t size) {
    if (!Standin::WriteAllAt(m_logFd, buf, size, offset)) {
        m_err = "cannot write " + m_logPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

void WritePageHeader(uint8_t* page, uint8_t type, uint32_t number, uint16_t fileId, uint32_t objectId) {
    page[P::kHeaderVersion] = P::kHeaderVersionValue;
    page[P::kType] = type;
    Standin::PutU32(page + P::kThisPage, number);
    Standin::PutU16(page + P::kThisPage + 4, fileId);
    Standin::PutU32(page + P::kObjectId, objectId);
    Standin::PutU16(page + P::kFreeData, static_cast<uint16_t>(P::kHeaderSize));
    Standin::PutU16(page + P::kFreeCount, static_cast<uint16_t>(P::kSlotArrayEnd - P::kHeaderSize));
}

// Torn-page detection: the last byte of sectors 1 to 15 takes the pattern
// in its low two bits; the bits it replaced go into the torn bits.
void ApplyTornBits(uint8_t* page, uint8_t pattern) {
    uint32_t bits = pattern;
    for (uint32_t k = 1; k < P::kSectorsPerPage; ++k) {
        uint8_t& last = page[k * P::kSectorSize + P::kSectorSize - 1];
        bits |= static_cast<uint32_t>(last & P::kTornPatternMask) << (2 * k);
        last = static_cast<uint8_t>((last & ~P::kTornPatternMask) | pattern);
    }
    Standin::PutU32(page + P::kTornBits, bits);
    Standin::PutU16(page + P::kFlagBits, static_cast<uint16_t>(Standin::GetU16(page + P::kFlagBits) | P::kFlagTornBitsValid));
}

SqlServerImage::MtfLsn ToMtf(const Lsn& l) {
    SqlServerImage::MtfLsn m;
    m.vlf = l.seq;
    m.block = l.block;
    m.slot = l.slot;
    return m;
}

SqlServerImage::MtfDate ToMtfDate(const SqlDateTime& t) {
    SqlServerImage::MtfDate d;
    const std::string text = DateTimeText(t);  // YYYY-MM-DDThh:mm:ss.fff
    int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &da, &h, &mi, &s);
    d.year = static_cast<uint16_t>(y);
    d.month = static_cast<uint8_t>(mo);
    d.day = static_cast<uint8_t>(da);
    d.hour = static_cast<uint8_t>(h);
    d.minute = static_cast<uint8_t>(mi);
    d.second = static_cast<uint8_t>(s);
    return d;
}

}  // namespace

bool Builder::Finish() {
    if (!SeedTables()) return false;
    if (!Flush() || !WriteVlfBuffer()) return false;
    ResolveCuts(NextPositionLsn());
    m_manifest.database = m_dbName;
    m_manifest.dbid = m_dbid;
    m_manifest.version = m_version;
    m_manifest.dataPath = m_dataPath;
    m_manifest.logPath = m_logPath;
    for (const Cut& c : m_cuts)
        if (c.type != 'I') (c.type == 'L' ? m_manifest.lastBackupLsn : m_manifest.lastDbBackupLsn) = c.lsn;
    m_manifest.lastCheckpointLsn = m_lastCkpt;
    m_manifest.logChainBroken = m_chainBroken;
    if (m_bootBackup) m_manifest.lastBackupLsn = *m_bootBackup;
    if (m_bootDbBackup) m_manifest.lastDbBackupLsn = *m_bootDbBackup;
    if (m_bootCkpt) m_manifest.lastCheckpointLsn = *m_bootCkpt;

    // The log file: its file header page, the VLF headers, the size.
    std::vector<uint8_t> page(P::kPageSize, 0);
    WritePageHeader(page.data(), P::kTypeFileHeader, 0, 2, 0);
    if (m_torn) ApplyTornBits(page.data(), 1);
    if (!PWrite(0, page.data(), page.size())) return false;
    for (size_t i = 0; i < m_vlfs.size(); ++i) {
        const VlfState& v = m_vlfs[i];
        uint8_t h[L::kVlfHeaderBytes] = {};
        h[L::kVlfMagic] = L::kVlfMagicByte;
        // A VLF wholly before the truncation point is inactive: unused, its
        // sequence number and parity as they were.
        const bool active = v.used && v.seq >= m_truncSeq;
        h[L::kVlfParity] = v.used ? v.parity : 0;
        Standin::PutU16(h + L::kVlfStatus, active ? L::kVlfStatusUsed : L::kVlfStatusUnused);
        Standin::PutU32(h + L::kVlfSequence, v.used ? v.seq : 0);
        Standin::PutU32(h + L::kVlfSize, v.size);
        Standin::PutU64(h + L::kVlfFileOffset, v.offset);
        PutLsn(h + L::kVlfCreateLsn, v.createLsn);
        if (!PWrite(v.offset, h, sizeof(h))) return false;
        ManifestVlf mv;
        mv.index = static_cast<uint32_t>(i + 1);
        mv.fileOffset = v.offset;
        mv.size = v.size;
        mv.seq = v.used ? v.seq : 0;
        mv.parity = v.used ? v.parity : 0;
        mv.status = active ? L::kVlfStatusUsed : L::kVlfStatusUnused;
        mv.blocks = v.blocks;
        mv.usedEnd = v.usedEnd;
        mv.createLsn = v.createLsn;
        m_manifest.vlfs.push_back(mv);
    }
    m_manifest.logSize = m_vlfs.empty() ? P::kPageSize : m_vlfs.back().offset + m_vlfs.back().size;
    if (::ftruncate(m_logFd, static_cast<off_t>(m_manifest.logSize)) != 0) {
        m_err = "cannot size " + m_logPath + ": " + std::strerror(errno);
        return false;
    }

    for (const auto& [n, t] : m_tables) {
        if (t.system) continue;
        ManifestTable mt;
        mt.name = t.table.name;
        mt.owner = t.table.owner;
        mt.objectId = t.table.objectId;
        mt.clustered = t.table.clustered;
        mt.unique = t.table.unique;
        mt.fixedLength = t.table.fixedLength;
        mt.line = t.line;
        mt.dropped = t.dropped;
        for (size_t k : t.table.key) mt.key.push_back(t.table.columns[k].name);
        for (const Column& c : t.table.columns)
            mt.columns.push_back({c.name, c.colid, c.type.xtype, c.type.length, c.xoffset, c.type.precision,
                                  c.type.scale, c.bitpos, c.nullable, c.identity, c.dropped, ColumnTypeText(c.type),
                                  c.collation});
        m_manifest.tables.push_back(std::move(mt));
    }
    if (!m_rowPages.empty()) {
        AddAllocation(m_rowPages, true);
        for (Cut& c : m_cuts)
            if (c.type != 'L') AddAllocation(c.rowPages, false);
    }
    for (const DamageSpec& d : m_damages)
        if (d.target == "iam" && std::none_of(m_manifest.damages.begin(), m_manifest.damages.end(),
                                              [&](const ManifestDamage& m) { return m.line == d.line; })) {
            m_err = "line " + std::to_string(d.line) + ": table " + d.table + " has no IAM chain of that index";
            return false;
        }
    std::vector<uint8_t> dataImage;
    if (!WriteDataFile(dataImage)) return false;
    for (const DamageSpec& d : m_damages)
        if (d.target == "block" && d.where != "log" && !ApplyDamage(d, false)) return false;
    if (!WriteBackups(dataImage)) return false;
    for (const DamageSpec& d : m_damages)
        if (d.target == "row" && !ApplyRowDamage(d, nullptr)) return false;
    for (const DamageSpec& d : m_damages) {
        if (d.target == "block" && d.where == "backup" && !ApplyDamage(d, true)) return false;
        if (((d.target == "block" && d.where == "log") || d.target == "vlf") && !ApplyDamage(d, false)) return false;
    }
    if (::fsync(m_logFd) != 0) {
        m_err = "cannot write " + m_logPath + ": " + std::strerror(errno);
        return false;
    }
    return WriteDescription() && WriteManifest();
}

bool Builder::WriteDataFile(std::vector<uint8_t>& image) {
    image.assign(static_cast<size_t>(m_dataPages) * P::kPageSize, 0);
    auto finish = [&](uint32_t number, int torn, uint8_t type, uint32_t object) {
        uint8_t* page = image.data() + static_cast<size_t>(number) * P::kPageSize;
        const uint8_t pattern = torn < 0 ? (m_torn ? 1 : 0) : static_cast<uint8_t>(torn);
        if (pattern) ApplyTornBits(page, pattern);
        m_manifest.pages.push_back({number, type, object, pattern});
    };
    WritePageHeader(image.data(), P::kTypeFileHeader, P::kFileHeaderPage, 1, 0);
    finish(P::kFileHeaderPage, -1, P::kTypeFileHeader, 0);
    WriteBootPage(image.data() + P::kBootPage * P::kPageSize, m_manifest.lastBackupLsn, m_manifest.lastDbBackupLsn,
                  m_manifest.lastCheckpointLsn);
    finish(P::kBootPage, -1, P::kTypeBoot, 0);
    for (const auto& [number, spec] : m_pages) {
        uint8_t* page = image.data() + static_cast<size_t>(number) * P::kPageSize;
        WritePageHeader(page, spec.type, number, 1, spec.objectId);
        if (!spec.fill.empty()) {
            std::memcpy(page + P::kHeaderSize, spec.fill.data(), spec.fill.size());
            Standin::PutU16(page + P::kFreeData, static_cast<uint16_t>(P::kHeaderSize + spec.fill.size()));
            Standin::PutU16(page + P::kFreeCount, static_cast<uint16_t>(P::kSlotArrayEnd - P::kHeaderSize - spec.fill.size()));
        }
        finish(number, spec.torn, spec.type, spec.objectId);
    }
    WriteRowPages(image, m_rowPages, true);
    for (const DamageSpec& d : m_damages)
        if (d.target == "row" && !ApplyRowDamage(d, &image)) return false;
    for (const auto& [number, pg] : m_rowPages) finish(number, -1, pg.type, pg.objectId);
    if (!m_rowPages.empty()) {
        WritePfsPages(image, m_rowPages, true, m_dataPages);
        for (uint32_t p = P::kPfsFirstPage; p < m_dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
            if (!m_pages.count(p)) finish(p, -1, P::kTypePfs, 0);
    }
    m_manifest.dataPages = m_dataPages;
    for (const DamageSpec& d : m_damages) {
        if (d.target != "page") continue;
        auto it = std::find_if(m_manifest.pages.begin(), m_manifest.pages.end(),
                               [&](const ManifestPage& p) { return p.page == d.ordinal; });
        if (it == m_manifest.pages.end() || it->tornPattern == 0) {
            m_err = "line " + std::to_string(d.line) + ": page " + std::to_string(d.ordinal) +
                    " is not written with torn bits";
            return false;
        }
        // Another pattern in one sector: the page reads as torn.
        uint8_t& last = image[static_cast<size_t>(d.ordinal) * P::kPageSize + 6 * P::kSectorSize - 1];
        last = static_cast<uint8_t>(last ^ P::kTornPatternMask);
        m_manifest.damages.push_back(
            {d.line, d.target, d.ordinal, d.kind, "data",
             static_cast<uint64_t>(d.ordinal) * P::kPageSize + 6 * P::kSectorSize - 1});
    }
    // The first finish writes the file whole; a later one only the pages
    // whose bytes changed since the last.
    m_changedPages.clear();
    const size_t pages = image.size() / P::kPageSize, before = m_writtenImage.size() / P::kPageSize;
    for (size_t p = 0; p < pages; ++p) {
        const size_t at = p * P::kPageSize;
        if (p < before && std::memcmp(image.data() + at, m_writtenImage.data() + at, P::kPageSize) == 0) continue;
        m_changedPages.push_back(static_cast<uint32_t>(p));
    }
    if (!m_finished) {
        std::ofstream out(m_dataPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        out.close();
        if (!out) {
            m_err = "cannot write " + m_dataPath;
            return false;
        }
    } else if (!m_changedPages.empty()) {
        const int fd = ::open(m_dataPath.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && (pages == before || ::ftruncate(fd, static_cast<off_t>(image.size())) == 0);
        for (size_t i = 0; ok && i < m_changedPages.size(); ++i) {
            const size_t at = static_cast<size_t>(m_changedPages[i]) * P::kPageSize;
            ok = Standin::WriteAllAt(fd, image.data() + at, P::kPageSize, at);
        }
        if (fd >= 0) ::close(fd);
        if (!ok) {
            m_err = "cannot write " + m_dataPath + ": " + std::strerror(errno);
            return false;
        }
    }
    m_writtenImage.resize(image.size());
    for (uint32_t p : m_changedPages)
        std::memcpy(m_writtenImage.data() + static_cast<size_t>(p) * P::kPageSize,
                    image.data() + static_cast<size_t>(p) * P::kPageSize, P::kPageSize);
    return true;
}

// Damages a block or a VLF header in the log file after it was written;
// revert puts the block's bytes back (damage kept out of the log file).
bool Builder::ApplyDamage(const DamageSpec& d, bool revert) {
    auto fail = [&](const std::string& why) {
        m_err = "line " + std::to_string(d.line) + ": " + why;
        return false;
    };
    if (d.target == "vlf") {
        if (d.ordinal > m_vlfs.size()) return fail("no VLF " + std::to_string(d.ordinal));
        const VlfState& v = m_vlfs[d.ordinal - 1];
        uint8_t h[L::kVlfHeaderBytes];
        if (!PRead(v.offset, h, sizeof(h))) return false;
        size_t at = 0;
        if (d.kind == "parity") {
            at = L::kVlfParity;
            h[at] = static_cast<uint8_t>(d.value.value_or(h[at] ^ L::kParityMask));
        } else if (d.kind == "magic") {
            at = L::kVlfMagic;
            h[at] = static_cast<uint8_t>(d.value.value_or(0xAA));
        } else if (d.kind == "status") {
            at = L::kVlfStatus;
            Standin::PutU16(h + at, static_cast<uint16_t>(d.value.value_or(3)));
        } else {
            at = L::kVlfSize;
            Standin::PutU32(h + at, static_cast<uint32_t>(d.value.value_or(0)));
        }
        m_manifest.damages.push_back({d.line, d.target, d.ordinal, d.kind, d.where, v.offset + at});
        return PWrite(v.offset, h, sizeof(h));
    }
    if (d.ordinal > m_manifest.blocks.size()) return fail("no block " + std::to_string(d.ordinal));
    const ManifestBlock& b = m_manifest.blocks[d.ordinal - 1];
    std::vector<uint8_t> blk(b.size);
    if (!PRead(b.fileOffset, blk.data(), blk.size())) return false;
    const auto key = std::make_pair(d.line, d.ordinal);
    if (revert) {
        auto it = m_originals.find(key);
        if (it == m_originals.end()) return true;
        std::vector<uint8_t> orig = std::move(it->second);
        m_originals.erase(it);
        return PWrite(b.fileOffset, orig.data(), orig.size());
    }
    if (d.where == "backup") m_originals[key] = blk;
    const uint32_t sectors = b.size / static_cast<uint32_t>(L::kSectorSize);
    // A byte of the block as the reader sees it after restoring the
    // stuffed bytes: a sector's first byte lives in the stuffed area.
    auto logical = [&](size_t pos) -> uint8_t& {
        if (pos % L::kSectorSize == 0 && pos / L::kSectorSize < sectors) return blk[b.size - 1 - pos / L::kSectorSize];
        return blk[pos];
    };
    auto recordOffset = [&](uint32_t n) -> size_t {
        return static_cast<size_t>(logical(b.slotArray - L::kSlotEntrySize * n)) |
               static_cast<size_t>(logical(b.slotArray - L::kSlotEntrySize * n + 1)) << 8;
    };
    size_t at = 0;
    const uint8_t vlfParity = m_vlfs[b.vlfIndex - 1].parity;
    if (d.kind == "parity") {
        uint32_t s = 0;
        std::string which = d.sector.empty() ? "first" : d.sector;
        uint64_t n = 0;
        if (which == "first") s = 0;
        else if (which == "last") s = sectors - 1;
        else if (which == "middle") {
            if (sectors < 3) return fail("block " + std::to_string(d.ordinal) + " has no middle sector");
            s = sectors / 2;
        } else if (ParseU64(which, n) && n < sectors) s = static_cast<uint32_t>(n);
        else return fail("bad sector " + which);
        at = s * L::kSectorSize;
        // first: no first-sector bit; last: no last-sector bit; any other
        // sector (middle or a number): the other VLF's parity bit.
        uint8_t bad;
        if (d.value) bad = static_cast<uint8_t>(*d.value);
        else if (which == "first") bad = blk[at] & ~L::kSectorFirstBit;
        else if (which == "last") bad = blk[at] & ~L::kSectorLastBit;
        else bad = static_cast<uint8_t>((blk[at] & ~L::kParityMask) | (~vlfParity & L::kParityMask));
        blk[at] = bad;
        // A first byte equal to its stuffed byte passes any check.
        uint8_t& stuffed = blk[b.size - 1 - s];
        if (stuffed == bad) stuffed ^= 0x01;
    } else if (d.kind == "version0") {
        at = L::kBlockVersion;
        blk[0] = blk[1] = 0;
    } else if (d.kind == "count") {
        at = L::kBlockRecordCount;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(d.value.value_or(L::kRecordCountLimit)));
    } else if (d.kind == "next-offset") {
        at = L::kBlockNext;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(d.value.value_or(b.size - 2)));
    } else if (d.kind == "wrong-vlf") {
        at = L::kBlockLsn + L::kLsnSequence;
        Standin::PutU32(blk.data() + at, static_cast<uint32_t>(d.value.value_or(b.lsn.seq + 1)));
    } else if (d.kind == "status") {
        at = L::kBlockStatus;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(d.value.value_or(2)));
    } else if (d.kind == "slot-array-outside") {
        const uint64_t v = d.value.value_or(std::min<uint64_t>(b.size + L::kSectorSize, L::kMaxBlockSize - 2));
        if (!d.value && v <= b.size) return fail("block " + std::to_string(d.ordinal) + " is too long to point past");
        at = L::kBlockSlotArray;
        Standin::PutU16(blk.data() + at, static_cast<uint16_t>(v));
    } else if (d.kind == "slot-outside" || d.kind == "record-past-block") {
        if (b.records == 0) return fail("block " + std::to_string(d.ordinal) + " has no records");
        const uint32_t n = static_cast<uint32_t>(d.at.value_or(b.records));
        if (n == 0 || n > b.records) return fail("block " + std::to_string(d.ordinal) + " has no record " + std::to_string(n));
        if (d.kind == "slot-outside") {
            at = b.slotArray - L::kSlotEntrySize * n;
            const uint16_t v = static_cast<uint16_t>(d.value.value_or(b.size + 8));
            logical(at) = static_cast<uint8_t>(v);
            logical(at + 1) = static_cast<uint8_t>(v >> 8);
        } else {
            const size_t rec = recordOffset(n);
            at = rec + L::kRecLength;
            const uint16_t v = static_cast<uint16_t>(d.value.value_or(RoundUp(b.size - rec + 64, 4)));
            logical(at) = static_cast<uint8_t>(v);
            logical(at + 1) = static_cast<uint8_t>(v >> 8);
        }
    } else {  // bytes
        at = static_cast<size_t>(*d.at);
        if (at + d.hex.size() > b.size) return fail("the bytes run past block " + std::to_string(d.ordinal));
        for (size_t i = 0; i < d.hex.size(); ++i) logical(at + i) = d.hex[i];
    }
    m_manifest.damages.push_back({d.line, d.target, d.ordinal, d.kind, d.where, b.fileOffset + at});
    return PWrite(b.fileOffset, blk.data(), blk.size());
}

void Builder::WriteBootPage(uint8_t* boot, const Lsn& lastBackup, const Lsn& lastDbBackup, const Lsn& lastCheckpoint) {
    std::memset(boot, 0, P::kPageSize);
    WritePageHeader(boot, P::kTypeBoot, P::kBootPage, 1, 0);
    PutLsn(boot + P::kBootLastBackupLsn, lastBackup);
    PutLsn(boot + P::kBootLastDbBackupLsn, lastDbBackup);
    PutLsn(boot + P::kBootLastCheckpointLsn, lastCheckpoint);
}

// The boot page a database backup holds: as the finish right after its
// cut wrote it, naming the backups up to it (itself included) and the last
// checkpoint before it, not the ones the log took later.
void Builder::WriteBootPageAt(uint8_t* boot, const Cut& c) {
    Lsn lastBackup, lastDbBackup;
    for (const Cut& e : m_cuts) {
        if (e.type != 'I') (e.type == 'L' ? lastBackup : lastDbBackup) = e.lsn;
        if (&e == &c) break;
    }
    WriteBootPage(boot, c.bootBackup.value_or(lastBackup), c.bootDbBackup.value_or(lastDbBackup),
                  c.bootCkpt.value_or(c.checkpoint));
    if (m_torn) ApplyTornBits(boot, 1);
}

// A database backup's data stream: the data file with the tables' pages as
// they were at the backup. A differential holds the file header page, the
// boot page and the pages that changed since its full backup.
std::vector<uint8_t> Builder::BackupImage(const Cut& c, const std::vector<uint8_t>& dataImage) {
    // The data file as it was at the cut: as large as it was then, its boot
    // page as the cut left it, its pages as they were.
    auto render = [&](const Cut& cut) {
        std::vector<uint8_t> image = dataImage;
        for (const auto& [number, pg] : m_rowPages)
            std::memset(image.data() + static_cast<size_t>(number) * P::kPageSize, 0, P::kPageSize);
        image.resize(static_cast<size_t>(cut.dataPages) * P::kPageSize, 0);
        WriteBootPageAt(image.data() + P::kBootPage * P::kPageSize, cut);
        WriteRowPages(image, cut.rowPages, false);
        for (const auto& [number, pg] : cut.rowPages)
            if (m_torn) ApplyTornBits(image.data() + static_cast<size_t>(number) * P::kPageSize, 1);
        if (!m_rowPages.empty()) {
            WritePfsPages(image, cut.rowPages, false, cut.dataPages);
            for (uint32_t p = P::kPfsFirstPage; p < cut.dataPages; p = (p / P::kPfsInterval + 1) * P::kPfsInterval)
                if (m_torn && !m_pages.count(p)) ApplyTornBits(image.data() + static_cast<size_t>(p) * P::kPageSize, 1);
        }
        return image;
    };
    std::vector<uint8_t> image = render(c);
    if (c.type != 'I') return image;
    const std::vector<uint8_t> full = render(m_cuts[static_cast<size_t>(c.base)]);
    std::vector<uint8_t> changed;
    for (size_t p = 0; p < image.size() / P::kPageSize; ++p) {
        const uint8_t* page = image.data() + p * P::kPageSize;
        // A page past the end of the file at the full backup is changed.
        if (p != P::kFileHeaderPage && p != P::kBootPage && p < full.size() / P::kPageSize &&
            std::memcmp(page, full.data() + p * P::kPageSize, P::kPageSize) == 0)
            continue;
        if (page[0] == 0) continue;
        changed.insert(changed.end(), page, page + P::kPageSize);
    }
    return changed;
}

bool Builder::WriteBackups(const std::vector<uint8_t>& dataImage) {
    const Cut* previous = nullptr;
    // The file each set goes to, open until the end: a cut with append
    // adds its set behind the sets there. Each backup's mtf is the file as
    // its set left it, with the file's final size.
    struct File {
        std::unique_ptr<SqlServerImage::MtfWriter> writer;
        std::vector<size_t> backups;  // in m_manifest.backups
    };
    std::map<std::string, File> files;
    // After the first finish a file that holds only log backups is written
    // again only when a new cut adds to it: its log was final when it was
    // written. A database backup is rendered as it was at its cut (the data
    // file's size and boot page then), but its pages follow page lines and
    // the tables the script describes later, so a file that holds one is
    // written again when those changed since the last finish, and else
    // left as it is.
    std::set<std::string> touched;
    const uint64_t inputs = m_backupInputs;
    const bool same = m_writtenInputs && *m_writtenInputs == inputs;
    m_writtenFiles.clear();
    for (size_t i = 0; i < m_cuts.size(); ++i)
        if (i >= m_writtenCuts || (m_cuts[i].type != 'L' && !same)) touched.insert(m_cuts[i].path);
    auto finish = [&](File& f, int line) {
        if (!f.writer->Finish()) {
            m_err = "line " + std::to_string(line) + ": " + f.writer->Error();
            return false;
        }
        for (size_t i : f.backups) m_manifest.backups[i].mtf.fileSize = f.writer->Manifest().fileSize;
        return true;
    };
    for (size_t ci = 0; ci < m_cuts.size(); ++ci) {
        const Cut& c = m_cuts[ci];
        if (ci < m_writtenCuts && ci < m_writtenBackups.size() && !touched.count(c.path)) {
            m_manifest.backups.push_back(m_writtenBackups[ci]);
            if (c.type == 'L') previous = &c;
            continue;
        }
        ManifestBackup mb;
        mb.path = c.path;
        mb.type = c.type;
        mb.line = c.line;
        mb.last = c.lsn;
        mb.checkpoint = c.checkpoint;
        File& file = files[c.path];
        if (file.writer && !c.append && !finish(file, c.line)) return false;
        const bool fresh = !file.writer || !c.append;
        if (fresh) file = File{std::make_unique<SqlServerImage::MtfWriter>(), {}};
        SqlServerImage::MtfWriter& writer = *file.writer;
        SqlServerImage::MtfSetInfo info;
        info.backupType = c.type;
        std::vector<uint8_t> wide;
        Utf8ToUtf16Bytes(m_dbName, wide);  // checked when the database line was read
        for (size_t i = 0; i + 1 < wide.size(); i += 2)
            info.databaseName += static_cast<char16_t>(wide[i] | (wide[i + 1] << 8));
        info.writeDate = ToMtfDate(c.time);
        // A log backup holds the log from the previous one's cut (the log's
        // first VLF use for the first one) to its own, in log order; the
        // uses written over before any backup held them are gone.
        int startUse = previous && previous->use >= 0 ? previous->use : 0;
        uint32_t startOffset = previous && previous->use >= 0 ? previous->offset : L::kVlfHeaderArea;
        // After a truncation that broke the chain, from the truncation
        // point's block: the log before it is gone.
        bool broken = false;
        if (c.type == 'L' && c.from)
            for (int u = c.use; u >= startUse; --u)
                if (m_uses[static_cast<size_t>(u)].seq == c.from->seq) {
                    startUse = u;
                    startOffset = c.from->block * static_cast<uint32_t>(L::kSectorSize);
                    broken = true;
                    break;
                }
        bool lost = false;
        for (; startUse <= c.use && m_uses[static_cast<size_t>(startUse)].overwritten &&
               m_uses[static_cast<size_t>(startUse)].keptSize == 0;
             ++startUse, startOffset = L::kVlfHeaderArea)
            lost = true;
        if (c.type == 'L') {
            mb.first = previous ? previous->lsn : Lsn{m_uses.empty() ? 0 : m_uses[0].seq, L::kVlfFirstBlock, L::kFirstSlot};
            if (lost) mb.first = startUse <= c.use ? Lsn{m_uses[static_cast<size_t>(startUse)].seq, L::kVlfFirstBlock, L::kFirstSlot} : c.lsn;
            else if (broken) mb.first = Lsn{c.from->seq, c.from->block, L::kFirstSlot};
            if (mb.first.seq == 0) mb.first = c.lsn;
        } else {
            mb.first = c.lsn;
        }
        info.lsnA = ToMtf(mb.first);
        info.lsnB = ToMtf(mb.last);
        info.lsnC = ToMtf(mb.checkpoint);
        if (fresh) m_writtenFiles.push_back(c.path);
        if ((fresh && !writer.Create(c.path)) || !writer.BeginSet(info)) {
            m_err = "line " + std::to_string(c.line) + ": " + writer.Error();
            return false;
        }
        bool ok = true;
        if (c.type == 'L') {
            // The log between the previous log backup's cut and this one:
            // from the log file, or from the bytes kept of a use written over.
            for (int u = startUse; ok && u <= c.use; ++u) {
                const VlfUse& use = m_uses[static_cast<size_t>(u)];
                const VlfState& vs = m_vlfs[use.vlf];
                const uint32_t s = u == startUse ? startOffset : L::kVlfHeaderArea;
                const uint32_t e = u == c.use ? c.offset : use.overwritten ? use.usedEnd : vs.usedEnd;
                if (e <= s) continue;
                std::vector<uint8_t> bytes(e - s);
                if (use.overwritten ? !ReadKept(use, s, bytes.data(), bytes.size())
                                    : !PRead(vs.offset + s, bytes.data(), bytes.size()))
                    return false;
                ok = writer.AddLogVlf(vs.offset + s, bytes.data(), bytes.size());
                ManifestBackupVlf bv;
                bv.seq = use.seq;
                bv.logStart = vs.offset + s;
                bv.logEnd = vs.offset + e;
                bv.firstLsn = {Standin::GetU32(bytes.data() + L::kBlockLsn + L::kLsnSequence),
                               Standin::GetU32(bytes.data() + L::kBlockLsn + L::kLsnBlock),
                               Standin::GetU16(bytes.data() + L::kBlockLsn + L::kLsnSlot)};
                mb.vlfs.push_back(bv);
            }
            if (ok && mb.vlfs.empty()) ok = writer.AddEmptyLogDescriptor();
            previous = &c;
        } else {
            const std::vector<uint8_t> image = BackupImage(c, dataImage);
            ok = writer.AddDataStream(image.data(), image.size());
        }
        if (!ok || !writer.EndSet()) {
            m_err = "line " + std::to_string(c.line) + ": " + writer.Error();
            return false;
        }
        mb.mtf = writer.Manifest();
        file.backups.push_back(m_manifest.backups.size());
        m_manifest.backups.push_back(std::move(mb));
    }
    for (auto& [path, file] : files)
        if (file.writer && !finish(file, 0)) return false;
    m_writtenBackups = m_manifest.backups;
    m_writtenCuts = m_cuts.size();
    m_writtenInputs = inputs;
    return true;
}

// The live rows of a table in the order a scan of its pages meets them.
std::vector<const LiveRow*> Builder::PageOrderRows(const TableState& t) const {
    std::vector<const LiveRow*> rows;
    for (uint32_t number : t.pages) {
        const DataPage& pg = m_rowPages.at(number);
        for (const LiveRow* owner : pg.owners)
            if (owner && owner->live) rows.push_back(owner);
    }
    return rows;
}

#ifdef VANTREL_IMAGE_HAVE_CATALOG
namespace {

// A stored value as the stand-in's catalogue holds it, into `x` (whose
// buffer is used again): integers as numbers, binary types as their bytes,
// the others as the text a SELECT gives (datetime "YYYY-MM-DD hh:mm:ss.fff").
void DescriptionValue(const ColumnType& type, const Value& v, Wire::ValueKind kind, Wire::Value& x) {
    x.kind = v.null ? Wire::ValueKind::Null : kind;
    if (v.null) return;
    const uint8_t* p = v.bytes.data();
    if (kind == Wire::ValueKind::Blob) {
        x.bytes.assign(reinterpret_cast<const char*>(p), v.bytes.size());
    } else if (kind == Wire::ValueKind::Int) {
        switch (type.xtype) {
            case R::kXTinyInt: x.i = p[0]; break;
            case R::kXBit: x.i = p[0] ? 1 : 0; break;
            case R::kXSmallInt: x.i = static_cast<int16_t>(Standin::GetU16(p)); break;
            case R::kXInt: x.i = static_cast<int32_t>(Standin::GetU32(p)); break;
            default: x.i = static_cast<int64_t>(Standin::GetU64(p)); break;
        }
    } else {
        x.bytes = ValueText(type, v);
        if (type.xtype == R::kXSmallDateTime) x.bytes += ":00.000";
    }
}

}  // namespace
#endif

bool Builder::WriteDescription() {
#ifdef VANTREL_IMAGE_HAVE_CATALOG
    using Catalog::DatabaseDescription;
    using Catalog::TableRows;
    auto integer = [](int64_t v) {
        Wire::Value x;
        x.kind = Wire::ValueKind::Int;
        x.i = v;
        return x;
    };
    auto text = [](const std::string& s) {
        Wire::Value x;
        x.kind = Wire::ValueKind::Text;
        x.bytes = s;
        return x;
    };
    const std::string dataFile = std::filesystem::absolute(m_dataPath).lexically_normal().string();
    const std::string logFile = std::filesystem::absolute(m_logPath).lexically_normal().string();
    const int64_t logPages = static_cast<int64_t>(m_manifest.logSize / P::kPageSize);
    DatabaseDescription d;
    d.name = m_dbName;
    d.dbid = m_dbid;
    d.version = m_version;
    // sysfiles.status: 0x2 a disk file, 0x40 a log file.
    TableRows files;
    files.table = "sysfiles";
    files.columns = {"fileid", "groupid", "size", "maxsize", "growth", "status", "perf", "name", "filename"};
    files.rows.push_back({integer(1), integer(1), integer(m_dataPages), integer(-1), integer(10), integer(0x2),
                          integer(0), text(m_dbName + "_Data"), text(dataFile)});
    files.rows.push_back({integer(2), integer(0), integer(logPages), integer(-1), integer(10), integer(0x42),
                          integer(0), text(m_dbName + "_Log"), text(logFile)});
    TableRows groups;
    groups.table = "sysfilegroups";
    groups.columns = {"groupid", "allocpolicy", "status", "groupname"};
    groups.rows.push_back({integer(1), integer(0), integer(0x10), text("PRIMARY")});
    TableRows dbs;
    dbs.table = "sysdatabases";
    dbs.columns = {"name", "dbid", "filename", "cmptlevel"};
    dbs.rows.push_back({text(m_dbName), integer(m_dbid), text(dataFile), integer(m_version == 7 ? 70 : 80)});
    d.tables = {files, groups, dbs};
    // The backups the script took, as SQL Server records each one in
    // msdb..backupset; LSNs in its numeric form (the sequence number, the
    // block in 10 digits, the slot in 5).
    auto numericLsn = [&](const Lsn& lsn) {
        char t[48];
        std::snprintf(t, sizeof t, "%u%010u%05u", lsn.seq, lsn.block, static_cast<unsigned>(lsn.slot));
        return text(lsn.seq ? t : "0");
    };
    TableRows backupset;
    backupset.table = "backupset";
    backupset.columns = {"backup_set_uuid", "media_set_id", "position", "type", "backup_start_date",
                         "backup_finish_date", "first_lsn", "last_lsn", "checkpoint_lsn", "database_backup_lsn"};
    Lsn lastFull;
    for (size_t i = 0; i < m_cuts.size() && i < m_manifest.backups.size(); ++i) {
        const ManifestBackup& b = m_manifest.backups[i];
        std::string when = DateTimeText(m_cuts[i].time);
        std::replace(when.begin(), when.end(), 'T', ' ');
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08X-0000-0000-0000-%012X", m_dbid, static_cast<unsigned>(i + 1));
        if (b.type == 'D') lastFull = b.first;
        backupset.rows.push_back({text(uuid), integer(static_cast<int64_t>(i + 1)), integer(1),
                                  text(std::string(1, b.type)), text(when), text(when), numericLsn(b.first),
                                  numericLsn(b.last), numericLsn(b.checkpoint), numericLsn(lastFull)});
    }
    if (!backupset.rows.empty()) d.tables.push_back(std::move(backupset));
    // The system tables' rows as their pages hold them; the rows every
    // database has (the system tables' own, the fixed users) stay the
    // catalogue's.
    d.keepBaseRows = true;
    for (const auto& [name, t] : m_tables) {
        const Catalog::SystemTable* s = t.system ? Catalog::FindSystemTable(name) : nullptr;
        if (!s) continue;
        TableRows rows;
        rows.table = s->name;
        std::vector<std::pair<int, const Catalog::SystemColumn*>> cols;
        for (const Catalog::SystemColumn& c : s->columns) {
            const int at = t.table.FindColumn(c.name);
            if (c.hidden || at < 0) continue;
            cols.emplace_back(at, &c);
            rows.columns.push_back(c.name);
        }
        for (const LiveRow* row : PageOrderRows(t)) {
            std::vector<Wire::Value> values(cols.size());
            for (size_t i = 0; i < cols.size(); ++i) {
                const auto& [at, c] = cols[i];
                const Wire::ValueKind kind = c->type == Catalog::ValueType::Int      ? Wire::ValueKind::Int
                                             : c->type == Catalog::ValueType::Binary ? Wire::ValueKind::Blob
                                                                                     : Wire::ValueKind::Text;
                DescriptionValue(t.table.columns[static_cast<size_t>(at)].type,
                                 row->values.values[static_cast<size_t>(at)], kind, values[i]);
            }
            rows.rows.push_back(std::move(values));
        }
        d.tables.push_back(std::move(rows));
    }
    // Each user table with the rows its pages hold at the end, made one at
    // a time as the description is written.
    std::vector<std::vector<const LiveRow*>> tableRows;
    tableRows.reserve(m_tables.size());
    for (const auto& [name, t] : m_tables) {
        if (t.system || t.dropped || t.table.columns.empty()) continue;
        Catalog::UserTable u;
        u.name = t.table.name;
        std::vector<size_t> cols;
        std::vector<Wire::ValueKind> kinds;
        for (size_t c = 0; c < t.table.columns.size(); ++c) {
            const Column& col = t.table.columns[c];
            if (col.dropped) continue;
            cols.push_back(c);
            u.columns.push_back({col.name, ColumnTypeText(col.type), col.nullable});
            kinds.push_back(Wire::ValueKind::Text);
            Catalog::UserValueKind(u.columns.back().type, kinds.back());
        }
        tableRows.push_back(m_options.describeUserRows ? PageOrderRows(t) : std::vector<const LiveRow*>());
        const std::vector<const LiveRow*>& live = tableRows.back();
        u.moreRows = [&t, &live, cols, kinds, next = size_t{0}](std::vector<Wire::Value>& out) mutable {
            if (next >= live.size()) return false;
            const RowValues& v = live[next++]->values;
            out.resize(cols.size());
            for (size_t i = 0; i < cols.size(); ++i) {
                const size_t c = cols[i];
                // A row written before a column was added holds no value for it.
                if (c >= v.values.size()) out[i].kind = Wire::ValueKind::Null;
                else DescriptionValue(t.table.columns[c].type, v.values[c], kinds[i], out[i]);
            }
            return true;
        };
        d.userTables.push_back(std::move(u));
    }
    m_manifest.descriptionPath = (std::filesystem::path(m_options.outputDir) / (m_dbName + ".desc")).string();
    std::string err, formatted;
    // Without the user tables' rows, a run that changed none of the rest
    // leaves the description as the last run wrote it.
    if (!Catalog::FormatDescription(d, formatted, err) ||
        (!(!m_options.describeUserRows && !m_writtenDescription.empty() && formatted == m_writtenDescription) &&
         !Standin::ReplaceFile(m_manifest.descriptionPath, formatted, 0644, err))) {
        m_err = "cannot write the database description " + m_manifest.descriptionPath + ": " + err;
        return false;
    }
    if (!m_options.describeUserRows) m_writtenDescription = std::move(formatted);
    m_manifest.descriptionWritten = true;
#endif
    return true;
}

bool Builder::WriteManifest() {
    if (!m_options.writeManifest) return true;
    m_manifest.manifestPath = (std::filesystem::path(m_options.outputDir) / (m_dbName + ".manifest")).string();
    std::ofstream out(m_manifest.manifestPath, std::ios::trunc);
    m_manifest.WriteText(out);
    out.close();
    if (!out) {
        m_err = "cannot write " + m_manifest.manifestPath;
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The output directory made and named absolutely, so the description and
// the manifest name the files wherever they are read from.
bool AbsoluteOutput(const BuildOptions& options, BuildOptions& absolute, std::string& err) {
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

bool BuildImage(const std::string& script, const BuildOptions& options, ImageManifest& manifest, std::string& err) {
    manifest = ImageManifest();
    BuildOptions absolute;
    if (!AbsoluteOutput(options, absolute, err)) return false;
    Builder builder(absolute, manifest);
    return builder.Run(script, err);
}

struct ResumableBuild::State {
    BuildOptions given, options;
    ImageManifest manifest;
    std::unique_ptr<Builder> builder;  // made by the first run
    bool spent = false;
};

ResumableBuild::ResumableBuild(const BuildOptions& options) : m_state(std::make_unique<State>()) {
    m_state->given = options;
}

ResumableBuild::~ResumableBuild() = default;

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
    s.spent = !s.builder->Run(lines, err);
    return !s.spent;
}

bool ResumableBuild::Spent() const { return m_state->spent; }
bool ResumableBuild::EndedOpenBlock() const { return m_state->builder && m_state->builder->EndedOpenBlock(); }
const ImageManifest& ResumableBuild::Manifest() const { return m_state->manifest; }
const std::vector<uint32_t>& ResumableBuild::ChangedPages() const {
    static const std::vector<uint32_t> none;
    return m_state->builder ? m_state->builder->ChangedPages() : none;
}
uint64_t ResumableBuild::KeptLogBytes() const { return m_state->builder ? m_state->builder->KeptLogBytes() : 0; }
uint64_t ResumableBuild::Timestamp() const { return m_state->builder ? m_state->builder->Timestamp() : 0; }
const std::vector<std::string>& ResumableBuild::WrittenBackupFiles() const {
    static const std::vector<std::string> none;
    return m_state->builder ? m_state->builder->WrittenBackupFiles() : none;
}

}  // namespace Image
}  // namespace SqlStandin
