#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "PoolTestSupport.h"
#include "StrPool.h"
#include "TestSupport.h"

namespace {

// Debug messages of the pool are read back from a log file that takes
// severity 3 and up.
class StrPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.Close();
        ASSERT_TRUE(logger.OpenLogFile(LogPath().c_str(), LogDebugInfo));
        logger.SetDebugOutputThreshold(LogOff);
    }
    void TearDown() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogDebugInfo);
    }
    std::string LogPath() const { return dir / "pool.log"; }
    std::string LogText() const { return ReadWholeFile(LogPath()); }

    TempDir dir;
};

const char kTooLong[] = "CStrPool::AddString() failed.  String is longer than the Pool Buffer.";

bool Within(const char* p, const char* start, size_t size) { return p >= start && p < start + size; }

}  // namespace

// Where a text goes: after the texts already in the current block, into a
// fresh block of its own, or nowhere.
TEST_F(StrPoolTest, AddStringPlacesTextsByRoomAndGrowthSize) {
    enum Where { AfterPrevious, FreshBlock, Refused };
    struct Case {
        const char* name;
        DWORD initialSize;
        DWORD growSize;
        unsigned prefill;  // bytes added first
        unsigned n;
        Where where;
    } cases[] = {
        {"fits the rest of the first block", 16, 8, 10, 6, AfterPrevious},
        {"zero bytes give the current position", 16, 8, 10, 0, AfterPrevious},
        {"zero bytes in a full block", 16, 8, 16, 0, AfterPrevious},
        {"longer than a growth block but fits the first", 16, 8, 0, 12, AfterPrevious},
        {"exactly growSize without room gets a block of its own", 16, 8, 10, 8, FreshBlock},
        {"one byte without room", 16, 8, 16, 1, FreshBlock},
        {"growSize + 1 without room is refused", 16, 8, 10, 9, Refused},
        {"far too long is refused", 16, 8, 0, 1000, Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStrPool pool(c.initialSize, c.growSize);
        std::string prefill(c.prefill, 'p');
        char* start = nullptr;
        ASSERT_EQ(pool.AddString(prefill.data(), c.prefill, start), 1);
        ASSERT_NE(start, nullptr);

        std::string text(c.n, 't');
        for (unsigned i = 0; i < c.n; ++i) text[i] = static_cast<char>('a' + i % 26);
        char* copy = nullptr;
        int result = pool.AddString(text.data(), c.n, copy);
        switch (c.where) {
            case AfterPrevious:
                ASSERT_EQ(result, 1);
                EXPECT_EQ(copy, start + c.prefill);
                break;
            case FreshBlock:
                ASSERT_EQ(result, 1);
                ASSERT_NE(copy, nullptr);
                EXPECT_FALSE(Within(copy, start, c.initialSize));
                break;
            case Refused: {
                EXPECT_EQ(result, 0);
                EXPECT_NE(LogText().find(kTooLong), std::string::npos);
                // No fresh block became current: the first block still takes
                // what fits into its rest.
                unsigned rest = c.initialSize - c.prefill;
                std::string small(rest, 's');
                char* after = nullptr;
                ASSERT_EQ(pool.AddString(small.data(), rest, after), 1);
                EXPECT_EQ(after, start + c.prefill);
                break;
            }
        }
        if (result) {
            EXPECT_EQ(std::memcmp(copy, text.data(), c.n), 0);
            EXPECT_EQ(std::string(start, c.prefill), prefill) << "earlier text untouched";
        }
    }
}

TEST_F(StrPoolTest, TextsStandOneAfterAnotherWithoutAddedNul) {
    CStrPool pool(64, 32);
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_EQ(pool.AddString("abc", 3, a), 1);
    ASSERT_EQ(pool.AddString("def", 3, b), 1);
    EXPECT_EQ(b, a + 3);
    EXPECT_EQ(std::string(a, 6), "abcdef");
}

TEST_F(StrPoolTest, AfterFreeBuffersTheNextTextTakesAGrowthBlock) {
    CStrPool pool(64, 8);
    EXPECT_EQ(pool.GetByteCount(), 64u);
    char* copy = nullptr;
    ASSERT_EQ(pool.AddString("abc", 3, copy), 1);
    pool.FreeBuffers();
    EXPECT_EQ(pool.GetByteCount(), 0u);
    // 9 bytes would fit a first block of 64, but only growth blocks follow.
    EXPECT_EQ(pool.AddString("123456789", 9, copy), 0);
    EXPECT_NE(LogText().find(kTooLong), std::string::npos);
    ASSERT_EQ(pool.AddString("12345678", 8, copy), 1);
    EXPECT_EQ(std::string(copy, 8), "12345678");
    char* next = nullptr;
    ASSERT_EQ(pool.AddString("z", 1, next), 1);
    EXPECT_NE(next, copy + 8) << "the 8-byte block was full";
    EXPECT_EQ(pool.GetByteCount(), 16u);  // two growth blocks
}

// Several threads add to one pool: every copy is intact and no two overlap.
TEST_F(StrPoolTest, ConcurrentAddsKeepEveryTextIntact) {
    CStrPool pool(256, 256);
    constexpr int kThreads = 4;
    constexpr int kTexts = 2000;
    std::vector<std::vector<std::pair<char*, std::string>>> copies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, &copies, t] {
            for (int i = 0; i < kTexts; ++i) {
                std::string text = "thread " + std::to_string(t) + " text " + std::to_string(i);
                char* copy = nullptr;
                if (pool.AddString(text.c_str(), static_cast<unsigned>(text.size() + 1), copy))
                    copies[t].emplace_back(copy, text);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::pair<char*, size_t>> spans;
    for (const auto& perThread : copies) {
        ASSERT_EQ(perThread.size(), size_t(kTexts));
        for (const auto& [copy, text] : perThread) {
            EXPECT_STREQ(copy, text.c_str());
            spans.emplace_back(copy, text.size() + 1);
        }
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
}

TEST(StrPoolExhaustionTest, PoolStaysUsableWhenTheSystemRefusesABlock) {
    AllocFailureRun run = RunPoolAllocFailure();
    ASSERT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.values["probe_allocation_failed"], "1") << "the address space cap did not take";
    EXPECT_NE(run.log.find("CStrPool: Initialization failed.  malloc() returned NULL."), std::string::npos);
    EXPECT_EQ(run.values["strpool_after_failed_start_add"], "1");
    EXPECT_EQ(run.values["strpool_after_failed_start_copy_ok"], "1");
    EXPECT_NE(run.log.find("CStrPool::AddString() failed.  malloc() returned NULL."), std::string::npos);
    EXPECT_EQ(run.values["strpool_failed_growth_add"], "0");
    EXPECT_EQ(run.values["strpool_after_failed_growth_add"], "1");
    EXPECT_EQ(run.values["strpool_after_failed_growth_in_first_block"], "1");
}

TEST(TheStrPoolTest, ProcessPoolTakesTexts) {
    char* copy = nullptr;
    ASSERT_EQ(TheStrPool.AddString("master.mdf", 11, copy), 1);
    EXPECT_STREQ(copy, "master.mdf");
    std::string big(32768, 'b');
    EXPECT_EQ(TheStrPool.AddString(big.data(), 32768, copy), 1) << "a text of one whole growth block always goes in";
}

TEST_F(StrPoolTest, ListCopiesTextsWithTheirNul) {
    CvStringList* list = new CvStringList;
    char text[] = "alpha";
    ASSERT_EQ(list->AddString(text), 1u);
    text[0] = 'X';
    EXPECT_STREQ((*list)[0], "alpha");
    EXPECT_NE((*list)[0], text);
    char empty[] = "";
    ASSERT_EQ(list->AddString(empty), 1u);
    EXPECT_STREQ(list->at(1), "");
    EXPECT_EQ(list->count(), 2u);
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(StrPoolTest, AtChecksTheRangeAndIndexingGivesEntriesInOrder) {
    CvStringList* list = new CvStringList;
    IStringList* holder = list;
    const char* names[] = {"alpha", "beta", "gamma"};
    for (const char* name : names) {
        std::string copy = name;
        ASSERT_EQ(holder->AddString(copy.data()), 1u);
    }
    ASSERT_EQ(holder->count(), 3u);
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_STREQ((*holder)[i], names[i]);
        EXPECT_STREQ(holder->at(i), names[i]);
    }
    EXPECT_STREQ(holder->at(holder->count() - 1), "gamma");
    EXPECT_THROW(holder->at(holder->count()), std::out_of_range);
    EXPECT_THROW(holder->at(0xFFFFFFFF), std::out_of_range);
    holder->Release();
}

TEST_F(StrPoolTest, FindGivesTheFirstExactMatch) {
    CvStringList* empty = new CvStringList;
    EXPECT_EQ(empty->find("abc"), 0xFFFFFFFFu);
    EXPECT_EQ(empty->find(""), 0xFFFFFFFFu);
    empty->Release();

    CvStringList* list = new CvStringList;
    for (const char* text : {"abc", "ABC", "abc", "x", ""}) {
        std::string copy = text;
        list->AddString(copy.data());
    }
    struct Case {
        const char* text;
        DWORD expected;
    } cases[] = {
        {"abc", 0}, {"ABC", 1}, {"x", 3}, {"", 4}, {"Abc", 0xFFFFFFFF}, {"ab", 0xFFFFFFFF}, {"abcd", 0xFFFFFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(list->find(c.text), c.expected) << '"' << c.text << '"';
    list->Release();
}

TEST_F(StrPoolTest, ListRefusingATextStaysUnchanged) {
    CvStringList* list = new CvStringList;
    // The first block (65536) takes one 40000-byte text; a second one fits
    // neither its rest nor a growth block (32768).
    std::string big(40000, 'q');
    ASSERT_EQ(list->AddString(big.data()), 1u);
    EXPECT_EQ(list->AddString(big.data()), 0u);
    EXPECT_EQ(list->count(), 1u);
    EXPECT_NE(LogText().find(kTooLong), std::string::npos);
    char small[] = "small";
    ASSERT_EQ(list->AddString(small), 1u);
    EXPECT_EQ(list->count(), 2u);
    EXPECT_STREQ(list->at(1), "small");
    EXPECT_EQ(std::string(list->at(0)), big);
    list->Release();
}

// The creator holds the first reference. A list used after a Release that
// destroyed it too early is reported by AddressSanitizer; one never
// destroyed, by its leak check.
TEST_F(StrPoolTest, ReferenceCountCountsTheCreator) {
    IStringList* fresh = new CvStringList;
    EXPECT_EQ(fresh->Release(), 0u);

    IStringList* list = new CvStringList;
    char text[] = "shared";
    list->AddString(text);
    EXPECT_EQ(list->AddRef(), 2u);
    EXPECT_EQ(list->AddRef(), 3u);
    EXPECT_EQ(list->Release(), 2u);
    EXPECT_STREQ(list->at(0), "shared");
    EXPECT_EQ(list->Release(), 1u);
    EXPECT_EQ(list->count(), 1u);
    EXPECT_STREQ(list->at(0), "shared");
    EXPECT_EQ(list->Release(), 0u);
}

// Handed from the thread that filled it to several holders, each releasing
// on its own thread: exactly one Release destroys it.
TEST_F(StrPoolTest, HoldersOnOtherThreadsReleaseConcurrently) {
    for (int round = 0; round < 50; ++round) {
        IStringList* list = new CvStringList;
        for (int i = 0; i < 10; ++i) {
            std::string text = "file" + std::to_string(i) + ".trn";
            list->AddString(text.data());
        }
        constexpr int kHolders = 8;
        std::atomic<int> destroyedBy{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> holders;
        for (int h = 0; h < kHolders; ++h) {
            list->AddRef();
            holders.emplace_back([list, &destroyedBy, &wrong] {
                if (list->find("file7.trn") != 7 || list->count() != 10) ++wrong;
                if (list->Release() == 0) ++destroyedBy;
            });
        }
        if (list->Release() == 0) ++destroyedBy;
        for (std::thread& holder : holders) holder.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(destroyedBy.load(), 1);
    }
}
