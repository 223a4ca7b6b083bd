// SQL Server datetime values (days since 1900-01-01 and ticks of 1/300 s)
// as SYSTEMTIME.
#include <gtest/gtest.h>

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

}  // namespace
