// Standby and live on a simulated machine that holds both agents and a SQL
// Server stand-in instance with CvServer registered: standby stops
// CvServer's components, frees its library and clears the startup option of
// sp_CvServer_Start, and stops both agents and sets them to manual start;
// live reverses it. A machine with server components and no agents' key
// is switched too.
#include <gtest/gtest.h>

#include "DB.h"
#include "DeployMachines.h"
#include "OdbcApi.h"
#include "StandinProcess.h"

using namespace DeployTest;

namespace {

// The login script in SetUp and the CVDEPLOY_PASSWORD variable both take this value, so the
// instance and cvdeploy agree on it.
constexpr const char* kSaPassword = "Sa-Pw-1";

// Runs one batch on the connection's first statement handle. An empty string means success, so
// callers compare with "" and a failed assertion prints the server's message.
std::string Exec(DB& db, const std::string& sql) {
    SQLHSTMT stmt = db.hstmt[0];
    SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    // The error text is copied at once, because the next ODBC call on the handle clears its
    // diagnostics.
    std::string error = db.SQLSuccess(rc, stmt) ? "" : std::string(db.GetSTMTError());
    // Reading through the remaining result sets lets the whole batch finish. After an error the
    // loop is skipped.
    while (error.empty() && SQLMoreResults(stmt) != SQL_NO_DATA) {
    }
    // SQL_CLOSE drops the cursor but keeps the handle, which SetUp needs for its next statement on
    // the same connection.
    SQLFreeStmt(stmt, SQL_CLOSE);
    return error;
}

class StandbyLiveTest : public ::testing::Test {
protected:
    // Leaves the instance running with the extended procedures registered and sp_CvServer_Start
    // created, but neither runs it nor makes it a startup procedure. The first "--go live" of a
    // test therefore has both to do.
    void SetUp() override {
        EmplacerTest::UseProjectOdbcIni();
        script = m.machines.Base() + "/init.txt";
        SqlStandin::Testing::WriteFile(script, std::string("version 8\nlogin sa ") + kSaPassword + "\n");
        ASSERT_TRUE(server.Start(Instance(), m.agentRoot, script)) << server.Error();
        // The connection is to master because extended procedures are registered there and a
        // startup procedure has to live there.
        DB master("AGENT1", "master", "sa", kSaPassword, nullptr);
        ASSERT_TRUE(master.isObjectReady()) << master.GetSTMTError();
        for (const char* procedure : {"xp_CvServer_Init", "xp_CvServer_Load"})
            ASSERT_EQ(Exec(master, std::string("EXEC sp_addextendedproc '") + procedure + "', '" + CVSERVER_LIBRARY +
                                       "'"),
                      "");
        // The wrapper carries the arguments itself, since SQL Server runs a startup procedure
        // without parameters.
        ASSERT_EQ(Exec(master, "CREATE PROCEDURE sp_CvServer_Start AS EXEC master..xp_CvServer_Init N'MSSQLSERVER', 1"),
                  "");
        Win32::RegistryKey root, instance;
        root.Connect(u"AGENT1", HKEY_LOCAL_MACHINE);
        // Only the server components' key is written here. Tests that need the agents' keys add
        // them with WriteAgentKeys.
        instance.Create(root, u"SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\MSSQLServer", 0, KEY_ALL_ACCESS);
    }
    void TearDown() override { server.Stop(); }

    std::string Instance() const { return m.machines.Base() + "/inst"; }
    // Looks for the library in the memory map of the server process, so the answer does not depend
    // on what cvdeploy printed. The pid is read on each call because a restart changes it.
    bool LibraryMapped() const {
        return ReadText("/proc/" + std::to_string(server.Pid()) + "/maps").find(CVSERVER_LIBRARY) != std::string::npos;
    }
    // Whether sp_CvServer_Start runs when the server starts.
    bool StartsWithTheServer() {
        // The answer comes from a real restart, so the caller goes on with a new server process.
        // The start passes no init script, unlike the one in SetUp, and relies on what the
        // instance directory kept.
        server.Stop();
        EXPECT_TRUE(server.Start(Instance(), m.agentRoot)) << server.Error();
        return server.Log().find("startup procedure sp_CvServer_Start") != std::string::npos;
    }
    // A service whose configuration cannot be read gives 0, which is neither automatic nor manual
    // start, so the expectations below fail for a missing service.
    uint32_t StartType(const char* service) {
        Services::ServiceConfig config;
        return m.Config(service, config) ? config.startType : 0;
    }

    // Declared first, and so destroyed last, because the instance directory and the init script
    // lie below its base directory.
    DeployMachines m;
    EmplacerTest::ScopedEnv password{"CVDEPLOY_PASSWORD", kSaPassword};
    std::string script;
    SqlStandin::Testing::StandinProcess server;
};

TEST_F(StandbyLiveTest, StandbyAndLiveSwitchTheComponentsAndBothAgents) {
    ASSERT_EQ(m.Run({"--target", "AGENT1", "--collectionAgent"}).exitCode, 0);
    ASSERT_EQ(m.Run({"--target", "AGENT1", "--repositoryAgent"}).exitCode, 0);
    m.WriteAgentKeys(true, true, "C:\\Program Files\\Corvane\\Vantrel");

    Result r = m.Run({"--target", "AGENT1", "--go", "live", "--login", "sa"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* line : {"- Bring Vantrel components on 'AGENT1' online.\n", "- Load server components for server AGENT1\n",
                             "- Start the Vantrel Collection Agent service on 'AGENT1'\n",
                             "- Start the Vantrel Repository Agent service on 'AGENT1'\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // The exit code alone is not enough: cvdeploy can return 0 after a failed step, as the wrong
    // password test below shows.
    EXPECT_EQ(r.out.find("Failure executing"), std::string::npos) << r.out;
    EXPECT_TRUE(LibraryMapped()) << "sp_CvServer_Start did not load CvServer";
    for (const char* service : {"CvColAgent", "CvRepAgent"}) {
        EXPECT_EQ(m.SettledState(service), Services::kRunning) << service;
        EXPECT_EQ(StartType(service), Services::kAutoStart) << service;
    }

    r = m.Run({"--target", "AGENT1", "--go", "standby", "--login", "sa"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* line : {"- Putting Vantrel components on 'AGENT1' into standby mode.\n",
                             "- Unload server components for server AGENT1\n",
                             "- Stop the Vantrel Collection Agent service on 'AGENT1'\n",
                             "- Stop the Vantrel Repository Agent service on 'AGENT1'\n",
                             "- Vantrel components on 'AGENT1' have been successfully put into standby mode.\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // CvServer stopped its components, or freeing it would have taken the
    // server down with their threads.
    EXPECT_FALSE(LibraryMapped()) << "dbcc cvserver(free) did not free CvServer";
    for (const char* service : {"CvColAgent", "CvRepAgent"}) {
        EXPECT_EQ(m.SettledState(service), Services::kStopped) << service;
        EXPECT_EQ(StartType(service), Services::kDemandStart) << service;
    }
    EXPECT_NE(ReadText(m.cwd + "/CvDeploy.log").find("Unload server components for server AGENT1"), std::string::npos);
    // The restart also means that the next live meets a fresh server process without CvServer
    // loaded, so it has to load the library again.
    EXPECT_FALSE(StartsWithTheServer()) << "standby left sp_CvServer_Start a startup procedure";

    r = m.Run({"--target", "AGENT1", "--go", "live", "--login", "sa"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(m.SettledState("CvColAgent"), Services::kRunning);
    EXPECT_EQ(StartType("CvRepAgent"), Services::kAutoStart);
    EXPECT_TRUE(StartsWithTheServer()) << "live did not make sp_CvServer_Start a startup procedure";
}

// Server components alone: no agents' key on the machine.
TEST_F(StandbyLiveTest, ServerComponentsWithoutTheAgentsKeyAreSwitched) {
    // Live has to come first, because SetUp leaves the library unloaded and standby would have
    // nothing to free.
    Result r = m.Run({"--target", "AGENT1", "--go", "live", "--login", "sa"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("- Load server components for server AGENT1\n"), std::string::npos) << r.out;
    EXPECT_TRUE(LibraryMapped());
    r = m.Run({"--target", "AGENT1", "--go", "standby", "--login", "sa"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("- Unload server components for server AGENT1\n"), std::string::npos) << r.out;
    EXPECT_FALSE(LibraryMapped());
}

// A failed unload is a warning: the agents are still stopped, and no
// success line is printed.
TEST_F(StandbyLiveTest, StandbyWithAWrongPasswordStillStopsTheAgents) {
    ASSERT_EQ(m.Run({"--target", "AGENT1", "--collectionAgent"}).exitCode, 0);
    // The path ends in a backslash here but not in the first test, so both spellings of the
    // install directory are used.
    m.WriteAgentKeys(true, false, "C:\\Program Files\\Corvane\\Vantrel\\");
    // Hides the fixture's correct password until the end of this test, and has to be set before
    // Run starts cvdeploy.
    EmplacerTest::ScopedEnv wrong{"CVDEPLOY_PASSWORD", "not-the-password"};
    Result r = m.Run({"--target", "AGENT1", "--go", "standby", "--login", "sa"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("- Failed to connect to 'AGENT1' as 'sa'. Native Error: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("- Warning: Failed to unload server side components on AGENT1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("successfully put into standby mode"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
    EXPECT_EQ(m.SettledState("CvColAgent"), Services::kStopped);
    EXPECT_EQ(StartType("CvColAgent"), Services::kDemandStart);
}

// --prompt asks for each instance's login and password.
TEST_F(StandbyLiveTest, PromptAsksForTheInstancesLogin) {
    // The input answers the prompts in order, login and then password, one line each.
    Result r = m.Run({"--target", "AGENT1", "--go", "live", "--prompt"}, std::string("sa\n") + kSaPassword + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The prompts stand side by side because the piped answers are not echoed. Their text has to
    // be checked, since CVDEPLOY_PASSWORD holds the same password and a successful login would not
    // show that cvdeploy asked.
    EXPECT_NE(r.out.find("Login to server 'AGENT1'\nLogin: Password: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kSaPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Failed to connect"), std::string::npos) << r.out;
    EXPECT_TRUE(LibraryMapped());
}

}  // namespace
