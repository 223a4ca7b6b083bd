// ALTER TABLE ... ADD: the columns join the table and the catalogue
// (syscolumns after the highest colid, sysobjects.info, the schema version
// a step on), the rows already there read NULL, the DEFAULT, identity
// values or timestamps as SQL Server 2000 gives them, and on a live image
// the change is logged in a transaction named ALTER TABLE: per column, the
// table's sysobjects row counting it, then its syscolumns insert, then the
// rows it fills rewritten.
#include <string>
#include <vector>

#include "Bytes.h"
#include "LiveImageFixture.h"
#include "LogLayout.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;

std::string Show(const std::vector<std::vector<Wire::Value>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + ShowValue(row[i]);
        out += ";";
    }
    return out;
}

class SqlStandinAddColumn : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("CREATE DATABASE d");
        m_d = NewSession("d");
        ASSERT_TRUE(m_d->Ok()) << m_d->OpenError();
    }
    void TearDown() override {
        m_d.reset();
        EngineTest::TearDown();
    }
    std::string Rows(const std::string& sql) {
        Wire::BatchReply r = Ok(sql, {}, m_d.get());
        auto sets = RowSets(r);
        return sets.empty() ? std::string("(no rows)") : Show(sets[0]->rows);
    }
    std::unique_ptr<Session> m_d;
};

struct AddCase {
    const char* what;
    std::string setup;     // after the table t (a int NOT NULL, b varchar(10) NULL) with the row (1, 'x')
    std::string sql;
    std::string columns;   // name, colid, xoffset, bitpos, isnullable of t's syscolumns rows
    int info;              // sysobjects.info afterwards
    std::string rows;      // SELECT * FROM t after the insert (2, 'y') by name
};

TEST_F(SqlStandinAddColumn, ColumnsJoinTheTableAndTheCatalogue) {
    const AddCase cases[] = {
        {"a nullable column: the row there reads NULL", "", "ALTER TABLE t ADD c int NULL",
         "a,1,4,0,0;b,2,-1,0,1;c,3,8,0,1;", 3, "1,x,NULL;2,y,NULL;"},
        {"a nullable column with a DEFAULT: NULL in the row there, the default in a new one", "",
         "ALTER TABLE t ADD c int NULL DEFAULT 5", "a,1,4,0,0;b,2,-1,0,1;c,3,8,0,1;", 3, "1,x,NULL;2,y,5;"},
        {"a NOT NULL column with a DEFAULT: the default in every row", "", "ALTER TABLE t ADD c smallint NOT NULL DEFAULT 7",
         "a,1,4,0,0;b,2,-1,0,1;c,3,8,0,0;", 3, "1,x,7;2,y,7;"},
        {"two columns: a variable one after b, a bit one after the fixed part", "",
         "ALTER TABLE t ADD c varchar(5), d bit NULL", "a,1,4,0,0;b,2,-1,0,1;c,3,-2,0,1;d,4,8,0,1;", 4,
         "1,x,NULL,NULL;2,y,NULL,NULL;"},
        {"a dropped column's colid is not given again", "ALTER TABLE t ADD c varchar(3); ALTER TABLE t DROP COLUMN c",
         "ALTER TABLE t ADD d int", "a,1,4,0,0;b,2,-1,0,1;d,4,8,0,1;", 4, "1,x,NULL;2,NULL,NULL;"},
        {"WITH VALUES: the nullable column's default in the row there too", "",
         "ALTER TABLE t ADD c int NULL DEFAULT 5 WITH VALUES", "a,1,4,0,0;b,2,-1,0,1;c,3,8,0,1;", 3, "1,x,5;2,y,5;"},
        {"an IDENTITY column: the row there takes the seed, a new one the next value", "",
         "ALTER TABLE t ADD c int IDENTITY(10, 5)", "a,1,4,0,0;b,2,-1,0,1;c,3,8,0,0;", 3, "1,x,10;2,y,15;"},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Ok("CREATE TABLE t (a int NOT NULL, b varchar(10) NULL); INSERT INTO t (a, b) VALUES (1, 'x')", {}, m_d.get());
        if (!c.setup.empty()) Ok(c.setup, {}, m_d.get());
        const int64_t version = Count("SELECT schema_ver FROM sysobjects WHERE name = 't'", m_d.get());
        const char* const kColumns = "SELECT count(*) FROM syscolumns WHERE id = object_id('t')";
        const int64_t columnsBefore = Count(kColumns, m_d.get());
        const int64_t base = Count("SELECT base_schema_ver FROM sysobjects WHERE name = 't'", m_d.get());
        ASSERT_GE(version, 0);
        Ok(c.sql, {}, m_d.get());
        EXPECT_EQ(Rows("SELECT name, colid, xoffset, bitpos, isnullable FROM syscolumns WHERE id = object_id('t') "
                       "ORDER BY colid"),
                  c.columns);
        EXPECT_EQ(Count("SELECT info FROM sysobjects WHERE name = 't'", m_d.get()), c.info);
        // The schema version moves a step (16) for each column.
        EXPECT_EQ(Count("SELECT schema_ver FROM sysobjects WHERE name = 't'", m_d.get()), version + 16 * (Count(kColumns, m_d.get()) - columnsBefore));
        EXPECT_EQ(Count("SELECT base_schema_ver FROM sysobjects WHERE name = 't'", m_d.get()),
                  base + 16 * (Count(kColumns, m_d.get()) - columnsBefore));
        Ok(std::string("INSERT INTO t (a") + (c.setup.empty() ? ", b) VALUES (2, 'y')" : ") VALUES (2)"), {}, m_d.get());
        EXPECT_EQ(Rows("SELECT * FROM t ORDER BY a"), c.rows);
    }
}

// The rows there take an identity column's values in the order they lie
// in the table: a clustered key's order, else the order they went in; a
// timestamp column gives each the database's next timestamp.
TEST_F(SqlStandinAddColumn, IdentityAndTimestampColumnsFillTheRowsInTheirOrder) {
    Ok("CREATE TABLE k (a int NOT NULL PRIMARY KEY, b varchar(10) NULL); CREATE TABLE h (a int NOT NULL);"
       "INSERT INTO k VALUES (30, 'x'); INSERT INTO k VALUES (10, 'y'); INSERT INTO k VALUES (20, 'z');"
       "INSERT INTO h VALUES (30); INSERT INTO h VALUES (10); INSERT INTO h VALUES (20)",
       {}, m_d.get());
    Ok("ALTER TABLE k ADD n int IDENTITY(100, -10); ALTER TABLE h ADD n bigint IDENTITY", {}, m_d.get());
    EXPECT_EQ(Rows("SELECT a, n FROM k ORDER BY a"), "10,100;20,90;30,80;");
    EXPECT_EQ(Rows("SELECT a, n FROM h ORDER BY n"), "30,1;10,2;20,3;");
    Ok("INSERT INTO k (a) VALUES (40); INSERT INTO h (a) VALUES (40)", {}, m_d.get());
    EXPECT_EQ(Rows("SELECT n FROM k WHERE a = 40"), "70;");
    EXPECT_EQ(Rows("SELECT n FROM h WHERE a = 40"), "4;");
    EXPECT_EQ(Rows("SELECT colstat, status & 128, autoval FROM syscolumns WHERE id = object_id('k') AND name = 'n'"),
              "1,128,0x6400000064000000f6ffffff00;");
    // Each row the database's next timestamp, in the rows' order; the
    // database's counter goes on from the last of them.
    Ok("ALTER TABLE h ADD ts timestamp", {}, m_d.get());
    auto stamps = [&](const std::string& sql) {
        std::vector<int64_t> out;
        const Wire::BatchReply r = Ok(sql, {}, m_d.get());
        for (const auto& row : RowSets(r).at(0)->rows) {
            uint64_t v = 0;
            for (unsigned char b : row[0].bytes) v = v << 8 | b;
            out.push_back(static_cast<int64_t>(v));
        }
        return out;
    };
    const std::vector<int64_t> filled = stamps("SELECT ts FROM h ORDER BY n");
    ASSERT_EQ(filled.size(), 4u);
    ASSERT_GT(filled[0], 0);
    for (size_t i = 1; i < filled.size(); ++i) EXPECT_EQ(filled[i], filled[0] + static_cast<int64_t>(i));
    EXPECT_EQ(Rows("SELECT xtype, xusertype, length, isnullable FROM syscolumns WHERE id = object_id('h') AND name = 'ts'"),
              "189,80,8,0;");
    Ok("UPDATE h SET a = 11 WHERE a = 10; INSERT INTO h (a) VALUES (50)", {}, m_d.get());
    EXPECT_EQ(stamps("SELECT ts FROM h WHERE a IN (11, 50) ORDER BY a"),
              (std::vector<int64_t>{filled[0] + 4, filled[0] + 5}));
}

// SQL Server adds a NOT NULL column without a DEFAULT to a table without
// rows; inserts must then give it a value.
// A session that has already run statements on a table sees the table as
// another session has just made it again: its columns' types, which the
// translation of a comparison and an insert goes by, and its identity.
TEST_F(SqlStandinAddColumn, ATableMadeAgainByAnotherSessionIsSeenAsItIsNow) {
    Ok("CREATE TABLE t (a int NOT NULL, b varchar(10) NULL)", {}, m_d.get());
    Ok("INSERT t (a, b) VALUES (1, 'x')", {}, m_d.get());
    EXPECT_EQ(Rows("SELECT a FROM t WHERE b = 'X'"), "1;");
    std::unique_ptr<Session> other = NewSession("d", 52);
    ASSERT_TRUE(other->Ok()) << other->OpenError();
    Ok("DROP TABLE t", {}, other.get());
    Ok("CREATE TABLE t (a int IDENTITY(5, 1) NOT NULL, b int NULL, c varchar(10) NULL)", {}, other.get());
    EXPECT_EQ(Rows("INSERT t (b, c) VALUES (15, 'y') SELECT @@IDENTITY"), "5;");
    EXPECT_EQ(Rows("SELECT a, b, c FROM t WHERE b = 15"), "5,15,y;");
    EXPECT_EQ(Rows("SELECT a FROM t WHERE c = 'Y'"), "5;");
    Ok("DROP TABLE t", {}, other.get());
    const Wire::BatchReply gone = Exec("SELECT a FROM t", {}, m_d.get());
    ASSERT_NE(FirstError(gone), nullptr);
    EXPECT_EQ(FirstError(gone)->native, 208);
}

TEST_F(SqlStandinAddColumn, NotNullWithoutADefaultGoesIntoAnEmptyTable) {
    Ok("CREATE TABLE e (a int NOT NULL PRIMARY KEY, b varchar(5) NULL); CREATE INDEX eb ON e (b)", {}, m_d.get());
    Ok("CREATE VIEW ev AS SELECT a, b FROM e", {}, m_d.get());
    Ok("ALTER TABLE e ADD c varchar(8) NOT NULL, d int NOT NULL", {}, m_d.get());
    EXPECT_EQ(Rows("SELECT name, colid, isnullable FROM syscolumns WHERE id = object_id('e') ORDER BY colid"),
              "a,1,0;b,2,1;c,3,0;d,4,0;");
    Wire::BatchReply r = Exec("INSERT INTO e (a, b, d) VALUES (1, 'x', 2)", {}, m_d.get());
    const Wire::Diag* e = FirstError(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 515) << e->message;
    Ok("INSERT INTO e (a, b, c, d) VALUES (1, 'x', 'Yes', 2)", {}, m_d.get());
    // The table's key, index and view are still there.
    r = Exec("INSERT INTO e (a, b, c, d) VALUES (1, 'y', 'no', 3)", {}, m_d.get());
    e = FirstError(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 2627) << e->message;
    EXPECT_EQ(Rows("SELECT a, c FROM e WHERE c = 'YES'"), "1,Yes;");
    EXPECT_EQ(Rows("SELECT a, b FROM ev"), "1,x;");
    EXPECT_EQ(Rows("SELECT count(*) FROM sysindexes WHERE id = object_id('e') AND name = 'eb'"), "1;");
}

struct RefusedCase {
    const char* what;
    std::string sql;
    int32_t native;
};

TEST_F(SqlStandinAddColumn, RefusalsLeaveTheTableAsItWas) {
    Ok("CREATE TABLE t (a int NOT NULL, b varchar(10) NULL); INSERT INTO t VALUES (1, 'x'); CREATE TABLE e (a int)", {},
       m_d.get());
    const RefusedCase cases[] = {
        {"a name the table has, in other case", "ALTER TABLE t ADD B int", 2705},
        {"a name given twice", "ALTER TABLE t ADD c int, C int", 2705},
        {"NOT NULL without a DEFAULT on a table with rows", "ALTER TABLE t ADD c int NOT NULL", 4901},
        {"a second identity column", "ALTER TABLE t ADD c int IDENTITY, d int IDENTITY", 2744},
        {"a second timestamp column", "ALTER TABLE t ADD c timestamp, d rowversion", 2738},
        {"no such table", "ALTER TABLE nosuch ADD c int", 4902},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = Rows("SELECT name, colid FROM syscolumns ORDER BY id, colid");
        Wire::BatchReply r = Exec(c.sql, {}, m_d.get());
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, c.native) << e->message;
        EXPECT_EQ(Rows("SELECT name, colid FROM syscolumns ORDER BY id, colid"), before);
        EXPECT_EQ(Rows("SELECT * FROM t"), "1,x;");
    }
    // A NOT NULL column with a DEFAULT goes into the empty table.
    Ok("ALTER TABLE e ADD c int NOT NULL DEFAULT 0", {}, m_d.get());
    EXPECT_EQ(Rows("SELECT name, colid FROM syscolumns WHERE id = object_id('e') ORDER BY colid"), "a,1;c,2;");
}

const char* const kAlterAddColumnScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n";

class SqlStandinLoggedAddColumn : public LiveImageTest {
protected:
    SqlStandinLoggedAddColumn() : LiveImageTest(kAlterAddColumnScript, 57) {}
    std::string Rows(const std::string& sql) {
        Wire::BatchReply r = Shop(sql);
        auto sets = RowSets(r);
        return sets.empty() ? std::string("(no rows)") : Show(sets[0]->rows);
    }
};

// On a live image: one ALTER TABLE transaction of the spid, with each
// column's sysobjects change (object 1) and syscolumns insert (object 3),
// a DEFAULT's sysobjects row and syscomments text (object 6) after its
// column's; the catalogue follows the image, the row there keeps its bytes
// and reads NULL, and a row inserted afterwards carries the new columns'
// values.
TEST_F(SqlStandinLoggedAddColumn, AddIsLoggedAndLaterRowsCarryTheColumns) {
    Shop("INSERT INTO notes VALUES (1, 'darjeeling')");
    const size_t ddlBefore = Manifest().ddl.size();
    Shop("ALTER TABLE notes ADD price int NULL, tag varchar(8) NULL DEFAULT 'x'");
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.ddl.size(), ddlBefore + 2);
    const Image::ManifestDdl& price = m.ddl[ddlBefore];
    const Image::ManifestDdl& tag = m.ddl[ddlBefore + 1];
    EXPECT_EQ(price.kind, "add-column");
    EXPECT_EQ(price.object, "notes");
    EXPECT_EQ(price.text, "ALTER TABLE notes ADD [price] INT");
    EXPECT_EQ(tag.text, "ALTER TABLE notes ADD [tag] VARCHAR(8)");
    EXPECT_EQ(price.xact, tag.xact);
    std::vector<std::string> ops;
    const Image::ManifestRecord* begin = nullptr;
    for (const Image::ManifestRecord& r : m.records)
        if (r.xact == price.xact) {
            if (r.op == L::kOpBeginXact) begin = &r;
            ops.push_back(Image::OperationName(r.op) + "/" + Image::ContextName(r.context));
        }
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ(begin->name, "ALTER TABLE");
    EXPECT_EQ(begin->spid, 57u);
    EXPECT_EQ(ops, (std::vector<std::string>{"BEGIN_XACT/NULL", "MODIFY_ROW/CLUSTERED", "INSERT_ROWS/CLUSTERED",
                                             "MODIFY_ROW/CLUSTERED", "INSERT_ROWS/CLUSTERED", "INSERT_ROWS/CLUSTERED",
                                             "INSERT_ROWS/CLUSTERED", "COMMIT_XACT/NULL"}));
    ASSERT_EQ(price.lsns.size(), 2u);
    ASSERT_EQ(tag.lsns.size(), 4u);
    for (const Image::ManifestDdl* d : {&price, &tag}) {
        std::vector<uint32_t> objects;
        for (const Image::Lsn& lsn : d->lsns) {
            const std::vector<uint8_t> bytes = RecordBytes(lsn);
            ASSERT_GE(bytes.size(), static_cast<size_t>(L::kRowObjectId + 4));
            objects.push_back(Standin::GetU32(bytes.data() + L::kRowObjectId));
        }
        const std::vector<uint32_t> want = d == &price ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{1, 3, 1, 6};
        EXPECT_EQ(objects, want);
    }
    // The DEFAULT's object, named as SQL Server names it, is tag's cdefault.
    const int64_t dflt = Count("SELECT id FROM sysobjects WHERE xtype = 'D' AND parent_obj = object_id('notes') AND "
                               "name LIKE 'DF__notes__tag__%' AND info = 4", m_shop.get());
    EXPECT_NE(dflt, 0);
    EXPECT_EQ(Rows("SELECT name, cdefault FROM syscolumns WHERE id = object_id('notes') AND colid > 2 ORDER BY colid"),
              "price,0;tag," + std::to_string(dflt) + ";");
    // The catalogue holds the image's rows.
    EXPECT_EQ(Rows("SELECT name, colid FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"),
              "id,1;memo,2;price,3;tag,4;");
    EXPECT_EQ(Count("SELECT info FROM sysobjects WHERE name = 'notes'", m_shop.get()), 4);
    EXPECT_EQ(Count("SELECT schema_ver FROM sysobjects WHERE name = 'notes'", m_shop.get()), 32);
    EXPECT_EQ(Rows("SELECT id, memo, price, tag FROM notes"), "1,darjeeling,NULL,NULL;");
    // A later row is logged with the new columns' values.
    Shop("INSERT INTO notes (id, memo, price) VALUES (2, 'assam', 42)");
    const Image::ManifestRowOp& insert = Manifest().rowOps.back();
    EXPECT_EQ(insert.op, "insert");
    std::string values;
    for (const Image::ManifestValue& v : insert.values) values += std::to_string(v.colid) + "=" + v.after + ";";
    EXPECT_EQ(values, "1=2;2=assam;3=42;4=x;");
    EXPECT_EQ(Rows("SELECT id, price, tag FROM notes ORDER BY id"), "1,NULL,NULL;2,42,x;");
}

// A column that is not NULL in the rows there has each row rewritten in
// the ALTER TABLE's transaction, after the column's system rows: one
// MODIFY_ROW a row, in the order the rows lie on the pages. The values the
// log gives, the rows SQLite holds and the manifest's agree; a later row
// takes the next identity value and timestamp.
struct FillCase {
    const char* what;
    std::string sql;
    int columns;             // syscolumns rows added
    int defaultRows;         // the DEFAULT's sysobjects and syscomments rows, after the column's
    std::string rows;        // SELECT id, <the new columns> FROM notes ORDER BY id
    std::string logged;      // the rewrites' after values of the new columns, in log order ("colid=value;")
};

TEST_F(SqlStandinLoggedAddColumn, AColumnThatFillsTheRowsRewritesEachInTheLog) {
    const FillCase cases[] = {
        {"NOT NULL with a DEFAULT", "ALTER TABLE notes ADD qty smallint NOT NULL DEFAULT 7", 1, 2, "1,7;2,7;3,7;",
         "3=7;3=7;3=7;"},
        {"WITH VALUES on a nullable column", "ALTER TABLE notes ADD tag varchar(6) NULL DEFAULT 'new' WITH VALUES", 1, 2,
         "1,new;2,new;3,new;", "3=new;3=new;3=new;"},
        {"an IDENTITY column: the seed and its steps in the rows' page order",
         "ALTER TABLE notes ADD n int IDENTITY(100, 10)", 1, 0, "1,110;2,120;3,100;", "3=100;3=110;3=120;"},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Row 3 goes first: the page order is 3, 1, 2.
        Shop("INSERT INTO notes VALUES (3, 'darjeeling'); INSERT INTO notes VALUES (1, 'assam');"
             "INSERT INTO notes VALUES (2, 'ceylon')");
        const size_t opsBefore = Manifest().rowOps.size();
        Shop(c.sql);
        const Image::ImageManifest& m = Manifest();
        ASSERT_FALSE(m.ddl.empty());
        const Image::ManifestDdl& added = m.ddl.back();
        EXPECT_EQ(added.kind, "add-column");
        EXPECT_EQ(added.lsns.size(), static_cast<size_t>(2 + c.defaultRows));
        std::vector<std::string> ops;
        for (const Image::ManifestRecord& r : m.records)
            if (r.xact == added.xact) ops.push_back(Image::OperationName(r.op) + "/" + Image::ContextName(r.context));
        std::vector<std::string> want = {"BEGIN_XACT/NULL", "MODIFY_ROW/CLUSTERED", "INSERT_ROWS/CLUSTERED"};
        want.insert(want.end(), static_cast<size_t>(c.defaultRows), "INSERT_ROWS/CLUSTERED");
        want.insert(want.end(), {"MODIFY_ROW/HEAP", "MODIFY_ROW/HEAP", "MODIFY_ROW/HEAP", "COMMIT_XACT/NULL"});
        EXPECT_EQ(ops, want);
        std::string logged;
        for (size_t i = opsBefore; i < m.rowOps.size(); ++i) {
            const Image::ManifestRowOp& op = m.rowOps[i];
            if (op.table != "notes") continue;
            EXPECT_EQ(op.op, "update");
            EXPECT_EQ(op.shape, "modify-row");
            EXPECT_EQ(op.xact, added.xact);
            for (const Image::ManifestValue& v : op.values)
                if (v.colid == 3) logged += "3=" + v.after + ";";
        }
        EXPECT_EQ(logged, c.logged);
        const std::string column = Rows("SELECT name FROM syscolumns WHERE id = object_id('notes') AND colid = 3");
        ASSERT_NE(column, "(no rows)");
        const std::string name = column.substr(0, column.size() - 1);
        EXPECT_EQ(Rows("SELECT id, " + name + " FROM notes ORDER BY id"), c.rows);
        EXPECT_EQ(Count("SELECT count(*) FROM syscolumns WHERE id = object_id('notes')", m_shop.get()), 2 + c.columns);
        // The page's rows hold the same values: a later update logs the
        // row's before values from them.
        Shop("UPDATE notes SET memo = 'x' WHERE id = 1");
        const Image::ManifestRowOp& update = Manifest().rowOps.back();
        std::string before;
        for (const Image::ManifestValue& v : update.values)
            if (v.colid == 3) before = v.before;
        EXPECT_EQ(c.rows.substr(2, c.rows.find(';') - 2), before);
    }
}

// A timestamp column gives each row the database's next timestamp in the
// log; SQLite's rows hold what the pages hold, and a later insert takes the
// next one.
TEST_F(SqlStandinLoggedAddColumn, ATimestampColumnTakesTheLogsTimestamps) {
    Shop("INSERT INTO notes VALUES (2, 'assam'); INSERT INTO notes VALUES (1, 'darjeeling')");
    const size_t opsBefore = Manifest().rowOps.size();
    Shop("ALTER TABLE notes ADD ts timestamp");
    const Image::ImageManifest& m = Manifest();
    std::vector<std::string> logged;
    for (size_t i = opsBefore; i < m.rowOps.size(); ++i)
        for (const Image::ManifestValue& v : m.rowOps[i].values)
            if (m.rowOps[i].table == "notes" && v.colid == 3) logged.push_back(v.after);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0], logged[1]);
    EXPECT_EQ(Rows("SELECT ts FROM notes WHERE id = 2") + Rows("SELECT ts FROM notes WHERE id = 1"),
              logged[0] + ";" + logged[1] + ";");
    Shop("INSERT INTO notes (id, memo) VALUES (3, 'ceylon')");
    const Image::ManifestRowOp& insert = Manifest().rowOps.back();
    std::string stamp;
    for (const Image::ManifestValue& v : insert.values)
        if (v.colid == 3) stamp = v.after;
    EXPECT_GT(stamp, logged[1]);
    EXPECT_EQ(Rows("SELECT ts FROM notes WHERE id = 3"), stamp + ";");
}

// sp_spaceused of a live image's table counts the pages its allocation
// holds: a data page and its IAM page, then more data pages as rows fill
// them.
TEST_F(SqlStandinLoggedAddColumn, SpaceusedCountsTheImagesPages) {
    Shop("INSERT INTO notes VALUES (1, 'darjeeling')");
    EXPECT_EQ(Rows("EXEC sp_spaceused 'notes'"), "notes,1          ,16 KB,8 KB,8 KB,0 KB;");
    std::string batch;
    for (int i = 2; i <= 60; ++i)
        batch += "INSERT INTO notes VALUES (" + std::to_string(i) + ", '" + std::string(190, 'x') + "');";
    Shop(batch);
    const Image::ImageManifest& m = Manifest();
    uint32_t table = 0;
    for (const Image::ManifestTable& t : m.tables)
        if (t.name == "notes") table = t.objectId;
    int64_t pages = 0;
    for (const Image::ManifestDataPage& p : m.rowPages) pages += p.objectId == table;
    ASSERT_GT(pages, 1);
    EXPECT_EQ(Rows("EXEC sp_spaceused 'notes'"), "notes,60         ," + std::to_string(8 * (pages + 1)) + " KB," +
                                                    std::to_string(8 * pages) + " KB,8 KB,0 KB;");
}

TEST_F(SqlStandinLoggedAddColumn, RefusalsWriteNothing) {
    Shop("INSERT INTO notes VALUES (1, 'darjeeling')");
    ExpectRefused("ALTER TABLE notes ADD MEMO int", 2705);
    ExpectRefused("ALTER TABLE notes ADD n int NOT NULL", 4901);
    ExpectRefused("ALTER TABLE nosuch ADD n int", 4902);
    ExpectRefused("ALTER TABLE notes ADD n int IDENTITY, m int IDENTITY", 2744);
    EXPECT_EQ(Rows("SELECT name FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"), "id;memo;");
}

// An ALTER TABLE in a transaction that is rolled back leaves the table its
// columns: the INSERT and UPDATE after it are logged with the table's two
// columns and their values, and the column can be added again.
TEST_F(SqlStandinLoggedAddColumn, ARolledBackAlterLeavesTheLaterRowsTheTablesColumns) {
    const std::pair<const char*, const char*> cases[] = {
        {"ADD nullable", "ALTER TABLE notes ADD qty int NULL"},
        {"ADD NOT NULL DEFAULT on rows", "ALTER TABLE notes ADD qty smallint NOT NULL DEFAULT 7"},
        {"DROP COLUMN", "ALTER TABLE notes DROP COLUMN memo"},
    };
    for (const auto& [what, sql] : cases) {
        SCOPED_TRACE(what);
        TearDown();
        SetUp();
        Shop("INSERT INTO notes VALUES (1, 'assam'); INSERT INTO notes VALUES (2, 'ceylon')");
        Shop(std::string("BEGIN TRAN; ") + sql + "; ROLLBACK TRAN");
        EXPECT_EQ(Rows("SELECT name, colid FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"),
                  "id,1;memo,2;");
        Shop("INSERT INTO notes VALUES (3, 'darjeeling')");
        const Image::ManifestRowOp insert = Manifest().rowOps.back();
        Shop("UPDATE notes SET memo = 'uva' WHERE id = 1");
        const Image::ManifestRowOp update = Manifest().rowOps.back();
        EXPECT_EQ(insert.op, "insert");
        EXPECT_EQ(update.op, "update");
        std::string values;
        for (const Image::ManifestValue& v : insert.values) values += std::to_string(v.colid) + "=" + v.after + ";";
        EXPECT_EQ(values, "1=3;2=darjeeling;");
        values.clear();
        for (const Image::ManifestValue& v : update.values)
            values += std::to_string(v.colid) + "=" + v.before + ">" + v.after + ";";
        EXPECT_EQ(values, "1=1>1;2=assam>uva;");
        Shop("ALTER TABLE notes ADD qty int NULL");
        EXPECT_EQ(Manifest().ddl.back().text, "ALTER TABLE notes ADD [qty] INT");
        EXPECT_EQ(Rows("SELECT name, colid FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"),
                  "id,1;memo,2;qty,3;");
        EXPECT_EQ(Rows("SELECT id, memo, qty FROM notes ORDER BY id"), "1,uva,NULL;2,ceylon,NULL;3,darjeeling,NULL;");
    }
}

// A rolled-back ALTER TABLE ADD that rewrote the rows there gives each
// row its earlier bytes: the compensation records write the rows with the
// table's columns before the ADD (not the added column as NULL), so the
// page holds the bytes it held before the ALTER TABLE.
TEST_F(SqlStandinLoggedAddColumn, ARolledBackFillGivesTheRowsTheirEarlierBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"NOT NULL with a DEFAULT", "ALTER TABLE notes ADD qty smallint NOT NULL DEFAULT 7"},
        {"WITH VALUES on a nullable column", "ALTER TABLE notes ADD tag varchar(6) NULL DEFAULT 'new' WITH VALUES"},
        {"an IDENTITY column", "ALTER TABLE notes ADD n int IDENTITY(100, 10)"},
        {"a timestamp column", "ALTER TABLE notes ADD ts timestamp"},
        {"two columns in one statement", "ALTER TABLE notes ADD a int NOT NULL DEFAULT 1, b char(4) NOT NULL DEFAULT 'b'"},
    };
    // The rows of notes as the served data file holds them, by page and slot.
    auto pageRows = [&]() {
        const Image::ImageManifest& m = Manifest();
        uint32_t table = 0;
        for (const Image::ManifestTable& t : m.tables)
            if (t.name == "notes") table = t.objectId;
        const std::string data = ReadFile(m_dataPath);
        std::vector<std::string> rows;
        for (const Image::ManifestDataPage& p : m.rowPages) {
            if (p.objectId != table || p.type != 1) continue;
            for (const Image::ManifestSlot& s : p.slots) {
                if (!s.offset) continue;
                const size_t at = static_cast<size_t>(p.page) * 8192 + s.offset;
                EXPECT_LE(at + s.length, data.size());
                if (at + s.length > data.size()) continue;
                rows.push_back(std::to_string(p.page) + ":" + std::to_string(s.slot) + ":" + data.substr(at, s.length));
            }
        }
        return rows;
    };
    for (const auto& [what, sql] : cases) {
        SCOPED_TRACE(what);
        TearDown();
        SetUp();
        Shop("INSERT INTO notes VALUES (3, 'darjeeling'); INSERT INTO notes VALUES (1, NULL);"
             "INSERT INTO notes VALUES (2, 'ceylon')");
        const std::vector<std::string> before = pageRows();
        ASSERT_EQ(before.size(), 3u);
        const size_t opsBefore = Manifest().rowOps.size();
        Shop(std::string("BEGIN TRAN; ") + sql + "; ROLLBACK TRAN");
        const Image::ImageManifest& m = Manifest();
        // Each compensation names the table's columns before the column
        // whose rewrite it undoes; the last three, of the first column
        // added, name the table's two.
        std::vector<std::string> compensations;
        for (size_t i = opsBefore; i < m.rowOps.size(); ++i) {
            const Image::ManifestRowOp& op = m.rowOps[i];
            if (op.table != "notes" || !op.compensation) continue;
            std::string colids;
            for (const Image::ManifestValue& v : op.values) colids += std::to_string(v.colid) + ";";
            compensations.push_back(colids);
        }
        ASSERT_GE(compensations.size(), 3u);
        for (size_t i = compensations.size() - 3; i < compensations.size(); ++i) EXPECT_EQ(compensations[i], "1;2;");
        EXPECT_EQ(pageRows(), before);
        EXPECT_EQ(Rows("SELECT name FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"), "id;memo;");
        EXPECT_EQ(Rows("SELECT id, memo FROM notes ORDER BY id"), "1,NULL;2,ceylon;3,darjeeling;");
    }
}

// A fill that moves rows behind forwarding stubs (the rows no longer fit
// their page) is rolled back too: each move's records are undone, the
// rows are back in their home slots with their earlier bytes, and the
// table takes later updates and the column again.
TEST_F(SqlStandinLoggedAddColumn, ARolledBackFillThatForwardedRowsPutsThemBack) {
    std::string batch;
    for (int i = 1; i <= 36; ++i)
        batch += "INSERT INTO notes VALUES (" + std::to_string(i) + ", '" + std::string(190, 'a' + i % 26) + "');";
    Shop(batch);
    auto pageRows = [&]() { return PageRows("notes", 0); };
    const std::vector<std::string> before = pageRows();
    ASSERT_EQ(before.size(), 36u);
    const std::string selected = Rows("SELECT id, memo FROM notes ORDER BY id");
    const size_t opsBefore = Manifest().rowOps.size();
    Shop("BEGIN TRAN; ALTER TABLE notes ADD extra char(120) NOT NULL DEFAULT 'x'");
    size_t forwarded = 0;
    {
        const Image::ImageManifest& m = Manifest();
        for (size_t i = opsBefore; i < m.rowOps.size(); ++i)
            forwarded += m.rowOps[i].table == "notes" && m.rowOps[i].shape == "forward";
    }
    ASSERT_GT(forwarded, 0u) << "the fill moves rows that no longer fit";
    Shop("ROLLBACK TRAN");
    const Image::ImageManifest& m = Manifest();
    size_t undone = 0;
    for (size_t i = opsBefore; i < m.rowOps.size(); ++i)
        undone += m.rowOps[i].table == "notes" && m.rowOps[i].compensation && m.rowOps[i].shape == "forward";
    EXPECT_EQ(undone, forwarded);
    EXPECT_EQ(pageRows(), before);
    EXPECT_EQ(Rows("SELECT name FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"), "id;memo;");
    EXPECT_EQ(Rows("SELECT id, memo FROM notes ORDER BY id"), selected);
    // A row that was moved is changed where it lies now, at home.
    Shop("UPDATE notes SET memo = 'short' WHERE id = 36");
    const Image::ManifestRowOp update = Manifest().rowOps.back();
    EXPECT_EQ(update.op, "update");
    EXPECT_EQ(update.before, update.after);
    Shop("ALTER TABLE notes ADD qty int NULL");
    EXPECT_EQ(Rows("SELECT count(*) FROM notes WHERE qty IS NULL"), "36;");
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
