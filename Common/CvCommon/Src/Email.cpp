/*
 * Delivers an e-mail by running an external mailer program on a temporary file that holds the
 * message body. MailNotifier keeps checked settings and passes them to EmailSend, so
 * InitMailConfig must succeed before SendMail does anything. EmailSend writes the body file,
 * spawns the mailer with its output on a pipe, and waits within a time limit while collecting that
 * output. A zero exit code counts as sent; failures along the way are logged and reported as
 * false. The body file and its private directory are removed whichever way the send ends.
 */
#include "Email.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CvException.h"
#include "Logger.h"
#include "Machine.h"
#include "StringUtil.h"
#include "Win32Error.h"

extern char** environ;

namespace {

bool HoldsLineBreakOrNul(const std::string& text) {
    // The explicit length 3 puts the NUL into the search set; built from the bare literal, the
    // string would end before it. A NUL inside a field would cut the argument short in argv.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string TrimOutput(const std::string& text) {
    const char* blanks = " \t\v\r\n";
    size_t begin = text.find_first_not_of(blanks);
    // Text of blanks alone gives an empty string, which EmailSend takes as no output. Otherwise "
    // ab\n" has begin 1 and last 2, so 2 characters are kept.
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Removes the body file and its private directory.
void RemoveBodyFile(const std::string& path, const std::string& directory, bool reportFailure) {
    // The file goes first because rmdir removes only an empty directory. Either name may be empty
    // when GetTempFile stopped halfway.
    if (!path.empty() && unlink(path.c_str()) != 0 && reportFailure)
        CvSysError(Win32ErrorFromErrno(errno), "Deleting temporary file after sending e-mail");
    if (!directory.empty()) rmdir(directory.c_str());
}

// The output kept of a mailer; what it prints beyond is read and dropped.
constexpr size_t kMaxMailerOutput = 64 * 1024;

// Reads what is in the pipe now without waiting; false at its end.
bool DrainAvailable(int fd, std::string& output) {
    // The descriptor must be non-blocking: the loop reads until EAGAIN, and a blocking read would
    // hold up the caller past its deadline.
    char buffer[1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // With 65000 bytes kept and 1024 read, 536 are appended and 488 dropped. The size test
            // keeps the subtraction from wrapping below zero.
            if (output.size() < kMaxMailerOutput)
                output.append(buffer, std::min((size_t)n, kMaxMailerOutput - output.size()));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the pipe is empty but some process still holds its write end. End of file
        // and other errors both return false, so the caller stops polling.
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// Only after Exited is the child reaped and its status usable. After the other two the caller must
// still call EndMailer.
enum class WaitResult { Exited, TimedOut, Failed };

// Waits for the mailer to exit within the limit, reading its output
// meanwhile so that a mailer that fills the pipe is not held up.
WaitResult WaitForMailer(pid_t pid, int outputFd, unsigned limitMs, std::string& output, int& status, int& error) {
    // A process descriptor becomes readable when the child exits, so poll wakes at once. Where the
    // kernel refuses the call it is negative and the loop falls back to short waits.
    int pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    bool pipeOpen = true;
    for (;;) {
        // The exit is checked before the deadline, so a mailer that finished just in time is not
        // reported as timed out.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Output written just before the exit may still be in the pipe. This does not wait for
            // end of file, since a process the mailer started could keep the pipe open.
            if (pipeOpen) DrainAvailable(outputFd, output);
            if (pidFd >= 0) close(pidFd);
            return WaitResult::Exited;
        }
        if (done < 0 && errno != EINTR) {
            error = errno;
            if (pidFd >= 0) close(pidFd);
            return WaitResult::Failed;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (pidFd >= 0) close(pidFd);
            return WaitResult::TimedOut;
        }
        // The cast truncates, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
        // wait 1 ms.
        int remaining = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[2];
        nfds_t count = 0;
        if (pipeOpen) fds[count++] = {outputFd, POLLIN, 0};
        if (pidFd >= 0) fds[count++] = {pidFd, POLLIN, 0};
        // Without a process descriptor the exit is looked for every 100 ms.
        int timeout = pidFd >= 0 ? remaining : std::min(remaining, 100);
        int ready = count ? poll(fds, count, timeout) : (usleep((useconds_t)timeout * 1000), 0);
        // The pipe is in fds[0] only while pipeOpen holds. At its end it leaves the set, otherwise
        // its lasting hang-up state would make every poll return immediately. An exit needs no
        // test here, as waitpid runs next.
        if (ready > 0 && pipeOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            pipeOpen = DrainAvailable(outputFd, output);
    }
}

// Ends the mailer and everything it started (its own process group).
void EndMailer(pid_t pid) {
    // A negative pid signals the whole group, whose number equals the mailer's pid because of the
    // spawn attributes. The waitpid loop then reaps the child so that no zombie remains.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string MailerPathIn(const std::string& installDirectory) {
    std::string path = installDirectory;
    // Either slash counts as a separator already present. An empty directory yields a path
    // directly under "/".
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    return path + kMailerProgram;
}

std::vector<std::string> MailerArguments(const std::string& mailerExe, const std::string& bodyFile,
                                         const EmailMessage& message, const std::string& smtpServer, int port) {
    // Each element reaches the mailer as one argument with no shell between, so a subject with
    // spaces needs no quoting.
    return {mailerExe, bodyFile, "-qe", "-server", smtpServer, "-port", std::to_string(port),
            "-f", message.sender, "-i", "Corvane Vantrel <" + message.sender + ">",
            "-to", message.recipient, "-noh2", "-subject", message.subject};
}

// Creates missing parents by recursion: if only /a exists, /a/b/c descends to /a, then makes /a/b
// and /a/b/c on the way back. A missing relative name without a slash is refused.
bool EnsureDirectoryExists(const char* path) {
    if (!path || !*path || strlen(path) > 260) return false;
    std::string copy = path;
    while (copy.size() > 1 && copy.back() == '/') copy.pop_back();
    struct stat st;
    if (stat(copy.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    size_t slash = copy.find_last_of('/');
    if (slash == std::string::npos) return false;
    if (slash > 0 && !EnsureDirectoryExists(copy.substr(0, slash).c_str())) return false;
    // EEXIST counts as success because another process may have created the directory since the
    // stat call.
    return mkdir(copy.c_str(), 0777) == 0 || errno == EEXIST;
}

// Returns an open descriptor that the caller must close, or -1. After a failure directory may
// already be set while path is empty, so the caller passes both to RemoveBodyFile in either case.
int GetTempFile(std::string& path, std::string& directory, const char* prefix) {
    path.clear();
    directory.clear();
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "";
    if (base.empty() || !EnsureDirectoryExists(base.c_str())) base = "/tmp";
    if (base.back() != '/') base += '/';
    std::string dirPattern = base + prefix + "XXXXXX";
    // mkdtemp and mkstemps replace the X characters in place, so the patterns become the real
    // names. The directory is accessible to its owner only.
    if (!mkdtemp(dirPattern.data())) return -1;
    directory = dirPattern;
    std::string filePattern = directory + "/" + prefix + "XXXXXX.tmp";
    // The 4 is the length of the ".tmp" suffix that follows the X characters.
    int fd = mkstemps(filePattern.data(), 4);  // 0600
    if (fd < 0) return -1;
    path = filePattern;
    return fd;
}

// Blocks until every write end is closed, with no limit on size. Unlike DrainAvailable it treats
// EAGAIN as an error, so it needs a blocking descriptor.
void ReadPipeFully(std::string& output, int fd) {
    output.clear();
    char buffer[1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return;
        Win32::HandleError("ReadFile", Win32ErrorFromErrno(errno));
    }
}

// Blocks the caller until the mailer exits or waitLimitMs runs out. Null or empty mailerExe is a
// programming error, while a null smtpServer becomes an empty argument.
bool EmailSend(const char* mailerExe, const EmailMessage& message, const char* smtpServer, int port,
               unsigned waitLimitMs) {
    if (!mailerExe) CvAssertFailed("tszMailerExe != NULL", __FILE__, __LINE__);
    if (!mailerExe[0]) CvAssertFailed("tszMailerExe[0] != _T('\\0')", __FILE__, __LINE__);
    std::string server = smtpServer ? smtpServer : "";
    const struct {
        const char* name;
        const std::string& value;
    } fields[] = {{"sender", message.sender},
                  {"recipient", message.recipient},
                  {"subject", message.subject},
                  {"SMTP server name", server}};
    for (const auto& field : fields) {
        if (HoldsLineBreakOrNul(field.value)) {
            CvError("An e-mail alert could not be sent because its %s holds a line break or a NUL character.",
                    field.name);
            return false;
        }
    }

    std::string bodyPath, bodyDirectory;
    int bodyFd = GetTempFile(bodyPath, bodyDirectory, "Cv_");
    if (bodyFd < 0) {
        // errno is saved at once, since the logging and cleanup calls may change it.
        int err = errno;
        CvError("An e-mail alert could not be sent because the system could not create a temporary file (\"%s\") to "
                "compose the e-mail message.  (Error code %d: %s)",
                bodyPath.empty() ? bodyDirectory.c_str() : bodyPath.c_str(), err, strerror(err));
        RemoveBodyFile(bodyPath, bodyDirectory, false);
        return false;
    }
    size_t written = 0;
    // write may accept only part of the data, so the loop continues from the offset reached. An
    // interrupted call is repeated.
    while (written < message.body.size()) {
        ssize_t n = write(bodyFd, message.body.data() + written, message.body.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += (size_t)n;
    }
    int writeErr = errno;
    // close can report a delayed write error. For a 100-byte body written then falls from 100 to
    // 0, which leads into the failure branch below.
    if (close(bodyFd) != 0 && written == message.body.size()) {
        writeErr = errno;
        written = 0;
    }
    if (written != message.body.size()) {
        // The body never stays behind: it may hold what the report said.
        CvError("An e-mail alert could not be sent because the system could not write the e-mail message to the "
                "temporary file %s.  (Error code %d: %s)",
                bodyPath.c_str(), writeErr, strerror(writeErr));
        RemoveBodyFile(bodyPath, bodyDirectory, false);
        return false;
    }

    int out[2];
    // Close-on-exec keeps both original pipe ends out of the mailer; the copies made by dup2 on 1
    // and 2 stay open there.
    if (pipe2(out, O_CLOEXEC) != 0) {
        CvSysError(Win32ErrorFromErrno(errno),
                   "An error occurred while preparing to launch a separate process to deliver an e-mail alert "
                   "message:  unable to create pipe.");
        RemoveBodyFile(bodyPath, bodyDirectory, false);
        return false;
    }
    std::vector<std::string> args = MailerArguments(mailerExe, bodyPath, message, server, port);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input, a mailer that tries to read gets end of file instead of waiting on
    // this process's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // A blocked signal mask and an ignored SIGPIPE would pass through exec, so the mailer is given
    // an empty mask and the default SIGPIPE action.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own process group, so that a hung mailer is ended with what it started.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, which is why rc and not errno is converted
    // below.
    int rc = posix_spawn(&pid, mailerExe, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write end must be closed, or the pipe would never reach its end after the
    // mailer exits.
    close(out[1]);
    if (rc != 0) {
        CvSysError(Win32ErrorFromErrno(rc),
                   "An e-mail alert could not be sent because the following error occurred while trying to launch "
                   "the program to deliver an e-mail alert.");
        close(out[0]);
        RemoveBodyFile(bodyPath, bodyDirectory, false);
        return false;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);

    std::string output;
    int status = 0, waitErr = 0;
    WaitResult result = WaitForMailer(pid, out[0], waitLimitMs, output, status, waitErr);
    close(out[0]);
    if (result == WaitResult::TimedOut) {
        EndMailer(pid);
        CvError("An error occurred while trying to send an e-mail alert.  The mailer program (%s) did not exit "
                "within %u seconds and was ended.",
                mailerExe, (waitLimitMs + 999) / 1000);
        RemoveBodyFile(bodyPath, bodyDirectory, false);
        return false;
    }
    if (result == WaitResult::Failed) {
        DWORD code = Win32ErrorFromErrno(waitErr);
        CvError("An internal error occurred while trying to send an e-mail alert.  The following error occurred while "
                "waiting for the mailer process (%s) to exit:  %s (0x%04x).  Please contact Corvane support.",
                mailerExe, GetErrorString(code).c_str(), code);
        EndMailer(pid);
        RemoveBodyFile(bodyPath, bodyDirectory, false);
        return false;
    }
    // Death by a signal becomes 128 plus its number, as shells report it: signal 9 gives 137,
    // never mistaken for success.
    DWORD exitCode = WIFEXITED(status) ? (DWORD)WEXITSTATUS(status)
                                       : 128 + (DWORD)(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (exitCode != 0) {
        std::string trimmed = TrimOutput(output);
        if (!trimmed.empty())
            CvError("An error occurred while trying to send an e-mail alert.  The mailer program generated the "
                    "following error message:\n\n%s\n(exit code %u)",
                    trimmed.c_str(), exitCode);
        else
            CvError("An error occurred while trying to send an e-mail alert.  The mailer program (%s) returned exit "
                    "code 0x%04x.",
                    mailerExe, exitCode);
        RemoveBodyFile(bodyPath, bodyDirectory, false);
        return false;
    }
    // The mail has gone out by now, so a failed deletion is logged but the result stays true.
    RemoveBodyFile(bodyPath, bodyDirectory, true);
    CvDebug("EmailSend():  Mail sent.  Done.");
    return true;
}

MailNotifier::MailNotifier(const char* subjectFormat) : m_subjectFormat(subjectFormat ? subjectFormat : "%s") {}

// Every check comes before the first assignment, so a refused call leaves an earlier configuration
// in force. A null sender is accepted as empty; server, mailer and recipient are required.
bool MailNotifier::InitMailConfig(const char* smtpServerHost, unsigned long port, const char* mailerPath,
                                  const char* sender, const char* recipient) {
    if (!smtpServerHost || !*smtpServerHost || !mailerPath || !*mailerPath || !recipient || !*recipient)
        return false;
    if (!sender) sender = "";
    if (strlen(smtpServerHost) >= kMailHostSize || strlen(mailerPath) >= kMailPathSize ||
        strlen(sender) >= kMailAddressSize || strlen(recipient) >= kMailAddressSize)
        return false;
    m_smtpServerHost = smtpServerHost;
    m_smtpPort = (DWORD)port;
    m_mailerPath = mailerPath;
    m_sender = sender;
    m_recipient = recipient;
    std::string computer = Platform::Machine::LocalName();
    if (computer.size() > 260) computer.resize(260);
    // The format receives one string, the computer name, so it must not ask for other arguments.
    StrFormat(m_defaultSubject, m_subjectFormat.c_str(), computer.c_str());
    m_initialized = true;
    return true;
}

// A null subject or recipient selects the configured one, while an empty string is used as given.
// A null body sends an empty message.
bool MailNotifier::SendMail(const char* body, const char* subject, const char* recipient) const {
    if (!m_initialized) return false;
    EmailMessage message;
    message.sender = m_sender;
    message.recipient = recipient ? recipient : m_recipient;
    message.subject = subject ? subject : m_defaultSubject;
    message.body = body ? body : "";
    return EmailSend(m_mailerPath.c_str(), message, m_smtpServerHost.c_str(), (int)m_smtpPort, m_waitLimitMs);
}
