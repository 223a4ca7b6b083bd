// TCP services: TCPIPSession owns one connected socket and offers receive
// and send with time-outs; TCPIPSrv listens on one port and turns each
// accepted connection into a session that runs its protocol on a thread of
// its own. A protocol derives a session class (ProcessProtocol, dispatch)
// and a server class (its session factory, InitSession). A TCPIPSession is
// also a client: Connect, then send and receive on the caller's thread.
//
// Every failure is logged at error severity with its Windows Sockets code
// and reported by returning 0; nothing is thrown out of these classes.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

#include "ThreadSession.h"

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;

class TCPIPSession : public ThreadSession {
public:
    TCPIPSession();
    // Closes the socket when the session still holds one.
    ~TCPIPSession() override;

    using ThreadSession::Initialize;
    // Server side: keeps the accepted socket and the peer's address and
    // makes the session idle (unless it is running).
    void Initialize(const SOCKET& socket, const sockaddr_in& peer);

    // Client side: the session must be idle. Afterwards it is running,
    // without a thread of its own. host is a dotted address or a name.
    int Connect(const char* host, unsigned short port);
    int Connect(DWORD ip, unsigned short port);  // ip in network order

    // Runs ProcessProtocol on the calling thread when the session may start.
    int Start() override;
    // Ends the connection: the socket is shut down at once, which wakes a
    // wait on it in any thread, and closed by the thread that does the
    // session's I/O (here, or when that thread stops or destroys it), so
    // its number cannot be reused under a waiting thread.
    void Stop() override;
    // Default protocol: receives into a 65536-byte pooled buffer and hands
    // each run to dispatch until receive fails.
    virtual int ProcessProtocol();
    // Default: echoes the data.
    virtual int dispatch(char* data, DWORD length);

    // Waits up to timeoutMs (0xFFFFFFFF: no limit) for data and returns what
    // one recv gave (at least 1 byte) in `received`. A time-out with
    // quietTimeout set returns 1 with nothing received and leaves the
    // session running; without it the time-out is logged and stops the
    // session. 0 when the session is not running, the peer closed, or an
    // error occurred.
    int receive(char* buffer, DWORD length, DWORD& received, DWORD timeoutMs, int quietTimeout);
    // One recv of what has already arrived, without waiting: for the rest
    // of a packet whose start has come. 1, with received 0 when nothing
    // is there yet; 0 as receive.
    int ReceiveReady(char* buffer, DWORD length, DWORD& received);
    // Sends all of the data. With waitWritable the socket's room is waited
    // for without a time limit; without it a full socket is waited for up
    // to kUnwaitedSendMilliseconds, then the send fails and stops the
    // session. 1 when everything was sent.
    int send(const char* data, int length, int waitWritable);
    // The same for pieces that go out as one stream, in as few system calls
    // as the send buffer size allows (a packet's header and its data in
    // one). At most kMaxSendPieces pieces.
    int send(const iovec* pieces, int count, int waitWritable);

    SOCKET GetSocket();
    const sockaddr_in& GetPeerAddress() const { return m_peerAddress; }
    DWORD GetSendBufferSize() const { return m_sendBufferSize; }
    DWORD GetReceiveBufferSize() const { return m_receiveBufferSize; }

    static ThreadSession* AllocateObject();

    static constexpr DWORD kUnwaitedSendMilliseconds = 20000;
    static constexpr int kMaxSendPieces = 4;

protected:
    // Closes the socket when the calling thread is the session's I/O
    // thread; caller holds m_lock.
    void CloseSocketLocked();
    int SessionOK(ssize_t result, int error);
    // One recv without waiting, judged by SessionOK.
    int ReceiveOnce(SOCKET socket, char* buffer, DWORD length, DWORD& received);
    // Waits until the socket has room (timeoutMs -1: no limit). 0, after
    // stopping the session where the wait failed, when the session cannot
    // go on sending.
    int WaitForRoom(SOCKET socket, int timeoutMs);

    SOCKET m_socket;                // guarded by m_lock
    sockaddr_in m_peerAddress;      // filled for an accepted connection
    sockaddr_in m_remoteAddress;    // filled by Connect
    DWORD m_receiveBufferSize;      // as the system reports it
    DWORD m_sendBufferSize;         // as the system reports it; bounds each send call
    DWORD m_ioThread;               // thread that does the I/O, 0 when none yet; guarded by m_lock
};

class TCPIPSrv : public ThreadSessionManager {
public:
    // ipAddress in network order, 0 for every local address. Port 0 lets
    // the system choose; getAddress then reports the chosen port.
    TCPIPSrv(unsigned short port, DWORD ipAddress, SessionFactory factory);
    // Shuts the server down (waiting for its threads) when still running.
    ~TCPIPSrv() override;

    int Initialize() override;
    int Shutdown(int wait) override;
    // Gives the accepted socket to the session; 1. A derived server may
    // refuse the connection by returning 0: the socket is then closed at
    // once unless the session has taken it. Called on the listener thread
    // without the manager lock, so it may take its time.
    virtual int InitSession(TCPIPSession* session, const SOCKET& socket, const sockaddr_in& peer);

    int getAddress(DWORD* ip, unsigned short* port);
    int setAddress(DWORD ip, unsigned short port);

    static constexpr int kMaxListenSockets = 5;
    // The configured port and up to this many above it are tried in turn.
    static constexpr int kFurtherPorts = 5;

protected:
    unsigned short m_port;          // guarded by m_lock
    DWORD m_ipAddress;              // guarded by m_lock
    unsigned short m_listenSocketCount;
    std::thread m_listenerThread;
    ThreadEvent m_listenerStarted;  // auto-reset
    ThreadEvent m_listenerEnded;    // manual-reset
    SOCKET m_listenSockets[kMaxListenSockets];

private:
    static constexpr DWORD kListenerStartMilliseconds = 10000;
    static constexpr DWORD kListenerStopMilliseconds = 5000;
    static constexpr DWORD kSocketBufferSize = 8192;

    int CreateListenSockets();
    int CreateSocket(DWORD ip, unsigned short& port, SOCKET& socket);
    int StartListener();
    int ShutdownListener(int wait);
    void ListenServer();
    void Listen();
    void AcceptConnection(SOCKET listenSocket);
};

// The peers a server takes connections from: IPv4 addresses in network
// order. What an empty list takes is the server's choice: every peer, or
// only loopback peers (127.0.0.0/8).
class PeerAllowList {
public:
    enum class WhenEmpty { AllowAll, AllowLoopback };
    explicit PeerAllowList(WhenEmpty whenEmpty) : m_whenEmpty(whenEmpty) {}
    PeerAllowList(const PeerAllowList&) = delete;
    PeerAllowList& operator=(const PeerAllowList&) = delete;

    void Set(const std::vector<DWORD>& addresses);
    bool Allows(DWORD address);

private:
    const WhenEmpty m_whenEmpty;
    Mutex m_lock;
    std::vector<DWORD> m_addresses;  // guarded by m_lock
};

// 1 for an address in 127.0.0.0/8 (network order).
int IsLoopbackAddress(DWORD address);

// A dotted IPv4 address of four parts of at most three characters, each
// 0 to 255; the address in network order. 0 (address 0) otherwise.
int IsIpString(const char* text, DWORD& address);
// 1 when no character of the text is alphabetic. A character of more than
// one byte (UTF-8) counts as alphabetic: it cannot be part of an address.
int NoAlpha(const char* text);
