// ALTER TABLE ... ADD: the columns join the table and the catalogue
// (syscolumns after the highest colid, sysobjects.info; schema_ver stays), the
// rows already there read NULL or the DEFAULT as SQL Server 2000 gives them,
// and on a live image the change is logged in a transaction named ALTER
// TABLE: per column, the table's sysobjects row counting it, then its
// syscolumns insert.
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
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Ok("CREATE TABLE t (a int NOT NULL, b varchar(10) NULL); INSERT INTO t (a, b) VALUES (1, 'x')", {}, m_d.get());
        if (!c.setup.empty()) Ok(c.setup, {}, m_d.get());
        const int64_t version = Count("SELECT schema_ver FROM sysobjects WHERE name = 't'", m_d.get());
        ASSERT_GE(version, 0);
        Ok(c.sql, {}, m_d.get());
        EXPECT_EQ(Rows("SELECT name, colid, xoffset, bitpos, isnullable FROM syscolumns WHERE id = object_id('t') "
                       "ORDER BY colid"),
                  c.columns);
        EXPECT_EQ(Count("SELECT info FROM sysobjects WHERE name = 't'", m_d.get()), c.info);
        EXPECT_EQ(Count("SELECT schema_ver FROM sysobjects WHERE name = 't'", m_d.get()), version);
        Ok(std::string("INSERT INTO t (a") + (c.setup.empty() ? ", b) VALUES (2, 'y')" : ") VALUES (2)"), {}, m_d.get());
        EXPECT_EQ(Rows("SELECT * FROM t ORDER BY a"), c.rows);
    }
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
    // The same NOT NULL column goes into the empty table only with a DEFAULT.
    Ok("ALTER TABLE e ADD c int NOT NULL DEFAULT 0", {}, m_d.get());
    EXPECT_EQ(Rows("SELECT name, colid FROM syscolumns WHERE id = object_id('e') ORDER BY colid"), "a,1;c,2;");
}

const char* const kScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n";

class SqlStandinLoggedAddColumn : public LiveImageTest {
protected:
    SqlStandinLoggedAddColumn() : LiveImageTest(kScript, 57) {}
    std::string Rows(const std::string& sql) {
        Wire::BatchReply r = Shop(sql);
        auto sets = RowSets(r);
        return sets.empty() ? std::string("(no rows)") : Show(sets[0]->rows);
    }
};

// On a live image: one ALTER TABLE transaction of the spid, with each
// column's sysobjects change (object 1) and syscolumns insert (object 3);
// the catalogue follows the image, the row there keeps its bytes and reads
// NULL, and a row inserted afterwards carries the new columns' values.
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
                                             "MODIFY_ROW/CLUSTERED", "INSERT_ROWS/CLUSTERED", "COMMIT_XACT/NULL"}));
    for (const Image::ManifestDdl* d : {&price, &tag}) {
        ASSERT_EQ(d->lsns.size(), 2u);
        const std::vector<uint8_t> object = RecordBytes(d->lsns[0]);
        const std::vector<uint8_t> column = RecordBytes(d->lsns[1]);
        ASSERT_GE(object.size(), static_cast<size_t>(L::kRowObjectId + 4));
        ASSERT_GE(column.size(), static_cast<size_t>(L::kRowObjectId + 4));
        EXPECT_EQ(Standin::GetU32(object.data() + L::kRowObjectId), 1u);
        EXPECT_EQ(Standin::GetU32(column.data() + L::kRowObjectId), 3u);
    }
    // The catalogue holds the image's rows.
    EXPECT_EQ(Rows("SELECT name, colid FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"),
              "id,1;memo,2;price,3;tag,4;");
    EXPECT_EQ(Count("SELECT info FROM sysobjects WHERE name = 'notes'", m_shop.get()), 4);
    EXPECT_EQ(Count("SELECT schema_ver FROM sysobjects WHERE name = 'notes'", m_shop.get()), 0);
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

TEST_F(SqlStandinLoggedAddColumn, RefusalsWriteNothing) {
    Shop("INSERT INTO notes VALUES (1, 'darjeeling')");
    ExpectRefused("ALTER TABLE notes ADD MEMO int", 2705);
    ExpectRefused("ALTER TABLE notes ADD n int NOT NULL", 4901);
    ExpectRefused("ALTER TABLE nosuch ADD n int", 4902);
    // The log would need every row rewritten for a NOT NULL column.
    ExpectRefused("ALTER TABLE notes ADD n int NOT NULL DEFAULT 0", 9001);
    EXPECT_EQ(Rows("SELECT name FROM syscolumns WHERE id = object_id('notes') ORDER BY colid"), "id;memo;");
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
