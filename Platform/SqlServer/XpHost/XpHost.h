// The extended-procedure host of one server process: loads a registered
// library with dlopen on its first call (calling its attach entry), finds
// each procedure by name, runs it on the caller's thread with a procedure
// handle over the call's arguments, and unloads the library on request
// (calling its detach entry once no call is in flight).
//
// Thread-safe: calls of loaded libraries run in parallel; loading is
// serialised, and an unload waits for the calls in flight of its library.
// An unload holds up only the calls of the library it unloads: they wait
// for it to end and then load the library anew.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "XpCall.h"

namespace SqlStandin {
namespace Xp {

class Host {
public:
    Host() = default;
    ~Host() { UnloadAll(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Runs `procedure` of the library file `library`. False, with SQL
    // Server's text for the failure in `error` and its number in
    // `errorNumber`, when the library cannot be loaded or lacks the
    // procedure; the procedure's own failures are in `result`.
    bool Call(const std::string& library, const std::string& procedure, const std::vector<Argument>& args,
              CallResult& result, std::string& error, int32_t& errorNumber);
    // Unloads the loaded library whose name (file name without directory,
    // "lib" prefix and extension) is `name`, in any case. False when none
    // of that name is loaded.
    bool Free(const std::string& name);
    // Detaches and unloads every library, waiting for the calls in flight.
    // A server calls it when it stops, before static destruction begins:
    // a library's own statics are destroyed at exit before this host's.
    void UnloadAll();
    bool IsLoaded(const std::string& library) const;

    // The name that Free matches for a library path.
    static std::string LibraryName(const std::string& path);

private:
    struct Library {
        void* handle = nullptr;
        std::string path;
        std::shared_mutex calls;  // shared by each call, exclusive for the unload
        bool unloading = false;   // guarded by the host's m_lock
    };
    static void Unload(Library& lib);

    mutable std::mutex m_lock;  // guards m_libraries and each library's unloading mark; held through loads
    std::condition_variable m_unloaded;                           // an unload ended
    std::map<std::string, std::shared_ptr<Library>> m_libraries;  // by path
};

}  // namespace Xp
}  // namespace SqlStandin
