// The CvFTP wire format. Every number is little-endian and every packet
// starts with a 16-bit opcode. Texts are 8-bit characters ended by a NUL.
//
//   RRQ     1  name NUL, mode NUL
//   WRQ     2  name NUL, mode NUL
//   DATA    3  u32 block number, u16 last flag (1 on the final block),
//              u16 data length (0 to 8192), the data
//   ACK     4  u16 value: low 16 bits of the block number, or 0
//   ERROR   5  u16 error code: low 16 bits of a Win32 or result code
//   VERIFY  6  server to sender: name NUL, u16 checksum (0)
//              sender to server: name NUL, u16 block count, u16 checksum
//   END     7  nothing
//
// Every DATA block but the last carries exactly 8192 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CvFTPProtocol {

constexpr uint16_t kOpRRQ = 1;
constexpr uint16_t kOpWRQ = 2;
constexpr uint16_t kOpDATA = 3;
constexpr uint16_t kOpACK = 4;
constexpr uint16_t kOpERROR = 5;
constexpr uint16_t kOpVERIFY = 6;
constexpr uint16_t kOpEND = 7;

constexpr size_t kOpcodeSize = 2;
constexpr size_t kMaxBlockLength = 8192;

#pragma pack(push, 1)
struct DataHeader {
    uint16_t opcode;
    uint32_t blockNumber;
    uint16_t lastFlag;
    uint16_t length;
};
// ACK and ERROR share this shape: the opcode and one 16-bit value.
struct ShortPacket {
    uint16_t opcode;
    uint16_t value;
};
#pragma pack(pop)

constexpr size_t kDataBlockNumberOffset = 2;
constexpr size_t kDataBlockNumberSize = 4;
constexpr size_t kDataLastFlagOffset = 6;
constexpr size_t kDataLastFlagSize = 2;
constexpr size_t kDataLengthOffset = 8;
constexpr size_t kDataLengthSize = 2;
constexpr size_t kDataHeaderSize = 10;

constexpr size_t kShortPacketValueOffset = 2;
constexpr size_t kShortPacketValueSize = 2;
constexpr size_t kShortPacketSize = 4;

// Fields after a VERIFY name.
constexpr size_t kChecksumSize = 2;
constexpr size_t kBlockCountSize = 2;

// Texts are kept in fields of this many bytes with their NUL (a Windows
// path's 260): a name, a mode or a VERIFY name that does not fit is refused.
constexpr size_t kTextFieldSize = 260;

static_assert(sizeof(DataHeader) == kDataHeaderSize, "DATA header is 10 bytes");
static_assert(offsetof(DataHeader, blockNumber) == kDataBlockNumberOffset, "DATA block number offset");
static_assert(offsetof(DataHeader, lastFlag) == kDataLastFlagOffset, "DATA last flag offset");
static_assert(offsetof(DataHeader, length) == kDataLengthOffset, "DATA length offset");
static_assert(kDataBlockNumberOffset + kDataBlockNumberSize == kDataLastFlagOffset, "DATA fields are contiguous");
static_assert(kDataLastFlagOffset + kDataLastFlagSize == kDataLengthOffset, "DATA fields are contiguous");
static_assert(kDataLengthOffset + kDataLengthSize == kDataHeaderSize, "DATA fields are contiguous");
static_assert(sizeof(ShortPacket) == kShortPacketSize, "ACK and ERROR are 4 bytes");
static_assert(offsetof(ShortPacket, value) == kShortPacketValueOffset, "ACK value offset");
static_assert(kOpcodeSize == kDataBlockNumberOffset, "the opcode comes first");

}  // namespace CvFTPProtocol
