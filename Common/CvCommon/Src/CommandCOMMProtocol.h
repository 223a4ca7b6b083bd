// The command link's wire format: the 12-byte frame header in front of
// every request and reply, the command codes of both agents, and the record
// of the repository agent's archive-file list reply. All integers are
// little-endian; request payloads are text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ByteIo.h"

// Header: magic "CvCP", the command (or reply) code, the payload length.
constexpr size_t kCommandHeaderSize = 12;
constexpr size_t kCommandHeaderMagicOffset = 0;
constexpr size_t kCommandHeaderCommandOffset = 4;
constexpr size_t kCommandHeaderLengthOffset = 8;
constexpr char kCommandMagic[4] = {'C', 'v', 'C', 'P'};

struct CommandCOMMHeader {
    char magic[4];
    uint32_t command;
    uint32_t length;
};
static_assert(sizeof(CommandCOMMHeader) == kCommandHeaderSize, "the frame header is 12 bytes");
static_assert(offsetof(CommandCOMMHeader, command) == kCommandHeaderCommandOffset, "command at 4");
static_assert(offsetof(CommandCOMMHeader, length) == kCommandHeaderLengthOffset, "length at 8");

// The command codes of the whole system (each agent serves its own).
enum CommandCOMMCommand : uint32_t {
    CMD_RESTART = 1,
    CMD_PING = 2,
    CMD_ACK = 3,
    CMD_VERSION = 4,
    CMD_PLATFORM = 5,
    CMD_COLLECT_NOW = 6,
    CMD_ADD_DATABASE = 10,
    CMD_ADDREPOSITORY = 11,
    CMD_RESERVED_12 = 12,
    CMD_RESERVED_13 = 13,
    CMD_ADDREPSERVER = 14,
    CMD_ADD_SERVER = 15,
    CMD_DELETE_DATABASE = 20,
    CMD_DELETE_REPOSITORY = 21,
    CMD_DELETE_REP_SERVER = 24,
    CMD_DELETE_SERVER = 25,
    CMD_RESTORE_REPOSITORY = 26,
    CMD_TRUNCATE_REPOSITORY = 27,
    CMD_LIST_ARCHIVE_FILES = 28,
    CMD_PURGE_COLLECTION_HISTORY = 29,
    CMD_NAK = 100,
};

// Times in payloads: "%04d-%02d-%02d %02d:%02d:%02d.%03d".
constexpr const char* kCommandTimeFormat = "%04d-%02d-%02d %02d:%02d:%02d.%03d";

// One file of the archive-file list reply (command 28), followed by the
// name's bytes without a NUL: the flag (1 present, 0 missing), three zero
// bytes, the name's length.
constexpr size_t kArchiveFileRecordSize = 8;
constexpr size_t kArchiveFileRecordFlagOffset = 0;
constexpr size_t kArchiveFileRecordLengthOffset = 4;
constexpr uint8_t kArchiveFilePresent = 1;
constexpr uint8_t kArchiveFileMissing = 0;
// The reply's own payload: the u32 count of records that follow it.
constexpr size_t kArchiveFileCountSize = 4;

inline void EncodeCommandHeader(void* out, uint32_t command, uint32_t length) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < sizeof kCommandMagic; ++i) bytes[kCommandHeaderMagicOffset + i] = kCommandMagic[i];
    ByteIo::PutU32(bytes + kCommandHeaderCommandOffset, command);
    ByteIo::PutU32(bytes + kCommandHeaderLengthOffset, length);
}

// The header of 12 received bytes; the magic is copied, not checked (the
// agents do not check it).
inline CommandCOMMHeader DecodeCommandHeader(const void* in) {
    const auto* bytes = static_cast<const unsigned char*>(in);
    CommandCOMMHeader header;
    for (size_t i = 0; i < sizeof header.magic; ++i) header.magic[i] = static_cast<char>(bytes[kCommandHeaderMagicOffset + i]);
    header.command = ByteIo::GetU32(bytes + kCommandHeaderCommandOffset);
    header.length = ByteIo::GetU32(bytes + kCommandHeaderLengthOffset);
    return header;
}

inline void EncodeArchiveFileRecord(void* out, bool present, uint32_t nameLength) {
    auto* bytes = static_cast<unsigned char*>(out);
    bytes[kArchiveFileRecordFlagOffset] = present ? kArchiveFilePresent : kArchiveFileMissing;
    bytes[1] = bytes[2] = bytes[3] = 0;
    ByteIo::PutU32(bytes + kArchiveFileRecordLengthOffset, nameLength);
}
