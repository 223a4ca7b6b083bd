#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

std::string Machine(const std::vector<std::string>& args, int expectedStatus = 0, const std::string& input = "") {
    int status = -1;
    std::string out = RunTool("vantrel-machine", args, &status, input);
    EXPECT_EQ(status, expectedStatus) << out;
    return out;
}

// The machine tool reaches another machine's files through its share and
// its registry through vantrel-reg, for tests and people.
TEST(MachineToolTest, FilesAndRegistryOfAnotherMachine) {
    Machines machines;
    std::string remote = machines.AddMachine("HOSTB");
    Machine({"put", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini"}, 0, "[Agent]\n");
    EXPECT_EQ(ReadFile(remote + "/drives/C/Corvane/Agent/CvAudit.ini"), "[Agent]\n");
    EXPECT_EQ(Machine({"cat", "\\\\hostb\\c$\\CORVANE\\agent\\cvaudit.INI"}), "[Agent]\n");
    Machine({"mkdir", "\\\\HOSTB\\C$\\Corvane\\Agent\\Logs"});
    EXPECT_EQ(Machine({"ls", "\\\\HOSTB\\C$\\corvane\\agent"}), "CvAudit.ini\nLogs/\n");
    EXPECT_EQ(Machine({"path", "\\\\HOSTB\\C$\\corvane"}), remote + "/drives/C/Corvane\n");

    EXPECT_EQ(Machine({"inuse", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini"}), "0\n");
    Machine({"busy", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini"});
    EXPECT_EQ(Machine({"inuse", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini"}), "170\n");
    Machine({"busy", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini", "32"});
    EXPECT_EQ(Machine({"inuse", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini"}), "32\n");
    Machine({"free", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini"});
    EXPECT_EQ(Machine({"inuse", "\\\\HOSTB\\C$\\Corvane\\Agent\\CvAudit.ini"}), "0\n");
    Machine({"rm", "\\\\HOSTB\\C$\\Corvane\\Agent\\Logs"});
    EXPECT_FALSE(Exists(remote + "/drives/C/Corvane/Agent/Logs"));

    Machine({"reg", "set", "\\\\HOSTB\\HKLM\\SOFTWARE\\Corvane", "InstallDirectory", "REG_SZ", "C:\\Corvane"});
    EXPECT_NE(Machine({"reg", "query", "\\\\HOSTB\\HKLM\\SOFTWARE\\Corvane", "InstallDirectory"}).find("C:\\Corvane"),
              std::string::npos);
    EXPECT_EQ(Machine({"name"}), "HOSTA\n");
    EXPECT_EQ(Machine({"root", "hostb"}), remote + "\n");

    // Paths that are no simulated machine's are refused.
    Machine({"cat", "/etc/passwd"}, 1);
    Machine({"put", "\\\\NOSUCH\\C$\\x"}, 1, "x");
}

}  // namespace
