/*
 * Exercises dotted-address parsing, the session table, the session state machine and the TCP
 * server, using real sockets on the loopback interface. The server tests let the system pick a
 * port, read it back, connect raw sockets and exchange bytes with sessions that echo. Session
 * subclasses count their destructions in file-wide atomics, which is how the tests prove that a
 * session is destroyed exactly once; the counters outlive a single test, so they are set to zero
 * before counting. Where a test needs a connection caught halfway through its setup, a gate holds
 * the listener inside InitSession until the test lets it go on.
 */
#include "TCPIPSrv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "Logger.h"
#include "NetTestSupport.h"

namespace {

// Keeps the expected error messages of these tests off the console.
class QuietLogger {
public:
    // Reads both thresholds in the initialisers, before the body overwrites them. The logger is
    // shared by the whole program, so without the destructor's restore later tests would run
    // silenced too.
    QuietLogger() : m_debug(logger.GetDebugOutputThreshold()), m_stderr(logger.GetStderrThreshold()) {
        logger.SetDebugOutputThreshold(LogOff);
        logger.SetStderrThreshold(LogOff);
    }
    ~QuietLogger() {
        logger.SetDebugOutputThreshold(m_debug);
        logger.SetStderrThreshold(m_stderr);
    }

private:
    uint32_t m_debug;
    uint32_t m_stderr;
};

// In network byte order, as socket addresses hold it, so it goes to the server and to Connect
// without another conversion.
const DWORD kLoopback = htonl(INADDR_LOOPBACK);

// ------------------------------------------------------ dotted addresses

struct IpCase {
    const char* name;
    const char* text;
    int accepted;
    // The expected address in memory order, first part first. Rejected texts expect four zeros,
    // because IsIpString has to clear its output when it returns 0.
    unsigned char bytes[4];
};

const IpCase kIpCases[] = {
    {"four_parts", "10.1.2.3", 1, {10, 1, 2, 3}},
    {"highest_parts", "255.255.255.255", 1, {255, 255, 255, 255}},
    {"empty_part_is_zero", "1..2.3", 1, {1, 0, 2, 3}},
    {"fourth_part_holds_a_dot", "1.2.3.4.5", 1, {1, 2, 3, 4}},
    {"three_parts", "1.2.3", 0, {0, 0, 0, 0}},
    {"letter", "1.2.3.4a", 0, {0, 0, 0, 0}},
    {"host_name", "db.example.com", 0, {0, 0, 0, 0}},
    {"four_digit_part", "1.2.3.1234", 0, {0, 0, 0, 0}},
    {"part_above_255", "300.1.1.1", 0, {0, 0, 0, 0}},
    {"last_part_above_255", "1.1.1.256", 0, {0, 0, 0, 0}},
    {"negative_part", "1.2.3.-1", 0, {0, 0, 0, 0}},
    {"longer_than_15", "100.100.100.1000", 0, {0, 0, 0, 0}},
    {"multibyte_character", "1.2.3.\xC3\xA9", 0, {0, 0, 0, 0}},
    {"empty", "", 0, {0, 0, 0, 0}},
};

TEST(IsIpStringTest, CaseTable) {
    for (const IpCase& c : kIpCases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-zero value so that a rejected text which leaves the output untouched
        // fails the comparison with zero below.
        DWORD address = 0xDEADBEEF;
        EXPECT_EQ(IsIpString(c.text, address), c.accepted);
        DWORD expected;
        std::memcpy(&expected, c.bytes, sizeof expected);
        EXPECT_EQ(address, expected);
    }
}

TEST(NoAlphaTest, CaseTable) {
    // Letters and bytes outside ASCII give 0; digits, dots, minus signs and the empty text give 1.
    // A result of 1 therefore does not mean that the text is a number.
    struct {
        const char* text;
        int expected;
    } cases[] = {{"123", 1}, {"", 1}, {"1.2-3", 1}, {"12a", 0}, {"Z", 0}, {"\xC3\xA9", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NoAlpha(c.text), c.expected);
    }
}

// --------------------------------------------------- the session table

std::atomic<int> g_plainSessionsDestroyed{0};

class PlainSession : public ThreadSession {
public:
    ~PlainSession() override { ++g_plainSessionsDestroyed; }
};

// The manager owns what this returns: it deletes the session when it is stopped, at shutdown, or
// at once if the table has no room for it.
ThreadSession* MakePlainSession() { return new PlainSession; }

TEST(ThreadSessionManagerTest, TableHoldsAtMost512AndReusesFreedSlots) {
    ThreadSessionManager manager(MakePlainSession);
    ASSERT_EQ(manager.Initialize(), 1);
    // Other tests destroy plain sessions as well, such as the one on the stack in
    // StateTransitions, so the count must start afresh here whatever the test order.
    g_plainSessionsDestroyed = 0;
    std::vector<void*> handles;
    for (int i = 0; i < ThreadSessionManager::kMaxSessions; ++i) handles.push_back(manager.AllocateSession());
    // A handle is the slot index cast to a pointer. The first slot's handle is therefore zero and
    // still valid, so handles must be compared with NoSessionHandle() and not with null.
    for (int i = 0; i < ThreadSessionManager::kMaxSessions; ++i)
        ASSERT_EQ(handles[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    // The 513th session is created by the factory before the table turns it away, so the manager
    // has to delete it itself or it would leak.
    EXPECT_EQ(manager.AllocateSession(), NoSessionHandle());
    EXPECT_EQ(g_plainSessionsDestroyed, 1);  // the refused one

    // A slot freed in a full table is found again.
    ASSERT_EQ(manager.StopSession(handles[200], 1), 1);
    EXPECT_EQ(manager.ObjectFromHandle(handles[200]), nullptr);
    // Slot 200 is the only free one among 512, so the search has to come back to exactly that
    // handle.
    EXPECT_EQ(manager.AllocateSession(), handles[200]);

    EXPECT_EQ(manager.GetFirstSessionHandle(), handles[0]);
    EXPECT_EQ(manager.GetNextSessionHandle(handles[0]), handles[1]);
    // Slot 511 is the last, so the walk ends here; 512 on the next line is the first index outside
    // the table and must give null instead of a read past its end.
    EXPECT_EQ(manager.GetNextSessionHandle(handles[511]), NoSessionHandle());
    EXPECT_EQ(manager.ObjectFromHandle(reinterpret_cast<void*>(static_cast<intptr_t>(512))), nullptr);

    // Two sessions have been destroyed by now, the refused one and the one stopped in slot 200.
    // After the reset, the shutdown must account for all 512 slots, including the refilled one.
    g_plainSessionsDestroyed = 0;
    manager.Shutdown(1);
    EXPECT_EQ(g_plainSessionsDestroyed, ThreadSessionManager::kMaxSessions);
    EXPECT_EQ(manager.GetFirstSessionHandle(), NoSessionHandle());
}

// Walks one session by hand, without a manager or a thread. PreStart is refused until Initialize
// has run, and Start until PreStart has moved the state to StateStarting. Stop only asks for the
// end; it takes SetStopped to reach StateIdle.
TEST(ThreadSessionTest, StateTransitions) {
    PlainSession session;
    EXPECT_EQ(session.GetState(), ThreadSession::StateNew);
    EXPECT_EQ(session.PreStart(), 0);
    session.Initialize();
    EXPECT_EQ(session.Start(), 0);
    EXPECT_EQ(session.PreStart(), 1);
    EXPECT_EQ(session.GetState(), ThreadSession::StateStarting);
    EXPECT_EQ(session.Start(), 1);
    EXPECT_EQ(session.GetState(), ThreadSession::StateRunning);
    session.Stop();
    EXPECT_EQ(session.GetState(), ThreadSession::StateStopping);
    session.SetStopped();
    EXPECT_EQ(session.GetState(), ThreadSession::StateIdle);
}

// ------------------------------------------------------- echo servers

std::atomic<int> g_echoSessionsDestroyed{0};

// Adds nothing but the count; the echoing is what TCPIPSession does by default when a server runs
// it.
class CountingEchoSession : public TCPIPSession {
public:
    ~CountingEchoSession() override { ++g_echoSessionsDestroyed; }
};

ThreadSession* MakeEchoSession() { return new CountingEchoSession; }

// Shared base of the socket tests: it silences the logger, clears the destruction count and
// supplies the steps for starting a server and connecting to it.
class EchoServerTest : public ::testing::Test {
protected:
    void SetUp() override { g_echoSessionsDestroyed = 0; }

    // Tests construct the server with port 0, which lets the system choose a free port, so the
    // real number has to be read back after Initialize. The check is an EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    unsigned short StartServer(TCPIPSrv& server) {
        EXPECT_EQ(server.Initialize(), 1);
        unsigned short port = 0;
        server.getAddress(nullptr, &port);
        return port;
    }
    // A client session connected to a listener of the test.
    static void ConnectClient(TCPIPSession& client, const RawListener& listener) {
        client.Initialize();
        // A failed ASSERT leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(client.Connect(kLoopback, listener.port()), 1);
    }
    // A connection whose session echoes: proven by one round trip.
    static bool ConnectEchoing(RawSocket& socket, unsigned short port) {
        // A successful connect alone proves little, since the kernel completes it before the
        // server accepts. The echoed byte shows that the session is registered and running, so a
        // test may then rely on session counts and handles.
        std::string reply;
        return socket.Connect(port) && socket.Send("x") && socket.ReadExact(1, reply, 2000) && reply == "x";
    }

    // Being a fixture member, it covers SetUp and the whole test body, including the destruction
    // of servers local to the test.
    QuietLogger m_quiet;
};

TEST_F(EchoServerTest, ClientSessionSendsAndReceives) {
    TCPIPSrv server(0, kLoopback, MakeEchoSession);
    unsigned short port = StartServer(server);
    TCPIPSession client;
    client.Initialize();
    ASSERT_EQ(client.Connect("127.0.0.1", port), 1);
    EXPECT_TRUE(client.IsRunning());
    char text[] = "hello, session";
    // sizeof counts the terminating zero, so 15 bytes travel and the comparison below covers them
    // all.
    ASSERT_EQ(client.send(text, sizeof text, 1), 1);
    std::string echoed;
    // TCP keeps no message boundaries, so the 15 bytes may come back in several parts. The loop
    // cannot spin on silence: with 0 as the last argument a timeout makes receive fail, and the
    // ASSERT ends the test.
    while (echoed.size() < sizeof text) {
        char buffer[64];
        DWORD got = 0;
        ASSERT_EQ(client.receive(buffer, sizeof buffer, got, 2000, 0), 1);
        echoed.append(buffer, got);
    }
    EXPECT_EQ(std::memcmp(echoed.data(), text, sizeof text), 0);
    client.Stop();

    TCPIPSession byName;
    byName.Initialize();
    // Unlike the dotted text above, this one has to be resolved as a host name.
    ASSERT_EQ(byName.Connect("localhost", port), 1);
    ASSERT_EQ(byName.send(text, 1, 0), 1);
    char one = 0;
    DWORD got = 0;
    ASSERT_EQ(byName.receive(&one, 1, got, 2000, 0), 1);
    EXPECT_EQ(one, text[0]);
}

TEST_F(EchoServerTest, ReceiveTimeOutQuietAndLoud) {
    RawListener listener;
    ASSERT_TRUE(listener.ok());
    TCPIPSession client;
    ASSERT_NO_FATAL_FAILURE(ConnectClient(client, listener));
    // The accepted end is kept open for the whole test, so that receive meets silence and not a
    // closed connection.
    RawSocket peer(listener.Accept(2000));
    ASSERT_GE(peer.fd(), 0);

    char buffer[16];
    // A non-zero start shows that a timeout really writes 0 to the count.
    DWORD got = 99;
    // With 1 as the last argument a timeout is no error: the result is 1 with 0 bytes and the
    // session stays usable. Callers in this mode must look at the count and not only at the
    // result. With 0, as below, the same timeout returns 0 and ends the session.
    EXPECT_EQ(client.receive(buffer, sizeof buffer, got, 50, 1), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(client.IsRunning());

    EXPECT_EQ(client.receive(buffer, sizeof buffer, got, 50, 0), 0);
    EXPECT_FALSE(client.IsRunning());
}

TEST_F(EchoServerTest, PeerCloseEndsReceive) {
    RawListener listener;
    TCPIPSession client;
    ASSERT_NO_FATAL_FAILURE(ConnectClient(client, listener));
    {
        // The peer's life ends with this block, so its connection closes while "ab" may still be
        // unread. The client must first get those two bytes and learn of the close only from the
        // next receive.
        RawSocket peer(listener.Accept(2000));
        ASSERT_TRUE(peer.Send("ab"));
    }
    char buffer[16];
    DWORD got = 0;
    ASSERT_EQ(client.receive(buffer, sizeof buffer, got, 2000, 0), 1);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(client.receive(buffer, sizeof buffer, got, 2000, 0), 0);
    EXPECT_FALSE(client.IsRunning());
}

// A send that meets a full socket waits for room instead of reporting
// success with bytes unsent.
TEST_F(EchoServerTest, UnwaitedSendDeliversEverythingToASlowReader) {
    RawListener listener;
    TCPIPSession client;
    ASSERT_NO_FATAL_FAILURE(ConnectClient(client, listener));
    RawSocket peer(listener.Accept(2000));
    const std::string data(4 << 20, 'd');
    std::string arrived;
    // The reader needs its own thread, because send may block until the peer takes bytes and a
    // single thread would then wait for itself. For the first 200 ms nobody drains the 4,194,304
    // bytes.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer.ReadExact(data.size(), arrived, 5000);
    });
    EXPECT_EQ(client.send(data.data(), static_cast<int>(data.size()), 0), 1);
    // The join must come before arrived is read; the reader thread fills it without a lock.
    reader.join();
    EXPECT_EQ(arrived.size(), data.size());
    EXPECT_TRUE(client.IsRunning());
}

// Pieces sent as one stream arrive whole and in order, whether they are
// empty, small or larger than the send buffer, to a reader that takes its
// time; a piece too many is refused.
TEST_F(EchoServerTest, GatheredSendDeliversEveryPieceInOrder) {
    RawListener listener;
    TCPIPSession client;
    ASSERT_NO_FATAL_FAILURE(ConnectClient(client, listener));
    RawSocket peer(listener.Accept(2000));
    std::string small(10, 's');
    // Three full send buffers plus 7 bytes, so the piece cannot fit in one buffer and does not end
    // on a buffer boundary.
    std::string big(3 * client.GetSendBufferSize() + 7, '\0');
    // Gives 1, 14, 27 and so on, repeating only after 256 bytes, so a few bytes lost or doubled
    // inside the piece change the result.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
    std::string tail = "tail";
    // The entries point into the strings without copying, so the strings must stay unchanged until
    // send returns. The second entry has a null base and length 0, which must be passed over
    // without ending the stream.
    const iovec pieces[] = {
        {small.data(), small.size()}, {nullptr, 0}, {big.data(), big.size()}, {tail.data(), tail.size()}};
    const std::string expected = small + big + tail;
    std::string arrived;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.ReadExact(expected.size(), arrived, 5000);
    });
    EXPECT_EQ(client.send(pieces, 4, 1), 1);
    reader.join();
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not the whole binary
    // content.
    EXPECT_TRUE(arrived == expected) << arrived.size() << " of " << expected.size() << " bytes";

    iovec tooMany[TCPIPSession::kMaxSendPieces + 1];
    for (iovec& piece : tooMany) piece = iovec{tail.data(), tail.size()};
    // One piece over the limit is a refused call, not a broken connection: the result is 0 but the
    // session keeps running.
    EXPECT_EQ(client.send(tooMany, TCPIPSession::kMaxSendPieces + 1, 1), 0);
    EXPECT_TRUE(client.IsRunning());
}

TEST_F(EchoServerTest, StopSessionWaitsAndDestroysOnce) {
    TCPIPSrv server(0, kLoopback, MakeEchoSession);
    unsigned short port = StartServer(server);
    RawSocket socket;
    ASSERT_TRUE(ConnectEchoing(socket, port));
    void* handle = server.GetFirstSessionHandle();
    ASSERT_NE(handle, NoSessionHandle());
    // With 1 as the second argument the call returns only after the session is gone, so the count
    // can be checked at once without polling.
    EXPECT_EQ(server.StopSession(handle, 1), 1);
    EXPECT_EQ(g_echoSessionsDestroyed, 1);
    EXPECT_EQ(server.GetFirstSessionHandle(), NoSessionHandle());
    std::string rest;
    EXPECT_TRUE(socket.WaitClosed(rest, 2000));
    // The stopped session has left the table, so the shutdown must not destroy it a second time.
    server.Shutdown(1);
    EXPECT_EQ(g_echoSessionsDestroyed, 1);
}

TEST_F(EchoServerTest, ShutdownEndsRunningSessions) {
    TCPIPSrv server(0, kLoopback, MakeEchoSession);
    unsigned short port = StartServer(server);
    RawSocket first, second;
    ASSERT_TRUE(ConnectEchoing(first, port));
    ASSERT_TRUE(ConnectEchoing(second, port));
    EXPECT_EQ(server.GetSessionCount(), 2);
    EXPECT_EQ(server.Shutdown(1), 1);
    EXPECT_EQ(g_echoSessionsDestroyed, 2);
    std::string rest;
    EXPECT_TRUE(first.WaitClosed(rest, 2000));
    EXPECT_TRUE(second.WaitClosed(rest, 2000));
}

// The server closed its connections first, so they sit in TIME_WAIT on its
// port; a restart must still get that port.
TEST_F(EchoServerTest, RestartGetsTheSamePort) {
    unsigned short port;
    {
        TCPIPSrv server(0, kLoopback, MakeEchoSession);
        port = StartServer(server);
        RawSocket socket;
        ASSERT_TRUE(ConnectEchoing(socket, port));
        server.Shutdown(1);
    }
    TCPIPSrv restarted(port, kLoopback, MakeEchoSession);
    ASSERT_EQ(restarted.Initialize(), 1);
    unsigned short used = 0;
    restarted.getAddress(nullptr, &used);
    // A result of 1 from Initialize would not be enough, because a server that finds its port busy
    // moves on to a higher one and still succeeds.
    EXPECT_EQ(used, port);
    RawSocket socket;
    EXPECT_TRUE(ConnectEchoing(socket, used));
}

TEST_F(EchoServerTest, SetAddressWithTheSameAddressKeepsConnections) {
    TCPIPSrv server(0, kLoopback, MakeEchoSession);
    unsigned short port = StartServer(server);
    RawSocket socket;
    ASSERT_TRUE(ConnectEchoing(socket, port));
    // Had this restarted the listener or the sessions, the echo below would fail or the
    // destruction count would leave 0.
    EXPECT_EQ(server.setAddress(kLoopback, port), 1);
    std::string reply;
    ASSERT_TRUE(socket.Send("y"));
    EXPECT_TRUE(socket.ReadExact(1, reply, 2000));
    EXPECT_EQ(g_echoSessionsDestroyed, 0);
}

// Ports taken by listeners of another program: the server moves up to five
// ports further, and fails when all six are taken.
TEST_F(EchoServerTest, BusyPortMovesUpToFivePortsFurther) {
    std::vector<std::unique_ptr<RawListener>> taken;
    unsigned short base = 0;
    // Looks for six free ports in a row. Each try takes a port chosen by the system and then
    // claims the next five; if one is in use, all are released and another try starts. The vector
    // therefore ends up with either six listeners or none.
    for (int attempt = 0; attempt < 50 && taken.empty(); ++attempt) {
        auto first = std::make_unique<RawListener>();
        base = first->port();
        // Keeps base + 5 well below 65535, so the cast to unsigned short cannot wrap.
        if (base > 65000) continue;
        taken.push_back(std::move(first));
        for (int i = 1; i < 6; ++i) {
            auto next = std::make_unique<RawListener>(static_cast<unsigned short>(base + i));
            if (!next->ok()) {
                taken.clear();
                break;
            }
            taken.push_back(std::move(next));
        }
    }
    ASSERT_EQ(taken.size(), 6u);

    TCPIPSrv blocked(base, kLoopback, MakeEchoSession);
    EXPECT_EQ(blocked.Initialize(), 0);

    taken.pop_back();  // base + 5 is free again
    TCPIPSrv moved(base, kLoopback, MakeEchoSession);
    ASSERT_EQ(moved.Initialize(), 1);
    unsigned short used = 0;
    moved.getAddress(nullptr, &used);
    EXPECT_EQ(used, base + 5);
    RawSocket socket;
    EXPECT_TRUE(ConnectEchoing(socket, used));
}

class RefusingServer : public TCPIPSrv {
public:
    RefusingServer() : TCPIPSrv(0, kLoopback, MakeEchoSession) {}
    // Returning 0 from InitSession is how a server turns a connection away.
    int InitSession(TCPIPSession*, const SOCKET&, const sockaddr_in&) override { return 0; }
};

// A refused connection is closed at once and leaves nothing registered.
TEST_F(EchoServerTest, RefusedConnectionIsClosedAndUnregistered) {
    RefusingServer server;
    unsigned short port = StartServer(server);
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(port));
    std::string rest;
    EXPECT_TRUE(socket.WaitClosed(rest, 2000));
    EXPECT_TRUE(rest.empty());
    // The listener works on its own thread, and the client may see the close before the session is
    // deleted, hence the polling.
    EXPECT_TRUE(WaitUntil([&] { return g_echoSessionsDestroyed == 1; }, 2000));
    EXPECT_EQ(server.GetFirstSessionHandle(), NoSessionHandle());
}

// What a slow setup and its test share; it outlives the server.
struct SetupGate {
    std::atomic<bool> inSetup{false};
    ThreadEvent entered{true};
    ThreadEvent release{true};
};

// A server whose InitSession, for one chosen connection (counted from 0),
// waits until the test opens the gate (at most 30 s, so that a server that
// held its manager lock meanwhile still ends the test).
class SlowSetupServer : public TCPIPSrv {
public:
    SlowSetupServer(int slowConnection, SetupGate& gate)
        : TCPIPSrv(0, kLoopback, MakeEchoSession), m_slowConnection(slowConnection), m_gate(gate) {}
    int InitSession(TCPIPSession* session, const SOCKET& socket, const sockaddr_in& peer) override {
        // The count runs over the server's whole life and is not reset by a restart. With
        // m_slowConnection 0 only the very first connection waits, and one made after a restart
        // passes straight through.
        if (m_connections++ == m_slowConnection) {
            // Set before the event, so a test woken by entered is sure to find the flag true.
            m_gate.inSetup = true;
            m_gate.entered.Set();
            m_gate.release.Wait(30000);
            // Cleared after a timeout of the wait too, so a test that still finds the flag true
            // knows that the setup was waiting at that moment.
            m_gate.inSetup = false;
        }
        return TCPIPSrv::InitSession(session, socket, peer);
    }

private:
    const int m_slowConnection;
    SetupGate& m_gate;
    std::atomic<int> m_connections{0};
};

// While one connection's setup waits, another session is stopped and
// counted: the manager's operations do not wait for the setup.
TEST_F(EchoServerTest, SlowSetupDoesNotHoldUpAnotherSessionsStop) {
    SetupGate gate;
    // Connection 0 is served normally and connection 1 is held in its setup.
    SlowSetupServer server(1, gate);
    unsigned short port = StartServer(server);
    RawSocket first;
    ASSERT_TRUE(ConnectEchoing(first, port));
    void* firstHandle = server.GetFirstSessionHandle();
    ASSERT_NE(firstHandle, NoSessionHandle());

    RawSocket second;
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(gate.entered.Wait(10000));
    EXPECT_EQ(server.StopSession(firstHandle, 1), 1);
    // The one left is the session still in setup: it enters the table before InitSession runs.
    EXPECT_EQ(server.GetSessionCount(), 1);
    EXPECT_TRUE(gate.inSetup) << "the stop waited for the other connection's setup";
    EXPECT_EQ(g_echoSessionsDestroyed, 1);
    std::string rest;
    EXPECT_TRUE(first.WaitClosed(rest, 2000));

    // Once its setup ends, the slow connection is served.
    gate.release.Set();
    std::string reply;
    ASSERT_TRUE(second.Send("z"));
    EXPECT_TRUE(second.ReadExact(1, reply, 5000));
    EXPECT_EQ(reply, "z");
    EXPECT_EQ(server.Shutdown(1), 1);
    EXPECT_EQ(g_echoSessionsDestroyed, 2);
}

// A shutdown during a setup takes the session out of the table; the
// listener then destroys it, once, and closes its connection.
TEST_F(EchoServerTest, ShutdownDuringASetupDestroysThatSessionOnce) {
    SetupGate gate;
    SlowSetupServer server(0, gate);
    unsigned short port = StartServer(server);
    RawSocket client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(gate.entered.Wait(10000));
    std::atomic<int> result{-1};
    // Shutdown runs on a second thread because it waits for the listener, which is stuck until
    // this thread opens the gate.
    std::thread stopper([&] { result = server.Shutdown(1); });
    EXPECT_TRUE(WaitUntil([&] { return server.GetSessionCount() == 0; }, 5000));
    // Out of the table but not yet destroyed: the listener is still using the session inside
    // InitSession, and deleting it now would pull it from under that call.
    EXPECT_EQ(g_echoSessionsDestroyed, 0);
    gate.release.Set();
    stopper.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_echoSessionsDestroyed, 1);
    std::string rest;
    EXPECT_TRUE(client.WaitClosed(rest, 2000));
    EXPECT_TRUE(rest.empty());
}

// A setup that outlasts Shutdown's wait for the listener: Shutdown returns,
// and a restart and the server's destruction wait for that listener, which
// uses the server until the setup ends (AddressSanitizer sees it otherwise).
TEST_F(EchoServerTest, ListenerStillInASetupIsWaitedForByRestartAndDestruction) {
    SetupGate gate;
    RawSocket slow;
    RawSocket later;
    // Held by pointer so that the test can destroy the server at a chosen moment, while the gate
    // and the sockets live on.
    auto server = std::make_unique<SlowSetupServer>(0, gate);
    unsigned short port = StartServer(*server);
    ASSERT_TRUE(slow.Connect(port));
    ASSERT_TRUE(gate.entered.Wait(10000));
    EXPECT_EQ(server->Shutdown(1), 1);
    EXPECT_TRUE(gate.inSetup);
    // Opens the gate from another thread, since Initialize below blocks this one until the old
    // listener has finished.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.release.Set();
    });
    EXPECT_EQ(server->Initialize(), 1);
    // The server was built with port 0, so the restart may have been given a different port.
    server->getAddress(nullptr, &port);
    EXPECT_TRUE(ConnectEchoing(later, port));
    server.reset();
    releaser.join();
    // One session from the slow connection and one from the later connection, which was still
    // running when the server was destroyed.
    EXPECT_EQ(g_echoSessionsDestroyed, 2);
    std::string rest;
    EXPECT_TRUE(slow.WaitClosed(rest, 2000));
}

// With 512 sessions running, the next connection is closed at once; once a
// session ends, connections are served again.
TEST_F(EchoServerTest, FullTableClosesTheNextConnection) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of each connection live in this process, so 512 sessions take 1024 descriptors
    // before listeners and other files; 1200 leaves some room. The soft limit is raised to the
    // hard limit but at most to 4096: a hard limit of 2048 gives 2048.
    if (limit.rlim_cur < 1200 && limit.rlim_max >= 1200) {
        limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Read again because setrlimit may have failed; the test is then skipped instead of failing
    // for lack of descriptors.
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) GTEST_SKIP() << "too few file descriptors";

    TCPIPSrv server(0, kLoopback, MakeEchoSession);
    unsigned short port = StartServer(server);
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < ThreadSessionManager::kMaxSessions; ++i) {
        clients.push_back(std::make_unique<RawSocket>());
        ASSERT_TRUE(ConnectEchoing(*clients.back(), port)) << i;
    }
    EXPECT_EQ(server.GetSessionCount(), ThreadSessionManager::kMaxSessions);

    RawSocket refused;
    // The connect itself succeeds, as the kernel completes it; the refusal shows only as the close
    // that follows.
    ASSERT_TRUE(refused.Connect(port));
    std::string rest;
    EXPECT_TRUE(refused.WaitClosed(rest, 2000));

    clients.front()->Close();
    // The session notices the closed client on its own thread, so its slot becomes free a little
    // later. Connecting before that could meet a table that is still full.
    ASSERT_TRUE(WaitUntil([&] { return server.GetSessionCount() < ThreadSessionManager::kMaxSessions; }, 2000));
    RawSocket served;
    EXPECT_TRUE(ConnectEchoing(served, port));
    EXPECT_EQ(server.Shutdown(1), 1);
}

}  // namespace
