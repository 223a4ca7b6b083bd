// The collection agent's command set from outside: a command server on
// 127.0.0.1 with the agent's sessions, a client on a raw socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "AgentTestSupport.h"
#include "AuditCommandSet.h"
#include "CommandCOMMProtocol.h"
#include "NetTestSupport.h"

using namespace CvAudit;

namespace {

constexpr int kGenerous = 120000;

std::string Request(uint32_t command, const std::string& payload = std::string(), int64_t length = -1) {
    char header[kCommandHeaderSize];
    EncodeCommandHeader(header, command, static_cast<uint32_t>(length < 0 ? payload.size() : length));
    return std::string(header, sizeof header) + payload;
}

class AuditCommandSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_context.manager = [this] { return m_manager.get(); };
        m_context.lookupServer = [this](const char* server, AuditedServerSettings& settings) {
            if (m_known.server != server) return false;
            settings = m_known;
            return true;
        };
    }
    void Start(const std::vector<DWORD>& peers = {}) {
        m_server = std::make_unique<CommandCOMMServer>(0, inet_addr("127.0.0.1"), AuditCommandAllocateObject,
                                                       &m_context);
        m_server->SetAllowedPeers(peers);
        ASSERT_EQ(1, m_server->Initialize());
        ASSERT_EQ(1, m_server->getAddress(nullptr, &m_port));
        ASSERT_TRUE(m_client.Connect(m_port));
    }
    void TearDown() override {
        m_client.Close();
        if (m_server) m_server->Shutdown(1);
    }
    struct Reply {
        uint32_t code = 0;
        std::string payload;
    };
    Reply Send(uint32_t command, const std::string& payload = std::string()) {
        EXPECT_TRUE(m_client.Send(Request(command, payload)));
        Reply reply;
        std::string header;
        EXPECT_TRUE(m_client.ReadExact(kCommandHeaderSize, header, kGenerous));
        if (header.size() != kCommandHeaderSize) return reply;
        CommandCOMMHeader decoded = DecodeCommandHeader(header.data());
        reply.code = decoded.command;
        EXPECT_TRUE(m_client.ReadExact(decoded.length, reply.payload, kGenerous));
        return reply;
    }

    TempDir m_dir;
    std::unique_ptr<CAuditCollectionMgr> m_manager = std::make_unique<CAuditCollectionMgr>();
    AuditedServerSettings m_known;
    AuditCommandContext m_context;
    std::unique_ptr<CommandCOMMServer> m_server;
    unsigned short m_port = 0;
    RawSocket m_client;
};

}  // namespace

TEST_F(AuditCommandSetTest, UnknownCodeIsRefusedAndEndsTheConnection) {
    Start();
    Reply reply = Send(7);
    EXPECT_EQ(static_cast<uint32_t>(CMD_NAK), reply.code);
    EXPECT_EQ("Unknown command", reply.payload.substr(0, reply.payload.find('\0')));
    std::string rest;
    EXPECT_TRUE(m_client.WaitClosed(rest, kGenerous));
    EXPECT_EQ("", rest);
}

TEST_F(AuditCommandSetTest, AckGetsNoReplyAndTheConnectionStays) {
    Start();
    ASSERT_TRUE(m_client.Send(Request(CMD_ACK)));
    Reply reply = Send(CMD_PING);
    EXPECT_EQ(static_cast<uint32_t>(CMD_ACK), reply.code) << "the ping's answer is the first reply";
    EXPECT_EQ("", reply.payload);
}

TEST_F(AuditCommandSetTest, RepliesOfTheCommands) {
    Start();
    struct Case {
        uint32_t command;
        std::string payload;
        uint32_t code;
        std::string text;
    } cases[] = {
        {CMD_DELETE_DATABASE, "SRV:", CMD_NAK, "Bad function pararmeters. Please contact Corvane Technical Support.\n"},
        {CMD_DELETE_DATABASE, "SRV:Shop\r\n", CMD_ACK, ""},
        {CMD_DELETE_SERVER, "NOT\\THERE", CMD_ACK, ""},
        {CMD_RESTART, "", CMD_NAK, "Function not supported\n"},
        {CMD_ADDREPOSITORY, "dropped payload", CMD_NAK, "Function not supported by collection agent\n"},
        {CMD_PURGE_COLLECTION_HISTORY, std::string("NOT\\THERE\0Shop", 14), CMD_NAK,
         "Purging collection history failed\n"},
        {CMD_COLLECT_NOW, "NOT\\THERE\r\n", CMD_NAK, ""},
        {CMD_ADD_SERVER, "NOT\\THERE", CMD_NAK, "The collection agent failed to find server configuration for 'NOT\\THERE'"},
    };
    for (const Case& c : cases) {
        Reply reply = Send(c.command, c.payload);
        EXPECT_EQ(c.code, reply.code) << c.command;
        EXPECT_EQ(0u, reply.payload.find(c.text)) << c.command << ": " << reply.payload;
    }
}

TEST_F(AuditCommandSetTest, WithoutTheManagerCommandsSayNotInitialized) {
    m_manager.reset();
    Start();
    for (uint32_t command : {CMD_COLLECT_NOW, CMD_ADD_DATABASE, CMD_DELETE_SERVER, CMD_ADD_SERVER}) {
        Reply reply = Send(command, "SRV");
        EXPECT_EQ(static_cast<uint32_t>(CMD_NAK), reply.code);
        EXPECT_EQ(0u, reply.payload.find("The collection agent is not initialized")) << command;
    }
}

TEST_F(AuditCommandSetTest, OversizeLengthIsRefusedWithoutReadingIt) {
    Start();
    ASSERT_TRUE(m_client.Send(Request(CMD_COLLECT_NOW, "", AuditCommandSession::kPayloadCapacity + 1)));
    std::string rest;
    EXPECT_TRUE(m_client.WaitClosed(rest, kGenerous)) << "the session waited for the oversize payload";
}

TEST_F(AuditCommandSetTest, PeerOffTheAllowListIsRefused) {
    Start({inet_addr("127.0.0.2")});
    ASSERT_TRUE(m_client.Send(Request(CMD_PING)));
    std::string rest;
    EXPECT_TRUE(m_client.WaitClosed(rest, kGenerous));
    EXPECT_EQ("", rest) << "a peer off the list was answered";
}

TEST_F(AuditCommandSetTest, AddServerWhoseLoginIsRefusedGivesTheNativeError) {
    AgentTesting::AuditedServer server;
    ASSERT_EQ("", server.Start());
    m_known = {AgentTesting::kServer, "sa", "wrong", "corvane", "SQL Server"};
    Start();
    Reply reply = Send(CMD_ADD_SERVER, AgentTesting::kServer);
    EXPECT_EQ(static_cast<uint32_t>(CMD_NAK), reply.code);
    EXPECT_NE(std::string::npos, reply.payload.find("ODBC native error: 18456")) << reply.payload;
}

// Command 15 adds a server synchronously: one that is down is refused with
// the offline text and left out of the map (the server objects of the
// agent's start keep polling instead; AgentSrvObjTest).
TEST_F(AuditCommandSetTest, AddServerThatIsDownIsRefusedAsOffline) {
    AgentTesting::AuditedServer server;
    ASSERT_EQ("", server.Start());
    server.SetVar("StartTime", "1899-12-31 00:00:00.000");
    server.SetVar("Frequency", "60");
    server.Stop();
    m_known = {AgentTesting::kServer, "sa", AgentTesting::kPassword, "corvane", "SQL Server"};
    ASSERT_EQ(1, m_manager->refreshSettings(CollectionSettings{m_dir / "queue", m_dir.path(), 134217728, {}, 2}));
    Start();
    Reply reply = Send(CMD_ADD_SERVER, AgentTesting::kServer);
    EXPECT_EQ(static_cast<uint32_t>(CMD_NAK), reply.code);
    EXPECT_EQ("The server '" + std::string(AgentTesting::kServer) +
                  "' is offline and can not be added to the audit configuration at this point.",
              reply.payload.substr(0, reply.payload.find('\0')));
    EXPECT_TRUE(m_manager->ServerNames().empty());
}
