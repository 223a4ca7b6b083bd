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

// Text pointer of a text, ntext or image value kept in text pages: u64
// timestamp, then the row id of the value's root (u32 page, u16 file,
// u16 slot).
constexpr size_t kTextPointerTimestamp = 0;
constexpr size_t kTextPointerPage = 8;
constexpr size_t kTextPointerFile = 12;
constexpr size_t kTextPointerSlot = 14;
constexpr size_t kTextPointerSize = 16;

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
