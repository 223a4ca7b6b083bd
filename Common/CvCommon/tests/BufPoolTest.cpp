/*
 * Tests a pool of fixed-size buffers and corvBuffer, the scoped holder that borrows from it.
 * getBuf hands out a zero-filled buffer, reusing a free one before it allocates, and freeBuf puts
 * a buffer at the end of the free list. The tests follow this through two counts: getCount for
 * buffers lying free, and GetAllocatedCount for those the pool has allocated and not released,
 * whether free or handed out. The same steps are run on heap memory and on pages, and a few tests
 * force allocation to fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BufPool.h"
#include "CvException.h"
#include "Logger.h"
#include "PoolTestSupport.h"
#include "ThreadPool.h"

namespace {

// A static object of default priority that takes a buffer while it is built
// and gives it back while it is destroyed: the named pools must already be
// built then and still be there at exit (ASan reports the opposite).
struct EarlyPoolUser {
    // This buffer stays out for the whole run. NamedPoolsHaveTheirSizesAndServeStaticObjects later
    // writes across its full 65536 bytes.
    EarlyPoolUser() : buffer(TheCVCOMMONBufPool.getBuf()) {}
    ~EarlyPoolUser() {
        if (buffer) TheCVCOMMONBufPool.freeBuf(buffer);
    }
    void* buffer;
} earlyPoolUser;

class BufPoolTest : public ::testing::Test {
protected:
    // Some tests provoke logged failures, so debug output is turned off, and the stored message is
    // cleared so that none carries over from an earlier test.
    void SetUp() override {
        logger.SetDebugOutputThreshold(LogOff);
        logger.SetLastErrorMsg("");
    }
    void TearDown() override { logger.SetDebugOutputThreshold(LogDebugInfo); }
};

bool AllZero(const void* buffer, int size) {
    const BYTE* p = static_cast<const BYTE*>(buffer);
    return std::all_of(p, p + size, [](BYTE b) { return b == 0; });
}

// Constructor arguments for one pool, with a label for failure traces. A useVirtualAlloc of 0
// selects the heap and 1 selects pages.
struct PoolKind {
    const char* name;
    int size;
    int useVirtualAlloc;
};

// Both sources, page-sized and odd sizes.
const PoolKind kPoolKinds[] = {
    {"heap 256", 256, 0},
    {"heap 65536", 65536, 0},
    {"pages 65536", 65536, 1},
    {"pages 100", 100, 1},
    {"heap 1", 1, 0},
};

}  // namespace

TEST_F(BufPoolTest, ReturnedBufferIsHandedOutAgainZeroFilled) {
    for (const PoolKind& kind : kPoolKinds) {
        SCOPED_TRACE(kind.name);
        BufPool pool(kind.size, kind.useVirtualAlloc);
        EXPECT_EQ(pool.getCount(), 0);
        EXPECT_EQ(pool.GetAllocatedCount(), 0);
        EXPECT_EQ(pool.GetBufSiz(), kind.size);

        void* first = pool.getBuf();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(AllZero(first, kind.size));
        EXPECT_EQ(pool.GetAllocatedCount(), 1);
        // Dirtying the whole buffer gives the second AllZero check its meaning: without it, memory
        // that was zero from the start would pass even if the pool never cleared it.
        std::memset(first, 0xA5, static_cast<size_t>(kind.size));
        pool.freeBuf(first);
        EXPECT_EQ(pool.getCount(), 1);

        void* again = pool.getBuf();
        // With one buffer free the pool must reuse it, so the address is the same and the
        // allocated count stays at 1.
        EXPECT_EQ(again, first);
        EXPECT_TRUE(AllZero(again, kind.size));
        EXPECT_EQ(pool.getCount(), 0);
        EXPECT_EQ(pool.GetAllocatedCount(), 1);
        pool.freeBuf(again);
    }
}

TEST_F(BufPoolTest, BuffersComeBackFirstInFirstOut) {
    BufPool pool(64, 0);
    std::vector<void*> out;
    for (int i = 0; i < 5; ++i) out.push_back(pool.getBuf());
    // Returned in the order 2, 0, 4, 1, 3 ...
    const int order[] = {2, 0, 4, 1, 3};
    for (int i : order) pool.freeBuf(out[i]);
    // ... and handed out again in that order.
    for (int i : order) {
        // On the first turn the free list is 2, 0, 4, 1, 3: buffer 2 is taken and put back,
        // leaving 0, 4, 1, 3, 2. A pool that reused the latest return first would hand out 3 here.
        void* buffer = pool.getBuf();
        EXPECT_EQ(buffer, out[i]) << "expected buffer " << i;
        pool.freeBuf(buffer);  // back at the end: does not disturb the rest
    }
    EXPECT_EQ(pool.GetAllocatedCount(), 5);
}

TEST_F(BufPoolTest, GrowsOnlyToTheMostBuffersOutAtOnce) {
    BufPool pool(128, 1);
    for (int round = 0; round < 3; ++round) {
        std::vector<void*> out;
        // Four buffers are out together before one is returned, so round one allocates 4 and the
        // later rounds reuse them. The count ends at 4, not 12.
        for (int i = 0; i < 4; ++i) out.push_back(pool.getBuf());
        std::set<void*> distinct(out.begin(), out.end());
        EXPECT_EQ(distinct.size(), 4u);
        for (void* buffer : out) pool.freeBuf(buffer);
        EXPECT_EQ(pool.GetAllocatedCount(), 4);
        EXPECT_EQ(pool.getCount(), 4);
    }
}

TEST_F(BufPoolTest, FreeAllBufsLeavesBuffersThatAreOutWithTheirHolders) {
    for (const PoolKind& kind : kPoolKinds) {
        SCOPED_TRACE(kind.name);
        BufPool pool(kind.size, kind.useVirtualAlloc);
        void* returned = pool.getBuf();
        void* held = pool.getBuf();
        ASSERT_NE(returned, nullptr);
        ASSERT_NE(held, nullptr);
        pool.freeBuf(returned);

        // Releases the one free buffer and takes it off the books, so the allocated count drops
        // from 2 to 1 while held stays valid.
        pool.freeAllBufs();
        EXPECT_EQ(pool.getCount(), 0);
        EXPECT_EQ(pool.GetAllocatedCount(), 1);

        // Still the holder's to use and to give back.
        std::memset(held, 0x5A, static_cast<size_t>(kind.size));
        pool.freeBuf(held);
        EXPECT_EQ(pool.getCount(), 1);
        void* again = pool.getBuf();
        EXPECT_EQ(again, held);
        EXPECT_TRUE(AllZero(again, kind.size));
        pool.freeBuf(again);
    }
}

TEST_F(BufPoolTest, FailedAllocationIsLoggedAndGivesNull) {
    // Size 0 is tried for pages but not for the heap, because the C standard lets a zero-byte
    // malloc succeed.
    const PoolKind failing[] = {{"heap", -1, 0}, {"pages", -1, 1}, {"empty pages", 0, 1}};
    for (const PoolKind& kind : failing) {
        SCOPED_TRACE(kind.name);
        // Cleared for each row, so that a message left by the previous row cannot satisfy the
        // checks.
        logger.SetLastErrorMsg("");
        BufPool pool(kind.size, kind.useVirtualAlloc);
        EXPECT_EQ(pool.getBuf(), nullptr);
        std::string message = logger.GetLastErrorMsg();
        // rfind with position 0 tests for a prefix: it returns 0 if the message starts with this
        // text and npos otherwise.
        EXPECT_EQ(message.rfind("malloc on buf failed\n(File ", 0), 0u) << message;
        EXPECT_NE(message.find("BufPool.cpp"), std::string::npos) << message;
        EXPECT_EQ(pool.GetAllocatedCount(), 0);
        EXPECT_EQ(pool.getCount(), 0);
    }
}

TEST_F(BufPoolTest, CorvBufferOnAFailingPoolThrowsBeforeItHoldsAnything) {
    BufPool pool(-1, 0);
    try {
        // C++ runs no destructor for an object whose constructor threw, so nothing is handed back
        // to the pool.
        corvBuffer holder(pool);
        ADD_FAILURE() << "no exception";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "Allocation failure");
    }
    // A destructor that ran would have put a (null) buffer into the list.
    EXPECT_EQ(pool.getCount(), 0);
}

// The system itself refusing memory (not a size that cannot be a buffer):
// both sources, and the holder built on such a pool.
TEST(BufPoolExhaustionTest, SystemWithoutMemoryGivesNullAndTheHolderThrows) {
    AllocFailureRun run = RunPoolAllocFailure();
    ASSERT_EQ(run.exitStatus, 0);
    // The probe shows that memory really ran out in that run. Without it the results below would
    // prove nothing about exhaustion.
    ASSERT_EQ(run.values["probe_allocation_failed"], "1") << "the address space cap did not take";
    for (const char* kind : {"bufpool_heap", "bufpool_pages"}) {
        SCOPED_TRACE(kind);
        std::string prefix = kind;
        // Results are text values looked up by a composed key, such as bufpool_heap_getbuf_null.
        EXPECT_EQ(run.values[prefix + "_getbuf_null"], "1");
        EXPECT_EQ(run.values[prefix + "_holder_threw"], "1");
        EXPECT_EQ(run.values[prefix + "_free_count"], "0");
    }
    // The second search starts one character after the first hit, so the log must hold the message
    // at least twice.
    size_t first = run.log.find("malloc on buf failed");
    ASSERT_NE(first, std::string::npos) << run.log;
    EXPECT_NE(run.log.find("malloc on buf failed", first + 1), std::string::npos) << run.log;
}

TEST_F(BufPoolTest, CorvBufferReturnsItsBufferAtScopeEnd) {
    BufPool pool(512, 0);
    void* seen = nullptr;
    {
        corvBuffer holder(pool);
        seen = holder.Ptr();
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(holder.GetSize(), 512u);
        EXPECT_TRUE(AllZero(holder.Ptr(), 512));
        std::memset(holder.Ptr(), 1, 512);
        EXPECT_EQ(pool.getCount(), 0);
    }
    // The holder's destructor has put the buffer back. The next holder gets the same address,
    // cleared again although it was filled with ones.
    EXPECT_EQ(pool.getCount(), 1);
    corvBuffer next(pool);
    EXPECT_EQ(next.Ptr(), seen);
    EXPECT_TRUE(AllZero(next.Ptr(), 512));
}

TEST_F(BufPoolTest, PlainCorvBufferBelongsToNoPool) {
    // Size 0 is legal too: Ptr() must still be non-null, though there is no byte to write.
    for (DWORD size : {DWORD(0), DWORD(1), DWORD(4096), DWORD(100000)}) {
        SCOPED_TRACE(size);
        corvBuffer holder(size);
        ASSERT_NE(holder.Ptr(), nullptr);
        EXPECT_EQ(holder.GetSize(), size);
        if (size) std::memset(holder.Ptr(), 0x77, size);  // ASan checks the extent
    }
}

TEST_F(BufPoolTest, NamedPoolsHaveTheirSizesAndServeStaticObjects) {
    EXPECT_EQ(TheCVCOMMONBufPool.GetBufSiz(), 65536);
    EXPECT_EQ(TheCvFTPSessionReadBufPool.GetBufSiz(), 65536);
    // The expected size comes from sizeof, so the check follows when fields of CThreadPoolWorkItem
    // change.
    EXPECT_EQ(CThreadPoolWorkItemBP.GetBufSiz(), static_cast<int>(sizeof(CThreadPoolWorkItem)));
    ASSERT_NE(earlyPoolUser.buffer, nullptr);
    std::memset(earlyPoolUser.buffer, 0x11, 65536);

    corvBuffer pages(TheCvFTPSessionReadBufPool);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages.Ptr()) % 4096, 0u) << "committed pages start on a page";
    std::memset(pages.Ptr(), 0x22, 65536);
}

// Buffers out at one time are never shared: each thread stamps its buffer,
// checks it is untouched by others and zero when it got it.
TEST_F(BufPoolTest, ThreadsNeverShareABuffer) {
    for (int useVirtualAlloc : {0, 1}) {
        SCOPED_TRACE(useVirtualAlloc);
        BufPool pool(256, useVirtualAlloc);
        std::atomic<int> faults{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&pool, &faults, t] {
                for (int i = 0; i < 5000; ++i) {
                    BYTE* buffer = static_cast<BYTE*>(pool.getBuf());
                    if (!buffer || !AllZero(buffer, 256)) {
                        ++faults;
                        continue;
                    }
                    // The stamp is t + 1 and so never 0: a buffer handed on without clearing fails
                    // the AllZero check, whichever thread used it before.
                    std::memset(buffer, t + 1, 256);
                    // Gives the other threads a chance to run while this one holds its buffer, so
                    // that a shared buffer would show a foreign stamp.
                    std::this_thread::yield();
                    if (!std::all_of(buffer, buffer + 256, [t](BYTE b) { return b == t + 1; })) ++faults;
                    pool.freeBuf(buffer);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(faults.load(), 0);
        // A thread holds one buffer at a time, so four is the ceiling. Fewer are enough if the
        // threads hardly overlap.
        EXPECT_LE(pool.GetAllocatedCount(), 4);
        EXPECT_EQ(pool.getCount(), pool.GetAllocatedCount());
    }
}
