// The SQL Server trace file (.trc) as the system reads and writes it. All
// numbers are little-endian.
//
// SQL Server 7.0/2000 layout:
//   offset 0   4 bytes   not read (the writer puts the Unicode marker 0xFEFF
//                        and two zero bytes there)
//   offset 4   u32       file offset at which the record stream begins
//   then                 header bytes up to that offset, not read
// Later versions (2005 and after) begin with the Unicode marker 0xFEFF, the
// header size as a u16 (where their stream begins), the file version 1 as a
// u16 and the provider name "Microsoft SQL Server" in UTF-16; their header
// also holds the server's version and name. The reader recognises them by
// the marker, the version and the provider name's first character.
//
// The record stream: column records to the end of the file, each
//   u16 column id | u8 length (255: a u32 length follows) | data
// A column id of 0 starts zero padding: the rest of the file is zeros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SqlTraceFile {

// Header, 7.0/2000 layout.
constexpr size_t kFixedHeaderBytes = 8;  // read before anything else
constexpr size_t kStreamOffsetAt = 4;    // u32

// The header this system's writer puts before the stream. Only the stream
// offset is read back; the other fields are filled as a 2000 server would
// plausibly fill them (see TraceFileWriter).
constexpr size_t kWriterProviderNameAt = 8;  // UTF-16, kProviderNameBytes
constexpr size_t kProviderNameBytes = 128;
constexpr size_t kWriterMajorVersionAt = kWriterProviderNameAt + kProviderNameBytes;  // u8
constexpr size_t kWriterMinorVersionAt = kWriterMajorVersionAt + 1;                   // u8
constexpr size_t kWriterBuildAt = kWriterMinorVersionAt + 1;                          // u16
constexpr size_t kWriterHeaderBytes = kWriterBuildAt + 2 + 4;
constexpr uint8_t kWriterMajorVersion = 8;  // SQL Server 2000
constexpr uint16_t kWriterBuild = 194;
static_assert(kWriterMajorVersionAt == 136 && kWriterBuildAt == 138 && kWriterHeaderBytes == 144,
              "writer header layout");

// Header, later layout.
constexpr uint16_t kUnicodeMarker = 0xFEFF;
constexpr size_t kUnicodeMarkerAt = 0;     // u16
constexpr size_t kLaterHeaderSizeAt = 2;   // u16: where the stream begins
constexpr size_t kLaterFileVersionAt = 4;  // u16
constexpr uint16_t kLaterFileVersion = 1;
constexpr size_t kLaterProviderNameAt = 6;  // UTF-16, kProviderNameBytes
constexpr size_t kLaterMajorVersionAt = kLaterProviderNameAt + kProviderNameBytes + 256;  // u8
constexpr size_t kLaterMinorVersionAt = kLaterMajorVersionAt + 1;                          // u8
constexpr size_t kLaterBuildAt = kLaterMinorVersionAt + 1;                                 // u16
constexpr size_t kLaterServerNameAt = kLaterBuildAt + 6;  // UTF-16, kProviderNameBytes
constexpr size_t kLaterHeaderReadBytes = kLaterServerNameAt + kProviderNameBytes;
static_assert(kLaterMajorVersionAt == 0x186 && kLaterBuildAt == 0x188 && kLaterServerNameAt == 0x18E,
              "later header layout");

// Column records.
constexpr size_t kColumnIdBytes = 2;
constexpr size_t kShortLengthBytes = 1;
constexpr uint8_t kLongLengthMarker = 255;
constexpr size_t kLongLengthBytes = 4;

// Column ids with a meaning of their own.
constexpr uint16_t kZeroPadding = 0;
constexpr uint16_t kEventBegin = 0xFFF6;
constexpr uint16_t kTraceStop = 0xFFF9;
constexpr uint16_t kRepeatedColumns = 0xFFF3;

// EVENT_BEGIN data, 7.0/2000: u16 event class, u16 number of column records
// that follow and belong to the event; further bytes are ignored.
constexpr size_t kEventClassAt = 0;
constexpr size_t kEventColumnCountAt = 2;
constexpr size_t kEventBeginMinBytes = 4;
// EVENT_BEGIN data, later versions: u16 event class, u32 byte length of the
// column records that follow and belong to the event.
constexpr size_t kLaterEventLengthAt = 2;
constexpr size_t kLaterEventBeginMinBytes = 6;
// Later versions wrap the trace definition in a first event of this class,
// and the trace stop record in an event of the next.
constexpr uint16_t kLaterDefinitionClass = 0xFFFE;
constexpr uint16_t kLaterStopClass = 0xFFFD;

// Values by column type.
constexpr size_t kUInt32Bytes = 4;
constexpr size_t kUInt64Bytes = 8;
constexpr size_t kTimestampBytes = 16;  // SYSTEMTIME: eight u16

// Event classes the reader itself looks at.
constexpr uint16_t kClassInteractiveEnd = 5;
constexpr uint16_t kClassAuditChangeAudit = 117;

// The largest column record the reader takes: a length above it (or above
// what is left of the file) is a damaged record, not a request for memory.
constexpr uint32_t kMaxColumnBytes = 256u * 1024 * 1024;

}  // namespace SqlTraceFile
