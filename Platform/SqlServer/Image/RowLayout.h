// SQL Server 7.0/2000 rows as the image builder writes them on data pages
// and in log records: the data row (status bits, fixed part, column count,
// null bitmap, variable column end offsets), the forwarding stub, the
// index row that carries a clustered key, and the syscolumns type codes.
// Little-endian; offsets are from the first byte of the row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SqlStandin {
namespace Image {
namespace RowLayout {

// Data row.
constexpr size_t kStatusA = 0;            // u8: row type in bits 1-3, kStatusNullBitmap, kStatusVariable
constexpr size_t kStatusB = 1;            // u8
constexpr size_t kFixedEnd = 2;           // u16: offset of the column count, behind the fixed part
constexpr size_t kFixedStart = 4;         // the fixed-length columns start here
constexpr size_t kColumnCountSize = 2;    // u16 at the fixed end
constexpr size_t kVarCountSize = 2;       // u16 behind the null bitmap
constexpr size_t kVarEntrySize = 2;       // u16 end offset per variable column
constexpr uint8_t kStatusTypeMask = 0x0E;
constexpr unsigned kStatusTypeShift = 1;
constexpr uint8_t kStatusNullBitmap = 0x10;
constexpr uint8_t kStatusVariable = 0x20;
// An end offset with this bit set holds a text pointer, not the value.
constexpr uint16_t kVarOutOfRow = 0x8000;

// Row types (status A bits 1-3).
constexpr uint8_t kTypePrimary = 0;
constexpr uint8_t kTypeForwarded = 1;
constexpr uint8_t kTypeForwardingStub = 2;
constexpr uint8_t kTypeIndex = 3;
constexpr uint8_t kTypeBlobFragment = 4;
constexpr uint8_t kTypeGhostIndex = 5;
constexpr uint8_t kTypeGhostData = 6;
constexpr uint8_t kTypeGhostVersion = 7;
constexpr uint8_t StatusOfType(uint8_t type) { return static_cast<uint8_t>(type << kStatusTypeShift); }
constexpr uint8_t TypeOfStatus(uint8_t status) { return (status & kStatusTypeMask) >> kStatusTypeShift; }

// Forwarding stub: the status byte, then the row id of the forwarded row.
constexpr size_t kStubPage = 1;   // u32
constexpr size_t kStubFile = 5;   // u16
constexpr size_t kStubSlot = 7;   // u16
constexpr size_t kStubSize = 9;
static_assert(kStubSlot + 2 == kStubSize, "forwarding stub");

// Index row of a clustered key: the status byte, the fixed-length key
// columns from kIndexFixedStart, then the column count, null bitmap and
// variable part as in a data row; a non-unique key's uniqueifier is its
// last variable column (in a data row, the first).
constexpr size_t kIndexFixedStart = 1;
constexpr size_t kUniqueifierSize = 4;

// The largest row a data page takes.
constexpr size_t kMaxRowSize = 8060;

// text, ntext and image values. A value kept out of the row has a 16-byte
// text pointer in the row (its first u16 is 0): a 6-byte stamp (u32 at 2,
// u16 at 6) and the row id of the value's root fragment. A table with
// text in row keeps a short value itself in the row, and a longer one as
// an in-row root: a 12-byte header (first byte not 0) and 12-byte links.
// Both the pointer and the in-row root have kVarOutOfRow in their end offset.
constexpr size_t kTextPointerStamp = 2;    // u32, then u16
constexpr size_t kTextPointerPage = 8;     // u32
constexpr size_t kTextPointerFile = 12;    // u16
constexpr size_t kTextPointerSlot = 14;    // u16
constexpr size_t kTextPointerSize = 16;
constexpr size_t kStampSize = 6;
constexpr size_t kInRowRootHeader = 12;
constexpr uint8_t kInRowRootMarker = 4;

// A fragment: a row of a text page (row type kTypeBlobFragment). Its
// length (u16 at 2), the stamp of its tree (u32 at 6, u16 at 10), its kind
// at 12.
constexpr size_t kFragmentLength = 2;
constexpr size_t kFragmentStamp = 6;
constexpr size_t kFragmentKind = 12;
constexpr uint8_t kFragmentSmallRoot = 0;   // the data itself: u16 length at 14, data from 20
constexpr uint8_t kFragmentLargeRoot = 2;   // u8 link count at 16, 16-byte links from 20
constexpr uint8_t kFragmentData = 3;        // data from 14 to the fragment's end
constexpr uint8_t kFragmentInternal = 4;    // u8 link count at 16, 12-byte links from 24
constexpr size_t kSmallRootLength = 14;
constexpr size_t kSmallRootData = 20;
constexpr size_t kRootLinkCount = 16;
constexpr size_t kLargeRootLinks = 20;
constexpr size_t kInternalLinks = 24;
constexpr size_t kDataStart = 14;
// A 16-byte link: u32 end of the child's data within the value at 0, the
// child's page (u32) at 8, file (u16) at 12, slot (u16) at 14. A 12-byte
// link: the end at 0, page at 4, file at 8, slot at 10.
constexpr size_t kLongLinkSize = 16;
constexpr size_t kLongLinkPage = 8;
constexpr size_t kLongLinkFile = 12;
constexpr size_t kLongLinkSlot = 14;
constexpr size_t kShortLinkSize = 12;
constexpr size_t kShortLinkPage = 4;
constexpr size_t kShortLinkFile = 8;
constexpr size_t kShortLinkSlot = 10;
constexpr size_t kLinkEnd = 0;
// The data a fragment holds at most.
constexpr size_t kMaxFragmentData = 8000;
// Text pages belong to the table's text index.
constexpr uint16_t kTextIndexId = 255;

// syscolumns.xtype codes.
constexpr uint8_t kXImage = 34;
constexpr uint8_t kXText = 35;
constexpr uint8_t kXUniqueIdentifier = 36;
constexpr uint8_t kXTinyInt = 48;
constexpr uint8_t kXSmallInt = 52;
constexpr uint8_t kXInt = 56;
constexpr uint8_t kXSmallDateTime = 58;
constexpr uint8_t kXReal = 59;
constexpr uint8_t kXMoney = 60;
constexpr uint8_t kXDateTime = 61;
constexpr uint8_t kXFloat = 62;
constexpr uint8_t kXVariant = 98;
constexpr uint8_t kXNText = 99;
constexpr uint8_t kXBit = 104;
constexpr uint8_t kXDecimal = 106;
constexpr uint8_t kXNumeric = 108;
constexpr uint8_t kXSmallMoney = 122;
constexpr uint8_t kXBigInt = 127;
constexpr uint8_t kXVarBinary = 165;
constexpr uint8_t kXVarChar = 167;
constexpr uint8_t kXBinary = 173;
constexpr uint8_t kXChar = 175;
constexpr uint8_t kXTimestamp = 189;
constexpr uint8_t kXNVarChar = 231;
constexpr uint8_t kXNChar = 239;

// sql_variant: the base type's xtype, a version byte, then the base type's
// properties: the maximum length (u16) for varbinary; the maximum length
// and the collation (u32) for the character types; precision and scale
// (u8 each, counted as part of the value) for decimal and numeric.
constexpr size_t kVariantBaseType = 0;
constexpr size_t kVariantVersion = 1;
constexpr size_t kVariantMaxLength = 2;
constexpr size_t kVariantCollation = 4;
constexpr uint8_t kVariantVersionValue = 1;
constexpr size_t kVariantHeaderBinary = 4;
constexpr size_t kVariantHeaderCharacter = 8;
constexpr size_t kVariantHeaderOther = 2;

// Bytes of a decimal or numeric value by precision: a sign byte (1
// positive, 0 negative), then 32-bit little-endian words of the magnitude,
// lowest first.
constexpr size_t DecimalBytes(unsigned precision) {
    return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

}  // namespace RowLayout
}  // namespace Image
}  // namespace SqlStandin
