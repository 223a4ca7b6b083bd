// Reads the events of a running trace on a thread of its own and hands them
// to a listener; notices when the trace ends, finds out why, and stops after
// repeated listener errors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CvException.h"
#include "ODBC.h"
#include "Trace.h"

namespace CvS2 {

enum TraceThreadState {
    kTraceRunning = 0,
    kTraceCreated = 1,
    kTraceStoppedOnRequest = 2,
    kTraceStoppedByShutdown = 3,
    kTraceStoppedByAdmin = 4,
    kTraceStoppedOnErrors = 5,
};

class TraceThread;

// Reference counted; its callbacks run on the trace thread.
class ITraceListener {
public:
    virtual ~ITraceListener() = default;
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    virtual void OnTraceStart(TraceThread& thread) = 0;
    // error: null when the trace ended without one.
    virtual void OnTraceStop(TraceThread& thread, TraceThreadState state, const CvException* error) = 0;
    virtual void OnEvent(TraceThread& thread, const TraceEvent& event) = 0;
};

class TraceThread {
public:
    static constexpr int kMaxConsecutiveErrors = 3;
    static constexpr int kErrorWindowSeconds = 15;

    using Clock = std::function<int64_t()>;  // seconds

    // Opens the thread's own connection and statement (failures throw) and
    // takes a reference on the listener. The trace is borrowed.
    TraceThread(const std::u16string& serverName, const std::u16string& connectionString, ITrace& trace,
                ITraceListener* listener);
    TraceThread(const TraceThread&) = delete;
    TraceThread& operator=(const TraceThread&) = delete;

    void AddRef() {
        std::lock_guard<std::mutex> hold(m_exitLock);
        ++m_references;
    }
    void Release();

    // Starts the thread with a reference of its own, which it gives back
    // when its body has ended.
    void Start();
    // Asks the thread to stop; the owner then stops and destroys the trace
    // on its own statement, which ends the reading call.
    void RequestStop() { m_stopRequested = true; }
    // Cancels the call that the thread waits in on its own statement (the
    // reading of the trace's rows), so that it returns at once.
    void CancelRead();
    // Waits for the body to end (-1: without limit); true when it has, and
    // the thread's own reference is then given back.
    bool WaitForExit(int milliseconds);

    TraceThreadState GetState() const { return m_state; }
    const std::u16string& GetServerName() const { return m_serverName; }
    ITrace& GetTrace() { return m_trace; }

    // For tests: the clock of the error window and the wait before the
    // reconnection that tells a shutdown from an administrator's stop.
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    void SetReconnectWait(int milliseconds) { m_reconnectWaitMs = milliseconds; }

private:
    ~TraceThread();
    void Main();
    void CountError(const CvException& error);
    void FindStopCause();
    void CallOnTraceStop(TraceThreadState state, const CvException* error);

    std::atomic<int> m_references{1};
    std::atomic<TraceThreadState> m_state{kTraceCreated};
    std::atomic<bool> m_stopRequested{false};
    std::u16string m_serverName;
    std::u16string m_connectionString;
    ITrace& m_trace;
    std::unique_ptr<ODBC::Connection> m_connection;
    std::unique_ptr<ODBC::Statement> m_statement;
    ITraceListener* m_listener;
    int m_consecutiveErrors = 0;   // listener errors since the last event that went through
    std::deque<int64_t> m_errorTimes;  // the last listener errors inside the window, at most 2
    Clock m_clock;
    int m_reconnectWaitMs = 3000;
    std::thread m_thread;
    std::mutex m_exitLock;  // guards m_exited and every change of m_references
    std::condition_variable m_exitSignal;
    bool m_exited = false;
};

}  // namespace CvS2
