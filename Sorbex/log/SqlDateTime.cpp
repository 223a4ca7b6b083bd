#include "log/SqlDateTime.h"

#include <atomic>
#include <cstring>

#include "ByteIo.h"
#include "TimeUtil.h"

namespace {

// The calendar date of the last day converted, for the next: a log's timed
// records mostly fall on one day. Packed in one word so that threads that
// convert at once each read a whole entry: the day (offset to be positive)
// in the high bits, then the year, the month and the day of the month.
std::atomic<uint64_t> g_lastDate{0};
constexpr int64_t kDayBias = 1 << 22;

void DaysToDate(int32_t days, int* year, int* month, int* day) {
    const uint64_t known = g_lastDate.load(std::memory_order_relaxed);
    const uint64_t biased = static_cast<uint64_t>(days + kDayBias);
    if ((known >> 24) == biased) {
        *year = static_cast<int>((known >> 9) & 0x7FFF);
        *month = static_cast<int>((known >> 5) & 0xF);
        *day = static_cast<int>(known & 0x1F);
        return;
    }
    static const int kFirstJulianDay = date_to_julian(1900, 1, 1);
    julian_to_date(kFirstJulianDay + days, *year, *month, *day);
    g_lastDate.store((biased << 24) | (static_cast<uint64_t>(*year) << 9) | (static_cast<uint64_t>(*month) << 5) |
                         static_cast<uint64_t>(*day),
                     std::memory_order_relaxed);
}

}  // namespace

void DateTimeToSystemTime(const uint8_t dateTime[kSqlDateTimeSize], SYSTEMTIME* time) {
    std::memset(time, 0, sizeof(*time));
    const uint32_t ticks = ByteIo::GetU32(dateTime);
    const int32_t days = static_cast<int32_t>(ByteIo::GetU32(dateTime + 4));
    // Outside the datetime range (1753-01-01 to 9999-12-31, a day of
    // 25,920,000 ticks) the bytes are damaged: no time.
    constexpr int32_t kFirstDay = -53690, kLastDay = 2958463;
    constexpr uint32_t kTicksPerDay = 300u * 86400u;
    if (days < kFirstDay || days > kLastDay || ticks >= kTicksPerDay) return;
    int year = 1900, month = 1, day = 1;
    if (ticks != 0 || days != 0) DaysToDate(days, &year, &month, &day);
    time->wYear = static_cast<WORD>(year);
    time->wMonth = static_cast<WORD>(month);
    time->wDay = static_cast<WORD>(day);
    // Whole milliseconds of the day, rounded as the server shows them:
    // ticks / 300 + 0.0005 seconds, cut. In integers, ticks * 10 / 3 + 0.5
    // milliseconds cut; the exact sum lies at least a sixth from a whole
    // number, so the floating form gives the same for every tick of a day.
    const uint64_t ms = (static_cast<uint64_t>(ticks) * 20 + 3) / 6;
    time->wHour = static_cast<WORD>(ms / 3600000u);
    time->wMinute = static_cast<WORD>(ms / 60000u % 60u);
    time->wSecond = static_cast<WORD>(ms / 1000u % 60u);
    time->wMilliseconds = static_cast<WORD>(ms % 1000u);
}
