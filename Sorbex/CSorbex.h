// CSorbex: the session handle that a caller creates with Sbx_Allocate,
// passes as the last argument of nearly every export and destroys with
// Sbx_Free. A handle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "Mutex.h"

class CVlog;
class IFileProxy;
class DB;

class CSorbex {
public:
    // Also empties the calling thread's last error text.
    CSorbex();
    // Frees only what the handle holds by value; what connecting and
    // attaching created is freed by detaching and disconnecting.
    ~CSorbex();
    CSorbex(const CSorbex&) = delete;
    CSorbex& operator=(const CSorbex&) = delete;

    // The handle behind an export's argument; CvAppException for null or
    // for a pointer that is not a live handle of this library.
    static CSorbex& FromHandle(CSorbex* handle);
    static bool IsLive(const CSorbex* handle);

    bool IsAttached() const { return m_pCurrentVlog != nullptr; }
    bool IsServerConnected() const { return m_pDb != nullptr && m_pFileProxy != nullptr; }

    // Sbx_GetErrorTxt's copy of the last error text.
    const char* CopyLastError();

    void SetNoReconstructBlobs(int32_t flag) { m_noReconstructBlobs = flag; }
    int32_t GetNoReconstructBlobs() const { return m_noReconstructBlobs; }
    int32_t GetBrowseDirection() const { return m_browseDirection; }
    int32_t GetFilterState() const { return m_filterState; }
    Mutex& GetHandleLock() { return m_handleLock; }

private:

    CVlog* m_pCurrentVlog = nullptr;       // set while attached
    IFileProxy* m_pFileProxy = nullptr;  // reads log and data file pages
    DB* m_pDb = nullptr;                   // first server connection

    int32_t m_noReconstructBlobs = 0;
    int32_t m_browseDirection = 0;
    int32_t m_filterState = 1;

    Mutex m_handleLock;       // taken by the auditing path around its base-row table
    std::string m_errorText;  // Sbx_GetErrorTxt's copy
};
