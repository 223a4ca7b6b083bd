#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "TimingOverrides.h"

namespace {

struct Case {
    const char* text;
    bool ok;
    std::vector<std::pair<std::string, long long>> pairs;
    const char* bad;
};

TEST(TimingOverridesTest, ListsOfNameEqualsNumber) {
    const Case cases[] = {
        {"", true, {}, ""},
        {"monitorCycleMs=1000", true, {{"monitorCycleMs", 1000}}, ""},
        {"a=1,b=0,c=86400", true, {{"a", 1}, {"b", 0}, {"c", 86400}}, ""},
        {"a=1,", true, {{"a", 1}}, ""},
        {"a=1,,b=2", false, {}, ""},
        {"a", false, {}, "a"},
        {"=5", false, {}, "=5"},
        {"a=", false, {}, "a="},
        {"a=12x", false, {}, "a=12x"},
        {"a=-3", false, {}, "a=-3"},
        {"a=1,b=99999999999999999999", false, {}, "b=99999999999999999999"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, long long>> out;
        std::string bad;
        EXPECT_EQ(ParseTimingOverrides(c.text, out, bad), c.ok) << c.text;
        EXPECT_EQ(out, c.pairs) << c.text;
        if (!c.ok) {
            EXPECT_EQ(bad, c.bad) << c.text;
        }
    }
}

TEST(TimingOverridesTest, KnownNamesApplyAndAMalformedListChangesNothing) {
    std::map<std::string, long long> applied;
    auto apply = [&](const std::string& name, long long v) {
        if (name != "known") return false;
        applied[name] = v;
        return true;
    };
    setenv("VANTREL_TEST_TIMINGS", "known=7,unknown=3", 1);
    ApplyTimingOverrides("VANTREL_TEST_TIMINGS", apply);
    EXPECT_EQ(applied, (std::map<std::string, long long>{{"known", 7}}));
    applied.clear();
    setenv("VANTREL_TEST_TIMINGS", "known=9,broken", 1);
    ApplyTimingOverrides("VANTREL_TEST_TIMINGS", apply);
    EXPECT_TRUE(applied.empty());
    unsetenv("VANTREL_TEST_TIMINGS");
    ApplyTimingOverrides("VANTREL_TEST_TIMINGS", apply);
    EXPECT_TRUE(applied.empty());
}

}  // namespace
