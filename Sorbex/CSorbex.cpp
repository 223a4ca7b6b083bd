// The session handle and the register of live handles.
#include "CSorbex.h"

#include <unordered_set>

#include "CvException.h"
#include "DB.h"
#include "log/FileProxy.h"
#include "log/VlogDatabase.h"
#include "rows/column.h"
#include "log/vlog.h"
#include "log/SorbexFrame.h"

namespace {

// Every handle between its construction and its destruction, so that a
// stale or stray pointer given to an export fails like a null one instead
// of reaching freed memory.
Mutex g_liveHandlesLock;
std::unordered_set<const CSorbex*>& LiveHandles() {
    static std::unordered_set<const CSorbex*> handles;  // guarded by g_liveHandlesLock
    return handles;
}

}  // namespace

CSorbex::CSorbex() {
    {
        MutexHolder hold(g_liveHandlesLock);
        LiveHandles().insert(this);
    }
    SbxSetLastErrorMsg("");
}

CSorbex::~CSorbex() {
    {
        MutexHolder hold(g_liveHandlesLock);
        LiveHandles().erase(this);
    }
    // A handle closed while attached gives back its backups' file proxies,
    // which the root virtual log and its clones share, before the proxy of
    // the online log that they read through.
    DetachLog();
}

bool CSorbex::IsLive(const CSorbex* handle) {
    if (!handle) return false;
    MutexHolder hold(g_liveHandlesLock);
    return LiveHandles().count(handle) != 0;
}

CSorbex& CSorbex::FromHandle(CSorbex* handle) {
    if (!handle) throw CvAppException("The Sorbex handle is null", __FILE__, __LINE__);
    if (!IsLive(handle)) throw CvAppException("The Sorbex handle is not a live handle", __FILE__, __LINE__);
    return *handle;
}

const char* CSorbex::CopyLastError() {
    m_errorText = SbxGetLastErrorMsg();
    return m_errorText.c_str();
}
