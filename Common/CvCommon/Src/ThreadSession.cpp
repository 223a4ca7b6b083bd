/*
 * Keeps a table of sessions and runs each started one on a detached thread that cleans up after
 * itself. A session is registered in a descriptor whose table index is its handle; StartSession
 * launches ThreadFunction, which runs the session and ends in SessionThreadEnded, where the
 * session is deleted. The manager's m_lock guards the table and settles who frees a record.
 * Methods that hold it call others that take it again, so it must be recursive. Where locks nest,
 * the manager's comes before the record's, and the record's before the session's.
 */
#include "ThreadSession.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "CvException.h"
#include "ExceptionReport.h"
#include "Logger.h"
#include "Win32Error.h"

// After the common library's own pools (102), before every static object of
// default priority.
BufPool ThreadSessionDescriptorBufPool __attribute__((init_priority(103)))(
    static_cast<int>(sizeof(ThreadSessionDescriptor)), 0);

// ------------------------------------------------------------- ThreadEvent

void ThreadEvent::Set() {
    std::lock_guard<std::mutex> hold(m_lock);
    // For an auto-reset event the signal stays until a Wait takes it or Reset clears it, so a Set
    // that comes first is not lost, but two in a row let only one Wait through.
    m_signalled = true;
    if (m_manualReset) m_changed.notify_all();
    else m_changed.notify_one();
}

void ThreadEvent::Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_signalled = false;
}

bool ThreadEvent::Wait(DWORD milliseconds) {
    std::unique_lock<std::mutex> hold(m_lock);
    auto signalled = [this] { return m_signalled; };
    if (milliseconds == kInfiniteWait) {
        m_changed.wait(hold, signalled);
    } else if (!m_changed.wait_for(hold, std::chrono::milliseconds(milliseconds), signalled)) {
        return false;
    }
    if (!m_manualReset) m_signalled = false;
    return true;
}

// ----------------------------------------------------------- ThreadSession

ThreadSession::ThreadSession() : m_stopEvent(false), m_state(StateNew) {}

ThreadSession::~ThreadSession() = default;

int ThreadSession::Initialize() {
    MutexHolder hold(m_lock);
    m_state = StateIdle;
    return 1;
}

void ThreadSession::SetStopped() {
    MutexHolder hold(m_lock);
    m_state = StateIdle;
}

DWORD ThreadSession::GetState() {
    MutexHolder hold(m_lock);
    return m_state;
}

int ThreadSession::PreStart() {
    MutexHolder hold(m_lock);
    if (m_state != StateIdle) return 0;
    m_state = StateStarting;
    return 1;
}

int ThreadSession::Start() {
    MutexHolder hold(m_lock);
    // A Stop between PreStart and here has moved the state to stopping, so the run is refused
    // instead of overwriting the request.
    if (m_state != StateStarting) return 0;
    m_state = StateRunning;
    return 1;
}

void ThreadSession::Stop() {
    MutexHolder hold(m_lock);
    // An idle session has no run to stop; setting the event here would leave a signal behind for
    // the next run.
    if (m_state == StateIdle) return;
    m_state = StateStopping;
    m_stopEvent.Set();
}

// ------------------------------------------------- ThreadSessionDescriptor

ThreadSessionDescriptor::ThreadSessionDescriptor()
    : m_threadStarted(false),
      m_startEvent(false),
      m_handle(NoSessionHandle()),
      m_session(nullptr),
      m_manager(nullptr),
      m_stopWaiter(false),
      m_threadEnded(true),
      m_settingUp(false) {}

void* ThreadSessionDescriptor::operator new(std::size_t size) noexcept {
    if (size != static_cast<std::size_t>(ThreadSessionDescriptorBufPool.GetBufSiz())) return nullptr;
    return ThreadSessionDescriptorBufPool.getBuf();
}

void ThreadSessionDescriptor::operator delete(void* record) noexcept {
    if (record) ThreadSessionDescriptorBufPool.freeBuf(record);
}

// ---------------------------------------------------- ThreadSessionManager

namespace {

int IndexOf(void* handle) {
    intptr_t index = reinterpret_cast<intptr_t>(handle);
    if (index < 0 || index >= ThreadSessionManager::kMaxSessions) return -1;
    return static_cast<int>(index);
}

// Slot 0 gives a null pointer as its handle, so test for a missing session against
// NoSessionHandle(), not against null.
void* HandleOf(int index) { return reinterpret_cast<void*>(static_cast<intptr_t>(index)); }

}  // namespace

ThreadSessionManager::ThreadSessionManager(SessionFactory factory)
    : m_initialized(0), m_running(0), m_table{}, m_sessionCount(0), m_nextFree(0), m_factory(factory) {}

ThreadSessionManager::~ThreadSessionManager() {
    int initialized;
    {
        MutexHolder hold(m_lock);
        initialized = m_initialized;
    }
    // Called after m_lock is released, since Shutdown waits for threads that need it. A derived
    // class is already destroyed here, so threads of its own must have been ended by its own
    // destructor.
    if (initialized) ThreadSessionManager::Shutdown(1);
}

int ThreadSessionManager::Initialize() {
    MutexHolder hold(m_lock);
    if (!m_initialized) {
        for (ThreadSessionDescriptor*& slot : m_table) slot = nullptr;
        m_sessionCount = 0;
        m_nextFree = 0;
    }
    m_initialized = 1;
    m_running = 1;
    return 1;
}

int ThreadSessionManager::Shutdown(int wait) {
    std::vector<void*> handles;
    {
        MutexHolder hold(m_lock);
        // With this 0, AddObject refuses, so a slot that empties after the handles are collected
        // is not refilled and no handle can come to mean a newer session.
        m_running = 0;
        for (int i = 0; i < kMaxSessions; ++i)
            if (m_table[i]) handles.push_back(HandleOf(i));
    }
    // Without the lock: a session thread takes it when its run ends.
    for (void* handle : handles) StopSession(handle, wait);
    MutexHolder hold(m_lock);
    m_initialized = 0;
    return 1;
}

void* ThreadSessionManager::AllocateSession() {
    ThreadSessionDescriptor* record = RegisterNewSession(false);
    return record ? record->m_handle : NoSessionHandle();
}

ThreadSessionDescriptor* ThreadSessionManager::AllocateSessionForSetup() { return RegisterNewSession(true); }

ThreadSessionDescriptor* ThreadSessionManager::RegisterNewSession(bool settingUp) {
    ThreadSession* session = m_factory ? m_factory() : nullptr;
    if (!session) return nullptr;
    session->Initialize();
    ThreadSessionDescriptor* record = AddObject(session, settingUp);
    if (!record) delete session;
    return record;
}

bool ThreadSessionManager::EndSessionSetup(ThreadSessionDescriptor* record) {
    MutexHolder hold(m_lock);
    // Under m_lock a StopSession falls wholly before or after this. If before, it left the record
    // to be freed here; if after, it finds the flag clear and stops or frees the session itself.
    // When this method returns false the record is gone.
    record->m_settingUp = false;
    int index = IndexOf(record->m_handle);
    if (index >= 0 && m_table[index] == record) return true;
    // A StopSession took it out of the table meanwhile and left it here;
    // the record was not freed, so no newer session can share its address.
    delete record->m_session;
    delete record;
    return false;
}

ThreadSessionDescriptor* ThreadSessionManager::DescriptorFromHandle(void* handle) {
    int index = IndexOf(handle);
    return index < 0 ? nullptr : m_table[index];
}

ThreadSessionDescriptor* ThreadSessionManager::AddObject(ThreadSession* session, bool settingUp) {
    MutexHolder hold(m_lock);
    // A manager that is shutting down takes no new sessions: Shutdown has
    // already chosen the sessions it stops.
    if (!m_initialized || !m_running || m_nextFree < 0) return nullptr;
    ThreadSessionDescriptor* record = new ThreadSessionDescriptor;
    if (!record) return nullptr;
    int index = m_nextFree;
    m_table[index] = record;
    ++m_sessionCount;
    record->m_handle = HandleOf(index);
    record->m_session = session;
    record->m_manager = this;
    record->m_settingUp = settingUp;
    m_nextFree = -1;
    // m_nextFree is the lowest free slot, so the search starts above the one just taken. With 0, 1
    // and 3 in use and 4 free, a new session gets 2 and m_nextFree becomes 4; when no slot is left
    // it stays -1.
    for (int i = index + 1; i < kMaxSessions; ++i) {
        if (!m_table[i]) {
            m_nextFree = i;
            break;
        }
    }
    return record;
}

// Only unhooks the record; freeing it is left to the caller. m_nextFree remains the lowest free
// slot: if it is 4, removing slot 1 makes it 1, while removing slot 6 leaves it at 4.
ThreadSessionDescriptor* ThreadSessionManager::RemoveObject(void* handle) {
    MutexHolder hold(m_lock);
    int index = IndexOf(handle);
    if (index < 0) return nullptr;
    ThreadSessionDescriptor* record = m_table[index];
    if (record) {
        m_table[index] = nullptr;
        --m_sessionCount;
    }
    // A full table (-1) has its first free slot here now.
    if (m_nextFree < 0 || index < m_nextFree) m_nextFree = index;
    return record;
}

ThreadSession* ThreadSessionManager::ObjectFromHandle(void* handle) {
    MutexHolder hold(m_lock);
    if (!m_initialized) return nullptr;
    ThreadSessionDescriptor* record = DescriptorFromHandle(handle);
    return record ? record->m_session : nullptr;
}

void* ThreadSessionManager::GetFirstSessionHandle() {
    MutexHolder hold(m_lock);
    if (!m_initialized) return NoSessionHandle();
    for (int i = 0; i < kMaxSessions; ++i)
        if (m_table[i]) return HandleOf(i);
    return NoSessionHandle();
}

// The given slot need not be in use any more, so a walk survives the removal of the session it
// stands on. With slots 2 and 5 in use, 2 gives 5 and 5 gives NoSessionHandle().
void* ThreadSessionManager::GetNextSessionHandle(void* handle) {
    MutexHolder hold(m_lock);
    if (!m_initialized) return NoSessionHandle();
    intptr_t from = reinterpret_cast<intptr_t>(handle);
    if (from < -1) from = -1;
    for (intptr_t i = from + 1; i < kMaxSessions; ++i)
        if (m_table[i]) return HandleOf(static_cast<int>(i));
    return NoSessionHandle();
}

int ThreadSessionManager::GetSessionCount() {
    MutexHolder hold(m_lock);
    return m_sessionCount;
}

int ThreadSessionManager::StartSession(void* handle, int wait) {
    MutexHolder hold(m_lock);
    ThreadSessionDescriptor* record = DescriptorFromHandle(handle);
    if (!record || record->m_settingUp) return 0;
    ThreadSession* session;
    {
        MutexHolder recordHold(record->m_lock);
        session = record->m_session;
        if (!session || !record->m_manager) {
            logger.Log(LogError, "ThreadSessionManager::StartSession bad descriptor", __FILE__, __LINE__);
            return 0;
        }
        DWORD state = session->GetState();
        if ((state != ThreadSession::StateNew && state != ThreadSession::StateIdle) || record->m_threadStarted)
            return 1;
        try {
            std::thread thread(&ThreadSessionManager::ThreadFunction, record);
            thread.detach();
        } catch (const std::system_error& e) {
            logger.Log(LogError, "beginthreadex (ThreadSessionManager::ThreadFunction)",
                       Win32ErrorFromErrno(e.code().value()), __FILE__, __LINE__);
            return 0;
        }
        // Still under the record's lock, which ThreadFunction takes first, so the new thread
        // cannot pass before this is set. That lock must be released before the wait below, or the
        // thread could not reach its Set.
        record->m_threadStarted = true;
    }
    // m_lock stays held during the wait, so a run that ends at once blocks in SessionThreadEnded
    // and cannot free the record or the session used here.
    if (wait && !record->m_startEvent.Wait(kStartWaitMilliseconds)) {
        logger.Log(LogError, "ThreadSessionManager::StartSession THREAD TIMEOUT", __FILE__, __LINE__);
        session->Stop();
        RemoveObject(handle);
        // The thread finds its record gone when it ends and frees the
        // record and the session itself.
        return 0;
    }
    return 1;
}

int ThreadSessionManager::StopSession(void* handle, int wait) {
    ThreadSessionDescriptor* record;
    {
        MutexHolder hold(m_lock);
        // Out of the table first: a second StopSession for the handle finds nothing, and the slot
        // can serve a new session while this one winds down.
        record = RemoveObject(handle);
        if (!record) {
            logger.Log(LogError, "ThreadSessionManager::StopSession pSesssion == NULL", __FILE__, __LINE__);
            return 0;
        }
        ThreadSession* session = nullptr;
        {
            MutexHolder recordHold(record->m_lock);
            if (!record->m_session || !record->m_manager) {
                logger.Log(LogError, "ThreadSessionManager::StopSession bad descriptor", __FILE__, __LINE__);
                return 0;
            }
            // Its preparer frees it when the setup ends (EndSessionSetup).
            if (record->m_settingUp) return 1;
            if (record->m_threadStarted) {
                record->m_session->Stop();
                // With a waiter the thread signals m_threadEnded and leaves the record to it;
                // without one the thread frees the record.
                if (wait) record->m_stopWaiter = true;
            } else {
                session = record->m_session;
            }
        }
        if (session) {
            // No thread runs this session: it is ours to destroy.
            delete session;
            delete record;
            return 1;
        }
        // m_lock must be free before the wait, because the ending thread takes it in
        // SessionThreadEnded before it signals.
        if (!wait) return 1;
    }
    bool ended = record->m_threadEnded.Wait(kStopWaitMilliseconds);
    // The thread signals before it deletes the session but holds m_lock throughout, so once the
    // event is seen under this lock the session is gone and the thread has finished with the
    // record.
    MutexHolder hold(m_lock);
    // The thread sets the event under the manager lock, so this second look
    // settles a race with the time-out.
    if (ended || record->m_threadEnded.Wait(0)) {
        delete record;
        return 1;
    }
    // The wait timed out: the thread owns the record again and frees it when it ends.
    record->m_stopWaiter = false;
    return 0;
}

void ThreadSessionManager::SessionThreadEnded(ThreadSessionDescriptor* record) {
    MutexHolder hold(m_lock);
    ThreadSession* session = record->m_session;
    session->SetStopped();
    int index = IndexOf(record->m_handle);
    // The slot may hold a newer session by now, so the record itself is compared, not just the
    // index.
    if (index >= 0 && m_table[index] == record) {
        RemoveObject(record->m_handle);
        delete record;
    } else if (record->m_stopWaiter) {
        record->m_threadEnded.Set();
    } else {
        delete record;
    }
    // On every path through here the session is destroyed on the thread that ran it, with or
    // without a waiter.
    delete session;
}

int ThreadSessionManager::ThreadFunction(ThreadSessionDescriptor* record) {
    StructuredExceptionTranslator translator;
    ThreadSessionManager* manager = nullptr;
    bool started = false;
    try {
        {
            MutexHolder recordHold(record->m_lock);
            manager = record->m_manager;
            if (!record->m_session || !manager) return 0;
            started = record->m_session->PreStart() != 0;
        }
        if (started) {
            // Set before Start, which may run the whole session on this thread, as TCPIPSession's
            // does; if it were set afterwards, StartSession would time out on a long run.
            record->m_startEvent.Set();
            record->m_session->Start();
        }
    } catch (const CvWin32Exception& e) {
        CvError("Unhandled Win32 Exception in ThreadSessionManager::ThreadFunction()\n\n%s\n", e.GetMessage());
        started = false;
    } catch (const CvException& e) {
        CvError("Exception in ThreadSessionManager::ThreadFunction(): %s", e.GetMessage());
        started = false;
    } catch (...) {
        CvError("Unhandled Exception in ThreadSessionManager::ThreadFunction()\n");
        started = false;
    }
    // Also after an exception or a refused PreStart: the session and its
    // record must leave the table, or a later Shutdown waits for a thread
    // that is gone.
    if (manager) manager->SessionThreadEnded(record);
    return started ? 1 : 0;
}
