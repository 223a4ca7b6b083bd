/*
 * Holds one registry key handle together with its readable path, and turns failed registry calls
 * into exceptions whose text names the operation and that path. A key starts from a predefined
 * root or a remote connection; Create and the open methods derive further keys from a parent and
 * hand the new handle and path to Replace, which releases the old handle first. A missing value
 * makes the queries with an output pointer return false, while those that return the value itself
 * raise an error. Narrow value access goes through RegistryAnsi. Deletion refuses a key that has
 * subkeys, so DeleteTree works from the bottom up.
 */
#include "RegistryKey.h"

#include <cstdarg>
#include <new>
#include <vector>

#include "CodePage.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "Machine.h"
#include "RegistryAnsi.h"
#include "Win32Error.h"
#include "WinRegistry.h"

namespace Reg = Platform::Registry;

namespace {

// Supplies the first part of a key's path. Just the predefined handle values are recognised;
// another handle gives "(unknown)", which is why opened subkeys take their path from the parent's
// name and not from their handle.
std::u16string GetHiveName(HKEY key) {
    switch (reinterpret_cast<uintptr_t>(key)) {
        case 0x80000000u: return u"HKEY_CLASSES_ROOT";
        case 0x80000001u: return u"HKEY_CURRENT_USER";
        case 0x80000002u: return u"HKEY_LOCAL_MACHINE";
        case 0x80000003u: return u"HKEY_USERS";
        case 0x80000004u: return u"HKEY_PERFORMANCE_DATA";
        case 0x80000005u: return u"HKEY_CURRENT_CONFIG";
        case 0x80000006u: return u"HKEY_DYN_DATA";
        case 0x80000050u: return u"HKEY_PERFORMANCE_TEXT";
        case 0x80000060u: return u"HKEY_PERFORMANCE_NLSTEXT";
        default: return u"(unknown)";
    }
}

// Formats the operation text and raises it with the platform function's
// name and the code: a debug message is logged and Win32::Exception thrown.
[[noreturn]] void HandleErrorF(const char* function, DWORD errorCode, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = CvVFormat(format, args);
    va_end(args);
    // This comes after va_end because the call leaves by an exception and nothing below it would
    // run.
    Win32::HandleError(function, errorCode, text.c_str());
}

// A null value name stands for the key's default value, and a null pointer must not reach the %ls
// and %s of the error texts.
const char16_t* ShownName(const char16_t* name) { return name ? name : u"(default)"; }
const char* ShownName(const char* name) { return name ? name : "(default)"; }

// Narrow names in the ANSI code page; null stays null.
struct WideName {
    explicit WideName(const char* name) : isNull(name == nullptr) {
        if (name) text = AnsiToUtf16(name, std::char_traits<char>::length(name));
    }
    // The flag is needed because c_str() never gives null, so an empty name and a null one would
    // look alike. The pointer is valid only while this object lives.
    const char16_t* get() const { return isNull ? nullptr : text.c_str(); }
    bool isNull;
    std::u16string text;
};

// `size` is the count the last query reported, which can be below the vector's size if the value
// shrank after the buffer was allocated.
std::u16string UnitsOf(const std::vector<BYTE>& bytes, DWORD size) { return RegistryUnits(bytes.data(), size); }

LONG QueryValueAnsi(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* dataSize) {
    return RegQueryValueAnsi(key, name, type, data, dataSize);
}

LONG SetValueAnsi(HKEY key, const char* name, DWORD type, const void* data, DWORD dataSize) {
    return RegSetValueAnsi(key, name, type, data, dataSize);
}

// Closes a temporary handle on every way out.
class HandleHolder {
public:
    HandleHolder() = default;
    ~HandleHolder() { Close(); }
    HandleHolder(const HandleHolder&) = delete;
    HandleHolder& operator=(const HandleHolder&) = delete;
    // For an empty holder only: a handle already held would be overwritten without being closed.
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }
    // Clearing the handle lets callers close early; the destructor then finds null and does not
    // close it a second time.
    void Close() {
        if (m_key) Reg::RegCloseKey(m_key);
        m_key = nullptr;
    }

private:
    HKEY m_key = nullptr;
};

// Sizes a buffer and reports lack of memory as Win32::Exception, so that callers meet the same
// exception type as for a failed registry call. `what` names the operation in it.
template <typename T>
void Allocate(std::vector<T>& buffer, size_t size, const char* what) {
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        throw Win32::Exception(ERROR_NOT_ENOUGH_MEMORY, what);
    }
}

// The expansion of environment references for QueryString, by the
// platform's function; the buffer starts 512 characters larger than the
// text and grows to the size the platform asks for.
std::u16string ExpandEnvironmentStringsA(const char16_t* text, size_t length) {
    // The platform function reads up to a NUL, which a pointer with a length does not promise; the
    // copy adds one. A NUL inside the text therefore ends what is expanded.
    std::u16string source(text, length);
    size_t size = length + 512;
    std::vector<char16_t> buffer;
    while (true) {
        Allocate(buffer, size, "ExpandEnvironmentStrings");
        DWORD result = Platform::Machine::ExpandEnvironmentStringsW(source.c_str(), buffer.data(),
                                                                    static_cast<DWORD>(size));
        // 0 means failure. The cause is in errno here, so it is translated into a Win32 code
        // before it is thrown.
        if (result == 0) {
            DWORD code = SetLastErrorFromErrno();
            throw Win32::Exception(code, "ExpandEnvironmentStrings");
        }
        // A result above the buffer size is the size needed, not a length written. For a text of
        // 10 characters the first try has 522; a result of 600 leads to a second try with 600. The
        // check is repeated after each try, since the environment may change in between.
        if (result > size) {
            size = result;
            continue;
        }
        // The result counts the terminating NUL, so 600 means 599 characters of text.
        return std::u16string(buffer.data(), result - 1);
    }
}

std::u16string ExpandEnvironmentStringsA(const std::u16string& text) {
    return ExpandEnvironmentStringsA(text.data(), text.size());
}

// Expands in UTF-16 and converts back, so variable values with characters outside the ANSI code
// page are subject to that conversion.
std::string ExpandEnvironmentStringsA(const char* text, size_t length) {
    return Utf16ToAnsi(ExpandEnvironmentStringsA(AnsiToUtf16(text, length)));
}

std::string ExpandEnvironmentStringsA(const std::string& text) {
    return ExpandEnvironmentStringsA(text.data(), text.size());
}

}  // namespace

namespace Win32 {

RegistryKey::RegistryKey() : m_hKey(nullptr), m_ownsHandle(false) {}

// The root handle is borrowed: m_ownsHandle stays false, so Close forgets it without closing it.
RegistryKey::RegistryKey(HKEY root) : m_hKey(root), m_ownsHandle(false), m_name(GetHiveName(root)) {}

RegistryKey::~RegistryKey() { Close(); }

// Closes the handle only if this object owns it. Both fields are reset, so a second call, or the
// destructor after an explicit Close, does nothing. m_name keeps its text.
void RegistryKey::Close() {
    if (m_ownsHandle && m_hKey) Reg::RegCloseKey(m_hKey);
    m_hKey = nullptr;
    m_ownsHandle = false;
}

// Takes ownership of `handle`. The name is passed by value so that it is complete before the old
// state goes: Create builds it from parent.m_name, and the parent may be this very key. A
// reference to this key's own m_name would be emptied by the clear() below.
void RegistryKey::Replace(HKEY handle, std::u16string name) {
    Close();
    m_name.clear();
    m_hKey = handle;
    m_ownsHandle = true;
    m_name = std::move(name);
}

// Null means the local machine, both for the platform call and in the path. For a machine "srv"
// and the local machine hive the path becomes \\srv\HKEY_LOCAL_MACHINE; for null it starts with
// \\(local). On failure the key keeps its old handle and name.
void RegistryKey::Connect(const char16_t* machine, HKEY root) {
    HKEY handle = nullptr;
    LONG error = Reg::RegConnectRegistryW(machine, root, &handle);
    if (error)
        HandleErrorF("RegConnectRegistryW", static_cast<DWORD>(error), "connect to key %ls in remote registry on \"%ls\"",
                     GetHiveName(root).c_str(), machine ? machine : u"(local)");
    Replace(handle, machine ? u"\\\\" + std::u16string(machine) + u"\\" + GetHiveName(root)
                            : u"\\\\(local)\\" + GetHiveName(root));
}

// Returns true if the key was newly made and false if an existing one was opened. Unlike the open
// methods it refuses a null subKey, which it could not append to the path. This key changes only
// after the platform call has succeeded.
bool RegistryKey::Create(const RegistryKey& parent, const char16_t* subKey, DWORD options, REGSAM access,
                         SECURITY_ATTRIBUTES* security) {
    if (!subKey) Win32::HandleError("RegistryKey::Create", ERROR_INVALID_PARAMETER);
    HKEY handle = nullptr;
    DWORD disposition = 0;
    LONG error = Reg::RegCreateKeyExW(parent.m_hKey, subKey, 0, nullptr, options, access, security, &handle,
                                      &disposition);
    if (error)
        HandleErrorF("RegCreateKeyExW", static_cast<DWORD>(error), "create or open registry key \"%ls\\%ls\"",
                     parent.m_name.c_str(), subKey);
    Replace(handle, parent.m_name + u"\\" + subKey);
    return disposition == Reg::REG_CREATED_NEW_KEY;
}

// OpenIfExists returns false for a missing key alone and raises other errors itself, so
// ERROR_FILE_NOT_FOUND is the one code left to raise here.
void RegistryKey::Open(const RegistryKey& parent, const char16_t* subKey, REGSAM access) {
    if (!OpenIfExists(parent, subKey, access)) {
        if (subKey)
            HandleErrorF("RegOpenKeyExW", ERROR_FILE_NOT_FOUND, "open registry key \"%ls\\%ls\"", parent.m_name.c_str(),
                         subKey);
        HandleErrorF("RegOpenKeyExW", ERROR_FILE_NOT_FOUND, "duplicate handle to registry key \"%ls\"",
                     parent.m_name.c_str());
    }
}

// With a null subKey this opens a second handle to the parent key itself, under the same path.
// When it returns false or throws, this key still has its old handle and name.
bool RegistryKey::OpenIfExists(const RegistryKey& parent, const char16_t* subKey, REGSAM access) {
    HKEY handle = nullptr;
    LONG error = Reg::RegOpenKeyExW(parent.m_hKey, subKey, 0, access, &handle);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error) {
        if (subKey)
            HandleErrorF("RegOpenKeyExW", static_cast<DWORD>(error), "open registry key \"%ls\\%ls\"",
                         parent.m_name.c_str(), subKey);
        HandleErrorF("RegOpenKeyExW", static_cast<DWORD>(error), "duplicate handle to registry key \"%ls\"",
                     parent.m_name.c_str());
    }
    // The name is built before the old handle goes: the parent may be this key.
    std::u16string name = subKey ? parent.m_name + u"\\" + subKey : parent.m_name;
    Replace(handle, std::move(name));
    return true;
}

// Returns false once `index` is past the last value, which ends an enumeration loop. Each output
// pointer may be null. Only the size of the data is fetched, not the data.
bool RegistryKey::EnumValue(DWORD index, std::u16string* name, DWORD* type, DWORD* dataSize) {
    char16_t buffer[64];
    // In: the room in the buffer, NUL included, so names of up to 63 characters fit. Out: the
    // length of the name without its NUL.
    DWORD length = 64;
    DWORD valueType = 0, size = 0;
    LONG error = Reg::RegEnumValueW(m_hKey, index, buffer, &length, nullptr, &valueType, nullptr, &size);
    if (error == ERROR_NO_MORE_ITEMS) return false;
    if (error)
        HandleErrorF("RegEnumValueW", static_cast<DWORD>(error), "enumerate value #%lu in registry key %ls", index,
                     m_name.c_str());
    if (name) name->assign(buffer, length);
    if (type) *type = valueType;
    if (dataSize) *dataSize = size;
    return true;
}

// Unlike EnumValue, an index past the last value is an error here, because the return value has no
// room for "none". A value of another type is refused with ERROR_INVALID_DATA.
DWORD RegistryKey::EnumDWord(DWORD index) {
    char16_t buffer[64];
    DWORD length = 64;
    DWORD type = 0, value = 0, size = sizeof value;
    LONG error = Reg::RegEnumValueW(m_hKey, index, buffer, &length, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                    &size);
    if (error)
        HandleErrorF("RegEnumValueW", static_cast<DWORD>(error), "enumerate DWORD value #%lu in registry key %ls",
                     index, m_name.c_str());
    if (type != REG_DWORD) Win32::HandleError("RegistryKey::EnumDWord", ERROR_INVALID_DATA);
    return value;
}

bool RegistryKey::EnumKey(DWORD index, std::u16string* name, FILETIME* lastWriteTime) {
    // Zeroed so that the buffer can be searched for a NUL even when the call reports
    // ERROR_MORE_DATA.
    char16_t buffer[260] = {0};
    DWORD length = 260;
    Reg::FILETIME written{0, 0};
    LONG error = Reg::RegEnumKeyExW(m_hKey, index, buffer, &length, nullptr, nullptr, nullptr,
                                    lastWriteTime ? &written : nullptr);
    if (error == ERROR_NO_MORE_ITEMS) return false;
    if (error && error != ERROR_MORE_DATA)
        HandleErrorF("RegEnumKeyEx", static_cast<DWORD>(error), "enumerate subkey #%lu of registry key \"%ls\"", index,
                     m_name.c_str());
    // After ERROR_MORE_DATA `length` does not describe what is in the buffer, so the name is
    // measured up to its first NUL instead.
    if (name) name->assign(buffer, error ? Utf16Length(buffer) : length);
    if (lastWriteTime) {
        // The platform's FILETIME is a separate type from the caller's, hence the copy field by
        // field.
        lastWriteTime->dwLowDateTime = written.dwLowDateTime;
        lastWriteTime->dwHighDateTime = written.dwHighDateTime;
    }
    return true;
}

bool RegistryKey::EnumKey(DWORD index, std::string* name, FILETIME* lastWriteTime) {
    std::u16string wide;
    if (!EnumKey(index, &wide, lastWriteTime)) return false;
    if (name) *name = Utf16ToAnsi(wide);
    return true;
}

// Returns false only for a missing value; other errors are raised. Null `data` asks for the type
// and size alone. Sizes are in bytes as stored, so two for each UTF-16 unit of a string.
bool RegistryKey::QueryValue(const char16_t* name, DWORD* type, BYTE* data, DWORD* dataSize) {
    LONG error = Reg::RegQueryValueExW(m_hKey, name, nullptr, type, data, dataSize);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExW", static_cast<DWORD>(error), "query the value \"%ls\" in the registry key \"%ls\"",
                     ShownName(name), m_name.c_str());
    return true;
}

// For strings the size is in narrow bytes. If the caller's buffer is too small this raises
// ERROR_MORE_DATA, but *dataSize already holds the size needed by then.
bool RegistryKey::QueryValue(const char* name, DWORD* type, BYTE* data, DWORD* dataSize) {
    LONG error = QueryValueAnsi(m_hKey, name, type, data, dataSize);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExA", static_cast<DWORD>(error), "query the value \"%s\" in the registry key \"%ls\"",
                     ShownName(name), m_name.c_str());
    return true;
}

// *value is written only on success; when this returns false or throws, the caller's earlier
// value, such as a default, is still there.
bool RegistryKey::QueryDWord(const char16_t* name, DWORD* value) {
    DWORD type = 0, data = 0, size = sizeof data;
    LONG error = Reg::RegQueryValueExW(m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExW", static_cast<DWORD>(error),
                     "query the DWORD value \"%ls\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    if (type != REG_DWORD) Win32::HandleError("RegistryKey::QueryDWord", ERROR_INVALID_DATA);
    *value = data;
    return true;
}

bool RegistryKey::QueryDWord(const char* name, DWORD* value) {
    DWORD type = 0, data = 0, size = sizeof data;
    // The buffer has four bytes, and a string is measured against them before the type check.
    // "hello" with its NUL needs 6 and raises ERROR_MORE_DATA; "abc" with its NUL just fits and is
    // then refused by type.
    LONG error = QueryValueAnsi(m_hKey, name, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExA", static_cast<DWORD>(error),
                     "query the DWORD value \"%s\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    if (type != REG_DWORD) Win32::HandleError("RegistryKey::QueryDWord", ERROR_INVALID_DATA);
    *value = data;
    return true;
}

// For values that must exist: a missing one raises ERROR_FILE_NOT_FOUND, where the overload above
// returns false.
DWORD RegistryKey::QueryDWord(const char16_t* name) {
    DWORD value = 0;
    if (!QueryDWord(name, &value))
        HandleErrorF("RegQueryValueExW", ERROR_FILE_NOT_FOUND,
                     "query the DWORD value \"%ls\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    return value;
}

DWORD RegistryKey::QueryDWord(const char* name) {
    DWORD value = 0;
    if (!QueryDWord(name, &value))
        HandleErrorF("RegQueryValueExA", ERROR_FILE_NOT_FOUND,
                     "query the DWORD value \"%s\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    return value;
}

// The stored text is taken to end with its terminating NUL, which is
// dropped; a value stored without one keeps its last character.
bool RegistryKey::QueryString(const char16_t* name, std::u16string* value, bool expand) {
    DWORD type = 0, size = 0;
    // The first call fetches just the type and size, so that the type is checked before memory is
    // taken.
    LONG error = Reg::RegQueryValueExW(m_hKey, name, nullptr, &type, nullptr, &size);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExW", static_cast<DWORD>(error),
                     "query the string value \"%ls\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        CvDebug("In RegistryKey::QueryString, the value's type was not REG_SZ or REG_EXPAND_SZ");
        HandleErrorF("RegistryKey::QueryString", ERROR_INVALID_DATA, "query the \"%ls\" value in the registry key \"%ls\"",
                     ShownName(name), m_name.c_str());
    }
    // Less than one whole UTF-16 unit, 0 or 1 bytes, counts as an empty string and needs no second
    // call.
    if (size / sizeof(char16_t) == 0) {
        value->clear();
        return true;
    }
    std::vector<BYTE> buffer;
    Allocate(buffer, size, "RegistryKey::QueryString");
    error = Reg::RegQueryValueExW(m_hKey, name, nullptr, &type, buffer.data(), &size);
    // The value can be deleted between the two calls; that is treated as if it had never been
    // there.
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExW", static_cast<DWORD>(error),
                     "query the string value \"%ls\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    // `size` now holds the second call's count, and the text is cut to it. "ab" stored with its
    // NUL is 6 bytes, so 3 units, and 2 after the line below.
    std::u16string text = UnitsOf(buffer, size);
    // One NUL at most is dropped: a text stored with two keeps the first of them.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    *value = type == REG_EXPAND_SZ && expand ? ExpandEnvironmentStringsA(text) : std::move(text);
    return true;
}

bool RegistryKey::QueryString(const char* name, std::string* value, bool expand) {
    DWORD type = 0, size = 0;
    // Here the size is that of the converted text, NUL included: 3 for a stored "ab" of 6 bytes.
    // The value is converted again on the second call.
    LONG error = QueryValueAnsi(m_hKey, name, &type, nullptr, &size);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExA", static_cast<DWORD>(error),
                     "query the string value \"%s\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        CvDebug("In RegistryKey::QueryString, the value's type was not REG_SZ or REG_EXPAND_SZ");
        HandleErrorF("RegistryKey::QueryString", ERROR_INVALID_DATA, "query the \"%s\" value in the registry key \"%ls\"",
                     ShownName(name), m_name.c_str());
    }
    if (size == 0) {
        value->clear();
        return true;
    }
    std::vector<BYTE> buffer;
    Allocate(buffer, size, "RegistryKey::QueryString");
    error = QueryValueAnsi(m_hKey, name, &type, buffer.data(), &size);
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegQueryValueExA", static_cast<DWORD>(error),
                     "query the string value \"%s\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    // The length is given explicitly because a value may be stored without a NUL; one inside the
    // text is kept.
    std::string text(reinterpret_cast<const char*>(buffer.data()), size);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    *value = type == REG_EXPAND_SZ && expand ? ExpandEnvironmentStringsA(text) : std::move(text);
    return true;
}

// For values that must exist: a missing one is an error, while a stored empty string comes back as
// an empty result.
std::u16string RegistryKey::QueryString(const char16_t* name, bool expand) {
    std::u16string value;
    if (!QueryString(name, &value, expand))
        HandleErrorF("RegQueryValueExW", ERROR_FILE_NOT_FOUND,
                     "query the string value \"%ls\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    return value;
}

std::string RegistryKey::QueryString(const char* name, bool expand) {
    std::string value;
    if (!QueryString(name, &value, expand))
        HandleErrorF("RegQueryValueExA", ERROR_FILE_NOT_FOUND,
                     "query the string value \"%s\" in the registry key \"%ls\"", ShownName(name), m_name.c_str());
    return value;
}

// The data is stored as given and `dataSize` is in bytes. For strings the caller passes UTF-16 and
// counts the two bytes of the terminating NUL.
void RegistryKey::SetValue(const char16_t* name, DWORD type, const void* data, DWORD dataSize) {
    LONG error = Reg::RegSetValueExW(m_hKey, name, 0, type, static_cast<const BYTE*>(data), dataSize);
    if (error)
        HandleErrorF("RegSetValueExW", static_cast<DWORD>(error), "set the \"%ls\" value of registry key \"%ls\"",
                     ShownName(name), m_name.c_str());
}

// For string types `data` is ANSI text and `dataSize` its narrow bytes; the text is converted
// before it is stored. Other types are stored unchanged.
void RegistryKey::SetValue(const char* name, DWORD type, const void* data, DWORD dataSize) {
    LONG error = SetValueAnsi(m_hKey, name, type, data, dataSize);
    if (error)
        HandleErrorF("RegSetValueExA", static_cast<DWORD>(error), "set the \"%s\" value of registry key \"%ls\"",
                     ShownName(name), m_name.c_str());
}

// The added 1 stores the terminating NUL, which QueryString expects and removes: "abc" is passed
// as 4 bytes and stored as 8. `value` must not be null, since its length is read first.
void RegistryKey::SetString(const char* name, const char* value) {
    SetValue(name, REG_SZ, value, static_cast<DWORD>(std::char_traits<char>::length(value) + 1));
}

void RegistryKey::SetExpandString(const char* name, const char* value) {
    SetValue(name, REG_EXPAND_SZ, value, static_cast<DWORD>(std::char_traits<char>::length(value) + 1));
}

void RegistryKey::SetDWord(const char* name, DWORD value) { SetValue(name, REG_DWORD, &value, sizeof value); }

// Empty means without subkeys; values do not count. Asking for subkey 0 is enough, and errors
// other than the end of the list are raised so that they are never taken for an answer.
bool RegistryKey::IsEmpty(HKEY key) {
    char16_t buffer[512];
    DWORD length = 512;
    LONG error = Reg::RegEnumKeyExW(key, 0, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) return true;
    if (error == ERROR_SUCCESS) return false;
    HandleErrorF("RegEnumKeyExW", static_cast<DWORD>(error), "determine whether a registry key is empty");
}

// Returns false if the subkey does not exist and raises ERROR_FILE_EXISTS if it has subkeys of its
// own. Its values do not prevent deletion and go with it. The key is opened first because the
// emptiness check needs a handle.
bool RegistryKey::Delete(const char16_t* subKey) {
    if (!subKey) Win32::HandleError("RegistryKey::Delete", ERROR_INVALID_PARAMETER);
    HandleHolder sub;
    LONG error = Reg::RegOpenKeyExW(m_hKey, subKey, 0, KEY_ALL_ACCESS, sub.Out());
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegOpenKeyExW", static_cast<DWORD>(error),
                     "determine whether the registry key \"%ls\\%ls\" is empty before deleting it", m_name.c_str(),
                     subKey);
    if (!IsEmpty(sub.Get())) {
        sub.Close();
        // No platform call has failed at this point, so the last error is set by hand to match the
        // code raised. The handle is closed before that, so closing it cannot disturb the code.
        SetLastError(ERROR_FILE_EXISTS);
        HandleErrorF("RegDeleteKeyW", ERROR_FILE_EXISTS, "delete registry key \"%ls\\%ls\"", m_name.c_str(), subKey);
    }
    // The check's handle is released before the key is deleted by name.
    sub.Close();
    error = Reg::RegDeleteKeyW(m_hKey, subKey);
    if (error)
        HandleErrorF("RegDeleteKeyW", static_cast<DWORD>(error), "delete registry key \"%ls\\%ls\"", m_name.c_str(),
                     subKey);
    return true;
}

// Works like the wide overload, on a name converted once and used for both the open and the
// delete. The error texts show the caller's narrow name.
bool RegistryKey::Delete(const char* subKey) {
    if (!subKey) Win32::HandleError("RegistryKey::Delete", ERROR_INVALID_PARAMETER);
    WideName wide(subKey);
    HandleHolder sub;
    LONG error = Reg::RegOpenKeyExW(m_hKey, wide.get(), 0, KEY_ALL_ACCESS, sub.Out());
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error)
        HandleErrorF("RegOpenKeyExA", static_cast<DWORD>(error),
                     "determine whether the registry key \"%ls\\%s\" is empty before deleting it", m_name.c_str(),
                     subKey);
    if (!IsEmpty(sub.Get())) {
        sub.Close();
        SetLastError(ERROR_FILE_EXISTS);
        HandleErrorF("RegDeleteKeyA", ERROR_FILE_EXISTS, "delete registry key \"%ls\\%s\"", m_name.c_str(), subKey);
    }
    sub.Close();
    error = Reg::RegDeleteKeyW(m_hKey, wide.get());
    if (error)
        HandleErrorF("RegDeleteKeyA", static_cast<DWORD>(error), "delete registry key \"%ls\\%s\"", m_name.c_str(),
                     subKey);
    return true;
}

// Deletes depth first. For A with subkeys B and C, and D under B, the order is D, B, C, A. An
// error on the way is raised and leaves what was already deleted gone. Returns false if the subkey
// does not exist.
bool RegistryKey::DeleteTree(const char16_t* subKey) {
    {
        RegistryKey sub;
        if (!sub.OpenIfExists(*this, subKey, KEY_ALL_ACCESS)) return false;
        // Index 0 every time: each pass removes the first subkey.
        std::u16string name;
        while (sub.EnumKey(0, &name, nullptr)) sub.DeleteTree(name.c_str());
    }
    // This stands outside the block so that the handle in `sub` is closed by now. The loop has
    // removed the subkeys, which Delete insists on; one added in the meantime makes it raise
    // ERROR_FILE_EXISTS.
    Delete(subKey);
    return true;
}

}  // namespace Win32
