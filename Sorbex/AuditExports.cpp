// The exports of the audit path and of the row history.
#include <cstring>
#include <string>
#include <vector>

#include "CSorbex.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"
#include "StringUtil.h"

namespace {

// An attached handle's export, guarded as its family is.
template <class Body>
int32_t AuditExport(const char* name, CSorbex* hSbx, StatusBookkeeping bookkeeping, GuardText text, Body&& body) {
    // Resolves the handle and tests it inside the callable, so both steps run under RunExport like
    // the body itself. The body gets the handle by reference and may rely on its being attached.
    return RunExport<int32_t>(name, 0, bookkeeping, text, [&]() -> int32_t {
        CSorbex& h = CSorbex::FromHandle(hSbx);
        // A handle that is not attached is refused and gives 0 without the body being run.
        if (!h.IsAttached()) {
            RefuseNotAttached();
            return 0;
        }
        return body(h);
    });
}

}  // namespace

SBX_API int32_t Sbx_Audit_Attach(const char* databaseName, int32_t online, uint32_t count, const char* const* files,
                                 int32_t startAtBackup, int32_t* internal, int32_t* flag, int32_t* complete,
                                 CSorbex* hSbx) {
    // Calls RunExport directly, since AuditExport would turn away a handle that is not attached
    // yet. It is also the one export here that passes Reset.
    return RunExport<int32_t>("Sbx_Audit_Attach", 0, StatusBookkeeping::Reset, GuardText::Report, [&]() -> int32_t {
        CSorbex& h = CSorbex::FromHandle(hSbx);
        // The converted names must outlive the call below, because pointers only refers into them.
        std::vector<std::u16string> names;
        std::vector<const char16_t*> pointers;
        for (uint32_t i = 0; files != nullptr && i < count; ++i)
            names.push_back(files[i] ? TStringToWideString(files[i]) : std::u16string());
        // A second loop is needed: while names still grows, its strings can move and earlier
        // c_str() pointers would dangle. A null entry takes an empty place in names, so the
        // indexes match, and is passed on as null: "a", null, "b" gives two texts with a null
        // between them.
        for (uint32_t i = 0; files != nullptr && i < count; ++i) pointers.push_back(files[i] ? names[i].c_str() : nullptr);
        // Audit_Attach always gets real variables to write to, which lets the caller pass null for
        // any of the three outputs.
        int32_t internalValue = 0, flagValue = 0, completeValue = 0;
        // With files null both loops are skipped and null is passed on, while count goes through
        // unchanged.
        const int ok = h.Audit_Attach(databaseName, online, count, files ? pointers.data() : nullptr, startAtBackup,
                                      &internalValue, &flagValue, &completeValue);
        if (internal) *internal = internalValue;
        if (flag) *flag = flagValue;
        if (complete) *complete = completeValue;
        return ok;
    });
}

SBX_API int32_t Sbx_Audit_GetNextLogRecord(LOGREC_HDR* record, int32_t force, int32_t* eof, int32_t* status,
                                           SYSTEMTIME* beginTime, CSorbex* hSbx) {
    // Sbx_Audit_GetNextLogRecord hands the caller's pointers straight to the handle's method and
    // presets none of them.
    return AuditExport("Sbx_Audit_GetNextLogRecord", hSbx, StatusBookkeeping::None, GuardText::Report,
                       [&](CSorbex& h) { return h.Audit_GetNextLogRecord(record, force, eof, status, beginTime); });
}

SBX_API int32_t Sbx_Audit_DecodeData(LOGREC_HDR* record, int32_t status, CSorbex* hSbx) {
    // The method takes the record by reference, so the caller must pass a real one; the same holds
    // for the other decode exports.
    return AuditExport("Sbx_Audit_DecodeData", hSbx, StatusBookkeeping::None, GuardText::Report,
                       [&](CSorbex& h) { return h.Audit_DecodeData(*record, status); });
}

SBX_API int32_t Sbx_Audit_DecodeData2(LOGREC_HDR* deleted, LOGREC_HDR* inserted, CSorbex* hSbx) {
    return AuditExport("Sbx_Audit_DecodeData2", hSbx, StatusBookkeeping::None, GuardText::Report,
                       [&](CSorbex& h) { return h.Audit_DecodeData2(*deleted, *inserted); });
}

SBX_API int32_t Sbx_Audit_DecodeKey(LOGREC_HDR* record, int32_t status, CSorbex* hSbx) {
    return AuditExport("Sbx_Audit_DecodeKey", hSbx, StatusBookkeeping::None, GuardText::Report,
                       [&](CSorbex& h) { return h.Audit_DecodeKey(*record, status); });
}

SBX_API int32_t Sbx_Audit_GetInsDelPartner(LOGREC_HDR* record, LOGREC_HDR* partner, int32_t* flag, CSorbex* hSbx) {
    // Cleared ahead of the handle check, so a refused call leaves a zeroed partner and not the one
    // from an earlier call.
    if (partner) std::memset(partner, 0, sizeof(*partner));
    if (flag) *flag = 0;
    return AuditExport("Sbx_Audit_GetInsDelPartner", hSbx, StatusBookkeeping::None, GuardText::Report,
                       [&](CSorbex& h) {
                           int notFound = 0;
                           const int ok = h.Audit_GetInsDelPartner(*record, partner, &notFound);
                           *flag = notFound;
                           return ok;
                       });
}

SBX_API int32_t Sbx_SetKey(const char16_t* key, CSorbex* hSbx) {
    // From here on the exports pass GuardText::ExportName, where the audit exports above pass
    // Report.
    return AuditExport("Sbx_SetKey", hSbx, StatusBookkeeping::None, GuardText::ExportName,
                       [&](CSorbex& h) { return h.SetRowKey(key); });
}

SBX_API int32_t Sbx_ListRowRevs(const char16_t* tableName, int32_t objectId, int32_t flag, CSorbex* hSbx) {
    // Both exports that list row revisions pass EndOperation; the calls that fetch the revisions
    // one by one pass None.
    return AuditExport("Sbx_ListRowRevs", hSbx, StatusBookkeeping::EndOperation, GuardText::ExportName,
                       [&](CSorbex& h) { return h.ListRowRevs(tableName, objectId, flag); });
}

SBX_API int32_t Sbx_ListRowRevs2(LOGREC_HDR* record, CSorbex* hSbx) {
    return AuditExport("Sbx_ListRowRevs2", hSbx, StatusBookkeeping::EndOperation, GuardText::ExportName,
                       [&](CSorbex& h) { return h.ListRowRevs2(*record); });
}

SBX_API int32_t Sbx_GetNextRevision(LSN* lsn, int32_t* opcode, XactId* xactId, SYSTEMTIME* time, int32_t* eof,
                                    CSorbex* hSbx) {
    // The outputs are written in every case.
    if (lsn) *lsn = LSN{};
    if (opcode) *opcode = 0;
    if (xactId) *xactId = XactId{};
    if (time) *time = SYSTEMTIME{};
    // Starting at 1 lets a caller that loops until eof stop when the handle is refused, as the
    // method that would set it is then not run.
    if (eof) *eof = 1;
    return AuditExport("Sbx_GetNextRevision", hSbx, StatusBookkeeping::None, GuardText::ExportName,
                       [&](CSorbex& h) { return h.GetNextRevision(lsn, opcode, xactId, time, eof); });
}

SBX_API int32_t Sbx_GetNextTransRevision(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx) {
    if (record) std::memset(record, 0, sizeof(*record));
    // Starts at 0, unlike in Sbx_GetNextRevision, so after a refused handle only the return value
    // 0 tells the caller to stop.
    if (eof) *eof = 0;
    return AuditExport("Sbx_GetNextTransRevision", hSbx, StatusBookkeeping::None, GuardText::ExportName,
                       [&](CSorbex& h) { return h.GetNextTransRevision(record, eof); });
}

SBX_API int32_t Sbx_GetNextRevData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx) {
    // Name and value start as null, so no pointer from an earlier call remains if this one fails
    // early.
    if (name) *name = nullptr;
    if (value) *value = nullptr;
    if (eof) *eof = 1;
    // Goes to RunExport directly, so this export does not ask whether the handle is attached.
    return RunExport<int32_t>("Sbx_GetNextRevData", 0, StatusBookkeeping::None, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  // Starts at 1, so the end is reported unless the method says
                                  // that more data follows.
                                  int32_t end = 1;
                                  const int ok = h.GetNextRevData(name, value, &end);
                                  *eof = end;
                                  return ok;
                              });
}
