/*
 * Runs queued tasks on worker threads and winds the workers down in two ways. QueueTask puts a
 * task into the deque under m_queueLock; a worker in WorkerLoop takes it out, runs it through
 * RunOneTask and deletes it. Shutdown clears m_initialized and then sets the shutdown event, so
 * tasks still taken are deleted unrun, while ShutdownOnEmptyQueue leaves m_initialized set, so the
 * workers go on until the queue is empty. Workers count themselves out through WorkerEnded, which
 * allows a timed wait that joining a std::thread does not offer.
 */
#include "ThreadPool.h"

#include <chrono>
#include <new>
#include <optional>
#include <system_error>

#include "BufPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "ExceptionReport.h"
#include "Logger.h"
#include "Win32Error.h"

namespace {

// A worker's debug line with its thread id; the id is looked up only when
// some output takes debug lines.
void DebugWorker(const char* format) {
    if (logger.GetMinimum() > LogDebugInfo) return;
    CvDebug(format, GetCurrentThreadId());
}

}  // namespace

// Because this is noexcept, a null result makes the new expression yield null without running the
// constructor, and QueueTask tests for that.
void* CThreadPoolWorkItem::operator new(std::size_t) noexcept { return CThreadPoolWorkItemBP.getBuf(); }

void CThreadPoolWorkItem::operator delete(void* item) noexcept {
    if (item) CThreadPoolWorkItemBP.freeBuf(item);
}

void CThreadPoolWorkItem::RunTask() {
    // Workers have the translator installed already; installing it again
    // would cost a system call per task.
    std::optional<StructuredExceptionTranslator> translator;
    if (GetStructuredExceptionTranslator() != CvException_trans_func) translator.emplace();
    if (!m_function) {
        logger.Log(LogError, "Bad Parameter\n", __FILE__, __LINE__);
        return;
    }
    try {
        m_function(m_argument);
    } catch (const CvException& e) {
        CvError("Unhandled exception in CThreadPoolWorkItem::RunTask()\n\n%s\n", e.GetMessage());
    } catch (...) {
        logger.Log(LogError, "Unhandled Exception in CThreadPoolWorkItem::RunTask()\n", __FILE__, __LINE__);
    }
}

CThreadPool::CThreadPool(DWORD maxQueuedItems, DWORD threadCount)
    : m_maxQueuedItems(maxQueuedItems),
      m_shutdownEvent(false),
      m_threadCount(threadCount > kMaxThreads ? kMaxThreads : threadCount),
      m_initialized(0),
      m_shutdownOnEmptyQueue(0),
      m_runningWorkers(0) {
    try {
        m_threads.reserve(m_threadCount);
    } catch (const std::bad_alloc&) {
        logger.Log(LogError, "Allocation failure\n", ERROR_NOT_ENOUGH_MEMORY, __FILE__, __LINE__);
        return;
    }
    {
        MutexHolder hold(m_stateLock);
        // Set before the workers start: Shutdown returns early while this is 0, and after a
        // partial start it would leave the workers already created waiting.
        m_initialized = 1;
    }
    if (!CreateThreadPool()) {
        Shutdown(0);
        logger.Log(LogError, "CreateThreadPool() failed\n", __FILE__, __LINE__);
    }
}

CThreadPool::~CThreadPool() {
    // A pool that is draining finishes its queue; any other is stopped.
    if (!m_shutdownOnEmptyQueue.load()) {
        {
            MutexHolder hold(m_stateLock);
            m_initialized = 0;
        }
        SetShutdownEvent();
    }
    // Workers use the pool's members until they end, so they are joined before the queue is
    // emptied and the members go.
    JoinWorkers();
    CleanQueue();
}

int CThreadPool::CreateThreadPool() {
    MutexHolder hold(m_threadLock);
    for (DWORD i = 0; i < m_threadCount; ++i) {
        {
            std::lock_guard<std::mutex> exitHold(m_exitLock);
            // Counted before the thread exists: a worker that ended first would otherwise take the
            // unsigned count below 0. A failed start takes the count back, or WaitForWorkers would
            // wait for a thread that never ran.
            ++m_runningWorkers;
        }
        try {
            m_threads.emplace_back(&CThreadPool::ThreadProc, this);
        } catch (const std::system_error& e) {
            {
                std::lock_guard<std::mutex> exitHold(m_exitLock);
                --m_runningWorkers;
            }
            SetLastError(Win32ErrorFromErrno(e.code().value()));
            logger.Log(LogError, "_beginthreadex() failed\n", GetLastError(), __FILE__, __LINE__);
            return 0;
        }
    }
    return 1;
}

unsigned int CThreadPool::ThreadProc(void* pool) {
    // Structured exceptions in the worker and its tasks arrive as
    // CvWin32Exception.
    StructuredExceptionTranslator translator;
    if (!pool) {
        logger.Log(LogError, "Bad Parameter\n", __FILE__, __LINE__);
        return 1;
    }
    CThreadPool* self = static_cast<CThreadPool*>(pool);
    unsigned int result = self->WorkerLoop();
    self->WorkerEnded();
    return result;
}

unsigned int CThreadPool::WorkerLoop() {
    for (;;) {
        ITask* task = GetNextWorkItemFromQueue();
        // A draining worker ends only on a null task; a task taken while draining goes on to the
        // tests below.
        if (m_shutdownOnEmptyQueue.load() && !task) return 1;
        if (!IsInitialized()) {
            // Taken while the pool was being stopped: destroyed unrun.
            delete task;
            return 0;
        }
        if (!task) {
            logger.Log(LogError, "Invalid work item\n", __FILE__, __LINE__);
            continue;
        }
        RunOneTask(task);
    }
}

// An exception out of one task is reported and ends that task only: the
// worker goes on with the next one.
void CThreadPool::RunOneTask(ITask* task) {
    try {
        task->RunTask();
    } catch (const CvException& e) {
        CvError("Unhandled exception in CThreadPoolWorkItem::ThreadProc(), TID=%x\n\n%s\n", GetCurrentThreadId(),
                e.GetMessage());
    } catch (...) {
        std::string text = CvFormat("Unhandled Exception in CThreadPoolWorkItem::ThreadProc(), TID=%x\n",
                                    GetCurrentThreadId());
        logger.Log(LogError, text.c_str(), __FILE__, __LINE__);
    }
    // Also reached after an exception. The virtual destructor picks the matching operator delete,
    // so a CThreadPoolWorkItem returns to its buffer pool.
    delete task;
}

int CThreadPool::IsInitialized() {
    MutexHolder hold(m_stateLock);
    return m_initialized;
}

// Stays nonzero while the pool drains, so it is AddWorkItemToQueue that refuses tasks then.
int CThreadPool::isObjectReady() {
    MutexHolder hold(m_stateLock);
    return m_initialized && m_threadCount > 0;
}

int CThreadPool::QueueTask(ITask* task) {
    if (!isObjectReady()) {
        logger.Log(LogError, "Thread pool not initialized\n", __FILE__, __LINE__);
        return 0;
    }
    if (!task) {
        logger.Log(LogError, "Bad Parameter\n", __FILE__, __LINE__);
        return 0;
    }
    return AddWorkItemToQueue(task);
}

int CThreadPool::QueueTask(unsigned int (*function)(void*), void* argument) {
    if (!isObjectReady()) {
        logger.Log(LogError, "Thread pool not initialized\n", __FILE__, __LINE__);
        return 0;
    }
    if (!function) {
        logger.Log(LogError, "Bad Parameter\n", __FILE__, __LINE__);
        return 0;
    }
    CThreadPoolWorkItem* item = new CThreadPoolWorkItem(function, argument);
    if (!item) {
        logger.Log(LogError, "Allocation failure\n", GetLastError(), __FILE__, __LINE__);
        return 0;
    }
    // A refused item never entered the queue, so it is still owned here; the ITask overload leaves
    // a refused task to its caller instead.
    if (!AddWorkItemToQueue(item)) {
        delete item;
        return 0;
    }
    return 1;
}

int CThreadPool::AddWorkItemToQueue(ITask* task) {
    MutexHolder hold(m_queueLock);
    // Tested under the queue lock: a task accepted here is in the queue
    // before a draining worker can find the queue empty.
    if (m_shutdownOnEmptyQueue.load()) return 0;
    // With m_maxQueuedItems 2, a third waiting task is refused; tasks already taken by workers no
    // longer count.
    if (m_queue.size() >= m_maxQueuedItems) {
        logger.Log(LogError, "Max Work Items Reached\n", __FILE__, __LINE__);
        return 0;
    }
    m_queue.push_back(task);
    m_workEvent.notify_one();
    return 1;
}

// Returns null only when the queue is empty and the pool is stopping or draining. While tasks
// remain they are handed out even after the shutdown event; WorkerLoop then decides between
// running and deleting them.
ITask* CThreadPool::GetNextWorkItemFromQueue() {
    std::unique_lock<Mutex> hold(m_queueLock);
    for (;;) {
        if (!m_queue.empty()) {
            DebugWorker("CThreadPool::GetNextWorkItemFromQueue() - tid %x taking next task on the queue");
            ITask* task = m_queue.front();
            m_queue.pop_front();
            return task;
        }
        if (m_shutdownOnEmptyQueue.load()) {
            DebugWorker("CThreadPool::GetNextWorkItemFromQueue() - tid %x terminating due to m_bShutdownOnEmptyQueue");
            return nullptr;
        }
        DebugWorker("CThreadPool::GetNextWorkItemFromQueue() - tid %x waiting on empty queue");
        // The queue test above and this wait are one step under the queue
        // lock, so a task queued in between wakes this worker.
        m_workEvent.wait(hold, [this] { return !m_queue.empty() || m_shutdownEvent; });
        if (m_queue.empty()) {
            DebugWorker("CThreadPool::GetNextWorkItemFromQueue() - tid %x terminating due to m_ShutdownEvent");
            return nullptr;
        }
    }
}

void CThreadPool::SetShutdownEvent() {
    MutexHolder hold(m_queueLock);
    m_shutdownEvent = true;
    // Each waiting worker has to see the event, so all are woken, where a new task wakes just one.
    m_workEvent.notify_all();
}

void CThreadPool::WorkerEnded() {
    std::lock_guard<std::mutex> hold(m_exitLock);
    --m_runningWorkers;
    m_workersEnded.notify_all();
}

// Counts workers that have left WorkerLoop; the threads themselves may still be finishing, so
// callers join them afterwards.
bool CThreadPool::WaitForWorkers(int milliseconds) {
    std::unique_lock<std::mutex> hold(m_exitLock);
    auto allEnded = [this] { return m_runningWorkers == 0; };
    if (milliseconds < 0) {
        m_workersEnded.wait(hold, allEnded);
        return true;
    }
    return m_workersEnded.wait_for(hold, std::chrono::milliseconds(milliseconds), allEnded);
}

void CThreadPool::JoinWorkers() {
    MutexHolder hold(m_threadLock);
    for (std::thread& worker : m_threads) {
        // A thread joined by an earlier shutdown is no longer joinable, and joining it again would
        // throw; the test lets the destructor follow Shutdown.
        if (worker.joinable()) worker.join();
    }
}

int CThreadPool::Shutdown(int wait) {
    {
        MutexHolder hold(m_stateLock);
        // A repeated call returns 1 here without waiting, even when wait is set.
        if (!m_initialized || m_threadCount == 0) return 1;
        // Cleared before the event is set: a worker woken with a null task while this was still 1
        // would log an invalid work item and loop.
        m_initialized = 0;
    }
    SetShutdownEvent();
    if (!wait) return 1;
    if (!WaitForWorkers(kShutdownWaitMilliseconds)) {
        // The workers go on; the destructor waits for them.
        SetLastError(WAIT_TIMEOUT_CODE);
        logger.Log(LogError, "CThreadPool::Shutdown() TIMEDOUT!!!\n", GetLastError(), __FILE__, __LINE__);
        return 0;
    }
    JoinWorkers();
    CleanQueue();
    return 1;
}

int CThreadPool::ShutdownOnEmptyQueue(int wait) {
    CvDebug("CThreadPool::ShutdownOnEmptyQueue() entered");
    {
        MutexHolder hold(m_queueLock);
        // The event wakes workers waiting on an empty queue; the flag makes
        // GetNextWorkItemFromQueue return null to them and AddWorkItemToQueue refuse tasks.
        // m_initialized stays set, since clearing it would have the remaining tasks deleted unrun.
        m_shutdownOnEmptyQueue.store(1);
        m_shutdownEvent = true;
        m_workEvent.notify_all();
    }
    if (!wait) return 1;
    CvDebug("CThreadPool::ShutdownOnEmptyQueue() waiting for %d threads", static_cast<int>(m_threadCount));
    WaitForWorkers(-1);
    CvDebug("CThreadPool::ShutdownOnEmptyQueue() returned from wait");
    JoinWorkers();
    CleanQueue();
    return 1;
}

// The tasks are destroyed outside the queue lock: a task's destructor may
// itself queue or log.
void CThreadPool::CleanQueue() {
    std::deque<ITask*> dropped;
    {
        MutexHolder hold(m_queueLock);
        dropped.swap(m_queue);
    }
    for (ITask* task : dropped) delete task;
}
