// A collection agent of version 2.0 on the simulated machine AGENT1 upgraded
// in place through the upgrade exports, as the console calls them: the new
// program copied into its install directory, its registered version read
// back as the program's, and its service running the new program again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "CKnRegistry.h"
#include "EmplacerTestSupport.h"
#include "Services.h"

using namespace EmplacerTest;
namespace Services = Platform::Services;

namespace {

int RunningPid(Services::ServiceManager& scm) {
    Services::ServiceStatus state = WaitUntilRunning(scm, "CvColAgent");
    return state.state == Services::kRunning ? state.processId : 0;
}

TEST(AgentUpgradeTest, AnAgentOfVersion2IsUpgradedInPlace) {
    Machines machines;
    std::string agent = machines.AddMachine("AGENT1");
    ScopedEnv host("VANTREL_SERVICE_HOST", std::string(VANTREL_BIN_DIR) + "/vantrel-service-host");
    const std::string install = "C:\\Program Files\\Corvane\\Vantrel";
    std::string target = agent + "/drives/C/Program Files/Corvane/Vantrel";
    std::filesystem::create_directories(target);
    // The deployed agent: its program of 2.0 (no version record), the
    // deployment library beside it, its keys.
    std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/notify-service", target + "/CvAudit.exe");
    std::filesystem::copy_file(EMPLACER_LIBRARY, target + "/emplacer.dll");
    {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "AGENT1", true), 1);
        ASSERT_EQ(reg.CreateKey("Software\\Corvane\\Vantrel\\1.0", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
        ASSERT_EQ(reg.SetString("InstallDirectory", install.c_str()), 1);
        ASSERT_EQ(reg.CreateKey("Software\\Corvane\\Vantrel\\1.0\\CollectionAgent\\TargetServers", nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, nullptr),
                  1);
        ASSERT_EQ(reg.OpenKey("Software\\Corvane\\Vantrel\\1.0\\CollectionAgent", KEY_ALL_ACCESS), 1);
        ASSERT_EQ(reg.SetString("Version", "2.0.0.0.0"), 1);
    }
    int status = -1;
    std::string out = RunTool("emplacer-call",
                              {"KtLoadService", "CvColAgent", "CvColAgent", "AGENT1", install + "\\CvAudit.exe", "", "",
                               "--", "KtStartService", "CvColAgent", "AGENT1"},
                              &status);
    ASSERT_EQ(Field(out, "result"), (std::vector<std::string>{"0", "-1"})) << out;
    Services::ServiceManager scm;
    ASSERT_EQ(scm.Open("AGENT1"), 0u);
    int oldPid = RunningPid(scm);
    ASSERT_GT(oldPid, 0);

    // The release: the new program, carrying 2.3.1005.176.0.
    std::string redist = machines.Base() + "/redist";
    std::filesystem::create_directories(redist);
    std::filesystem::copy_file(AGENT23_PROGRAM, redist + "/CvAudit.exe");
    std::ofstream(redist + "/Emplacer.ini") << "[CAgentFiles]\nCvAudit.exe=1\n";
    out = RunTool("emplacer-call",
                  {"KtPrepareForUpgrade", install, redist, machines.Base() + "/upgrade.log", "", "--",
                   "KtPrepareForAgentUpgrade", "1", "AGENT1", "7", "--", "KtUpdateAgent", "1", "AGENT1", "", "0", "--",
                   "KtFinishUpgrade"},
                  &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> results = Field(out, "result");
    ASSERT_EQ(results.size(), 4u) << out;
    EXPECT_EQ(results[0], "-1");
    EXPECT_EQ(results[2], "0") << out << ReadFile(machines.Base() + "/upgrade.log");

    EXPECT_EQ(ReadFile(target + "/CvAudit.exe"), ReadFile(redist + "/CvAudit.exe"));
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "AGENT1", true), 1);
    ASSERT_EQ(reg.OpenKey("Software\\Corvane\\Vantrel\\1.0\\CollectionAgent", KEY_READ), 1);
    std::string version;
    EXPECT_EQ(reg.QueryString("Version", version), 1);
    EXPECT_EQ(version, "2.3.1005.176.0");
    // The service runs again, from the new program.
    int pid = RunningPid(scm);
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, oldPid);
    char exe[PATH_MAX] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(ReadFile(exe), ReadFile(redist + "/CvAudit.exe"));

    // A second upgrade finds the agent up to date and leaves it running.
    out = RunTool("emplacer-call",
                  {"KtPrepareForUpgrade", install, redist, machines.Base() + "/upgrade.log", "", "--", "KtUpdateAgent",
                   "1", "AGENT1", "", "0"},
                  &status);
    EXPECT_EQ(LastField(out, "result"), "0") << out;
    EXPECT_GT(RunningPid(scm), 0);
    RunTool("emplacer-call", {"KtStopService", "CvColAgent", "AGENT1", "--", "KtUnloadService", "CvColAgent", "AGENT1"},
            &status);
}

}  // namespace
