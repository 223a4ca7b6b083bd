// Units of work that run on a thread of their own (ThreadSession), and the
// manager that keeps up to 512 of them in a handle table and gives each
// started session its thread (ThreadSessionManager). TCP servers and their
// sessions (TCPIPSrv.h) are built on these.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "BufPool.h"
#include "CvTypes.h"
#include "Mutex.h"

// A Win32-style event: a flag that threads wait for. An auto-reset event
// lets one waiter through per Set and clears itself; a manual-reset event
// stays set until Reset.
class ThreadEvent {
public:
    explicit ThreadEvent(bool manualReset) : m_manualReset(manualReset), m_signalled(false) {}
    ThreadEvent(const ThreadEvent&) = delete;
    ThreadEvent& operator=(const ThreadEvent&) = delete;

    void Set();
    void Reset();
    // True when the event was signalled within the time (0xFFFFFFFF: no limit).
    bool Wait(DWORD milliseconds);

private:
    const bool m_manualReset;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_signalled;  // guarded by m_lock
};

constexpr DWORD kInfiniteWait = 0xFFFFFFFF;

class ThreadSession {
public:
    enum State : uint32_t {
        StateNew = 0,
        StateStopping = 1,
        StateIdle = 2,
        StateStarting = 3,
        StateRunning = 4,
    };

    ThreadSession();
    virtual ~ThreadSession();
    ThreadSession(const ThreadSession&) = delete;
    ThreadSession& operator=(const ThreadSession&) = delete;

    // idle -> starting; 0 from any other state.
    virtual int PreStart();
    // starting -> running; 0 from any other state.
    virtual int Start();
    // Any state but idle -> stopping; signals the stop event.
    virtual void Stop();

    // Idle from any state; returns 1.
    int Initialize();
    void SetStopped();
    DWORD GetState();
    bool IsRunning() { return GetState() == StateRunning; }

protected:
    ThreadEvent m_stopEvent;  // auto-reset, signalled by Stop
    DWORD m_state;            // guarded by m_lock
    Mutex m_lock;
};

// A session handle is its table index carried as a pointer; this value
// means no handle.
inline void* NoSessionHandle() { return reinterpret_cast<void*>(static_cast<intptr_t>(-1)); }

class ThreadSessionManager;

// One record per registered session. Records come from
// ThreadSessionDescriptorBufPool.
class ThreadSessionDescriptor {
public:
    ThreadSessionDescriptor();
    ~ThreadSessionDescriptor() = default;
    ThreadSessionDescriptor(const ThreadSessionDescriptor&) = delete;
    ThreadSessionDescriptor& operator=(const ThreadSessionDescriptor&) = delete;

    // Null when the pool has no buffer.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* record) noexcept;

    bool m_threadStarted;               // a session thread was started for this record
    ThreadEvent m_startEvent;           // auto-reset; signalled by the thread after PreStart
    void* m_handle;
    ThreadSession* m_session;
    ThreadSessionManager* m_manager;
    Mutex m_lock;
    // Who frees the record once it has left the table: the session thread,
    // unless a StopSession waits for that thread to end (m_stopWaiter, under
    // the manager lock); the thread then sets m_threadEnded and the waiter
    // frees the record. A record stopped while its session is being set up
    // is freed by its preparer (EndSessionSetup).
    bool m_stopWaiter;                  // guarded by the manager lock
    ThreadEvent m_threadEnded;          // manual-reset
    // The session is being prepared outside the manager lock (see
    // AllocateSessionForSetup); guarded by the manager lock.
    bool m_settingUp;
};

class ThreadSessionManager {
public:
    typedef ThreadSession* (*SessionFactory)();
    static constexpr int kMaxSessions = 512;

    explicit ThreadSessionManager(SessionFactory factory);
    virtual ~ThreadSessionManager();
    ThreadSessionManager(const ThreadSessionManager&) = delete;
    ThreadSessionManager& operator=(const ThreadSessionManager&) = delete;

    virtual int Initialize();
    virtual int Shutdown(int wait);
    virtual int StartSession(void* handle, int wait);
    virtual int StopSession(void* handle, int wait);

    // A new idle session, registered; its handle, or NoSessionHandle().
    void* AllocateSession();
    ThreadSession* ObjectFromHandle(void* handle);
    void* GetFirstSessionHandle();
    void* GetNextSessionHandle(void* handle);
    int GetSessionCount();

protected:
    // For a server that prepares a new session outside the manager lock,
    // since its preparation may take its time: registers a session as
    // AllocateSession does, marked as being set up. Until EndSessionSetup a
    // StopSession (or Shutdown) of it only takes it out of the table and
    // leaves it to the caller, and StartSession refuses it. Null when no
    // session could be registered.
    ThreadSessionDescriptor* AllocateSessionForSetup();
    // Ends the setup of the record's session. True when it is still
    // registered; false when it was stopped meanwhile: its record is then
    // freed and the session destroyed.
    bool EndSessionSetup(ThreadSessionDescriptor* record);

    int m_initialized;                                    // guarded by m_lock
    int m_running;                                        // guarded by m_lock; new sessions are accepted while set
    ThreadSessionDescriptor* m_table[kMaxSessions];      // guarded by m_lock
    int m_sessionCount;                                   // guarded by m_lock
    int m_nextFree;                                       // guarded by m_lock; -1 when the table is full
    Mutex m_lock;
    SessionFactory m_factory;

private:
    static constexpr DWORD kStartWaitMilliseconds = 10000;
    static constexpr DWORD kStopWaitMilliseconds = 5000;

    ThreadSessionDescriptor* DescriptorFromHandle(void* handle);
    ThreadSessionDescriptor* RegisterNewSession(bool settingUp);
    ThreadSessionDescriptor* AddObject(ThreadSession* session, bool settingUp);
    ThreadSessionDescriptor* RemoveObject(void* handle);
    static int ThreadFunction(ThreadSessionDescriptor* record);
    void SessionThreadEnded(ThreadSessionDescriptor* record);
};

// Descriptor records, one buffer per record.
extern BufPool ThreadSessionDescriptorBufPool;
