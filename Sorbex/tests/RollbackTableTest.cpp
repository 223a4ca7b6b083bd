// The before-image table: the sizes of its cache, eviction of the least
// recently used images to the spill store and their reading back, the
// temporary-space limit and its warning, the clustered rows' key texts, and
// the privacy of the spill store.
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/RollbackCacheMM.h"
#include "history/RollbackRowMap.h"
#include "log/SorbexFrame.h"
#include "log/StatusCallback.h"
#include "history/rollbacktable.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// The warnings that reached the status callback.
std::vector<std::pair<uint32_t, std::string>> g_reports;

int32_t RecordStatus(STATUS* status) {
    g_reports.emplace_back(status->kind, status->message ? status->message : "");
    return 1;
}

class RollbackTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string patternBuf = (std::filesystem::temp_directory_path() / "rollback-test-XXXXXX").string();
        char* pattern = patternBuf.data();
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_parent = pattern;
        g_reports.clear();
        g_StatusCallback.Set(&RecordStatus);
    }
    void TearDown() override {
        g_StatusCallback.Set(nullptr);
        rmdir(m_parent.c_str());
    }

    std::unique_ptr<CvRollbackTable> MakeTable(RollbackCacheMM& cache) {
        auto table = std::make_unique<CvRollbackTable>("SERVER", "Shop", "collector", "secret", &cache,
                                                       m_parent.c_str());
        EXPECT_TRUE(table->IsReady());
        return table;
    }

    std::string m_parent;
};

// A row image of `length` bytes, every byte `fill`.
struct Image {
    std::vector<uint8_t> bytes;
    CvRollbackImage row;
    explicit Image(uint16_t length, uint8_t fill = 0) : bytes(length ? length : 1, fill) {
        row.type = 'I';
        row.base = bytes.data();
        row.base_cap = length;
        row.base_len = length;
    }
};

// A caller's buffer for reading an image back.
struct ReadBack {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(32768);
    CvRollbackImage row;
    ReadBack() {
        row.base = bytes.data();
        row.base_cap = static_cast<uint16_t>(bytes.size());
    }
    bool Holds(uint16_t length, uint8_t fill) const {
        if (row.base_len != length) return false;
        for (uint16_t i = 0; i < length; ++i)
            if (bytes[i] != fill) return false;
        return true;
    }
};

CvRollbackKey HeapKey(uint32_t page, uint16_t slot, uint32_t table = 77) {
    ROWID rid{page, 1, slot};
    return RollbackKeyOf(rid, table);
}

// Sizes of the cache and their consequences, none cut to 32 bits.
struct SizeCase {
    const char* name;
    uint64_t cacheBytes;
    uint64_t tempLimit;
    uint64_t initialHeap;
    uint64_t heapMaximum;
    uint64_t needed;     // a shortage of this many bytes...
    uint64_t flushed;    // ...evicts until this many are freed
};

const SizeCase kSizeCases[] = {
    {"OneMiBHeapIsTheCache", 1 * kMiB, 1 * kGiB, 1 * kMiB, 1 * kMiB, 140, 209715},
    {"FiveMiBHeapIsTheCache", 5 * kMiB, 1 * kGiB, 5 * kMiB, 5 * kMiB, 140, 1 * kMiB},
    {"JustAboveFiveMiB", 5 * kMiB + 1, 1 * kGiB, 5 * kMiB, 5 * kMiB + 1, 140, 1 * kMiB},
    {"FortyMiBStartsAtFifteen", 40 * kMiB, 1 * kGiB, 15 * kMiB, 40 * kMiB, 140, 8 * kMiB},
    {"FiftyMiBFlushesAFifth", 50 * kMiB, 1 * kGiB, 15 * kMiB, 50 * kMiB, 140, 10 * kMiB},
    {"TwoHundredMiBFlushesTheCap", 200 * kMiB, 1 * kGiB, 30 * kMiB, 200 * kMiB, 140, 20971520},
    {"SmallCacheFlushesOneAndAHalfNeeds", 102400, 1 * kGiB, 102400, 102400, 30040, 45060},
    {"FourGiBStaysBounded", 4 * kGiB, 4 * kGiB, 30 * kMiB, 4 * kGiB, 140, 20971520},
    {"FiveGiBIsNotOneGiB", 5 * kGiB, 5 * kGiB, 30 * kMiB, 5 * kGiB, 140, 20971520},
    {"UnboundedCache", 0, 1 * kGiB, 0, 0, 1000, 1500},
};

TEST_F(RollbackTableTest, CacheSizesHeapsAndFlushAmounts) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        RollbackCacheMM cache(c.cacheBytes, c.tempLimit);
        EXPECT_EQ(c.initialHeap, cache.GetInitialHeapSize());
        EXPECT_EQ(c.heapMaximum, cache.GetMaximumHeapSize());
        EXPECT_EQ(c.tempLimit, cache.GetTempSpaceLimit());
        EXPECT_EQ(c.flushed, RollbackFlushAmount(c.cacheBytes, c.needed));
        auto table = MakeTable(cache);
        EXPECT_EQ(c.tempLimit, table->GetTempSpaceLimit());
    }
}

TEST_F(RollbackTableTest, HeapIsBoundedByTheWholeCacheSize) {
    {
        // 4 GiB is a bound, not "no bound": a block above it is refused
        // before any memory is taken.
        RollbackCacheMM cache(4 * kGiB, 0);
        EXPECT_EQ(nullptr, cache.Alloc(4 * kGiB + 1));
        EXPECT_EQ(0u, cache.GetBytesInUse());
    }
    {
        // 5 GiB holds more than 1 GiB. The block is never touched, so the
        // system gives it address space only.
        RollbackCacheMM cache(5 * kGiB, 0);
        void* big = cache.Alloc(1 * kGiB + 64);
        ASSERT_NE(nullptr, big);
        EXPECT_GE(cache.GetBytesInUse(), 1 * kGiB + 64);
        EXPECT_GE(cache.BlockSize(big), 1 * kGiB + 64);
        cache.Free(big);
        EXPECT_EQ(0u, cache.GetBytesInUse());
    }
    {
        // A small heap: what is in use never passes the cache size.
        RollbackCacheMM cache(4096, 0);
        std::vector<void*> blocks;
        while (void* b = cache.Alloc(100)) blocks.push_back(b);
        EXPECT_FALSE(blocks.empty());
        EXPECT_LE(cache.GetBytesInUse(), 4096u);
        EXPECT_GT(cache.GetBytesInUse() + RollbackCacheMM::BlockCost(100), 4096u);
        EXPECT_EQ(cache.GetBytesInUse(), cache.GetPeakBytesInUse());
        for (void* b : blocks) cache.Free(b);
        EXPECT_EQ(0u, cache.GetBytesInUse());
    }
}

TEST_F(RollbackTableTest, RowsKeepTheirImagesAndGiveBackTheirMemory) {
    RollbackCacheMM cache(1 * kMiB, 1 * kGiB);
    {
        auto table = MakeTable(cache);
        Image a(300, 0xA1), b(40, 0xB2);
        ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(100, 1), &a.row, nullptr));
        ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(100, 2), &b.row, nullptr));
        // A key held already keeps its image.
        Image again(10, 0xEE);
        EXPECT_EQ(1, table->InsertRollbackRow('I', HeapKey(100, 1), &again.row, nullptr));
        EXPECT_EQ(2u, table->GetRowCount());

        ReadBack out;
        int found = 0;
        ASSERT_EQ(1, table->GetRollbackRow(HeapKey(100, 1), &out.row, &found));
        EXPECT_EQ(1, found);
        EXPECT_EQ('I', out.row.type);
        EXPECT_TRUE(out.Holds(300, 0xA1));
        // Another table's row at the same place is another row.
        ASSERT_EQ(1, table->GetRollbackRow(HeapKey(100, 1, 78), &out.row, &found));
        EXPECT_EQ(0, found);

        // An image longer than the caller's buffer is not copied.
        CvRollbackImage small;
        uint8_t tiny[16];
        small.base = tiny;
        small.base_cap = sizeof tiny;
        EXPECT_EQ(0, table->GetRollbackRow(HeapKey(100, 2), &small, &found));

        Image changed(500, 0xC3);
        ASSERT_EQ(1, table->ApplyChangeToRow(HeapKey(100, 2), &changed.row));
        ASSERT_EQ(1, table->GetRollbackRow(HeapKey(100, 2), &out.row, &found));
        EXPECT_TRUE(out.Holds(500, 0xC3));
        // Only a row the table holds can change.
        EXPECT_EQ(0, table->ApplyChangeToRow(HeapKey(100, 3), &changed.row));

        EXPECT_EQ(1, table->DeleteRollbackRow(HeapKey(100, 1)));
        EXPECT_EQ(1, table->DeleteRollbackRow(HeapKey(100, 1)));  // gone already: still success
        ASSERT_EQ(1, table->GetRollbackRow(HeapKey(100, 1), &out.row, &found));
        EXPECT_EQ(0, found);
        EXPECT_GT(cache.GetBytesInUse(), 0u);
    }
    // The keys, index entries and images all came from the cache and all
    // went back to it.
    EXPECT_EQ(0u, cache.GetBytesInUse());
}

TEST_F(RollbackTableTest, ClusteredRowsStayApartThroughTheirKeyTexts) {
    RollbackCacheMM cache(1 * kMiB, 1 * kGiB);
    auto table = MakeTable(cache);
    // The two texts make the same key number: "CAAAAAAA" is the first
    // chunk plus 2, "AAAAAAAA\x01" the first chunk plus 1 << 1.
    const char* first = "AAAAAAAA\x01";
    const char* second = "CAAAAAAA";
    ASSERT_EQ(RollbackKeyNumber(first), RollbackKeyNumber(second));
    // Under a case-sensitive collation these are two rows as well.
    const char* lower = "5:alpha0:";
    const char* upper = "5:ALPHA0:";
    const CvRollbackKey rowId = HeapKey(1, 0, 91);
    Image i1(20, 1), i2(20, 2), i3(20, 3), i4(20, 4);
    ASSERT_EQ(1, table->InsertRollbackRow_cl('I', first, rowId, &i1.row, nullptr));
    ASSERT_EQ(1, table->InsertRollbackRow_cl('I', second, rowId, &i2.row, nullptr));
    ASSERT_EQ(1, table->InsertRollbackRow_cl('I', lower, rowId, &i3.row, nullptr));
    ASSERT_EQ(1, table->InsertRollbackRow_cl('I', upper, rowId, &i4.row, nullptr));
    EXPECT_EQ(4u, table->GetRowCount());

    struct Expect {
        const char* key;
        uint8_t fill;
    } expected[] = {{first, 1}, {second, 2}, {lower, 3}, {upper, 4}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.key);
        ReadBack out;
        int found = 0;
        // Only the table id of the row id counts for a clustered row.
        ASSERT_EQ(1, table->GetRollbackRow_cl(e.key, HeapKey(555, 9, 91), &out.row, &found));
        ASSERT_EQ(1, found);
        EXPECT_TRUE(out.Holds(20, e.fill));
    }
    ASSERT_EQ(1, table->DeleteRollbackRow_cl(second, rowId));
    ReadBack out;
    int found = 0;
    ASSERT_EQ(1, table->GetRollbackRow_cl(first, rowId, &out.row, &found));
    EXPECT_EQ(1, found);
    ASSERT_EQ(1, table->GetRollbackRow_cl(second, rowId, &out.row, &found));
    EXPECT_EQ(0, found);
}

// The row found last is answered again without the index; once the row is
// deleted, or deleted and inserted anew, the table gives what it holds now
// and never the old entry.
TEST_F(RollbackTableTest, TheRowFoundLastGoesWithItsDeletion) {
    RollbackCacheMM cache(1 * kMiB, 1 * kGiB);
    auto table = MakeTable(cache);
    const CvRollbackKey rowId = HeapKey(1, 0, 91);
    struct Step {
        bool clustered;
    } steps[] = {{true}, {false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.clustered);
        const CvRollbackKey heap = HeapKey(7, 3);
        auto insert = [&](const Image& i) {
            return step.clustered ? table->InsertRollbackRow_cl('I', "5:k1:", rowId, &i.row, nullptr)
                                  : table->InsertRollbackRow('I', heap, &i.row, nullptr);
        };
        auto get = [&](ReadBack& out, int& found) {
            return step.clustered ? table->GetRollbackRow_cl("5:k1:", rowId, &out.row, &found)
                                  : table->GetRollbackRow(heap, &out.row, &found);
        };
        auto remove = [&] {
            return step.clustered ? table->DeleteRollbackRow_cl("5:k1:", rowId) : table->DeleteRollbackRow(heap);
        };
        Image first(20, 1), changed(24, 2), second(30, 3);
        ASSERT_EQ(1, insert(first));
        ReadBack out;
        int found = 0;
        ASSERT_EQ(1, get(out, found));
        ASSERT_EQ(1, found);
        EXPECT_TRUE(out.Holds(20, 1));
        // The change goes to the row found last.
        ASSERT_EQ(1, step.clustered ? table->ApplyChangeToRow_cl("5:k1:", rowId, &changed.row)
                                    : table->ApplyChangeToRow(heap, &changed.row));
        ASSERT_EQ(1, get(out, found));
        EXPECT_TRUE(out.Holds(24, 2));
        ASSERT_EQ(1, remove());
        ASSERT_EQ(1, get(out, found));
        EXPECT_EQ(0, found);
        EXPECT_EQ(0, step.clustered ? table->ApplyChangeToRow_cl("5:k1:", rowId, &changed.row)
                                    : table->ApplyChangeToRow(heap, &changed.row));
        ASSERT_EQ(1, insert(second));
        ASSERT_EQ(1, get(out, found));
        ASSERT_EQ(1, found);
        EXPECT_TRUE(out.Holds(30, 3));
        ASSERT_EQ(1, remove());
        EXPECT_EQ(0u, table->GetRowCount());
    }
}

// The clustered row found last answers a look-up of its own text in its own
// table only: the same text in another table, a text of the same key number
// and a heap row of the table are other rows.
TEST_F(RollbackTableTest, TheRowFoundLastAnswersOnlyItsOwnTextAndTable) {
    RollbackCacheMM cache(1 * kMiB, 1 * kGiB);
    auto table = MakeTable(cache);
    const char* first = "AAAAAAAA\x01";
    const char* second = "CAAAAAAA";  // the key number of first
    ASSERT_EQ(RollbackKeyNumber(first), RollbackKeyNumber(second));
    Image a(20, 1), b(20, 2), c(20, 3), heap(20, 4), changed(22, 5);
    ASSERT_EQ(1, table->InsertRollbackRow_cl('I', first, HeapKey(1, 0, 91), &a.row, nullptr));
    ASSERT_EQ(1, table->InsertRollbackRow_cl('I', first, HeapKey(1, 0, 92), &b.row, nullptr));
    ASSERT_EQ(1, table->InsertRollbackRow_cl('I', second, HeapKey(1, 0, 91), &c.row, nullptr));
    const uint64_t number = RollbackKeyNumber(first);
    CvRollbackKey sameNumber = HeapKey(static_cast<uint32_t>(number), static_cast<uint16_t>(number >> 48), 91);
    sameNumber.file = static_cast<uint16_t>(number >> 32);
    ASSERT_EQ(1, table->InsertRollbackRow('I', sameNumber, &heap.row, nullptr));
    ReadBack out;
    int found = 0;
    ASSERT_EQ(1, table->GetRollbackRow_cl(first, HeapKey(5, 5, 91), &out.row, &found));
    ASSERT_EQ(1, found);
    EXPECT_TRUE(out.Holds(20, 1));
    ASSERT_EQ(1, table->GetRollbackRow_cl(first, HeapKey(5, 5, 92), &out.row, &found));
    ASSERT_EQ(1, found);
    EXPECT_TRUE(out.Holds(20, 2));
    ASSERT_EQ(1, table->ApplyChangeToRow_cl(first, HeapKey(5, 5, 92), &changed.row));
    ASSERT_EQ(1, table->GetRollbackRow_cl(second, HeapKey(5, 5, 91), &out.row, &found));
    ASSERT_EQ(1, found);
    EXPECT_TRUE(out.Holds(20, 3));
    ASSERT_EQ(1, table->GetRollbackRow_cl(first, HeapKey(5, 5, 91), &out.row, &found));
    EXPECT_TRUE(out.Holds(20, 1));
    ASSERT_EQ(1, table->GetRollbackRow_cl(first, HeapKey(5, 5, 92), &out.row, &found));
    EXPECT_TRUE(out.Holds(22, 5));
    // No text finds no clustered row, and no change goes without an image.
    ASSERT_EQ(1, table->GetRollbackRow_cl(nullptr, HeapKey(5, 5, 92), &out.row, &found));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, table->ApplyChangeToRow_cl(first, HeapKey(5, 5, 92), nullptr));
    ASSERT_EQ(1, table->GetRollbackRow(sameNumber, &out.row, &found));
    ASSERT_EQ(1, found);
    EXPECT_TRUE(out.Holds(20, 4));
}

// Rows inserted and deleted in a mixed order, many more than the index
// first has room for: it grows, and a deletion in a run of rows leaves every
// other row of the run findable. Each row keeps its own image.
TEST_F(RollbackTableTest, ManyRowsComeAndGoAndEveryOtherStaysFindable) {
    RollbackCacheMM cache(0, 1 * kGiB);
    auto table = MakeTable(cache);
    const CvRollbackKey rowId = HeapKey(1, 0, 91);
    // Row n: a heap row for even n, a clustered row for odd n.
    auto text = [](uint32_t n) { return std::to_string(n) + ":k" + std::to_string(n % 7) + "1:0"; };
    auto fill = [](uint32_t n) { return static_cast<uint8_t>(n * 37 + 11); };
    auto insert = [&](uint32_t n) {
        Image i(static_cast<uint16_t>(8 + n % 13), fill(n));
        return n % 2 ? table->InsertRollbackRow_cl('I', text(n).c_str(), rowId, &i.row, nullptr)
                     : table->InsertRollbackRow('I', HeapKey(n / 2, static_cast<uint16_t>(n % 5)), &i.row, nullptr);
    };
    auto remove = [&](uint32_t n) {
        return n % 2 ? table->DeleteRollbackRow_cl(text(n).c_str(), rowId)
                     : table->DeleteRollbackRow(HeapKey(n / 2, static_cast<uint16_t>(n % 5)));
    };
    auto holds = [&](uint32_t n, bool* found) {
        ReadBack out;
        int f = 0;
        const int ok = n % 2 ? table->GetRollbackRow_cl(text(n).c_str(), rowId, &out.row, &f)
                             : table->GetRollbackRow(HeapKey(n / 2, static_cast<uint16_t>(n % 5)), &out.row, &f);
        *found = f != 0;
        return ok == 1 && (!f || out.Holds(static_cast<uint16_t>(8 + n % 13), fill(n)));
    };
    constexpr uint32_t kRows = 5000;
    std::vector<bool> held(kRows, false);
    size_t count = 0;
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % kRows;
    };
    for (int step = 0; step < 40000; ++step) {
        const uint32_t n = next();
        if (step % 3 == 2) {
            ASSERT_EQ(1, remove(n));
            count -= held[n] ? 1 : 0;
            held[n] = false;
        } else {
            ASSERT_EQ(1, insert(n));
            count += held[n] ? 0 : 1;
            held[n] = true;
        }
        if (step % 4000 == 0 || step == 39999) {
            ASSERT_EQ(count, table->GetRowCount());
            for (uint32_t m = 0; m < kRows; ++m) {
                bool found = false;
                ASSERT_TRUE(holds(m, &found)) << m;
                ASSERT_EQ(held[m], found) << m;
            }
        }
    }
    for (uint32_t m = 0; m < kRows; ++m) ASSERT_EQ(1, remove(m));
    EXPECT_EQ(0u, table->GetRowCount());
    bool found = true;
    ASSERT_TRUE(holds(4, &found));
    EXPECT_FALSE(found);
}

// The spill store's rows by number, against a map of nodes: numbers given
// one after another, some forgotten again, a few far apart, the map grown
// well past its first size and emptied.
TEST_F(RollbackTableTest, SpillRowNumbersComeAndGoAsInAMapOfNodes) {
    struct Value {
        uint64_t offset;
        uint32_t length;
    };
    RollbackRowMap<Value> map;
    std::map<uint32_t, Value> model;
    uint32_t state = 777;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    uint32_t rid = 0;
    for (int step = 0; step < 60000; ++step) {
        const uint32_t r = next() % 10;
        if (r < 5) {
            ++rid;
            map[rid] = Value{rid * 3ull, rid};
            model[rid] = Value{rid * 3ull, rid};
        } else if (r < 8 && rid != 0) {
            const uint32_t gone = 1 + next() % rid;
            map.Erase(gone);
            model.erase(gone);
        } else if (r == 8 && rid != 0) {
            // A new length for a row held, or a row added by its number.
            const uint32_t changed = 1 + next() % rid;
            map[changed].length = step;
            model[changed].length = step;
        } else {
            const uint32_t far = 0xFFFFFF00u + next() % 0x100;
            map[far] = Value{far, 7};
            model[far] = Value{far, 7};
        }
        if (step % 5000 == 0) {
            ASSERT_EQ(model.size(), map.Size());
            for (uint32_t k = 1; k <= rid; ++k) {
                const Value* v = map.Find(k);
                const auto it = model.find(k);
                ASSERT_EQ(it != model.end(), v != nullptr) << k;
                if (v != nullptr) {
                    EXPECT_EQ(it->second.offset, v->offset) << k;
                    EXPECT_EQ(it->second.length, v->length) << k;
                }
            }
        }
    }
    ASSERT_EQ(model.size(), map.Size());
    for (const auto& [k, v] : model) {
        const Value* held = map.Find(k);
        ASSERT_NE(nullptr, held) << k;
        EXPECT_EQ(v.offset, held->offset);
        EXPECT_EQ(v.length, held->length);
    }
    map.Clear();
    EXPECT_EQ(0u, map.Size());
    EXPECT_EQ(nullptr, map.Find(1));
    map.Erase(1);
    map[5].length = 9;
    ASSERT_NE(nullptr, map.Find(5));
    EXPECT_EQ(0u, map.Find(5)->offset);
    EXPECT_EQ(9u, map.Find(5)->length);
}

TEST_F(RollbackTableTest, ShortageEvictsTheLeastRecentlyUsedAndReadsThemBack) {
    RollbackCacheMM cache(102400, 1 * kGiB);
    auto table = MakeTable(cache);
    const uint16_t kLength = 29000;
    Image a(kLength, 0xA), b(kLength, 0xB), c(kLength, 0xC), d(kLength, 0xD);
    ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(1, 0), &a.row, nullptr));
    ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(1, 1), &b.row, nullptr));
    ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(1, 2), &c.row, nullptr));
    EXPECT_EQ(0u, table->GetFlushCount());
    ReadBack out;
    int found = 0;
    ASSERT_EQ(1, table->GetRollbackRow(HeapKey(1, 0), &out.row, &found));  // a is now the most recent

    // d does not fit: the shortage of its entry plus 40 bytes is above a
    // fifth of the cache, so one and a half times it is evicted: b and c,
    // the two least recently used, and no more.
    ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(1, 3), &d.row, nullptr));
    ASSERT_EQ(2u, table->GetFlushCount());
    const uint64_t entry = table->GetTotalFlushedBytes() / 2;
    const uint64_t asked = RollbackFlushAmount(102400, entry + 40);
    EXPECT_GE(table->GetTotalFlushedBytes(), asked);
    EXPECT_LT(table->GetTotalFlushedBytes() - entry, asked);
    EXPECT_LE(cache.GetPeakBytesInUse(), 102400u);

    // Emptying the store's file behind the table's back shows which images
    // were only there: b and c cannot be read back, a and d are in memory.
    ASSERT_EQ(0, truncate(table->GetSpillPath().c_str(), 0));
    EXPECT_EQ(1, table->GetRollbackRow(HeapKey(1, 0), &out.row, &found));
    EXPECT_TRUE(out.Holds(kLength, 0xA));
    EXPECT_EQ(1, table->GetRollbackRow(HeapKey(1, 3), &out.row, &found));
    EXPECT_TRUE(out.Holds(kLength, 0xD));
    EXPECT_EQ(0, table->GetRollbackRow(HeapKey(1, 1), &out.row, &found));
    EXPECT_EQ(0, table->GetRollbackRow(HeapKey(1, 2), &out.row, &found));
}

// An eviction takes the least recently used images and stops as soon as
// what it freed reaches the amount asked: one image for a byte, 21 for 20
// images and a byte, exactly 17 for 17 images' worth, oldest first across
// images used again. An eviction of everything writes batches of at most
// 1024 images and leaves none in memory.
TEST_F(RollbackTableTest, AnEvictionTakesTheOldestImagesUpToTheAmountAsked) {
    RollbackCacheMM cache(0, 1 * kGiB);
    auto table = MakeTable(cache);
    auto fill = [](uint16_t i) { return static_cast<uint8_t>(i + 1); };
    for (uint16_t i = 0; i < 40; ++i) {
        Image image(100, fill(i));
        ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(9, i), &image.row, nullptr));
    }
    ReadBack out;
    int found = 0;
    // Rows 0 to 4 are used again: the oldest are 5 .. 39, then 0 .. 4.
    for (uint16_t i = 0; i < 5; ++i) ASSERT_EQ(1, table->GetRollbackRow(HeapKey(9, i), &out.row, &found));
    ASSERT_EQ(1, table->FlushDataToTable(1));
    ASSERT_EQ(1u, table->GetFlushCount());
    const uint64_t entry = table->GetTotalFlushedBytes();
    ASSERT_EQ(1, table->FlushDataToTable(20 * entry + 1));
    EXPECT_EQ(22u, table->GetFlushCount());
    ASSERT_EQ(1, table->FlushDataToTable(17 * entry));
    EXPECT_EQ(39u, table->GetFlushCount());
    EXPECT_EQ(39 * entry, table->GetTotalFlushedBytes());
    // Only row 4 is left in memory: with the store emptied behind the
    // table's back, no other row can be read.
    ASSERT_EQ(0, truncate(table->GetSpillPath().c_str(), 0));
    for (uint16_t i = 0; i < 40; ++i) {
        const int ok = table->GetRollbackRow(HeapKey(9, i), &out.row, &found);
        EXPECT_EQ(i == 4 ? 1 : 0, ok) << i;
        if (ok) {
            EXPECT_TRUE(out.Holds(100, fill(i)));
        }
    }

    auto many = MakeTable(cache);
    constexpr uint16_t kRows = 2100;  // three batches
    for (uint16_t i = 0; i < kRows; ++i) {
        Image image(8, fill(i));
        ASSERT_EQ(1, many->InsertRollbackRow('I', HeapKey(3, i), &image.row, nullptr));
    }
    ASSERT_EQ(1, many->FlushDataToTable(1 * kGiB));
    EXPECT_EQ(kRows, many->GetFlushCount());
    for (uint16_t i = 0; i < kRows; ++i) {
        ASSERT_EQ(1, many->GetRollbackRow(HeapKey(3, i), &out.row, &found)) << i;
        ASSERT_EQ(1, found) << i;
        ASSERT_TRUE(out.Holds(8, fill(i))) << i;
    }
}

TEST_F(RollbackTableTest, EvictedImagesComeBackWhole) {
    RollbackCacheMM cache(102400, 1 * kGiB);
    auto table = MakeTable(cache);
    // Twelve rows of 20000 bytes need more than twice the cache.
    for (uint16_t i = 0; i < 12; ++i) {
        Image image(20000, static_cast<uint8_t>(i + 1));
        ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(7, i), &image.row, nullptr)) << i;
    }
    EXPECT_GT(table->GetFlushCount(), 0u);
    for (uint16_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        ReadBack out;
        int found = 0;
        ASSERT_EQ(1, table->GetRollbackRow(HeapKey(7, i), &out.row, &found));
        ASSERT_EQ(1, found);
        EXPECT_TRUE(out.Holds(20000, static_cast<uint8_t>(i + 1)));
        // A changed image evicted again comes back changed.
        Image changed(15000, static_cast<uint8_t>(0x80 + i));
        ASSERT_EQ(1, table->ApplyChangeToRow(HeapKey(7, i), &changed.row));
    }
    for (uint16_t i = 0; i < 12; ++i) {
        ReadBack out;
        int found = 0;
        ASSERT_EQ(1, table->GetRollbackRow(HeapKey(7, i), &out.row, &found));
        EXPECT_TRUE(out.Holds(15000, static_cast<uint8_t>(0x80 + i))) << i;
    }
    EXPECT_LE(cache.GetPeakBytesInUse(), 102400u);
    // A row evicted and then deleted is gone from the store too.
    ASSERT_EQ(1, table->FlushDataToTable(1 * kMiB));
    ASSERT_EQ(1, table->DeleteRollbackRow(HeapKey(7, 5)));
    ReadBack out;
    int found = 1;
    ASSERT_EQ(1, table->GetRollbackRow(HeapKey(7, 5), &out.row, &found));
    EXPECT_EQ(0, found);
}

TEST_F(RollbackTableTest, AChangedRowIsEvictedWithItsNewSize) {
    RollbackCacheMM cache(1 * kMiB, 1 * kGiB);
    auto table = MakeTable(cache);
    Image small(100, 1), large(25000, 2);
    ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(3, 0), &small.row, nullptr));
    ASSERT_EQ(1, table->ApplyChangeToRow(HeapKey(3, 0), &large.row));
    // Freeing one byte evicts the one entry, and counts all it held.
    ASSERT_EQ(1, table->FlushDataToTable(1));
    EXPECT_EQ(1u, table->GetFlushCount());
    EXPECT_GE(table->GetTotalFlushedBytes(), 25000u);
    // Read back and evicted again, it counts its size once more.
    ReadBack out;
    int found = 0;
    ASSERT_EQ(1, table->GetRollbackRow(HeapKey(3, 0), &out.row, &found));
    EXPECT_TRUE(out.Holds(25000, 2));
    ASSERT_EQ(1, table->FlushDataToTable(1));
    EXPECT_EQ(2u, table->GetFlushCount());
    EXPECT_GE(table->GetTotalFlushedBytes(), 50000u);
}

TEST_F(RollbackTableTest, ZeroTemporarySpaceWarnsOnceAndEveryFlushFails) {
    RollbackCacheMM cache(8192, 0);
    auto table = MakeTable(cache);
    int inserted = 0;
    for (uint16_t i = 0; i < 40; ++i) {
        Image image(1000, 1);
        if (table->InsertRollbackRow('I', HeapKey(9, i), &image.row, nullptr)) ++inserted;
    }
    EXPECT_GT(inserted, 0);
    EXPECT_LT(inserted, 40);
    EXPECT_EQ(0, table->FlushDataToTable(100));
    EXPECT_EQ(0u, table->GetFlushCount());
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_EQ(1001u, g_reports[0].first);
    EXPECT_EQ(
        "Vantrel has exceeded the maximum temp spaced allotted (0 bytes). This could prevent Vantrel from "
        "collecting column values for UPDATE statements.\nTo remedy this, take one of the following actions:\n- "
        "Increase the max. allotted temp space.\n- Collect data more frequently.\n- Use the 'noreconst' collection "
        "mode.",
        g_reports[0].second);
}

TEST_F(RollbackTableTest, FourGiBOfTemporarySpaceIsNotZero) {
    RollbackCacheMM cache(8192, 4 * kGiB);
    auto table = MakeTable(cache);
    for (uint16_t i = 0; i < 40; ++i) {
        Image image(1000, static_cast<uint8_t>(i));
        ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(9, i), &image.row, nullptr)) << i;
    }
    EXPECT_GT(table->GetFlushCount(), 0u);
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(RollbackTableTest, ReachedLimitWarnsOnceAndEmptiesTheStore) {
    RollbackCacheMM cache(16384, 3000);
    auto table = MakeTable(cache);
    const CvRollbackKey oldest = HeapKey(11, 0);
    for (uint16_t i = 0; i < 60; ++i) {
        Image image(1000, static_cast<uint8_t>(i));
        ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(11, i), &image.row, nullptr)) << i;
    }
    // The store passed 3000 bytes several times and was emptied each time;
    // the warning came once.
    EXPECT_LT(table->GetSpaceUsed(), 3000u + 2 * 1100u);
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_EQ(1001u, g_reports[0].first);
    EXPECT_EQ(
        "Vantrel has exceeded the maximum temp spaced allotted (0000000000003000 bytes). This could prevent Vantrel "
        "from collecting column values for UPDATE statements.\nTo remedy this, take one of the following actions:\n- "
        "Increase the max. allotted temp space.\n- Collect data more frequently.\n- Use the 'noreconst' collection "
        "mode.",
        g_reports[0].second);

    // The oldest row was evicted before the store was emptied: its image is
    // lost and its lookup fails.
    ReadBack out;
    int found = 0;
    EXPECT_EQ(0, table->GetRollbackRow(oldest, &out.row, &found));
    EXPECT_EQ("CvRollbackTable::BringRowIntoCache() did not find row (truncated?). RID=1", SbxGetLastErrorMsg());
    // The newest row is in memory and reads back.
    ASSERT_EQ(1, table->GetRollbackRow(HeapKey(11, 59), &out.row, &found));
    EXPECT_TRUE(out.Holds(1000, 59));
}

TEST_F(RollbackTableTest, ARowInMemoryOutlivesTheEmptiedStore) {
    RollbackCacheMM cache(16384, 3000);
    auto table = MakeTable(cache);
    const CvRollbackKey kept = HeapKey(12, 0);
    Image image(1000, 0x5A);
    ASSERT_EQ(1, table->InsertRollbackRow('I', kept, &image.row, nullptr));
    // Evicted once and read back, the row is in memory and in the store.
    ASSERT_EQ(1, table->FlushDataToTable(1));
    ReadBack out;
    int found = 0;
    ASSERT_EQ(1, table->GetRollbackRow(kept, &out.row, &found));
    // Other rows fill the store past its limit; the kept row, used after
    // each of them, stays in memory while the store is emptied.
    for (uint16_t i = 1; i < 40 && g_reports.empty(); ++i) {
        Image other(1000, 1);
        ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(12, i), &other.row, nullptr));
        ASSERT_EQ(1, table->GetRollbackRow(kept, &out.row, &found));
    }
    ASSERT_EQ(1u, g_reports.size());
    // Evicted again, its image is written anew and comes back.
    ASSERT_EQ(1, table->FlushDataToTable(1 * kMiB));
    ASSERT_EQ(1, table->GetRollbackRow(kept, &out.row, &found));
    EXPECT_EQ(1, found);
    EXPECT_TRUE(out.Holds(1000, 0x5A));
}

TEST_F(RollbackTableTest, SpaceWarningKeepsLimitsOfFourGiBAndMore) {
    EXPECT_NE(std::string::npos,
              RollbackSpaceWarningText(5 * kGiB, false).find("allotted (000000005368709120 bytes)."));
    EXPECT_NE(std::string::npos,
              RollbackSpaceWarningText(4 * kGiB, false).find("allotted (000000004294967296 bytes)."));
}

TEST_F(RollbackTableTest, SpillStoreIsPrivateAndGoesWithTheTable) {
    RollbackCacheMM cache(8192, 1 * kGiB);
    std::string path, directory;
    {
        auto table = MakeTable(cache);
        EXPECT_TRUE(std::regex_match(table->GetTableName(),
                                     std::regex(R"(##Corvane_Rollback_\{[0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}\})")));
        path = table->GetSpillPath();
        ASSERT_FALSE(path.empty());
        directory = path.substr(0, path.rfind('/'));
        EXPECT_EQ(m_parent, directory.substr(0, directory.rfind('/')));
        EXPECT_EQ(table->GetTableName(), path.substr(path.rfind('/') + 1));
        for (uint16_t i = 0; i < 20; ++i) {
            Image image(1000, 1);
            ASSERT_EQ(1, table->InsertRollbackRow('I', HeapKey(5, i), &image.row, nullptr));
        }
        EXPECT_GT(table->GetSpaceUsed(), 0u);
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(static_cast<off_t>(table->GetSpaceUsed()), st.st_size);
        ASSERT_EQ(0, stat(directory.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        EXPECT_EQ(getuid(), st.st_uid);
    }
    EXPECT_NE(0, access(path.c_str(), F_OK));
    EXPECT_NE(0, access(directory.c_str(), F_OK));
}

TEST_F(RollbackTableTest, WithoutAStoreRowsStayInMemoryAndShortageFails) {
    RollbackCacheMM cache(8192, 1 * kGiB);
    CvRollbackTable table("SERVER", "Shop", "collector", "secret", &cache, "/nonexistent/rollback");
    EXPECT_FALSE(table.IsReady());
    EXPECT_TRUE(table.GetSpillPath().empty());
    Image image(1000, 7);
    ASSERT_EQ(1, table.InsertRollbackRow('I', HeapKey(2, 0), &image.row, nullptr));
    int inserted = 1;
    for (uint16_t i = 1; i < 20; ++i)
        if (table.InsertRollbackRow('I', HeapKey(2, i), &image.row, nullptr)) ++inserted;
    EXPECT_LT(inserted, 20);
    ReadBack out;
    int found = 0;
    ASSERT_EQ(1, table.GetRollbackRow(HeapKey(2, 0), &out.row, &found));
    EXPECT_TRUE(out.Holds(1000, 7));
}

TEST_F(RollbackTableTest, NoCacheManagerNoRows) {
    RollbackCacheMM* saved = g_CvRollbackCacheMM;
    g_CvRollbackCacheMM = nullptr;
    {
        CvRollbackTable table("SERVER", "Shop", "collector", "secret", nullptr, m_parent.c_str());
        Image image(10, 1);
        EXPECT_EQ(0, table.InsertRollbackRow('I', HeapKey(2, 0), &image.row, nullptr));
    }
    g_CvRollbackCacheMM = saved;
}

}  // namespace
