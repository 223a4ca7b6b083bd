/*
 * Wraps one registry connection: a root key handle, at most one open key below it, and a snapshot
 * of that key's details. The usual order is Connect, then OpenKey or CreateKey, then the value and
 * enumeration calls on the open key, then Close, which the destructor also runs if a handle is
 * left. Without Connect, opening and deleting fall back to HKEY_CLASSES_ROOT. Methods leave their
 * Win32 error in m_lastError, and most return 1 for success and 0 for failure. DeleteKey works
 * through further objects of the same class, so the caller's open key is not replaced.
 */
#include "CKnRegistry.h"

#include <cstring>

#include "CodePage.h"
#include "Machine.h"
#include "Win32/RegistryAnsi.h"
#include "Win32Error.h"
#include "WinRegistry.h"

namespace Reg = Platform::Registry;

namespace {

// Longest text in characters; the buffers add one for the NUL.
constexpr DWORD kMaxText = 2047;

const struct {
    HKEY root;
    const char* name;
} kRootNames[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},   {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"}, {HKEY_USERS, "HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"}, {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
};

bool IsPredefined(HKEY key) { return CKnRegistry::RootKeyName(key) != nullptr; }

// Null and "" both become an empty string, so callers for whom null has its own meaning pass
// nullptr to the registry themselves.
std::u16string Wide(const char* text) { return text ? AnsiToUtf16(text, std::strlen(text)) : std::u16string(); }

}  // namespace

CKnRegistry::CKnRegistry() = default;

CKnRegistry::~CKnRegistry() {
    if (m_openKey || m_rootKey) Close();
}

// Turns a Win32 code, where 0 is success, into the class's 1 or 0. EnumKey is the exception and
// returns the code itself.
int CKnRegistry::Result(LONG error) {
    m_lastError = error;
    return error == ERROR_SUCCESS ? 1 : 0;
}

// Only forgets the handles, so they must be closed first. m_lastError is not touched.
void CKnRegistry::Reset() {
    m_openKey = nullptr;
    m_rootKey = nullptr;
    m_subKeys = m_maxSubKeyName = m_maxClass = m_values = m_maxValueName = m_maxValueData = 0;
    m_securityDescriptor = 0;
    m_lastWriteTime = FILETIME{0, 0};
    m_className.clear();
    m_computerName.clear();
    m_keyPath.clear();
    m_rootKeyName.clear();
    m_remote = false;
    m_ownsRoot = true;
}

const char* CKnRegistry::RootKeyName(HKEY root) {
    for (const auto& entry : kRootNames)
        if (entry.root == root) return entry.name;
    return nullptr;
}

HKEY CKnRegistry::RootKeyFromName(const char* name) {
    if (!name) return nullptr;
    for (const auto& entry : kRootNames)
        if (std::strcmp(entry.name, name) == 0) return entry.root;
    return nullptr;
}

// Removes at most one backslash from each end: "\A\B\" becomes "A\B" with stripLeading and "\A\B"
// without. The second empty check matters for a path of "\" alone, which is already empty by then.
std::string CKnRegistry::NormalizeKeyPath(const std::string& path, bool stripLeading) {
    std::string normal = path;
    if (!normal.empty() && normal.back() == '\\') normal.pop_back();
    if (stripLeading && !normal.empty() && normal.front() == '\\') normal.erase(0, 1);
    return normal;
}

// An empty side adds no separator, so joining "" and "B" gives "B", not "\B".
std::string CKnRegistry::JoinKeyPath(const std::string& first, const std::string& second) {
    std::string a = NormalizeKeyPath(first, false);
    std::string b = NormalizeKeyPath(second, true);
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "\\" + b;
}

int CKnRegistry::Connect(HKEY root, const char* computer, bool ownsRoot) {
    // Saved because Close() sets m_ownsRoot back to true; a failed connection restores it.
    bool previousOwnsRoot = m_ownsRoot;
    // The old connection is gone from here on, even if the new one fails.
    Close();
    bool named = computer && *computer;
    HKEY connected = nullptr;
    LONG error = ERROR_SUCCESS;
    // RegConnectRegistry doesn't accept these two roots. Locally the predefined handle serves as
    // it is; for a named computer the call fails.
    if (root == HKEY_CLASSES_ROOT || root == HKEY_CURRENT_USER) {
        if (named) error = ERROR_INVALID_HANDLE;
        else connected = root;
    } else {
        std::u16string machine = Wide(computer);
        error = Reg::RegConnectRegistryW(named ? machine.c_str() : nullptr, root, &connected);
    }
    if (error != ERROR_SUCCESS) {
        m_ownsRoot = previousOwnsRoot;
        return Result(error);
    }
    m_rootKey = connected;
    m_ownsRoot = ownsRoot;
    m_remote = named;
    // Holds the local name when no computer was given, so m_remote, not this name, tells whether
    // the connection is remote.
    m_computerName = named ? computer : Platform::Machine::ComputerName();
    const char* rootName = RootKeyName(root);
    m_rootKeyName = rootName ? rootName : "";
    return Result(ERROR_SUCCESS);
}

int CKnRegistry::OpenOrCreate(const char* subKey, REGSAM access, bool create, DWORD* disposition) {
    if (!m_rootKey) {
        m_rootKey = HKEY_CLASSES_ROOT;
        m_computerName = Platform::Machine::ComputerName();
        m_rootKeyName = "HKEY_CLASSES_ROOT";
    }
    // The open key can be the root handle itself. Closing it then would take away the root that
    // the call below needs.
    if (m_openKey && m_openKey != m_rootKey) Reg::RegCloseKey(m_openKey);
    // Cleared before the attempt, so a failed open leaves no open key, while m_keyPath still holds
    // the previous path.
    m_openKey = nullptr;
    std::string path = NormalizeKeyPath(subKey ? subKey : "", false);
    std::u16string wide = Wide(path.c_str());
    HKEY opened = nullptr;
    LONG error;
    if (create) {
        uint32_t created = 0;
        error = Reg::RegCreateKeyExW(m_rootKey, wide.c_str(), 0, nullptr, 0, access, nullptr, &opened, &created);
        if (error == ERROR_SUCCESS && disposition) *disposition = created;
    } else {
        // A null subKey is passed on as null rather than as an empty string.
        error = Reg::RegOpenKeyExW(m_rootKey, subKey ? wide.c_str() : nullptr, 0, access, &opened);
    }
    if (error != ERROR_SUCCESS) return Result(error);
    m_openKey = opened;
    m_keyPath = path;
    // The result is ignored on purpose: a key whose details can't be read still counts as opened,
    // and the next line overwrites the error.
    QueryInfo();
    return Result(ERROR_SUCCESS);
}

int CKnRegistry::OpenKey(const char* subKey, REGSAM access) { return OpenOrCreate(subKey, access, false, nullptr); }

// The class name, options and security attributes are accepted but not used. Unlike OpenKey, a
// null subKey is refused.
int CKnRegistry::CreateKey(const char* subKey, const char* /*className*/, DWORD /*options*/, REGSAM access,
                           const SECURITY_ATTRIBUTES* /*security*/, DWORD* disposition) {
    if (!subKey) return Result(ERROR_INVALID_PARAMETER);
    return OpenOrCreate(subKey, access, true, disposition);
}

// Takes a snapshot; the counts don't follow later writes until this runs again. Reading into
// locals first keeps the old snapshot whole if the query fails.
int CKnRegistry::QueryInfo() {
    if (!m_openKey) return Result(ERROR_INVALID_HANDLE);
    char16_t className[kMaxText + 1] = {0};
    // Goes in as the capacity with the NUL and comes back as the length without it.
    uint32_t classLength = kMaxText + 1;
    Reg::FILETIME written{0, 0};
    uint32_t subKeys = 0, maxSub = 0, maxClass = 0, values = 0, maxName = 0, maxData = 0, security = 0;
    LONG error = Reg::RegQueryInfoKeyW(m_openKey, className, &classLength, nullptr, &subKeys, &maxSub, &maxClass,
                                       &values, &maxName, &maxData, &security, &written);
    if (error != ERROR_SUCCESS) return Result(error);
    m_className = Utf16ToAnsi(className, classLength);
    m_subKeys = subKeys;
    m_maxSubKeyName = maxSub;
    m_maxClass = maxClass;
    m_values = values;
    m_maxValueName = maxName;
    m_maxValueData = maxData;
    m_securityDescriptor = security;
    m_lastWriteTime = FILETIME{written.dwLowDateTime, written.dwHighDateTime};
    return Result(ERROR_SUCCESS);
}

int CKnRegistry::QueryValue(const char* name, DWORD* type, DWORD* size, BYTE* data) {
    if (!m_openKey) return Result(ERROR_INVALID_HANDLE);
    return Result(RegQueryValueAnsi(m_openKey, name, type, data, size));
}

int CKnRegistry::QueryString(const char* name, std::string& value) {
    char buffer[kMaxText + 1] = {0};
    // One less than the zeroed buffer, so a NUL always follows the data.
    DWORD size = kMaxText;
    DWORD type = 0;
    if (!QueryValue(name, &type, &size, reinterpret_cast<BYTE*>(buffer))) {
        value.clear();
        return 0;
    }
    // Registry strings need not be stored with a NUL, so the search for one stops at the size
    // returned.
    value.assign(buffer, strnlen(buffer, size));
    return 1;
}

int CKnRegistry::QueryMultiString(const char* name, std::vector<std::string>& values) {
    DWORD type = 0, size = 0;
    // Null data asks for the size alone. On failure the caller's list is left as it was, whereas
    // QueryString clears its result.
    if (!QueryValue(name, &type, &size, nullptr)) return 0;
    QueryInfo();
    std::vector<BYTE> data(size + 2, 0);
    if (!QueryValue(name, &type, &size, data.data())) return 0;
    values.clear();
    // The strings before the final NUL, each ended by its own NUL.
    size_t p = 0;
    // For the six bytes "ab", NUL, "c", NUL, NUL: p goes from 0 to 3 to 5, adding "ab" and "c",
    // and stops at 5 on the empty string.
    while (p < size) {
        size_t end = p;
        while (end < size && data[end]) ++end;
        if (end == p) break;
        values.emplace_back(reinterpret_cast<const char*>(data.data()) + p, end - p);
        p = end + 1;
    }
    return 1;
}

int CKnRegistry::SetValue(const char* name, DWORD type, const BYTE* data, DWORD size) {
    if (!name || !data) return Result(ERROR_INVALID_PARAMETER);
    if (!m_openKey) return Result(ERROR_INVALID_HANDLE);
    return Result(RegSetValueAnsi(m_openKey, name, type, data, size));
}

int CKnRegistry::SetString(const char* name, const char* text) {
    if (!text) return Result(ERROR_INVALID_PARAMETER);
    // The stored size of a REG_SZ value includes the NUL.
    return SetValue(name, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text) + 1));
}

// Builds the layout that QueryMultiString reads: "ab" and "c" give six bytes, and an empty list
// gives a single NUL.
int CKnRegistry::SetMultiString(const char* name, const std::vector<std::string>& values) {
    std::string data;
    for (const std::string& value : values) {
        data += value;
        data.push_back('\0');
    }
    data.push_back('\0');
    return SetValue(name, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
}

int CKnRegistry::DeleteValue(const char* name) {
    if (!name) return Result(ERROR_INVALID_PARAMETER);
    if (!m_openKey) return Result(ERROR_INVALID_HANDLE);
    std::u16string wide = Wide(name);
    return Result(Reg::RegDeleteValueW(m_openKey, wide.c_str()));
}

// nameSize goes in as the buffer size with the NUL and comes back as the length without it. On
// failure neither it nor the buffer is changed.
LONG CKnRegistry::EnumKey(DWORD index, char* name, DWORD* nameSize, char* className, DWORD* classSize) {
    if (!name || !nameSize || *nameSize == 0) {
        m_lastError = ERROR_INVALID_PARAMETER;
        return m_lastError;
    }
    if (!m_openKey) {
        m_lastError = ERROR_INVALID_HANDLE;
        return m_lastError;
    }
    char16_t wide[kMaxText + 1];
    uint32_t length = kMaxText + 1;
    LONG error = Reg::RegEnumKeyExW(m_openKey, index, wide, &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_SUCCESS) {
        std::string narrow = Utf16ToAnsi(wide, length);
        // Checked after the conversion because a character may take more than one byte in ANSI. A
        // five-byte name needs a nameSize of 6.
        if (narrow.size() + 1 > *nameSize) {
            error = ERROR_MORE_DATA;
        } else {
            std::memcpy(name, narrow.c_str(), narrow.size() + 1);
            *nameSize = static_cast<DWORD>(narrow.size());
            // The class name isn't read; a caller who asks for it gets an empty one.
            if (className && classSize && *classSize > 0) {
                className[0] = '\0';
                *classSize = 0;
            }
        }
    }
    m_lastError = error;
    return error;
}

int CKnRegistry::EnumKeyName(DWORD index, std::string& name) {
    char buffer[kMaxText + 1] = {0};
    DWORD size = kMaxText + 1;
    LONG error = EnumKey(index, buffer, &size, nullptr, nullptr);
    if (error == ERROR_MORE_DATA) {
        // Read it whole and keep what the buffer holds.
        char16_t wide[kMaxText + 1];
        uint32_t length = kMaxText + 1;
        error = Reg::RegEnumKeyExW(m_openKey, index, wide, &length, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_SUCCESS) {
            std::string narrow = Utf16ToAnsi(wide, length);
            name = narrow.substr(0, kMaxText);
        }
        return Result(error);
    }
    // EnumKey has already set m_lastError, and name keeps its old content.
    if (error != ERROR_SUCCESS) return 0;
    name.assign(buffer, size);
    return 1;
}

// A path without a leading backslash is tried below the open key first, then from the root; with
// one, it counts from the root only. The key must exist, or the error from opening it is returned.
// A recursive delete that fails midway doesn't bring back the subkeys already removed.
int CKnRegistry::DeleteKey(const char* subKey, bool recursive) {
    if (!subKey) return Result(ERROR_INVALID_PARAMETER);
    if (!m_rootKey) {
        m_rootKey = HKEY_CLASSES_ROOT;
        m_computerName = Platform::Machine::ComputerName();
        m_rootKeyName = "HKEY_CLASSES_ROOT";
    }
    std::string path = subKey;
    // A recursive delete of "" or "\" names no key below the root, so it is refused before
    // anything is opened.
    if (recursive && NormalizeKeyPath(path, true).empty() && IsPredefined(RootKeyFromName(m_rootKeyName.c_str())))
        return Result(ERROR_INVALID_PARAMETER);

    // A second connection to the same machine and root; it closes the
    // handle it was given.
    CKnRegistry helper;
    // Looked up by name because m_rootKey may be a connected handle, while Connect takes a
    // predefined root.
    HKEY root = RootKeyFromName(m_rootKeyName.c_str());
    if (!root) root = HKEY_CLASSES_ROOT;
    if (!helper.Connect(root, m_remote ? m_computerName.c_str() : nullptr, true)) return Result(helper.LastError());

    bool belowOpenKey = false;
    std::string found;
    LONG error = ERROR_FILE_NOT_FOUND;
    if (path.empty() || path[0] != '\\') {
        found = JoinKeyPath(m_keyPath, path);
        // m_openKey is tested because m_keyPath can outlive a failed open. With "Software\A" open,
        // "B" is looked for as "Software\A\B".
        if (m_openKey && helper.OpenKey(found.c_str(), KEY_READ)) {
            belowOpenKey = true;
            error = ERROR_SUCCESS;
        }
    }
    if (!belowOpenKey) {
        found = NormalizeKeyPath(path, true);
        error = helper.OpenKey(found.c_str(), KEY_READ) ? ERROR_SUCCESS : helper.LastError();
        if (error != ERROR_SUCCESS) return Result(error);
    }

    if (recursive) {
        std::string child;
        // Index 0 each time: every pass deletes the first child, so the next one moves up to 0. A
        // rising index would skip children.
        while (helper.EnumKeyName(0, child)) {
            CKnRegistry inner;
            if (!inner.Connect(root, m_remote ? m_computerName.c_str() : nullptr, true))
                return Result(inner.LastError());
            // The leading backslash makes the inner call take the path from the root. Subkeys go
            // depth first, since RegDeleteKey refuses a key that still has some.
            const std::string path = std::string("\\").append(JoinKeyPath(found, child));
            if (!inner.DeleteKey(path.c_str(), true)) return Result(inner.LastError());
            // The enumeration sees the key as it is now.
            helper.OpenKey(found.c_str(), KEY_READ);
        }
    }
    // Releases the handle to the key about to be deleted; Windows keeps a deleted key until its
    // last handle is closed.
    helper.Close();

    if (belowOpenKey) {
        std::u16string wide = Wide(NormalizeKeyPath(path, true).c_str());
        return Result(Reg::RegDeleteKeyW(m_openKey, wide.c_str()));
    }
    // RegDeleteKey needs an open parent: "Software\A\B" splits into "Software\A" and "B". Without
    // a backslash the parent is the root, opened below with a null path.
    size_t slash = found.find_last_of('\\');
    std::string parentPath = slash == std::string::npos ? std::string() : found.substr(0, slash);
    std::string last = slash == std::string::npos ? found : found.substr(slash + 1);
    CKnRegistry parent;
    if (!parent.Connect(root, m_remote ? m_computerName.c_str() : nullptr, true)) return Result(parent.LastError());
    if (!parent.OpenKey(parentPath.empty() ? nullptr : parentPath.c_str(), KEY_ALL_ACCESS))
        return Result(parent.LastError());
    std::u16string wide = Wide(last.c_str());
    return Result(Reg::RegDeleteKeyW(parent.OpenKeyHandle(), wide.c_str()));
}

// Both closes are tried even if the first fails, and the open key's error is reported before the
// root's. A root that isn't owned stays open for its owner. With nothing open it returns 1, so
// calling it twice does no harm.
int CKnRegistry::Close() {
    LONG keyError = ERROR_SUCCESS, rootError = ERROR_SUCCESS;
    if (m_openKey && m_openKey != m_rootKey) keyError = Reg::RegCloseKey(m_openKey);
    if (m_rootKey && m_ownsRoot) rootError = Reg::RegCloseKey(m_rootKey);
    Reset();
    m_lastError = keyError != ERROR_SUCCESS ? keyError : rootError;
    return keyError == ERROR_SUCCESS && rootError == ERROR_SUCCESS ? 1 : 0;
}
