// The statements the system sends, as its modules write them (printf
// formats filled with this test's names), run against a fresh instance.
#include <functional>

#include "EngineFixture.h"
#include "SqlTextFill.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

using SqlStandin::Testing::Fill;

// Columns of a fixed-width char type come back padded with blanks, so the checks strip them before
// comparing: "U " becomes "U". Leading and inner blanks stay. The empty test comes before back(),
// which has no defined result on an empty string, so a value that is empty or all blanks yields an
// empty string.
std::string Trimmed(const Wire::Value& v) {
    std::string s = v.bytes;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// GoogleTest builds a new fixture object for each test, so every test starts from the two tables
// and four event rows made here and may change them freely. What a test leaves behind in these
// tables is not seen by the next one.
class SqlStandinEngineSystemTexts : public EngineTest {
protected:
    void SetUp() override {
        // GoogleTest calls just the overriding SetUp, so the base one has to be called by hand,
        // and first: the statements below already need the session.
        EngineTest::SetUp();
        // The tables are created by bare name, so the current database decides where they land.
        // The tests later look for them as [audited]..name, which would fail if this line came
        // after the creates.
        Ok("use [audited]");
        // seqnum is an identity starting at 1, so the four inserts below get 1 to 4 in the order
        // they are sent. The profiler queries sort by it, which makes the insert order part of the
        // test data.
        Ok("create table twAuditCollectEventData (seqnum int identity(1,1), eventtime datetime NULL, "
           "alerttypeid int NOT NULL, spid int NULL, starttime datetime NULL, endtime datetime NULL, "
           "ntusername nvarchar(128) NULL, ntdomainname nvarchar(128) NULL, clienthostname nvarchar(128) NULL, "
           "applicationname nvarchar(128) NULL, sqlsecurityloginname nvarchar(128) NULL)");
        // The values are picked for the queries that follow. Spid 55 has two login rows of type
        // 1001 and one row of type 1201 with both a start and an end time; the login rows have no
        // end time. The last row has neither host nor application, which gives the IS NOT NULL
        // filters and the NULL key probe something to work on. Changing a row shifts the expected
        // counts in several cases.
        const char* rows[] = {
            // login and logout of spid 55, a login of spid 60 without logout, a later login of spid 55
            "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, "
            "ntdomainname, clienthostname, applicationname, sqlsecurityloginname) values ('2024-01-02 10:00:00.000', "
            "1001, 55, '2024-01-02 10:00:00.000', NULL, 'alice', 'CORP', 'WS1', 'App A', 'alice_sql')",
            "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, "
            "ntdomainname, clienthostname, applicationname, sqlsecurityloginname) values ('2024-01-02 11:00:00.000', "
            "1201, 55, '2024-01-02 10:00:00.000', '2024-01-02 11:00:00.000', 'alice', 'CORP', 'WS1', 'App A', "
            "'alice_sql')",
            "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, "
            "ntdomainname, clienthostname, applicationname, sqlsecurityloginname) values ('2024-01-02 12:00:00.000', "
            "1001, 60, '2024-01-02 12:00:00.000', NULL, 'SYSTEM', 'NT AUTHORITY', 'ws2', 'Backup', "
            "'NT AUTHORITY\\SYSTEM')",
            "insert into twAuditCollectEventData (eventtime, alerttypeid, spid, starttime, endtime, ntusername, "
            "ntdomainname, clienthostname, applicationname, sqlsecurityloginname) values ('2024-01-02 13:00:00.000', "
            "1001, 55, '2024-01-02 13:00:00.000', NULL, 'bob', 'CORP', NULL, NULL, 'bob_sql')",
        };
        // The inserts run one by one in array order, which fixes seqnum: the 10:00 login gets 1,
        // the logout 2, the SYSTEM login 3 and bob's login 4.
        for (const char* r : rows) Ok(r);
        // The clustered key spans two columns, so the index has indid 1 and sysindexkeys holds two
        // rows for it. The three column types are those that the column list and describe checks
        // expect.
        Ok("create table AuditedTable (id int NOT NULL, name varchar(30) NULL, flag bit NOT NULL, "
           "CONSTRAINT PK_AuditedTable PRIMARY KEY CLUSTERED (id, name))");
        // The id is assigned by the engine and cannot be written into the tests as a constant. It
        // is kept as text because the arguments that fill a format are strings; checks that
        // compare it with a returned number turn the number into text first.
        m_tableId = std::to_string(Count("select object_id('AuditedTable')"));
    }
    std::string m_tableId;
};

// One statement with all that is needed to run and judge it. The text is built in two stages: args
// replace the printf conversions, while the question marks stay in the text and are bound from
// params at execution. A format may use both, such as "spid = ? AND alerttypeid=%d".
struct SystemTextCase {
    // Shown by SCOPED_TRACE with every failure of the case, since all cases of a table share one
    // test.
    const char* what;
    std::string format;
    // A function and not a plain list, so the values are produced when the case is run. A lambda
    // can therefore read fixture members such as m_tableId.
    std::function<std::vector<std::string>()> args;
    // One entry for each question mark, in the order of the marks in the text. A value used in two
    // places is listed twice, as the time in the session query is.
    std::vector<Wire::Param> params;
    // Gets the reply whether the statement worked or not, so a case can demand an error as well as
    // a result. An ASSERT that fails in here leaves just this function, and the loop goes on with
    // the next case.
    std::function<void(const Wire::BatchReply&)> check;
};

// The cases are data: the table is built first, then the msdb rows are added, then one loop fills,
// runs and checks each statement on the fixture's session. The loop puts the session back into
// audited before a case, so a case may switch the database without harm to those after it.
TEST_F(SqlStandinEngineSystemTexts, RunAsTheyStand) {
    auto none = [] { return std::vector<std::string>{}; };
    // Gives the rows of one result set by reference. If the reply has no such set it returns a
    // shared empty list, so a size check fails with a message in place of an index running off the
    // end. It cannot tell a set without rows from no set at all; cases that care look at RowSets
    // themselves. The reference is good for as long as the reply lives.
    auto rows = [](const Wire::BatchReply& r, size_t set = 0) -> const std::vector<std::vector<Wire::Value>>& {
        static const std::vector<std::vector<Wire::Value>> empty;
        auto sets = RowSets(r);
        return set < sets.size() ? sets[set]->rows : empty;
    };
    // Uses EXPECT, so a failed statement is reported with its description and the rest of the
    // check still runs. Checks that index into rows afterwards therefore need their own ASSERT on
    // the size.
    auto noError = [](const Wire::BatchReply& r) {
        EXPECT_FALSE(r.failed) << Describe(r);
        EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
    };
    // Lies inside the 10:00 to 11:00 session of spid 55, so it meets both starttime <= ? and
    // endtime >= ?.
    const std::string ts = "2024-01-02 10:30:00.000";
    std::vector<SystemTextCase> cases = {
        {"bulk copy set-up: USE", "USE [%ls]", [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             // The reply itself carries the database that is current after the batch, so no second
             // query is needed.
             EXPECT_EQ(r.database, "audited");
             ASSERT_FALSE(r.diags.empty());
             // SetUp has already moved the session to audited, so the message is due even when USE
             // names the current database. It sits in the same list as errors do, yet noError
             // passes: an informational message must not count as an error.
             EXPECT_EQ(r.diags[0].native, 5701);
             EXPECT_EQ(r.diags[0].message, "Changed database context to 'audited'.");
         }},
        {"DB: the connection's spid", "select @@SPID", none, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].kind, Wire::ValueKind::Int);
             // The number belongs to the fixture's session. The SQL Server 7.0 test opens its
             // second session under 52 to keep the two apart.
             EXPECT_EQ(rows(r)[0][0].i, 51);
         }},
        {"log attach: a procedure the stand-in does not host yet",
         "{? = call master..%s ('%s', '%s', 0x%s, 0x%s, %d, %d)}",
         [] { return std::vector<std::string>{"xp_CvServer_LogAttach", "audited", "TESTHOST", "0a1b2c3d4e5f6071",
                                              "8899aabbccddeeff", "0", "1"}; },
         {P(Int(0))},
         [&](const Wire::BatchReply& r) {
             // The text is an ODBC call escape, whose leading question mark is the procedure's
             // return value and takes the one parameter. The error has to quote the procedure as
             // the caller wrote it, with the database prefix and both dots but without the
             // arguments.
             const Wire::Diag* e = FirstError(r);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->native, 2812);
             EXPECT_EQ(e->message, "Could not find stored procedure 'master..xp_CvServer_LogAttach'.");
         }},
        {"attach: checkpoint in the database", "use [%s]; checkpoint",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // Two statements in one batch: the database change has to outlast the batch, and
             // CHECKPOINT must not add a row set of its own.
             noError(r);
             EXPECT_EQ(r.database, "audited");
             EXPECT_TRUE(RowSets(r).empty());
         }},
        {"virtual log: the log files",
         "select fileid, filename from [%s]..sysfiles where (status & 0x40) <> 0 order by fileid",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // The status mask leaves the log file out of a database that also has a data file, so
             // exactly one row with file id 2 is due. The name is trimmed and searched for its
             // last part, which keeps the check free of the directory the instance was created in.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].i, 2);
             std::string file = Trimmed(rows(r)[0][1]);
             EXPECT_NE(file.find("audited_log.LDF"), std::string::npos) << file;
         }},
        {"profiler: the event table's id", "select object_id('%s')",
         [] { return std::vector<std::string>{"twAuditCollectEventData"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].kind, Wire::ValueKind::Int);
             // Two ways to the same id are compared, the function and the catalog row, because the
             // number itself depends on the instance.
             EXPECT_EQ(rows(r)[0][0].i,
                       Count("select id from sysobjects where name = 'twAuditCollectEventData'"));
         }},
        {"profiler: the session covering a time",
         "select  ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, "
         "endtime from %s where SPID = ? AND starttime <= ? and endtime >= ? AND alerttypeid=%d",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1201"}; },
         {P(Int(55)), P(Text(ts)), P(Text(ts))},
         [&](const Wire::BatchReply& r) {
             // Both times are bound to the same value, 10:30. Of the rows of spid 55, only the
             // 1201 row passes: it runs from 10:00 to 11:00, while the two 1001 rows fail on the
             // type and have no end time to compare.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "alice");
             // Index 6 is endtime, the last of the seven columns selected. Datetimes arrive as
             // text with three digits of milliseconds.
             EXPECT_EQ(rows(r)[0][6].bytes, "2024-01-02 11:00:00.000");
         }},
        {"profiler: the latest login before a time",
         "SELECT  top 1 ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, "
         "endtime FROM %s WHERE spid = ? AND starttime <= ? AND alerttypeid=%d ORDER BY seqnum DESC",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1001"}; },
         {P(Int(55)), P(Text("2024-01-02 14:00:00.000"))},
         [&](const Wire::BatchReply& r) {
             // Spid 55 has two logins before 14:00, with seqnum 1 and 4. Sorting by seqnum
             // downwards before TOP 1 is applied picks 4, bob's; cutting to one row before the
             // sort could give alice.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "bob");
             // A login row has no end time, and the NULL has to arrive as the Null kind, not as an
             // empty string.
             EXPECT_EQ(rows(r)[0][6].kind, Wire::ValueKind::Null);
         }},
        {"profiler: trace stops after a session's start",
         "SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND (alerttypeid=%d OR alerttypeid=%d OR "
         "alerttypeid=%d)ORDER BY seqnum ASC",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1702", "1703", "1704"}; },
         {P(Text("2024-01-01 00:00:00.000")), P(Int(55))},
         [&](const Wire::BatchReply& r) {
             // No event of these three types exists. The result set must be there all the same,
             // with its columns and no rows, so RowSets is counted as well: rows() alone would
             // also be empty if no set came back. The text also has no blank between the closing
             // bracket and ORDER BY.
             noError(r);
             ASSERT_EQ(RowSets(r).size(), 1u);
             EXPECT_TRUE(rows(r).empty());
         }},
        {"profiler: a later login of the spid",
         "SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND alerttypeid=%d ORDER BY seqnum ASC",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1001"}; },
         {P(Text("2024-01-02 10:00:00.000")), P(Int(55))},
         [&](const Wire::BatchReply& r) {
             // The bound time equals alice's login to the millisecond, and the strict comparison
             // has to leave that row out. The 11:00 row falls to the type filter, so 13:00 is the
             // one left.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "2024-01-02 13:00:00.000");
         }},
        {"capture state: the other product's procedure", "exec master..xp_TwServer_SetCaptureState", none, {},
         [&](const Wire::BatchReply& r) {
             // The same error as for the call escape, reached through EXEC, this time with its
             // SQLSTATE.
             const Wire::Diag* e = FirstError(r);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->native, 2812);
             EXPECT_EQ(e->sqlState, "42000");
         }},
        {"log summary: backups newest first",
         "select backup_finish_date from msdb..backupset where database_name = '%s' and type = '%s' order by "
         "backup_finish_date desc",
         [] { return std::vector<std::string>{"audited", "L"}; }, {},
         [&](const Wire::BatchReply& r) {
             // The msdb rows are inserted below with the February backup ahead of the March one,
             // so the expected order has to come from the sort. The April row is the newest but
             // has type D and must not show up.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "2024-03-01 08:00:00.000");
             EXPECT_EQ(rows(r)[1][0].bytes, "2024-02-01 08:00:00.000");
         }},
        {"scripts: USE", "use [%s]", [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             EXPECT_EQ(r.database, "audited");
         }},
        {"columns, SQL Server 7.0",
         "select name, colid, length, xoffset, xprec, xscale, xtype, bitpos, colstat from [%s]..syscolumns(nolock) "
         "where id = %d AND iscomputed = 0 order by colid",
         [&] { return std::vector<std::string>{"audited", m_tableId}; }, {},
         [&](const Wire::BatchReply& r) {
             // AuditedTable has three columns, and colid follows their order in the CREATE TABLE.
             // For the varchar(30) column, length is the declared 30.
             noError(r);
             ASSERT_EQ(rows(r).size(), 3u);
             EXPECT_EQ(rows(r)[0][0].bytes, "id");
             EXPECT_EQ(rows(r)[1][0].bytes, "name");
             EXPECT_EQ(rows(r)[2][0].bytes, "flag");
             EXPECT_EQ(rows(r)[0][1].i, 1);
             EXPECT_EQ(rows(r)[0][6].i, 56);   // int
             EXPECT_EQ(rows(r)[1][6].i, 167);  // varchar
             EXPECT_EQ(rows(r)[1][2].i, 30);
         }},
        {"columns, SQL Server 2000",
         "select name, colid, length, xoffset, xprec, xscale, xtype, bitpos, colstat, collation from "
         "[%s]..syscolumns(nolock) where id = %d AND iscomputed = 0 order by colid",
         [&] { return std::vector<std::string>{"audited", m_tableId}; }, {},
         [&](const Wire::BatchReply& r) {
             // The same query with one more column. The case looks at the shape of the result, ten
             // columns with collation last, and not at the collation value.
             noError(r);
             ASSERT_EQ(rows(r).size(), 3u);
             EXPECT_EQ(RowSets(r)[0]->columns.size(), 10u);
             EXPECT_EQ(RowSets(r)[0]->columns[9].name, "collation");
         }},
        {"clustered index status", "select status from [%s]..sysindexes(nolock) where id = %d and indid = 1",
         [&] { return std::vector<std::string>{"audited", m_tableId}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             // The two bits are tested one at a time, so other bits in the status may be set or
             // clear without failing the case.
             EXPECT_NE(rows(r)[0][0].i & 0x800, 0);
             EXPECT_NE(rows(r)[0][0].i & 0x10, 0);
         }},
        {"clustered key columns", "select colid, keyno from [%s]..sysindexkeys(nolock) where id = %d and indid = 1",
         [&] { return std::vector<std::string>{"audited", m_tableId}; }, {},
         [&](const Wire::BatchReply& r) {
             // One row for each column of the key (id, name): column 1 at key place 1, column 2 at
             // place 2. The text has no ORDER BY, so the check also holds the engine to returning
             // them in key order.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].i, 1);
             EXPECT_EQ(rows(r)[0][1].i, 1);
             EXPECT_EQ(rows(r)[1][0].i, 2);
             EXPECT_EQ(rows(r)[1][1].i, 2);
         }},
        {"dictionary: one object", "select uid,name,type from [%s]..sysobjects(nolock) where id = %d",
         [&] { return std::vector<std::string>{"audited", m_tableId}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].i, 1);
             EXPECT_EQ(rows(r)[0][1].bytes, "AuditedTable");
             // type is a two-character column, so a user table reads "U " until it is trimmed.
             EXPECT_EQ(Trimmed(rows(r)[0][2]), "U");
         }},
        {"dictionary: object by name", "select id, type from [%s]..sysobjects(nolock) where id = object_id(?)",
         [] { return std::vector<std::string>{"audited"}; }, {P(Text("dbo.AuditedTable"))},
         [&](const Wire::BatchReply& r) {
             // The question mark stands inside a function call, and the bound name carries its
             // owner. The result must be the same object that SetUp found by its bare name.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(std::to_string(rows(r)[0][0].i), m_tableId);
         }},
        {"database list", "select name from master..sysdatabases(nolock)", none, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             // The query gives no order, and the instance may hold other databases, so the names
             // are collected and each wanted one is searched for.
             std::vector<std::string> names;
             for (const auto& row : rows(r)) names.push_back(row[0].bytes);
             for (const char* want : {"master", "msdb", "tempdb", "model", "audited"})
                 EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
         }},
        {"dictionary: tables with their owners",
         "select u.name + '.' + o.name, o.id, o.type from [%s]..sysobjects o(nolock), sysusers u(nolock) where "
         "o.uid = u.uid AND (o.type = 'S' or o.type = 'U')",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // An old-style join with the lock hints placed after the aliases. sysusers has no
             // database prefix and is looked up in the current database, which is why the loop
             // must have put the session into audited.
             noError(r);
             bool user = false, system = false;
             for (const auto& row : rows(r)) {
                 user = user || row[0].bytes == "dbo.AuditedTable";
                 // The system tables are themselves listed in sysobjects with type S, so the
                 // second half of the type filter is covered by sysobjects finding its own row.
                 system = system || row[0].bytes == "dbo.sysobjects";
             }
             EXPECT_TRUE(user);
             EXPECT_TRUE(system);
             // A computed column without an alias has an empty name.
             EXPECT_EQ(RowSets(r)[0]->columns[0].name, "");
         }},
        {"dictionary: indexes", "select id, indid, name from [%s]..sysindexes(nolock) where indid < 255",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             bool pk = false;
             // Index names and index ids repeat from table to table, so one row has to match on
             // table id, index id and name together.
             for (const auto& row : rows(r))
                 pk = pk || (std::to_string(row[0].i) == m_tableId && row[1].i == 1 && row[2].bytes == "PK_AuditedTable");
             EXPECT_TRUE(pk);
         }},
        {"dictionary: users", "select uid, name, isntgroup, issqlrole, isapprole from [%s]..sysusers(nolock)",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             bool dbo = false;
             for (const auto& row : rows(r)) dbo = dbo || (row[0].i == 1 && row[1].bytes == "dbo");
             EXPECT_TRUE(dbo);
         }},
        {"dictionary: logins", "select sid, name from master..syslogins(nolock)", none, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             bool sa = false;
             for (const auto& row : rows(r)) sa = sa || row[1].bytes == "sa";
             EXPECT_TRUE(sa);
         }},
        {"filter lists: NT users",
         "SELECT DISTINCT ntusername FROM [%s]..twAuditCollectEventData (nolock) WHERE ntusername IS NOT NULL AND "
         "NOT ntusername='SYSTEM' ORDER BY ntusername ASC",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // Alice has a login and a logout row, which DISTINCT folds into one. SYSTEM is
             // excluded by name, which leaves alice and bob.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "alice");
             EXPECT_EQ(rows(r)[1][0].bytes, "bob");
         }},
        {"filter lists: SQL logins",
         "SELECT DISTINCT sqlsecurityloginname FROM [%s]..twAuditCollectEventData (nolock) WHERE "
         "sqlsecurityloginname IS NOT NULL AND NOT sqlsecurityloginname='NT AUTHORITY\\SYSTEM' ORDER BY "
         "sqlsecurityloginname ASC",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // The doubled backslash is C++ escaping, in this text and in SetUp's insert alike;
             // the server sees one in both, so the SYSTEM login is filtered out. Alice's two rows
             // fold into one and bob_sql is the other.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "alice_sql");
         }},
        {"filter lists: applications",
         "SELECT DISTINCT applicationname FROM [%s]..twAuditCollectEventData (nolock) WHERE applicationname IS NOT "
         "NULL ORDER BY applicationname ASC",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // "App A" stands in two rows and counts once. Bob's row has NULL here and drops out,
             // so two names remain from four rows.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "App A");
             EXPECT_EQ(rows(r)[1][0].bytes, "Backup");
         }},
        {"filter lists: hosts, in the server's case-blind order",
         "SELECT DISTINCT clienthostname FROM [%s]..twAuditCollectEventData (nolock) WHERE clienthostname IS NOT "
         "NULL ORDER BY clienthostname ASC",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // The two names differ in the digit as well as in case, so they stay separate values
             // when case is ignored. Bob's NULL host is filtered out.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "WS1");
             EXPECT_EQ(rows(r)[1][0].bytes, "ws2");
         }},
        {"space used: tempdb first", "use [tempdb]", none, {},
         [&](const Wire::BatchReply& r) {
             // This leaves the session in tempdb. The next case names AuditedTable without a
             // database and works because the loop switches back first.
             noError(r);
             EXPECT_EQ(r.database, "tempdb");
         }},
        {"space used of a table", "exec sp_spaceused '%ls'",
         [] { return std::vector<std::string>{"AuditedTable"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(Trimmed(rows(r)[0][0]), "AuditedTable");
         }},
        {"version probe", "master..xp_msver ProductVersion", none, {},
         [&](const Wire::BatchReply& r) {
             // The procedure name opens the batch without EXEC, which T-SQL accepts for the first
             // statement. The number of columns is asserted before the fourth one is read, and its
             // first character is the major version, 8 for the fixture's default instance.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             ASSERT_GE(rows(r)[0].size(), 4u);
             EXPECT_EQ(rows(r)[0][3].bytes.substr(0, 1), "8");
         }},
        {"database options: bare procedure name first in the batch", "sp_dboption '%s', 'trunc. log on chkpt.'",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             // With a database and an option but no new value, the procedure reports the setting:
             // one row with the option's name and its state. Either state is accepted, since the
             // case is about the call form and the shape of the answer.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             ASSERT_EQ(rows(r)[0].size(), 2u);
             std::string v = Trimmed(rows(r)[0][1]);
             EXPECT_TRUE(v == "on" || v == "off") << v;
         }},
    };
    // These rows serve the log summary case. Adding them after the table above is fine, as
    // building the table stores the cases without running any. Two log backups and one of another
    // type let that case check the filter and the sort together.
    Ok("insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
       "backup_finish_date) values (1, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 1, 'audited', 'L', "
       "'2024-02-01 08:00:00.000')");
    Ok("insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
       "backup_finish_date) values (2, '6F9619FF-8B86-D011-B42D-00C04FC964FE', 2, 'audited', 'L', "
       "'2024-03-01 08:00:00.000')");
    Ok("insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
       "backup_finish_date) values (3, '6F9619FF-8B86-D011-B42D-00C04FC964FD', 3, 'audited', 'D', "
       "'2024-04-01 08:00:00.000')");
    // Cases run in table order on one session. Both trace messages stay in force until the end of
    // the round, so a failure names the case and shows the statement as it was sent.
    for (const SystemTextCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Some cases leave the session in another database, and several texts use bare table
        // names. The switch is made only when needed.
        if (m_session->CurrentDatabase() != "audited") Ok("use [audited]");
        std::string sql = Fill(c.format, c.args());
        SCOPED_TRACE(sql);
        // Exec hands over the reply even if the statement failed, since some cases expect an
        // error. The reply is a temporary that lives until check returns, so the references and
        // pointers a check takes into it must not be kept beyond that.
        c.check(Exec(sql, c.params));
    }
}

// Runs the version probe against the same instance directory configured as version 7, through a
// session of its own; the fixture's session is not used here.
TEST_F(SqlStandinEngineSystemTexts, VersionProbeOfSqlServer7) {
    Catalog::InstanceConfig seven = m_config;
    seven.version = 7;
    std::string err;
    // The version goes both into the stored configuration and into the session below, so the two
    // agree. A failed save stops the test with its error text, as the checks after it would mean
    // nothing.
    ASSERT_TRUE(Catalog::SaveInstanceConfig(m_dir, seven, err)) << err;
    Session s(m_dir, seven, 52, "sa", "master");
    // The last argument directs the statement to the new session; leaving it out would question
    // the fixture's session, which was set up with the other version.
    Wire::BatchReply r = Ok("master..xp_msver ProductVersion", {}, &s);
    ASSERT_EQ(RowSets(r).size(), 1u);
    // at() throws on a missing row or column, which fails the test in place of reading past the
    // end. The fourth column starts with the major version.
    EXPECT_EQ(RowSets(r)[0]->rows.at(0).at(3).bytes.substr(0, 1), "7");
    Wire::BatchReply v = Ok("select @@version", {}, &s);
    EXPECT_NE(RowSets(v)[0]->rows.at(0).at(0).bytes.find("7.00"), std::string::npos);
}

// Describing has to give parameters and columns without executing the statement. The text has a
// bare question mark as its whole condition, and the caller wants just the column layout of the
// table from it.
TEST_F(SqlStandinEngineSystemTexts, BulkCopyColumnMapIsDescribedWithoutRunning) {
    Wire::PrepareRequest req;
    req.sql = Fill("SELECT * FROM [%ls] WHERE ?", {"AuditedTable"});
    Wire::DescribeReply d = m_session->Describe(req);
    // The first message is read only if there is one, so a refusal without messages still gives a
    // plain failure.
    ASSERT_TRUE(d.ok) << (d.diags.empty() ? "" : d.diags[0].message);
    EXPECT_EQ(d.paramCount, 1u);
    ASSERT_EQ(d.columns.size(), 3u);
    EXPECT_EQ(d.columns[0].name, "id");
    // The type numbers are ODBC's SQL type codes, as they follow from the declared columns: int
    // gives 4, varchar gives 12 and bit gives -7. Size and nullability come from the declaration
    // too, 30 for varchar(30) and not nullable for id.
    EXPECT_EQ(d.columns[0].sqlType, 4);
    EXPECT_FALSE(d.columns[0].nullable);
    EXPECT_EQ(d.columns[1].name, "name");
    EXPECT_EQ(d.columns[1].sqlType, 12);
    EXPECT_EQ(d.columns[1].size, 30u);
    EXPECT_EQ(d.columns[2].sqlType, -7);
}

// The texts of the row history, the undo and redo scripts, table salvage
// and extraction to SQL tables, in the order those modules send them: the
// work tables in tempdb, the probes of a live row, and the extract tables.
TEST_F(SqlStandinEngineSystemTexts, RowHistoryScriptAndExtractTextsRunAsTheyStand) {
    // Same idea as in the first test, limited to the first result set: a reply without one gives a
    // shared empty list.
    auto rows = [](const Wire::BatchReply& r) -> const std::vector<std::vector<Wire::Value>>& {
        static const std::vector<std::vector<Wire::Value>> empty;
        auto sets = RowSets(r);
        return sets.empty() ? empty : sets[0]->rows;
    };
    auto noError = [](const Wire::BatchReply& r) {
        EXPECT_FALSE(r.failed) << Describe(r);
        EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
    };
    // Makes a check for statements that change rows: no error, and n rows reported by the last
    // result of the batch. n is captured by value because the returned function outlives this
    // call, while noError is a local of the test and may be held by reference. It cannot be used
    // after SET NOCOUNT ON, when no such result arrives.
    auto count = [&](int64_t n) {
        return [&, n](const Wire::BatchReply& r) {
            noError(r);
            ASSERT_FALSE(r.results.empty());
            EXPECT_EQ(r.results.back().rowCount, n);
        };
    };
    auto ok = [&](const Wire::BatchReply& r) { noError(r); };
    // Two leading hash signs make a global temporary table. It lives in tempdb even when the text
    // puts [audited].. in front, and can be reached by its bare name from any database, as the
    // counts below do.
    const std::string work = "##Corvane_Rollback";
    const std::string blobs = "##Corvane_Rollback_Blob";
    // Braces and hyphens are not allowed in a plain identifier, so every text that uses this name
    // must put it in brackets, or quotes for sp_spaceused.
    const std::string history = "##Corvane_Rollback_{5f3a0c11-00000001-00000002-00000003}";
    const std::string extract = "corvExtract";
    // Turns a fixed list into the function that a case wants. The list is copied into it, as the
    // argument is gone once this call returns.
    auto a = [](std::vector<std::string> v) { return [v] { return v; }; };
    // The doubled quote is SQL escaping and stores O'Brien. The probe further down has to find
    // this row by the same escaped literal, with the second row there to be left out.
    Ok("insert into AuditedTable values (1, 'O''Brien', 1)");
    Ok("insert into AuditedTable values (2, 'dup', 0)");
    // Unlike the first test's table, these cases build on each other: tables are created, filled,
    // changed and dropped in sequence, and cursors and a transaction stay open from one case to
    // the next. Moving or removing a case changes what later ones find.
    std::vector<SystemTextCase> cases = {
        // Undo scripts: the work tables (their drops fail when they are not there).
        {"undo: the work table", "create table [%s]..%s (RowId timestamp, type char, Rid int, TableId int, filenum "
         "smallint, pagenum int, slot smallint, data image NULL, base image NULL, prev image NULL)",
         a({"audited", work}), {}, ok},
        {"undo: its index", "create index idx1 on [%s]..%s (TableId, filenum, pagenum, slot)", a({"audited", work}),
         {}, ok},
        {"undo: a new work row", "insert into [%s]..%s values (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)", a({"audited", work}),
         {P(Text("I")), P(Int(1)), P(Int(Count("select object_id('AuditedTable')"))), P(Int(1)), P(Int(80)),
          P(Int(3)), P(Blob("\x10\x00\x08")), P(Blob("")), P(Blob(""))},
         count(1)},
        {"undo: a second row", "insert into [%s]..%s values (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)", a({"audited", work}),
         {P(Text("U")), P(Int(2)), P(Int(7)), P(Int(1)), P(Int(81)), P(Int(0)), P(Blob("\x30")), P(Blob("\x31")),
          P(Wire::Value())},
         count(1)},
        // Delete by key: a cursor over the rows of one hashed place, and a
        // positioned delete of the row whose key is wanted.
        {"undo: a row of another key under the same hash", "insert into [%s]..%s values (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         a({"audited", work}),
         {P(Text("I")), P(Int(3)), P(Int(7)), P(Int(1)), P(Int(81)), P(Int(0)), P(Blob("\x35")), P(Wire::Value()),
          P(Wire::Value())},
         count(1)},
        {"undo: delete by key: the place's first row",
         "declare HashKey cursor dynamic scroll_locks for select data from [%s]..%s where TableId = %d and filenum = "
         "%hd and pagenum = %d and slot = %hd; open HashKey; fetch next from HashKey",
         a({"audited", work, "7", "1", "81", "0"}), {},
         [&](const Wire::BatchReply& r) {
             // Rid 2 and Rid 3 share table 7, file 1, page 81, slot 0; Rid 1 is on page 80 and
             // stays out. The cursor gives Rid 2 first, with data 0x30, and remains open for the
             // next batches.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "\x30");
         }},
        {"undo: delete by key: the next row", "fetch next from HashKey", a({}), {},
         [&](const Wire::BatchReply& r) {
             // The cursor keeps its place between batches of the session, so this fetch moves on
             // to Rid 3.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "\x35");
         }},
        {"undo: delete by key: the row of the wanted key goes", "delete [%s]..%s where CURRENT OF HashKey",
         a({"audited", work}), {},
         [&](const Wire::BatchReply& r) {
             // Place and hash are the same for both rows, so the cursor position alone decides
             // which one goes. The reported count would be 1 whichever it was; the two queries
             // after it prove that Rid 3 went and Rid 2 stayed.
             count(1)(r);
             EXPECT_EQ(Count("select count(*) from " + work + " where Rid = 3"), 0);
             EXPECT_EQ(Count("select count(*) from " + work + " where Rid = 2"), 1);
         }},
        {"undo: delete by key: the place has no more rows", "fetch next from HashKey; close HashKey; deallocate HashKey",
         a({}), {},
         [&](const Wire::BatchReply& r) {
             // The row under the cursor was deleted, and a further fetch must find the end and not
             // step back to Rid 2. Deallocating frees the name HashKey.
             noError(r);
             EXPECT_TRUE(rows(r).empty());
         }},
        {"undo: the row of a page slot",
         "select type, Rid, data, base, prev from [%s]..%s (nolock) where TableId = ? and filenum = ? and pagenum = ? "
         "and slot = ?",
         a({"audited", work}), {P(Int(7)), P(Int(1)), P(Int(81)), P(Int(0))},
         [&](const Wire::BatchReply& r) {
             // With Rid 3 gone, the place holds one row. Base was given as a byte and prev as
             // NULL, and the two have to come back as different things.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "U");
             EXPECT_EQ(rows(r)[0][3].bytes, "\x31");
             EXPECT_EQ(rows(r)[0][4].kind, Wire::ValueKind::Null);
         }},
        {"undo: a row made an insert again",
         "update [%s]..%s set type = 'I', data = ? where TableId = ? and filenum = ? and pagenum = ? and slot = ? and "
         "Rid = ?",
         a({"audited", work}), {P(Blob("\x32")), P(Int(7)), P(Int(1)), P(Int(81)), P(Int(0)), P(Int(2))}, count(1)},
        {"undo: new data", "update [%s]..%s set data = ? where TableId = %d and filenum = %hd and pagenum = %d and "
         "slot = %hd and Rid = %d",
         a({"audited", work, "7", "1", "81", "0", "2"}), {P(Blob("\x33"))}, count(1)},
        {"undo: a delete with its data",
         "update [%s]..%s set type = 'D', data = ? where TableId = %d  and filenum = %hd and pagenum = %d and slot = "
         "%hd and Rid = %d",
         a({"audited", work, "7", "1", "81", "0", "2"}), {P(Blob("\x34"))}, count(1)},
        {"undo: a delete back to the base",
         "update [%s]..%s set type = 'D', data = base where TableId = %d  and filenum = %hd and pagenum = %d and slot "
         "= %hd and Rid = %d",
         a({"audited", work, "7", "1", "81", "0", "2"}), {}, count(1)},
        {"undo: every row of a slot back to the base",
         "update [%s]..%s set type = 'D', data = base where TableId = %d  and filenum = %hd and pagenum = %d and slot "
         "= %hd",
         a({"audited", work, "7", "1", "81", "0"}), {}, count(1)},
        {"undo: the script pass, in the order of each row's last change",
         "select type, Rid, TableId, filenum, pagenum, slot, data, base, prev from [%s]..%s (nolock) order by RowId",
         a({"audited", work}), {},
         [&](const Wire::BatchReply& r) {
             // Rid 2 has been through five updates: its data went from 0x30 to 0x32, 0x33 and
             // 0x34, then twice back to its base, 0x31. RowId is a timestamp column, which the
             // server renews on every update, so sorting by it gives the order of last changes.
             // Rid 1 was not touched after its insert and comes first.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][1].i, 1);
             EXPECT_EQ(rows(r)[1][1].i, 2) << "the row changed last comes last";
             EXPECT_EQ(rows(r)[1][0].bytes, "D");
             EXPECT_EQ(rows(r)[1][6].bytes, "\x31");
         }},
        {"undo: a slot's rows go",
         "delete [%s]..%s where TableId = %d  and filenum = %hd and pagenum = %d and slot = %hd",
         a({"audited", work, "7", "1", "81", "0"}), {}, count(1)},
        // BLOB work table.
        {"blobs: the table", "create table %s (Rid int, ColumnIdx int, Seq int IDENTITY(1,1), Status int, Blob image)",
         a({blobs}), {}, ok},
        {"blobs: its index", "create index idx1 on %s (Rid, ColumnIdx)", a({blobs}), {}, ok},
        {"blobs: a fragment", "insert into %s (Rid,ColumnIdx,Status,Blob) values (%u, %d, %d, ?)",
         a({blobs, "7", "2", "0"}), {P(Blob("first"))}, count(1)},
        {"blobs: the next fragment", "insert into %s (Rid,ColumnIdx,Status,Blob) values (%u, %d, %d, ?)",
         a({blobs, "7", "2", "1"}), {P(Blob("second"))}, count(1)},
        {"blobs: a column's fragments in order",
         "select Blob, Status from %s (nolock) where Rid = %d and ColumnIdx = %d order by Seq",
         a({blobs, "7", "2"}), {},
         [&](const Wire::BatchReply& r) {
             // Seq is an identity and is not in the insert's column list, so it numbers the
             // fragments as they arrive. Sorting by it puts the pieces of one column back in
             // order; the second row shows that each piece keeps its own status.
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "first");
             EXPECT_EQ(rows(r)[1][1].i, 1);
         }},
        // The Rid is the work row's, an int (a scan's counter, 1 for a
        // single operation): one past an int's range is SQL Server's
        // arithmetic overflow.
        {"blobs: a Rid past an int", "insert into %s (Rid,ColumnIdx,Status,Blob) values (%u, %d, %d, ?)",
         a({blobs, "2147483648", "2", "0"}), {P(Blob("lost"))},
         [&](const Wire::BatchReply& r) {
             // 2147483648 is one more than the largest int, 2147483647. The %u conversion writes
             // it out in full, so it is the insert into the int column that must refuse it.
             const Wire::Diag* e = FirstError(r);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->native, 8115) << e->message;
         }},
        {"blobs: a row's fragments go", "delete %s where Rid = %d", a({blobs, "7"}), {}, count(2)},
        {"blobs: truncate", "truncate table %s", a({blobs}), {}, ok},
        {"blobs: drop", "drop table %s", a({blobs}), {}, ok},
        {"undo: the work table goes", "drop table [%s]..%s", a({"audited", work}), {}, ok},
        // The before-image table of row history.
        {"history: the database first", "USE [%s]", a({"audited"}), {}, ok},
        {"history: its table", "create table [%s]..[%s] (RowId timestamp,type char,Rid int,TableId int,filenum "
         "smallint,pagenum int,slot smallint,data image NULL,base image NULL,prev image NULL)",
         a({"audited", history}), {}, ok},
        {"history: its index", "create clustered index idx1 on [%s]..[%s] (Rid)", a({"audited", history}), {}, ok},
        {"history: a row as bulk copy sends it",
         "insert into [%s]..[%s] (type, Rid, TableId, filenum, pagenum, slot, base) values ('I', 1, 7, 1, 80, 0, 0x01)",
         a({"audited", history}), {}, count(1)},
        // The table's space, as the before-image table watches it: in
        // tempdb, data and index_size as "<n> KB".
        {"history: space: in tempdb", "use [tempdb]", a({}), {}, ok},
        {"history: space used", "exec sp_spaceused '%ls'", a({history}), {},
         [&](const Wire::BatchReply& r) {
             // The procedure looks the table up in the current database, hence the switch to
             // tempdb one case earlier. One row was inserted, so the row count reads 1.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             ASSERT_EQ(rows(r)[0].size(), 6u);
             EXPECT_EQ(rows(r)[0][0].bytes, history);
             EXPECT_EQ(Trimmed(rows(r)[0][1]), "1");
             // Checks the two size columns for the form "<digits> KB", as in "8 KB". More than
             // three characters are asserted first: with fewer, size() - 3 would wrap around to a
             // huge unsigned number and substr would throw.
             for (size_t i : {3u, 4u}) {
                 const std::string& v = rows(r)[0][i].bytes;
                 ASSERT_GT(v.size(), 3u) << v;
                 EXPECT_EQ(v.substr(v.size() - 3), " KB") << v;
                 EXPECT_EQ(v.substr(0, v.size() - 3).find_first_not_of("0123456789"), std::string::npos) << v;
             }
             EXPECT_NE(rows(r)[0][3].bytes, "0 KB") << "a row takes space";
         }},
        {"history: space: back to the database", "use [%s]", a({"audited"}), {},
         [&](const Wire::BatchReply& r) {
             // This test's loop does not reset the database, so the case has to. Later texts such
             // as the one on [sysindexes] use bare names and would otherwise look in tempdb.
             noError(r);
             EXPECT_EQ(r.database, "audited");
         }},
        {"history: a base image", "update [%s]..[%s] set base=? where Rid = ?", a({"audited", history}),
         {P(Blob("\x02\x03")), P(Int(1))}, count(1)},
        {"history: the base read back", "select base from [%s]..[%s] (nolock) where Rid = ?", a({"audited", history}),
         {P(Int(1))},
         [&](const Wire::BatchReply& r) {
             // The row was inserted with base 0x01 and then updated through a parameter, so two
             // bytes read back show that the update replaced the value.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "\x02\x03");
         }},
        {"history: a row goes", "delete [%s]..[%s] where Rid = ?", a({"audited", history}), {P(Int(1))}, count(1)},
        {"history: the table goes", "drop table[%s]..[%s]", a({"audited", history}), {}, ok},
        // Live-table probes.
        {"probe: the row exists",
         "select count(*) from [%s].%s(nolock) where [id] = 1 AND [name] = 'O''Brien'",
         a({"audited", "[dbo].[AuditedTable]"}), {},
         [&](const Wire::BatchReply& r) {
             // The second argument holds owner and table, already in brackets, so the filled text
             // is a three-part name. Of the two rows inserted at the start, one matches both key
             // columns.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].i, 1);
         }},
        {"probe: a NULL key", "select count(*) from [%s].%s(nolock) where [spid] = 55 AND [clienthostname] is NULL",
         a({"audited", "[dbo].[twAuditCollectEventData]"}), {},
         [&](const Wire::BatchReply& r) {
             // A NULL key has to be written as IS NULL, since a comparison with = is not true for
             // NULL. Three rows have spid 55, and bob's is the one without a host.
             noError(r);
             EXPECT_EQ(rows(r).at(0).at(0).i, 1);
         }},
        {"probe: checkpoint in the database", "exec ('use [%s]; checkpoint')", a({"audited"}), {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             EXPECT_TRUE(RowSets(r).empty());
         }},
        {"probe: the clustered index's root", "select root from [sysindexes] where id=%d and indid=1",
         [&] { return std::vector<std::string>{m_tableId}; }, {},
         [&](const Wire::BatchReply& r) {
             // The type and size are read from the column description, which is there whatever
             // value the row holds.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             // binary(6); a table the stand-in made has no pages, so no root.
             EXPECT_EQ(RowSets(r)[0]->columns.at(0).sqlType, SqlType::Binary);
             EXPECT_EQ(RowSets(r)[0]->columns.at(0).size, 6u);
         }},
        {"probe: the cursor on the row",
         "declare Pseudo cursor dynamic scroll_locks for select * from [%s].%s where [spid] = 55 AND [clienthostname] "
         "is NULL; open Pseudo; fetch next from Pseudo",
         a({"audited", "[dbo].[twAuditCollectEventData]"}), {},
         [&](const Wire::BatchReply& r) {
             // SELECT * gives the columns in table order, with seqnum at 0, so ntusername is at
             // index 6. The cursor stays open on bob's row, and the delete two cases later depends
             // on it.
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][6].bytes, "bob");
         }},
        {"probe: the named transaction", "begin transaction %s", a({"Corvane_5f3a0c11"}), {}, ok},
        {"probe: the pseudo delete", "delete [%s].%s where CURRENT OF Pseudo",
         a({"audited", "[dbo].[twAuditCollectEventData]"}), {},
         [&](const Wire::BatchReply& r) {
             // The cursor was opened before the transaction began and must still be usable inside
             // it. Within the transaction the table shows three of its four rows.
             count(1)(r);
             EXPECT_EQ(Count("select count(*) from twAuditCollectEventData"), 3);
         }},
        {"probe: rolled back", "rollback", a({}), {},
         [&](const Wire::BatchReply& r) {
             // The rollback has to bring back the row that was deleted through the cursor, so both
             // the row itself and the total are counted.
             noError(r);
             EXPECT_EQ(Count("select count(*) from twAuditCollectEventData where ntusername = 'bob'"), 1);
             EXPECT_EQ(Count("select count(*) from twAuditCollectEventData"), 4);
         }},
        // The dictionary's column list of a table.
        {"dictionary: columns, last first",
         "select name from syscolumns(nolock) where id = object_id('[%s]') order by colid desc", a({"AuditedTable"}),
         {},
         [&](const Wire::BatchReply& r) {
             // Sorted downwards, so the column declared last comes first: flag, then name, then
             // id.
             noError(r);
             ASSERT_EQ(rows(r).size(), 3u);
             EXPECT_EQ(rows(r)[0][0].bytes, "flag");
         }},
        // Extract to SQL tables.
        {"extract: nothing counted", "set nocount on", a({}), {}, ok},
        {"extract: the main table",
         "create table [%s] (tid int not null, SessionId int NOT NULL, time char(30) NULL, Duration int NULL, TransId "
         "char(13) NULL, OpCode varchar(20) NULL, Context varchar(20) NULL, TableName varchar(128) NULL, IndexName "
         "varchar(128) NULL, Uid varchar(128) NULL, spid int NULL, Description varchar(128) NULL, PageFile int NULL, "
         "PageNum int NULL, Slot int NULL, Lsn char(22) NULL, Status char(22) NULL, [$$##] int NULL)",
         a({extract}), {}, ok},
        {"extract: its index", "create unique index idx1 on [%s] (tid)", a({extract}), {}, ok},
        {"extract: details", "create table [%s_details] (tid int, colname nvarchar(128) NULL, val1 varchar(3000) "
         "NULL, val2 varchar(3000) NULL, [$$##] int NULL)",
         a({extract}), {}, ok},
        {"extract: keys", "create table [%s_keys] (tid int, colname nvarchar(128) NULL, val varchar(4000) NULL, [$$##] "
         "int NULL)",
         a({extract}), {}, ok},
        {"extract: logins", "create table [%s_login] (SessionId int NOT NULL, spid int NOT NULL, StartTime datetime "
         "NULL, NTUserName nvarchar(256) NULL, NTDomainName nvarchar(256) NULL, ClientHostName nvarchar(256) NULL, "
         "AppName nvarchar(256) NULL, LoginName nvarchar(256) NULL, [$$##] int NULL)",
         a({extract}), {}, ok},
        {"extract: ddl", "create table [%s_ddl] (tid int, ddlCommand nvarchar(4000) NULL, [$$##] int NULL)",
         a({extract}), {}, ok},
        {"extract: details index", "create index idx1 on [%s_details] (tid)", a({extract}), {}, ok},
        {"extract: keys index", "create index idx1 on [%s_keys] (tid)", a({extract}), {}, ok},
        {"extract: logins index", "create index idx1 on [%s_login] (SessionId)", a({extract}), {}, ok},
        {"extract: ddl index", "create index idx1 on [%s_ddl] (tid)", a({extract}), {}, ok},
        {"extract: a record",
         "insert into [%s] values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)", a({extract}),
         {P(Int(1)), P(Int(1)), P(Text("2024/01/02 10:00:00.000")), P(Int(0)), P(Text("0000:00000201")),
          P(Text("INSERT")), P(Text("HEAP")), P(Text("dbo.AuditedTable")), P(Wire::Value()), P(Text("dbo")),
          P(Int(55)), P(Wire::Value()), P(Int(1)), P(Int(80)), P(Int(0)), P(Text("00000012:00000050:0002")),
          P(Text("Committed"))},
         [&](const Wire::BatchReply& r) {
             // SET NOCOUNT ON was sent several cases earlier and holds for the session, so an
             // insert returns no results at all. That is why the cases from there on check for
             // errors and not for row counts. The 17 bound values and the literal NULL fill the
             // table's 18 columns.
             noError(r);
             EXPECT_TRUE(r.results.empty()) << "NOCOUNT is on";
         }},
        {"extract: a detail", "insert into [%s_details] values (?, ?, ?, ?, NULL)", a({extract}),
         {P(Int(1)), P(Text("name")), P(Text("a")), P(Text("b"))}, ok},
        {"extract: a key", "insert into [%s_keys] values (?, ?, ?, NULL)", a({extract}),
         {P(Int(1)), P(Text("id")), P(Text("1"))}, ok},
        {"extract: a login", "insert into [%s_login] values (?, ?, ?, ?, ?, ?, ?, ?, NULL)", a({extract}),
         {P(Int(1)), P(Int(55)), P(Text("2024-01-02 10:00:00.000")), P(Text("alice")), P(Text("CORP")),
          P(Text("WS1")), P(Text("App A")), P(Text("alice_sql"))},
         ok},
        {"extract: a ddl text", "insert into [%s_ddl] values (?, ?, NULL)", a({extract}),
         {P(Int(1)), P(Text("CREATE TABLE t (a int)"))}, ok},
        {"extract: appending after the last record", "select MAX(tid) from [%s]", a({extract}), {},
         [&](const Wire::BatchReply& r) {
             // MAX without GROUP BY gives one row in any case. Here it holds 1, the tid of the
             // single record inserted.
             noError(r);
             EXPECT_EQ(rows(r).at(0).at(0).i, 1);
         }},
        {"extract: the last session", "select MAX(SessionId) from [%s_login]", a({extract}), {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             EXPECT_EQ(rows(r).at(0).at(0).i, 1);
         }},
        {"extract: a record's LSN", "select Lsn from [%s] (nolock) where tid = %d", a({extract, "1"}), {},
         [&](const Wire::BatchReply& r) {
             // The LSN text is 22 characters long, exactly the width of the char(22) column, so it
             // is stored whole.
             noError(r);
             EXPECT_EQ(Trimmed(rows(r).at(0).at(0)), "00000012:00000050:0002");
         }},
        {"extract: starting over", "truncate table [%s]", a({extract}), {}, ok},
        {"extract: details emptied", "truncate table [%s_details]", a({extract}), {}, ok},
        {"extract: keys emptied", "truncate table [%s_keys]", a({extract}), {}, ok},
        {"extract: logins emptied", "truncate table [%s_login]", a({extract}), {}, ok},
        {"extract: ddl emptied", "truncate table [%s_ddl]", a({extract}), {},
         [&](const Wire::BatchReply& r) {
             // Runs after the last of the five truncates, and checks the main table and the login
             // table, which each held one row before.
             noError(r);
             EXPECT_EQ(Count("select count(*) from " + extract + "_login"), 0);
             EXPECT_EQ(Count("select count(*) from " + extract), 0);
         }},
    };
    // No switch back to audited between cases, unlike in the first test: these cases do it
    // themselves where they need to.
    for (const SystemTextCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sql = Fill(c.format, c.args());
        SCOPED_TRACE(sql);
        c.check(Exec(sql, c.params));
    }
}

// The live-table probes of row history name a row by its key columns, each
// value written as the log reader decodes it from the row image and quoted
// by type; the script writers name a row by all its columns the same way.
// Each literal finds the row it was decoded from, and a value one step off
// finds nothing.
TEST_F(SqlStandinEngineSystemTexts, KeyLiteralsOfEveryTypeFindTheirRow) {
    // One column for each type that a key literal is written for, all in a single row, so a count
    // of 1 or 0 tells whether a literal matched. The text column has no literal in the list below,
    // as SQL Server does not compare text with =.
    Ok("create table keyed (id int NOT NULL, g uniqueidentifier NULL, d datetime NULL, sd smalldatetime NULL, "
       "c char(10) NULL, nc nchar(5) NULL, nv nvarchar(20) NULL, m money NULL, sm smallmoney NULL, f float NULL, "
       "r real NULL, dec decimal(10,2) NULL, num numeric(5,0) NULL, bi bigint NULL, ti tinyint NULL, si smallint "
       "NULL, b bit NOT NULL, bin binary(4) NULL, vb varbinary(10) NULL, ts timestamp, tx text NULL)");
    // The salvage script's INSERT of the row: a datetime given to the
    // millisecond and a smalldatetime with seconds, stored as SQL Server
    // stores them (1/300 second, the minute).
    Ok("insert into [dbo].[keyed] ([id], [g], [d], [sd], [c], [nc], [nv], [m], [sm], [f], [r], [dec], [num], [bi], "
       "[ti], [si], [b], [bin], [vb], [ts], [tx]) values (1, '6F9619FF-8B86-D011-B42D-00C04FC964FF', "
       "'2024-01-02 10:00:00.999', '2024-01-02 10:30:29', 'abc', N'x''y', N'O''Brien', -0.5000, -1.5000, "
       "0.10000000000000001, 0.10000000149011612, 12.34, 123, -9223372036854775808, 255, -32768, 1, 0x01020000, "
       "0x0a0b, NULL, '')");
    // The stored values are read back before any are searched for, because rounding and the
    // timestamp decide what the literals below must say.
    Wire::BatchReply stored = Ok("select d, sd, ts from keyed");
    ASSERT_EQ(RowSets(stored).size(), 1u);
    const auto& row = RowSets(stored)[0]->rows.at(0);
    EXPECT_EQ(row[0].bytes, "2024-01-02 10:00:01.000") << ".999 is the next second's first tick";
    EXPECT_EQ(row[1].bytes, "2024-01-02 10:30:00.000") << "29 seconds round down to the minute";
    const std::string stamp = ShowValue(row[2]);  // as the decoder writes a timestamp: 0x and its 8 bytes
    // Two characters for 0x and two for each of the 8 bytes make 18.
    ASSERT_EQ(stamp.size(), 18u) << stamp;
    // A pair of literals for one column, one that must match the row and one close by that must
    // not. The second guards against a comparison that accepts too much.
    struct KeyCase {
        const char* column;
        std::string found;  // the literal of the stored value
        std::string other;  // a literal of a value the row does not hold
    };
    // A column can appear twice, with the stored form and with one that is rounded first.
    // '10:00:00.999' rounds up to the stored 10:00:01.000, while .996 rounds to .997, the tick
    // before it. For the smalldatetime, 10:30:10 rounds down to the stored 10:30 and 10:30:30
    // rounds up to 10:31. The bigint and smallint literals are the lowest values of their types,
    // where reading the digits before applying the sign would overflow.
    const std::vector<KeyCase> keys = {
        {"g", "'6f9619ff-8b86-d011-b42d-00c04fc964ff'", "'6f9619ff-8b86-d011-b42d-00c04fc964fe'"},
        {"d", "'2024-01-02 10:00:01.000'", "'2024-01-02 10:00:00.997'"},
        {"d", "'2024-01-02 10:00:00.999'", "'2024-01-02 10:00:00.996'"},
        {"sd", "'2024-01-02 10:30'", "'2024-01-02 10:31'"},
        {"sd", "'2024-01-02 10:30:10'", "'2024-01-02 10:30:30'"},
        {"c", "'abc       '", "'abcd'"},
        {"nc", "N'x''y  '", "N'xy'"},
        {"nv", "N'O''Brien'", "N'OBrien'"},
        {"m", "-0.5000", "0.5000"},
        {"sm", "-1.5000", "-1.4999"},
        {"f", "0.10000000000000001", "0.2"},
        {"r", "0.10000000149011612", "0.2"},
        {"dec", "12.34", "12.35"},
        {"num", "123", "124"},
        {"bi", "-9223372036854775808", "-9223372036854775807"},
        {"ti", "255", "254"},
        {"si", "-32768", "-32767"},
        {"b", "1", "0"},
        {"bin", "0x01020000", "0x01020001"},
        {"vb", "0x0a0b", "0x0a0c"},
        {"ts", stamp, "0x0000000000000000"},
    };
    // Three counts for each pair: the matching literal finds the row, the other one does not, and
    // the matching one still works when joined to the id by AND, as in a key of several columns.
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(std::string(k.column) + " = " + k.found);
        const std::string head = Fill("select count(*) from [%s].%s(nolock) where ", {"audited", "[dbo].[keyed]"});
        EXPECT_EQ(Count(head + "[" + k.column + "] = " + k.found), 1);
        EXPECT_EQ(Count(head + "[" + k.column + "] = " + k.other), 0);
        EXPECT_EQ(Count(head + "[id] = 1 AND [" + k.column + "] = " + k.found), 1);
    }
    // Ranges and lists over a date column convert their values too.
    EXPECT_EQ(Count("select count(*) from keyed where sd between '2024-01-02 10:29:45' and '2024-01-02 10:30:15'"), 1);
    // The first entry rounds to the stored 10:00:01.000, so a list has to convert its members to
    // the column's type as = does. The second entry is a date without a time and matches nothing.
    EXPECT_EQ(Count("select count(*) from keyed where d in ('2024-01-02 10:00:00.999', '2024-01-03')"), 1);
    // The table has one row, so the join with itself gives at most one. .998 rounds to .997, which
    // is below the stored 10:00:01.000, and the literal in the join condition is converted like
    // one in WHERE.
    EXPECT_EQ(Count("select count(*) from keyed k join keyed k2 on k2.sd = '2024-01-02 10:30' where k.d > "
                    "'2024-01-02 10:00:00.998'"),
              1);
    // A string that is no date is refused, as SQL Server refuses to convert
    // it: 241 for no date at all, 242 for a day that does not exist.
    for (const auto& [bad, native] : {std::pair<const char*, int32_t>{"select count(*) from keyed where d = 'soon'", 241},
                                      {"select count(*) from keyed where d = '2024-02-30'", 242}}) {
        // The reply is kept in a variable because the error pointer leads into it.
        const Wire::BatchReply refused = Exec(bad);
        const Wire::Diag* e = FirstError(refused);
        ASSERT_NE(e, nullptr) << bad;
        EXPECT_EQ(e->native, native) << bad;
    }
    // The same bad text against a smalldatetime column has an error number and a wording of its
    // own, so the target type has to be known when the conversion fails.
    const Wire::BatchReply smallRefused = Exec("select count(*) from keyed where sd = 'soon'");
    const Wire::Diag* small = FirstError(smallRefused);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->native, 295);
    EXPECT_EQ(small->message, "Syntax error converting character string to smalldatetime data type.");

    // The pseudo-delete probe on this row, with its date keys.
    std::string condition = "[id] = 1 AND [d] = '2024-01-02 10:00:01.000' AND [sd] = '2024-01-02 10:30' AND [g] = "
                            "'6f9619ff-8b86-d011-b42d-00c04fc964ff'";
    // Declares, opens and fetches in one batch, and the condition names four columns of the single
    // row. OPEN gives no row set, so the one set in the reply comes from the fetch.
    Wire::BatchReply fetched =
        Ok(Fill("declare Pseudo cursor dynamic scroll_locks for select * from [%s].%s where ",
                {"audited", "[dbo].[keyed]"}) + condition + "; open Pseudo; fetch next from Pseudo");
    ASSERT_EQ(RowSets(fetched).size(), 1u);
    ASSERT_EQ(RowSets(fetched)[0]->rows.size(), 1u);
    Ok(Fill("begin transaction %s", {"Corvane_65a1b2c3"}));
    // The cursor decides which row goes; the statement has no condition on values. The reported
    // count and the empty table are both checked before the rollback.
    Wire::BatchReply deleted = Ok(Fill("delete [%s].%s where CURRENT OF Pseudo", {"audited", "[dbo].[keyed]"}));
    ASSERT_FALSE(deleted.results.empty());
    EXPECT_EQ(deleted.results.back().rowCount, 1);
    EXPECT_EQ(Count("select count(*) from keyed"), 0);
    Ok("rollback");
    // The name is released before anything else could declare it. The text has no semicolon
    // between the two statements, which T-SQL allows.
    Ok("close Pseudo deallocate Pseudo");
    EXPECT_EQ(Count("select count(*) from keyed"), 1);

    // The undo script's UPDATE and DELETE name the row by every column but
    // the BLOB ones.
    const std::string all = "[id] = 1 AND [g] = '6f9619ff-8b86-d011-b42d-00c04fc964ff' AND [d] = '2024-01-02 "
                            "10:00:01.000' AND [sd] = '2024-01-02 10:30' AND [c] = 'abc       ' AND [nc] = N'x''y  ' "
                            "AND [nv] = N'O''Brien' AND [m] = -0.5000 AND [sm] = -1.5000 AND [f] = "
                            "0.10000000000000001 AND [r] = 0.10000000149011612 AND [dec] = 12.34 AND [num] = 123 AND "
                            "[bi] = -9223372036854775808 AND [ti] = 255 AND [si] = -32768 AND [b] = 1 AND [bin] = "
                            "0x01020000 AND [vb] = 0x0a0b AND [ts] = " + stamp;
    // The where clause has to find the row by 20 columns at once. The update also gives the row a
    // new timestamp, so this condition would not match a second time; the delete below goes by id
    // and the new time.
    Wire::BatchReply updated =
        Ok(Fill("UPDATE %ls set ", {"[dbo].[keyed]"}) + "[sd] = '2025-06-30 23:59:30', [m] = 3.0000 where " + all);
    ASSERT_FALSE(updated.results.empty());
    EXPECT_EQ(updated.results.back().rowCount, 1);
    Wire::BatchReply moved = Ok("select sd from keyed");
    // Thirty seconds round up: 23:59:30 on 30 June becomes midnight of 1 July, carrying over into
    // the day and the month.
    EXPECT_EQ(RowSets(moved).at(0)->rows.at(0).at(0).bytes, "2025-07-01 00:00:00.000") << "rounded up over midnight";
    Wire::BatchReply gone = Ok(Fill("delete %ls ", {"[dbo].[keyed]"}) + " where [id] = 1 AND [sd] = '2025-07-01 00:00'");
    ASSERT_FALSE(gone.results.empty());
    EXPECT_EQ(gone.results.back().rowCount, 1);
}

// Under a clustered index that is not unique, rows with an equal key are
// told apart by their place among them: the probe fetches up to the row of
// its ordinal and deletes that one.
TEST_F(SqlStandinEngineSystemTexts, ThePseudoDeleteTakesTheRowOfItsOrdinal) {
    // The index on who is clustered but not unique, so three rows share the key 'ann'. Bob's row
    // is inserted between them, so the rows of one key are not simply neighbours in insert order.
    Ok("create table visits (who varchar(10) NOT NULL, n int NULL)");
    Ok("create clustered index cx on visits (who)");
    for (const char* row : {"('ann', 1)", "('bob', 2)", "('ann', 3)", "('ann', 4)"})
        Ok(std::string("insert into visits values ") + row);
    // Ordinals 1 to 3 name the three rows of 'ann', and 4 goes one past them to cover the row that
    // is not found. Each round must leave the table as it found it, since the next counts from the
    // start again.
    for (int ordinal = 1; ordinal <= 4; ++ordinal) {
        SCOPED_TRACE(ordinal);
        // Opens the cursor without a fetch, so that the loop below does all the fetching and its
        // count equals the ordinal reached.
        Ok(Fill("declare Pseudo cursor dynamic scroll_locks for select * from [%s].%s where ",
                {"audited", "[dbo].[visits]"}) + "[who] = 'ann'; open Pseudo");
        int fetched = 0;
        int64_t n = 0;
        // Steps forward one row at a time until the ordinal is reached. A fetch past the end gives
        // a result set without rows, and the break keeps fetched at the number of rows really
        // seen, 3 when 4 were asked for.
        while (fetched < ordinal) {
            Wire::BatchReply r = Ok("fetch next from Pseudo");
            ASSERT_EQ(RowSets(r).size(), 1u);
            if (RowSets(r)[0]->rows.empty()) break;
            n = RowSets(r)[0]->rows[0][1].i;
            ++fetched;
        }
        // There is no current row here, so no delete is tried and no transaction is begun. The
        // fetch status of -1 is the server's own sign that the cursor ran off the end.
        if (ordinal == 4) {
            EXPECT_EQ(fetched, 3) << "the rows ran out: not found";
            EXPECT_EQ(Count("select @@FETCH_STATUS"), -1);
        } else {
            // Has to be an ASSERT: fewer rows than asked for would leave the cursor beyond the
            // end, and the delete below would have no row to act on.
            ASSERT_EQ(fetched, ordinal);
            // n tells rows of the same key apart. Ordinal 2 is n = 3, since n = 2 is bob's.
            const int64_t inOrder[] = {1, 3, 4};  // the rows of one key in the order they came
            EXPECT_EQ(n, inOrder[ordinal - 1]);
            Ok(Fill("begin transaction %s", {"Corvane_65a1b2c3"}));
            Wire::BatchReply d = Ok(Fill("delete [%s].%s where CURRENT OF Pseudo", {"audited", "[dbo].[visits]"}));
            ASSERT_FALSE(d.results.empty());
            EXPECT_EQ(d.results.back().rowCount, 1);
            // The first count shows that the row fetched last is the one deleted, the second that
            // the other three were left alone.
            EXPECT_EQ(Count("select count(*) from visits where n = " + std::to_string(n)), 0);
            EXPECT_EQ(Count("select count(*) from visits"), 3);
            // Brings the row back for the next round, which expects all three rows of 'ann' again.
            Ok("rollback");
        }
        // The next round declares a cursor of the same name, which would fail while this one still
        // exists.
        Ok("close Pseudo deallocate Pseudo");
        EXPECT_EQ(Count("select count(*) from visits"), 4);
        // Holds for the round without a transaction too, and catches one left open by a round that
        // began it.
        EXPECT_EQ(Count("select @@TRANCOUNT"), 0);
    }
}

// The statements that the DDL events rebuild and the scripts carry: a
// dropped table's CREATE TABLE at the head of its salvage script (column
// definitions with the events' warnings as comments), the redo of a
// created index, and the drop-index text.
TEST_F(SqlStandinEngineSystemTexts, RebuiltTableAndIndexStatementsRunAsTheyStand) {
    // The warnings sit inside the statement as comments, one straight after INT without a blank
    // and one between the type and NOT NULL. The parser has to skip them and still apply what
    // follows; the check on df below depends on that.
    Ok(Fill("CREATE TABLE %ls", {"[dbo].[dropped]"}) +
       " ([id] INT IDENTITY(200,1) NOT FOR REPLICATION NOT NULL, [name] VARCHAR(30), [nm] NVARCHAR(60) NOT NULL, "
       "[g] UNIQUEIDENTIFIER ROWGUIDCOL, [m] MONEY, [dd] DECIMAL(10,2), [nn] NUMERIC(5,0), [ts] TIMESTAMP NOT NULL, "
       "[tx] TEXT, [im] IMAGE, [ntx] NTEXT, [ch] CHAR(10), [nch] NCHAR(10), [b] BIT NOT NULL, [bin] BINARY(4), "
       "[vb] VARBINARY(10), [r] REAL, [f] FLOAT, [sd] SMALLDATETIME, [d] DATETIME, [ti] TINYINT, [si] SMALLINT, "
       "[bi] BIGINT, [sm] SMALLMONEY, [u] INT/* WARNING: user type 258 not recreated here! */, [c] INT /* WARNING: "
       "Computed column expression not recreated here! */, [df] INT /* WARNING: DEFAULT expression not recreated "
       "here! */ NOT NULL)");
    Wire::BatchReply cols = Ok("select name, xtype, length, isnullable from syscolumns where id = "
                               "object_id('dropped') order by colid");
    ASSERT_EQ(RowSets(cols).size(), 1u);
    const auto& c = RowSets(cols)[0]->rows;
    // One row for each column of the statement. The count is asserted because the checks below
    // index by colid.
    ASSERT_EQ(c.size(), 27u);
    // The expected catalog row of one column. length is in bytes: nvarchar(60) takes 120 and
    // nchar(10) takes 20, decimal(10,2) takes 9, and an image column counts 16 whatever it holds.
    // A column declared without NULL or NOT NULL is expected to be nullable, as g and dd are.
    struct Want {
        size_t colid;
        const char* name;
        int64_t xtype, length, nullable;
    } wants[] = {{1, "id", 56, 4, 0},     {3, "nm", 231, 120, 0}, {4, "g", 36, 16, 1},   {6, "dd", 106, 9, 1},
                 {8, "ts", 189, 8, 0},    {10, "im", 34, 16, 1},  {13, "nch", 239, 20, 1}, {14, "b", 104, 1, 0},
                 {19, "sd", 58, 4, 1},    {25, "u", 56, 4, 1},    {27, "df", 56, 4, 0}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        // colid counts from 1 and the rows from 0, hence the minus one; the query's sort by colid
        // makes the two line up.
        EXPECT_EQ(c[w.colid - 1][0].bytes, w.name);
        EXPECT_EQ(c[w.colid - 1][1].i, w.xtype);
        EXPECT_EQ(c[w.colid - 1][2].i, w.length);
        EXPECT_EQ(c[w.colid - 1][3].i, w.nullable);
    }
    // Gives values for nm, b and df, the NOT NULL columns the server does not fill by itself. id
    // comes from the identity and ts from the server.
    Ok("insert into dropped (nm, b, df) values (N'x', 1, 5)");
    // IDENTITY(200,1) makes the first row 200. NOT FOR REPLICATION must not keep an ordinary
    // insert from getting its number.
    EXPECT_EQ(Count("select id from dropped"), 200) << "the identity's seed";

    Ok("CREATE TABLE [dbo].[orders] ([id] INT NOT NULL, [item] VARCHAR(30))");
    Ok("CREATE UNIQUE CLUSTERED INDEX [PK_orders] ON dbo.orders (id, item)");
    Ok("CREATE INDEX [ix_item] ON dbo.orders (item)");
    // Both indexes come back in indid order: the clustered one as 1 with two key columns, then the
    // plain one. The & 2 cuts the status down to a single bit, so the expected value is 2 and not
    // merely non-zero.
    Wire::BatchReply ix = Ok("select name, indid, status & 2, keycnt from sysindexes where id = object_id('orders') "
                             "and indid < 255 order by indid");
    ASSERT_EQ(RowSets(ix).size(), 1u);
    ASSERT_EQ(RowSets(ix)[0]->rows.size(), 2u);
    EXPECT_EQ(RowSets(ix)[0]->rows[0][0].bytes, "PK_orders");
    EXPECT_EQ(RowSets(ix)[0]->rows[0][1].i, 1);
    EXPECT_EQ(RowSets(ix)[0]->rows[0][2].i, 2) << "unique";
    EXPECT_EQ(RowSets(ix)[0]->rows[0][3].i, 2);
    EXPECT_EQ(RowSets(ix)[0]->rows[1][0].bytes, "ix_item");
    Ok("insert into orders values (1, 'Pen')");
    // Sent through Exec because it has to fail. The index was made by CREATE INDEX and not by a
    // constraint, in spite of its name, and for that SQL Server reports 2601 where a constraint
    // would give 2627.
    const Wire::BatchReply duplicate = Exec("insert into orders values (1, 'Pen')");
    ASSERT_NE(FirstError(duplicate), nullptr);
    EXPECT_EQ(FirstError(duplicate)->native, 2601);
    // The old form of DROP INDEX, table and index joined by a dot. Filled in, it reads DROP INDEX
    // dbo.orders.[ix_item], with the owner as a third part.
    Ok(Fill("DROP INDEX %ls.[%ls]", {"dbo.orders", "ix_item"}));
    EXPECT_EQ(Count("select count(*) from sysindexes where id = object_id('orders') and name = 'ix_item'"), 0);
    // The clustered index is still there and has to go with the table; the catalog row is looked
    // up by name to see that the table is gone.
    Ok(Fill("DROP TABLE %ls", {"[dbo].[orders]"}));
    EXPECT_EQ(Count("select count(*) from sysobjects where name = 'orders'"), 0);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
