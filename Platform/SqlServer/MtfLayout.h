// Microsoft Tape Format (MTF 1.00a) as SQL Server 7.0/2000 writes its
// backups: the block and stream layout that the image builder writes.
// Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SqlServerImage {
namespace MtfLayout {

// Common descriptor block header (52 bytes).
constexpr size_t kBlockType = 0;             // four characters
constexpr size_t kBlockAttributes = 4;       // u32
constexpr size_t kBlockFirstEvent = 8;       // u16: offset of the block's first stream
constexpr size_t kBlockOsId = 10;            // u8
constexpr size_t kBlockFormatAddress = 20;   // u64: address in logical blocks
constexpr size_t kBlockControlId = 36;       // u32
constexpr size_t kBlockStringType = 48;      // u8: 2 = UTF-16
constexpr size_t kBlockChecksum = 50;        // u16: XOR of the 25 words before it
constexpr size_t kBlockHeaderSize = 52;
static_assert(kBlockChecksum + 2 == kBlockHeaderSize, "common block header");

// Stream header (22 bytes).
constexpr size_t kStreamId = 0;
constexpr size_t kStreamFsAttributes = 4;     // u16
constexpr size_t kStreamMediaAttributes = 6;  // u16
constexpr size_t kStreamLength = 8;           // u64
constexpr size_t kStreamChecksum = 20;        // u16: XOR of the 10 words before it
constexpr size_t kStreamHeaderSize = 22;
constexpr uint64_t kStreamAlignment = 4;
static_assert(kStreamChecksum + 2 == kStreamHeaderSize, "stream header");

// TAPE.
constexpr size_t kTapeFamilyId = 52;          // u32
constexpr size_t kTapeSequence = 60;          // u16
constexpr size_t kTapeSoftFilemark = 64;      // u16, 512-byte units
constexpr size_t kTapeLogicalBlock = 84;      // u16
constexpr size_t kTapeVendorId = 86;          // u16
constexpr size_t kTapeDate = 88;              // 5 bytes
constexpr size_t kTapeMajorVersion = 93;      // u8: 1
constexpr size_t kTapeFieldsEnd = 96;
// SSET.
constexpr size_t kSsetVendorId = 60;          // u16
constexpr size_t kSsetNumber = 62;            // u16
constexpr size_t kSsetWriteDate = 88;         // 5 bytes
constexpr size_t kSsetSoftwareMajor = 93;     // u8
constexpr size_t kSsetFieldsEnd = 100;
// VOLB.
constexpr size_t kVolbWriteDate = 68;         // 5 bytes
constexpr size_t kVolbFieldsEnd = 76;
// MSTL: start and end of the VLF's log data in the log file.
constexpr size_t kMstlStart = 60;             // u64
constexpr size_t kMstlEnd = 68;               // u64
constexpr size_t kMstlFieldsEnd = 80;
// MSCI, MSLS and MSDA carry no fields of their own that a reader uses.
constexpr size_t kMsciFieldsEnd = 56;
constexpr size_t kMsdaFieldsEnd = 60;
// ESET.
constexpr size_t kEsetSetNumber = 76;         // u16
constexpr size_t kEsetWriteDate = 78;         // 5 bytes
constexpr size_t kEsetFieldsEnd = 88;
static_assert(kMstlEnd + 8 <= kMstlFieldsEnd && kSsetWriteDate + 5 <= kSsetFieldsEnd, "block fields");

// The configuration record at the start of an MQCI stream's data.
constexpr size_t kConfigFixedSize = 240;
constexpr size_t kConfigTagOffset = 0;        // "SCIN"
constexpr size_t kConfigLsnA = 32;            // u32, u32, u16
constexpr size_t kConfigLsnB = 42;            // the backup's last LSN
constexpr size_t kConfigLsnC = 52;
constexpr size_t kConfigStartDate = 77;       // 5 bytes, packed like the block dates
constexpr size_t kConfigFinishDate = 82;      // 5 bytes
constexpr size_t kConfigBackupType = 87;      // 'L' log, 'D' database, 'I' differential
constexpr size_t kConfigNameBytes = 104;      // u16
constexpr size_t kConfigNameOffset = 106;     // u16, from the record start
constexpr size_t kConfigNameDefaultOffset = 108;
static_assert(kConfigLsnA + 10 == kConfigLsnB && kConfigLsnB + 10 == kConfigLsnC, "configuration LSNs");

// Log and data streams start with two bytes of padding, so their payload
// lies on a multiple of 4 behind the 22-byte header.
constexpr size_t kPayloadPadding = 2;
// Payloads are placed on multiples of this many bytes (by an APAD stream).
constexpr uint64_t kPayloadAlignment = 512;

}  // namespace MtfLayout
}  // namespace SqlServerImage
