// The repositories of a repository server upgraded against a stand-in
// instance: the configuration database is the one the server is configured
// with (not "corvane"), rows of major version 2 are marked updated only
// when both of their scripts succeeded, and names from the rows that could
// change the SQL are refused before any script runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <tuple>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtAgentUpgrade.h"
#include "CKtCluster.h"
#include "CKtFiles.h"
#include "CKtServerInstall.h"
#include "CKtServerSql.h"
#include "CKtServices.h"
#include "Credentials.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "CKtServerUpgrade.h"
#include "CKtdbConnect.h"
#include "CVantrelVersion.h"
#include "EmplacerTestSupport.h"
#include "ScriptKeywords.h"
#include "Services.h"
#include "StandinProcess.h"

using namespace EmplacerTest;

namespace {

class RepositoryUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseProjectOdbcIni();
        std::string script = machines.Base() + "/init.txt";
        SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret\n");
        ASSERT_TRUE(server.Start(machines.Base() + "/inst", machines.Root(), script)) << server.Error();
        for (const char* name : {"repconfig", "rep1", "bad", "rep3"}) Exec("master", std::string("create database ") + name);
        // The configuration tables as the console makes them.
        std::ifstream in(REPSERVERADD_SQL);
        std::string line, batch;
        while (std::getline(in, line)) {
            if (line == "GO") {
                Exec("repconfig", batch);
                batch.clear();
            } else if (line.rfind("--", 0) != 0) {
                batch += ScriptKeywords::Replace(line, {{ScriptKeywords::kOwner, "dbo"}}) + "\n";
            }
        }
        Exec("rep1", "create table marker (v varchar(40))");
        Exec("repconfig", "update corvAuditRepConfigVars set value = '2.0.0.0.0' where optionname = 'SchemaVersion'");
        for (const char* row : {"'HOSTA:rep1:s1', 'rep1', 1, '2.0.0.0.0'", "'HOSTA:bad:s2', 'bad', 1, '2.1.0.0.0'",
                                "'HOSTA:rep3:x', 'rep3', 1, '1.0.0.0.0'", "'HOSTA:rep4', 'rep4', 1, '3.0.0.0.0'",
                                "'HOSTA:a]b;drop:s', 'x', 1, '2.0.0.0.0'"})
            Exec("repconfig",
                 std::string("insert into corvAuditRepRepositories (repositoryname, databasename, status, version) "
                             "values (") +
                     row + ")");
        // The upgrade scripts in the install directory.
        install = machines.Base() + "/install";
        std::filesystem::create_directories(install);
        Script("repschemaupgrd10to20.sql", "2.0.0.0.0", "create table [%DATABASE%]..upgraded%CORV_REPO_SUFFIX% (i int)");
        Script("repschemaupgrd20to21.sql", "2.1.0.0.0",
               "insert into [%DATABASE%]..marker (v) values ('21%CORV_REPO_SUFFIX%')");
        Script("repserverupgrade23.sql", "2.3.1005.176.0", "insert into [%DATABASE%]..marker (v) values ('23')");
        context.SetupInstallSlave(install.c_str(), machines.Base().c_str(), "", nullptr);
    }
    void TearDown() override { server.Stop(); }

    void Script(const char* name, const char* version, const std::string& body) {
        std::ofstream(install + "/" + name) << "-- CORV_SCHEMA_VERSION = '" << version << "'\n" << body << "\nGO\n";
    }
    void Exec(const char* database, const std::string& sql) {
        CKtdbConnect db("HOSTA", database, "sa", "secret");
        ASSERT_TRUE(db.IsConnected()) << db.GetErrorText();
        SQLRETURN rc = db.ExecDirect(sql);
        ASSERT_TRUE(OdbcSucceeded(rc) || rc == SQL_NO_DATA) << sql << ": " << db.GetErrorText();
    }
    // The rows of a query, their columns joined by "|".
    std::vector<std::string> Rows(const char* database, const std::string& sql) {
        CKtdbConnect db("HOSTA", database, "sa", "secret");
        std::vector<std::string> rows;
        if (!db.IsConnected() || !OdbcSucceeded(db.ExecDirect(sql))) return {"<failed>"};
        SQLSMALLINT columns = 0;
        SQLNumResultCols(db.Statement(), &columns);
        while (OdbcSucceeded(SQLFetch(db.Statement()))) {
            std::string row;
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                char text[300] = {};
                SQLLEN indicator = 0;
                SQLGetData(db.Statement(), static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, text, sizeof text, &indicator);
                row += (c > 1 ? "|" : "") + std::string(indicator == SQL_NULL_DATA ? "NULL" : text);
            }
            rows.push_back(row);
        }
        return rows;
    }

    Machines machines;
    CKtLog log;
    CErrorMsg recorder{log};
    CKtInstallDir context{log};
    CKtServerUpgrade upgrade{recorder, context};
    std::string install;
    SqlStandin::Testing::StandinProcess server;
};

TEST_F(RepositoryUpgradeTest, RowsAreMarkedOnlyWhenTheirScriptsSucceeded) {
    CVantrelVersion old;
    old.Parse("1.5.0.0.0");
    int warnings = 0;
    ASSERT_TRUE(upgrade.UpgradeRepositories("HOSTA", "repconfig", "sa", "secret", old, warnings)) << recorder.UserText();
    // The failed schema upgrade and the refused name.
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(Rows("repconfig",
                   "select repositoryname, status, version from corvAuditRepRepositories order by repositoryid"),
              (std::vector<std::string>{"HOSTA:rep1|1|2.3.1005.176.0",  // both scripts ran: renamed and marked
                                        "HOSTA:bad:s2|4|2.1.0.0.0",     // its first script failed: left at 4
                                        "HOSTA:rep3:x|4|1.0.0.0.0",     // upgraded to 2.0, not marked
                                        "HOSTA:rep4|1|3.0.0.0.0",       // another version: passed over
                                        "HOSTA:a]b;drop:s|1|2.0.0.0.0"}));
    EXPECT_EQ(Rows("rep1", "select v from marker"), (std::vector<std::string>{"21_s1", "23"}));
    EXPECT_EQ(Rows("rep3", "select count(*) from upgraded_x"), std::vector<std::string>{"0"});
    EXPECT_EQ(Rows("repconfig", "select value from corvAuditRepConfigVars where optionname = 'SchemaVersion'"),
              std::vector<std::string>{"2.3.1005.176.0"});
    // Nothing was written to a database of the default name.
    EXPECT_EQ(Rows("master", "select name from sysdatabases where name = 'corvane'"), std::vector<std::string>{});
}

// A script that is not newer than the server's old version runs nowhere.
TEST_F(RepositoryUpgradeTest, ScriptsNoNewerThanTheServerAreSkipped) {
    CVantrelVersion old;
    old.Parse("2.3.1005.176.0");
    EXPECT_TRUE(upgrade.UpgradeRepository("HOSTA", "repconfig", "sa", "secret", "rep1", "s1", "HOSTA:rep1:s1",
                                          "repserverupgrade23.sql", old));
    EXPECT_EQ(Rows("rep1", "select v from marker"), std::vector<std::string>{});
    EXPECT_EQ(Rows("repconfig", "select status from corvAuditRepRepositories where repositoryname = 'HOSTA:rep1:s1'"),
              std::vector<std::string>{"1"});
}

// The repository agent of HOSTA upgraded through KtUpdateAgent: its server
// is marked, its configuration database upgraded and back online, and its
// repositories walked; the row whose script fails stays at status 4 and
// the agent's result says there were warnings.
TEST_F(RepositoryUpgradeTest, RepositoryAgentUpgradeCountsAFailedRepositoryAsAWarning) {
    machines.WriteKeys("133457799BBCDFF1", "0E329232EA6D0D73");
    ScopedEnv host("VANTREL_SERVICE_HOST", std::string(VANTREL_BIN_DIR) + "/vantrel-service-host");
    const std::string agentDir = "C:\\Program Files\\Corvane\\Vantrel";
    std::filesystem::create_directories(DiskPathOf(agentDir));
    std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/notify-service", DiskPathOf(agentDir) + "/CvRepAgt.exe");
    std::filesystem::copy_file(EMPLACER_LIBRARY, DiskPathOf(agentDir) + "/emplacer.dll");
    std::string redist = machines.Base() + "/redist";
    std::filesystem::create_directories(redist);
    std::filesystem::copy_file(AGENT23_PROGRAM, redist + "/CvRepAgt.exe");
    std::ofstream(redist + "/Emplacer.ini") << "[RAgentFiles]\nCvRepAgt.exe=1\n";
    std::filesystem::copy_file(REPSERVERADD_SQL, install + "/repserveradd.sql");
    {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
        ASSERT_EQ(reg.CreateKey("Software\\Corvane\\Vantrel\\1.0", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
        ASSERT_EQ(reg.SetString("InstallDirectory", agentDir.c_str()), 1);
        ASSERT_EQ(reg.CreateKey("Software\\Corvane\\Vantrel\\1.0\\RepositoryAgent", nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, nullptr),
                  1);
        ASSERT_EQ(reg.SetString("Version", "2.0.0.0.0"), 1);
        ASSERT_EQ(reg.CreateKey("Software\\Corvane\\Vantrel\\1.0\\RepositoryAgent\\RepositoryServers\\HOSTA",
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr),
                  1);
        for (auto [name, plain, key] : {std::tuple<const char*, const char*, CredentialKey>{"Data2", "sa", CredentialKey::Login},
                                        {"Data1", "secret", CredentialKey::Password}}) {
            uint8_t sealed[16] = {};
            int32_t n = ProcessCredential(key, reinterpret_cast<const uint8_t*>(plain),
                                          static_cast<int32_t>(std::strlen(plain)), sealed, sizeof sealed, 1);
            ASSERT_GT(n, 0);
            ASSERT_EQ(reg.SetValue(name, REG_BINARY, sealed, static_cast<DWORD>(n)), 1);
        }
        ASSERT_EQ(reg.SetString("ConfigurationDB", "repconfig"), 1);
        ASSERT_EQ(reg.SetString("ServerPlatform", "SQL Server"), 1);
    }
    CKtFiles files{recorder, context, log};
    CKtServices services{recorder};
    CKtCluster cluster{recorder};
    CKtServerSql sql{recorder, files};
    CKtServerInstall installer{recorder, context, files, services, cluster, sql};
    CKtServerUpgrade servers{recorder, context, sql, installer};
    CKtAgentUpgrade agent{recorder, context, log, files, services, servers};
    ASSERT_EQ(services.KtLoadService("CvRepAgent", "CvRepAgent", "HOSTA", (agentDir + "\\CvRepAgt.exe").c_str(), "", ""),
              0u)
        << recorder.UserText();
    ASSERT_EQ(services.KtStartService("CvRepAgent", "HOSTA"), -1) << recorder.UserText();
    {
        // The upgrade stops an agent that has been running, not one still starting.
        Platform::Services::ServiceManager scm;
        ASSERT_EQ(scm.Open(nullptr), 0u);
        ASSERT_EQ(WaitUntilRunning(scm, "CvRepAgent").state, Platform::Services::kRunning);
    }

    ASSERT_EQ(agent.KtPrepareForUpgrade(install.c_str(), redist.c_str(), (machines.Base() + "/upgrade.log").c_str(), ""),
              -1);
    EXPECT_EQ(agent.KtUpdateAgent(2, "HOSTA"), kAgentUpgradedWithWarnings) << recorder.UserText();
    EXPECT_EQ(recorder.UserText().rfind("Upgraded Repository Agent on 'HOSTA'.\nThere were warnings", 0), 0u)
        << recorder.UserText();
    EXPECT_EQ(Rows("repconfig", "select repositoryname, status from corvAuditRepRepositories where version like '2.%'"
                                " order by repositoryid"),
              (std::vector<std::string>{"HOSTA:rep1|1", "HOSTA:bad:s2|4", "HOSTA:a]b;drop:s|1"}));
    EXPECT_EQ(Rows("repconfig", "select optionname, value from corvAuditRepConfigVars order by optionname"),
              (std::vector<std::string>{"SchemaVersion|2.3.1005.176.0", "Status|0"}));
    CVantrelVersion registered;
    EXPECT_EQ(registered.ReadFromAgentRegistry(recorder, 2, "HOSTA"), 1);
    EXPECT_EQ(registered.ToText(), "2.3.1005.176.0");
    Platform::Services::ServiceManager scm;
    Platform::Services::ServiceStatus state;
    ASSERT_EQ(scm.Open(nullptr), 0u);
    EXPECT_EQ(scm.Query("CvRepAgent", state), 0u);
    EXPECT_NE(state.state, Platform::Services::kStopped);
    services.KtStopService("CvRepAgent", "HOSTA");
    services.KtUnloadService("CvRepAgent", "HOSTA");
}

TEST_F(RepositoryUpgradeTest, ServerStatusOption) {
    CKtdbConnect db("HOSTA", "repconfig", "sa", "secret");
    ASSERT_TRUE(db.IsConnected());
    int status = -1;
    ASSERT_TRUE(GetServerStatus(2, db, "repconfig", status));
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(SetServerStatus(2, db, "repconfig", 2));
    ASSERT_TRUE(GetServerStatus(2, db, "repconfig", status));
    EXPECT_EQ(status, 2);
    EXPECT_FALSE(GetServerStatus(3, db, "repconfig", status));
}

}  // namespace
