// Statements the system sends, as it writes them (printf formats filled
// with this test's values), each with what SQL Server answers: the
// collection agent's on an audited server's configuration database (its
// columns and rows, its row count, or its error), and the log reader's
// extract tables and rebuilt security statements on a database served from
// an image, where they are logged.
#include "EngineFixture.h"
#include "LiveImageFixture.h"
#include "SqlTextFill.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

using SqlStandin::Testing::Fill;

// The configuration tables of the collection, with the column types the
// console's script gives them, and a few rows: two audited databases, the
// history of their runs in every status, configuration variables and two
// real-time events.
constexpr const char* kConfigurationTables[] = {
    "create table corvAuditCollectConfigVars (optionname nvarchar(255) NOT NULL, value nvarchar(255) NULL)",
    "create table corvAuditCollectDatabases (databaseid int IDENTITY(1,1) NOT NULL, databasename nvarchar(128) "
    "NOT NULL, databaselogbackuppool nvarchar(511) NULL, backupppid int NULL, backupppdirectory nvarchar(511) NULL, "
    "repositoryhostname nvarchar(255) NULL, repositoryhostport int NULL, globalrepositoryname nvarchar(1023) NULL, "
    "auditon char(1) NOT NULL, opfilter nvarchar(255) NULL)",
    "create table corvAuditCollectHistory (rowkey bigint IDENTITY(1,1) NOT NULL, starttime datetime NULL, "
    "endtime datetime NULL, lastchkpttime datetime NULL, chkpttime datetime NULL, status int NOT NULL, "
    "detailedstatus nvarchar(2000) NULL, databaseid int NOT NULL, startlogsequenceid varchar(30) NULL, "
    "endlogsequenceid varchar(30) NULL, startsessionid bigint NULL, endsessionid bigint NULL, "
    "datafileschkptkey bigint NULL, pushfilename nvarchar(260) NULL)",
    "create table corvAuditCollectEventData (seqnum int IDENTITY(1,1), eventtime datetime NULL, eventclass int NOT "
    "NULL, alerttypeid int NULL)",
    "insert into corvAuditCollectConfigVars values (N'Status', N'0')",
    "insert into corvAuditCollectConfigVars values (N'SchemaVersion', N'1.0.0.0.12')",
    "insert into corvAuditCollectConfigVars values (N'StartTime', N'2024-01-02 03:00:00.000')",
    "insert into corvAuditCollectConfigVars values (N'Frequency', N'60')",
    "insert into corvAuditCollectConfigVars values (N'retainval', N'7')",
    "insert into corvAuditCollectDatabases (databasename, databaselogbackuppool, backupppid, backupppdirectory, "
    "repositoryhostname, repositoryhostport, globalrepositoryname, auditon, opfilter) values (N'audited', "
    "N'D:\\pool\\audited', 1, N'D:\\pool\\done', N'rephost', 19536, N'REPSRV:repo1', '1', N'')",
    "insert into corvAuditCollectDatabases (databasename, databaselogbackuppool, backupppid, backupppdirectory, "
    "repositoryhostname, repositoryhostport, globalrepositoryname, auditon, opfilter) values (N'sales', NULL, 0, "
    "NULL, N'rephost2', 19537, N'REPSRV:repo2', '0', N'')",
    // rowkey 1 to 6
    "insert into corvAuditCollectHistory (starttime, endtime, lastchkpttime, chkpttime, status, databaseid, "
    "endlogsequenceid, pushfilename) values ('2024-01-01 10:00:00.000', '2024-01-01 10:05:00.000', "
    "'2024-01-01 09:00:00.000', '2024-01-01 10:00:00.000', 4, 1, '10:20:1', N'C:\\push\\a1.psh')",
    "insert into corvAuditCollectHistory (starttime, endtime, lastchkpttime, chkpttime, status, databaseid, "
    "endlogsequenceid, pushfilename) values ('2024-01-02 10:00:00.000', '2024-01-02 10:05:00.000', "
    "'2024-01-02 09:00:00.000', '2024-01-02 10:00:00.000', 4, 1, '10:40:2', N'C:\\push\\a2.psh')",
    "insert into corvAuditCollectHistory (starttime, endtime, lastchkpttime, chkpttime, status, databaseid, "
    "endlogsequenceid, pushfilename) values ('2024-01-03 10:00:00.000', '2024-01-03 10:05:00.000', "
    "'2024-01-03 09:00:00.000', '2024-01-03 10:00:00.000', 1, 1, '10:60:3', N'C:\\push\\a3.psh')",
    "insert into corvAuditCollectHistory (starttime, status, databaseid, pushfilename) values "
    "('2024-01-03 11:00:00.000', 0, 2, N'C:\\push\\b1.psh')",
    "insert into corvAuditCollectHistory (starttime, endtime, lastchkpttime, chkpttime, status, databaseid, "
    "endlogsequenceid, pushfilename) values ('2024-01-03 12:00:00.000', '2024-01-03 12:05:00.000', "
    "'2024-01-03 11:00:00.000', '2024-01-03 12:00:00.000', 3, 2, '20:10:1', N'C:\\push\\b2.psh')",
    "insert into corvAuditCollectHistory (starttime, endtime, lastchkpttime, chkpttime, status, databaseid, "
    "endlogsequenceid, pushfilename) values ('2024-01-04 10:00:00.000', '2024-01-04 10:05:00.000', "
    "'2024-01-04 09:00:00.000', '2024-01-04 10:00:00.000', 5, 1, '10:80:1', N'C:\\push\\a4.psh')",
    "insert into corvAuditCollectEventData (eventtime, eventclass, alerttypeid) values ('2024-01-01 08:00:00.000', "
    "14, 1001)",
    "insert into corvAuditCollectEventData (eventtime, eventclass, alerttypeid) values ('2024-01-03 08:00:00.000', "
    "15, 1201)",
};

constexpr int16_t kSqlTypeTimestamp = 93;  // SQL_TYPE_TIMESTAMP, as the driver forwards a bound time

Wire::Param Time(const std::string& text) {
    Wire::Param p = P(Text(text));
    p.sqlType = kSqlTypeTimestamp;
    return p;
}

class SqlStandinEngineSystemStatementForms : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        Wire::Diag d;
        ASSERT_TRUE(Catalog::CreateDatabase(m_dir, "corvane", d)) << d.message;
        Ok("use [corvane]");
        for (const char* sql : kConfigurationTables) Ok(sql);
    }
};

// One statement as the system sends it: its format and the values it fills
// in, its bound parameters, and what SQL Server answers. A statement that
// gives rows names its columns ("name type", "identity" after an identity
// column's) and its rows (values joined by ','); a write gives its row count
// and the rows a query sees after it; a refused one its native error.
struct StatementForm {
    const char* what;
    std::string format;
    std::vector<std::string> args;
    std::vector<Wire::Param> params;
    std::vector<std::string> columns, rows;
    int64_t rowCount;
    std::string after;
    std::vector<std::string> afterRows;
    int32_t error;
};

StatementForm Gives(const char* what, const std::string& format, std::vector<std::string> args,
                    std::vector<Wire::Param> params, std::vector<std::string> columns, std::vector<std::string> rows) {
    return {what, format, std::move(args), std::move(params), std::move(columns), std::move(rows), -1, "", {}, 0};
}

StatementForm Changes(const char* what, const std::string& format, std::vector<std::string> args,
                      std::vector<Wire::Param> params, int64_t rowCount, const std::string& after,
                      std::vector<std::string> afterRows) {
    return {what, format, std::move(args), std::move(params), {}, {}, rowCount, after, std::move(afterRows), 0};
}

StatementForm Refused(const char* what, const std::string& format, std::vector<std::string> args, int32_t error) {
    return {what, format, std::move(args), {}, {}, {}, -1, "", {}, error};
}

// A %I64d of the system's formats is filled as a %d is.
std::string FillForm(std::string format, const std::vector<std::string>& args) {
    for (size_t at; (at = format.find("%I64d")) != std::string::npos;) format.replace(at, 5, "%d");
    return Fill(format, args);
}

TEST_F(SqlStandinEngineSystemStatementForms, CollectionJobConfigurationStatements) {
    const std::string vars = "corvAuditCollectConfigVars", dbs = "corvAuditCollectDatabases",
                      history = "corvAuditCollectHistory", events = "corvAuditCollectEventData";
    const std::string statuses = "select rowkey, status from corvAuditCollectHistory order by rowkey";
    const std::string selectVar = "select [value] from [%s](nolock) where [optionname]='%s'";
    const std::string inProgress = "select [status] from [%s](nolock) where [databaseid]=%d and [status]=%d";
    const std::string backupPool = "select [databaselogbackuppool] from [%s](nolock) where [databaseid]=%d";
    const std::string restatus = "update [%s] set [status]=%d where [status]=%d";
    const std::string retry = "update [%s] set [status]=%d where [status]=%d and [starttime] > ?";
    const std::string started =
        "update [%s] set [status]=%d where [databaseid]=%d AND [pushfilename]='%s' AND [endlogsequenceid]='%s'";
    const std::string ended =
        "update [%s] set [status]=%d where [databaseid]=%d AND [endlogsequenceid]='%s' AND [pushfilename]='%s'";
    const std::string newest = "select top 1 [rowkey] from [%s] where [databaseid]=%d order by [rowkey] desc";
    const std::string purge = "delete [%s] where [databaseid]=%d and [status]=%d and [rowkey] < %I64d";
    const std::vector<StatementForm> forms = {
        Gives("a configuration variable", selectVar, {vars, "Frequency"}, {}, {"value nvarchar"}, {"60"}),
        Gives("an option name compares without regard to case", selectVar, {vars, "FREQUENCY"}, {},
              {"value nvarchar"}, {"60"}),
        Gives("a configuration variable that is not there", selectVar, {vars, "NoSuchOption"}, {}, {"value nvarchar"},
              {}),
        Gives("the retention in days", "select [value] from [%s](nolock) where [optionname]='retainval'", {vars}, {},
              {"value nvarchar"}, {"7"}),
        Gives("the audited databases",
              "select [databaseid],[databasename],[repositoryhostname],[repositoryhostport], "
              "[globalrepositoryname],[databaselogbackuppool],[auditon],[backupppid],[backupppdirectory] from [%s] "
              "(NOLOCK)",
              {dbs}, {},
              {"databaseid int identity", "databasename nvarchar", "repositoryhostname nvarchar",
               "repositoryhostport int", "globalrepositoryname nvarchar", "databaselogbackuppool nvarchar",
               "auditon char", "backupppid int", "backupppdirectory nvarchar"},
              {"1,audited,rephost,19536,REPSRV:repo1,D:\\pool\\audited,1,1,D:\\pool\\done",
               "2,sales,rephost2,19537,REPSRV:repo2,NULL,0,0,NULL"}),
        Gives("a run of a database still collecting", inProgress, {history, "2", "0"}, {}, {"status int"}, {"0"}),
        Gives("no run of a database collecting", inProgress, {history, "1", "0"}, {}, {"status int"}, {}),
        Gives("the push files ready for transfer",
              "select [pushfilename],[endlogsequenceid],[starttime],[endtime],[databaseid] from [%s] (NOLOCK) where "
              "[status]=%d",
              {history, "1"}, {},
              {"pushfilename nvarchar", "endlogsequenceid varchar", "starttime datetime", "endtime datetime",
               "databaseid int"},
              {"C:\\push\\a3.psh,10:60:3,2024-01-03 10:00:00.000,2024-01-03 10:05:00.000,1"}),
        Gives("a database's repository agent",
              "select [repositoryhostname],[repositoryhostport] from [%s](nolock) where [databaseid]=%d", {dbs, "2"},
              {}, {"repositoryhostname nvarchar", "repositoryhostport int"}, {"rephost2,19537"}),
        Gives("a database's repository", "select [globalrepositoryname] from [%s](nolock) where [databaseid]=%d",
              {dbs, "1"}, {}, {"globalrepositoryname nvarchar"}, {"REPSRV:repo1"}),
        Gives("a database's log backup pool", backupPool, {dbs, "1"}, {}, {"databaselogbackuppool nvarchar"},
              {"D:\\pool\\audited"}),
        Gives("the log backup pool of a database that is not there", backupPool, {dbs, "9"}, {},
              {"databaselogbackuppool nvarchar"}, {}),
        Gives("the push files of interrupted runs", "select [pushfilename] from [%s] where [status]=%d",
              {history, "0"}, {}, {"pushfilename nvarchar"}, {"C:\\push\\b1.psh"}),
        Changes("interrupted runs become failed runs", restatus, {history, "2", "0"}, {}, 1, statuses,
                {"1,4", "2,4", "3,1", "4,2", "5,3", "6,5"}),
        Changes("interrupted transfers become ready again", restatus, {history, "1", "3"}, {}, 1, statuses,
                {"1,4", "2,4", "3,1", "4,0", "5,1", "6,5"}),
        Changes("an update that matches no row succeeds", restatus, {history, "2", "7"}, {}, 0, statuses,
                {"1,4", "2,4", "3,1", "4,0", "5,3", "6,5"}),
        Changes("the failed transfers of runs started after a time", retry, {history, "1", "5"},
                {Time("2024-01-03 12:00:00.000")}, 1, statuses, {"1,4", "2,4", "3,1", "4,0", "5,3", "6,1"}),
        // .999 rounds up to the next second, as a datetime holds it: the run
        // that started then did not start after it.
        Changes("a time rounded up to a run's start", retry, {history, "1", "5"}, {Time("2024-01-04 09:59:59.999")}, 0,
                statuses, {"1,4", "2,4", "3,1", "4,0", "5,3", "6,5"}),
        Changes("a transfer starts", started, {history, "3", "1", "C:\\push\\a3.psh", "10:60:3"}, {}, 1, statuses,
                {"1,4", "2,4", "3,3", "4,0", "5,3", "6,5"}),
        Changes("a transfer ends", ended, {history, "4", "2", "20:10:1", "C:\\push\\b2.psh"}, {}, 1, statuses,
                {"1,4", "2,4", "3,1", "4,0", "5,4", "6,5"}),
        Changes("the end of a transfer of another database's push file", ended,
                {history, "5", "1", "20:10:1", "C:\\push\\b2.psh"}, {}, 0, statuses,
                {"1,4", "2,4", "3,1", "4,0", "5,3", "6,5"}),
        Changes("history rows checkpointed before the cut-off", "delete [%s] where [lastchkpttime] < ?", {history},
                {Time("2024-01-03 00:00:00.000")}, 2, statuses, {"3,1", "4,0", "5,3", "6,5"}),
        Changes("event rows before the cut-off", "delete [%s] where [eventtime] < ?", {events},
                {Time("2024-01-02 00:00:00.000")}, 1, "select seqnum, eventclass from corvAuditCollectEventData",
                {"2,15"}),
        Gives("the ids of the audited databases", "select [databaseid] from [%s]", {dbs}, {},
              {"databaseid int identity"}, {"1", "2"}),
        Gives("a database's newest run", newest, {history, "1"}, {}, {"rowkey bigint identity"}, {"6"}),
        Gives("the newest run of a database without runs", newest, {history, "9"}, {}, {"rowkey bigint identity"}, {}),
        Changes("the transferred runs of a database but its newest", purge, {history, "1", "4", "6"}, {}, 2, statuses,
                {"3,1", "4,0", "5,3", "6,5"}),
        Changes("a database whose transferred run is its newest", purge, {history, "2", "4", "5"}, {}, 0, statuses,
                {"1,4", "2,4", "3,1", "4,0", "5,3", "6,5"}),
        Changes("a row key beyond 32 bits", purge, {history, "1", "4", "4294967296"}, {}, 2, statuses,
                {"3,1", "4,0", "5,3", "6,5"}),
        Refused("a configuration table that is not there", selectVar, {"corvAuditCollectVars", "Status"}, 208),
    };
    for (const StatementForm& form : forms) {
        SCOPED_TRACE(form.what);
        // Each statement starts from the rows the fixture made.
        for (const char* table : {"corvAuditCollectConfigVars", "corvAuditCollectDatabases", "corvAuditCollectHistory",
                                  "corvAuditCollectEventData"})
            Ok(std::string("drop table ") + table);
        for (const char* sql : kConfigurationTables) Ok(sql);

        const std::string sql = FillForm(form.format, form.args);
        Wire::BatchReply r = Exec(sql, form.params);
        if (form.error) {
            const Wire::Diag* e = FirstError(r);
            ASSERT_NE(e, nullptr) << sql;
            EXPECT_EQ(e->native, form.error) << e->message;
            continue;
        }
        ASSERT_EQ(FirstError(r), nullptr) << sql << Describe(r);
        ASSERT_EQ(r.results.size(), 1u) << sql;
        const Wire::Result& res = r.results[0];
        if (!form.columns.empty()) {
            ASSERT_TRUE(res.hasRows) << sql;
            std::vector<std::string> columns;
            for (const Wire::Column& c : res.columns)
                columns.push_back(c.name + " " + c.typeName + (c.autoIncrement ? " identity" : ""));
            EXPECT_EQ(columns, form.columns) << sql;
            EXPECT_EQ(Lines(r), form.rows) << sql;
        } else {
            EXPECT_FALSE(res.hasRows) << sql;
            EXPECT_EQ(res.rowCount, form.rowCount) << sql;
            EXPECT_EQ(Lines(Ok(form.after)), form.afterRows) << sql;
        }
    }
}

class SqlStandinLiveStatementForms : public LiveImageTest {
protected:
    SqlStandinLiveStatementForms() : LiveImageTest(kShopNotesImage, 57) {}
    // The manifest's columns of a table as "colid:name", or none.
    std::vector<std::string> ManifestColumns(const std::string& table) {
        std::vector<std::string> out;
        for (const Image::ManifestTable& t : Manifest().tables)
            if (t.name == table && !t.dropped)
                for (const Image::ManifestColumn& c : t.columns)
                    if (!c.dropped) out.push_back(std::to_string(c.colid) + ":" + c.name);
        return out;
    }
};

// The log reader's extract to SQL tables, into a database served from an
// image: its five tables, with the [$$##] column that marks them, their
// indexes, a row of each, the reads it appends after and its truncations
// are written to the image's log as SQL Server logs them; a # inside a
// name goes into the builder's script as it is.
TEST_F(SqlStandinLiveStatementForms, ExtractTablesAreLoggedOnALiveImage) {
    const std::string x = "corvExtract";
    struct Form {
        std::string format;
        std::vector<Wire::Param> params;
    };
    const std::vector<Form> forms = {
        {"set nocount on", {}},
        {"create table [%s] (tid int not null, SessionId int NOT NULL, time char(30) NULL, Duration int NULL, TransId "
         "char(13) NULL, OpCode varchar(20) NULL, Context varchar(20) NULL, TableName varchar(128) NULL, IndexName "
         "varchar(128) NULL, Uid varchar(128) NULL, spid int NULL, Description varchar(128) NULL, PageFile int NULL, "
         "PageNum int NULL, Slot int NULL, Lsn char(22) NULL, Status char(22) NULL, [$$##] int NULL)",
         {}},
        {"create unique index idx1 on [%s] (tid)", {}},
        {"create table [%s_details] (tid int, colname nvarchar(128) NULL, val1 varchar(3000) NULL, val2 "
         "varchar(3000) NULL, [$$##] int NULL)",
         {}},
        {"create table [%s_keys] (tid int, colname nvarchar(128) NULL, val varchar(4000) NULL, [$$##] int NULL)", {}},
        {"create table [%s_login] (SessionId int NOT NULL, spid int NOT NULL, StartTime datetime NULL, NTUserName "
         "nvarchar(256) NULL, NTDomainName nvarchar(256) NULL, ClientHostName nvarchar(256) NULL, AppName "
         "nvarchar(256) NULL, LoginName nvarchar(256) NULL, [$$##] int NULL)",
         {}},
        {"create table [%s_ddl] (tid int, ddlCommand nvarchar(4000) NULL, [$$##] int NULL)", {}},
        {"create index idx1 on [%s_details] (tid)", {}},
        {"create index idx1 on [%s_keys] (tid)", {}},
        {"create index idx1 on [%s_login] (SessionId)", {}},
        {"create index idx1 on [%s_ddl] (tid)", {}},
        {"insert into [%s] values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
         {P(Int(1)), P(Int(1)), P(Text("01/02/2024 10:00:00.000")), P(Int(-1)), P(Text("0000:00000201")),
          P(Text("INSERT_ROWS")), P(Text("HEAP")), P(Text("notes")), P(Wire::Value()), P(Text("dbo")), P(Int(57)),
          P(Wire::Value()), P(Int(1)), P(Int(40)), P(Int(0)), P(Text("00000012:00000050:0002")),
          P(Text("Committed"))}},
        {"insert into [%s_details] values (?, ?, ?, ?, NULL)", {P(Int(1)), P(Text("id")), P(Text("7")), P(Wire::Value())}},
        {"insert into [%s_keys] values (?, ?, ?, NULL)", {P(Int(1)), P(Text("id")), P(Text("7"))}},
        {"insert into [%s_login] values (?, ?, ?, ?, ?, ?, ?, ?, NULL)",
         {P(Int(1)), P(Int(57)), P(Text("2024-01-02 10:00:00.000")), P(Text("alice")), P(Text("CORP")),
          P(Text("WS1")), P(Text("App A")), P(Text("alice_sql"))}},
        {"insert into [%s_ddl] values (?, ?, NULL)", {P(Int(1)), P(Text("CREATE TABLE [dbo].[t] ([a] INT)"))}},
    };
    for (const Form& f : forms) {
        const std::string sql = Fill(f.format, {x});
        SCOPED_TRACE(sql);
        Wire::BatchReply r = Exec(sql, f.params, m_shop.get());
        ASSERT_EQ(FirstError(r), nullptr) << Describe(r);
    }
    // The tables and their marker columns are in the log's system rows, as
    // the catalogue has them.
    EXPECT_EQ(ManifestColumns(x).size(), 18u);
    EXPECT_EQ(ManifestColumns(x).back(), "18:$$##");
    EXPECT_EQ(ManifestColumns(x + "_login").back(), "9:$$##");
    EXPECT_EQ(ManifestColumns(x + "_ddl"), (std::vector<std::string>{"1:tid", "2:ddlCommand", "3:$$##"}));
    EXPECT_EQ(Lines(Shop("select c.colid, c.isnullable from syscolumns c where c.name = '$$##' and c.id = "
                         "object_id('corvExtract_keys')")),
              std::vector<std::string>{"4,1"});
    // Each row is its table's logged insert, the marker NULL.
    const Image::ImageManifest& m = Manifest();
    std::vector<std::string> inserts;
    for (const Image::ManifestRowOp& op : m.rowOps)
        if (op.table.rfind(x, 0) == 0 && op.op == "insert" && !op.values.empty())
            inserts.push_back(op.table + ":" + op.values.front().after + ":" + op.values.back().after);
    EXPECT_EQ(inserts, (std::vector<std::string>{"corvExtract:1:NULL", "corvExtract_details:1:NULL",
                                                 "corvExtract_keys:1:NULL", "corvExtract_login:1:NULL",
                                                 "corvExtract_ddl:1:NULL"}));
    // The reads an appending extract starts with.
    EXPECT_EQ(Lines(Shop(Fill("select MAX(tid) from [%s]", {x}))), std::vector<std::string>{"1"});
    EXPECT_EQ(Lines(Shop(Fill("select MAX(SessionId) from [%s_login]", {x}))), std::vector<std::string>{"1"});
    EXPECT_EQ(Lines(Shop(Fill("select Lsn from [%s] (nolock) where tid = %d", {x, "1"}))),
              std::vector<std::string>{"00000012:00000050:0002"});

    // A server that opens the image again from its files finds the tables.
    m_shop.reset();
    m_live.reset();
    ReleaseLiveDatabase(m_dataPath);
    m_shop = NewSession("shop", 57);
    ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    EXPECT_EQ(ManifestColumns(x + "_details").back(), "5:$$##");
    EXPECT_EQ(Lines(Shop(Fill("select colname, val1 from [%s_details]", {x}))), std::vector<std::string>{"id,7"});

    // Starting over empties each table.
    for (const char* t : {"", "_details", "_keys", "_login", "_ddl"}) {
        const std::string table = x + t;
        SCOPED_TRACE(table);
        Shop("truncate table [" + table + "]");
        EXPECT_EQ(Count("select count(*) from [" + table + "]", m_shop.get()), 0);
    }
}

// The add and drop statements the log reader rebuilds for a security event
// (its redo and undo texts), run on the image as the reader writes them:
// each changes sysusers and is logged as SQL Server logs it, but the add of
// an application role, whose password the log does not give back, which
// SQL Server refuses as the procedure's password has no default; and none
// runs in a user's transaction.
TEST_F(SqlStandinLiveStatementForms, RebuiltSecurityStatementsRunAsSqlServerRunsThem) {
    Shop("EXEC sp_addlogin 'ann', 'pw'");
    struct Case {
        const char* what;
        const char* before;  // what the image is given first; each case runs on what those before left
        const char* sql;
        const char* after;   // a count of 1 when it did its work
        int32_t error;
        const char* message;
    };
    const Case cases[] = {
        {"a role added", "", "SP_ADDROLE 'auditors', 'dbo'",
         "select count(*) from sysusers where name = 'auditors' and issqlrole = 1 and altuid = 1", 0, ""},
        {"the role dropped", "", "SP_DROPROLE 'auditors'",
         "select 1 - count(*) from sysusers where name = 'auditors'", 0, ""},
        {"a login's access under another name", "", "SP_GRANTDBACCESS 'ann', 'annie'",
         "select count(*) from sysusers u join master..syslogins l on l.sid = u.sid where u.name = 'annie' and "
         "l.name = 'ann'",
         0, ""},
        {"the user's access taken", "", "SP_REVOKEDBACCESS 'annie'",
         "select 1 - count(*) from sysusers where name = 'annie'", 0, ""},
        {"an application role dropped", "EXEC sp_addapprole 'app', 'secret'", "SP_DROPAPPROLE 'app'",
         "select 1 - count(*) from sysusers where name = 'app'", 0, ""},
        {"an application role added without its password", "", "SP_ADDAPPROLE 'app'", "", 201,
         "Procedure 'sp_addapprole' expects parameter '@password', which was not supplied."},
        {"a role procedure without its name", "", "EXEC sp_addrole", "", 201,
         "Procedure 'sp_addrole' expects parameter '@rolename', which was not supplied."},
        {"a user procedure without its name", "", "EXEC sp_revokedbaccess", "", 201,
         "Procedure 'sp_revokedbaccess' expects parameter '@name_in_db', which was not supplied."},
        {"a login's access without the login", "", "EXEC sp_grantdbaccess", "", 201,
         "Procedure 'sp_grantdbaccess' expects parameter '@loginame', which was not supplied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.before) Shop(c.before);
        const size_t records = Manifest().records.size();
        Wire::BatchReply r = Exec(c.sql, {}, m_shop.get());
        if (c.error) {
            const Wire::Diag* e = FirstError(r);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->native, c.error);
            EXPECT_EQ(e->message, c.message);
            EXPECT_EQ(Manifest().records.size(), records) << "nothing is logged";
            continue;
        }
        ASSERT_EQ(FirstError(r), nullptr) << Describe(r);
        EXPECT_EQ(Count(c.after, m_shop.get()), 1);
        EXPECT_GT(Manifest().records.size(), records) << "the change is logged";
    }
    EXPECT_EQ(Count("select count(*) from sysusers where name = 'app'", m_shop.get()), 0);

    // In a user's transaction each is refused, and the transaction goes on.
    const std::pair<const char*, const char*> inside[] = {{"SP_ADDROLE 'inside', 'dbo'", "sp_addrole"},
                                                          {"SP_GRANTDBACCESS 'ann', 'inner'", "sp_grantdbaccess"},
                                                          {"EXEC sp_addrolemember 'db_owner', 'ann'", "sp_addrolemember"},
                                                          {"EXEC sp_addlogin 'carl', 'pw'", "sp_addlogin"}};
    for (const auto& [sql, procedure] : inside) {
        SCOPED_TRACE(sql);
        Shop("BEGIN TRANSACTION");
        const size_t records = Manifest().records.size();
        Wire::BatchReply r = Exec(std::string(sql) + " SELECT @@TRANCOUNT", {}, m_shop.get());
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, 15002);
        EXPECT_EQ(e->message, std::string("The procedure '") + procedure + "' cannot be executed within a transaction.");
        EXPECT_EQ(Lines(r), std::vector<std::string>{"1"});
        EXPECT_EQ(Manifest().records.size(), records);
        Shop("ROLLBACK");
    }
    EXPECT_EQ(Count("select count(*) from sysusers where name in ('inside', 'inner')", m_shop.get()), 0);
    EXPECT_EQ(Count("select count(*) from master..syslogins where name = 'carl'", m_shop.get()), 0);
    // Outside it the same statement runs.
    Shop("SP_ADDROLE 'inside', 'dbo'");
    EXPECT_EQ(Count("select count(*) from sysusers where name = 'inside'", m_shop.get()), 1);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
