// The log-server proxies against a scripted log server on real sockets: a
// message socket in the pipe folder of a test machine root, and TCP on
// 127.0.0.1. The server records the key and every request and answers each
// with the messages (pipe) or bytes (TCP) a test gives it, so it can lie.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "LogServerProtocol.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "log/TCPSession.h"

namespace P = LogServerProtocol;

namespace {

// The fields of one request as Run decodes them from the wire. The tests compare them with the
// arguments they gave the proxy's read.
struct Request {
    uint32_t kind, sequence, fileId, length;
    uint64_t offset;
};

// Builds a reply header. Bytes outside the error and count fields stay zero, and the result is
// always kReplyHeaderSize long, so a test makes a header of the wrong size by appending to it or
// cutting it.
std::string Header(uint32_t error, uint32_t count) {
    std::string h(P::kReplyHeaderSize, '\0');
    ByteIo::PutU32(reinterpret_cast<uint8_t*>(h.data()) + P::kReplyError, error);
    ByteIo::PutU32(reinterpret_cast<uint8_t*>(h.data()) + P::kReplyCount, count);
    return h;
}

// What the server sends for one request: pipe messages in order (on TCP
// they go out as one stream).
using Answer = std::function<std::vector<std::string>(const Request&)>;

// Serves a single client on its own thread. The order is Listen, then Serve, then the client's
// Attach; closeAfter must be set before Serve. The public results are written by the server thread
// without a lock, so a test reads them only after Join.
class ScriptedLogServer {
public:
    // The shutdowns wake a thread that is blocked in accept or recv; without them the join could
    // wait forever. The descriptors are closed only after the join, so the thread never works on a
    // number that is already closed.
    ~ScriptedLogServer() {
        if (m_client >= 0) shutdown(m_client, SHUT_RDWR);
        if (m_listen >= 0) shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_client >= 0) close(m_client);
        if (m_listen >= 0) close(m_listen);
    }
    // SOCK_SEQPACKET keeps message boundaries, which is what lets a test send a data message of
    // the wrong length. The address is zeroed and strncpy stops one byte short, so the path stays
    // terminated.
    bool ListenPipe(const std::string& path) {
        m_stream = false;
        m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_listen, 1) == 0;
    }
    bool ListenTcp() {
        m_stream = true;
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        // The port in the zeroed address is 0, so the system picks a free one at bind; getsockname
        // then fetches it for Port. Test runs side by side therefore do not collide.
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 1) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        return true;
    }
    uint16_t Port() const { return m_port; }
    // The thread holds its own copy of the answer, so a temporary lambda may be passed. What the
    // lambda captures by reference must live until the thread has ended.
    void Serve(Answer answer) {
        m_thread = std::thread([this, answer] { Run(answer); });
    }
    // Waits for the session to end: the client closed its end.
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

    uint32_t key = 0;
    bool keyCame = false;
    std::vector<Request> requests;
    bool clientClosed = false;
    int closeAfter = -1;  // requests answered before the server closes its end

private:
    // On TCP the bytes may come in pieces, so the loop gathers them. On the pipe one recv takes
    // one message, and a shorter one fails instead of being completed from the next. False also
    // stands for a closed connection or a socket error.
    bool ReadExactly(uint8_t* out, size_t length) {
        size_t have = 0;
        while (have < length) {
            ssize_t n = recv(m_client, out + have, length - have, 0);
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
            if (!m_stream) return have == length;
        }
        return true;
    }
    void Run(const Answer& answer) {
        m_client = accept(m_listen, nullptr, nullptr);
        if (m_client < 0) return;
        int room = 1 << 20;  // as the log server, room for a whole reply message
        setsockopt(m_client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        uint8_t k[P::kSecretSize];
        // The key is read once, before any request. If the connection ends before it is complete,
        // keyCame stays false and no request is read.
        if (!ReadExactly(k, sizeof k)) return;
        key = ByteIo::GetU32(k);
        keyCame = true;
        for (;;) {
            uint8_t r[P::kRequestSize];
            // A failed read between requests is taken as the client's closing. When the server
            // ends the session itself through closeAfter, this branch is not reached and
            // clientClosed stays false.
            if (!ReadExactly(r, sizeof r)) {
                clientClosed = true;
                return;
            }
            Request q{ByteIo::GetU32(r + P::kRequestKind), ByteIo::GetU32(r + P::kRequestSequence),
                      ByteIo::GetU32(r + P::kRequestFileId), ByteIo::GetU32(r + P::kRequestLength),
                      ByteIo::GetU64(r + P::kRequestOffset)};
            requests.push_back(q);
            // A message too long for the socket is not sent; the session
            // goes on, so that the client's closing is seen.
            for (const std::string& m : answer(q)) send(m_client, m.data(), m.size(), MSG_NOSIGNAL);
            // The default of -1 never matches, since at least one request has been stored by now.
            if (static_cast<int>(requests.size()) == closeAfter) {
                shutdown(m_client, SHUT_RDWR);
                return;
            }
        }
    }

    int m_listen = -1;
    int m_client = -1;
    bool m_stream = false;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Bytes of a file whose byte at offset o is (o * 7 + o / 8192) mod 256.
std::string FileBytes(uint64_t offset, uint32_t length) {
    std::string out(length, '\0');
    for (uint32_t i = 0; i < length; ++i) {
        const uint64_t o = offset + i;
        // The first term repeats every 256 bytes, so by itself it would make all pages look alike;
        // the second adds the page number and exposes a read from the wrong page. At offset
        // 0x12000, which is 9 * 8192, the first term is 0 mod 256 and the byte is 9.
        out[i] = static_cast<char>(o * 7 + o / 8192);
    }
    return out;
}

// An honest server: every request gets the file's bytes.
std::vector<std::string> Honest(const Request& r) { return {Header(P::kAck, r.length), FileBytes(r.offset, r.length)}; }

// The parameter picks the transport: false for the pipe, true for TCP. Each TEST_P must therefore
// hold for both forms.
class LogServerProxyTest : public ::testing::TestWithParam<bool> {
protected:
    // The proxy finds the pipe folder below the machine root, so the variables must be set before
    // Attach and the folder must exist before ListenPipe binds in it.
    void SetUp() override {
        ::setenv("VANTREL_MACHINE_ROOT", m_dir.Path().c_str(), 1);
        ::setenv("VANTREL_MACHINE_NAME", "TESTHOST", 1);
        ASSERT_EQ(::mkdir((m_dir.Path() + "/pipe").c_str(), 0700), 0);
    }
    void TearDown() override {
        ::unsetenv("VANTREL_MACHINE_ROOT");
        ::unsetenv("VANTREL_MACHINE_NAME");
    }
    bool Tcp() const { return GetParam(); }

    // Starts the server and attaches a proxy of the test's form to it.
    std::unique_ptr<CLogServerProxy> Attach(const Answer& answer, uint32_t key = 0x5EC2E7) {
        std::unique_ptr<CLogServerProxy> proxy;
        if (Tcp()) {
            EXPECT_TRUE(m_server.ListenTcp());
            m_server.Serve(answer);
            auto tcp = std::make_unique<CTCPProxy>();
            tcp->SetAttachKey(key);
            // The proxy takes the address as the decimal value of the network-order word. For
            // loopback on a little-endian machine that is 127 + 1 * 2^24 = 16777343.
            const std::string address = std::to_string(htonl(INADDR_LOOPBACK));
            EXPECT_EQ(tcp->Attach(address.c_str(), std::to_string(m_server.Port()).c_str(), 2), 1)
                << SbxGetLastErrorMsg();
            proxy = std::move(tcp);
        } else {
            EXPECT_TRUE(m_server.ListenPipe(m_dir.Path() + "/pipe/Corvane3_Ledger"));
            m_server.Serve(answer);
            auto pipe = std::make_unique<CFileProxy>();
            pipe->SetAttachKey(key);
            pipe->SetDatabaseName("Ledger");
            EXPECT_EQ(pipe->Attach(".", "\\\\TESTHOST\\pipe\\Corvane3_Ledger", 2), 1) << SbxGetLastErrorMsg();
            proxy = std::move(pipe);
        }
        return proxy;
    }

    // Members are destroyed in reverse order, so the server's thread has ended before the folder
    // that holds its socket goes away.
    SqlStandin::Testing::TempDir m_dir;
    ScriptedLogServer m_server;
};

TEST_P(LogServerProxyTest, SendsTheKeyFirstThenNumberedRequestsAndReadsTheReplies) {
    auto proxy = Attach(Honest);
    std::vector<uint8_t> buffer(P::kSessionBufferSize);
    uint32_t got = 0;
    ASSERT_EQ(proxy->ReadLogFile(0, 0x12000, 8192, buffer.data(), &got), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(got, 8192u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), got), FileBytes(0x12000, 8192));
    ASSERT_EQ(proxy->ReadDataFile(7, 65536, 65536, buffer.data(), &got), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(got, 65536u);
    // This is the file count given as the last argument of Attach.
    EXPECT_EQ(proxy->GetNumberOfFiles(), 2u);
    // Closing the client's end is what ends the server's loop; without it Join would wait for
    // another request.
    proxy->Detach();
    m_server.Join();
    EXPECT_TRUE(m_server.keyCame);
    EXPECT_EQ(m_server.key, 0x5EC2E7u);
    ASSERT_EQ(m_server.requests.size(), 2u);
    EXPECT_EQ(m_server.requests[0].kind, P::kReadLogFile);
    EXPECT_EQ(m_server.requests[0].sequence, 0u);
    EXPECT_EQ(m_server.requests[0].fileId, 0u);
    EXPECT_EQ(m_server.requests[0].offset, 0x12000u);
    EXPECT_EQ(m_server.requests[1].kind, P::kReadDataFile);
    // One counter numbers log-file and data-file requests alike, starting at 0.
    EXPECT_EQ(m_server.requests[1].sequence, 1u);
    EXPECT_EQ(m_server.requests[1].fileId, 7u);
    EXPECT_EQ(m_server.requests[1].length, 65536u);
    EXPECT_TRUE(m_server.clientClosed);
}

TEST_P(LogServerProxyTest, ACountOfZeroIsSuccessAndANakLeavesTheConnectionUsable) {
    // The sequence number selects the reply, so all three reads share one connection: an empty
    // success, a Nak, then real data.
    auto proxy = Attach([](const Request& r) -> std::vector<std::string> {
        if (r.sequence == 0) return {Header(P::kAck, 0)};
        if (r.sequence == 1) return {Header(P::kNak, 0)};
        return Honest(r);
    });
    uint8_t buffer[512];
    // Starting at 99 shows that the proxy itself stores the 0; a count left untouched would fail
    // the check below.
    uint32_t got = 99;
    EXPECT_EQ(proxy->ReadLogFile(1, 1 << 30, 512, buffer, &got), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(proxy->ReadLogFile(9, 0, 512, buffer, &got), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "MapServer returned Nak.\r\n");
    EXPECT_EQ(proxy->ReadLogFile(1, 0, 512, buffer, &got), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(got, 512u);
}

// A server that announces more bytes than were asked for would have them
// written past the caller's buffer: the reply is refused and the connection
// dropped, so no later reply is read out of step.
TEST_P(LogServerProxyTest, AReplyCountAboveTheRequestedLengthIsRefusedAndDropsTheConnection) {
    auto proxy = Attach([](const Request&) -> std::vector<std::string> {
        return {Header(P::kAck, 70000), std::string(70000, 'x')};
    });
    std::vector<uint8_t> buffer(P::kSessionBufferSize);
    uint32_t got = 0;
    EXPECT_EQ(proxy->ReadDataFile(1, 0, P::kSessionBufferSize, buffer.data(), &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SbxGetLastErrorMsg(), "MapServer returned Nak.\r\n");
    // Nothing here calls Detach, so Join returns only because the proxy closed the connection by
    // itself.
    m_server.Join();
    EXPECT_TRUE(m_server.clientClosed);
    EXPECT_EQ(proxy->ReadDataFile(1, 0, 512, buffer.data(), &got), 0);
    // The second read failed on the client's side: no further request reached the server.
    EXPECT_EQ(m_server.requests.size(), 1u);
}

// The messages are sent as they stand, in this order, as the reply to the first request.
struct PipeLie {
    const char* name;
    std::vector<std::string> messages;
};

// Over the pipe each reply part is one message: a data message longer than
// its header announced (or than was asked for), or a header of another
// size, is refused and the pipe closed; nothing of it is read as the next
// reply.
TEST(LogServerPipeProxy, MessagesOfTheWrongLengthAreRefusedAndCloseThePipe) {
    // Each announced count lies within the 512 bytes asked for, so only the size of a message
    // gives the lie away. The 33-byte header is a regular one with 16 bytes added.
    const std::vector<PipeLie> lies = {
        {"data longer than announced", {Header(P::kAck, 512), std::string(1024, 'x')}},
        {"data shorter than announced", {Header(P::kAck, 512), std::string(100, 'x')}},
        {"a header of 33 bytes", {Header(P::kAck, 0) + std::string(16, 'h')}},
        {"a header of 4 bytes", {std::string(4, 'h')}},
    };
    for (const PipeLie& lie : lies) {
        SCOPED_TRACE(lie.name);
        SqlStandin::Testing::TempDir dir;
        ::setenv("VANTREL_MACHINE_ROOT", dir.Path().c_str(), 1);
        ::setenv("VANTREL_MACHINE_NAME", "TESTHOST", 1);
        ASSERT_EQ(::mkdir((dir.Path() + "/pipe").c_str(), 0700), 0);
        ScriptedLogServer server;
        ASSERT_TRUE(server.ListenPipe(dir.Path() + "/pipe/Corvane1_Ledger"));
        server.Serve([&](const Request& r) -> std::vector<std::string> {
            // Only the first request is lied to. A later one would be answered honestly, so the
            // failure of the second read below comes from the closed pipe and not from another bad
            // reply.
            if (r.sequence == 0) return lie.messages;
            return Honest(r);
        });
        CFileProxy proxy;
        proxy.SetDatabaseName("Ledger");
        ASSERT_EQ(proxy.Attach(".", "\\\\TESTHOST\\pipe\\Corvane1_Ledger", 1), 1);
        uint8_t buffer[512];
        uint32_t got = 0;
        EXPECT_EQ(proxy.ReadLogFile(1, 0, sizeof buffer, buffer, &got), 0);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(proxy.GetHandle(), -1);
        server.Join();
        EXPECT_TRUE(server.clientClosed);
        EXPECT_EQ(proxy.ReadLogFile(1, 0, sizeof buffer, buffer, &got), 0);
        ::unsetenv("VANTREL_MACHINE_ROOT");
        ::unsetenv("VANTREL_MACHINE_NAME");
    }
}

// Runs every TEST_P of the fixture twice, with the suffix /Pipe for false and /Tcp for true.
INSTANTIATE_TEST_SUITE_P(Forms, LogServerProxyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Pipe"; });

TEST(LogServerTcpProxy, APeerThatClosesStopsTheSessionAndLaterReadsFailAtOnce) {
    ScriptedLogServer server;
    server.closeAfter = 1;
    ASSERT_TRUE(server.ListenTcp());
    // Nine bytes are only part of a header, and closeAfter then ends the connection. The proxy is
    // left waiting for the rest and has to notice the close.
    server.Serve([](const Request&) -> std::vector<std::string> { return {Header(P::kAck, 512).substr(0, 9)}; });
    CTCPProxy proxy;
    const std::string address = std::to_string(htonl(INADDR_LOOPBACK));
    ASSERT_EQ(proxy.Attach(address.c_str(), std::to_string(server.Port()).c_str(), 1), 1);
    uint8_t buffer[512];
    uint32_t got = 0;
    EXPECT_EQ(proxy.ReadLogFile(1, 0, sizeof buffer, buffer, &got), 0);
    // The failed read has already stopped the session, so the next read reports the lost
    // connection without waiting for a reply.
    EXPECT_FALSE(proxy.GetSession().IsRunning());
    EXPECT_EQ(proxy.ReadLogFile(1, 0, sizeof buffer, buffer, &got), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "MapServer connection lost.\r\n");
}

TEST(LogServerTcpProxy, AnAddressOrPortThatIsNoNumberDoesNotConnect) {
    CTCPProxy proxy;
    // 16777343 is loopback in the proxy's decimal form, so the cases that use it fail on the port
    // alone: an empty one, and 70000, which is above 65535. 4294967296 is 2^32, one more than an
    // address can hold, and "12ab" starts with digits but is not a number.
    for (const auto& c : std::vector<std::pair<const char*, const char*>>{
             {"", "1433"}, {"16777343", ""}, {"16777343", "70000"}, {"4294967296", "1433"}, {"0", "1433"}, {"12ab", "1"}}) {
        // Clears the previous case's text, which is the same message, so each case has to set it
        // anew.
        SbxSetLastErrorMsg("");
        EXPECT_EQ(proxy.Attach(c.first, c.second, 1), 0) << c.first << " " << c.second;
        EXPECT_EQ(SbxGetLastErrorMsg(),
                  "The Corvane online log file proxy failed to connect to the target server via a tcp socket.");
    }
}

// The log server's TCP address must be one of the connected server's: a
// peer elsewhere is refused before the proxy connects to it.
TEST(LogServerTcpProxy, OnlyAnAddressOfTheServerIsTakenForTheLogServer) {
    SqlStandin::Testing::TempDir dir;
    ::setenv("VANTREL_MACHINE_ROOT", dir.Path().c_str(), 1);
    ::setenv("VANTREL_MACHINE_NAME", "TESTHOST", 1);
    // Returns the address in network byte order, the form in which IsServerAddress is given it.
    auto ip = [](const char* text) {
        in_addr a{};
        EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
        return a.s_addr;
    };
    // A local server name accepts loopback addresses, also one other than the usual. For a remote
    // server loopback is refused, as it would lead to this machine, and an instance name after the
    // backslash does not take part in the comparison.
    const struct {
        const char* server;
        uint32_t address;
        bool accepted;
    } cases[] = {
        {".", ip("127.0.0.1"), true},
        {"(local)", ip("127.0.0.2"), true},
        {".", 0, false},
        {".", ip("203.0.113.9"), false},
        {"192.0.2.7", ip("192.0.2.7"), true},
        {"192.0.2.7\\SQL2", ip("192.0.2.7"), true},
        {"192.0.2.7", ip("192.0.2.8"), false},
        {"192.0.2.7", ip("127.0.0.1"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTCPProxy::IsServerAddress(c.server, c.address), c.accepted) << c.server << " " << c.address;
    ::unsetenv("VANTREL_MACHINE_ROOT");
    ::unsetenv("VANTREL_MACHINE_NAME");
}

// The session's service routine on an accepted socket sends back what it
// receives until the peer closes.
TEST(TcpSessionStart, AnAcceptedSocketIsServedUntilThePeerCloses) {
    // A connected pair stands for the accepted socket: the session gets pair[0] and the test plays
    // the peer on pair[1]. The peer address is made up and need not match the socket.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TCPSession session;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4242);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = -1;
    // Start returns only when the peer has closed, so it needs its own thread. The result may be
    // read only after the join.
    std::thread served([&] { result = session.Start(pair[0], peer); });
    const std::string sent = "log server";
    ASSERT_EQ(send(pair[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    std::string back;
    // A stream may return the echo in pieces, so they are collected until the length is reached.
    // The poll limits each wait to 60 seconds, so a missing echo fails the test instead of hanging
    // it.
    while (back.size() < sent.size()) {
        pollfd p{pair[1], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "no echo";
        char buffer[64];
        const ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        back.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(back, sent);
    EXPECT_TRUE(session.IsRunning());
    EXPECT_GT(session.GetReceiveSize(), 0);
    EXPECT_GT(session.GetSendSize(), 0);
    // Closing the peer's end makes the session's receive see the end of the stream; Start then
    // returns 1 and the thread can be joined.
    close(pair[1]);
    served.join();
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(session.IsRunning());
    EXPECT_EQ(session.Start(-1, peer), 0);
}

// The three strings go to PipeSocketPath as server, pipe and database; accepted is the expected
// result.
struct PipeCase {
    const char* name;
    const char* server;
    const char* pipe;
    const char* database;
    bool accepted;
};

TEST(LogServerPipeProxy, OnlyAPipeOfTheConnectedServerForTheDatabaseIsOpened) {
    SqlStandin::Testing::TempDir dir;
    ::setenv("VANTREL_MACHINE_ROOT", dir.Path().c_str(), 1);
    ::setenv("VANTREL_MACHINE_NAME", "TESTHOST", 1);
    // The refused cases mostly differ from an accepted one in a single point. In the slash case
    // the database name matches the pipe's name, so the match alone must not be enough: the name
    // would lead out of the pipe folder.
    const std::vector<PipeCase> cases = {
        {"the log server's form", ".", "\\\\TESTHOST\\pipe\\Corvane12_Ledger", "Ledger", true},
        {"host in another case, server with an instance", "testhost\\SQL2", "\\\\testhost\\pipe\\Corvane1_Ledger",
         "Ledger", true},
        {"a database name with a bracket", ".", "\\\\TESTHOST\\pipe\\Corvane1_we]ird", "we]ird", true},
        {"another database", ".", "\\\\TESTHOST\\pipe\\Corvane1_Payroll", "Ledger", false},
        {"a database name that only begins alike", ".", "\\\\TESTHOST\\pipe\\Corvane1_LedgerX", "Ledger", false},
        {"another folder", ".", "\\\\TESTHOST\\other\\Corvane1_Ledger", "Ledger", false},
        {"no attach number", ".", "\\\\TESTHOST\\pipe\\Corvane_Ledger", "Ledger", false},
        {"another name", ".", "\\\\TESTHOST\\pipe\\Other1_Ledger", "Ledger", false},
        {"a path of the disk", ".", "/tmp/pipe/Corvane1_Ledger", "Ledger", false},
        {"a further folder", ".", "\\\\TESTHOST\\pipe\\..\\Corvane1_Ledger", "Ledger", false},
        {"a slash in the name", ".", "\\\\TESTHOST\\pipe\\Corvane1_a/../../x", "a/../../x", false},
        {"an unknown host", ".", "\\\\ELSEWHERE\\pipe\\Corvane1_Ledger", "Ledger", false},
        {"a server on another host", "ELSEWHERE", "\\\\TESTHOST\\pipe\\Corvane1_Ledger", "Ledger", false},
        {"no path", ".", "", "Ledger", false},
    };
    for (const PipeCase& c : cases) {
        std::string path;
        EXPECT_EQ(CFileProxy::PipeSocketPath(c.server, c.pipe, c.database, &path), c.accepted) << c.name;
        if (c.accepted) {
            // rfind with position 0 matches only at the start, so this checks that the socket path
            // begins inside the test root's pipe folder.
            EXPECT_EQ(path.rfind(dir.Path() + "/pipe/Corvane", 0), 0u) << c.name << " " << path;
        }
    }
    ::unsetenv("VANTREL_MACHINE_ROOT");
    ::unsetenv("VANTREL_MACHINE_NAME");
}

// ---- The page cache -------------------------------------------------------

std::vector<uint8_t> PageOf(uint32_t fill, uint32_t objectId) {
    // The fill comes first, because the flags and the object id are then written over it. Byte 100
    // keeps the fill, and the tests use it to tell pages apart.
    std::vector<uint8_t> page(PageCache::kPageSize, static_cast<uint8_t>(fill));
    ByteIo::PutU16(page.data() + Page::kFlagsOffset, 0);
    ByteIo::PutU32(page.data() + Page::kObjectIdOffset, objectId);
    return page;
}

// Eleven stores into ten places: page 1, the oldest, is gone, and pages 2 to 11 remain.
TEST(PageCache, TheEleventhPageStoredEvictsTheFirst) {
    PageCache cache;
    for (uint32_t page = 1; page <= 11; ++page) ASSERT_EQ(cache.SetCachePage(3, page, PageOf(page, 5).data()), 1);
    EXPECT_EQ(cache.GetCount(), PageCache::kCapacity);
    EXPECT_EQ(cache.Find(3, 1), nullptr);
    for (uint32_t page = 2; page <= 11; ++page) {
        BYTE* p = cache.Find(3, page);
        ASSERT_NE(p, nullptr) << page;
        EXPECT_EQ(p[100], page);
    }
    EXPECT_EQ(cache.Find(4, 2), nullptr);  // another file's page 2
    // Each Find counts. The ten hits are pages 2 to 11; the two misses are the evicted page 1 and
    // page 2 of file 4.
    EXPECT_EQ(cache.GetHits(), 10u);
    EXPECT_EQ(cache.GetMisses(), 2u);
    cache.Flush();
    EXPECT_EQ(cache.GetCount(), 0u);
}

// A proxy whose data-file reads come from a table of answers, so the page
// reads can be checked without a server.
class AnsweringProxy : public CFileProxy {
public:
    // Stands in for the transport beneath ReadPage and records each request. It returns 1 even
    // when answerBytes cuts the data short, so the page reader has to judge the byte count itself.
    int ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer, uint32_t* bytesRead) override {
        reads.push_back({fileId, offset, length});
        const uint32_t n = std::min(length, answerBytes);
        for (uint32_t i = 0; i < n; i += PageCache::kPageSize) {
            // The page number comes from the file offset plus the position in the buffer: a read
            // at 13 * 8192 has page 20 at i = 7 * 8192. Odd pages belong to object 77, even ones
            // to 78.
            const uint32_t page = static_cast<uint32_t>(offset / PageCache::kPageSize) + i / PageCache::kPageSize;
            std::vector<uint8_t> p = PageOf(page, page % 2 ? 77 : 78);
            // The minimum keeps a cut last page within the answer: with n = 4096 only half a page
            // is copied.
            std::memcpy(static_cast<uint8_t*>(buffer) + i, p.data(), std::min(PageCache::kPageSize, n - i));
        }
        *bytesRead = n;
        return 1;
    }
    struct Read {
        uint32_t fileId;
        uint64_t offset;
        uint32_t length;
    };
    std::vector<Read> reads;
    uint32_t answerBytes = PageCache::kReadBufferSize;
};

// The mode is 0 for a single page, 1 for reading ahead and 2 for reading backward; offset and
// length describe the one read expected.
struct PageReadCase {
    const char* name;
    int mode;
    uint32_t page;
    uint64_t offset;  // of the read
    uint32_t length;
};

TEST(PageCacheReads, ReadAheadModesReadTheirEightPagesAndReturnTheWantedOne) {
    // A backward read ends with the wanted page: 20 - 7 = 13. Below page 7 that start would be
    // negative, so the read begins at 0 and still covers eight pages; page 3 then lies at byte
    // 24576 of the buffer, not at its end.
    const std::vector<PageReadCase> cases = {
        {"one page", 0, 20, 20ull * 8192, 8192},
        {"forward", 1, 20, 20ull * 8192, 65536},
        {"backward: pages 13 to 20", 2, 20, 13ull * 8192, 65536},
        {"backward near the start: pages 0 to 7", 2, 3, 0, 65536},
        {"backward at page 7", 2, 7, 0, 65536},
    };
    for (const PageReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringProxy proxy;
        proxy.SetReadAhead(c.mode);
        BYTE* page = nullptr;
        // With object id 0 the page is returned and cached whichever object it belongs to: page 20
        // carries 78, pages 3 and 7 carry 77.
        ASSERT_EQ(proxy.ReadPage(1, c.page, 0, &page), 1) << SbxGetLastErrorMsg();
        ASSERT_EQ(proxy.reads.size(), 1u);
        EXPECT_EQ(proxy.reads[0].offset, c.offset);
        EXPECT_EQ(proxy.reads[0].length, c.length);
        EXPECT_EQ(page[100], static_cast<uint8_t>(c.page));
        // The page is cached now: no second read.
        ASSERT_EQ(proxy.ReadPage(1, c.page, 0, &page), 1);
        EXPECT_EQ(proxy.reads.size(), 1u);
        EXPECT_EQ(page[100], static_cast<uint8_t>(c.page));
        // The first ReadPage counted no hit, not even for the page it had just stored; the one hit
        // is the second call's.
        EXPECT_EQ(proxy.GetPageCache().GetHits(), 1u);
    }
}

TEST(PageCacheReads, OnlyPagesOfTheObjectAreCached) {
    AnsweringProxy proxy;
    proxy.SetReadAhead(1);
    BYTE* page = nullptr;
    // The forward read brings pages 10 to 17, of which only the even ones carry object id 78.
    ASSERT_EQ(proxy.ReadPage(1, 10, 78, &page), 1);
    EXPECT_EQ(proxy.GetPageCache().GetCount(), 4u);  // pages 10, 12, 14 and 16
    EXPECT_NE(proxy.GetPageCache().Find(1, 12), nullptr);
    EXPECT_EQ(proxy.GetPageCache().Find(1, 11), nullptr);
}

// Here bytes is how much the proxy returns, however much was asked for.
struct ShortReadCase {
    const char* name;
    int mode;
    uint32_t page;
    uint32_t bytes;
    const char* error;
};

TEST(PageCacheReads, ShortReadsFail) {
    // In the last case the read starts at page 13 and four pages arrive, 13 to 16. That is a whole
    // number of pages, yet page 20 is not among them, so the read must fail.
    const std::vector<ShortReadCase> cases = {
        {"half a page", 0, 5, 4096, "received less than a multiple SQL page size"},
        {"nothing", 0, 5, 0, "received 0 bytes for SQL page"},
        {"backward, the wanted page missing", 2, 20, 4 * 8192, "received less than a multiple SQL page size"},
    };
    for (const ShortReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringProxy proxy;
        proxy.SetReadAhead(c.mode);
        proxy.answerBytes = c.bytes;
        BYTE* page = nullptr;
        EXPECT_EQ(proxy.ReadPage(1, c.page, 0, &page), 0);
        EXPECT_EQ(page, nullptr);
        EXPECT_EQ(SbxGetLastErrorMsg(), c.error);
        // Whole pages that did arrive are not kept either when the wanted one is missing.
        EXPECT_EQ(proxy.GetPageCache().GetCount(), 0u);
    }
}

}  // namespace
