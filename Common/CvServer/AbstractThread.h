// The base of every thread object of the server components. The derived
// class's constructor calls Create, which makes the thread and holds it
// before Main until Resume; Main runs Run with the common logging and
// exception guard. Join waits for the end of the thread.
//
// Every thread of the base counts in LiveThreads() from Create to the end
// of its Main, so the library can tell that none of its code still runs
// before it lets itself be unloaded.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "CvTypes.h"

namespace Win32 {

class AbstractThread {
public:
    virtual ~AbstractThread();  // joins a thread that was never joined
    AbstractThread(const AbstractThread&) = delete;
    AbstractThread& operator=(const AbstractThread&) = delete;

    // Lets the created thread run; Win32::Exception "ResumeThread" when it
    // is not waiting to start.
    void Resume();
    // Waits for the thread to end (-1: without limit); true when it has.
    bool Join(int milliseconds);
    DWORD GetThreadId() const { return m_threadId; }

    // Threads of this base whose Main has not yet returned, in the process.
    static int LiveThreads();
    // Waits until LiveThreads() is 0 (-1: without limit); true when it is.
    static bool WaitNoLiveThreads(int milliseconds);

protected:
    AbstractThread() = default;
    // Creates the thread, held before Main; "_beginthreadex" on failure.
    void Create();
    virtual void Run() = 0;
    virtual void Main();

private:
    static void ThreadProc(AbstractThread* self);

    std::thread m_thread;
    DWORD m_threadId = 0;
    std::mutex m_lock;  // guards m_resumed and m_ended
    std::condition_variable m_changed;
    bool m_resumed = false;
    bool m_ended = false;
};

}  // namespace Win32
