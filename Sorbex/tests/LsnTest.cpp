// Order of log sequence numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "log/SorbexRecords.h"

namespace {

// An earlier part that differs settles the order, so {4, 9000, 1} comes before {5, 16, 1}. The
// unsigned cases use values with the top bit set, which a signed comparison would order the other
// way round.
TEST(LsnTest, CompareOrdersBySequenceThenBlockThenSlotUnsigned) {
    struct Case {
        const char* name;
        LSN a;
        LSN b;
        int expected;
    };
    const Case cases[] = {
        {"equal", {5, 16, 1}, {5, 16, 1}, 0},
        {"slot decides", {5, 16, 1}, {5, 16, 2}, -1},
        {"slot decides backwards", {5, 16, 9}, {5, 16, 2}, 1},
        {"larger block, smaller sequence orders before", {4, 9000, 1}, {5, 16, 1}, -1},
        {"block before slot", {5, 17, 1}, {5, 16, 0xFFFF}, 1},
        {"sequence unsigned", {0x80000000u, 0, 0}, {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFF}, 1},
        {"block unsigned", {1, 0x80000000u, 0}, {1, 1, 0}, 1},
        {"slot unsigned", {1, 1, 0x8000}, {1, 1, 0x7FFF}, 1},
        {"null before everything", {0, 0, 0}, {0, 0, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompareLsn(c.a, c.b), c.expected);
        // Swapping the arguments must flip the sign, so each row checks both directions.
        EXPECT_EQ(CompareLsn(c.b, c.a), -c.expected);
    }
}

// Each part is nonzero once on its own, so a check that leaves one out fails.
TEST(LsnTest, NullOnlyWhenAllThreePartsAreZero) {
    EXPECT_TRUE(IsNullLsn(LSN{0, 0, 0}));
    EXPECT_FALSE(IsNullLsn(LSN{1, 0, 0}));
    EXPECT_FALSE(IsNullLsn(LSN{0, 1, 0}));
    EXPECT_FALSE(IsNullLsn(LSN{0, 0, 1}));
}

}  // namespace
