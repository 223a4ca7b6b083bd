// The exports of the database-event discovery and the load analysis.
#include <cstring>

#include "CSorbex.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"
#include "events/ddlevent.h"
#include "events/logevent.h"

// Does not test for an attached log itself. It returns 1 whenever the scan comes back without an
// exception, so the 1 does not say that events were found.
SBX_API int32_t Sbx_ScanForDbEvents(int32_t flag, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_ScanForDbEvents", 0, StatusBookkeeping::None, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex::FromHandle(hSbx).ScanForDbEvents(flag);
                                  return 1;
                              });
}

// Like the scan, returns 1 unless something throws; kinds is handed on untested, null included.
SBX_API int32_t Sbx_FilterDbEvents(const char* kinds, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_FilterDbEvents", 0, StatusBookkeeping::None, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex::FromHandle(hSbx).FilterDbEvents(kinds);
                                  return 1;
                              });
}

SBX_API int32_t Sbx_GetDbEvent(LOGREC_HDR* record, int32_t wide, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_GetDbEvent", 0, StatusBookkeeping::EndOperation, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  // Tested before record is touched, so a refused call leaves the
                                  // caller's record unchanged.
                                  if (!h.IsAttached()) {
                                      RefuseNotAttached();
                                      return 0;
                                  }
                                  if (!h.GetDbEvent(record, wide)) return 0;
                                  // The event's own object, not the system
                                  // table of its trigger record.
                                  auto* event = dynamic_cast<MsDdlEventBase*>(h.GetLastDbEvent());
                                  // The cast gives null when there is no last event or it is of
                                  // another type, and objectName is then set to null instead of
                                  // keeping the name of the trigger record's table.
                                  record->objectName = event != nullptr ? event->GetObjectName() : nullptr;
                                  return 1;
                              });
}

SBX_API int32_t Sbx_LoadAnalysis(SBX_ANALYSIS* analysis, CSorbex* hSbx) {
    return RunExport<int32_t>("Sbx_LoadAnalysis", 0, StatusBookkeeping::EndOperation, GuardText::ExportName,
                              [&]() -> int32_t {
                                  CSorbex& h = CSorbex::FromHandle(hSbx);
                                  // The attachment is tested before the argument: a null analysis
                                  // on a handle with no log reports the missing log.
                                  if (!h.IsAttached()) {
                                      RefuseNotAttached();
                                      return 0;
                                  }
                                  if (analysis == nullptr) {
                                      SbxSetLastErrorMsg("Sbx_LoadAnalysis: the analysis record is NULL");
                                      return 0;
                                  }
                                  // The handle's own result is passed on, unlike the fixed 1 of
                                  // the exports above.
                                  return h.LoadAnalysis(analysis);
                              });
}
