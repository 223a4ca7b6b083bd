// Runs the allocation-failure paths of the string pool, the buffer pools and
// the thread pool's start for real: the process caps its own address space
// a little above what it uses, so that allocations of 1 GB (or a few dozen
// thread stacks) fail, then prints what each step gave
// as name=value lines. Debug and error messages go to the log file named by
// the first argument (threshold 3).
//
//   pool-alloc-failure <log file>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "BufPool.h"
#include "CvException.h"
#include "Logger.h"
#include "StrPool.h"
#include "ThreadPool.h"

// Under AddressSanitizer a failed allocation must come back as null, as it
// does from the C library, instead of ending the process.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

constexpr DWORD kHuge = 1u << 30;

// Bytes of address space in use, from /proc/self/statm (pages).
size_t AddressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * 4096;
}

void Print(const char* name, long long value) { std::printf("%s=%lld\n", name, value); }

unsigned int Nothing(void*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pool-alloc-failure <log file>\n");
        return 2;
    }
    if (!logger.OpenLogFile(argv[1], LogDebugInfo)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    logger.SetDebugOutputThreshold(LogOff);

    rlimit original;
    getrlimit(RLIMIT_AS, &original);
    rlimit capped = original;
    capped.rlim_cur = AddressSpaceInUse() + (256u << 20);
    if (setrlimit(RLIMIT_AS, &capped) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    void* probe = std::malloc(kHuge);
    Print("probe_allocation_failed", probe == nullptr);
    std::free(probe);

    {
        // First block cannot be had; the first text gets a growth block.
        CStrPool pool(kHuge, 64);
        char* copy = nullptr;
        Print("strpool_after_failed_start_add", pool.AddString("abc", 4, copy));
        Print("strpool_after_failed_start_copy_ok", copy && std::strcmp(copy, "abc") == 0);
    }
    {
        // A growth block cannot be had; the current block stays usable.
        CStrPool pool(64, kHuge);
        char* first = nullptr;
        pool.AddString("0123456789", 10, first);
        std::string longer(100, 'x');
        char* copy = nullptr;
        Print("strpool_failed_growth_add", pool.AddString(longer.data(), 100, copy));
        Print("strpool_after_failed_growth_add", pool.AddString("xyz", 4, copy));
        Print("strpool_after_failed_growth_in_first_block", first && copy == first + 10);
    }
    for (int useVirtualAlloc : {0, 1}) {
        BufPool pool(static_cast<int>(kHuge), useVirtualAlloc);
        std::string prefix = useVirtualAlloc ? "bufpool_pages" : "bufpool_heap";
        Print((prefix + "_getbuf_null").c_str(), pool.getBuf() == nullptr);
        int threw = 0;
        try {
            corvBuffer holder(pool);
        } catch (const CvAppException& e) {
            threw = std::strcmp(e.GetMessage(), "Allocation failure") == 0;
        }
        Print((prefix + "_holder_threw").c_str(), threw);
        Print((prefix + "_free_count").c_str(), pool.getCount());
    }

    {
        // Room for a few thread stacks only.
        capped.rlim_cur = AddressSpaceInUse() + (64u << 20);
        setrlimit(RLIMIT_AS, &capped);
        CThreadPool pool(16, 63);
        Print("threadpool_ready", pool.isObjectReady());
        Print("threadpool_queue_refused", pool.QueueTask(Nothing, nullptr) == 0);
    }

    setrlimit(RLIMIT_AS, &original);
    logger.CloseLogFile();
    return 0;
}
