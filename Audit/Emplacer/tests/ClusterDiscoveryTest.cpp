// Cluster discovery and the account checks through the exports, over the
// simulated cluster VS1 (nodes NODE1 and NODE2) and the single machine SOLO.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Accounts.h"
#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtCluster.h"
#include "CKtFiles.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "CKtServerInstall.h"
#include "CKtServerSql.h"
#include "CKtServices.h"
#include "Services.h"
#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

class ClusterDiscovery : public ::testing::Test {
protected:
    ClusterDiscovery() {
        for (const char* name : {"NODE1", "NODE2", "SOLO"}) m_roots.push_back(m_machines.AddMachine(name));
        std::ofstream(m_machines.Root() + "/clusters")
            << "cluster\tVS1\n"
               "node\tVS1\tNODE1\n"
               "node\tVS1\tNODE2\n"
               "group\tVS1\tCluster Group\n"
               "resource\tVS1\tCluster Group\tDisk Q:\tPhysical Disk\n"
               "resource\tVS1\tCluster Group\tCluster Name\tNetwork Name\n"
               "property\tVS1\tCluster Name\tName\tVSCLUSTER\n"
               "group\tVS1\tElsewhere\n"
               "resource\tVS1\tElsewhere\tDisk K:\tPhysical Disk\n"
               "resource\tVS1\tElsewhere\tSQL Server (INST1)\tSQL Server\n"
               "property\tVS1\tSQL Server (INST1)\tInstanceName\tINST1\n"
               "resource\tVS1\tElsewhere\tOther Name\tNetwork Name\n"
               "property\tVS1\tOther Name\tName\tOTHERNAME\n"
               "group\tVS1\tSQL Group\n"
               "resource\tVS1\tSQL Group\tDisk F:\tPhysical Disk\n"
               "resource\tVS1\tSQL Group\tDisk E:\tPhysical Disk\n"
               "resource\tVS1\tSQL Group\tDisk E: Data\tPhysical Disk\n"
               "resource\tVS1\tSQL Group\tSQL Server (Main)\tSQL Server\n"
               "property\tVS1\tSQL Server (Main)\tInstanceName\tinst1\n"
               "resource\tVS1\tSQL Group\tSQL Network Name\tNetwork Name\n"
               "property\tVS1\tSQL Network Name\tName\tVS1\n"
               "group\tVS1\tOld Group\n"
               "resource\tVS1\tOld Group\tDisk H:\tPhysical Disk\n"
               "resource\tVS1\tOld Group\tSQL Server 7.0\tSQL Server 7.0\n"
               "resource\tVS1\tOld Group\tOld Name\tNetwork Name\n"
               "property\tVS1\tOld Name\tName\tvs1\n";
        for (const char* name : {"NODE1", "NODE2", "SOLO"}) CommonFiles(name, true, true);
    }

    void CommonFiles(const std::string& machine, bool value, bool directory) {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, machine.c_str(), true), 1);
        ASSERT_EQ(reg.CreateKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                nullptr),
                  1);
        if (value) ASSERT_EQ(reg.SetString("CommonFilesDir", "C:\\Program Files\\Common Files"), 1);
        else reg.DeleteValue("CommonFilesDir");
        std::string dir = Root(machine) + "/drives/C/Program Files/Common Files";
        if (directory) std::filesystem::create_directories(dir);
        else std::filesystem::remove_all(dir);
    }
    std::string Root(const std::string& machine) {
        return machine == "NODE1" ? m_roots[0] : machine == "NODE2" ? m_roots[1] : m_roots[2];
    }

    Machines m_machines;
    std::vector<std::string> m_roots;
};

TEST_F(ClusterDiscovery, ClusteredNodes) {
    std::string out = CallExports({"KtGetClusteredNode", "VS1", "--", "KtGetClusteredNode", "NODE2", "--",
                            "KtGetClusteredNode", "SOLO"});
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"-1", "-1", "-1"}));
    EXPECT_EQ(Field(out, "text"), (std::vector<std::string>{"NODE1;NODE2;", "NODE1;NODE2;", "SOLO"}));
    EXPECT_EQ(LastField(out, "user text"), "The server \"SOLO\" is non-clustered.");
    EXPECT_EQ(LastField(out, "error code"), "0");
}

TEST_F(ClusterDiscovery, SharedDisksOfTheInstancesGroup) {
    struct Case {
        const char* what;
        const char* server;
        const char* capacity;
        const char* result;
        const char* text;   // the buffer, or a part of the recorded text
    } cases[] = {
        {"the instance's disks, sorted, Disk E: Data left out", "VS1\\INST1", "5", "-1", "E:,F:"},
        {"a buffer larger than the list", "VS1\\INST1", "40", "-1", "E:,F:"},
        {"one character short", "VS1\\INST1", "4", "0",
         "The buffer provided (4 characters) isn't large enough for the list of shared disks (\"E:,F:\") grouped "
         "with the clustered SQL Server instance \"VS1\\\\INST1\""},
        {"no instance: MSSQLSERVER, which a SQL Server 7.0 resource is", "VS1", "10", "-1", "H:"},
        {"the instance is there under another network name", "VS1\\INST3", "10", "0",
         "The specified SQL Server instance was not found on this cluster."},
        {"a machine in no cluster", "SOLO\\INST1", "10", "0",
         "While attempting to determine what shared drives are available on the Windows Cluster \"SOLO\" with SQL "
         "Server instance \"SOLO\\\\INST1\":\\n    The specified computer exists but is not a cluster."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = CallExports({"KtGetClusterSharedDisks", c.server, c.capacity});
        EXPECT_EQ(LastField(out, "result"), c.result) << out;
        if (std::string(c.result) == "-1") {
            EXPECT_EQ(LastField(out, "text"), c.text);
        } else {
            EXPECT_NE(LastField(out, "user text").find(c.text), std::string::npos) << out;
            EXPECT_EQ(LastField(out, "error code"), std::string(c.capacity) == "4" ? "122" : "1");
        }
    }
    // "." is this computer's cluster, whatever the group's network name.
    ScopedEnv name("VANTREL_MACHINE_NAME", "NODE1");
    std::string out = CallExports({"KtGetClusterSharedDisks", ".\\INST1", "10", "--", "KtGetClusterSharedDisks",
                            "(LOCAL)\\INST1", "10"});
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"-1", "-1"}));
    EXPECT_EQ(Field(out, "text"), (std::vector<std::string>{"K:", "K:"}));
}

TEST_F(ClusterDiscovery, AdminCheckOfEveryNode) {
    std::string out = CallExports({"KtCheckAdminPriv", "VS1\\INST1"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    EXPECT_FALSE(Exists(m_roots[0] + "/drives/C/Program Files/Common Files/DeployTest.txt"));

    std::ofstream(m_roots[1] + "/readonly-shares") << "C\n";
    out = CallExports({"KtCheckAdminPriv", "VS1\\INST1"});
    EXPECT_EQ(LastField(out, "result"), "0");
    EXPECT_EQ(LastField(out, "error code"), "5");
    EXPECT_EQ(LastField(out, "user text"),
              "Do not have Write Access on \\\\\\\\NODE2\\\\C$\\\\Program Files\\\\Common Files\\\\DeployTest.txt.\\n.");
    std::ofstream(m_roots[0] + "/readonly-shares") << "C\n";
    out = CallExports({"KtCheckAdminPriv", "VS1"});
    EXPECT_NE(LastField(out, "user text").find("\\\\\\\\NODE1\\\\C$"), std::string::npos) << out;

    out = CallExports({"KtCheckAdminPriv", "SOLO"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    EXPECT_EQ(Field(out, "user text"),
              (std::vector<std::string>{"The server \"SOLO\" is non-clustered. Returning Server name only."}));
    std::string log = ReadFile(m_machines.Root() + "/Emplacer/default.log");
    EXPECT_NE(log.find("The server \"SOLO\" is non-clustered.\r\n"), std::string::npos) << log;

    CommonFiles("SOLO", true, false);
    out = CallExports({"KtCheckAdminPriv", "SOLO"});
    EXPECT_EQ(LastField(out, "error code"), "3");
    EXPECT_EQ(LastField(out, "user text"), "Failed to Access/Read Admin share on SOLO.\\n.");
    CommonFiles("SOLO", false, true);
    out = CallExports({"KtCheckAdminPriv", "SOLO", "--", "KtCheckAdminPriv", "NOSUCH"});
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(Field(out, "error code"), (std::vector<std::string>{"1234", "1234"}));
    EXPECT_EQ(LastField(out, "user text"), "Failed to Access/Read Registry on NOSUCH.\\n.");
}

TEST_F(ClusterDiscovery, LogonCheck) {
    Platform::Accounts::MachineAccounts accounts;
    accounts.users.push_back("admin");
    ASSERT_TRUE(Platform::Accounts::SetPassword(accounts, "admin", "Adm1n!"));
    ASSERT_TRUE(Platform::Accounts::Save(m_machines.Root(), accounts));
    ASSERT_TRUE(Platform::Accounts::Save(m_roots[2], accounts));
    std::string out = CallExports({"KtSSPLogonUser", "", "admin", "-", "--", "KtSSPLogonUser", ".", "admin", "-", "--",
                            "KtSSPLogonUser", "SOLO", "ADMIN", "-", "--", "KtSSPLogonUser", "NOSUCH", "admin", "-"},
                           "Adm1n!\nwrong\nAdm1n!\nAdm1n!\n");
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"-1", "0", "-1", "0"}));
    // Nothing is recorded.
    EXPECT_EQ(Field(out, "user text"), std::vector<std::string>(4, ""));
}

// The server components' shared part goes to every node of the virtual
// server's cluster: the components folder, the common keys and event
// sources, and the driver; and it leaves every node again.
TEST_F(ClusterDiscovery, ServerComponentsGoToEveryNodeAndLeaveThemAgain) {
    std::string redist = m_machines.Base() + "/redist";
    std::filesystem::create_directories(redist);
    for (const char* name : {"CvS2.exe", "CvAlertMsg.dll", "Notelib.dll", "krindle.sys"})
        std::ofstream(redist + "/" + name) << name;
    std::ofstream(redist + "/Emplacer.ini") << "[CvServerCommonFiles]\nCvS2.exe=1\nCvAlertMsg.dll=1\nNotelib.dll=1\n"
                                               "[CvServerDriverFiles]\nkrindle.sys=1\n";
    for (const char* node : {"NODE1", "NODE2"}) {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, node, true), 1);
        ASSERT_EQ(reg.CreateKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                nullptr),
                  1);
        ASSERT_EQ(reg.SetString("SystemRoot", "C:\\WINNT"), 1);
        std::filesystem::create_directories(Root(node) + "/drives/C/WINNT/SYSTEM32/DRIVERS");
        std::filesystem::create_directories(Root(node) + "/drives/C/Program Files/Common Files/Microsoft Shared");
    }
    CKtLog log;
    CErrorMsg recorder{log};
    CKtInstallDir context{log};
    CKtFiles files{recorder, context, log};
    CKtServices services{recorder};
    CKtCluster cluster{recorder};
    CKtServerSql sql{recorder, files};
    CKtServerInstall installer{recorder, context, files, services, cluster, sql};
    context.SetupInstallSlave("C:\\Program Files\\Corvane\\Vantrel", redist.c_str(), "VS1", nullptr);
    ASSERT_TRUE(installer.InstallCvServerCommon("2.3.1005.176.0", "VS1", nullptr)) << recorder.UserText();
    for (const char* node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        std::string folder = Root(node) + "/drives/C/Program Files/Common Files/Corvane/Server Components";
        EXPECT_EQ(EmplacerTest::ReadFile(folder + "/CvS2.exe"), "CvS2.exe");
        EXPECT_TRUE(Exists(Root(node) + "/drives/C/WINNT/SYSTEM32/DRIVERS/krindle.sys"));
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, node, true), 1);
        EXPECT_EQ(reg.OpenKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Corvane Vantrel Alerts",
                              KEY_READ),
                  1);
        EXPECT_EQ(reg.OpenKey("SYSTEM\\CurrentControlSet\\Services\\krindle", KEY_READ), 1);
        std::string value;
        ASSERT_EQ(reg.OpenKey("SOFTWARE\\Corvane\\Server Components\\1.0", KEY_READ), 1);
        EXPECT_EQ(reg.QueryString("InstallDirectory", value), 1);
        EXPECT_EQ(value, "C:\\Program Files\\Common Files\\Corvane\\Server Components");
    }
    // The machine alone is not clustered: nothing of the components is there.
    EXPECT_FALSE(Exists(Root("SOLO") + "/drives/C/Program Files/Common Files/Corvane"));

    ASSERT_TRUE(installer.RemoveRegKeys("VS1")) << recorder.UserText();
    for (const char* node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_FALSE(Exists(Root(node) + "/drives/C/Program Files/Common Files/Corvane"));
        // Empty folders go upward until one is not empty.
        EXPECT_TRUE(Exists(Root(node) + "/drives/C/Program Files/Common Files/Microsoft Shared"));
        EXPECT_FALSE(Exists(Root(node) + "/drives/C/WINNT/SYSTEM32/DRIVERS/krindle.sys"));
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, node, true), 1);
        EXPECT_EQ(reg.OpenKey("SOFTWARE\\Corvane", KEY_READ), 0);
        EXPECT_EQ(reg.OpenKey("SYSTEM\\CurrentControlSet\\Services\\krindle", KEY_READ), 0);
    }
}

}  // namespace
