// The agents' service frame on Linux. The service control of the agents
// (start pending with progress, running, stop pending, stopped) is the
// service manager's notification protocol: when NOTIFY_SOCKET names a
// socket, each state change is one datagram of "NAME=value" lines to it
// (READY=1, STATUS=..., EXTEND_TIMEOUT_USEC=..., STOPPING=1, WATCHDOG=1),
// and SIGTERM (or SIGINT) is the stop control. Without NOTIFY_SOCKET the
// same frame runs as a plain foreground process.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "CvTypes.h"

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET (a path, or "@name" for the abstract namespace)
    // and WATCHDOG_USEC / WATCHDOG_PID, then removes them from the
    // environment so that programs the agent starts do not speak for it.
    ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // True when a notification socket was named.
    bool Enabled() const { return !m_socketPath.empty(); }
    // Sends the state as one datagram; true when it was sent (or when there
    // is no socket to send to).
    bool Notify(const std::string& state);
    // The keep-alive interval the service manager asked for, 0 when none.
    uint64_t WatchdogMicroseconds() const { return m_watchdogMicroseconds; }

private:
    std::string m_socketPath;  // as named; a leading '@' stands for the abstract namespace
    uint64_t m_watchdogMicroseconds;
};

// The stop control: SIGTERM and SIGINT blocked in every thread and read from
// a descriptor. Block() must run on the main thread before any other thread
// starts, so that every thread inherits the mask.
class StopSignals {
public:
    static bool Block();
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // A descriptor that becomes readable when a stop signal is pending, -1
    // when none could be made.
    int Descriptor() const { return m_descriptor; }
    // True when a stop signal arrived within the time (kInfiniteWait: no
    // limit); the signal is taken.
    bool Wait(DWORD milliseconds);
    // The signal that was taken last, 0 before one came.
    int LastSignal() const { return m_lastSignal; }

private:
    int m_descriptor;
    int m_lastSignal;
};

// One line of a console program's input (descriptor 0, standard input, unless
// told) without its "\n" or "\r\n", at most 259 characters of it kept. False
// at the end of the input, or on a stop signal, which is taken and sets
// `stopped`.
bool ReadConsoleLine(StopSignals& signals, std::string& line, bool& stopped, int descriptor = 0);

// Start-up and shut-down with progress, as the agents' service frame does
// them: the step runs on a thread of its own while the frame reports every
// second, for at most kProgressWaits seconds.
class ServiceFrame {
public:
    enum class StepResult { Finished, TimedOut, NotStarted };

    ServiceFrame(ServiceNotifier& notifier, StopSignals& signals, const char* serviceName);

    // Runs the start-up step (start pending, EXTEND_TIMEOUT_USEC of the wait
    // hint, STATUS with the seconds waited). A step still running after the
    // waits is left to itself (its thread is detached).
    StepResult Start(std::function<void()> step);
    // READY=1 and the running status.
    void ReportRunning();
    // Waits for the stop control, sending WATCHDOG=1 at half the interval
    // when the service manager asked for it. True when a stop signal came;
    // false when the wait itself failed.
    bool WaitForStop();
    // STOPPING=1, then runs the shut-down step as Start runs its step.
    StepResult Stop(std::function<void()> step);
    // STATUS of a failed start or stop, sent before the process ends.
    void ReportFailure(const char* text);

    static constexpr int kProgressWaits = 90;
    static constexpr DWORD kProgressMilliseconds = 1000;
    static constexpr uint64_t kWaitHintMicroseconds = 90ull * 1000 * 1000;

private:
    StepResult RunStep(std::function<void()> step, const char* pendingText);
    void KeepAlive();

    ServiceNotifier& m_notifier;
    StopSignals& m_signals;
    std::string m_serviceName;
    uint64_t m_lastKeepAliveMicroseconds;
};
