// The log server's wire format, shared by CvServer's log server and the log
// reader's client: a 32-byte read request and a 17-byte reply header, the
// same over the named pipe (one message each) and over TCP (a byte stream).
// All fields are little-endian.
//
// Before its first request a client sends the attach's secret (the Key
// column of the attach's result row) as 4 bytes; a session whose first
// bytes differ is closed without a reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace LogServerProtocol {

// Request kinds (only the first byte is examined).
inline constexpr uint8_t kReadLogFile = 1;   // the log-file table: 0 primary data file, 1.. log files
inline constexpr uint8_t kReadDataFile = 2;  // the data-file table, by SQL Server file id

inline constexpr size_t kRequestSize = 32;
inline constexpr size_t kRequestKind = 0;      // 4
inline constexpr size_t kRequestSequence = 4;  // 4, echoed in the reply
inline constexpr size_t kRequestError = 8;     // 4, not examined
inline constexpr size_t kRequestCount = 12;    // 4, the client writes 16
inline constexpr size_t kRequestFileId = 16;   // 4
inline constexpr size_t kRequestOffset = 20;   // 8, byte offset in the file
inline constexpr size_t kRequestLength = 28;   // 4, bytes wanted
static_assert(kRequestLength + 4 == kRequestSize);

// The reply header: request bytes 0..7, error, count, the file id's low byte.
inline constexpr size_t kReplyHeaderSize = 17;
inline constexpr size_t kReplyError = 8;    // 4: kAck or kNak
inline constexpr size_t kReplyCount = 12;   // 4: bytes of data that follow
inline constexpr size_t kReplyFileId = 16;  // 1
static_assert(kReplyFileId + 1 == kReplyHeaderSize);

inline constexpr uint32_t kAck = 0;
inline constexpr uint32_t kNak = 1;

// The session buffer: no request may ask for more.
inline constexpr uint32_t kSessionBufferSize = 65536;
inline constexpr size_t kFileTableSize = 256;

inline constexpr size_t kSecretSize = 4;

inline constexpr uint16_t kDefaultTcpPort = 16389;
// The pipe's name: the attach counter and the database's name.
inline constexpr const char* kPipeNameFormat = "Corvane%d_%s";
// Named pipes are Unix sockets (SOCK_SEQPACKET) in this folder of the
// machine root.
inline constexpr const char* kPipeDirectory = "pipe";

}  // namespace LogServerProtocol
