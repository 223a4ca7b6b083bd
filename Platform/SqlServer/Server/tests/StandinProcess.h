// Test helpers for anything that needs a running stand-in server: a
// temporary folder, a server process started on an instance folder with its
// own machine root, and waiting for its "ready port=N socket=PATH" line.
// Header-only, so the tests of the server and of the driver share it.
//
//   TempDir dir;                                // removed with its contents
//   WriteFile(dir.Path() + "/init.txt", "login sa pw\n");
//   StandinProcess server;
//   ASSERT_TRUE(server.Start(dir.Path() + "/inst", dir.Path() + "/machine",
//                            dir.Path() + "/init.txt")) << server.Error();
//   ... connect to server.SocketPath() or 127.0.0.1:server.Port() ...
//   server.Stop();                              // SIGTERM, waits
//
// The server's standard error goes to a log file (LogPath(), Log()), so a
// test can check what it logged and print it when something fails.
#pragma once

#include <filesystem>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace SqlStandin {
namespace Testing {

#ifdef VANTREL_BIN_DIR
inline std::string BinDir() { return VANTREL_BIN_DIR; }
#endif

// The server program: $VANTREL_STANDIN_BIN when set, else the build's.
inline std::string StandinProgram() {
    if (const char* p = std::getenv("VANTREL_STANDIN_BIN")) return p;
#ifdef VANTREL_BIN_DIR
    return BinDir() + "/sqlserver-standin";
#else
    return "sqlserver-standin";
#endif
}

inline bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A fresh folder under $TMPDIR (or /tmp), short enough for a Unix socket
// path inside it, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/standin-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) m_path = buf.data();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!m_path.empty() && std::getenv("VANTREL_KEEP_TEMP") == nullptr)
            ::nftw(m_path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                   FTW_DEPTH | FTW_PHYS);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// One server process.
class StandinProcess {
public:
    StandinProcess() = default;
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;
    ~StandinProcess() {
        if (m_pid > 0) Kill();
        CloseOutput();
    }

    // Starts `sqlserver-standin --instance DIR [--init SCRIPT]` with
    // VANTREL_MACHINE_ROOT=machineRoot and waits for its ready line. The
    // log goes to `logPath` (default: DIR + ".log"). False with Error() when
    // the program fails or does not get ready within the timeout.
    bool Start(const std::string& instanceDir, const std::string& machineRoot, const std::string& script = "",
               int timeoutMs = 120000, const std::string& logPath = "") {
        m_error.clear();
        m_logPath = logPath.empty() ? instanceDir + ".log" : logPath;
        std::vector<std::string> args = {StandinProgram(), "--instance", instanceDir};
        if (!script.empty()) {
            args.push_back("--init");
            args.push_back(script);
        }
        auto started = std::chrono::steady_clock::now();
        if (!Spawn(args, machineRoot)) return false;
        std::string line;
        if (!ReadLine(line, timeoutMs)) {
            Kill();
            m_error += "; log: " + Log();
            return false;
        }
        m_startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        int port = 0;
        char socketPath[4096];
        if (std::sscanf(line.c_str(), "ready port=%d socket=%4095s", &port, socketPath) != 2) {
            m_error = "unexpected first line: " + line;
            Kill();
            return false;
        }
        m_port = port;
        m_socketPath = socketPath;
        return true;
    }

    // SIGTERM (or `signal`), then waits (at most timeoutMs, then SIGKILL).
    // The exit status as waitpid gives it, or -1.
    int Stop(int timeoutMs = 20000, int signal = SIGTERM) {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, signal);
        int status = Wait(timeoutMs);
        if (status == -1) Kill();
        return status;
    }

    // SIGKILL and wait: a server that dies without any clean-up.
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

    pid_t Pid() const { return m_pid; }
    int Port() const { return m_port; }
    const std::string& SocketPath() const { return m_socketPath; }
    // Seconds from the spawn to the ready line.
    double StartSeconds() const { return m_startSeconds; }
    const std::string& Error() const { return m_error; }
    const std::string& LogPath() const { return m_logPath; }
    std::string Log() const { return ReadFile(m_logPath); }

private:
    bool Spawn(const std::vector<std::string>& args, const std::string& machineRoot) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            m_error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, m_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "VANTREL_MACHINE_ROOT=", 21) != 0) env.emplace_back(*e);
        env.push_back("VANTREL_MACHINE_ROOT=" + machineRoot);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            m_error = "cannot start " + args[0] + ": " + std::strerror(rc);
            return false;
        }
        m_pid = pid;
        CloseOutput();
        m_out = out[0];
        return true;
    }

    bool ReadLine(std::string& line, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        line.clear();
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) {
                m_error = "no ready line within " + std::to_string(timeoutMs) + " ms";
                return false;
            }
            pollfd p = {m_out, POLLIN, 0};
            int n = ::poll(&p, 1, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            char c;
            ssize_t r = ::read(m_out, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                int status = Wait(5000);
                m_error = "the server ended before it was ready (status " + std::to_string(status) + ")";
                return false;
            }
            if (c == '\n') return true;
            line.push_back(c);
        }
    }

    // Waits for the process; the status, or -1 on timeout.
    int Wait(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                return status;
            }
            if (r < 0 && errno != EINTR) {
                m_pid = -1;
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::usleep(5000);
        }
    }

    void CloseOutput() {
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
    }

    pid_t m_pid = -1;
    int m_out = -1;  // the server's stdout, kept open so it never sees EPIPE
    int m_port = 0;
    std::string m_socketPath;
    std::string m_logPath;
    std::string m_error;
    double m_startSeconds = 0;
};

// Runs the server program to its end (for --init-only and refusals) and
// returns its exit status as waitpid gives it; its standard output and
// error land in `output`.
inline int RunStandin(const std::vector<std::string>& args, const std::string& machineRoot, std::string& output) {
    std::string tmplBuf = (std::filesystem::temp_directory_path() / "standin-run-XXXXXX").string();
        char* tmpl = tmplBuf.data();
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return -1;
    std::vector<std::string> all = {StandinProgram()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VANTREL_MACHINE_ROOT=", 21) != 0) env.emplace_back(*e);
    env.push_back("VANTREL_MACHINE_ROOT=" + machineRoot);
    std::vector<char*> argv, envp;
    for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    ::close(fd);
    output = ReadFile(tmpl);
    ::unlink(tmpl);
    return status;
}

}  // namespace Testing
}  // namespace SqlStandin
