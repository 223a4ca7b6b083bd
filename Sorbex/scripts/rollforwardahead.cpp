/*
 * Walks a log reader forward record by record, skips everything but commits and aborts, and hands
 * each of those to the caller's callback before testing whether it closes the wanted transaction.
 */
#include "scripts/rollforwardahead.h"

#include "log/LogFormat.h"
#include "log/StatusCallback.h"
#include "log/logblock.h"
#include "log/vlog.h"

int LookAheadToEnd(CVlog& log, const LSN& from, const XactId& wanted, bool reportProgress, const LookAheadEnd& seen,
                   bool* logEnd, uint8_t* endOp) {
    *endOp = 0;
    if (!log.SetPosition(from)) return 0;
    for (;;) {
        if (g_StatusCallback.CheckCancelled()) return 0;
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!log.GetNextRecord(&raw, &lsn)) return 0;
        // logEnd is raised here but cleared nowhere, so the caller has to start it at false.
        if (raw == nullptr) {
            *logEnd = true;
            return 1;
        }
        if (reportProgress) log.ReportReadProgress(raw, lsn);
        const uint8_t op = RecordOpcode(raw);
        if (op != LOP_COMMIT_XACT && op != LOP_ABORT_XACT) continue;
        const XactId xact = RecordXactId(raw);
        if (!seen(op, xact, raw, lsn)) return 0;
        if (xact.low == wanted.low && xact.high == wanted.high) {
            *endOp = op;
            return 1;
        }
    }
}
