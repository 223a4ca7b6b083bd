// A fixed set of worker threads (at most 63) serving a bounded first-in,
// first-out queue of tasks. The pool owns every task once it is queued: a
// worker runs it and then destroys it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "CvTypes.h"
#include "Mutex.h"

class ITask {
public:
    virtual ~ITask() = default;
    virtual void RunTask() = 0;
};

// A plain function with one pointer argument, run as a task. Items come
// from CThreadPoolWorkItemBP; new gives null when the pool has none.
class CThreadPoolWorkItem final : public ITask {
public:
    typedef unsigned int (*TaskFunction)(void*);

    CThreadPoolWorkItem(TaskFunction function, void* argument) : m_function(function), m_argument(argument) {}
    // Calls the function; an exception it lets out is logged, not passed on.
    void RunTask() override;

    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* item) noexcept;

private:
    TaskFunction m_function;
    void* m_argument;
};

class CThreadPool {
public:
    // Starts min(threadCount, 63) workers. A pool that could not start all
    // of them is stopped again and refuses tasks (isObjectReady() is 0).
    CThreadPool(DWORD maxQueuedItems, DWORD threadCount);
    // Waits for every worker before the pool's state goes. A pool that was
    // not shut down is stopped as Shutdown does it; one that is draining
    // finishes its queue first. Tasks still queued are destroyed unrun.
    ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // 1 when queued; 0 when refused (the caller keeps the task).
    int QueueTask(ITask* task);
    // 1 when queued; 0 when refused.
    int QueueTask(unsigned int (*function)(void*), void* argument);
    // Stops at once: running tasks finish, queued ones are destroyed unrun.
    // With wait, waits up to 10 s for the workers; 0 on time-out.
    int Shutdown(int wait);
    // Refuses new tasks and ends the workers once the queue is empty; with
    // wait, waits without a time limit for them.
    int ShutdownOnEmptyQueue(int wait);
    // Nonzero while the pool is initialized and has workers.
    int isObjectReady();

private:
    static constexpr DWORD kMaxThreads = 63;
    static constexpr int kShutdownWaitMilliseconds = 10000;

    int CreateThreadPool();
    static unsigned int ThreadProc(void* pool);
    unsigned int WorkerLoop();
    void RunOneTask(ITask* task);
    int AddWorkItemToQueue(ITask* task);
    ITask* GetNextWorkItemFromQueue();
    void CleanQueue();
    int IsInitialized();
    void SetShutdownEvent();
    void WorkerEnded();
    // True when every worker has ended within the time (negative: no limit).
    bool WaitForWorkers(int milliseconds);
    void JoinWorkers();

    std::deque<ITask*> m_queue;                // guarded by m_queueLock
    const DWORD m_maxQueuedItems;
    Mutex m_queueLock;
    // Signalled under m_queueLock when a task is queued or the shutdown
    // event is set; a worker tests the queue and starts its wait under the
    // same lock, so no task is missed in between.
    std::condition_variable_any m_workEvent;
    bool m_shutdownEvent;                      // set once, never reset; guarded by m_queueLock
    std::vector<std::thread> m_threads;        // guarded by m_threadLock
    Mutex m_threadLock;
    DWORD m_threadCount;                       // workers the pool was made with, at most 63
    Mutex m_stateLock;
    int m_initialized;                         // guarded by m_stateLock
    std::atomic<int> m_shutdownOnEmptyQueue;   // set once, under m_queueLock
    std::mutex m_exitLock;
    std::condition_variable m_workersEnded;    // signalled when a worker ends
    DWORD m_runningWorkers;                    // guarded by m_exitLock
};
