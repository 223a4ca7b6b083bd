// Logged DDL and security statements on a live image: CREATE TABLE, DROP
// TABLE, GRANT, DENY and REVOKE run through the stand-in write the system
// table rows the builder's manifest names, under a transaction of the
// statement's name, and the catalogue answers with the same rows.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Bytes.h"
#include "LiveImageFixture.h"
#include "LiveImage.h"
#include "../../Image/tests/LogWalk.h"
#include "LogLayout.h"
#include "LoggedChanges.h"
#include "PageLayout.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;
namespace PL = Image::PageLayout;

const char* const kLoggedDdlScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n";

class SqlStandinLoggedDdl : public LiveImageTest {
protected:
    SqlStandinLoggedDdl() : LiveImageTest(kLoggedDdlScript, 57) {}
    std::vector<std::vector<Wire::Value>> Rows(const std::string& sql) {
        Wire::BatchReply r = Shop(sql);
        auto sets = RowSets(r);
        return sets.empty() ? std::vector<std::vector<Wire::Value>>() : sets[0]->rows;
    }
    // The BEGIN_XACT of a transaction.
    const Image::ManifestRecord* Begin(const Image::XactId& x) {
        for (const Image::ManifestRecord& r : Manifest().records)
            if (r.op == L::kOpBeginXact && r.xact == x) return &r;
        return nullptr;
    }
    // The operation of each record of a transaction, as the log reader
    // names it, with its context.
    std::vector<std::string> OpsOf(const Image::XactId& x) {
        std::vector<std::string> ops;
        for (const Image::ManifestRecord& r : Manifest().records)
            if (r.xact == x) ops.push_back(Image::OperationName(r.op) + "/" + Image::ContextName(r.context));
        return ops;
    }
    // The DDL entry that the statement just run added to the manifest after
    // `ddlBefore` entries, checked against its kind, object, text,
    // transaction name (under spid 57) and records but BEGIN_XACT and
    // COMMIT_XACT; null (with a failure) when it added no single entry.
    const Image::ManifestDdl* ExpectDdl(size_t ddlBefore, const std::string& kind, const std::string& object,
                                        const std::string& text, const std::string& xactName,
                                        const std::vector<std::string>& ops) {
        const Image::ImageManifest& m = Manifest();
        if (m.ddl.size() != ddlBefore + 1) {
            ADD_FAILURE() << "DDL entries: " << m.ddl.size() << ", expected " << ddlBefore + 1;
            return nullptr;
        }
        const Image::ManifestDdl& d = m.ddl.back();
        EXPECT_EQ(d.kind, kind);
        EXPECT_EQ(d.object, object);
        EXPECT_EQ(d.text, text);
        const Image::ManifestRecord* begin = Begin(d.xact);
        EXPECT_NE(begin, nullptr);
        if (begin) {
            EXPECT_EQ(begin->name, xactName);
            EXPECT_EQ(begin->spid, 57u);
        }
        std::vector<std::string> seen = OpsOf(d.xact);
        EXPECT_GE(seen.size(), 2u);
        if (seen.size() >= 2) {
            EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end() - 1), ops);
        }
        return &d;
    }
    const Image::ManifestTable* Table(const std::string& name) {
        for (const Image::ManifestTable& t : Manifest().tables)
            if (t.name == name && !t.dropped) return &t;
        return nullptr;
    }
    // The data pages of the table with this object id, as the manifest
    // lists them.
    std::vector<uint32_t> DataPagesOf(uint32_t objectId) {
        std::vector<uint32_t> pages;
        for (const Image::ManifestDataPage& p : Manifest().rowPages)
            if (p.objectId == objectId) pages.push_back(p.page);
        return pages;
    }
};

struct DdlCase {
    const char* what;
    std::string setup;  // run first
    std::string sql;
    std::string kind;   // of the manifest's DDL entry
    std::string object;
    std::string xactName;
    std::string text;   // the statement a reader should rebuild
    std::vector<std::string> ops;  // the transaction's records but BEGIN_XACT and COMMIT_XACT
};

TEST_F(SqlStandinLoggedDdl, StatementsWriteTheSystemRowsTheManifestNames) {
    const std::string create = "CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL)";
    const std::vector<std::string> createOps = {
        "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED",
        "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"};  // sysobjects, two syscolumns, the key's sysobjects, sysindexes, sysindexkeys
    const DdlCase cases[] = {
        {"a table with a clustered primary key", "", create, "create-table", "orders", "CREATE TABLE",
         "CREATE TABLE [dbo].[orders] ([id] INT NOT NULL, [item] VARCHAR(30))", createOps},
        {"a heap", "", "CREATE TABLE memo (n int NULL)", "create-table", "memo", "CREATE TABLE",
         "CREATE TABLE [dbo].[memo] ([n] INT)", {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}},
        {"a grant on a table", create, "GRANT SELECT, INSERT ON orders TO public", "grant", "orders", "GRANT",
         "GRANT SELECT, INSERT ON orders TO [public]",
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}},  // syspermissions, two sysprotects
        {"a deny after a grant", create + "; GRANT SELECT ON orders TO public", "DENY SELECT ON orders TO public", "deny",
         "orders", "DENY", "DENY SELECT ON orders TO [public]",
         {"MODIFY_ROW/CLUSTERED", "DELETE_ROWS/MARK_AS_GHOST", "INSERT_ROWS/CLUSTERED"}},
        {"a revoke of the last permission", create + "; GRANT SELECT ON orders TO public",
         "REVOKE SELECT ON orders FROM public", "revoke", "orders", "REVOKE", "REVOKE SELECT ON orders FROM [public]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST"}},
        {"a nonclustered index", create, "CREATE UNIQUE INDEX ix_item ON orders (item)", "create-index", "ix_item",
         "CREATE INDEX", "CREATE INDEX [ix_item] ON orders (item)",
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}},  // sysindexes, sysindexkeys
        {"an index on a table of the image", "", "CREATE INDEX ix_memo ON notes (memo)", "create-index", "ix_memo",
         "CREATE INDEX", "CREATE INDEX [ix_memo] ON notes (memo)", {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}},
        {"a statement permission", "", "GRANT CREATE TABLE TO public", "grant", "", "GRANT",
         "GRANT CREATE TABLE TO [public]", {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}},
        {"the drop of a table with no rows: its system rows, no page to release", "CREATE TABLE memo (n int NULL)",
         "DROP TABLE memo", "drop-table", "memo", "DROPOBJ", "DROP TABLE [dbo].[memo]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST"}},  // sysobjects, syscolumns, sysindexes
    };
    for (const DdlCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (!c.setup.empty()) Shop(c.setup);
        const size_t ddlBefore = Manifest().ddl.size();
        Shop(c.sql);
        const Image::ImageManifest& m = Manifest();
        ASSERT_EQ(m.ddl.size(), ddlBefore + 1);
        const Image::ManifestDdl& d = m.ddl.back();
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.object, c.object);
        EXPECT_EQ(d.text, c.text);
        const Image::ManifestRecord* begin = Begin(d.xact);
        ASSERT_NE(begin, nullptr);
        EXPECT_EQ(begin->name, c.xactName);
        EXPECT_EQ(begin->spid, 57u);
        std::vector<std::string> ops = OpsOf(d.xact);
        ASSERT_GE(ops.size(), 2u);
        EXPECT_EQ(ops.front(), "BEGIN_XACT/NULL");
        EXPECT_EQ(ops.back(), "COMMIT_XACT/NULL");
        EXPECT_EQ(std::vector<std::string>(ops.begin() + 1, ops.end() - 1), c.ops);
        EXPECT_EQ(d.lsns.size(), c.ops.size());
    }
}

TEST_F(SqlStandinLoggedDdl, SecurityProceduresWriteSysusersAndSysmembers) {
    struct ProcCase {
        const char* what;
        std::string setup;
        std::string sql;
        std::string kind, text;
        std::string check;  // a count on the catalogue that must be 1 afterwards
    } cases[] = {
        {"a role", "", "EXEC sp_addrole 'auditors'", "add-role", "SP_ADDROLE 'auditors', 'dbo'",
         "SELECT count(*) FROM sysusers WHERE name = 'auditors' AND status = 0"},
        {"an application role", "", "EXEC sp_addapprole 'app', 'secret'", "add-approle", "SP_ADDAPPROLE 'app'",
         "SELECT count(*) FROM sysusers WHERE name = 'app' AND status = 32"},
        {"an application role dropped", "EXEC sp_addapprole 'app', 'secret'", "EXEC sp_dropapprole 'app'",
         "drop-approle", "SP_DROPAPPROLE 'app'", "SELECT 1 - count(*) FROM sysusers WHERE name = 'app'"},
        {"a role dropped", "EXEC sp_addrole 'auditors'", "EXEC sp_droprole 'auditors'", "drop-role",
         "SP_DROPROLE 'auditors'", "SELECT 1 - count(*) FROM sysusers WHERE name = 'auditors'"},
        {"a login's database access", "EXEC sp_addlogin 'ann', 'pw'", "EXEC sp_grantdbaccess 'ann'", "add-user",
         "SP_GRANTDBACCESS 'ann', 'ann'", "SELECT count(*) FROM sysusers WHERE name = 'ann' AND sid IS NOT NULL"},
        {"a user dropped", "EXEC sp_addlogin 'ann', 'pw'; EXEC sp_adduser 'ann', 'annie'", "EXEC sp_dropuser 'annie'",
         "drop-user", "SP_REVOKEDBACCESS 'annie'", "SELECT 1 - count(*) FROM sysusers WHERE name = 'annie'"},
        {"a role member", "EXEC sp_addrole 'auditors'; EXEC sp_addlogin 'ann', 'pw'; EXEC sp_adduser 'ann'",
         "EXEC sp_addrolemember 'auditors', 'ann'", "add-member", "SP_ADDROLEMEMBER 'auditors', 'ann'",
         "SELECT count(*) FROM sysmembers m JOIN sysusers r ON r.uid = m.groupuid JOIN sysusers u ON u.uid = "
         "m.memberuid WHERE r.name = 'auditors' AND u.name = 'ann'"},
    };
    for (const ProcCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (!c.setup.empty()) Shop(c.setup);
        const size_t ddlBefore = Manifest().ddl.size();
        Shop(c.sql);
        const Image::ImageManifest& m = Manifest();
        ASSERT_EQ(m.ddl.size(), ddlBefore + 1);
        EXPECT_EQ(m.ddl.back().kind, c.kind);
        EXPECT_EQ(m.ddl.back().text, c.text);
        EXPECT_FALSE(m.ddl.back().lsns.empty());
        ASSERT_NE(Begin(m.ddl.back().xact), nullptr);
        EXPECT_EQ(Begin(m.ddl.back().xact)->name, "user_transaction");
        EXPECT_EQ(Count(c.check, m_shop.get()), 1);
    }
    // Refusals write nothing.
    TearDown();
    SetUp();
    Shop("EXEC sp_addrole 'auditors'");
    const size_t records = Manifest().records.size();
    for (const char* sql : {"EXEC sp_addrole 'auditors'", "EXEC sp_droprole 'nobody'", "EXEC sp_grantdbaccess 'nologin'",
                            "EXEC sp_addrolemember 'auditors', 'nobody'", "EXEC sp_dropapprole 'auditors'"}) {
        SCOPED_TRACE(sql);
        Wire::BatchReply r = Exec(sql, {}, m_shop.get());
        EXPECT_NE(FirstError(r), nullptr);
    }
    EXPECT_EQ(Manifest().records.size(), records);
}

TEST_F(SqlStandinLoggedDdl, TheCatalogueHoldsTheImagesRows) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL, n smallint IDENTITY(5,2))");
    const Image::ManifestTable* t = Table("orders");
    ASSERT_NE(t, nullptr);
    auto obj = Rows("SELECT id, xtype FROM sysobjects WHERE name = 'orders'");
    ASSERT_EQ(obj.size(), 1u);
    EXPECT_EQ(obj[0][0].i, static_cast<int64_t>(t->objectId));
    EXPECT_EQ(obj[0][1].bytes, "U ");
    auto cols = Rows("SELECT name, colid, xtype, length, xoffset, isnullable FROM syscolumns WHERE id = " +
                     std::to_string(t->objectId) + " ORDER BY colid");
    ASSERT_EQ(cols.size(), t->columns.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        SCOPED_TRACE(t->columns[i].name);
        EXPECT_EQ(cols[i][0].bytes, t->columns[i].name);
        EXPECT_EQ(cols[i][1].i, t->columns[i].colid);
        EXPECT_EQ(cols[i][2].i, t->columns[i].xtype);
        EXPECT_EQ(cols[i][3].i, t->columns[i].length);
        EXPECT_EQ(cols[i][4].i, t->columns[i].xoffset);
        EXPECT_EQ(cols[i][5].i, t->columns[i].nullable ? 1 : 0);
    }
    auto idx = Rows("SELECT indid, name FROM sysindexes WHERE id = " + std::to_string(t->objectId));
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(idx[0][0].i, 1);
    // The object ids of the catalogue and of the pages are one.
    EXPECT_EQ(Count("SELECT object_id('orders')", m_shop.get()), static_cast<int64_t>(t->objectId));

    const uint32_t id = t->objectId;
    Shop("GRANT SELECT ON orders TO public");
    auto prot = Rows("SELECT uid, action, protecttype FROM sysprotects WHERE id = " + std::to_string(id));
    ASSERT_EQ(prot.size(), 1u);
    EXPECT_EQ(prot[0][0].i, 0);
    EXPECT_EQ(prot[0][1].i, 193);
    EXPECT_EQ(prot[0][2].i, 205);
    // The base rows every database has stay.
    EXPECT_EQ(Count("SELECT count(*) FROM sysusers WHERE name IN ('dbo', 'public', 'db_owner')", m_shop.get()), 3);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'notes'", m_shop.get()), 1);
}

TEST_F(SqlStandinLoggedDdl, ACreatedTableTakesLoggedRows) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL)");
    const size_t before = Manifest().rowOps.size();
    Shop("INSERT INTO orders (id, item) VALUES (1, 'tea'); UPDATE orders SET item = 'coffee' WHERE id = 1");
    const Image::ImageManifest& m = Manifest();
    // The table's own operations (its first page is also logged, as the
    // update of its sysindexes row).
    std::vector<const Image::ManifestRowOp*> ops;
    for (size_t i = before; i < m.rowOps.size(); ++i)
        if (m.rowOps[i].table == "orders") ops.push_back(&m.rowOps[i]);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0]->op, "insert");
    EXPECT_EQ(ops[1]->op, "update");
    EXPECT_EQ(ops[0]->objectId, Table("orders")->objectId);
    bool found = false;
    for (const Image::ManifestValue& v : ops[1]->values) found = found || (v.hasAfter && v.after == "coffee");
    EXPECT_TRUE(found);
}

// A table created through the server takes every logged change, as a
// table of the image does: inserts, an update, a delete, a rolled-back
// transaction with its compensation records, and after the server starts
// again from its files the same rows by the same labels.
TEST_F(SqlStandinLoggedDdl, ACreatedTableTakesEveryKindOfChange) {
    for (const char* create : {"CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL)",
                               "CREATE TABLE orders (id int NOT NULL, item varchar(30) NULL)"}) {
        SCOPED_TRACE(create);
        TearDown();
        SetUp();
        Shop(create);
        const size_t before = Manifest().rowOps.size();
        Shop("INSERT INTO orders VALUES (1, 'tea'); INSERT INTO orders VALUES (2, 'milk'); "
             "UPDATE orders SET item = 'coffee' WHERE id = 1; DELETE orders WHERE id = 2");
        Shop("BEGIN TRAN; INSERT INTO orders VALUES (3, 'juice'); DELETE orders WHERE id = 1; ROLLBACK");
        const Image::ImageManifest& m = Manifest();
        std::vector<std::string> ops;
        for (size_t i = before; i < m.rowOps.size(); ++i)
            if (m.rowOps[i].table == "orders")
                ops.push_back(m.rowOps[i].op + (m.rowOps[i].compensation ? "/undo" : ""));
        EXPECT_EQ(ops, (std::vector<std::string>{"insert", "insert", "update", "delete", "insert", "delete",
                                                 "insert/undo", "delete/undo"}));
        auto rows = Rows("SELECT id, item FROM orders ORDER BY id");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][1].bytes, "coffee");

        // Started again from its files, the server goes on with the rows.
        m_shop.reset();
        m_live.reset();
        ReleaseLiveDatabase(m_dataPath);
        m_shop = NewSession("shop", 57);
        ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
        Shop("UPDATE orders SET item = 'tea' WHERE id = 1; INSERT INTO orders VALUES (4, 'water')");
        const Image::ImageManifest& again = Manifest();
        ASSERT_GE(again.rowOps.size(), 2u);
        EXPECT_EQ(again.rowOps[again.rowOps.size() - 2].table, "orders");
        EXPECT_EQ(again.rowOps[again.rowOps.size() - 2].op, "update");
        EXPECT_EQ(again.rowOps.back().op, "insert");
        EXPECT_EQ(Count("SELECT count(*) FROM orders", m_shop.get()), 2);
    }
}

TEST_F(SqlStandinLoggedDdl, DropTableReleasesThePagesAndKeepsTheirRows) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL)");
    Shop("INSERT INTO orders VALUES (1, 'tea'); INSERT INTO orders VALUES (2, 'milk')");
    const uint32_t id = Table("orders")->objectId;
    const std::vector<uint32_t> pages = DataPagesOf(id);
    ASSERT_FALSE(pages.empty());

    Shop("DROP TABLE orders");
    const Image::ImageManifest& m = Manifest();
    const Image::ManifestDdl& d = m.ddl.back();
    EXPECT_EQ(d.kind, "drop-table");
    EXPECT_EQ(d.objectId, id);
    EXPECT_EQ(d.text, "DROP TABLE [dbo].[orders]");
    ASSERT_NE(Begin(d.xact), nullptr);
    EXPECT_EQ(Begin(d.xact)->name, "DROPOBJ");
    // The PFS records of the transaction name exactly the table's pages,
    // as a salvage reads them: count at 54, first page at 48 less 4.
    const std::string log = ReadFile(m_logPath);
    std::vector<uint32_t> released;
    for (const Image::ManifestRecord& r : m.records) {
        if (!(r.xact == d.xact) || r.context != L::kContextPfs) continue;
        EXPECT_EQ(r.op, L::kOpModifyRow);
        const auto* rec = reinterpret_cast<const uint8_t*>(log.data() + r.fileOffset);
        EXPECT_EQ(Standin::GetU32(rec + L::kRowPage), PL::kPfsFirstPage);
        const uint16_t first = Standin::GetU16(rec + L::kRowModifyOffset) - 4;
        const uint16_t count = Standin::GetU16(rec + L::kRowElementLengths);
        for (uint16_t i = 0; i < count; ++i) released.push_back(first + i);
    }
    EXPECT_EQ(released, pages);
    // The data file: each page still holds the table's rows, and its PFS
    // byte says free.
    const std::string data = ReadFile(m_dataPath);
    for (uint32_t p : pages) {
        const auto* page = reinterpret_cast<const uint8_t*>(data.data() + static_cast<size_t>(p) * PL::kPageSize);
        EXPECT_EQ(Standin::GetU32(page + PL::kObjectId), id);
        EXPECT_EQ(Standin::GetU16(page + PL::kSlotCount), 2);
        const auto* pfs = reinterpret_cast<const uint8_t*>(data.data() + PL::kPfsFirstPage * PL::kPageSize);
        EXPECT_EQ(pfs[PL::kHeaderSize + PL::kPfsRowHeader + p], 0) << "page " << p;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'orders'", m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM syscolumns WHERE id = " + std::to_string(id), m_shop.get()), 0);
    // The name is free again, for a table of other columns whose rows are
    // logged in turn.
    Shop("CREATE TABLE orders (code char(4) NOT NULL); INSERT INTO orders VALUES ('abcd')");
    ASSERT_NE(Table("orders"), nullptr);
    EXPECT_NE(Table("orders")->objectId, id);
    EXPECT_EQ(Manifest().rowOps.back().table, "orders");
    EXPECT_EQ(Manifest().rowOps.back().values.at(0).after, "abcd");
}

TEST_F(SqlStandinLoggedDdl, RefusedStatementsWriteNothing) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY)");
    Shop("GRANT SELECT ON orders TO public");
    struct Refused {
        const char* what;
        std::string sql;
        int32_t native;
    } cases[] = {
        {"a missing object", "GRANT SELECT ON nothing TO public", 208},
        {"a missing grantee", "GRANT SELECT ON orders TO nobody", 4604},
        {"a table that exists", "CREATE TABLE orders (id int)", 2714},
        {"a table that does not", "DROP TABLE nothing", 3701},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.sql, c.native);
    }
    // A grant of what is granted already writes nothing either.
    const size_t records = Manifest().records.size();
    Shop("GRANT SELECT ON orders TO public");
    EXPECT_EQ(Manifest().records.size(), records);
}

TEST_F(SqlStandinLoggedDdl, DdlInsideATransactionIsPartOfIt) {
    Shop("BEGIN TRAN setup");
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY)");
    Shop("INSERT INTO orders VALUES (7)");
    Shop("GRANT SELECT ON orders TO public");
    Shop("COMMIT");
    const Image::ImageManifest& m = Manifest();
    ASSERT_GE(m.ddl.size(), 2u);
    const Image::XactId x = m.ddl[m.ddl.size() - 2].xact;
    EXPECT_EQ(m.ddl.back().xact, x);
    EXPECT_EQ(m.rowOps.back().xact, x);
    ASSERT_NE(Begin(x), nullptr);
    EXPECT_EQ(Begin(x)->name, "setup");
    EXPECT_EQ(OpsOf(x).back(), "COMMIT_XACT/NULL");
}

// TRUNCATE TABLE gives the pages back: a TRUNCTAB transaction of PFS
// releases and sysindexes updates, no row delete; the pages keep their
// rows for a salvage, the table is empty and its next row takes a new
// first page.
TEST_F(SqlStandinLoggedDdl, TruncateTableReleasesThePagesWithoutRowDeletes) {
    struct TruncateCase {
        const char* what;
        std::string setup;
        std::string table;
    } cases[] = {
        {"a heap of the image", "INSERT INTO notes VALUES (1, 'a'); INSERT INTO notes VALUES (2, 'b')", "notes"},
        {"a clustered table created through the server",
         "CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL); INSERT INTO orders VALUES (1, 'tea'); "
         "INSERT INTO orders VALUES (2, 'milk')",
         "orders"},
    };
    for (const TruncateCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Shop(c.setup);
        const uint32_t id = Table(c.table)->objectId;
        const std::vector<uint32_t> pages = DataPagesOf(id);
        ASSERT_FALSE(pages.empty());
        const size_t rowOps = Manifest().rowOps.size();

        Shop("TRUNCATE TABLE " + c.table);
        const Image::ImageManifest& m = Manifest();
        const Image::ManifestDdl& d = m.ddl.back();
        EXPECT_EQ(d.kind, "truncate-table");
        EXPECT_EQ(d.objectId, id);
        EXPECT_EQ(d.text, "TRUNCATE TABLE " + c.table);
        ASSERT_NE(Begin(d.xact), nullptr);
        EXPECT_EQ(Begin(d.xact)->name, "TRUNCTAB");
        EXPECT_EQ(Begin(d.xact)->spid, 57u);
        // No row of the table is deleted in the log.
        for (size_t i = rowOps; i < m.rowOps.size(); ++i) EXPECT_NE(m.rowOps[i].table, c.table);
        // The page release, then the sysindexes row: its count with
        // FirstIAM, then first and root.
        EXPECT_EQ(OpsOf(d.xact), (std::vector<std::string>{"BEGIN_XACT/NULL", "MODIFY_ROW/PFS", "MODIFY_ROW/CLUSTERED",
                                                           "MODIFY_ROW/CLUSTERED", "COMMIT_XACT/NULL"}));

        std::vector<uint32_t> released;
        const Image::ManifestRecord* firstSysindexes = nullptr;
        for (const Image::ManifestRecord& r : m.records) {
            if (!(r.xact == d.xact) || r.op != L::kOpModifyRow) continue;
            const std::vector<uint8_t> bytes = RecordBytes(r.lsn);
            ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowElementLengths + 2));
            const uint8_t* rec = bytes.data();
            if (r.context == L::kContextPfs) {
                const uint16_t first = Standin::GetU16(rec + L::kRowModifyOffset) - 4;
                const uint16_t count = Standin::GetU16(rec + L::kRowElementLengths);
                for (uint16_t i = 0; i < count; ++i) released.push_back(first + i);
            } else if (!firstSysindexes) {
                firstSysindexes = &r;
            }
        }
        EXPECT_EQ(released, pages);
        // The first sysindexes update starts at the row count, and its
        // before bytes are the two rows the table held.
        ASSERT_NE(firstSysindexes, nullptr);
        EXPECT_EQ(firstSysindexes->context, L::kContextClustered);
        const std::vector<uint8_t> bytes = RecordBytes(firstSysindexes->lsn);
        ASSERT_GE(bytes.size(), 64u);
        const uint8_t* rec = bytes.data();
        EXPECT_EQ(Standin::GetU32(rec + L::kRowObjectId), 2u);  // sysindexes
        const uint16_t elements = Standin::GetU16(rec + L::kRowElementCount);
        const size_t before = (L::kRowElementLengths + elements * L::kSlotEntrySize + 3) / 4 * 4;
        ASSERT_GE(Standin::GetU16(rec + L::kRowElementLengths), 8);
        EXPECT_EQ(Standin::GetU32(rec + before), 2u);
        EXPECT_EQ(Standin::GetU32(rec + before + 4), 0u);

        // The pages keep their rows; their PFS bytes say free.
        const std::string data = ReadFile(m_dataPath);
        const auto* pfs = reinterpret_cast<const uint8_t*>(data.data() + PL::kPfsFirstPage * PL::kPageSize);
        for (uint32_t p : pages) {
            const auto* page = reinterpret_cast<const uint8_t*>(data.data() + static_cast<size_t>(p) * PL::kPageSize);
            EXPECT_EQ(Standin::GetU32(page + PL::kObjectId), id);
            EXPECT_EQ(Standin::GetU16(page + PL::kSlotCount), 2);
            EXPECT_EQ(pfs[PL::kHeaderSize + PL::kPfsRowHeader + p], 0) << "page " << p;
        }
        EXPECT_EQ(Count("SELECT count(*) FROM " + c.table, m_shop.get()), 0);
        EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE id = " + std::to_string(id) +
                            " AND indid < 2 AND rowcnt = 0 AND first = 0x000000000000",
                        m_shop.get()),
                  1);

        // The next row is logged on a new first page, which the sysindexes
        // row gets in the row's transaction.
        Shop("INSERT INTO " + c.table + " VALUES (3, 'c')");
        const Image::ImageManifest& after = Manifest();
        const Image::ManifestRowOp& ins = after.rowOps.back();
        EXPECT_EQ(ins.table, c.table);
        EXPECT_EQ(ins.op, "insert");
        EXPECT_EQ(std::count(pages.begin(), pages.end(), ins.after.page), 0);
        bool firstPage = false;
        for (const Image::ManifestRowOp& op : after.rowOps)
            firstPage = firstPage || (op.xact == ins.xact && op.table == "sysindexes" && op.op == "update");
        EXPECT_TRUE(firstPage);
        EXPECT_EQ(Count("SELECT count(*) FROM " + c.table, m_shop.get()), 1);
    }
}

// UTF-16LE bytes of an ASCII text, as syscomments keeps it.
std::string Utf16(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

// CREATE, ALTER and DROP of procedures and views: sysobjects and
// syscomments rows in the log, on the pages and in the catalogue, the text
// in UTF-16 rows of up to 4,000 characters, scrambled WITH ENCRYPTION.
TEST_F(SqlStandinLoggedDdl, ProceduresAndViewsWriteTheirTextToSyscomments) {
    const std::string proc = "CREATE PROCEDURE getnotes @id int AS\r\n-- one note\r\nSELECT memo FROM notes WHERE id = @id";
    const std::string view = "CREATE VIEW memos AS SELECT id, memo FROM notes";
    const std::string longProc = "CREATE PROC longone AS SELECT '" + std::string(4100, 'x') + "'";
    struct ModuleCase {
        const char* what;
        std::string setup, sql;
        std::string kind, object, xactName, text;
        std::vector<std::string> ops;  // but BEGIN_XACT and COMMIT_XACT
        std::string xtype;             // in sysobjects afterwards, "" when gone
        size_t rows;                   // syscomments rows afterwards
        bool encrypted;
    } cases[] = {
        // sysobjects, syscomments, then sysdepends: notes' id and memo.
        {"a procedure", "", proc, "create-object", "getnotes", "CREATE PROCEDURE", proc,
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}, "P ", 1,
         false},
        {"an encrypted procedure", "", "CREATE PROC hidden WITH ENCRYPTION AS SELECT 1", "create-object", "hidden",
         "CREATE PROCEDURE", "", {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}, "P ", 1, true},
        // The second chunk takes syscomments a second page, and with it the
        // root index page over both.
        {"a procedure of more than 4,000 characters", "", longProc, "create-object", "longone", "CREATE PROCEDURE",
         longProc, {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/INDEX_INTERIOR", "INSERT_ROWS/CLUSTERED"},
         "P ", 2, false},
        {"a view", "", view, "create-object", "memos", "CREATE VIEW", view,
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}, "V ", 1,
         false},
        {"an encrypted view", "", "CREATE VIEW hiddenmemos WITH ENCRYPTION AS SELECT memo FROM notes", "create-object",
         "hiddenmemos", "CREATE VIEW", "", {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"},
         "V ", 1, true},
        {"an altered procedure", proc, "ALTER PROCEDURE getnotes AS SELECT 2", "alter-object", "getnotes",
         "ALTER PROCEDURE", "ALTER PROCEDURE getnotes AS SELECT 2",
         // syscomments, the old sysdepends rows, sysobjects' schema_ver,
         // syscomments (the new text reads no table).
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/CLUSTERED",
          "INSERT_ROWS/CLUSTERED"},
         "P ", 1, false},
        {"an altered view", view, "ALTER VIEW memos AS SELECT memo FROM notes", "alter-object", "memos", "ALTER VIEW",
         "ALTER VIEW memos AS SELECT memo FROM notes",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/CLUSTERED",
          "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"},
         "V ", 1, false},
        {"a dropped procedure", proc, "DROP PROCEDURE getnotes", "drop-object", "getnotes", "DROPOBJ",
         "DROP PROCEDURE [dbo].[getnotes]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST"},
         "", 0, false},
        {"a dropped view", view, "DROP VIEW memos", "drop-object", "memos", "DROPOBJ", "DROP VIEW [dbo].[memos]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST"},
         "", 0, false},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (!c.setup.empty()) Shop(c.setup);
        const size_t ddlBefore = Manifest().ddl.size();
        Shop(c.sql);
        const Image::ManifestDdl* entry = ExpectDdl(ddlBefore, c.kind, c.object, c.text, c.xactName, c.ops);
        ASSERT_NE(entry, nullptr);
        const Image::ManifestDdl& d = *entry;
        const Image::ImageManifest& m = Manifest();
        // The catalogue holds the image's rows.
        auto obj = Rows("SELECT xtype, id FROM sysobjects WHERE name = '" + c.object + "'");
        ASSERT_EQ(obj.size(), c.xtype.empty() ? 0u : 1u);
        EXPECT_EQ(Count("SELECT count(*) FROM syscomments WHERE id = " + std::to_string(d.objectId), m_shop.get()),
                  static_cast<int64_t>(c.rows));
        if (c.xtype.empty()) continue;
        EXPECT_EQ(obj[0][0].bytes, c.xtype);
        EXPECT_EQ(obj[0][1].i, static_cast<int64_t>(d.objectId));
        auto comments = Rows("SELECT colid, status, ctext FROM syscomments WHERE id = " + std::to_string(d.objectId) +
                             " ORDER BY colid");
        std::string stored;
        for (size_t i = 0; i < comments.size(); ++i) {
            EXPECT_EQ(comments[i][0].i, static_cast<int64_t>(i + 1));
            EXPECT_EQ(comments[i][1].i, c.encrypted ? 1 : 0);
            if (i + 1 < comments.size()) {
                EXPECT_EQ(comments[i][2].bytes.size(), 8000u);
            }
            stored += comments[i][2].bytes;
        }
        const std::string text = Utf16(c.sql);
        EXPECT_EQ(stored.size(), text.size());
        EXPECT_EQ(stored == text, !c.encrypted);
        // The syscomments inserts of the log carry the text's UTF-16 bytes,
        // or none of them.
        std::string logged;
        for (const Image::ManifestRecord& r : m.records) {
            if (!(r.xact == d.xact) || r.op != L::kOpInsertRows) continue;
            const std::vector<uint8_t> bytes = RecordBytes(r.lsn);
            ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowObjectId + 4));
            if (Standin::GetU32(bytes.data() + L::kRowObjectId) == 6) logged.append(bytes.begin(), bytes.end());
        }
        EXPECT_EQ(logged.find(text.substr(0, 60)) != std::string::npos, !c.encrypted);
    }
}

TEST_F(SqlStandinLoggedDdl, ViewsAnswerSelectsAndRefusalsWriteNothing) {
    Shop("INSERT INTO notes VALUES (1, 'tea'); INSERT INTO notes VALUES (2, 'milk')");
    Shop("CREATE VIEW memos AS SELECT id, memo FROM notes WHERE id > 1");
    auto rows = Rows("SELECT memo FROM memos");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].bytes, "milk");
    Shop("ALTER VIEW memos AS SELECT memo FROM notes");
    EXPECT_EQ(Count("SELECT count(*) FROM memos", m_shop.get()), 2);
    Shop("CREATE PROCEDURE getnotes AS SELECT memo FROM notes");
    struct Refused {
        const char* what;
        std::string sql;
        int32_t native;
    } cases[] = {
        {"a procedure that exists", "CREATE PROCEDURE getnotes AS SELECT 1", 2714},
        {"a view with a table's name", "CREATE VIEW notes AS SELECT 1 AS n", 2714},
        {"an alter of no procedure", "ALTER PROCEDURE nothing AS SELECT 1", 208},
        {"an alter of a view as a procedure", "ALTER PROCEDURE memos AS SELECT 1", 208},
        {"a drop of no view", "DROP VIEW nothing", 3701},
        {"a drop of a procedure as a view", "DROP VIEW getnotes", 3701},
        {"not the batch's first statement", "SELECT 1; CREATE PROCEDURE other AS SELECT 1", 111},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.sql, c.native);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'other'", m_shop.get()), 0);
}

// TRUNCATE TABLE inside a transaction is part of it: its page releases and
// sysindexes updates are the transaction's records. A rollback compensates
// them, newest first (the sysindexes rows set back, the pages allocated
// again), and the table has its pages, rows and their names back, in the
// image and in SQLite; a commit leaves it empty as TRUNCATE TABLE alone
// does.
TEST_F(SqlStandinLoggedDdl, TruncateInsideATransactionIsPartOfIt) {
    const std::string heap = "INSERT INTO notes VALUES (1, 'a'); INSERT INTO notes VALUES (2, 'b')";
    const std::string clustered =
        "CREATE TABLE orders (id int NOT NULL PRIMARY KEY, memo varchar(30) NULL); INSERT INTO orders VALUES (1, 'tea'); "
        "INSERT INTO orders VALUES (2, 'milk')";
    struct Case {
        const char* what;
        std::string setup, table, after;  // `after` runs behind the truncate, in the transaction
        bool commit;
    } cases[] = {
        {"a heap, rolled back", heap, "notes", "", false},
        {"a heap with a row inserted after the truncate, rolled back", heap, "notes", "INSERT INTO notes VALUES (9, 'z')",
         false},
        {"a clustered table with a row inserted after the truncate, rolled back", clustered, "orders",
         "INSERT INTO orders VALUES (9, 'z')", false},
        {"a heap, committed", heap, "notes", "", true},
    };
    // The pages a PFS record of the log gives back or allocates again.
    auto pfsPages = [&](const Image::ManifestRecord& r) {
        std::vector<uint32_t> pages;
        const std::vector<uint8_t> bytes = RecordBytes(r.lsn);
        if (bytes.size() < static_cast<size_t>(L::kRowElementLengths + 2)) return pages;
        const uint16_t first = Standin::GetU16(bytes.data() + L::kRowModifyOffset) - 4;
        const uint16_t count = Standin::GetU16(bytes.data() + L::kRowElementLengths);
        for (uint16_t i = 0; i < count; ++i) pages.push_back(first + i);
        return pages;
    };
    auto pfsBytes = [&](const std::vector<uint32_t>& pages) {
        const std::string data = ReadFile(m_dataPath);
        std::vector<int> out;
        for (uint32_t p : pages) out.push_back(static_cast<uint8_t>(data[PL::kPfsFirstPage * PL::kPageSize + PL::kHeaderSize +
                                                                         PL::kPfsRowHeader + p]));
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Shop(c.setup);
        const uint32_t id = Table(c.table)->objectId;
        const std::vector<uint32_t> pages = DataPagesOf(id);
        ASSERT_FALSE(pages.empty());
        const std::vector<int> pfsBefore = pfsBytes(pages);
        Image::ManifestIndexPages held;
        for (const Image::ManifestIndexPages& p : Manifest().indexPages)
            if (p.objectId == id && p.indexId < 2) held = p;
        ASSERT_NE(held.first, 0u);
        const std::string select = "SELECT id, memo FROM " + c.table + " ORDER BY id";
        const auto rowsBefore = Rows(select);
        ASSERT_EQ(rowsBefore.size(), 2u);

        Shop("BEGIN TRAN TRUNCATE TABLE " + c.table + " " + c.after + (c.commit ? " COMMIT" : " ROLLBACK"));
        const Image::ImageManifest& m = Manifest();
        const Image::ManifestDdl& d = m.ddl.back();
        EXPECT_EQ(d.kind, "truncate-table");
        EXPECT_EQ(d.objectId, id);
        ASSERT_NE(Begin(d.xact), nullptr);
        EXPECT_EQ(Begin(d.xact)->name, "user_transaction");
        EXPECT_EQ(Begin(d.xact)->spid, 57u);
        std::vector<const Image::ManifestRecord*> records;
        for (const Image::ManifestRecord& r : m.records)
            if (r.xact == d.xact) records.push_back(&r);
        ASSERT_GE(records.size(), 5u);
        EXPECT_EQ(Image::OperationName(records.back()->op), c.commit ? "COMMIT_XACT" : "ABORT_XACT");
        // The truncate's own records: the release of the table's pages,
        // then its sysindexes updates.
        EXPECT_EQ(records[1]->context, L::kContextPfs);
        EXPECT_EQ(pfsPages(*records[1]), pages);
        EXPECT_EQ(records[2]->context, L::kContextClustered);
        EXPECT_EQ(records[3]->context, L::kContextClustered);

        if (c.commit) {
            for (const Image::ManifestRecord* r : records) EXPECT_EQ(r->flags & L::kFlagCompensation, 0) << Image::LsnText(r->lsn);
            EXPECT_EQ(Count("SELECT count(*) FROM " + c.table, m_shop.get()), 0);
            EXPECT_EQ(pfsBytes(pages), std::vector<int>(pages.size(), 0));
            continue;
        }
        // The rollback: compensation records from the first one on, the
        // truncate's pages allocated again among them, then ABORT_XACT.
        size_t firstCompensation = 0;
        while (firstCompensation < records.size() && !(records[firstCompensation]->flags & L::kFlagCompensation))
            ++firstCompensation;
        ASSERT_LT(firstCompensation, records.size() - 1);
        bool allocatedAgain = false;
        for (size_t i = firstCompensation; i + 1 < records.size(); ++i) {
            EXPECT_NE(records[i]->flags & L::kFlagCompensation, 0) << i;
            allocatedAgain = allocatedAgain || (records[i]->context == L::kContextPfs && pfsPages(*records[i]) == pages);
        }
        EXPECT_TRUE(allocatedAgain);
        // The image as it was: the pages allocated with their bytes in the
        // PFS, the sysindexes row's pages, the rows in SQLite.
        EXPECT_EQ(pfsBytes(pages), pfsBefore);
        const Image::ManifestIndexPages* now = nullptr;
        for (const Image::ManifestIndexPages& p : m.indexPages)
            if (p.objectId == id && p.indexId < 2) now = &p;
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->first, held.first);
        EXPECT_EQ(now->root, held.root);
        EXPECT_EQ(now->firstIam, held.firstIam);
        std::vector<uint32_t> pagesAfter;
        for (const Image::ManifestDataPage& p : m.rowPages)
            if (p.objectId == id && std::count(pages.begin(), pages.end(), p.page)) pagesAfter.push_back(p.page);
        EXPECT_EQ(pagesAfter, pages);
        const auto rowsAfter = Rows(select);
        ASSERT_EQ(rowsAfter.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(rowsAfter[i][0].i, rowsBefore[i][0].i);
            EXPECT_EQ(rowsAfter[i][1].bytes, rowsBefore[i][1].bytes);
        }
        // The rows have their names back: an update reaches the row the
        // first insert wrote, with its values before.
        Shop("UPDATE " + c.table + " SET memo = 'changed' WHERE id = 1");
        const Image::ImageManifest& later = Manifest();
        const Image::ManifestRowOp& upd = later.rowOps.back();
        EXPECT_EQ(upd.table, c.table);
        EXPECT_EQ(upd.op, "update");
        const Image::ManifestRowOp* ins = nullptr;
        for (const Image::ManifestRowOp& op : later.rowOps)
            if (!ins && op.table == c.table && op.op == "insert") ins = &op;
        ASSERT_NE(ins, nullptr);
        EXPECT_EQ(upd.before, ins->after);
        EXPECT_EQ(upd.key, ins->key);
    }
}

// ALTER TABLE ... DROP COLUMN on a table of the image: the syscolumns
// delete in a transaction named ALTER TABLE, the catalogue following; the
// rows already on the pages keep the column's bytes, and later rows are
// logged without a value for it.
TEST_F(SqlStandinLoggedDdl, DropColumnDeletesItsSyscolumnsRow) {
    Shop("INSERT INTO notes VALUES (1, 'darjeeling')");
    const size_t ddlBefore = Manifest().ddl.size();
    Shop("ALTER TABLE notes DROP COLUMN memo");
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.ddl.size(), ddlBefore + 1);
    const Image::ManifestDdl& d = m.ddl.back();
    EXPECT_EQ(d.kind, "drop-column");
    EXPECT_EQ(d.object, "notes");
    EXPECT_EQ(d.text, "ALTER TABLE notes DROP COLUMN memo");
    ASSERT_NE(Begin(d.xact), nullptr);
    EXPECT_EQ(Begin(d.xact)->name, "ALTER TABLE");
    EXPECT_EQ(Begin(d.xact)->spid, 57u);
    std::vector<std::string> ops = OpsOf(d.xact);
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(ops.begin() + 1, ops.end() - 1),
              (std::vector<std::string>{"DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/CLUSTERED"}));
    // The delete is of syscolumns' row of the column (syscolumns is object
    // 3), then the table's sysobjects row (object 1) takes its next schema
    // version.
    ASSERT_EQ(d.lsns.size(), 2u);
    const std::vector<uint8_t> bytes = RecordBytes(d.lsns[0]);
    ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowObjectId + 4));
    EXPECT_EQ(Standin::GetU32(bytes.data() + L::kRowObjectId), 3u);
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(Utf16("memo")), std::string::npos);
    const std::vector<uint8_t> table = RecordBytes(d.lsns[1]);
    ASSERT_GE(table.size(), static_cast<size_t>(L::kRowObjectId + 4));
    EXPECT_EQ(Standin::GetU32(table.data() + L::kRowObjectId), 1u);
    EXPECT_EQ(Count("SELECT schema_ver FROM sysobjects WHERE name = 'notes'", m_shop.get()), 16);
    EXPECT_EQ(Count("SELECT base_schema_ver FROM sysobjects WHERE name = 'notes'", m_shop.get()), 16);
    // The catalogue holds the image's rows: notes has one column left.
    auto cols = Rows("SELECT name, colid FROM syscolumns WHERE id = object_id('notes') ORDER BY colid");
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0][0].bytes, "id");
    // The row on the page keeps its bytes; a new row is logged.
    EXPECT_NE(ReadFile(m_dataPath).find("darjeeling"), std::string::npos);
    const size_t records = Manifest().records.size();
    Shop("INSERT INTO notes VALUES (2)");
    EXPECT_GT(Manifest().records.size(), records);
    EXPECT_EQ(Count("SELECT count(*) FROM notes", m_shop.get()), 2);
    // Refusals write nothing.
    ExpectRefused("ALTER TABLE notes DROP COLUMN memo", 4924);
    ExpectRefused("ALTER TABLE notes DROP COLUMN id", 4923);
}

// The sysdepends rows of a procedure are written to the log in its
// CREATE PROCEDURE transaction, after its text, and the DROP TABLE of what
// it reads deletes them in its own; the catalogue follows the image.
TEST_F(SqlStandinLoggedDdl, SysdependsRowsAreLoggedWithTheirStatement) {
    // The records of a transaction with this operation on sysdepends (object 4).
    auto dependsOps = [&](const Image::XactId& x, uint8_t op) {
        size_t n = 0;
        for (const Image::ManifestRecord& r : Manifest().records) {
            if (!(r.xact == x) || r.op != op) continue;
            const std::vector<uint8_t> bytes = RecordBytes(r.lsn);
            n += bytes.size() >= static_cast<size_t>(L::kRowObjectId + 4) &&
                 Standin::GetU32(bytes.data() + L::kRowObjectId) == 4;
        }
        return n;
    };
    Shop("CREATE PROCEDURE getmemo @id int AS SELECT memo FROM notes WHERE id = @id");
    const Image::ManifestDdl created = Manifest().ddl.back();
    EXPECT_EQ(created.kind, "create-object");
    EXPECT_EQ(dependsOps(created.xact, L::kOpInsertRows), 2u);
    EXPECT_EQ(created.lsns.size(), 4u) << "sysobjects, syscomments and two sysdepends rows";
    auto rows = Rows("SELECT depnumber, readobj, resultobj, selall, number, status FROM sysdepends WHERE id = object_id('getmemo') "
                     "AND depid = object_id('notes') ORDER BY depnumber");
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][0].i, static_cast<int64_t>(i + 1));  // id, then memo
        EXPECT_EQ(rows[i][1].i, 1);
        EXPECT_EQ(rows[i][2].i, 0);
        EXPECT_EQ(rows[i][3].i, 0);
        EXPECT_EQ(rows[i][4].i, 1);
        EXPECT_EQ(rows[i][5].i, 8) << "status carries the read flag";
    }
    Shop("DROP TABLE notes");
    const Image::ManifestDdl dropped = Manifest().ddl.back();
    EXPECT_EQ(dropped.kind, "drop-table");
    EXPECT_EQ(dependsOps(dropped.xact, L::kOpDeleteRows), 2u);
    EXPECT_EQ(Count("SELECT count(*) FROM sysdepends WHERE id = object_id('getmemo')", m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'getmemo'", m_shop.get()), 1);
}

// CREATE TRIGGER and CREATE FUNCTION: the object's sysobjects row (its kind,
// a trigger's table in parent_obj and deltrig), its text in syscomments,
// and for a trigger its table's row: instrig, updtrig and deltrig name the
// table's first trigger of each action, and its schema version moves on.
// DROP TRIGGER gives the table's columns to its next trigger of the action,
// or 0. The catalogue agrees with the image.
TEST_F(SqlStandinLoggedDdl, TriggersAndFunctionsWriteTheirRowsAndTheirTablesRow) {
    const std::string ins = "CREATE TRIGGER trins ON notes FOR INSERT AS SELECT 1";
    const std::string twice = "CREATE FUNCTION dbo.twice (@n int) RETURNS int AS BEGIN RETURN @n * 2 END";
    struct ModuleCase {
        const char* what;
        std::string setup, sql;
        std::string kind, object, xactName, text;
        std::vector<std::string> ops;  // but BEGIN_XACT and COMMIT_XACT
        std::string xtype;             // of the object afterwards, "" when gone
        bool encrypted;
        // notes' instrig, updtrig and deltrig afterwards, as object names
        // ("" for 0), and its schema_ver.
        std::string instrig, updtrig, deltrig;
        int64_t schemaVer;
    } cases[] = {
        // sysobjects, syscomments, the table's sysobjects row.
        {"an insert trigger", "", ins, "create-object", "trins", "CREATE TRIGGER", ins,
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "MODIFY_ROW/CLUSTERED"}, "TR", false, "trins", "", "", 16},
        {"an encrypted trigger for every action", "",
         "CREATE TRIGGER trall ON dbo.notes WITH ENCRYPTION AFTER INSERT, UPDATE, DELETE AS SELECT 1", "create-object",
         "trall", "CREATE TRIGGER", "", {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "MODIFY_ROW/CLUSTERED"}, "TR",
         true, "trall", "trall", "trall", 16},
        {"a second insert trigger leaves the first in instrig", ins,
         "CREATE TRIGGER trdel ON notes FOR DELETE, INSERT AS SELECT 2", "create-object", "trdel", "CREATE TRIGGER",
         "CREATE TRIGGER trdel ON notes FOR DELETE, INSERT AS SELECT 2",
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "MODIFY_ROW/CLUSTERED"}, "TR", false, "trins", "", "trdel",
         32},
        {"a scalar function", "", twice, "create-object", "twice", "CREATE FUNCTION", twice,
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}, "FN", false, "", "", "", 0},
        {"an inline table function", "",
         "CREATE FUNCTION memosof (@id int) RETURNS TABLE AS RETURN (SELECT memo FROM notes WHERE id = @id)",
         "create-object", "memosof", "CREATE FUNCTION",
         "CREATE FUNCTION memosof (@id int) RETURNS TABLE AS RETURN (SELECT memo FROM notes WHERE id = @id)",
         // Then its sysdepends rows: notes' id and memo.
         {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}, "IF",
         false, "", "", "", 0},
        {"an encrypted multi-statement table function", "",
         "CREATE FUNCTION ones () RETURNS @t TABLE (n int NOT NULL) WITH ENCRYPTION AS BEGIN INSERT @t VALUES (1) "
         "RETURN END",
         "create-object", "ones", "CREATE FUNCTION", "", {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}, "TF", true,
         "", "", "", 0},
        // sysobjects, syscomments, then the table's row.
        {"the drop of the only insert trigger", ins, "DROP TRIGGER trins", "drop-object", "trins", "DROPOBJ",
         "DROP TRIGGER [dbo].[trins]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/CLUSTERED"}, "", false, "", "", "", 32},
        {"the drop of the first insert trigger gives instrig to the next", ins + "; CREATE TRIGGER trdel ON notes FOR "
                                                                                  "INSERT, DELETE AS SELECT 2",
         "DROP TRIGGER trins", "drop-object", "trins", "DROPOBJ", "DROP TRIGGER [dbo].[trins]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/CLUSTERED"}, "", false, "trdel", "",
         "trdel", 48},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // A batch holds one CREATE TRIGGER: the setup's run one by one.
        for (size_t at = 0; at < c.setup.size();) {
            const size_t end = std::min(c.setup.find("; ", at), c.setup.size());
            Shop(c.setup.substr(at, end - at));
            at = end + 2;
        }
        const int64_t objectBefore =
            c.setup.empty() ? 0 : Count("SELECT coalesce(max(id), 0) FROM sysobjects WHERE name = '" + c.object + "'", m_shop.get());
        const size_t ddlBefore = Manifest().ddl.size();
        Shop(c.sql);
        const Image::ManifestDdl* entry = ExpectDdl(ddlBefore, c.kind, c.object, c.text, c.xactName, c.ops);
        ASSERT_NE(entry, nullptr);
        const Image::ManifestDdl& d = *entry;
        EXPECT_EQ(d.lsns.size(), c.ops.size());
        // The catalogue holds the image's rows.
        const int64_t notes = Count("SELECT object_id('notes')", m_shop.get());
        auto named = [&](const Wire::Value& v) -> std::string {
            if (v.i == 0) return "";
            auto n = Rows("SELECT name FROM sysobjects WHERE id = " + std::to_string(v.i));
            return n.empty() ? "#" + std::to_string(v.i) : n[0][0].bytes;
        };
        auto table = Rows("SELECT instrig, updtrig, deltrig, schema_ver FROM sysobjects WHERE name = 'notes'");
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(named(table[0][0]), c.instrig);
        EXPECT_EQ(named(table[0][1]), c.updtrig);
        EXPECT_EQ(named(table[0][2]), c.deltrig);
        EXPECT_EQ(table[0][3].i, c.schemaVer);
        auto obj = Rows("SELECT xtype, id, parent_obj, deltrig, type FROM sysobjects WHERE name = '" + c.object + "'");
        ASSERT_EQ(obj.size(), c.xtype.empty() ? 0u : 1u);
        if (c.xtype.empty()) {
            EXPECT_EQ(static_cast<int64_t>(d.objectId), objectBefore);
            EXPECT_EQ(Count("SELECT count(*) FROM syscomments WHERE id = " + std::to_string(d.objectId), m_shop.get()), 0);
            continue;
        }
        EXPECT_EQ(obj[0][0].bytes, c.xtype);
        EXPECT_EQ(obj[0][4].bytes, c.xtype);
        EXPECT_EQ(obj[0][1].i, static_cast<int64_t>(d.objectId));
        const int64_t parent = c.xtype == "TR" ? notes : 0;
        EXPECT_EQ(obj[0][2].i, parent);
        EXPECT_EQ(obj[0][3].i, parent);
        auto comments = Rows("SELECT status, ctext FROM syscomments WHERE id = " + std::to_string(d.objectId));
        ASSERT_EQ(comments.size(), 1u);
        EXPECT_EQ(comments[0][0].i, c.encrypted ? 1 : 0);
        EXPECT_EQ(comments[0][1].bytes == Utf16(c.sql), !c.encrypted);
        EXPECT_EQ(comments[0][1].bytes.size(), Utf16(c.sql).size());
    }
}

// A table's triggers go with it: DROP TABLE deletes their sysobjects and
// syscomments rows in its transaction, after the table's own rows.
TEST_F(SqlStandinLoggedDdl, DropTableTakesItsTriggers) {
    Shop("CREATE TABLE orders (id int NOT NULL, item varchar(30) NULL)");
    Shop("CREATE TRIGGER trorders ON orders FOR INSERT AS SELECT 1");
    const int64_t trigger = Count("SELECT object_id('trorders')", m_shop.get());
    ASSERT_GT(trigger, 0);
    Shop("DROP TABLE orders");
    const Image::ManifestDdl d = Manifest().ddl.back();
    EXPECT_EQ(d.kind, "drop-table");
    // Each delete's object (sysobjects 1, syscolumns 3, sysindexes 2,
    // syscomments 6) and whether it carries the trigger's name (its text
    // does).
    std::vector<std::pair<uint32_t, bool>> deletes;
    for (const Image::ManifestRecord& r : Manifest().records) {
        if (!(r.xact == d.xact) || r.op != L::kOpDeleteRows) continue;
        const std::vector<uint8_t> bytes = RecordBytes(r.lsn);
        ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowObjectId + 4));
        deletes.emplace_back(Standin::GetU32(bytes.data() + L::kRowObjectId),
                             std::string(bytes.begin(), bytes.end()).find(Utf16("trorders")) != std::string::npos);
    }
    EXPECT_EQ(deletes, (std::vector<std::pair<uint32_t, bool>>{
                           {1, false}, {3, false}, {3, false}, {2, false}, {1, true}, {6, true}}));
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE id = " + std::to_string(trigger), m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM syscomments WHERE id = " + std::to_string(trigger), m_shop.get()), 0);
    // The name is free again.
    Shop("CREATE TABLE trorders (n int NULL)");
}

// What SQL Server refuses of CREATE TRIGGER and CREATE FUNCTION, with
// nothing written; a function the stand-in keeps cannot be called.
TEST_F(SqlStandinLoggedDdl, RefusedTriggersAndFunctionsWriteNothing) {
    Shop("CREATE FUNCTION dbo.twice (@n int) RETURNS int AS BEGIN RETURN @n * 2 END");
    ExpectRefused("CREATE TRIGGER t ON nosuch FOR INSERT AS SELECT 1", 208);
    ExpectRefused("CREATE TRIGGER t ON twice FOR INSERT AS SELECT 1", 208);
    ExpectRefused("CREATE TRIGGER twice ON notes FOR INSERT AS SELECT 1", 2714);
    ExpectRefused("CREATE FUNCTION twice () RETURNS int AS BEGIN RETURN 1 END", 2714);
    ExpectRefused("SELECT 1; CREATE TRIGGER t ON notes FOR INSERT AS SELECT 1", 111);
    ExpectRefused("CREATE TRIGGER t ON notes FOR SELECT AS SELECT 1", 102);
    ExpectRefused("CREATE TRIGGER t ON notes INSTEAD OF SELECT AS SELECT 1", 102);
    ExpectRefused("CREATE FUNCTION f () RETURNS int AS RETURN 1", 102);
    ExpectRefused("SELECT dbo.twice(2)", 50000);
    Wire::BatchReply r = Exec("SELECT dbo.twice(2)", {}, m_shop.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->message, "The user-defined function 'dbo.twice' cannot be run by this server.");
    ExpectRefused("SELECT dbo.nosuch(2)", 208);
}

// On a database not served from an image the catalogue alone takes the
// trigger and its table's columns.
TEST_F(SqlStandinLoggedDdl, ATriggerOfADatabaseNotServedFromAnImage) {
    Ok("USE audited");
    Ok("CREATE TABLE t (n int NULL)");
    Ok("CREATE TRIGGER tt ON t FOR UPDATE, DELETE AS SELECT 1");
    const int64_t t = Count("SELECT object_id('t')"), tt = Count("SELECT object_id('tt')");
    ASSERT_GT(tt, 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE id = " + std::to_string(tt) + " AND xtype = 'TR' AND "
                    "parent_obj = " + std::to_string(t) + " AND deltrig = " + std::to_string(t) + " AND sysstat = 8"),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE id = " + std::to_string(t) + " AND instrig = 0 AND updtrig = " +
                    std::to_string(tt) + " AND deltrig = " + std::to_string(tt)),
              1);
    Ok("DROP TRIGGER tt");
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE id = " + std::to_string(t) +
                    " AND instrig = 0 AND updtrig = 0 AND deltrig = 0 AND schema_ver = 32"),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'tt'"), 0);
}

// A UNIQUE constraint of CREATE TABLE has its sysobjects row (xtype UQ, the
// table in parent_obj) and an index whose status says so (0x1000);
// ALTER TABLE ... DROP CONSTRAINT takes the three away in a transaction
// named ALTER TABLE, gives the index's pages back, and later rows go to
// the table alone. A name that is no constraint gives 3728 and 3727, and a
// primary key is refused, with nothing written.
// DROP INDEX of a nonclustered index is logged in its own transaction:
// the index's sysindexes and sysindexkeys rows go and its page is given
// back; inside a transaction that is rolled back the index comes back.
TEST_F(SqlStandinLoggedDdl, DropIndexIsLoggedAndRolledBack) {
    Shop("CREATE TABLE orders (id int NOT NULL CONSTRAINT pk_orders PRIMARY KEY, item varchar(30) NULL, "
         "code int NULL CONSTRAINT uq_code UNIQUE)");
    Shop("CREATE INDEX ix_item ON orders (item)");
    Shop("INSERT INTO orders VALUES (1, 'tea', 1)");
    // A key's index goes only with its constraint, and nothing is logged.
    ExpectRefused("DROP INDEX orders.pk_orders", 3723);
    ExpectRefused("DROP INDEX orders.uq_code", 3723);
    EXPECT_EQ(FirstError(Exec("DROP INDEX orders.uq_code", {}, m_shop.get()))->message,
              "An explicit DROP INDEX is not allowed on index 'orders.uq_code'. It is being used for UNIQUE KEY "
              "constraint enforcement.");
    EXPECT_EQ(FirstError(Exec("DROP INDEX orders.pk_orders", {}, m_shop.get()))->message,
              "An explicit DROP INDEX is not allowed on index 'orders.pk_orders'. It is being used for PRIMARY KEY "
              "constraint enforcement.");
    const int64_t orders = Count("SELECT object_id('orders')", m_shop.get());
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE id = " + std::to_string(orders) +
                        " AND name IN ('pk_orders', 'uq_code')",
                    m_shop.get()),
              2);
    const std::string indexRows =
        "SELECT count(*) FROM sysindexes WHERE id = " + std::to_string(orders) + " AND name = 'ix_item'";
    const std::string keyRows = "SELECT count(*) FROM sysindexkeys WHERE id = " + std::to_string(orders) +
                                " AND indid = (SELECT indid FROM sysindexes WHERE id = " + std::to_string(orders) +
                                " AND name = 'ix_item')";
    ASSERT_EQ(Count(indexRows, m_shop.get()), 1);
    ASSERT_EQ(Count(keyRows, m_shop.get()), 1);

    // Rolled back: the catalogue keeps the index, and the log holds the
    // drop's records with their compensation.
    size_t ddlBefore = Manifest().ddl.size();
    Shop("BEGIN TRAN; DROP INDEX orders.ix_item; ROLLBACK");
    EXPECT_EQ(Manifest().ddl.size(), ddlBefore + 1);
    EXPECT_EQ(Count(indexRows, m_shop.get()), 1);
    EXPECT_EQ(Count(keyRows, m_shop.get()), 1);
    const Image::XactId dropped = Manifest().ddl.back().xact;
    size_t compensations = 0;
    bool aborted = false;
    for (const Image::ManifestRecord& r : Manifest().records) {
        if (!(r.xact == dropped)) continue;
        if (r.flags & L::kFlagCompensation) ++compensations;
        aborted = aborted || r.op == L::kOpAbortXact;
    }
    EXPECT_EQ(compensations, 3u) << "the two row deletes and the PFS change undone";
    EXPECT_TRUE(aborted);

    ddlBefore = Manifest().ddl.size();
    Shop("DROP INDEX orders.ix_item");
    // sysindexes, sysindexkeys, then the index page's PFS byte.
    const Image::ManifestDdl* entry = ExpectDdl(ddlBefore, "drop-index", "ix_item", "DROP INDEX orders.[ix_item]",
                                                "DROP INDEX",
                                                {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/PFS"});
    ASSERT_NE(entry, nullptr);
    const Image::ManifestDdl d = *entry;
    const std::vector<uint32_t> objects = {2, 20};
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::vector<uint8_t> bytes = RecordBytes(d.lsns.at(i));
        ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowObjectId + 4));
        EXPECT_EQ(Standin::GetU32(bytes.data() + L::kRowObjectId), objects[i]) << i;
    }
    EXPECT_EQ(Count(indexRows, m_shop.get()), 0);
    EXPECT_EQ(Count(keyRows, m_shop.get()), 0);
    Shop("INSERT INTO orders VALUES (2, 'tea', 2)");
    EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE item = 'tea'", m_shop.get()), 2);
    ExpectRefused("DROP INDEX orders.ix_item", 3703);
}

// DROP INDEX of a clustered index makes the table a heap again, on a
// database not served from an image too: sysindexes holds the heap's row
// (indid 0, the table's name) in the index's place, the nonclustered
// indexes stay, and a rolled-back drop leaves the clustered index's row.
TEST_F(SqlStandinLoggedDdl, DroppingAClusteredIndexLeavesTheHeapsRow) {
    Ok("USE audited");
    Ok("CREATE TABLE piles (k int NOT NULL, v int NULL)");
    Ok("CREATE CLUSTERED INDEX cx_k ON piles (k)");
    Ok("CREATE INDEX ix_v ON piles (v)");
    Ok("INSERT INTO piles VALUES (2, 1); INSERT INTO piles VALUES (1, 1); INSERT INTO piles VALUES (2, 2)");
    const std::string id = std::to_string(Count("SELECT object_id('piles')"));
    const std::string indexes = "SELECT indid, name FROM sysindexes WHERE id = " + id + " ORDER BY indid";
    EXPECT_EQ(Lines(Ok(indexes)), (std::vector<std::string>{"1,cx_k", "2,ix_v"}));
    Ok("BEGIN TRAN; DROP INDEX piles.cx_k; ROLLBACK");
    EXPECT_EQ(Lines(Ok(indexes)), (std::vector<std::string>{"1,cx_k", "2,ix_v"}));
    Ok("DROP INDEX piles.cx_k");
    EXPECT_EQ(Lines(Ok(indexes)), (std::vector<std::string>{"0,piles", "2,ix_v"}));
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexkeys WHERE id = " + id + " AND indid = 1"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM piles"), 3);
    // A clustered index again takes the heap's row's place.
    Ok("CREATE CLUSTERED INDEX cx_v ON piles (v)");
    EXPECT_EQ(Lines(Ok(indexes)), (std::vector<std::string>{"1,cx_v", "2,ix_v"}));
}

TEST_F(SqlStandinLoggedDdl, DropConstraintTakesAUniqueKeyAndItsIndex) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL, CONSTRAINT uq_item UNIQUE (item))");
    Shop("INSERT INTO orders VALUES (1, 'tea')");
    const int64_t orders = Count("SELECT object_id('orders')", m_shop.get());
    auto key = Rows("SELECT id, xtype, parent_obj, type FROM sysobjects WHERE name = 'uq_item'");
    ASSERT_EQ(key.size(), 1u);
    EXPECT_EQ(key[0][1].bytes, "UQ");
    EXPECT_EQ(key[0][2].i, orders);
    EXPECT_EQ(key[0][3].bytes, "K ");
    auto index = Rows("SELECT indid, status FROM sysindexes WHERE id = " + std::to_string(orders) + " AND name = 'uq_item'");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0][1].i & 0x1802, 0x1002);
    const int64_t indid = index[0][0].i;
    std::vector<uint32_t> indexPages;
    for (const Image::ManifestDataPage& p : Manifest().rowPages)
        if (p.objectId == orders && p.indexId == indid) indexPages.push_back(p.page);
    ASSERT_FALSE(indexPages.empty());
    const size_t ddlBefore = Manifest().ddl.size();
    Shop("ALTER TABLE orders DROP CONSTRAINT uq_item");
    // sysobjects, sysindexes, sysindexkeys, then the index page's PFS byte.
    const Image::ManifestDdl* entry =
        ExpectDdl(ddlBefore, "drop-index", "uq_item", "DROP INDEX orders.[uq_item]", "ALTER TABLE",
                  {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/PFS"});
    ASSERT_NE(entry, nullptr);
    const Image::ManifestDdl d = *entry;
    const std::vector<uint32_t> objects = {1, 2, 20};
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::vector<uint8_t> bytes = RecordBytes(d.lsns.at(i));
        ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowObjectId + 4));
        EXPECT_EQ(Standin::GetU32(bytes.data() + L::kRowObjectId), objects[i]) << i;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'uq_item'", m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE name = 'uq_item'", m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexkeys WHERE id = " + std::to_string(orders) + " AND indid = " +
                        std::to_string(indid), m_shop.get()),
              0);
    // The value may come twice now, and the index's pages see no change.
    const size_t records = Manifest().records.size();
    Shop("INSERT INTO orders VALUES (2, 'tea')");
    EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE item = 'tea'", m_shop.get()), 2);
    for (size_t i = records; i < Manifest().records.size(); ++i) {
        const Image::ManifestRecord& r = Manifest().records[i];
        EXPECT_EQ(std::find(indexPages.begin(), indexPages.end(), r.rowId.page), indexPages.end()) << i;
    }
    ExpectRefused("ALTER TABLE orders DROP CONSTRAINT uq_item", 3728);
    ExpectRefused("ALTER TABLE orders DROP CONSTRAINT nosuch", 3728);
    Wire::BatchReply r = Exec("ALTER TABLE orders DROP CONSTRAINT nosuch", {}, m_shop.get());
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_EQ(r.results[0].diags.size(), 2u);
    EXPECT_EQ(r.results[0].diags[0].message, "'nosuch' is not a constraint.");
    EXPECT_EQ(r.results[0].diags[1].native, 3727);
    EXPECT_EQ(r.results[0].diags[1].message, "Could not drop constraint. See previous errors.");
    // The clustered primary key goes too: the table's rows move to a heap.
    Shop("ALTER TABLE orders DROP CONSTRAINT PK_orders");
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE id = " + std::to_string(orders) + " AND indid = 0",
                    m_shop.get()),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM orders", m_shop.get()), 2);
    ExpectRefused("ALTER TABLE nosuch DROP CONSTRAINT uq_item", 4902);
    // A database not served from an image: the catalogue and SQLite's index.
    Ok("USE audited");
    Ok("CREATE TABLE t (n int NULL, CONSTRAINT uq_n UNIQUE (n))");
    Ok("INSERT INTO t VALUES (1)");
    ASSERT_NE(FirstError(Exec("INSERT INTO t VALUES (1)")), nullptr);
    EXPECT_EQ(FirstError(Exec("INSERT INTO t VALUES (1)"))->native, 2627);
    Ok("ALTER TABLE t DROP CONSTRAINT uq_n");
    Ok("INSERT INTO t VALUES (1)");
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'uq_n'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysindexes WHERE name = 'uq_n'"), 0);
    EXPECT_EQ(FirstError(Exec("ALTER TABLE t DROP CONSTRAINT uq_n"))->native, 3728);
}

// ALTER TABLE ... ADD CONSTRAINT of a UNIQUE key: the constraint's
// sysobjects row, then its index's sysindexes and sysindexkeys rows, in a
// transaction named ALTER TABLE; the key is kept from then on (2627), and
// DROP CONSTRAINT takes it again. What SQL Server refuses writes nothing.
TEST_F(SqlStandinLoggedDdl, AddConstraintMakesAUniqueKey) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL)");
    Shop("INSERT INTO orders VALUES (1, 'tea'); INSERT INTO orders VALUES (2, 'milk')");
    const int64_t orders = Count("SELECT object_id('orders')", m_shop.get());
    const size_t ddlBefore = Manifest().ddl.size();
    Shop("ALTER TABLE orders ADD CONSTRAINT uq_item UNIQUE NONCLUSTERED (item)");
    ASSERT_NE(ExpectDdl(ddlBefore, "create-index", "uq_item", "CREATE INDEX [uq_item] ON orders (item)", "ALTER TABLE",
                        {"INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED"}),
              nullptr);
    const Image::ManifestDdl d = Manifest().ddl.back();
    const std::vector<uint32_t> objects = {1, 2, 20};
    ASSERT_EQ(d.lsns.size(), objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::vector<uint8_t> bytes = RecordBytes(d.lsns[i]);
        ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowObjectId + 4));
        EXPECT_EQ(Standin::GetU32(bytes.data() + L::kRowObjectId), objects[i]) << i;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'uq_item' AND xtype = 'UQ' AND parent_obj = " +
                        std::to_string(orders), m_shop.get()),
              1);
    EXPECT_EQ(Count("SELECT status & 0x1802 FROM sysindexes WHERE name = 'uq_item'", m_shop.get()), 0x1002);
    Wire::BatchReply r = Exec("INSERT INTO orders VALUES (3, 'tea')", {}, m_shop.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 2627);
    ExpectRefused("ALTER TABLE orders ADD CONSTRAINT uq_item UNIQUE (id)", 2714);
    ExpectRefused("ALTER TABLE orders ADD CONSTRAINT orders UNIQUE (id)", 2714);
    ExpectRefused("ALTER TABLE orders ADD CONSTRAINT pk2 PRIMARY KEY NONCLUSTERED (item)", 1779);
    ExpectRefused("ALTER TABLE orders ADD CONSTRAINT uq_c UNIQUE CLUSTERED (item)", 1902);
    ExpectRefused("ALTER TABLE nosuch ADD CONSTRAINT uq_n UNIQUE (n)", 4902);
    Shop("ALTER TABLE orders DROP CONSTRAINT uq_item");
    Shop("INSERT INTO orders VALUES (3, 'tea')");
    r = Exec("ALTER TABLE orders ADD CONSTRAINT uq_item UNIQUE (item)", {}, m_shop.get());
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_EQ(r.results[0].diags.size(), 2u);
    EXPECT_EQ(r.results[0].diags[0].native, 1505);
    EXPECT_EQ(r.results[0].diags[1].native, 1750);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'uq_item'", m_shop.get()), 0);
}

// An image whose own log created a trigger and a function: the stand-in
// drops them as SQL Server does.
const char* const kModulesScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n"
    "begin m1 name=\"CREATE TRIGGER\"\n"
    "procedure m1 trnotes kind=TR parent=notes actions=insert text=\"CREATE TRIGGER trnotes ON notes FOR INSERT AS SELECT 1\"\n"
    "commit m1\n"
    "begin m2 name=\"CREATE FUNCTION\"\n"
    "procedure m2 fnnotes kind=FN text=\"CREATE FUNCTION fnnotes() RETURNS int AS BEGIN RETURN 1 END\"\n"
    "commit m2\n";

class SqlStandinLoggedDropObjects : public SqlStandinLoggedDdl {
protected:
    SqlStandinLoggedDropObjects() { m_script = kModulesScript; }
};

TEST_F(SqlStandinLoggedDropObjects, DropTriggerAndDropFunctionTakeTheObjectsRows) {
    struct DropCase {
        const char* sql;
        const char* object;
        const char* text;
        std::vector<std::string> ops;  // but BEGIN_XACT and COMMIT_XACT
    } cases[] = {
        // sysobjects, syscomments, then notes' row: instrig back to 0.
        {"DROP TRIGGER trnotes", "trnotes", "DROP TRIGGER [dbo].[trnotes]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST", "MODIFY_ROW/CLUSTERED"}},
        {"DROP FUNCTION dbo.fnnotes", "fnnotes", "DROP FUNCTION [dbo].[fnnotes]",
         {"DELETE_ROWS/MARK_AS_GHOST", "DELETE_ROWS/MARK_AS_GHOST"}},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.sql);
        TearDown();
        SetUp();
        const int64_t id = Count(std::string("SELECT id FROM sysobjects WHERE name = '") + c.object + "'", m_shop.get());
        ASSERT_GT(id, 0);
        // The image's trigger is notes' insert trigger.
        EXPECT_EQ(Count("SELECT instrig FROM sysobjects WHERE name = 'notes'", m_shop.get()),
                  Count("SELECT id FROM sysobjects WHERE name = 'trnotes'", m_shop.get()));
        ASSERT_GT(Count("SELECT count(*) FROM syscomments WHERE id = " + std::to_string(id), m_shop.get()), 0);
        const size_t ddlBefore = Manifest().ddl.size();
        Shop(c.sql);
        const Image::ImageManifest& m = Manifest();
        ASSERT_EQ(m.ddl.size(), ddlBefore + 1);
        const Image::ManifestDdl& d = m.ddl.back();
        EXPECT_EQ(d.kind, "drop-object");
        EXPECT_EQ(d.object, c.object);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.objectId, static_cast<uint32_t>(id));
        ASSERT_NE(Begin(d.xact), nullptr);
        EXPECT_EQ(Begin(d.xact)->name, "DROPOBJ");
        std::vector<std::string> ops = OpsOf(d.xact);
        ASSERT_GE(ops.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(ops.begin() + 1, ops.end() - 1), c.ops);
        // notes names no dropped trigger; the function's drop leaves it.
        EXPECT_EQ(Count("SELECT instrig FROM sysobjects WHERE name = 'notes'", m_shop.get()),
                  Count("SELECT coalesce(max(id), 0) FROM sysobjects WHERE name = 'trnotes'", m_shop.get()));
        EXPECT_EQ(Count(std::string("SELECT count(*) FROM sysobjects WHERE name = '") + c.object + "'", m_shop.get()), 0);
        EXPECT_EQ(Count("SELECT count(*) FROM syscomments WHERE id = " + std::to_string(id), m_shop.get()), 0);
    }
    // Each drop finds only its own kind of object: 3701, with nothing written.
    TearDown();
    SetUp();
    ExpectRefused("DROP TRIGGER nosuch", 3701);
    ExpectRefused("DROP FUNCTION trnotes", 3701);
    ExpectRefused("DROP TRIGGER fnnotes", 3701);
    ExpectRefused("DROP PROCEDURE fnnotes", 3701);
    ExpectRefused("DROP VIEW trnotes", 3701);
    Wire::BatchReply r = Exec("DROP TRIGGER nosuch", {}, m_shop.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->message, "Cannot drop the trigger 'nosuch', because it does not exist in the system catalog.");
    r = Exec("DROP FUNCTION dbo.nosuch", {}, m_shop.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->message,
              "Cannot drop the function 'dbo.nosuch', because it does not exist in the system catalog.");
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name IN ('trnotes', 'fnnotes')", m_shop.get()), 2);
    // A database not served from an image has none.
    Ok("USE audited");
    r = Exec("DROP TRIGGER trnotes");
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 3701);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
