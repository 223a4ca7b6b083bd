// The commit look-ahead of the forward scans (the redo writer and the
// extract): whether a record's transaction ends in a commit or an abort,
// read forwards from the record on a second reader of the log, so that the
// main scan keeps its position. Every end record met on the way is handed
// to the scan, which keeps it, so that each transaction is read ahead once.
#pragma once

#include <cstdint>
#include <functional>

#include "log/SorbexRecords.h"

class CVlog;

// An end record met by the look-ahead: its opcode (COMMIT_XACT or
// ABORT_XACT), transaction, bytes and LSN; 1, or 0 to fail the look-ahead.
using LookAheadEnd = std::function<int(uint8_t op, const XactId& xact, const uint8_t* raw, const LSN& lsn)>;

// Reads `log` forwards from `from` to the end record of `wanted`, handing
// each end record met to `seen`, and with reportProgress every record read
// to the status callback as read progress. *endOp becomes the wanted
// transaction's end opcode, or 0 when the log ends first, which also sets
// *logEnd. 1, or 0 on a failed read, a failed `seen` or a cancel (with the
// last error text).
int LookAheadToEnd(CVlog& log, const LSN& from, const XactId& wanted, bool reportProgress, const LookAheadEnd& seen,
                   bool* logEnd, uint8_t* endOp);
