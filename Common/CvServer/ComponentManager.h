// The library initialisation of CvServer and its component manager: the
// instance served, the configuration, the connection pool, the shutdown
// event and the two components (log server and CvS2 child process).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ConnectionPool.h"
#include "Event.h"
#include "ExternalComponent.h"
#include "LogServerComponent.h"
#include "Version.h"

namespace ServerComponents {

// Library-wide values, set by Init.
struct LibraryInfo {
    Corvane::Version version;
    std::u16string installDirectory;
    std::u16string hostOsVersion;  // "<system> <release>"; empty when unknown
    std::u16string physicalNetbiosName;
    std::u16string physicalDnsName;
    std::u16string startupText;  // "Loaded ... (protocol version ..., build ...)"
    std::u16string modulePath;
};
const LibraryInfo& GetLibraryInfo();

// module: an address inside the library (its own image).
void Init(HINSTANCE module);
void Uninit(HINSTANCE module);
bool Ready();
bool InitComputerName();

class ComponentManager : public IComponentContext {
public:
    // How long a stop waits for the components' threads to end, after the
    // components' own stops.
    static constexpr int kThreadEndWait = 30000;

    ComponentManager();
    ~ComponentManager() override;  // Stop(true)

    // instance: the SQL Server instance name ("MSSQLServer" in any case is
    // the default instance).
    void Start(const char16_t* instance, bool strict);
    // True when every component stopped cleanly. The shutdown event stays
    // set until every thread of the components has ended.
    bool Stop(bool abandon);
    bool IsReady() const { return m_started; }
    // Started, and both components run.
    bool ComponentsRunning() const;
    void RefreshConfig();
    LogServerComponent& GetLogServer() { return m_logServer; }
    ExternalComponent& GetExternal() { return m_external; }

    void SetDataFileShare(const std::u16string& share, const std::u16string& directory);
    void PackageTraceData();
    void Lock(DWORD mode);

    // IComponentContext
    const Config& GetConfig() const override { return m_config; }
    ODBC::ConnectionPool* GetConnectionPool() override;
    Win32::Event& GetShutdownEvent() override { return m_shutdown; }

private:
    std::atomic<bool> m_started{false};
    Config m_config;
    std::mutex m_poolLock;                         // guards m_pool
    std::unique_ptr<ODBC::ConnectionPool> m_pool;  // absent before the first start
    Win32::Event m_shutdown;
    LogServerComponent m_logServer;
    ExternalComponent m_external;
};

}  // namespace ServerComponents
