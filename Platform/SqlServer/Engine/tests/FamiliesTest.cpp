// The statement families one by one: each case runs a batch and checks
// what SQL Server would answer.
#include <functional>

#include "EngineFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinEngineFamilies : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
        Ok("create table people (id int identity(1,1) primary key, name varchar(40) NOT NULL, "
           "nick nvarchar(20) NULL, born datetime NULL, photo image NULL, ver timestamp)");
        Ok("insert into people (name, nick) values ('Ann', N'an')");
        Ok("insert into people (name, nick) values ('Bob ', NULL)");
        Ok("insert into people (name, nick) values ('carl', N'cc')");
    }
    const std::vector<std::vector<Wire::Value>>& Rows(const Wire::BatchReply& r, size_t set = 0) {
        static const std::vector<std::vector<Wire::Value>> empty;
        auto sets = RowSets(r);
        return set < sets.size() ? sets[set]->rows : empty;
    }
    Wire::Value Scalar(const std::string& sql, std::vector<Wire::Param> params = {}) {
        Wire::BatchReply r = Ok(sql, std::move(params));
        if (Rows(r).empty() || Rows(r)[0].empty()) return Wire::Value();
        return Rows(r)[0][0];
    }
};

struct ScalarCase {
    const char* what;
    const char* sql;
    Wire::Value expected;
};

TEST_F(SqlStandinEngineFamilies, ExpressionsGiveSqlServersValues) {
    const ScalarCase cases[] = {
        {"+ concatenates strings", "select 'a' + 'b' + 'c'", Text("abc")},
        {"+ adds numbers", "select 2 + 3", Int(5)},
        {"+ on a string column and a literal", "select name + '!' from people where id = 1", Text("Ann!")},
        {"+ with NULL is NULL", "select nick + 'x' from people where id = 2", Wire::Value()},
        {"N'...' literal", "select N'wide'", Text("wide")},
        {"rtrim", "select rtrim(name) from people where id = 2", Text("Bob")},
        {"ltrim", "select ltrim('  x')", Text("x")},
        {"isnull", "select isnull(nick, 'none') from people where id = 2", Text("none")},
        {"datalength of binary", "select datalength(0x0102030405)", Int(5)},
        {"datalength of NULL", "select datalength(photo) from people where id = 1", Wire::Value()},
        {"0x literal is binary", "select 0x0A0B", Blob("\x0a\x0b")},
        {"{ts} escape", "select {ts '2024-05-06 07:08:09'}", Text("2024-05-06 07:08:09.000")},
        {"{d} escape", "select {d '2024-05-06'}", Text("2024-05-06 00:00:00.000")},
        {"{t} escape", "select {t '07:08:09'}", Text("07:08:09")},
        {"convert to int", "select convert(int, '42')", Int(42)},
        {"cast to varchar with length", "select cast('abcdef' as varchar(3))", Text("abc")},
        {"convert datetime style 112", "select convert(varchar(8), {ts '2024-05-06 07:08:09'}, 112)",
         Text("20240506")},
        {"comparison ignores case and trailing blanks", "select count(*) from people where name = 'BOB'", Int(1)},
        {"TOP n", "select count(*) from (select top 2 id from people order by id) x", Int(2)},
        {"@@SERVICENAME", "select @@SERVICENAME", Text("MSSQLSERVER")},
        {"@@SERVERNAME", "select @@SERVERNAME", Text("TESTHOST")},
        {"three-part name with owner", "select count(*) from [audited].dbo.people", Int(3)},
        {"three-part name without owner", "select count(*) from audited..people", Int(3)},
        {"master..", "select count(*) from master..sysdatabases where name = 'audited'", Int(1)},
        {"msdb..", "select count(*) from msdb..backupset", Int(0)},
        {"(NOLOCK) hint", "select count(*) from people (NOLOCK)", Int(3)},
        {"alias(nolock) hint", "select count(*) from people p(nolock) where p.id > 1", Int(2)},
        {"with (nolock) hint", "select count(*) from people with (nolock)", Int(3)},
        {"literal text stays text", "select count(*) from people where name = 'x''; drop table people; --'",
         Int(0)},
        {"getdate has SQL Server's form", "select len(convert(varchar(30), getdate(), 121))", Int(23)},
        {"CURRENT_TIMESTAMP is getdate", "select len(convert(varchar(30), CURRENT_TIMESTAMP, 121))", Int(23)},
        {"CURRENT_TIMESTAMP is today", "select count(*) from people where convert(varchar(10), current_timestamp, 121) = "
         "convert(varchar(10), getdate(), 121)", Int(3)},
        {"subquery and IN", "select count(*) from people where id in (select id from people where id < 3)", Int(2)},
        {"bitwise and on a binary constant", "select 0x41 & 1", Int(1)},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(c.sql);
        Wire::Value v = Scalar(c.sql);
        EXPECT_EQ(v.kind, c.expected.kind);
        if (c.expected.kind == Wire::ValueKind::Int) EXPECT_EQ(v.i, c.expected.i);
        else EXPECT_EQ(v.bytes, c.expected.bytes);
    }
    EXPECT_EQ(Count("select count(*) from people"), 3) << "the injection attempt dropped nothing";
}

TEST_F(SqlStandinEngineFamilies, DatesAreStoredInSqlServersForm) {
    Ok("insert into people (name, born) values ('d1', '2024-01-02')");
    Ok("insert into people (name, born) values ('d2', '20240103 04:05')");
    Ok("update people set born = '2024-01-04 05:06:07.5' where id = 1");
    EXPECT_EQ(Scalar("select born from people where name = 'd1'").bytes, "2024-01-02 00:00:00.000");
    EXPECT_EQ(Scalar("select born from people where name = 'd2'").bytes, "2024-01-03 04:05:00.000");
    EXPECT_EQ(Scalar("select born from people where id = 1").bytes, "2024-01-04 05:06:07.500");
}

TEST_F(SqlStandinEngineFamilies, WorkTableInTempdbWithTimestampAndImageColumns) {
    const std::string table = "##Corvane_Rollback_{0000000a-0000000b-0000000c-0000000d}";
    Ok("USE [audited]");
    Ok("create table [audited]..[" + table +
       "] (RowId timestamp,type char,Rid int,TableId int,filenum smallint,pagenum int,slot smallint,"
       "data image NULL,base image NULL,prev image NULL)");
    Ok("insert into [audited]..[" + table + "] (type, Rid, TableId) values ('I', ?, 5)", {P(Int(7))});
    Ok("update [audited]..[" + table + "] set base=? where Rid = ?", {P(Blob(std::string("\x01\x00\x02", 3))), P(Int(7))});
    Wire::BatchReply r = Ok("select base from [audited]..[" + table + "] (nolock) where Rid = ?", {P(Int(7))});
    ASSERT_EQ(Rows(r).size(), 1u);
    EXPECT_EQ(Rows(r)[0][0].bytes, std::string("\x01\x00\x02", 3));
    EXPECT_EQ(RowSets(r)[0]->columns[0].sqlType, -4);
    // The table is tempdb's whatever database the statement names.
    EXPECT_EQ(Count("select count(*) from tempdb..sysobjects where name = '" + table + "'"), 1);
    Wire::BatchReply d = Ok("delete [audited]..[" + table + "] where Rid = ?", {P(Int(7))});
    EXPECT_EQ(d.results.at(0).rowCount, 1);
    Ok("drop table [audited]..[" + table + "]");
    EXPECT_EQ(Count("select count(*) from tempdb..sysobjects where name = '" + table + "'"), 0);
}

TEST_F(SqlStandinEngineFamilies, VersionTextFollowsTheInstance) {
    Wire::Value v = Scalar("select @@version");
    ASSERT_EQ(v.kind, Wire::ValueKind::Text);
    EXPECT_NE(v.bytes.find("Microsoft SQL Server"), std::string::npos) << v.bytes;
    EXPECT_NE(v.bytes.find("8.00"), std::string::npos) << v.bytes;
}

TEST_F(SqlStandinEngineFamilies, IdentityAndRowVersion) {
    EXPECT_EQ(Scalar("select @@IDENTITY").i, 3);
    Wire::BatchReply r = Ok("insert into people (name) values ('dan') select @@IDENTITY");
    ASSERT_EQ(RowSets(r).size(), 1u);
    EXPECT_EQ(Rows(r)[0][0].i, 4);
    // An identity value is never handed out twice, even after a delete.
    Ok("delete from people where id = 4");
    Ok("insert into people (name) values ('eve')");
    EXPECT_EQ(Scalar("select max(id) from people").i, 5);

    Wire::Value before = Scalar("select ver from people where id = 1");
    ASSERT_EQ(before.kind, Wire::ValueKind::Blob);
    EXPECT_EQ(before.bytes.size(), 8u);
    Wire::Value other = Scalar("select ver from people where id = 2");
    EXPECT_NE(before.bytes, other.bytes);
    Ok("update people set nick = 'annie' where id = 1");
    Wire::Value after = Scalar("select ver from people where id = 1");
    EXPECT_EQ(after.bytes.size(), 8u);
    EXPECT_GT(after.bytes, before.bytes) << "a row version grows with every change";
    EXPECT_EQ(Scalar("select ver from people where id = 2").bytes, other.bytes);

    // An explicit identity value needs IDENTITY_INSERT.
    Wire::BatchReply refused = Exec("insert into people (id, name) values (100, 'x')");
    ASSERT_NE(FirstError(refused), nullptr);
    EXPECT_EQ(FirstError(refused)->native, 544);
    Ok("set identity_insert people on insert into people (id, name) values (100, 'x') "
       "set identity_insert people off");
    Ok("insert into people (name) values ('after')");
    EXPECT_EQ(Scalar("select max(id) from people").i, 101);
}

TEST_F(SqlStandinEngineFamilies, BatchesGiveSeveralResultsInOrder) {
    Wire::BatchReply r = Ok("select 1; select 'two' insert into people (name) values ('f') "
                            "update people set nick = 'z' where id > 1 select count(*) from people");
    ASSERT_EQ(r.results.size(), 5u);
    EXPECT_TRUE(r.results[0].hasRows);
    EXPECT_EQ(r.results[1].rows[0][0].bytes, "two");
    EXPECT_FALSE(r.results[2].hasRows);
    EXPECT_EQ(r.results[2].rowCount, 1);
    EXPECT_EQ(r.results[3].rowCount, 3);
    EXPECT_EQ(r.results[4].rows[0][0].i, 4);

    Wire::BatchReply quiet = Ok("set nocount on insert into people (name) values ('g') select @@ROWCOUNT");
    ASSERT_EQ(quiet.results.size(), 1u) << "SET NOCOUNT ON drops the counts";
    EXPECT_EQ(quiet.results[0].rows[0][0].i, 1);
}

TEST_F(SqlStandinEngineFamilies, UseInsideABatchAndWithoutABlank) {
    Wire::BatchReply r = Ok("use[master] select db_name() use [audited] select count(*) from people");
    auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]->rows[0][0].bytes, "master");
    EXPECT_EQ(sets[1]->rows[0][0].i, 3);
    EXPECT_EQ(r.database, "audited");
    int infos = 0;
    for (const Wire::Diag& d : r.diags) infos += d.native == 5701 && d.severity == 10 && d.sqlState == "01000";
    EXPECT_EQ(infos, 2);
}

TEST_F(SqlStandinEngineFamilies, CreateDatabaseAndDropTable) {
    Ok("create database second_db");
    Ok("use second_db create table t (a int)");
    EXPECT_EQ(Count("select count(*) from sysobjects where name = 't'"), 1);
    Ok("drop table t");
    EXPECT_EQ(Count("select count(*) from sysobjects where name = 't'"), 0);
    Wire::BatchReply again = Exec("create database SECOND_DB");
    ASSERT_NE(FirstError(again), nullptr);
    EXPECT_EQ(FirstError(again)->native, 1801);
}

TEST_F(SqlStandinEngineFamilies, GlobalTemporaryTablesAreShared) {
    auto other = NewSession("audited", 52);
    {
        auto owner = NewSession("master", 53);
        Ok("create table ##shared (k int, v varchar(10))", {}, owner.get());
        Ok("insert into ##shared values (1, 'one')", {}, owner.get());
        EXPECT_EQ(Count("select count(*) from ##shared", other.get()), 1);
        EXPECT_EQ(Count("select count(*) from tempdb..##shared", other.get()), 1);
    }
    // Gone with the session that made it.
    Wire::BatchReply r = Exec("select count(*) from ##shared", {}, other.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 208);
    // A #table is the connection's own.
    Ok("create table #mine (a int) insert into #mine values (7)");
    EXPECT_EQ(Count("select count(*) from #mine"), 1);
    EXPECT_EQ(FirstError(Exec("select * from #mine", {}, other.get()))->native, 208);
}

TEST_F(SqlStandinEngineFamilies, QuotedNamesStayNames) {
    Ok("create table [odd \"name] ([col]]x] int, \"two words\" varchar(5))");
    Ok("insert into [odd \"name] values (1, 'a')");
    EXPECT_EQ(Count("select [col]]x] from \"odd \"\"name\" where [two words] = 'A'"), 1);
    Wire::BatchReply r = Ok("select * from [odd \"name]");
    ASSERT_EQ(RowSets(r).size(), 1u);
    EXPECT_EQ(RowSets(r)[0]->columns[0].name, "col]x");
    EXPECT_EQ(RowSets(r)[0]->columns[1].name, "two words");
}

TEST_F(SqlStandinEngineFamilies, StarLeavesOutThePasswordHash) {
    Wire::BatchReply r = Ok("select * from master..syslogins");
    ASSERT_EQ(RowSets(r).size(), 1u);
    for (const Wire::Column& c : RowSets(r)[0]->columns) EXPECT_NE(c.name, "password");
    EXPECT_FALSE(RowSets(r)[0]->rows.empty());
}

TEST_F(SqlStandinEngineFamilies, ProcedureCallWithReturnValueThenItsRow) {
    Wire::Param ret = P(Int(-1));
    ret.output = true;
    Wire::BatchReply r = Ok("{? = call master..xp_msver(?)}", {ret, P(Text("ProductVersion"))});
    EXPECT_TRUE(r.hasReturnValue);
    EXPECT_EQ(r.returnValue.kind, Wire::ValueKind::Int);
    EXPECT_EQ(r.returnValue.i, 0);
    ASSERT_TRUE(r.outputs.count(1));
    EXPECT_EQ(r.outputs.at(1).i, 0);
    ASSERT_EQ(RowSets(r).size(), 1u);
    EXPECT_EQ(RowSets(r)[0]->rows.at(0).at(1).bytes, "ProductVersion");
}

TEST_F(SqlStandinEngineFamilies, ParametersOfEachType) {
    Ok("create table typed (i int NULL, b bigint NULL, f float NULL, s varchar(100) NULL, "
       "w nvarchar(50) NULL, d datetime NULL, bin varbinary(16) NULL)");
    std::string tricky = "it's ' ; drop table typed --";
    Ok("insert into typed values (?, ?, ?, ?, ?, ?, ?)",
       {P(Int(-7)), P(Int(int64_t(1) << 40)), P(Real(2.5)), P(Text(tricky)), P(Text("\xC3\xA9t\xC3\xA9")),
        P(Text("2024-01-02 03:04:05.678")), P(Blob(std::string("\x00\x01\xff", 3)))});
    Ok("insert into typed (i) values (?)", {P(Wire::Value())});
    Wire::BatchReply r = Ok("select i, b, f, s, w, d, bin from typed where i = ? and s = ?", {P(Int(-7)), P(Text(tricky))});
    ASSERT_EQ(Rows(r).size(), 1u);
    const auto& row = Rows(r)[0];
    EXPECT_EQ(row[0].i, -7);
    EXPECT_EQ(row[1].i, int64_t(1) << 40);
    EXPECT_DOUBLE_EQ(row[2].r, 2.5);
    EXPECT_EQ(row[3].bytes, tricky);
    EXPECT_EQ(row[4].bytes, "\xC3\xA9t\xC3\xA9");
    // Stored to the nearest 1/300 second, as SQL Server stores a datetime.
    EXPECT_EQ(row[5].bytes, "2024-01-02 03:04:05.677");
    EXPECT_EQ(row[6].bytes, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(Count("select count(*) from typed where i is null"), 1);
    const auto& cols = RowSets(r)[0]->columns;
    EXPECT_EQ(cols[0].sqlType, 4);
    EXPECT_EQ(cols[1].sqlType, -5);
    EXPECT_EQ(cols[2].sqlType, 6);
    EXPECT_EQ(cols[3].sqlType, 12);
    EXPECT_EQ(cols[4].sqlType, -9);
    EXPECT_EQ(cols[5].sqlType, 93);
    EXPECT_EQ(cols[6].sqlType, -3);
    // Too few parameters for the markers is refused before anything runs.
    Wire::BatchReply few = Exec("insert into typed (i, s) values (?, ?)", {P(Int(1))});
    EXPECT_TRUE(few.failed);
    EXPECT_EQ(Count("select count(*) from typed"), 2);
}

TEST_F(SqlStandinEngineFamilies, DescribeBeforeExecuteRunsNothing) {
    Wire::PrepareRequest req;
    req.sql = "select id, name, ver, name + 'x' as tagged from people where id = ?";
    Wire::DescribeReply d = m_session->Describe(req);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.paramCount, 1u);
    ASSERT_EQ(d.columns.size(), 4u);
    EXPECT_TRUE(d.columns[0].autoIncrement);
    EXPECT_FALSE(d.columns[0].nullable);
    EXPECT_EQ(d.columns[1].typeName, "varchar");
    EXPECT_EQ(d.columns[1].size, 40u);
    EXPECT_EQ(d.columns[2].typeName, "timestamp");
    EXPECT_EQ(d.columns[2].sqlType, -2);
    EXPECT_EQ(d.columns[3].name, "tagged");

    req.sql = "insert into people (name) values ('never')";
    d = m_session->Describe(req);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.columns.empty());
    EXPECT_EQ(Count("select count(*) from people where name = 'never'"), 0);

    req.sql = "select * from nosuch";
    d = m_session->Describe(req);
    EXPECT_FALSE(d.ok);
    ASSERT_FALSE(d.diags.empty());
    EXPECT_EQ(d.diags[0].native, 208);
}

TEST_F(SqlStandinEngineFamilies, CatalogFunctions) {
    Wire::CatalogRequest tables;
    tables.function = "tables";
    tables.args = {"", "", "people", "'TABLE'"};
    tables.argNull = {true, true, false, false};
    Wire::BatchReply t = m_session->Catalog(tables);
    ASSERT_EQ(RowSets(t).size(), 1u);
    ASSERT_EQ(Rows(t).size(), 1u);
    EXPECT_EQ(Rows(t)[0][0].bytes, "audited");
    EXPECT_EQ(Rows(t)[0][1].bytes, "dbo");
    EXPECT_EQ(Rows(t)[0][2].bytes, "people");
    EXPECT_EQ(Rows(t)[0][3].bytes, "TABLE");
    EXPECT_EQ(RowSets(t)[0]->columns[4].name, "REMARKS");

    tables.args = {"", "", "sys%", "'SYSTEM TABLE'"};
    t = m_session->Catalog(tables);
    EXPECT_GE(Rows(t).size(), 7u);

    Wire::CatalogRequest columns;
    columns.function = "columns";
    columns.args = {"audited", "dbo", "people", "%"};
    columns.argNull = {false, false, false, false};
    Wire::BatchReply c = m_session->Catalog(columns);
    ASSERT_EQ(Rows(c).size(), 6u);
    EXPECT_EQ(Rows(c)[0][3].bytes, "id");
    EXPECT_EQ(Rows(c)[0][4].i, 4);
    EXPECT_EQ(Rows(c)[0][5].bytes, "int identity");
    EXPECT_EQ(Rows(c)[1][3].bytes, "name");
    EXPECT_EQ(Rows(c)[1][6].i, 40);
    EXPECT_EQ(Rows(c)[1][10].i, 0);
    EXPECT_EQ(Rows(c)[2][4].i, -9);
    EXPECT_EQ(Rows(c)[3][4].i, 93);
    EXPECT_EQ(Rows(c)[5][16].i, 6);

    // Another database through the catalog argument.
    columns.args = {"master", "dbo", "sysdatabases", "name"};
    c = m_session->Catalog(columns);
    ASSERT_EQ(Rows(c).size(), 1u);
    EXPECT_EQ(Rows(c)[0][0].bytes, "master");
    EXPECT_EQ(Rows(c)[0][4].i, -9);
    EXPECT_EQ(Rows(c)[0][16].i, 1);
    columns.args = {"master", "dbo", "syslogins", "password"};
    EXPECT_TRUE(Rows(m_session->Catalog(columns)).empty()) << "the hidden hash column is not listed";

    Wire::CatalogRequest keys;
    keys.function = "primarykeys";
    keys.args = {"", "", "people"};
    keys.argNull = {true, true, false};
    Wire::BatchReply k = m_session->Catalog(keys);
    ASSERT_EQ(Rows(k).size(), 1u);
    EXPECT_EQ(Rows(k)[0][3].bytes, "id");
    EXPECT_EQ(Rows(k)[0][4].i, 1);

    Wire::CatalogRequest types;
    types.function = "typeinfo";
    types.args = {"12"};
    types.argNull = {false};
    Wire::BatchReply ty = m_session->Catalog(types);
    ASSERT_FALSE(Rows(ty).empty());
    EXPECT_EQ(Rows(ty)[0][0].bytes, "varchar");
    EXPECT_EQ(RowSets(ty)[0]->columns.size(), 19u);
    types.args = {"0"};
    EXPECT_GT(Rows(m_session->Catalog(types)).size(), 20u);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
