// --all --undeploy: everything that the machine's registry says is
// installed is removed, and the agents' key goes when nothing failed.
#include <gtest/gtest.h>

#include "DeployMachines.h"

using namespace DeployTest;

namespace {

constexpr char16_t kVantrelKey[] = u"SOFTWARE\\Corvane\\Vantrel\\1.0";

TEST(RemoveAllTest, BothAgentsGoWithTheirKeyAndTheirExtraDirectoriesStay) {
    DeployMachines m;
    ASSERT_EQ(m.Run({"--target", "AGENT1", "--collectionAgent", "--installdir", "D:\\Audit"}).exitCode, 0);
    ASSERT_EQ(m.Run({"--target", "AGENT1", "--repositoryAgent", "--installdir", "D:\\Audit"}).exitCode, 0);
    // The registry's install directory counts, not the default.
    m.WriteAgentKeys(true, true, "D:\\Audit");
    Result r = m.Run({"--target", "AGENT1", "--all", "--undeploy"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("- Collection agent successfully undeployed from 'AGENT1'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("- Repository agent successfully undeployed from 'AGENT1'\n"), std::string::npos) << r.out;
    EXPECT_TRUE(m.ServiceNames().empty());
    EXPECT_EQ(m.Files(m.AgentDisk("drives/D/Audit")), (std::vector<std::string>{"Archive", "FilePool"}));
    EXPECT_FALSE(m.HasKey(kVantrelKey));
    EXPECT_TRUE(m.HasKey(u"SOFTWARE\\Corvane")) << "more than the agents' key went";
}

TEST(RemoveAllTest, NothingInstalledSucceedsAndDeletesNothing) {
    DeployMachines m;
    Win32::RegistryKey root, other;
    root.Connect(u"AGENT1", HKEY_LOCAL_MACHINE);
    other.Create(root, u"SOFTWARE\\Corvane\\Other", 0, KEY_ALL_ACCESS);
    Result r = m.Run({"--target", "AGENT1", "--all", "--undeploy"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(m.HasKey(u"SOFTWARE\\Corvane\\Other"));
}

TEST(RemoveAllTest, AFailedRemovalKeepsTheKeyAndGivesOne) {
    DeployMachines m;
    ASSERT_EQ(m.Run({"--target", "AGENT1", "--collectionAgent"}).exitCode, 0);
    m.WriteAgentKeys(true, false, "C:\\Program Files\\Corvane\\Vantrel\\");
    // A program of the machine holds the agent's file.
    std::ofstream(Platform::Machine::InUseListPath(m.agentRoot)) << "170 " << m.InstallDir() << "/agent.options\n";
    Result r = m.Run({"--target", "AGENT1", "--all", "--undeploy"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("Error: Error: Failed to remove the collection agent files.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("- Error: CvDeploy failed to uninstall the collection agent on 'AGENT1'\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error: CvDeploy failed to remove all Vantrel components on 'AGENT1'"), std::string::npos);
    EXPECT_TRUE(m.HasKey(kVantrelKey));
}

}  // namespace
