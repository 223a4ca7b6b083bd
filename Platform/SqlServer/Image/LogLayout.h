// The SQL Server 7.0/2000 transaction log as the image builder writes it:
// the log file's VLFs and their headers, log blocks with their sector
// parity, stuffed bytes and slot arrays, and the log records the readers
// look at. Little-endian throughout. Offsets are from the start of the
// structure named in each group.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SqlStandin {
namespace Image {
namespace LogLayout {

constexpr size_t kSectorSize = 512;

// An LSN: u32 VLF sequence number, u32 block number (512-byte units from
// the start of the VLF), u16 slot (record number in the block, from 1).
constexpr size_t kLsnSequence = 0;
constexpr size_t kLsnBlock = 4;
constexpr size_t kLsnSlot = 8;
constexpr size_t kLsnSize = 10;

// The log file: page 0 is a file header page (see PageLayout.h); the VLFs
// follow one after the other from byte 8192.
constexpr uint64_t kFirstVlfOffset = 8192;

// VLF header, at the VLF's first byte; the VLF's first log block lies at
// VLF offset 8192, which is block number 16.
constexpr size_t kVlfMagic = 0;          // u8 0xAB
constexpr size_t kVlfParity = 1;         // u8: 0 never used, else 0x40 or 0x80
constexpr size_t kVlfStatus = 2;         // u16: 1 or 2
constexpr size_t kVlfSequence = 4;       // u32
constexpr size_t kVlfSize = 16;          // u32: bytes of the VLF, header included
constexpr size_t kVlfFileOffset = 24;    // u64: the VLF's offset in its file
constexpr size_t kVlfCreateLsn = 32;     // LSN: the end of the log when the VLF was added; 0 for one made with the file
constexpr size_t kVlfHeaderBytes = kVlfCreateLsn + kLsnSize;
constexpr uint8_t kVlfMagicByte = 0xAB;
constexpr uint16_t kVlfStatusUnused = 1;
constexpr uint16_t kVlfStatusUsed = 2;
constexpr uint32_t kVlfHeaderArea = 8192;
constexpr uint32_t kVlfFirstBlock = kVlfHeaderArea / kSectorSize;
static_assert(kVlfFirstBlock == 16, "the first block of a VLF is block 16");
// A VLF holds its header area and at least one sector of blocks.
constexpr uint32_t kVlfMinimumSize = kVlfHeaderArea + kSectorSize;

// The VLF's parity bit: 0x40 on the first use of a VLF, 0x80 when reused.
constexpr uint8_t kParityFirstUse = 0x40;
constexpr uint8_t kParityReuse = 0x80;
constexpr uint8_t kParityMask = 0xC0;

// Log block header.
constexpr size_t kBlockVersion = 0;      // u16, not 0; its low byte is sector 0's parity byte
constexpr size_t kBlockRecordCount = 2;  // u16 NumOfRecs, below kRecordCountLimit
constexpr size_t kBlockSlotArray = 4;    // u16 offsetToSlotArray: end of the slot array
constexpr size_t kBlockNext = 6;         // u16 offsetToNext: length of the block
constexpr size_t kBlockStatus = 8;       // u16: 0 or 1
constexpr size_t kBlockPrev = 10;        // u16 offsetToPrev: length of the previous block of the VLF, 0 for the first
constexpr size_t kBlockLsn = 12;         // LSN: the VLF's sequence number, this block's number, the first slot
constexpr size_t kBlockHeaderSize = 24;  // the first record starts here
static_assert(kBlockLsn + kLsnSize + 2 == kBlockHeaderSize, "block header");
constexpr uint16_t kBlockVersionValue = 1;
constexpr uint16_t kBlockStatusWritten = 1;
constexpr uint32_t kMaxBlockSize = 61440;      // MAX_PACKAGE_SIZE
constexpr uint32_t kRecordCountLimit = 2457;   // NumOfRecs must stay below it
constexpr uint16_t kFirstSlot = 1;

// Sector parity: the first byte of every sector of a block carries the VLF
// parity bit, plus these bits in the block's first and last sectors. The
// byte it displaced is kept at block offset offsetToNext - 1 - sector.
constexpr uint8_t kSectorFirstBit = 0x10;
constexpr uint8_t kSectorLastBit = 0x08;

// The slot array: the u16 offset of record n (from 1) lies at
// offsetToSlotArray - 2 * n. The builder puts it right behind the records.
constexpr size_t kSlotEntrySize = 2;

// Log record header (every record).
constexpr size_t kRecLength = 2;         // u16: bytes of the record; the next record follows directly
constexpr size_t kRecPrevLsn = 4;        // LSN: previous record of the same transaction (null for its first)
constexpr size_t kRecOperation = 14;     // u8
constexpr size_t kRecContext = 15;       // u8
constexpr size_t kRecXactLow = 16;       // u32
constexpr size_t kRecXactHigh = 20;      // u16
constexpr size_t kRecFlags = 22;         // u16
constexpr size_t kRecBody = 24;
static_assert(kRecPrevLsn + kLsnSize == kRecOperation, "record header");
// Record lengths are whole multiples of 4, so records (and the 4-byte
// alignment of their elements) lie on 4-byte boundaries of the block.
constexpr size_t kRecordAlignment = 4;

// SQL Server datetime (8 bytes): u32 ticks of 1/300 s since midnight, then
// i32 days since 1900-01-01.
constexpr size_t kDateTimeTicks = 0;
constexpr size_t kDateTimeDays = 4;
constexpr size_t kDateTimeSize = 8;

// BEGIN_XACT.
constexpr size_t kBeginUid = 24;          // u16 database user id
constexpr size_t kBeginWord = 26;         // u16
constexpr size_t kBeginSpid = 28;         // u32 server process id
constexpr size_t kBeginXactWord = 32;     // u16
constexpr size_t kBeginTime = 40;         // datetime
constexpr size_t kBeginNamePresent = 48;  // u16: not 0 when a name follows
constexpr size_t kBeginNameLength = 50;   // u16: bytes of the name
constexpr size_t kBeginName = 52;         // UTF-16 name
static_assert(kBeginTime + kDateTimeSize == kBeginNamePresent, "BEGIN_XACT");

// COMMIT_XACT and ABORT_XACT.
constexpr size_t kEndTime = 24;           // datetime
constexpr size_t kEndBeginLsn = 32;       // LSN of the transaction's BEGIN_XACT
constexpr size_t kEndSize = kEndBeginLsn + kLsnSize;

// BEGIN_CKPT and END_CKPT: the time. END_CKPT's previous LSN is its
// BEGIN_CKPT's LSN.
constexpr size_t kCkptTime = 24;
constexpr size_t kCkptSize = kCkptTime + kDateTimeSize;

// XACT_CKPT: the transactions open at the checkpoint.
constexpr size_t kXactCkptCount = 24;      // u16
constexpr size_t kXactCkptEntries = 32;
constexpr size_t kXactCkptEntrySize = 56;
constexpr size_t kXactEntryXactLow = 0;    // u32
constexpr size_t kXactEntryXactHigh = 4;   // u16
constexpr size_t kXactEntryFirstLsn = 8;
constexpr size_t kXactEntryLastLsn = 20;
static_assert(kXactEntryLastLsn + kLsnSize <= kXactCkptEntrySize, "XACT_CKPT entry");

// Row operations: the body starts with the row id, the object id and
// index id lie further in.
constexpr size_t kRowPage = 24;      // u32
constexpr size_t kRowFile = 28;      // u16
constexpr size_t kRowSlot = 30;      // u16
constexpr size_t kRowObjectId = 32;  // u32
constexpr size_t kRowPrevPageLsn = 36;  // LSN: the page's LSN before this change
constexpr size_t kRowIndexId = 46;   // u16
constexpr size_t kRowLocatorEnd = 48;
static_assert(kRowPrevPageLsn + kLsnSize == kRowIndexId, "row locator");
// Then the elements: DELETE_ROWS keeps its element count at 48; MODIFY_ROW
// and MODIFY_COLUMNS the row offset of the change at 48 and MODIFY_ROW the
// replaced length at 50; every row operation the element count at 52 and
// the element lengths from 54. One element lies at 56; two or more follow
// the length array, each on a 4-byte boundary of the record.
constexpr size_t kRowDeleteCount = 48;   // u16
constexpr size_t kRowModifyOffset = 48;  // u16
constexpr size_t kRowReplaced = 50;      // u16
constexpr size_t kRowElementCount = 52;  // u16
constexpr size_t kRowElementLengths = 54;
constexpr size_t kRowSingleElement = 56;
static_assert(kRowElementLengths + 2 == kRowSingleElement, "one element follows its length");
// MODIFY_COLUMNS: element 0 holds one entry per changed region (u16 row
// offset in the row before the change, u16 end of the region there),
// element 1 the before length of each region (u16), element 2 the
// clustered key, then the before and after bytes of each region.
constexpr size_t kRegionEntrySize = 4;
constexpr size_t kRegionOffset = 0;
constexpr size_t kRegionEnd = 2;
// The flags bit of a compensation record, written while a transaction is
// rolled back.
constexpr uint16_t kFlagCompensation = 0x0001;

// Operation codes.
constexpr uint8_t kOpNull = 0;
constexpr uint8_t kOpFormatPage = 1;
constexpr uint8_t kOpInsertRows = 2;
constexpr uint8_t kOpDeleteRows = 3;
constexpr uint8_t kOpModifyRow = 4;
constexpr uint8_t kOpModifyHeader = 5;
constexpr uint8_t kOpModifyColumns = 6;
constexpr uint8_t kOpSetBits = 7;
constexpr uint8_t kOpSetMaskBits = 8;
constexpr uint8_t kOpDeltaSysind = 9;
constexpr uint8_t kOpSetFreeSpace = 10;
constexpr uint8_t kOpDeleteSplit = 11;
constexpr uint8_t kOpUndoDeleteSplit = 12;
constexpr uint8_t kOpExpungeRows = 13;
constexpr uint8_t kOpFileHdrModif = 16;
constexpr uint8_t kOpBeginXact = 128;
constexpr uint8_t kOpCommitXact = 129;
constexpr uint8_t kOpAbortXact = 130;
constexpr uint8_t kOpMarkDdl = 136;
constexpr uint8_t kOpBeginCkpt = 150;
constexpr uint8_t kOpXactCkpt = 152;
constexpr uint8_t kOpEndCkpt = 153;
constexpr uint8_t kOpBufWrite = 154;
constexpr uint8_t kOpSortBegin = 170;
constexpr uint8_t kOpCreateIndex = 173;

// Contexts (those up to 23 have names).
constexpr uint8_t kContextNull = 0;
constexpr uint8_t kContextHeap = 1;
constexpr uint8_t kContextClustered = 2;
constexpr uint8_t kContextIndexLeaf = 3;
constexpr uint8_t kContextIndexInterior = 4;
constexpr uint8_t kContextTextMix = 5;
constexpr uint8_t kContextTextTree = 6;
constexpr uint8_t kContextIam = 10;
constexpr uint8_t kContextPfs = 11;
constexpr uint8_t kContextMarkAsGhost = 19;
constexpr uint8_t kContextLastNamed = 23;

}  // namespace LogLayout
}  // namespace Image
}  // namespace SqlStandin
