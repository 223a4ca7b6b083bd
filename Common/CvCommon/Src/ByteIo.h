// Little-endian field access and whole-buffer file reads and writes: the one
// home for the byte handling that every on-disk and wire format of the system
// shares. Formats keep their layouts in their own headers; this file only
// moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct iovec;

namespace ByteIo {

inline uint16_t GetU16(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t GetU32(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

inline uint64_t GetU64(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return GetU32(b) | (static_cast<uint64_t>(GetU32(b + 4)) << 32);
}

inline void PutU16(void* p, uint16_t value) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(value);
    b[1] = static_cast<unsigned char>(value >> 8);
}

inline void PutU32(void* p, uint32_t value) {
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void PutU64(void* p, uint64_t value) {
    auto* b = static_cast<unsigned char*>(p);
    PutU32(b, static_cast<uint32_t>(value));
    PutU32(b + 4, static_cast<uint32_t>(value >> 32));
}

// A log sequence number as it lies in log blocks, backups and push files:
// VLF sequence number (4 bytes), block (4), slot (2). Any record type with
// the fields vlfNum, blockNum and slotNum reads and writes through these.
constexpr size_t kLsnBytes = 10;

template <class Lsn>
Lsn GetLsn(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    Lsn lsn{};
    lsn.vlfNum = GetU32(b);
    lsn.blockNum = GetU32(b + 4);
    lsn.slotNum = GetU16(b + 8);
    return lsn;
}

template <class Lsn>
void PutLsn(void* p, const Lsn& lsn) {
    auto* b = static_cast<unsigned char*>(p);
    PutU32(b, lsn.vlfNum);
    PutU32(b + 4, lsn.blockNum);
    PutU16(b + 8, lsn.slotNum);
}

// The file calls below retry on EINTR and leave errno set on failure; they
// never touch the thread's last error, so each caller reports in its own
// terms (most through SetLastErrorFromErrno). A file that ends before
// `length` bytes is a failure of ReadExactAt with errno 0 and *done telling
// how far it got.

// Reads up to `length` bytes at `offset`, stopping only at the end of the
// file. Returns the bytes read, or -1 on an error.
ptrdiff_t ReadAt(int fd, void* data, size_t length, uint64_t offset);

// The scattered read and the gathered write (ReadAtV, WriteAllV) take at
// most kMaxParts parts and move them in one system call where the system
// takes them whole.
constexpr int kMaxParts = 4;

// Reads up to the total length of `parts` at `offset`, filling the parts in
// order and stopping only at the end of the file. Returns the bytes read,
// or -1 on an error.
ptrdiff_t ReadAtV(int fd, const struct iovec* parts, int count, uint64_t offset);

// Reads exactly `length` bytes at `offset`. A short file is a failure.
// `done`, when given, receives the bytes read before the failure.
bool ReadExactAt(int fd, void* data, size_t length, uint64_t offset, size_t* done = nullptr);

// Reads exactly `length` bytes from the current position (pipes, sockets
// and files). A peer or file that ends first is a failure.
bool ReadExact(int fd, void* data, size_t length, size_t* done = nullptr);

// Writes all `length` bytes at `offset` / at the current position.
bool WriteAllAt(int fd, const void* data, size_t length, uint64_t offset);
bool WriteAll(int fd, const void* data, size_t length);
// Writes all bytes of `parts`, in order, at the current position.
bool WriteAllV(int fd, const struct iovec* parts, int count);

// True when [offset, offset + length) is addressable by off_t.
constexpr bool FitsOffset(uint64_t offset, size_t length) {
    return offset <= static_cast<uint64_t>(INT64_MAX) && length <= static_cast<uint64_t>(INT64_MAX) - offset;
}

}  // namespace ByteIo
