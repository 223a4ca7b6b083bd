// The records of the dictionary streams of a schema file (the tape-format
// file that the reader's extract writes): each a little-endian head and a
// UTF-16 name whose length in bytes the head holds. MtfFormat.h gives the
// streams' tags and head sizes; this header the fields of the heads.
#pragma once

#include <cstdint>

#include "log/MtfFormat.h"

namespace SchemaFile {

// The blocks the extract writes, each padded to the next boundary by a
// "SPAD" stream (a distance under kMinPad grows by one boundary).
constexpr uint32_t kTapeBlockSize = 96;             // 94 rounded up to 4
constexpr uint32_t kTapeFormatAddressOffset = 20;   // u64, 0
constexpr uint32_t kSsetBlockSize = 100;            // 98 rounded up to 4
constexpr uint32_t kSsetPhysicalAddressOffset = 80;  // u64: the block's file position
constexpr uint32_t kEsetBlockSize = 88;             // 85 rounded up to 4
constexpr uint32_t kBlockBoundary = 512;
constexpr uint32_t kMinPad = 27;
constexpr char kPadTag[4] = {'S', 'P', 'A', 'D'};
static_assert(kTapeBlockSize >= Mtf::kBlockHeaderSize && Mtf::kTapeVendorIdOffset + 2 <= kTapeBlockSize,
              "TAPE block layout");
static_assert(kSsetPhysicalAddressOffset + 8 <= kSsetBlockSize, "SSET block layout");
static_assert(kMinPad >= Mtf::kStreamHeaderSize, "a pad holds its stream header");

// The streams in the order the extract writes them.
constexpr char kStreamOrder[7][4] = {{'T', 'w', 'L', 'D'}, {'T', 'w', 'S', 'T'}, {'T', 'w', 'S', 'I'},
                                     {'T', 'w', 'S', 'S'}, {'T', 'w', 'S', 'U'}, {'T', 'w', 'S', 'D'},
                                     {'T', 'w', 'C', 'O'}};
// A name of this many characters or more is cut to kNameCutChars, and its
// length written as kNameCutLength bytes: the characters and one byte of
// the terminator.
constexpr uint32_t kNameCutAt = 128;
constexpr uint32_t kNameCutChars = 127;
constexpr uint16_t kNameCutLength = 255;

// "TwCO": the 36-byte image of a column, then the object id, the unique-key
// flag of its table and the name length.
constexpr uint32_t kColumnImageSize = 36;
constexpr uint32_t kColumnColidOffset = 4;      // u16
constexpr uint32_t kColumnColstatOffset = 6;    // u16
constexpr uint32_t kColumnKeyIndexOffset = 8;   // u16
constexpr uint32_t kColumnKeynoOffset = 10;     // u16
constexpr uint32_t kColumnLengthOffset = 12;    // u16
constexpr uint32_t kColumnXoffsetOffset = 14;   // i16
constexpr uint32_t kColumnXprecOffset = 16;     // u8
constexpr uint32_t kColumnXscaleOffset = 17;    // u8
constexpr uint32_t kColumnXtypeOffset = 18;     // u8
constexpr uint32_t kColumnBitposOffset = 19;    // u8
constexpr uint32_t kColumnLocaleOffset = 20;    // u32
constexpr uint32_t kColumnCaseOffset = 24;      // u32
constexpr uint32_t kColumnAccentOffset = 28;    // u32
constexpr uint32_t kColumnBinaryOffset = 32;    // u32
constexpr uint32_t kColumnObjectIdOffset = 36;  // u32
constexpr uint32_t kColumnUniqueOffset = 40;    // u32
constexpr uint32_t kColumnNameLengthOffset = 44;  // u16
constexpr uint32_t kColumnHeadSize = 46;

// "TwST": object id, type letter, name length.
constexpr uint32_t kObjectIdOffset = 0;
constexpr uint32_t kObjectTypeOffset = 4;
constexpr uint32_t kObjectNameLengthOffset = 5;
constexpr uint32_t kObjectHeadSize = 7;

// "TwSI": object id, index id, name length.
constexpr uint32_t kIndexObjectIdOffset = 0;
constexpr uint32_t kIndexIdOffset = 4;
constexpr uint32_t kIndexNameLengthOffset = 6;
constexpr uint32_t kIndexHeadSize = 8;

// "TwSU": uid, name length.
constexpr uint32_t kUserUidOffset = 0;
constexpr uint32_t kUserNameLengthOffset = 2;
constexpr uint32_t kUserHeadSize = 4;

// "TwSD": name length.
constexpr uint32_t kDatabaseNameLengthOffset = 0;
constexpr uint32_t kDatabaseHeadSize = 2;

// Names are SQL Server names: at most 256 UTF-16 units (owner.name).
constexpr uint32_t kMaxNameBytes = 512;
constexpr uint32_t kMaxRecordSize = kColumnHeadSize + kMaxNameBytes;

constexpr char kColumnTag[4] = {'T', 'w', 'C', 'O'};
constexpr char kObjectTag[4] = {'T', 'w', 'S', 'T'};
constexpr char kIndexTag[4] = {'T', 'w', 'S', 'I'};
constexpr char kUserTag[4] = {'T', 'w', 'S', 'U'};
constexpr char kDatabaseTag[4] = {'T', 'w', 'S', 'D'};

static_assert(kColumnHeadSize == Mtf::kSchemaStreams[3].headSize, "TwCO head");
static_assert(kColumnNameLengthOffset == Mtf::kSchemaStreams[3].tailLengthOffset, "TwCO name length");
static_assert(kObjectHeadSize == Mtf::kSchemaStreams[5].headSize, "TwST head");
static_assert(kObjectNameLengthOffset == Mtf::kSchemaStreams[5].tailLengthOffset, "TwST name length");
static_assert(kIndexHeadSize == Mtf::kSchemaStreams[2].headSize, "TwSI head");
static_assert(kUserHeadSize == Mtf::kSchemaStreams[6].headSize, "TwSU head");
static_assert(kDatabaseHeadSize == Mtf::kSchemaStreams[1].headSize, "TwSD head");
static_assert(kColumnObjectIdOffset == kColumnImageSize, "the column image comes first");

}  // namespace SchemaFile
