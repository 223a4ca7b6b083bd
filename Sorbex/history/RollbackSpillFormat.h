// The spill store of a before-image table: a private file of records, one
// per evicted image, each a 12-byte header followed by the image's bytes.
// A record is rewritten in place when the new image fits the room of the
// old one, else written anew at the end; the file only grows until the
// store is emptied.
#pragma once

#include <cstdint>

namespace RollbackSpill {

constexpr uint32_t kRidOffset = 0;     // u32, the row's number in the store
constexpr uint32_t kLengthOffset = 4;  // u32, bytes of the image; kNullImage for none
constexpr uint32_t kTypeOffset = 8;    // u8, the entry's type character
constexpr uint32_t kHeaderSize = 12;   // bytes 9-11 are zero
constexpr uint32_t kNullImage = 0xFFFFFFFFu;

constexpr unsigned kDirectoryMode = 0700;
constexpr unsigned kFileMode = 0600;

static_assert(kTypeOffset + 1 <= kHeaderSize && kLengthOffset + 4 <= kTypeOffset, "spill record header");

}  // namespace RollbackSpill
