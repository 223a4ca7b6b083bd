// Sockets and files of a running instance: its listeners (a Unix socket in
// the instance folder and a loopback TCP port), the lock that keeps a
// second server off the same instance, and the instance file through which
// the driver finds it.
#pragma once

#include <string>
#include <sys/types.h>

namespace SqlStandin {
namespace Server {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : m_fd(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd() { Reset(); }
    int Get() const { return m_fd; }
    int Release() {
        int f = m_fd;
        m_fd = -1;
        return f;
    }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Holds DIR/server.lock (flock, exclusive) for the life of the object, so
// only one process serves or changes an instance at a time. The kernel
// drops the lock when the process dies, so a killed server leaves no stale
// lock behind.
class InstanceLock {
public:
    bool Acquire(const std::string& instanceDir, std::string& err);

private:
    Fd m_fd;
};

// A listening Unix socket at `path` (mode 0600). A socket file left by a
// killed server is replaced; the caller holds the instance lock, so no
// live server owns it.
bool ListenUnix(const std::string& path, Fd& fd, std::string& err);
// A listening TCP socket on 127.0.0.1 (SO_REUSEADDR); port 0 takes any free
// port. `boundPort` is the port it listens on.
bool ListenLoopback(int port, Fd& fd, int& boundPort, std::string& err);

// The user id of the process at the other end of a Unix socket.
bool PeerUid(int fd, uid_t& uid);
// The OS user name of a user id, "" when it has none.
std::string UserName(uid_t uid);

// Writes the instance file (socket=, port=, pid= lines) atomically with mode
// 0600, creating its folder. Refuses when the file names another live
// server whose socket still answers.
bool WriteInstanceFile(const std::string& path, const std::string& socketPath, int port, std::string& err);
// Removes the instance file when it still names this process.
void RemoveInstanceFile(const std::string& path);

}  // namespace Server
}  // namespace SqlStandin
