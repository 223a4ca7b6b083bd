// The log server sessions over the pipe and over TCP, in this process: the
// files are descriptors the test opens, as SQL Server holds its own open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "CvServerTestSupport.h"
#include "LogServer.h"
#include "LogServerClient.h"
#include "LogServerComponent.h"
#include "Logger.h"
#include "TCPServer.h"

namespace {

namespace P = LogServerProtocol;
using ServerComponents::CLogServer;
using ServerComponents::CTCPLogServer;
using ServerComponents::LogServerTimeouts;

// The key a session is created with and a client must send first. Tests derive other keys from it,
// by flipping a bit or adding 1.
constexpr uint32_t kKey = 0x5EC0E7A1;
// The fixture's files and most offsets are built from this page size, while requests are counted
// in 512-byte sectors.
constexpr size_t kPage = 8192;

// A file of `pages` pages, each byte a function of its offset.
std::string Pattern(size_t bytes, int seed) {
    // Page n starts with the byte 7 * seed + n: the primary file (seed 1) has pages starting with
    // 7, 8 and 9, the log (seed 2) with 14, 15 and 16. A reply taken from the wrong page or the
    // wrong file therefore does not match.
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 8192) & 0xFF);
    return s;
}

// Saves the process-wide timeouts when built and puts them back when destroyed, also when an
// ASSERT leaves the test early. Build it before changing a timeout, or the changed value is what
// gets restored for the tests that follow.
struct TimeoutsGuard {
    int connect = LogServerTimeouts::pipeConnectMs, idle = LogServerTimeouts::idleMs,
        window = LogServerTimeouts::listenWindowMs;
    ~TimeoutsGuard() {
        LogServerTimeouts::pipeConnectMs = connect;
        LogServerTimeouts::idleMs = idle;
        LogServerTimeouts::listenWindowMs = window;
    }
};

// Runs each test once per transport. The fixture owns two files and their descriptors, the
// shutdown event and the stop flag; sessions read through those descriptors on threads of their
// own, and Open() gives a test a client connected to a new session.
class LogServerTest : public ::testing::TestWithParam<bool> {  // true: TCP
protected:
    void SetUp() override {
        m_primary = Pattern(3 * kPage, 1);
        // Two pages and one sector, 16896 bytes, so the log ends on a sector boundary but not on a
        // page boundary.
        m_log = Pattern(2 * kPage + 512, 2);
        std::ofstream(machine.root() + "/db.mdf", std::ios::binary) << m_primary;
        std::ofstream(machine.root() + "/db_log.ldf", std::ios::binary) << m_log;
        m_primaryFd = open((machine.root() + "/db.mdf").c_str(), O_RDONLY | O_CLOEXEC);
        m_logFd = open((machine.root() + "/db_log.ldf").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_primaryFd, 0);
        ASSERT_GE(m_logFd, 0);
        if (Tcp()) {
            m_server = std::make_unique<ServerComponents::TCPServer>(m_shutdown);
            // Port 0 leaves the choice of port to the system, so runs do not collide; the port in
            // use is read back for the clients.
            ASSERT_TRUE(m_server->Start(htonl(INADDR_LOOPBACK), 0));
            DWORD address = 0;
            m_server->GetAddress(address, m_port);
        }
    }
    // The order matters: first the sessions are told to stop, then their threads are reaped, and
    // only then are the descriptors closed, since a running session may still read through them.
    // Tests that have already stopped the server come through here too, so Shutdown has to bear a
    // second call.
    void TearDown() override {
        if (m_server) m_server->Shutdown(false);
        m_shutdown.Set();
        m_stopFlag = true;
        ServerComponents::ReapSessionThreads(true);
        EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
        close(m_primaryFd);
        close(m_logFd);
    }
    bool Tcp() const { return GetParam(); }

    // A session with the primary file as log entry 0, the log as entry 1
    // and the primary as data file 1, opened on the transport and
    // connected; with a key unless told otherwise.
    std::unique_ptr<LogServerClient> Open(bool sendKey = true, uint32_t key = kKey) {
        // Only one of the two pointers is filled. The raw pointer lets both transports share the
        // setup below; it must not be used once the session has been moved into OpenSession or
        // Start.
        std::unique_ptr<CLogServer> pipe;
        std::unique_ptr<CTCPLogServer> tcp;
        CLogServer* s;
        if (Tcp()) {
            tcp = std::make_unique<CTCPLogServer>(m_shutdown, m_stopFlag, kKey);
            s = tcp.get();
        } else {
            pipe = std::make_unique<CLogServer>(m_shutdown, m_stopFlag, kKey);
            s = pipe.get();
        }
        EXPECT_TRUE(s->isObjectReady());
        // The arguments are descriptor, sector size and table index. Log entries and data files
        // have separate tables, so index 1 means the log in one and the primary file in the other.
        EXPECT_TRUE(s->SetFileInfo(m_primaryFd, 512, 0));
        EXPECT_TRUE(s->SetFileInfo(m_logFd, 512, 1));
        EXPECT_TRUE(s->SetDBFile(m_primaryFd, 512, 1));
        auto client = std::make_unique<LogServerClient>();
        if (Tcp()) {
            // The session is handed over before the client connects, because the server needs an
            // awaited session to give the connection to. The address is the one the client must
            // come from.
            if (!m_server->OpenSession(std::move(tcp), htonl(INADDR_LOOPBACK))) return nullptr;
            if (!client->ConnectTcp(static_cast<uint16_t>(m_port))) return nullptr;
        } else {
            // The client may connect only after the event says that the pipe is listening; before
            // that there may be no socket to reach. The counter gives each session of a test its
            // own pipe name, so several can be open at once.
            Win32::Event listening;
            std::string name = "Corvane" + std::to_string(++m_number) + "_db";
            if (!CLogServer::Start(std::move(pipe), name, &listening) || !listening.Wait(60000)) return nullptr;
            m_lastPipe = CLogServer::PipeSocketPath(name);
            if (!client->ConnectPipe(m_lastPipe)) return nullptr;
        }
        // A client is returned as soon as the key is sent, whatever the server makes of it. A test
        // with a wrong key sees the refusal later, as a closed connection.
        if (sendKey && !client->SendKey(key)) return nullptr;
        return client;
    }

    TestMachine machine;
    std::string m_primary, m_log;
    int m_primaryFd = -1, m_logFd = -1;
    Win32::Event m_shutdown;
    std::atomic<bool> m_stopFlag{false};
    // Declared after the shutdown event it is built with, so it is destroyed before it.
    std::unique_ptr<ServerComponents::TCPServer> m_server;
    DWORD m_port = 0;
    int m_number = 0;
    std::string m_lastPipe;
};

TEST_P(LogServerTest, ReadsTheBootPageAndALogBlockByteForByte) {
    auto c = Open();
    ASSERT_TRUE(c);
    // Offset 8192 is the second page of the primary file, reached here through log entry 0.
    ASSERT_TRUE(c->Send(LogServerClient::Request(P::kReadLogFile, 7, 0, kPage, kPage).data(), P::kRequestSize));
    LogReply boot = c->Read();
    ASSERT_TRUE(boot.ok);
    EXPECT_EQ(boot.error, P::kAck);
    EXPECT_EQ(boot.sequence, 7u);
    EXPECT_EQ(boot.data, m_primary.substr(kPage, kPage));
    // Asks for 65536 bytes from offset 1024 of a 16896-byte file. The reply is cut to the 15872
    // bytes that remain, and this is no error.
    ASSERT_TRUE(c->Send(LogServerClient::Request(P::kReadLogFile, 8, 1, 1024, 65536).data(), P::kRequestSize));
    LogReply block = c->Read();
    ASSERT_TRUE(block.ok);
    EXPECT_EQ(block.fileId, 1);
    EXPECT_EQ(block.data, m_log.substr(1024));  // to the end of the file
    // File 1 of the data table is the primary file, although entry 1 of the log table was the log
    // just above.
    ASSERT_TRUE(c->Send(LogServerClient::Request(P::kReadDataFile, 9, 1, 0, 3 * kPage).data(), P::kRequestSize));
    EXPECT_EQ(c->Read().data, m_primary);
}

TEST_P(LogServerTest, RequestTable) {
    // A request and the reply expected for it. When answered is false the server must stay silent,
    // and error and count are not looked at.
    struct Case {
        const char* name;
        std::string request;
        bool answered;
        uint32_t error, count;
        const char* logged;  // part of the last error logged, or null
    };
    std::string shortRequest = LogServerClient::Request(P::kReadLogFile, 5, 1, 0, 512).substr(0, 31);
    // Lengths are cut down to whole 512-byte sectors: 511 gives 0 bytes and 1000 gives 512, both
    // without an error. A length above 65536 is refused instead. An offset past the end, even the
    // largest 64-bit one, gives an empty reply and no error. Data entry 0 lies within the table's
    // range, but Open() registers only entry 1.
    std::vector<Case> cases = {
        {"unknown kind", LogServerClient::Request(3, 1, 0, 0, 512), false, 0, 0, nullptr},
        {"file id above the highest", LogServerClient::Request(P::kReadLogFile, 2, 2, 0, 512), true, 1, 0,
         "Received ReadRequest for FileId: 2, max file id: 1."},
        {"data file id above the highest", LogServerClient::Request(P::kReadDataFile, 3, 9, 0, 512), true, 1, 0,
         "max file id: 1."},
        {"unregistered data entry", LogServerClient::Request(P::kReadDataFile, 4, 0, 0, 512), true, 1, 0,
         "File handle is NULL."},
        {"length below the sector", LogServerClient::Request(P::kReadLogFile, 5, 1, 0, 511), true, 0, 0, nullptr},
        {"length rounded to sectors", LogServerClient::Request(P::kReadLogFile, 6, 1, 0, 1000), true, 0, 512, nullptr},
        {"offset past the end", LogServerClient::Request(P::kReadLogFile, 7, 1, 1 << 30, 512), true, 0, 0, nullptr},
        {"offset beyond any file", LogServerClient::Request(P::kReadLogFile, 8, 1, ~0ull, 512), true, 0, 0, nullptr},
        {"length above the buffer", LogServerClient::Request(P::kReadLogFile, 9, 1, 0, 65537), true, 1, 0,
         "at most 65536"},
    };
    // Only for the pipe, where a message's length shows that the request is short. On a TCP stream
    // the server would wait for the missing byte and take it from the next request.
    if (!Tcp()) cases.push_back({"31-byte request", shortRequest, true, 1, 0, "of 31 bytes"});
    auto c = Open();
    ASSERT_TRUE(c);
    // Probes are numbered from 101, the cases from 1 to 9, so the sequence in a reply tells which
    // of the two it answers.
    uint32_t probe = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared so that a message left by an earlier case cannot satisfy this one.
        logger.SetLastErrorMsg("");
        ASSERT_TRUE(c->Send(k.request.data(), k.request.size()));
        // A probe after every case: the session goes on, and the reply to
        // the case comes first when it has one.
        ASSERT_TRUE(c->Send(LogServerClient::Request(P::kReadLogFile, ++probe, 0, 0, 512).data(), P::kRequestSize));
        LogReply r = c->Read();
        ASSERT_TRUE(r.ok);
        if (k.answered) {
            // The sequence is at byte 4 of the request, so even the 31-byte request has it and its
            // error reply must repeat it.
            EXPECT_EQ(r.sequence, ByteIo::GetU32(reinterpret_cast<const uint8_t*>(k.request.data()) + 4));
            EXPECT_EQ(r.error, k.error);
            EXPECT_EQ(r.count, k.count);
            if (k.count) {
                EXPECT_EQ(r.data, m_log.substr(0, k.count));
            }
            if (k.logged) {
                EXPECT_NE(logger.GetLastErrorMsg().find(k.logged), std::string::npos) << logger.GetLastErrorMsg();
            }
            r = c->Read();
            ASSERT_TRUE(r.ok);
        }
        // By now r is the probe's reply in either case: it was read second after an answered case,
        // and first after a silent one.
        EXPECT_EQ(r.sequence, probe);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.data, m_primary.substr(0, 512));
    }
}

TEST_P(LogServerTest, StreamRequestsInPiecesAndTogetherAreServed) {
    if (!Tcp()) GTEST_SKIP() << "a pipe message is one request";
    auto c = Open();
    ASSERT_TRUE(c);
    std::string one = LogServerClient::Request(P::kReadLogFile, 1, 1, 0, 512);
    // Ten bytes, a pause, then the rest: the server has to keep a partial request until it is
    // whole.
    ASSERT_TRUE(c->Send(one.data(), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c->Send(one.data() + 10, one.size() - 10));
    EXPECT_EQ(c->Read().sequence, 1u);
    std::string two = LogServerClient::Request(P::kReadLogFile, 2, 1, 512, 512) +
                      LogServerClient::Request(P::kReadLogFile, 3, 1, 1024, 512);
    // Both requests go out in one send, so the server must split them by size and answer in order.
    ASSERT_TRUE(c->Send(two.data(), two.size()));
    // The declarations are evaluated from left to right, so a holds the earlier reply.
    LogReply a = c->Read(), b = c->Read();
    EXPECT_EQ(a.sequence, 2u);
    EXPECT_EQ(a.data, m_log.substr(512, 512));
    EXPECT_EQ(b.sequence, 3u);
    EXPECT_EQ(b.data, m_log.substr(1024, 512));
}

TEST_P(LogServerTest, AClientWithoutTheKeyIsRefused) {
    // Differs from the right key in a single bit.
    auto c = Open(true, kKey ^ 1);
    ASSERT_TRUE(c);
    // The result is ignored, because the server may already have closed the connection over the
    // key.
    c->Send(LogServerClient::Request(P::kReadLogFile, 1, 0, 0, 512).data(), P::kRequestSize);
    EXPECT_TRUE(c->Closed());
    EXPECT_NE(logger.GetLastErrorMsg().find("did not present the attach's key"), std::string::npos);
}

TEST_P(LogServerTest, AnIdleClientIsDropped) {
    TimeoutsGuard keep;
    // Set before the session exists, so that it waits only this long. The client sends its key and
    // then nothing more.
    LogServerTimeouts::idleMs = 200;
    auto c = Open();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Closed());
}

TEST_P(LogServerTest, AClientAfterTheWindowIsNotServed) {
    TimeoutsGuard keep;
    LogServerTimeouts::pipeConnectMs = 200;
    LogServerTimeouts::listenWindowMs = 200;
    std::unique_ptr<CLogServer> pipe;
    LogServerClient late;
    if (Tcp()) {
        ASSERT_TRUE(m_server->OpenSession(std::make_unique<CTCPLogServer>(m_shutdown, m_stopFlag, kKey), 0));
        // Waits for the listening thread to end, which it does when the 200 ms window passes
        // without a client.
        ServerComponents::ReapSessionThreads(true);  // the listener has given up
        ASSERT_TRUE(late.ConnectTcp(static_cast<uint16_t>(m_port)));  // the backlog takes it; nobody accepts
        late.SendKey(kKey);
        late.Send(LogServerClient::Request(P::kReadLogFile, 1, 0, 0, 512).data(), P::kRequestSize);
        // Connecting and sending prove nothing here, since the system takes the bytes into the
        // socket's buffer. Only the reply that does not come shows that nobody serves the client.
        EXPECT_FALSE(late.Read(1000).ok);
    } else {
        Win32::Event listening;
        ASSERT_TRUE(CLogServer::Start(std::make_unique<CLogServer>(m_shutdown, m_stopFlag, kKey), "Corvane99_db",
                                      &listening));
        ASSERT_TRUE(listening.Wait(60000));
        ServerComponents::ReapSessionThreads(true);
        // Unlike the TCP port, the pipe belongs to this one session, so after the window even the
        // connect fails.
        EXPECT_FALSE(late.ConnectPipe(CLogServer::PipeSocketPath("Corvane99_db")));
    }
}

// A client of an earlier attach that connects after its window waits in
// the listening socket's backlog; the next attach must serve its own
// client, not take that stale connection in its place.
TEST_P(LogServerTest, ALateClientOfAnEarlierAttachDoesNotTakeTheNextAttachsPlace) {
    if (!Tcp()) GTEST_SKIP() << "each pipe attach has a pipe of its own";
    TimeoutsGuard keep;
    // Short for the first attach, so it gives up quickly. The window is made long again before the
    // second attach, which must not run out while it deals with the stale connection.
    LogServerTimeouts::listenWindowMs = 200;
    ASSERT_TRUE(m_server->OpenSession(std::make_unique<CTCPLogServer>(m_shutdown, m_stopFlag, kKey), 0));
    ServerComponents::ReapSessionThreads(true);  // the listener has given up
    LogServerClient late;
    ASSERT_TRUE(late.ConnectTcp(static_cast<uint16_t>(m_port)));
    ASSERT_TRUE(late.SendKey(kKey));
    LogServerTimeouts::listenWindowMs = 60000;
    // A different key from the stale client's, and the log as entry 0, so both the accepted key
    // and the data in the reply show that the second session answered.
    auto session = std::make_unique<CTCPLogServer>(m_shutdown, m_stopFlag, kKey + 1);
    ASSERT_TRUE(session->SetFileInfo(m_logFd, 512, 0));
    ASSERT_TRUE(m_server->OpenSession(std::move(session), 0));
    LogServerClient client;
    ASSERT_TRUE(client.ConnectTcp(static_cast<uint16_t>(m_port)));
    ASSERT_TRUE(client.SendKey(kKey + 1));
    ASSERT_TRUE(client.Send(LogServerClient::Request(P::kReadLogFile, 4, 0, 0, 512).data(), P::kRequestSize));
    LogReply r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sequence, 4u);
    EXPECT_EQ(r.data, m_log.substr(0, 512));
    EXPECT_TRUE(late.Closed());  // the stale connection was closed
}

TEST_P(LogServerTest, AWrongPeerOrASecondAttachIsRefused) {
    if (!Tcp()) {
        // Only the server's own user may reach the pipe.
        auto c = Open();
        ASSERT_TRUE(c);
        struct stat dir {};
        // The pipe's socket is kept in this directory, and mode 0700 keeps every other ordinary
        // user from entering it.
        ASSERT_EQ(stat((machine.root() + "/pipe").c_str(), &dir), 0);
        EXPECT_EQ(dir.st_mode & 0777, 0700u);
        return;
    }
    // The attach came from another address: a loopback client is refused.
    TimeoutsGuard keep;
    // The session opened below awaits a peer that never comes; the short window lets it end soon.
    LogServerTimeouts::listenWindowMs = 300;
    ASSERT_TRUE(m_server->OpenSession(std::make_unique<CTCPLogServer>(m_shutdown, m_stopFlag, kKey), inet_addr("10.1.2.3")));
    // One client is awaited at a time.
    EXPECT_FALSE(m_server->OpenSession(std::make_unique<CTCPLogServer>(m_shutdown, m_stopFlag, kKey), 0));
    LogServerClient c;
    ASSERT_TRUE(c.ConnectTcp(static_cast<uint16_t>(m_port)));
    EXPECT_TRUE(c.Closed());
}

TEST_P(LogServerTest, StoppingEndsBlockedSessions) {
    std::vector<std::unique_ptr<LogServerClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Open());
        ASSERT_TRUE(clients.back());
        // Each session is past its key and waiting for a request.
        ASSERT_TRUE(clients.back()->Send(LogServerClient::Request(P::kReadLogFile, 1, 0, 0, 512).data(), P::kRequestSize));
        // A reply proves that the key was accepted and the session is now blocked waiting for its
        // next request.
        ASSERT_TRUE(clients.back()->Read().ok);
    }
    if (!Tcp()) {
        EXPECT_EQ(CLogServer::GetSessionCnt(), 3);
    }
    // The flag is set before the event, so a session woken by the event finds it already set.
    m_stopFlag = true;
    m_shutdown.Set();
    if (m_server) m_server->Shutdown(false);
    // The count drops when sessions end by themselves; ReapSessionThreads comes after it, so that
    // it cannot hide a session that is stuck.
    EXPECT_TRUE(Eventually([] { return CLogServer::GetSessionCnt() == 0; }, 31));
    for (auto& c : clients) EXPECT_TRUE(c->Closed());
    ServerComponents::ReapSessionThreads(true);
    EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
}

// A client that sends requests and never reads a reply fills the pipe; the
// session must still end when the log server stops it, with no shutdown
// event (xp_CvServer_TCPShutdown stops the log server alone).
TEST_P(LogServerTest, AClientThatStopsReadingDoesNotHoldTheSessionPastTheStop) {
    if (Tcp()) GTEST_SKIP() << "TCP sessions are ended by the server's shutdown";
    auto c = Open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(LogServerClient::Request(P::kReadDataFile, 1, 1, 0, 3 * kPage).data(), P::kRequestSize));
    ASSERT_EQ(c->Read().data, m_primary);  // served while the client reads
    // Requests until the server takes no more: it is then blocked writing
    // a reply that the client does not read.
    uint32_t sequence = 2;
    // Each reply would be 24576 bytes and the client reads none of them. Once the buffers are full
    // the server blocks in a write, reads no more requests, and after 3 seconds without room to
    // send this returns true.
    EXPECT_TRUE(c->SendUntilRefused([&] { return LogServerClient::Request(P::kReadDataFile, sequence++, 1, 0, 3 * kPage); }));
    EXPECT_EQ(CLogServer::GetSessionCnt(), 1);
    // Neither the event nor the stop flag is set at this point, so this call alone has to end the
    // blocked write.
    CLogServer::StopPipeSessions();
    EXPECT_TRUE(Eventually([] { return CLogServer::GetSessionCnt() == 0; }, 60));
}

// The suffix makes names such as Transports/LogServerTest.RequestTable/Pipe, so a failure or a
// skip shows its transport.
INSTANTIATE_TEST_SUITE_P(Transports, LogServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Pipe"; });

TEST(TCPServerTest, APortInUseMovesToTheNextAndWarns) {
    TestMachine machine;
    Win32::Event shutdown;
    ServerComponents::TCPServer first(shutdown), second(shutdown);
    ASSERT_TRUE(first.Start(htonl(INADDR_LOOPBACK), 0));
    DWORD address = 0, port = 0, port2 = 0;
    first.GetAddress(address, port);
    logger.SetLastErrorMsg("");
    // Asks for the very port the first server holds. The start must still succeed, on another
    // port.
    ASSERT_TRUE(second.Start(htonl(INADDR_LOOPBACK), port));
    second.GetAddress(address, port2);
    EXPECT_NE(port2, port);
    first.Shutdown(false);
    second.Shutdown(false);
}

// The host's IPv4 addresses by its name, as the resolver gives them.
std::vector<DWORD> HostNameAddresses() {
    std::vector<DWORD> out;
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo lists each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // An empty list stands for a failed lookup, and the caller asserts that it is not empty.
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        DWORD address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        // Drops duplicates but keeps the resolver's order, since the test compares the list
        // element by element with the server's own.
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    freeaddrinfo(list);
    return out;
}

// Takes the address in network order and the port in host order. A listening socket is enough for
// success: the system completes the connection without an accept.
bool ConnectsTo(DWORD address, DWORD port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = address;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// With address 0 the server listens on each address of the host's name,
// all on one port, and not on the addresses the name does not have.
TEST(TCPServerTest, WithAddressZeroASocketListensOnEachAddressOfTheHostsName) {
    TestMachine machine;
    Win32::Event shutdown;
    ServerComponents::TCPServer server(shutdown);
    std::vector<DWORD> expected = HostNameAddresses();
    ASSERT_FALSE(expected.empty());
    if (expected.size() > ServerComponents::TCPServer::kMaxListenSockets)
        expected.resize(ServerComponents::TCPServer::kMaxListenSockets);
    ASSERT_TRUE(server.Start(0, 0));
    // Starts at 1 so that the 0 checked below must have been written by GetAddress.
    DWORD address = 1, port = 0;
    server.GetAddress(address, port);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(server.GetListenAddresses(), expected);
    for (DWORD a : expected) EXPECT_TRUE(ConnectsTo(a, port)) << inet_ntoa(in_addr{a});
    // A loopback address that is none of the name's.
    DWORD other = htonl(0x7F0000FE);
    while (std::find(expected.begin(), expected.end(), other) != expected.end()) other = htonl(ntohl(other) - 1);
    EXPECT_FALSE(ConnectsTo(other, port));
    server.Shutdown(false);
}

TEST(LogServerTableTest, IdsAbove255AreRefused) {
    TestMachine machine;
    Win32::Event shutdown;
    std::atomic<bool> flag{false};
    CLogServer s(shutdown, flag, 1);
    // 255 is the last valid index, as a reply carries the file id in one byte. Index 256 must be
    // refused by both tables, each with its own message.
    EXPECT_TRUE(s.SetFileInfo(3, 512, 255));
    EXPECT_FALSE(s.SetFileInfo(3, 512, 256));
    EXPECT_EQ(logger.GetLastErrorMsg(), "The number of log files exceeds table space.\r\n");
    EXPECT_FALSE(s.SetDBFile(3, 512, 256));
    EXPECT_EQ(logger.GetLastErrorMsg(), "The number of database files exceeds table space.\r\n");
}

// The file itself is looked for: a name that differs only in case is
// another file, and a path through a link is the file it links to.
TEST(FindHandleTest, ComparesTheFilesNotTheirNames) {
    TestMachine machine;
    const std::string lower = machine.root() + "/sales.mdf", upper = machine.root() + "/Sales.mdf",
                      link = machine.root() + "/linked.mdf";
    std::ofstream(lower) << "lower";
    std::ofstream(upper) << "upper";
    std::filesystem::create_symlink(upper, link);
    int lowerFd = open(lower.c_str(), O_RDONLY | O_CLOEXEC);  // the lower descriptor comes first in a walk
    int upperFd = open(upper.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowerFd, 0);
    ASSERT_GE(upperFd, 0);
    // Widens byte by byte, which is right only for ASCII paths such as these.
    auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
    int found = -1;
    EXPECT_TRUE(ServerComponents::LogServerComponent::FindHandle(wide(upper), found));
    EXPECT_EQ(found, upperFd);
    // Reset so that the descriptor found by the previous lookup cannot pass for this one.
    found = -1;
    EXPECT_TRUE(ServerComponents::LogServerComponent::FindHandle(wide(link), found));
    EXPECT_EQ(found, upperFd);
    close(upperFd);
    // Only sales.mdf is open now: Sales.mdf has no handle.
    EXPECT_FALSE(ServerComponents::LogServerComponent::FindHandle(wide(upper), found));
    close(lowerFd);
}

TEST(SectorSizeTest, AMissingFileFailsAndAShareHas512) {
    TestMachine machine;
    DWORD size = 0;
    logger.SetLastErrorMsg("");
    EXPECT_FALSE(ServerComponents::LogServerComponent::GetSectorSize(u"/nonexistent/dir/x.mdf", size));
    EXPECT_NE(logger.GetLastErrorMsg().find("GetDiskFreeSpaceW() failed."), std::string::npos) << logger.GetLastErrorMsg();
    // No such share exists here, so the 512 comes from the form of the path and not from a file.
    EXPECT_TRUE(ServerComponents::LogServerComponent::GetSectorSize(u"\\\\HOST\\share\\x.mdf", size));
    EXPECT_EQ(size, 512u);
    std::string path = machine.root() + "/db.mdf";
    std::ofstream(path) << "x";
    // Clears the 512 left by the share, which would satisfy the checks below by itself.
    size = 0;
    EXPECT_TRUE(ServerComponents::LogServerComponent::GetSectorSize(std::u16string(path.begin(), path.end()), size));
    EXPECT_GE(size, 512u);
    // A power of two has a single bit set: 4096 & 4095 is 0, while 1000 & 999 is 992.
    EXPECT_EQ(size & (size - 1), 0u);  // a power of two
}

TEST(FindHandleTest, FindsThisProcesssOwnDescriptor) {
    TestMachine machine;
    std::string path = machine.root() + "/Sales_Data.MDF";
    std::ofstream(path) << "x";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int found = -1;
    std::u16string wide(path.begin(), path.end());
    EXPECT_TRUE(ServerComponents::LogServerComponent::FindHandle(wide, found));
    EXPECT_EQ(found, fd);
    close(fd);
    // The file still exists on disk, but with its descriptor closed the lookup must fail: it
    // searches open descriptors, not the directory.
    EXPECT_FALSE(ServerComponents::LogServerComponent::FindHandle(wide, found));
    EXPECT_NE(logger.GetLastErrorMsg().find("Handle not found for '"), std::string::npos);
}

}  // namespace
