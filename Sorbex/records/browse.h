// Browsing helpers shared by the handle and the code that fills public
// records without it: the text forms of LSNs and transaction ids, the
// names of operation codes and contexts, filling a LOGREC_HDR from a raw
// record, and the interface through which the database-event analyser
// sees the records that browsing reads.
#pragma once

#include <cstdint>

#include "log/SorbexRecords.h"

class CVlog;

// The names a dictionary gives a row's object and index. The dictionary
// lives in the rows layer and is reached here through this interface.
class IObjectNames {
public:
    virtual ~IObjectNames() = default;
    // The object's name and sysobjects type; null when it is unknown.
    virtual const char16_t* ObjectNameOf(uint32_t objectId, char* type) = 0;
    virtual const char16_t* IndexNameOf(uint32_t objectId, uint16_t indexId) = 0;
};

// "%08x:%08x:%04x" and "%04x:%08x" (high part first). The text lives in a
// buffer of the calling thread and stays valid until that thread's next
// call of the same function.
const char* LsnToString(const LSN& lsn);
const char* XactIdToString(const XactId& id);

// The longest name with its NUL.
constexpr uint32_t kOpNameBytes = 18;

// Operation codes and contexts by their low byte; "?? unknown (%d)" for a
// value without a name. `out` holds kOpNameBytes bytes or more.
void GetOpcodeName(uint32_t code, char* out, uint32_t capacity);
void GetContextName(uint32_t code, char* out, uint32_t capacity);

// The row operations and the user-data row test of the public record.
bool IsRowOperation(uint8_t opcode);
bool IsUserRow(uint8_t opcode, uint8_t context);

// The per-operation details of the public record: the row locator of a row
// operation of 48 bytes or more and its object and index, the BEGIN_XACT
// word, the end and checkpoint times, the name of operation 132. The
// dictionary's lookups come with the dictionary; until a dictionary is
// loaded every object is unknown and its index is named by its id.
void FillOpDetails(const uint8_t* record, LOGREC_HDR* out, IObjectNames* dictionary);
// A public record without the transaction table: zeroes it, copies the
// record's header fields and its details.
void BuildLogRecord(const LSN& lsn, const uint8_t* record, LOGREC_HDR* out, IObjectNames* dictionary);

// A database event found by the analyser, as browsing and Sbx_GetDbEvent
// use it. Negative answers are failures (Analyze, GetSql) or "no such
// text" (GetRedoSql, GetUndoSql).
class MsDdlEvent {
public:
    virtual ~MsDdlEvent() = default;
    virtual int Analyze() = 0;
    virtual int GetSql(const char16_t** text) = 0;
    virtual int GetRedoSql(const char16_t** text) = 0;
    virtual int GetUndoSql(const char16_t** text) = 0;
    virtual uint32_t HasSourceText() = 0;
    virtual uint32_t GetObjectId() = 0;
    virtual uint32_t GetEventValue2() { return 0; }
    virtual LSN GetTriggerLsn() = 0;
};

// The analyser that browsing hands every record to while event scanning
// is on; it returns the event that the record completes, or null. The
// events stay the analyser's.
class IDbEventAnalyzer {
public:
    virtual ~IDbEventAnalyzer() = default;
    virtual MsDdlEvent* AnalyzeRecord(CVlog& sideClone, const uint8_t* record, const LSN& lsn) = 0;
    virtual int SetEventFilter(const char* kinds) = 0;
};
