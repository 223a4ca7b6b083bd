#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BufPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "ExceptionReport.h"
#include "Logger.h"
#include "PoolTestSupport.h"
#include "TestSupport.h"
#include "ThreadPool.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;  // longest a test waits for something that should happen at once
constexpr auto kGateLimit = 60s;  // longest a task waits at a gate: beyond the pool's 10 s shutdown wait

// What the tasks of one test did: which ran, which were destroyed, and on
// which threads. Tests wait on it for counts.
class TaskRecord {
public:
    void Ran(int id, DWORD tid) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ran.push_back(id);
        m_threads.insert(tid);
        m_changed.notify_all();
    }
    void Destroyed(int id) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_destroyed.push_back(id);
        m_changed.notify_all();
    }
    bool WaitRan(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, kPatience, [&] { return m_ran.size() >= n; });
    }
    std::vector<int> ran() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_ran;
    }
    std::vector<int> destroyed() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_destroyed;
    }
    std::set<DWORD> threads() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_threads;
    }
    bool HasRun(int id) {
        std::vector<int> all = ran();
        return std::find(all.begin(), all.end(), id) != all.end();
    }
    bool WasDestroyed(int id) {
        std::vector<int> all = destroyed();
        return std::find(all.begin(), all.end(), id) != all.end();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_ran;
    std::vector<int> m_destroyed;
    std::set<DWORD> m_threads;
};

// Tasks wait here until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, kGateLimit, [&] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

// An ITask that runs a body and reports itself to a record.
class RecordedTask : public ITask {
public:
    RecordedTask(TaskRecord& record, int id, std::function<void()> body = {})
        : m_record(record), m_id(id), m_body(std::move(body)) {}
    ~RecordedTask() override { m_record.Destroyed(m_id); }
    void RunTask() override {
        if (m_body) m_body();
        m_record.Ran(m_id, GetCurrentThreadId());
    }

private:
    TaskRecord& m_record;
    int m_id;
    std::function<void()> m_body;
};

// The argument of a function task: a body and where it reports. Function
// tasks do not own their argument; the test keeps these alive.
struct Call {
    TaskRecord* record;
    int id;
    std::function<void()> body;
};

unsigned int RunCall(void* argument) {
    Call* call = static_cast<Call*>(argument);
    if (call->body) call->body();
    call->record->Ran(call->id, GetCurrentThreadId());
    return 0;
}

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogOff);
        logger.SetLastErrorMsg("");
    }
    void TearDown() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogDebugInfo);
    }
    // A function task whose argument lives as long as the test.
    int QueueCall(CThreadPool& pool, int id, std::function<void()> body = {}) {
        calls.push_back(std::make_unique<Call>(Call{&record, id, std::move(body)}));
        return pool.QueueTask(RunCall, calls.back().get());
    }
    // Queues a task that blocks the pool's single worker at the gate and
    // waits until it runs, so that the queue is empty behind it.
    void OccupyWorker(CThreadPool& pool, int id) {
        std::promise<void> started;
        ASSERT_EQ(pool.QueueTask(new RecordedTask(record, id, [&] {
                      started.set_value();
                      gate.Wait();
                  })),
                  1);
        ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    }
    static bool StartsWith(const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    }

    TaskRecord record;
    Gate gate;
    std::vector<std::unique_ptr<Call>> calls;
};

}  // namespace

// Workers are observed running at the same time: each task waits at the gate
// after it started, so the number started before the gate opens is the
// number of workers.
TEST_F(ThreadPoolTest, RunsAtMost63Workers) {
    struct Case {
        DWORD requested;
        size_t expected;
    } cases[] = {{100, 63}, {64, 63}, {63, 63}, {4, 4}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        TaskRecord started;
        Gate open;
        TaskRecord done;
        {
            CThreadPool pool(1024, c.requested);
            ASSERT_TRUE(pool.isObjectReady());
            for (size_t i = 0; i <= c.expected; ++i) {
                ASSERT_EQ(pool.QueueTask(new RecordedTask(done, static_cast<int>(i), [&, i] {
                              started.Ran(static_cast<int>(i), GetCurrentThreadId());
                              open.Wait();
                          })),
                          1);
            }
            ASSERT_TRUE(started.WaitRan(c.expected));
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(started.ran().size(), c.expected) << "one task more than workers must wait in the queue";
            EXPECT_EQ(started.threads().size(), c.expected);
            open.Open();
            EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
        }
        EXPECT_EQ(done.ran().size(), c.expected + 1);
        EXPECT_EQ(done.destroyed().size(), c.expected + 1);
    }
}

TEST_F(ThreadPoolTest, FullQueueRefusesWithMaxWorkItemsReached) {
    CThreadPool pool(2, 1);
    OccupyWorker(pool, 0);
    ASSERT_EQ(QueueCall(pool, 1), 1);
    ASSERT_EQ(pool.QueueTask(new RecordedTask(record, 2)), 1);

    EXPECT_EQ(QueueCall(pool, 3), 0);
    EXPECT_TRUE(StartsWith(logger.GetLastErrorMsg(), "Max Work Items Reached\n(File ")) << logger.GetLastErrorMsg();

    logger.SetLastErrorMsg("");
    auto* refused = new RecordedTask(record, 4);
    EXPECT_EQ(pool.QueueTask(refused), 0);
    EXPECT_TRUE(StartsWith(logger.GetLastErrorMsg(), "Max Work Items Reached\n")) << logger.GetLastErrorMsg();
    EXPECT_FALSE(record.WasDestroyed(4)) << "a refused task stays the caller's";
    delete refused;

    gate.Open();
    EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
    EXPECT_EQ(record.ran(), (std::vector<int>{0, 1, 2}));
}

TEST_F(ThreadPoolTest, TasksRunFirstInFirstOut) {
    CThreadPool pool(1024, 1);
    OccupyWorker(pool, -1);
    std::vector<int> expected = {-1};
    for (int i = 0; i < 200; ++i) {
        // Both kinds of task share the one queue.
        int queued = (i % 2) ? QueueCall(pool, i) : pool.QueueTask(new RecordedTask(record, i));
        ASSERT_EQ(queued, 1);
        expected.push_back(i);
    }
    gate.Open();
    EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
    EXPECT_EQ(record.ran(), expected);
}

TEST_F(ThreadPoolTest, ShutdownOnEmptyQueueRunsEverythingQueuedThenRefuses) {
    CThreadPool pool(1024, 4);
    for (int i = 0; i < 500; ++i) {
        int queued = (i % 3) ? QueueCall(pool, i, [] { std::this_thread::yield(); })
                             : pool.QueueTask(new RecordedTask(record, i));
        ASSERT_EQ(queued, 1);
    }
    EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
    EXPECT_EQ(record.ran().size(), 500u);
    EXPECT_EQ(record.destroyed().size(), 167u) << "every ITask destroyed after it ran";

    EXPECT_EQ(QueueCall(pool, 1000), 0);
    auto* late = new RecordedTask(record, 1001);
    EXPECT_EQ(pool.QueueTask(late), 0);
    EXPECT_FALSE(record.WasDestroyed(1001));
    delete late;
    EXPECT_EQ(record.ran().size(), 500u);
}

TEST_F(ThreadPoolTest, ShutdownLetsTheRunningTaskFinishAndDestroysTheQueued) {
    CThreadPool pool(1024, 1);
    OccupyWorker(pool, 0);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(pool.QueueTask(new RecordedTask(record, i)), 1);
    ASSERT_EQ(QueueCall(pool, 6), 1);

    std::future<int> result = std::async(std::launch::async, [&] { return pool.Shutdown(1); });
    // Shutdown stops the pool before it waits: only then may the task go on.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (pool.isObjectReady() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(pool.isObjectReady());
    gate.Open();
    EXPECT_EQ(result.get(), 1);

    EXPECT_EQ(record.ran(), std::vector<int>{0});
    std::vector<int> destroyed = record.destroyed();
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(CThreadPoolWorkItemBP.getCount(), CThreadPoolWorkItemBP.GetAllocatedCount())
        << "the dropped function task's work item went back to its pool";
}

namespace {

struct ThrowCase {
    const char* name;
    std::function<void()> thrower;
    const char* text;   // the CvException's text, or null when it is no CvException
    bool textIsPrefix;  // the text begins with it (a structured-exception report)
};

std::vector<ThrowCase> ThrowCases() {
    return {
        {"CvAppException", [] { throw CvAppException("disk not ready"); }, "disk not ready", false},
        {"CvWin32Exception", [] { throw CvWin32Exception("access violation report"); }, "access violation report",
         false},
        // Workers install the structured-exception translator.
        {"structured exception",
         [] {
             const uint64_t arguments[] = {1, 0x10};
             RaiseStructuredException(EXCEPTION_ACCESS_VIOLATION, 2, arguments);
         },
         "EXCEPTION_ACCESS_VIOLATION(c0000005) Exception Occurred: at address ", true},
        {"standard exception", [] { throw std::runtime_error("std"); }, nullptr, false},
        {"integer", [] { throw 7; }, nullptr, false},
    };
}

// The report of a CvException: header, then its text and a line end.
void ExpectReport(const std::string& message, const std::string& header, const ThrowCase& c) {
    if (c.textIsPrefix) {
        EXPECT_EQ(message.rfind(header + c.text, 0), 0u) << message;
        EXPECT_EQ(message.back(), '\n');
    } else {
        EXPECT_EQ(message, header + c.text + "\n");
    }
}

}  // namespace

TEST_F(ThreadPoolTest, ThrowingFunctionTaskIsReportedAndTheWorkerGoesOn) {
    for (const ThrowCase& c : ThrowCases()) {
        SCOPED_TRACE(c.name);
        TaskRecord local;
        logger.SetLastErrorMsg("");
        CThreadPool pool(1024, 1);
        calls.push_back(std::make_unique<Call>(Call{&local, 1, c.thrower}));
        ASSERT_EQ(pool.QueueTask(RunCall, calls.back().get()), 1);
        calls.push_back(std::make_unique<Call>(Call{&local, 2, {}}));
        ASSERT_EQ(pool.QueueTask(RunCall, calls.back().get()), 1);
        ASSERT_TRUE(local.WaitRan(1));
        EXPECT_EQ(local.ran(), std::vector<int>{2});
        std::string message = logger.GetLastErrorMsg();
        if (c.text) {
            ExpectReport(message, "Unhandled exception in CThreadPoolWorkItem::RunTask()\n\n", c);
        } else {
            EXPECT_TRUE(StartsWith(message, "Unhandled Exception in CThreadPoolWorkItem::RunTask()\n(File "))
                << message;
        }
        EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
    }
}

// An ITask that lets an exception out is reported with the worker's thread
// id and destroyed; the worker stays, so the tasks behind it still run and
// the drain runs them all.
TEST_F(ThreadPoolTest, ThrowingTaskIsReportedAndDoesNotEndItsWorker) {
    for (const ThrowCase& c : ThrowCases()) {
        SCOPED_TRACE(c.name);
        TaskRecord local;
        logger.SetLastErrorMsg("");
        std::atomic<DWORD> workerId{0};
        {
            CThreadPool pool(1024, 1);
            ASSERT_EQ(pool.QueueTask(new RecordedTask(local, 0, [&] {
                          workerId = GetCurrentThreadId();
                          c.thrower();
                      })),
                      1);
            for (int i = 1; i <= 20; ++i) ASSERT_EQ(pool.QueueTask(new RecordedTask(local, i)), 1);
            EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
        }
        std::vector<int> ran = local.ran();
        ASSERT_EQ(ran.size(), 20u);
        EXPECT_EQ(ran.front(), 1);
        EXPECT_TRUE(local.WasDestroyed(0));
        EXPECT_EQ(local.threads(), std::set<DWORD>{workerId.load()});
        std::string message = logger.GetLastErrorMsg();
        if (c.text) {
            ExpectReport(message,
                         CvFormat("Unhandled exception in CThreadPoolWorkItem::ThreadProc(), TID=%x\n\n",
                                  workerId.load()),
                         c);
        } else {
            EXPECT_TRUE(StartsWith(message, CvFormat("Unhandled Exception in CThreadPoolWorkItem::ThreadProc(), "
                                                     "TID=%x\n(File ",
                                                     workerId.load())))
                << message;
        }
    }
}

// A pool without workers, whether it never had any or was shut down,
// refuses both kinds of task instead of keeping tasks that never run.
TEST_F(ThreadPoolTest, PoolWithoutWorkersRefusesBothKindsOfTask) {
    struct Case {
        const char* name;
        DWORD threads;
        bool shutDownFirst;
    } cases[] = {{"made with 0 threads", 0, false}, {"after Shutdown", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRecord local;
        CThreadPool pool(1024, c.threads);
        if (c.shutDownFirst) {
            EXPECT_TRUE(pool.isObjectReady());
            EXPECT_EQ(pool.Shutdown(1), 1);
        }
        EXPECT_FALSE(pool.isObjectReady());

        logger.SetLastErrorMsg("");
        EXPECT_EQ(QueueCall(pool, 1), 0);
        EXPECT_TRUE(StartsWith(logger.GetLastErrorMsg(), "Thread pool not initialized\n(File "));

        logger.SetLastErrorMsg("");
        auto* task = new RecordedTask(local, 2);
        EXPECT_EQ(pool.QueueTask(task), 0);
        EXPECT_TRUE(StartsWith(logger.GetLastErrorMsg(), "Thread pool not initialized\n(File "));
        EXPECT_FALSE(local.WasDestroyed(2));
        delete task;

        EXPECT_EQ(pool.Shutdown(1), 1);
        EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
        EXPECT_TRUE(local.ran().empty());
    }
    EXPECT_TRUE(record.ran().empty());
}

TEST_F(ThreadPoolTest, NullTasksAreBadParameters) {
    CThreadPool pool(16, 1);
    EXPECT_EQ(pool.QueueTask(nullptr, &record), 0);
    EXPECT_TRUE(StartsWith(logger.GetLastErrorMsg(), "Bad Parameter\n(File ")) << logger.GetLastErrorMsg();
    logger.SetLastErrorMsg("");
    EXPECT_EQ(pool.QueueTask(static_cast<ITask*>(nullptr)), 0);
    EXPECT_TRUE(StartsWith(logger.GetLastErrorMsg(), "Bad Parameter\n(File ")) << logger.GetLastErrorMsg();
    EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
}

// One task at a time on one worker, each queued just as the worker goes
// back to the queue after the previous one: a task queued between the
// worker's look at the empty queue and its wait must still wake it.
TEST_F(ThreadPoolTest, TaskQueuedAsTheWorkerStartsWaitingIsNotLost) {
    CThreadPool pool(1024, 1);
    std::mutex lock;
    std::condition_variable changed;
    int finished = 0;
    std::function<void()> body = [&] {
        std::lock_guard<std::mutex> hold(lock);
        ++finished;
        changed.notify_all();
    };
    calls.push_back(std::make_unique<Call>(Call{&record, 0, body}));
    Call* call = calls.back().get();
    constexpr int kRounds = 20000;
    for (int round = 0; round < kRounds; ++round) {
        // Vary the moment of queueing around the worker's way back.
        for (int spin = 0; spin < round % 7; ++spin) std::this_thread::yield();
        ASSERT_EQ(pool.QueueTask(RunCall, call), 1);
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 5s, [&] { return finished == round + 1; })) << "lost in round " << round;
    }
    EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
}

// A Shutdown(1) that times out reports it and leaves the worker running;
// destroying the pool then waits for that worker (ASan reports a worker
// that outlives its pool), and drops the tasks that were still queued.
TEST_F(ThreadPoolTest, DestroyingAPoolAfterAShutdownTimeOutWaitsForItsWorkers) {
    auto* pool = new CThreadPool(1024, 1);
    OccupyWorker(*pool, 0);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(pool->QueueTask(new RecordedTask(record, i)), 1);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool->Shutdown(1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    std::string message = logger.GetLastErrorMsg();
    EXPECT_TRUE(StartsWith(message, "CThreadPool::Shutdown() TIMEDOUT!!!\n  (Error 258: ")) << message;
    EXPECT_FALSE(record.WasDestroyed(0)) << "the worker still runs its task";

    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        gate.Open();
    });
    delete pool;
    EXPECT_TRUE(record.WasDestroyed(0)) << "the destructor returned before its worker ended";
    EXPECT_EQ(record.ran(), std::vector<int>{0});
    EXPECT_TRUE(record.WasDestroyed(1) && record.WasDestroyed(2) && record.WasDestroyed(3));
    opener.join();
}

// Destroying a pool its owner did not shut down stops it as Shutdown does;
// one that is draining finishes the queue first. Either way the destructor
// returns only after the workers have ended.
TEST_F(ThreadPoolTest, DestructorWaitsForWorkersAndHonoursADrain) {
    struct Case {
        const char* name;
        bool drainFirst;
        std::vector<int> ran;
    } cases[] = {{"not shut down", false, {0}}, {"ShutdownOnEmptyQueue(0)", true, {0, 1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRecord local;
        Gate localGate;
        std::promise<void> started;
        auto* pool = new CThreadPool(1024, 1);
        ASSERT_EQ(pool->QueueTask(new RecordedTask(local, 0, [&] {
                      started.set_value();
                      localGate.Wait();
                  })),
                  1);
        ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
        for (int i = 1; i <= 3; ++i) ASSERT_EQ(pool->QueueTask(new RecordedTask(local, i)), 1);
        if (c.drainFirst) {
            EXPECT_EQ(pool->ShutdownOnEmptyQueue(0), 1);
        }
        std::thread opener([&] {
            std::this_thread::sleep_for(100ms);
            localGate.Open();
        });
        delete pool;
        EXPECT_EQ(local.ran(), c.ran);
        EXPECT_EQ(local.destroyed().size(), 4u);
        opener.join();
    }
}

TEST_F(ThreadPoolTest, DebugTextsTellWhatTheWorkersDo) {
    TempDir dir;
    ASSERT_TRUE(logger.OpenLogFile((dir / "pool.log").c_str(), LogDebugInfo));
    logger.SetDebugOutputThreshold(LogOff);
    std::atomic<DWORD> workerId{0};
    {
        // The drain begins while the worker is busy, so the worker finds the
        // queue empty with the drain flag set.
        CThreadPool pool(16, 1);
        std::promise<void> started;
        ASSERT_EQ(QueueCall(pool, 1,
                            [&] {
                                workerId = GetCurrentThreadId();
                                started.set_value();
                                gate.Wait();
                            }),
                  1);
        ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(pool.ShutdownOnEmptyQueue(0), 1);
        gate.Open();
        EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
    }
    {
        // An idle worker ends on the shutdown event.
        CThreadPool idle(16, 1);
        EXPECT_EQ(idle.Shutdown(1), 1);
    }
    logger.CloseLogFile();
    std::string log = ReadWholeFile(dir / "pool.log");
    std::string tid = CvFormat("%x", workerId.load());
    for (std::string text : {
             "CThreadPool::GetNextWorkItemFromQueue() - tid " + tid + " taking next task on the queue",
             "CThreadPool::GetNextWorkItemFromQueue() - tid " + tid + " terminating due to m_bShutdownOnEmptyQueue",
             std::string("CThreadPool::ShutdownOnEmptyQueue() entered"),
             std::string("CThreadPool::ShutdownOnEmptyQueue() waiting for 1 threads"),
             std::string("CThreadPool::ShutdownOnEmptyQueue() returned from wait"),
             std::string(" waiting on empty queue"),
             std::string(" terminating due to m_ShutdownEvent"),
         }) {
        EXPECT_NE(log.find(text), std::string::npos) << text;
    }
}

TEST_F(ThreadPoolTest, WorkItemsComeFromTheirPoolAndGoBack) {
    {
        CThreadPool pool(1024, 2);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(QueueCall(pool, i), 1);
        EXPECT_EQ(pool.ShutdownOnEmptyQueue(1), 1);
    }
    EXPECT_EQ(record.ran().size(), 50u);
    EXPECT_GE(CThreadPoolWorkItemBP.GetAllocatedCount(), 1);
    EXPECT_EQ(CThreadPoolWorkItemBP.getCount(), CThreadPoolWorkItemBP.GetAllocatedCount());
}

// Thread creation that fails part-way (no address space for more stacks)
// leaves a stopped pool that refuses tasks; the workers already started end.
TEST(ThreadPoolStartTest, FailedThreadStartLeavesAStoppedPool) {
    AllocFailureRun run = RunPoolAllocFailure();
    ASSERT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.values["probe_allocation_failed"], "1") << "the address space cap did not take";
    EXPECT_EQ(run.values["threadpool_ready"], "0");
    EXPECT_EQ(run.values["threadpool_queue_refused"], "1");
    EXPECT_NE(run.log.find("_beginthreadex() failed\n  (Error "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("CreateThreadPool() failed"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Thread pool not initialized"), std::string::npos) << run.log;
}
