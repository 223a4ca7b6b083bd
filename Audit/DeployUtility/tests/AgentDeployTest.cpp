// The agents' deployment and removal on the simulated machine AGENT1 from
// this computer: the files through AGENT1's administrative share, the
// service under the local system account, the extra directory, and what
// stays after a removal.
#include <gtest/gtest.h>

#include "DeployMachines.h"

using namespace DeployTest;

namespace {

struct AgentCase {
    const char* option;
    const char* service;
    const char* program;
    const char* extra;
    const char* deployed;
    const char* undeployed;
};

const AgentCase kAgents[] = {
    {"--collectionAgent", "CvColAgent", "cvaudit", "FilePool", "Collection agent successfully deployed to",
     "Collection agent successfully undeployed from 'AGENT1'"},
    {"--repositoryAgent", "CvRepAgent", "cvrepagt", "Archive", "Repository agent successfully deployed to",
     "Repository agent successfully undeployed from 'AGENT1'"},
};

void PrintTo(const AgentCase& agent, std::ostream* os) { *os << agent.service; }

class AgentDeployTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(AgentDeployTest, DeployLeavesTheServiceRunningAndUndeployOnlyTheExtraDirectory) {
    const AgentCase& agent = GetParam();
    DeployMachines m;
    Result r = m.Run({"--target", "AGENT1", agent.option});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("- ") + agent.deployed +
                         " 'AGENT1', install dir: '\\\\AGENT1\\c$\\Program Files\\Corvane\\Vantrel\\'\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(m.Files(m.InstallDir()), (std::vector<std::string>{agent.extra, "agent.options", agent.program}));
    EXPECT_EQ(ReadText(m.InstallDir() + "/" + agent.program), ReadText(m.redist + "/" + agent.program));
    EXPECT_EQ(m.SettledState(agent.service), Services::kRunning);
    Services::ServiceConfig config;
    ASSERT_TRUE(m.Config(agent.service, config));
    EXPECT_EQ(config.account, "") << "not the local system account";
    EXPECT_EQ(config.programPath, std::string("c:\\Program Files\\Corvane\\Vantrel\\") + agent.program);
    EXPECT_EQ(config.displayName, agent.service);
    EXPECT_EQ(config.startType, Services::kAutoStart);
    // Nothing was made on this computer, and the progress is in the log.
    EXPECT_FALSE(std::filesystem::exists(m.machines.Root() + "/drives"));
    EXPECT_NE(ReadText(m.cwd + "/CvDeploy.log").find(agent.deployed), std::string::npos);

    r = m.Run({"--target", "AGENT1", agent.option, "--undeploy"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("- ") + agent.undeployed + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(m.ServiceNames().empty());
    EXPECT_EQ(m.Files(m.InstallDir()), std::vector<std::string>{agent.extra});
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentDeployTest, ::testing::ValuesIn(kAgents),
                         [](const ::testing::TestParamInfo<AgentCase>& info) {
                             return std::string(info.param.service);
                         });

TEST(AgentDeployFailureTest, FailedStepsPrintTheLibraryTextAndGiveOne) {
    DeployMachines m;
    std::filesystem::remove(m.redist + "/cvaudit");
    Result r = m.Run({"--target", "AGENT1", "--collectionAgent"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("Error: Error: Failed to copy the collection agent service files.\n\n\tSystem Error: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error: CvDeploy failed to deploy a collection agent to 'AGENT1'\n"), std::string::npos);
    EXPECT_TRUE(m.ServiceNames().empty());

    // An unknown machine.
    r = m.Run({"--target", "NOSUCH", "--repositoryAgent"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
}

TEST(AgentDeployFailureTest, InstallDirGivenIsUsedOnTheTarget) {
    DeployMachines m;
    Result r = m.Run({"--target", "AGENT1", "--collectionAgent", "--installdir", "D:\\Apps\\Audit"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(m.Files(m.AgentDisk("drives/D/Apps/Audit")),
              (std::vector<std::string>{"FilePool", "agent.options", "cvaudit"}));
    EXPECT_FALSE(std::filesystem::exists(m.AgentDisk("drives/C/Program Files"))) << "the fixed directory was made";
    Services::ServiceConfig config;
    ASSERT_TRUE(m.Config("CvColAgent", config));
    EXPECT_EQ(config.programPath, "D:\\Apps\\Audit\\cvaudit");
}

// Both agent options: the first mode that applies, the collection agent,
// runs alone. A second deployment finds the service there and succeeds.
TEST(AgentDeployFailureTest, BothAgentOptionsDeployTheCollectionAgentAndAgainSucceeds) {
    DeployMachines m;
    for (int round = 0; round < 2; ++round) {
        Result r = m.Run({"--target", "AGENT1", "--collectionAgent", "--repositoryAgent"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(m.ServiceNames(), std::vector<std::string>{"CvColAgent"}) << round;
        EXPECT_EQ(r.out.find("repository agent"), std::string::npos) << r.out;
    }
    EXPECT_EQ(m.SettledState("CvColAgent"), Services::kRunning);
}

// Modes that copy nothing make no directory on the target.
TEST(AgentDeployFailureTest, ModesThatCopyNothingMakeNoDirectory) {
    DeployMachines m;
    for (std::vector<std::string> args : {std::vector<std::string>{"--target", "AGENT1", "--go", "standby"},
                                          std::vector<std::string>{"--target", "AGENT1", "--go", "live"},
                                          std::vector<std::string>{"--target", "AGENT1", "--all", "--undeploy"}}) {
        Result r = m.Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_FALSE(std::filesystem::exists(m.agentRoot + "/drives")) << args[2];
        EXPECT_FALSE(std::filesystem::exists(m.machines.Root() + "/drives")) << args[2];
    }
}

}  // namespace
