// The exported entry points of libsorbex.so, and its load and unload.
#include "Sorbex.h"

#include "ExceptionReport.h"
#include "CSorbex.h"
#include "SorbexApi.h"
#include "SorbexFrame.h"

namespace {

// After the logger (101), the pools (102) and the frame's settings (103).
__attribute__((constructor(110))) void SorbexLoad() { SorbexProcessAttach(CurrentModuleImage(), true); }

__attribute__((destructor)) void SorbexUnload() { SorbexProcessDetach(); }

}  // namespace

SBX_API int32_t Sbx_Initialize(const char* maker, const char* product, int32_t mode, uint64_t cacheBytes,
                               uint64_t tempSpaceLimit, int32_t diagnostic) {
    return SorbexApi::Initialize(maker, product, mode, cacheBytes, tempSpaceLimit, diagnostic);
}

SBX_API CSorbex* Sbx_Allocate(void) { return SorbexApi::Allocate(); }

SBX_API void Sbx_Free(CSorbex* hSbx) { SorbexApi::Free(hSbx); }

SBX_API const char* Sbx_GetErrorTxt(CSorbex* hSbx) { return SorbexApi::GetErrorTxt(hSbx); }

SBX_API int32_t Sbx_GetDllVersion(char* fileVersion, uint32_t fileVersionSize, char* productVersion,
                                  uint32_t productVersionSize) {
    return SorbexApi::GetDllVersion(fileVersion, fileVersionSize, productVersion, productVersionSize);
}

SBX_API const char* Sbx_SetOdbcDriver(const char* driver, CSorbex* hSbx) {
    return SorbexApi::SetOdbcDriver(driver, hSbx);
}

SBX_API void Sbx_SetStatusCallback(SBX_STATUS_CALLBACK callback) { SorbexApi::SetStatusCallback(callback); }

SBX_API void Sbx_DumpMemoryUsage(void) { SorbexApi::DumpMemoryUsage(); }

namespace {

// The frame of an export that needs an attached log.
template <class Result, class Body>
Result AttachedExport(const char* name, CSorbex* hSbx, Result failure, StatusBookkeeping bookkeeping, Body&& body) {
    return RunExport<Result>(name, failure, bookkeeping, GuardText::ExportName, [&]() -> Result {
        CSorbex& handle = CSorbex::FromHandle(hSbx);
        if (!handle.IsAttached()) {
            SbxSetLastErrorMsg("Log is not attached.");
            return failure;
        }
        return body(handle);
    });
}

template <class Body>
int32_t Attached(const char* name, CSorbex* hSbx, Body&& body) {
    return AttachedExport<int32_t>(name, hSbx, 0, StatusBookkeeping::None, body);
}
template <class Body>
int32_t AttachedEnd(const char* name, CSorbex* hSbx, Body&& body) {
    return AttachedExport<int32_t>(name, hSbx, 0, StatusBookkeeping::EndOperation, body);
}

// The filter of a handle whose last reset failed is missing: its exports
// fail with the reset's text.
CFilter* Filter(CSorbex& h) {
    CFilter* filter = h.GetFilter();
    if (filter == nullptr) SbxSetLastErrorMsg("new CFilter returned NULL.\r\n");
    return filter;
}

void LoginNameExport(const char* name, CSorbex* hSbx, CFilter::LoginKind kind, const char16_t* text) {
    Attached(name, hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->AddLoginName(kind, text);
        return f != nullptr;
    });
}
void LoginActiveExport(const char* name, CSorbex* hSbx, CFilter::LoginKind kind, int32_t flag) {
    Attached(name, hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->SetLoginPartActive(kind, flag);
        return f != nullptr;
    });
}

}  // namespace

SBX_API int32_t Sbx_GetNextLogRecord(LOGREC_HDR* record, int32_t force, int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_GetNextLogRecord", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.GetNextLogRecord(record, force, eof); });
}

SBX_API int32_t Sbx_SetBrowseDirection(int32_t direction, CSorbex* hSbx) {
    return Attached("Sbx_SetBrowseDirection", hSbx, [&](CSorbex& h) -> int32_t {
        h.SetBrowseDirection(direction);
        return 1;
    });
}

SBX_API int32_t Sbx_SetContext(int32_t context, CSorbex* hSbx) {
    return Attached("Sbx_SetContext", hSbx, [&](CSorbex& h) -> int32_t { return h.SetContext(context); });
}

SBX_API const char16_t* Sbx_GetErrFileName(CSorbex* hSbx) {
    if (!hSbx) return u"Sbx_GetErrFileName: hSbx is NULL";
    return AttachedExport<const char16_t*>("Sbx_GetErrFileName", hSbx, nullptr, StatusBookkeeping::None,
                                           [&](CSorbex& h) -> const char16_t* { return h.GetErrFileName(); });
}

SBX_API int32_t Sbx_DecodeData(LOGREC_HDR* record, int32_t flags, CSorbex* hSbx) {
    return AttachedEnd("Sbx_DecodeData", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.GetDecoding().DecodeData(*record, flags); });
}

SBX_API int32_t Sbx_GetNextColumnData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetNextColumnData", hSbx, [&](CSorbex& h) -> int32_t {
        return h.GetDecoding().GetNextColumnData(h.GetNoReconstructBlobs(), name, value, eof);
    });
}

SBX_API int32_t Sbx_GetNextModifyData(const char16_t** name, uint32_t* length, const char** before,
                                      const char** after, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetNextModifyData", hSbx, [&](CSorbex& h) -> int32_t {
        return h.GetDecoding().GetNextModifyData(name, length, before, after, eof);
    });
}

SBX_API int32_t Sbx_GetNextKeyData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetNextKeyData", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetDecoding().GetNextKeyData(name, value, eof); });
}

SBX_API int32_t Sbx_ListColNames(const char16_t* tableName, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_ListColNames", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetDecoding().ListColNames(tableName, eof); });
}

SBX_API int32_t Sbx_ListColumns(int32_t objectId, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_ListColumns", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetDecoding().ListColumns(objectId, eof); });
}

SBX_API int32_t Sbx_GetNextColName(const char16_t** name, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetNextColName", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetDecoding().GetNextColName(name, eof); });
}

SBX_API int32_t Sbx_GetColumnInfo(int32_t objectId, uint32_t* columns, int32_t* clustered, CSorbex* hSbx) {
    return Attached("Sbx_GetColumnInfo", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetDecoding().GetColumnInfo(objectId, columns, clustered); });
}

SBX_API int32_t Sbx_ScanForDbEvents(int32_t flag, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_ScanForDbEvents", 0, StatusBookkeeping::None, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex::FromHandle(hSbx).ScanForDbEvents(flag);
                                  return 1;
                              });
}

SBX_API int32_t Sbx_FilterDbEvents(const char* kinds, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_FilterDbEvents", 0, StatusBookkeeping::None, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex::FromHandle(hSbx).FilterDbEvents(kinds);
                                  return 1;
                              });
}

SBX_API int32_t Sbx_GetDbEvent(LOGREC_HDR* record, int32_t wide, CSorbex* hSbx) {
    return AttachedEnd("Sbx_GetDbEvent", hSbx, [&](CSorbex& h) -> int32_t { return h.GetDbEvent(record, wide); });
}

SBX_API int32_t Sbx_Audit_IsAbortedTransactions(LOGREC_HDR* record, LSN* beginLsn, int32_t* aborted, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_Audit_IsAbortedTransactions", 0, StatusBookkeeping::None, GuardText::Report,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  if (!h.IsAttached()) {
                                      SbxSetLastErrorMsg("Log is not attached.");
                                      return 0;
                                  }
                                  return h.IsAbortedTransaction(record, beginLsn, aborted);
                              });
}

SBX_API int32_t Sbx_SetFilterState(int32_t state, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_SetFilterState", 0, StatusBookkeeping::None, GuardText::ExportName,
                              [&]() -> int32_t { return CSorbex::FromHandle(hSbx).SetFilterState(state); });
}

SBX_API int32_t Sbx_ResetFilter(CSorbex* hSbx) {
    return Attached("Sbx_ResetFilter", hSbx, [&](CSorbex& h) -> int32_t { return h.ResetFilter(); });
}

SBX_API int32_t Sbx_FilterUserData(int32_t flag, CSorbex* hSbx) {
    return Attached("Sbx_FilterUserData", hSbx, [&](CSorbex& h) -> int32_t {
        h.FilterUserData(flag);
        return 1;
    });
}

SBX_API int32_t Sbx_SetSearchDepth(int32_t seconds, int32_t records, CSorbex* hSbx) {
    return Attached("Sbx_SetSearchDepth", hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->SetSearchDepth(static_cast<uint32_t>(seconds), static_cast<uint32_t>(records));
        return f != nullptr;
    });
}

SBX_API int32_t Sbx_SetTimeRange(const SYSTEMTIME* start, const SYSTEMTIME* end, CSorbex* hSbx) {
    return Attached("Sbx_SetTimeRange", hSbx, [&](CSorbex& h) -> int32_t { return h.SetTimeRange(*start, *end); });
}

SBX_API int32_t Sbx_FilterUid(int32_t uid, CSorbex* hSbx) {
    return Attached("Sbx_FilterUid", hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->AddUid(static_cast<uint16_t>(uid));
        return f != nullptr;
    });
}

SBX_API int32_t Sbx_FilterSpid(int32_t spid, CSorbex* hSbx) {
    return Attached("Sbx_FilterSpid", hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->AddSpid(spid);
        return f != nullptr;
    });
}

SBX_API int32_t Sbx_FilterOpCode(int32_t opcode, CSorbex* hSbx) {
    return Attached("Sbx_FilterOpCode", hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->AddOpcode(opcode);
        return f != nullptr;
    });
}

SBX_API int32_t Sbx_FilterTableName(const char16_t* tableName, CSorbex* hSbx) {
    return Attached("Sbx_FilterTableName", hSbx, [&](CSorbex& h) -> int32_t { return h.FilterTableName(tableName); });
}

SBX_API int32_t Sbx_FilterTableId(int32_t objectId, CSorbex* hSbx) {
    return Attached("Sbx_FilterTableId", hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->AddTableId(objectId);
        return f != nullptr;
    });
}

SBX_API int32_t Sbx_FilterDroppedTable(const char16_t* tableName, int32_t objectId, int32_t droppedId, CSorbex* hSbx) {
    return Attached("Sbx_FilterDroppedTable", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.FilterDroppedTable(tableName, objectId, droppedId); });
}

SBX_API int32_t Sbx_FilterDroppedTableSchema(const char16_t* tableName, int32_t* objectId, uint32_t lsnVlf,
                                             uint32_t lsnBlock, uint32_t lsnSlot, CSorbex* hSbx) {
    return Attached("Sbx_FilterDroppedTableSchema", hSbx, [&](CSorbex& h) -> int32_t {
        const LSN lsn{lsnVlf, lsnBlock, static_cast<uint16_t>(lsnSlot)};
        return h.FilterDroppedTableSchema(tableName, objectId, lsn);
    });
}

SBX_API void Sbx_FilterNTUser(const char16_t* name, CSorbex* hSbx) {
    LoginNameExport("Sbx_FilterNTUser", hSbx, CFilter::kNtUser, name);
}
SBX_API void Sbx_FilterSqlUser(const char16_t* name, CSorbex* hSbx) {
    LoginNameExport("Sbx_FilterSqlUser", hSbx, CFilter::kSqlUser, name);
}
SBX_API void Sbx_FilterAppName(const char16_t* name, CSorbex* hSbx) {
    LoginNameExport("Sbx_FilterAppName", hSbx, CFilter::kAppName, name);
}
SBX_API void Sbx_FilterHostName(const char16_t* name, CSorbex* hSbx) {
    LoginNameExport("Sbx_FilterHostName", hSbx, CFilter::kHostName, name);
}
SBX_API void Sbx_FilterAllNTUsers(int32_t flag, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterAllNTUsers", hSbx, CFilter::kNtUser, flag);
}
SBX_API void Sbx_FilterAllSqlUsers(int32_t flag, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterAllSqlUsers", hSbx, CFilter::kSqlUser, flag);
}
SBX_API void Sbx_FilterAllAppNames(int32_t flag, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterAllAppNames", hSbx, CFilter::kAppName, flag);
}
SBX_API void Sbx_FilterAllHostNames(int32_t flag, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterAllHostNames", hSbx, CFilter::kHostName, flag);
}
// The flag has no effect: enabling sets the part active.
SBX_API void Sbx_FilterEnableNTUsers(int32_t, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterEnableNTUsers", hSbx, CFilter::kNtUser, 1);
}
SBX_API void Sbx_FilterEnableSqlUsers(int32_t, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterEnableSqlUsers", hSbx, CFilter::kSqlUser, 1);
}
SBX_API void Sbx_FilterEnableAppNames(int32_t, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterEnableAppNames", hSbx, CFilter::kAppName, 1);
}
SBX_API void Sbx_FilterEnableHostNames(int32_t, CSorbex* hSbx) {
    LoginActiveExport("Sbx_FilterEnableHostNames", hSbx, CFilter::kHostName, 1);
}

SBX_API int32_t Sbx_CreateFilterIndex(CSorbex* hSbx) {
    return Attached("Sbx_CreateFilterIndex", hSbx, [&](CSorbex& h) -> int32_t { return h.CreateFilterIndex(); });
}
SBX_API int32_t Sbx_DisableIndex(CSorbex* hSbx) {
    return Attached("Sbx_DisableIndex", hSbx, [&](CSorbex& h) -> int32_t { return h.DisableIndex(); });
}
SBX_API int32_t Sbx_EnableIndex(CSorbex* hSbx) {
    return Attached("Sbx_EnableIndex", hSbx, [&](CSorbex& h) -> int32_t { return h.EnableIndex(); });
}

SBX_API int32_t Sbx_GetLogin(LOGREC_HDR* record, CLogin* login, CSorbex* hSbx) {
    return Attached("Sbx_GetLogin", hSbx, [&](CSorbex& h) -> int32_t { return h.GetLogin(record, login); });
}

SBX_API int32_t Sbx_IsLoginInfoAvailable(CSorbex* hSbx) {
    return Attached("Sbx_IsLoginInfoAvailable", hSbx, [&](CSorbex& h) -> int32_t { return h.IsLoginInfoAvailable(); });
}
