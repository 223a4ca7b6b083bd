#include "Network.h"

#include "Bytes.h"
#include "Machine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace SqlStandin {
namespace Server {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
}

void Fd::Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool FillUnixAddress(const std::string& path, sockaddr_un& addr, std::string& err) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        err = "socket path " + path + " is longer than " + std::to_string(sizeof addr.sun_path - 1) +
              " bytes; use a shorter instance folder";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when something accepts connections on that Unix socket.
bool SocketAnswers(const std::string& path) {
    sockaddr_un addr;
    std::string err;
    if (!FillUnixAddress(path, addr, err)) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return false;
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The "key=value" lines of an instance file.
std::string InstanceFileValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return std::string();
}

}  // namespace

bool InstanceLock::Acquire(const std::string& instanceDir, std::string& err) {
    std::string path = instanceDir + "/server.lock";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() < 0) {
        err = Errno("cannot open " + path);
        return false;
    }
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            err = "instance " + instanceDir + " is in use by another sqlserver-standin process";
        else
            err = Errno("cannot lock " + path);
        return false;
    }
    m_fd = std::move(fd);
    return true;
}

bool ListenUnix(const std::string& path, Fd& fd, std::string& err) {
    sockaddr_un addr;
    if (!FillUnixAddress(path, addr, err)) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = path + " exists and is not a socket";
            return false;
        }
        if (::unlink(path.c_str()) != 0) {
            err = Errno("cannot remove the old socket " + path);
            return false;
        }
    }
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.Get() < 0) {
        err = Errno("socket");
        return false;
    }
    // Bound with umask 077 so the socket never exists with a wider mode.
    mode_t old = ::umask(077);
    int rc = ::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bindErrno = errno;
    ::umask(old);
    if (rc != 0) {
        errno = bindErrno;
        err = Errno("cannot bind " + path);
        return false;
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(s.Get(), 128) != 0) {
        err = Errno("cannot listen on " + path);
        ::unlink(path.c_str());
        return false;
    }
    fd = std::move(s);
    return true;
}

bool ListenLoopback(int port, Fd& fd, int& boundPort, std::string& err) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.Get() < 0) {
        err = Errno("socket");
        return false;
    }
    int one = 1;
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = Errno("cannot bind 127.0.0.1:" + std::to_string(port));
        return false;
    }
    if (::listen(s.Get(), 128) != 0) {
        err = Errno("cannot listen on 127.0.0.1:" + std::to_string(port));
        return false;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        err = Errno("getsockname");
        return false;
    }
    boundPort = ntohs(addr.sin_port);
    fd = std::move(s);
    return true;
}

bool PeerUid(int fd, uid_t& uid) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    uid = cred.uid;
    return true;
}

std::string UserName(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw;
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
}

bool WriteInstanceFile(const std::string& path, const std::string& socketPath, int port, std::string& err) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (!Platform::Machine::MakeDirectories(dir, 0700)) {
        err = Errno("cannot create " + dir);
        return false;
    }
    // Another server of the same name on this machine root: refuse while it
    // is alive and answers; a file left by a killed server is replaced.
    std::string otherPid = InstanceFileValue(path, "pid");
    std::string otherSocket = InstanceFileValue(path, "socket");
    if (!otherPid.empty() && otherPid != std::to_string(::getpid())) {
        pid_t pid = static_cast<pid_t>(std::atoi(otherPid.c_str()));
        if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) && otherSocket != socketPath &&
            SocketAnswers(otherSocket)) {
            err = "instance file " + path + " names a running server (pid " + otherPid + ", socket " +
                  otherSocket + ")";
            return false;
        }
    }
    std::string text = "socket=" + socketPath + "\nport=" + std::to_string(port) + "\npid=" +
                       std::to_string(::getpid()) + "\n";
    return Standin::ReplaceFile(path, text, 0600, err);
}

void RemoveInstanceFile(const std::string& path) {
    if (InstanceFileValue(path, "pid") == std::to_string(::getpid())) ::unlink(path.c_str());
}

}  // namespace Server
}  // namespace SqlStandin
