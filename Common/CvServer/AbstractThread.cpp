/*
 * Runs a derived object's work on a std::thread that is held at a gate until it is resumed.
 * ThreadProc waits for m_resumed, calls Main, then sets m_ended and finally lowers the
 * process-wide count that Create raised. One condition variable per object carries both the start
 * and the end signal, so its waiters test a flag rather than trust the wake-up.
 */
#include "AbstractThread.h"

#include <chrono>
#include <system_error>

#include "CvException.h"
#include "Logger.h"
#include "Win32Error.h"

namespace Win32 {

namespace {

std::mutex g_liveLock;
std::condition_variable g_liveChanged;
int g_live = 0;  // guarded by g_liveLock

}  // namespace

AbstractThread::~AbstractThread() {
    if (m_thread.joinable()) {
        Resume();
        m_thread.join();
    }
}

void AbstractThread::Create() {
    {
        // Counted before the thread exists, so a wait for zero cannot succeed between its creation
        // and its first step; the catch below takes the count back.
        std::lock_guard<std::mutex> hold(g_liveLock);
        ++g_live;
    }
    try {
        m_thread = std::thread(&AbstractThread::ThreadProc, this);
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> hold(g_liveLock);
            --g_live;
        }
        g_liveChanged.notify_all();
        throw Exception(Win32ErrorFromErrno(e.code().value()), "_beginthreadex");
    }
}

void AbstractThread::Resume() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_thread.joinable() && !m_ended) throw Exception(ERROR_INVALID_HANDLE, "ResumeThread");
    // The flag stays set, so a Resume that comes before the new thread reaches its wait is not
    // lost.
    m_resumed = true;
    m_changed.notify_all();
}

bool AbstractThread::Join(int milliseconds) {
    {
        std::unique_lock<std::mutex> hold(m_lock);
        auto ended = [this] { return m_ended; };
        if (milliseconds < 0)
            m_changed.wait(hold, ended);
        else if (!m_changed.wait_for(hold, std::chrono::milliseconds(milliseconds), ended))
            return false;
    }
    // m_ended is set shortly before the thread function returns, so this join waits out the rest,
    // including the drop of the live count. A thread cannot join itself, hence the id test.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    return true;
}

int AbstractThread::LiveThreads() {
    std::lock_guard<std::mutex> hold(g_liveLock);
    return g_live;
}

bool AbstractThread::WaitNoLiveThreads(int milliseconds) {
    std::unique_lock<std::mutex> hold(g_liveLock);
    auto none = [] { return g_live == 0; };
    if (milliseconds < 0) {
        g_liveChanged.wait(hold, none);
        return true;
    }
    return g_liveChanged.wait_for(hold, std::chrono::milliseconds(milliseconds), none);
}

void AbstractThread::ThreadProc(AbstractThread* self) {
    {
        std::unique_lock<std::mutex> hold(self->m_lock);
        self->m_threadId = GetCurrentThreadId();
        self->m_changed.wait(hold, [self] { return self->m_resumed; });
    }
    try {
        self->Main();
    } catch (...) {
        // Only a derived Main can let anything out; nothing leaves a thread.
        CvError("An unexpected exception occurred in thread #%lu, forcing the thread to shut down.", self->m_threadId);
    }
    {
        std::lock_guard<std::mutex> hold(self->m_lock);
        self->m_ended = true;
        self->m_changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(g_liveLock);
    --g_live;
    g_liveChanged.notify_all();
}

void AbstractThread::Main() {
    DWORD id = GetCurrentThreadId();
    CvDebug("Thread %04x started.\n", id);
    try {
        // Exceptions from Run stop here, so the exit line below is logged after a failure too.
        Run();
    } catch (const CvException& e) {
        CvError("The following unhandled exception occurred in thread #%lu, forcing the thread to shut down:  %s", id,
                e.GetMessage());
    } catch (...) {
        CvError("An unexpected exception occurred in thread #%lu, forcing the thread to shut down.", id);
    }
    CvDebug("Thread %04x exiting.\n", id);
}

}  // namespace Win32
