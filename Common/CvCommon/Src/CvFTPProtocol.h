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

constexpr size_t kMaxBlockLength = 8192;

// The fixed-size packets and packet heads, field by field. They define the
// offsets below; the packets themselves are built and read through ByteIo,
// since every field is little-endian whatever the host.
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
// What follows the name of a VERIFY from the server.
struct VerifyFromServerTail {
    uint16_t checksum;
};
// What follows the name of a VERIFY from the sender.
struct VerifyFromSenderTail {
    uint16_t blockCount;
    uint16_t checksum;
};
#pragma pack(pop)

constexpr size_t kOpcodeOffset = offsetof(ShortPacket, opcode);
constexpr size_t kOpcodeSize = sizeof(ShortPacket::opcode);

constexpr size_t kDataBlockNumberOffset = offsetof(DataHeader, blockNumber);
constexpr size_t kDataBlockNumberSize = sizeof(DataHeader::blockNumber);
constexpr size_t kDataLastFlagOffset = offsetof(DataHeader, lastFlag);
constexpr size_t kDataLastFlagSize = sizeof(DataHeader::lastFlag);
constexpr size_t kDataLengthOffset = offsetof(DataHeader, length);
constexpr size_t kDataLengthSize = sizeof(DataHeader::length);
constexpr size_t kDataHeaderSize = sizeof(DataHeader);

constexpr size_t kShortPacketValueOffset = offsetof(ShortPacket, value);
constexpr size_t kShortPacketValueSize = sizeof(ShortPacket::value);
constexpr size_t kShortPacketSize = sizeof(ShortPacket);

// The fields after a VERIFY name (offsets from the end of its NUL).
constexpr size_t kServerVerifyChecksumOffset = offsetof(VerifyFromServerTail, checksum);
constexpr size_t kServerVerifyTailSize = sizeof(VerifyFromServerTail);
constexpr size_t kSenderVerifyBlockCountOffset = offsetof(VerifyFromSenderTail, blockCount);
constexpr size_t kSenderVerifyChecksumOffset = offsetof(VerifyFromSenderTail, checksum);
constexpr size_t kSenderVerifyTailSize = sizeof(VerifyFromSenderTail);
constexpr size_t kChecksumSize = sizeof(VerifyFromSenderTail::checksum);
constexpr size_t kBlockCountSize = sizeof(VerifyFromSenderTail::blockCount);

// Texts are kept in fields of this many bytes with their NUL (a Windows
// path's 260): a name, a mode or a VERIFY name that does not fit is refused.
constexpr size_t kTextFieldSize = 260;

static_assert(kOpcodeOffset == 0 && kOpcodeSize == 2, "every packet starts with a 2-byte opcode");
static_assert(offsetof(DataHeader, opcode) == kOpcodeOffset, "DATA starts with its opcode");
static_assert(kDataBlockNumberOffset == 2 && kDataBlockNumberSize == 4, "DATA block number: bytes 2-5");
static_assert(kDataLastFlagOffset == 6 && kDataLastFlagSize == 2, "DATA last flag: bytes 6-7");
static_assert(kDataLengthOffset == 8 && kDataLengthSize == 2, "DATA length: bytes 8-9");
static_assert(kDataHeaderSize == 10, "the DATA header is 10 bytes");
static_assert(kShortPacketValueOffset == 2 && kShortPacketValueSize == 2, "ACK and ERROR value: bytes 2-3");
static_assert(kShortPacketSize == 4, "ACK and ERROR are 4 bytes");
static_assert(kServerVerifyChecksumOffset == 0 && kServerVerifyTailSize == 2, "server VERIFY: name, checksum");
static_assert(kSenderVerifyBlockCountOffset == 0 && kSenderVerifyChecksumOffset == 2 && kSenderVerifyTailSize == 4,
              "sender VERIFY: name, block count, checksum");
static_assert(kMaxBlockLength <= UINT16_MAX, "a block length fits its 16-bit field");

}  // namespace CvFTPProtocol
