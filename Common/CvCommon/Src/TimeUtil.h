// The three time forms the system passes around: the Win32 SYSTEMTIME, the
// ODBC TIMESTAMP_STRUCT, and tick counts (signed 64-bit whole seconds,
// Julian day number x 86,400 + seconds of the day). Their text forms,
// comparisons and arithmetic. Calendar values are never validated: month 13
// or day 45 pass through every conversion. wDayOfWeek is never computed.
//
// Tick counts of local time (GetCurrentTicks) are what the system stores and
// shows, but they jump at a daylight-saving change. Intervals and schedules
// are measured on UTC ticks (GetCurrentUtcTicks, LocalTicksToUtcTicks) or on
// the monotonic counter (GetCurrentHighResCounter), never by subtracting
// local tick counts.
#pragma once

#include <cstdint>

#include "CvTypes.h"
#include "SqlTypes.h"

// Buffer sizes of the two text forms: "%04d-%02d-%02d %02d:%02d:%02d.%03d"
// (23 characters for a four-digit year) and "%02d %02d:%02d:%02d.%03d"
// (15 characters), each with its NUL.
constexpr unsigned kSysTimeTextSize = 24;
constexpr unsigned kSysTimeNoYearTextSize = 16;

// -1, 0 or 1 by year, month, day, hour, minute, second and milliseconds;
// wDayOfWeek is ignored.
int CompareTime(const SYSTEMTIME* a, const SYSTEMTIME* b);
// -1, 0 or 1 by year (signed), month, day, hour, minute, second and fraction.
int CompareTime(const TIMESTAMP_STRUCT* a, const TIMESTAMP_STRUCT* b);

// Parses "YYYY-MM-DD[ hh:mm:ss[.mmm]]" (at most 31 characters). 1 on
// success; 0 for a null, empty or longer text or a missing '-' or ':', with
// the SYSTEMTIME untouched. Fields are atoi of their pieces, cut to 16 bits.
int StringToSYSTEMTIME(SYSTEMTIME& time, const char* text);
// StringToSYSTEMTIME, then SysToSqlTime. A text that does not parse gives an
// all-zero TIMESTAMP_STRUCT.
void StringToSQLTime(const char* text, TIMESTAMP_STRUCT* sqlTime);
// Field by field; fraction = milliseconds x 1,000,000.
void SysToSqlTime(TIMESTAMP_STRUCT* sqlTime, const SYSTEMTIME* time);
// Field by field; milliseconds = fraction / 1,000,000; wDayOfWeek untouched.
void SqlToSysTime(SYSTEMTIME* time, const TIMESTAMP_STRUCT* sqlTime);

// The long text form into a buffer of kSysTimeTextSize bytes; returns the
// buffer. Fields out of their calendar range are written as they are and the
// text is cut to fit the buffer.
char* SysTimeToTCHAR(char* buffer, const SYSTEMTIME& time);
// The short text form (day of the month, time) into kSysTimeNoYearTextSize
// bytes; returns the buffer.
char* SysTimeToTCHARNoYear(char* buffer, const SYSTEMTIME& time);

// Julian day numbers of Gregorian dates (ACM Algorithm 199).
int date_to_julian(int year, int month, int day);
void julian_to_date(int jdn, int& year, int& month, int& day);

// Whole seconds; milliseconds are dropped.
int64_t SYSTEMTIMEToTicks(const SYSTEMTIME& time);
// The inverse; a day count of 0 or less gives year, month and day 0;
// milliseconds become 0; wDayOfWeek untouched.
void TicksToSYSTEMTIME(const int64_t& ticks, SYSTEMTIME& time);

// The tick count of the current local time: for texts and stored values.
int64_t GetCurrentTicks();
// The tick count of the current UTC time: steady across daylight-saving
// changes, for intervals and schedules.
int64_t GetCurrentUtcTicks();
// A local wall-clock tick count as UTC ticks under the local time zone. A
// time in the hour repeated when clocks go back is taken in daylight time; a
// time in the hour skipped when they go forward is taken in standard time.
int64_t LocalTicksToUtcTicks(int64_t localTicks);
// UTC ticks as the local wall-clock tick count.
int64_t UtcTicksToLocalTicks(int64_t utcTicks);

// A monotonic counter (QueryPerformanceCounter): GetHighResFrequency counts
// per second. 0 after logging when the clock cannot be read.
int64_t GetCurrentHighResCounter();
int64_t GetHighResFrequency();

// Adds or subtracts milliseconds, carrying into the date; returns 1. The
// range of the result is not checked.
int AddTimeMS(SYSTEMTIME& time, DWORD milliseconds);
int SubtractTimeMS(SYSTEMTIME& time, DWORD milliseconds);
