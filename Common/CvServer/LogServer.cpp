/*
 * Serves reads of registered log and data files to a single client per session over a local packet
 * socket, each session on a thread of its own. The file tables are filled first, then Start hands
 * the session to a thread that binds the socket, admits one client, checks its key and answers
 * requests in turn until the client leaves, a wait ends or shutdown comes. One buffer takes the
 * request and then the data read for it. A shared registry tracks the sessions and their threads,
 * so that they can be stopped and joined from outside.
 */
#include "LogServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>

#include "ByteIo.h"
#include "CvException.h"
#include "Logger.h"
#include "Machine.h"
#include "Win32Error.h"

namespace ServerComponents {

namespace P = LogServerProtocol;

// Times in milliseconds: two minutes for a client to connect and half an hour for a session's idle
// wait. Both are read anew at each poll, so a change applies from the next wait on.
std::atomic<int> LogServerTimeouts::pipeConnectMs{120000};
std::atomic<int> LogServerTimeouts::idleMs{1800000};
std::atomic<int> LogServerTimeouts::listenWindowMs{6000};

namespace {

// The session count and the threads kept for joining. They live on the heap
// until the library's unload hook, which runs at dlclose and, at process
// exit, after every exit handler: a host that detaches the library from a
// static destructor of its own still finds them, and nothing is left behind
// once the library is unloaded.
struct SessionRegistry {
    Mutex countLock;
    int count = 0;                // guarded by countLock
    std::set<CLogServer*> pipes;  // the pipe sessions whose thread runs; guarded by countLock
    std::mutex threadsLock;
    std::list<std::unique_ptr<Win32::AbstractThread>> threads;  // guarded by threadsLock
};
SessionRegistry* const g_sessions = new SessionRegistry();

// Join(0) asks whether a thread has ended without waiting for it. A thread still running has its
// object released and left allocated, because the destructor of a session thread joins without
// limit.
__attribute__((destructor)) void FreeSessionRegistry() {
    {
        std::lock_guard<std::mutex> hold(g_sessions->threadsLock);
        // A thread still running here was never stopped (the library was
        // not detached): its object cannot be destroyed under it.
        for (auto& thread : g_sessions->threads)
            if (!thread->Join(0)) (void)thread.release();
        g_sessions->threads.clear();
    }
    delete g_sessions;
}

constexpr size_t kPageSize = 4096;

}  // namespace

CLogServer::CLogServer(Win32::Event& shutdown, const std::atomic<bool>& shutdownFlag, uint32_t secret)
    : m_shutdown(shutdown), m_shutdownFlag(shutdownFlag), m_secret(secret) {
    // One byte beyond the buffer tells a longer pipe message from a whole one.
    m_buffer = static_cast<uint8_t*>(std::aligned_alloc(kPageSize, P::kSessionBufferSize + kPageSize));
    if (!m_buffer) CvError("getBuf() returned NULL.\r\n");
}

// Each member shows whether there is still something to give up: AcceptConnection resets the
// listening socket and the path once it has disposed of them. The handles in the file tables are
// not closed here.
CLogServer::~CLogServer() {
    std::free(m_buffer);
    if (m_pipe >= 0) close(m_pipe);
    if (m_listenSocket >= 0) close(m_listenSocket);
    if (!m_pipePath.empty()) unlink(m_pipePath.c_str());
}

// The id is the index into the table, so ids may come in any order and leave gaps. With ids 1 and
// 5 registered the highest is 5, and Dispatch lets a request for 3 through to ReadData, which
// refuses an entry with a negative handle.
bool CLogServer::SetFileInfo(int handle, DWORD sectorSize, unsigned id) {
    if (id >= P::kFileTableSize) {
        CvError("The number of log files exceeds table space.\r\n");
        return false;
    }
    m_logFiles[id] = {handle, sectorSize};
    ++m_logFileCount;
    if (static_cast<int>(id) > m_maxLogFileId) m_maxLogFileId = static_cast<int>(id);
    return true;
}

bool CLogServer::SetDBFile(int handle, DWORD sectorSize, unsigned id) {
    if (id >= P::kFileTableSize) {
        CvError("The number of database files exceeds table space.\r\n");
        return false;
    }
    m_dataFiles[id] = {handle, sectorSize};
    ++m_dataFileCount;
    if (static_cast<int>(id) > m_maxDataFileId) m_maxDataFileId = static_cast<int>(id);
    return true;
}

std::string CLogServer::PipeSocketPath(const std::string& pipeName) {
    return Platform::Machine::LocalRoot() + "/" + P::kPipeDirectory + "/" + pipeName;
}

// Takes over the session whether or not it succeeds. True means only that the thread was started:
// the pipe is made on that thread, and listeningEvent is set once it listens. If making the pipe
// fails the event stays unset, so a caller's wait on it needs a limit. The event is borrowed and
// must live until then.
bool CLogServer::Start(std::unique_ptr<CLogServer> session, const std::string& pipeName,
                       Win32::Event* listeningEvent) {
    session->m_pipeName = pipeName;
    session->m_listeningEvent = listeningEvent;
    CvDebug("CLogServer::Start(): Starting new thread for log server.");
    try {
        auto thread = std::make_unique<CLogServerThread>(std::move(session));
        thread->Resume();
        KeepSessionThread(std::move(thread));
    } catch (const CvException& e) {
        CvError("CLogServer::Start():  Failed to start thread: %s", e.GetMessage());
        return false;
    }
    return true;
}

bool CLogServer::CreatePipe() {
    std::string dir = Platform::Machine::LocalRoot() + "/" + P::kPipeDirectory;
    if (!Platform::Machine::MakeDirectories(dir, 0700)) {
        CvSysError(Win32ErrorFromErrno(errno), "CreateNamedPipe() failed.\n");
        return false;
    }
    m_pipePath = dir + "/" + m_pipeName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The array must hold the closing zero as well, so a path as long as the array is refused:
    // with the 108 bytes of Linux, 107 is the longest. The path is cleared on the early failures
    // because no socket file has been made for the destructor to remove.
    if (m_pipePath.size() >= sizeof address.sun_path) {
        CvError("CreateNamedPipe() failed.\n");
        m_pipePath.clear();
        return false;
    }
    std::memcpy(address.sun_path, m_pipePath.c_str(), m_pipePath.size() + 1);
    m_listenSocket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listenSocket < 0) {
        CvSysError(Win32ErrorFromErrno(errno), "CreateNamedPipe() failed.\n");
        m_pipePath.clear();
        return false;
    }
    // A socket file left under this name would make bind fail with EADDRINUSE.
    unlink(m_pipePath.c_str());
    // The socket is made with no access for others, and only opened to the
    // owner before it listens: nobody else can connect at any moment.
    mode_t old = umask(0177);
    int rc = bind(m_listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The umask belongs to the whole process, so it is put back straight after the bind, before
    // the result is looked at.
    umask(old);
    if (rc != 0 || chmod(m_pipePath.c_str(), 0600) != 0 || listen(m_listenSocket, 1) != 0) {
        CvSysError(Win32ErrorFromErrno(errno), "CreateNamedPipe() failed.\n");
        // After a successful bind the path is kept, so that the destructor removes the file.
        if (rc != 0) m_pipePath.clear();
        return false;
    }
    return true;
}

bool CLogServer::AcceptConnection() {
    // The socket already listens here, so a client that connects on this signal is queued even if
    // accept has not been reached.
    if (m_listeningEvent) m_listeningEvent->Set();
    // A connection that was aborted or refused starts another round, with the full connect time
    // again.
    for (;;) {
        pollfd fds[3] = {{m_listenSocket, POLLIN, 0}, {m_shutdown.Descriptor(), POLLIN, 0},
                         {m_stopSession.Descriptor(), POLLIN, 0}};
        int n;
        do n = poll(fds, 3, LogServerTimeouts::pipeConnectMs);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            CvSysError(Win32ErrorFromErrno(errno), "WaitForMultipleObjects");
            return false;
        }
        // Time-out, shutdown or stop: the session ends silently.
        if (n == 0 || fds[1].revents || fds[2].revents) return false;
        int client = accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            CvSysError(Win32ErrorFromErrno(errno), "GetOverlappedResult() failed.");
            return false;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        // The kernel supplies the peer's user id, so the check does not depend on anything the
        // client sends.
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
            CvError("Log server pipe %s: a client of another user (uid %u) was refused.", m_pipeName.c_str(),
                    static_cast<unsigned>(peer.uid));
            close(client);
            continue;
        }
        // A packet socket takes a message whole or not at all, so the send buffer has to hold the
        // largest reply; four session buffers are requested.
        int room = static_cast<int>(P::kSessionBufferSize) * 4;
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        m_pipe = client;
        // One instance: nobody else connects once the client is in.
        close(m_listenSocket);
        // Marks the descriptor as gone, so the destructor does not close the number a second time.
        m_listenSocket = -1;
        unlink(m_pipePath.c_str());
        m_pipePath.clear();
        return true;
    }
}

// Returns true when fd has something to report, which includes a hang-up or an error; the recv or
// send that follows then tells which. A time-out, the shutdown or the session's stop gives false,
// and only a failing poll throws.
bool CLogServer::WaitFor(int fd, short events, const char* what) {
    pollfd fds[3] = {{fd, events, 0}, {m_shutdown.Descriptor(), POLLIN, 0}, {m_stopSession.Descriptor(), POLLIN, 0}};
    int n;
    do n = poll(fds, 3, LogServerTimeouts::idleMs);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw Win32::Exception(Win32ErrorFromErrno(errno), "WaitForMultipleObjects");
    if (n == 0) {
        CvWarning("Log server session: %s for %d ms; the session ends.", what, LogServerTimeouts::idleMs.load());
        return false;
    }
    // The shutdown event or the session's stop comes before the client.
    if (fds[1].revents || fds[2].revents) return false;
    return true;
}

bool CLogServer::WaitReadable(int fd) { return WaitFor(fd, POLLIN, "no request"); }

bool CLogServer::ReadExactly(uint8_t* out, size_t length) {
    if (!WaitReadable(m_pipe)) return false;
    ssize_t n;
    // MSG_TRUNC makes recv return the message's real length even when it does not fit. With 4
    // bytes wanted, a message of 6 returns 6 and fails the comparison, just as a short one does.
    do n = recv(m_pipe, out, length, MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
}

bool CLogServer::CheckSecret() {
    uint8_t got[P::kSecretSize];
    // A missing, badly sized or wrong key ends the session alike, without a reply.
    if (!ReadExactly(got, sizeof got) || ByteIo::GetU32(got) != m_secret) {
        CvError("Log server session: the client did not present the attach's key; the session ends.");
        return false;
    }
    return true;
}

bool CLogServer::ReadCommand() {
    if (!WaitReadable(m_pipe)) return false;
    ssize_t n;
    do n = recv(m_pipe, m_buffer, P::kSessionBufferSize + 1, MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n == 0) return false;  // the client closed the pipe
    if (n < 0) {
        if (errno != ECONNRESET && errno != EPIPE) CvSysError(Win32ErrorFromErrno(errno), "ReadFile() failed.\n");
        return false;
    }
    // This is the message's real length and can exceed what the buffer received, so it must not be
    // used as the count of valid bytes before Dispatch has checked it.
    m_bytesRead = static_cast<size_t>(n);
    return true;
}

bool CLogServer::WriteData(const void* data, size_t length) {
    // A client that stops reading fills the pipe: the write waits for room
    // or for the shutdown, never for ever.
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE in the host process.
        // MSG_DONTWAIT brings a full pipe back as EAGAIN, so the waiting is done in WaitFor, where
        // a stop can end it. Nothing was sent in that case, and the retry sends the whole message
        // again.
        ssize_t n = send(m_pipe, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n == static_cast<ssize_t>(length);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(m_pipe, POLLOUT, "the client read no reply")) return false;
            continue;
        }
        if (errno != EPIPE && errno != ECONNRESET) CvSysError(Win32ErrorFromErrno(errno), "WriteFile() failed.");
        return false;
    }
}

// Header and data go out as two messages. Empty data is left out, since a packet of zero bytes
// looks to a reader like the end of the connection.
bool CLogServer::WriteReply(const uint8_t* header, const void* data, size_t length) {
    return WriteData(header, P::kReplyHeaderSize) && (length == 0 || WriteData(data, length));
}

bool CLogServer::Ack(uint32_t count) {
    ByteIo::PutU32(m_reply + P::kReplyError, P::kAck);
    ByteIo::PutU32(m_reply + P::kReplyCount, count);
    return WriteData(m_reply, sizeof m_reply);
}

// Refuses a single request: no data follows, and the session goes on to the next one.
bool CLogServer::Nak(uint32_t code) {
    ByteIo::PutU32(m_reply + P::kReplyError, code);
    ByteIo::PutU32(m_reply + P::kReplyCount, 0);
    return WriteData(m_reply, sizeof m_reply);
}

void CLogServer::Dispatch() {
    std::memset(m_reply, 0, sizeof m_reply);
    // The reply starts as a copy of the request's opening bytes, so a refusal carries them too.
    // The copy stops at the bytes received, which keeps remains of an earlier request or of file
    // data out of the reply to a short one.
    std::memcpy(m_reply, m_buffer, std::min<size_t>(m_bytesRead, 16));
    if (m_bytesRead > P::kReplyFileId) m_reply[P::kReplyFileId] = m_buffer[P::kRequestFileId];
    // A request must arrive whole and may not ask for more than the buffer.
    if (m_bytesRead < P::kRequestSize) {
        CvError("Received a ReadRequest of %u bytes; a request has %u.", static_cast<unsigned>(m_bytesRead),
                static_cast<unsigned>(P::kRequestSize));
        Nak(P::kNak);
        return;
    }
    uint8_t kind = m_buffer[P::kRequestKind];
    const FILE_INFO* table;
    int maxId;
    if (kind == P::kReadLogFile) {
        table = m_logFiles;
        maxId = m_maxLogFileId;
    } else if (kind == P::kReadDataFile) {
        table = m_dataFiles;
        maxId = m_maxDataFileId;
    } else {
        return;  // not answered: the client's next request is served
    }
    uint32_t id = ByteIo::GetU32(m_buffer + P::kRequestFileId);
    uint32_t length = ByteIo::GetU32(m_buffer + P::kRequestLength);
    // A request has exactly kRequestSize bytes; the shorter ones were refused above. A length
    // equal to the buffer size is still served.
    if (m_bytesRead > P::kRequestSize || length > P::kSessionBufferSize) {
        CvError("Received a ReadRequest for %u bytes; at most %u are served.", length,
                static_cast<unsigned>(P::kSessionBufferSize));
        Nak(P::kNak);
        return;
    }
    // A highest id below zero means that no file of this kind is registered. It has to be tested
    // first, because the cast would turn -1 into 4294967295 and let every id pass.
    if (maxId < 0 || id > static_cast<uint32_t>(maxId)) {
        CvError("Received ReadRequest for FileId: %0x, max file id: %d.", id, maxId);
        Nak(P::kNak);
        return;
    }
    ReadData(table[id], ByteIo::GetU64(m_buffer + P::kRequestOffset), length);
}

// The data overwrites the request in m_buffer, so offset and length must have been taken out by
// value before this call, as Dispatch does.
void CLogServer::ReadData(const FILE_INFO& entry, uint64_t offset, uint32_t length) {
    if (entry.handle < 0) {
        CvError("File handle is NULL.\r\n");
        Nak(P::kNak);
        return;
    }
    // Rounds down to whole sectors: with 512-byte sectors, 1300 becomes 1024 and 300 becomes 0. A
    // sector size of zero means no rounding, and the test also avoids a division by zero.
    if (entry.sectorSize) length -= length % entry.sectorSize;
    if (!ByteIo::FitsOffset(offset, length)) {
        Ack(0);  // no file reaches that far
        return;
    }
    // Explicit offsets: SQL Server's own position in its file is untouched.
    ptrdiff_t n = ByteIo::ReadAt(entry.handle, m_buffer, length, offset);
    if (n < 0) {
        CvSysError(Win32ErrorFromErrno(errno), "ReadFile() failed.\n");
        Nak(P::kNak);
        return;
    }
    ByteIo::PutU32(m_reply + P::kReplyError, P::kAck);
    // The client learns the number of bytes actually read, which can be less than it asked for;
    // with zero the header goes out alone.
    ByteIo::PutU32(m_reply + P::kReplyCount, static_cast<uint32_t>(n));
    WriteReply(m_reply, m_buffer, static_cast<size_t>(n));
}

void CLogServer::Serve() {
    if (!CheckSecret()) return;
    for (;;) {
        // The flag is checked between requests, so a client that keeps sending cannot hold the
        // session open past a shutdown. While the session is waiting, the shutdown event wakes it
        // instead.
        if (m_shutdownFlag) {
            CvWarning("terminating due to SQL shutdown...\r\n");
            return;
        }
        if (!ReadCommand()) return;
        Dispatch();
    }
}

void CLogServer::Listen() {
    if (!CreatePipe() || !AcceptConnection()) return;
    Serve();
    // Ends the connection in both directions once serving is over; the descriptor itself is closed
    // by the destructor.
    shutdown(m_pipe, SHUT_RDWR);
}

// A session counts from the moment its thread runs until its object is destroyed, so one that was
// started but has not yet reached Run is not included.
int CLogServer::GetSessionCnt() {
    MutexHolder hold(g_sessions->countLock);
    return g_sessions->count;
}

// Only signals the sessions and does not wait for them; ReapSessionThreads does the joining. The
// pointers are valid under the lock because Run takes a session out of the set, under the same
// lock, before destroying it.
void CLogServer::StopPipeSessions() {
    MutexHolder hold(g_sessions->countLock);
    for (CLogServer* session : g_sessions->pipes) session->m_stopSession.Set();
}

CLogServerThread::CLogServerThread(std::unique_ptr<CLogServer> session) : m_session(std::move(session)) { Create(); }

CLogServerThread::~CLogServerThread() { Join(-1); }

void CLogServerThread::Run() {
    {
        MutexHolder hold(g_sessions->countLock);
        ++g_sessions->count;
        g_sessions->pipes.insert(m_session.get());
        // A stop that came before this thread ran finds the flag set.
        if (m_session->m_shutdownFlag) m_session->m_stopSession.Set();
    }
    CvDebug("CLogServerThread::Run(): New thread #%lu started.", GetThreadId());
    try {
        m_session->Listen();
    } catch (const CvException& e) {
        CvError("Exception in Start(): %s", e.GetMessage());
    } catch (const std::exception&) {
        CvError("Application Exception in Start()");
    }
    {
        MutexHolder hold(g_sessions->countLock);
        g_sessions->pipes.erase(m_session.get());
    }
    // The session is destroyed between the two locked blocks: after it has left the set, so no
    // stop can reach a dead object, and before the count drops, so a lowered count means its
    // sockets are closed.
    m_session.reset();
    {
        MutexHolder hold(g_sessions->countLock);
        --g_sessions->count;
    }
    CvDebug("CLogServerThread::Run(): Thread #%lu exiting.", GetThreadId());
}

void KeepSessionThread(std::unique_ptr<Win32::AbstractThread> thread) {
    std::lock_guard<std::mutex> hold(g_sessions->threadsLock);
    g_sessions->threads.push_back(std::move(thread));
}

// Without wait it collects only threads that have already ended; with wait it takes all that are
// registered. The time is one budget for all of them: with 5000 ms, a first join that takes 3000
// leaves 2000 for the next, and once it is spent the rest are only asked whether they have ended.
// A negative time waits without limit. The result covers the threads taken at the start, not those
// registered during the joins.
bool ReapSessionThreads(bool wait, int milliseconds) {
    std::list<std::unique_ptr<Win32::AbstractThread>> taken;
    {
        std::lock_guard<std::mutex> hold(g_sessions->threadsLock);
        auto& threads = g_sessions->threads;
        for (auto it = threads.begin(); it != threads.end();) {
            // With wait set, Join is not called here, so nothing blocks while the lock is held.
            if (wait || (*it)->Join(0)) {
                taken.push_back(std::move(*it));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a listener that ends starts a session thread,
    // which it keeps here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    bool all = true;
    for (auto it = taken.begin(); it != taken.end();) {
        int left = -1;
        if (milliseconds >= 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            left = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
        }
        if ((*it)->Join(left)) {
            it = taken.erase(it);  // joined: its object goes
        } else {
            all = false;
            // A thread that did not end in time returns to the registry, so a later call can join
            // it.
            KeepSessionThread(std::move(*it));
            it = taken.erase(it);
        }
    }
    return all;
}

}  // namespace ServerComponents
