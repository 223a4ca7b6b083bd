// One event as the stand-in raises it: its class and the columns it fills,
// each with a value of the column's type (TraceFormat.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "TraceFormat.h"

namespace SqlStandin {
namespace Trace {

// A time as SQL Server puts it in a trace (the fields of SYSTEMTIME).
struct TraceTime {
    uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
};
// The server's clock (local time, as SQL Server stamps its events).
TraceTime Now();
// "YYYY-MM-DD hh:mm:ss.fff" (and shorter forms down to the date); false when
// the text is no such time.
bool ParseTime(const std::string& text, TraceTime& out);
std::string FormatTime(const TraceTime& t);
// Orders two times; <0, 0, >0.
int CompareTime(const TraceTime& a, const TraceTime& b);

struct TraceValue {
    ColumnType type = ColumnType::None;
    int64_t integer = 0;   // Int (as u32) and BigInt
    std::string bytes;     // Text (UTF-8) and Bytes
    TraceTime time;        // Time
};

struct TraceEvent {
    uint16_t eventClass = 0;
    std::map<uint16_t, TraceValue> columns;  // by column id

    // Each sets the column's value; a column of another type is left out
    // (a programmer's error, caught by the tests of the hooks).
    void SetInt(uint16_t column, int64_t value);
    void SetText(uint16_t column, const std::string& utf8);
    void SetBytes(uint16_t column, const std::string& bytes);
    void SetTime(uint16_t column, const TraceTime& time);
    const TraceValue* Find(uint16_t column) const;
};

// The data of a column value as the file and the rowset carry it: a u32 or
// u64, UTF-16 text without a terminator, the bytes, or a SYSTEMTIME.
std::string EncodeValue(const TraceValue& value);

// UTF-8 to UTF-16LE bytes and back; a byte sequence that is not UTF-8
// becomes U+FFFD.
std::string Utf8ToUtf16Le(const std::string& utf8);
std::string Utf16LeToUtf8(const std::string& utf16);

// SQL Server's LIKE under a case-insensitive collation: % any run, _ any
// one character, [abc], [a-z] and [^...] one character of (or not of) a
// set; "[%]", "[_]" and "[[]" match the character itself. Compared by
// Unicode character, ASCII letters without regard to case.
bool Like(const std::string& text, const std::string& pattern);
// Equality without regard to ASCII case.
bool EqualNoCase(const std::string& a, const std::string& b);

}  // namespace Trace
}  // namespace SqlStandin
