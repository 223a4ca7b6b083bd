// SQL Server datetime values (days since 1900-01-01 and ticks of 1/300 s)
// as SYSTEMTIME.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ByteIo.h"
#include "log/SqlDateTime.h"

namespace {

// The eight bytes of a datetime: ticks, then days.
std::vector<uint8_t> DateTime(uint32_t ticks, int32_t days) {
    std::vector<uint8_t> b(kSqlDateTimeSize);
    ByteIo::PutU32(&b[0], ticks);
    ByteIo::PutU32(&b[4], static_cast<uint32_t>(days));
    return b;
}

TEST(SqlDateTimeTest, ConvertsDaysAndTicks) {
    struct Case {
        uint32_t ticks;
        int32_t days;
        SYSTEMTIME expected;
    };
    const Case cases[] = {
        {0, 0, {1900, 1, 0, 1, 0, 0, 0, 0}},
        {1, 0, {1900, 1, 0, 1, 0, 0, 0, 3}},
        {2, 0, {1900, 1, 0, 1, 0, 0, 0, 7}},
        {300u * 3600u * 13u + 300u * 61u + 150u, 37815, {2003, 7, 0, 15, 13, 1, 1, 500}},
        {300u * 86400u - 1u, 36524, {2000, 1, 0, 1, 23, 59, 59, 997}},
        {0, 36524 + 60, {2000, 3, 0, 1, 0, 0, 0, 0}},
        {0, -1, {1899, 12, 0, 31, 0, 0, 0, 0}},
        {0, -53690, {1753, 1, 0, 1, 0, 0, 0, 0}},
        {0, 2958463, {9999, 12, 0, 31, 0, 0, 0, 0}},
        // Outside the type's range: damaged bytes give no time (and no
        // overflow in the day arithmetic).
        {0, -53691, {}},
        {0, 2958464, {}},
        {0, 2147483647, {}},
        {5, -2147483647 - 1, {}},
        {300u * 86400u, 100, {}},
        {0xFFFFFFFFu, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        SYSTEMTIME got;
        std::memset(&got, 0xFF, sizeof(got));
        DateTimeToSystemTime(DateTime(c.ticks, c.days).data(), &got);
        EXPECT_EQ(0, std::memcmp(&got, &c.expected, sizeof(got)))
            << got.wYear << "-" << got.wMonth << "-" << got.wDay << " " << got.wHour << ":" << got.wMinute << ":"
            << got.wSecond << "." << got.wMilliseconds;
    }
}

// Days of the type's range against the standard library's calendar, each
// after a conversion of another day, so that an answer kept from the day
// before cannot stand in for the day's own: every day of the years around
// 1900 and of the range's two ends, and every 13th day between (a step that
// meets every day of the month and every month in turn).
TEST(SqlDateTimeTest, DaysOfTheRangeHaveTheirCalendarDates) {
    using namespace std::chrono;
    const sys_days first = sys_days{year{1900} / January / 1};
    constexpr int32_t kFirstDay = -53690, kLastDay = 2958463;
    auto next = [](int32_t d) {
        const bool everyDay = d < kFirstDay + 1500 || d > kLastDay - 1500 || (d > -1500 && d < 1500);
        return d + (everyDay ? 1 : 13);
    };
    int wrong = 0;
    for (int32_t days = kFirstDay; days <= kLastDay; days = next(days)) {
        SYSTEMTIME other, got;
        DateTimeToSystemTime(DateTime(0, days == 1 ? 2 : 1).data(), &other);
        DateTimeToSystemTime(DateTime(0, days).data(), &got);
        const year_month_day expected{first + std::chrono::days{days}};
        if (got.wYear != static_cast<int>(expected.year()) ||
            got.wMonth != static_cast<unsigned>(expected.month()) ||
            got.wDay != static_cast<unsigned>(expected.day())) {
            if (++wrong <= 5) ADD_FAILURE() << "day " << days << ": " << got.wYear << "-" << got.wMonth << "-" << got.wDay;
        }
        if (days % 1001 == 0) {
            // The same day twice in a row gives the same date.
            SYSTEMTIME again;
            DateTimeToSystemTime(DateTime(0, days).data(), &again);
            EXPECT_EQ(0, std::memcmp(&again, &got, sizeof(got))) << days;
        }
    }
    EXPECT_EQ(0, wrong);
}

// Ticks of a day: ticks / 300 + 0.0005 seconds, cut to whole milliseconds,
// as the floating form of that rule gives it. Every tick of the day's first
// and last ten minutes, and every 7th tick between (a step that meets each
// tick's remainder by 3, on which the rounding turns, in turn).
TEST(SqlDateTimeTest, TicksOfADayHaveTheirRoundedMilliseconds) {
    constexpr uint32_t kTicksPerDay = 300u * 86400u, kTenMinutes = 300u * 600u;
    int wrong = 0;
    for (uint32_t ticks = 0; ticks < kTicksPerDay;
         ticks += ticks < kTenMinutes || ticks >= kTicksPerDay - kTenMinutes ? 1 : 7) {
        const uint64_t ms = static_cast<uint64_t>((ticks / 300.0 + 0.0005) * 1000.0);
        SYSTEMTIME got;
        DateTimeToSystemTime(DateTime(ticks, 1).data(), &got);
        const uint64_t gotMs = ((got.wHour * 60u + got.wMinute) * 60u + got.wSecond) * 1000u + got.wMilliseconds;
        if (gotMs != ms && ++wrong <= 5) ADD_FAILURE() << "tick " << ticks << ": " << gotMs << " for " << ms;
    }
    EXPECT_EQ(0, wrong);
}

}  // namespace
