// Key constraints on a live image: PRIMARY KEY and UNIQUE keys, clustered
// and nonclustered, made by CREATE TABLE, ALTER TABLE ADD CONSTRAINT and
// ALTER TABLE ADD of a column, and dropped by DROP CONSTRAINT, write the
// sysobjects, sysindexes and sysindexkeys rows the builder's manifest names
// and the catalogue answers with; a rolled-back DROP CONSTRAINT or DROP
// TABLE leaves the table's index as it was for the statements after it.
#include <algorithm>
#include <set>

#include "Bytes.h"
#include "LiveImageFixture.h"
#include "LogLayout.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;

const char* const kLoggedConstraintScript = kShopNotesImage;

// System tables' object ids in the records.
constexpr uint32_t kSysobjects = 1, kSysindexes = 2, kSyscolumns = 3, kSysindexkeys = 20;

class SqlStandinLoggedConstraint : public LiveImageTest {
protected:
    SqlStandinLoggedConstraint() : LiveImageTest(kLoggedConstraintScript, 57) {}
    int64_t Id(const std::string& name) { return Count("SELECT object_id('" + name + "')", m_shop.get()); }
    // The object id of each system-table row record of the DDL entry.
    std::vector<uint32_t> ObjectsOf(const Image::ManifestDdl& d) {
        std::vector<uint32_t> objects;
        for (const Image::Lsn& lsn : d.lsns) {
            const std::vector<uint8_t> bytes = RecordBytes(lsn);
            objects.push_back(bytes.size() >= L::kRowObjectId + 4 ? Standin::GetU32(bytes.data() + L::kRowObjectId) : 0);
        }
        return objects;
    }
    // The pages the records from `first` on change, by their index id.
    std::set<uint16_t> IndexesWritten(size_t first, uint32_t objectId) {
        std::set<uint16_t> indexes;
        const Image::ImageManifest& m = Manifest();
        for (size_t i = first; i < m.records.size(); ++i)
            for (const Image::ManifestDataPage& p : m.rowPages)
                if (p.page == m.records[i].rowId.page && p.objectId == objectId) indexes.insert(p.indexId);
        return indexes;
    }
    // The sysobjects row of a key constraint of the table: its xtype, or
    // empty when there is none.
    std::string KeyRow(const std::string& name, int64_t table) {
        Wire::BatchReply r = Shop("SELECT xtype FROM sysobjects WHERE name = '" + name +
                                  "' AND type = 'K ' AND parent_obj = " + std::to_string(table));
        auto sets = RowSets(r);
        return sets.empty() || sets[0]->rows.empty() ? std::string() : sets[0]->rows[0][0].bytes;
    }
    // sysindexes' (indid, status) of the table's index `name`, or (-1, 0).
    std::pair<int64_t, int64_t> IndexRow(const std::string& name, int64_t table) {
        Wire::BatchReply r = Shop("SELECT indid, status FROM sysindexes WHERE name = '" + name + "' AND id = " +
                                  std::to_string(table));
        auto sets = RowSets(r);
        if (sets.empty() || sets[0]->rows.empty()) return {-1, 0};
        return {sets[0]->rows[0][0].i, sets[0]->rows[0][1].i};
    }
};

struct KeyCase {
    const char* what;
    std::string create;
    std::string key;       // the constraint's name
    std::string xtype;     // of its sysobjects row
    int64_t indid;
    int64_t status;        // sysindexes.status & 0x1812
    bool heap;             // the table keeps its heap row (indid 0)
};

// CREATE TABLE's keys, clustered or not, are constraints: a sysobjects row
// (xtype PK or UQ, the table in parent_obj) before the index's sysindexes
// row, whose status names the key; a clustered key is the table's indid 1.
TEST_F(SqlStandinLoggedConstraint, CreateTableKeysAreConstraints) {
    const std::vector<KeyCase> cases = {
        {"an unnamed primary key, clustered by default", "CREATE TABLE t1 (id int NOT NULL PRIMARY KEY, v int NULL)",
         "PK_t1", "PK", 1, 0x812, false},
        {"a named clustered key of two columns",
         "CREATE TABLE t2 (a int NOT NULL, b int NOT NULL, CONSTRAINT pk_t2 PRIMARY KEY CLUSTERED (a, b))", "pk_t2", "PK",
         1, 0x812, false},
        {"a clustered UNIQUE key", "CREATE TABLE t3 (a int NOT NULL, CONSTRAINT uq_t3 UNIQUE CLUSTERED (a))", "uq_t3",
         "UQ", 1, 0x1012, false},
        {"a nonclustered primary key", "CREATE TABLE t4 (a int NOT NULL, CONSTRAINT pk_t4 PRIMARY KEY NONCLUSTERED (a))",
         "pk_t4", "PK", 2, 0x802, true},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t ddl = Manifest().ddl.size();
        Shop(c.create);
        ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
        const Image::ManifestDdl d = Manifest().ddl.back();
        const std::string table = c.create.substr(13, 2);
        const int64_t id = Id(table);
        EXPECT_EQ(KeyRow(c.key, id), c.xtype);
        const auto [indid, status] = IndexRow(c.key, id);
        EXPECT_EQ(indid, c.indid);
        EXPECT_EQ(status & 0x1812, c.status);
        EXPECT_EQ(IndexRow(table, id).first, c.heap ? 0 : -1);
        // The log: the table's sysobjects row, its columns, then its key's
        // sysobjects row before the index's sysindexes row.
        const std::vector<uint32_t> objects = ObjectsOf(d);
        ASSERT_GE(objects.size(), 4u);
        EXPECT_EQ(objects.front(), kSysobjects);
        auto key = std::find(objects.begin() + 1, objects.end(), kSysobjects);
        ASSERT_NE(key, objects.end());
        ASSERT_NE(key + 1, objects.end());
        EXPECT_EQ(*(key + 1), kSysindexes);
        EXPECT_EQ(std::count(objects.begin(), objects.end(), kSysobjects), 2);
        // A row goes into the key's index.
        const size_t records = Manifest().records.size();
        Shop("INSERT INTO " + table + " (" + (table == "t1" ? "id" : "a") + (table == "t2" ? ", b" : "") +
             ") VALUES (1" + (table == "t2" ? ", 1" : "") + ")");
        EXPECT_EQ(IndexesWritten(records, static_cast<uint32_t>(id)).count(static_cast<uint16_t>(c.indid)), 1u);
    }
}

// ALTER TABLE ... ADD CONSTRAINT of a primary key: nonclustered on a heap
// with rows, clustered on a heap without rows (the heap's sysindexes row
// goes, the key's index is indid 1 and the next row goes into it). The key
// holds from then on (2627); what SQL Server refuses writes nothing.
TEST_F(SqlStandinLoggedConstraint, AddConstraintMakesAPrimaryKey) {
    Shop("CREATE TABLE orders (id int NOT NULL, item varchar(30) NULL)");
    Shop("INSERT INTO orders VALUES (1, 'tea')");
    const int64_t orders = Id("orders");
    size_t ddl = Manifest().ddl.size();
    Shop("ALTER TABLE orders ADD CONSTRAINT pk_orders PRIMARY KEY NONCLUSTERED (id)");
    ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
    EXPECT_EQ(Manifest().ddl.back().kind, "create-index");
    EXPECT_EQ(ObjectsOf(Manifest().ddl.back()), (std::vector<uint32_t>{kSysobjects, kSysindexes, kSysindexkeys}));
    EXPECT_EQ(KeyRow("pk_orders", orders), "PK");
    EXPECT_EQ(IndexRow("pk_orders", orders).first, 2);
    EXPECT_EQ(IndexRow("pk_orders", orders).second & 0x1812, 0x802);
    Wire::BatchReply r = Exec("INSERT INTO orders VALUES (1, 'milk')", {}, m_shop.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 2627);
    EXPECT_EQ(FirstError(r)->message,
              "Violation of PRIMARY KEY constraint 'pk_orders'. Cannot insert duplicate key in object 'orders'.");
    ExpectRefused("ALTER TABLE orders ADD CONSTRAINT pk2 PRIMARY KEY NONCLUSTERED (item)", 1779);
    // A clustered key on a heap with rows takes them into its index; the
    // primary key's index holds over them still.
    Shop("ALTER TABLE orders ADD CONSTRAINT uq_c UNIQUE CLUSTERED (item)");
    EXPECT_EQ(IndexRow("uq_c", orders).first, 1);
    EXPECT_EQ(IndexRow("orders", orders).first, -1);
    EXPECT_EQ(FirstError(Exec("INSERT INTO orders VALUES (1, 'milk')", {}, m_shop.get()))->native, 2627);
    EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE item = 'tea'", m_shop.get()), 1);

    Shop("CREATE TABLE lines (n int NOT NULL, note varchar(10) NULL, CONSTRAINT uq_note UNIQUE (note))");
    const int64_t lines = Id("lines");
    ExpectRefused("ALTER TABLE lines ADD CONSTRAINT pk_lines PRIMARY KEY (note)", 8111);
    ddl = Manifest().ddl.size();
    Shop("ALTER TABLE lines ADD CONSTRAINT pk_lines PRIMARY KEY CLUSTERED (n)");
    ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
    // The heap's sysindexes row, then the key's rows.
    EXPECT_EQ(ObjectsOf(Manifest().ddl.back()), (std::vector<uint32_t>{kSysindexes, kSysobjects, kSysindexes, kSysindexkeys}));
    EXPECT_EQ(IndexRow("lines", lines).first, -1);
    EXPECT_EQ(IndexRow("pk_lines", lines).first, 1);
    EXPECT_EQ(IndexRow("pk_lines", lines).second & 0x1812, 0x812);
    EXPECT_EQ(KeyRow("pk_lines", lines), "PK");
    const Image::ManifestTable* t = nullptr;
    for (const Image::ManifestTable& m : Manifest().tables)
        if (m.name == "lines" && !m.dropped) t = &m;
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->clustered);
    EXPECT_EQ(t->key, std::vector<std::string>{"n"});
    size_t records = Manifest().records.size();
    Shop("INSERT INTO lines VALUES (2, 'b'); INSERT INTO lines VALUES (1, 'a')");
    EXPECT_EQ(IndexesWritten(records, static_cast<uint32_t>(lines)), (std::set<uint16_t>{1, 2}));
    EXPECT_EQ(FirstError(Exec("INSERT INTO lines VALUES (1, 'c')", {}, m_shop.get()))->native, 2627);
    ExpectRefused("ALTER TABLE lines ADD CONSTRAINT pk_again PRIMARY KEY NONCLUSTERED (note)", 1779);
    ExpectRefused("ALTER TABLE lines ADD CONSTRAINT uq_n UNIQUE CLUSTERED (note)", 1902);
    Wire::BatchReply twice = Exec("ALTER TABLE lines ADD CONSTRAINT uq_n UNIQUE CLUSTERED (note)", {}, m_shop.get());
    ASSERT_EQ(twice.results.size(), 1u);
    ASSERT_EQ(twice.results[0].diags.size(), 2u);
    EXPECT_EQ(twice.results[0].diags[0].message,
              "Cannot create more than one clustered index on table 'lines'. Drop the existing clustered index "
              "'pk_lines' before creating another.");
    EXPECT_EQ(twice.results[0].diags[1].native, 1750);
    // A clustered key on a heap with rows moves them into its index; one
    // whose rows repeat a key is refused (1505) and writes nothing.
    Shop("CREATE TABLE full_heap (n int NOT NULL)");
    Shop("INSERT INTO full_heap VALUES (2); INSERT INTO full_heap VALUES (1); INSERT INTO full_heap VALUES (2)");
    ExpectRefused("ALTER TABLE full_heap ADD CONSTRAINT pk_full PRIMARY KEY CLUSTERED (n)", 1505);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'pk_full'", m_shop.get()), 0);
    Shop("DELETE FROM full_heap WHERE n = 2; INSERT INTO full_heap VALUES (2)");
    Shop("ALTER TABLE full_heap ADD CONSTRAINT pk_full PRIMARY KEY CLUSTERED (n)");
    EXPECT_EQ(IndexRow("pk_full", Id("full_heap")).first, 1);
    EXPECT_EQ(Count("SELECT count(*) FROM full_heap", m_shop.get()), 2);
    EXPECT_EQ(FirstError(Exec("INSERT INTO full_heap VALUES (1)", {}, m_shop.get()))->native, 2627);
}

// DROP CONSTRAINT of a primary key: a nonclustered one (ALTER TABLE's, or
// CREATE TABLE's, which SQLite held in its table) goes with its index; a
// clustered one turns the table back into a heap (its rows, if any, move
// there), and the next row goes onto a heap page.
TEST_F(SqlStandinLoggedConstraint, DropConstraintTakesAPrimaryKey) {
    Shop("CREATE TABLE a (id int NOT NULL, v varchar(10) NULL, CONSTRAINT pk_a PRIMARY KEY NONCLUSTERED (id))");
    Shop("CREATE INDEX ix_v ON a (v)");
    Shop("INSERT INTO a VALUES (1, 'x'); INSERT INTO a VALUES (2, 'y')");
    const int64_t a = Id("a");
    size_t ddl = Manifest().ddl.size();
    Shop("ALTER TABLE a DROP CONSTRAINT pk_a");
    ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
    EXPECT_EQ(Manifest().ddl.back().kind, "drop-index");
    EXPECT_EQ(KeyRow("pk_a", a), "");
    EXPECT_EQ(IndexRow("pk_a", a).first, -1);
    Shop("INSERT INTO a VALUES (1, 'z')");
    EXPECT_EQ(Count("SELECT count(*) FROM a WHERE id = 1", m_shop.get()), 2);
    // The other index and the rows' values are as they were.
    EXPECT_EQ(Count("SELECT count(*) FROM a WHERE v = 'y'", m_shop.get()), 1);
    EXPECT_EQ(IndexRow("ix_v", a).first, 3);

    Shop("CREATE TABLE b (id int NOT NULL PRIMARY KEY, v int NULL)");
    Shop("CREATE VIEW bv AS SELECT id FROM b");
    const int64_t b = Id("b");
    ddl = Manifest().ddl.size();
    Shop("ALTER TABLE b DROP CONSTRAINT PK_b");
    ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
    // The key's sysobjects row, its sysindexes and sysindexkeys rows, then
    // the heap's sysindexes row.
    EXPECT_EQ(ObjectsOf(Manifest().ddl.back()), (std::vector<uint32_t>{kSysobjects, kSysindexes, kSysindexkeys, kSysindexes}));
    EXPECT_EQ(IndexRow("PK_b", b).first, -1);
    EXPECT_EQ(IndexRow("b", b).first, 0);
    size_t records = Manifest().records.size();
    Shop("INSERT INTO b VALUES (1, 1); INSERT INTO b VALUES (1, 2)");
    EXPECT_EQ(Count("SELECT count(*) FROM bv WHERE id = 1", m_shop.get()), 2);
    EXPECT_EQ(IndexesWritten(records, static_cast<uint32_t>(b)), std::set<uint16_t>{0});
    for (const Image::ManifestTable& m : Manifest().tables)
        if (m.name == "b" && !m.dropped) {
            EXPECT_FALSE(m.clustered);
        }

    // A clustered key of a table with rows goes too: the rows move to a heap.
    Shop("CREATE TABLE c (id int NOT NULL PRIMARY KEY)");
    Shop("INSERT INTO c VALUES (1)");
    Shop("ALTER TABLE c DROP CONSTRAINT PK_c");
    EXPECT_EQ(KeyRow("PK_c", Id("c")), "");
    EXPECT_EQ(IndexRow("c", Id("c")).first, 0);
    Shop("INSERT INTO c VALUES (1)");
    EXPECT_EQ(Count("SELECT count(*) FROM c WHERE id = 1", m_shop.get()), 2);

    // A database not served from an image: the catalogue and SQLite.
    Ok("USE audited");
    Ok("CREATE TABLE p (id int NOT NULL PRIMARY KEY, v int NULL)");
    Ok("INSERT INTO p VALUES (1, 1)");
    // A view on the table stays valid while the table is made again.
    Ok("CREATE VIEW pv AS SELECT id, v FROM p");
    Ok("ALTER TABLE p DROP CONSTRAINT PK_p");
    Ok("INSERT INTO p VALUES (1, 2)");
    EXPECT_EQ(Count("SELECT count(*) FROM p"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM pv WHERE id = 1"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'PK_p'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE id = object_id('p') AND indid = 0"), 1);
    Ok("DELETE FROM p WHERE v = 2");
    Ok("ALTER TABLE p ADD CONSTRAINT pk_p2 PRIMARY KEY (id)");
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'pk_p2' AND xtype = 'PK'"), 1);
    EXPECT_EQ(FirstError(Exec("INSERT INTO p VALUES (1, 3)"))->native, 2627);
}

// ALTER TABLE ... ADD of a column with a key: the column's rows, then the
// key's, in one transaction named ALTER TABLE; the rows already there all
// take the column's one value, so two of them make a duplicate (1505).
TEST_F(SqlStandinLoggedConstraint, AKeyOnAnAddedColumn) {
    Shop("CREATE TABLE k (id int NOT NULL)");
    Shop("INSERT INTO k VALUES (1)");
    const int64_t k = Id("k");
    const size_t ddl = Manifest().ddl.size();
    Shop("ALTER TABLE k ADD code int NULL CONSTRAINT uq_code UNIQUE");
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.ddl.size(), ddl + 2);
    EXPECT_EQ(m.ddl[ddl].kind, "add-column");
    EXPECT_EQ(m.ddl[ddl + 1].kind, "create-index");
    EXPECT_EQ(m.ddl[ddl].xact, m.ddl[ddl + 1].xact);
    for (const Image::ManifestRecord& r : m.records)
        if (r.op == L::kOpBeginXact && r.xact == m.ddl[ddl].xact) {
            EXPECT_EQ(r.name, "ALTER TABLE");
        }
    EXPECT_EQ(ObjectsOf(m.ddl[ddl + 1]), (std::vector<uint32_t>{kSysobjects, kSysindexes, kSysindexkeys}));
    EXPECT_EQ(KeyRow("uq_code", k), "UQ");
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexkeys x JOIN syscolumns c ON c.id = x.id AND c.colid = x.colid "
                    "WHERE x.id = " + std::to_string(k) + " AND c.name = 'code'", m_shop.get()),
              1);
    Shop("INSERT INTO k VALUES (2, 5)");
    EXPECT_EQ(FirstError(Exec("INSERT INTO k VALUES (3, 5)", {}, m_shop.get()))->native, 2627);
    ExpectRefused("ALTER TABLE k ADD other int NULL CONSTRAINT uq_other UNIQUE", 1505);
    ExpectRefused("ALTER TABLE k ADD other int NULL CONSTRAINT uq_code UNIQUE", 2714);
    EXPECT_EQ(Count("SELECT count(*) FROM syscolumns WHERE name = 'other'", m_shop.get()), 0);
    Wire::BatchReply r = Shop("SELECT * FROM k WHERE id = 1");
    ASSERT_FALSE(RowSets(r).empty());
    EXPECT_EQ(RowSets(r)[0]->columns.size(), 2u);
}

// A rolled-back DROP CONSTRAINT, DROP TABLE or ADD CONSTRAINT leaves the
// builder's table as it was: the next insert writes the pages the table
// had (the key's index pages again, the dropped table's data pages).
TEST_F(SqlStandinLoggedConstraint, RolledBackDropsLeaveTheIndexesAsTheyWere) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL, CONSTRAINT uq_item UNIQUE (item))");
    Shop("INSERT INTO orders VALUES (1, 'tea')");
    const uint32_t orders = static_cast<uint32_t>(Id("orders"));
    const int64_t uq = IndexRow("uq_item", orders).first;
    ASSERT_GE(uq, 2);
    Shop("BEGIN TRAN; ALTER TABLE orders DROP CONSTRAINT uq_item; ROLLBACK");
    EXPECT_EQ(KeyRow("uq_item", orders), "UQ");
    size_t records = Manifest().records.size();
    Shop("INSERT INTO orders VALUES (2, 'milk')");
    EXPECT_EQ(IndexesWritten(records, orders), (std::set<uint16_t>{1, static_cast<uint16_t>(uq)}));
    EXPECT_EQ(FirstError(Exec("INSERT INTO orders VALUES (3, 'tea')", {}, m_shop.get()))->native, 2627);

    std::set<uint32_t> before;
    for (const Image::ManifestIam& iam : Manifest().iams)
        if (iam.objectId == orders) before.insert(iam.singlePages.begin(), iam.singlePages.end());
    ASSERT_FALSE(before.empty());
    Shop("BEGIN TRAN; DROP TABLE orders; ROLLBACK");
    EXPECT_EQ(Count("SELECT count(*) FROM orders", m_shop.get()), 2);
    std::set<uint32_t> after;
    for (const Image::ManifestIam& iam : Manifest().iams)
        if (iam.objectId == orders) after.insert(iam.singlePages.begin(), iam.singlePages.end());
    EXPECT_EQ(after, before);
    records = Manifest().records.size();
    Shop("INSERT INTO orders VALUES (3, 'jam')");
    ASSERT_GT(Manifest().records.size(), records);
    EXPECT_EQ(IndexesWritten(records, orders), (std::set<uint16_t>{1, static_cast<uint16_t>(uq)}));
    for (size_t i = records; i < Manifest().records.size(); ++i)
        if (Manifest().records[i].op == L::kOpInsertRows) {
            EXPECT_EQ(before.count(Manifest().records[i].rowId.page), 1u) << i;
        }

    Shop("CREATE TABLE h (n int NOT NULL)");
    const uint32_t h = static_cast<uint32_t>(Id("h"));
    Shop("BEGIN TRAN; ALTER TABLE h ADD CONSTRAINT pk_h PRIMARY KEY CLUSTERED (n); INSERT INTO h VALUES (1); ROLLBACK");
    EXPECT_EQ(IndexRow("h", h).first, 0);
    records = Manifest().records.size();
    Shop("INSERT INTO h VALUES (1); INSERT INTO h VALUES (1)");
    EXPECT_EQ(IndexesWritten(records, h), std::set<uint16_t>{0});
    for (const Image::ManifestTable& m : Manifest().tables)
        if (m.name == "h" && !m.dropped) {
            EXPECT_FALSE(m.clustered);
        }
}

// A clustered index added to a heap with rows (a clustered key, or CREATE
// CLUSTERED INDEX), or dropped from a table with rows, rebuilds the table
// in the statement's transaction as SQL Server logs an index build: each
// new page of the new structure is one FORMAT_PAGE carrying its image, no
// row is logged as inserted or deleted, and the old pages are given back
// after (PFS records). The catalogue's sysindexes rows name the new pages,
// SELECT reads every row, and a later UPDATE changes a row where the
// rebuild put it. Rolled back, the rows lie where they were, byte for byte.
TEST_F(SqlStandinLoggedConstraint, AClusteredIndexBuildMovesTheRowsWithoutLoggingThem) {
    const int kRows = 50;
    auto setUp = [&] {
        TearDown();
        SetUp();
        Shop("CREATE TABLE m (id int NOT NULL, v varchar(200) NULL); CREATE INDEX ix_v ON m (v)");
        std::string batch;
        // Ids 1..50 in an order of their own (37 is prime to 50); v repeats.
        for (int i = 0; i < kRows; ++i)
            batch += "INSERT INTO m VALUES (" + std::to_string((i * 37) % kRows + 1) + ", '" +
                     std::string(180, static_cast<char>('a' + i % 7)) + "');";
        Shop(batch);
    };
    const std::string kAdd = "ALTER TABLE m ADD CONSTRAINT pk_m PRIMARY KEY CLUSTERED (id)";
    const std::string kDrop = "ALTER TABLE m DROP CONSTRAINT pk_m";
    const std::string kCreate = "CREATE CLUSTERED INDEX cx_v ON m (v)";
    // The ids (or v's first letters) of the rows of m's index `indexId`, in
    // page order, with where each lies.
    auto rowsOn = [&](uint16_t indexId, bool byId) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const std::string& r : PageRows("m", indexId)) {
            const size_t at = r.find(':', r.find(':') + 1) + 1;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r.data() + at);
            // id is the fixed part's int; v the variable part's first byte.
            const std::string value = byId ? std::to_string(Standin::GetU32(bytes + 4))
                                           : r.substr(r.size() - 180, 1);
            rows.emplace_back(value, r.substr(0, at - 1));
        }
        return rows;
    };
    std::vector<std::string> sorted;
    for (int i = 1; i <= kRows; ++i) sorted.push_back(std::to_string(i));
    const std::vector<std::string> all = [&] {
        setUp();
        return Lines(Shop("SELECT id, v FROM m ORDER BY id"));
    }();
    ASSERT_EQ(all.size(), static_cast<size_t>(kRows));

    struct BuildCase {
        const char* what;
        std::string before;    // run first
        std::string sql;
        uint16_t from, to;     // the index ids of the rows' structure before and after
        bool rolledBack, byId;
        int duplicate;         // the native error of a repeated id once the statement ran (0: none)
    };
    const BuildCase cases[] = {
        {"a clustered primary key added to a heap", "", kAdd, 0, 1, false, true, 2627},
        {"the clustered key dropped from a table", kAdd, kDrop, 1, 0, false, true, 0},
        {"a rolled-back ADD CONSTRAINT", "", "BEGIN TRAN; " + kAdd + "; ROLLBACK", 0, 1, true, true, 0},
        {"a rolled-back DROP CONSTRAINT", kAdd, "BEGIN TRAN; " + kDrop + "; ROLLBACK", 1, 0, true, true, 2627},
        {"a clustered index of repeated keys", "", kCreate, 0, 1, false, false, 0},
        {"a rolled-back CREATE CLUSTERED INDEX", "", "BEGIN TRAN; " + kCreate + "; ROLLBACK", 0, 1, true, false, 0},
        {"a clustered index dropped", kCreate, "DROP INDEX m.cx_v", 1, 0, false, false, 0},
        {"a rolled-back DROP INDEX", kCreate, "BEGIN TRAN; DROP INDEX m.cx_v; ROLLBACK", 1, 0, true, false, 0},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.what);
        setUp();
        if (!c.before.empty()) Shop(c.before);
        const uint32_t m = static_cast<uint32_t>(Id("m"));
        const std::vector<std::string> rowsBefore = PageRows("m", c.from);
        ASSERT_EQ(rowsBefore.size(), static_cast<size_t>(kRows));
        const size_t ddlBefore = Manifest().ddl.size();
        Shop(c.sql);
        const Image::ImageManifest& im = Manifest();
        ASSERT_GT(im.ddl.size(), ddlBefore);
        const Image::XactId xact = im.ddl[ddlBefore].xact;
        std::set<uint32_t> pagesOfM, dataPagesNow;
        for (const Image::ManifestDataPage& p : im.rowPages)
            if (p.objectId == m) pagesOfM.insert(p.page);
        for (const std::string& r : PageRows("m", c.to)) dataPagesNow.insert(std::stoul(r.substr(0, r.find(':'))));
        // The transaction's records: no row change of m (what a log reader
        // takes for one), a page image of each new data page of the new
        // structure, the old pages given back after the last of them.
        size_t images = 0, lastImage = 0, firstRelease = SIZE_MAX;
        const uint8_t context = c.to == 1 ? L::kContextClustered : L::kContextHeap;
        for (size_t i = 0; i < im.records.size(); ++i) {
            const Image::ManifestRecord& r = im.records[i];
            if (!(r.xact == xact)) continue;
            const bool rowOp = r.op == L::kOpInsertRows || r.op == L::kOpDeleteRows || r.op == L::kOpModifyRow ||
                               r.op == L::kOpModifyColumns;
            const bool dataContext = r.context == L::kContextHeap || r.context == L::kContextClustered ||
                                     r.context == L::kContextMarkAsGhost;
            EXPECT_FALSE(rowOp && dataContext && pagesOfM.count(r.rowId.page)) << "record " << i;
            if (r.op == L::kOpFormatPage && r.context == context && !(r.flags & 1)) {
                ++images;
                lastImage = i;
                if (!c.rolledBack) {
                    EXPECT_EQ(dataPagesNow.count(r.rowId.page), 1u) << "page " << r.rowId.page;
                }
            }
            if (r.context == L::kContextPfs && firstRelease == SIZE_MAX && !(r.flags & 1)) firstRelease = i;
        }
        if (c.rolledBack) {
            EXPECT_GE(images, 1u);
        } else {
            EXPECT_EQ(images, dataPagesNow.size());
        }
        EXPECT_NE(firstRelease, SIZE_MAX);
        EXPECT_GT(firstRelease, lastImage);
        EXPECT_EQ(Lines(Shop("SELECT id, v FROM m ORDER BY id")), all);
        const uint16_t now = c.rolledBack ? c.from : c.to;
        EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE id = object_id('m') AND indid = " + std::to_string(now),
                        m_shop.get()),
                  1);
        EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE id = object_id('m') AND indid = " +
                            std::to_string(c.rolledBack ? c.to : c.from),
                        m_shop.get()),
                  0);
        std::string where;  // the page:slot of the row of id 7
        for (const auto& [value, at] : rowsOn(now, true))
            if (value == "7") where = at;
        if (c.rolledBack) {
            EXPECT_EQ(PageRows("m", c.from), rowsBefore);
        } else {
            const auto rows = rowsOn(c.to, c.byId);
            ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
            if (c.to == 1) {
                std::vector<std::string> keys;
                for (const auto& r : rows) keys.push_back(r.first);
                std::vector<std::string> want = c.byId ? sorted : keys;
                std::sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
                    return c.byId ? std::stoi(a) < std::stoi(b) : a < b;
                });
                EXPECT_EQ(keys, want) << "the rows in key order";
            }
            // The table's sysindexes row names the first page of its new pages.
            const Image::ManifestIndexPages* pages = nullptr;
            for (const Image::ManifestIndexPages& p : im.indexPages)
                if (p.objectId == m && p.indexId == c.to) pages = &p;
            ASSERT_NE(pages, nullptr);
            EXPECT_EQ(rows.front().second.substr(0, rows.front().second.find(':')), std::to_string(pages->first));
        }
        // A later update changes the row where it lies now.
        Shop("UPDATE m SET v = 'seven' WHERE id = 7");
        const Image::ManifestRowOp update = Manifest().rowOps.back();
        EXPECT_EQ(update.op, "update");
        if (update.shape != "delete-insert") {
            EXPECT_EQ(std::to_string(update.before.page) + ":" + std::to_string(update.before.slot), where);
        }
        EXPECT_EQ(Count("SELECT count(*) FROM m WHERE v = 'seven'", m_shop.get()), 1);
        // The key holds while the table has it.
        Wire::BatchReply dup = Exec("INSERT INTO m VALUES (7, 'again')", {}, m_shop.get());
        EXPECT_EQ(FirstError(dup) ? FirstError(dup)->native : 0, c.duplicate);
    }
}

// What SQL Server refuses of a clustered index on a table with rows
// writes nothing: a unique one over repeated values (1505), a second one
// (1902); a clustered key added with its column (ALTER TABLE ADD ...
// IDENTITY PRIMARY KEY CLUSTERED) fills the column and builds the index
// over the rows in one transaction.
TEST_F(SqlStandinLoggedConstraint, AClusteredIndexOnRowsIsRefusedOrBuiltWithItsColumn) {
    Shop("CREATE TABLE r (n int NOT NULL, v int NULL)");
    Shop("INSERT INTO r VALUES (2, 1); INSERT INTO r VALUES (1, 1)");
    ExpectRefused("CREATE UNIQUE CLUSTERED INDEX ux_v ON r (v)", 1505);
    EXPECT_EQ(IndexRow("ux_v", Id("r")).first, -1);
    EXPECT_EQ(IndexRow("r", Id("r")).first, 0);
    const size_t ddl = Manifest().ddl.size();
    Shop("ALTER TABLE r ADD id int IDENTITY(10, 10) CONSTRAINT pk_r PRIMARY KEY CLUSTERED");
    ASSERT_GT(Manifest().ddl.size(), ddl);
    EXPECT_EQ(IndexRow("pk_r", Id("r")).first, 1);
    EXPECT_EQ(IndexRow("r", Id("r")).first, -1);
    EXPECT_EQ(Lines(Shop("SELECT id, n, v FROM r ORDER BY id")), (std::vector<std::string>{"10,2,1", "20,1,1"}));
    const std::vector<std::string> rows = PageRows("r", 1);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(PageRows("r", 0).empty());
    ExpectRefused("CREATE CLUSTERED INDEX cx_n ON r (n)", 1902);
    EXPECT_EQ(FirstError(Exec("CREATE CLUSTERED INDEX cx_n ON r (n)", {}, m_shop.get()))->message,
              "Cannot create more than one clustered index on table 'r'. Drop the existing clustered index 'pk_r' "
              "before creating another.");
    Shop("INSERT INTO r (n, v) VALUES (3, 3)");
    EXPECT_EQ(PageRows("r", 1).size(), 3u);
    // So on a database not served from an image.
    Ok("USE audited");
    Ok("CREATE TABLE p (n int NOT NULL)");
    Ok("CREATE CLUSTERED INDEX cx_p ON p (n)");
    Wire::BatchReply again = Exec("CREATE UNIQUE CLUSTERED INDEX cx_q ON p (n)");
    ASSERT_NE(FirstError(again), nullptr);
    EXPECT_EQ(FirstError(again)->native, 1902);
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE id = object_id('p') AND indid = 1"), 1);
}

// FOREIGN KEY constraints: CREATE TABLE's (of a column, of the table) and
// ALTER TABLE ADD CONSTRAINT's write the key's sysobjects row and its
// sysreferences row; the key holds against INSERT, UPDATE and DELETE of
// both tables (547, nothing logged), the referenced table stays (3726),
// and DROP CONSTRAINT takes the rows and the check.
TEST_F(SqlStandinLoggedConstraint, ForeignKeysAreKeptAndChecked) {
    Shop("CREATE TABLE cust (id int NOT NULL PRIMARY KEY, name varchar(20) NULL)");
    size_t ddl = Manifest().ddl.size();
    Shop("CREATE TABLE ord (n int NOT NULL, cust int NULL REFERENCES cust (id))");
    const int64_t cust = Id("cust"), ord = Id("ord"), fk = Id("FK_ord_cust");
    {
        const Image::ImageManifest& m = Manifest();
        ASSERT_EQ(m.ddl.size(), ddl + 2);
        EXPECT_EQ(m.ddl[ddl].kind, "create-table");
        EXPECT_EQ(m.ddl[ddl + 1].kind, "create-constraint");
        EXPECT_EQ(m.ddl[ddl + 1].xact, m.ddl[ddl].xact);
        EXPECT_EQ(ObjectsOf(m.ddl[ddl + 1]), (std::vector<uint32_t>{kSysobjects, 14}));
    }
    ASSERT_NE(fk, 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE id = " + std::to_string(fk) + " AND xtype = 'F ' AND parent_obj = " +
                        std::to_string(ord) + " AND info = 2", m_shop.get()),
              1);
    Wire::BatchReply refs = Shop("SELECT fkeyid, rkeyid, rkeyindid, keycnt, fkey1, rkey1, fkey2, rkey2, forkeys, refkeys "
                                 "FROM sysreferences WHERE constid = " + std::to_string(fk));
    ASSERT_FALSE(RowSets(refs).empty());
    ASSERT_EQ(RowSets(refs)[0]->rows.size(), 1u);
    const std::vector<Wire::Value>& r = RowSets(refs)[0]->rows[0];
    EXPECT_EQ(r[0].i, ord);
    EXPECT_EQ(r[1].i, cust);
    EXPECT_EQ(r[2].i, 1);  // cust's clustered primary key
    EXPECT_EQ(r[3].i, 1);
    EXPECT_EQ(r[4].i, 2);
    EXPECT_EQ(r[5].i, 1);
    EXPECT_EQ(r[6].i, 0);
    EXPECT_EQ(r[7].i, 0);
    EXPECT_EQ(r[8].bytes, std::string("\x02\x00", 2));
    EXPECT_EQ(r[9].bytes, std::string("\x01\x00", 2));

    struct Conflict {
        const char* sql;
        std::string message;
    };
    const std::vector<Conflict> conflicts = {
        {"INSERT INTO ord VALUES (3, 9)", "INSERT statement conflicted with COLUMN FOREIGN KEY constraint 'FK_ord_cust'. "
                                          "The conflict occurred in database 'shop', table 'cust', column 'id'."},
        {"UPDATE ord SET cust = 6 WHERE n = 1", "UPDATE statement conflicted with COLUMN FOREIGN KEY constraint "
                                                "'FK_ord_cust'. The conflict occurred in database 'shop', table 'cust', "
                                                "column 'id'."},
        {"DELETE FROM cust WHERE id = 5", "DELETE statement conflicted with COLUMN REFERENCE constraint 'FK_ord_cust'. "
                                          "The conflict occurred in database 'shop', table 'ord', column 'cust'."},
        {"UPDATE cust SET id = 7", "UPDATE statement conflicted with COLUMN REFERENCE constraint 'FK_ord_cust'. The "
                                   "conflict occurred in database 'shop', table 'ord', column 'cust'."},
    };
    Shop("INSERT INTO cust VALUES (5, 'a'); INSERT INTO ord VALUES (1, 5); INSERT INTO ord VALUES (2, NULL)");
    for (const Conflict& c : conflicts) {
        SCOPED_TRACE(c.sql);
        const size_t records = Manifest().records.size();
        Wire::BatchReply reply = Exec(c.sql, {}, m_shop.get());
        ASSERT_NE(FirstError(reply), nullptr);
        EXPECT_EQ(FirstError(reply)->native, 547);
        EXPECT_EQ(FirstError(reply)->message, c.message);
        EXPECT_EQ(Manifest().records.size(), records);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM ord WHERE cust = 5", m_shop.get()), 1);
    // A key row may change where no row references it.
    Shop("INSERT INTO cust VALUES (6, 'b'); UPDATE cust SET name = 'c' WHERE id = 5; DELETE FROM cust WHERE id = 6");
    ExpectRefused("DROP TABLE cust", 3726);
    ExpectRefused("ALTER TABLE cust DROP CONSTRAINT PK_cust", 3725);
    ExpectRefused("ALTER TABLE ord ADD CONSTRAINT fk_name FOREIGN KEY (n) REFERENCES cust (name)", 1776);
    ExpectRefused("ALTER TABLE ord ADD CONSTRAINT fk_none FOREIGN KEY (n) REFERENCES nosuch (id)", 1767);
    ExpectRefused("ALTER TABLE ord ADD CONSTRAINT fk_n FOREIGN KEY (n) REFERENCES cust (id)", 547);
    Wire::BatchReply existing = Exec("ALTER TABLE ord ADD CONSTRAINT fk_n FOREIGN KEY (n) REFERENCES cust", {}, m_shop.get());
    ASSERT_NE(FirstError(existing), nullptr);
    EXPECT_EQ(FirstError(existing)->message, "ALTER TABLE statement conflicted with COLUMN FOREIGN KEY constraint 'fk_n'. "
                                             "The conflict occurred in database 'shop', table 'cust', column 'id'.");
    Shop("INSERT INTO cust VALUES (1, 'x'); INSERT INTO cust VALUES (2, 'y')");
    ddl = Manifest().ddl.size();
    Shop("ALTER TABLE ord ADD CONSTRAINT fk_n FOREIGN KEY (n) REFERENCES cust");
    ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
    EXPECT_EQ(Manifest().ddl.back().kind, "create-constraint");
    for (const Image::ManifestRecord& rec : Manifest().records)
        if (rec.op == L::kOpBeginXact && rec.xact == Manifest().ddl.back().xact) {
            EXPECT_EQ(rec.name, "ALTER TABLE");
        }
    EXPECT_EQ(FirstError(Exec("INSERT INTO ord VALUES (3, 5)", {}, m_shop.get()))->native, 547);

    // A key of two columns, of the table: its text names no column.
    Shop("CREATE TABLE pair (a int NOT NULL, b int NOT NULL, CONSTRAINT pk_pair PRIMARY KEY (a, b))");
    Shop("CREATE TABLE usepair (x int NULL, y int NULL, CONSTRAINT fk_pair FOREIGN KEY (x, y) REFERENCES pair (a, b))");
    Wire::BatchReply two = Exec("INSERT INTO usepair VALUES (1, 2)", {}, m_shop.get());
    ASSERT_NE(FirstError(two), nullptr);
    EXPECT_EQ(FirstError(two)->message, "INSERT statement conflicted with TABLE FOREIGN KEY constraint 'fk_pair'. The "
                                        "conflict occurred in database 'shop', table 'pair'.");
    Shop("INSERT INTO usepair VALUES (1, NULL)");
    EXPECT_EQ(Count("SELECT keycnt FROM sysreferences WHERE constid = object_id('fk_pair')", m_shop.get()), 2);

    // DROP CONSTRAINT takes the rows and the check.
    ddl = Manifest().ddl.size();
    Shop("ALTER TABLE ord DROP CONSTRAINT FK_ord_cust");
    ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
    EXPECT_EQ(Manifest().ddl.back().kind, "drop-constraint");
    EXPECT_EQ(ObjectsOf(Manifest().ddl.back()), (std::vector<uint32_t>{kSysobjects, 14}));
    EXPECT_EQ(Count("SELECT count(*) FROM sysreferences WHERE constid = " + std::to_string(fk), m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE id = " + std::to_string(fk), m_shop.get()), 0);
    Shop("INSERT INTO ord VALUES (1, 9)");
    // The referencing table dropped, its keys go and the referenced one may.
    Shop("DROP TABLE ord");
    EXPECT_EQ(Count("SELECT count(*) FROM sysreferences WHERE rkeyid = " + std::to_string(cust), m_shop.get()), 0);
    Shop("DELETE FROM cust");
    Shop("DROP TABLE cust");

    // A database not served from an image keeps the same rows and checks.
    Ok("USE audited");
    Ok("CREATE TABLE p (id int NOT NULL PRIMARY KEY)");
    Ok("CREATE TABLE c (id int NULL, CONSTRAINT fk_c FOREIGN KEY (id) REFERENCES p (id))");
    EXPECT_EQ(Count("SELECT count(*) FROM sysreferences WHERE constid = object_id('fk_c') AND fkeyid = object_id('c') "
                    "AND rkeyid = object_id('p') AND fkey1 = 1 AND rkey1 = 1"),
              1);
    EXPECT_EQ(FirstError(Exec("INSERT INTO c VALUES (1)"))->native, 547);
    EXPECT_EQ(FirstError(Exec("DROP TABLE p"))->native, 3726);
    Ok("ALTER TABLE c DROP CONSTRAINT fk_c");
    Ok("INSERT INTO c VALUES (1)");
    Ok("DROP TABLE p");
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
