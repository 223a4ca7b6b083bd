// Public records of Sorbex: the values the library hands to its callers.
#ifndef SORBEX_SORBEXRECORDS_H
#define SORBEX_SORBEXRECORDS_H

#include <cstddef>
#include <cstdint>

#include "CvTypes.h"  // SYSTEMTIME

// Log sequence number: VLF sequence number, block number in 512-byte units
// from the start of the VLF, slot number. Ten bytes, as in a log block.
#pragma pack(push, 2)
struct LSN {
    uint32_t vlfNum;
    uint32_t blockNum;
    uint16_t slotNum;
};
#pragma pack(pop)
static_assert(sizeof(LSN) == 10, "LSN is ten bytes");
static_assert(offsetof(LSN, vlfNum) == 0 && offsetof(LSN, blockNum) == 4 && offsetof(LSN, slotNum) == 8,
              "LSN layout");

// Orders two LSNs by sequence number, then block, then slot, each unsigned:
// -1, 0 or 1.
inline int CompareLsn(const LSN& a, const LSN& b) {
    if (a.vlfNum != b.vlfNum) return a.vlfNum < b.vlfNum ? -1 : 1;
    if (a.blockNum != b.blockNum) return a.blockNum < b.blockNum ? -1 : 1;
    if (a.slotNum != b.slotNum) return a.slotNum < b.slotNum ? -1 : 1;
    return 0;
}

inline bool IsNullLsn(const LSN& lsn) { return lsn.vlfNum == 0 && lsn.blockNum == 0 && lsn.slotNum == 0; }

// One virtual log file of an attached log, as the virtual log keeps it.
struct VLF_ENTRY {
    int32_t file;               // index of the source file in the file table
    uint32_t size;              // bytes of the VLF in its file (backup: log bytes stored)
    uint64_t fileOffset;        // byte offset of the VLF in its file
    uint64_t logicalOffset;     // byte offset in the virtual log
    uint32_t firstBlockOffset;  // 8192 for online VLFs, 0 for backup VLFs
    LSN vlfLsn;
    LSN firstLsn;
    LSN lastLsn;                // null when not known
    uint8_t parity;             // 0x40 or 0x80
};
static_assert(offsetof(VLF_ENTRY, file) == 0 && offsetof(VLF_ENTRY, size) == 4, "VLF_ENTRY layout");
static_assert(offsetof(VLF_ENTRY, fileOffset) == 8 && offsetof(VLF_ENTRY, logicalOffset) == 16, "VLF_ENTRY layout");
static_assert(offsetof(VLF_ENTRY, firstBlockOffset) == 24 && offsetof(VLF_ENTRY, vlfLsn) == 28, "VLF_ENTRY layout");
static_assert(offsetof(VLF_ENTRY, firstLsn) == 38 && offsetof(VLF_ENTRY, lastLsn) == 48, "VLF_ENTRY layout");
static_assert(offsetof(VLF_ENTRY, parity) == 58 && sizeof(VLF_ENTRY) == 64, "VLF_ENTRY layout");

// A transaction id as the public log record carries it: the low part first.
#pragma pack(push, 1)
struct XactId {
    uint32_t low;
    uint16_t high;
};
#pragma pack(pop)
static_assert(sizeof(XactId) == 6, "XactId is 6 bytes");
static_assert(offsetof(XactId, low) == 0 && offsetof(XactId, high) == 4, "XactId layout");

// Kinds of STATUS.
constexpr uint32_t kStatusReadProgress = 0;
constexpr uint32_t kStatusScanLogFiles = 1;
constexpr uint32_t kStatusError = 1000;
constexpr uint32_t kStatusWarning = 1001;
constexpr uint32_t kStatusInformation = 1002;

// What the caller's status callback receives. The message belongs to the
// library and stays valid until the next report on the same thread.
struct STATUS {
    uint32_t kind;
    LSN lsn;             // record being read
    XactId xactId;       // its transaction
    SYSTEMTIME time;     // its time, or the time reported before it
    uint32_t recordCount;  // records returned since the operation began
    uint32_t reportCount;  // progress reports since the operation began
    const char* message;   // never null when handed to a callback; "" for none
};
static_assert(offsetof(STATUS, kind) == 0, "STATUS.kind at 0");
static_assert(offsetof(STATUS, lsn) == 4, "STATUS.lsn at 4");
static_assert(offsetof(STATUS, xactId) == 14, "STATUS.xactId at 14");
static_assert(offsetof(STATUS, time) == 20, "STATUS.time at 20");
static_assert(offsetof(STATUS, recordCount) == 36, "STATUS.recordCount at 36");
static_assert(offsetof(STATUS, reportCount) == 40, "STATUS.reportCount at 40");
static_assert(offsetof(STATUS, message) == 48, "STATUS.message at 48");
static_assert(sizeof(STATUS) == 56, "STATUS is 56 bytes");
static_assert(sizeof(void*) == 8, "64-bit records");

// The caller's status callback: 0 asks the running operation to stop.
typedef int32_t (*SBX_STATUS_CALLBACK)(STATUS* status);

#endif // SORBEX_SORBEXRECORDS_H
