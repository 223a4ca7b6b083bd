/*
 * Listens on TCP for log clients and runs one session per accepted connection, with a thread of
 * its own. Start opens the listening sockets, and OpenSession then hands in one prepared session
 * and starts a listener thread that waits a limited time for its client. The accepted socket and
 * the session pass to SessionManager, whose thread serves them and takes the session off the list
 * at the end. m_listenerLock is held for a whole listening window and is taken before m_stateLock,
 * which guards the state, sockets and awaited session for short moments. Setting m_stop ends a
 * window early, so whoever needs the listener lock soon sets it first.
 */
#include "TCPServer.h"

#include <netinet/tcp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "CvException.h"
#include "Logger.h"
#include "Win32Error.h"

namespace ServerComponents {

namespace P = LogServerProtocol;

namespace {

constexpr int kBufferSize = 8192;
// Tries after the first, so at most 501 ports are bound in turn.
constexpr int kPortTries = 500;
constexpr int kSessionSendBuffer = 4 * 65536;

// Takes the address in network byte order, as sockaddr_in holds it.
std::string Dotted(DWORD address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Owns one session and runs it from queueing to destruction. The session manager keeps just a raw
// pointer, valid while the session is on its list.
class TCPSessionThread : public Win32::AbstractThread {
public:
    TCPSessionThread(SessionManager& manager, std::unique_ptr<CTCPLogServer> session, int socket,
                     const sockaddr_in& peer)
        : m_manager(manager), m_session(std::move(session)), m_socket(socket), m_peer(peer) {
        Create();
    }
    // Joined here because the members that Run uses are destroyed right after this body.
    ~TCPSessionThread() override { Join(-1); }

protected:
    void Run() override {
        CvDebug("TCPSessionThread::Run(): New thread #%lu started.", GetThreadId());
        if (!m_manager.QueueSession(m_session.get())) {
            // The session has not been given the socket yet, so its destructor would not close it.
            close(m_socket);
            return;
        }
        // Exceptions stop here so that the session still leaves the manager's list below;
        // otherwise SessionManager::Shutdown would go on finding it there.
        try {
            m_session->Start(m_socket, m_peer);
        } catch (const CvException& e) {
            CvError("Application exception in Session Thread: %s", e.GetMessage());
        } catch (const std::exception&) {
            CvError("Application exception in Session Thread");
        }
        // Off the list before it is destroyed: SessionManager::Shutdown calls TerminateSession
        // through the listed pointers. Destroying it here also closes the connection now, not when
        // the thread object goes.
        m_manager.DequeueSession(m_session.get());
        m_session.reset();
        CvDebug("TCPSessionThread::Run(): TCP session thread #%lu exiting.", GetThreadId());
    }

private:
    SessionManager& m_manager;
    std::unique_ptr<CTCPLogServer> m_session;
    int m_socket;
    sockaddr_in m_peer;
};

}  // namespace

// Waits for the client of one attach. A peer of 0 lets any address connect.
class TCPServerListenThread : public Win32::AbstractThread {
public:
    TCPServerListenThread(TCPServer& server, DWORD peer) : m_server(server), m_peer(peer) { Create(); }
    ~TCPServerListenThread() override { Join(-1); }

protected:
    void Run() override {
        CvDebug("TCPServer::ListenServer(): New thread #%lu started.", GetThreadId());
        try {
            // Held through the whole wait, so Start, Shutdown and ChangeAddress cannot close or
            // replace the sockets being polled.
            MutexHolder hold(m_server.m_listenerLock);
            m_server.Listen(m_peer);
        } catch (const CvException& e) {
            CvError("Exception in TCPServer::Listen():  %s\nListener will be terminated.\n", e.GetMessage());
            // The listener lock is already released here. Without this the server would stay in
            // kListening and refuse further attaches.
            m_server.LeaveListenMode();
        }
        CvDebug("TCPServer::ListenServer(): Thread #%lu exiting.", GetThreadId());
    }

private:
    TCPServer& m_server;
    DWORD m_peer;
};

TCPSession::~TCPSession() {
    if (m_socket >= 0) close(m_socket);
}

// Takes over the socket in every case: a session that is no longer idle closes it at once, an idle
// one keeps it until its destructor.
void TCPSession::Initialize(int socket, const sockaddr_in& peer) {
    MutexHolder hold(m_lock);
    if (m_state != kIdle) {
        close(socket);
        return;
    }
    m_socket = socket;
    m_peer = peer;
    m_state = kRunning;
    // A reply goes out whole at once: the client waits for it before its
    // next request, so nothing would come to fill a held-back segment.
    int room = kSessionSendBuffer;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        CvSysError(Win32ErrorFromErrno(errno), "TCPSession: setsockopt TCP_NODELAY");
}

// Fills the buffer across as many receives as the stream needs. False means the session is to end,
// and some bytes may already have been stored.
bool TCPSession::ReceiveExactly(uint8_t* out, size_t length, Win32::Event& shutdown) {
    size_t have = 0;
    while (have < length) {
        {
            // The lock covers just the look at the state. Held during the wait below, it would
            // keep TerminateSession from getting in to wake this thread.
            MutexHolder hold(m_lock);
            if (m_state != kRunning) {
                CvInfo("TCPSession r != S_RUNNING\n");
                return false;
            }
        }
        // The idle limit applies to one wait, so it starts again after any bytes arrive. The
        // result is -1 on timeout and 1 when the shutdown event is set.
        int which = Win32::WaitForEither(m_socket, shutdown.Descriptor(), LogServerTimeouts::idleMs, "TCPSession Rcv: select");
        if (which == -1) {
            CvWarning("TCP log session with %s: no request for %d ms; the session ends.",
                      Dotted(m_peer.sin_addr.s_addr).c_str(), LogServerTimeouts::idleMs.load());
            return false;
        }
        if (which == 1) return false;
        ssize_t n = recv(m_socket, out + have, length - have, 0);
        if (n > 0) {
            // A receive of 0 bytes means the client closed its side, or TerminateSession shut the
            // socket down. Interrupted or empty receives fall through all branches and wait again.
            have += static_cast<size_t>(n);
        } else if (n == 0) {
            MutexHolder hold(m_lock);
            m_state = kTerminating;
            CvDebug("TCPSession r SessionOK failed");
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            CvSysError(Win32ErrorFromErrno(errno), "Session SessionOk");
            TerminateSession(false);
            return false;
        }
    }
    return true;
}

bool TCPSession::SendBytes(const void* data, size_t length) {
    iovec part{const_cast<void*>(data), length};
    return SendBytes(&part, 1);
}

// Sends the parts in order as one stream. The entries of the array are changed on the way, so the
// caller cannot use it again.
bool TCPSession::SendBytes(iovec* parts, int count) {
    // With nothing but empty parts sendmsg would return 0, which no branch below handles, and the
    // loop would not end. Skipping them makes an empty send succeed at once.
    while (count > 0 && parts[0].iov_len == 0) {
        ++parts;
        --count;
    }
    while (count > 0) {
        {
            MutexHolder hold(m_lock);
            if (m_state != kRunning) {
                CvInfo("TCPSession s != S_RUNNING\n");
                return false;
            }
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error instead of a SIGPIPE that would
        // end the process.
        ssize_t n = sendmsg(m_socket, &message, MSG_NOSIGNAL);
        if (n > 0) {
            // Past the parts sent whole, into the one sent in part.
            size_t sent = static_cast<size_t>(n);
            // For parts of 8 and 100 bytes with 50 sent, the first is dropped, 42 remain, and the
            // second goes on at offset 42 with 58 bytes left. An empty part behind a finished one
            // is dropped too, as 0 >= 0.
            while (count > 0 && sent >= parts[0].iov_len) {
                sent -= parts[0].iov_len;
                ++parts;
                --count;
            }
            if (count > 0) {
                parts[0].iov_base = static_cast<uint8_t*>(parts[0].iov_base) + sent;
                parts[0].iov_len -= sent;
            }
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{m_socket, POLLOUT, 0};
            // Limited to a second so that the loop gets back to the state check even when the
            // client reads nothing.
            poll(&out, 1, 1000);
        } else if (n < 0 && errno != EINTR) {
            CvSysError(Win32ErrorFromErrno(errno), "Session Sendbytes: send");
            TerminateSession(false);
            return false;
        }
    }
    return true;
}

// Shuts the connection down but leaves the descriptor open: closed here, its number could be given
// to another file while the session's thread still uses it. A repeated call finds the state
// changed and does nothing.
void TCPSession::TerminateSession(bool) {
    MutexHolder hold(m_lock);
    if (m_state != kRunning) return;
    m_state = kTerminating;
    // Wakes the session's thread; its own end closes the socket.
    if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
}

// Runs on the session's thread, which goes on to remove the session once Serve returns.
void CTCPLogServer::Start(int socket, const sockaddr_in& peer) {
    Initialize(socket, peer);
    if (m_socket >= 0) Serve();
}

bool CTCPLogServer::ReadExactly(uint8_t* out, size_t length) { return ReceiveExactly(out, length, m_shutdown); }

bool CTCPLogServer::ReadCommand() {
    // A byte stream has no messages: a request is the next 32 bytes.
    if (!ReceiveExactly(m_buffer, P::kRequestSize, m_shutdown)) return false;
    // Set after a whole request has arrived; a failed read leaves the earlier count.
    m_bytesRead = P::kRequestSize;
    return true;
}

bool CTCPLogServer::WriteData(const void* data, size_t length) { return SendBytes(data, length); }

bool CTCPLogServer::WriteReply(const uint8_t* header, const void* data, size_t length) {
    // Header and data go to one sendmsg call. With TCP_NODELAY set, two separate sends could leave
    // as two small segments. The casts drop const because iovec has no const form; the bytes are
    // just read.
    iovec parts[2] = {{const_cast<uint8_t*>(header), P::kReplyHeaderSize}, {const_cast<void*>(data), length}};
    return SendBytes(parts, 2);
}

bool SessionManager::QueueSession(CTCPLogServer* session) {
    MutexHolder hold(m_lock);
    // Tested under the lock that Shutdown holds while it sets the flag and walks the list, so a
    // session is either listed by then and gets its call, or is refused here.
    if (m_shuttingDown) {
        CvError("SessionManger cannot queue session");
        return false;
    }
    m_sessions.push_back(session);
    return true;
}

void SessionManager::DequeueSession(CTCPLogServer* session) {
    MutexHolder hold(m_lock);
    m_sessions.remove(session);
}

// Takes over both the session and the socket and returns without waiting for the session to run
// its course.
void SessionManager::StartSession(std::unique_ptr<CTCPLogServer> session, int socket, const sockaddr_in& peer) {
    CvDebug("SessionManager::StartSession : Starting new thread for new session with %s.",
            Dotted(peer.sin_addr.s_addr).c_str());
    try {
        auto thread = std::make_unique<TCPSessionThread>(*this, std::move(session), socket, peer);
        thread->Resume();
        KeepSessionThread(std::move(thread));
    } catch (const CvException& e) {
        CvError("StartSession aborted: %s", e.GetMessage());
        // If the thread could not be created, nothing else would close the accepted socket.
        close(socket);
    }
}

void SessionManager::Shutdown(bool abandon) {
    {
        MutexHolder hold(m_lock);
        m_shuttingDown = true;
        for (CTCPLogServer* s : m_sessions) s->TerminateSession(false);
    }
    // The abandoning caller has told the sessions to end but does not wait for them to leave the
    // list.
    if (abandon) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    for (;;) {
        {
            // The lock is let go between looks because a finishing session needs it in
            // DequeueSession. The wait looks every 20 ms for about 4 seconds, then logs and gives
            // up.
            MutexHolder hold(m_lock);
            if (m_sessions.empty()) return;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CvError("SessionManager::Shutdown: timeout terminating sessions");
}

// Undoes the flag set by Shutdown; without it a server started again would refuse every session.
void SessionManager::Restart() {
    MutexHolder hold(m_lock);
    m_shuttingDown = false;
}

TCPServer::~TCPServer() { Shutdown(true); }

namespace {

// Sets a buffer size and reads it back.
void SetBufferSize(int s, int option, const char* setFailed, const char* tooSmall) {
    // A failure here is logged and the socket is used all the same. Linux reports back double the
    // size set, so 8192 normally reads as 16384 and passes the check.
    int size = kBufferSize;
    if (setsockopt(s, SOL_SOCKET, option, &size, sizeof size) != 0) {
        CvSysError(Win32ErrorFromErrno(errno), "%s", setFailed);
        return;
    }
    int got = 0;
    socklen_t length = sizeof got;
    if (getsockopt(s, SOL_SOCKET, option, &got, &length) != 0)
        CvSysError(Win32ErrorFromErrno(errno), "CreateSocket: getsockopt ");
    else if (got < kBufferSize)
        CvError("%s", tooSmall);
}

// The IPv4 addresses of this host's name, network order, without repeats.
bool HostAddresses(std::vector<DWORD>& out) {
    char name[256] = {};
    // One byte less than the array is offered, so the last one stays zero and ends the name even
    // if it is cut.
    if (gethostname(name, sizeof name - 1) != 0) {
        CvSysError(Win32ErrorFromErrno(errno), "gethostname");
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0 || !list) {
        CvError("gethostbyname %s", gai_strerror(rc));
        return false;
    }
    for (addrinfo* a = list; a; a = a->ai_next) {
        // The cast holds because the hints ask for AF_INET addresses alone.
        DWORD address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        // A repeated address would be bound twice to the same port; the second bind would fail and
        // take all the listening sockets with it.
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    freeaddrinfo(list);
    return !out.empty();
}

}  // namespace

// On success the socket and its address are appended together and m_port becomes the port really
// bound. On failure nothing is recorded and the new socket is closed.
bool TCPServer::CreateListenSocket(DWORD address, bool mayMovePort) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        CvSysError(Win32ErrorFromErrno(errno), "socket");
        return false;
    }
    SetBufferSize(s, SO_SNDBUF, "CreateSocket: setsockopt SO_SNDBUF", "CreateSocket: sock send buffer is < 8K");
    SetBufferSize(s, SO_RCVBUF, "CreateSocket: setsockopt SO_RCVBUF", "CreateSocket: sock rcv buffer is < 8K");
    DWORD port = m_port;
    for (int tries = 0;; ++tries) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        // Another port is tried just when this one is in use, the caller allows a move and tries
        // remain; any other error is final.
        if (errno != EADDRINUSE || !mayMovePort || tries == kPortTries) {
            CvSysError(Win32ErrorFromErrno(errno), "bind");
            close(s);
            return false;
        }
        // Past the top the search goes on at 49152, the start of the dynamic port range: from
        // 65534 it tries 65535, 49152, 49153.
        port = port == 65535 ? 49152 : port + 1;
    }
    // Non-blocking because FlushListenerBackLog accepts until nothing is left, and because in
    // Listen a client may vanish between poll and accept; either would otherwise hang in accept.
    if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
        CvSysError(Win32ErrorFromErrno(errno), "ioctlsocket ");
        close(s);
        return false;
    }
    if (listen(s, 1) != 0) {
        CvSysError(Win32ErrorFromErrno(errno), "listen");
        close(s);
        return false;
    }
    m_sockets.push_back(s);
    m_addresses.push_back(address);
    m_port = port;
    CvInfo("TCP server listening on %s, port %u", Dotted(address).c_str(), static_cast<unsigned>(m_port));
    return true;
}

bool TCPServer::CreateListenSockets() {
    std::vector<DWORD> addresses;
    // Address 0 stands for the addresses of this host's name, with one socket for each up to the
    // limit.
    if (m_address != 0)
        addresses.push_back(m_address);
    else if (!HostAddresses(addresses))
        return false;
    if (addresses.size() > kMaxListenSockets) addresses.resize(kMaxListenSockets);
    // The first socket finds the port; the others listen on the same one.
    for (size_t i = 0; i < addresses.size(); ++i) {
        // Clients are given one port for all addresses, so a port taken on a later address fails
        // the whole call and closes the sockets opened before it.
        if (!CreateListenSocket(addresses[i], i == 0)) {
            CloseListenSocket();
            return false;
        }
    }
    return true;
}

void TCPServer::CloseListenSocket() {
    for (int s : m_sockets) close(s);
    m_sockets.clear();
    m_addresses.clear();
}

// Accepts and closes the connections that already wait on the listening sockets. It stops at the
// first quiet moment or after five rounds, so steady newcomers cannot hold it up for ever.
bool TCPServer::FlushListenerBackLog() {
    std::vector<pollfd> fds;
    {
        MutexHolder hold(m_stateLock);
        for (int s : m_sockets) fds.push_back({s, POLLIN, 0});
    }
    for (int round = 0; round < 5 && !fds.empty(); ++round) {
        for (pollfd& p : fds) p.revents = 0;
        // 10 microseconds, as near as poll comes.
        timespec wait{0, 10000};
        // ppoll because poll counts its timeout in whole milliseconds.
        int n = ppoll(fds.data(), fds.size(), &wait, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            CvSysError(Win32ErrorFromErrno(errno), "FlushListenerBackLog: select");
            return false;
        }
        if (n == 0) break;
        for (const pollfd& p : fds) {
            if (!p.revents) continue;
            // One wake-up may stand for several waiting connections, so each ready socket is
            // drained until accept fails.
            for (;;) {
                sockaddr_in from{};
                socklen_t size = sizeof from;
                int stale = accept4(p.fd, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
                if (stale < 0) break;
                CvDebug("TCP log server: a connection from %s that came before the attach was closed.",
                        Dotted(from.sin_addr.s_addr).c_str());
                close(stale);
            }
        }
    }
    return true;
}

std::vector<DWORD> TCPServer::GetListenAddresses() {
    MutexHolder hold(m_stateLock);
    return m_addresses;
}

bool TCPServer::Start(DWORD address, DWORD port) {
    MutexHolder listener(m_listenerLock);
    MutexHolder hold(m_stateLock);
    // A server that is already started keeps its address and port, and the arguments are ignored.
    if (m_state != kStopped) return true;
    m_address = address;
    m_port = port ? port : P::kDefaultTcpPort;
    // Shutdown leaves the stop event set and the session manager refusing; unless both are reset,
    // the next listening window would end at once and no session could be queued.
    m_stop.Reset();
    m_sessions.Restart();
    if (!CreateListenSockets()) {
        CvError("CreateListenSockets");
        return false;
    }
    // Binding may have moved m_port upwards. The warning is for a port the caller named, not for a
    // moved default.
    if (port != 0 && port != m_port)
        CvWarning("Could not bind to port %u because the port is already in use.  Using port %u instead.",
                  static_cast<unsigned>(port), static_cast<unsigned>(m_port));
    m_state = kReady;
    return true;
}

bool TCPServer::Shutdown(bool abandon) {
    // Set before the listener lock is asked for: the listener holds that lock during its window,
    // and this call would otherwise wait until the window ran out.
    m_stop.Set();
    {
        // The listener gives up its wait at once and releases the lock.
        MutexHolder listener(m_listenerLock);
        MutexHolder hold(m_stateLock);
        if (m_state == kStopped) return true;
        m_state = kStopped;
        CloseListenSocket();
    }
    // Outside both locks, since waiting for the sessions can take seconds.
    m_sessions.Shutdown(abandon);
    return true;
}

// True means that the listener is ready for the client, not that a client has connected. The
// session is owned by the server from here on and is dropped if nobody comes.
bool TCPServer::OpenSession(std::unique_ptr<CTCPLogServer> session, DWORD peer) {
    CvDebug("TCPServer::OpenSession() - entering");
    if (!session) {
        CvDebug("TCPServer::OpenSession() sp == NULL");
        return false;
    }
    std::shared_ptr<Win32::Event> ready;
    {
        MutexHolder hold(m_stateLock);
        if (m_state != kReady) {
            CvError("TCPServer cannot enter listen state");
            return false;
        }
        // Claims the server for this attach; a second one is refused until LeaveListenMode sets
        // kReady again.
        m_state = kListening;
        m_awaited = std::move(session);
        m_ready = std::make_shared<Win32::Event>();
        // A reference of its own, because a quick client can make the listener run
        // LeaveListenMode, which drops m_ready, before this thread has woken.
        ready = m_ready;
    }
    try {
        auto thread = std::make_unique<TCPServerListenThread>(*this, peer);
        thread->Resume();
        KeepSessionThread(std::move(thread));
    } catch (const CvException& e) {
        CvError("Starting thread, TCPServer Listener: %s", e.GetMessage());
        LeaveListenMode();
        return false;
    }
    if (!ready->Wait(10000)) {
        // The attach fails: its client would find nobody listening.
        CvError("Timeout expired while waiting for TCPSession to connect.\n");
        // The order matters: the event wakes the listener, getting the lock proves that it has
        // left, and only then is the event reset. Reset earlier, it could be missed; left set, it
        // would end the next window at once.
        m_stop.Set();
        MutexHolder listener(m_listenerLock);
        m_stop.Reset();
        LeaveListenMode();
        return false;
    }
    return true;
}

void TCPServer::LeaveListenMode() {
    MutexHolder hold(m_stateLock);
    m_awaited.reset();
    m_ready.reset();
    // Changes kListening alone, so a server that was stopped meanwhile stays stopped. Calling this
    // twice does no harm.
    if (m_state == kListening) m_state = kReady;
}

// Expects the caller to hold m_listenerLock. That keeps the copied descriptors open, as the
// methods that close them take the same lock.
void TCPServer::Listen(DWORD peer) {
    std::vector<int> sockets;
    {
        MutexHolder hold(m_stateLock);
        if (m_state != kListening || !m_awaited) {
            CvError("TCPServer::Listen(), m_ServerState != LISTENING");
            return;
        }
        sockets = m_sockets;
    }
    // What waits already came before this attach answered its caller: a
    // late client of an earlier attach, whose key is not this one's.
    FlushListenerBackLog();
    {
        MutexHolder hold(m_stateLock);
        // Signalled after the flush: once OpenSession returns, the real client may connect, and a
        // later flush would throw it out.
        if (m_ready) m_ready->Set();
    }
    std::vector<pollfd> fds;
    for (int s : sockets) fds.push_back({s, POLLIN, 0});
    // The stop event goes last, so fds.back() finds it and the accept loop below leaves it out.
    fds.push_back({m_stop.Descriptor(), POLLIN, 0});
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LogServerTimeouts::listenWindowMs);
    for (;;) {
        // Worked out anew from a fixed end, so interrupted waits and refused clients do not
        // lengthen the window.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        for (pollfd& p : fds) p.revents = 0;
        int n = poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            CvSysError(Win32ErrorFromErrno(errno), "Listener: select");
            break;
        }
        if (n == 0 || fds.back().revents) break;
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            int client = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
            if (client < 0) {
                // These errors mean that the client went away or the call was interrupted, so they
                // are not logged. Other errors are logged, and listening goes on in both cases.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    CvSysError(Win32ErrorFromErrno(errno), "Listener: accept");
                continue;
            }
            // Both addresses are in network order and ports are not compared. A stranger is closed
            // without using up the awaited session, so the right client can still come in this
            // window.
            if (peer != 0 && from.sin_addr.s_addr != peer) {
                CvError("TCP log server: a connection from %s was refused; the attach was made from %s.",
                        Dotted(from.sin_addr.s_addr).c_str(), Dotted(peer).c_str());
                close(client);
                continue;
            }
            std::unique_ptr<CTCPLogServer> session;
            {
                MutexHolder hold(m_stateLock);
                session = std::move(m_awaited);
            }
            // The session has been moved out already, so this does not destroy it; it lets the
            // next attach begin before the thread is started.
            LeaveListenMode();
            CvDebug("TCPServer::Listen(), session accepted");
            m_sessions.StartSession(std::move(session), client, from);
            return;
        }
    }
    // Reached on timeout, stop or a poll error: the awaited session is destroyed and the server is
    // ready for another attach.
    LeaveListenMode();
}

// Moves the listening sockets and leaves running sessions alone. It does not set m_stop, so it
// waits for a listening window in progress to end.
bool TCPServer::ChangeAddress(DWORD address, DWORD port) {
    MutexHolder listener(m_listenerLock);
    MutexHolder hold(m_stateLock);
    // m_port is the port really bound. If 5000 was asked for and 5001 found, asking for 5000 again
    // is no match and opens new sockets.
    if (address == m_address && (port ? port : P::kDefaultTcpPort) == m_port && m_state != kStopped) return true;
    // The old sockets go first, since they could occupy the very port wanted. If the new ones fail
    // there is nothing to return to, hence kStopped.
    CloseListenSocket();
    m_address = address;
    m_port = port ? port : P::kDefaultTcpPort;
    if (!CreateListenSockets()) {
        CvError("TCPServer::ChangePort:Cannot create new listener sockets");
        m_state = kStopped;
        return false;
    }
    m_state = kReady;
    return true;
}

// Gives the port in use, which may differ from the one asked for, and address 0 when the host's
// own addresses are used.
void TCPServer::GetAddress(DWORD& address, DWORD& port) {
    MutexHolder hold(m_stateLock);
    address = m_address;
    port = m_port;
}

}  // namespace ServerComponents
