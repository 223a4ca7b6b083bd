// SQL Server 7.0/2000 8 KB pages as the image builder writes them: the
// page header, the file header page of every database file, the boot page
// of the primary data file and torn-page detection. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SqlStandin {
namespace Image {
namespace PageLayout {

constexpr size_t kPageSize = 8192;
constexpr size_t kSectorSize = 512;
constexpr size_t kSectorsPerPage = kPageSize / kSectorSize;

// Page header (96 bytes).
constexpr size_t kHeaderVersion = 0;    // u8: 1
constexpr size_t kType = 1;             // u8
constexpr size_t kTypeFlags = 2;        // u8
constexpr size_t kLevel = 3;            // u8
constexpr size_t kFlagBits = 4;         // u16; kFlagTornBitsValid
constexpr size_t kIndexId = 6;          // u16
constexpr size_t kPrevPage = 8;         // u32 page, u16 file
constexpr size_t kFixedLength = 14;     // u16
constexpr size_t kNextPage = 16;        // u32 page, u16 file
constexpr size_t kSlotCount = 22;       // u16
constexpr size_t kObjectId = 24;        // u32
constexpr size_t kFreeCount = 28;       // u16: free bytes
constexpr size_t kFreeData = 30;        // u16: first byte behind the last row
constexpr size_t kThisPage = 32;        // u32 page, u16 file
constexpr size_t kPageLsn = 40;         // LSN (10 bytes) of the last change
constexpr size_t kGhostCount = 58;      // u16: ghost records on the page
constexpr size_t kTornBits = 60;        // u32
constexpr size_t kHeaderSize = 96;
constexpr uint8_t kHeaderVersionValue = 1;
constexpr uint16_t kFlagTornBitsValid = 0x100;

// Page types.
constexpr uint8_t kTypeData = 1;
constexpr uint8_t kTypeIndex = 2;
constexpr uint8_t kTypeText = 3;
constexpr uint8_t kTypeGam = 8;
constexpr uint8_t kTypeSgam = 9;
constexpr uint8_t kTypeIam = 10;
constexpr uint8_t kTypePfs = 11;
constexpr uint8_t kTypeBoot = 13;
constexpr uint8_t kTypeFileHeader = 15;

// The row offsets of a page's slot array lie at 8190 - 2 * slot.
constexpr size_t kSlotArrayEnd = kPageSize - 2;
constexpr size_t kSlotEntrySize = 2;
// Bytes for rows and slots on an empty page.
constexpr size_t kPageSpace = kPageSize - kHeaderSize;

// Every database file starts with a file header page (page 0); the primary
// data file's page 9 is the boot page.
constexpr uint32_t kFileHeaderPage = 0;
constexpr uint32_t kBootPage = 9;
// The clustered sysindexes starts on page 24 of file 1.
constexpr uint32_t kSysindexesFirstPage = 24;
static_assert(kBootPage * kPageSize == 0x12000, "the boot page lies at byte 0x12000");

// Boot page LSNs.
constexpr size_t kBootLastBackupLsn = 420;    // end of the last log backup
constexpr size_t kBootLastDbBackupLsn = 432;  // the last full database backup
constexpr size_t kBootLastCheckpointLsn = 444;  // the last BEGIN_CKPT record

// PFS pages: page 1 and every 8088th page after it hold one byte per page
// of their interval, in one row behind a 4-byte row header.
constexpr uint32_t kPfsFirstPage = 1;
constexpr uint32_t kPfsInterval = 8088;
constexpr size_t kPfsRowHeader = 4;
constexpr uint8_t kPfsAllocated = 0x40;
constexpr uint8_t kPfsMixedExtent = 0x20;
constexpr uint8_t kPfsIamPage = 0x10;
constexpr uint8_t kPfsGhosts = 0x08;
constexpr uint8_t kPfsFullnessMask = 0x07;  // 0 empty, 1 to 50%, 2 to 80%, 3 to 95%, 4 full

// IAM pages: slot 0 is the header row, slot 1 the extent bitmap of the
// interval that starts at the header's first page; the page header's
// next page continues the chain.
constexpr uint32_t kExtentPages = 8;
constexpr size_t kIamHeaderFixedEnd = 94;     // u16 at row byte 2; the row is 2 bytes longer
constexpr size_t kIamFirstPage = 40;          // u32 page, u16 file
constexpr size_t kIamSinglePages = 46;        // 8 x (u32 page, u16 file): mixed-extent pages
constexpr size_t kIamSinglePageCount = 8;
constexpr size_t kIamSinglePageEntry = 6;
constexpr size_t kIamBitmapStart = 4;         // bit i: extent i of the interval, low bit first
constexpr size_t kIamBitmapBytes = 7988;
constexpr uint32_t kIamIntervalExtents = kIamBitmapBytes * 8;
constexpr uint32_t kIamIntervalPages = kIamIntervalExtents * kExtentPages;
static_assert(kIamSinglePages + kIamSinglePageCount * kIamSinglePageEntry == kIamHeaderFixedEnd,
              "the single-page entries end the IAM header row");
static_assert(kHeaderSize + kIamHeaderFixedEnd + 2 + kIamBitmapStart + kIamBitmapBytes + 2 + 2 * kSlotEntrySize <=
                  kPageSize, "both IAM rows fit one page");
static_assert(kHeaderSize + kPfsRowHeader + kPfsInterval + 2 + kSlotEntrySize == kPageSize,
              "the PFS row fills its page");

// Torn-page detection: the low two bits of the last byte of sectors 1 to
// 15 hold the pattern p (1 or 2), also kept in the torn bits' low two
// bits; the bits they replaced lie in torn-bit pair k (bits 2k, 2k+1).
constexpr uint32_t kTornPatternMask = 3;

}  // namespace PageLayout
}  // namespace Image
}  // namespace SqlStandin
