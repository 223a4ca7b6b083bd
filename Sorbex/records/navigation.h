// What a browsing handle keeps for positioning, for the open transaction
// it selected and for its scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/SorbexRecords.h"

class CSorbex;

struct NAV_STATE {
    LSN tailLsn{};                      // of the last record Sbx_GetTailLogRecord returned
    int64_t openSelected = -1;          // Sbx_ListOpenTran's entry; -1: none
    int32_t openDone = 0;
    int32_t scriptTransaction = 0;      // Sbx_StartScript began a transaction
};

// The tape-format files of a backup directory, each as "DIR/NAME" in name
// order; "." and ".." and other names that begin with '.', and
// directories, are left out. 0 with "Invalid directory name specified." for a directory that
// cannot be read.
int ListBackupFiles(const char* directory, std::vector<std::string>* files);

// The auditing path's read (CSorbex::Audit_GetNextLogRecord): the next
// record whose transaction is neither one of the handle's own probes nor
// a housekeeping transaction of one of the server's own sessions. Only a
// backward read applies row records to the base-row table; without
// base-row collection the status is 1 (not applied) for every record.
int AuditGetNextLogRecord(CSorbex& handle, LOGREC_HDR* out, int force, int* eof, int* status,
                          SYSTEMTIME* beginTime = nullptr);
