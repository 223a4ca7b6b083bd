// The guard of the exports that need an attached log and the connection to
// its server.
#pragma once

#include <cstdint>

#include "CSorbex.h"
#include "log/SorbexFrame.h"

inline constexpr const char* kNeedsServer = "A Server connection is needed for this function";

// The export of an attached handle connected to its server: fails with
// "Log is not attached." or the needs-server text before the body runs.
template <class Body>
int32_t ConnectedExport(const char* name, CSorbex* hSbx, Body&& body) {
    return RunExport<int32_t>(name, 0, StatusBookkeeping::EndOperation, GuardText::ExportName, [&]() -> int32_t {
        CSorbex& h = CSorbex::FromHandle(hSbx);
        if (!h.IsAttached()) {
            RefuseNotAttached();
            return 0;
        }
        if (!h.IsServerConnected()) {
            SbxSetLastErrorMsg(kNeedsServer);
            return 0;
        }
        return body(h);
    });
}
