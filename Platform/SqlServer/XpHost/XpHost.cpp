#include "XpHost.h"

#include <dlfcn.h>

#include <cctype>

namespace SqlStandin {
namespace Xp {

namespace {

std::string LowerText(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string DlText() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

// The ODBC driver manager keeps its settings cache in its own globals for the
// life of the process. Once a library has brought it in, it stays mapped when
// that library is freed, as it would in a server process that had loaded it:
// unmapping it would leave the cache unreachable.
void KeepDriverManagerLoaded() {
    for (const char* name : {"libodbc.so.2", "libodbcinst.so.2"}) {
        if (void* kept = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) (void)kept;
    }
}

}  // namespace

void Host::UnloadAll() {
    // One library at a time, as DBCC FREE unloads it (an unload under way
    // is waited for).
    for (;;) {
        std::string name;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_libraries.empty()) return;
            name = LibraryName(m_libraries.begin()->first);
        }
        Free(name);
    }
}

std::string Host::LibraryName(const std::string& path) {
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    std::string lower = LowerText(name);
    for (const char* ext : {".so", ".dll"}) {
        size_t n = std::string(ext).size();
        if (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0) {
            name.resize(name.size() - n);
            lower.resize(lower.size() - n);
        }
    }
    if (lower.size() > 3 && lower.compare(0, 3, "lib") == 0) name = name.substr(3);
    return name;
}

void Host::Unload(Library& lib) {
    if (!lib.handle) return;
    if (auto detach = reinterpret_cast<XP_DETACH_PROC>(dlsym(lib.handle, XP_DETACH_ENTRY))) detach();
    KeepDriverManagerLoaded();
    dlclose(lib.handle);
    lib.handle = nullptr;
}

bool Host::Call(const std::string& library, const std::string& procedure, const std::vector<Argument>& args,
                CallResult& result, std::string& error, int32_t& errorNumber) {
    std::shared_ptr<Library> lib;
    XP_PROC proc = nullptr;
    std::shared_lock<std::shared_mutex> running;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        auto it = m_libraries.find(library);
        // A library being unloaded is loaded anew once the unload has ended.
        while (it != m_libraries.end() && it->second->unloading) {
            m_unloaded.wait(hold);
            it = m_libraries.find(library);
        }
        if (it == m_libraries.end()) {
            dlerror();
            void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                errorNumber = 17750;
                error = "Could not load the DLL " + library + ", or one of the DLLs it references. Reason: 126(" +
                        DlText() + ").";
                return false;
            }
            auto attach = reinterpret_cast<XP_ATTACH_PROC>(dlsym(handle, XP_ATTACH_ENTRY));
            if (attach && !attach()) {
                dlclose(handle);
                errorNumber = 17750;
                error = "Could not load the DLL " + library +
                        ", or one of the DLLs it references. Reason: 1114(A dynamic link library (DLL) "
                        "initialization routine failed.).";
                return false;
            }
            auto made = std::make_shared<Library>();
            made->handle = handle;
            made->path = library;
            it = m_libraries.emplace(library, std::move(made)).first;
        }
        lib = it->second;
        dlerror();
        proc = reinterpret_cast<XP_PROC>(dlsym(lib->handle, procedure.c_str()));
        if (!proc) {
            errorNumber = 17751;
            error = "Could not find the function " + procedure + " in the library " + library + ". Reason: 127(" +
                    DlText() + ").";
            return false;
        }
        // Taken before the host lock is left, so an unload cannot come between.
        running = std::shared_lock<std::shared_mutex>(lib->calls);
    }
    SRV_PROC handle;
    handle.args = &args;
    handle.result = &result;
    result.returnStatus = proc(&handle);
    return true;
}

bool Host::Free(const std::string& name) {
    std::shared_ptr<Library> lib;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            auto it = m_libraries.begin();
            while (it != m_libraries.end() && LowerText(LibraryName(it->first)) != LowerText(name)) ++it;
            if (it == m_libraries.end()) return false;
            if (!it->second->unloading) {
                lib = it->second;
                lib->unloading = true;
                break;
            }
            m_unloaded.wait(hold);  // another unload of it is under way
        }
    }
    // The library's detach runs outside the host's lock: the calls of other
    // libraries, and the loading of them, go on meanwhile.
    {
        std::unique_lock<std::shared_mutex> quiet(lib->calls);
        Unload(*lib);
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_libraries.find(lib->path);
        if (it != m_libraries.end() && it->second == lib) m_libraries.erase(it);
    }
    m_unloaded.notify_all();
    return true;
}

bool Host::IsLoaded(const std::string& library) const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_libraries.count(library) != 0;
}

}  // namespace Xp
}  // namespace SqlStandin
