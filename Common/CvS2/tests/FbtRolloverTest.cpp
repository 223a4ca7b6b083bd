// The rollover rule of the SELECT auditing trace with the file size and the
// clock given by the test.
#include <gtest/gtest.h>

#include "CvS2TestSupport.h"
#include "FbtRollover.h"

namespace {

using namespace CvS2;

constexpr int64_t kMB = 1048576;

TEST(FbtRolloverTest, DataFileMaxIsRaisedToTheMinimumAndZeroIsRefused) {
    EXPECT_EQ(EffectiveDataFileMax(100), 100u);
    EXPECT_EQ(EffectiveDataFileMax(kMinDataFileMax), kMinDataFileMax);
    EXPECT_EQ(EffectiveDataFileMax(1), kMinDataFileMax);
    EXPECT_EQ(EffectiveDataFileMax(9), kMinDataFileMax);
    EXPECT_NE(Refusal([] { EffectiveDataFileMax(0); }).find("DataFileMax"), std::string::npos);
    RolloverSampler sampler;
    sampler.Restart(0);
    EXPECT_NE(Refusal([&] { sampler.Check(500, 1, 0); }), "");
}

TEST(FbtRolloverTest, OneHundredMegabytesRollAtAQuarterLessTheHeadroom) {
    // Growth below the start rate: the headroom is 2.5 s at 1024 bytes/ms.
    const int64_t limit = 25 * kMB - 2500 * 1024;
    struct Case {
        int64_t size;
        bool rolls;
    };
    const Case cases[] = {{0, false}, {1, false}, {limit - 1, false}, {limit, true}, {25 * kMB, true}};
    for (const Case& c : cases) {
        RolloverSampler sampler;
        sampler.Restart(0);
        // Sampled long after the start, so the rate stays at its floor.
        EXPECT_EQ(sampler.Check(1000000, c.size, 100), c.rolls) << c.size;
        EXPECT_EQ(sampler.GetRate(), RolloverSampler::kStartRate);
    }
}

TEST(FbtRolloverTest, SmallBudgetsDoNotRollEveryFileAtEachCheck) {
    // DataFileMax 5 counts as 20: a file of 1 MB growing slowly goes on.
    RolloverSampler sampler;
    sampler.Restart(0);
    EXPECT_FALSE(sampler.Check(500, 1 * kMB / 2, 5));
    EXPECT_FALSE(sampler.Check(1000, 1 * kMB, 5));
}

TEST(FbtRolloverTest, ABurstRaisesTheRateWhichThenDecays) {
    RolloverSampler sampler;
    sampler.Restart(0);
    // 10,000 bytes/ms for one sample: 25 MB of headroom, the file rolls.
    EXPECT_TRUE(sampler.Check(500, 5000000, 100));
    EXPECT_EQ(sampler.GetRate(), 10000);
    // A new file with quiet growth: the estimate falls back toward the floor.
    sampler.Restart(1000);
    EXPECT_EQ(sampler.GetRate(), RolloverSampler::kStartRate);
    RolloverSampler burst;
    burst.Restart(0);
    burst.Check(500, 5000000, 100);
    int64_t t = 500;
    for (int i = 0; i < 40; ++i) burst.Check(t += 500, 5000000, 100);
    EXPECT_EQ(burst.GetRate(), RolloverSampler::kStartRate);
    EXPECT_FALSE(burst.Check(t += 500, 5000000, 100));
    // Samples closer than 500 ms apart do not change the estimate.
    int64_t before = burst.GetRate();
    burst.Check(t + 10, 20000000, 100);
    EXPECT_EQ(burst.GetRate(), before);
}

}  // namespace
