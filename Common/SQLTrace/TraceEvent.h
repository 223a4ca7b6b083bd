// One trace event as the live trace readers deliver it (TraceEvent), each
// column value ready to be bound to an ODBC parameter, and the single typed
// value of a trace filter (TraceValue).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "SqlTypes.h"
#include "TraceColumns.h"

// One column of an event. A plain structure: the event that holds it owns
// `data` (a malloc'ed buffer) and frees it.
struct TraceColumnValue {
    WORD ColumnId;
    TRACE_COLTYPE Type;
    DWORD IntegerLow;   // the UINT32 value, or the low half of the UINT64 value
    DWORD IntegerHigh;  // the high half of the UINT64 value
    int16_t CType;      // the ODBC C type under which the value is bound
    void* Data;         // BLOB, WSTRING and TIMESTAMP: the owned buffer; null for the integers
    int32_t ByteLength;  // the length to bind
    alignas(8) unsigned char Bound[16];  // integer value, or the ODBC timestamp structure

    // Where the ODBC binding points.
    const void* BindAddress() const;
    uint64_t GetUInt64() const { return (uint64_t{IntegerHigh} << 32) | IntegerLow; }
    // The text of a WSTRING value.
    std::u16string GetWString() const;
};
static_assert(sizeof(TIMESTAMP_STRUCT) == 16, "the bound timestamp fills the bound value");

class TraceEvent {
public:
    TraceEvent() = default;
    ~TraceEvent();
    TraceEvent(const TraceEvent&) = delete;
    TraceEvent& operator=(const TraceEvent&) = delete;
    TraceEvent(TraceEvent&& other) noexcept;
    TraceEvent& operator=(TraceEvent&& other) noexcept;

    // Frees every value and sets the event class.
    void Clear(WORD eventClass);
    WORD GetEventClass() const { return m_eventClass; }

    void AddUInt32(WORD column, DWORD value);
    void AddUInt64(WORD column, uint64_t value);
    // Copies the structure into a new 16-byte buffer and into the bound value.
    void AddTimestamp(WORD column, const TIMESTAMP_STRUCT& value);
    // Copies the characters and a terminator into a new buffer.
    void AddWString(WORD column, const std::u16string& value);
    // Takes over `buffer` (from malloc), which holds `length` bytes of value
    // and two bytes more: a WSTRING buffer becomes the text (the two bytes
    // its terminator), a TIMESTAMP buffer holds a SYSTEMTIME that becomes
    // the bound timestamp; any other type is kept as bytes.
    void AddData(WORD column, TRACE_COLTYPE type, void* buffer, uint32_t length);

    // The first value of the column, or null.
    const TraceColumnValue* Find(WORD column) const;
    // The text of the column; empty when it is missing.
    std::u16string GetWString(WORD column) const;
    // The EventSubClass value, 0 when it is missing.
    DWORD GetEventSubClass() const;
    // Frees the first value of the column and moves the last value into its
    // place: the order of the values is not kept.
    void Remove(WORD column);

    const std::vector<TraceColumnValue>& Values() const { return m_values; }

private:
    TraceColumnValue& Append(WORD column, TRACE_COLTYPE type);
    void FreeAll();

    WORD m_eventClass = 0;
    std::vector<TraceColumnValue> m_values;  // owns each value's Data
};

// A single typed value: column id 0 for no value.
class TraceValue {
public:
    TraceValue() = default;

    void SetInteger(WORD column, uint64_t value);
    void SetBlob(WORD column, const std::string& bytes);
    void SetWString(WORD column, const std::u16string& text);
    void SetTimestamp(WORD column, const unsigned char (&bytes)[16]);

    WORD GetColumn() const { return m_column; }
    bool Equals(const TraceValue& other) const;
    bool operator==(const TraceValue& other) const { return Equals(other); }

    struct Binding {
        const void* Address;
        int32_t ByteLength;  // -1: null data
        int16_t CType;
    };
    Binding GetBinding() const;

private:
    TRACE_COLTYPE Type() const;

    WORD m_column = 0;
    uint64_t m_integer = 0;
    uint32_t m_integer32 = 0;  // the UINT32 value as bound
    std::string m_bytes;       // BLOB bytes, or the 16 bytes of a timestamp
    std::u16string m_text;
};
