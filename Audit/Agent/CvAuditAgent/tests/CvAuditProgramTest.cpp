// The cvaudit program as a process, on a machine root of the test's own with
// the agent's settings and no audited server: its command line, its console
// mode, and its service mode under a notification socket of the test's own,
// stopped by SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "NetTestSupport.h"
#include "NotifyTestSupport.h"
#include "TestSupport.h"
#include "Win32/RegistryKey.h"

namespace {

constexpr char16_t kAgentKey[] = u"Software\\Corvane\\Vantrel\\1.0\\CollectionAgent";
const std::string kAgent = std::string(VANTREL_BIN_DIR) + "/cvaudit";
constexpr int kGenerous = 180000;

class CvAuditProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir / "machine");
        Win32::RegistryKey vantrel, agent, servers;
        vantrel.Create(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Vantrel\\1.0", 0, KEY_ALL_ACCESS);
        vantrel.SetString("InstallDirectory", (m_dir / "install").c_str());
        agent.Create(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_ALL_ACCESS);
        agent.SetString("IntermediatePushFileQueue", (m_dir / "queue").c_str());
        // A port of the system's choice on loopback.
        agent.SetDWord("TCPIPCommandPort", 0);
        agent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.1"));
        servers.Create(agent, u"TargetServers", 0, KEY_ALL_ACCESS);
    }
    TempDir m_dir;
    ScopedEnv m_root{"VANTREL_MACHINE_ROOT", m_dir / "machine"};
};

int ShellExit(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(CvAuditProgramTest, ConsoleQuitsCleanlyOnQ) {
    EXPECT_EQ(0, ShellExit("printf 'q\\n' | '" + kAgent + "' -NS >/dev/null 2>&1"));
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "queue")) << "the queue directory was not made";
}

TEST_F(CvAuditProgramTest, InvalidCommandLineExitsWithOne) {
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "foo"}));
    std::string line;
    ASSERT_TRUE(agent.ReadLine(line, kGenerous));
    EXPECT_EQ("Invalid command-line", line);
    EXPECT_EQ(1, agent.Wait());
}

TEST_F(CvAuditProgramTest, StartFailureExitsWithOne) {
    {
        Win32::RegistryKey agent;
        agent.Create(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_ALL_ACCESS);
        // A queue directory that cannot be made: a file stands in its way.
        std::ofstream(m_dir / "blocker") << "x";
        agent.SetString("IntermediatePushFileQueue", (m_dir / "blocker/queue").c_str());
    }
    EXPECT_EQ(1, ShellExit("printf 'q\\n' | '" + kAgent + "' -ns >/dev/null 2>&1"));
    EXPECT_EQ(1, ShellExit("'" + kAgent + "' </dev/null >/dev/null 2>&1"));
}

TEST_F(CvAuditProgramTest, ServiceModeNotifiesAndStopsCleanlyOnSigterm) {
    NotifySocket manager(m_dir / "notify");
    ASSERT_TRUE(manager.ok());
    ScopedEnv env("NOTIFY_SOCKET", manager.name());
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent}));
    ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
    EXPECT_FALSE(manager.Has("STOPPING=1"));
    EXPECT_EQ(0, agent.Terminate());
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", kGenerous));
}
