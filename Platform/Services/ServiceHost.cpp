// vantrel-service-host ROOT MACHINE SERVICEDIR PROGRAM
//
// Runs one own-process service of a simulated machine for its control
// manager (Services.h): starts PROGRAM with the machine's root and name and
// a notify socket, keeps the service's status file as the program reports
// through it (READY=1 running, STOPPING=1 stop pending), passes the stop
// control (SIGTERM to this host) on to the program, and marks the service
// stopped when the program ends, removing it when it was marked for
// deletion. The first process exits, 0 or 1, once the program runs or
// could not be started; the host itself lives on in a session of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Services.h"

// Control passes through two processes joined by a pipe: the first waits for a one-byte verdict,
// while its forked child sets up the socket, signals and environment and spawns the program. After
// that the child sits in a poll loop over two descriptors, the notify socket and a signalfd, so
// messages and signals are handled one after another without signal handlers. The ServiceStatus
// object and the stopping flag carry the state between rounds. The order of the setup matters: the
// socket is bound and the signals are blocked before the program starts, so that neither an early
// message nor an early exit is missed.
extern char** environ;

using namespace Platform::Services;

namespace {

// Turns a failed call's errno into the Win32 code kept as the service's exit code: a missing
// program, ENOENT, is recorded as 2.
uint32_t Win32FromErrno(int err) {
    switch (err) {
    case ENOENT: case ENOTDIR: return 2;
    case EACCES: case EPERM: return 5;
    case ENOEXEC: return 193;
    case ENOMEM: return 8;
    default: return 1067;  // the process ended unexpectedly
    }
}

// Reads the config at the moment of the call, so a mark set while the service was running is seen.
// A config that cannot be opened counts as not marked.
bool MarkedForDelete(const std::string& dir) {
    std::ifstream in(dir + "/config");
    std::string line;
    while (std::getline(in, line))
        if (line == "marked 1") return true;
    return false;
}

// Changes the state in the shared status and writes it out with this host's process id. Stopped
// states are written directly with 0 instead, as the host is about to leave.
void SetState(const std::string& dir, ServiceStatus& status, uint32_t state) {
    status.state = state;
    WriteStatus(dir, status, getpid());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: vantrel-service-host ROOT MACHINE SERVICEDIR PROGRAM\n");
        return 2;
    }
    std::string root = argv[1], machine = argv[2], dir = argv[3], program = argv[4];
    // The service gets none of the descriptors of the process that started
    // it.
    close_range(3, ~0u, 0);
    int report[2];
    // Made after close_range, which would have closed it. O_CLOEXEC keeps the write end out of the
    // program.
    if (pipe2(report, O_CLOEXEC) != 0) return 1;
    pid_t daemon = fork();
    if (daemon < 0) return 1;
    if (daemon > 0) {
        // With its own write end closed, the first process sees end of file if the host dies
        // without a verdict. The result then keeps its preset '1' and counts as a failure.
        close(report[1]);
        char result = '1';
        while (read(report[0], &result, 1) < 0 && errno == EINTR) {
        }
        return result == '0' ? 0 : 1;
    }
    close(report[0]);
    setsid();
    // Records the service as stopped before it sends the verdict, so the status is written by the
    // time the first process exits. It does not return; _exit also skips the exit handlers and
    // stdio buffers copied by fork.
    auto fail = [&](uint32_t code) {
        ServiceStatus stopped;
        stopped.exitCode = code;
        WriteStatus(dir, stopped, 0);
        (void)!write(report[1], "1", 1);
        _exit(1);
    };

    // The notify socket: a file of the service's own directory, or, where
    // that path is too long for a socket address, an abstract name.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) fail(Win32FromErrno(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = dir + "/notify", notifyName;
    socklen_t length;
    // The strict comparison leaves room for the terminating NUL.
    if (socketPath.size() < sizeof address.sun_path) {
        // A socket file left by an earlier run would make bind fail.
        unlink(socketPath.c_str());
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1);
        notifyName = socketPath;
    } else {
        std::string name = "vantrel-notify-" + std::to_string(getpid());
        // The first byte stays 0, which marks an abstract name. Its length must be exact, because
        // trailing zero bytes would count as part of the name.
        std::memcpy(address.sun_path + 1, name.c_str(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // A leading @ is how NOTIFY_SOCKET denotes an abstract socket.
        notifyName = "@" + name;
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0) fail(Win32FromErrno(errno));
    int on = 1;
    // Makes the kernel attach the sender's credentials to each message, which the loop compares
    // with the program's process id.
    setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);

    sigset_t mask, none;
    sigemptyset(&mask);
    sigemptyset(&none);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGCHLD);
    // Blocked signals stay pending until the signalfd is read, so a SIGCHLD from a program that
    // ends at once is kept.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int signals = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signals < 0) fail(Win32FromErrno(errno));

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Old entries are dropped because a lookup usually stops at the first match and would miss
        // the new ones appended below.
        if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("VANTREL_MACHINE_ROOT=", 0) == 0 ||
            entry.rfind("VANTREL_MACHINE_NAME=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("NOTIFY_SOCKET=" + notifyName);
    env.push_back("VANTREL_MACHINE_ROOT=" + root);
    env.push_back("VANTREL_MACHINE_NAME=" + machine);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must not change until the spawn is done.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program};
    std::vector<char*> argvp = {args[0].data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string output = dir + "/output.log";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Comes after descriptor 1 is opened, so that stderr goes to the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string programDir = program.substr(0, program.find_last_of('/'));
    posix_spawn_file_actions_addchdir_np(&actions, programDir.empty() ? "/" : programDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    // The program would otherwise inherit the blocked SIGTERM and never receive the stop request.
    // The default actions are restored as well, since ignored signals stay ignored across exec.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error and does not set errno.
    if (spawned != 0) fail(Win32FromErrno(spawned));

    ServiceStatus status;
    status.processId = child;
    // Written before the success verdict, so the caller finds a status once the first process
    // exits. The state moves on to running only when the program reports READY=1.
    SetState(dir, status, kStartPending);
    (void)!write(report[1], "0", 1);
    close(report[1]);
    // Lets go of the caller's standard streams; otherwise a caller reading them through a pipe
    // would wait for end of file as long as the service runs.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }

    // Set by a stop control or by the program's own STOPPING=1, and not cleared again. It keeps a
    // late READY=1 from showing the service as running, and lets death by SIGTERM count as a
    // normal stop.
    bool stopping = false;
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char buffer[4096];
            char control[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buffer, sizeof buffer - 1};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n;
            // Empties the socket; being non-blocking, it ends the loop with an error once no
            // message is left.
            while ((n = recvmsg(sock, &message, 0)) >= 0) {
                // Only the service's own process reports its state.
                bool fromProgram = false;
                for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                        ucred credentials;
                        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                        fromProgram = credentials.pid == child;
                    }
                std::string text(buffer, static_cast<size_t>(n));
                if (fromProgram) {
                    size_t p = 0;
                    // One datagram may hold several lines, and lines other than the two known ones
                    // are passed over.
                    while (p < text.size()) {
                        size_t end = text.find('\n', p);
                        if (end == std::string::npos) end = text.size();
                        std::string line = text.substr(p, end - p);
                        if (line == "READY=1" && !stopping) SetState(dir, status, kRunning);
                        else if (line == "STOPPING=1") {
                            stopping = true;
                            SetState(dir, status, kStopPending);
                        }
                        p = end + 1;
                    }
                }
                // recvmsg overwrote this with the length it used, so the full size is restored for
                // the next message.
                message.msg_controllen = sizeof control;
            }
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) != sizeof info) continue;
            if (info.ssi_signo == SIGTERM) {
                stopping = true;
                SetState(dir, status, kStopPending);
                kill(child, SIGTERM);
            } else if (info.ssi_signo == SIGCHLD) {
                int wstatus = 0;
                pid_t done = waitpid(child, &wstatus, WNOHANG);
                // SIGCHLD also comes when the program is paused or resumed; waitpid then returns 0
                // and the host keeps waiting.
                if (done != child) continue;
                // Exit code 0 is a clean end, and so is death by SIGTERM once a stop is under way.
                // An exit code of 3, or a SIGKILL during the stop, is recorded as 1067.
                bool clean = (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) ||
                             (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM && stopping);
                status.exitCode = clean ? 0 : 1067;
                status.processId = 0;
                close(sock);
                unlink(socketPath.c_str());
                if (MarkedForDelete(dir)) {
                    std::error_code ec;
                    std::filesystem::remove_all(dir, ec);
                    // The last part of the directory path serves as the service's key name: for
                    // /x/services/Spool it is Spool.
                    DeleteServiceKey(machine, std::filesystem::path(dir).filename().string());
                } else {
                    status.state = kStopped;
                    WriteStatus(dir, status, 0);
                }
                return 0;
            }
        }
    }
    // Reached only when poll fails for a reason other than an interrupting signal.
    return 1;
}
