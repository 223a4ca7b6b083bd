// The schedule arithmetic: trigger times are the start plus whole multiples
// of the frequency; no schedule gives 0 and says so.
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "Schedule.h"
#include "TimeUtil.h"

using namespace CvAudit;

namespace {

SYSTEMTIME At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}

int64_t Ticks(const SYSTEMTIME& t) { return SYSTEMTIMEToTicks(t); }

}  // namespace

TEST(ScheduleTest, NextTriggerTable) {
    struct Case {
        const char* name;
        SYSTEMTIME start;
        DWORD frequency;
        SYSTEMTIME now;
        int64_t expected;  // 0: no trigger
    } cases[] = {
        {"an hour after the start", At(2005, 1, 1, 0, 0, 0), 60, At(2005, 1, 1, 1, 0, 0),
         Ticks(At(2005, 1, 1, 2, 0, 0))},
        {"before the start", At(2005, 1, 1, 0, 0, 0), 60, At(2004, 12, 31, 23, 0, 0), Ticks(At(2005, 1, 1, 0, 0, 0))},
        {"exactly at the start", At(2005, 1, 1, 0, 0, 0), 60, At(2005, 1, 1, 0, 0, 0), Ticks(At(2005, 1, 1, 0, 0, 0))},
        {"a second after the start", At(2005, 1, 1, 0, 0, 0), 60, At(2005, 1, 1, 0, 0, 1),
         Ticks(At(2005, 1, 1, 1, 0, 0))},
        {"between two triggers", At(2005, 1, 1, 0, 0, 0), 15, At(2005, 1, 1, 0, 44, 59),
         Ticks(At(2005, 1, 1, 0, 45, 0))},
        {"across a year end", At(2004, 12, 31, 23, 30, 0), 60, At(2005, 1, 1, 0, 31, 0),
         Ticks(At(2005, 1, 1, 1, 30, 0))},
        {"a daily schedule years later", At(2005, 1, 1, 3, 0, 0), 1440, At(2026, 6, 15, 12, 0, 0),
         Ticks(At(2026, 6, 16, 3, 0, 0))},
        {"milliseconds of the start are dropped", At(2005, 1, 1, 0, 0, 0, 999), 60, At(2004, 12, 31, 0, 0, 0),
         Ticks(At(2005, 1, 1, 0, 0, 0))},
        {"year 1899", At(1899, 12, 31, 0, 0, 0), 60, At(2005, 1, 1, 0, 0, 0), 0},
        {"year 1900 has a schedule", At(1900, 1, 1, 0, 0, 0), 1440, At(1900, 1, 2, 12, 0, 0),
         Ticks(At(1900, 1, 3, 0, 0, 0))},
        {"frequency 0", At(2005, 1, 1, 0, 0, 0), 0, At(2005, 1, 1, 1, 0, 0), 0},
    };
    for (const Case& c : cases) {
        int64_t next = GetNextTriggerTime(c.start, c.frequency, Ticks(c.now));
        EXPECT_EQ(c.expected, next) << c.name;
        if (c.expected != 0) {
            EXPECT_GE(next, Ticks(c.now)) << c.name;
        }
    }
}

TEST(ScheduleTest, TriggerIsDueWhenNotLaterThanNow) {
    SYSTEMTIME now = At(2005, 1, 1, 1, 0, 0);
    EXPECT_EQ(1, CheckTrigger(now, Ticks(now)));
    EXPECT_EQ(1, CheckTrigger(now, Ticks(now) - 1));
    EXPECT_EQ(0, CheckTrigger(now, Ticks(now) + 1));
}

TEST(ScheduleTest, NoScheduleSaysSo) {
    for (auto [start, frequency] : {std::pair{At(1899, 6, 1, 0, 0, 0), DWORD{60}}, std::pair{At(2005, 1, 1, 0, 0, 0), DWORD{0}}}) {
        AgentTesting::LogCapture log(LogDebugInfo);
        EXPECT_EQ(0, ScheduleTrigger(start, frequency));
        EXPECT_NE(std::string::npos, log.Text().find("Not collection for server due to schedule\n")) << log.Text();
    }
    AgentTesting::LogCapture log(LogDebugInfo);
    EXPECT_NE(0, ScheduleTrigger(At(2005, 1, 1, 0, 0, 0), 60));
    EXPECT_EQ(std::string::npos, log.Text().find("Not collection")) << log.Text();
}
