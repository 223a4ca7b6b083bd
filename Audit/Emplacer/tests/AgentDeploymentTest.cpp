// The deployment of a collection agent onto another machine, as the console
// drives it: the agent's files into AGENT1's install directory through its
// administrative share, then its service created and started there, where
// the program runs from AGENT1's files with AGENT1's registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CKnRegistry.h"
#include "EmplacerTestSupport.h"
#include "Services.h"

using namespace EmplacerTest;
namespace Services = Platform::Services;

namespace {

void Probe(const char* machine, const char* value) {
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, machine, true), 1);
    ASSERT_EQ(reg.CreateKey("SOFTWARE\\Corvane\\Vantrel", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
    ASSERT_EQ(reg.SetString("Probe", value), 1);
}

TEST(AgentDeploymentTest, CollectionAgentInstallsAndRunsOnAgent1) {
    Machines machines;
    std::string agent = machines.AddMachine("AGENT1");
    ScopedEnv host("VANTREL_SERVICE_HOST", std::string(VANTREL_BIN_DIR) + "/vantrel-service-host");
    std::string redist = machines.Base() + "/redist";
    std::filesystem::create_directories(redist);
    std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/notify-service", redist + "/cvaudit");
    std::ofstream(redist + "/cvaudit.options") << "";
    std::ofstream(redist + "/Emplacer.ini") << "[CAgentFiles]\ncvaudit=1\ncvaudit.options=1\n";
    Probe("AGENT1", "AGENT1's registry");
    Probe(nullptr, "this computer's registry");

    const std::string install = "C:\\Program Files\\Corvane\\Vantrel";
    const std::string program = install + "\\cvaudit";
    int status = -1;
    std::string out = RunTool("emplacer-call",
                              {"SetupInstallSlave", install, redist, "AGENT1", "", "--", "KtCopyFiles", "CAgentFiles",
                               "\\\\AGENT1\\C$\\Program Files\\Corvane\\Vantrel", "-1", "0", "--", "KtLoadService",
                               "CvColAgent", "CvColAgent", "AGENT1", program, "", "", "--", "KtStartService",
                               "CvColAgent", "AGENT1"},
                              &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"-1", "0", "-1"})) << out;

    std::string target = agent + "/drives/C/Program Files/Corvane/Vantrel";
    EXPECT_EQ(ReadFile(target + "/cvaudit"), ReadFile(redist + "/cvaudit"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cvaudit", "cvaudit.options"}));

    Services::ServiceManager scm;
    ASSERT_EQ(scm.Open("AGENT1"), 0u);
    Services::ServiceStatus state = WaitUntilRunning(scm, "CvColAgent");
    ASSERT_EQ(state.state, Services::kRunning);
    int pid = state.processId;
    ASSERT_TRUE(ProcessRunning(pid));
    char exe[PATH_MAX] = {0};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::filesystem::canonical(exe), std::filesystem::canonical(target + "/cvaudit"));
    std::string report = ReadFile(agent + "/notify-service.out");
    EXPECT_NE(report.find("registry AGENT1's registry\n"), std::string::npos) << report;
    EXPECT_EQ(ReadFile(machines.Root() + "/notify-service.out"), "");

    out = RunTool("emplacer-call",
                  {"KtStopService", "CvColAgent", "AGENT1", "--", "KtUnloadService", "CvColAgent", "AGENT1", "--",
                   "KtQueryService", "CvColAgent", "AGENT1"},
                  &status);
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"-1", "-1", "0"})) << out;
    EXPECT_EQ(Field(out, "state"), std::vector<std::string>{"1060"});
    for (int i = 0; i < 600 && ProcessRunning(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ProcessRunning(pid));
    EXPECT_TRUE(scm.List().empty());
}

}  // namespace
