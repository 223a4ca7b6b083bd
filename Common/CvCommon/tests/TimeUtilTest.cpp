/*
 * Checks conversions among calendar dates, Julian day numbers, one-second ticks, time texts and
 * SQL timestamps, and also time comparison, millisecond arithmetic, local/UTC shifts and the
 * high-resolution counter. A tick value is the Julian day number times 86400 plus the second of
 * the day, so the tick and time zone tests build on the date conversions checked first. Several
 * tests fill an output record with a byte pattern before the call, which tells a field that was
 * skipped from one that was set to zero. Tests that depend on local time hold an InTimeZone while
 * they run, because the zone is state of the whole process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "TimeUtil.h"

namespace {

// Arguments are cut to 16 bits and not checked, so tests can build impossible dates. The day of
// week stays 0, whatever the date.
SYSTEMTIME Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    t.wMilliseconds = static_cast<WORD>(ms);
    return t;
}

// The result is copied into the string before the local buffer goes out of scope.
std::string Text(const SYSTEMTIME& t) {
    char buffer[kSysTimeTextSize];
    return SysTimeToTCHAR(buffer, t);
}

// Julian day number through the standard library's calendar.
int ChronoJulian(int y, int m, int d) {
    using namespace std::chrono;
    // The date must exist: the calendar types accept an invalid day without an error and would
    // give a meaningless count.
    sys_days days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}};
    // sys_days counts from 1970-01-01, whose Julian day number is 2440588. For 2000-01-01 the
    // count is 10957, which gives 2451545.
    return static_cast<int>(days.time_since_epoch().count()) + 2440588;
}

TEST(TimeUtilTest, JulianDaysOfKnownDates) {
    struct Case {
        int y, m, d, jdn;
    } cases[] = {
        {2000, 1, 1, 2451545},  // the tick scale's reference day
        {1970, 1, 1, 2440588},
        {2004, 2, 29, 2453065},
        {1900, 3, 1, 2415080},
        {1900, 2, 28, 2415079},  // 1900 has no 29 February
        {1600, 3, 1, 2305508},
    };
    for (const Case& c : cases) {
        // The same row is checked in both directions, so an error that cancels out in a round trip
        // still shows against the fixed number.
        EXPECT_EQ(date_to_julian(c.y, c.m, c.d), c.jdn) << c.y << "-" << c.m << "-" << c.d;
        int y = 0, m = 0, d = 0;
        julian_to_date(c.jdn, y, m, d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

TEST(TimeUtilTest, JulianDaysAgreeWithTheCalendarEveryDay) {
    using namespace std::chrono;
    // The end date is excluded. The range includes 1800, 1900, 2100, 2200 and 2300, which are not
    // leap years, and 2000, which is.
    for (sys_days day = sys_days{1752y / 1 / 1}; day < sys_days{2400y / 1 / 1}; day += days{1}) {
        year_month_day ymd{day};
        int y = static_cast<int>(ymd.year()), m = static_cast<int>(static_cast<unsigned>(ymd.month())),
            d = static_cast<int>(static_cast<unsigned>(ymd.day()));
        int jdn = date_to_julian(y, m, d);
        // An assertion rather than an expectation, so a systematic error stops at the first wrong
        // day instead of printing one failure per day.
        ASSERT_EQ(jdn, ChronoJulian(y, m, d)) << y << "-" << m << "-" << d;
        int ry = 0, rm = 0, rd = 0;
        julian_to_date(jdn, ry, rm, rd);
        ASSERT_TRUE(ry == y && rm == m && rd == d) << y << "-" << m << "-" << d;
    }
}

TEST(TimeUtilTest, TicksDropMillisecondsAndRoundTrip) {
    // 2451545 days * 86400 = 211813488000. The 999 ms are dropped, not rounded up to the next
    // second.
    EXPECT_EQ(SYSTEMTIMEToTicks(Make(2000, 1, 1, 0, 0, 0, 999)), 211813488000);
    EXPECT_EQ(SYSTEMTIMEToTicks(Make(2000, 1, 1, 0, 0, 1, 0)), 211813488001);

    SYSTEMTIME zero;
    // The pattern makes an untouched WORD read 0xABAB, which the day-of-week check below relies
    // on.
    std::memset(&zero, 0xAB, sizeof zero);
    TicksToSYSTEMTIME(0, zero);
    EXPECT_EQ(Text(zero), "0000-00-00 00:00:00.000");
    EXPECT_EQ(zero.wDayOfWeek, 0xABAB) << "the day of week is not written";

    // Whole seconds only, because ticks cannot bring milliseconds back.
    const SYSTEMTIME times[] = {Make(2003, 5, 1, 10, 20, 30), Make(2004, 2, 29, 23, 59, 59), Make(1900, 3, 1),
                                Make(9999, 12, 31, 23, 59, 59), Make(1753, 1, 1)};
    for (const SYSTEMTIME& t : times) {
        SYSTEMTIME back{};
        TicksToSYSTEMTIME(SYSTEMTIMEToTicks(t), back);
        EXPECT_EQ(CompareTime(&back, &t), 0) << Text(t) << " came back as " << Text(back);
    }
}

TEST(TimeUtilTest, MillisecondArithmeticCarriesIntoTheDate) {
    struct Case {
        const char* what;
        SYSTEMTIME start;
        // The largest DWORD, 4294967295 ms, is 49 days 17:02:47.295, so 1 January becomes 19
        // February.
        DWORD ms;
        SYSTEMTIME end;
    } cases[] = {
        {"year boundary", Make(2003, 12, 31, 23, 59, 59, 999), 1, Make(2004, 1, 1, 0, 0, 0, 0)},
        {"leap day", Make(2004, 2, 28, 23, 59, 59, 500), 1000, Make(2004, 2, 29, 0, 0, 0, 500)},
        {"no leap day in 1900", Make(1900, 2, 28, 12, 0, 0, 0), 86400000, Make(1900, 3, 1, 12, 0, 0, 0)},
        {"within a second", Make(2003, 5, 1, 10, 20, 30, 250), 500, Make(2003, 5, 1, 10, 20, 30, 750)},
        {"nothing", Make(2003, 5, 1, 10, 20, 30, 250), 0, Make(2003, 5, 1, 10, 20, 30, 250)},
        {"largest count", Make(2003, 1, 1), 4294967295u, Make(2003, 2, 19, 17, 2, 47, 295)},
    };
    for (const Case& c : cases) {
        SYSTEMTIME t = c.start;
        EXPECT_EQ(AddTimeMS(t, c.ms), 1);
        EXPECT_EQ(CompareTime(&t, &c.end), 0) << c.what << ": " << Text(t);
        // Starts from the sum just computed, so the subtraction has to borrow back across the same
        // day, month or year boundary.
        EXPECT_EQ(SubtractTimeMS(t, c.ms), 1);
        EXPECT_EQ(CompareTime(&t, &c.start), 0) << c.what << " (back): " << Text(t);
    }
}

TEST(TimeUtilTest, CompareTimeOrdersFieldByField) {
    SYSTEMTIME a = Make(2003, 5, 1, 10, 20, 30, 250);
    SYSTEMTIME b = a;
    b.wDayOfWeek = 4;
    EXPECT_EQ(CompareTime(&a, &b), 0) << "the day of week is ignored";

    // Listed from most to least significant; the loop below depends on this order. The day of week
    // is left out because the comparison ignores it.
    WORD SYSTEMTIME::*fields[] = {&SYSTEMTIME::wYear,   &SYSTEMTIME::wMonth,  &SYSTEMTIME::wDay,
                                  &SYSTEMTIME::wHour,   &SYSTEMTIME::wMinute, &SYSTEMTIME::wSecond,
                                  &SYSTEMTIME::wMilliseconds};
    for (size_t i = 0; i < std::size(fields); ++i) {
        SYSTEMTIME later = a;
        // For the month this gives 2003-06-00 00:00:00.000, which must still sort after 2003-05-01
        // 10:20:30.250 although the fields behind it are smaller.
        later.*fields[i] = static_cast<WORD>(later.*fields[i] + 1);
        // A later field outweighs every field after it.
        for (size_t j = i + 1; j < std::size(fields); ++j) later.*fields[j] = 0;
        EXPECT_EQ(CompareTime(&a, &later), -1) << "field " << i;
        EXPECT_EQ(CompareTime(&later, &a), 1) << "field " << i;
    }
    SYSTEMTIME high = a;
    // Read as a signed 16-bit number this would be -1 and sort before 2003.
    high.wYear = 0xFFFF;
    EXPECT_EQ(CompareTime(&high, &a), 1) << "fields compare unsigned";

    TIMESTAMP_STRUCT x{}, y{};
    // Read as unsigned this would be 65535 and sort after year 1.
    x.year = -1;
    y.year = 1;
    EXPECT_EQ(CompareTime(&x, &y), -1) << "years compare signed";
    // Makes the years equal again, so that the fractions decide.
    x = y;
    // As a signed 32-bit value this would be negative and sort before 1.
    x.fraction = 0x80000000u;
    y.fraction = 1;
    EXPECT_EQ(CompareTime(&x, &y), 1) << "fractions compare unsigned";
    y = x;
    EXPECT_EQ(CompareTime(&x, &y), 0);
}

struct ParseCase {
    const char* what;
    const char* text;
    bool ok;
    // Read only when ok is true; rows that must be refused leave it empty.
    SYSTEMTIME expected;
};

// A date needs two dashes and a time two colons, while the milliseconds may be missing. Numbers
// are cut to 16 bits: 99999 - 65536 = 34463, and -1 becomes 0xFFFF. A number too large to read
// also ends as 0xFFFF, since the low 16 bits of a signed maximum are all ones. In "2003--1-01" the
// month is the empty text between the dashes, and the day is read from "1-01". The longest
// accepted text has 31 characters; 32 are refused.
const ParseCase kParseCases[] = {
    {"date only", "2003-05-01", true, Make(2003, 5, 1)},
    {"no seconds", "2003-05-01 10:20", false, {}},
    {"no minutes", "2003-05-01 10", false, {}},
    {"no milliseconds", "2003-05-01 10:20:30", true, Make(2003, 5, 1, 10, 20, 30, 0)},
    {"full form", "2003-05-01 10:20:30.250", true, Make(2003, 5, 1, 10, 20, 30, 250)},
    {"slashes", "2003/05/01", false, {}},
    {"one dash", "2003-05", false, {}},
    {"no dash", "20030501", false, {}},
    {"empty", "", false, {}},
    {"null", nullptr, false, {}},
    {"only separators", "-- ::.", true, Make(0, 0, 0)},
    {"letters read as 0", "abcd-ef-gh ij:kl:mn.op", true, Make(0, 0, 0)},
    {"no range check", "2003-13-45 25:61:61.9999", true, Make(2003, 13, 45, 25, 61, 61, 9999)},
    {"cut to 16 bits", "99999-1-1", true, Make(34463, 1, 1)},
    {"empty month", "2003--1-01", true, Make(2003, 0, 1)},
    {"negative day", "2003-05--1", true, Make(2003, 5, 0xFFFF)},
    {"tab is no blank", "2003-05-01\t10:20:30", true, Make(2003, 5, 1)},
    {"huge number saturates", "2003-05-99999999999999999999", true, Make(2003, 5, 0xFFFF)},
    {"longest text", "2003-05-01 10:20:30.25000000000", true, Make(2003, 5, 1, 10, 20, 30, 0xFFFF)},
    {"too long", "2003-05-01 10:20:30.250000000000", false, {}},
    {"trailing text", "2003-05-01 10:20:30.250 x", true, Make(2003, 5, 1, 10, 20, 30, 250)},
};

TEST(TimeUtilTest, ParsesTimeTexts) {
    for (const ParseCase& c : kParseCases) {
        SYSTEMTIME t;
        // Serves both outcomes: after a success the day of week must have become 0, after a
        // failure the pattern must still be there.
        std::memset(&t, 0x5A, sizeof t);
        SYSTEMTIME before = t;
        int ok = StringToSYSTEMTIME(t, c.text);
        EXPECT_EQ(ok, c.ok ? 1 : 0) << c.what;
        if (c.ok) {
            EXPECT_EQ(CompareTime(&t, &c.expected), 0) << c.what << ": " << Text(t);
            EXPECT_EQ(t.wDayOfWeek, 0) << c.what << ": the whole record is cleared";
        } else {
            // A byte comparison also covers the day of week, which CompareTime would miss. It is
            // exact because SYSTEMTIME is eight WORDs without padding.
            EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << c.what << ": untouched on failure";
        }
    }
}

TEST(TimeUtilTest, SqlTimesCarryWholeMilliseconds) {
    TIMESTAMP_STRUCT ts{};
    StringToSQLTime("2003-05-01 10:20:30.250", &ts);
    EXPECT_EQ(ts.year, 2003);
    EXPECT_EQ(ts.month, 5);
    EXPECT_EQ(ts.day, 1);
    EXPECT_EQ(ts.hour, 10);
    EXPECT_EQ(ts.minute, 20);
    EXPECT_EQ(ts.second, 30);
    // The fraction counts nanoseconds: 250 ms * 1000000.
    EXPECT_EQ(ts.fraction, 250000000u);

    std::memset(&ts, 0x5A, sizeof ts);
    StringToSQLTime("2003/05/01", &ts);
    TIMESTAMP_STRUCT zero{};
    EXPECT_EQ(CompareTime(&ts, &zero), 0) << "a text that does not parse gives zeros";

    TIMESTAMP_STRUCT in{};
    in.year = 2003;
    in.month = 12;
    in.day = 31;
    in.hour = 23;
    in.minute = 59;
    in.second = 59;
    // One nanosecond short of a full second. Rounding instead of cutting would carry all the way
    // into 2004.
    in.fraction = 999999999u;
    SYSTEMTIME t;
    std::memset(&t, 0x5A, sizeof t);
    SqlToSysTime(&t, &in);
    EXPECT_EQ(Text(t), "2003-12-31 23:59:59.999");
    EXPECT_EQ(t.wDayOfWeek, 0x5A5A) << "the day of week is not written";

    TIMESTAMP_STRUCT out{};
    SysToSqlTime(&out, &t);
    // The way back starts from 999 ms, so the 999999 ns below a millisecond are gone.
    EXPECT_EQ(out.fraction, 999000000u);
    EXPECT_EQ(out.year, 2003);
}

TEST(TimeUtilTest, TextFormsFitTheirBuffers) {
    struct Case {
        SYSTEMTIME t;
        const char* text;
        const char* noYear;
    } cases[] = {
        {Make(2003, 5, 1, 10, 20, 30, 250), "2003-05-01 10:20:30.250", "01 10:20:30.250"},
        {Make(1, 2, 3, 4, 5, 6, 7), "0001-02-03 04:05:06.007", "03 04:05:06.007"},
        {Make(0, 0, 0), "0000-00-00 00:00:00.000", "00 00:00:00.000"},
        // Damaged values are written as they are, cut to the buffer.
        {Make(65535, 65535, 65535, 65535, 65535, 65535, 65535), "65535-65535-65535 65535:", "65535 65535:655"},
    };
    for (const Case& c : cases) {
        // A heap block of exactly the declared size lets a memory checker notice a write one byte
        // past the end.
        auto text = std::make_unique<char[]>(kSysTimeTextSize);
        // The regular texts have exactly 23 characters. The damaged one is listed with 24, so its
        // last colon is cut off here.
        EXPECT_STREQ(SysTimeToTCHAR(text.get(), c.t), std::string(c.text).substr(0, 23).c_str());
        auto noYear = std::make_unique<char[]>(kSysTimeNoYearTextSize);
        EXPECT_STREQ(SysTimeToTCHARNoYear(noYear.get(), c.t), c.noYear);
    }
    SYSTEMTIME t = Make(2003, 5, 1, 10, 20, 30, 250), back{};
    ASSERT_EQ(StringToSYSTEMTIME(back, Text(t).c_str()), 1);
    EXPECT_EQ(CompareTime(&t, &back), 0);
}

// Runs a test in a time zone with daylight saving, then puts the process's
// zone back.
class InTimeZone {
public:
    explicit InTimeZone(const char* zone) {
        // TZ has to be set before tzset(), which reads it.
        m_env.emplace("TZ", zone);
        tzset();
    }
    ~InTimeZone() {
        // Ended by hand so that tzset() sees the restored TZ. Left to the member's own
        // destruction, it would happen after this body, and the process would keep the test's
        // zone.
        m_env.reset();
        tzset();
    }

private:
    // Optional so that the destructor can end it before its last step.
    std::optional<ScopedEnv> m_env;
};

int64_t UtcTicksOf(int y, int mo, int d, int h, int mi, int s) {
    struct tm parts{};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = s;
    // timegm() reads the parts as UTC whatever TZ says, which keeps the expected values
    // independent of the zone under test. The added days move the 1970 epoch onto the tick scale;
    // the product, 210866803200, needs 64 bits.
    return static_cast<int64_t>(timegm(&parts)) + int64_t{2440588} * 86400;
}

TEST(TimeUtilTest, IntervalsAcrossDaylightSavingUseUtc) {
    InTimeZone zone("America/New_York");
    struct Case {
        const char* what;
        SYSTEMTIME local;
        // Standard time is UTC-5 and daylight time UTC-4, so noon is 17:00 UTC in winter and 16:00
        // in summer. The skipped 02:30 takes the 5 hours, giving 07:30, and the repeated 01:30
        // takes the 4, giving 05:30.
        int64_t utc;
    } cases[] = {
        {"winter", Make(2021, 1, 15, 12, 0, 0), UtcTicksOf(2021, 1, 15, 17, 0, 0)},
        {"summer", Make(2021, 7, 15, 12, 0, 0), UtcTicksOf(2021, 7, 15, 16, 0, 0)},
        {"last second before spring forward", Make(2021, 3, 14, 1, 59, 59), UtcTicksOf(2021, 3, 14, 6, 59, 59)},
        {"first second after", Make(2021, 3, 14, 3, 0, 0), UtcTicksOf(2021, 3, 14, 7, 0, 0)},
        {"skipped hour read as standard time", Make(2021, 3, 14, 2, 30, 0), UtcTicksOf(2021, 3, 14, 7, 30, 0)},
        {"before fall back", Make(2021, 11, 7, 0, 59, 59), UtcTicksOf(2021, 11, 7, 4, 59, 59)},
        {"repeated hour read as daylight time", Make(2021, 11, 7, 1, 30, 0), UtcTicksOf(2021, 11, 7, 5, 30, 0)},
        {"after fall back", Make(2021, 11, 7, 2, 0, 0), UtcTicksOf(2021, 11, 7, 7, 0, 0)},
    };
    for (const Case& c : cases) {
        int64_t local = SYSTEMTIMEToTicks(c.local);
        EXPECT_EQ(LocalTicksToUtcTicks(local), c.utc) << c.what;
    }

    // One real second passes between 01:59:59 and 03:00:00 on the spring
    // day; the local tick counts are 3601 apart.
    int64_t before = SYSTEMTIMEToTicks(Make(2021, 3, 14, 1, 59, 59));
    int64_t after = SYSTEMTIMEToTicks(Make(2021, 3, 14, 3, 0, 0));
    EXPECT_EQ(after - before, 3601);
    EXPECT_EQ(LocalTicksToUtcTicks(after) - LocalTicksToUtcTicks(before), 1);
    // Two real hours pass between 00:59:59 and 02:00:00 on the autumn day.
    before = SYSTEMTIMEToTicks(Make(2021, 11, 7, 0, 59, 59));
    after = SYSTEMTIMEToTicks(Make(2021, 11, 7, 2, 0, 0));
    // The local counts are only 3601 apart; the repeated hour adds the other 3600.
    EXPECT_EQ(LocalTicksToUtcTicks(after) - LocalTicksToUtcTicks(before), 7201);

    // A schedule every 30 minutes from local midnight, stepped in UTC and
    // shown in local time, skips the missing hour and repeats the doubled
    // one instead of stretching or squeezing an interval.
    const char* spring[] = {"2021-03-14 00:00:00.000", "2021-03-14 00:30:00.000", "2021-03-14 01:00:00.000",
                            "2021-03-14 01:30:00.000", "2021-03-14 03:00:00.000", "2021-03-14 03:30:00.000"};
    int64_t utc = LocalTicksToUtcTicks(SYSTEMTIMEToTicks(Make(2021, 3, 14)));
    for (const char* expected : spring) {
        SYSTEMTIME shown{};
        TicksToSYSTEMTIME(UtcTicksToLocalTicks(utc), shown);
        EXPECT_EQ(Text(shown), expected);
        // After 01:30 (06:30 UTC) comes 07:00 UTC, which is already 03:00 daylight time.
        utc += 1800;
    }
    const char* autumn[] = {"2021-11-07 00:30:00.000", "2021-11-07 01:00:00.000", "2021-11-07 01:30:00.000",
                            "2021-11-07 01:00:00.000", "2021-11-07 01:30:00.000", "2021-11-07 02:00:00.000"};
    // 00:30 daylight time is 04:30 UTC. The list shows 01:00 twice, for 05:00 and 06:00 UTC, so
    // only the UTC count tells the two apart.
    utc = LocalTicksToUtcTicks(SYSTEMTIMEToTicks(Make(2021, 11, 7, 0, 30, 0)));
    for (const char* expected : autumn) {
        SYSTEMTIME shown{};
        TicksToSYSTEMTIME(UtcTicksToLocalTicks(utc), shown);
        EXPECT_EQ(Text(shown), expected);
        utc += 1800;
    }
}

TEST(TimeUtilTest, CurrentTicksAreLocalAndUtcTicksAreNot) {
    InTimeZone zone("America/New_York");
    int64_t local = GetCurrentTicks();
    int64_t utc = GetCurrentUtcTicks();
    time_t now = time(nullptr);
    struct tm parts;
    localtime_r(&now, &parts);
    // tm_gmtoff is in seconds east of UTC, -18000 or -14400 here depending on the season. The
    // tolerance of 2 allows for the clock moving on between the separate readings.
    EXPECT_NEAR(static_cast<double>(local - utc), static_cast<double>(parts.tm_gmtoff), 2.0);
    EXPECT_NEAR(static_cast<double>(UtcTicksToLocalTicks(utc)), static_cast<double>(local), 2.0);
    SYSTEMTIME system;
    GetSystemTime(&system);
    // GetSystemTime reports UTC, so it must match the UTC ticks and not the local ones.
    EXPECT_NEAR(static_cast<double>(SYSTEMTIMEToTicks(system)), static_cast<double>(utc), 2.0);
}

TEST(TimeUtilTest, HighResCounterIsMonotonic) {
    EXPECT_EQ(GetHighResFrequency(), 1000000000);
    int64_t first = GetCurrentHighResCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t second = GetCurrentHighResCounter();
    EXPECT_GT(first, 0);
    // A fiftieth of a second is the 20 ms slept. Only a lower bound is checked, since a sleep may
    // last longer than asked.
    EXPECT_GE(second - first, GetHighResFrequency() / 50);
}

}  // namespace
