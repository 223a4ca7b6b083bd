// CvServer's TCP log server: one listener on the configured address and
// port, which accepts exactly one client per attach within the listen
// window and serves it on a thread of its own.
#pragma once

#include <list>
#include <memory>
#include <vector>
#include <netinet/in.h>
#include <sys/uio.h>

#include "LogServer.h"

namespace ServerComponents {

// The server side of one TCP connection.
class TCPSession {
public:
    enum State { kIdle = 0, kRunning = 2, kTerminating = 3 };
    TCPSession() = default;
    virtual ~TCPSession();
    TCPSession(const TCPSession&) = delete;
    TCPSession& operator=(const TCPSession&) = delete;

    void Initialize(int socket, const sockaddr_in& peer);
    // Sends all bytes; false when the session ends first.
    bool SendBytes(const void* data, size_t length);
    // Sends the parts one after the other, in as few calls as the socket
    // takes them.
    bool SendBytes(struct iovec* parts, int count);
    // Ends the session: its thread's wait for the client returns.
    void TerminateSession(bool graceful);
    virtual void Start(int socket, const sockaddr_in& peer) = 0;

protected:
    // Exactly `length` bytes, however the stream delivers them; false when
    // the peer closed, the idle time-out passed or the session ended.
    bool ReceiveExactly(uint8_t* out, size_t length, Win32::Event& shutdown);

    Mutex m_lock;       // guards m_state and m_socket's closing
    State m_state = kIdle;
    int m_socket = -1;
    sockaddr_in m_peer{};
};

// A log server session over TCP: the requests of the pipe session, read
// 32 bytes at a time from the stream.
class CTCPLogServer : public CLogServer, public TCPSession {
public:
    CTCPLogServer(Win32::Event& shutdown, const std::atomic<bool>& shutdownFlag, uint32_t secret)
        : CLogServer(shutdown, shutdownFlag, secret) {}
    void Start(int socket, const sockaddr_in& peer) override;

protected:
    bool ReadCommand() override;
    bool WriteData(const void* data, size_t length) override;
    bool WriteReply(const uint8_t* header, const void* data, size_t length) override;
    bool ReadExactly(uint8_t* out, size_t length) override;
};

class SessionManager {
public:
    // False while shutting down.
    bool QueueSession(CTCPLogServer* session);
    void DequeueSession(CTCPLogServer* session);
    // Starts the session's thread on the accepted socket; the socket is
    // closed and the session destroyed when that fails.
    void StartSession(std::unique_ptr<CTCPLogServer> session, int socket, const sockaddr_in& peer);
    void Shutdown(bool abandon);
    void Restart();

private:
    Mutex m_lock;  // guards m_sessions and m_shuttingDown
    std::list<CTCPLogServer*> m_sessions;
    bool m_shuttingDown = false;
};

class TCPServer {
public:
    enum State { kStopped = 0, kListening = 1, kReady = 2 };
    explicit TCPServer(Win32::Event& shutdown) : m_shutdown(shutdown) {}
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // address in network order (0: every address); port 0: 16389.
    bool Start(DWORD address, DWORD port);
    bool Shutdown(bool abandon);
    // Awaits the attach's one client, which must connect from `peer`
    // (network order; 0: any) within the listen window. True once the
    // listener waits; the server owns the session from then on.
    bool OpenSession(std::unique_ptr<CTCPLogServer> session, DWORD peer);
    bool ChangeAddress(DWORD address, DWORD port);
    void GetAddress(DWORD& address, DWORD& port);
    // Accepts and closes every connection waiting on the listening
    // sockets; false when the poll fails.
    bool FlushListenerBackLog();
    // The addresses the server listens on, network order.
    std::vector<DWORD> GetListenAddresses();

    static constexpr size_t kMaxListenSockets = 5;

private:
    friend class TCPServerListenThread;
    // With address 0, one socket for each address of this host's name, all
    // on one port; else one on the address.
    bool CreateListenSockets();
    bool CreateListenSocket(DWORD address, bool mayMovePort);
    void CloseListenSocket();
    void Listen(DWORD peer);
    void LeaveListenMode();

    Win32::Event& m_shutdown;
    Mutex m_listenerLock;  // held by the listener while it awaits a client, and by ChangeAddress
    Mutex m_stateLock;     // guards the fields below
    State m_state = kStopped;
    DWORD m_address = 0;
    DWORD m_port = 0;
    std::vector<int> m_sockets;     // the listening sockets
    std::vector<DWORD> m_addresses;  // the address of each
    std::unique_ptr<CTCPLogServer> m_awaited;
    // Shared with OpenSession's wait for it, which may outlive listen mode.
    std::shared_ptr<Win32::Event> m_ready;
    Win32::Event m_stop;  // set by Shutdown: the listener gives up its wait
    SessionManager m_sessions;
};

}  // namespace ServerComponents
