// The 8 KB data page and the data row of SQL Server 7.0 and 2000 as the log
// reader reads them: the page header fields, the slot array at the page's
// end, the row status bits, the null bitmap and the variable-column offsets.
#pragma once

#include <cstdint>

namespace Page {

constexpr uint32_t kSize = 8192;  // SQL_PAGE_SIZE

constexpr uint32_t kTypeOffset = 1;           // u8: 1 data, 2 index
constexpr uint32_t kFlagsOffset = 4;          // u16
constexpr uint16_t kFlagTornBitsValid = 0x100;
constexpr uint32_t kFixedLengthOffset = 14;   // u16
constexpr uint32_t kNextPageOffset = 16;      // u32, then the next page's file id (u16) at 20
constexpr uint32_t kNextFileOffset = 20;
constexpr uint32_t kSlotCountOffset = 22;     // u16, compared as signed
constexpr uint32_t kObjectIdOffset = 24;      // u32
constexpr uint32_t kFreeDataOffset = 30;      // u16
constexpr uint32_t kPageNumberOffset = 32;    // u32: the page's own id, with its file id (u16) at 36
constexpr uint32_t kFileIdOffset = 36;
constexpr uint32_t kPageLsnOffset = 40;       // LSN of the page's last change
constexpr uint32_t kTornBitsOffset = 60;      // u32
constexpr uint32_t kSlotArrayEnd = kSize - 2;  // slot n's entry is at kSlotArrayEnd - 2 n
constexpr uint32_t kMaxRowOffset = kSize - 5;  // a row header of 4 bytes must fit before the last byte
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kSectors = kSize / kSectorSize;

constexpr uint8_t kPageTypeData = 1;
constexpr uint8_t kPageTypeIndex = 2;

}  // namespace Page

// The IAM page of an index: row 0 the header, row 1 the extent bitmap of
// one interval of the file.
namespace Iam {

constexpr uint32_t kIntervalFirstPageOffset = 40;  // header row: u32, with its file id (u16) at 44
constexpr uint32_t kIntervalFileOffset = 44;
constexpr uint32_t kSinglePagesOffset = 46;        // header row: pages of mixed extents
constexpr uint32_t kSinglePageEntrySize = 6;       // page number u32, file id u16
constexpr uint32_t kSinglePageCount = 8;
constexpr uint32_t kBitmapBitsOffset = 4;          // bitmap row: bits from here, least significant first
constexpr uint32_t kPagesPerExtent = 8;

}  // namespace Iam

namespace Row {

constexpr uint32_t kStatusAOffset = 0;
constexpr uint32_t kStatusBOffset = 1;
constexpr uint32_t kFixedEndOffset = 2;  // u16: the column count's position
constexpr uint32_t kFixedDataOffset = 4;  // the first fixed-length column
constexpr uint32_t kHeaderSize = 4;
constexpr uint8_t kTypeMask = 0x0E;      // bits 1-3
constexpr uint8_t kHasNullBitmap = 0x10;
constexpr uint8_t kHasVarColumns = 0x20;
constexpr uint16_t kVarColumnOutOfRow = 0x8000;

constexpr uint8_t kPrimary = 0;
constexpr uint8_t kForwarded = 1;
constexpr uint8_t kForwardingStub = 2;
constexpr uint8_t kIndex = 3;
constexpr uint8_t kBlobFragment = 4;
constexpr uint8_t kGhostIndex = 5;
constexpr uint8_t kGhostData = 6;
constexpr uint8_t kGhostVersion = 7;
constexpr uint8_t kNoType = 0x36;  // status 0x40, 0x80, 0xC0: no row type

// A forwarding stub: the status byte 4, then the target row's page (u32),
// file (u16) and slot (u16).
constexpr uint8_t kStubStatus = 4;
constexpr uint32_t kStubPageOffset = 1;
constexpr uint32_t kStubFileOffset = 5;
constexpr uint32_t kStubSlotOffset = 7;
constexpr uint32_t kStubSize = 9;
constexpr uint16_t kMaxFileId = 1400;  // a stub's file id is below this

}  // namespace Row

namespace RawRecord {

constexpr uint32_t kLengthOffset = 2;           // u16
constexpr uint32_t kOpcodeOffset = 14;          // u8
constexpr uint32_t kContextOffset = 15;         // u8
constexpr uint32_t kDeleteCountOffset = 48;     // u16, DELETE_ROWS
constexpr uint32_t kInsertCountOffset = 52;     // u16, INSERT_ROWS and modify records
constexpr uint32_t kElementLengthsOffset = 54;  // u16 each
constexpr uint32_t kFirstElementOffset = 56;
// The public record's body starts at the raw record's byte 24.
constexpr uint32_t kPublicBodyOffset = 24;

}  // namespace RawRecord

// 1 when the page, as read from its file, is torn; restores the sectors'
// bits either way (PageCache.cpp).
int CheckTornPage(uint8_t* page);
