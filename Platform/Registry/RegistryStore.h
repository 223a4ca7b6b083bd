// The registry store of a simulated machine: for each hive a hive file and
// its journal (HiveFormat.h) in the directory Registry of the machine root
// (mode 0700, files 0600). A change is one journal entry, appended and synced
// under an exclusive flock on the store's lock file, so that writers of every
// process take turns and its cost does not grow with the hive. When the
// journal has grown to the size of the hive file, the change instead writes
// the whole hive to a temporary file that is synced and renamed over the old
// one, with a new empty journal (compaction). Readers hold the lock shared,
// and see the hive as the last finished change left it. Each process keeps
// the hives it has read in memory and reads only the entries other processes
// appended since. Results are Win32 error codes (0 for success).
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
    const Value* FindValue(const std::u16string& name) const;
    bool RemoveValue(const std::u16string& name);
};

// Names of keys and values compare without regard to ASCII case.
int CompareNames(const std::u16string& a, const std::u16string& b);
bool NamesEqual(const std::u16string& a, const std::u16string& b);

// The current time as a FILETIME.
uint64_t CurrentFileTime();

std::string StoreDirectory(const std::string& machineRoot);
std::string HivePath(const std::string& machineRoot, Hive hive);
std::string JournalPath(const std::string& machineRoot, Hive hive);

// The hive file's bytes for a root key, and back. Parse gives false for a
// file that is damaged in any way (size, checksum, counts, limits, depth);
// it reads hive files of version 1 too, and gives the version it read.
std::string Serialize(const Key& root, uint64_t generation = 0);
bool Parse(const std::string& bytes, Key& root, uint64_t* generation = nullptr, uint32_t* version = nullptr);

using KeyPath = std::vector<std::u16string>;

// The changes of one modification of a hive. Each is applied to the hive at
// once, so that the change sees its own edits, and kept as a journal record.
// An edit that does not fit the hive as it is (a missing key, a key that
// exists already, a key with subkeys to delete, a missing value) gives false
// or null and changes nothing.
class HiveEdit {
public:
    explicit HiveEdit(Key& root) : m_root(root) {}
    const Key& Root() const { return m_root; }
    const Key* Find(const KeyPath& path) const;

    // A new empty key at `path`, whose parent gets the time as last write.
    const Key* CreateKey(const KeyPath& path, uint64_t now);
    bool DeleteKey(const KeyPath& path, uint64_t now);
    bool SetValue(const KeyPath& path, const std::u16string& name, uint32_t type, const std::string& data,
                  uint64_t now);
    bool DeleteValue(const KeyPath& path, const std::u16string& name, uint64_t now);
    bool SetDeniedAccess(const KeyPath& path, uint32_t denied);

    bool Changed() const { return m_count > 0; }
    // The journal entry's payload: the change count, then the changes.
    std::string Payload() const;

private:
    bool Apply(const std::string& change);
    Key& m_root;
    std::string m_changes;
    uint32_t m_count = 0;
};

// Reads a hive under the store's lock: `read` gets the hive as it is and
// returns a Win32 code. A hive that has no file yet is empty, except that
// HKEY_LOCAL_MACHINE holds the keys every machine has (SOFTWARE, SYSTEM and
// the event log's keys under SYSTEM\CurrentControlSet\Services\EventLog).
using Reading = std::function<uint32_t(const Key& root)>;
uint32_t ReadHive(const std::string& machineRoot, Hive hive, const Reading& read);

// Applies a change to a hive under the store's lock. The change returns a
// Win32 code; its edits are written only when it succeeded and made some.
using Change = std::function<uint32_t(HiveEdit& edit)>;
uint32_t ModifyHive(const std::string& machineRoot, Hive hive, const Change& change);

// The Win32 code of an errno value from a file call of the store.
uint32_t ErrorFromErrno(int err, uint32_t otherwise);

}  // namespace Registry
}  // namespace Platform
