// cvpkgtrace end to end: an instance SRV\INST of the SQL Server stand-in
// with the configuration database made by the console's script, a trace
// file, and the audit data files and status rows that the run leaves.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "ODBC.h"
#include "OdbcQuerySupport.h"
#include "OdbcTestSupport.h"
#include "PkgTraceTestSupport.h"
#include "StandinProcess.h"

namespace {

constexpr char kAdminPassword[] = "Sa-Pw-1";

std::string OsUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class PackagerStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseProjectOdbcIni();
        setenv("VANTREL_MACHINE_ROOT", m_root.path().c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "SRV", 1);
        WriteText(m_root / "init.txt", "name INST\nlogin sa " + std::string(kAdminPassword) + " master\nlogin alice Al-Pw-1 Sales\nlogin bob Bo-Pw-1 Sales\nlogin-os " +
                                           OsUser() + " sysadmin\ndatabase Sales\ndatabase Stock\ndatabase Exact Latin1_General_BIN\n");
        ASSERT_TRUE(m_server.Start(m_root / "inst", m_root.path(), m_root / "init.txt")) << m_server.Error();
        std::string connect = "DRIVER={SQL Server};SERVER=SRV\\INST;UID=sa;PWD=" + std::string(kAdminPassword);
        m_admin = std::make_unique<ODBC::Connection>(connect.c_str());
        for (const std::string& batch : SqlScriptBatches(VANTREL_CONFIG_SCRIPT)) Exec(batch);
        Exec("use master");
        Exec("create table Sales..Orders (id int) create table Sales..Lines (id int) create table Sales..Misc (id int)");
        Exec("create table Stock..Items (id int) create table Exact..ORDERS (id int)");
        // Stock gets product id 1, Sales one above a small integer's range.
        Exec("insert into corvane..corvAuditCollectDatabases (databasename, auditon) values (N'Stock', '1')");
        Exec("set identity_insert corvane..corvAuditCollectDatabases on insert into "
             "corvane..corvAuditCollectDatabases (databaseid, databasename, auditon) values (40000, N'Sales', '1') "
             "set identity_insert corvane..corvAuditCollectDatabases off");
        Exec("insert into corvane..corvAuditCollectDatabases (databasename, auditon) values (N'Exact', '1')");
        Exec("insert into corvane..corvAuditCollectDatabases (databasename, auditon) values (N'Gone', '1')");
        Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (40000, "
             "N'dbo.Orders', N'SELECT;UPDATE')");
        Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (40000, "
             "N'dbo.lines', N'SELECT')");
        Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (1, N'dbo.Items', "
             "N'SELECT')");
        Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (40002, "
             "N'dbo.Orders', N'SELECT')");
        Exec("insert into corvane..corvAuditCollectProcedures (databasename, procedurename, isaudited) values "
             "(N'Sales', N'my proc', 1)");
        Exec("insert into corvane..corvAuditCollectConfigVars (optionname, value) values (N'DataFileDirectory', N'" +
             (m_root / "data") + "')");
        m_salesDbid = Rows("select dbid from master..sysdatabases where name = 'Sales'").at(0);
        m_stockDbid = Rows("select dbid from master..sysdatabases where name = 'Stock'").at(0);
        m_exactDbid = Rows("select dbid from master..sysdatabases where name = 'Exact'").at(0);
    }
    void TearDown() override { m_admin.reset(); m_server.Stop(); }

    void Exec(const std::string& sql) {
        try {
            ODBC::Statement statement(*m_admin);
            statement.ExecDirect(sql.c_str());
        } catch (const CvException& e) {
            ADD_FAILURE() << sql << ": " << e.GetMessage();
        }
    }
    std::vector<std::string> Rows(const std::string& sql) {
        try {
            return QueryRows(*m_admin, sql);
        } catch (const CvException& e) {
            ADD_FAILURE() << sql << ": " << e.GetMessage();
            return {};
        }
    }
    std::string ObjectId(const std::string& db, const std::string& name) {
        return Rows("select id from " + db + "..sysobjects where name = '" + name + "'").at(0);
    }
    ProgramRun Package(const std::string& trace, const std::string& prefix = "") {
        return RunProgram(prefix + BinPath("cvpkgtrace") + " -f '" + trace + "' -i 'SRV\\INST'");
    }
    std::string Event(int eventClass, int spid, int second, const std::string& columns) {
        return "event " + std::to_string(eventClass) + "\n SPID " + std::to_string(spid) +
               "\n StartTime 2026-12-17 05:40:" + (second < 10 ? "0" : "") + std::to_string(second) + ".000\n" +
               columns + "end\n";
    }
    std::string Select(int spid, int second, const std::string& dbid, const std::string& login,
                       const std::string& text) {
        return Event(40, spid, second, " ApplicationName isql\n SQLSecurityLoginName " + login + "\n DatabaseID " + dbid +
                                           "\n TextData " + text + "\n");
    }
    std::string Perm(int spid, int second, int permissions, const std::string& db, const std::string& object,
                     const std::string& text, int success = 1) {
        return Event(114, spid, second, " Permissions " + std::to_string(permissions) + "\n Success " +
                                            std::to_string(success) + "\n DatabaseName " + db +
                                            "\n ObjectOwner dbo\n ObjectName " + object + "\n TextData " + text + "\n");
    }

    TempDir m_root;
    SqlStandin::Testing::StandinProcess m_server;
    std::unique_ptr<ODBC::Connection> m_admin;
    std::string m_salesDbid, m_stockDbid, m_exactDbid;
};

TEST_F(PackagerStandinTest, TraceBecomesAuditDataFilesAndStatusRows) {
    const std::string join = "select * from Orders o join Lines l on o.id = l.id";
    const std::string trace =
        Select(51, 1, m_salesDbid, "alice", join) + Perm(51, 2, 1, "Sales", "Orders", join) +
        Perm(51, 2, 1, "Sales", "Lines", join) + Perm(51, 2, 1, "Sales", "Misc", join) +
        Select(52, 3, m_salesDbid, "bob", "exec [my proc]") + Perm(52, 4, 32, "Sales", "my proc", "exec [my proc]") +
        Perm(52, 4, 32, "Sales", "other proc", "exec [my proc]") +
        Select(53, 5, m_salesDbid, "bob", "select * from Sales..Orders, Stock..Items") +
        Perm(53, 6, 1, "Sales", "Orders", "select * from Sales..Orders, Stock..Items") +
        Perm(53, 6, 1, "Stock", "Items", "select * from Sales..Orders, Stock..Items") +
        Select(54, 7, m_salesDbid, "alice", "TRUNCATE TABLE Orders") +
        Select(55, 8, m_salesDbid, "alice", "SET CONTEXT_INFO 0x414243") +
        // dbo.Orders does not name ORDERS under Exact's binary collation.
        Select(56, 9, m_exactDbid, "alice", "select * from ORDERS") +
        Perm(56, 9, 1, "Exact", "ORDERS", "select * from ORDERS") + "stop\n";
    ASSERT_TRUE(MakeTrace(m_root, "t.trc", trace));
    ProgramRun run = Package(m_root / "t.trc");
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::string orders = ObjectId("Sales", "Orders"), lines = ObjectId("Sales", "Lines");
    VadContents sales = ReadVad(m_root / "data/Selects/Vantrel-SRV_INST-Sales-0001.vad");
    ASSERT_TRUE(sales.ok);
    EXPECT_EQ(sales.server, "SRV\\INST");
    EXPECT_EQ(sales.database, "Sales");
    ASSERT_EQ(sales.rows.size(), 4u);
    EXPECT_EQ(sales.rows[0].type, 13u);
    EXPECT_EQ(RowU32(sales.rows[0].bytes, 0), 51u);
    EXPECT_EQ(RowText(sales.rows[0].bytes), join);
    std::vector<uint32_t> ids = RowObjects(sales.rows[0].bytes);
    std::vector<uint32_t> expected = {static_cast<uint32_t>(std::stoul(orders)), static_cast<uint32_t>(std::stoul(lines))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << "ascending ids of the two audited tables";
    EXPECT_EQ(sales.rows[1].type, 17u);
    EXPECT_EQ(RowText(sales.rows[1].bytes), "-- Sales.dbo.\"my proc\"\nexec [my proc]");
    EXPECT_EQ(sales.rows[2].type, 13u);
    EXPECT_EQ(RowObjects(sales.rows[2].bytes), (std::vector<uint32_t>{static_cast<uint32_t>(std::stoul(orders))}));
    EXPECT_EQ(sales.rows[3].type, 8u);
    EXPECT_EQ(RowFields(sales.rows[3].bytes),
              (std::vector<std::string>{"0", "281", "0", "2026-12-17 05:40:07.000", "2026-12-17 05:40:07.000",
                                        "TRUNCATE TABLE Orders", "1", "54", m_salesDbid, "Sales", orders, "0", "Orders",
                                        "", "", "", ""}));

    VadContents stock = ReadVad(m_root / "data/Selects/Vantrel-SRV_INST-Stock-0001.vad");
    ASSERT_EQ(stock.rows.size(), 1u);
    EXPECT_EQ(RowObjects(stock.rows[0].bytes),
              (std::vector<uint32_t>{static_cast<uint32_t>(std::stoul(ObjectId("Stock", "Items")))}));
    VadContents common = ReadVad(m_root / "data/Selects/Vantrel-SRV_INST-common-0001.vad");
    ASSERT_EQ(common.rows.size(), 1u);
    EXPECT_EQ(RowFields(common.rows[0].bytes).at(1), "3026");
    EXPECT_FALSE(std::filesystem::exists(m_root / "data/Selects/Vantrel-SRV_INST-Exact-0001.vad"));

    EXPECT_EQ(Rows("select filename, dbid, status from corvane..corvAuditCollectDataFiles order by rowkey"),
              (std::vector<std::string>{"Selects\\Vantrel-SRV_INST-Sales-0001.vad|40000|1",
                                        "Selects\\Vantrel-SRV_INST-Stock-0001.vad|1|1",
                                        "Selects\\Vantrel-SRV_INST-common-0001.vad|NULL|1"}));
}

// The SELECT-auditing trace as the server components define it, written
// by the server while two logins work.
TEST_F(PackagerStandinTest, TraceWrittenByTheServerIsPackaged) {
    // The procedure reads no audited table: what a procedure's own
    // statements leave is not what this test is about.
    Exec("use Sales exec ('create procedure [my proc] as select 1') use master");
    // The site's logins are users of the databases they read, with the
    // rights their statements need.
    Exec("use Sales exec sp_grantdbaccess N'alice' exec sp_grantdbaccess N'bob' "
         "grant select on Orders to alice grant select on Lines to alice grant select on Misc to alice "
         "grant execute on [my proc] to bob use master");
    Exec("use Stock exec sp_grantdbaccess N'alice' grant select on Items to alice use master");
    const std::vector<std::string> created =
        Rows("declare @id int, @rc int exec @rc = master..sp_trace_create @id output, 0, N'" + (m_root / "sel") +
             "', 1 select @id, @rc");
    ASSERT_EQ(created.size(), 1u);
    const std::string id = created[0].substr(0, created[0].find('|'));
    ASSERT_EQ(created[0], id + "|0");
    for (int event : {33, 40, 44, 114, 117})
        for (int column : {21, 14, 1, 19, 12, 10, 3, 35, 22, 34, 28, 37, 23})
            Exec("exec master..sp_trace_setevent " + id + ", " + std::to_string(event) + ", " +
                 std::to_string(column) + ", 1");
    Exec("exec master..sp_trace_setstatus " + id + ", 1");
    const std::string join = "select * from Orders o join Lines l on o.id = l.id";
    {
        ODBC::Connection alice("DRIVER={SQL Server};SERVER=SRV\\INST;UID=alice;PWD=Al-Pw-1");
        ODBC::Connection bob("DRIVER={SQL Server};SERVER=SRV\\INST;UID=bob;PWD=Bo-Pw-1");
        auto run = [](ODBC::Connection& c, const std::string& sql) {
            ODBC::Statement statement(c);
            statement.ExecDirect(sql.c_str());
        };
        run(alice, join);
        run(alice, "select * from Misc");
        run(bob, "exec [my proc]");
        run(alice, "select * from Sales..Orders, Stock..Items");
        run(alice, "TRUNCATE TABLE Orders");
    }
    Exec("exec master..sp_trace_setstatus " + id + ", 0");
    Exec("exec master..sp_trace_setstatus " + id + ", 2");

    ProgramRun run = Package(m_root / "sel.trc");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const uint32_t orders = static_cast<uint32_t>(std::stoul(ObjectId("Sales", "Orders")));
    const uint32_t lines = static_cast<uint32_t>(std::stoul(ObjectId("Sales", "Lines")));
    VadContents sales = ReadVad(m_root / "data/Selects/Vantrel-SRV_INST-Sales-0001.vad");
    ASSERT_TRUE(sales.ok);
    std::vector<std::string> shown;
    for (const VadRow& row : sales.rows) {
        std::string line = std::to_string(row.type) + " ";
        if (row.type == 8) {
            std::vector<std::string> f = RowFields(row.bytes);
            line += std::to_string(f.size()) + " fields, " + f.at(1) + " " + f.at(5) + " " + f.at(9) + "." + f.at(13) +
                    "." + f.at(12) + "#" + f.at(10);
        } else {
            line += RowText(row.bytes);
            if (row.type == 13)
                for (uint32_t object : RowObjects(row.bytes)) line += " " + std::to_string(object);
        }
        shown.push_back(line);
    }
    const std::string low = std::to_string(std::min(orders, lines)), high = std::to_string(std::max(orders, lines));
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "13 " + join + " " + low + " " + high, "17 -- Sales.dbo.\"my proc\"\nexec [my proc]",
                         "13 select * from Sales..Orders, Stock..Items " + std::to_string(orders),
                         "8 17 fields, 281 TRUNCATE TABLE Orders Sales..Orders#" + std::to_string(orders)}));
    VadContents stock = ReadVad(m_root / "data/Selects/Vantrel-SRV_INST-Stock-0001.vad");
    ASSERT_EQ(stock.rows.size(), 1u);
    EXPECT_EQ(Rows("select filename, dbid, status from corvane..corvAuditCollectDataFiles order by rowkey"),
              (std::vector<std::string>{"Selects\\Vantrel-SRV_INST-Sales-0001.vad|40000|1",
                                        "Selects\\Vantrel-SRV_INST-Stock-0001.vad|1|1"}));
}

TEST_F(PackagerStandinTest, NamesThatAreNotRegularIdentifiersAreBracketed) {
    Exec("create database [Odd]]Name] create table [Odd]]Name]..[my table] (id int)");
    Exec("insert into corvane..corvAuditCollectDatabases (databasename, auditon) values (N'Odd]Name', '1')");
    const std::string id = Rows("select databaseid from corvane..corvAuditCollectDatabases where databasename = "
                                "N'Odd]Name'").at(0);
    Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (" + id +
         ", N'dbo.my table', N'SELECT')");
    const std::string dbid = Rows("select dbid from master..sysdatabases where name = 'Odd]Name'").at(0);
    const std::string text = "select * from [my table]";
    ASSERT_TRUE(MakeTrace(m_root, "t.trc",
                          Select(51, 1, dbid, "alice", text) + Perm(51, 2, 1, "Odd]Name", "my table", text) + "stop\n"));
    ProgramRun run = Package(m_root / "t.trc");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    VadContents odd = ReadVad(m_root / "data/Selects/Vantrel-SRV_INST-Odd_Name-0001.vad");
    ASSERT_EQ(odd.rows.size(), 1u);
    EXPECT_EQ(odd.database, "Odd]Name");
    EXPECT_EQ(RowObjects(odd.rows[0].bytes),
              (std::vector<uint32_t>{static_cast<uint32_t>(std::stoul(ObjectId("[Odd]]Name]", "my table")))}));
    EXPECT_EQ(Rows("select filename, dbid, status from corvane..corvAuditCollectDataFiles"),
              (std::vector<std::string>{"Selects\\Vantrel-SRV_INST-Odd_Name-0001.vad|" + id + "|1"}));
}

TEST_F(PackagerStandinTest, FileEndedWithoutStopRecordWarnsOfTheGap) {
    const std::string text = "select * from Orders";
    ASSERT_TRUE(MakeTrace(m_root, "t.trc", Select(51, 1, m_salesDbid, "alice", text) + Perm(51, 2, 1, "Sales", "Orders", text)));
    ProgramRun run = Package(m_root / "t.trc");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("The source trace file was terminated because the file size reached the limit of the "
                           "amount of disk Vantrel is allowed to use."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Rows("select status from corvane..corvAuditCollectDataFiles"), (std::vector<std::string>{"1"}));
}

TEST_F(PackagerStandinTest, FullDiskEndsWithExitTwoAndTheRowLeftAtZero) {
    // Enough rows that the writer's buffer must reach the disk.
    std::string trace;
    const std::string text(3000, 'x');
    for (int spid = 51; spid < 91; ++spid)
        trace += Select(spid, 1, m_salesDbid, "alice", "select '" + text + "' from Orders") +
                 Perm(spid, 2, 1, "Sales", "Orders", "select '" + text + "' from Orders");
    ASSERT_TRUE(MakeTrace(m_root, "t.trc", trace + "stop\n"));
    // A file size limit plays the full disk: writes beyond it fail with
    // EFBIG instead of ending the process.
    ProgramRun run = Package(m_root / "t.trc", "trap '' XFSZ; ulimit -f 16; exec ");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("Error:  Error writing Vantrel audit data file"), std::string::npos) << run.err;
    EXPECT_EQ(Rows("select filename, status from corvane..corvAuditCollectDataFiles"),
              (std::vector<std::string>{"Selects\\Vantrel-SRV_INST-Sales-0001.vad|0"}));
}

TEST_F(PackagerStandinTest, ConfigurationThatCannotBeReadEndsWithExitTwo) {
    Exec("drop table corvane..corvAuditCollectProcedures");
    ASSERT_TRUE(MakeTrace(m_root, "t.trc", "stop\n"));
    ProgramRun run = Package(m_root / "t.trc");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("Error:  "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("corvAuditCollectProcedures"), std::string::npos) << run.err;
}

}  // namespace
