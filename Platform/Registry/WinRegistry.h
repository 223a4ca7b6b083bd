// The registry functions of the Win32 API over the registry store of the
// simulated machines (RegistryStore.h). Wide names are UTF-16; string data
// is stored as the caller gives it, so a REG_SZ holds UTF-16 code units with
// their terminating NUL when the caller includes it, and sizes are bytes.
// Each function returns a Win32 error code: 0 success, 2 a missing key or
// value, 5 access denied (the handle lacks the right, or the key refuses
// the access asked), 6 a handle that is not open, 53 an unknown machine,
// 87 an invalid parameter, 161 a malformed key path, 234 a buffer too
// small, 259 the end of an enumeration, 1015 a damaged hive, 1018 a key
// deleted while its handle was open.
//
// Handles may be used from several threads; each call reads the store
// afresh, so a change made by another process is seen at once.
#pragma once

#include <cstdint>

struct HKEY__;

namespace Platform {
namespace Registry {

typedef ::HKEY__* HKEY;
typedef uint32_t REGSAM;

struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

// Predefined roots, by their platform values.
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
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = 0x00020019;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_OPTION_VOLATILE = 1;
constexpr uint32_t REG_OPTION_BACKUP_RESTORE = 4;

constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Opens a subkey; a null or empty subkey opens a new handle to `key`.
int32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t options, REGSAM access, HKEY* result);
// Opens a subkey, creating it and its missing parents. `disposition`, when
// not null, tells whether it was created. Keys are never volatile here, and
// `security` (a SECURITY_ATTRIBUTES) is accepted but not used: new keys
// refuse no access.
int32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, char16_t* className,
                        uint32_t options, REGSAM access, const void* security, HKEY* result,
                        uint32_t* disposition);
int32_t RegCloseKey(HKEY key);
// A root of the named machine (null, empty or a local name: this one; else
// found in the machine map). Another machine offers HKEY_LOCAL_MACHINE and
// HKEY_USERS only.
int32_t RegConnectRegistryW(const char16_t* machine, HKEY root, HKEY* result);

// A value's type and data. A null `data` asks for the type and size only;
// a buffer smaller than the data gives 234 and the size needed.
int32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize);
int32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t dataSize);
int32_t RegDeleteValueW(HKEY key, const char16_t* valueName);
// Deletes a subkey that has no subkeys of its own (5 when it has some).
int32_t RegDeleteKeyW(HKEY key, const char16_t* subKey);

// Subkeys in the order of their names, values in the order they were
// first set. `nameLength` is the buffer's size in characters, NUL
// included, and becomes the name's length without it.
int32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* reserved,
                      char16_t* className, uint32_t* classLength, FILETIME* lastWriteTime);
int32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize);

// A key's counts and longest lengths (in characters, without a NUL; data in
// bytes) and its last write time. Keys have no class and no security
// descriptor of their own here: the class is empty and the descriptor size
// 0. Every output pointer may be null.
int32_t RegQueryInfoKeyW(HKEY key, char16_t* className, uint32_t* classLength, uint32_t* reserved,
                         uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
                         uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptor,
                         FILETIME* lastWriteTime);

// The stand-in's form of a key's security: the access rights that opening
// the key (or a subkey of `key`, when `subKey` is given) refuses with 5.
// The handle needs WRITE_DAC.
int32_t SetKeyDeniedAccess(HKEY key, const char16_t* subKey, REGSAM denied);

}  // namespace Registry
}  // namespace Platform
