// The exports of the undo script writer.
#include "ByteIo.h"
#include "CSorbex.h"
#include "ExportGuard.h"
#include "LogFormat.h"
#include "Sorbex.h"
#include "SorbexFrame.h"
#include "dbobject.h"
#include "rollback.h"
#include "transdesc.h"
#include "vlog.h"

namespace {

constexpr const char* kNoRollbackData = "No data available for rollback";

}  // namespace

SBX_API int32_t Sbx_RollbackOperation(LOGREC_HDR* record, const char* scriptFile, CSorbex* hSbx) {
    return ConnectedExport("Sbx_RollbackOperation", hSbx, [&](CSorbex& h) -> int32_t {
        if (record == nullptr || !record->isUserRow || h.GetDictionary() == nullptr) {
            SbxSetLastErrorMsg(kNoRollbackData);
            return 0;
        }
        const uint32_t objectId = ByteIo::GetU32(record->rowLocator + 8);
        char type = 0;
        int found = 0;
        h.GetDictionary()->GetObjectName(objectId, &type, &found);
        if (!found) {
            SbxSetLastErrorMsg(kNoRollbackData);
            return 0;
        }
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
        if (!vlog->SetPosition(record->lsn) || !search.FindTransEnd(request, &eof)) return 0;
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
