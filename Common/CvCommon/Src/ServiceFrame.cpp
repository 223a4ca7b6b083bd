/*
 * Runs an agent's start, running phase and stop while telling the service manager about each over
 * a datagram socket. The expected order is StopSignals::Block before any thread exists, then
 * Start, ReportRunning, WaitForStop and Stop. Start and Stop share RunStep, which puts the step on
 * a worker thread and reports progress from the calling thread. Start does not announce readiness
 * itself, so the caller does that with ReportRunning after looking at the result. KeepAlive is
 * called from both the progress loop and the stop wait, and one stored time limits how often it
 * sends.
 */
#include "ServiceFrame.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Logger.h"
#include "ThreadSession.h"

namespace {

// The steady clock keeps keep-alive intervals unaffected by changes to the wall clock.
uint64_t NowMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Block and the signalfd must use the same set: a signal left unblocked would take its default
// action and end the process instead of reaching the descriptor.
sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

ServiceNotifier::ServiceNotifier() : m_watchdogMicroseconds(0) {
    if (const char* path = getenv("NOTIFY_SOCKET")) m_socketPath = path;
    const char* watchdog = getenv("WATCHDOG_USEC");
    const char* watchdogPid = getenv("WATCHDOG_PID");
    if (watchdog && *watchdog) {
        char* end = nullptr;
        unsigned long long value = strtoull(watchdog, &end, 10);
        bool forUs = !watchdogPid || !*watchdogPid || strtol(watchdogPid, nullptr, 10) == static_cast<long>(getpid());
        // The whole text must be a number, so "30s" leaves the watchdog off. A WATCHDOG_PID naming
        // another process does too, while an unset or empty one counts as meant for this process.
        if (end && *end == '\0' && forUs) m_watchdogMicroseconds = value;
    }
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

bool ServiceNotifier::Notify(const std::string& state) {
    if (m_socketPath.empty()) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Refusing a name as long as sun_path keeps one zero byte after it, which terminates a file
    // system path.
    if (m_socketPath.size() >= sizeof address.sun_path || (m_socketPath[0] != '/' && m_socketPath[0] != '@')) {
        CvError("The service notification socket '%s' cannot be used.\n", m_socketPath.c_str());
        return false;
    }
    memcpy(address.sun_path, m_socketPath.data(), m_socketPath.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    // The length covers just the name's own bytes. In the abstract namespace trailing zeros would
    // count as part of the name and address a different socket.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socketPath.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CvSysError(static_cast<DWORD>(errno), "The service notification socket could not be made.\n");
        return false;
    }
    ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
    // Saved first because close may change errno.
    int error = errno;
    close(fd);
    if (sent != static_cast<ssize_t>(state.size())) {
        CvError("The service manager could not be notified through '%s' (error %d).\n", m_socketPath.c_str(), error);
        return false;
    }
    return true;
}

bool StopSignals::Block() {
    sigset_t set = StopSignalSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

StopSignals::StopSignals() : m_descriptor(-1), m_lastSignal(0) {
    sigset_t set = StopSignalSet();
    m_descriptor = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_descriptor < 0) CvSysError(static_cast<DWORD>(errno), "The stop signals cannot be read.\n");
}

StopSignals::~StopSignals() {
    if (m_descriptor >= 0) close(m_descriptor);
}

bool StopSignals::Wait(DWORD milliseconds) {
    if (m_descriptor < 0) return false;
    const bool limited = milliseconds != kInfiniteWait;
    // Fixed once, so a poll restarted after EINTR waits only for the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
    for (;;) {
        int timeout = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd entry{m_descriptor, POLLIN, 0};
        int ready = poll(&entry, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        signalfd_siginfo info{};
        ssize_t got = read(m_descriptor, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            m_lastSignal = static_cast<int>(info.ssi_signo);
            return true;
        }
        // Another reader may take the signal between poll and read. The non-blocking descriptor
        // then gives EAGAIN, and the loop waits on for the remaining time instead of hanging in
        // read.
        if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
}

bool ReadConsoleLine(StopSignals& signals, std::string& line, bool& stopped, int descriptor) {
    constexpr size_t kLineLimit = 259;
    line.clear();
    stopped = false;
    for (;;) {
        pollfd entries[2] = {{descriptor, POLLIN, 0}, {signals.Descriptor(), POLLIN, 0}};
        int ready = poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The stop signal is looked at before the input, so it wins when both are ready. A
        // descriptor of -1 is ignored by poll, and then only input ends the wait.
        if ((entries[1].revents & POLLIN) && signals.Wait(0)) {
            stopped = true;
            return false;
        }
        if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char c = 0;
            // Reading one byte at a time leaves everything after the line break in the descriptor
            // for the next call. At the end of input an unfinished line stays in `line`, but the
            // result is false.
            ssize_t got = read(descriptor, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            // Characters past the limit are read and dropped, so the rest of a long line does not
            // turn up as the next line.
            if (line.size() < kLineLimit) line += c;
        }
        if (entries[0].revents & POLLNVAL) return false;
    }
}

ServiceFrame::ServiceFrame(ServiceNotifier& notifier, StopSignals& signals, const char* serviceName)
    : m_notifier(notifier), m_signals(signals), m_serviceName(serviceName ? serviceName : ""),
      m_lastKeepAliveMicroseconds(0) {}

void ServiceFrame::KeepAlive() {
    const uint64_t interval = m_notifier.WatchdogMicroseconds();
    if (!interval) return;
    const uint64_t now = NowMicroseconds();
    // With an interval of 30000000 microseconds, nothing is sent until 15 seconds after the last
    // keep-alive, however often this is called.
    if (now - m_lastKeepAliveMicroseconds >= interval / 2) {
        m_notifier.Notify("WATCHDOG=1");
        m_lastKeepAliveMicroseconds = now;
    }
}

ServiceFrame::StepResult ServiceFrame::RunStep(std::function<void()> step, const char* pendingText) {
    struct StepState {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;  // guarded by lock
    };
    // Shared ownership, because after a timeout the detached worker still locks and signals this
    // state when RunStep has returned. Whatever the step itself refers to must live as long for
    // the same reason.
    auto state = std::make_shared<StepState>();
    std::thread worker;
    try {
        worker = std::thread([state, step]() {
            step();
            std::lock_guard<std::mutex> hold(state->lock);
            state->done = true;
            state->ended.notify_all();
        });
    } catch (const std::system_error&) {
        CvError("_beginthreadex() failed\n");
        return StepResult::NotStarted;
    }
    m_notifier.Notify("EXTEND_TIMEOUT_USEC=" + std::to_string(kWaitHintMicroseconds) + "\nSTATUS=" + m_serviceName +
                      " " + pendingText);
    // Ninety waits of 1000 ms match the 90 second hint sent above. A step that ends after the last
    // wait has expired is still reported as TimedOut.
    for (int wait = 0; wait < kProgressWaits; ++wait) {
        {
            std::unique_lock<std::mutex> hold(state->lock);
            // The predicate covers a step that finished before this wait began as well as spurious
            // wake-ups.
            if (state->ended.wait_for(hold, std::chrono::milliseconds(kProgressMilliseconds),
                                      [&] { return state->done; })) {
                hold.unlock();
                worker.join();
                return StepResult::Finished;
            }
        }
        KeepAlive();
        m_notifier.Notify("STATUS=" + m_serviceName + " " + pendingText + " (" + std::to_string(wait + 1) + " s)");
    }
    // The step goes on by itself; the process ends without waiting for it.
    worker.detach();
    return StepResult::TimedOut;
}

ServiceFrame::StepResult ServiceFrame::Start(std::function<void()> step) {
    return RunStep(std::move(step), "starting");
}

void ServiceFrame::ReportRunning() {
    m_notifier.Notify("READY=1\nSTATUS=" + m_serviceName + " running");
    m_lastKeepAliveMicroseconds = NowMicroseconds();
    if (m_notifier.WatchdogMicroseconds()) m_notifier.Notify("WATCHDOG=1");
}

bool ServiceFrame::WaitForStop() {
    const uint64_t interval = m_notifier.WatchdogMicroseconds();
    for (;;) {
        DWORD wait = kInfiniteWait;
        // Half the interval in milliseconds: 30000000 microseconds give 15000. The minimum of 1
        // stops an interval under 2000 microseconds from becoming a zero wait that spins.
        if (interval) wait = static_cast<DWORD>(std::max<uint64_t>(interval / 2000, 1));
        if (m_signals.Wait(wait)) return true;
        // Without a descriptor Wait returns false at once, so going on would loop without pause.
        if (m_signals.Descriptor() < 0) return false;
        // With no watchdog the wait had no time limit, so a false result means failure, not a
        // timeout.
        if (!interval) return false;
        KeepAlive();
    }
}

ServiceFrame::StepResult ServiceFrame::Stop(std::function<void()> step) {
    // Sent before the step begins, so the manager already knows of the shutdown while progress is
    // reported.
    m_notifier.Notify("STOPPING=1\nSTATUS=" + m_serviceName + " stopping");
    return RunStep(std::move(step), "stopping");
}

void ServiceFrame::ReportFailure(const char* text) {
    m_notifier.Notify(std::string("STATUS=") + (text ? text : ""));
}
