/*
 * Runs one TCP connection at a time, either opened by Connect or taken over by Start, which echoes
 * what arrives. Both end an earlier connection through Stop and set S_RUNNING, the state that
 * Receive and Send require. These two copy the descriptor under m_lock but wait with the lock
 * released, so another thread can call Stop meanwhile; after poll they look at the state again. A
 * time-out, a closed peer or a socket error ends the session, and a new Connect or Start is
 * needed.
 */
#include "log/TCPSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Logger.h"
#include "log/SorbexPools.h"
#include "Win32Error.h"

namespace {

// The caller passes its own __LINE__, since here it would name this helper; errno goes to the log
// as a Win32 code.
void LogSocketError(const char* text, int err, int line) {
    logger.Log(LogError, text, Win32ErrorFromErrno(err), __FILE__, line);
}

void LogState(const char* text) { logger.Log(LogInformation, text); }

}  // namespace

bool TCPSession::IsRunning() const {
    MutexHolder hold(m_lock);
    return m_state == S_RUNNING;
}

int TCPSession::GetSocket() const {
    MutexHolder hold(m_lock);
    return m_socket;
}

// A failure here is logged and Connect goes on. The size is read back because the system may grant
// another one: Linux doubles the request, so 8192 commonly reads back as 16384.
int TCPSession::SetBufferSize(int option, const char* setText, const char* smallText) {
    int size = kSocketBufferSize;
    if (setsockopt(m_socket, SOL_SOCKET, option, &size, sizeof size) != 0) LogSocketError(setText, errno, __LINE__);
    int got = 0;
    socklen_t length = sizeof got;
    if (getsockopt(m_socket, SOL_SOCKET, option, &got, &length) != 0) {
        LogSocketError("TCPSession::Connect: getsockopt ", errno, __LINE__);
        return kSocketBufferSize;
    }
    if (got < kSocketBufferSize) logger.Log(LogError, smallText, __FILE__, __LINE__);
    return got;
}

int TCPSession::Connect(uint32_t address, uint16_t port) {
    if (address == 0) return 0;
    Stop();
    {
        MutexHolder hold(m_lock);
        // Stop leaves S_STOPPING after a running session. S_IDLE makes a later Stop close a socket
        // whose connect never finished.
        m_state = S_IDLE;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogSocketError("TCPSession::Connect: socket ", errno, __LINE__);
        return 0;
    }
    {
        MutexHolder hold(m_lock);
        m_socket = fd;
    }
    m_receiveSize = SetBufferSize(SO_RCVBUF, "TCPSession::Connect: setsockopt SO_RCVBUF",
                                  "TCPSession::Connect: m_sock rcv buffer is < 8K");
    m_sendSize = SetBufferSize(SO_SNDBUF, "TCPSession::Connect: setsockopt SO_SNDBUF",
                               "TCPSession::Connect: m_sock send buffer is < 8K");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // Already in network order, so unlike the port it is not converted.
    peer.sin_addr.s_addr = address;
    int rc;
    do rc = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    while (rc != 0 && errno == EINTR);
    MutexHolder hold(m_lock);
    if (rc != 0) {
        LogSocketError("TCPSession::Connect: connect ", errno, __LINE__);
        close(fd);
        m_socket = -1;
        return 0;
    }
    m_address = address;
    m_port = port;
    m_state = S_RUNNING;
    return 1;
}

// size must be above 0, since a recv of 0 bytes returns 0 and would be taken for a peer that
// closed. A retry after a signal or a false wake-up waits the full timeoutMs again.
int TCPSession::Receive(void* buffer, int size, int* length, int timeoutMs) {
    *length = 0;
    for (;;) {
        int fd;
        {
            MutexHolder hold(m_lock);
            if (m_state != S_RUNNING) {
                LogState("TCPSession r != S_RUNNING, before select\n");
                return 0;
            }
            fd = m_socket;
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        {
            MutexHolder hold(m_lock);
            // Stop may have run during the wait and closed fd; the poll result then no longer
            // counts.
            if (m_state != S_RUNNING) {
                LogState("TCPSession r != S_RUNNING\n");
                return 0;
            }
        }
        if (n == 0) {
            LogState("TCPSession r timeout\n");
            Stop();
            return 0;
        }
        if (n < 0) {
            LogState("TCPSession r Socket error on listen\n");
            LogSocketError("TCPSession Rcv: select", errno, __LINE__);
            Stop();
            return 0;
        }
        ssize_t got = recv(fd, buffer, static_cast<size_t>(size), 0);
        if (got > 0) {
            *length = static_cast<int>(got);
            return 1;
        }
        if (got == 0) {
            MutexHolder hold(m_lock);
            m_state = S_STOPPING;
            close(m_socket);
            m_socket = -1;
            LogState("TCPSession r SessionOK failed\n");
            return 0;
        }
        // poll can report data that recv then does not find; the loop waits again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        LogSocketError("Session SessionOk", errno, __LINE__);
        Stop();
        LogState("TCPSession r SessionOK failed\n");
        return 0;
    }
}

int TCPSession::Send(const void* bytes, int length, bool waitWritable) {
    int fd;
    {
        MutexHolder hold(m_lock);
        if (m_state != S_RUNNING) {
            LogState("TCPSession s != S_RUNNING before loop\n");
            return 0;
        }
        fd = m_socket;
    }
    if (length <= 0) return 1;
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    int left = length;
    while (left > 0) {
        if (waitWritable) {
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, -1);
            if (n < 0 && errno == EINTR) continue;
            if (!IsRunning()) {
                LogState("TCPSession s != S_RUNNING\n");
                return 0;
            }
            if (n <= 0) {
                LogState("TCPSession s SOCKET_ERROR\n");
                LogSocketError("Session Sendbytes: select", errno, __LINE__);
                Stop();
                return 0;
            }
        }
        // With m_sendSize 8192, 20000 bytes go as 8192, 8192 and 3616 if each send takes its whole
        // chunk; a shorter send just moves at and left by what was taken.
        const int chunk = m_sendSize > 0 && left > m_sendSize ? m_sendSize : left;
        // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE, which
        // by default ends the process.
        ssize_t sent = send(fd, at, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            LogState("TCPSession s != WSAEWOULDBLOCK\n");
            LogSocketError("Session Sendbytes: send", errno, __LINE__);
            Stop();
            return 0;
        }
        at += sent;
        left -= static_cast<int>(sent);
    }
    return 1;
}

int TCPSession::ReadBufferSize(int option) const {
    int got = 0;
    socklen_t length = sizeof got;
    if (getsockopt(m_socket, SOL_SOCKET, option, &got, &length) != 0) return kSocketBufferSize;
    return got;
}

// Blocks the calling thread until the echo ends. An invalid socket returns before Stop, so a
// current connection stays open.
int TCPSession::Start(int socket, const sockaddr_in& peer) {
    if (socket < 0) return 0;
    Stop();
    {
        MutexHolder hold(m_lock);
        m_socket = socket;
        m_address = peer.sin_addr.s_addr;
        m_port = ntohs(peer.sin_port);
        // ReadBufferSize asks m_socket, so the descriptor must be stored first.
        m_receiveSize = ReadBufferSize(SO_RCVBUF);
        m_sendSize = ReadBufferSize(SO_SNDBUF);
        m_state = S_RUNNING;
    }
    void* buffer = TheBufPool.getBuf();
    if (buffer == nullptr) {
        logger.Log(LogError, "TCPSession::Start, cannot allocate buffer", __FILE__, __LINE__);
        Stop();
        return 0;
    }
    int length = 0;
    // The bytes of one Receive are sent whole before the next one, so a single pool buffer is
    // enough.
    while (Receive(buffer, TheBufPool.GetBufSiz(), &length, -1) && Send(buffer, length, true)) {
    }
    TheBufPool.freeBuf(buffer);
    Stop();
    return 1;
}

// Later calls, the destructor's included, find S_STOPPING and return, so the descriptor is not
// closed twice.
void TCPSession::Stop() {
    MutexHolder hold(m_lock);
    if (m_state != S_RUNNING) {
        // A socket of a connect that failed half-way goes too.
        if (m_state == S_IDLE && m_socket >= 0) {
            close(m_socket);
            m_socket = -1;
        }
        return;
    }
    m_state = S_STOPPING;
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
    m_address = 0;
    m_port = 0;
}
