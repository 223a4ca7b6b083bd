// On-disk layout of the SQL Server 7.0/2000 transaction log as the reader
// reads it: the data file's boot page, the online log file's header page and
// VLF headers, log blocks (packages) with their sector parity, and the fixed
// part of a log record. All numbers are little-endian.
//
//   log file   header page (8192 bytes), then VLFs one after the other
//   VLF        a VLF header sector, its first block at byte 8192 (block 16)
//   block      PACKAGE_HDR, records, slot array, the bytes that the parity
//              byte of each 512-byte sector displaced, at the block's end
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/SorbexRecords.h"

// Pages of the data and log files.
constexpr uint32_t kSqlPageSize = 8192;

// The database boot page in the primary data file and the LSNs it keeps.
constexpr uint64_t kBootPageOffset = 0x12000;
constexpr uint32_t kBootLastBackupLsnOffset = 420;    // last log backup
constexpr uint32_t kBootLastDBBackupLsnOffset = 432;  // last database backup
constexpr uint32_t kBootLastCkptLsnOffset = 444;      // last checkpoint
static_assert(kBootLastBackupLsnOffset + sizeof(LSN) <= kBootLastDBBackupLsnOffset &&
                  kBootLastDBBackupLsnOffset + sizeof(LSN) <= kBootLastCkptLsnOffset &&
                  kBootLastCkptLsnOffset + sizeof(LSN) <= kSqlPageSize,
              "boot page LSNs");

// An online log file starts with a header page that begins with these two
// bytes; its first VLF follows the page.
constexpr uint8_t kFileHeaderPageBytes[2] = {0x01, 0x0F};
constexpr uint64_t kFirstVlfOffset = kSqlPageSize;

// Log blocks are whole 512-byte sectors; block numbers count sectors from
// the VLF's start.
constexpr uint32_t kLogSectorSize = 512;

// VLF header, the first sector of a VLF in an online log file: its mark,
// its parity byte (0 for a VLF never used), its version (1 or 2), its
// sequence number (u32) and its size in bytes (u32).
constexpr uint8_t kVlfHeaderMark = 0xAB;
constexpr uint32_t kVlfHeaderMarkOffset = 0;
constexpr uint32_t kVlfHeaderParityOffset = 1;
constexpr uint32_t kVlfHeaderVersionOffset = 2;  // u16
constexpr uint32_t kVlfHeaderSeqOffset = 4;
constexpr uint32_t kVlfHeaderSizeOffset = 16;
static_assert(kVlfHeaderSizeOffset + 4 <= kLogSectorSize, "VLF header lies in one sector");
// The first block of an online VLF lies behind a page of VLF header.
constexpr uint32_t kOnlineFirstBlockOffset = kSqlPageSize;
constexpr uint32_t kOnlineFirstBlock = kOnlineFirstBlockOffset / kLogSectorSize;
static_assert(kOnlineFirstBlock == 16, "online VLFs start at block 16");

// Largest log block (package): a whole number of sectors.
constexpr uint32_t MAX_PACKAGE_SIZE = 61440;
static_assert(MAX_PACKAGE_SIZE % kLogSectorSize == 0, "blocks are whole sectors");

// Header of a log block. The first record starts right after it.
#pragma pack(push, 2)
struct PACKAGE_HDR {
    uint16_t version;            // not 0; its low byte is the first sector's parity byte
    uint16_t NumOfRecs;          // below MAX_PACKAGE_SIZE / sizeof(logrecord_t) = 2457
    uint16_t offsetToSlotArray;  // end of the slot array, below MAX_PACKAGE_SIZE
    uint16_t offsetToNext;       // length of this block, a multiple of 512
    uint16_t status;             // 0 or 1
    uint16_t offsetToPrev;       // length of the previous block of the VLF, 0 for the first
    LSN lsn;                     // VLF sequence number, block number, first slot
    uint16_t unused;
};
#pragma pack(pop)
static_assert(offsetof(PACKAGE_HDR, version) == 0 && offsetof(PACKAGE_HDR, NumOfRecs) == 2, "PACKAGE_HDR layout");
static_assert(offsetof(PACKAGE_HDR, offsetToSlotArray) == 4 && offsetof(PACKAGE_HDR, offsetToNext) == 6,
              "PACKAGE_HDR layout");
static_assert(offsetof(PACKAGE_HDR, status) == 8 && offsetof(PACKAGE_HDR, offsetToPrev) == 10, "PACKAGE_HDR layout");
static_assert(offsetof(PACKAGE_HDR, lsn) == 12 && sizeof(PACKAGE_HDR) == 24, "PACKAGE_HDR layout");
constexpr uint32_t kPackageMaxRecords = 2457;
constexpr uint32_t kPackageFirstRecordOffset = 24;
static_assert(kPackageFirstRecordOffset == sizeof(PACKAGE_HDR), "records follow the header");
// Record n (from 1) of a block starts at the u16 at offsetToSlotArray - 2n.
constexpr uint32_t kSlotEntrySize = 2;

// Sector parity: the first byte of every sector of a block holds a parity
// byte, and the byte it displaced lies at offsetToNext - 1 - (sector index).
// Every parity byte carries a bit of the VLF's parity (0x40 or 0x80), the
// first sector's kFirstSectorParityBit and the last one's kLastSectorParityBit.
constexpr uint8_t kVlfParityBits = 0xC0;
constexpr uint8_t kFirstSectorParityBit = 0x10;
constexpr uint8_t kLastSectorParityBit = 0x08;

// The fixed part of a log record (offsets from the record's start).
constexpr uint32_t kLogRecordLengthOffset = 2;    // u16, the record's length in bytes
constexpr uint32_t kLogRecordPrevLsnOffset = 4;   // LSN of the record before
constexpr uint32_t kLogRecordOpcodeOffset = 14;   // u8, LOP_ code
constexpr uint32_t kLogRecordContextOffset = 15;  // u8, context code
constexpr uint32_t kLogRecordXactOffset = 16;     // u32 low part of the transaction id
constexpr uint32_t kLogRecordXactHighOffset = 20; // u16 high part
constexpr uint32_t kLogRecordHeaderSize = 24;     // the body starts here
static_assert(kLogRecordPrevLsnOffset + sizeof(LSN) == kLogRecordOpcodeOffset, "record header layout");
static_assert(kLogRecordXactOffset + 4 == kLogRecordXactHighOffset && kLogRecordXactHighOffset + 2 <= kLogRecordHeaderSize,
              "record header layout");
// Where the timed records keep their SQL Server datetime (8 bytes).
constexpr uint32_t kLogRecordTimeOffset = 24;  // COMMIT_XACT, ABORT_XACT, checkpoints
constexpr uint32_t kBeginXactTimeOffset = 40;  // BEGIN_XACT
static_assert(kLogRecordTimeOffset >= kLogRecordHeaderSize, "times lie in the body");

// Operation codes of the records the reader itself looks at.
constexpr uint8_t LOP_BEGIN_XACT = 0x80;
constexpr uint8_t LOP_COMMIT_XACT = 0x81;
constexpr uint8_t LOP_ABORT_XACT = 0x82;
constexpr uint8_t LOP_BEGIN_CKPT = 0x96;
constexpr uint8_t LOP_END_CKPT = 0x99;
constexpr uint8_t LOP_INSERT_ROWS = 0x02;
constexpr uint8_t LOP_DELETE_ROWS = 0x03;
constexpr uint8_t LOP_MODIFY_ROW = 0x04;
constexpr uint8_t LOP_MODIFY_COLUMNS = 0x06;
constexpr uint8_t LOP_DELTA_SYSIND = 0x09;
constexpr uint8_t LOP_DELETE_SPLIT = 0x0B;
// The record that carries a transaction name of its own.
constexpr uint8_t LOP_XACT_NAME = 0x84;

// Contexts of the row operations that hold user data.
constexpr uint8_t LCX_HEAP = 1;
constexpr uint8_t LCX_CLUSTERED = 2;
constexpr uint8_t LCX_MARK_AS_GHOST = 19;

// More fields of the record (offsets from the record's start).
constexpr uint32_t kLogRecordFlagsOffset = 22;    // u16 flag bits
constexpr uint32_t kRowLocatorOffset = 24;        // row operations: page, file, slot, object, ..., index
constexpr uint32_t kRowLocatorSize = 24;
constexpr uint32_t kRowObjectIdOffset = 32;       // u32
constexpr uint32_t kRowIndexIdOffset = 46;        // u16
static_assert(kRowLocatorOffset + kRowLocatorSize == 48 && kRowIndexIdOffset + 2 == 48, "row locator layout");
constexpr uint32_t kEndXactBeginLsnOffset = 32;   // COMMIT_XACT, ABORT_XACT: LSN of the BEGIN_XACT
// BEGIN_XACT: user id, a word, server process id, time (kBeginXactTimeOffset),
// name-present word, name length in bytes, the wide name.
constexpr uint32_t kBeginXactUidOffset = 24;
constexpr uint32_t kBeginXactWordOffset = 26;
constexpr uint32_t kBeginXactSpidOffset = 28;
constexpr uint32_t kBeginXactExtraWordOffset = 32;
constexpr uint32_t kBeginXactNamePresentOffset = 48;
constexpr uint32_t kBeginXactNameLengthOffset = 50;
constexpr uint32_t kBeginXactNameOffset = 52;
// The record with a name of its own: name-present word, length, name.
constexpr uint32_t kXactNamePresentOffset = 36;
constexpr uint32_t kXactNameLengthOffset = 38;
constexpr uint32_t kXactNameOffset = 40;
// Names are cut to 62 bytes when their length and a NUL exceed 64 bytes.
constexpr uint32_t kXactNameMaxBytes = 62;

// XACT_CKPT: the transactions open at a checkpoint, between its BEGIN_CKPT
// and END_CKPT. A u16 entry count, then from offset 32 the entries: the
// transaction id (u32 low, u16 high) and its first and last LSN.
constexpr uint8_t LOP_XACT_CKPT = 0x98;
constexpr uint32_t kXactCkptCountOffset = 24;       // u16
constexpr uint32_t kXactCkptEntriesOffset = 32;
constexpr uint32_t kXactCkptEntrySize = 56;
constexpr uint32_t kXactCkptEntryXactOffset = 0;     // u32 low, u16 high at 4
constexpr uint32_t kXactCkptEntryFirstLsnOffset = 8;
constexpr uint32_t kXactCkptEntryLastLsnOffset = 20;
static_assert(kXactCkptEntryLastLsnOffset + 10 <= kXactCkptEntrySize, "XACT_CKPT entry layout");
