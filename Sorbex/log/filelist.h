// CFileList: the reference-counted list of the files attached to a virtual
// log, handed to callers who read the names and release it: one list of the
// log backups (the collection task renames or deletes them after a run) and
// one of the online log files. Its lock lets a list handed to another
// thread be released there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CvTypes.h"
#include "Mutex.h"
#include "StrPool.h"

class CFileList {
public:
    static constexpr uint32_t kMaxFiles = 1024;
    // Names are kept narrow, cut to this many characters.
    static constexpr size_t kMaxNameChars = 259;

    // A new list has the count 0 and both lists empty.
    CFileList();
    CFileList(const CFileList&) = delete;
    CFileList& operator=(const CFileList&) = delete;

    // Adds one to the count; returns 0.
    virtual DWORD AddRef();
    // Above 0: subtracts one and deletes the list when the count was 1
    // (returning 0), else returns the new count. At 0 nothing happens.
    virtual DWORD Release();
    // The name converted to narrow text (at most kMaxNameChars characters)
    // and kept in the list's pool, in the online list when the flag is set,
    // else in the backup list. 0 when the name cannot be stored or its list
    // already holds kMaxFiles names.
    virtual int AddFile(int online, const char16_t* name);
    virtual uint32_t GetBackupFileCount();
    virtual uint32_t GetOnlineFileCount();
    virtual const char* const* GetBackupFileNames();
    virtual const char* const* GetOnlineFileNames();

protected:
    virtual ~CFileList();

private:
    Mutex m_lock;       // guards the count and both lists
    DWORD m_refCount;
    CStrPool m_pool;
    uint32_t m_onlineCount;
    uint32_t m_backupCount;
    const char* m_online[kMaxFiles];
    const char* m_backup[kMaxFiles];
};
