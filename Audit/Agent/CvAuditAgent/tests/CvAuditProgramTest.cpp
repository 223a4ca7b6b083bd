// The cvaudit program as a process, on a machine root of the test's own with
// the agent's settings and no audited server: its command line, its console
// mode, and its service mode under a notification socket of the test's own,
// stopped by SIGTERM. Then the running program's own command port, with one
// audited server on the SQL Server stand-in, and its service unit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <sys/wait.h>

#include <regex>
#include <vector>

#include "AgentTestSupport.h"
#include "CollectionMgr.h"
#include "CommandCOMMProtocol.h"
#include "Des.h"
#include "EventLog.h"
#include "NetTestSupport.h"
#include "NotifyTestSupport.h"
#include "ServiceFrame.h"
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

namespace {

const std::string kRecorder = std::string(VANTREL_BIN_DIR) + "/cvexport-recorder";

// The port of the command server that came up, from the machine's event log.
unsigned short CommandPort(const std::string& machine) {
    unsigned short port = 0;
    WaitUntil(
        [&] {
            std::vector<Platform::EventLog::Record> records;
            Platform::EventLog::ReadAll(machine, records);
            std::regex pattern("Command server listening on 127\\.0\\.0\\.1 port ([0-9]+)");
            for (const auto& record : records)
                for (const std::string& text : record.strings) {
                    std::smatch match;
                    if (std::regex_search(text, match, pattern))
                        port = static_cast<unsigned short>(std::stoi(match[1]));
                }
            return port != 0;
        },
        kGenerous);
    return port;
}

std::string Request(uint32_t command, const std::string& payload = std::string()) {
    char header[kCommandHeaderSize];
    EncodeCommandHeader(header, command, static_cast<uint32_t>(payload.size()));
    return std::string(header, sizeof header) + payload;
}

struct Reply {
    uint32_t code = 0;
    std::string text;  // the payload up to its NUL
};

Reply Send(RawSocket& client, uint32_t command, const std::string& payload = std::string()) {
    Reply reply;
    EXPECT_TRUE(client.Send(Request(command, payload)));
    std::string header, body;
    if (!client.ReadExact(kCommandHeaderSize, header, kGenerous) || header.size() != kCommandHeaderSize) {
        ADD_FAILURE() << "no reply to command " << command;
        return reply;
    }
    CommandCOMMHeader decoded = DecodeCommandHeader(header.data());
    reply.code = decoded.command;
    EXPECT_TRUE(client.ReadExact(decoded.length, body, kGenerous));
    reply.text = body.substr(0, body.find('\0'));
    return reply;
}

// cvaudit -ns over the stand-in's machine root with one audited server,
// (local)\AUD, whose collection task is the recording stand-in.
class CvAuditCommandPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ("", m_server.Start());
        // No schedule: only "collect now" starts a run.
        m_server.SetVar("StartTime", "1899-12-31 00:00:00.000");
        m_server.SetVar("Frequency", "60");
        std::filesystem::create_directories(m_install);
        std::filesystem::create_symlink(kRecorder, m_install + "/" + CvAudit::kCollectionTaskName);
        CreateDesKeyFile(DesKeyFilePath());
        DesKeys keys = LoadInstallationDesKeys();
        Win32::RegistryKey vantrel, agent, servers, audited;
        vantrel.Create(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Vantrel\\1.0", 0, KEY_ALL_ACCESS);
        vantrel.SetString("InstallDirectory", m_install.c_str());
        agent.Create(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_ALL_ACCESS);
        agent.SetString("IntermediatePushFileQueue", (m_files / "queue").c_str());
        agent.SetDWord("TCPIPCommandPort", 0);
        agent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.1"));
        servers.Create(agent, u"TargetServers", 0, KEY_ALL_ACCESS);
        audited.Create(servers, u"(local)/AUD", 0, KEY_ALL_ACCESS);
        audited.SetString("ConfigurationDB", "corvane");
        audited.SetString("ServerPlatform", "SQL Server");
        std::string login = DesEncrypt(AgentTesting::kLogin, &keys.login);
        std::string password = DesEncrypt(AgentTesting::kPassword, &keys.password);
        audited.SetValue("Data2", REG_BINARY, login.data(), static_cast<DWORD>(login.size()));
        audited.SetValue("Data1", REG_BINARY, password.data(), static_cast<DWORD>(password.size()));
    }
    void AllowPeers(const char* peers) {
        Win32::RegistryKey agent;
        agent.Create(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_ALL_ACCESS);
        agent.SetString("CommandAllowedPeers", peers);
    }

    AgentTesting::AuditedServer m_server;
    TempDir m_files;
    std::string m_install = m_files / "install";
    std::string m_record = m_files / "record.txt";
    ScopedEnv m_recordEnv{"CVEXPORT_RECORD", m_record};
};

}  // namespace

// Commands sent to the running program: an unknown code ends the
// connection with its Nak; on a second connection a refused parameter, an
// Ack that gets no answer, and "collect now", which starts the collection
// task once the audited server has come online.
TEST_F(CvAuditCommandPortTest, TheRunningAgentAnswersItsCommandsAndCollectsNow) {
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    unsigned short port = CommandPort(m_server.Machine());
    ASSERT_NE(port, 0);
    {
        RawSocket client;
        ASSERT_TRUE(client.Connect(port));
        Reply reply = Send(client, 7);
        EXPECT_EQ(static_cast<uint32_t>(CMD_NAK), reply.code);
        EXPECT_EQ("Unknown command", reply.text);
        std::string rest;
        EXPECT_TRUE(client.WaitClosed(rest, kGenerous));
    }
    RawSocket client;
    ASSERT_TRUE(client.Connect(port));
    Reply refused = Send(client, CMD_DELETE_DATABASE, "SRV:");
    EXPECT_EQ(static_cast<uint32_t>(CMD_NAK), refused.code);
    EXPECT_EQ("Bad function pararmeters. Please contact Corvane Technical Support.\n", refused.text);
    ASSERT_TRUE(client.Send(Request(CMD_ACK)));
    // The server object comes online on its own thread: until then collect
    // now is refused.
    Reply collect;
    EXPECT_TRUE(WaitUntil(
        [&] {
            collect = Send(client, CMD_COLLECT_NOW, "(local)\\AUD");
            if (collect.code != static_cast<uint32_t>(CMD_NAK)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return false;
        },
        kGenerous))
        << collect.text;
    EXPECT_EQ(static_cast<uint32_t>(CMD_ACK), collect.code) << "the Ack sent before was answered";
    ASSERT_TRUE(WaitUntil([&] { return AgentTesting::FileExists(m_record); }, kGenerous))
        << "collect now started no collection task";
    EXPECT_NE(std::string::npos, ReadWholeFile(m_record).find("arg 1 (local)\\AUD")) << ReadWholeFile(m_record);
    client.Close();
    EXPECT_EQ(0, agent.Terminate());
}

TEST_F(CvAuditCommandPortTest, PeersOffTheAllowListAreRefusedByTheRunningAgent) {
    AllowPeers("127.0.0.2");
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    unsigned short port = CommandPort(m_server.Machine());
    ASSERT_NE(port, 0);
    {
        RawSocket refused;
        ASSERT_TRUE(refused.Connect(port, "127.0.0.1"));
        refused.Send(Request(CMD_PING));
        std::string rest;
        EXPECT_TRUE(refused.WaitClosed(rest, kGenerous));
        EXPECT_EQ("", rest) << "a peer off the list was answered";
    }
    RawSocket allowed;
    ASSERT_TRUE(allowed.Connect(port, "127.0.0.2"));
    EXPECT_EQ(static_cast<uint32_t>(CMD_ACK), Send(allowed, CMD_PING).code);
    allowed.Close();
    EXPECT_EQ(0, agent.Terminate());
}

namespace {

// The [Service] entries of a unit file: each key with its values in order.
std::multimap<std::string, std::string> ServiceEntries(const std::string& path) {
    std::multimap<std::string, std::string> entries;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        size_t equals = line.find('=');
        if (section == "[Service]" && equals != std::string::npos)
            entries.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return entries;
}

std::string One(const std::multimap<std::string, std::string>& entries, const std::string& key) {
    EXPECT_EQ(1u, entries.count(key)) << key;
    auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
}

}  // namespace

// The service unit the agent is installed with: the service manager waits
// for the program's READY=1 and stops it with the signal it stops on, gives
// start and stop as long as the service frame reports progress, and does
// not restart a program whose logging cannot be set up. Then the program
// started as the unit starts it (its ExecStart, no arguments) under its
// KillSignal ends cleanly.
TEST_F(CvAuditProgramTest, TheServiceUnitStartsTheServiceModeAndStopsItCleanly) {
    auto entries = ServiceEntries(VANTREL_CVAUDIT_UNIT);
    ASSERT_FALSE(entries.empty()) << VANTREL_CVAUDIT_UNIT;
    EXPECT_EQ("notify", One(entries, "Type"));
    EXPECT_EQ("main", One(entries, "NotifyAccess"));
    EXPECT_EQ("SIGTERM", One(entries, "KillSignal"));
    for (const char* timeout : {"TimeoutStartSec", "TimeoutStopSec"})
        EXPECT_GE(std::atoi(One(entries, timeout).c_str()), ServiceFrame::kProgressWaits) << timeout;
    std::string prevent = " " + One(entries, "RestartPreventExitStatus") + " ";
    EXPECT_NE(std::string::npos, prevent.find(" 3 ")) << "a program that cannot log would be restarted";
    EXPECT_EQ(std::string::npos, prevent.find(" 0 "));
    std::string exec = One(entries, "ExecStart");
    ASSERT_EQ(std::string::npos, exec.find(' ')) << "the service mode takes no arguments: " << exec;
    ASSERT_EQ("cvaudit", std::filesystem::path(exec).filename().string());
    bool rootSet = false;
    for (auto [it, end] = entries.equal_range("Environment"); it != end; ++it)
        rootSet = rootSet || it->second.rfind("VANTREL_MACHINE_ROOT=", 0) == 0;
    EXPECT_TRUE(rootSet) << "the unit does not name the machine root";

    // The built program in place of the installed one.
    NotifySocket manager(m_dir / "notify");
    ASSERT_TRUE(manager.ok());
    ScopedEnv env("NOTIFY_SOCKET", manager.name());
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({std::string(VANTREL_BIN_DIR) + "/" + std::filesystem::path(exec).filename().string()}));
    ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
    EXPECT_EQ(0, agent.Terminate());
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", kGenerous));
}
