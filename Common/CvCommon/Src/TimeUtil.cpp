/*
 * Converts times between text, SYSTEMTIME, TIMESTAMP_STRUCT and tick counts, with SYSTEMTIME as
 * the hub: text bound for SQL is parsed into one first, and millisecond arithmetic turns one into
 * ticks and back. The date part of a tick count is made by date_to_julian and undone by
 * julian_to_date. Conversions between local and UTC ticks ask the C library for the zone's offset
 * at an instant. The functions keep no state of their own.
 */
#include "TimeUtil.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Logger.h"
#include "Win32Error.h"

namespace {

// Tick count of 1970-01-01 00:00:00, the start of the C library's clock.
constexpr int64_t kUnixEpochTicks = int64_t{2440588} * 86400;

template <typename T>
int Order(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// atoi with saturation instead of overflow: leading blanks, a sign, digits.
int ParseInt(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    long long value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        // Once value passes INT_MAX it stops growing while the remaining digits are still
        // consumed, so it stays below 10 x 2^31 and long long cannot overflow. "-2147483648" still
        // gives exactly INT_MIN.
        if (value < static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*s - '0');
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

// The local time zone's offset from UTC, in seconds, at a UTC tick count.
int64_t LocalOffsetAt(int64_t utcTicks) {
    time_t t = static_cast<time_t>(utcTicks - kUnixEpochTicks);
    struct tm parts;
    // A time the C library cannot express counts as offset 0, that is, as UTC.
    if (!localtime_r(&t, &parts)) return 0;
    return parts.tm_gmtoff;
}

}  // namespace

int CompareTime(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    if (int r = Order(a->wYear, b->wYear)) return r;
    if (int r = Order(a->wMonth, b->wMonth)) return r;
    if (int r = Order(a->wDay, b->wDay)) return r;
    if (int r = Order(a->wHour, b->wHour)) return r;
    if (int r = Order(a->wMinute, b->wMinute)) return r;
    if (int r = Order(a->wSecond, b->wSecond)) return r;
    return Order(a->wMilliseconds, b->wMilliseconds);
}

int CompareTime(const TIMESTAMP_STRUCT* a, const TIMESTAMP_STRUCT* b) {
    if (int r = Order<int16_t>(a->year, b->year)) return r;
    if (int r = Order<uint16_t>(a->month, b->month)) return r;
    if (int r = Order<uint16_t>(a->day, b->day)) return r;
    if (int r = Order<uint16_t>(a->hour, b->hour)) return r;
    if (int r = Order<uint16_t>(a->minute, b->minute)) return r;
    if (int r = Order<uint16_t>(a->second, b->second)) return r;
    return Order<uint32_t>(a->fraction, b->fraction);
}

int StringToSYSTEMTIME(SYSTEMTIME& time, const char* text) {
    if (!text || !*text) return 0;
    // The system's texts are the 23-character form or shorter; anything
    // past 31 characters is not one of them.
    char work[32];
    size_t length = strnlen(text, sizeof work);
    if (length >= sizeof work) return 0;
    std::memcpy(work, text, length + 1);

    // The separators are ASCII, which no multibyte character of the ANSI
    // code page contains, so a byte search is multibyte-safe.
    char* year = work;
    char* month = std::strchr(year, '-');
    if (!month) return 0;
    *month++ = '\0';
    char* day = std::strchr(month, '-');
    if (!day) return 0;
    *day++ = '\0';

    char zeros[] = "00";
    char zeroMs[] = "000";
    char* hour = zeros;
    char* minute = zeros;
    char* second = zeros;
    char* millis = zeroMs;
    char* blank = std::strchr(day, ' ');
    // Without a blank the date stands alone and the time stays zero; with one, both colons are
    // required and only the milliseconds are optional.
    if (blank) {
        *blank = '\0';
        hour = blank + 1;
        minute = std::strchr(hour, ':');
        if (!minute) return 0;
        *minute++ = '\0';
        second = std::strchr(minute, ':');
        if (!second) return 0;
        *second++ = '\0';
        char* dot = std::strchr(second, '.');
        if (dot) {
            *dot = '\0';
            millis = dot + 1;
        }
    }

    // Written only after the last failing return, which is what leaves the caller's value intact
    // on a bad text. This also clears wDayOfWeek.
    time = SYSTEMTIME{};
    time.wYear = static_cast<WORD>(ParseInt(year));
    time.wMonth = static_cast<WORD>(ParseInt(month));
    time.wDay = static_cast<WORD>(ParseInt(day));
    time.wHour = static_cast<WORD>(ParseInt(hour));
    time.wMinute = static_cast<WORD>(ParseInt(minute));
    time.wSecond = static_cast<WORD>(ParseInt(second));
    // The digits are a count of milliseconds, not a decimal fraction: ".5" gives 5, not 500.
    time.wMilliseconds = static_cast<WORD>(ParseInt(millis));
    return 1;
}

void StringToSQLTime(const char* text, TIMESTAMP_STRUCT* sqlTime) {
    SYSTEMTIME time{};
    if (!StringToSYSTEMTIME(time, text)) {
        *sqlTime = TIMESTAMP_STRUCT{};
        return;
    }
    SysToSqlTime(sqlTime, &time);
}

void SysToSqlTime(TIMESTAMP_STRUCT* sqlTime, const SYSTEMTIME* time) {
    sqlTime->year = static_cast<int16_t>(time->wYear);
    sqlTime->month = time->wMonth;
    sqlTime->day = time->wDay;
    sqlTime->hour = time->wHour;
    sqlTime->minute = time->wMinute;
    sqlTime->second = time->wSecond;
    sqlTime->fraction = static_cast<uint32_t>(time->wMilliseconds) * 1000000u;
}

void SqlToSysTime(SYSTEMTIME* time, const TIMESTAMP_STRUCT* sqlTime) {
    time->wYear = static_cast<WORD>(sqlTime->year);
    time->wMonth = sqlTime->month;
    time->wDay = sqlTime->day;
    time->wHour = sqlTime->hour;
    time->wMinute = sqlTime->minute;
    time->wSecond = sqlTime->second;
    // Digits below a millisecond are cut, not rounded: 1,999,999 gives 1.
    time->wMilliseconds = static_cast<WORD>(sqlTime->fraction / 1000000u);
}

namespace {
// Formats into room for any 16-bit field values, then copies what fits the
// caller's buffer.
__attribute__((format(printf, 3, 4))) char* FormatCut(char* buffer, size_t size, const char* format, ...) {
    char text[80];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    // Size must be at least 1, as one byte is kept for the NUL. With year 12024 the long form has
    // 24 characters, so its 24-byte buffer gets 23 and loses the last millisecond digit.
    if (length >= size) length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return buffer;
}
}  // namespace

char* SysTimeToTCHAR(char* buffer, const SYSTEMTIME& time) {
    return FormatCut(buffer, kSysTimeTextSize, "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.wYear, time.wMonth,
                     time.wDay, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
}

char* SysTimeToTCHARNoYear(char* buffer, const SYSTEMTIME& time) {
    return FormatCut(buffer, kSysTimeNoYearTextSize, "%02d %02d:%02d:%02d.%03d", time.wDay, time.wHour, time.wMinute,
                     time.wSecond, time.wMilliseconds);
}

// The arithmetic is that of 32-bit signed integers with truncating division;
// it runs in 64 bits so that no input overflows, and gives the same results
// wherever 32 bits suffice.
int date_to_julian(int year, int month, int day) {
    int64_t y = year;
    int64_t m = month;
    // Years are counted from March, so that the leap day falls at the end: January 1970 becomes
    // month 10 of 1969.
    if (m <= 2) {
        m += 9;
        y -= 1;
    } else {
        m -= 3;
    }
    int64_t c = y / 100;
    int64_t a = y - 100 * c;
    // Adds the days of whole centuries, of years within the century, of months since March, and
    // the day. For 1970-01-01: 693960 + 25202 + 306 + 1 + 1721119 = 2440588, the day number in
    // kUnixEpochTicks.
    return static_cast<int>((146097 * c) / 4 + (1461 * a) / 4 + (153 * m + 2) / 5 + day + 1721119);
}

void julian_to_date(int jdn, int& year, int& month, int& day) {
    // Removes the base of date_to_julian (6884476 = 4 x 1721119), then peels off century, year and
    // month. For 2440588: c = 19, a = 69, d = 307 and m = 10 give day 1, and the step back from
    // March-based years gives January 1970.
    int64_t t = int64_t{4} * jdn - 6884476;
    int64_t c = (t - 1) / 146097;
    int64_t d = (t - 1 - 146097 * c) / 4;
    int64_t a = (4 * d + 3) / 1461;
    d = (4 * d + 7 - 1461 * a) / 4;
    int64_t m = (5 * d - 3) / 153;
    day = static_cast<int>((5 * d + 2 - 153 * m) / 5);
    int64_t y = 100 * c + a;
    if (m >= 10) {
        month = static_cast<int>(m - 9);
        y += 1;
    } else {
        month = static_cast<int>(m + 3);
    }
    year = static_cast<int>(y);
}

int64_t SYSTEMTIMEToTicks(const SYSTEMTIME& time) {
    return static_cast<int64_t>(date_to_julian(time.wYear, time.wMonth, time.wDay)) * 86400 +
           static_cast<int64_t>(time.wHour) * 3600 + static_cast<int64_t>(time.wMinute) * 60 + time.wSecond;
}

void TicksToSYSTEMTIME(const int64_t& ticks, SYSTEMTIME& time) {
    int64_t days = ticks / 86400;
    int64_t rest = ticks % 86400;
    if (days > 0) {
        int year, month, day;
        julian_to_date(static_cast<int>(days), year, month, day);
        time.wYear = static_cast<WORD>(year);
        time.wMonth = static_cast<WORD>(month);
        time.wDay = static_cast<WORD>(day);
    } else {
        time.wYear = 0;
        time.wMonth = 0;
        time.wDay = 0;
    }
    time.wHour = static_cast<WORD>(rest / 3600);
    time.wMinute = static_cast<WORD>((rest % 3600) / 60);
    time.wSecond = static_cast<WORD>(rest % 60);
    time.wMilliseconds = 0;
}

int64_t GetCurrentTicks() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return SYSTEMTIMEToTicks(now);
}

int64_t GetCurrentUtcTicks() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) + kUnixEpochTicks;
}

int64_t LocalTicksToUtcTicks(int64_t localTicks) {
    // The offsets in force half a day either side bound the offsets the
    // wall-clock time can have; zones change offset at most once a day.
    const int64_t window = 14 * 3600;
    // LocalOffsetAt expects UTC ticks but gets local ones here; as no zone is more than 14 hours
    // from UTC, the true instant lies between the two probes.
    int64_t before = LocalOffsetAt(localTicks - window);
    int64_t after = LocalOffsetAt(localTicks + window);
    // An offset fits when it is the one in force at the instant it yields. Take a zone at UTC-5,
    // UTC-4 in daylight time: 01:30 on the night clocks go back at 02:00 fits both, as 05:30 and
    // 06:30 UTC, and 05:30 is returned.
    bool beforeFits = LocalOffsetAt(localTicks - before) == before;
    bool afterFits = LocalOffsetAt(localTicks - after) == after;
    // With no change nearby both offsets are equal and both fit, so this branch also serves the
    // ordinary case.
    if (beforeFits && afterFits) {
        // Both readings exist (the repeated hour): daylight time, the larger
        // offset and the earlier instant.
        return localTicks - (before > after ? before : after);
    }
    if (beforeFits) return localTicks - before;
    // If this fails too, the time was skipped: in the same zone, 02:30 on the night clocks jump
    // from 02:00 to 03:00 becomes 07:30 UTC, which reads back as 03:30.
    if (afterFits) return localTicks - after;
    // The skipped hour: read it in standard time, the smaller offset.
    return localTicks - (before < after ? before : after);
}

int64_t UtcTicksToLocalTicks(int64_t utcTicks) { return utcTicks + LocalOffsetAt(utcTicks); }

int64_t GetCurrentHighResCounter() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        DWORD code = SetLastErrorFromErrno();
        logger.Log(LogError, "QueryPerformanceCounter() failed", code, __FILE__, __LINE__);
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t GetHighResFrequency() { return 1000000000; }

namespace {
void SetFromMilliseconds(SYSTEMTIME& time, int64_t total) {
    int64_t seconds = total / 1000;
    TicksToSYSTEMTIME(seconds, time);
    // Must follow TicksToSYSTEMTIME, which sets the milliseconds to 0.
    time.wMilliseconds = static_cast<WORD>(total % 1000);
}
}  // namespace

int AddTimeMS(SYSTEMTIME& time, DWORD milliseconds) {
    SetFromMilliseconds(time, SYSTEMTIMEToTicks(time) * 1000 + time.wMilliseconds + milliseconds);
    return 1;
}

int SubtractTimeMS(SYSTEMTIME& time, DWORD milliseconds) {
    // The sum is 64-bit, so the unsigned milliseconds cannot wrap it, and a borrow runs into the
    // date: 00:00:00.200 minus 500 is 23:59:59.700 of the day before.
    SetFromMilliseconds(time, SYSTEMTIMEToTicks(time) * 1000 + time.wMilliseconds - milliseconds);
    return 1;
}
