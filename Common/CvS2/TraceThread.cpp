#include "TraceThread.h"

#include <ctime>

#include "CvFormat.h"
#include "Logger.h"
#include "StringUtil.h"

namespace CvS2 {

TraceThread::TraceThread(const std::u16string& serverName, const std::u16string& connectionString, ITrace& trace,
                         ITraceListener* listener)
    : m_serverName(serverName),
      m_connectionString(connectionString),
      m_trace(trace),
      m_listener(listener),
      m_clock([] { return static_cast<int64_t>(std::time(nullptr)); }) {
    m_connection = std::make_unique<ODBC::Connection>(connectionString.c_str());
    m_statement = std::make_unique<ODBC::Statement>(*m_connection);
    if (m_listener) m_listener->AddRef();
    CvDebug("TraceThread::TraceThread()");
}

TraceThread::~TraceThread() {
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    m_statement.reset();
    m_connection.reset();
    if (m_listener) m_listener->Release();
}

void TraceThread::Release() {
    // Under the exit lock: a release never finds the thread between giving
    // its reference back and leaving the lock.
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(m_exitLock);
        last = --m_references == 0;
    }
    if (last) delete this;
}

void TraceThread::Start() {
    AddRef();
    m_state = kTraceRunning;
    try {
        m_thread = std::thread([this] { Main(); });
    } catch (const std::system_error&) {
        m_state = kTraceCreated;
        Release();
        Win32::HandleError("ResumeThread");
    }
}

void TraceThread::CancelRead() {
    // The statement lives as long as the thread object, which the caller
    // holds a reference on.
    if (m_statement) m_statement->Cancel();
}

bool TraceThread::WaitForExit(int milliseconds) {
    std::unique_lock<std::mutex> hold(m_exitLock);
    if (milliseconds < 0) {
        m_exitSignal.wait(hold, [this] { return m_exited; });
        return true;
    }
    return m_exitSignal.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return m_exited; });
}

void TraceThread::Main() {
    try {
        CvDebug("TraceThread::Main()");
        if (m_listener) m_listener->OnTraceStart(*this);
        std::unique_ptr<ITraceMonitor> monitor = m_trace.CreateMonitor(*m_statement);
        TraceEvent event;
        while (m_state == kTraceRunning) {
            if (!monitor->ReadEvent(event)) break;
            if (!m_listener) continue;
            try {
                m_listener->OnEvent(*this, event);
                m_consecutiveErrors = 0;
            } catch (const CvException& e) {
                CountError(e);
            }
        }
        CvDebug("TraceThread: Trace stopped.");
        monitor.reset();
        if (m_state == kTraceRunning) {
            FindStopCause();
            CallOnTraceStop(m_state, nullptr);
        }
    } catch (const CvException& e) {
        std::string text = "An error occurred and monitoring will stop for the server '" +
                           WideStringToTString(m_serverName) + "': " + e.GetMessage();
        m_state = kTraceStoppedOnErrors;
        CvAppException error(text);
        CallOnTraceStop(m_state, &error);
    } catch (...) {
        std::string text = "An unknown error occurred and monitoring will stop for the server '" +
                           WideStringToTString(m_serverName) + "'";
        m_state = kTraceStoppedOnErrors;
        CvAppException error(text);
        CallOnTraceStop(m_state, &error);
    }
    CvDebug("TraceThread: Exiting.");
    // The thread's own reference goes in the same step that tells a waiting
    // owner the body has ended, so an owner that waited holds the last one.
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(m_exitLock);
        m_exited = true;
        last = --m_references == 0;
        m_exitSignal.notify_all();
    }
    if (last) delete this;
}

void TraceThread::CountError(const CvException& error) {
    ++m_consecutiveErrors;
    std::string server = WideStringToTString(m_serverName);
    if (m_consecutiveErrors >= kMaxConsecutiveErrors) {
        m_state = kTraceStoppedOnErrors;
        CvAppException stop(CvFormat("%d consecutive errors occurred, and monitoring will stop for the server '%s'.  "
                                      "The last of the %d errors was:  %s",
                                      kMaxConsecutiveErrors, server.c_str(), kMaxConsecutiveErrors, error.GetMessage()));
        CallOnTraceStop(m_state, &stop);
        return;
    }
    int64_t now = m_clock();
    while (!m_errorTimes.empty() && now - m_errorTimes.front() > kErrorWindowSeconds) m_errorTimes.pop_front();
    if (m_errorTimes.size() < 2) {
        m_errorTimes.push_back(now);
        return;
    }
    m_state = kTraceStoppedOnErrors;
    CvAppException stop(CvFormat("%d errors occurred within %d seconds.  Monitoring will stop for the server '%s'.  The "
                                 "last of the %d errors was:  %s",
                                 kMaxConsecutiveErrors, kErrorWindowSeconds, server.c_str(), kMaxConsecutiveErrors,
                                 error.GetMessage()));
    CallOnTraceStop(m_state, &stop);
}

void TraceThread::FindStopCause() {
    if (m_stopRequested) {
        m_state = kTraceStoppedOnRequest;
        return;
    }
    m_state = kTraceStoppedByAdmin;
    std::this_thread::sleep_for(std::chrono::milliseconds(m_reconnectWaitMs));
    try {
        ODBC::Connection probe(m_connectionString.c_str());
        CvDebug("TraceThread:  Trace stopped by server admin or job.");
    } catch (const ODBC::Exception& e) {
        if (std::u16string(e.GetSqlState()) == u"08001") {
            m_state = kTraceStoppedByShutdown;
            CvDebug("TraceThread:  Trace was stopped by server shutdown.");
        } else {
            CvDebug("TraceThread:  Trace was stopped and couldn't reconnect: %hs", e.GetMessage());
        }
    } catch (const CvException& e) {
        CvDebug("TraceThread:  Trace was stopped and couldn't reconnect (non-ODBC error): %hs", e.GetMessage());
    }
}

void TraceThread::CallOnTraceStop(TraceThreadState state, const CvException* error) {
    if (!m_listener) return;
    try {
        m_listener->OnTraceStop(*this, state, error);
    } catch (const CvException& e) {
        CvError("Error in trace listener OnTraceStop() method: %s", e.GetMessage());
    } catch (...) {
        CvError("Unexpected error in trace listener OnTraceStop() method.");
    }
}

}  // namespace CvS2
