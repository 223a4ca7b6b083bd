/*
 * Starts a child process with posix_spawn and follows it through a pidfd, which can be polled with
 * a time limit. Start prepares the pipes and the child's descriptors, spawns, and takes over the
 * new child only when every step has worked. Wait polls the pidfd, reaps the child once and keeps
 * its status, on which GetExitCode, Terminate and Close build. All of them share one ProcessImpl
 * and take no lock, so calls on one object must not overlap.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "StringUtil.h"
#include "Win32Error.h"

extern char** environ;

namespace Corv {

// A descriptor of -1 is absent, and a pid of -1 means no child. Once reaped is set the kernel may
// give the pid to another process, so it must not be waited for again.
struct Process::ProcessImpl {
    int process = -1;  // pidfd
    pid_t pid = -1;
    int input = -1;   // write end of the child's standard input
    int output = -1;  // read end of its standard output
    int error = -1;   // read end of its standard error
    bool reaped = false;
    int status = 0;  // waitpid status once reaped
};

namespace {

const char16_t kSafeCharacters[] = u"!#$%+,-./0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ\\_abcdefghijklmnopqrstuvwxyz~";

// An argument made only of the characters above is added as it is. Any other is quoted and its
// quotes doubled: a "b" becomes "a ""b""".
void AddArg(std::u16string& line, const std::u16string& arg) {
    if (arg.find_first_not_of(kSafeCharacters) == std::u16string::npos) {
        line += arg;
        return;
    }
    line += u'"';
    for (char16_t c : arg) {
        if (c == u'"') line += u'"';
        line += c;
    }
    line += u'"';
}

// Resets the variable, so closing twice does nothing and cannot hit a number that has since been
// reused.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string Narrow(const std::u16string& text) { return LocalDiskPath(text); }

}  // namespace

// Start uses this text only in its error message; the child gets its arguments as a separate
// vector.
std::u16string CreateCommandLine(const std::u16string& program, const std::vector<std::u16string>& arguments) {
    std::u16string line;
    AddArg(line, program);
    for (const std::u16string& a : arguments) {
        line += u' ';
        AddArg(line, a);
    }
    return line;
}

Process::Process() : m_impl(new ProcessImpl) {}

Process::~Process() { Close(); }

void Process::Start(const ProcessOptions& options) {
    DWORD in = options.flags & PROCESS_STDIN_MASK;
    DWORD out = options.flags & PROCESS_STDOUT_MASK;
    DWORD err = options.flags & PROCESS_STDERR_MASK;
    if (in == PROCESS_STDIN_MASK) CvAssertFailed("f == PROCESS_STDIN_INHERIT", __FILE__, __LINE__);
    if (out == PROCESS_STDOUT_MASK) CvAssertFailed("f == PROCESS_STDOUT_INHERIT", __FILE__, __LINE__);

    const std::u16string program = options.program;
    const std::u16string commandLine = CreateCommandLine(program, options.arguments);
    auto fail = [&](int code) {
        std::string what =
            CvFormat("Unable to start process \"%ls\" with command line (%ls)", program.c_str(), commandLine.c_str());
        throw Win32::Exception(Win32ErrorFromErrno(code), what.c_str());
    };

    // Pipes are made close-on-exec at both ends: the child's end reaches
    // the child alone, through the dup2 of the spawn.
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {inPipe, outPipe, errPipe}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    };
    if ((in == PROCESS_STDIN_PIPE && pipe2(inPipe, O_CLOEXEC) != 0) ||
        (out == PROCESS_STDOUT_PIPE && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (err == PROCESS_STDERR_PIPE && pipe2(errPipe, O_CLOEXEC) != 0)) {
        // Saved first, because the closes may overwrite errno. The same holds after pidfd_open
        // below.
        int code = errno;
        closeAll();
        fail(code);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added. Standard error copied from
    // standard output must therefore come after descriptor 1 is set. A stream in no listed mode
    // gets no action and is inherited.
    if (in == PROCESS_STDIN_PIPE)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else if (in == PROCESS_STDIN_NONE)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out == PROCESS_STDOUT_PIPE)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else if (out == PROCESS_STDOUT_NONE)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err == PROCESS_STDERR_PIPE)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    else if (err == PROCESS_STDERR_NONE)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else if (err == PROCESS_STDERR_STDOUT)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string directory = Narrow(options.workingDirectory);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

    std::string path = Narrow(program);
    std::vector<std::string> args{path};
    for (const std::u16string& a : options.arguments) args.push_back(WideStringToTString(a));
    std::vector<char*> argv;
    // argv points into the strings of args, so it is filled only after args is complete: a later
    // push_back could move them.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child starts with no signal blocked and SIGPIPE at its default,
    // whatever the host process has set for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, pipeOnly;
    sigemptyset(&none);
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipeOnly);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and does not search PATH for the
    // program.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        closeAll();
        fail(rc);
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int code = errno;
        // Without a pidfd the child could not be followed, so it is killed and reaped rather than
        // left behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        closeAll();
        fail(code);
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);

    // Only now is an earlier child let go, so a failed Start leaves the object as it was.
    Close();
    m_impl->process = pidfd;
    m_impl->pid = pid;
    m_impl->reaped = false;
    m_impl->input = inPipe[1];
    m_impl->output = outPipe[0];
    m_impl->error = errPipe[0];
    // The child has its own copies. If the write ends stayed open here, a reader of the child's
    // output would never see its end.
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
}

// True when the child has ended or there is none, false when the time runs out; 0 only looks, and
// a negative value waits without limit. A signal restarts the poll with the full time.
bool Process::Wait(int milliseconds) {
    if (m_impl->pid < 0 || m_impl->reaped) return true;
    pollfd p = {m_impl->process, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, milliseconds);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw Win32::Exception(Win32ErrorFromErrno(errno), "WaitForSingleObject");
    if (n == 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_impl->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    m_impl->reaped = true;
    // If waitpid fails the status is unknown and 0 is kept, which GetExitCode reports as exit code
    // 0.
    m_impl->status = r == m_impl->pid ? status : 0;
    return true;
}

// Throws while the child still runs or when there is none. An exit with 3 gives 3; an end by
// SIGKILL, signal 9, gives 128 + 9 = 137.
DWORD Process::GetExitCode() {
    if (m_impl->pid < 0 || (!m_impl->reaped && !Wait(0)))
        throw Win32::Exception(ERROR_INVALID_FUNCTION, "GetExitCodeProcess");
    int s = m_impl->status;
    if (WIFEXITED(s)) return static_cast<DWORD>(WEXITSTATUS(s));
    if (WIFSIGNALED(s)) return 128u + static_cast<DWORD>(WTERMSIG(s));
    return 0;
}

void Process::Terminate() {
    if (m_impl->pid < 0 || m_impl->reaped) return;
    // Signalling through the pidfd cannot hit another process that got the same pid. ESRCH means
    // the child has already ended, and the wait below still reaps it.
    if (syscall(SYS_pidfd_send_signal, m_impl->process, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        throw Win32::Exception(Win32ErrorFromErrno(errno), "TerminateProcess");
    Wait(-1);
}

void Process::ClosePipes() {
    CloseFd(m_impl->input);
    CloseFd(m_impl->output);
}

// Reaps a child that has already ended, but neither stops nor waits for one that still runs.
void Process::Close() {
    if (m_impl->pid >= 0 && !m_impl->reaped) {
        try {
            Wait(0);
        } catch (const CvException& e) {
            CvDebug("Process::Close(): %s", e.GetMessage());  // the descriptors go all the same
        }
    }
    CloseFd(m_impl->input);
    CloseFd(m_impl->output);
    CloseFd(m_impl->error);
    CloseFd(m_impl->process);
    m_impl->pid = -1;
    m_impl->reaped = false;
}

// The descriptors stay owned by this object, which closes them in Close, so callers must not. Each
// is -1 when its stream was not piped.
int Process::GetStdinHandle() const { return m_impl->input; }
int Process::GetStdoutHandle() const { return m_impl->output; }
int Process::GetStderrHandle() const { return m_impl->error; }
int Process::Handle() const { return m_impl->process; }
int Process::Pid() const { return m_impl->pid; }

}  // namespace Corv
