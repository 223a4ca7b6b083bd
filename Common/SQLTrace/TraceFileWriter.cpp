/*
 * Builds a trace file in memory as one byte string and puts it on disk when Save is called. The
 * constructor lays down the header of the chosen layout, and the later calls append records, with
 * integers low byte first. BeginEvent leaves the event's count or length at zero, and EndEvent
 * patches it in place once the columns are known, so close the last event before taking the bytes.
 * BeginEvent, Stop and Zeros close an open event themselves; Raw, Bytes and Save do not.
 */
#include "TraceFileWriter.h"

#include <cstdio>
#include <cstring>

#include "SqlTraceFile.h"

using namespace SqlTraceFile;

namespace {

// Overwrites two bytes and never grows the string, so the caller must have sized it first. 0x1234
// is stored as 34 12.
void Put16(std::string& out, size_t at, uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Widens each char to a UTF-16 unit and stops before a unit that would pass the end of the field.
// No terminator is written: the rest of the field keeps the zeros of the constructor's assign.
void PutName(std::string& out, size_t at, const char* name) {
    for (size_t i = 0; name[i] && 2 * i + 1 < kProviderNameBytes; ++i) Put16(out, at + 2 * i, static_cast<uint8_t>(name[i]));
}

constexpr char kProvider[] = "Microsoft SQL Server";

}  // namespace

TraceFileWriter::TraceFileWriter(TraceFileLayout layout) : m_layout(layout) {
    if (layout == TraceFileLayout::Sql2000) {
        m_bytes.assign(kWriterHeaderBytes, '\0');
        Put16(m_bytes, kUnicodeMarkerAt, kUnicodeMarker);
        Put32(m_bytes, kStreamOffsetAt, kWriterHeaderBytes);
        PutName(m_bytes, kWriterProviderNameAt, kProvider);
        m_bytes[kWriterMajorVersionAt] = static_cast<char>(kWriterMajorVersion);
        Put16(m_bytes, kWriterBuildAt, kWriterBuild);
    } else {
        constexpr size_t kHeaderSize = 0x290;  // as the later servers write it
        static_assert(kHeaderSize >= kLaterHeaderReadBytes, "the later header holds the fields the reader takes");
        m_bytes.assign(kHeaderSize, '\0');
        Put16(m_bytes, kUnicodeMarkerAt, kUnicodeMarker);
        Put16(m_bytes, kLaterHeaderSizeAt, kHeaderSize);
        Put16(m_bytes, kLaterFileVersionAt, kLaterFileVersion);
        PutName(m_bytes, kLaterProviderNameAt, kProvider);
        m_bytes[kLaterMajorVersionAt] = 13;
        Put16(m_bytes, kLaterBuildAt, 4001);
    }
}

void TraceFileWriter::Column(WORD id, const void* data, uint32_t length, bool longLength) {
    char head[7];
    head[0] = static_cast<char>(id & 0xFF);
    head[1] = static_cast<char>(id >> 8);
    size_t headBytes = 3;
    // A length of exactly 255 must take the long form too, because that byte value is the marker.
    // A length of 300 gives the id, FF, then 2C 01 00 00: seven bytes of head instead of three.
    if (length >= kLongLengthMarker || longLength) {
        head[2] = static_cast<char>(kLongLengthMarker);
        for (int i = 0; i < 4; ++i) head[3 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        headBytes = 7;
    } else {
        head[2] = static_cast<char>(length);
    }
    m_bytes.append(head, headBytes);
    if (length) m_bytes.append(static_cast<const char*>(data), length);
    // The EVENT_BEGIN record is not counted, because BeginEvent sets m_inEvent only after writing
    // it.
    if (m_inEvent) ++m_eventColumns;
}

void TraceFileWriter::BeginEvent(WORD eventClass) {
    if (m_inEvent) EndEvent();
    uint8_t data[kLaterEventBeginMinBytes] = {};
    data[0] = static_cast<uint8_t>(eventClass & 0xFF);
    data[1] = static_cast<uint8_t>(eventClass >> 8);
    size_t bytes = m_layout == TraceFileLayout::Sql2000 ? kEventBeginMinBytes : kLaterEventBeginMinBytes;
    Column(kEventBegin, data, static_cast<uint32_t>(bytes));
    // Kept as an offset, not a pointer, because later appends may reallocate the string.
    m_eventBeginAt = m_bytes.size() - bytes;
    m_eventColumns = 0;
    m_inEvent = true;
}

// The older layout stores the number of column records, the later one the bytes that follow the
// EVENT_BEGIN data. An event with a single UInt32 column gets a count of 1 or a length of 7 (3 of
// head, 4 of data).
void TraceFileWriter::EndEvent() {
    if (!m_inEvent) return;
    if (m_layout == TraceFileLayout::Sql2000)
        Put16(m_bytes, m_eventBeginAt + kEventColumnCountAt, static_cast<uint16_t>(m_eventColumns));
    else
        Put32(m_bytes, m_eventBeginAt + kLaterEventLengthAt,
              static_cast<uint32_t>(m_bytes.size() - (m_eventBeginAt + kLaterEventBeginMinBytes)));
    m_inEvent = false;
}

void TraceFileWriter::UInt32(WORD id, DWORD value) {
    uint8_t data[4];
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
    Column(id, data, 4);
}

void TraceFileWriter::Timestamp(WORD id, const SYSTEMTIME& value) {
    // The order is that of SYSTEMTIME, with the day of the week between month and day.
    const WORD fields[8] = {value.wYear, value.wMonth,  value.wDayOfWeek, value.wDay,
                            value.wHour, value.wMinute, value.wSecond,    value.wMilliseconds};
    uint8_t data[16];
    for (int i = 0; i < 8; ++i) {
        data[2 * i] = static_cast<uint8_t>(fields[i] & 0xFF);
        data[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
    }
    Column(id, data, 16);
}

// The text goes out without a terminator, so its end is known from the record length alone: "abc"
// gives 6 bytes, an empty text a record without data.
void TraceFileWriter::WString(WORD id, const std::u16string& value) {
    std::string data(value.size() * 2, '\0');
    for (size_t i = 0; i < value.size(); ++i) Put16(data, 2 * i, value[i]);
    Column(id, data.data(), static_cast<uint32_t>(data.size()));
}

// All the ids share one record, two bytes each, so the column count rises by one however many
// there are.
void TraceFileWriter::Repeated(const std::vector<WORD>& ids) {
    std::string data(ids.size() * 2, '\0');
    for (size_t i = 0; i < ids.size(); ++i) Put16(data, 2 * i, ids[i]);
    Column(kRepeatedColumns, data.data(), static_cast<uint32_t>(data.size()));
}

void TraceFileWriter::Stop() {
    if (m_inEvent) EndEvent();
    if (m_layout == TraceFileLayout::Later) {
        // The stop record has no data, so this event's length comes out as 3, the bare record
        // head.
        BeginEvent(kLaterStopClass);
        Column(kTraceStop, nullptr, 0);
        EndEvent();
    } else {
        Column(kTraceStop, nullptr, 0);
    }
}

void TraceFileWriter::Zeros(size_t count) {
    // Closing first keeps the zeros out of the event's byte length.
    if (m_inEvent) EndEvent();
    m_bytes.append(count, '\0');
}

// Raw bytes appended inside an open event enter its byte length but not its column count.
void TraceFileWriter::Raw(const std::string& bytes) { m_bytes += bytes; }

bool TraceFileWriter::Save(const std::string& diskPath) const {
    FILE* file = std::fopen(diskPath.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(m_bytes.data(), 1, m_bytes.size(), file) == m_bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result matters
    // because buffered data may fail to reach the disk only then.
    ok = std::fclose(file) == 0 && ok;
    return ok;
}
