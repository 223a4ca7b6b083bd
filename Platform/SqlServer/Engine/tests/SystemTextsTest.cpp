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

std::string Trimmed(const Wire::Value& v) {
    std::string s = v.bytes;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class SqlStandinEngineSystemTexts : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use [audited]");
        Ok("create table twAuditCollectEventData (seqnum int identity(1,1), eventtime datetime NULL, "
           "alerttypeid int NOT NULL, spid int NULL, starttime datetime NULL, endtime datetime NULL, "
           "ntusername nvarchar(128) NULL, ntdomainname nvarchar(128) NULL, clienthostname nvarchar(128) NULL, "
           "applicationname nvarchar(128) NULL, sqlsecurityloginname nvarchar(128) NULL)");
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
        for (const char* r : rows) Ok(r);
        Ok("create table AuditedTable (id int NOT NULL, name varchar(30) NULL, flag bit NOT NULL, "
           "CONSTRAINT PK_AuditedTable PRIMARY KEY CLUSTERED (id, name))");
        m_tableId = std::to_string(Count("select object_id('AuditedTable')"));
    }
    std::string m_tableId;
};

struct SystemTextCase {
    const char* what;
    std::string format;
    std::function<std::vector<std::string>()> args;
    std::vector<Wire::Param> params;
    std::function<void(const Wire::BatchReply&)> check;
};

TEST_F(SqlStandinEngineSystemTexts, RunAsTheyStand) {
    auto none = [] { return std::vector<std::string>{}; };
    auto rows = [](const Wire::BatchReply& r, size_t set = 0) -> const std::vector<std::vector<Wire::Value>>& {
        static const std::vector<std::vector<Wire::Value>> empty;
        auto sets = RowSets(r);
        return set < sets.size() ? sets[set]->rows : empty;
    };
    auto noError = [](const Wire::BatchReply& r) {
        EXPECT_FALSE(r.failed) << Describe(r);
        EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
    };
    const std::string ts = "2024-01-02 10:30:00.000";
    std::vector<SystemTextCase> cases = {
        {"bulk copy set-up: USE", "USE [%ls]", [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             EXPECT_EQ(r.database, "audited");
             ASSERT_FALSE(r.diags.empty());
             EXPECT_EQ(r.diags[0].native, 5701);
             EXPECT_EQ(r.diags[0].message, "Changed database context to 'audited'.");
         }},
        {"DB: the connection's spid", "select @@SPID", none, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].kind, Wire::ValueKind::Int);
             EXPECT_EQ(rows(r)[0][0].i, 51);
         }},
        {"log attach: a procedure the stand-in does not host yet",
         "{? = call master..%s ('%s', '%s', 0x%s, 0x%s, %d, %d)}",
         [] { return std::vector<std::string>{"xp_CvServer_LogAttach", "audited", "TESTHOST", "0a1b2c3d4e5f6071",
                                              "8899aabbccddeeff", "0", "1"}; },
         {P(Int(0))},
         [&](const Wire::BatchReply& r) {
             const Wire::Diag* e = FirstError(r);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->native, 2812);
             EXPECT_EQ(e->message, "Could not find stored procedure 'master..xp_CvServer_LogAttach'.");
         }},
        {"attach: checkpoint in the database", "use [%s]; checkpoint",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             EXPECT_EQ(r.database, "audited");
             EXPECT_TRUE(RowSets(r).empty());
         }},
        {"virtual log: the log files",
         "select fileid, filename from [%s]..sysfiles where (status & 0x40) <> 0 order by fileid",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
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
             EXPECT_EQ(rows(r)[0][0].i,
                       Count("select id from sysobjects where name = 'twAuditCollectEventData'"));
         }},
        {"profiler: the session covering a time",
         "select  ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, "
         "endtime from %s where SPID = ? AND starttime <= ? and endtime >= ? AND alerttypeid=%d",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1201"}; },
         {P(Int(55)), P(Text(ts)), P(Text(ts))},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "alice");
             EXPECT_EQ(rows(r)[0][6].bytes, "2024-01-02 11:00:00.000");
         }},
        {"profiler: the latest login before a time",
         "SELECT  top 1 ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, "
         "endtime FROM %s WHERE spid = ? AND starttime <= ? AND alerttypeid=%d ORDER BY seqnum DESC",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1001"}; },
         {P(Int(55)), P(Text("2024-01-02 14:00:00.000"))},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "bob");
             EXPECT_EQ(rows(r)[0][6].kind, Wire::ValueKind::Null);
         }},
        {"profiler: trace stops after a session's start",
         "SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND (alerttypeid=%d OR alerttypeid=%d OR "
         "alerttypeid=%d)ORDER BY seqnum ASC",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1702", "1703", "1704"}; },
         {P(Text("2024-01-01 00:00:00.000")), P(Int(55))},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(RowSets(r).size(), 1u);
             EXPECT_TRUE(rows(r).empty());
         }},
        {"profiler: a later login of the spid",
         "SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND alerttypeid=%d ORDER BY seqnum ASC",
         [] { return std::vector<std::string>{"twAuditCollectEventData", "1001"}; },
         {P(Text("2024-01-02 10:00:00.000")), P(Int(55))},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].bytes, "2024-01-02 13:00:00.000");
         }},
        {"capture state: the other product's procedure", "exec master..xp_TwServer_SetCaptureState", none, {},
         [&](const Wire::BatchReply& r) {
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
             EXPECT_NE(rows(r)[0][0].i & 0x800, 0);
             EXPECT_NE(rows(r)[0][0].i & 0x10, 0);
         }},
        {"clustered key columns", "select colid, keyno from [%s]..sysindexkeys(nolock) where id = %d and indid = 1",
         [&] { return std::vector<std::string>{"audited", m_tableId}; }, {},
         [&](const Wire::BatchReply& r) {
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
             EXPECT_EQ(Trimmed(rows(r)[0][2]), "U");
         }},
        {"dictionary: object by name", "select id, type from [%s]..sysobjects(nolock) where id = object_id(?)",
         [] { return std::vector<std::string>{"audited"}; }, {P(Text("dbo.AuditedTable"))},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(std::to_string(rows(r)[0][0].i), m_tableId);
         }},
        {"database list", "select name from master..sysdatabases(nolock)", none, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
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
             noError(r);
             bool user = false, system = false;
             for (const auto& row : rows(r)) {
                 user = user || row[0].bytes == "dbo.AuditedTable";
                 system = system || row[0].bytes == "dbo.sysobjects";
             }
             EXPECT_TRUE(user);
             EXPECT_TRUE(system);
             EXPECT_EQ(RowSets(r)[0]->columns[0].name, "");
         }},
        {"dictionary: indexes", "select id, indid, name from [%s]..sysindexes(nolock) where indid < 255",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             bool pk = false;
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
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "alice_sql");
         }},
        {"filter lists: applications",
         "SELECT DISTINCT applicationname FROM [%s]..twAuditCollectEventData (nolock) WHERE applicationname IS NOT "
         "NULL ORDER BY applicationname ASC",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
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
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "WS1");
             EXPECT_EQ(rows(r)[1][0].bytes, "ws2");
         }},
        {"space used: tempdb first", "use [tempdb]", none, {},
         [&](const Wire::BatchReply& r) {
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
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             ASSERT_GE(rows(r)[0].size(), 4u);
             EXPECT_EQ(rows(r)[0][3].bytes.substr(0, 1), "8");
         }},
        {"database options: bare procedure name first in the batch", "sp_dboption '%s', 'trunc. log on chkpt.'",
         [] { return std::vector<std::string>{"audited"}; }, {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             ASSERT_EQ(rows(r)[0].size(), 2u);
             std::string v = Trimmed(rows(r)[0][1]);
             EXPECT_TRUE(v == "on" || v == "off") << v;
         }},
    };
    Ok("insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
       "backup_finish_date) values (1, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 1, 'audited', 'L', "
       "'2024-02-01 08:00:00.000')");
    Ok("insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
       "backup_finish_date) values (2, '6F9619FF-8B86-D011-B42D-00C04FC964FE', 2, 'audited', 'L', "
       "'2024-03-01 08:00:00.000')");
    Ok("insert into msdb..backupset (backup_set_id, backup_set_uuid, media_set_id, database_name, type, "
       "backup_finish_date) values (3, '6F9619FF-8B86-D011-B42D-00C04FC964FD', 3, 'audited', 'D', "
       "'2024-04-01 08:00:00.000')");
    for (const SystemTextCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (m_session->CurrentDatabase() != "audited") Ok("use [audited]");
        std::string sql = Fill(c.format, c.args());
        SCOPED_TRACE(sql);
        c.check(Exec(sql, c.params));
    }
}

TEST_F(SqlStandinEngineSystemTexts, VersionProbeOfSqlServer7) {
    Catalog::InstanceConfig seven = m_config;
    seven.version = 7;
    std::string err;
    ASSERT_TRUE(Catalog::SaveInstanceConfig(m_dir, seven, err)) << err;
    Session s(m_dir, seven, 52, "sa", "master");
    Wire::BatchReply r = Ok("master..xp_msver ProductVersion", {}, &s);
    ASSERT_EQ(RowSets(r).size(), 1u);
    EXPECT_EQ(RowSets(r)[0]->rows.at(0).at(3).bytes.substr(0, 1), "7");
    Wire::BatchReply v = Ok("select @@version", {}, &s);
    EXPECT_NE(RowSets(v)[0]->rows.at(0).at(0).bytes.find("7.00"), std::string::npos);
}

TEST_F(SqlStandinEngineSystemTexts, BulkCopyColumnMapIsDescribedWithoutRunning) {
    Wire::PrepareRequest req;
    req.sql = Fill("SELECT * FROM [%ls] WHERE ?", {"AuditedTable"});
    Wire::DescribeReply d = m_session->Describe(req);
    ASSERT_TRUE(d.ok) << (d.diags.empty() ? "" : d.diags[0].message);
    EXPECT_EQ(d.paramCount, 1u);
    ASSERT_EQ(d.columns.size(), 3u);
    EXPECT_EQ(d.columns[0].name, "id");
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
    auto rows = [](const Wire::BatchReply& r) -> const std::vector<std::vector<Wire::Value>>& {
        static const std::vector<std::vector<Wire::Value>> empty;
        auto sets = RowSets(r);
        return sets.empty() ? empty : sets[0]->rows;
    };
    auto noError = [](const Wire::BatchReply& r) {
        EXPECT_FALSE(r.failed) << Describe(r);
        EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
    };
    auto count = [&](int64_t n) {
        return [&, n](const Wire::BatchReply& r) {
            noError(r);
            ASSERT_FALSE(r.results.empty());
            EXPECT_EQ(r.results.back().rowCount, n);
        };
    };
    auto ok = [&](const Wire::BatchReply& r) { noError(r); };
    const std::string work = "##Corvane_Rollback";
    const std::string blobs = "##Corvane_Rollback_Blob";
    const std::string history = "##Corvane_Rollback_{5f3a0c11-00000001-00000002-00000003}";
    const std::string extract = "corvExtract";
    auto a = [](std::vector<std::string> v) { return [v] { return v; }; };
    Ok("insert into AuditedTable values (1, 'O''Brien', 1)");
    Ok("insert into AuditedTable values (2, 'dup', 0)");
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
        {"undo: the row of a page slot",
         "select type, Rid, data, base, prev from [%s]..%s (nolock) where TableId = ? and filenum = ? and pagenum = ? "
         "and slot = ?",
         a({"audited", work}), {P(Int(7)), P(Int(1)), P(Int(81)), P(Int(0))},
         [&](const Wire::BatchReply& r) {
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
         a({blobs, "4294967295", "2", "0"}), {P(Blob("first"))}, count(1)},
        {"blobs: the next fragment", "insert into %s (Rid,ColumnIdx,Status,Blob) values (%u, %d, %d, ?)",
         a({blobs, "4294967295", "2", "1"}), {P(Blob("second"))}, count(1)},
        {"blobs: a column's fragments in order",
         "select Blob, Status from %s (nolock) where Rid = %d and ColumnIdx = %d order by Seq",
         a({blobs, "4294967295", "2"}), {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             ASSERT_EQ(rows(r).size(), 2u);
             EXPECT_EQ(rows(r)[0][0].bytes, "first");
             EXPECT_EQ(rows(r)[1][1].i, 1);
         }},
        {"blobs: a row's fragments go", "delete %s where Rid = %d", a({blobs, "4294967295"}), {}, count(2)},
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
        {"history: a base image", "update [%s]..[%s] set base=? where Rid = ?", a({"audited", history}),
         {P(Blob("\x02\x03")), P(Int(1))}, count(1)},
        {"history: the base read back", "select base from [%s]..[%s] (nolock) where Rid = ?", a({"audited", history}),
         {P(Int(1))},
         [&](const Wire::BatchReply& r) {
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
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][0].i, 1);
         }},
        {"probe: a NULL key", "select count(*) from [%s].%s(nolock) where [spid] = 55 AND [clienthostname] is NULL",
         a({"audited", "[dbo].[twAuditCollectEventData]"}), {},
         [&](const Wire::BatchReply& r) {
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
             noError(r);
             ASSERT_EQ(rows(r).size(), 1u);
             EXPECT_EQ(rows(r)[0][6].bytes, "bob");
         }},
        {"probe: the named transaction", "begin transaction %s", a({"Corvane_5f3a0c11"}), {}, ok},
        {"probe: the pseudo delete", "delete [%s].%s where CURRENT OF Pseudo",
         a({"audited", "[dbo].[twAuditCollectEventData]"}), {},
         [&](const Wire::BatchReply& r) {
             count(1)(r);
             EXPECT_EQ(Count("select count(*) from twAuditCollectEventData"), 3);
         }},
        {"probe: rolled back", "rollback", a({}), {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             EXPECT_EQ(Count("select count(*) from twAuditCollectEventData where ntusername = 'bob'"), 1);
             EXPECT_EQ(Count("select count(*) from twAuditCollectEventData"), 4);
         }},
        // The dictionary's column list of a table.
        {"dictionary: columns, last first",
         "select name from syscolumns(nolock) where id = object_id('[%s]') order by colid desc", a({"AuditedTable"}),
         {},
         [&](const Wire::BatchReply& r) {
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
             noError(r);
             EXPECT_EQ(Trimmed(rows(r).at(0).at(0)), "00000012:00000050:0002");
         }},
        {"extract: starting over", "truncate table [%s]", a({extract}), {}, ok},
        {"extract: details emptied", "truncate table [%s_details]", a({extract}), {}, ok},
        {"extract: keys emptied", "truncate table [%s_keys]", a({extract}), {}, ok},
        {"extract: logins emptied", "truncate table [%s_login]", a({extract}), {}, ok},
        {"extract: ddl emptied", "truncate table [%s_ddl]", a({extract}), {},
         [&](const Wire::BatchReply& r) {
             noError(r);
             EXPECT_EQ(Count("select count(*) from " + extract + "_login"), 0);
             EXPECT_EQ(Count("select count(*) from " + extract), 0);
         }},
    };
    for (const SystemTextCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sql = Fill(c.format, c.args());
        SCOPED_TRACE(sql);
        c.check(Exec(sql, c.params));
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
