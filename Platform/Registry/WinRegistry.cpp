/*
 * Serves Win32-style registry calls on the hives of simulated machines, keeping no open node
 * behind a handle, only a machine root, a hive and a path of names. A typical call checks its
 * pointers, copies the handle's fields with Resolve, tests the rights stored in it, and then runs
 * a lambda inside ReadHive or ModifyHive that walks the path again. The handle set and its mutex
 * are the state that threads share here; the mutex is released before the store is entered. Rights
 * are settled when a handle is made, by weighing the mapped request against the key's denied mask,
 * and later calls mostly test just the handle. A handle lives from NewHandle until RegCloseKey.
 */
#include "WinRegistry.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

#include "HiveFormat.h"
#include "Machine.h"
#include "RegistryStore.h"

using Platform::Registry::Hive;
using Platform::Registry::REGSAM;

// An open key: the machine it lives on, its hive, its path below the hive's
// root, and the access it was opened with. Operations find the key by its
// path in the hive as it is at the time of the call.
struct HKEY__ {
    std::string machineRoot;
    Hive hive;
    // Names from the hive's root downwards; empty means the root itself.
    std::vector<std::u16string> path;
    // Holds what MapAccess made of the request, or kEveryRight for a connected root, so later
    // checks can test single rights without expanding generic ones.
    REGSAM access;
};

namespace Platform {
namespace Registry {

namespace {

// Win32 codes in the signed type that these functions return. The store uses uint32_t, which is
// why codes are cast on the way into and out of its callbacks.
constexpr int32_t kSuccess = 0;
constexpr int32_t kFileNotFound = 2;
constexpr int32_t kAccessDenied = 5;
constexpr int32_t kInvalidHandle = 6;
constexpr int32_t kBadNetPath = 53;
constexpr int32_t kInvalidParameter = 87;
constexpr int32_t kBadPathname = 161;
constexpr int32_t kMoreData = 234;
constexpr int32_t kNoMoreItems = 259;
constexpr int32_t kKeyDeleted = 1018;

// Request bits that stand for groups of rights. MapAccess replaces them, so they do not reach the
// access it returns.
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
// With all bits set, each test of a single right passes for predefined and connected roots.
constexpr REGSAM kEveryRight = 0xFFFFFFFFu;

// Every handle this process holds open, so that a closed or invented handle
// is refused with 6 instead of being followed.
std::mutex g_handlesLock;
std::unordered_set<HKEY__*> g_handles;  // guarded by g_handlesLock

// A private copy of a handle's fields. Work on the store uses this copy, so another thread may
// close the handle meanwhile without pulling the data away.
struct Resolved {
    std::string machineRoot;
    Hive hive = Hive::LocalMachine;
    std::vector<std::u16string> path;
    REGSAM access = 0;
};

// Compares the handle's numeric value and never follows it, as a predefined root is a number and
// not an address. On false, `hive` is left as it was. Roots without a hive here, such as
// HKEY_PERFORMANCE_DATA, end in false and are then refused by Resolve with 6.
bool PredefinedHive(HKEY key, Hive& hive) {
    switch (reinterpret_cast<uintptr_t>(key)) {
        case 0x80000000u: hive = Hive::ClassesRoot; return true;
        case 0x80000001u: hive = Hive::CurrentUser; return true;
        case 0x80000002u: hive = Hive::LocalMachine; return true;
        case 0x80000003u: hive = Hive::Users; return true;
        case 0x80000005u: hive = Hive::CurrentConfig; return true;
        default: return false;
    }
}

// Predefined roots are tested first because they are not in g_handles and must not be
// dereferenced.
int32_t Resolve(HKEY key, Resolved& out) {
    if (PredefinedHive(key, out.hive)) {
        out.machineRoot = Machine::LocalRoot();
        out.path.clear();
        out.access = kEveryRight;
        return kSuccess;
    }
    // The lookup and the copying share one lock. RegCloseKey must take the same lock to remove the
    // handle before deleting it, so the object cannot vanish between count() and the last copy.
    std::lock_guard<std::mutex> hold(g_handlesLock);
    if (!key || g_handles.count(key) == 0) return kInvalidHandle;
    out.machineRoot = key->machineRoot;
    out.hive = key->hive;
    out.path = key->path;
    out.access = key->access;
    return kSuccess;
}

// The set does not own the object: it stays allocated until RegCloseKey removes and deletes it.
HKEY NewHandle(const std::string& machineRoot, Hive hive, std::vector<std::u16string> path, REGSAM access) {
    HKEY handle = new HKEY__{machineRoot, hive, std::move(path), access};
    std::lock_guard<std::mutex> hold(g_handlesLock);
    g_handles.insert(handle);
    return handle;
}

// Generic rights and MAXIMUM_ALLOWED in terms of the key's own rights; the
// 32- and 64-bit view flags mean nothing here.
REGSAM MapAccess(REGSAM access, REGSAM denied) {
    // Clears the group bits and the view flags first, then adds the rights they stand for. A
    // request of kGenericWrite alone becomes KEY_WRITE, 0x00020006.
    REGSAM mapped = access & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY | kGenericRead | kGenericWrite | kGenericExecute |
                               kGenericAll | kMaximumAllowed);
    if (access & (kGenericRead | kGenericExecute)) mapped |= KEY_READ;
    if (access & kGenericWrite) mapped |= KEY_WRITE;
    if (access & kGenericAll) mapped |= KEY_ALL_ACCESS;
    // Leaves out what the key denies, so this request by itself is not refused: with KEY_SET_VALUE
    // (0x2) denied, 0x000F003F becomes 0x000F003D.
    if (access & kMaximumAllowed) mapped |= KEY_ALL_ACCESS & ~denied;
    return mapped;
}

// "A\B\C" into its names. A trailing backslash is allowed; a leading one or
// an empty name inside the path is not.
int32_t SplitPath(const char16_t* subKey, std::vector<std::u16string>& names) {
    names.clear();
    // No names means the base key itself, which lets callers open or change the key of the handle
    // they pass.
    if (!subKey || !*subKey) return kSuccess;
    std::u16string text(subKey);
    // Just one trailing backslash is dropped. A path of a single backslash becomes empty text and
    // fails below with 161, as does a path ending in two.
    if (text.back() == u'\\') text.pop_back();
    size_t start = 0;
    while (true) {
        size_t slash = text.find(u'\\', start);
        // The last name has no backslash after it and takes the rest of the text. For "A\BC" the
        // first pass takes "A" and sets start to 2, the second takes "BC" and leaves the loop.
        std::u16string name = text.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
        if (name.empty()) return kBadPathname;
        if (name.size() > HiveFormat::kMaxKeyNameUnits) return kInvalidParameter;
        names.push_back(std::move(name));
        if (slash == std::u16string::npos) break;
        start = slash + 1;
    }
    return kSuccess;
}

// Walks the first `count` names of the path. A count of 0 gives `from` itself, and a missing name
// gives null and ends the walk. The pointer belongs to the hive, so it may be used only inside the
// store callback that supplied it.
const Key* Find(const Key& from, const std::vector<std::u16string>& path, size_t count) {
    const Key* key = &from;
    for (size_t i = 0; i < count && key; ++i) key = key->FindSubkey(path[i]);
    return key;
}

const Key* Find(const Key& from, const std::vector<std::u16string>& path) { return Find(from, path, path.size()); }

std::vector<std::u16string> Join(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
    std::vector<std::u16string> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

// A null name and an empty one both mean the key's unnamed value.
std::u16string ValueName(const char16_t* name) { return name ? std::u16string(name) : std::u16string(); }

// The data contract shared by query and enumeration: a null buffer asks for
// the size, a small buffer gives 234 and the size needed.
int32_t CopyData(const Value& value, uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    // The type is written before the size is checked, so a caller whose buffer is too small still
    // learns it.
    if (type) *type = value.type;
    uint32_t size = static_cast<uint32_t>(value.data.size());
    if (data) {
        // Callers must have refused a buffer without a size pointer, since the pointer is followed
        // here unchecked. With 6 bytes stored and room for 4, the size becomes 6, nothing is
        // copied and 234 is returned.
        if (*dataSize < size) {
            *dataSize = size;
            return kMoreData;
        }
        if (size) std::memcpy(data, value.data.data(), size);
    }
    if (dataSize) *dataSize = size;
    return kSuccess;
}

// Runs `read` on the key of a handle, as its hive is now.
int32_t ReadKey(const Resolved& r, const std::function<int32_t(const Key& key)>& read) {
    // The callback runs while the store's lock is held, so results must be copied out before it
    // returns. An error of the store itself comes back unchanged. A key deleted and created again
    // under the same path is found again, because the handle holds names only.
    return static_cast<int32_t>(ReadHive(r.machineRoot, r.hive, [&](const Key& root) -> uint32_t {
        const Key* key = Find(root, r.path);
        return static_cast<uint32_t>(key ? read(*key) : kKeyDeleted);
    }));
}

}  // namespace

int32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t, REGSAM access, HKEY* result) {
    if (!result) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    std::vector<std::u16string> names;
    if ((error = SplitPath(subKey, names))) return error;
    // Filled inside the callback and used after it, once the key reference is no longer valid.
    REGSAM granted = 0;
    error = ReadKey(r, [&](const Key& base) {
        const Key* target = Find(base, names);
        if (!target) return kFileNotFound;
        granted = MapAccess(access, target->deniedAccess);
        // The & binds before the ?:, so one denied right among those asked for refuses the whole
        // open.
        return granted & target->deniedAccess ? kAccessDenied : kSuccess;
    });
    if (error) return error;
    *result = NewHandle(r.machineRoot, r.hive, Join(r.path, names), granted);
    return kSuccess;
}

int32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t, char16_t*, uint32_t, REGSAM access, const void*,
                        HKEY* result, uint32_t* disposition) {
    if (!subKey || !result) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    std::vector<std::u16string> names;
    if ((error = SplitPath(subKey, names))) return error;
    // Counts from the hive's root, not from the handle, and is checked before the exclusive lock
    // is taken.
    if (r.path.size() + names.size() > HiveFormat::kMaxDepth) return kInvalidParameter;
    bool created = false;
    REGSAM granted = 0;
    error = static_cast<int32_t>(ModifyHive(r.machineRoot, r.hive, [&](HiveEdit& edit) -> uint32_t {
        const Key* k = edit.Find(r.path);
        if (!k) return kKeyDeleted;
        // One time serves every key that this call creates.
        uint64_t now = CurrentFileTime();
        std::vector<std::u16string> path = r.path;
        for (const std::u16string& name : names) {
            // The path grows with the walk because CreateKey wants it from the root. For a handle
            // on SOFTWARE and "A\B" it is SOFTWARE\A, then SOFTWARE\A\B.
            path.push_back(name);
            const Key* next = k->FindSubkey(name);
            if (!next) {
                // The handle's right matters for the first missing key only. Further keys are made
                // below one that this call has just created.
                if (!created && !(r.access & KEY_CREATE_SUB_KEY)) return kAccessDenied;
                // The parent's own mask also counts, even when the handle has the right. An error
                // returned here keeps the store from writing anything.
                if (k->deniedAccess & KEY_CREATE_SUB_KEY) return kAccessDenied;
                next = edit.CreateKey(path, now);
                created = true;
            }
            k = next;
        }
        granted = MapAccess(access, k->deniedAccess);
        // Skipped for a new key, which refuses nothing yet. For an existing key this is the same
        // test as in RegOpenKeyExW.
        if (!created && (granted & k->deniedAccess)) return kAccessDenied;
        return kSuccess;
    }));
    if (error) return error;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(r.machineRoot, r.hive, Join(r.path, names), granted);
    return kSuccess;
}

int32_t RegCloseKey(HKEY key) {
    Hive hive;
    // Predefined roots are not allocated, so closing one succeeds and does nothing.
    if (PredefinedHive(key, hive)) return kSuccess;
    {
        std::lock_guard<std::mutex> hold(g_handlesLock);
        // erase both checks and claims the handle: when two threads close it at once, one gets 1
        // and goes on to delete, the other gets 0 and returns 6.
        if (!key || g_handles.erase(key) == 0) return kInvalidHandle;
    }
    // Safe from Resolve in other threads, since the handle has left the set and copying is done
    // under the lock.
    delete key;
    return kSuccess;
}

int32_t RegConnectRegistryW(const char16_t* machine, HKEY root, HKEY* result) {
    if (!result) return kInvalidParameter;
    Hive hive;
    if (!PredefinedHive(root, hive)) return kInvalidHandle;
    // A null machine name becomes an empty one, so IsLocal gets a valid string.
    std::string name = machine ? Machine::Utf16ToUtf8(machine, std::char_traits<char16_t>::length(machine)) : "";
    if (Machine::IsLocal(name.c_str())) {
        *result = NewHandle(Machine::LocalRoot(), hive, {}, kEveryRight);
        return kSuccess;
    }
    // Tested before the machine is looked up, so a wrong root gives 6 even when the machine is
    // unknown.
    if (hive != Hive::LocalMachine && hive != Hive::Users) return kInvalidHandle;
    std::string machineRoot;
    struct stat st;
    // The order matters, as FindRoot fills the path that stat then checks. A machine whose root is
    // not an existing directory counts as unreachable, with 53.
    if (!Machine::FindRoot(name.c_str(), machineRoot) || stat(machineRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return kBadNetPath;
    *result = NewHandle(machineRoot, hive, {}, kEveryRight);
    return kSuccess;
}

int32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t*, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize) {
    // CopyData relies on this check when it compares sizes.
    if (data && !dataSize) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    // Only the handle's access is tested, so a denial set on the key after it was opened does not
    // stop this handle.
    if (!(r.access & KEY_QUERY_VALUE)) return kAccessDenied;
    return ReadKey(r, [&](const Key& k) {
        const Value* value = k.FindValue(ValueName(valueName));
        return value ? CopyData(*value, type, data, dataSize) : kFileNotFound;
    });
}

int32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t, uint32_t type, const uint8_t* data,
                       uint32_t dataSize) {
    if (!data && dataSize) return kInvalidParameter;
    std::u16string name = ValueName(valueName);
    if (name.size() > HiveFormat::kMaxValueNameUnits) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    if (!(r.access & KEY_SET_VALUE)) return kAccessDenied;
    // Copied by length, so NUL bytes inside the data are kept.
    std::string bytes(reinterpret_cast<const char*>(data), dataSize);
    return static_cast<int32_t>(ModifyHive(r.machineRoot, r.hive, [&](HiveEdit& edit) -> uint32_t {
        // Looked up first so that a deleted key is reported as 1018.
        if (!edit.Find(r.path)) return kKeyDeleted;
        edit.SetValue(r.path, name, type, bytes, CurrentFileTime());
        return kSuccess;
    }));
}

int32_t RegDeleteValueW(HKEY key, const char16_t* valueName) {
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    if (!(r.access & KEY_SET_VALUE)) return kAccessDenied;
    std::u16string name = ValueName(valueName);
    return static_cast<int32_t>(ModifyHive(r.machineRoot, r.hive, [&](HiveEdit& edit) -> uint32_t {
        const Key* k = edit.Find(r.path);
        if (!k) return kKeyDeleted;
        // Separates a missing value (2) from a missing key (1018), which the bool of DeleteValue
        // could not tell apart.
        if (!k->FindValue(name)) return kFileNotFound;
        edit.DeleteValue(r.path, name, CurrentFileTime());
        return kSuccess;
    }));
}

int32_t RegDeleteKeyW(HKEY key, const char16_t* subKey) {
    // An empty path would name the handle's own key, which this call does not delete. It also
    // means that SplitPath, when it succeeds, gives at least one name, so size() - 1 and back()
    // below are valid.
    if (!subKey || !*subKey) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    std::vector<std::u16string> names;
    if ((error = SplitPath(subKey, names))) return error;
    return static_cast<int32_t>(ModifyHive(r.machineRoot, r.hive, [&](HiveEdit& edit) -> uint32_t {
        const Key* base = edit.Find(r.path);
        if (!base) return kKeyDeleted;
        // Stops one name short to reach the parent: for "A\B\C" it finds B, and C is then looked
        // up in it.
        const Key* parent = Find(*base, names, names.size() - 1);
        const Key* target = parent ? parent->FindSubkey(names.back()) : nullptr;
        if (!target) return kFileNotFound;
        // Both the target's mask and its having subkeys give 5, so a whole subtree cannot go in
        // one call.
        if ((target->deniedAccess & DELETE) || !target->subkeys.empty()) return kAccessDenied;
        edit.DeleteKey(Join(r.path, names), CurrentFileTime());
        return kSuccess;
    }));
}

int32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t*,
                      char16_t* className, uint32_t* classLength, FILETIME* lastWriteTime) {
    if (!name || !nameLength) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    if (!(r.access & KEY_ENUMERATE_SUB_KEYS)) return kAccessDenied;
    return ReadKey(r, [&](const Key& k) {
        // The index is a position in the list as it is now. After subkey 0 is deleted, the former
        // 1 is at 0, so a caller that deletes while enumerating should stay at 0 or count
        // downwards.
        if (index >= k.subkeys.size()) return kNoMoreItems;
        const Key& sub = *k.subkeys[index];
        // Needs room for the NUL: a name of 3 units fits a length of 4, while 3 gives 234. Since
        // success stores 3, the caller must set the length back to the buffer's size before the
        // next call.
        if (*nameLength <= sub.name.size()) return kMoreData;
        sub.name.copy(name, sub.name.size());
        // copy() writes no terminator, so it is added here.
        name[sub.name.size()] = 0;
        *nameLength = static_cast<uint32_t>(sub.name.size());
        if (className && classLength) {
            if (*classLength < 1) return kMoreData;
            className[0] = 0;
            *classLength = 0;
        }
        if (lastWriteTime) {
            // Splits the 64-bit time in halves: 0x01D0000000000001 gives low 0x00000001 and high
            // 0x01D00000.
            lastWriteTime->dwLowDateTime = static_cast<uint32_t>(sub.lastWrite);
            lastWriteTime->dwHighDateTime = static_cast<uint32_t>(sub.lastWrite >> 32);
        }
        return kSuccess;
    });
}

int32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t*, uint32_t* type,
                      uint8_t* data, uint32_t* dataSize) {
    if (!name || !nameLength || (data && !dataSize)) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    if (!(r.access & KEY_QUERY_VALUE)) return kAccessDenied;
    return ReadKey(r, [&](const Key& k) {
        if (index >= k.values.size()) return kNoMoreItems;
        const Value& value = k.values[index];
        // The same length rule as for subkeys, including the reset before each call.
        if (*nameLength <= value.name.size()) return kMoreData;
        value.name.copy(name, value.name.size());
        name[value.name.size()] = 0;
        *nameLength = static_cast<uint32_t>(value.name.size());
        // The name and its length are already stored when this returns 234 for a small data
        // buffer, so a retry must reset the name length as well as enlarge the buffer.
        return CopyData(value, type, data, dataSize);
    });
}

int32_t RegQueryInfoKeyW(HKEY key, char16_t* className, uint32_t* classLength, uint32_t*, uint32_t* subKeys,
                         uint32_t* maxSubKeyLength, uint32_t* maxClassLength, uint32_t* values,
                         uint32_t* maxValueNameLength, uint32_t* maxValueLength, uint32_t* securityDescriptor,
                         FILETIME* lastWriteTime) {
    // The class length is read through its pointer below whenever a class buffer is given.
    if (className && !classLength) return kInvalidParameter;
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    if (!(r.access & KEY_QUERY_VALUE)) return kAccessDenied;
    return ReadKey(r, [&](const Key& k) {
        if (className) {
            // Even the empty class needs one unit for its NUL.
            if (*classLength < 1) return kMoreData;
            className[0] = 0;
        }
        if (classLength) *classLength = 0;
        // These stay 0 for a key without subkeys or values.
        uint32_t longestKey = 0, longestName = 0, longestData = 0;
        for (const auto& sub : k.subkeys) longestKey = std::max(longestKey, static_cast<uint32_t>(sub->name.size()));
        for (const Value& value : k.values) {
            // Counted in UTF-16 units without the NUL, so a buffer for RegEnumValueW needs one
            // more than this maximum.
            longestName = std::max(longestName, static_cast<uint32_t>(value.name.size()));
            longestData = std::max(longestData, static_cast<uint32_t>(value.data.size()));
        }
        if (subKeys) *subKeys = static_cast<uint32_t>(k.subkeys.size());
        if (maxSubKeyLength) *maxSubKeyLength = longestKey;
        if (maxClassLength) *maxClassLength = 0;
        if (values) *values = static_cast<uint32_t>(k.values.size());
        if (maxValueNameLength) *maxValueNameLength = longestName;
        if (maxValueLength) *maxValueLength = longestData;
        if (securityDescriptor) *securityDescriptor = 0;
        if (lastWriteTime) {
            lastWriteTime->dwLowDateTime = static_cast<uint32_t>(k.lastWrite);
            lastWriteTime->dwHighDateTime = static_cast<uint32_t>(k.lastWrite >> 32);
        }
        return kSuccess;
    });
}

// Open handles keep the access they were granted. The new mask meets later opens, and also subkey
// creation and deletion, which read it at the time of the call. It must be given in the key's own
// rights, because MapAccess strips generic bits from a request and a denied generic bit would
// match nothing.
int32_t SetKeyDeniedAccess(HKEY key, const char16_t* subKey, REGSAM denied) {
    Resolved r;
    int32_t error = Resolve(key, r);
    if (error) return error;
    if (!(r.access & WRITE_DAC)) return kAccessDenied;
    std::vector<std::u16string> names;
    if ((error = SplitPath(subKey, names))) return error;
    return static_cast<int32_t>(ModifyHive(r.machineRoot, r.hive, [&](HiveEdit& edit) -> uint32_t {
        const Key* base = edit.Find(r.path);
        if (!base) return kKeyDeleted;
        // With no names this finds the base itself, so a null or empty `subKey` changes the
        // handle's own key.
        if (!Find(*base, names)) return kFileNotFound;
        edit.SetDeniedAccess(Join(r.path, names), denied);
        return kSuccess;
    }));
}

}  // namespace Registry
}  // namespace Platform
