#include "Server.h"

#include "Traces.h"

#include "Connection.h"
#include "Log.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SqlStandin {
namespace Server {

namespace {
// Beyond this many open connections a new one is closed at once: a runaway
// client must not exhaust the server's threads.
constexpr size_t kMaxConnections = 512;
}  // namespace

StandinServer::StandinServer(std::string instanceDir) {
    m_ctx.instanceDir = std::move(instanceDir);
    m_socketPath = m_ctx.instanceDir + "/sql.sock";
}

StandinServer::~StandinServer() { Shutdown(); }

bool StandinServer::Listen(int port, std::string& err) {
    if (!ListenUnix(m_socketPath, m_unix, err)) return false;
    if (!ListenLoopback(port, m_tcp, m_port, err)) {
        ::unlink(m_socketPath.c_str());
        m_unix.Reset();
        return false;
    }
    return true;
}

bool StandinServer::Publish(const std::string& path, std::string& err) {
    if (!WriteInstanceFile(path, m_socketPath, m_port, err)) return false;
    m_instanceFile = path;
    return true;
}

void StandinServer::Serve(int stopFd) {
    for (;;) {
        pollfd fds[3] = {{m_unix.Get(), POLLIN, 0}, {m_tcp.Get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        // A timeout so finished connections are reaped while nobody connects.
        int n = ::poll(fds, 3, 1000);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogError("poll failed: %s", std::strerror(errno));
            return;
        }
        if (fds[2].revents != 0) return;
        if (fds[0].revents & POLLIN) Accept(m_unix.Get(), true);
        if (fds[1].revents & POLLIN) Accept(m_tcp.Get(), false);
        Reap(false);
    }
}

void StandinServer::Accept(int listenFd, bool local) {
    Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.Get() < 0) {
        int e = errno;
        if (e != EINTR && e != EAGAIN && e != ECONNABORTED) LogError("accept failed: %s", std::strerror(e));
        // Out of descriptors: the pending connection stays readable, so
        // pause instead of spinning until some connection ends.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ::usleep(100 * 1000);
        return;
    }
    std::lock_guard<std::mutex> hold(m_connsMutex);
    if (m_conns.size() >= kMaxConnections) {
        LogError("refusing a connection: %zu connections are open", m_conns.size());
        return;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(fd);
    Conn* c = conn.get();
    int sock = c->fd.Get();
    ServerContext* ctx = &m_ctx;
    try {
        c->thread = std::thread([c, sock, local, ctx] {
            ServeConnection(sock, local, *ctx);
            // The peer sees the end at once; the descriptor is closed after
            // the join so no other thread can shut down a reused number.
            ::shutdown(sock, SHUT_RDWR);
            c->finished = true;
        });
    } catch (const std::system_error& e) {
        LogError("cannot start a connection thread: %s", e.what());
        return;
    }
    m_conns.push_back(std::move(conn));
}

void StandinServer::Reap(bool all) {
    std::vector<std::unique_ptr<Conn>> done;
    {
        std::lock_guard<std::mutex> hold(m_connsMutex);
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            if (all || (*it)->finished) {
                done.push_back(std::move(*it));
                it = m_conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) {
        if (all) ::shutdown(c->fd.Get(), SHUT_RDWR);
    }
    for (auto& c : done)
        if (c->thread.joinable()) c->thread.join();
}

void StandinServer::Shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    // Clients stop finding the instance first, then its sockets go, then
    // every open connection ends after the request it is serving.
    if (!m_instanceFile.empty()) RemoveInstanceFile(m_instanceFile);
    if (m_unix.Get() >= 0) {
        m_unix.Reset();
        ::unlink(m_socketPath.c_str());
    }
    m_tcp.Reset();
    // Every trace ends with the server: its file is closed whole and a
    // reader of its rowset sees the end.
    Trace::TraceServer::For(m_ctx.instanceDir).Shutdown();
    Reap(true);
}

}  // namespace Server
}  // namespace SqlStandin
