/*
 * Sets up the library-wide state and runs the two server components as one unit. Init fills g_info
 * and then raises g_ready; Uninit lowers it and closes the log. A ComponentManager builds the
 * connection pool, loads the configuration, and starts the log server and then the external
 * process, which reach both through the manager as their context. Stop sets the shutdown event,
 * stops the two in reverse order and waits for the threads to end, and its result tells whether
 * all of that went well.
 */
#include "ComponentManager.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include "AbstractThread.h"
#include "CvFormat.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "Machine.h"
#include "StringUtil.h"

namespace ServerComponents {

namespace {

LibraryInfo g_info;  // written by Init and Uninit only, before and after any procedure
std::atomic<bool> g_ready{false};

std::u16string ModulePath(HINSTANCE module) {
    Dl_info info{};
    // dladdr looks up the loaded object that contains the given address, so the handle must point
    // into the module. A null handle or a failed lookup gives the plain name below.
    if (module && dladdr(module, &info) && info.dli_fname) return TStringToWideString(info.dli_fname);
    return u"CvServer";
}

}  // namespace

const LibraryInfo& GetLibraryInfo() { return g_info; }

bool Ready() { return g_ready; }

bool InitComputerName() {
    CvDebug("InitComputerName() called");
    g_info.physicalNetbiosName.clear();
    g_info.physicalDnsName.clear();
    CvDebug("GetComputerName(), g_HostOsVersion.dwMajorVersion >= 5");
    // An empty name is logged and leaves both fields empty, but it does not stop the
    // initialization.
    std::u16string name = TStringToWideString(Platform::Machine::LocalName());
    if (name.empty()) {
        CvError("Failed to resolve physical netbios computer name");
        CvError("Failed to resolve physical dns computer name");
    } else {
        g_info.physicalDnsName = name;
        // The NetBIOS form is the first 15 characters: a 20-character host name loses its last 5,
        // while a shorter one is taken whole.
        g_info.physicalNetbiosName = name.substr(0, 15);
    }
    CvDebug(u"Phys. NETBIOS = '%ls'\nPhys. DNS = '%ls'\n", g_info.physicalNetbiosName.c_str(),
            g_info.physicalDnsName.c_str());
    return true;
}

void Init(HINSTANCE module) {
    CvDebug("Corvane Server Components Library Initialization");
    g_info.modulePath = ModulePath(module);
    try {
        g_info.version.FromModule(module);
    } catch (const CvException&) {
        CvError(
            "Error getting Corvane Server Components product version from module (%s).  Setting the version to "
            "0.0.",
            WideStringToTString(g_info.modulePath).c_str());
        // A version that cannot be read is not fatal; the library carries on with the default one.
        g_info.version = Corvane::Version();
    }
    try {
        Win32::RegistryKey key;
        key.Open(HKEY_LOCAL_MACHINE, kServerComponentsKey, KEY_READ);
        g_info.installDirectory = key.QueryString(kInstallDirectoryValue, true);
        // Longer paths are cut, not refused: 300 characters become the first 259.
        if (g_info.installDirectory.size() > 259) g_info.installDirectory.resize(259);
    } catch (const CvException& e) {
        CvError("Error reading CvServer install directory from registry: %s", e.GetMessage());
        // Without the install directory the message file cannot be located, so Init ends before
        // logging is set up and Ready() stays false.
        return;
    }
    std::u16string messageFile = Path(Path(g_info.installDirectory), u"Notelib.dll");
    InitializeLogging(messageFile.c_str(), u"Corvane Server Components", false);
    utsname host{};
    if (uname(&host) == 0)
        g_info.hostOsVersion = TStringToWideString(std::string(host.sysname) + " " + host.release);
    else
        CvError("Failed to determine host OS version");
    if (!InitComputerName()) CvError("Failed to determine physical host computer name");
    g_info.startupText = CvFormat(u"Loaded %ls (protocol version %ls, build %ls)", g_info.modulePath.c_str(),
                                  g_info.version.GetProtocolVersion().c_str(), g_info.version.GetBuildNumber().c_str());
    CvInfo(u"%ls", g_info.startupText.c_str());
    // Raised last, so a caller that sees Ready() return true finds g_info already filled in.
    g_ready = true;
}

void Uninit(HINSTANCE) {
    // Lowered before the log closes, so Ready() no longer reports true while the logger is going
    // away.
    g_ready = false;
    logger.Close();
}

ComponentManager::ComponentManager() : m_logServer(*this), m_external(*this) {}

ComponentManager::~ComponentManager() {
    try {
        // Does nothing when the manager was not started or was already stopped. The catch keeps a
        // failure from leaving the destructor, which would end the process.
        Stop(true);
    } catch (const CvException& e) {
        CvError("%s", e.GetMessage());
    }
}

ODBC::ConnectionPool* ComponentManager::GetConnectionPool() {
    // The lock covers reading the pointer, not the use of the pool. The manager keeps ownership:
    // Stop leaves the pool in place, and the next Start replaces it, which makes pointers obtained
    // earlier invalid.
    std::lock_guard<std::mutex> hold(m_poolLock);
    return m_pool.get();
}

bool ComponentManager::ComponentsRunning() const {
    // After a start that was not strict and lost one component, m_started is true but this still
    // returns false.
    return m_started && m_logServer.IsRunning() && m_external.IsRunning();
}

void ComponentManager::Start(const char16_t* instance, bool strict) {
    CvDebug("Corvane Server Components: Starting components");
    if (m_started) throw CvAppException("CvServer has already been initialized.");
    DatabaseInstance target(ComputerName().c_str(), instance);
    {
        // Built outside the lock, so GetConnectionPool is not held up meanwhile; the lock is taken
        // just to swap the pointer.
        std::unique_ptr<ODBC::ConnectionPool> pool;
        try {
            pool = std::make_unique<ODBC::ConnectionPool>(target.GetConnectionString().c_str(), 1, nullptr);
        } catch (const std::bad_alloc&) {
            throw CvOutOfMemoryException(__FILE__, __LINE__);
        }
        std::lock_guard<std::mutex> hold(m_poolLock);
        m_pool = std::move(pool);
    }
    CvDebug("ComponentManager::Start - Loading global config...");
    m_config.Load(target);
    // Set after the pool and configuration are in place, so a failure there leaves Start free to
    // be repeated. It precedes the components so that Stop also cleans up after a partial start.
    m_started = true;

    std::string report;
    bool allStarted = true;
    CvDebug("ComponentManager::Start - Starting TCP log server...");
    try {
        m_logServer.Start();
    } catch (const CvException& e) {
        // A failure is noted and the next component is still tried, so the report can cover both.
        allStarted = false;
        report +=
            CvFormat("\nThe server component for transaction log reading failed to start:\n    %s\n", e.GetMessage());
    }
    CvDebug("ComponentManager::Start - Starting external CvS2 process...");
    try {
        m_external.Start();
    } catch (const CvException& e) {
        allStarted = false;
        report += CvFormat(
            "\nThe server component responsible for gathering session data and sending alerts failed to start:\n    "
            "%s\n",
            e.GetMessage());
    }
    if (allStarted) {
        CvDebug("ComponentManager::Start - logging success...");
        CvInfo("Corvane %s have been initialized.", "Server Components");
    } else if (strict) {
        std::string text =
            CvFormat("During Corvane %s initialization, one or more components failed to start:", "Server Components") +
            report;
        CvError("%s", text.c_str());
        CvDebug("ComponentManager::Start - exiting with exception.");
        // m_started remains true here, so the caller has to run Stop before another Start is
        // accepted.
        throw CvAppException(text);
    } else {
        CvError(
            "During Corvane %s initialization, one or more components did not start (see below).  Auditing will "
            "proceed for the other components.\n%s",
            "Server Components", report.c_str());
    }
    CvDebug("ComponentManager::Start - exiting.");
}

bool ComponentManager::Stop(bool abandon) {
    if (!m_started) return true;
    CvDebug("Corvane::ServerComponents::ComponentManager::Stop() - CvServer is shutting down.");
    DebugTimer timer("ComponentManager::Stop()");
    // Set for the whole stop: a thread that starts waiting late still sees it.
    m_shutdown.Set();
    // Turned false by a failing step without skipping the later ones: if the external process
    // throws, the log server is still stopped and the threads are still awaited.
    bool clean = true;
    try {
        m_external.Stop(abandon);
    } catch (const CvException& e) {
        CvError("An unexpected error occurred while attempting to shut down the CvS2 component.  %s", e.GetMessage());
        clean = false;
    }
    try {
        m_logServer.Stop(abandon);
    } catch (const CvException& e) {
        CvError("An unexpected error occurred while attempting to shut down the log server.  %s", e.GetMessage());
        clean = false;
    }
    // Only once no thread of the components runs may the event go back,
    // and only then may the library be unloaded. A thread that does not end
    // in time is reported and left: the library then stays loaded (see the
    // detach entry).
    if (!Win32::AbstractThread::WaitNoLiveThreads(kThreadEndWait)) {
        // The count is read again after the wait has timed out, so it can be lower than it was at
        // that moment. The division turns milliseconds into seconds.
        CvError("%d threads of the server components did not end within %d seconds of the stop.",
                Win32::AbstractThread::LiveThreads(), kThreadEndWait / 1000);
        clean = false;
    }
    m_shutdown.Reset();
    // Cleared even after a failed step, so a second Stop returns true without trying again; the
    // first result is the one to keep.
    m_started = false;
    return clean;
}

void ComponentManager::RefreshConfig() {
    // Reloaded before the components are told, for the same instance as before, so that they find
    // the new values. If the load throws, neither component is notified.
    m_config.Load(m_config.GetInstance());
    m_logServer.RefreshConfig();
    m_external.RefreshConfig();
}

void ComponentManager::SetDataFileShare(const std::u16string& share, const std::u16string& directory) {
    // Passed on without a check of m_started, as in the two methods below; exceptions from the
    // component reach the caller.
    m_external.SetDataFileShare(share, directory);
}

void ComponentManager::PackageTraceData() { m_external.PackageTraceData(); }

void ComponentManager::Lock(DWORD mode) { m_external.Lock(mode); }

}  // namespace ServerComponents
