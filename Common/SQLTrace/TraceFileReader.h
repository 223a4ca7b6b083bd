// The reader of finished SQL Server trace files: decodes the record stream
// of SqlTraceFile.h, rebuilds each event into a caller's fixed record of
// bound columns, fills in the values that the file leaves out because they
// repeat, and tells how the stream ended. PkgTraceFileReader is the trace
// packager's reader on top of it, with the successor rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CvException.h"
#include "CvTypes.h"
#include "FileReader.h"
#include "Path.h"
#include "TraceColumns.h"

namespace Corvane {

class FileFormatException : public CvException {
public:
    explicit FileFormatException(const char* detail);
    FileFormatException(const FileFormatException&) = default;
    CvException* Clone() const override { return new FileFormatException(*this); }
};

class EndOfFileException : public FileFormatException {
public:
    EndOfFileException() : FileFormatException("Unexpected end of file.") {}
    EndOfFileException(const EndOfFileException&) = default;
    CvException* Clone() const override { return new EndOfFileException(*this); }
};

}  // namespace Corvane

enum TraceEndKind : int {
    TraceEndNone = 0,         // still reading
    TraceEndStopped = 1,      // a trace stop record
    TraceEndInteractive = 2,  // an event of class 5
    TraceEndFull = 3,         // the end of the file
};

// Which header and event layout the file has.
enum class TraceFileLayout {
    Sql2000,  // SQL Server 7.0/2000: u32 stream offset at 4, events by column count
    Later,    // SQL Server 2005 and later: header size at 2, events by byte length
};

class TraceFileReader {
public:
    // Opens the file and positions it at the first event; throws on failure.
    explicit TraceFileReader(const std::u16string& fileName);

    // The caller's event record: the event class as a u32, then the fields
    // that the Bind calls place. Each bound column has a one-byte present
    // flag and a value slot inside the record.
    void SetRecordSize(size_t bytes);
    void BindUInt32(WORD column, void* record, bool* present, DWORD* value);
    void BindTimestamp(WORD column, void* record, bool* present, SYSTEMTIME* value);
    // `capacity` characters, the terminator included; longer texts are cut.
    void BindWString(WORD column, void* record, bool* present, char16_t* buffer, size_t capacity);
    // A UINT64 or BLOB column as bytes: the byte count, then up to
    // `capacity` bytes.
    void BindBytes(WORD column, void* record, bool* present, DWORD* length, uint8_t* buffer, size_t capacity);

    // The filled record, valid until the next call; null once the stream
    // has ended.
    const void* ReadEvent();
    TraceEndKind GetEndKind() const { return m_endKind; }

    TraceFileLayout GetLayout() const { return m_layout; }
    // The server version that a later-layout header names; 0 otherwise.
    int GetServerMajorVersion() const { return m_majorVersion; }
    int GetServerBuild() const { return m_build; }
    uint64_t GetStreamOffset() const { return m_streamOffset; }

private:
    struct ColumnRecord {
        WORD Id;
        const uint8_t* Data;
        uint32_t Length;
    };
    enum class SlotKind : uint8_t { Unbound, UInt32, Timestamp, WString, Bytes };
    struct Binding {
        SlotKind Kind = SlotKind::Unbound;
        size_t PresentAt = 0;
        size_t LengthAt = 0;  // Bytes only
        size_t ValueAt = 0;
        size_t Capacity = 0;  // bytes of the value slot
    };

    void ReadHeader();
    // False for "no record" (only when not required).
    bool ReadColumnRecord(ColumnRecord& record, bool required);
    bool ZeroRun(bool required);
    void Bind(WORD column, TRACE_COLTYPE type, SlotKind kind, const void* record, const void* present,
              const void* length, const void* value, size_t capacity);
    // Puts one column record of the current event into the record.
    void TakeColumn(const ColumnRecord& column, DWORD& spid, bool& stopped);
    void CopyRepeated(const ColumnRecord& column, DWORD spid);

    FileReader m_file;
    TraceFileLayout m_layout = TraceFileLayout::Sql2000;
    TraceEndKind m_endKind = TraceEndNone;
    uint64_t m_streamOffset = 0;
    int m_majorVersion = 0;
    int m_build = 0;
    size_t m_recordSize = sizeof(DWORD);
    std::unique_ptr<uint8_t[]> m_current;  // the record being filled
    std::map<DWORD, std::unique_ptr<uint8_t[]>> m_previous;  // SPID -> that SPID's last event
    Binding m_bindings[TRACE_COL_MAX + 1];
};

// The trace packager's event record.
struct TraceFileEvent {
    DWORD EventClass;
    bool HasSpid;
    DWORD Spid;
    bool HasStartTime;
    SYSTEMTIME StartTime;
    bool HasPermissions;
    DWORD Permissions;
    bool HasSuccess;
    DWORD Success;
    bool HasDatabaseId;
    DWORD DatabaseId;
    bool HasApplicationName;
    char16_t ApplicationName[129];
    bool HasDatabaseName;
    char16_t DatabaseName[129];
    bool HasOwnerName;
    char16_t OwnerName[129];
    bool HasObjectName;
    char16_t ObjectName[129];
    bool HasText;
    char16_t Text[8192];
};
static_assert(offsetof(TraceFileEvent, EventClass) == 0, "the record starts with the event class");

// What the trace packager reads events from.
class TraceEventSource {
public:
    virtual ~TraceEventSource() = default;
    // The next event, valid until the next call, or null at the end.
    virtual const TraceFileEvent* ReadEvent() = 0;
    virtual TraceEndKind GetEndKind() = 0;
};

class PkgTraceFileReader : public TraceEventSource {
public:
    // successorTraceId 0 for none; `truncated` when the file is known to be
    // cut short (no warnings about its end).
    PkgTraceFileReader(const Path& file, DWORD successorTraceId, std::optional<SYSTEMTIME> successorTime,
                       bool truncated);

    const TraceFileEvent* ReadEvent() override;
    TraceEndKind GetEndKind() override { return m_reader->GetEndKind(); }

    bool IsSuccessorStart(const TraceFileEvent& event) const;

private:
    const TraceFileEvent* EndOfStream();

    Path m_path;
    DWORD m_successorTraceId;
    std::optional<SYSTEMTIME> m_successorTime;
    bool m_truncated;
    bool m_successorReached = false;
    std::unique_ptr<TraceFileReader> m_reader;
    TraceFileEvent m_binder{};  // only its field addresses are used, to place the bindings
};
