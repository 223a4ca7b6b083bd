// Rows and the pages they need: clustered index builds and their levels,
// page splits, nonclustered index pages, text values in fragment trees,
// row damage, and the pages database backups hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "RowImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

class SqlServerImageBuilderRowPagesTest : public RowImageFixture {};

// The keys of column `col` of the data rows on the pages chained from
// `first`, the pages taken from `page` (a data file's, or a log record's
// page images).
std::vector<std::string> ChainedKeys(const std::function<std::vector<uint8_t>(uint32_t)>& page, uint32_t first,
                                     const ColumnDesc& col) {
    std::vector<std::string> keys;
    for (uint32_t p = first; p && keys.size() < 1000;) {
        const std::vector<uint8_t> bytes = page(p);
        if (bytes.size() != 8192) {
            ADD_FAILURE() << "no image of page " << p;
            break;
        }
        const PageView pv = ViewPage(bytes.data());
        for (uint16_t off : pv.slots) {
            if (!off) continue;
            const RowView rv = ViewRow(bytes.data() + off, 8192 - off);
            keys.push_back(ColumnText(bytes.data() + off, rv, col));
        }
        p = pv.nextPage;
    }
    return keys;
}

// A clustered key added to a heap with rows rebuilds the table in its
// transaction as an index build is logged: every new page of the index
// (and of the nonclustered index built again over the new locators) is one
// FORMAT_PAGE of its structure's context carrying the page, and no row is
// logged as inserted or deleted; the heap's pages are given back after.
// The key's drop, rolled back, gives the heap it built back and puts the
// rows in the index again, byte for byte, where a later insert goes in key
// order.
TEST_F(SqlServerImageBuilderRowPagesTest, AClusteredIndexBuildLogsItsPagesNotItsRows) {
    std::string script = "database T\nvlf size=2MB\ntable h\ncolumn h k int\ncolumn h v int\n"
                         "column h pad char(1500)\nindex h byv columns=v\nbegin A\ncreate A h\ncommit A\nbegin B\n";
    const int keys[] = {30, 10, 80, 50, 20, 70, 40, 60};
    for (int k : keys)
        script += "row insert B h as=r" + std::to_string(k) + " k=" + std::to_string(k) + " v=" +
                  std::to_string(k % 3) + " pad=p\n";
    script += "commit B\nbegin K name=\"ALTER TABLE\"\nindex h pk_h columns=k unique=1 constraint=PK clustered=1 in=K\n"
              "commit K\nbegin U\nrow update U h r20 pad=q\ncommit U\n";
    Built beforeDrop, built, undone;
    ASSERT_TRUE(BuildAll(script, beforeDrop)) << m_err;
    script += "begin X name=\"DROP INDEX\"\ndropindex X h pk_h\n";
    ASSERT_TRUE(BuildAll(script, built)) << m_err;
    script += "abort X\n";
    ASSERT_TRUE(BuildAll(script, undone)) << m_err;
    script += "begin Y\nrow insert Y h k=25 v=1 pad=z\ncommit Y\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    XactId add, drop;
    for (const ManifestDdl& d : b.manifest.ddl) {
        if (d.kind == "create-index" && d.object == "pk_h") add = d.xact;
        if (d.kind == "drop-index") drop = d.xact;
    }
    ASSERT_FALSE(add.IsNull());
    ASSERT_FALSE(drop.IsNull());
    const uint32_t h = b.manifest.tables[0].objectId;
    auto of = [](const WalkedRecord& r, const XactId& x) {
        return r.bytes.size() >= 24 && Le32(r.bytes.data() + 16) == x.low && Le16(r.bytes.data() + 20) == x.high;
    };
    std::map<std::pair<uint16_t, int>, std::map<uint32_t, std::vector<uint8_t>>> images;  // (index, context) -> pages
    for (const WalkedRecord& r : b.log.records) {
        if (!of(r, add) && !of(r, drop)) continue;
        const int op = r.bytes[14], context = r.bytes[15];
        // What a log reader takes for a row change of the table.
        const bool rowChange = (op == 2 || op == 3 || op == 4 || op == 6) && (context == 1 || context == 2 || context == 19);
        EXPECT_FALSE(rowChange && Le32(r.bytes.data() + 32) == h) << "op " << op << " context " << context;
        if (op != 1 || !of(r, add)) continue;
        ASSERT_EQ(Le32(r.bytes.data() + 32), h);
        ASSERT_GE(r.bytes.size(), 56u + 8192u);
        const std::vector<uint8_t> page(r.bytes.begin() + 56, r.bytes.begin() + 56 + 8192);
        EXPECT_EQ(Le32(page.data() + 32), Le32(r.bytes.data() + 24)) << "the image is of the record's page";
        images[{Le16(r.bytes.data() + 46), context}][Le32(r.bytes.data() + 24)] = page;
    }
    // The index's data pages (clustered context) and its root (interior),
    // the nonclustered index's leaves (leaf context).
    ASSERT_EQ(images.count({1, 2}), 1u);
    EXPECT_EQ(images.count({1, 4}), 1u);
    EXPECT_EQ(images.count({2, 3}), 1u);
    const std::map<uint32_t, std::vector<uint8_t>>& data = images[{1, 2}];
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    auto logged = [&](uint32_t p) {
        auto it = data.find(p);
        return it == data.end() ? std::vector<uint8_t>() : it->second;
    };
    const std::vector<std::string> order = {"10", "20", "30", "40", "50", "60", "70", "80"};
    EXPECT_EQ(ChainedKeys(logged, data.begin()->first, cols[0]), order) << "the logged pages hold the rows in key order";
    // The index's first page as its sysindexes row names it.
    const ManifestIndexPages* index = IndexPagesOf(b.manifest, h, 1);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->first, data.begin()->first);
    auto onDisk = [&](uint32_t p) { return Page(b, p); };
    EXPECT_EQ(ChainedKeys(onDisk, index->first, cols[0]),
              (std::vector<std::string>{"10", "20", "25", "30", "40", "50", "60", "70", "80"}));
    // The drop rolled back leaves the index's pages as they were before
    // it, byte for byte; the drop itself builds a heap of the rows in the
    // index's order.
    for (const auto& [number, page] : data) {
        const std::vector<uint8_t> before = Page(beforeDrop, number), after = Page(undone, number);
        const auto diff = std::mismatch(before.begin(), before.end(), after.begin());
        EXPECT_TRUE(diff.first == before.end()) << "page " << number << " differs at " << (diff.first - before.begin());
    }
    std::vector<std::string> heapKeys;
    uint32_t firstHeapPage = 0;
    for (const WalkedRecord& r : built.log.records) {
        if (!of(r, drop) || r.bytes[14] != 1) continue;
        // The nonclustered index's leaves, now over RIDs, and the heap's pages.
        EXPECT_EQ(r.bytes[15], Le16(r.bytes.data() + 46) == 2 ? 3 : 1);
        if (Le16(r.bytes.data() + 46) != 0) continue;
        if (!firstHeapPage) firstHeapPage = Le32(r.bytes.data() + 24);
        const std::vector<uint8_t> page(r.bytes.begin() + 56, r.bytes.begin() + 56 + 8192);
        for (const std::string& k : ChainedKeys([&](uint32_t) { return page; }, Le32(page.data() + 32), cols[0]))
            heapKeys.push_back(k);
    }
    EXPECT_EQ(heapKeys, order);
    const ManifestIndexPages* heap = IndexPagesOf(built.manifest, h, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->first, firstHeapPage);
}

// A clustered index that is no key (CREATE CLUSTERED INDEX) on a heap
// whose rows repeat keys: the build gives each repeated key the next
// uniqueifier in the heap's order, which the rows' later changes name, and
// a later row of such a key takes the one after.
TEST_F(SqlServerImageBuilderRowPagesTest, AClusteredIndexOfRepeatedKeysNumbersThem) {
    std::string script = "database T\nvlf size=1MB\ntable d\ncolumn d k int\ncolumn d v int\n"
                         "begin A\ncreate A d\ncommit A\nbegin B\n"
                         "row insert B d as=a k=2 v=1\nrow insert B d as=b k=1 v=2\nrow insert B d as=c k=2 v=3\n"
                         "row insert B d as=e k=1 v=4\nrow insert B d as=f k=2 v=5\ncommit B\n"
                         "begin K name=\"CREATE INDEX\"\nindex d cx columns=k clustered=1 in=K\ncommit K\nbegin U\n";
    for (const char* label : {"a", "b", "c", "e", "f"})
        script += std::string("row update U d ") + label + " v=" + std::to_string((*label - 'a' + 1) * 10) + "\n";
    script += "row insert U d as=g k=2 v=6\ncommit U\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    std::vector<std::string> keys;
    for (const ManifestRowOp& op : b.manifest.rowOps)
        if (op.table == "d" && op.xact == b.manifest.rowOps.back().xact) keys.push_back(op.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"20", "10", "21", "11", "22", "23"}));
    const ManifestIndexPages* index = IndexPagesOf(b.manifest, b.manifest.tables[0].objectId, 1);
    ASSERT_NE(index, nullptr);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    EXPECT_EQ(ChainedKeys([&](uint32_t p) { return Page(b, p); }, index->first, cols[1]),
              (std::vector<std::string>{"20", "50", "10", "30", "60", "6"}));
    EXPECT_EQ(ChainedKeys([&](uint32_t p) { return Page(b, p); }, index->first, cols[0]),
              (std::vector<std::string>{"1", "1", "2", "2", "2", "2"}));
}

// SQL Server logs a page split as a system transaction of its own
// ("SplitNext", spid 0), committed inside the user's: the user's
// transaction holds no DELETE_SPLIT and no moved row, and when it rolls
// back the split stands (the pages stay linked) while its row goes.
TEST_F(SqlServerImageBuilderRowPagesTest, APageSplitIsItsOwnSystemTransactionAndStandsARollback) {
    std::string script = "database T\nvlf size=1MB\ntable c clustered=k\ncolumn c k int\ncolumn c pad char(1500)\nbegin A\n";
    for (int k : {10, 20, 30, 40, 50}) script += "row insert A c k=" + std::to_string(k) + " pad=x\n";
    script += "commit A\nbegin B spid=57\nrow insert B c as=r25 k=25 pad=y\nabort B\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    const ManifestRowOp* split = nullptr;
    XactId user{};
    for (const ManifestRowOp& op : b.manifest.rowOps) {
        if (op.op == "split") split = &op;
        if (op.op == "insert" && !op.compensation) user = op.xact;
    }
    ASSERT_NE(split, nullptr);
    ASSERT_FALSE(user == XactId());
    EXPECT_FALSE(split->xact == user);
    std::vector<uint8_t> splitOps, userOps;
    for (const ManifestRecord& r : b.manifest.records) {
        if (r.xact == split->xact) {
            splitOps.push_back(r.op);
            if (r.op == 128) {
                EXPECT_EQ(r.name, "SplitNext");
                EXPECT_EQ(r.spid, 0u);
            }
        }
        if (r.xact == user) userOps.push_back(r.op);
    }
    EXPECT_EQ(splitOps, (std::vector<uint8_t>{128, 2, 11, 2, 129})) << "moved rows, DELETE_SPLIT, index row, commit";
    EXPECT_EQ(std::count(userOps.begin(), userOps.end(), 11), 0);
    EXPECT_EQ(userOps, (std::vector<uint8_t>{128, 2, 3, 130})) << "the row, its compensation, the abort";
    const PageView oldPage = ViewPage(Page(b, split->before.page).data());
    EXPECT_EQ(oldPage.nextPage, split->after.page) << "the split stands";
}

// An insert into the middle of a full clustered page splits it inside the
// transaction: the upper half of the rows move to a new page (one
// INSERT_ROWS there), a DELETE_SPLIT on the old page names the first slot
// moved, the pages are linked, and the new row lands in key order.
TEST_F(SqlServerImageBuilderRowPagesTest, FullClusteredPageSplitsInTheTransaction) {
    std::string script = "database T\nvlf size=1MB\ntable c clustered=k\ncolumn c k int\ncolumn c pad char(1500)\nbegin A\n";
    for (int k : {10, 20, 30, 40, 50}) script += "row insert A c as=r" + std::to_string(k) + " k=" + std::to_string(k) + " pad=x\n";
    script += "row insert A c as=r25 k=25 pad=y\ncommit A\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const ManifestRowOp* split = nullptr;
    for (const ManifestRowOp& op : b.manifest.rowOps)
        if (op.op == "split") split = &op;
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(split->lsns.size(), 2u);
    const WalkedRecord* ins = RecordAt(b, split->lsns[0]);
    const WalkedRecord* del = RecordAt(b, split->lsns[1]);
    EXPECT_EQ(ins->bytes[14], 2);
    EXPECT_EQ(del->bytes[14], 11);
    EXPECT_EQ(Le32(del->bytes.data() + 24), split->before.page);
    EXPECT_EQ(Le16(del->bytes.data() + 30), split->before.slot);
    EXPECT_EQ(Le16(del->bytes.data() + 48), Elements(*ins).size());
    EXPECT_EQ(Le32(ins->bytes.data() + 24), split->after.page);
    EXPECT_EQ(Le32(ins->bytes.data() + 16), Le32(del->bytes.data() + 16)) << "one transaction";
    const PageView oldPage = ViewPage(Page(b, split->before.page).data());
    const PageView newPage = ViewPage(Page(b, split->after.page).data());
    EXPECT_EQ(oldPage.nextPage, split->after.page);
    EXPECT_EQ(newPage.prevPage, split->before.page);
    // The keys in slot order over the chain: 10 20 25 30 40 50.
    std::vector<std::string> keys;
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    for (uint32_t p : {split->before.page, split->after.page}) {
        const std::vector<uint8_t> page = Page(b, p);
        const PageView pv = ViewPage(page.data());
        for (uint16_t off : pv.slots) {
            const RowView rv = ViewRow(page.data() + off, 8192 - off);
            keys.push_back(ColumnText(page.data() + off, rv, cols[0]));
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "20", "25", "30", "40", "50"}));
    // Each moved row's element in the split's INSERT_ROWS is the row on the new page.
    const auto el = Elements(*ins);
    const std::vector<uint8_t> np = Page(b, split->after.page);
    for (size_t i = 0; i < el.size(); ++i) EXPECT_EQ(RowOnPage(np, static_cast<uint16_t>(i)), el[i]);
}

// A clustered table over many pages gets the non-leaf levels SQL Server
// 2000 writes: index pages (type 2, the level in the header, 0 just above
// the data) whose rows hold the key and the child's page id, the first
// row of a level's first page with a zero key, the root in sysindexes.
// The tests' own descent from the root finds every row by its key, and
// the tree leads to the data pages in their chain order.
TEST_F(SqlServerImageBuilderRowPagesTest, ClusteredIndexHasNonLeafLevels) {
    struct Case {
        const char* name;
        std::string table;
        std::vector<int> keys;   // inserted in this order; the key text is k<NN> padded
        bool variable;           // the key is a varchar (else char(900))
        std::string before;      // lines of the transaction that creates the table
    } cases[] = {
        {"char key, ascending", "table t clustered=k\ncolumn t k char(900)\ncolumn t pad char(3000)\n", {}, false, ""},
        {"varchar key, repeated keys in mixed order",
         "table t clustered=k unique=0\ncolumn t k varchar(800)\ncolumn t pad char(3000)\n", {}, true, ""},
        {"char key, descending, after an index given back by TRUNCATE TABLE",
         "table t clustered=k\ncolumn t k char(900)\ncolumn t pad char(3000)\n", {}, false, ""},
    };
    for (int i = 0; i < 40; ++i) cases[0].keys.push_back(i);
    for (int i = 0; i < 52; ++i) cases[1].keys.push_back(i * 7 % 26);
    for (int i = 30; i-- > 0;) cases[2].keys.push_back(i);
    for (int i = 0; i < 30; ++i) cases[2].before += "row insert P t k=old" + std::to_string(i) + " pad=p\n";
    cases[2].before += "commit P\nbegin Q\ntruncate Q t\ncommit Q\nbegin P2\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyText = [&](int k) {
            char b[8];
            std::snprintf(b, sizeof(b), "k%02d", k);
            return std::string(b) + std::string(c.variable ? 700 : 0, 'x');
        };
        std::string script = "database T\nvlf size=4MB\n" + c.table + "begin P\ncreate P t\n" + c.before + "commit " +
                             (c.before.empty() ? "P" : "P2") + "\nbegin A\n";
        for (int k : c.keys) script += "row insert A t k=" + keyText(k) + " pad=p\n";
        script += "commit A\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        CheckRowPages(b.manifest, b.data, b.log);
        const ManifestTable& mt = b.manifest.tables[0];
        const std::vector<ColumnDesc> cols = Columns(mt);
        const ManifestIndexPages* index = IndexPagesOf(b.manifest, mt.objectId, 1);
        ASSERT_NE(index, nullptr);
        const std::vector<uint8_t> rootPage = Page(b, index->root);
        ASSERT_EQ(rootPage[1], 2) << "the root is an index page";
        const unsigned depth = rootPage[3];
        EXPECT_GE(depth, 1u) << "an intermediate level under the root";
        // The log names the root in the table's sysindexes row.
        bool logged = false;
        for (const ManifestRowOp& op : b.manifest.rowOps)
            for (const ManifestValue& v : op.values)
                logged = logged || (op.table == "sysindexes" && v.hasAfter && v.after.find(HexPage(index->root)) == 0);
        EXPECT_TRUE(logged) << "a sysindexes update sets root " << HexPage(index->root);

        // A row's key as (key text, uniqueifier): an index row's from its
        // fixed part or first variable column, a data row's from its column.
        struct Key {
            std::string text;
            uint32_t uniq = 0;
            bool operator<(const Key& o) const { return text != o.text ? text < o.text : uniq < o.uniq; }
            bool operator==(const Key& o) const = default;
        };
        auto indexKey = [&](const uint8_t* row, const RowView& rv) {
            Key k;
            if (!c.variable) {
                k.text.assign(reinterpret_cast<const char*>(row + 1), 900);
                while (!k.text.empty() && k.text.back() == ' ') k.text.pop_back();
                return k;
            }
            size_t start = rv.varStart;
            for (size_t v = 0; v < rv.varEnds.size(); ++v) {
                if (v == 0) k.text.assign(reinterpret_cast<const char*>(row + start), rv.varEnds[v] - start);
                if (v == 1 && rv.varEnds[v] - start == 4) k.uniq = Le32(row + start);
                start = rv.varEnds[v];
            }
            return k;
        };
        auto dataKey = [&](const uint8_t* row, const RowView& rv) {
            Key k;
            k.text = ColumnText(row, rv, cols[0]);
            while (!k.text.empty() && k.text.back() == ' ') k.text.pop_back();
            if (c.variable && rv.varCount >= 1 && (rv.varEnds[0] & 0x7FFF) - rv.varStart == 4)
                k.uniq = Le32(row + rv.varStart);
            return k;
        };

        // Walk the tree: levels fall by one, each child subtree's keys lie
        // from its row's key to the next row's, data pages come in order.
        std::vector<uint32_t> reached;
        std::map<uint32_t, std::pair<std::optional<Key>, std::optional<Key>>> bounds;  // a child's from its parent
        WalkTree(b, index->root, [&](uint32_t number, const std::vector<uint8_t>& page, const PageView& pv, unsigned d,
                                     std::vector<uint32_t>& next) {
            const unsigned level = depth - d;
            const Key* lo = bounds[number].first ? &*bounds[number].first : nullptr;
            const Key* hi = bounds[number].second ? &*bounds[number].second : nullptr;
            EXPECT_EQ(pv.objectId, mt.objectId);
            if (pv.type == 1) {
                reached.push_back(number);
                for (uint16_t off : pv.slots) {
                    const RowView rv = ViewRow(page.data() + off, 8192 - off);
                    const Key k = dataKey(page.data() + off, rv);
                    if (lo) {
                        EXPECT_FALSE(k < *lo) << "page " << number;
                    }
                    if (hi) {
                        EXPECT_TRUE(k < *hi) << "page " << number;
                    }
                }
                return;
            }
            ASSERT_EQ(pv.type, 2);
            EXPECT_EQ(page[3], level) << "page " << number;
            EXPECT_EQ(pv.indexId, 1);
            EXPECT_EQ(pv.fixedLength, c.variable ? 7 : 907);
            ASSERT_GE(pv.slots.size(), 1u);
            std::vector<Key> keys;
            std::vector<uint32_t> children;
            for (size_t s = 0; s < pv.slots.size(); ++s) {
                const uint8_t* row = page.data() + pv.slots[s];
                const RowView rv = ViewIndexRow(row, 8192 - pv.slots[s], pv.fixedLength);
                ASSERT_EQ(rv.error, "");
                EXPECT_EQ(rv.type, 3);
                if (s == 0 && !lo) {
                    EXPECT_EQ(row[0], 0x16) << "the lowest row: zero key, a null bitmap, nothing variable";
                    EXPECT_EQ(rv.length, pv.fixedLength + 2u + 1u);
                }
                keys.push_back(s == 0 && lo ? *lo : indexKey(row, rv));
                children.push_back(ChildOf(row, pv));
                EXPECT_EQ(Le16(row + pv.fixedLength - 2), 1) << "file 1";
            }
            for (size_t s = 1; s < keys.size(); ++s) EXPECT_TRUE(keys[s - 1] < keys[s]) << "page " << number;
            for (size_t s = 0; s < children.size(); ++s) {
                if (level == 0) {
                    EXPECT_EQ(Page(b, children[s])[1], 1) << "level 0 leads to data pages";
                } else {
                    EXPECT_EQ(Page(b, children[s])[3] + 1u, level);
                }
                const Key* childLo = s == 0 ? lo : &keys[s];
                const Key* childHi = s + 1 < keys.size() ? &keys[s + 1] : hi;
                bounds[children[s]] = {childLo ? std::optional<Key>(*childLo) : std::nullopt,
                                       childHi ? std::optional<Key>(*childHi) : std::nullopt};
                next.push_back(children[s]);
            }
        });
        std::vector<uint32_t> chain;
        for (uint32_t p = index->first; p && chain.size() < 1000; p = ViewPage(Page(b, p).data()).nextPage) chain.push_back(p);
        EXPECT_EQ(reached, chain);
        EXPECT_GE(chain.size(), c.keys.size() / 2);

        // Every row is found by descending from the root: in each index page
        // the last row whose key is not above the sought key (slot 0 below all).
        size_t found = 0;
        std::map<std::string, uint32_t> seen;
        for (int kv : c.keys) {
            const Key want{keyText(kv), seen[keyText(kv)]++};
            uint32_t number = index->root;
            for (int guard = 0; guard < 10; ++guard) {
                const std::vector<uint8_t> page = Page(b, number);
                const PageView pv = ViewPage(page.data());
                if (pv.type != 2) break;
                size_t pick = 0;
                for (size_t s = 1; s < pv.slots.size(); ++s) {
                    const uint8_t* row = page.data() + pv.slots[s];
                    if (want < indexKey(row, ViewIndexRow(row, 8192 - pv.slots[s], pv.fixedLength))) break;
                    pick = s;
                }
                number = Le32(page.data() + pv.slots[pick] + pv.fixedLength - 6);
            }
            const std::vector<uint8_t> page = Page(b, number);
            const PageView pv = ViewPage(page.data());
            ASSERT_EQ(pv.type, 1);
            for (uint16_t off : pv.slots)
                if (dataKey(page.data() + off, ViewRow(page.data() + off, 8192 - off)) == want) ++found;
        }
        EXPECT_EQ(found, c.keys.size());
    }
}

// A clustered row that no longer fits its page: SQL Server splits the page
// so the row fits (a row of up to 8,060 bytes always fits a page of its
// own), twice where one split is not enough, and changes the row in place
// (or, as a delete and insert, puts the new row behind its ghost). Every
// row is read from the root through the index pages by the tests' reader.
TEST_F(SqlServerImageBuilderRowPagesTest, AGrownClusteredRowGetsRoomFromASplit) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, size_t>> rows;  // key and pad length, inserted first
        std::string change;                         // the line of the change
        std::vector<std::pair<int, size_t>> after;  // the rows in key order
        size_t pages;                               // data pages then
    } cases[] = {
        {"3,900 bytes grown to 4,300 in place", {{1, 3900}, {2, 3900}}, "row update A c r1 pad=" + std::string(4300, 'g'),
         {{1, 4300}, {2, 3900}}, 2},
        {"the second row grown in place", {{1, 3900}, {2, 3900}}, "row update A c r2 pad=" + std::string(4300, 'g'),
         {{1, 3900}, {2, 4300}}, 2},
        {"grown as a delete and insert: the ghost stays", {{1, 3900}, {2, 3900}},
         "row update A c r1 pad=" + std::string(4300, 'g') + " shape=delete-insert", {{1, 4300}, {2, 3900}}, 3},
        {"the middle row of three grown", {{1, 2000}, {2, 3900}, {3, 2000}},
         "row update A c r2 pad=" + std::string(4300, 'g'), {{1, 2000}, {2, 4300}, {3, 2000}}, 2},
        {"grown to the largest row", {{1, 3900}, {2, 3900}}, "row update A c r1 pad=" + std::string(8000, 'g'),
         {{1, 8000}, {2, 3900}}, 2},
        {"an insert of 4,300 bytes between two rows of 3,900", {{1, 3900}, {3, 3900}},
         "row insert A c as=r2 k=2 pad=" + std::string(4300, 'g'), {{1, 3900}, {2, 4300}, {3, 3900}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "database T\nvlf size=1MB\ntable c clustered=k\ncolumn c k int\ncolumn c pad varchar(8000)\n"
                             "begin A\ncreate A c\n";
        for (auto [k, n] : c.rows)
            script += "row insert A c as=r" + std::to_string(k) + " k=" + std::to_string(k) + " pad=" + std::string(n, 'p') + "\n";
        script += c.change + "\ncommit A\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        CheckRowPages(b.manifest, b.data, b.log);
        bool split = false;
        for (const ManifestRowOp& op : b.manifest.rowOps) split = split || op.op == "split";
        EXPECT_TRUE(split);
        const ManifestRowOp& last = b.manifest.rowOps.back();
        if (c.change.rfind("row update", 0) == 0 && c.change.find("shape=") == std::string::npos) {
            EXPECT_EQ(last.shape, "modify-row");
            EXPECT_EQ(RecordAt(b, last.lsns.at(0))->bytes[14], 4) << "changed in place";
        }
        const ManifestTable& mt = b.manifest.tables[0];
        const std::vector<ColumnDesc> cols = Columns(mt);
        const ManifestIndexPages* index = IndexPagesOf(b.manifest, mt.objectId, 1);
        ASSERT_NE(index, nullptr);
        // Down from the root through every index row; the live rows of the
        // data pages in the order reached.
        std::vector<std::pair<int, size_t>> read;
        size_t dataPages = 0;
        WalkTree(b, index->root, [&](uint32_t, const std::vector<uint8_t>& page, const PageView& pv, unsigned,
                                     std::vector<uint32_t>& next) {
            EXPECT_EQ(pv.objectId, mt.objectId);
            if (pv.type == 2) {
                for (uint16_t off : pv.slots) {
                    const RowView rv = ViewIndexRow(page.data() + off, 8192 - off, pv.fixedLength);
                    ASSERT_EQ(rv.error, "");
                    next.push_back(ChildOf(page.data() + off, pv));
                }
                return;
            }
            ASSERT_EQ(pv.type, 1);
            ++dataPages;
            for (uint16_t off : pv.slots) {
                const RowView rv = ViewRow(page.data() + off, 8192 - off);
                ASSERT_EQ(rv.error, "");
                if (rv.type != 0) continue;  // the ghost
                read.emplace_back(std::stoi(ColumnText(page.data() + off, rv, cols[0])),
                                  (rv.varEnds.at(0) & 0x7FFF) - rv.varStart);
            }
        });
        EXPECT_EQ(read, c.after);
        EXPECT_EQ(dataPages, c.pages);
        // The manifest names where the changed row now lies.
        const std::vector<uint8_t> page = Page(b, last.after.page);
        const PageView pv = ViewPage(page.data());
        ASSERT_LT(last.after.slot, pv.slots.size());
        const RowView rv = ViewRow(page.data() + pv.slots[last.after.slot], 8192 - pv.slots[last.after.slot]);
        EXPECT_EQ(rv.type, 0);
        size_t longest = 0;  // the changed row is the longest
        for (auto [k, n] : c.after) longest = std::max(longest, n);
        EXPECT_EQ((rv.varEnds.at(0) & 0x7FFF) - rv.varStart, longest);
    }
}

// A row longer than the 8,060 bytes a page holds is refused in every
// shape: the insert, and an update of a heap row (home or already
// forwarded) or of a clustered row, which no move behind a stub and no
// split gives room.
TEST_F(SqlServerImageBuilderRowPagesTest, ARowLongerThanAPageHoldsIsRefused) {
    const std::string wide = "pad=" + std::string(5000, 'x') + " more=" + std::string(4000, 'y');
    struct Case {
        const char* name;
        std::string table;  // h (a heap) or c (clustered)
        std::string before;  // lines after the rows' inserts
        std::string change;
    } cases[] = {
        {"an insert", "h", "", "row insert A h as=r3 id=3 " + wide},
        {"a heap row's update", "h", "", "row update A h r1 " + wide},
        {"a forwarded heap row's update", "h", "row update A h r1 pad=" + std::string(6000, 'f') + "\n",
         "row update A h r1 " + wide},
        {"a clustered row's update", "c", "", "row update A c r1 " + wide},
        {"a clustered row's update as a delete and insert", "c", "", "row update A c r1 " + wide + " shape=delete-insert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "database T\nvlf size=1MB\ntable h\ntable c clustered=id\n";
        for (const char* t : {"h", "c"})
            script += std::string("column ") + t + " id int\ncolumn " + t + " pad varchar(8000) null\ncolumn " + t +
                      " more varchar(8000) null\n";
        script += "begin A\n";
        for (int id : {1, 2})
            script += "row insert A " + c.table + " as=r" + std::to_string(id) + " id=" + std::to_string(id) +
                      " pad=" + std::string(3900, 'a') + "\n";
        script += c.before;
        const int line = static_cast<int>(std::count(script.begin(), script.end(), '\n')) + 1;
        ImageManifest m;
        EXPECT_FALSE(Build(script + c.change + "\ncommit A\n", m));
        // The row's whole bytes: its values, a null bitmap of three columns
        // and the offsets of its two variable columns.
        EXPECT_EQ(m_err, "line " + std::to_string(line) + ": a row of 9017 bytes does not fit in a page");
    }
}

// A table's nonclustered index gets the pages SQL Server 2000 writes:
// index pages (type 2, the index's id) whose leaf rows (level 0) hold the
// key and the row locator, the RID on a heap and the clustered key (with
// its uniqueifier) on a clustered table, and non-leaf levels above them;
// every change is logged on them as INSERT_ROWS and DELETE_ROWS of the
// INDEX_LEAF context, DELETE_SPLIT and INDEX_INTERIOR for their splits,
// compensation records for a rollback. The tests' own walk from the
// index's root finds one leaf row for each live row, in key order, that
// leads back to the row; the IAM, PFS and a full backup hold the pages.
TEST_F(SqlServerImageBuilderRowPagesTest, NonclusteredIndexesHaveTheirPages) {
    struct Case {
        const char* name;
        std::string table;
        int keys;  // k is the insert's number modulo this
    } cases[] = {
        {"heap: the RID", "table t\n", 60},
        {"unique clustered: the key", "table t clustered=k\n", 1000},
        {"non-unique clustered: the key and its uniqueifier", "table t clustered=k unique=0\n", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = [](int i) { return std::to_string(i * 7 % 31) + std::string(300, 'n'); };
        std::string script = "database T\nvlf size=4MB\n" + c.table +
                             "column t k int\ncolumn t name varchar(400) null\ncolumn t pad char(200)\n"
                             "index t byname columns=name\nbegin A\ncreate A t\ncommit A\nbegin B\n";
        for (int i = 0; i < 90; ++i)
            script += "row insert B t as=r" + std::to_string(i) + " k=" + std::to_string(i % c.keys) + " name=" + name(i) +
                      " pad=p\n";
        script += "row insert B t as=nul k=90 pad=p\ncommit B\nbegin C\nrow delete C t r3\n"
                  "row update C t r4 name=zz\nrow update C t r5 pad=q\ncommit C\n"
                  "begin D\nrow insert D t k=91 name=gone pad=p\nrow delete D t r6\nabort D\n"
                  "backup database full.bak\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        CheckRowPages(b.manifest, b.data, b.log);
        const ManifestTable& mt = b.manifest.tables[0];
        const std::vector<ColumnDesc> cols = Columns(mt);
        const ManifestIndexPages* index = IndexPagesOf(b.manifest, mt.objectId, 2);
        ASSERT_NE(index, nullptr);
        const std::vector<uint8_t> rootPage = Page(b, index->root);
        ASSERT_EQ(rootPage[1], 2);
        EXPECT_GE(rootPage[3], 1u) << "a non-leaf level over the leaves";

        // A leaf row's key and locator, read by the row's own layout: the
        // fixed part is the clustered key (int) or the RID, the name is the
        // first variable column, the uniqueifier the second.
        struct Leaf {
            bool nameNull = false;
            std::string name;
            uint32_t key = 0, uniq = 0, page = 0;
            uint16_t slot = 0;
        };
        const bool heap = !mt.clustered;
        std::vector<Leaf> leaves;
        std::vector<uint32_t> reached;
        const std::vector<uint32_t> seen = WalkTree(b, index->root, [&](uint32_t number, const std::vector<uint8_t>& page,
                                                                        const PageView& pv, unsigned d,
                                                                        std::vector<uint32_t>& next) {
            const unsigned level = rootPage[3] - d;
            ASSERT_EQ(pv.type, 2) << "page " << number;
            EXPECT_EQ(pv.indexId, 2);
            EXPECT_EQ(pv.objectId, mt.objectId);
            EXPECT_EQ(page[3], level) << "page " << number;
            const unsigned locator = heap ? 8 : 4;
            EXPECT_EQ(pv.fixedLength, 1 + locator + (level ? 6 : 0)) << "page " << number;
            for (uint16_t off : pv.slots) {
                const uint8_t* row = page.data() + off;
                const RowView rv = ViewIndexRow(row, 8192 - off, pv.fixedLength);
                ASSERT_EQ(rv.error, "");
                EXPECT_EQ(rv.type, 3);
                ASSERT_EQ(rv.columns, 2u + (mt.clustered && !mt.unique ? 1 : 0)) << "the name, the locator";
                if (level) {
                    next.push_back(ChildOf(row, pv));
                    continue;
                }
                Leaf l;
                l.nameNull = rv.nulls.at(0);
                if (rv.varCount >= 1) l.name.assign(reinterpret_cast<const char*>(row + rv.varStart), (rv.varEnds[0] & 0x7FFF) - rv.varStart);
                if (rv.varCount >= 2) l.uniq = Le32(row + (rv.varEnds[0] & 0x7FFF));
                if (heap) {
                    l.page = Le32(row + 1);
                    EXPECT_EQ(Le16(row + 5), 1) << "file 1";
                    l.slot = Le16(row + 7);
                } else {
                    l.key = Le32(row + 1);
                }
                leaves.push_back(l);
            }
            if (level == 0) reached.push_back(number);
        });
        std::vector<uint32_t> chain;
        for (uint32_t p = index->first; p && chain.size() < 100; p = ViewPage(Page(b, p).data()).nextPage) chain.push_back(p);
        EXPECT_EQ(reached, chain) << "the leaves in their chain's order";
        EXPECT_GE(chain.size(), 3u);
        for (size_t i = 1; i < leaves.size(); ++i) {
            const Leaf& a = leaves[i - 1];
            const Leaf& z = leaves[i];
            const auto order = [](const Leaf& l) { return std::make_tuple(!l.nameNull, l.name, l.key, l.uniq, l.page, l.slot); };
            EXPECT_LT(order(a), order(z)) << "leaf rows " << i - 1 << " and " << i;
        }

        // The live rows of the data pages, and the leaf row of each.
        std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint16_t>, std::string> rows;  // locator -> name
        for (const ManifestDataPage& mp : b.manifest.rowPages) {
            if (mp.objectId != mt.objectId || mp.type != 1) continue;
            const std::vector<uint8_t> page = Page(b, mp.page);
            const PageView pv = ViewPage(page.data());
            for (size_t s = 0; s < pv.slots.size(); ++s) {
                if (!pv.slots[s]) continue;
                const uint8_t* row = page.data() + pv.slots[s];
                const RowView rv = ViewRow(row, 8192 - pv.slots[s]);
                if (rv.type != 0) continue;
                const uint32_t key = static_cast<uint32_t>(std::stoul(ColumnText(row, rv, cols[0])));
                // A data row's uniqueifier is its first variable column.
                uint32_t uniq = 0;
                if (mt.clustered && !mt.unique && rv.varCount >= 1 && (rv.varEnds[0] & 0x7FFF) - rv.varStart == 4)
                    uniq = Le32(row + rv.varStart);
                const std::string text = ColumnText(row, rv, cols[1]);
                rows[heap ? std::make_tuple(0u, 0u, mp.page, static_cast<uint16_t>(s))
                          : std::make_tuple(key, uniq, 0u, static_cast<uint16_t>(0))] = text;
            }
        }
        ASSERT_EQ(rows.size(), 90u) << "91 inserted, one deleted, the aborted changes undone";
        ASSERT_EQ(leaves.size(), rows.size());
        for (const Leaf& l : leaves) {
            auto it = rows.find(heap ? std::make_tuple(0u, 0u, l.page, l.slot) : std::make_tuple(l.key, l.uniq, 0u, uint16_t(0)));
            ASSERT_NE(it, rows.end()) << "a leaf row leads to no row: " << l.key << "/" << l.uniq << " " << l.page << ":" << l.slot;
            EXPECT_EQ(it->second, l.nameNull ? "NULL" : l.name);
            rows.erase(it);
        }
        EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [](const Leaf& l) { return l.nameNull; }), 1);
        EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [](const Leaf& l) { return l.name == "zz"; }), 1);

        // The records on the index's pages.
        std::map<std::pair<int, int>, size_t> records;  // (op, context) -> records
        auto count = [&](int op, int context) { return records[{op, context}]; };
        for (const WalkedRecord& r : b.log.records) {
            if (r.bytes.size() < 56 || Le32(r.bytes.data() + 32) != mt.objectId) continue;
            const uint8_t context = r.bytes[15];
            // The clustered index's own non-leaf pages are INDEX_INTERIOR too.
            if ((context != 3 && context != 4) || Le16(r.bytes.data() + 46) != 2) continue;
            ++records[{r.bytes[14], context}];
        }
        // Each leaf split is one INSERT_ROWS of the rows moved and a
        // DELETE_SPLIT; the other inserts are the 91 rows, the update's new
        // row, the aborted insert and the rollback's reinsert; the deletes
        // are the two deletes, the update's old row and the rollback's
        // undoing of the insert.
        EXPECT_GE(count(11, 3), 2u) << "leaf splits";
        EXPECT_EQ(count(2, 3) - count(11, 3), 94u);
        EXPECT_EQ(count(3, 3), 4u);
        // A split's new page gets its index row a level up (the first
        // split's with the new root's two rows in one record); a non-leaf
        // split logs its moved rows too.
        EXPECT_EQ(count(2, 4), count(11, 3) + 2 * count(11, 4));
        size_t compensations = 0;
        for (const ManifestRecord& r : b.manifest.records)
            compensations += r.context == 3 && (r.flags & 1) && r.rowId.page && std::count(seen.begin(), seen.end(), r.rowId.page);
        EXPECT_EQ(compensations, 2u) << "the rollback's delete and reinsert of the index rows";

        // The IAM chain of the index holds its pages; the PFS has them
        // allocated; the full backup holds them as the data file does.
        std::set<uint32_t> iamPages;
        for (const ManifestIam& iam : b.manifest.iams)
            if (iam.objectId == mt.objectId && iam.indexId == 2) {
                iamPages.insert(iam.singlePages.begin(), iam.singlePages.end());
                for (uint32_t e : iam.extents)
                    for (uint32_t p = e; p < e + 8; ++p) iamPages.insert(p);
            }
        std::set<uint32_t> pfsAllocated;
        for (const ManifestPfs& pf : b.manifest.pfs)
            if (pf.value & 0x40) pfsAllocated.insert(pf.page);
        const ManifestBackup& full = b.manifest.backups.at(0);
        const std::vector<uint8_t> bak = ReadAll(full.path);
        const auto& stream = full.mtf.sets.at(0).data.at(0);
        std::map<uint32_t, std::vector<uint8_t>> backed;
        for (size_t at = stream.payloadPosition; at + 8192 <= stream.payloadPosition + stream.payloadLength; at += 8192) {
            if (bak[at] == 0) continue;
            backed[Le32(bak.data() + at + 32)].assign(bak.begin() + static_cast<ptrdiff_t>(at), bak.begin() + static_cast<ptrdiff_t>(at + 8192));
        }
        for (uint32_t p : seen) {
            EXPECT_TRUE(iamPages.count(p)) << "page " << p << " in the index's IAM";
            EXPECT_TRUE(pfsAllocated.count(p)) << "page " << p << " allocated in the PFS";
            ASSERT_TRUE(backed.count(p)) << "page " << p << " in the full backup";
            std::vector<uint8_t> copy = backed.at(p);
            RestoreTornBits(copy.data());
            EXPECT_EQ(copy, Page(b, p)) << "page " << p;
        }
    }
}

// BLOB values kept out of the row: a text pointer to a small root, a text
// pointer to a large root over three data fragments, and an in-row root of
// a table with text in row; each fragment is an INSERT_ROWS of the row's
// transaction, and the value read through the tree is the script's.
TEST_F(SqlServerImageBuilderRowPagesTest, BlobValuesLieInFragmentTrees) {
    const std::string big(2500, 'q'), wide = "abc";
    std::string script = "database T\nvlf size=1MB\n"
                         "table d textfragment=1000\ncolumn d id int\ncolumn d body text null\ncolumn d pic image null\n"
                         "table r textinrow=100 textfragment=50\ncolumn r id int\ncolumn r note ntext null\n"
                         "begin A\n";
    script += "row insert A d as=small id=1 body=short pic=0x0102\n";
    script += "row insert A d as=three id=2 body=" + big + "\n";
    script += "row insert A r as=inrow id=1 note=tiny\n";
    script += "row insert A r as=rooted id=2 note=" + std::string(150, 'z') + "\n";
    script += "commit A\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    struct Expect {
        size_t op;
        size_t varColumn;
        bool outOfRow;
        std::string value;
        size_t fragments;
    } cases[] = {
        {0, 1, true, "short", 1},
        {0, 2, true, "\x01\x02", 1},
        {1, 1, true, big, 4},
        {2, 1, false, "t\0i\0n\0y\0", 0},
        {3, 1, true, std::string(150, 'z'), 0},
    };
    std::string wideZ;
    for (int i = 0; i < 150; ++i) wideZ += std::string("z\0", 2);
    cases[4].value = wideZ;
    cases[3].value = std::string("t\0i\0n\0y\0", 8);
    cases[4].fragments = 300 / 50;
    for (const Expect& e : cases) {
        SCOPED_TRACE("row op " + std::to_string(e.op) + " column " + std::to_string(e.varColumn));
        const ManifestRowOp& op = b.manifest.rowOps[e.op];
        const std::vector<uint8_t> row = RowOnPage(Page(b, op.after.page), op.after.slot);
        const RowView rv = ViewRow(row.data(), row.size());
        bool outOfRow = false;
        const std::vector<uint8_t> v = VarColumn(row.data(), rv, e.varColumn, outOfRow);
        EXPECT_EQ(outOfRow, e.outOfRow);
        if (!e.outOfRow) {
            EXPECT_EQ(std::string(v.begin(), v.end()), e.value);
            continue;
        }
        const BlobRead br = ReadBlob(b.data, v.data(), v.size());
        EXPECT_EQ(br.error, "");
        EXPECT_EQ(std::string(br.data.begin(), br.data.end()), e.value);
        EXPECT_EQ(br.fragments, e.fragments);
    }
    // The three-fragment value: manifest, and one INSERT_ROWS per fragment
    // in the row's transaction, before the row's own insert.
    const ManifestBlob* three = nullptr;
    for (const ManifestBlob& mb : b.manifest.blobs)
        if (mb.row == "three") three = &mb;
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->form, "pointer");
    ASSERT_EQ(three->fragments.size(), 4u);
    EXPECT_EQ(three->fragments[0].kind, 2);
    EXPECT_EQ(three->fragments[3].dataBytes, 500u);
    ASSERT_EQ(three->lsns.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const WalkedRecord* r = RecordAt(b, three->lsns[i]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->bytes[14], 2);
        EXPECT_EQ(r->bytes[15], 5) << "TEXT_MIX";
        EXPECT_EQ(Le16(r->bytes.data() + 46), 255);
        const ManifestFragment& f = three->fragments[i == 3 ? 0 : i + 1];
        EXPECT_EQ(Le32(r->bytes.data() + 24), f.rid.page);
        EXPECT_EQ(Le16(r->bytes.data() + 30), f.rid.slot);
        EXPECT_EQ(Elements(*r)[0].size(), f.length);
        EXPECT_EQ(Le32(r->bytes.data() + 16), Le32(RecordAt(b, b.manifest.rowOps[1].lsns[0])->bytes.data() + 16));
        EXPECT_LT(CompareLsn(three->lsns[i], b.manifest.rowOps[1].lsns[0]), 0);
    }
    EXPECT_EQ(b.manifest.rowOps[1].values[1].after, big) << "the manifest gives the whole value";
}

// Damage for the row readers' tables of hostile input, each in one image:
// the damage changes the one field it names.
TEST_F(SqlServerImageBuilderRowPagesTest, RowDamageChangesTheFieldItNames) {
    std::string base = "database T\nvlf size=1MB\ntable h textfragment=100\ncolumn h id int\n"
                       "column h pad varchar(5000) null\ncolumn h body text null\nbegin A\n";
    base += "row insert A h as=a id=1 pad=" + std::string(3900, 'a') + " body=" + std::string(250, 'b') + "\n";
    base += "row insert A h as=b id=2 pad=" + std::string(3900, 'b') + "\n";
    base += "row update A h a pad=" + std::string(4400, 'A') + "\ncommit A\n";
    struct Case {
        const char* kind;
        std::function<void(const Built&)> check;
    } cases[] = {
        {"offset-past-page value=9000",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[1];
             EXPECT_EQ(ViewPage(Page(b, op.after.page).data()).slots[op.after.slot], 9000);
         }},
        {"column-count",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[1];
             const std::vector<uint8_t> page = Page(b, op.after.page);
             const uint16_t off = ViewPage(page.data()).slots[op.after.slot];
             const RowView rv = ViewRow(page.data() + off, 8192 - off);
             EXPECT_EQ(rv.columns, 65535);
             EXPECT_NE(rv.error, "") << "the short row cannot hold that many columns";
         }},
        {"stub-self",
         [](const Built& b) {
             const ManifestRowOp& fwd = b.manifest.rowOps[2];
             const std::vector<uint8_t> page = Page(b, fwd.before.page);
             const uint8_t* stub = page.data() + ViewPage(page.data()).slots[fwd.before.slot];
             EXPECT_EQ(stub[0], 0x04);
             EXPECT_EQ(Le32(stub + 1), fwd.before.page);
             EXPECT_EQ(Le16(stub + 7), fwd.before.slot);
         }},
        {"lsn-cycle",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[1];
             const PageView pv = ViewPage(Page(b, op.after.page).data());
             const Lsn pageLsn{pv.lsnSeq, pv.lsnBlock, pv.lsnSlot};
             const WalkedRecord* r = RecordAt(b, pageLsn);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(LsnAt(r->bytes.data() + 36), pageLsn) << "the record names itself";
         }},
        {"blob-cycle column=body",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[2];
             const std::vector<uint8_t> row = RowOnPage(Page(b, op.after.page), op.after.slot);
             const RowView rv = ViewRow(row.data(), row.size());
             bool out = false;
             const std::vector<uint8_t> ptr = VarColumn(row.data(), rv, 2, out);
             ASSERT_TRUE(out);
             const BlobRead br = ReadBlob(b.data, ptr.data(), ptr.size());
             EXPECT_NE(br.error, "") << "the walk meets the root again";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string script = base;
        const std::string row = std::string(c.kind).rfind("stub", 0) == 0 || std::string(c.kind).rfind("blob", 0) == 0 ? "a" : "b";
        script += "damage row h " + row + " kind=" + c.kind + "\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        ASSERT_FALSE(b.manifest.damages.empty());
        c.check(b);
    }
    ImageManifest m;
    EXPECT_FALSE(Build(base + "damage row h b kind=stub-self\n", m));
    EXPECT_NE(m_err.find("row b is not forwarded"), std::string::npos) << m_err;
}

// A full backup holds the tables' pages as they were at its line; a
// differential after it holds the pages changed since, which read as the
// data file's pages.
TEST_F(SqlServerImageBuilderRowPagesTest, DatabaseBackupsHoldThePagesOfTheirTime) {
    const std::string script =
        "database T\nvlf size=1MB\ntable a\ncolumn a id int\ntable b\ncolumn b id int\n"
        "begin A\nrow insert A a as=r id=1\nrow insert A b as=s id=1\ncommit A\n"
        "backup database full.bak\n"
        "begin B\nrow update B b s id=2\ncommit B\n"
        "backup diff diff.bak\n"
        "begin C\nrow update C a r id=3\ncommit C\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    ASSERT_EQ(b.manifest.backups.size(), 2u);
    const ManifestBackup& full = b.manifest.backups[0];
    const ManifestBackup& diff = b.manifest.backups[1];
    EXPECT_EQ(full.type, 'D');
    EXPECT_EQ(diff.type, 'I');
    auto stream = [](const ManifestBackup& m) {
        const std::vector<uint8_t> bak = ReadAll(m.path);
        const auto& d = m.mtf.sets.at(0).data.at(0);
        return std::vector<uint8_t>(bak.begin() + static_cast<ptrdiff_t>(d.payloadPosition),
                                    bak.begin() + static_cast<ptrdiff_t>(d.payloadPosition + d.payloadLength));
    };
    // The pages of a stream by the page id in their headers, as a data-set
    // reader maps them.
    auto pages = [](const std::vector<uint8_t>& s) {
        std::map<uint32_t, std::vector<uint8_t>> out;
        for (size_t at = 0; at + 8192 <= s.size(); at += 8192) {
            if (s[at] == 0) continue;
            std::vector<uint8_t> p(s.begin() + static_cast<ptrdiff_t>(at), s.begin() + static_cast<ptrdiff_t>(at + 8192));
            RestoreTornBits(p.data());
            out[Le32(p.data() + 32)] = p;
        }
        return out;
    };
    const auto fullPages = pages(stream(full));
    const auto diffPages = pages(stream(diff));
    const uint32_t pageA = b.manifest.rowOps[0].after.page, pageB = b.manifest.rowOps[1].after.page;
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    auto id = [&](const std::vector<uint8_t>& page) {
        const uint16_t off = ViewPage(page.data()).slots.at(0);
        const RowView rv = ViewRow(page.data() + off, 8192 - off);
        return ColumnText(page.data() + off, rv, cols[0]);
    };
    ASSERT_TRUE(fullPages.count(pageA) && fullPages.count(pageB));
    EXPECT_EQ(id(fullPages.at(pageB)), "1") << "the full backup is older than the update";
    EXPECT_EQ(diffPages.size(), 3u) << "file header, boot page and the changed page";
    ASSERT_TRUE(diffPages.count(pageB));
    EXPECT_FALSE(diffPages.count(pageA));
    EXPECT_EQ(id(diffPages.at(pageB)), "2");
    EXPECT_EQ(id(Page(b, pageA)), "3") << "the data file has the last change";
    EXPECT_EQ(b.manifest.lastDbBackupLsn, full.last);
}
}  // namespace
