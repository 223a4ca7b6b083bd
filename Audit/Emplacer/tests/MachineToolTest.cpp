#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "EmplacerTestSupport.h"
#include "Services.h"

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

// Services, accounts and clusters of the simulated machines, as the tool
// shows and edits them.
TEST(MachineToolTest, ServicesAccountsAndClusters) {
    Machines machines;
    std::string remote = machines.AddMachine("HOSTB");
    Machine({"accounts", "HOSTB", "user", "svc"});
    Machine({"accounts", "HOSTB", "password", "svc"}, 0, "pw\n");
    Machine({"accounts", "HOSTB", "right", "SeServiceLogonRight", "HOSTB\\svc"});
    EXPECT_EQ(Machine({"accounts", "HOSTB", "list"}),
              "user svc\npassword svc\nright SeServiceLogonRight HOSTB\\svc\n");
    EXPECT_EQ(ReadFile(remote + "/accounts").find("pw\n"), std::string::npos);

    Machine({"put", "\\\\HOSTB\\C$\\WINNT\\krindle.sys"}, 0, "driver");
    Platform::Services::ServiceManager scm;
    ASSERT_EQ(scm.Open("HOSTB"), 0u);
    Platform::Services::ServiceConfig driver;
    driver.name = "krindle";
    driver.type = Platform::Services::kKernelDriver;
    driver.programPath = "C:\\WINNT\\krindle.sys";
    ASSERT_EQ(scm.Create(driver, nullptr), 0u);
    ASSERT_EQ(scm.Start("krindle"), 0u);
    EXPECT_EQ(Machine({"services", "HOSTB"}), "krindle\tdriver\t2\trunning\t0\tLocalSystem\n");

    std::ofstream(machines.Root() + "/clusters") << "cluster\tVS1\nnode\tVS1\tNODE1\ngroup\tVS1\tSQL Group\n"
                                                    "resource\tVS1\tSQL Group\tSQL Server\tSQL Server\n"
                                                    "property\tVS1\tSQL Server\tInstanceName\tINST1\n";
    EXPECT_EQ(Machine({"clusters"}),
              "cluster VS1\n  node NODE1\n  group SQL Group\n    resource SQL Server (SQL Server)\n"
              "      InstanceName=INST1\n");
}

}  // namespace
