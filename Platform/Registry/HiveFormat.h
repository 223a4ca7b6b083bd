// The files of one registry hive: the hive file, which holds the whole hive
// as it was at its last compaction, and its journal beside it, which holds
// every change made since. Every number is little-endian; names are UTF-16LE
// code units.
//
// Hive file (<hive>.hive)
//   header   magic "VRGHIVE1" (8 bytes), version (u32), CRC-32 of the body
//            (u32), body length in bytes (u64)
//   body     the root key record, then the hive's generation (u64)
//   key      name length in units (u32), name, last write time as a Windows
//            FILETIME (u64), denied access mask (u32), value count (u32),
//            the values, subkey count (u32), the subkeys
//   value    name length in units (u32), name, type (u32), data length in
//            bytes (u32), data
//
// A hive file of version 1 has no journal: its body is the root key record
// alone, it reads as generation 0, and a journal beside it continues some
// other hive file. The first change to it compacts, so that it is written
// again as a hive file of version 2.
//
// The root key's name is empty. Subkeys are kept in the order of their names
// compared without regard to case; values in the order they were first set.
//
// Journal (<hive>.hive.journal)
//   header   magic "VRGJRNL1" (8 bytes), generation (u64), CRC-32 of these
//            16 bytes (u32)
//   entry    payload length (u32), CRC-32 of the payload (u32), CRC-32 of
//            these 8 bytes (u32), then the payload: the changes of one
//            modification, a change count (u32) and the changes
//   change   code (u32), key path (name count (u32), then each name as name
//            length in units (u32) and name), then by code:
//              create key         time (u64)
//              delete key         time (u64), the parent's new last write
//              set value          value name, type (u32), data length (u32),
//                                 data, time (u64)
//              delete value       value name, time (u64)
//              set denied access  mask (u32)
//
// A journal continues the hive file of its own generation only. Compaction
// writes the hive file of the next generation, then a journal of that
// generation with no entries, each beside its file and renamed over it; a
// journal of an older generation is one whose changes the hive file already
// holds. An entry that ends beyond the end of the journal (its header
// included) is one a writer did not finish: a writer that dies leaves a
// prefix of what it wrote. It is not part of the hive, and the next writer
// cuts it off. Any other entry that does not check is damage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {
namespace Registry {
namespace HiveFormat {

constexpr char kMagic[8] = {'V', 'R', 'G', 'H', 'I', 'V', 'E', '1'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kVersionWithoutJournal = 1;

constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 8;
constexpr size_t kCrcOffset = 12;
constexpr size_t kBodyLengthOffset = 16;
constexpr size_t kHeaderSize = 24;
static_assert(kBodyLengthOffset + 8 == kHeaderSize, "header layout");

// Fixed parts of the records, without their names and data.
constexpr size_t kKeyFixedSize = 4 + 8 + 4 + 4 + 4;
constexpr size_t kValueFixedSize = 4 + 4 + 4;
constexpr size_t kGenerationSize = 8;

constexpr char kJournalMagic[8] = {'V', 'R', 'G', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kJournalGenerationOffset = 8;
constexpr size_t kJournalCrcOffset = 16;
constexpr size_t kJournalHeaderSize = 20;
static_assert(kJournalGenerationOffset + 8 == kJournalCrcOffset && kJournalCrcOffset + 4 == kJournalHeaderSize,
              "journal header layout");

constexpr size_t kEntryLengthOffset = 0;
constexpr size_t kEntryCrcOffset = 4;
constexpr size_t kEntryHeaderCrcOffset = 8;
constexpr size_t kEntryHeaderSize = 12;
static_assert(kEntryCrcOffset + 4 == kEntryHeaderCrcOffset && kEntryHeaderCrcOffset + 4 == kEntryHeaderSize,
              "journal entry layout");

enum ChangeCode : uint32_t {
    kCreateKey = 1,
    kDeleteKey = 2,
    kSetValue = 3,
    kDeleteValue = 4,
    kSetDeniedAccess = 5,
};

// The platform's limits: key names of 255 characters, value names of
// 16,383 characters, keys 512 levels deep.
constexpr uint32_t kMaxKeyNameUnits = 255;
constexpr uint32_t kMaxValueNameUnits = 16383;
constexpr uint32_t kMaxDepth = 512;

}  // namespace HiveFormat
}  // namespace Registry
}  // namespace Platform
