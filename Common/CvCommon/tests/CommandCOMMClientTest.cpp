// The command link's client against a CommandCOMMServer of the test's own:
// a request and its reply read whole, a reply that never comes, and the
// address a machine's name stands for.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "CommandCOMM.h"
#include "CommandCOMMClient.h"
#include "TestSupport.h"

namespace {

constexpr DWORD kCapacity = 64;
constexpr DWORD kGenerous = 60000;

// 7 echoes its payload; anything else is read and left unanswered.
class EchoSession : public CommandCOMMSession {
public:
    // Serves requests on one connection until a read fails, which is how the session notices that
    // the client has gone; returning then ends it.
    int ProcessProtocol() override {
        char buffer[kCapacity];
        for (;;) {
            CommandCOMMHeader header;
            if (!ReadHeader(header)) return 0;
            if (!ReadPayload(buffer, kCapacity, header.length)) return 0;
            if (header.command == 7) Ack(header.length, buffer);
        }
    }
};

ThreadSession* MakeEchoSession() { return new EchoSession; }

class CommandClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The port
        // actually bound is known only after Initialize and is fetched below.
        m_server = std::make_unique<CommandCOMMServer>(0, inet_addr("127.0.0.1"), MakeEchoSession, nullptr);
        ASSERT_EQ(m_server->Initialize(), 1);
        ASSERT_EQ(m_server->getAddress(nullptr, &m_port), 1);
    }
    void TearDown() override { m_server->Shutdown(1); }

    std::unique_ptr<CommandCOMMServer> m_server;
    unsigned short m_port = 0;
};

TEST_F(CommandClientTest, RequestAndItsReplyWhole) {
    CommandCOMMClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", m_port), 1);
    ASSERT_EQ(client.Send(7, "HOST\\INST", 9), 1);
    CommandCOMMHeader header{};
    ASSERT_EQ(client.ReceiveHeader(header, kGenerous), 1);
    EXPECT_EQ(header.command, static_cast<uint32_t>(CMD_ACK));
    // Four letters, a backslash and four letters make 9. The check is fatal because the buffer
    // below is sized for exactly that.
    ASSERT_EQ(header.length, 9u);
    char payload[9];
    ASSERT_EQ(client.ReceiveExact(payload, sizeof payload, kGenerous), 1);
    EXPECT_EQ(std::string(payload, sizeof payload), "HOST\\INST");
    // A second request on the same connection.
    ASSERT_EQ(client.Send(7, "x", 1), 1);
    ASSERT_EQ(client.ReceiveHeader(header, kGenerous), 1);
    // The reply's payload has to be taken off the stream even when nobody wants it, or the next
    // header read would start inside it.
    EXPECT_EQ(client.Drop(header.length, kGenerous), 1);
}

TEST_F(CommandClientTest, ReplyThatNeverComesEndsAtTheTimeOut) {
    CommandCOMMClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", m_port), 1);
    // The echo session reads command 5 and stays silent, so the wait below can end only by its 300
    // ms limit.
    ASSERT_EQ(client.Send(5, nullptr, 0), 1);
    CommandCOMMHeader header{};
    EXPECT_EQ(client.ReceiveHeader(header, 300), 0);
}

TEST(CommandHostAddressTest, MachineNamesAndAddresses) {
    TempDir dir;
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir.path());
    ScopedEnv name("VANTREL_MACHINE_NAME", "HOSTA");
    // The temporary stream is closed at the end of this statement, so the map is complete on disk
    // before the first lookup.
    std::ofstream(dir.path() + "/machines.map") << "AUDSRV 127.4.5.6 " << dir.path() << "/audsrv\n";
    EXPECT_EQ(CommandHostAddress("HOSTA"), "127.0.0.1");
    EXPECT_EQ(CommandHostAddress(""), "127.0.0.1");
    // Map names match without regard to case, and names in neither the map nor the environment
    // come back unchanged.
    EXPECT_EQ(CommandHostAddress("audsrv"), "127.4.5.6");
    EXPECT_EQ(CommandHostAddress("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(CommandHostAddress("elsewhere.example"), "elsewhere.example");
}

}  // namespace
