// CEventSession: the event part of a session handle, over its audit part:
// the database events the browsing opens, the schema of a table dropped in
// the log, and the load analysis.
#pragma once

#include <cstdint>

#include "events/logevent.h"
#include "history/AuditSession.h"

struct SBX_ANALYSIS;

class CEventSession : public CAuditSession {
public:
    int FilterDbEvents(const char* kinds);
    int GetDbEvent(LOGREC_HDR* out, int wide);
    // Sbx_LoadAnalysis (logevent.cpp): counts of the log's operations from
    // the start of the time range, the busiest user tables and the longest
    // transactions; the log and the direction are left as they were.
    int LoadAnalysis(SBX_ANALYSIS* out);
    // The schema of a table dropped in the log, from its DROP TABLE record,
    // into the column cache, the dictionary and the table filter.
    int FilterDroppedTableSchema(const char16_t* name, int32_t* objectId, const LSN& lsn);

private:
    // The load analysis's statistics, emptied before and after each run.
    CTblStatMap m_tblStats;
};
