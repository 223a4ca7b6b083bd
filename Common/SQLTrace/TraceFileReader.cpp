/*
 * Reads a trace file as a stream of column records and gathers those of one event into a flat
 * record whose layout the caller describes with the Bind methods. The order of use is
 * construction, SetRecordSize, the Bind calls, then ReadEvent until it returns null. The last
 * record of each SPID is kept, because later events may name columns to be copied from it.
 * PkgTraceFileReader sits on top with a fixed record type: it drops audit change events, stops
 * where the successor trace starts and turns an unexpected end of the file into a warning.
 */
#include "TraceFileReader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "ByteIo.h"
#include "Logger.h"
#include "SqlTokenizer.h"
#include "SqlTraceFile.h"
#include "TimeUtil.h"

using namespace SqlTraceFile;

namespace {

const char kFormatMessage[] =
    "Unable to parse trace file.  The format of the trace file is incorrect or unexpected.\n";

// Puts the number together byte by byte, so it works at any alignment and on any machine's byte
// order.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
    // Each byte is widened before its shift; as a signed int, a top byte of 0x80 or more would
    // overflow when shifted by 24.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::unique_ptr<uint8_t[]> AllocateRecord(size_t bytes) {
    // The nothrow form gives null on failure, so the error can be raised as the system's own
    // exception. The bytes are not initialised; ReadEvent zeroes them before use.
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[bytes]);
    if (!record) throw CvOutOfMemoryException(__FILE__, __LINE__);
    return record;
}

}  // namespace

namespace Corvane {

FileFormatException::FileFormatException(const char* detail) {
    m_message = kFormatMessage;
    m_message += detail ? detail : "";
}

}  // namespace Corvane

using Corvane::EndOfFileException;
using Corvane::FileFormatException;

// Leaves the file positioned at the first event or trace stop, so that ReadEvent can insist on
// finding one of these. A file with neither is no error here; the first ReadEvent then reports the
// end.
TraceFileReader::TraceFileReader(const std::u16string& fileName) {
    m_file.Open(fileName);
    ReadHeader();
    m_file.Seek(m_streamOffset);
    // Records before the first event or trace stop are skipped unread.
    for (;;) {
        // Set anew before each record, so the rewind goes back to the id of the record just
        // recognised and ReadEvent reads it again in full.
        m_file.SetKeepMark();
        ColumnRecord record;
        if (!ReadColumnRecord(record, false)) break;
        if (record.Id == kEventBegin || record.Id == kTraceStop) {
            m_file.RewindToKeepMark();
            break;
        }
    }
    m_file.ClearKeepMark();
}

void TraceFileReader::ReadHeader() {
    const uint8_t* header = m_file.Read(kFixedHeaderBytes, true);
    // The three fields tested end at byte 8, so the fixed header read is enough to tell the
    // layouts apart, even in a very short file.
    if (U16(header + kUnicodeMarkerAt) == kUnicodeMarker && U16(header + kLaterFileVersionAt) == kLaterFileVersion &&
        U16(header + kLaterProviderNameAt) == u'M') {
        // A later server's file: the stream begins where its header says;
        // what the reader takes of the rest is the server's version.
        m_layout = TraceFileLayout::Later;
        m_streamOffset = U16(header + kLaterHeaderSizeAt);
        m_file.Seek(0);
        // Not required: a file shorter than these 526 bytes keeps the version fields at their
        // initial values and can still be read from its stream offset.
        if (const uint8_t* full = m_file.Read(kLaterHeaderReadBytes, false)) {
            m_majorVersion = full[kLaterMajorVersionAt];
            m_build = U16(full + kLaterBuildAt);
        }
        return;
    }
    m_layout = TraceFileLayout::Sql2000;
    m_streamOffset = U32(header + kStreamOffsetAt);
}

// Called once an id of 0 has been read. Runs through the rest of the file and accepts it as
// padding if every byte is zero; a nonzero byte means damage, not an end.
bool TraceFileReader::ZeroRun(bool required) {
    // The id's own two bytes are the first zeros of the run.
    uint64_t idOffset = m_file.Tell() - kColumnIdBytes;
    uint64_t zeros = kColumnIdBytes;
    size_t count = 0;
    // The count of zeros runs on across the blocks. With the id at 0x200 and ten more zeros before
    // other data, the message reports 12 bytes at offset 0x200.
    while (const uint8_t* bytes = m_file.TakeRemaining(count)) {
        for (size_t i = 0; i < count; ++i, ++zeros) {
            if (bytes[i] == 0) continue;
            char text[256];
            std::snprintf(text, sizeof text,
                          "Error reading trace file:  The format of the trace file is incorrect.  (An unexpected run "
                          "of %" PRIu64 " bytes of zeroes appears in the file at offset 0x%" PRIx64 ".)",
                          zeros, idOffset);
            throw CvAppException(text);
        }
    }
    // Padding where a record had to follow means that an event was cut short, so it counts as an
    // unexpected end. Between events it is the normal end of the stream.
    if (required) throw EndOfFileException();
    return false;
}

// With `required` false, an end before the id, or zero padding, gives false. With `required` true
// these cases throw, which is why ReadEvent ignores the result inside an event.
bool TraceFileReader::ReadColumnRecord(ColumnRecord& record, bool required) {
    const uint8_t* id = m_file.Read(kColumnIdBytes, required);
    if (!id) return false;
    record.Id = U16(id);
    if (record.Id == kZeroPadding) return ZeroRun(required);
    // Once there is an id the rest of the record is required, whatever the caller passed: an end
    // in the middle of a record is no normal end.
    uint32_t length = *m_file.Read(kShortLengthBytes, true);
    // A length byte of 200 is the length itself. A length of 255 or more needs the long form: 255,
    // then four bytes such as 00 04 00 00 for 1024.
    if (length == kLongLengthMarker) length = U32(m_file.Read(kLongLengthBytes, true));
    // The length comes from the file: it is checked before it sizes the
    // buffer, so a damaged record is a format error, not a request for up
    // to 4 GiB.
    if (length > m_file.Remaining()) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "A column record of %" PRIu32 " bytes at offset 0x%" PRIx64
                      " is longer than the rest of the file.",
                      length, m_file.Tell());
        throw FileFormatException(text);
    }
    // Still needed after the check above, because a very large file can have more than this left.
    if (length > kMaxColumnBytes) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "A column record of %" PRIu32 " bytes at offset 0x%" PRIx64
                      " is longer than any trace column (%" PRIu32 " bytes).",
                      length, m_file.Tell(), kMaxColumnBytes);
        throw FileFormatException(text);
    }
    record.Length = length;
    // Data is null for an empty value, so code that copies it must look at Length first.
    record.Data = length ? m_file.Read(length, true) : nullptr;
    return true;
}

void TraceFileReader::SetRecordSize(size_t bytes) {
    // At least four bytes, because ReadEvent stores the event class at the start of the record.
    m_recordSize = bytes < sizeof(DWORD) ? sizeof(DWORD) : bytes;
    // Buffers of the old size must not be reused or copied from, so they are dropped, and with
    // them the records ReadEvent has handed out.
    m_current.reset();
    m_previous.clear();
}

// Stores offsets instead of pointers: `record` is just a pattern whose contents are not read, and
// the offsets are later applied to whichever buffer holds the current event. SetRecordSize must
// come first, since the offsets are checked against the record size. Binding a column again
// replaces its earlier binding.
void TraceFileReader::Bind(WORD column, TRACE_COLTYPE type, SlotKind kind, const void* record, const void* present,
                           const void* length, const void* value, size_t capacity) {
    CV_ASSERT(column >= 1 && column <= TRACE_COL_MAX);
    const TraceColumnInfo* info = GetTraceColumnInfo(column);
    // A 64-bit column may also be bound as bytes; there is no slot kind of its own for it.
    CV_ASSERT(info->pType->TypeCode == type ||
              (kind == SlotKind::Bytes && info->pType->TypeCode == TRACE_COLTYPE_UINT64));
    auto at = [record](const void* field) {
        return static_cast<size_t>(static_cast<const uint8_t*>(field) - static_cast<const uint8_t*>(record));
    };
    Binding& binding = m_bindings[column];
    binding.Kind = kind;
    binding.PresentAt = at(present);
    // The 0 stands for no length field; Bytes slots are the ones whose length is written or
    // copied.
    binding.LengthAt = length ? at(length) : 0;
    binding.ValueAt = at(value);
    binding.Capacity = capacity;
    CV_ASSERT(binding.PresentAt < m_recordSize && binding.ValueAt + capacity <= m_recordSize);
}

void TraceFileReader::BindUInt32(WORD column, void* record, bool* present, DWORD* value) {
    Bind(column, TRACE_COLTYPE_UINT32, SlotKind::UInt32, record, present, nullptr, value, kUInt32Bytes);
}

void TraceFileReader::BindTimestamp(WORD column, void* record, bool* present, SYSTEMTIME* value) {
    Bind(column, TRACE_COLTYPE_TIMESTAMP, SlotKind::Timestamp, record, present, nullptr, value, kTimestampBytes);
}

void TraceFileReader::BindWString(WORD column, void* record, bool* present, char16_t* buffer, size_t capacity) {
    // One character is set aside for the terminator; with a capacity of 0, the room computed in
    // TakeColumn would wrap around to a huge number.
    CV_ASSERT(capacity >= 1);
    Bind(column, TRACE_COLTYPE_WSTRING, SlotKind::WString, record, present, nullptr, buffer,
         capacity * sizeof(char16_t));
}

void TraceFileReader::BindBytes(WORD column, void* record, bool* present, DWORD* length, uint8_t* buffer,
                                size_t capacity) {
    Bind(column, TRACE_COLTYPE_BLOB, SlotKind::Bytes, record, present, length, buffer, capacity);
}

void TraceFileReader::TakeColumn(const ColumnRecord& column, DWORD& spid, bool& stopped) {
    // The SPID is noted even when its column is not bound, because it selects the event that
    // repeated columns come from and the slot in which this event is kept.
    if (column.Id == TRACE_COL_SPID && column.Length == kUInt32Bytes) spid = U32(column.Data);
    if (column.Id >= 1 && column.Id <= TRACE_COL_MAX) {
        const Binding& binding = m_bindings[column.Id];
        uint8_t* record = m_current.get();
        switch (binding.Kind) {
            case SlotKind::Unbound:
                return;
            case SlotKind::WString: {
                size_t chars = column.Length / sizeof(char16_t);
                // The capacity is in bytes and includes the terminator: 258 bytes leave room for
                // 128 characters, so a value of 300 bytes (150 characters) is cut to 128 without
                // an error.
                size_t room = binding.Capacity / sizeof(char16_t) - 1;
                if (chars > room) chars = room;
                if (chars) std::memcpy(record + binding.ValueAt, column.Data, chars * sizeof(char16_t));
                std::memset(record + binding.ValueAt + chars * sizeof(char16_t), 0, sizeof(char16_t));
                break;
            }
            case SlotKind::Bytes: {
                // A longer value is cut to the capacity, and the length field receives the number
                // of bytes kept, not the length in the file.
                DWORD kept = column.Length < binding.Capacity ? column.Length : static_cast<DWORD>(binding.Capacity);
                if (kept) std::memcpy(record + binding.ValueAt, column.Data, kept);
                std::memcpy(record + binding.LengthAt, &kept, sizeof kept);
                break;
            }
            default:
                // Numbers and times must have exactly the bound size; a shorter or longer value
                // has no meaning in the slot.
                if (column.Length != binding.Capacity)
                    throw FileFormatException("A column of an unexpected size was found.");
                std::memcpy(record + binding.ValueAt, column.Data, binding.Capacity);
                break;
        }
        // Set after the value has been stored. CopyRepeated relies on this flag to know whether a
        // later event may copy the column.
        record[binding.PresentAt] = 1;
        return;
    }
    if (column.Id == kRepeatedColumns) {
        CopyRepeated(column, spid);
        return;
    }
    // Later versions put the trace stop inside an event of its own.
    if (column.Id == kTraceStop && m_layout == TraceFileLayout::Later) stopped = true;
}

// The data is a list of two-byte column ids whose values equal those of the last event kept for
// this SPID. The SPID must therefore stand before this record within the event.
void TraceFileReader::CopyRepeated(const ColumnRecord& column, DWORD spid) {
    if (spid == 0)
        throw FileFormatException(
            "The trace file indicates some values are to be copied from a previous event on the same SPID, but the "
            "SPID field has not been found yet or is 0.");
    auto found = m_previous.find(spid);
    if (found == m_previous.end() || !found->second)
        throw FileFormatException(
            "A trace record indicates repeated columns, but there was no previous event on the same SPID.");
    const uint8_t* previous = found->second.get();
    uint8_t* record = m_current.get();
    // Written as i + 1 so that an odd last byte is ignored and an empty list reads nothing: 5
    // bytes give the ids at 0 and 2.
    for (uint32_t i = 0; i + 1 < column.Length; i += 2) {
        WORD id = U16(column.Data + i);
        if (id < 1 || id > TRACE_COL_MAX) continue;
        const Binding& binding = m_bindings[id];
        if (binding.Kind == SlotKind::Unbound) continue;
        // A zero here would otherwise pass for a real value. A copied column is marked present in
        // turn, so a value can be handed on through a row of events.
        if (!previous[binding.PresentAt])
            throw FileFormatException(
                "The trace file indicates a value is to be copied from the previous event on the same SPID, but that "
                "event doesn't contain the column.");
        record[binding.PresentAt] = 1;
        // Copies the whole slot, so a text brings its terminator along; for bytes the length has
        // to be copied separately.
        std::memcpy(record + binding.ValueAt, previous + binding.ValueAt, binding.Capacity);
        if (binding.Kind == SlotKind::Bytes)
            std::memcpy(record + binding.LengthAt, previous + binding.LengthAt, sizeof(DWORD));
    }
}

// The record returned belongs to the reader and stays intact at least until the next call. Null
// means that no event follows, and m_endKind then holds the reason.
const void* TraceFileReader::ReadEvent() {
    if (m_endKind != TraceEndNone) return nullptr;
    for (;;) {
        ColumnRecord begin;
        // The end of the file is allowed here, between events; once an event has begun, each of
        // its records is required.
        if (!ReadColumnRecord(begin, false)) {
            m_endKind = TraceEndFull;
            return nullptr;
        }
        if (begin.Id == kTraceStop) {
            m_endKind = TraceEndStopped;
            return nullptr;
        }
        if (begin.Id != kEventBegin)
            throw FileFormatException("The start of a trace event was expected, but other data was found.");
        bool later = m_layout == TraceFileLayout::Later;
        if (begin.Length < kEventBeginMinBytes)
            throw FileFormatException("The initial column of a trace event must be 4 bytes in size.");
        if (later && begin.Length < kLaterEventBeginMinBytes)
            throw FileFormatException("The initial column of a trace event must be 6 bytes in size.");
        WORD eventClass = U16(begin.Data + kEventClassAt);
        // The same variable holds two different measures: a number of records in the 7.0/2000
        // layout, a length in bytes in the later one.
        uint32_t columns = later ? U32(begin.Data + kLaterEventLengthAt) : U16(begin.Data + kEventColumnCountAt);

        // Empty on the first call and after an event of a new SPID took the buffer; otherwise an
        // older buffer is used again.
        if (!m_current) m_current = AllocateRecord(m_recordSize);
        // Clears the present flags of the event that used the buffer before; without this, missing
        // columns would seem to be there.
        std::memset(m_current.get(), 0, m_recordSize);
        DWORD storedClass = eventClass;
        std::memcpy(m_current.get(), &storedClass, sizeof storedClass);

        // 0 means that no SPID has been seen in this event so far.
        DWORD spid = 0;
        bool stopped = false;
        if (!later) {
            for (uint32_t i = 0; i < columns; ++i) {
                ColumnRecord column;
                ReadColumnRecord(column, true);
                TakeColumn(column, spid, stopped);
            }
        } else {
            // The event's records fill exactly the byte length it gives.
            uint64_t end = m_file.Tell() + columns;
            // With the records starting at 1000 and a length of 50, reading stops at exactly 1050;
            // a record ending at 1060 is an error.
            while (m_file.Tell() < end) {
                ColumnRecord column;
                ReadColumnRecord(column, true);
                // Tested before the column is taken, so that bytes beyond the event do not get
                // into its record.
                if (m_file.Tell() > end)
                    throw FileFormatException("A column record runs past the end of its trace event.");
                TakeColumn(column, spid, stopped);
            }
            // The stop event is not handed out and does not replace the last event of a SPID.
            if (stopped) {
                m_endKind = TraceEndStopped;
                return nullptr;
            }
            // The trace definition is no event of the trace.
            if (eventClass == kLaterDefinitionClass) continue;
        }

        // This event is still returned; the end kind takes effect at the start of the next call,
        // which gives null.
        if (eventClass == kClassInteractiveEnd) m_endKind = TraceEndInteractive;
        // The first event of a SPID creates an empty slot; events without a SPID share slot 0.
        std::unique_ptr<uint8_t[]>& slot = m_previous[spid];
        // The swap keeps this event as the SPID's last one and gives back the older buffer for
        // reuse, so there is at most one record per SPID besides the current one. It must come
        // after all columns are taken, since CopyRepeated still needs the older record.
        slot.swap(m_current);
        return slot.get();
    }
}

PkgTraceFileReader::PkgTraceFileReader(const Path& file, DWORD successorTraceId,
                                       std::optional<SYSTEMTIME> successorTime, bool truncated)
    : m_path(file), m_successorTraceId(successorTraceId), m_successorTime(successorTime), m_truncated(truncated) {
    m_reader = std::make_unique<TraceFileReader>(static_cast<std::u16string>(file));
    TraceFileEvent& e = m_binder;
    // Must come before the Bind calls, which check their offsets against this size; m_binder
    // serves just as the pattern for those offsets.
    m_reader->SetRecordSize(sizeof(TraceFileEvent));
    m_reader->BindUInt32(TRACE_COL_SPID, &e, &e.HasSpid, &e.Spid);
    m_reader->BindTimestamp(TRACE_COL_STARTTIME, &e, &e.HasStartTime, &e.StartTime);
    m_reader->BindUInt32(TRACE_COL_PERMISSIONS, &e, &e.HasPermissions, &e.Permissions);
    m_reader->BindUInt32(TRACE_COL_SUCCESS, &e, &e.HasSuccess, &e.Success);
    m_reader->BindUInt32(TRACE_COL_DATABASEID, &e, &e.HasDatabaseId, &e.DatabaseId);
    // 129 is 128 characters and the terminator, which fits the NVARCHAR(128) type of these name
    // columns.
    m_reader->BindWString(TRACE_COL_APPLICATIONNAME, &e, &e.HasApplicationName, e.ApplicationName, 129);
    m_reader->BindWString(TRACE_COL_DATABASENAME, &e, &e.HasDatabaseName, e.DatabaseName, 129);
    m_reader->BindWString(TRACE_COL_OBJECTOWNER, &e, &e.HasOwnerName, e.OwnerName, 129);
    m_reader->BindWString(TRACE_COL_OBJECTNAME, &e, &e.HasObjectName, e.ObjectName, 129);
    // Keeps at most 8191 characters of the statement; longer texts are cut.
    m_reader->BindWString(TRACE_COL_TEXTDATA, &e, &e.HasText, e.Text, 8192);
}

const TraceFileEvent* PkgTraceFileReader::EndOfStream() {
    // Warns when a successor is known by its trace id but its start was not met. A file the caller
    // already declared truncated gives no warning, as a missing end is expected there.
    if (m_successorTraceId != 0 && !m_successorReached && !m_truncated) {
        std::u16string name = m_path;
        CvWarning(
            "Trace file '%ls' does not contain a record of the next trace being started.  The most likely cause is "
            "that Vantrel's maximum file size setting is set too low on this audited server.  Another possible cause "
            "is that an administrator or a batch job with sa privileges stopped Vantrel's profiler trace using the "
            "sp_trace_setstatus procedure.  This will result in a gap in audit data.",
            name.c_str());
    }
    return nullptr;
}

const TraceFileEvent* PkgTraceFileReader::ReadEvent() {
    // Once the successor has started, the remaining events of this file are left unread and
    // further calls give null.
    if (m_successorReached) return nullptr;
    for (;;) {
        const TraceFileEvent* event;
        try {
            event = static_cast<const TraceFileEvent*>(m_reader->ReadEvent());
        } catch (const Corvane::EndOfFileException&) {
            if (!m_truncated) {
                std::u16string name = m_path;
                CvWarning(
                    "Trace file '%ls' appears to have been truncated.  This can happen if the audited SQL Server "
                    "crashes.  This may result in a gap in audit data for SELECTs and/or stored procedures.  "
                    "(Unexpected end of file while reading trace events.)",
                    name.c_str());
            }
            return EndOfStream();
        }
        if (!event) return EndOfStream();
        // Audit change events serve to find the successor's start and are not passed to the
        // caller.
        if (event->EventClass == kClassAuditChangeAudit) {
            if (IsSuccessorStart(*event)) {
                m_successorReached = true;
                return nullptr;
            }
            continue;
        }
        return event;
    }
}

bool PkgTraceFileReader::IsSuccessorStart(const TraceFileEvent& event) const {
    // With neither a time nor an id there is nothing to recognise a successor by, so the file is
    // read to its end.
    if (!m_successorTime && m_successorTraceId == 0) return false;
    if (m_successorTime) {
        if (!event.HasStartTime) {
            CvDebug("Audit Changed event in trace file doesn't have start time.");
            return false;
        }
        SYSTEMTIME start = event.StartTime;
        // Allows the event to be up to 10 ms early: with the successor at 12:00:00.007, a start of
        // 12:00:00.000 is accepted, while against 12:00:00.015 it is not. The time is changed in a
        // copy, because the event is const.
        AddTimeMS(start, 10);
        if (CompareTime(&start, &*m_successorTime) < 0) return false;
    }
    // Known by time alone, the successor is taken to start at the first audit change event that is
    // late enough.
    if (m_successorTraceId == 0) return true;
    if (!event.HasText) {
        CvDebug("Audit Changed event in trace file doesn't have text data.");
        return false;
    }
    const char16_t* text = event.Text;
    SqlTokenizer tokens(text, text + std::char_traits<char16_t>::length(text), false);
    // Expects a text such as "exec master..sp_trace_setstatus 2, 1", with the trace id as the
    // first argument; the two dots arrive as separate tokens. What follows the id is not looked
    // at, and any other form is not taken as a start.
    if (!tokens.Next() || !tokens.IsKeyword(u"exec")) return false;
    if (!tokens.Next() || !tokens.IsKeyword(u"master")) return false;
    if (!tokens.Next() || tokens.GetTokenText() != u".") return false;
    if (!tokens.Next() || tokens.GetTokenText() != u".") return false;
    if (!tokens.Next() || !tokens.IsKeyword(u"sp_trace_setstatus")) return false;
    if (!tokens.Next() || tokens.GetKind() != TokenNumber) return false;
    // The whole token must convert as an unsigned decimal number.
    std::u16string number = tokens.GetTokenText();
    if (number.empty()) return false;
    uint64_t value = 0;
    for (char16_t c : number) {
        // Rejects number tokens with a point, sign or exponent, so that "2.0" does not match trace
        // 2.
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<uint64_t>(c - u'0');
        // Tested after each digit, so the value stays within 32 bits before the next
        // multiplication and the 64-bit sum cannot overflow; 4294967296 is rejected.
        if (value > 0xFFFFFFFFull) return false;
    }
    return value == m_successorTraceId;
}
