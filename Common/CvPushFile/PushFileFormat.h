// Layout of push files, versions 1 and 2 (version 2 is written, both are
// read). All numbers are little-endian; texts are 8-bit ANSI strings,
// NUL-terminated inside fixed fields, the rest of each field zero.
//
//   offset 0      header block: the file header record, zero up to 1024
//   offset 1024   directory block: 25 entries of 40 bytes, 24 zero bytes
//   offset 2048   the sections, each starting on a multiple of 512:
//                 a 512-byte section header block (88-byte record, zeros),
//                 the rows, zero bytes up to the next multiple of 512
//
// A row is a u32 row type, a u32 length and `length` bytes of data; rows
// follow each other without alignment. The records below are read and
// written as they lie in memory, hence the byte-order assertion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "CvTypes.h"

static_assert(std::endian::native == std::endian::little, "push file records are stored in host order");

namespace PushFile {

constexpr size_t kBlockSize = 512;           // sections start and flushes end on multiples of this
constexpr size_t kHeaderBlockSize = 1024;
constexpr size_t kDirectoryBlockSize = 1024;
constexpr uint64_t kDirectoryOffset = kHeaderBlockSize;
constexpr uint64_t kFirstSectionOffset = kHeaderBlockSize + kDirectoryBlockSize;
constexpr uint32_t kMaxSections = 25;
constexpr size_t kWriteBufferSize = 65536;
constexpr size_t kReadAheadSize = 16384;     // a reader's window on the file, inside the write buffer
constexpr size_t kProbeSize = 512;           // bytes read to choose the version of a file

constexpr size_t kMagicSize = 4;
constexpr char kFileMagicV2[kMagicSize] = {'C', 'v', 'P', 'F'};
constexpr char kSectionMagicV2[kMagicSize] = {'C', 'v', 'P', 'S'};
constexpr char kFileMagicV1[kMagicSize] = {'C', 'A', 'P', 'F'};
constexpr char kSectionMagicV1[kMagicSize] = {'C', 'A', 'S', 'G'};

// Fixed text fields, in bytes including the terminating NUL.
constexpr size_t kUniqueIdSize = 64;
constexpr size_t kServerNameSize = 260;
constexpr size_t kDatabaseNameSize = 128;
constexpr size_t kRepositoryNameSize = 260;
constexpr size_t kDirectoryTagSize = 32;
constexpr size_t kSectionTagSize = 64;

#pragma pack(push, 1)

// A five-part version as stored: u8 major, u8 minor, u16 build1..build3.
struct FileVersion {
    uint8_t major;
    uint8_t minor;
    uint16_t build1;
    uint16_t build2;
    uint16_t build3;
};
static_assert(sizeof(FileVersion) == 8, "stored version is 8 bytes");

constexpr FileVersion kSchemaVersionV2 = {2, 0, 0, 0, 0};
// A version-1 file reports this as both its schema and its source version.
constexpr FileVersion kReportedVersionV1 = {1, 0, 0, 0, 0};

struct HeaderV2 {
    char magic[kMagicSize];                // kFileMagicV2
    FileVersion schemaVersion;             // kSchemaVersionV2 when written
    uint64_t accumulatedSize;              // sizeof(HeaderV2) plus every closed section's size
    uint32_t machineType;
    FileVersion sourceVersion;             // the writing program's version, zero until set
    SYSTEMTIME startTime;
    SYSTEMTIME endTime;
    char firstUniqueId[kUniqueIdSize];
    char lastUniqueId[kUniqueIdSize];
    uint32_t serverType;
    char srcServer[kServerNameSize];
    char srcDatabase[kDatabaseNameSize];
    char destRepository[kRepositoryNameSize];
    uint32_t sectionCount;                 // sections whose creation completed
    uint64_t directoryOffset;              // kDirectoryOffset
};

struct HeaderV1 {
    char magic[kMagicSize];                // kFileMagicV1
    uint64_t accumulatedSize;
    uint32_t machineType;
    uint32_t reserved;                     // 0
    SYSTEMTIME startTime;
    SYSTEMTIME endTime;
    char firstUniqueId[kUniqueIdSize];
    char lastUniqueId[kUniqueIdSize];
    uint32_t serverType;
    char srcServer[kServerNameSize];
    char srcDatabase[kDatabaseNameSize];
    char destRepository[kRepositoryNameSize];
    uint32_t sectionCount;
    uint64_t directoryOffset;
};

struct DirectoryEntry {
    char tag[kDirectoryTagSize];
    uint64_t offset;                       // absolute offset of the section header block
};

struct SectionHeader {
    char magic[kMagicSize];                // kSectionMagicV2 or kSectionMagicV1
    char tag[kSectionTagSize];
    uint32_t dataOffset;                   // from the section start to the first row
    uint64_t sectionSize;                  // header block plus, per row, prefix and data
    uint32_t rowCount;
    uint32_t reserved;                     // 0
};

struct RowPrefix {
    uint32_t type;                         // chosen by the writer, passed through
    uint32_t length;                       // bytes of row data that follow; written never 0, read as it is
};

template <class Header>
struct HeaderBlock {
    Header record;
    uint8_t zero[kHeaderBlockSize - sizeof(Header)];
};

struct DirectoryBlock {
    DirectoryEntry entries[kMaxSections];
    uint8_t zero[kDirectoryBlockSize - kMaxSections * sizeof(DirectoryEntry)];
};

struct SectionHeaderBlock {
    SectionHeader record;
    uint8_t zero[kBlockSize - sizeof(SectionHeader)];
};

#pragma pack(pop)

constexpr uint32_t kSectionDataOffset = sizeof(SectionHeaderBlock);

// Field offsets of the version-2 header record.
namespace V2 {
constexpr size_t kMagic = 0;
constexpr size_t kSchemaVersion = 4;
constexpr size_t kAccumulatedSize = 12;
constexpr size_t kMachineType = 20;
constexpr size_t kSourceVersion = 24;
constexpr size_t kStartTime = 32;
constexpr size_t kEndTime = 48;
constexpr size_t kFirstUniqueId = 64;
constexpr size_t kLastUniqueId = 128;
constexpr size_t kServerType = 192;
constexpr size_t kSrcServer = 196;
constexpr size_t kSrcDatabase = 456;
constexpr size_t kDestRepository = 584;
constexpr size_t kSectionCount = 844;
constexpr size_t kDirectoryOffsetField = 848;
constexpr size_t kHeaderSize = 856;
}  // namespace V2

static_assert(offsetof(HeaderV2, magic) == V2::kMagic);
static_assert(offsetof(HeaderV2, schemaVersion) == V2::kSchemaVersion);
static_assert(offsetof(HeaderV2, accumulatedSize) == V2::kAccumulatedSize);
static_assert(offsetof(HeaderV2, machineType) == V2::kMachineType);
static_assert(offsetof(HeaderV2, sourceVersion) == V2::kSourceVersion);
static_assert(offsetof(HeaderV2, startTime) == V2::kStartTime);
static_assert(offsetof(HeaderV2, endTime) == V2::kEndTime);
static_assert(offsetof(HeaderV2, firstUniqueId) == V2::kFirstUniqueId);
static_assert(offsetof(HeaderV2, lastUniqueId) == V2::kLastUniqueId);
static_assert(offsetof(HeaderV2, serverType) == V2::kServerType);
static_assert(offsetof(HeaderV2, srcServer) == V2::kSrcServer);
static_assert(offsetof(HeaderV2, srcDatabase) == V2::kSrcDatabase);
static_assert(offsetof(HeaderV2, destRepository) == V2::kDestRepository);
static_assert(offsetof(HeaderV2, sectionCount) == V2::kSectionCount);
static_assert(offsetof(HeaderV2, directoryOffset) == V2::kDirectoryOffsetField);
static_assert(sizeof(HeaderV2) == V2::kHeaderSize);
// The byte that tells a readable version-2 file: the schema major.
static_assert(offsetof(HeaderV2, schemaVersion) + offsetof(FileVersion, major) == 4);

// Field offsets of the version-1 header record.
namespace V1 {
constexpr size_t kMagic = 0;
constexpr size_t kAccumulatedSize = 4;
constexpr size_t kMachineType = 12;
constexpr size_t kReserved = 16;
constexpr size_t kStartTime = 20;
constexpr size_t kEndTime = 36;
constexpr size_t kFirstUniqueId = 52;
constexpr size_t kLastUniqueId = 116;
constexpr size_t kServerType = 180;
constexpr size_t kSrcServer = 184;
constexpr size_t kSrcDatabase = 444;
constexpr size_t kDestRepository = 572;
constexpr size_t kSectionCount = 832;
constexpr size_t kDirectoryOffsetField = 836;
constexpr size_t kHeaderSize = 844;
}  // namespace V1

static_assert(offsetof(HeaderV1, magic) == V1::kMagic);
static_assert(offsetof(HeaderV1, accumulatedSize) == V1::kAccumulatedSize);
static_assert(offsetof(HeaderV1, machineType) == V1::kMachineType);
static_assert(offsetof(HeaderV1, reserved) == V1::kReserved);
static_assert(offsetof(HeaderV1, startTime) == V1::kStartTime);
static_assert(offsetof(HeaderV1, endTime) == V1::kEndTime);
static_assert(offsetof(HeaderV1, firstUniqueId) == V1::kFirstUniqueId);
static_assert(offsetof(HeaderV1, lastUniqueId) == V1::kLastUniqueId);
static_assert(offsetof(HeaderV1, serverType) == V1::kServerType);
static_assert(offsetof(HeaderV1, srcServer) == V1::kSrcServer);
static_assert(offsetof(HeaderV1, srcDatabase) == V1::kSrcDatabase);
static_assert(offsetof(HeaderV1, destRepository) == V1::kDestRepository);
static_assert(offsetof(HeaderV1, sectionCount) == V1::kSectionCount);
static_assert(offsetof(HeaderV1, directoryOffset) == V1::kDirectoryOffsetField);
static_assert(sizeof(HeaderV1) == V1::kHeaderSize);

// Directory entry i lies at kDirectoryOffset + i * kDirectoryEntrySize.
constexpr size_t kDirectoryEntryTag = 0;
constexpr size_t kDirectoryEntryOffset = 32;
constexpr size_t kDirectoryEntrySize = 40;
static_assert(offsetof(DirectoryEntry, tag) == kDirectoryEntryTag);
static_assert(offsetof(DirectoryEntry, offset) == kDirectoryEntryOffset);
static_assert(sizeof(DirectoryEntry) == kDirectoryEntrySize);

// Section header record, at the start of the section's header block.
constexpr size_t kSectionMagic = 0;
constexpr size_t kSectionTag = 4;
constexpr size_t kSectionDataOffsetField = 68;
constexpr size_t kSectionSize = 72;
constexpr size_t kSectionRowCount = 80;
constexpr size_t kSectionReserved = 84;
constexpr size_t kSectionHeaderSize = 88;
static_assert(offsetof(SectionHeader, magic) == kSectionMagic);
static_assert(offsetof(SectionHeader, tag) == kSectionTag);
static_assert(offsetof(SectionHeader, dataOffset) == kSectionDataOffsetField);
static_assert(offsetof(SectionHeader, sectionSize) == kSectionSize);
static_assert(offsetof(SectionHeader, rowCount) == kSectionRowCount);
static_assert(offsetof(SectionHeader, reserved) == kSectionReserved);
static_assert(sizeof(SectionHeader) == kSectionHeaderSize);

constexpr size_t kRowType = 0;
constexpr size_t kRowLength = 4;
constexpr size_t kRowPrefixSize = 8;
static_assert(offsetof(RowPrefix, type) == kRowType);
static_assert(offsetof(RowPrefix, length) == kRowLength);
static_assert(sizeof(RowPrefix) == kRowPrefixSize);

static_assert(sizeof(HeaderBlock<HeaderV2>) == kHeaderBlockSize);
static_assert(sizeof(HeaderBlock<HeaderV1>) == kHeaderBlockSize);
static_assert(sizeof(DirectoryBlock) == kDirectoryBlockSize);
static_assert(sizeof(SectionHeaderBlock) == kBlockSize);
static_assert(kSectionDataOffset == 512);
static_assert(kFirstSectionOffset == 2048 && kFirstSectionOffset % kBlockSize == 0);
static_assert(kWriteBufferSize % kBlockSize == 0, "a full write buffer keeps the file aligned");
static_assert(kReadAheadSize <= kWriteBufferSize, "readers use the write buffer as their window");

// What differs between the two versions, for the code shared by both.
struct FormatV2 {
    using Header = HeaderV2;
    static constexpr const char* kFileMagic = kFileMagicV2;
    static constexpr const char* kSectionMagic = kSectionMagicV2;
    static constexpr bool kStoresVersions = true;
};

struct FormatV1 {
    using Header = HeaderV1;
    static constexpr const char* kFileMagic = kFileMagicV1;
    static constexpr const char* kSectionMagic = kSectionMagicV1;
    static constexpr bool kStoresVersions = false;
};

}  // namespace PushFile
