// The exports that connect a handle, attach it to a database's log, detach
// and disconnect it, and hand out its log summary.
#include <vector>

#include "CSorbex.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"
#include "StringUtil.h"

SBX_API int32_t Sbx_Connect(const char* server, const char* login, const char* password, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_Connect", 0, StatusBookkeeping::Reset, GuardText::ExportName, [&]() -> int32_t {
        // The handle is resolved inside the body, so a handle that is refused falls under the same
        // frame as the connecting itself.
        return CSorbex::FromHandle(hSbx).Connect(server, login, password);
    });
}

SBX_API int32_t Sbx_DictionaryConnect(const char* schemaFile, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_DictionaryConnect", 0, StatusBookkeeping::EndOperation, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  // The handle has already been resolved here, so a bad handle is
                                  // noticed even when the schema file is missing too. A null or
                                  // empty name gives 0 without touching the handle's connection.
                                  if (schemaFile == nullptr || *schemaFile == '\0') return 0;
                                  return h.DictionaryConnect(TStringToWideString(schemaFile).c_str());
                              });
}

SBX_API void Sbx_Disconnect(CSorbex* hSbx) {
    RunExport<int32_t>("Sbx_Disconnect", 0, StatusBookkeeping::Reset, GuardText::ExportName, [&]() -> int32_t {
        // The export returns nothing, so the 1 below merely satisfies the frame's result type and
        // is dropped.
        CSorbex::FromHandle(hSbx).Disconnect();
        return 1;
    });
}

SBX_API int32_t Sbx_AttachVirtualLog(const char* database, int32_t online, int32_t startAtBackup, uint32_t count,
                                     const char* const* backupFiles, int32_t* internalValue, int32_t* flag,
                                     int32_t* complete, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_AttachVirtualLog", 0, StatusBookkeeping::Reset, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  // names owns the converted text and pointers lends it to the
                                  // handle. Both live until AttachVirtualLog has returned, and no
                                  // longer, so the array is good for the length of that call.
                                  std::vector<std::u16string> names;
                                  std::vector<const char16_t*> pointers;
                                  if (backupFiles != nullptr) {
                                      // A null entry still takes a place, as an empty string, so
                                      // that names[i] goes on matching backupFiles[i].
                                      for (uint32_t i = 0; i < count; ++i)
                                          names.push_back(backupFiles[i] ? TStringToWideString(backupFiles[i])
                                                                         : std::u16string());
                                      // Pointers are taken in a second pass, once names has
                                      // stopped growing. A short string can keep its characters
                                      // inside the string object, so a push_back that moves the
                                      // vector's elements would leave earlier c_str() results
                                      // dangling. For {"a.trn", null} the handle receives a
                                      // pointer to the wide "a.trn" followed by null.
                                      for (uint32_t i = 0; i < count; ++i)
                                          pointers.push_back(backupFiles[i] ? names[i].c_str() : nullptr);
                                  }
                                  int32_t ignored = 0;
                                  return h.AttachVirtualLog(database, online, startAtBackup, count,
                                                            backupFiles ? pointers.data() : nullptr, internalValue,
                                                            flag, complete ? complete : &ignored);
                              });
}

SBX_API void Sbx_DetachLog(CSorbex* hSbx) {
    RunExport<int32_t>("Sbx_DetachLog", 0, StatusBookkeeping::Reset, GuardText::ExportName, [&]() -> int32_t {
        CSorbex::FromHandle(hSbx).DetachLog();
        return 1;
    });
}

SBX_API int32_t Sbx_GetLogSummary(LOG_SUMMARY* summary, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_GetLogSummary", 0, StatusBookkeeping::EndOperation, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  // The test comes before summary is used, so a refusal leaves the
                                  // caller's structure as it was.
                                  if (!h.IsAttached()) {
                                      RefuseNotAttached();
                                      return 0;
                                  }
                                  return h.GetLogSummary(summary);
                              });
}
