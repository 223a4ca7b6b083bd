// The service exports against AGENT1's service control manager, with a
// real service program (notify-service, installed as AGENT1's cvaudit).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Accounts.h"
#include "CKtServices.h"
#include "EmplacerTestSupport.h"
#include "Services.h"

using namespace EmplacerTest;
namespace Accounts = Platform::Accounts;
namespace Services = Platform::Services;

namespace {

const char kProgram[] = "C:\\Program Files\\Corvane\\Vantrel\\cvaudit";

class ServiceControl : public ::testing::Test {
protected:
    ServiceControl()
        : m_agent(m_machines.AddMachine("AGENT1")),
          m_hostEnv("VANTREL_SERVICE_HOST", std::string(VANTREL_BIN_DIR) + "/vantrel-service-host") {
        m_programDir = m_agent + "/drives/C/Program Files/Corvane/Vantrel";
        std::filesystem::create_directories(m_programDir);
        std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/notify-service", m_programDir + "/cvaudit");
        EXPECT_EQ(m_scm.Open("AGENT1"), 0u);
    }
    ~ServiceControl() override {
        std::ofstream(m_machines.Base() + "/stop-gate") << "open";
        for (const std::string& name : m_scm.List()) {
            Services::ServiceStatus status;
            if (m_scm.Query(name, status) == 0 && status.state == Services::kRunning) m_scm.Stop(name);
            WaitState(name, Services::kStopped);
        }
    }

    uint32_t WaitState(const std::string& name, uint32_t state) {
        Services::ServiceStatus status;
        for (int i = 0; i < 1200; ++i) {
            if (m_scm.Query(name, status) != 0) return 0;
            if (status.state == state) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return status.state;
    }
    void User(const std::string& root, const std::string& name, const std::string& password, bool right,
              const std::string& authority) {
        Accounts::MachineAccounts accounts;
        ASSERT_TRUE(Accounts::Load(root, accounts));
        accounts.users.push_back(name);
        ASSERT_TRUE(Accounts::SetPassword(accounts, name, password));
        if (right) Accounts::AddRight(accounts, Accounts::kServiceLogonRight, authority + "\\" + name);
        ASSERT_TRUE(Accounts::Save(root, accounts));
    }

    Machines m_machines;
    std::string m_agent, m_programDir;
    ScopedEnv m_hostEnv;
    Services::ServiceManager m_scm;
};

TEST_F(ServiceControl, LoadStartStopUnload) {
    std::string out = CallExports({"KtLoadService", "CvColAgent", "CvColAgent", "AGENT1", kProgram, "", ""});
    EXPECT_EQ(LastField(out, "result"), "0") << out;
    EXPECT_EQ(LastField(out, "user text"), "Registered and loaded CvColAgent on \"AGENT1\".");
    ASSERT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);
    Services::ServiceStatus status;
    ASSERT_EQ(m_scm.Query("CvColAgent", status), 0u);
    int pid = status.processId;
    EXPECT_NE(ReadFile(m_agent + "/notify-service.out").find("pid " + std::to_string(pid) + "\nroot " + m_agent),
              std::string::npos);

    struct Case {
        const char* what;
        std::vector<std::string> call;
        const char* result;
        const char* code;
    } cases[] = {
        {"a running service loads again", {"KtLoadService", "CvColAgent", "CvColAgent", "AGENT1", kProgram, "", ""}, "0", "0"},
        {"query a running one", {"KtQueryService", "CvColAgent", "AGENT1"}, "-1", "0"},
        {"stop it", {"KtStopService", "CvColAgent", "AGENT1"}, "-1", "0"},
        {"stop a stopped service", {"KtStopService", "CvColAgent", "AGENT1"}, "-1", "0"},
        {"query a stopped one", {"KtQueryService", "CvColAgent", "AGENT1"}, "-1", "0"},
        {"an existing service loads and starts", {"KtLoadService", "CvColAgent", "CvColAgent", "AGENT1", kProgram, "", ""}, "0", "0"},
        {"stop it again", {"KtStopService", "CvColAgent", "AGENT1"}, "-1", "0"},
        {"an existing service starts", {"KtStartService", "CvColAgent", "AGENT1"}, "-1", "0"},
        {"unload a missing one", {"KtUnloadService", "NoSuch", "AGENT1"}, "-1", "0"},
        {"query a missing one", {"KtQueryService", "NoSuch", "AGENT1"}, "0", "1060"},
        {"start a missing one", {"KtStartService", "NoSuch", "AGENT1"}, "0", "1060"},
        {"an unknown machine", {"KtQueryService", "CvColAgent", "NOSUCH"}, "0", "53"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        out = CallExports(c.call);
        EXPECT_EQ(LastField(out, "result"), c.result) << out;
        EXPECT_EQ(LastField(out, "error code"), c.code);
        if (c.call[0] == "KtStopService") {
            EXPECT_EQ(WaitState("CvColAgent", Services::kStopped), Services::kStopped);
        } else if (c.call[0] == "KtLoadService" || (c.call[0] == "KtStartService" && c.call[1] == "CvColAgent")) {
            // A stop needs a service that has finished starting.
            EXPECT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);
        }
    }
    out = CallExports({"KtQueryService", "CvColAgent", "AGENT1"});
    EXPECT_EQ(LastField(out, "state"), "4") << out;
    EXPECT_EQ(LastField(out, "user text"), "Service \"CvColAgent\" status: Service is running");
    out = CallExports({"KtQueryService", "NoSuch", "AGENT1"});
    EXPECT_EQ(LastField(out, "state"), "1060");
    EXPECT_EQ(LastField(out, "user text"), "Failed to query service NoSuch on \"AGENT1\".");

    // Start type: a manual start, with nothing recorded.
    out = CallExports({"KtChangeStartType", "AGENT1", "CvColAgent", "3"});
    EXPECT_EQ(LastField(out, "result"), "-1");
    EXPECT_EQ(LastField(out, "user text"), "");
    Services::ServiceConfig config;
    ASSERT_EQ(m_scm.GetConfig("CvColAgent", config), 0u);
    EXPECT_EQ(config.startType, Services::kDemandStart);

    ASSERT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);
    ASSERT_EQ(m_scm.Query("CvColAgent", status), 0u);
    pid = status.processId;
    out = CallExports({"KtUnloadService", "CvColAgent", "AGENT1"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    EXPECT_EQ(LastField(out, "user text"), "Stopped and Unloaded CvColAgent on \"AGENT1\".");
    EXPECT_EQ(m_scm.Query("CvColAgent", status), 1060u);
    EXPECT_FALSE(ProcessRunning(pid));
}

TEST_F(ServiceControl, LogonRightAndTheGrant) {
    User(m_agent, "svc", "pw", false, "AGENT1");
    User(m_machines.Root(), "svc", "local-pw", false, "HOSTA");
    std::string out = CallExports({"KtLoadService", "CvColAgent", "CvColAgent", "AGENT1", kProgram, ".\\svc", "-"}, "pw\n");
    EXPECT_EQ(LastField(out, "result"), "1069") << out;
    EXPECT_EQ(LastField(out, "error code"), "1069");
    EXPECT_EQ(LastField(out, "user text"),
              "Could not logon as service CvColAgent (C:\\\\Program Files\\\\Corvane\\\\Vantrel\\\\cvaudit) on "
              "\"AGENT1\" using account .\\\\svc. \\nCheck Local Policies to ensure this account is not denied "
                  "logon as service privileges.");

    // The grant names the target's account, not this computer's.
    out = CallExports({"KtGrantServicePrivilege", "AGENT1", ".\\svc"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    Accounts::MachineAccounts agent, local;
    ASSERT_TRUE(Accounts::Load(m_agent, agent));
    ASSERT_TRUE(Accounts::Load(m_machines.Root(), local));
    EXPECT_TRUE(Accounts::HasRight(agent, Accounts::kServiceLogonRight, "AGENT1\\svc"));
    EXPECT_FALSE(Accounts::HasRight(agent, Accounts::kServiceLogonRight, "HOSTA\\svc"));
    EXPECT_TRUE(local.rights.empty());
    out = CallExports({"KtStartService", "CvColAgent", "AGENT1"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    EXPECT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);

    out = CallExports({"KtGrantServicePrivilege", "AGENT1", ".\\nobody", "--", "KtGrantServicePrivilege", "NOSUCH", "svc"});
    std::vector<std::string> results = Field(out, "result"), texts = Field(out, "user text");
    EXPECT_EQ(results, (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(texts[0], "Unable to obtain SID for user \".\\\\nobody\" on machine \"AGENT1\".");
    EXPECT_EQ(Field(out, "error code")[0], "1332");
    EXPECT_EQ(texts[1], "Unable to OpenPolicy on machine \"NOSUCH\".");
}

// A failed change of the account leaves the service running under the
// account it had.
TEST_F(ServiceControl, ChangeServiceLogin) {
    User(m_agent, "one", "pw1", true, "AGENT1");
    User(m_agent, "two", "pw2", true, "AGENT1");
    std::string out = CallExports({"KtLoadService", "CvColAgent", "CvColAgent", "AGENT1", kProgram, ".\\one", "-"}, "pw1\n");
    ASSERT_EQ(LastField(out, "result"), "0") << out;
    ASSERT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);
    out = CallExports({"KtChangeServiceLogin", "CvColAgent", "AGENT1", ".\\two", "-"}, "pw2\n");
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    Services::ServiceConfig config;
    ASSERT_EQ(m_scm.GetConfig("CvColAgent", config), 0u);
    EXPECT_EQ(config.account, ".\\two");
    ASSERT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);

    out = CallExports({"KtChangeServiceLogin", "CvColAgent", "AGENT1", ".\\nobody", "-"}, "x\n");
    EXPECT_EQ(LastField(out, "result"), "0") << out;
    EXPECT_EQ(LastField(out, "user text"), "Unable to Change Login information of Service CvColAgent on \"AGENT1\".");
    EXPECT_EQ(LastField(out, "error code"), "0");
    ASSERT_EQ(m_scm.GetConfig("CvColAgent", config), 0u);
    EXPECT_EQ(config.account, ".\\two");
    EXPECT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);
    EXPECT_EQ(out.find("pw2"), std::string::npos);
}

// A service that does not stop: the sixteenth query, 15 seconds after the
// control, ends the wait with 1053.
TEST_F(ServiceControl, StopWaitEndsWith1053) {
    std::ofstream(m_programDir + "/cvaudit.options") << "--stop-gate " << m_machines.Base() << "/stop-gate";
    std::string out = CallExports({"KtLoadService", "CvColAgent", "CvColAgent", "AGENT1", kProgram, "", ""});
    ASSERT_EQ(LastField(out, "result"), "0") << out;
    ASSERT_EQ(WaitState("CvColAgent", Services::kRunning), Services::kRunning);
    out = CallExports({"KtStopService", "CvColAgent", "AGENT1"});
    EXPECT_EQ(LastField(out, "result"), "0") << out;
    EXPECT_EQ(LastField(out, "error code"), "1053");
    EXPECT_EQ(LastField(out, "user text"),
              "Failed to stop CvColAgent within 15 seconds on \"AGENT1\". Query the service to determine service "
              "state.\\n");
    Services::ServiceStatus status;
    ASSERT_EQ(m_scm.Query("CvColAgent", status), 0u);
    EXPECT_EQ(status.state, Services::kStopPending);
}

TEST_F(ServiceControl, DriverWhoseStartFailsLeavesNoService) {
    uint32_t error = 0;
    EXPECT_EQ(LoadDriver("krindle", "krindle", "AGENT1", "C:\\WINNT\\system32\\drivers\\krindle.sys", "", "", &error), 0);
    EXPECT_EQ(error, 2u);
    Services::ServiceStatus status;
    EXPECT_EQ(m_scm.Query("krindle", status), 1060u);
    std::filesystem::create_directories(m_agent + "/drives/C/WINNT/system32/drivers");
    std::ofstream(m_agent + "/drives/C/WINNT/system32/drivers/krindle.sys") << "driver";
    EXPECT_EQ(LoadDriver("krindle", "krindle", "AGENT1", "C:\\WINNT\\system32\\drivers\\krindle.sys", "", "", &error), 1);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(m_scm.Query("krindle", status), 0u);
    EXPECT_EQ(status.state, Services::kRunning);
    Services::ServiceConfig config;
    ASSERT_EQ(m_scm.GetConfig("krindle", config), 0u);
    EXPECT_EQ(config.type, Services::kKernelDriver);
    EXPECT_EQ(config.errorControl, 1u);
    EXPECT_EQ(UnloadService("krindle", "AGENT1", &error), 1);
    EXPECT_EQ(m_scm.Query("krindle", status), 1060u);
}

}  // namespace
