// The system tables' own pages: the key rows of the system tables'
// clustered indexes on the sysindexkeys pages, and the index levels of a
// system table that outgrows a page. Pages are read with the tests' own
// page reader and a row layout derived from the stand-in catalogue's
// column lists; the expected keys are those of SQL Server 2000's system
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"
#include "SystemTableSchema.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

constexpr uint32_t kSysObjects = 1, kSysIndexes = 2, kSysColumns = 3;

struct Fixed {
    size_t offset = 0, width = 0;
};

// The fixed-length columns of a system table's data row, from byte 4 in
// column order; variable-length ones take no room there.
std::map<std::string, Fixed> FixedColumns(const char* table) {
    static const std::map<std::string, size_t> kWidths = {{"int", 4},      {"smallint", 2}, {"tinyint", 1},
                                                          {"bigint", 8},   {"datetime", 8}, {"binary", 0},
                                                          {"char", 0}};
    std::map<std::string, Fixed> out;
    const auto* t = SqlStandin::Catalog::FindSystemTable(table);
    if (!t) {
        ADD_FAILURE() << "no system table " << table;
        return out;
    }
    size_t at = 4;
    for (const auto& c : t->columns) {
        auto w = kWidths.find(c.typeName);
        if (std::string(c.typeName) == "bit") ADD_FAILURE() << table << " has a bit column: not laid out here";
        if (w == kWidths.end()) continue;
        const size_t width = w->second ? w->second : c.size;
        out[c.name] = {at, width};
        at += width;
    }
    return out;
}

// colid of a system table's column: its place in the catalogue's list.
uint16_t Colid(const char* table, const std::string& column) {
    const auto* t = SqlStandin::Catalog::FindSystemTable(table);
    for (size_t i = 0; t && i < t->columns.size(); ++i)
        if (t->columns[i].name == column) return static_cast<uint16_t>(i + 1);
    ADD_FAILURE() << table << " has no column " << column;
    return 0;
}

int64_t SignedAt(const uint8_t* p, size_t width) {
    switch (width) {
        case 1: return p[0];
        case 2: return static_cast<int16_t>(Le16(p));
        case 4: return static_cast<int32_t>(Le32(p));
        default: return static_cast<int64_t>(Le64(p));
    }
}

std::vector<uint8_t> PageOf(const std::vector<uint8_t>& file, uint32_t n) {
    if ((static_cast<size_t>(n) + 1) * 8192 > file.size()) return {};
    std::vector<uint8_t> p(file.begin() + static_cast<ptrdiff_t>(n) * 8192,
                           file.begin() + static_cast<ptrdiff_t>(n + 1) * 8192);
    RestoreTornBits(p.data());
    return p;
}

// The data pages of an object, found by their headers.
std::vector<uint32_t> DataPagesOf(const std::vector<uint8_t>& file, uint32_t objectId) {
    std::vector<uint32_t> out;
    for (uint32_t n = 0; (static_cast<size_t>(n) + 1) * 8192 <= file.size(); ++n) {
        const std::vector<uint8_t> p = PageOf(file, n);
        if (p[1] == 1 && Le32(&p[24]) == objectId) out.push_back(n);
    }
    return out;
}

using Key = std::vector<int64_t>;

// The key of a row whose key columns lie one behind the other from `at`.
Key KeyAt(const uint8_t* row, size_t at, const std::vector<Fixed>& key) {
    Key k;
    for (const Fixed& f : key) {
        k.push_back(SignedAt(row + at, f.width));
        at += f.width;
    }
    return k;
}

// The key of a data row from the columns' own offsets.
Key DataKey(const uint8_t* row, const std::vector<Fixed>& key) {
    Key k;
    for (const Fixed& f : key) k.push_back(SignedAt(row + f.offset, f.width));
    return k;
}

size_t KeyWidth(const std::vector<Fixed>& key) {
    size_t w = 0;
    for (const Fixed& f : key) w += f.width;
    return w;
}

struct Found {
    uint32_t page = 0;
    int slot = -1;
    int levels = 0;  // index pages passed on the way down
};

// A clustered index search from the root: on an index page the last row
// whose key is not above the sought one (slot 0 holds the lowest key and
// leads down whatever it holds), its child page next; on the data page
// the row with the key.
Found Search(const std::vector<uint8_t>& file, uint32_t root, const Key& sought, const std::vector<Fixed>& key) {
    Found f;
    uint32_t page = root;
    for (int depth = 0; depth < 8; ++depth) {
        const std::vector<uint8_t> p = PageOf(file, page);
        if (p.empty()) return f;
        const PageView pv = ViewPage(p.data());
        if (pv.type == 2) {
            size_t chosen = 0;
            for (size_t s = 1; s < pv.slots.size(); ++s)
                if (KeyAt(&p[pv.slots[s]], 1, key) <= sought) chosen = s;
            if (pv.slots.empty()) return f;
            page = Le32(&p[pv.slots[chosen] + 1 + KeyWidth(key)]);
            ++f.levels;
            continue;
        }
        for (size_t s = 0; s < pv.slots.size(); ++s) {
            if (!pv.slots[s]) continue;
            const RowView rv = ViewRow(&p[pv.slots[s]], 8192 - pv.slots[s]);
            if (rv.error.empty() && rv.type == 0 && DataKey(&p[pv.slots[s]], key) == sought) {
                f.page = page;
                f.slot = static_cast<int>(s);
                return f;
            }
        }
        return f;
    }
    return f;
}

struct IndexRow {
    uint32_t first = 0, root = 0;
};

// The sysindexes row of (id, indid), read from the sysindexes pages.
bool SysindexesRow(const std::vector<uint8_t>& file, uint32_t id, uint16_t indid, IndexRow& out) {
    const auto si = FixedColumns("sysindexes");
    for (uint32_t n : DataPagesOf(file, kSysIndexes)) {
        const std::vector<uint8_t> p = PageOf(file, n);
        for (uint16_t off : ViewPage(p.data()).slots) {
            if (!off || ViewRow(&p[off], 8192 - off).type != 0) continue;
            const uint8_t* row = &p[off];
            if (Le32(row + si.at("id").offset) != id || Le16(row + si.at("indid").offset) != indid) continue;
            out.first = Le32(row + si.at("first").offset);
            out.root = Le32(row + si.at("root").offset);
            return true;
        }
    }
    return false;
}

// The elements of a row operation's log record.
std::vector<std::vector<uint8_t>> Elements(const std::vector<uint8_t>& r) {
    std::vector<std::vector<uint8_t>> out;
    const uint16_t n = Le16(&r[L::kRowElementCount]);
    size_t at = (L::kRowElementLengths + 2u * n + 3) / 4 * 4;
    for (uint16_t i = 0; i < n && at <= r.size(); ++i) {
        const uint16_t len = Le16(&r[L::kRowElementLengths + 2u * i]);
        if (at + len > r.size()) break;
        out.emplace_back(r.begin() + static_cast<ptrdiff_t>(at), r.begin() + static_cast<ptrdiff_t>(at + len));
        at = (at + len + 3) / 4 * 4;
    }
    return out;
}

// sysindexkeys rows (id, indid, colid, keyno) as SQL Server 2000 holds them
// for the clustered indexes of sysobjects (id), sysindexes (id, indid) and
// syscolumns (id, number, colid), in the table's key order.
std::vector<Key> SystemKeyRows() {
    std::vector<Key> rows;
    const std::pair<const char*, std::vector<const char*>> keys[] = {
        {"sysobjects", {"id"}}, {"sysindexes", {"id", "indid"}}, {"syscolumns", {"id", "number", "colid"}}};
    for (const auto& [table, columns] : keys)
        for (size_t i = 0; i < columns.size(); ++i)
            rows.push_back({SqlStandin::Catalog::FindSystemTable(table)->objectId, 1, Colid(table, columns[i]),
                            static_cast<int64_t>(i + 1)});
    std::sort(rows.begin(), rows.end());
    return rows;
}

class SqlServerImageSystemPagesTest : public ImageFixture {};

struct KeysCase {
    const char* name;
    const char* tables;   // table and column lines
    const char* changes;  // what the log holds
    bool clusteredUser;   // the log inserts the user table's key row
    bool systemRows;      // the image holds sysindexes rows at all
};

// The sysindexkeys pages hold the system tables' own key rows, unlogged
// as the database had them since it was made, in key order and before any
// user table's; a table the log writes to shares the page the base rows
// are on, and a database whose log never writes it has them on one of the
// pages below the first table page, allocated and in its IAM.
TEST_F(SqlServerImageSystemPagesTest, SysindexkeysPagesHoldTheSystemTablesKeys) {
    const KeysCase cases[] = {
        {"a clustered table created in the log", "table c clustered=k\ncolumn c k int\ncolumn c v varchar(10) null\n",
         "begin D\ncreate D c\ncommit D\n", true, true},
        {"a heap created in the log", "table h\ncolumn h a int\n", "begin D\ncreate D h\ncommit D\n", false, true},
        {"a heap there before the log, backed up before it grows",
         "table h\ncolumn h a int\ncolumn h pad char(3000) null\n",
         "begin I\nrow insert I h a=1 pad=x\ncommit I\nbackup database full.bak\n"
         "begin J\nrow insert J h a=2 pad=y\nrow insert J h a=3 pad=z\ncommit J\n",
         false, true},
        {"a procedure only", "", "begin P\nprocedure P p text=\"select 1\"\ncommit P\n", false, false},
    };
    for (const KeysCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageManifest m;
        ASSERT_TRUE(Build(std::string("database T\nvlf size=1MB\n") + c.tables + c.changes, m, c.name)) << m_err;
        const std::vector<uint8_t> file = ReadAll(m.dataPath);
        const LogWalk log = WalkLogFile(ReadAll(m.logPath));
        ASSERT_EQ(log.error, "");
        const uint32_t sysindexkeys = SqlStandin::Catalog::FindSystemTable("sysindexkeys")->objectId;
        const auto layout = FixedColumns("sysindexkeys");
        const std::vector<Fixed> key = {layout.at("id"), layout.at("indid"), layout.at("colid"), layout.at("keyno")};

        const std::vector<uint32_t> pages = DataPagesOf(file, sysindexkeys);
        std::vector<Key> rows;
        std::map<Key, uint32_t> pageOf;
        for (uint32_t n : pages) {
            const std::vector<uint8_t> p = PageOf(file, n);
            for (uint16_t off : ViewPage(p.data()).slots) {
                const RowView rv = ViewRow(&p[off], 8192 - off);
                ASSERT_EQ(rv.error, "");
                if (rv.type != 0) continue;
                EXPECT_EQ(rv.columns, 4u);
                rows.push_back(DataKey(&p[off], key));
                pageOf[rows.back()] = n;
            }
        }
        if (!c.systemRows) {
            EXPECT_TRUE(pages.empty()) << "no sysindexes rows, no sysindexkeys rows";
            continue;
        }
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << "the page holds its rows in key order";
        std::vector<Key> expected = SystemKeyRows();
        const ManifestTable& user = m.tables.at(0);
        if (c.clusteredUser) expected.push_back({user.objectId, 1, 1, 1});
        EXPECT_EQ(rows, expected);

        // Only the user table's row is in the log, on the base rows' page.
        size_t logged = 0;
        for (const WalkedRecord& r : log.records) {
            if (r.bytes[L::kRecOperation] != L::kOpInsertRows || Le32(&r.bytes[L::kRowObjectId]) != sysindexkeys) continue;
            ++logged;
            const auto e = Elements(r.bytes);
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(DataKey(e[0].data(), key), (Key{user.objectId, 1, 1, 1}));
            EXPECT_EQ(Le32(&r.bytes[L::kRowPage]), pages[0]);
            EXPECT_EQ(Le16(&r.bytes[L::kRowSlot]), SystemKeyRows().size()) << "behind the system tables' rows";
        }
        EXPECT_EQ(logged, c.clusteredUser ? 1u : 0u);

        // A page the log never wrote to lies among those the database was
        // made with, so no table page moved for it; it is allocated and in
        // its IAM like any other.
        if (!c.clusteredUser) {
            EXPECT_LT(pages[0], 32u);
            EXPECT_NE(pages[0], 24u);
        }
        const std::vector<uint8_t> pfs = PageOf(file, 1);
        EXPECT_TRUE(pfs[96 + 4 + pages[0]] & 0x40) << "allocated in the PFS";
        bool inIam = false;
        for (const ManifestIam& i : m.iams)
            if (i.objectId == sysindexkeys)
                inIam = inIam || std::count(i.singlePages.begin(), i.singlePages.end(), pages[0]) == 1;
        EXPECT_TRUE(inIam);
        bool listed = false;
        for (const ManifestDataPage& p : m.rowPages)
            if (p.page == pages[0]) listed = p.objectId == sysindexkeys && p.slots.size() == expected.size();
        EXPECT_TRUE(listed) << "the manifest lists the page with its slots";
        for (const ManifestBackup& b : m.backups) {
            if (b.type != 'D') continue;
            const std::vector<uint8_t> bak = ReadAll(b.path);
            const std::vector<uint8_t> page = PageOf(file, pages[0]);
            EXPECT_NE(std::search(bak.begin(), bak.end(), page.begin() + 96, page.begin() + 200), bak.end())
                << "a full backup carries the page";
        }
    }
}

// A system table that outgrows its page has index levels as a user table
// has them: syscolumns of a table of 240 columns takes several data pages
// under a root index page, which its sysindexes row names (set by a
// logged MODIFY_ROW of the root column, the index rows logged in the
// INDEX_INTERIOR context), and every row is found from that root.
TEST_F(SqlServerImageSystemPagesTest, SyscolumnsOverSeveralPagesIsReachedFromItsRoot) {
    std::string script = "database T\nvlf size=4MB\ntable wide clustered=c0\ncolumn wide c0 int\n";
    constexpr int kColumns = 240;
    for (int i = 1; i < kColumns; ++i)
        script += "column wide column_with_a_rather_long_name_" + std::to_string(1000 + i) + " int null\n";
    script += "begin D\ncreate D wide\ncommit D\nbegin I\nrow insert I wide c0=1\ncommit I\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const std::vector<uint8_t> file = ReadAll(m.dataPath);
    const LogWalk log = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(log.error, "");
    ASSERT_EQ(m.tables.size(), 1u);
    const ManifestTable& wide = m.tables[0];
    const auto sc = FixedColumns("syscolumns");
    const std::vector<Fixed> key = {sc.at("id"), sc.at("number"), sc.at("colid")};

    IndexRow si;
    ASSERT_TRUE(SysindexesRow(file, kSysColumns, 1, si));
    ASSERT_NE(si.root, si.first) << "the root is an index page over the data pages";
    bool listed = false;
    for (const ManifestIndexPages& x : m.indexPages)
        if (x.objectId == kSysColumns && x.indexId == 1) listed = x.root == si.root && x.first == si.first;
    EXPECT_TRUE(listed) << "the manifest names the same first and root pages";

    // The data pages along their links from the first, their keys ascending.
    std::vector<uint32_t> chain;
    std::vector<Key> keys;
    for (uint32_t n = si.first; n && chain.size() < 64; n = ViewPage(PageOf(file, n).data()).nextPage) {
        chain.push_back(n);
        const std::vector<uint8_t> p = PageOf(file, n);
        const PageView pv = ViewPage(p.data());
        EXPECT_EQ(pv.type, 1);
        EXPECT_EQ(pv.objectId, kSysColumns);
        for (uint16_t off : pv.slots)
            if (ViewRow(&p[off], 8192 - off).type == 0) keys.push_back(DataKey(&p[off], key));
    }
    ASSERT_GE(chain.size(), 3u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    ASSERT_EQ(keys.size(), wide.columns.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], (Key{wide.objectId, 0, wide.columns[i].colid}));

    // The root: one index row a data page, in chain order, each after the
    // first keyed by its page's lowest key.
    const std::vector<uint8_t> root = PageOf(file, si.root);
    const PageView rv = ViewPage(root.data());
    EXPECT_EQ(rv.type, 2);
    EXPECT_EQ(rv.objectId, kSysColumns);
    EXPECT_EQ(root[3], 0) << "the level just above the data pages";
    EXPECT_EQ(rv.fixedLength, 1 + KeyWidth(key) + 6);
    ASSERT_EQ(rv.slots.size(), chain.size());
    for (size_t s = 0; s < rv.slots.size(); ++s) {
        const uint8_t* row = &root[rv.slots[s]];
        EXPECT_EQ(ViewIndexRow(row, 8192 - rv.slots[s], rv.fixedLength).type, 3) << "an index record";
        EXPECT_EQ(Le32(row + 1 + KeyWidth(key)), chain[s]);
        EXPECT_EQ(Le16(row + 1 + KeyWidth(key) + 4), 1);
        if (s == 0) continue;
        const std::vector<uint8_t> child = PageOf(file, chain[s]);
        EXPECT_EQ(KeyAt(row, 1, key), DataKey(&child[ViewPage(child.data()).slots[0]], key));
    }

    // Every row is found from the root, through its one index level.
    for (const Key& k : keys) {
        const Found f = Search(file, si.root, k, key);
        EXPECT_GE(f.slot, 0) << "column " << k[2];
        EXPECT_EQ(f.levels, 1);
    }
    const Found none = Search(file, si.root, Key{wide.objectId, 0, kColumns + 1}, key);
    EXPECT_EQ(none.slot, -1);

    // The log: the root's index rows in INDEX_INTERIOR, and the sysindexes
    // row of syscolumns given the root in a MODIFY_ROW of its root column.
    const auto six = FixedColumns("sysindexes");
    bool interior = false, rootSet = false;
    for (const WalkedRecord& r : log.records) {
        const uint8_t op = r.bytes[L::kRecOperation];
        const uint32_t object = Le32(&r.bytes[L::kRowObjectId]);
        if (op == L::kOpInsertRows && object == kSysColumns && r.bytes[L::kRecContext] == L::kContextIndexInterior)
            interior = interior || Le32(&r.bytes[L::kRowPage]) == si.root;
        if (op != L::kOpModifyRow || object != kSysIndexes) continue;
        // The after image lies inside the root column and gives its bytes;
        // the key element is in index-row form (status, id, indid).
        const size_t at = Le16(&r.bytes[L::kRowModifyOffset]);
        const auto e = Elements(r.bytes);
        ASSERT_GE(e.size(), 3u);
        if (KeyAt(e[2].data(), 1, {six.at("id"), six.at("indid")}) != Key{kSysColumns, 1}) continue;
        const size_t column = six.at("root").offset;
        if (at < column || at + e[1].size() > column + 6 || e[1].empty()) continue;
        const uint8_t value[6] = {static_cast<uint8_t>(si.root), static_cast<uint8_t>(si.root >> 8),
                                  static_cast<uint8_t>(si.root >> 16), static_cast<uint8_t>(si.root >> 24), 1, 0};
        rootSet = rootSet || std::equal(e[1].begin(), e[1].end(), value + (at - column));
    }
    EXPECT_TRUE(interior);
    EXPECT_TRUE(rootSet);
}

}  // namespace
