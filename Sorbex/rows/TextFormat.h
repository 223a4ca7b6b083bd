// text, ntext and image values of SQL Server 7.0 and 2000 as the log reader
// reads them: the 16-byte text pointer in the row, the in-row root, and the
// fragment rows of text pages with their kinds and links. Little-endian;
// offsets from the first byte of the pointer, root, fragment or link.
#pragma once

#include <cstdint>

namespace TextTree {

// Text pointer: its first u16 is 0; a stamp of 6 bytes and the root
// fragment's row id.
constexpr uint32_t kPointerStamp = 2;
constexpr uint32_t kPointerPage = 8;   // u32
constexpr uint32_t kPointerFile = 12;  // u16
constexpr uint32_t kPointerSlot = 14;  // u16
constexpr uint32_t kPointerSize = 16;
constexpr uint32_t kStampSize = 6;
static_assert(kPointerStamp + kStampSize <= kPointerPage, "text pointer layout");

// In-row root: a 12-byte header, then 12-byte links.
constexpr uint32_t kInRowRootHeader = 12;

// Fragment row: its length (u16), the stamp of its tree, its kind.
constexpr uint32_t kFragmentLength = 2;
constexpr uint32_t kFragmentStamp = 6;
constexpr uint32_t kFragmentKind = 12;
constexpr uint32_t kFragmentMinimum = 14;
static_assert(kFragmentStamp + kStampSize == kFragmentKind, "fragment layout");

constexpr uint8_t kSmallRoot = 0;  // u16 length at 14, the data from 20
constexpr uint8_t kLargeRoot = 2;  // u8 link count at 16, 16-byte links from 20
constexpr uint8_t kData = 3;       // the data from 14 to the fragment's end
constexpr uint8_t kInternal = 4;   // u8 link count at 16, 12-byte links from 24
constexpr uint32_t kSmallRootLength = 14;
constexpr uint32_t kSmallRootData = 20;
constexpr uint32_t kLinkCount = 16;
constexpr uint32_t kLargeRootLinks = 20;
constexpr uint32_t kInternalLinks = 24;
constexpr uint32_t kDataStart = 14;

// Links: a 16-byte link of a large root, a 12-byte link of an internal node
// or an in-row root.
constexpr uint32_t kLongLinkSize = 16;
constexpr uint32_t kLongLinkPage = 8;
constexpr uint32_t kLongLinkFile = 12;
constexpr uint32_t kLongLinkSlot = 14;
constexpr uint32_t kShortLinkSize = 12;
constexpr uint32_t kShortLinkPage = 4;
constexpr uint32_t kShortLinkFile = 8;
constexpr uint32_t kShortLinkSlot = 10;
static_assert(kLongLinkSlot + 2 == kLongLinkSize && kShortLinkSlot + 2 == kShortLinkSize, "link layout");

}  // namespace TextTree
