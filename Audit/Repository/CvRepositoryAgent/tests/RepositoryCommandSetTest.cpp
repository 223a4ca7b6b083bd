// The repository agent's command set from outside: a client of the test's
// own on 127.0.0.1 against a command server whose sessions call a target of
// the test's, which records what the commands asked of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CommandCOMM.h"
#include "NetTestSupport.h"
#include "RepositoryCommandSet.h"
#include "RuntimeHelpers.h"

namespace {

constexpr int kGenerous = 60000;

class RecordingTarget : public IRepositoryCommandTarget {
public:
    bool IsManagerUp() override { return up; }
    bool HasSettings() override { return settings; }
    AddRepositoryResult AddRepository(const std::string& repository, const std::string& serverPart) override {
        Record("add repository " + repository + " on " + serverPart);
        return addRepository;
    }
    AddServerResult AddRepositoryServer(const std::string& server) override {
        Record("add server " + server);
        return addServer;
    }
    int RemoveRepository(const std::string& repository, std::string& refusal) override {
        Record("remove repository " + repository);
        refusal = removeRefusal;
        return removeRepository;
    }
    int RemoveRepositoryServer(const std::string& server) override {
        Record("remove server " + server);
        return 1;
    }
    bool IsAllowedRestoreDestination(const std::string& server) override { return server == "DEST"; }
    int RestoreFromArchive(const std::string& repository, const SYSTEMTIME& from, const SYSTEMTIME& to,
                           const std::string& server, const std::string& database, const std::string& login,
                           const std::string& password) override {
        Record("restore " + repository + " " + Time(from) + " " + Time(to) + " into " + server + ":" + database +
               " as " + login + "/" + password);
        return 1;
    }
    int TruncateRepository(const std::string& repository, const SYSTEMTIME& before) override {
        Record("truncate " + repository + " before " + Time(before));
        return 1;
    }
    int ListArchiveFiles(const std::string& repository, const SYSTEMTIME& from, const SYSTEMTIME& to,
                         std::vector<std::string>& present, std::vector<std::string>& missing) override {
        Record("list " + repository + " " + Time(from) + " " + Time(to));
        present = listPresent;
        missing = listMissing;
        return 1;
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }

    bool up = true;
    bool settings = true;
    AddRepositoryResult addRepository = AddRepositoryResult::Added;
    AddServerResult addServer = AddServerResult::Added;
    int removeRepository = 1;
    std::string removeRefusal;
    std::vector<std::string> listPresent, listMissing;

private:
    static std::string Time(const SYSTEMTIME& t) {
        char text[64];
        snprintf(text, sizeof text, "%04d-%02d-%02d_%02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour,
                 t.wMinute, t.wSecond, t.wMilliseconds);
        return text;
    }
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_calls.push_back(call);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

std::string Request(uint32_t command, const std::string& payload = std::string()) {
    char header[kCommandHeaderSize];
    EncodeCommandHeader(header, command, static_cast<uint32_t>(payload.size()));
    return std::string(header, sizeof header) + payload;
}

std::string Texts(const std::vector<std::string>& texts) {
    std::string payload;
    for (const std::string& text : texts) payload += text + std::string(1, '\0');
    return payload;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class RepositoryCommandSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<CommandCOMMServer>(0, inet_addr("127.0.0.1"), RepositoryCommandAllocateObject,
                                                       &m_target);
        ASSERT_EQ(m_server->Initialize(), 1);
        ASSERT_EQ(m_server->getAddress(nullptr, &m_port), 1);
        ASSERT_TRUE(m_client.Connect(m_port));
    }
    void TearDown() override {
        m_client.Close();
        m_server->Shutdown(1);
    }

    struct Reply {
        uint32_t code = 0;
        std::string payload;
    };
    Reply Send(uint32_t command, const std::string& payload = std::string()) {
        EXPECT_TRUE(m_client.Send(Request(command, payload)));
        return Read();
    }
    Reply Read() {
        Reply reply;
        std::string header;
        EXPECT_TRUE(m_client.ReadExact(kCommandHeaderSize, header, kGenerous));
        if (header.size() != kCommandHeaderSize) return reply;
        CommandCOMMHeader decoded = DecodeCommandHeader(header.data());
        reply.code = decoded.command;
        EXPECT_TRUE(m_client.ReadExact(decoded.length, reply.payload, kGenerous));
        return reply;
    }

    RecordingTarget m_target;
    std::unique_ptr<CommandCOMMServer> m_server;
    unsigned short m_port = 0;
    RawSocket m_client;
};

TEST_F(RepositoryCommandSetTest, VersionIsAnEmptyAcknowledgement) {
    ASSERT_TRUE(m_client.Send(Request(CMD_VERSION)));
    std::string reply;
    ASSERT_TRUE(m_client.ReadExact(12, reply, kGenerous));
    EXPECT_EQ(Hex(reply), "437643500300000000000000");
}

TEST_F(RepositoryCommandSetTest, CollectionAgentCommandIsRefusedAndItsPayloadDropped) {
    Reply refused = Send(CMD_COLLECT_NOW, std::string(20, 'S'));
    EXPECT_EQ(refused.code, static_cast<uint32_t>(CMD_NAK));
    EXPECT_EQ(refused.payload.size(), 48u);
    EXPECT_EQ(refused.payload, "Function not supported by the repository agent.\n");
    Reply ping = Send(CMD_PING);
    EXPECT_EQ(ping.code, static_cast<uint32_t>(CMD_ACK));
    EXPECT_EQ(ping.payload, "");
}

TEST_F(RepositoryCommandSetTest, UnknownCodeAndRepliesGetNoAnswerAndTheSessionGoesOn) {
    // Code 7 with a payload, then 3 and 100: nothing comes back until the ping.
    ASSERT_TRUE(m_client.Send(Request(7, Request(CMD_PING)) + Request(CMD_ACK) + Request(CMD_NAK)));
    Reply ping = Send(CMD_PING);
    EXPECT_EQ(ping.code, static_cast<uint32_t>(CMD_ACK));
    std::string nothingMore;
    EXPECT_FALSE(m_client.ReadExact(1, nothingMore, 200));
}

TEST_F(RepositoryCommandSetTest, OversizePayloadIsRefusedAndTheSessionEnds) {
    for (uint32_t length : {70000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        RawSocket client;
        ASSERT_TRUE(client.Connect(m_port));
        char header[kCommandHeaderSize];
        EncodeCommandHeader(header, CMD_DELETE_REPOSITORY, length);
        ASSERT_TRUE(client.Send(std::string(header, sizeof header) + Request(CMD_PING)));
        std::string rest;
        ASSERT_TRUE(client.WaitClosed(rest, kGenerous));
        // One refusal, and no acknowledgement of the ping behind it.
        ASSERT_GE(rest.size(), kCommandHeaderSize);
        EXPECT_EQ(DecodeCommandHeader(rest.data()).command, static_cast<uint32_t>(CMD_NAK));
        EXPECT_EQ(rest.size(), kCommandHeaderSize + DecodeCommandHeader(rest.data()).length);
    }
    EXPECT_TRUE(m_target.Calls().empty());
}

TEST_F(RepositoryCommandSetTest, TrailingCrLfIsCutFromNames) {
    EXPECT_EQ(Send(CMD_DELETE_REPOSITORY, "SRV1:Audit\r\n").code, static_cast<uint32_t>(CMD_ACK));
    EXPECT_EQ(Send(CMD_DELETE_REP_SERVER, "SRV1\r\n").code, static_cast<uint32_t>(CMD_ACK));
    EXPECT_EQ(m_target.Calls(), (std::vector<std::string>{"remove repository SRV1:Audit", "remove server SRV1"}));
}

TEST_F(RepositoryCommandSetTest, RefusalsCarryTheirTexts) {
    const std::string computer = GetComputerName();
    m_target.removeRepository = 0;
    m_target.removeRefusal = "Cannot remove repository 'SRV1:Audit', import in progress. Please try again at a later time.";
    EXPECT_EQ(Send(CMD_DELETE_REPOSITORY, "SRV1:Audit").payload, m_target.removeRefusal);
    m_target.addRepository = IRepositoryCommandTarget::AddRepositoryResult::UnknownServer;
    EXPECT_EQ(Send(CMD_ADDREPOSITORY, "SRV9:Audit").payload,
              "Repository 'SRV9:Audit' cannot be added. The repository agent on '" + computer +
                  "' does not have repository server named 'SRV9' registered.\n");
    m_target.addServer = IRepositoryCommandTarget::AddServerResult::NoSettings;
    EXPECT_EQ(Send(CMD_ADDREPSERVER, "SRV9").payload,
              "Failed to read server configuration for 'SRV9'.  Please contact Corvane technical support.\n");
    m_target.up = false;
    Reply down = Send(CMD_TRUNCATE_REPOSITORY, Texts({"SRV1:Audit", "2026-01-01 00:00:00.000"}));
    EXPECT_EQ(down.code, static_cast<uint32_t>(CMD_NAK));
    EXPECT_EQ(down.payload, "Repository agent on '" + computer + "' is not initialized.\nSee event log on '" +
                                computer + "' for more details.\n");
    EXPECT_EQ(m_target.Calls().size(), 3u);
}

TEST_F(RepositoryCommandSetTest, ListReplyHoldsPresentThenMissingRecords) {
    m_target.listPresent = {"/archive/a.tmp", "/archive/bb.tmp"};
    m_target.listMissing = {"/archive/gone.tmp"};
    Reply reply = Send(CMD_LIST_ARCHIVE_FILES, Texts({"SRV1:Audit", "2026-01-01 00:00:00.000", "2026-02-01 00:00:00.000"}));
    EXPECT_EQ(reply.code, static_cast<uint32_t>(CMD_ACK));
    ASSERT_EQ(reply.payload.size(), 4u);
    EXPECT_EQ(ByteIo::GetU32(reply.payload.data()), 3u);
    std::vector<std::pair<int, std::string>> expected = {
        {1, "/archive/a.tmp"}, {1, "/archive/bb.tmp"}, {0, "/archive/gone.tmp"}};
    for (const auto& [flag, name] : expected) {
        std::string record, got;
        ASSERT_TRUE(m_client.ReadExact(kArchiveFileRecordSize, record, kGenerous));
        EXPECT_EQ(static_cast<int>(record[0]), flag);
        EXPECT_EQ(record.substr(1, 3), std::string(3, '\0'));
        ASSERT_EQ(ByteIo::GetU32(record.data() + 4), name.size());
        ASSERT_TRUE(m_client.ReadExact(name.size(), got, kGenerous));
        EXPECT_EQ(got, name);
    }
    EXPECT_EQ(m_target.Calls(),
              (std::vector<std::string>{"list SRV1:Audit 2026-01-01_00:00:00.000 2026-02-01_00:00:00.000"}));
    // The session goes on after the list.
    EXPECT_EQ(Send(CMD_PING).code, static_cast<uint32_t>(CMD_ACK));
}

TEST_F(RepositoryCommandSetTest, RestoreWithASuffixGetsTheCvRestoreText) {
    Reply reply = Send(CMD_RESTORE_REPOSITORY, Texts({"SRV1:Audit", "2026-01-01 00:00:00.000", "2026-02-01 00:00:00.000",
                                                      "DEST", "Restored", "_old", "sa", "secret"}));
    EXPECT_EQ(reply.code, static_cast<uint32_t>(CMD_NAK));
    EXPECT_EQ(reply.payload.rfind("Repository agent received a 'restore from archive' command specifying a "
                                  "destination repository suffix.",
                                  0),
              0u);
    EXPECT_NE(reply.payload.find("an old version of CvRestore is being used.\n"), std::string::npos);
    EXPECT_TRUE(m_target.Calls().empty());
}

TEST_F(RepositoryCommandSetTest, RestoreRunsOnlyIntoAnAllowedDestination) {
    Reply refused = Send(CMD_RESTORE_REPOSITORY, Texts({"SRV1:Audit", "2026-01-01 00:00:00.000",
                                                        "2026-02-01 00:00:00.000", "ELSEWHERE", "Loot", "", "sa", "pw"}));
    EXPECT_EQ(refused.code, static_cast<uint32_t>(CMD_NAK));
    EXPECT_NE(refused.payload.find("'ELSEWHERE' is neither a repository server"), std::string::npos);
    EXPECT_TRUE(m_target.Calls().empty());
    Reply done = Send(CMD_RESTORE_REPOSITORY, Texts({"SRV1:Audit", "2026-01-01 00:00:00.000", "2026-02-01 00:00:00.000",
                                                     "DEST", "Restored", "", "sa", "pw"}));
    EXPECT_EQ(done.code, static_cast<uint32_t>(CMD_ACK));
    EXPECT_EQ(m_target.Calls(), (std::vector<std::string>{"restore SRV1:Audit 2026-01-01_00:00:00.000 "
                                                          "2026-02-01_00:00:00.000 into DEST:Restored as sa/pw"}));
}

TEST_F(RepositoryCommandSetTest, TimesThatDoNotParseAreRefusedWithoutRunning) {
    const char* badTimes[] = {"", "yesterday", "2026-13-01 00:00:00.000", "2026-02-30 00:00:00.000",
                              "2026-01-01 24:00:00.000", "2026-01-01 00:00", "2026-01-01T00:00:00.000"};
    for (const char* bad : badTimes) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Send(CMD_TRUNCATE_REPOSITORY, Texts({"SRV1:Audit", bad})).code, static_cast<uint32_t>(CMD_NAK));
        EXPECT_EQ(Send(CMD_LIST_ARCHIVE_FILES, Texts({"SRV1:Audit", bad, "2026-01-01 00:00:00.000"})).code,
                  static_cast<uint32_t>(CMD_NAK));
        EXPECT_EQ(Send(CMD_RESTORE_REPOSITORY,
                       Texts({"SRV1:Audit", "2026-01-01 00:00:00.000", bad, "DEST", "Restored", "", "sa", "pw"}))
                      .code,
                  static_cast<uint32_t>(CMD_NAK));
    }
    EXPECT_TRUE(m_target.Calls().empty());
    EXPECT_EQ(Send(CMD_TRUNCATE_REPOSITORY, Texts({"SRV1:Audit", "2026-03-04 05:06:07.089"})).code,
              static_cast<uint32_t>(CMD_ACK));
    EXPECT_EQ(m_target.Calls(), (std::vector<std::string>{"truncate SRV1:Audit before 2026-03-04_05:06:07.089"}));
}

TEST(RepositoryCommandPayloadTest, TextListsFillMissingStringsWithEmptyOnes) {
    std::string payload("a\0bb\0", 5);
    std::vector<std::string> texts = ParseTextListPayload(payload.data(), static_cast<DWORD>(payload.size()), 4);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "bb", "", ""}));
    // A last string without its NUL ends at the payload's end.
    std::string unterminated("x\0yz", 4);
    EXPECT_EQ(ParseTextListPayload(unterminated.data(), 4, 2), (std::vector<std::string>{"x", "yz"}));
    EXPECT_EQ(ParseTextPayload("name\r\n", 6), "name");
    EXPECT_EQ(ParseTextPayload("name\n", 5), "name\n");
    EXPECT_EQ(ParseTextPayload("na\0me", 5), "na");
}

}  // namespace
