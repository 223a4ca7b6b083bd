// The file of one registry hive: a header, then the hive's root key record.
// Every number is little-endian; names are UTF-16LE code units.
//
//   header   magic "VRGHIVE1" (8 bytes), version (u32), CRC-32 of the body
//            (u32), body length in bytes (u64)
//   key      name length in units (u32), name, last write time as a Windows
//            FILETIME (u64), denied access mask (u32), value count (u32),
//            the values, subkey count (u32), the subkeys
//   value    name length in units (u32), name, type (u32), data length in
//            bytes (u32), data
//
// The root key's name is empty. Subkeys are kept in the order of their names
// compared without regard to case; values in the order they were first set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform {
namespace Registry {
namespace HiveFormat {

constexpr char kMagic[8] = {'V', 'R', 'G', 'H', 'I', 'V', 'E', '1'};
constexpr uint32_t kVersion = 1;

constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 8;
constexpr size_t kCrcOffset = 12;
constexpr size_t kBodyLengthOffset = 16;
constexpr size_t kHeaderSize = 24;
static_assert(kBodyLengthOffset + 8 == kHeaderSize, "header layout");

// Fixed parts of the records, without their names and data.
constexpr size_t kKeyFixedSize = 4 + 8 + 4 + 4 + 4;
constexpr size_t kValueFixedSize = 4 + 4 + 4;

// The platform's limits: key names of 255 characters, value names of
// 16,383 characters, keys 512 levels deep.
constexpr uint32_t kMaxKeyNameUnits = 255;
constexpr uint32_t kMaxValueNameUnits = 16383;
constexpr uint32_t kMaxDepth = 512;

}  // namespace HiveFormat
}  // namespace Registry
}  // namespace Platform
