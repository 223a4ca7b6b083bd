// The cvrepagt program as a process: on the test's machine root with the
// stand-in's repository server, under a notification socket of the test's
// own, stopped by SIGTERM; its event log and its command port from outside.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>
#include <string>
#include <vector>

#include "CommandCOMMProtocol.h"
#include "EventLog.h"
#include "NetTestSupport.h"
#include "RepositoryMgrTestSupport.h"

namespace {

using MgrTesting::Environment;
using Win32::RegistryKey;

const std::string kAgent = std::string(VANTREL_BIN_DIR) + "/cvrepagt";
constexpr int kGenerous = 180000;

// The service manager's end of the notification protocol.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.data(), path.size());
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
    }
    const std::string& path() const { return m_path; }
    // Waits for a datagram holding the line; everything received stays.
    bool WaitFor(const std::string& line, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (Has(line)) return true;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, left) <= 0) return false;
            char buffer[4096];
            ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) m_messages.emplace_back(buffer, static_cast<size_t>(got));
        }
    }
    bool Has(const std::string& line) const {
        for (const std::string& message : m_messages)
            if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
        return false;
    }

private:
    std::string m_path;
    int m_fd = -1;
    std::vector<std::string> m_messages;
};

// Every text of the machine's event log, one entry per record.
std::vector<std::string> EventLogTexts() {
    std::vector<Platform::EventLog::Record> records;
    Platform::EventLog::ReadAll(Environment::Get().Server().Machine(), records);
    std::vector<std::string> texts;
    for (const auto& record : records) {
        std::string text;
        for (const std::string& s : record.strings) text += s;
        texts.push_back(text);
    }
    return texts;
}

size_t CountInEventLog(const std::string& text) {
    size_t count = 0;
    for (const std::string& entry : EventLogTexts()) count += entry.find(text) != std::string::npos;
    return count;
}

// The port of the last command server that came up, from the event log.
unsigned short CommandPort(size_t startsBefore) {
    unsigned short port = 0;
    WaitUntil(
        [&] {
            std::regex pattern("Command server listening on 127\\.0\\.0\\.1 port ([0-9]+)");
            size_t seen = 0;
            for (const std::string& entry : EventLogTexts()) {
                std::smatch match;
                if (std::regex_search(entry, match, pattern) && ++seen > startsBefore)
                    port = static_cast<unsigned short>(std::stoi(match[1]));
            }
            return port != 0;
        },
        kGenerous);
    return port;
}

std::string Header(uint32_t command, uint32_t length) {
    char bytes[kCommandHeaderSize];
    EncodeCommandHeader(bytes, command, length);
    return std::string(bytes, sizeof bytes);
}

class CvRepAgtProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Environment::Get().Error(), "");
        Environment::Get().WriteSettings();
        RegistryKey agent;
        agent.Open(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kAgentKey, KEY_ALL_ACCESS);
        agent.SetDWord("TCPIPCommandPort", 0);
        agent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.1"));
        m_startsBefore = CountInEventLog("Command server listening on");
    }

    size_t m_startsBefore = 0;
};

TEST_F(CvRepAgtProgramTest, InvalidCommandLinesPrintTheUsageAndExitWithTheirOwnCode) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{kAgent, "-x"}, {kAgent, "-i"}}) {
        ChildProcess agent;
        ASSERT_TRUE(agent.Start(arguments));
        std::string line;
        ASSERT_TRUE(agent.ReadLine(line, kGenerous));
        EXPECT_EQ(line, "Invalid command-line.");
        EXPECT_EQ(agent.Wait(), 2);
    }
}

TEST_F(CvRepAgtProgramTest, ConsoleModeStopsOnSigtermAndLogsTheShutDown) {
    const size_t before = CountInEventLog("The Vantrel Repository Import Agent was successfully shut down.");
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    ASSERT_NE(CommandPort(m_startsBefore), 0);
    EXPECT_EQ(agent.Terminate(), 0);
    EXPECT_EQ(CountInEventLog("The Vantrel Repository Import Agent was successfully shut down."), before + 1);
}

TEST_F(CvRepAgtProgramTest, ServiceModeNotifiesReadyAfterItsPartsAreUpAndStoppingOnSigterm) {
    TempDir dir;
    NotifySocket manager(dir / "notify");
    ScopedEnv env("NOTIFY_SOCKET", manager.path());
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent}));
    ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
    // Ready means the command server answers.
    unsigned short port = CommandPort(m_startsBefore);
    ASSERT_NE(port, 0);
    RawSocket client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(Header(CMD_PING, 0)));
    std::string reply;
    ASSERT_TRUE(client.ReadExact(12, reply, kGenerous));
    EXPECT_EQ(reply.substr(4, 1), "\x03");
    client.Close();
    EXPECT_FALSE(manager.Has("STOPPING=1"));
    EXPECT_EQ(agent.Terminate(), 0);
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", kGenerous));
}

// The session is still open, waiting for its next header, when the agent
// shuts down: the command server ends it before the manager goes.
TEST_F(CvRepAgtProgramTest, CommandSessionOpenDuringShutDownDoesNotCrashTheAgent) {
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    unsigned short port = CommandPort(m_startsBefore);
    ASSERT_NE(port, 0);
    RawSocket client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(Header(CMD_PING, 0)));
    std::string reply;
    ASSERT_TRUE(client.ReadExact(12, reply, kGenerous));
    // A request whose payload has begun to arrive, and then the stop.
    ASSERT_TRUE(client.Send(Header(CMD_DELETE_REPOSITORY, 40) + "(local)"));
    EXPECT_EQ(agent.Terminate(), 0);
    std::string rest;
    EXPECT_TRUE(client.WaitClosed(rest, kGenerous));
}

TEST_F(CvRepAgtProgramTest, PeersOutsideTheAllowListAreRefused) {
    RegistryKey agentKey;
    agentKey.Open(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kAgentKey, KEY_ALL_ACCESS);
    agentKey.SetString("CommandAllowedPeers", "127.0.0.2");
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    unsigned short port = CommandPort(m_startsBefore);
    ASSERT_NE(port, 0);
    {
        RawSocket refused;
        ASSERT_TRUE(refused.Connect(port, "127.0.0.1"));
        refused.Send(Header(CMD_PING, 0));
        std::string rest;
        EXPECT_TRUE(refused.WaitClosed(rest, kGenerous));
        EXPECT_EQ(rest, "");
    }
    RawSocket allowed;
    ASSERT_TRUE(allowed.Connect(port, "127.0.0.2"));
    ASSERT_TRUE(allowed.Send(Header(CMD_PING, 0)));
    std::string reply;
    ASSERT_TRUE(allowed.ReadExact(12, reply, kGenerous));
    EXPECT_EQ(reply.substr(4, 1), "\x03");
    allowed.Close();
    EXPECT_EQ(agent.Terminate(), 0);
}

}  // namespace
