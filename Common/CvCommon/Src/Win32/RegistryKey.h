// A key of the registry, on this machine or another: owns and closes its
// handle, carries a display name for messages (such as
// "HKEY_LOCAL_MACHINE\SOFTWARE\Corvane"), and throws Win32::Exception for every platform error except a
// missing key or value and the end of an enumeration, which are false
// results. It supplies no default values; its callers decide what a missing
// value means.
#pragma once

#include <cstdint>
#include <string>

#include "CvTypes.h"

// The registry's names as the programs use them; the values are the
// platform's.
struct HKEY__;
typedef HKEY__* HKEY;
typedef DWORD REGSAM;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));
inline HKEY const HKEY_PERFORMANCE_DATA = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000004u));
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u));
inline HKEY const HKEY_DYN_DATA = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000006u));
inline HKEY const HKEY_PERFORMANCE_TEXT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000050u));
inline HKEY const HKEY_PERFORMANCE_NLSTEXT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000060u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;

namespace Win32 {

class RegistryKey {
public:
    // The empty key: no handle, no name; filled by Create, Open,
    // OpenIfExists or Connect.
    RegistryKey();
    // A predefined root, not owned, named by its root name.
    RegistryKey(HKEY root);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // These four replace the key only once the platform gave the new handle;
    // a failure leaves the key as it was.
    // The root on another machine (null: this machine), owned.
    void Connect(const char16_t* machine, HKEY root);
    // True when the key was newly created, false when it existed.
    bool Create(const RegistryKey& parent, const char16_t* subKey, DWORD options, REGSAM access,
                SECURITY_ATTRIBUTES* security = nullptr);
    // A null subkey opens a second handle to the parent itself.
    void Open(const RegistryKey& parent, const char16_t* subKey, REGSAM access);
    // False, and the key unchanged, when the subkey does not exist.
    bool OpenIfExists(const RegistryKey& parent, const char16_t* subKey, REGSAM access);

    // Enumeration; the caller counts index up from 0. Outputs are written
    // when their pointers are not null.
    bool EnumValue(DWORD index, std::u16string* name, DWORD* type, DWORD* dataSize);
    DWORD EnumDWord(DWORD index);
    bool EnumKey(DWORD index, std::u16string* name, FILETIME* lastWriteTime);
    bool EnumKey(DWORD index, std::string* name, FILETIME* lastWriteTime);

    // Reading; a null name is the key's default value.
    bool QueryValue(const char16_t* name, DWORD* type, BYTE* data, DWORD* dataSize);
    bool QueryValue(const char* name, DWORD* type, BYTE* data, DWORD* dataSize);
    bool QueryDWord(const char16_t* name, DWORD* value);
    bool QueryDWord(const char* name, DWORD* value);
    DWORD QueryDWord(const char16_t* name);
    DWORD QueryDWord(const char* name);
    bool QueryString(const char16_t* name, std::u16string* value, bool expand);
    bool QueryString(const char* name, std::string* value, bool expand);
    std::u16string QueryString(const char16_t* name, bool expand);
    std::string QueryString(const char* name, bool expand);

    // Writing.
    void SetValue(const char16_t* name, DWORD type, const void* data, DWORD dataSize);
    void SetValue(const char* name, DWORD type, const void* data, DWORD dataSize);
    void SetString(const char* name, const char* value);
    void SetExpandString(const char* name, const char* value);
    void SetDWord(const char* name, DWORD value);

    // Deleting subkeys: Delete only a subkey without subkeys of its own,
    // DeleteTree everything below it too; false when it does not exist.
    bool Delete(const char16_t* subKey);
    bool Delete(const char* subKey);
    bool DeleteTree(const char16_t* subKey);

    HKEY GetHandle() const { return m_hKey; }
    const std::u16string& GetName() const { return m_name; }

private:
    static bool IsEmpty(HKEY key);
    void Replace(HKEY handle, std::u16string name);
    void Close();

    HKEY m_hKey;            // null for the empty key
    bool m_ownsHandle;      // false for a predefined root and the empty key
    std::u16string m_name;  // display name for messages
};

}  // namespace Win32
