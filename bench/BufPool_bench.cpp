// BufPool getBuf/freeBuf pairs against the C library's allocator for the
// same size, on one thread and on four threads sharing one pool. getBuf
// hands out zero-filled buffers, so the allocator is measured both bare and
// with the same zero fill.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "BufPool.h"
#include "Logger.h"

namespace {

BufPool& PoolOfSize(int size) {
    static BufPool small(256, 0);
    static BufPool large(65536, 0);
    return size == 256 ? small : large;
}

void BM_BufPool(benchmark::State& state) {
    int size = static_cast<int>(state.range(0));
    BufPool& pool = PoolOfSize(size);
    for (auto _ : state) {
        void* buffer = pool.getBuf();
        benchmark::DoNotOptimize(buffer);
        pool.freeBuf(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Malloc(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* buffer = std::malloc(size);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MallocZeroFilled(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* buffer = std::malloc(size);
        std::memset(buffer, 0, size);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
        std::free(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BufPool)->Arg(65536)->Arg(256)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Malloc)->Arg(65536)->Arg(256)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MallocZeroFilled)->Arg(65536)->Arg(256)->Threads(1)->Threads(4)->UseRealTime();
