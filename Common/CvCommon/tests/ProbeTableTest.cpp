#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "ProbeTable.h"

namespace {

struct Slot {
    uint32_t key;
    uint32_t value;  // 0: the slot is free
};

// Every key's home is its low bits shifted down by `kShift`, so that keys
// crowd into long runs that wrap past the array's end, and a removal has
// entries to move back that belong before and after the hole.
template <unsigned kShift>
struct CrowdedTraits {
    static constexpr size_t kFirstSlots = 8;
    static bool Used(const Slot& slot) { return slot.value != 0; }
    static size_t HashOf(const Slot& slot) { return slot.key; }
    static size_t Home(size_t key, unsigned bits) {
        const size_t slots = size_t{1} << bits;
        // The last slots are home to many keys: their runs wrap to the start.
        return (slots - 1 - ((key >> kShift) % 3)) & (slots - 1);
    }
};

template <class Traits>
void RunAgainstMap(uint32_t seed, uint32_t keys) {
    ProbeTable<Slot, Traits> table;
    std::map<uint32_t, uint32_t> model;
    uint32_t state = seed;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    auto check = [&] {
        ASSERT_EQ(table.Size(), model.size());
        ASSERT_LE(2 * table.Size(), table.Capacity());
        for (uint32_t k = 0; k < keys; ++k) {
            const Slot* slot = table.Find(k, [k](const Slot& s) { return s.key == k; });
            const auto it = model.find(k);
            ASSERT_EQ(it != model.end(), slot != nullptr) << k;
            if (slot != nullptr) {
                ASSERT_EQ(it->second, slot->value) << k;
            }
        }
        size_t walked = 0;
        table.ForEach([&](const Slot& s) {
            ++walked;
            EXPECT_EQ(model.count(s.key), 1u) << s.key;
        });
        ASSERT_EQ(walked, model.size());
    };
    for (uint32_t step = 1; step <= 4000; ++step) {
        const uint32_t k = next() % keys;
        auto match = [k](const Slot& s) { return s.key == k; };
        if (next() % 5 < 3) {
            bool added = false;
            Slot& slot = table.Place(k, match, &added);
            ASSERT_EQ(added, model.count(k) == 0) << k;
            if (added) slot.key = k;
            slot.value = step;
            model[k] = step;
        } else {
            Slot removed{};
            const bool held = model.count(k) != 0;
            ASSERT_EQ(table.Erase(k, match, &removed), held) << k;
            if (held) {
                EXPECT_EQ(removed.key, k);
                EXPECT_EQ(removed.value, model[k]);
                model.erase(k);
            }
        }
        if (step % 200 == 0) check();
    }
    check();
    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Capacity(), 0u);
    EXPECT_EQ(table.Find(1, [](const Slot& s) { return s.key == 1; }), nullptr);
    EXPECT_FALSE(table.Erase(1, [](const Slot& s) { return s.key == 1; }));
}

// Each entry stays found through inserts, replacements and removals in
// crowded, wrapping runs, as in an ordered map of the same operations;
// the table never holds more than half its slots.
TEST(ProbeTableTest, CrowdedRunsAnswerAsAMap) {
    for (uint32_t seed : {1u, 77u, 4242u}) {
        SCOPED_TRACE(seed);
        RunAgainstMap<CrowdedTraits<0>>(seed, 40);
        RunAgainstMap<CrowdedTraits<2>>(seed, 300);
    }
}

// A slot found full again after the table doubled: the array grows before
// a new entry would pass half, and entries placed before keep their values.
TEST(ProbeTableTest, GrowsBeforeItIsMoreThanHalfFull) {
    ProbeTable<Slot, CrowdedTraits<0>> table;
    EXPECT_EQ(table.Capacity(), 0u);
    for (uint32_t k = 0; k < 9; ++k) {
        bool added = false;
        Slot& slot = table.Place(k, [k](const Slot& s) { return s.key == k; }, &added);
        ASSERT_TRUE(added);
        slot = Slot{k, k + 100};
        const size_t want = k < 4 ? 8 : k < 8 ? 16 : 32;
        EXPECT_EQ(table.Capacity(), want) << k;
    }
    for (uint32_t k = 0; k < 9; ++k) {
        const Slot* slot = table.Find(k, [k](const Slot& s) { return s.key == k; });
        ASSERT_NE(slot, nullptr) << k;
        EXPECT_EQ(slot->value, k + 100);
    }
}

}  // namespace
