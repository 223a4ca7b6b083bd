#include "log/SqlDateTime.h"

#include <cstring>

#include "ByteIo.h"
#include "TimeUtil.h"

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
    if (ticks != 0 || days != 0) julian_to_date(date_to_julian(1900, 1, 1) + days, year, month, day);
    time->wYear = static_cast<WORD>(year);
    time->wMonth = static_cast<WORD>(month);
    time->wDay = static_cast<WORD>(day);
    // Whole milliseconds of the day, rounded as the server shows them.
    const double seconds = ticks / 300.0 + 0.0005;
    const uint64_t ms = static_cast<uint64_t>(seconds * 1000.0);
    time->wHour = static_cast<WORD>(ms / 3600000u);
    time->wMinute = static_cast<WORD>(ms / 60000u % 60u);
    time->wSecond = static_cast<WORD>(ms / 1000u % 60u);
    time->wMilliseconds = static_cast<WORD>(ms % 1000u);
}
