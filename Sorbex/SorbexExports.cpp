// The exported entry points of libsorbex.so, and its load and unload.
#include "Sorbex.h"

#include <cstring>

#include "CSorbex.h"
#include "ExceptionReport.h"
#include "log/filelist.h"
#include "records/navigation.h"
#include "log/vlog.h"
#include "SorbexApi.h"
#include "log/SorbexFrame.h"

namespace {

// After the logger (101), the pools (102) and the frame's settings (103).
__attribute__((constructor(110))) void SorbexLoad() { SorbexProcessAttach(CurrentModuleImage(), true); }

// Runs when the library is unloaded or the process ends. It carries no priority number, unlike the
// load function above.
__attribute__((destructor)) void SorbexUnload() { SorbexProcessDetach(); }

}  // namespace

// The entry points from here to Sbx_DumpMemoryUsage are plain forwards. Null checks, failure
// values and the RunExport frame belong to the SorbexApi functions, so a change in behavior goes
// there and a change in signature has to be made in both places.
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
Result AttachedExport(const char* name, CSorbex* hSbx, Result failure, StatusBookkeeping bookkeeping, Body&& body,
                      GuardText text = GuardText::ExportName) {
    // The same failure value serves twice: RunExport gets it for its own use, and the body returns
    // it when no log is attached. A caller therefore sees one result for both cases, and the
    // difference lies in the error text.
    return RunExport<Result>(name, failure, bookkeeping, text, [&]() -> Result {
        CSorbex& handle = CSorbex::FromHandle(hSbx);
        // The order matters: the handle is resolved first, then tested for a log, and the body
        // runs last. Bodies may therefore use the handle without repeating either test.
        if (!handle.IsAttached()) {
            RefuseNotAttached();
            return failure;
        }
        return body(handle);
    });
}

// Shorthand for exports that return a number and fail with 0. The body is passed on by reference
// and has finished by the time this returns, which is why the lambdas below can capture the
// export's parameters by reference.
template <class Body>
int32_t Attached(const char* name, CSorbex* hSbx, Body&& body) {
    return AttachedExport<int32_t>(name, hSbx, 0, StatusBookkeeping::None, body);
}
// Differs from Attached in the bookkeeping mode alone. The choice is made export by export:
// Sbx_GetNextLogRecord goes through this one, while Sbx_GetTailLogRecord goes through Attached.
template <class Body>
int32_t AttachedEnd(const char* name, CSorbex* hSbx, Body&& body) {
    return AttachedExport<int32_t>(name, hSbx, 0, StatusBookkeeping::EndOperation, body);
}

// The filter of a handle whose last reset failed is missing: its exports
// fail with the reset's text.
CFilter* Filter(CSorbex& h) {
    // Callers have to test the result, but need not set an error text of their own: a null comes
    // back with the text already in place, and they simply return 0.
    CFilter* filter = h.GetFilter();
    if (filter == nullptr) SbxSetLastErrorMsg("new CFilter returned NULL.\r\n");
    return filter;
}

// Shared by the exports that add a name to one part of the login filter, with kind choosing the
// part. Nothing is returned, so a caller who needs to know whether the name was added has to look
// at the error text.
void LoginNameExport(const char* name, CSorbex* hSbx, CFilter::LoginKind kind, const char16_t* text) {
    Attached(name, hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->AddLoginName(kind, text);
        // Tells whether there was a filter to add to, not what AddLoginName made of the text.
        return f != nullptr;
    });
}
// Shared by the FilterAll and FilterEnable exports. The first group passes the caller's flag on,
// the second a fixed 1.
void LoginActiveExport(const char* name, CSorbex* hSbx, CFilter::LoginKind kind, int32_t flag) {
    Attached(name, hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        if (f) f->SetLoginPartActive(kind, flag);
        return f != nullptr;
    });
}

}  // namespace

SBX_API int32_t Sbx_GetNextLogRecord(LOGREC_HDR* record, int32_t force, int32_t* eof, CSorbex* hSbx) {
    // On a refusal the body does not run, so record and eof keep their old contents. A reading
    // loop that watches eof alone would not notice that; it has to test the result as well.
    return AttachedEnd("Sbx_GetNextLogRecord", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.GetNextLogRecord(record, force, eof); });
}

SBX_API int32_t Sbx_SetBrowseDirection(int32_t direction, CSorbex* hSbx) {
    return Attached("Sbx_SetBrowseDirection", hSbx, [&](CSorbex& h) -> int32_t {
        // The direction call gives no verdict of its own, so the 1 means that an attached handle
        // was there to take the value.
        h.SetBrowseDirection(direction);
        return 1;
    });
}

SBX_API int32_t Sbx_SetContext(int32_t context, CSorbex* hSbx) {
    return Attached("Sbx_SetContext", hSbx, [&](CSorbex& h) -> int32_t { return h.SetContext(context); });
}

SBX_API const char16_t* Sbx_GetErrFileName(CSorbex* hSbx) {
    // A null handle is answered with text, as in Sbx_GetErrorTxt. A handle without an attached log
    // gets null instead, so callers must be ready for both.
    if (!hSbx) return u"Sbx_GetErrFileName: hSbx is NULL";
    return AttachedExport<const char16_t*>("Sbx_GetErrFileName", hSbx, nullptr, StatusBookkeeping::None,
                                           [&](CSorbex& h) -> const char16_t* { return h.GetErrFileName(); });
}

SBX_API int32_t Sbx_DecodeData(LOGREC_HDR* record, int32_t flags, CSorbex* hSbx) {
    // The record is handed on by reference, so the caller must pass a real one; null is not an
    // accepted value here.
    return AttachedEnd("Sbx_DecodeData", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.GetDecoding().DecodeData(*record, flags); });
}

SBX_API int32_t Sbx_GetNextColumnData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetNextColumnData", hSbx, [&](CSorbex& h) -> int32_t {
        // The no-reconstruct setting is read from the handle at each call rather than fixed when
        // the record is decoded. A change made through Sbx_SetNoreconstBlobs between two columns
        // is therefore passed along with the second one.
        return h.GetDecoding().GetNextColumnData(h.GetNoReconstructBlobs(), name, value, eof);
    });
}

SBX_API int32_t Sbx_GetNextModifyData(const char16_t** name, uint32_t* length, const char** before,
                                      const char** after, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetNextModifyData", hSbx, [&](CSorbex& h) -> int32_t {
        // Takes the handle's no-reconstruct setting in the same way as Sbx_GetNextColumnData, but
        // hands out a before and an after value, with one length output for the pair.
        return h.GetDecoding().GetNextModifyData(h.GetNoReconstructBlobs(), name, length, before, after, eof);
    });
}

SBX_API int32_t Sbx_GetNextKeyData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx) {
    // Key values are fetched without the no-reconstruct setting, unlike column and modify data.
    return Attached("Sbx_GetNextKeyData", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetDecoding().GetNextKeyData(name, value, eof); });
}

// Takes the table by name; Sbx_ListColumns takes it by object id. Both report through eof as well
// as through the result.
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
    // The return value tells of success or failure; the column count and the clustered mark come
    // back through the pointers.
    return Attached("Sbx_GetColumnInfo", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetDecoding().GetColumnInfo(objectId, columns, clustered); });
}

SBX_API int32_t Sbx_Audit_IsAbortedTransactions(LOGREC_HDR* record, LSN* beginLsn, int32_t* aborted, CSorbex* hSbx) {
    // Makes the same checks as AttachedExport, written out, and passes GuardText::Report where the
    // Attached helpers leave the default ExportName.
    return RunExport<int32_t>("Sbx_Audit_IsAbortedTransactions", 0, StatusBookkeeping::None, GuardText::Report,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  if (!h.IsAttached()) {
                                      RefuseNotAttached();
                                      return 0;
                                  }
                                  return h.IsAbortedTransaction(record, beginLsn, aborted);
                              });
}

SBX_API int32_t Sbx_SetFilterState(int32_t state, CSorbex* hSbx) {
    // No attached log is asked for, unlike in the other filter exports, so the state can be set on
    // a handle before it is attached.
    return RunExport<int32_t>("Sbx_SetFilterState", 0, StatusBookkeeping::None, GuardText::ExportName,
                              [&]() -> int32_t { return CSorbex::FromHandle(hSbx).SetFilterState(state); });
}

SBX_API int32_t Sbx_ResetFilter(CSorbex* hSbx) {
    return Attached("Sbx_ResetFilter", hSbx, [&](CSorbex& h) -> int32_t { return h.ResetFilter(); });
}

SBX_API int32_t Sbx_FilterUserData(int32_t flag, CSorbex* hSbx) {
    return Attached("Sbx_FilterUserData", hSbx, [&](CSorbex& h) -> int32_t {
        // The flag goes to the handle and not through Filter, so a missing filter is not reported
        // from here.
        h.FilterUserData(flag);
        return 1;
    });
}

SBX_API int32_t Sbx_SetSearchDepth(int32_t seconds, int32_t records, CSorbex* hSbx) {
    return Attached("Sbx_SetSearchDepth", hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        // The filter receives both numbers as given, zeros included. With 600 seconds and 0
        // records it gets 600 and 0, and the transaction search below then gets the 600 seconds
        // too. With 0 seconds the filter is still set, while the transaction search keeps its old
        // depth.
        if (f) f->SetSearchDepth(static_cast<uint32_t>(seconds), static_cast<uint32_t>(records));
        // The backward search for a transaction's begin record spans as much
        // log time; its record bound stays.
        if (seconds > 0) {
            // Read, changed in one field and written back, so that the record bound already held
            // by the handle survives. This step does not depend on the filter: it takes effect
            // even when the filter is missing and the result is 0.
            SEARCH_DEPTH depth = h.GetTransSearchDepth();
            depth.seconds = static_cast<uint32_t>(seconds);
            h.SetTransSearchDepth(depth);
        }
        return f != nullptr;
    });
}

SBX_API int32_t Sbx_SetTimeRange(const SYSTEMTIME* start, const SYSTEMTIME* end, CSorbex* hSbx) {
    // Both ends are read through their pointers before the handle is called, so there is no null
    // for an open end; the caller has to supply two real times.
    return Attached("Sbx_SetTimeRange", hSbx, [&](CSorbex& h) -> int32_t { return h.SetTimeRange(*start, *end); });
}

SBX_API int32_t Sbx_FilterUid(int32_t uid, CSorbex* hSbx) {
    return Attached("Sbx_FilterUid", hSbx, [&](CSorbex& h) -> int32_t {
        CFilter* f = Filter(h);
        // A uid travels on in 16 bits, so callers should keep it within 0 to 65535. Spids, opcodes
        // and table ids are passed at full width.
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
    // A table name goes to the handle, whereas Sbx_FilterTableId puts its number straight into the
    // filter. The result here is the handle's own answer, not just a sign that a filter exists.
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
        // The three numbers make up one log sequence number in the order file, block, slot. The
        // slot is cast to 16 bits because brace initialization does not allow an implicit
        // narrowing. The position is built before the handle is called and is const, while
        // objectId is passed as a pointer the handle can write through.
        const LSN lsn{lsnVlf, lsnBlock, static_cast<uint16_t>(lsnSlot)};
        return h.FilterDroppedTableSchema(tableName, objectId, lsn);
    });
}

// The name exports from here to Sbx_FilterHostName differ in the login part they name and in the
// export name they report. A new login part needs its CFilter kind and one wrapper in each of the
// three groups.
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
// With a flag of 1 this makes the same filter call as Sbx_FilterEnableNTUsers. Passing 0 is
// possible in this group but not in the Enable group, so switching a part off has to go through
// here.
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
    // Creating, disabling and enabling the index are separate handle calls, and each returns the
    // handle's own result unchanged.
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
    // 0 is the answer for no login information and also the failure value, so the result alone
    // does not show whether the question was really put to the handle.
    return Attached("Sbx_IsLoginInfoAvailable", hSbx, [&](CSorbex& h) -> int32_t { return h.IsLoginInfoAvailable(); });
}

// ---- Connecting and attaching: the handle's flags and file lists ----------------

SBX_API int32_t Sbx_SetProtocol(int32_t protocol, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_SetProtocol", 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int32_t {
        // Any value other than 1 is folded to 0, so the handle sees just these two: 1 stays 1,
        // while 2 and -1 both become 0. No log has to be attached, which lets the protocol be
        // chosen before connecting.
        CSorbex::FromHandle(hSbx).SetProtocol(protocol == 1 ? 1 : 0);
        return 1;
    });
}

// No guard and no handle test: the caller passes a handle from Sbx_Allocate.
SBX_API void Sbx_IgnoreOnlineLog(int32_t flag, CSorbex* hSbx) {
    if (CSorbex::IsLive(hSbx)) hSbx->SetIgnoreOnlineLog(flag);
}

SBX_API void Sbx_GetNamedPipe(int32_t, CSorbex* hSbx) {
    RunExport<int32_t>("Sbx_GetNamedPipe", 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int32_t {
        CSorbex::FromHandle(hSbx);
        return 1;
    });
}

SBX_API CFileList* Sbx_GetAttachedFileList(CSorbex* hSbx) {
    return RunExport<CFileList*>("Sbx_GetAttachedFileList", nullptr, StatusBookkeeping::None, GuardText::Report,
                                 [&]() -> CFileList* {
                                     CSorbex& h = CSorbex::FromHandle(hSbx);
                                     // GetCurrentVlog is followed below without a null test, so
                                     // this check is what the call relies on and has to stay ahead
                                     // of it.
                                     if (!h.IsAttached()) {
                                         RefuseNotAttached();
                                         return nullptr;
                                     }
                                     return h.GetCurrentVlog()->GetAttachedFileList();
                                 });
}

SBX_API const char16_t* Sbx_GetLogName(uint32_t index, CSorbex* hSbx) {
    return AttachedExport<const char16_t*>("Sbx_GetLogName", hSbx, nullptr, StatusBookkeeping::None,
                                           [&](CSorbex& h) -> const char16_t* {
                                               // Relies on the attach test made by AttachedExport
                                               // before the log is followed. The index is passed on
                                               // as given, with no range test at this level.
                                               return h.GetCurrentVlog()->GetLogFileName(index);
                                           });
}

SBX_API void Sbx_SetNoreconstBlobs(int32_t flag, CSorbex* hSbx) {
    // A null handle is turned away before the frame is entered, with a text that names this
    // export.
    if (!hSbx) {
        SbxSetLastErrorMsg("Unexpected Error: Sbx_SetNoreconstBlobs");
        return;
    }
    RunExport<int32_t>("Sbx_SetNoreconstBlobs", 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int32_t {
        // Stores the setting that Sbx_GetNextColumnData and Sbx_GetNextModifyData read.
        // SorbexApi::Allocate starts it at 0, so a caller who makes no call here gets that value.
        CSorbex::FromHandle(hSbx).SetNoReconstructBlobs(flag);
        return 1;
    });
}

// ---- Names of the dictionary and the database list -------------------------------

namespace {

// The dictionary of a connected handle; without one the name exports fail
// with this text.
CDBObject* Dictionary(CSorbex& h) {
    // Follows the same contract as Filter above: on null the error text is already set, and the
    // caller just returns its failure value. The test is for a loaded dictionary and says nothing
    // about an attached log.
    CDBObject* dictionary = h.GetDictionary();
    if (dictionary == nullptr) SbxSetLastErrorMsg("The database dictionary is not loaded: connect the handle first.");
    return dictionary;
}

// Runs body on the dictionary of a resolved handle. There is no attach test here, while NextName
// below has one: the lists can be started on a handle that is connected but not attached, yet
// reading them through NextName needs the log.
template <class Body>
void DictionaryList(const char* name, CSorbex* hSbx, Body&& body) {
    RunExport<int32_t>(name, 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int32_t {
        CDBObject* d = Dictionary(CSorbex::FromHandle(hSbx));
        if (d) body(*d);
        return d != nullptr;
    });
}

// Common path of the exports that read one name at a time. When no log is attached the body does
// not run and both outputs stay untouched, so the result has to be tested before eof is believed.
template <class Body>
int32_t NextName(const char* name, CSorbex* hSbx, const char16_t** out, int32_t* eof, Body&& body) {
    return Attached(name, hSbx, [&](CSorbex& h) -> int32_t {
        *out = nullptr;
        *eof = 1;
        // By now the outputs already say "no name, end of list". A missing dictionary therefore
        // also ends a loop that watches eof, on top of the 0 result.
        CDBObject* d = Dictionary(h);
        if (!d) return 0;
        // Starts at 0, meaning more may follow, and is copied out after the call. The caller's eof
        // thus changes from the preset 1 to whatever the dictionary reports.
        int end = 0;
        const int result = body(*d, out, &end);
        *eof = end;
        return result;
    });
}

}  // namespace

SBX_API void Sbx_ListTables(CSorbex* hSbx) {
    Attached("Sbx_ListTables", hSbx, [&](CSorbex& h) -> int32_t {
        // Asks for an attached log as well as a dictionary, which the lists that go through
        // DictionaryList do not. Nothing is returned, so a failure shows in the error text and not
        // in a result.
        CDBObject* d = Dictionary(h);
        if (d) d->ListTables();
        return d != nullptr;
    });
}

SBX_API const char16_t* Sbx_GetNextTableName(int32_t* objectId, char* type, CSorbex* hSbx) {
    return AttachedExport<const char16_t*>("Sbx_GetNextTableName", hSbx, nullptr, StatusBookkeeping::None,
                                           [&](CSorbex& h) -> const char16_t* {
                                               CDBObject* d = Dictionary(h);
                                               if (!d) return nullptr;
                                               // The dictionary writes to locals first, so the
                                               // caller's objectId and type change only when a
                                               // table name was really returned.
                                               uint32_t id = 0;
                                               // The letter is folded to two values before it is
                                               // handed out: 'U' and 'u' give 'U', and any other
                                               // letter, 'V' for instance, gives 'S'.
                                               char letter = 0;
                                               const char16_t* name = d->GetNextTableName(&id, &letter);
                                               // At the end both outputs stay as they were.
                                               if (name == nullptr) return nullptr;
                                               *objectId = static_cast<int32_t>(id);
                                               *type = letter == 'U' || letter == 'u' ? 'U' : 'S';
                                               return name;
                                           });
}

SBX_API void Sbx_ListDB(CSorbex* hSbx) {
    RunExport<int32_t>("Sbx_ListDB", 0, StatusBookkeeping::None, GuardText::ExportName, [&]() -> int32_t {
        // Works on a connected handle; no log has to be attached, since the list is of the
        // server's databases and not of one database's log.
        CDBList* list = CSorbex::FromHandle(hSbx).GetDatabaseList();
        if (list == nullptr) {
            SbxSetLastErrorMsg("The list of the server's databases is not loaded: connect the handle first.");
            return 0;
        }
        // Nothing is fetched here: the list is already loaded, and this moves it back to its
        // start. Calling the export again in the middle of a reading starts that reading over.
        list->Rewind();
        return 1;
    });
}

SBX_API const char16_t* Sbx_GetNextDBName(CSorbex* hSbx) {
    return RunExport<const char16_t*>(
        "Sbx_GetNextDBName", nullptr, StatusBookkeeping::None, GuardText::ExportName, [&]() -> const char16_t* {
            CDBList* list = CSorbex::FromHandle(hSbx).GetDatabaseList();
            // Tested anew at each call, because this export can be reached without Sbx_ListDB
            // having been called or having succeeded.
            if (list == nullptr) {
                SbxSetLastErrorMsg("The list of the server's databases is not loaded: connect the handle first.");
                return nullptr;
            }
            return list->GetNextDBName();
        });
}

SBX_API void Sbx_ListUidNames(CSorbex* hSbx) {
    DictionaryList("Sbx_ListUidNames", hSbx, [](CDBObject& d) { d.ListUidNames(); });
}

SBX_API int32_t Sbx_GetNextUidName(const char16_t** name, int32_t* uid, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetNextUidName", hSbx, [&](CSorbex& h) -> int32_t {
        CDBObject* d = Dictionary(h);
        // Unlike NextName, this leaves name, uid and eof as they were when the dictionary is
        // missing, so the caller has to go by the 0 result.
        if (!d) return 0;
        // The dictionary reports a 16-bit id, which is widened for the caller after the call. The
        // copy is made whether or not a name was found; if the dictionary leaves the id alone, the
        // caller reads 0.
        uint16_t id = 0;
        int end = 0;
        const int result = d->GetNextUidName(name, &id, &end);
        *uid = static_cast<int32_t>(id);
        *eof = end;
        return result;
    });
}

SBX_API const char16_t* Sbx_GetUidName(int32_t uid, CSorbex* hSbx) {
    return AttachedExport<const char16_t*>("Sbx_GetUidName", hSbx, nullptr, StatusBookkeeping::None,
                                           [&](CSorbex& h) -> const char16_t* {
                                               CDBObject* d = Dictionary(h);
                                               // Null stands both for a missing dictionary and for
                                               // whatever GetUidName answers with null; the error
                                               // text is set here in the first case.
                                               return d ? d->GetUidName(static_cast<uint16_t>(uid)) : nullptr;
                                           });
}

SBX_API const char16_t* Sbx_GetSuidName(int32_t suid, CSorbex* hSbx) {
    return AttachedExport<const char16_t*>("Sbx_GetSuidName", hSbx, nullptr, StatusBookkeeping::None,
                                           [&](CSorbex& h) -> const char16_t* {
                                               CDBObject* d = Dictionary(h);
                                               return d ? d->GetSuidName(static_cast<uint16_t>(suid)) : nullptr;
                                           });
}

// The four list exports that follow differ in the dictionary method they start. They return
// nothing, so a missing dictionary is to be seen in the error text, or in the 0 from the matching
// read call.
SBX_API void Sbx_ListNTNames(CSorbex* hSbx) {
    DictionaryList("Sbx_ListNTNames", hSbx, [](CDBObject& d) { d.ListNTNames(); });
}
SBX_API void Sbx_ListSqlNames(CSorbex* hSbx) {
    DictionaryList("Sbx_ListSqlNames", hSbx, [](CDBObject& d) { d.ListSqlNames(); });
}
SBX_API void Sbx_ListAppNames(CSorbex* hSbx) {
    DictionaryList("Sbx_ListAppNames", hSbx, [](CDBObject& d) { d.ListAppNames(); });
}
SBX_API void Sbx_ListHostNames(CSorbex* hSbx) {
    DictionaryList("Sbx_ListHostNames", hSbx, [](CDBObject& d) { d.ListHostNames(); });
}
SBX_API int32_t Sbx_GetNextNTName(const char16_t** name, int32_t* eof, CSorbex* hSbx) {
    // The lambda fits the dictionary's method to NextName. It is given NextName's local end marker
    // rather than the caller's eof, so that the copy to eof stays in one place for all four
    // readers.
    return NextName("Sbx_GetNextNTName", hSbx, name, eof,
                    [](CDBObject& d, const char16_t** n, int* e) { return d.GetNextNTName(n, e); });
}
SBX_API int32_t Sbx_GetNextSqlName(const char16_t** name, int32_t* eof, CSorbex* hSbx) {
    return NextName("Sbx_GetNextSqlName", hSbx, name, eof,
                    [](CDBObject& d, const char16_t** n, int* e) { return d.GetNextSqlName(n, e); });
}
SBX_API int32_t Sbx_GetNextAppName(const char16_t** name, int32_t* eof, CSorbex* hSbx) {
    return NextName("Sbx_GetNextAppName", hSbx, name, eof,
                    [](CDBObject& d, const char16_t** n, int* e) { return d.GetNextAppName(n, e); });
}
SBX_API int32_t Sbx_GetNextHostName(const char16_t** name, int32_t* eof, CSorbex* hSbx) {
    return NextName("Sbx_GetNextHostName", hSbx, name, eof,
                    [](CDBObject& d, const char16_t** n, int* e) { return d.GetNextHostName(n, e); });
}

// ---- Single-transaction navigation and open transactions --------------------------

SBX_API int32_t Sbx_ListTrans(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx) {
    // The record and eof pointers go straight to the handle, here and in the two exports that
    // follow, so nothing at this level presets them.
    return AttachedEnd("Sbx_ListTrans", hSbx, [&](CSorbex& h) -> int32_t { return h.ListTrans(record, eof); });
}
SBX_API int32_t Sbx_SetStartOfTrans(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_SetStartOfTrans", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.SetStartOfTrans(record, eof); });
}
SBX_API int32_t Sbx_SetEndOfTrans(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_SetEndOfTrans", hSbx, [&](CSorbex& h) -> int32_t { return h.SetEndOfTrans(record, eof); });
}
SBX_API int32_t Sbx_EndSingleTransMode(CSorbex* hSbx) {
    return Attached("Sbx_EndSingleTransMode", hSbx, [&](CSorbex& h) -> int32_t {
        // Leaving the mode gives no verdict, so 1 says that the call reached an attached handle,
        // whether or not the mode was on.
        h.EndSingleTransMode();
        return 1;
    });
}
SBX_API int32_t Sbx_IsSingleTransMode(CSorbex* hSbx) {
    // 0 answers "not in this mode" and is also the failure value. A caller for whom the difference
    // matters has to make sure beforehand that the log is attached.
    return Attached("Sbx_IsSingleTransMode", hSbx, [&](CSorbex& h) -> int32_t { return h.IsSingleTransMode(); });
}
SBX_API int32_t Sbx_SetNextOp(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx) {
    // noFilter is handed on untouched by the four step and skip exports, so its meaning is settled
    // in the handle and not here.
    return AttachedEnd("Sbx_SetNextOp", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.SetNextOp(record, noFilter, eof); });
}
SBX_API int32_t Sbx_SetPrevOp(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_SetPrevOp", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.SetPrevOp(record, noFilter, eof); });
}
SBX_API int32_t Sbx_SkipToNextTrans(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_SkipToNextTrans", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.SkipToNextTrans(record, noFilter, eof); });
}
SBX_API int32_t Sbx_SkipToPrevTrans(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_SkipToPrevTrans", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.SkipToPrevTrans(record, noFilter, eof); });
}
SBX_API int32_t Sbx_GetOpenTransCount(int32_t* count, CSorbex* hSbx) {
    // The count comes back through the pointer. A result of 0 means failure and must not be read
    // as no open transactions.
    return AttachedEnd("Sbx_GetOpenTransCount", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.GetOpenTransCount(count); });
}
SBX_API int32_t Sbx_ListOpenTran(int32_t index, CSorbex* hSbx) {
    return AttachedEnd("Sbx_ListOpenTran", hSbx, [&](CSorbex& h) -> int32_t { return h.ListOpenTran(index); });
}
SBX_API int32_t Sbx_GetNextOpenRecord(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_GetNextOpenRecord", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.GetNextOpenRecord(record, eof); });
}

// ---- Positioning -----------------------------------------------------------------

SBX_API int32_t Sbx_RewindLog(CSorbex* hSbx) {
    return AttachedEnd("Sbx_RewindLog", hSbx, [&](CSorbex& h) -> int32_t { return h.RewindLog(); });
}
SBX_API int32_t Sbx_SetLogAtEnd(CSorbex* hSbx) {
    return AttachedEnd("Sbx_SetLogAtEnd", hSbx, [&](CSorbex& h) -> int32_t { return h.SetLogAtEnd(); });
}
SBX_API int32_t Sbx_PositionLogAtEnd(CSorbex* hSbx) {
    // Not another name for Sbx_SetLogAtEnd: the two call different methods of the handle, so one
    // should not be replaced by the other without comparing those.
    return AttachedEnd("Sbx_PositionLogAtEnd", hSbx, [&](CSorbex& h) -> int32_t { return h.PositionLogAtEnd(); });
}
SBX_API int32_t Sbx_SetLogPosition(uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot, CSorbex* hSbx) {
    return AttachedEnd("Sbx_SetLogPosition", hSbx, [&](CSorbex& h) -> int32_t {
        // Builds the position from its parts as Sbx_FilterDroppedTableSchema does, with the slot
        // cut to 16 bits. No test is made here that the log holds such a record; the handle's
        // result has to answer that.
        return h.SetLogPosition(LSN{lsnVlf, lsnBlock, static_cast<uint16_t>(lsnSlot)});
    });
}
SBX_API int32_t Sbx_SetLogRelativePos(int32_t percent, int32_t formerPercent, uint64_t formerPosition,
                                      CSorbex* hSbx) {
    return AttachedEnd("Sbx_SetLogRelativePos", hSbx, [&](CSorbex& h) -> int32_t {
        // The former percentage and position come from the caller, who has to keep them between
        // calls and pass them back in this order.
        return h.SetLogRelativePos(percent, formerPercent, formerPosition);
    });
}
SBX_API int32_t Sbx_SkipRecords(uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot, int32_t count, int32_t force,
                                int32_t* eof, CSorbex* hSbx) {
    return AttachedEnd("Sbx_SkipRecords", hSbx, [&](CSorbex& h) -> int32_t {
        // The starting point is named by the caller and not taken from the current position at
        // this level. The count is signed and passed on with its sign.
        return h.SkipRecords(LSN{lsnVlf, lsnBlock, static_cast<uint16_t>(lsnSlot)}, count, force, eof);
    });
}
SBX_API int32_t Sbx_SetLogTimePosition(const SYSTEMTIME* time, CSorbex* hSbx) {
    // The time is read through the pointer before the handle is called, so a real time is
    // required.
    return AttachedEnd("Sbx_SetLogTimePosition", hSbx,
                       [&](CSorbex& h) -> int32_t { return h.SetLogTimePosition(*time); });
}
SBX_API int32_t Sbx_GetTailLogRecord(LOGREC_HDR* record, int32_t force, int32_t* eof, CSorbex* hSbx) {
    return Attached("Sbx_GetTailLogRecord", hSbx,
                    [&](CSorbex& h) -> int32_t { return h.GetTailLogRecord(record, force, eof); });
}
SBX_API int32_t Sbx_Flush(CSorbex* hSbx) {
    return Attached("Sbx_Flush", hSbx, [&](CSorbex& h) -> int32_t { return h.Flush(); });
}
SBX_API int32_t Sbx_SkipBackedUpLog(int32_t startAtBackup, CSorbex* hSbx) {
    return Attached("Sbx_SkipBackedUpLog", hSbx, [&](CSorbex& h) -> int32_t {
        // The handle's method reports nothing back, so 1 confirms that the setting was delivered.
        h.SkipBackedUpLog(startAtBackup);
        return 1;
    });
}

// ---- Scripts ---------------------------------------------------------------------

SBX_API int32_t Sbx_StartScript(int32_t transaction, CSorbex* hSbx) {
    // Returns the handle's own answer, so the result should be tested before any statement is run.
    return Attached("Sbx_StartScript", hSbx, [&](CSorbex& h) -> int32_t { return h.StartScript(transaction); });
}
SBX_API int32_t Sbx_EndScript(CSorbex* hSbx) {
    return Attached("Sbx_EndScript", hSbx, [&](CSorbex& h) -> int32_t {
        // Ending gives no verdict, in contrast to starting: 1 means that there was an attached
        // handle to end the script on.
        h.EndScript();
        return 1;
    });
}
SBX_API int32_t Sbx_RunCmd(const char16_t* statement, CSorbex* hSbx) {
    // A 0 from the statement and a 0 from a refused handle look the same to the caller; the error
    // text has to tell them apart.
    return Attached("Sbx_RunCmd", hSbx, [&](CSorbex& h) -> int32_t { return h.RunCmd(statement); });
}
SBX_API int32_t Sbx_isTableValid(int32_t, CSorbex*) { return 1; }

