// CThreadPool against a plain std::mutex + std::condition_variable queue
// with the same number of workers: each iteration queues 100,000 trivial
// function tasks and waits until all have run. The debug output is off, as
// in a production program (with it on, every task writes two debug lines).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Logger.h"
#include "ThreadPool.h"

namespace {

constexpr int kTasks = 100000;

std::atomic<int64_t> g_done{0};

unsigned int CountTask(void*) {
    g_done.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void WaitForTasks(int64_t target) {
    while (g_done.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

// The reference: one lock, one condition variable, a deque of calls.
class PlainQueue {
public:
    explicit PlainQueue(int threads) {
        for (int i = 0; i < threads; ++i) m_workers.emplace_back([this] { Work(); });
    }
    ~PlainQueue() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& worker : m_workers) worker.join();
    }
    void Push(unsigned int (*function)(void*), void* argument) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_queue.emplace_back(function, argument);
        }
        m_wake.notify_one();
    }

private:
    void Work() {
        for (;;) {
            std::pair<unsigned int (*)(void*), void*> call;
            {
                std::unique_lock<std::mutex> hold(m_lock);
                m_wake.wait(hold, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                call = m_queue.front();
                m_queue.pop_front();
            }
            call.first(call.second);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::pair<unsigned int (*)(void*), void*>> m_queue;  // guarded by m_lock
    bool m_stop = false;                                             // guarded by m_lock
    std::vector<std::thread> m_workers;
};

void BM_CThreadPool(benchmark::State& state) {
    logger.SetDebugOutputThreshold(LogOff);
    CThreadPool pool(kTasks, static_cast<DWORD>(state.range(0)));
    for (auto _ : state) {
        int64_t target = g_done.load() + kTasks;
        int queued = 0;
        while (queued < kTasks && pool.QueueTask(CountTask, nullptr)) ++queued;
        if (queued < kTasks) {
            state.SkipWithError("task refused");
            break;
        }
        WaitForTasks(target);
    }
    pool.ShutdownOnEmptyQueue(1);
    state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_PlainQueue(benchmark::State& state) {
    PlainQueue queue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int64_t target = g_done.load() + kTasks;
        for (int i = 0; i < kTasks; ++i) queue.Push(CountTask, nullptr);
        WaitForTasks(target);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}

}  // namespace

BENCHMARK(BM_CThreadPool)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainQueue)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
