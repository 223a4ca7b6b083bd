// The exports of the undo and redo script writers.
#include "ByteIo.h"
#include "CSorbex.h"
#include "ExportGuard.h"
#include "log/LogFormat.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"
#include "log/FileProxy.h"
#include "rows/dbobject.h"
#include "records/filter.h"
#include "scripts/rollback.h"
#include "records/transdesc.h"
#include "log/vlog.h"

namespace {

// Shared by Sbx_RollbackTrans, for a null transaction id, and Sbx_RollbackOperation, for a record
// it cannot tie to a known object.
constexpr const char* kNoRollbackData = "No data available for rollback";

// The page reader's read-ahead: the wanted page with the seven before it
// (undo) or after it (redo); single pages otherwise.
constexpr int kReadAheadBackward = 2;
constexpr int kReadAheadForward = 1;
constexpr int kReadSingle = 0;

// For one run: an active opcode filter that holds one of the two kinds of
// row update gains the other, and the page reader reads ahead in the run's
// direction; both are put back afterwards.
class ScriptRun {
public:
    // Both pointers may be null, and each half of the setup is then skipped on its own.
    ScriptRun(CSorbex& h, int readAhead) : m_filter(h.GetFilter()), m_proxy(h.GetFileProxy()) {
        if (m_filter != nullptr && m_filter->IsOpcodeActive()) {
            const bool row = m_filter->HasOpcode(LOP_MODIFY_ROW) != 0;
            const bool columns = m_filter->HasOpcode(LOP_MODIFY_COLUMNS) != 0;
            // A filter holding LOP_MODIFY_ROW alone gains LOP_MODIFY_COLUMNS, and the other way
            // round. With both or neither present nothing is added, so a filter that leaves
            // updates out keeps leaving them out.
            if (row != columns) {
                m_added = row ? LOP_MODIFY_COLUMNS : LOP_MODIFY_ROW;
                m_filter->AddOpcode(m_added);
            }
        }
        if (m_proxy != nullptr) m_proxy->SetReadAhead(readAhead);
    }
    // Runs on every way out of the export's body, including the early return after a failed
    // Initialize. It removes just the opcode the constructor added, never one the caller had set.
    ~ScriptRun() {
        if (m_added != 0) m_filter->RemoveOpcode(m_added);
        if (m_proxy != nullptr) m_proxy->SetReadAhead(kReadSingle);
    }
    // A copy would undo the same changes a second time, and possibly while the first run is still
    // working.
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

private:
    // Both objects are borrowed from the handle and must outlive the run.
    CFilter* m_filter;
    IFileProxy* m_proxy;
    // 0 means that the filter was left as it was and the destructor has nothing to remove.
    int32_t m_added = 0;
};

// The writer still needs a successful Initialize before any of its script methods is called.
CRollback MakeWriter(CSorbex& h) {
    return CRollback(h.GetFileProxy(), h.GetConnection(), h.GetSecondConnection(), h.GetDatabaseName().c_str(),
                     h.GetDictionary(), h.GetContextVlog(0), h.GetContextVlog(1), h.GetVlog3());
}

}  // namespace

SBX_API int32_t Sbx_Rollback(int32_t merge, int32_t stopOnError, int32_t blobs, int32_t identity,
                             const char* scriptFile, int32_t* written, CSorbex* hSbx) {
    // Cleared before the guarded body, so a call that fails early still reports 0 rows.
    if (written != nullptr) *written = 0;
    return ConnectedExport("Sbx_Rollback", hSbx, [&](CSorbex& h) -> int32_t {
        // Must come before Initialize, which is handed the filter. Being declared before the
        // writer, it is also destroyed after it, so the widened filter lasts for the writer's
        // whole life.
        ScriptRun run(h, kReadAheadBackward);
        CRollback writer = MakeWriter(h);
        if (!writer.Initialize(h.GetFilter(), h.GetColumnCache(), identity, stopOnError, blobs, merge)) return 0;
        const int ok = writer.Rollback(scriptFile, nullptr);
        // Set whether or not the rollback succeeded, so a run that stops midway still reports its
        // count.
        if (written != nullptr) *written = static_cast<int32_t>(writer.GetRowsWritten());
        return ok;
    });
}

SBX_API int32_t Sbx_RollbackTrans(const XactId* xactId, const char* scriptFile, CSorbex* hSbx) {
    return ConnectedExport("Sbx_RollbackTrans", hSbx, [&](CSorbex& h) -> int32_t {
        if (xactId == nullptr) {
            SbxSetLastErrorMsg(kNoRollbackData);
            return 0;
        }
        ScriptRun run(h, kReadAheadBackward);
        // Only the id and, if known, the begin LSN are filled in; everything else stays zero.
        LOGREC_HDR transaction{};
        transaction.xactId = *xactId;
        // The begin LSN the handle's transaction table knows; otherwise the
        // writer searches it.
        CTdesc desc;
        if (h.GetTransDesc() != nullptr && h.GetTransDesc()->Find(*xactId, &desc)) transaction.lsn = desc.beginLsn;
        CRollback writer = MakeWriter(h);
        // In the argument order of Sbx_Rollback: identity, stopOnError and blobs on, merge off.
        if (!writer.Initialize(h.GetFilter(), h.GetColumnCache(), 1, 1, 1, 0)) return 0;
        return writer.Rollback(scriptFile, &transaction);
    });
}

SBX_API int32_t Sbx_RollbackRow(uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot, const char* scriptFile,
                                CSorbex* hSbx) {
    return ConnectedExport("Sbx_RollbackRow", hSbx, [&](CSorbex& h) -> int32_t {
        CRowRev* chain = h.GetRowRev();
        if (chain == nullptr) {
            SbxSetLastErrorMsg("m_pRowRev == NULL");
            return 0;
        }
        // No ScriptRun here: the filter and the read-ahead stay as the handle has them.
        CRollback writer = MakeWriter(h);
        if (!writer.Initialize(h.GetFilter(), h.GetColumnCache(), 1, 1, 1, 0)) return 0;
        // The slot keeps its low 16 bits: 0x00010002 becomes 2.
        const LSN lsn{lsnVlf, lsnBlock, static_cast<uint16_t>(lsnSlot)};
        return writer.RollbackRow(chain, lsn, scriptFile);
    });
}

SBX_API int32_t Sbx_Rollforward(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t stopOnError,
                                int32_t blobs, const char* scriptFile, int32_t identity, int32_t updatesAllowed,
                                int32_t createUnknownTables, int32_t* written, CSorbex* hSbx) {
    if (written != nullptr) *written = 0;
    return ConnectedExport("Sbx_Rollforward", hSbx, [&](CSorbex& h) -> int32_t {
        ScriptRun run(h, kReadAheadForward);
        CRollback writer = MakeWriter(h);
        if (!writer.Initialize(h.GetFilter(), h.GetColumnCache(), identity, stopOnError, blobs, 0)) return 0;
        CFilter* filter = h.GetFilter();
        // The time range comes from the handle's filter; without a filter both ends are null.
        const SYSTEMTIME* start = filter != nullptr ? &filter->GetStartTime() : nullptr;
        const SYSTEMTIME* end = filter != nullptr ? &filter->GetEndTime() : nullptr;
        const int ok = writer.Rollforward(scriptFile, start, end, nullptr, nullptr, updatesAllowed,
                                          createUnknownTables, nullptr);
        if (written != nullptr) *written = static_cast<int32_t>(writer.GetRowsWritten());
        return ok;
    });
}

SBX_API int32_t Sbx_RollbackOperation(LOGREC_HDR* record, const char* scriptFile, CSorbex* hSbx) {
    return ConnectedExport("Sbx_RollbackOperation", hSbx, [&](CSorbex& h) -> int32_t {
        if (record == nullptr || !record->isUserRow || h.GetDictionary() == nullptr) {
            SbxSetLastErrorMsg(kNoRollbackData);
            return 0;
        }
        // The object id is the four bytes at offset 8 of the row locator.
        const uint32_t objectId = ByteIo::GetU32(record->rowLocator + 8);
        char type = 0;
        int found = 0;
        // Called for the type and the found flag; the name itself is not used.
        h.GetDictionary()->GetObjectName(objectId, &type, &found);
        if (!found) {
            SbxSetLastErrorMsg(kNoRollbackData);
            return 0;
        }
        // For an object that is not a user table only LOP_DELETE_ROWS gets past this test; a type
        // 'S' record with LOP_MODIFY_ROW stops here.
        if (type != 'U' && type != 'u' && record->opcode != LOP_DELETE_ROWS) {
            SbxSetLastErrorMsg("This operation is not supported for system tables");
            return 0;
        }
        // Only a committed change is undone.
        CVlog* vlog = h.GetCurrentVlog();
        CSearch search;
        search.SetVlog(vlog);
        SEARCH_REQUEST request;
        request.key = record->xactId;
        int eof = 0;
        // The log has to stand at the record before the search for its transaction's end starts,
        // so a failed SetPosition skips the search.
        if (!vlog->SetPosition(record->lsn) || !search.FindTransEnd(request, &eof)) return 0;
        // Reaching the end of the log without finding the transaction's end counts as not
        // committed, just like an end of another kind, such as an abort.
        if (eof || request.endKind != LOP_COMMIT_XACT) {
            SbxSetLastErrorMsg("This operation has not been committed");
            return 0;
        }
        CRollback writer(h.GetFileProxy(), h.GetConnection(), h.GetSecondConnection(), h.GetDatabaseName().c_str(),
                         h.GetDictionary(), h.GetContextVlog(0), h.GetContextVlog(1), h.GetVlog3());
        if (!writer.Initialize(h.GetFilter(), h.GetColumnCache(), 1, 1, 1, 0)) return 0;
        return writer.RollbackOperation(*record, scriptFile);
    });
}
