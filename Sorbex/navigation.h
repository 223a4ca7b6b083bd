// What a browsing handle keeps for positioning, for the open transactions
// of the last checkpoint and for its scripts, and the reading of the
// checkpoint's XACT_CKPT records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SorbexRecords.h"

class CSorbex;

// One transaction open at the last checkpoint, as its XACT_CKPT entry
// gives it.
struct OPEN_XACT {
    XactId xactId;
    LSN firstLsn;
    LSN lastLsn;
};
static_assert(sizeof(OPEN_XACT) == 26 && offsetof(OPEN_XACT, firstLsn) == 6 && offsetof(OPEN_XACT, lastLsn) == 16,
              "OPEN_XACT layout");

// Appends the entries of an XACT_CKPT record. A count whose entries would
// run past the record's length is refused (0 with the last error): the
// record is damaged and its list cannot be trusted.
int AppendXactCkptEntries(const uint8_t* record, const LSN& lsn, std::vector<OPEN_XACT>* list);

struct NAV_STATE {
    LSN tailLsn{};                      // of the last record Sbx_GetTailLogRecord returned
    std::vector<OPEN_XACT> openTrans;   // built by Sbx_GetOpenTransCount
    int64_t openSelected = -1;          // Sbx_ListOpenTran's entry; -1: none
    int32_t openDone = 0;
    int32_t scriptTransaction = 0;      // Sbx_StartScript began a transaction
};

// The tape-format files of a backup directory, each as "DIR/NAME" in name
// order; "." and ".." and other names that begin with '.', and
// directories, are left out. 0 with "Invalid directory name specified." for a directory that
// cannot be read.
int ListBackupFiles(const char* directory, std::vector<std::string>* files);

// Whether a failure belongs to a part of the reader that a later stage
// builds: the last error names the part and what it would do.
int NotBuiltYet(const char* what);

// The auditing path's read: the next record whose transaction is not one
// of the server's own housekeeping ("SplitNext", "IndexDefrag", any case)
// nor the product's ("Corvane_..."). Only a backward read applies row
// records to the base-row table; without base-row collection the status
// is 1 (not applied) for every record.
int AuditGetNextLogRecord(CSorbex& handle, LOGREC_HDR* out, int force, int* eof, int* status,
                          SYSTEMTIME* beginTime = nullptr);
