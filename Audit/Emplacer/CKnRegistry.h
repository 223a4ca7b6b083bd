// One connection to one root key of one machine's registry, this computer's
// or another's, with at most one open sub key at a time. Narrow names and
// string data are in the ANSI code page. Every operation returns 1 on
// success and 0 on failure and leaves the Win32 error of its last registry
// call in LastError(); EnumKey returns that error itself. The object closes
// what it holds when it goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Win32/RegistryKey.h"

class CKnRegistry {
public:
    CKnRegistry();
    virtual ~CKnRegistry();
    CKnRegistry(const CKnRegistry&) = delete;
    CKnRegistry& operator=(const CKnRegistry&) = delete;

    // The run-time class name.
    virtual const char* GetRuntimeClassName() const { return "CKnRegistry"; }

    // Empty or null computer: this computer. HKEY_CLASSES_ROOT and
    // HKEY_CURRENT_USER are this computer's only (6 with a computer name).
    int Connect(HKEY root, const char* computer, bool ownsRoot);
    // Below HKEY_CLASSES_ROOT of this computer when nothing is connected.
    int OpenKey(const char* subKey, REGSAM access);
    int CreateKey(const char* subKey, const char* className, DWORD options, REGSAM access,
                  const SECURITY_ATTRIBUTES* security, DWORD* disposition);
    int QueryInfo();
    int QueryValue(const char* name, DWORD* type, DWORD* size, BYTE* data);
    // At most 2,047 bytes; the string is emptied on failure.
    int QueryString(const char* name, std::string& value);
    int QueryMultiString(const char* name, std::vector<std::string>& values);
    // A missing name or data gives 87 and writes nothing.
    int SetValue(const char* name, DWORD type, const BYTE* data, DWORD size);
    int SetString(const char* name, const char* text);
    int SetMultiString(const char* name, const std::vector<std::string>& values);
    int DeleteValue(const char* name);
    // Sizes in characters: in, the buffer's with its NUL; out, the name's.
    LONG EnumKey(DWORD index, char* name, DWORD* nameSize, char* className, DWORD* classSize);
    // A name longer than 2,047 characters comes back cut and counts as read.
    int EnumKeyName(DWORD index, std::string& name);
    // A path that does not begin with a backslash is looked for below the
    // open key first, then below the root. Recursive: the sub keys go
    // first. A whole predefined root is never emptied (87).
    int DeleteKey(const char* subKey, bool recursive);
    int Close();

    static const char* RootKeyName(HKEY root);
    static HKEY RootKeyFromName(const char* name);
    // Drops one trailing backslash and, when asked, one leading backslash.
    static std::string NormalizeKeyPath(const std::string& path, bool stripLeading);
    static std::string JoinKeyPath(const std::string& first, const std::string& second);

    LONG LastError() const { return m_lastError; }
    HKEY OpenKeyHandle() const { return m_openKey; }
    HKEY RootKeyHandle() const { return m_rootKey; }
    const std::string& ComputerName() const { return m_computerName; }
    const std::string& KeyPath() const { return m_keyPath; }
    const std::string& RootName() const { return m_rootKeyName; }
    const std::string& ClassName() const { return m_className; }
    bool IsRemote() const { return m_remote; }
    DWORD SubKeyCount() const { return m_subKeys; }
    DWORD ValueCount() const { return m_values; }
    DWORD LongestSubKeyName() const { return m_maxSubKeyName; }
    DWORD LongestValueName() const { return m_maxValueName; }
    DWORD LongestValueData() const { return m_maxValueData; }
    const FILETIME& LastWriteTime() const { return m_lastWriteTime; }

private:
    int Result(LONG error);
    void Reset();
    int OpenOrCreate(const char* subKey, REGSAM access, bool create, DWORD* disposition);

    LONG m_lastError = 0;
    HKEY m_openKey = nullptr;
    HKEY m_rootKey = nullptr;
    DWORD m_subKeys = 0;
    DWORD m_maxSubKeyName = 0;
    DWORD m_maxClass = 0;
    DWORD m_values = 0;
    DWORD m_maxValueName = 0;
    DWORD m_maxValueData = 0;
    DWORD m_securityDescriptor = 0;
    FILETIME m_lastWriteTime{0, 0};
    std::string m_className;
    std::string m_computerName;
    std::string m_keyPath;
    std::string m_rootKeyName;
    bool m_remote = false;
    bool m_ownsRoot = true;
};
