// The command link frame from outside: a client of the test's own against a
// CommandCOMMServer whose sessions run a small protocol of the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommandCOMM.h"
#include "CommandCOMMClient.h"
#include "CommandCOMMProtocol.h"
#include "Logger.h"
#include "NetTestSupport.h"
#include "TestSupport.h"

namespace {

// The oversize test steps over this by one, so 65 is the shortest length that must be refused.
constexpr DWORD kProbeCapacity = 64;
constexpr int kGenerous = 60000;
// The payload time-out (10 s) and then some, for a loaded machine.
constexpr int kPastPayloadTimeout = 90000;

// Codes of the probe protocol: 2 ping (Ack), 7 echo (Ack with the payload),
// 8 Nak "abc", 9 Ack with a length and no data (then Nak with the result),
// anything else: payload dropped, no reply.
class ProbeSession : public CommandCOMMSession {
public:
    // One connection serves many requests, and a failed read returns and ends the session. Codes
    // 2, 8 and 9 do not read a payload, so a client must send length 0 with them; otherwise the
    // payload bytes would be taken for the next header.
    int ProcessProtocol() override {
        char buffer[kProbeCapacity];
        for (;;) {
            CommandCOMMHeader header;
            if (!ReadHeader(header)) return 0;
            switch (header.command) {
            case CMD_PING:
                Ack(0, nullptr);
                break;
            case 7:
                // The capacity goes along with the announced length, so that a length beyond the
                // buffer is refused before a byte is written into it.
                if (!ReadPayload(buffer, kProbeCapacity, header.length)) return 0;
                Ack(header.length, buffer);
                break;
            case 8:
                Nak("abc");
                break;
            case 9:
                // The result of the Ack travels back in the text of the Nak, which lets the client
                // see from outside whether the call was refused.
                Nak(Ack(5, nullptr) ? "sent" : "refused");
                break;
            default:
                if (!DropPayload(buffer, kProbeCapacity, header.length)) return 0;
                break;
            }
        }
    }
};

ThreadSession* MakeProbeSession() { return new ProbeSession; }

std::string Header(uint32_t command, uint32_t length) {
    char bytes[kCommandHeaderSize];
    EncodeCommandHeader(bytes, command, length);
    // The size is given explicitly because the encoded numbers contain zero bytes.
    return std::string(bytes, sizeof bytes);
}

class CommandLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<CommandCOMMServer>(0, inet_addr("127.0.0.1"), MakeProbeSession, nullptr);
        ASSERT_EQ(m_server->Initialize(), 1);
        ASSERT_EQ(m_server->getAddress(nullptr, &m_port), 1);
    }
    void TearDown() override { m_server->Shutdown(1); }

    // The next reply: its code and payload.
    bool ReadReply(RawSocket& client, uint32_t& code, std::string& payload) {
        // Returns false when the header or payload does not arrive whole, and callers assert on
        // that before using the outputs. A reply without payload leaves the payload string empty.
        std::string header;
        if (!client.ReadExact(kCommandHeaderSize, header, kGenerous)) return false;
        CommandCOMMHeader decoded = DecodeCommandHeader(header.data());
        // The mark is four characters without a terminator, so it must be read with its length.
        EXPECT_EQ(std::string(decoded.magic, 4), "CvCP");
        code = decoded.command;
        return client.ReadExact(decoded.length, payload, kGenerous);
    }

    std::unique_ptr<CommandCOMMServer> m_server;
    unsigned short m_port = 0;
};

TEST_F(CommandLinkTest, AckWithoutPayloadIsTheTwelveByteHeader) {
    RawSocket client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(client.Send(Header(CMD_PING, 0)));
    std::string reply;
    ASSERT_TRUE(client.ReadExact(12, reply, kGenerous));
    // Four bytes of mark, then the code and the length as 32-bit numbers with the low byte first:
    // 3 is the acknowledgement, 0 the length. The count of 12 keeps the zero bytes in the expected
    // string.
    EXPECT_EQ(reply, std::string("CvCP\x03\0\0\0\0\0\0\0", 12));
}

TEST_F(CommandLinkTest, NakCarriesItsTextWithoutNul) {
    RawSocket client;
    ASSERT_TRUE(client.Connect(m_port));
    // Both requests go out in one write, so the session also has to find the second header right
    // behind the first.
    ASSERT_TRUE(client.Send(Header(8, 0) + Header(CMD_PING, 0)));
    std::string reply;
    // The refusal and the following acknowledgement, back to back.
    ASSERT_TRUE(client.ReadExact(15 + 12, reply, kGenerous));
    // The refusal is 12 bytes of header and 3 of text. A terminating NUL on the wire would push
    // the acknowledgement one byte back and break the comparison after this one.
    EXPECT_EQ(reply.substr(0, 15), std::string("CvCP\x64\0\0\0\x03\0\0\0abc", 15));
    EXPECT_EQ(reply.substr(15), std::string("CvCP\x03\0\0\0\0\0\0\0", 12));
}

TEST_F(CommandLinkTest, AckWithLengthButNoDataSendsNothing) {
    RawSocket client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(client.Send(Header(9, 0)));
    uint32_t code = 0;
    std::string payload;
    ASSERT_TRUE(ReadReply(client, code, payload));
    // Had the header of the incomplete Ack gone out, its code would be read here in place of the
    // Nak's.
    EXPECT_EQ(code, static_cast<uint32_t>(CMD_NAK));
    EXPECT_EQ(payload, "refused");
}

TEST_F(CommandLinkTest, HeaderAndPayloadSentInPiecesAreAssembled) {
    RawSocket client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(client.SendSlowly(Header(7, 5) + "hello"));
    uint32_t code = 0;
    std::string payload;
    ASSERT_TRUE(ReadReply(client, code, payload));
    EXPECT_EQ(code, static_cast<uint32_t>(CMD_ACK));
    EXPECT_EQ(payload, "hello");
}

// A length the buffer cannot hold is refused before anything behind the
// header is read, and the session ends: the ping behind it is not served.
TEST_F(CommandLinkTest, OversizeLengthsAreRefusedWithoutReading) {
    // 65 is one more than the buffer holds, 70000 does not fit in sixteen bits, and 0xFFFFFFFF
    // would be -1 in a signed comparison and slip under the capacity.
    for (uint32_t length : {kProbeCapacity + 1, 70000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        RawSocket client;
        ASSERT_TRUE(client.Connect(m_port));
        ASSERT_TRUE(client.Send(Header(7, length) + Header(CMD_PING, 0)));
        uint32_t code = 0;
        std::string text;
        ASSERT_TRUE(ReadReply(client, code, text));
        EXPECT_EQ(code, static_cast<uint32_t>(CMD_NAK));
        // The refusal quotes the length in unsigned decimal, so the last row must show 4294967295.
        EXPECT_NE(text.find(std::to_string(length)), std::string::npos) << text;
        std::string rest;
        // Collects whatever still arrives until the server closes. An empty result shows that the
        // ping behind the bad header got no answer.
        ASSERT_TRUE(client.WaitClosed(rest, kGenerous));
        EXPECT_EQ(rest, "");
    }
}

TEST_F(CommandLinkTest, PayloadThatStopsArrivingEndsTheSession) {
    RawSocket client;
    ASSERT_TRUE(client.Connect(m_port));
    // Announces 20 bytes and sends 10. The socket stays open, so the session cannot end on a
    // closed connection and has to give up by its own time-out.
    ASSERT_TRUE(client.Send(Header(7, 20) + std::string(10, 'x')));
    std::string rest;
    ASSERT_TRUE(client.WaitClosed(rest, kPastPayloadTimeout));
    EXPECT_EQ(rest, "");
}

TEST_F(CommandLinkTest, UnansweredCodeDropsItsPayloadAndTheNextRequestIsServed) {
    RawSocket client;
    ASSERT_TRUE(client.Connect(m_port));
    // The dropped payload looks like a header: it must not be taken for one.
    ASSERT_TRUE(client.Send(Header(50, 12) + Header(8, 0) + Header(CMD_PING, 0)));
    // Twelve bytes are enough to tell: if the dropped payload had been served as a request, the
    // first reply would be the refusal with code 0x64 and not this 0x03.
    std::string reply;
    ASSERT_TRUE(client.ReadExact(12, reply, kGenerous));
    EXPECT_EQ(reply, std::string("CvCP\x03\0\0\0\0\0\0\0", 12));
}

TEST_F(CommandLinkTest, PeersOutsideTheAllowListAreClosedUnanswered) {
    m_server->SetAllowedPeers({inet_addr("127.0.0.2")});
    {
        RawSocket refused;
        ASSERT_TRUE(refused.Connect(m_port, "127.0.0.1"));
        // The result is not checked, because the server may already have closed the connection
        // when the bytes are written.
        refused.Send(Header(CMD_PING, 0));
        std::string rest;
        ASSERT_TRUE(refused.WaitClosed(rest, kGenerous));
        EXPECT_EQ(rest, "");
    }
    RawSocket allowed;
    ASSERT_TRUE(allowed.Connect(m_port, "127.0.0.2"));
    ASSERT_TRUE(allowed.Send(Header(CMD_PING, 0)));
    std::string reply;
    ASSERT_TRUE(allowed.ReadExact(12, reply, kGenerous));
    EXPECT_EQ(reply.substr(4, 1), "\x03");
}

TEST_F(CommandLinkTest, WithoutAnAllowListOnlyLoopbackPeersAreTaken) {
    EXPECT_TRUE(m_server->IsAllowedPeer(inet_addr("127.0.0.1")));
    // The whole 127 network counts as loopback, not just 127.0.0.1.
    EXPECT_TRUE(m_server->IsAllowedPeer(inet_addr("127.1.2.3")));
    EXPECT_FALSE(m_server->IsAllowedPeer(inet_addr("10.0.0.1")));
    EXPECT_FALSE(m_server->IsAllowedPeer(inet_addr("192.168.1.20")));
}

TEST(CommandLinkAddressTest, ServerListensOnItsConfiguredAddressOnly) {
    CommandCOMMServer server(0, inet_addr("127.0.0.2"), MakeProbeSession, nullptr);
    // The caller's address is on the list, so the failed connection below can be put down to the
    // listening address alone.
    server.SetAllowedPeers({inet_addr("127.0.0.1")});
    ASSERT_EQ(server.Initialize(), 1);
    unsigned short port = 0;
    ASSERT_EQ(server.getAddress(nullptr, &port), 1);
    RawSocket elsewhere;
    EXPECT_FALSE(elsewhere.Connect(port));  // 127.0.0.1: nobody listens there
    server.Shutdown(1);
}

// Commas, semicolons and blanks separate the items, and empty items are skipped. One bad item
// fails the whole list: the addresses come back empty, even those read before it, and the bad item
// is returned for the message.
TEST(CommandLinkPeerListTest, ParsesAddressListsAndRefusesAnythingElse) {
    struct Case {
        const char* text;
        int ok;
        std::vector<const char*> addresses;
        const char* bad;
    } cases[] = {
        {"", 1, {}, ""},
        {"10.1.2.3", 1, {"10.1.2.3"}, ""},
        {"10.1.2.3, 192.168.0.7;127.0.0.1", 1, {"10.1.2.3", "192.168.0.7", "127.0.0.1"}, ""},
        {" ,10.0.0.1,, ", 1, {"10.0.0.1"}, ""},
        {"10.0.0.1,host.example", 0, {}, "host.example"},
        {"10.0.0.256", 0, {}, "10.0.0.256"},
        {"1.2.3.4.5", 0, {}, "1.2.3.4.5"},
        {"10.0.0", 0, {}, "10.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<DWORD> addresses;
        std::string bad;
        EXPECT_EQ(ParsePeerList(c.text, addresses, bad), c.ok);
        EXPECT_EQ(bad, c.bad);
        // Fatal, because the loop below indexes the expected list by the size of the parsed one.
        ASSERT_EQ(addresses.size(), c.addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(addresses[i], inet_addr(c.addresses[i]));
    }
}

// The client side: a reply read whole however it is split, within one
// time-out for the whole read.
class CommandClientSplitReplyTest : public ::testing::Test {
protected:
    // Client and peer live in one thread: the connection completes in the listener's queue, so
    // Connect can return before Accept is called. A fatal check in here leaves only this helper,
    // and so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Connect(CommandCOMMClient& client) {
        ASSERT_TRUE(m_listener.ok());
        ASSERT_EQ(client.Connect("127.0.0.1", m_listener.port()), 1);
        m_peer = std::make_unique<RawSocket>(m_listener.Accept(kGenerous));
        ASSERT_GE(m_peer->fd(), 0);
    }
    RawListener m_listener;
    std::unique_ptr<RawSocket> m_peer;
};

TEST_F(CommandClientSplitReplyTest, AHeaderThatArrivesByteByByteIsReadWhole) {
    CommandCOMMClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    // The payload is sent along with the header, so reading the header must stop after 12 bytes
    // and leave "abcd" for the next call.
    ASSERT_TRUE(m_peer->SendSlowly(Header(CMD_ACK, 4) + "abcd"));
    CommandCOMMHeader header{};
    ASSERT_EQ(client.ReceiveHeader(header, kGenerous), 1);
    EXPECT_EQ(header.command, static_cast<uint32_t>(CMD_ACK));
    EXPECT_EQ(header.length, 4u);
    char payload[4];
    ASSERT_EQ(client.ReceiveExact(payload, sizeof payload, kGenerous), 1);
    EXPECT_EQ(std::string(payload, 4), "abcd");
}

TEST_F(CommandClientSplitReplyTest, PartOfTheBytesIsNotEnough) {
    {
        CommandCOMMClient client;
        ASSERT_NO_FATAL_FAILURE(Connect(client));
        // Five of the twelve bytes: the mark and the first byte of the code. The peer stays open,
        // so only the 200 ms limit can end the read.
        ASSERT_TRUE(m_peer->Send(Header(CMD_ACK, 0).substr(0, 5)));
        CommandCOMMHeader header{};
        EXPECT_EQ(client.ReceiveHeader(header, 200), 0) << "the rest does not come in time";
    }
    CommandCOMMClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    ASSERT_TRUE(m_peer->Send(Header(CMD_ACK, 0).substr(0, 5)));
    m_peer->Close();
    CommandCOMMHeader header{};
    // The time-out is long here so that a 0 comes from the closed connection and not from waiting.
    EXPECT_EQ(client.ReceiveHeader(header, kGenerous), 0) << "the peer closed early";
}

TEST_F(CommandClientSplitReplyTest, SendWritesTheHeaderAndThePayloadAndDropReadsPastAReply) {
    CommandCOMMClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    // The payload has NULs inside, so its length is passed and cannot be measured. With the header
    // it makes the 16 bytes read below.
    ASSERT_EQ(client.Send(CMD_LIST_ARCHIVE_FILES, "x\0y\0", 4), 1);
    std::string request;
    ASSERT_TRUE(m_peer->ReadExact(16, request, kGenerous));
    EXPECT_EQ(request, Header(CMD_LIST_ARCHIVE_FILES, 4) + std::string("x\0y\0", 4));
    // Drop counts raw bytes and does not look for a header. The bytes behind the 70000 show that
    // it stops exactly there, as one byte too many would eat into "tail".
    ASSERT_TRUE(m_peer->Send(std::string(70000, 'p') + "tail"));
    ASSERT_EQ(client.Drop(70000, kGenerous), 1);
    char tail[4];
    ASSERT_EQ(client.ReceiveExact(tail, sizeof tail, kGenerous), 1);
    EXPECT_EQ(std::string(tail, 4), "tail");
}

// Machines are reached by name: this computer at the loopback address, a
// machine of the machine map at its address there.
TEST(CommandHostAddressTest, LocalAndMappedMachineNames) {
    TempDir root;
    ScopedEnv rootVariable("VANTREL_MACHINE_ROOT", root.path());
    ScopedEnv nameVariable("VANTREL_MACHINE_NAME", "HOSTA");
    std::ofstream(root / "machines.map") << "REPOSRV 127.0.0.9 reposrv\n";
    // Both lookups ignore case: "hosta" is this machine's own name, and "RepoSrv" finds the entry
    // written in capitals.
    EXPECT_EQ(CommandHostAddress("hosta"), "127.0.0.1");
    EXPECT_EQ(CommandHostAddress(""), "127.0.0.1");
    EXPECT_EQ(CommandHostAddress("RepoSrv"), "127.0.0.9");
    EXPECT_EQ(CommandHostAddress("db.example.com"), "db.example.com");
}

// The agents' CommandAllowedPeers setting: absent or unusable it leaves this
// machine only, and the log says which value opens the link.
TEST(CommandLinkPeerListTest, TheSettingSetsThePeersOrLeavesLoopbackOnly) {
    struct Case {
        const char* setting;
        // False stands for a setting that is absent, which gets a different log text from one that
        // is present but unusable.
        bool found;
        bool taken;
        std::vector<const char*> allowed, refused;
        const char* logged;
    } cases[] = {
        {"", false, false, {"127.0.0.1"}, {"10.0.0.1"}, "the CommandAllowedPeers setting of the collection agent is not set"},
        {"10.0.0.1, 10.0.0.2", true, true, {"10.0.0.1", "10.0.0.2"}, {"127.0.0.1", "10.0.0.3"}, ""},
        {"10.0.0.1,host.example", true, false, {"127.0.0.1"}, {"10.0.0.1"}, "holds 'host.example', which is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir dir;
        std::string log = dir.path() + "/log.txt";
        logger.OpenLogFile(log.c_str(), 2);
        CommandCOMMServer server(0, inet_addr("127.0.0.1"), MakeProbeSession, nullptr);
        // Plants an older list, so the rows also show that an absent or bad setting clears what
        // was there and does not just leave it.
        server.SetAllowedPeers({inet_addr("10.9.9.9")});
        EXPECT_EQ(ApplyCommandAllowedPeers(server, c.setting, c.found, "collection agent", "consoles"), c.taken);
        // The log is closed before it is read, so that all its text is in the file, and each row
        // starts with a file of its own.
        logger.CloseLogFile();
        for (const char* address : c.allowed) EXPECT_TRUE(server.IsAllowedPeer(inet_addr(address))) << address;
        for (const char* address : c.refused) EXPECT_FALSE(server.IsAllowedPeer(inet_addr(address))) << address;
        EXPECT_FALSE(server.IsAllowedPeer(inet_addr("10.9.9.9"))) << "an earlier list was kept";
        std::string text = ReadWholeFile(log);
        // A row without expected text demands an empty log, so a setting that was accepted must
        // not write a message.
        if (*c.logged) EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        else EXPECT_EQ(text, "");
    }
}

}  // namespace
