// The gap report: every line that parses is judged, whatever the others hold.
#include <gtest/gtest.h>

#include <string>

#include "GapReport.h"

namespace {

TEST(GapReportTest, ParsesALine) {
    LogGap gap;
    const std::string line = "14:1a0:3(C:\\pool\\b1.bak) - 16:20:1(C:\\pool\\b2.bak)";
    ASSERT_TRUE(ParseGapLine(line.data(), line.size(), gap));
    EXPECT_EQ(CompareLsn(gap.begin, LSN{0x14, 0x1a0, 3}), 0);
    EXPECT_EQ(gap.beginFile, "C:\\pool\\b1.bak");
    EXPECT_EQ(CompareLsn(gap.end, LSN{0x16, 0x20, 1}), 0);
    EXPECT_EQ(gap.endFile, "C:\\pool\\b2.bak");
}

TEST(GapReportTest, RejectsLinesWithoutEightFieldsOrWithLongNames) {
    const std::string longName(260, 'x');
    const std::string fits(259, 'x');
    struct Case {
        std::string line;
        bool ok;
    } cases[] = {
        {"1:2:3(a) - 4:5:6(b)", true},
        {"1:2:3(a) - 4:5:6(b", true},  // the eight fields are there
        {"1:2:3(a) - 4:5(b)", false},
        {"1:2:3(a)", false},
        {"1:2:3() - 4:5:6(b)", false},
        {"1:2:10000(a) - 4:5:6(b)", false},
        {"garbage", false},
        {"", false},
        {"1:2:3(" + longName + ") - 4:5:6(b)", false},
        {"1:2:3(" + fits + ") - 4:5:6(" + fits + ")", true},
    };
    for (const Case& c : cases) {
        LogGap gap;
        EXPECT_EQ(ParseGapLine(c.line.data(), c.line.size(), gap), c.ok) << c.line.substr(0, 40);
    }
}

TEST(GapReportTest, CollectsTheGapsThatReachTheRange) {
    const LSN rangeStart{0x20, 0x10, 1};
    struct Case {
        const char* name;
        std::string text;
        std::string collected;
    } cases[] = {
        {"every gap before the range", "1:2:3(a) - 4:5:6(b)\n7:8:9(b) - 1f:ffff:ffff(c)\n", ""},
        {"one gap reaches the range", "1:2:3(a) - 4:5:6(b)\n7:8:9(b) - 20:10:1(c)\n", "7:8:9(b) - 20:10:1(c)\n"},
        // One odd line no longer hides the others.
        {"an odd line among gaps", "odd line\n7:8:9(b) - 21:0:0(c)\n22:0:0(c) - 23:0:0(d)\n",
         "7:8:9(b) - 21:0:0(c)\n22:0:0(c) - 23:0:0(d)\n"},
        {"a last piece without a line feed", "7:8:9(b) - 21:0:0(c)", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CollectGapLines(c.text, rangeStart), c.collected) << c.name;
}

}  // namespace
