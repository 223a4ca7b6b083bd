/*
 * Keeps two arrays of narrow file names whose text lies in m_pool, and deletes itself when the
 * last reference goes. The count starts at 0, so a holder calls AddRef first and Release once when
 * done; the names live as long as the list.
 */
#include "log/filelist.h"

#include <string>

#include "CodePage.h"
#include "StringUtil.h"

namespace {
constexpr DWORD kFileListPoolSize = 65536;
constexpr DWORD kFileListPoolGrowth = 32768;
}

CFileList::CFileList()
    : m_refCount(0), m_pool(kFileListPoolSize, kFileListPoolGrowth), m_onlineCount(0), m_backupCount(0),
      m_online{}, m_backup{} {}

CFileList::~CFileList() = default;

DWORD CFileList::AddRef() {
    MutexHolder hold(m_lock);
    ++m_refCount;
    return 0;
}

DWORD CFileList::Release() {
    DWORD remaining = 0;
    {
        MutexHolder hold(m_lock);
        if (m_refCount == 0) return 0;
        remaining = --m_refCount;
    }
    // Outside the block above, since deleting the list destroys m_lock, which hold must have
    // released.
    if (remaining == 0) delete this;
    return remaining;
}

int CFileList::AddFile(int online, const char16_t* name) {
    if (name == nullptr) return 0;
    std::u16string wide(name);
    if (wide.size() > kMaxNameChars) wide.resize(kMaxNameChars);
    std::string narrow = StrEncode(wide, CP_ACP);
    MutexHolder hold(m_lock);
    uint32_t& count = online ? m_onlineCount : m_backupCount;
    const char** names = online ? m_online : m_backup;
    if (count >= kMaxFiles) return 0;
    char* copy = nullptr;
    // The terminating NUL is kept with the text.
    if (!m_pool.AddString(narrow.c_str(), static_cast<unsigned>(narrow.size() + 1), copy)) return 0;
    names[count++] = copy;
    return 1;
}

uint32_t CFileList::GetBackupFileCount() {
    MutexHolder hold(m_lock);
    return m_backupCount;
}

uint32_t CFileList::GetOnlineFileCount() {
    MutexHolder hold(m_lock);
    return m_onlineCount;
}

// Returns the array itself, not a copy: entries 0 to GetBackupFileCount() - 1 are set, and it goes
// with the list.
const char* const* CFileList::GetBackupFileNames() {
    MutexHolder hold(m_lock);
    return m_backup;
}

const char* const* CFileList::GetOnlineFileNames() {
    MutexHolder hold(m_lock);
    return m_online;
}
