// The cvrepagt program as a process: on the test's machine root with the
// stand-in's repository server, under a notification socket of the test's
// own, stopped by SIGTERM; its event log and its command port from outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "CommandCOMMProtocol.h"
#include "EventLog.h"
#include "NetTestSupport.h"
#include "NotifyTestSupport.h"
#include "RepositoryMgrTestSupport.h"

namespace {

using MgrTesting::Environment;
using Win32::RegistryKey;

// The same binary also serves as the source of the renamed copy in the re-import test, so both
// modes are tested on one build.
const std::string kAgent = std::string(VANTREL_BIN_DIR) + "/cvrepagt";
constexpr int kGenerous = 180000;

// Every text of the machine's event log, one entry per record.
std::vector<std::string> EventLogTexts() {
    // The whole log is read again on each call, so a caller that polls sees records added since
    // its last look.
    std::vector<Platform::EventLog::Record> records;
    Platform::EventLog::ReadAll(Environment::Get().Server().Machine(), records);
    std::vector<std::string> texts;
    for (const auto& record : records) {
        std::string text;
        // The strings of a record are joined without a separator, so a search text may run across
        // two of them.
        for (const std::string& s : record.strings) text += s;
        texts.push_back(text);
    }
    return texts;
}

// Counts records, not occurrences: a record that holds the text twice adds one. The log also keeps
// the records of earlier agent runs, so callers compare with a count taken before they start an
// agent.
size_t CountInEventLog(const std::string& text) {
    size_t count = 0;
    for (const std::string& entry : EventLogTexts()) count += entry.find(text) != std::string::npos;
    return count;
}

// The port of the last command server that came up, from the event log.
unsigned short CommandPort(size_t startsBefore) {
    // Polls until a start beyond startsBefore is logged. On a timeout the port stays 0, so callers
    // must check for 0 before they connect.
    unsigned short port = 0;
    WaitUntil(
        [&] {
            std::regex pattern("Command server listening on 127\\.0\\.0\\.1 port ([0-9]+)");
            // Counted from zero in each poll, because each poll reads the log from its beginning.
            // With startsBefore 2, the first two matching records are passed over and the third
            // gives the port; a later match would replace it. SetUp counts with the shorter text
            // "Command server listening on", so the two counts agree as long as the logged servers
            // listen on 127.0.0.1.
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

// The length is that of the payload alone, without the header. The string is built with an
// explicit size because the encoded bytes may contain zeros, which would end a C string early.
std::string Header(uint32_t command, uint32_t length) {
    char bytes[kCommandHeaderSize];
    EncodeCommandHeader(bytes, command, length);
    return std::string(bytes, sizeof bytes);
}

class CvRepAgtProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no agent is started on a
        // broken environment.
        ASSERT_EQ(Environment::Get().Error(), "");
        Environment::Get().WriteSettings();
        RegistryKey agent;
        agent.Open(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kAgentKey, KEY_ALL_ACCESS);
        // Port 0 leaves the choice of a free port to the system, so runs don't collide on a fixed
        // one; the tests learn the real port from the event log.
        agent.SetDWord("TCPIPCommandPort", 0);
        // inet_addr gives the address in network byte order, and the registry value holds it in
        // that form.
        agent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.1"));
        // Must be taken before the test starts its agent, or CommandPort would skip the very
        // record it waits for.
        m_startsBefore = CountInEventLog("Command server listening on");
    }

    size_t m_startsBefore = 0;
};

TEST_F(CvRepAgtProgramTest, InvalidCommandLinesPrintTheUsageAndExitWithTheirOwnCode) {
    // The second case is the import switch without its file, which is as invalid as an unknown
    // switch.
    for (std::vector<std::string> arguments : {std::vector<std::string>{kAgent, "-x"}, {kAgent, "-i"}}) {
        ChildProcess agent;
        ASSERT_TRUE(agent.Start(arguments));
        std::string line;
        ASSERT_TRUE(agent.ReadLine(line, kGenerous));
        EXPECT_EQ(line, "Invalid command-line.");
        // Exit code 2 differs from the 1 of the re-import mode, so the code alone tells which mode
        // refused its arguments.
        EXPECT_EQ(agent.Wait(), 2);
    }
}

// A copy named CvImport.exe in another letter case is the re-import tool:
// without arguments it prints that tool's usage and exits with its code.
TEST_F(CvRepAgtProgramTest, ACopyNamedCvImportRunsTheReimportMode) {
    TempDir dir;
    const std::string copy = dir / "CVIMPORT.EXE";
    std::filesystem::copy_file(kAgent, copy);
    // The owner needs the execute right to start the copy.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    // The copy has the same bytes as the agent, so exit code 1 here against 2 below can only come
    // from the name it was started under.
    const int imported = RunProgram({copy});
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(RunProgram({kAgent, "-x"}), 2) << "the program under its own name is the agent";
}

TEST_F(CvRepAgtProgramTest, ConsoleModeStopsOnSigtermAndLogsTheShutDown) {
    const size_t before = CountInEventLog("The Vantrel Repository Import Agent was successfully shut down.");
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    // Waiting for the port makes sure that the agent is up before SIGTERM; an earlier signal would
    // test an interrupted start instead.
    ASSERT_NE(CommandPort(m_startsBefore), 0);
    EXPECT_EQ(agent.Terminate(), 0);
    // Exactly one more record: a missing message and one logged twice both fail.
    EXPECT_EQ(CountInEventLog("The Vantrel Repository Import Agent was successfully shut down."), before + 1);
}

TEST_F(CvRepAgtProgramTest, ServiceModeNotifiesReadyAfterItsPartsAreUpAndStoppingOnSigterm) {
    TempDir dir;
    NotifySocket manager(dir / "notify");
    // Must be set before Start, because the child gets its environment when it is started.
    ScopedEnv env("NOTIFY_SOCKET", manager.name());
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
    // The reply is read to its full 12 bytes, since a stream socket may deliver it in pieces; then
    // only byte 4 is compared.
    ASSERT_TRUE(client.ReadExact(12, reply, kGenerous));
    EXPECT_EQ(reply.substr(4, 1), "\x03");
    client.Close();
    // Checked before SIGTERM, so that a notice sent too early is told apart from the one the stop
    // causes.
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
    // The exit code alone would not show what became of the client; its connection must also have
    // ended.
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
        // The result is not checked, because the server may already have closed the connection and
        // a failed send is then just as right.
        refused.Send(Header(CMD_PING, 0));
        std::string rest;
        EXPECT_TRUE(refused.WaitClosed(rest, kGenerous));
        // A refused peer gets no bytes at all, not even a negative reply.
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

// A restore goes only into a registered repository server or one named in
// RestoreDestinations; the payload carries a password, which is never logged.
TEST_F(CvRepAgtProgramTest, RestoreIntoAServerThatIsNotADestinationIsRefused) {
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    unsigned short port = CommandPort(m_startsBefore);
    ASSERT_NE(port, 0);
    RawSocket client;
    ASSERT_TRUE(client.Connect(port));
    // Sends one restore request over the open session and returns the command of the reply, with
    // its payload in text. It uses EXPECT because the ASSERT macros return without a value and so
    // can't be used in a lambda that returns one.
    auto restore = [&](const std::string& server, std::string& text) {
        // The fields go in a fixed order, each ended by a NUL. The NUL is added as a string of
        // length 1, because appending the literal "\0" would add nothing; the empty field in the
        // middle is therefore a lone NUL.
        std::string payload;
        for (const std::string& piece : {std::string(MgrTesting::kRepo), std::string("2026-01-05 00:00:00.000"),
                                         std::string("2026-01-06 00:00:00.000"), server, std::string("oldrepo"),
                                         std::string(), std::string("sa"), std::string("restore-secret-7")})
            payload += piece + std::string(1, '\0');
        EXPECT_TRUE(client.Send(Header(CMD_RESTORE_REPOSITORY, static_cast<uint32_t>(payload.size())) + payload));
        std::string header;
        EXPECT_TRUE(client.ReadExact(kCommandHeaderSize, header, kGenerous));
        CommandCOMMHeader decoded = DecodeCommandHeader(header.data());
        // Reading exactly the announced length leaves the stream at the start of the next reply,
        // so the lambda can be called again on the same connection.
        EXPECT_TRUE(client.ReadExact(decoded.length, text, kGenerous));
        return decoded.command;
    };
    std::string text;
    // The refusal doesn't end the session: the accepted request below goes over the same
    // connection.
    EXPECT_EQ(restore("ELSEWHERE", text), static_cast<uint32_t>(CMD_NAK));
    EXPECT_NE(text.find("'ELSEWHERE' is neither a repository server"), std::string::npos) << text;
    EXPECT_EQ(restore(RepAgentTesting::kServer, text), static_cast<uint32_t>(CMD_ACK)) << text;
    client.Close();
    EXPECT_EQ(agent.Terminate(), 0);
    // Searched after the agent has ended, so that entries written during the restore work and the
    // shutdown are covered as well.
    for (const std::string& entry : EventLogTexts()) EXPECT_EQ(entry.find("restore-secret-7"), std::string::npos);
}

// The agent is killed while it imports a file; the next start finds the
// row still importing, marks it failed and imports the file again, once,
// after removing what the killed import left.
TEST_F(CvRepAgtProgramTest, ImportKilledMidwayIsRecoveredOnceAfterARestart) {
    std::filesystem::create_directories(Environment::Get().ArchiveDir());
    const std::string name = "killed-import.tmp";
    const std::string path = Environment::Get().ArchiveDir() + "/" + name;
    // Enough rows that the import is still running when the history row is seen and the kill
    // follows.
    constexpr int kRows = 2000;
    ASSERT_TRUE(MgrTesting::WriteFileFor(path, MgrTesting::kRepo, MgrTesting::SmallFile(kRows)));
    DB& repo = *Environment::Get().Repository().db;
    // Other tests may have left transactions in this repository, so the end is compared with this
    // count and not with a fixed number.
    const long long before = std::stoll(Scalar(repo, "select count(*) from corvtransactions"));

    {
        ChildProcess agent;
        ASSERT_TRUE(agent.Start({kAgent, "-i", path}));
        std::vector<std::string> rows;
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The first history row shows that the import has begun; killing earlier would
                // leave nothing to recover.
                rows = Environment::Get().History(name);
                return !rows.empty();
            },
            kGenerous));
        kill(agent.Pid(), SIGKILL);
        agent.Wait();
        // Read again after the process is gone, since the row could still change between the last
        // poll and the kill.
        rows = Environment::Get().History(name);
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].substr(0, 2), "2|") << "the import was still running when the agent was killed";
    }

    ChildProcess agent;
    ASSERT_TRUE(agent.Start({kAgent, "-ns"}));
    std::vector<std::string> rows;
    // An EXPECT, so that the agent is still stopped below when the wait times out. The condition
    // needs a second row that no longer starts with "2|", the state of a running import.
    EXPECT_TRUE(WaitUntil(
        [&] {
            rows = Environment::Get().History(name);
            return rows.size() == 2 && rows[1].rfind("2|", 0) != 0;
        },
        kGenerous * 3));
    EXPECT_EQ(agent.Terminate(), 0);
    // Must hold before the rows are indexed, as a timeout may leave fewer than two.
    ASSERT_EQ(rows.size(), 2u);
    // The killed attempt keeps its own row, now in state 4 for failed; the repeated import has a
    // second row, which must end in state 7.
    EXPECT_EQ(rows[0].substr(0, 2), "4|");
    EXPECT_EQ(rows[1].substr(0, 2), "7|") << rows[1];
    // Rows left over from the killed import would push the count above before + 2000, and an
    // incomplete second import would leave it below.
    EXPECT_EQ(std::stoll(Scalar(repo, "select count(*) from corvtransactions")), before + kRows);
}

}  // namespace
