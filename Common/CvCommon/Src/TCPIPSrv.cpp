#include "TCPIPSrv.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "BufPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "ExceptionReport.h"
#include "Logger.h"
#include "Win32Error.h"

namespace {

void LogTcpError(const char* text, const char* file, int line) { logger.Log(LogError, text, file, line); }

void LogSocketError(const char* text, int err, const char* file, int line) {
    logger.Log(LogError, text, WSAErrorFromErrno(err), file, line);
}

#define TCP_LOG(text) LogTcpError(text, __FILE__, __LINE__)
#define TCP_LOG_ERRNO(text, err) LogSocketError(text, err, __FILE__, __LINE__)

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Milliseconds left until the deadline, for poll: -1 without a limit.
int RemainingMilliseconds(bool limited, std::chrono::steady_clock::time_point deadline) {
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The socket buffer size as the system reports it; 8192 (logged) when the
// query fails.
DWORD QueryBufferSize(SOCKET socket, int option, const char* failureText) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(socket, SOL_SOCKET, option, &size, &length) != 0) {
        TCP_LOG_ERRNO(failureText, errno);
        return 8192;
    }
    return size > 0 ? static_cast<DWORD>(size) : 8192;
}

// Request/response traffic of small packets: each packet goes out at once
// instead of waiting for the acknowledgement of the previous one.
void SetNoDelay(SOCKET socket) {
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Returns a buffer to its pool when the scope ends.
class PooledBuffer {
public:
    explicit PooledBuffer(BufPool& pool) : m_pool(pool), m_buffer(static_cast<char*>(pool.getBuf())) {}
    ~PooledBuffer() {
        if (m_buffer) m_pool.freeBuf(m_buffer);
    }
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    char* get() const { return m_buffer; }

private:
    BufPool& m_pool;
    char* m_buffer;
};

}  // namespace

// ------------------------------------------------------------ TCPIPSession

TCPIPSession::TCPIPSession()
    : m_socket(INVALID_SOCKET),
      m_peerAddress{},
      m_remoteAddress{},
      m_receiveBufferSize(8192),
      m_sendBufferSize(8192),
      m_ioThread(0) {}

TCPIPSession::~TCPIPSession() {
    if (m_socket != INVALID_SOCKET) close(m_socket);
}

ThreadSession* TCPIPSession::AllocateObject() { return new (std::nothrow) TCPIPSession; }

SOCKET TCPIPSession::GetSocket() {
    MutexHolder hold(m_lock);
    return m_socket;
}

void TCPIPSession::Initialize(const SOCKET& socket, const sockaddr_in& peer) {
    DWORD sendSize = QueryBufferSize(socket, SO_SNDBUF, "TCPIPSession::Initialize(): getsockopt ");
    DWORD receiveSize = QueryBufferSize(socket, SO_RCVBUF, "TCPIPSession::Initialize(): getsockopt ");
    SetNoDelay(socket);
    MutexHolder hold(m_lock);
    if (m_state == StateRunning) return;
    m_sendBufferSize = sendSize;
    m_receiveBufferSize = receiveSize;
    m_socket = socket;
    m_peerAddress = peer;
    m_state = StateIdle;
}

int TCPIPSession::Connect(const char* host, unsigned short port) {
    if (!host) return 0;
    DWORD address = 0;
    if (IsIpString(host, address)) return Connect(address, port);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0) {
        DWORD code = rc == EAI_AGAIN ? WSATRY_AGAIN : rc == EAI_NONAME ? WSAHOST_NOT_FOUND : WSANO_DATA;
        CvSysError(code, "Cannot resolve host name '%s'.", host);
        return 0;
    }
    int connected = 0;
    for (addrinfo* entry = result; entry && !connected; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        connected = Connect(in->sin_addr.s_addr, port);
    }
    freeaddrinfo(result);
    return connected;
}

int TCPIPSession::Connect(DWORD ip, unsigned short port) {
    if (ip == 0) return 0;
    m_remoteAddress = sockaddr_in{};
    m_remoteAddress.sin_family = AF_INET;
    m_remoteAddress.sin_port = htons(port);
    m_remoteAddress.sin_addr.s_addr = ip;
    m_peerAddress = sockaddr_in{};

    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        TCP_LOG_ERRNO("TCPIPSession::Connect(): socket", errno);
        return 0;
    }
    auto fail = [s] {
        close(s);
        return 0;
    };
    int size = 8192;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        TCP_LOG_ERRNO("TCPIPSession::Connect(): setsockopt SO_RCVBUF", errno);
        return fail();
    }
    DWORD receiveSize = QueryBufferSize(s, SO_RCVBUF, "TCPIPSession::Connect(): getsockopt ");
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        TCP_LOG_ERRNO("TCPIPSession::Connect(): setsockopt SO_SNDBUF", errno);
        return fail();
    }
    DWORD sendSize = QueryBufferSize(s, SO_SNDBUF, "TCPIPSession::Connect(): getsockopt ");
    if (sendSize < 8192) TCP_LOG("TCPIPSession::Connect(): m_sock send buffer is < 8K");

    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<const sockaddr*>(&m_remoteAddress), sizeof m_remoteAddress);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        TCP_LOG_ERRNO("TCPIPSession::Connect(): connect ", errno);
        return fail();
    }
    SetNoDelay(s);

    MutexHolder hold(m_lock);
    if (!ThreadSession::PreStart()) {
        TCP_LOG("TCPIPSession::Connect(): ThreadSession::PreStart() ");
        return fail();
    }
    if (!ThreadSession::Start()) {
        TCP_LOG("TCPIPSession::Connect(): ThreadSession::Start() ");
        return fail();
    }
    m_receiveBufferSize = receiveSize;
    m_sendBufferSize = sendSize;
    m_socket = s;
    m_ioThread = GetCurrentThreadId();
    return 1;
}

int TCPIPSession::Start() {
    {
        MutexHolder hold(m_lock);
        if (!ThreadSession::Start()) return 0;
        m_ioThread = GetCurrentThreadId();
    }
    ProcessProtocol();
    return 1;
}

void TCPIPSession::CloseSocketLocked() {
    if (m_socket == INVALID_SOCKET) return;
    if (m_ioThread != 0 && m_ioThread != GetCurrentThreadId()) return;
    if (close(m_socket) != 0) TCP_LOG_ERRNO("TCPIPSession::Stop() closesocket failed", errno);
    m_socket = INVALID_SOCKET;
}

void TCPIPSession::Stop() {
    MutexHolder hold(m_lock);
    ThreadSession::Stop();
    if (m_socket != INVALID_SOCKET) {
        // Wakes a poll or recv of the I/O thread; closing alone would not.
        shutdown(m_socket, SHUT_RDWR);
        CloseSocketLocked();
    }
    m_peerAddress = sockaddr_in{};
}

int TCPIPSession::ProcessProtocol() {
    PooledBuffer buffer(TheCVCOMMONBufPool);
    if (!buffer.get()) {
        TCP_LOG("TCPIPSession::Start(), cannot allocate buffer");
        return 0;
    }
    const DWORD size = static_cast<DWORD>(TheCVCOMMONBufPool.GetBufSiz());
    for (;;) {
        DWORD received = 0;
        if (!receive(buffer.get(), size, received, kInfiniteWait, 0)) break;
        if (received) dispatch(buffer.get(), received);
    }
    return 1;
}

int TCPIPSession::dispatch(char* data, DWORD length) { return send(data, static_cast<int>(length), 1); }

int TCPIPSession::SessionOK(ssize_t result, int error) {
    MutexHolder hold(m_lock);
    if (m_state != StateRunning) return 0;
    if (result > 0) return 1;
    if (result == 0) {
        m_state = StateStopping;
        return 0;
    }
    if (WouldBlock(error)) return 1;
    std::string text = CvFormat("TCPIPSession::SessionOk(), WSAGetLastError() == %x\n", WSAErrorFromErrno(error));
    TCP_LOG(text.c_str());
    Stop();
    return 0;
}

int TCPIPSession::receive(char* buffer, DWORD length, DWORD& received, DWORD timeoutMs, int quietTimeout) {
    received = 0;
    const bool limited = timeoutMs != kInfiniteWait;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    for (;;) {
        SOCKET s;
        {
            MutexHolder hold(m_lock);
            if (m_state != StateRunning || m_socket == INVALID_SOCKET) return 0;
            s = m_socket;
        }
        pollfd entry{s, POLLIN, 0};
        int ready = poll(&entry, 1, RemainingMilliseconds(limited, deadline));
        int err = errno;
        {
            MutexHolder hold(m_lock);
            if (m_state != StateRunning) return 1;
            if (ready == 0) {
                if (quietTimeout) return 1;
                TCP_LOG("TTCPIPSession::receive() r timeout\n");
                Stop();
                return 0;
            }
            if (ready < 0) {
                if (err == EINTR) continue;
                TCP_LOG_ERRNO("TTCPIPSession::receive(): select", err);
                Stop();
                return 0;
            }
        }
        if (!ReceiveOnce(s, buffer, length, received)) return 0;
        if (received) return 1;
    }
}

int TCPIPSession::ReceiveReady(char* buffer, DWORD length, DWORD& received) {
    received = 0;
    SOCKET s;
    {
        MutexHolder hold(m_lock);
        if (m_state != StateRunning || m_socket == INVALID_SOCKET) return 0;
        s = m_socket;
    }
    return ReceiveOnce(s, buffer, length, received);
}

int TCPIPSession::ReceiveOnce(SOCKET socket, char* buffer, DWORD length, DWORD& received) {
    received = 0;
    ssize_t got = recv(socket, buffer, length, MSG_DONTWAIT);
    if (!SessionOK(got, errno)) return 0;
    if (got > 0) received = static_cast<DWORD>(got);
    return 1;
}

int TCPIPSession::send(const char* data, int length, int waitWritable) {
    if (length < 1) return IsRunning() ? 1 : 0;
    iovec piece{const_cast<char*>(data), static_cast<size_t>(length)};
    return send(&piece, 1, waitWritable);
}

// Each call tries the socket first and waits for room only when it is full,
// so a socket with room costs one system call per send buffer's worth.
int TCPIPSession::send(const iovec* pieces, int count, int waitWritable) {
    if (!IsRunning()) return 0;
    if (count < 0 || count > kMaxSendPieces) {
        TCP_LOG("TCPIPSession::send(): more pieces than one call takes");
        return 0;
    }
    iovec rest[kMaxSendPieces];
    int remaining = 0;
    for (int i = 0; i < count; ++i)
        if (pieces[i].iov_len > 0) rest[remaining++] = pieces[i];
    int first = 0;
    while (first < remaining) {
        SOCKET s;
        {
            MutexHolder hold(m_lock);
            if (m_state != StateRunning || m_socket == INVALID_SOCKET) return 0;
            s = m_socket;
        }
        iovec batch[kMaxSendPieces];
        int batchCount = 0;
        size_t room = m_sendBufferSize;
        for (int i = first; i < remaining && room > 0; ++i) {
            size_t take = rest[i].iov_len < room ? rest[i].iov_len : room;
            batch[batchCount++] = iovec{rest[i].iov_base, take};
            room -= take;
        }
        msghdr message{};
        message.msg_iov = batch;
        message.msg_iovlen = static_cast<size_t>(batchCount);
        ssize_t sent = ::sendmsg(s, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            int err = errno;
            if (!WouldBlock(err)) {
                TCP_LOG_ERRNO("TCPIPSession::send(): send", err);
                Stop();
                return 0;
            }
            // A packet that is not sent is lost to the peer: wait for room,
            // without a limit when asked to, else not for ever.
            if (!WaitForRoom(s, waitWritable ? -1 : static_cast<int>(kUnwaitedSendMilliseconds))) return 0;
            continue;
        }
        size_t done = static_cast<size_t>(sent);
        while (first < remaining && done >= rest[first].iov_len) done -= rest[first++].iov_len;
        if (first < remaining) {
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
            rest[first].iov_len -= done;
        }
    }
    return 1;
}

int TCPIPSession::WaitForRoom(SOCKET socket, int timeoutMs) {
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    int err = errno;
    MutexHolder hold(m_lock);
    if (m_state != StateRunning) return 0;
    if (ready == 0) {
        TCP_LOG("TCPIPSession::send() timeout\n");
        Stop();
        return 0;
    }
    if (ready < 0) {
        TCP_LOG_ERRNO("TCPIPSession::send(): select", err);
        Stop();
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- TCPIPSrv

TCPIPSrv::TCPIPSrv(unsigned short port, DWORD ipAddress, SessionFactory factory)
    : ThreadSessionManager(factory),
      m_port(port),
      m_ipAddress(ipAddress),
      m_listenSocketCount(0),
      m_listenerStarted(false),
      m_listenerEnded(true) {
    for (SOCKET& s : m_listenSockets) s = INVALID_SOCKET;
}

TCPIPSrv::~TCPIPSrv() {
    int initialized;
    {
        MutexHolder hold(m_lock);
        initialized = m_initialized;
    }
    if (initialized || m_listenSocketCount) TCPIPSrv::Shutdown(1);
    // A listener that Shutdown did not see end is still in a connection's
    // setup; it uses this object until that setup ends.
    if (m_listenerThread.joinable()) m_listenerThread.join();
}

int TCPIPSrv::CreateSocket(DWORD ip, unsigned short& port, SOCKET& socket) {
    socket = INVALID_SOCKET;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        TCP_LOG_ERRNO("socket", errno);
        return 0;
    }
    auto fail = [s] {
        close(s);
        return 0;
    };
    // A restarted server gets its port back while connections of its
    // previous run are still in TIME_WAIT.
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        TCP_LOG_ERRNO("CreateSocket: setsockopt SO_REUSEADDR", errno);
        return fail();
    }
    int size = static_cast<int>(kSocketBufferSize);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        TCP_LOG_ERRNO("CreateSocket: setsockopt SO_SNDBUF", errno);
        return fail();
    }
    int reported = 0;
    socklen_t length = sizeof reported;
    if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &reported, &length) != 0) {
        TCP_LOG_ERRNO("CreateSocket: getsockopt ", errno);
        return fail();
    }
    if (reported < size) TCP_LOG("CreateSocket: sock send buffer is < 8K");
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        TCP_LOG_ERRNO("CreateSocket: setsockopt SO_RCVBUF", errno);
        return fail();
    }
    length = sizeof reported;
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &reported, &length) != 0) {
        TCP_LOG_ERRNO("CreateSocket: getsockopt ", errno);
        return fail();
    }
    if (reported < size) TCP_LOG("CreateSocket: sock rcv buffer is < 8K");

    const unsigned configured = port;
    const unsigned attempts = configured == 0 ? 1 : kFurtherPorts + 1;
    bool bound = false;
    for (unsigned i = 0; i < attempts && configured + i <= 65535; ++i) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(configured + i));
        address.sin_addr.s_addr = ip;
        if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            bound = true;
            port = static_cast<unsigned short>(configured + i);
            break;
        }
        int err = errno;
        if (err != EADDRINUSE) {
            TCP_LOG_ERRNO("bind", err);
            return fail();
        }
    }
    if (!bound) return fail();
    if (configured == 0) {
        sockaddr_in address{};
        socklen_t addressLength = sizeof address;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
            TCP_LOG_ERRNO("getsockname", errno);
            return fail();
        }
        port = ntohs(address.sin_port);
    } else if (port != configured) {
        CvWarning("TCP port %u is in use by another program; listening on port %u instead.\n", configured,
                  static_cast<unsigned>(port));
    }

    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        TCP_LOG_ERRNO("ioctlsocket ", errno);
        return fail();
    }
    socket = s;
    return 1;
}

int TCPIPSrv::CreateListenSockets() {
    DWORD ip;
    unsigned short port;
    {
        MutexHolder hold(m_lock);
        ip = m_ipAddress;
        port = m_port;
    }
    SOCKET s;
    if (!CreateSocket(ip, port, s)) return 0;
    MutexHolder hold(m_lock);
    m_port = port;
    m_listenSockets[0] = s;
    m_listenSocketCount = 1;
    return 1;
}

int TCPIPSrv::Initialize() {
    // After a Shutdown that gave up waiting for the listener: it ends once
    // its connection's setup does, since the server is not running.
    if (m_listenerThread.joinable()) {
        int running;
        {
            MutexHolder hold(m_lock);
            running = m_running;
        }
        if (!running) m_listenerThread.join();
    }
    if (!CreateListenSockets()) {
        TCP_LOG("TCPIPSrv::Initialize(), CreateListenSockets FAILED");
        return 0;
    }
    if (listen(m_listenSockets[0], INT_MAX) != 0) {
        TCP_LOG_ERRNO("listen", errno);
        ShutdownListener(1);
        return 0;
    }
    if (!ThreadSessionManager::Initialize()) {
        TCP_LOG("TCPIPSrv::Initialize(), ThreadSessionManager::Initialize() FAILED");
        ShutdownListener(1);
        return 0;
    }
    if (!StartListener()) {
        TCP_LOG("TCPIPSrv::Initialize(), StartListener FAILED");
        ThreadSessionManager::Shutdown(1);
        ShutdownListener(1);
        return 0;
    }
    return 1;
}

int TCPIPSrv::StartListener() {
    m_listenerStarted.Reset();
    m_listenerEnded.Reset();
    if (m_listenerThread.joinable()) m_listenerThread.detach();
    try {
        m_listenerThread = std::thread(&TCPIPSrv::ListenServer, this);
    } catch (const std::system_error& e) {
        logger.Log(LogError, "_beginthreadex, StartListener", Win32ErrorFromErrno(e.code().value()), __FILE__,
                   __LINE__);
        m_listenerEnded.Set();
        return 0;
    }
    if (!m_listenerStarted.Wait(kListenerStartMilliseconds)) {
        TCP_LOG("Timeout expired while waiting for Listener to start.\n");
        return 0;
    }
    return 1;
}

void TCPIPSrv::ListenServer() {
    StructuredExceptionTranslator translator;
    try {
        Listen();
    } catch (const CvWin32Exception& e) {
        CvError("Unhandled Win32 Exception in TCPIPSrv::ListenServer()\n\n%s\n", e.GetMessage());
    } catch (const CvException& e) {
        CvError("In TCPIPSrv::ListenServer():\n%hs", e.GetMessage());
    } catch (...) {
        TCP_LOG("Unhandled Exception in TCPIPSrv::ListenServer()\n");
    }
    m_listenerEnded.Set();
}

void TCPIPSrv::Listen() {
    pollfd entries[kMaxListenSockets];
    nfds_t count = 0;
    for (int i = 0; i < m_listenSocketCount; ++i) {
        bool seen = false;
        for (nfds_t j = 0; j < count; ++j) seen = seen || entries[j].fd == m_listenSockets[i];
        if (!seen && m_listenSockets[i] != INVALID_SOCKET) entries[count++] = pollfd{m_listenSockets[i], POLLIN, 0};
    }
    {
        MutexHolder hold(m_lock);
        if (!m_running) return;
    }
    m_listenerStarted.Set();

    for (;;) {
        // Also before each wait: a Shutdown that gave up waiting for this
        // thread, busy with a connection's setup, may have closed the
        // listening sockets meanwhile.
        {
            MutexHolder hold(m_lock);
            if (!m_running) break;
        }
        for (nfds_t j = 0; j < count; ++j) entries[j].revents = 0;
        int ready = poll(entries, count, -1);
        int err = errno;
        {
            MutexHolder hold(m_lock);
            if (!m_running) break;
            if (ready < 0) {
                if (err == EINTR) continue;
                TCP_LOG_ERRNO("Listener: select", err);
                break;
            }
            if (ready == 0) {
                TCP_LOG_ERRNO("Listener: select, unexpected timeout on select", err);
                break;
            }
        }
        bool broken = false;
        for (nfds_t j = 0; j < count; ++j) {
            if (entries[j].revents & (POLLERR | POLLHUP | POLLNVAL)) broken = true;
            else if (entries[j].revents & POLLIN) AcceptConnection(entries[j].fd);
        }
        if (broken) {
            TCP_LOG("Listener: select, listening socket closed");
            break;
        }
    }
}

void TCPIPSrv::AcceptConnection(SOCKET listenSocket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    SOCKET s = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
        int err = errno;
        if (WouldBlock(err) || err == ECONNABORTED) return;
        TCP_LOG_ERRNO("accept", err);
        // Out of descriptors: give the sessions a moment to end instead of
        // spinning on the ready socket.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    // The session is prepared without the manager lock, which is only taken
    // to start it: a slow InitSession of a derived server holds up no other
    // operation of the manager. A Shutdown or StopSession meanwhile leaves
    // the session to this thread, which then destroys it.
    ThreadSessionDescriptor* record = AllocateSessionForSetup();
    if (!record) {
        TCP_LOG("Listen(), AllocateSession() FAILED");
        close(s);
        return;
    }
    void* handle = record->m_handle;
    TCPIPSession* session = dynamic_cast<TCPIPSession*>(record->m_session);
    bool initialized = session && InitSession(session, s, peer);
    if (!initialized) TCP_LOG("InitSession(), FAILED");
    // A session that holds the socket closes it when it is destroyed.
    bool taken = session && session->GetSocket() == s;

    MutexHolder hold(m_lock);
    if (!EndSessionSetup(record)) {
        if (!taken) close(s);
        return;
    }
    if (!initialized) {
        // Not started: this destroys the session.
        StopSession(handle, 1);
        if (!taken) close(s);
        return;
    }
    if (!StartSession(handle, 0)) {
        TCP_LOG("Listen(), StartSession() FAILED");
        StopSession(handle, 1);
    }
}

int TCPIPSrv::InitSession(TCPIPSession* session, const SOCKET& socket, const sockaddr_in& peer) {
    session->Initialize(socket, peer);
    return 1;
}

int TCPIPSrv::ShutdownListener(int wait) {
    for (int i = 0; i < m_listenSocketCount; ++i)
        if (m_listenSockets[i] != INVALID_SOCKET) shutdown(m_listenSockets[i], SHUT_RDWR);
    int result = 1;
    if (m_listenerThread.joinable()) {
        if (wait && !m_listenerEnded.Wait(kListenerStopMilliseconds)) {
            // Left joinable: the destructor and the next Initialize wait
            // for it.
            TCP_LOG("Timeout expired while waiting for TCPSession to connect.\n");
            result = 0;
        } else if (wait) {
            m_listenerThread.join();
        } else {
            m_listenerThread.detach();
        }
    }
    for (int i = 0; i < m_listenSocketCount; ++i) {
        if (m_listenSockets[i] == INVALID_SOCKET) continue;
        if (close(m_listenSockets[i]) != 0) TCP_LOG_ERRNO("ShutdownListener: closesocket", errno);
        m_listenSockets[i] = INVALID_SOCKET;
    }
    m_listenSocketCount = 0;
    return result;
}

int TCPIPSrv::Shutdown(int wait) {
    StructuredExceptionTranslator translator;
    try {
        if (!ThreadSessionManager::Shutdown(wait)) TCP_LOG("ThreadSessionManager::Shutdown() failed\n");
        if (!ShutdownListener(wait)) TCP_LOG("TCPIPSrv::ShutdownListener() failed\n");
        return 1;
    } catch (const CvWin32Exception& e) {
        CvError("Unhandled Win32 Exception in TCPIPSrv::Shutdown()\n\n%s\n", e.GetMessage());
    } catch (const CvException& e) {
        CvError("In TCPIPSrv::Shutdown():\n%hs", e.GetMessage());
    } catch (...) {
        TCP_LOG("Unhandled Exception in TCPIPSrv::Shutdown()\n");
    }
    return 0;
}

int TCPIPSrv::getAddress(DWORD* ip, unsigned short* port) {
    MutexHolder hold(m_lock);
    if (ip) *ip = m_ipAddress;
    if (port) *port = m_port;
    return 1;
}

int TCPIPSrv::setAddress(DWORD ip, unsigned short port) {
    int running;
    {
        MutexHolder hold(m_lock);
        if (!m_initialized) {
            CvError("TCPIPSrv::setPort(): Object not initialized.");
            return 0;
        }
    }
    CvDebug("Entering setPort() critical section");
    {
        MutexHolder hold(m_lock);
        if (ip == m_ipAddress && port == m_port) return 1;
        running = m_running;
    }
    // Not under the lock: the restart waits for session threads, which take
    // it when they end.
    if (running && !Shutdown(1)) {
        CvError("TCPIPSrv::setPort(): Shutdown() failed.");
        return 0;
    }
    {
        MutexHolder hold(m_lock);
        m_ipAddress = ip;
        m_port = port;
    }
    if (!Initialize()) {
        CvError("TCPIPSrv::setPort(): Initialize() failed.");
        return 0;
    }
    return 1;
}

// ----------------------------------------------------- dotted addresses

int NoAlpha(const char* text) {
    if (!text) return 1;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p >= 0x80) return 0;
        if (std::isalpha(*p)) return 0;
    }
    return 1;
}

void PeerAllowList::Set(const std::vector<DWORD>& addresses) {
    MutexHolder hold(m_lock);
    m_addresses = addresses;
}

bool PeerAllowList::Allows(DWORD address) {
    MutexHolder hold(m_lock);
    if (m_addresses.empty()) return m_whenEmpty == WhenEmpty::AllowAll || IsLoopbackAddress(address);
    for (DWORD allowed : m_addresses)
        if (allowed == address) return true;
    return false;
}

int IsLoopbackAddress(DWORD address) { return (ntohl(address) >> 24) == 127; }

int IsIpString(const char* text, DWORD& address) {
    address = 0;
    if (!text || std::strlen(text) > 15) return 0;
    const char* dots[3];
    const char* from = text;
    for (const char*& dot : dots) {
        dot = std::strchr(from, '.');
        if (!dot) return 0;
        from = dot + 1;
    }
    const char* starts[4] = {text, dots[0] + 1, dots[1] + 1, dots[2] + 1};
    const char* ends[4] = {dots[0], dots[1], dots[2], text + std::strlen(text)};
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) {
        size_t length = static_cast<size_t>(ends[i] - starts[i]);
        if (length > 3) return 0;
        char part[4] = {};
        std::memcpy(part, starts[i], length);
        if (!NoAlpha(part)) return 0;
        int value = length ? std::atoi(part) : 0;
        // A part above 255 is no address byte; keeping its low bits would
        // connect somewhere else.
        if (value < 0 || value > 255) return 0;
        bytes[i] = static_cast<unsigned char>(value);
    }
    DWORD result;
    std::memcpy(&result, bytes, sizeof result);
    address = result;
    return 1;
}
