// Rows of the collection push-file sections. Each row is a run of text
// fields, each closed by one zero byte, with nothing between them; the
// row's length counts up to and including the last field's zero byte. The
// repository agent reads the same rows back, so field order, text forms and
// empty fields are fixed here.
#pragma once

#include <cstdint>

#include "CvTypes.h"
#include "log/SorbexRecords.h"
#include "SqlTypes.h"

class CLogReader;

// Row types, as the reader of a push file dispatches on them.
enum ExportRowType : uint32_t {
    kRowLogRecord = 1,      // CSLD
    kRowColumn = 2,         // CSLD
    kRowKey = 3,            // CSLD
    kRowSchemaObject = 6,   // CSSO
    kRowTraceEvent = 8,     // CSET
    kRowAbortedXact = 12,   // CSLD
};

class CvExportFormat {
public:
    // The collected window; its start stands for a record time that is not known.
    CvExportFormat(const SYSTEMTIME& windowStart, const SYSTEMTIME& windowEnd);

    // Every formatter writes one row into row (length in: its room; out: the
    // row's length) and returns 1; 0 only when the row does not fit.
    int MSSQLLogRecordToSchemaRow(const LOGREC_HDR& record, CLogReader* reader, int aborted, uint32_t number,
                                  char* row, uint32_t& length);
    int MSSQLColumnToSchemaRow(const char* name, const uint8_t* before, const uint8_t* after, char* row,
                               uint32_t& length);
    int MSSQLKeyToSchemaRow(const char* name, const uint8_t* value, char* row, uint32_t& length);
    int MSSQLAbortedTransToSchemaRow(uint16_t high, uint32_t low, char* row, uint32_t& length);
    int MSSQLSessionToSchemaRow(const SYSTEMTIME& first, const SYSTEMTIME& second, const uint32_t& spid,
                                const char* login, const char* application, uint32_t number, const char* host,
                                const char* domain, const char* user, char* row, uint32_t& length);
    int MSSQLSchemaObjectToSchemaRow(const char* fullName, const char* kind, uint32_t objectId, int system,
                                     char* row, uint32_t& length);
    int MSSQLTraceEventToSchemaRow(int32_t eventClass, int32_t alertType, int32_t eventSubclass,
                                   const TIMESTAMP_STRUCT& eventTime, const TIMESTAMP_STRUCT& eventTime2,
                                   const char* text, int32_t success, int32_t spid, int32_t databaseId,
                                   const char* databaseName, int32_t objectId, int32_t objectType,
                                   const char* objectName, const char* objectOwner, const char* targetRole,
                                   const char* targetLogin, const char* targetUser, char* row, uint32_t& length);
    int MSSQLInferredEventToSchemaRow(const SYSTEMTIME& time, const LSN& lsn, const char16_t* a,
                                      const char16_t* b, const char16_t* c, uint32_t number, int flag, char* row,
                                      uint32_t& length);

private:
    SYSTEMTIME m_windowStart;
    SYSTEMTIME m_windowEnd;
};
