// SQL Server's datetime as log records carry it: u32 ticks of 1/300 second
// since midnight, then i32 days since 1900-01-01 (8 bytes, little-endian).
#pragma once

#include <cstdint>

#include "CvTypes.h"

constexpr uint32_t kSqlDateTimeSize = 8;

// Zeroes the time, then fills it from the datetime: both words 0 give
// 1900-01-01 00:00:00.000; the time of day is ticks / 300 + 0.0005 seconds,
// cut to whole milliseconds. The day of the week stays 0.
void DateTimeToSystemTime(const uint8_t dateTime[kSqlDateTimeSize], SYSTEMTIME* time);
