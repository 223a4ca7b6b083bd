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

// A row's place in the database: page number, file id and slot, in this
// order in memory (printed "%x.%x.%x" as file, page, slot).
#pragma pack(push, 2)
struct ROWID {
    uint32_t page;
    uint16_t file;
    uint16_t slot;
};
#pragma pack(pop)
static_assert(sizeof(ROWID) == 8 && offsetof(ROWID, file) == 4 && offsetof(ROWID, slot) == 6, "ROWID layout");

// The public log record that browsing fills for its caller. Every read
// zeroes the whole record before filling it; the pointers point into the
// handle's read buffer, dictionary or text buffers and stay valid until the
// next call on the handle. The record never leaves the process: its
// non-pointer fields keep their order and sizes, its pointers are 8 bytes.
//
// The event code and the collection task name some fields by the role they
// play in an event record (the record that Sbx_GetDbEvent fills):
//   dbEventPending  the record completes an event ("dbEvent")
//   dbEventKind     the event's own value for this slot, its HasSourceText
//                   answer ("hasSourceText")
//   body            the event's short text, GetSql ("text")
//   eventValue1     the event's object id, GetObjectId ("objectId")
//   eventValue2     the event's second number; the event's object name
//                   ("objectName") is a pointer and does not fit here, so
//                   the name is found through the dictionary by eventValue1
//   length          length in characters of the statement text ("textLength")
//   rowId           the statement that repeats the change, GetRedoSql ("redoText")
//   eventText2      the statement that reverses it, GetUndoSql ("undoText")
//   isUserRow       a user-data row operation ("isDataRow"); 0 for events
struct LOGREC_HDR {
    uint32_t reserved0;       // always 0
    uint32_t dbEventPending;  // 1: fetch the event with Sbx_GetDbEvent
    uint32_t dbEventKind;     // event records only
    uint32_t eventOnly;       // 1: rejected, returned only for its event
    uint8_t opcode;
    uint8_t context;
    LSN lsn;
    LSN prevLsn;
    XactId xactId;
    uint16_t uid;             // from the BEGIN_XACT; 0xFFFF when it was not found
    uint16_t beginWord;       // BEGIN_XACT's u16 after the uid
    uint32_t spid;            // from the BEGIN_XACT; 0xFFFFFFFF when it was not found
    SYSTEMTIME time;          // the transaction's begin time, or the record's own
    LSN beginLsn;             // of the BEGIN_XACT, as the transaction table holds it
    uint16_t flagBits;
    const uint8_t* body;      // raw byte 24; event records: the short text (char16_t or char)
    uint32_t source;          // CVlog::ClassifyLsn of lsn
    uint8_t rowLocator[24];   // row operations of 48 bytes and more: raw bytes 24..47
    uint8_t objectType;       // dictionary type letter, 0 for an unknown object
    const char16_t* objectName;
    const char16_t* indexName;
    uint32_t eventValue1;
    uint32_t eventValue2;
    uint16_t beginXactWord;   // BEGIN_XACT records: raw u16 at 32
    SYSTEMTIME endTime;       // the end and checkpoint records' own time
    char16_t xactName[64];    // the transaction's name, NUL-padded
    uint64_t position;        // byte position in the virtual log
    uint32_t indexCursor;     // the filter index's cursor before the step
    uint16_t length;          // raw record length; events: statement length
    uint32_t isUserRow;
    const uint8_t* rowId;     // raw byte 24 (the row id); events: the statement text
    const void* eventText2;   // events: the reversing statement
    uint32_t reserved1;       // always 0
};
static_assert(offsetof(LOGREC_HDR, dbEventPending) == 4 && offsetof(LOGREC_HDR, dbEventKind) == 8 &&
                  offsetof(LOGREC_HDR, eventOnly) == 12, "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, opcode) == 16 && offsetof(LOGREC_HDR, context) == 17 &&
                  offsetof(LOGREC_HDR, lsn) == 18 && offsetof(LOGREC_HDR, prevLsn) == 28, "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, xactId) == 38 && offsetof(LOGREC_HDR, uid) == 44 &&
                  offsetof(LOGREC_HDR, beginWord) == 46 && offsetof(LOGREC_HDR, spid) == 48, "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, time) == 52 && offsetof(LOGREC_HDR, beginLsn) == 68 &&
                  offsetof(LOGREC_HDR, flagBits) == 78, "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, body) == 80 && offsetof(LOGREC_HDR, source) == 88 &&
                  offsetof(LOGREC_HDR, rowLocator) == 92 && offsetof(LOGREC_HDR, objectType) == 116,
              "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, objectName) == 120 && offsetof(LOGREC_HDR, indexName) == 128 &&
                  offsetof(LOGREC_HDR, eventValue1) == 136 && offsetof(LOGREC_HDR, eventValue2) == 140,
              "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, beginXactWord) == 144 && offsetof(LOGREC_HDR, endTime) == 146 &&
                  offsetof(LOGREC_HDR, xactName) == 162 && offsetof(LOGREC_HDR, position) == 296,
              "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, indexCursor) == 304 && offsetof(LOGREC_HDR, length) == 308 &&
                  offsetof(LOGREC_HDR, isUserRow) == 312 && offsetof(LOGREC_HDR, rowId) == 320,
              "LOGREC_HDR layout");
static_assert(offsetof(LOGREC_HDR, eventText2) == 328 && offsetof(LOGREC_HDR, reserved1) == 336 &&
                  sizeof(LOGREC_HDR) == 344, "LOGREC_HDR layout");
static_assert(sizeof(LOGREC_HDR::xactName) == 128 && sizeof(LOGREC_HDR::rowLocator) == 24, "LOGREC_HDR fields");
// Within rowLocator: page (u32), file (u16), slot (u16), object id (u32) at
// 8, index id (u16) at 22.
constexpr uint32_t kRowLocatorObjectIdOffset = 8;
constexpr uint32_t kRowLocatorIndexIdOffset = 22;

// The login behind a server process id at a time, as Sbx_GetLogin returns
// it. Each text is NUL-terminated within its 129 characters.
constexpr uint32_t kLoginTextChars = 129;
struct CLogin {
    char16_t ntUserName[kLoginTextChars];
    char16_t ntDomainName[kLoginTextChars];
    char16_t clientHostName[kLoginTextChars];
    char16_t applicationName[kLoginTextChars];
    char16_t sqlLoginName[kLoginTextChars];
    SYSTEMTIME startTime;  // day of week and milliseconds 0
    SYSTEMTIME endTime;    // all zero when the login has no end time
};
static_assert(offsetof(CLogin, ntDomainName) == 258 && offsetof(CLogin, clientHostName) == 516 &&
                  offsetof(CLogin, applicationName) == 774 && offsetof(CLogin, sqlLoginName) == 1032,
              "CLogin layout");
static_assert(offsetof(CLogin, startTime) == 1290 && offsetof(CLogin, endTime) == 1306 && sizeof(CLogin) == 1322,
              "CLogin layout");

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
