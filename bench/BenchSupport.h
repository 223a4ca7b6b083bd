// The one scratch directory of a benchmark program.
//
// Benchmarks write files of hundreds of megabytes; a program stopped with
// Ctrl-C, killed by a timeout or ended through std::exit must not leave them
// in the temporary directory. TempDirectory() makes the directory on first
// use (a program that only lists its benchmarks or matches none makes
// nothing) and removes it with everything below it:
//   - when the program returns from main or calls std::exit (a static
//     object's destructor);
//   - on SIGINT, SIGTERM and SIGHUP, from a handler that removes the tree
//     with async-signal-safe calls only, then restores the default action
//     and raises the signal again, so the program ends as it would have.
// A signal that is ignored when the directory is made (SIGHUP under nohup)
// stays ignored. A child process (fork) never removes its parent's directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace BenchSupport {
namespace Detail {

// Set once, before the handlers are installed, and read by them.
inline char g_directory[PATH_MAX];
inline pid_t g_owner = 0;

constexpr int kRemovalSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxDepth = 16;

// Removes every entry below the open directory dirFd. Only system calls
// that are safe in a signal handler: no allocation, no stdio, no locks.
// Each pass reads the directory from its start until a pass removes nothing,
// since entries removed while the directory is being read may hide others.
inline void RemoveEntries(int dirFd, int depth) {
    alignas(8) char buffer[2048];
    for (bool removedAny = true; removedAny;) {
        removedAny = false;
        if (lseek(dirFd, 0, SEEK_SET) != 0) return;
        for (;;) {
            long got = syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
            if (got <= 0) break;
            // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2),
            // d_type (1), then the name, NUL-terminated.
            for (long at = 0; at < got;) {
                unsigned short length;
                std::memcpy(&length, buffer + at + 16, sizeof length);
                const char* name = buffer + at + 19;
                at += length;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (unlinkat(dirFd, name, 0) == 0) {
                    removedAny = true;
                    continue;
                }
                if (errno != EISDIR || depth >= kMaxDepth) continue;
                int child = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) continue;
                RemoveEntries(child, depth + 1);
                close(child);
                if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0) removedAny = true;
            }
        }
    }
}

// Removes the directory and its tree, in the process that made it only.
inline void RemoveDirectory() {
    if (g_directory[0] == '\0' || getpid() != g_owner) return;
    const int saved = errno;
    int fd = open(g_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        RemoveEntries(fd, 0);
        close(fd);
    }
    rmdir(g_directory);
    errno = saved;
}

// SA_RESETHAND has restored the default action on entry and SA_NODEFER
// leaves the signal unblocked, so raise() ends the program from here.
inline void RemoveAndReraise(int signal) {
    RemoveDirectory();
    raise(signal);
}

class Holder {
public:
    Holder() {
        const char* program = program_invocation_short_name;
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::string(program) + "-XXXXXX")).string();
        if (pattern.size() >= sizeof g_directory || !mkdtemp(pattern.data())) {
            std::fprintf(stderr, "cannot make a scratch directory %s: %s\n", pattern.c_str(), std::strerror(errno));
            std::exit(1);
        }
        std::memcpy(g_directory, pattern.c_str(), pattern.size() + 1);
        g_owner = getpid();
        m_path = pattern;
        for (int signal : kRemovalSignals) {
            struct sigaction previous {};
            if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = RemoveAndReraise;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigaction(signal, &action, nullptr);
        }
    }
    ~Holder() { RemoveDirectory(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace Detail

// The program's scratch directory, made on first call. Everything a
// benchmark writes goes below it; nothing else needs removing.
inline const std::filesystem::path& TempDirectory() {
    static const Detail::Holder holder;
    return holder.Path();
}

}  // namespace BenchSupport
