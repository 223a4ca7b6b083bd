// The collection agent's core: its working settings, one server object per
// audited server (a map ordered by name without regard to case), the
// transfer manager, and the monitor thread PushFilePoolMon, which every
// cycle walks all servers and performs its duties: it queues the transfers
// of finished push files, queues again failed and stuck transfers, starts
// collection runs whose schedule is due and truncates old history.
//
// Locks, in the order they are taken: the map lock (held for a whole
// monitor pass and for every change of the map), then a server object's own
// locks, then the settings lock around a launch. The monitor lock guards
// only the monitor's thread and flags.
//
// Shut-down joins the monitor thread and the transfer pool before any
// server object is destroyed, so that nothing still running uses them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentSrvObj.h"
#include "CvTypes.h"
#include "Mutex.h"
#include "TransferMgr.h"

namespace CvAudit {

// One audited server of the agent's settings.
struct AuditedServerSettings {
    std::string server;
    std::string login;
    std::string password;
    std::string configDb;
    std::string platform;
};

// What the manager reads at start-up.
struct CollectionSettings {
    std::string queueDirectory;
    // The directory of the collection task; the task path is this directory
    // followed by the task's file name.
    std::string installDirectory;
    DWORD cacheSize = 134217728;
    std::vector<AuditedServerSettings> servers;
    // 0: three per active processor (at most 63).
    DWORD transferThreads = 0;
};

// The collection task's file name in the install directory.
inline constexpr const char* kCollectionTaskName = "cvexport";

class CAuditCollectionMgr final : public ITransferCompletion {
public:
    CAuditCollectionMgr();
    ~CAuditCollectionMgr();
    CAuditCollectionMgr(const CAuditCollectionMgr&) = delete;
    CAuditCollectionMgr& operator=(const CAuditCollectionMgr&) = delete;

    int Initialize(const CollectionSettings& settings);
    int Shutdown();

    int refreshSettings(const CollectionSettings& settings);
    int refreshServers(const CollectionSettings& settings);
    int TestFilePoolDir(const char* directory);

    int AddServer(const char* server, const char* login, const char* password, const char* configDb,
                  const char* platform, int asynchronous);
    int AddDB(const char* server, const char* database);
    int DeleteDB(const char* server, const char* database);
    int RemoveServer(const char* server);
    int CollectNow(const char* server);
    int ClearCollectionHistory(const char* server, const char* database);
    int TestServerConfig(const char* server, const char* login, const char* password, const char* configDb,
                         const char* platform);
    int TestDBConfig(CSrvObj* server, const char* database);

    int TransferCompleteNotification(int success, const char* server, DWORD databaseId, const char* pushFile,
                                     const char* endLogSequence) override;

    CSrvObj* FindServerDescInMap(const char* name);
    int AddServerDescToMap(const char* name, CSrvObj* server);
    CSrvObj* RemoveServerDescFromMap(const char* name);
    void CleanupServerDescMap();
    // The names in the map's order.
    std::vector<std::string> ServerNames();

    int StartPushFilePoolMon();
    int ShutdownPushFilePoolMon(int wait);

    std::string GetLastErrorText();
    std::string GetComputerName() const { return m_computerName; }
    std::string GetTaskPath();
    std::string GetQueueDirectory();

    // For tests: called at the start of every monitor pass with its cycle.
    void SetPassHook(std::function<void(uint64_t cycle)> hook);
    // Monitor threads started so far (the first and its replacements).
    unsigned MonitorStarts();

    using Duty = int (CAuditCollectionMgr::*)(CSrvObj*);
    int IterateServers(Duty duty);
    int CheckOneServerForQueuedPushFile(CSrvObj* server);
    int CheckOneServerForTransferFailures(CSrvObj* server);
    int CheckServerSchedule(CSrvObj* server);
    int TruncateConfigDB(CSrvObj* server);
    // Once a task of the server has ended and none is running, its runs
    // still collecting are resolved as failed (their tasks were killed).
    int ResolveEndedTasks(CSrvObj* server);

private:
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    void SetLastErrorText(const std::string& text);
    void PushFilePoolMon();
    void RunPass(uint64_t cycle);
    int MonitorExitCallback();
    int StartMonitorThread();
    bool WaitForMonitorStop(DWORD ms);
    // Shuts the object down and deletes it; false (logged) when it would not stop.
    bool DestroyServer(CSrvObj* server, const char* failureFormat);
    int SpawnFor(CSrvObj* server);
    int ResolveEndedTasksLocked(CSrvObj* server);  // m_launchLock held

    // Serialises the resolution of ended tasks' runs with the start of new
    // tasks, so that a run just started is never taken for an ended one's.
    Mutex m_launchLock;

    std::string m_computerName;

    Mutex m_settingsLock;
    std::string m_taskPath;        // guarded by m_settingsLock
    std::string m_queueDirectory;  // guarded by m_settingsLock
    DWORD m_cacheSize = 134217728; // guarded by m_settingsLock

    Mutex m_mapLock;
    std::map<std::string, CSrvObj*, NoCase> m_servers;  // guarded by m_mapLock

    std::unique_ptr<CTransferMgr> m_transfer;

    // The monitor: the running thread, threads that ended and wait to be
    // joined, the stop request and the start signal.
    std::mutex m_monitorLock;
    std::condition_variable m_monitorSignal;
    std::thread m_monitor;                // guarded by m_monitorLock
    std::vector<std::thread> m_ended;     // guarded by m_monitorLock
    bool m_stopping = false;              // guarded by m_monitorLock
    bool m_stopRequested = false;         // guarded by m_monitorLock
    bool m_started = false;               // guarded by m_monitorLock
    unsigned m_monitorStarts = 0;         // guarded by m_monitorLock
    std::function<void(uint64_t)> m_passHook;  // guarded by m_monitorLock

    std::mutex m_errorLock;
    std::string m_lastError;  // guarded by m_errorLock
};

}  // namespace CvAudit
