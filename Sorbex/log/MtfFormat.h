// Layout of Microsoft Tape Format (MTF 1.00a) as the log reader reads it:
// SQL Server 7.0/2000 database and log backups and the reader's own schema
// files. Only the fields the reader uses are named; all numbers are
// little-endian.
//
//   file      TAPE block at offset 0, then data sets: SSET ... ESET
//   block     a descriptor block: the 52-byte common header, its own fields,
//             then its streams from "offset to first event" on
//   stream    a 22-byte stream header and its data; the next header starts
//             at the end of the data rounded up to a multiple of 4
#pragma once

#include <cstddef>
#include <cstdint>

namespace Mtf {

// Headers are read this many bytes at a time.
constexpr uint32_t kHeaderReadSize = 512;

// Block and stream types: four ASCII characters at offset 0.
constexpr char kTypeTape[4] = {'T', 'A', 'P', 'E'};
constexpr char kTypeSset[4] = {'S', 'S', 'E', 'T'};
constexpr char kTypeEset[4] = {'E', 'S', 'E', 'T'};
constexpr char kTypeMstl[4] = {'M', 'S', 'T', 'L'};  // SQL Server log descriptor
constexpr char kTypeMsci[4] = {'M', 'S', 'C', 'I'};  // SQL Server configuration descriptor
constexpr char kTypeMsls[4] = {'M', 'S', 'L', 'S'};  // SQL Server closing configuration
constexpr char kStreamMqci[4] = {'M', 'Q', 'C', 'I'};  // configuration
constexpr char kStreamMqda[4] = {'M', 'Q', 'D', 'A'};  // database data
constexpr char kStreamMqtl[4] = {'M', 'Q', 'T', 'L'};  // transaction log
constexpr size_t kTypeSize = 4;

// Common descriptor block header.
constexpr size_t kBlockTypeOffset = 0;
constexpr size_t kBlockFirstEventOffset = 8;   // u16: next header this many bytes on; 0 = soft filemark size
constexpr size_t kBlockChecksumOffset = 50;    // u16: XOR of the 25 words before it
constexpr size_t kBlockHeaderSize = 52;
static_assert(kBlockChecksumOffset + 2 == kBlockHeaderSize, "checksum closes the common header");

// Stream header.
constexpr size_t kStreamIdOffset = 0;
constexpr size_t kStreamLengthOffset = 8;      // u64: data bytes after the header
constexpr size_t kStreamChecksumOffset = 20;   // u16: XOR of the 10 words before it
constexpr size_t kStreamHeaderSize = 22;
constexpr uint64_t kStreamAlignment = 4;
static_assert(kStreamChecksumOffset + 2 == kStreamHeaderSize, "checksum closes the stream header");
static_assert(kStreamLengthOffset + 8 <= kStreamChecksumOffset, "stream header layout");

// Media header (TAPE).
constexpr size_t kTapeSoftFilemarkOffset = 64;    // u16, in 512-byte units
constexpr size_t kTapeLogicalBlockOffset = 84;    // u16: format logical block size
constexpr size_t kTapeVendorIdOffset = 86;        // u16: "Cv" for the reader's own schema files
constexpr uint32_t kSoftFilemarkUnit = 512;
constexpr char kVendorSchemaFile[2] = {'C', 'v'};
static_assert(kTapeVendorIdOffset + 2 <= kHeaderReadSize, "media header fields lie in the header read");

// Start of set (SSET): the media write date, packed 14-bit year, 4-bit
// month, 5-bit day, 5-bit hour, 6-bit minute, 6-bit second, most
// significant first.
constexpr size_t kSsetWriteDateOffset = 88;
constexpr size_t kDateSize = 5;
static_assert(kSsetWriteDateOffset + kDateSize <= kHeaderReadSize, "SSET layout");

// SQL Server log descriptor (MSTL): start and end of the VLF's log data in
// the log file; their difference is the log size of the next MQTL stream.
constexpr size_t kMstlStartOffset = 60;  // u64
constexpr size_t kMstlEndOffset = 68;    // u64
constexpr size_t kMstlReadFieldsEnd = 76;  // end of the fields read here, not of the block's
static_assert(kMstlEndOffset + 8 == kMstlReadFieldsEnd && kBlockHeaderSize <= kMstlStartOffset, "MSTL layout");

// Configuration record: the first bytes of an MQCI stream's data.
constexpr size_t kConfigRecordSize = 240;
constexpr char kConfigRecordTag[4] = {'S', 'C', 'I', 'N'};
constexpr size_t kConfigTagOffset = 0;
constexpr size_t kConfigLsnAOffset = 32;
constexpr size_t kConfigLsnBOffset = 42;  // the backup's last LSN
constexpr size_t kConfigLsnCOffset = 52;
constexpr size_t kConfigBackupTypeOffset = 87;
// Two dates of the set in the packed form of kDateSize bytes; the set's
// order among the sets of a data set is that of the first.
constexpr size_t kConfigFirstDateOffset = 77;
constexpr size_t kConfigSecondDateOffset = 82;
static_assert(kConfigSecondDateOffset + kDateSize == kConfigBackupTypeOffset, "configuration record layout");
constexpr size_t kConfigNameLengthOffset = 104;  // u16, bytes of UTF-16
constexpr size_t kConfigNameOffsetOffset = 106;  // u16, from the start of the record
constexpr size_t kConfigNameMaxBytes = 512;
constexpr size_t kLsnSize = 10;                  // u32, u32, u16
static_assert(kConfigLsnAOffset + kLsnSize == kConfigLsnBOffset, "configuration record layout");
static_assert(kConfigLsnBOffset + kLsnSize == kConfigLsnCOffset, "configuration record layout");
static_assert(kConfigNameOffsetOffset + 2 <= kConfigRecordSize, "configuration record layout");
constexpr uint8_t kBackupTypeLog = 'L';
constexpr uint8_t kBackupTypeDatabase = 'D';
constexpr uint8_t kBackupTypeDifferential = 'I';
constexpr uint8_t kBackupTypeFile = 'F';

// The bytes read of the first log block of an MQTL stream's data, for its
// header (LogFormat.h).
constexpr size_t kLogBlockProbeSize = 49;

// Schema-file streams: records of a fixed head and a tail whose length in
// bytes is the u16 at tailLengthOffset of the head.
struct SchemaStream {
    char tag[4];
    uint16_t headSize;         // 0: records are not read by the reader
    uint16_t tailLengthOffset;
};
constexpr SchemaStream kSchemaStreams[] = {
    {{'T', 'w', 'L', 'D'}, 0, 0}, {{'T', 'w', 'S', 'D'}, 2, 0},  {{'T', 'w', 'S', 'I'}, 8, 6},
    {{'T', 'w', 'C', 'O'}, 46, 44}, {{'T', 'w', 'S', 'S'}, 0, 0}, {{'T', 'w', 'S', 'T'}, 7, 5},
    {{'T', 'w', 'S', 'U'}, 4, 2},
};
constexpr uint16_t kSchemaMaxHeadSize = 46;
static_assert(sizeof(kSchemaStreams) / sizeof(kSchemaStreams[0]) == 7, "seven schema streams");

}  // namespace Mtf
