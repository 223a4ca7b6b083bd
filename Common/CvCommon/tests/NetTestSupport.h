// Loopback sockets and child processes for the network tests.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A plain TCP socket on 127.0.0.1, for hand-made packets.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(int fd) : m_fd(fd) {}
    ~RawSocket() { Close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // Connects to 127.0.0.1:port, from `from` when given.
    bool Connect(unsigned short port, const char* from = nullptr) {
        Close();
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Sends what it can; a peer that closed ends it quietly.
    bool Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // One byte per segment, with a pause between them.
    bool SendSlowly(const std::string& bytes) {
        for (char c : bytes) {
            if (!Send(std::string(1, c))) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return true;
    }
    // Exactly n bytes within the time, or false.
    bool ReadExact(size_t n, std::string& out, int timeoutMs) {
        out.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return false;
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, left) <= 0) return false;
            char buffer[65536];
            size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
            ssize_t got = recv(m_fd, buffer, want, 0);
            if (got <= 0) return false;
            out.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    // Reads until the peer closes (or resets); false on time-out. What
    // arrived meanwhile is in `rest`.
    bool WaitClosed(std::string& rest, int timeoutMs) {
        rest.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return false;
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, left) <= 0) return false;
            char buffer[65536];
            ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
            if (got < 0) return false;
            rest.append(buffer, static_cast<size_t>(got));
        }
    }
    void HalfClose() { shutdown(m_fd, SHUT_WR); }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class RawListener {
public:
    explicit RawListener(unsigned short port = 0) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 16) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~RawListener() {
        if (m_fd >= 0) close(m_fd);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    bool ok() const { return m_fd >= 0; }
    unsigned short port() const { return m_port; }
    // An accepted socket, or -1 after the time.
    int Accept(int timeoutMs) {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0) return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

// A helper program run as a child process, its standard output on a pipe.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Terminate(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& arguments) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            m_pid = -1;
            return false;
        }
        m_stdout = out[0];
        return true;
    }
    // The next line of standard output without its line end; false after
    // the time or at the end of the output.
    bool ReadLine(std::string& line, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return false;
            pollfd entry{m_stdout, POLLIN, 0};
            if (poll(&entry, 1, left) <= 0) return false;
            char buffer[4096];
            ssize_t got = read(m_stdout, buffer, sizeof buffer);
            if (got <= 0) return false;
            m_pending.append(buffer, static_cast<size_t>(got));
        }
    }
    // The exit status, or -1 when it did not end normally.
    int Wait() {
        if (m_pid < 0) return -1;
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        if (m_stdout >= 0) close(m_stdout);
        m_stdout = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return m_pid; }
    int Terminate() {
        if (m_pid < 0) return -1;
        kill(m_pid, SIGTERM);
        return Wait();
    }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_pending;
};

// Runs a helper program to its end; its exit status.
inline int RunProgram(const std::vector<std::string>& arguments) {
    ChildProcess child;
    if (!child.Start(arguments)) return -1;
    return child.Wait();
}
