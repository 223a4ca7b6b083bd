/*
 * Builds events column by column and keeps each value in the form an ODBC parameter needs. The Add
 * methods go through Append, which adds a zeroed entry that they then fill; fixed-size values are
 * bound from inside the entry, texts and bytes from a malloc'ed buffer that the event frees.
 * TraceValue is the separate filter value: its setters check the column's type, and GetBinding
 * returns addresses inside the object. Adding or removing columns can move entries, so pointers
 * from Find and BindAddress must be taken after the event is complete.
 */
#include "TraceEvent.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "CvException.h"
#include "TimeUtil.h"

namespace {

// Uses malloc because the event releases its buffers with free. A size of 0 becomes 1, since
// malloc(0) may return null without having failed.
void* AllocateOrThrow(size_t bytes) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw CvOutOfMemoryException(__FILE__, __LINE__);
    return p;
}

}  // namespace

// A timestamp is bound from Bound even though it also has a buffer, because after AddData that
// buffer still holds the unconverted SYSTEMTIME.
const void* TraceColumnValue::BindAddress() const {
    switch (Type) {
        case TRACE_COLTYPE_UINT32:
        case TRACE_COLTYPE_UINT64:
        case TRACE_COLTYPE_TIMESTAMP:
            return Bound;
        default:
            return Data;
    }
}

std::u16string TraceColumnValue::GetWString() const {
    if (Type != TRACE_COLTYPE_WSTRING || !Data) return {};
    // ByteLength leaves out the terminator: 10 bytes give 5 characters.
    return std::u16string(static_cast<const char16_t*>(Data), static_cast<size_t>(ByteLength) / 2);
}

TraceEvent::~TraceEvent() { FreeAll(); }

TraceEvent::TraceEvent(TraceEvent&& other) noexcept
    : m_eventClass(other.m_eventClass), m_values(std::move(other.m_values)) {
    // The entries carry plain pointers, so the source must end up empty or both destructors would
    // free the same buffers.
    other.m_values.clear();
}

TraceEvent& TraceEvent::operator=(TraceEvent&& other) noexcept {
    // Without this test, moving an event onto itself would free its own values first.
    if (this != &other) {
        FreeAll();
        m_eventClass = other.m_eventClass;
        m_values = std::move(other.m_values);
        other.m_values.clear();
    }
    return *this;
}

// Integers added by value have a null Data, which free accepts. The entries are dropped as well,
// so a second call, such as the destructor's after Clear, finds nothing left to free.
void TraceEvent::FreeAll() {
    for (TraceColumnValue& value : m_values) std::free(value.Data);
    m_values.clear();
}

void TraceEvent::Clear(WORD eventClass) {
    FreeAll();
    m_eventClass = eventClass;
}

TraceColumnValue& TraceEvent::Append(WORD column, TRACE_COLTYPE type) {
    // Capacity doubles when full, so a reader that adds column by column
    // reallocates rarely.
    if (m_values.size() == m_values.capacity()) m_values.reserve(m_values.empty() ? 8 : m_values.size() * 2);
    TraceColumnValue value;
    // Zeroing makes Data null, so the entry can be freed even before its caller has filled it.
    std::memset(&value, 0, sizeof value);
    value.ColumnId = column;
    value.Type = type;
    m_values.push_back(value);
    // The reference holds until the next Append, which may move the entries. A column that is
    // already there is not looked for, so duplicates are possible.
    return m_values.back();
}

void TraceEvent::AddUInt32(WORD column, DWORD value) {
    TraceColumnValue& v = Append(column, TRACE_COLTYPE_UINT32);
    v.IntegerLow = value;
    v.CType = TraceOdbc::kCULong;
    v.ByteLength = 4;
    std::memcpy(v.Bound, &value, 4);
}

void TraceEvent::AddUInt64(WORD column, uint64_t value) {
    TraceColumnValue& v = Append(column, TRACE_COLTYPE_UINT64);
    // The value is kept twice, as halves for GetUInt64 and whole for binding: 0x100000002 gives
    // low 2 and high 1.
    v.IntegerLow = static_cast<DWORD>(value);
    v.IntegerHigh = static_cast<DWORD>(value >> 32);
    v.CType = TraceOdbc::kCSBigInt;
    v.ByteLength = 8;
    std::memcpy(v.Bound, &value, 8);
}

void TraceEvent::AddTimestamp(WORD column, const TIMESTAMP_STRUCT& value) {
    // Allocated before Append, so that a failed allocation leaves the event without a half-filled
    // value.
    void* buffer = AllocateOrThrow(sizeof value);
    std::memcpy(buffer, &value, sizeof value);
    TraceColumnValue& v = Append(column, TRACE_COLTYPE_TIMESTAMP);
    v.Data = buffer;
    v.CType = TraceOdbc::kCTypeTimestamp;
    v.ByteLength = sizeof value;
    std::memcpy(v.Bound, &value, sizeof value);
}

void TraceEvent::AddWString(WORD column, const std::u16string& value) {
    size_t bytes = value.size() * sizeof(char16_t);
    // "abc" takes 8 bytes with its terminator, but ByteLength below is 6.
    auto* buffer = static_cast<char16_t*>(AllocateOrThrow(bytes + sizeof(char16_t)));
    std::memcpy(buffer, value.data(), bytes);
    buffer[value.size()] = u'\0';
    TraceColumnValue& v = Append(column, TRACE_COLTYPE_WSTRING);
    v.Data = buffer;
    v.CType = TraceOdbc::kCWChar;
    v.ByteLength = static_cast<int32_t>(bytes);
}

void TraceEvent::AddData(WORD column, TRACE_COLTYPE type, void* buffer, uint32_t length) {
    TraceColumnValue* v;
    try {
        v = &Append(column, type);
    } catch (...) {
        // The buffer belongs to this method from the call on, so it is freed even when the value
        // cannot be added; the caller must not free it again.
        std::free(buffer);
        throw;
    }
    v->Data = buffer;
    switch (type) {
        case TRACE_COLTYPE_WSTRING: {
            auto* text = static_cast<char16_t*>(buffer);
            // The terminator goes after the last whole character. With 7 bytes it lands at index
            // 3, bytes 6 and 7, which the two extra bytes of the buffer make room for; the odd
            // byte is lost and ByteLength becomes 6.
            text[length / 2] = u'\0';
            v->CType = TraceOdbc::kCWChar;
            v->ByteLength = static_cast<int32_t>(length / 2 * 2);
            break;
        }
        case TRACE_COLTYPE_TIMESTAMP: {
            // Starts as zeros because a value shorter than 16 bytes fills just its first fields;
            // bytes beyond 16 are ignored.
            SYSTEMTIME time{};
            std::memcpy(&time, buffer, length < sizeof time ? length : sizeof time);
            TIMESTAMP_STRUCT stamp{};
            SysToSqlTime(&stamp, &time);
            std::memcpy(v->Bound, &stamp, sizeof stamp);
            v->CType = TraceOdbc::kCTypeTimestamp;
            v->ByteLength = sizeof stamp;
            break;
        }
        default:
            // Kept as bytes; an integer column read this way still binds
            // its value.
            if (type == TRACE_COLTYPE_UINT32 && length == 4) {
                std::memcpy(&v->IntegerLow, buffer, 4);
                std::memcpy(v->Bound, buffer, 4);
            } else if (type == TRACE_COLTYPE_UINT64 && length == 8) {
                std::memcpy(v->Bound, buffer, 8);
                // The low half is taken from the first four bytes, which relies on a little-endian
                // machine, as the file's numbers are.
                std::memcpy(&v->IntegerLow, v->Bound, 4);
                std::memcpy(&v->IntegerHigh, v->Bound + 4, 4);
            }
            v->CType = TraceOdbc::kCBinary;
            v->ByteLength = static_cast<int32_t>(length);
            break;
    }
}

const TraceColumnValue* TraceEvent::Find(WORD column) const {
    for (const TraceColumnValue& value : m_values)
        if (value.ColumnId == column) return &value;
    return nullptr;
}

std::u16string TraceEvent::GetWString(WORD column) const {
    const TraceColumnValue* value = Find(column);
    return value ? value->GetWString() : std::u16string();
}

// A result of 0 can also be a stored 0; callers that must tell the two apart need Find.
DWORD TraceEvent::GetEventSubClass() const {
    const TraceColumnValue* value = Find(TRACE_COL_EVENTSUBCLASS);
    return value ? value->IntegerLow : 0;
}

void TraceEvent::Remove(WORD column) {
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (m_values[i].ColumnId != column) continue;
        std::free(m_values[i].Data);
        // The buffer is freed first, because this assignment overwrites the pointer to it. When
        // the match is itself the last value, it is assigned to itself and then dropped.
        m_values[i] = m_values.back();
        m_values.pop_back();
        return;
    }
}

TRACE_COLTYPE TraceValue::Type() const {
    const TraceColumnInfo* info = GetTraceColumnInfo(m_column);
    // Column 0 and unknown ids have no entry and count as bytes.
    return info ? info->pType->TypeCode : TRACE_COLTYPE_BLOB;
}

namespace {

TRACE_COLTYPE ColumnType(WORD column) {
    const TraceColumnInfo* info = GetTraceColumnInfo(column);
    CV_ASSERT(info != nullptr);
    return info->pType->TypeCode;
}

}  // namespace

void TraceValue::SetInteger(WORD column, uint64_t value) {
    TRACE_COLTYPE type = ColumnType(column);
    CV_ASSERT(type == TRACE_COLTYPE_UINT32 || type == TRACE_COLTYPE_UINT64);
    *this = TraceValue();
    m_column = column;
    // A 32-bit column keeps the low 32 bits in both fields, so Equals compares what is bound:
    // 0x100000005 is stored as 5.
    m_integer = type == TRACE_COLTYPE_UINT32 ? static_cast<uint32_t>(value) : value;
    m_integer32 = static_cast<uint32_t>(value);
}

void TraceValue::SetBlob(WORD column, const std::string& bytes) {
    CV_ASSERT(GetTraceColumnInfo(column) && GetTraceColumnInfo(column)->pType->TypeCode == TRACE_COLTYPE_BLOB);
    *this = TraceValue();
    m_column = column;
    m_bytes = bytes;
}

void TraceValue::SetWString(WORD column, const std::u16string& text) {
    CV_ASSERT(GetTraceColumnInfo(column) && GetTraceColumnInfo(column)->pType->TypeCode == TRACE_COLTYPE_WSTRING);
    *this = TraceValue();
    m_column = column;
    m_text = text;
}

void TraceValue::SetTimestamp(WORD column, const unsigned char (&bytes)[16]) {
    CV_ASSERT(GetTraceColumnInfo(column) &&
              GetTraceColumnInfo(column)->pType->TypeCode == TRACE_COLTYPE_TIMESTAMP);
    *this = TraceValue();
    m_column = column;
    m_bytes.assign(reinterpret_cast<const char*>(bytes), 16);
}

// The setters reset the whole object first, so no leftover from an earlier type can spoil the
// comparison. The 32-bit copy is left out because it follows from the integer.
bool TraceValue::Equals(const TraceValue& other) const {
    return m_column == other.m_column && m_integer == other.m_integer && m_bytes == other.m_bytes &&
           m_text == other.m_text;
}

// The addresses point into this object: it must outlive the binding and not be set again while the
// binding is in use.
TraceValue::Binding TraceValue::GetBinding() const {
    if (m_column == 0) return {nullptr, -1, TraceOdbc::kCBinary};
    switch (Type()) {
        case TRACE_COLTYPE_UINT32:
            return {&m_integer32, 4, TraceOdbc::kCSLong};
        case TRACE_COLTYPE_UINT64:
            return {&m_integer, 8, TraceOdbc::kCSBigInt};
        case TRACE_COLTYPE_WSTRING:
            return {m_text.c_str(), static_cast<int32_t>(m_text.size() * 2), TraceOdbc::kCWChar};
        case TRACE_COLTYPE_TIMESTAMP:
            // No filter of the system is on a time column: the 16 bytes of
            // the ODBC timestamp structure.
            return {m_bytes.data(), 16, TraceOdbc::kCTypeTimestamp};
        case TRACE_COLTYPE_BLOB:
        default:
            return {m_bytes.data(), static_cast<int32_t>(m_bytes.size()), TraceOdbc::kCBinary};
    }
}
