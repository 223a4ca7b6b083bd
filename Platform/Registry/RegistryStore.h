// The registry store of a simulated machine: one file per hive in the
// directory Registry of the machine root (mode 0700, files 0600). Every
// change reads the hive, applies itself and writes the whole hive to a
// temporary file that is synced and renamed over the old one, under an
// exclusive flock on the store's lock file, so that writers of every
// process take turns and a reader sees either the old or the new hive,
// never a part of one. Results are Win32 error codes (0 for success).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {
namespace Registry {

enum class Hive { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

struct Value {
    std::u16string name;
    uint32_t type = 0;
    std::string data;
};

struct Key {
    std::u16string name;
    uint64_t lastWrite = 0;     // FILETIME: 100 ns units since 1601-01-01 UTC
    uint32_t deniedAccess = 0;  // access masks that opening this key refuses
    std::vector<Value> values;  // in the order they were first set
    std::vector<std::unique_ptr<Key>> subkeys;  // ordered by name, without regard to case

    Key* FindSubkey(const std::u16string& name) const;
    // Inserts a new empty subkey in its place; the name must not exist yet.
    Key* AddSubkey(const std::u16string& name, uint64_t now);
    bool RemoveSubkey(const std::u16string& name);
    Value* FindValue(const std::u16string& name);
    bool RemoveValue(const std::u16string& name);
};

// Names of keys and values compare without regard to ASCII case.
int CompareNames(const std::u16string& a, const std::u16string& b);
bool NamesEqual(const std::u16string& a, const std::u16string& b);

// The current time as a FILETIME.
uint64_t CurrentFileTime();

std::string StoreDirectory(const std::string& machineRoot);
std::string HivePath(const std::string& machineRoot, Hive hive);

// The hive file's bytes for a root key, and back. Parse gives false for a
// file that is damaged in any way (size, checksum, counts, limits, depth).
std::string Serialize(const Key& root);
bool Parse(const std::string& bytes, Key& root);

// The contents of a hive. A hive that has no file yet is empty, except that
// HKEY_LOCAL_MACHINE holds the keys every machine has (SOFTWARE, SYSTEM and
// the event log's keys under SYSTEM\CurrentControlSet\Services\EventLog).
uint32_t LoadHive(const std::string& machineRoot, Hive hive, Key& root);

// Applies a change to a hive under the store's lock. The change returns a
// Win32 code and sets `changed` when there is something to write; the hive
// is written only when it succeeded and changed something.
using Change = std::function<uint32_t(Key& root, bool& changed)>;
uint32_t ModifyHive(const std::string& machineRoot, Hive hive, const Change& change);

// The Win32 code of an errno value from a file call of the store.
uint32_t ErrorFromErrno(int err, uint32_t otherwise);

}  // namespace Registry
}  // namespace Platform
