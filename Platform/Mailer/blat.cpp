// The outside mailer: sends one message file through msmtp. Installed in
// the install directory under the name the system starts it by. Prints
// nothing on success with -q or -qe; on failure prints the reason and exits
// with a code other than 0 (see MailerCommandLine.h).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "MailerCommandLine.h"

extern char** environ;

using namespace Platform::Mailer;

namespace {

// The day and month names come from fixed tables, not from strftime, so no locale can change the
// English names that RFC 5322 requires.
std::string RfcDate() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[64];
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Minutes east of UTC. The sign is split off first so that the division and remainder below
    // are not negative: -12600 seconds gives -210 minutes, printed as -0330.
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday], local.tm_mday,
             kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60,
             offset % 60);
    return text;
}

std::string MessageId() {
    // The rest of the array is zero and gethostname gets one byte less than its size, so a name
    // cut short still ends in a NUL.
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    std::random_device random;
    char text[512];
    // The process id and the random number keep apart the ids of mailers that run in the same
    // second.
    snprintf(text, sizeof text, "%lld.%ld.%08x@%s", (long long)time(nullptr), (long)getpid(), (unsigned)random(), host);
    return text;
}

// Runs msmtp with the message on its standard input; its exit code, or -1
// when it could not be started. Its output (both streams) goes to output.
int RunMsmtp(const MailRequest& request, const std::string& message, std::string& output) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of msmtp; holding in[1] itself, it would
    // never see its input end. The dup2 copies do not inherit the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args = MsmtpArguments(request);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Searched for in PATH. The error is the return value, not errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, "msmtp", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With this copy still open, the read loop below would never reach end of file.
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        output = std::string("msmtp could not be started: ") + strerror(rc);
        return -1;
    }
    size_t written = 0;
    while (written < message.size()) {
        ssize_t n = write(in[1], message.data() + written, message.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += (size_t)n;
    }
    // End of file is what tells msmtp that the message is complete.
    close(in[1]);
    char buffer[1024];
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal must not look like success: signal 9 gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
    // If msmtp exits before it has read everything, write then fails with EPIPE instead of killing
    // the mailer, and the reason can still be printed.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    MailRequest request;
    std::string error;
    if (!ParseCommandLine(arguments, request, error)) {
        printf("%s\n", error.c_str());
        return kExitBadCommandLine;
    }
    std::ifstream file(request.bodyFile, std::ios::binary);
    std::ostringstream body;
    if (file) {
        // The last, short block makes read fail but still has a count: 5000 bytes arrive as 4096,
        // then 904, then a count of 0 ends the loop.
        char buffer[4096];
        while (file.read(buffer, sizeof buffer) || file.gcount() > 0) body.write(buffer, file.gcount());
    }
    // The loop always ends with the fail bit set, so only a failed open or a real read error
    // counts. An empty file is a valid, empty body.
    if (!file.is_open() || file.bad()) {
        printf("The message file \"%s\" could not be read: %s\n", request.bodyFile.c_str(), strerror(errno));
        return kExitBodyUnreadable;
    }
    std::string message = ComposeMessage(request, body.str(), RfcDate(), MessageId());
    std::string output;
    int rc = RunMsmtp(request, message, output);
    if (rc != 0) {
        printf("The message could not be delivered to %s port %u%s%s\n", request.server.c_str(), request.port,
               output.empty() ? "." : ": ", output.c_str());
        return kExitDeliveryFailed;
    }
    if (!request.quiet) printf("Message sent to %s port %u.\n", request.server.c_str(), request.port);
    return kExitSent;
}
