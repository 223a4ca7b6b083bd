// The repository agent's maintenance: the recovery pass that imports again
// the files whose import failed (every 30 minutes), the retention pass that
// removes data older than each repository's retain period (every 48th
// recovery cycle), the truncation on request, and the restore of archived
// push files into another repository on threads of their own.
//
// CRepositoryMaintenance reaches the agent's servers, repositories and
// import pool through IRepositoryMaintenanceHost, which the repository
// manager implements. Its threads (the recovery worker and every running
// restore) end before Stop returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CvTypes.h"
#include "ThreadSession.h"

class CRepository;
class CSrvObj;

class IRepositoryMaintenanceHost {
public:
    virtual ~IRepositoryMaintenanceHost() = default;

    // Calls visit for every registered server, each held for the call by a
    // reference of its own, outside the server-map lock; a visit that gives
    // 0 is logged by the host and the next server follows.
    virtual void IterateServers(const std::function<int(CSrvObj*)>& visit) = 0;
    // The registered repository of the name with a reference for the caller
    // (who releases it), or null.
    virtual CRepository* FindRepository(const char* name) = 0;
    // Calls visit for every registered repository under the repository-map lock.
    virtual void ForEachRepository(const std::function<void(CRepository*)>& visit) = 0;
    // Takes the file over: a new history row and an import queued on the
    // import pool. 1 when taken over.
    virtual int ImportPushFile(const char* path) = 0;
    // The restore form: imports the file into the repository of the server
    // on the calling thread. 1 when the import ran.
    virtual int ImportPushFileInto(const char* path, CSrvObj* server, CRepository* repository) = 0;
    // Queues a truncation of the repository's data older than `before` on
    // the import pool.
    virtual int QueueTruncation(CRepository* repository, const SYSTEMTIME& before) = 0;
    // An import of this agent holds the file (of the repository with that
    // id): it is queued or running, or its take-over has not given up yet.
    virtual bool IsImportActive(DWORD repositoryId, const char* path) = 0;
};

class CRepositoryMaintenance {
public:
    static constexpr DWORD kRecoveryMilliseconds = 1800000;
    static constexpr DWORD kRetentionCycles = 48;
    static constexpr DWORD kStopMilliseconds = 15000;
    static constexpr int64_t kSecondsPerDay = 86400;

    explicit CRepositoryMaintenance(IRepositoryMaintenanceHost& host);
    // Stops the threads that still run.
    ~CRepositoryMaintenance();
    CRepositoryMaintenance(const CRepositoryMaintenance&) = delete;
    CRepositoryMaintenance& operator=(const CRepositoryMaintenance&) = delete;

    // Starts the recovery worker; its first pass runs at once. 1 or 0.
    int Start();
    // Asks the recovery worker and every restore to stop and waits for
    // them: the recovery worker for up to kStopMilliseconds (0 when it has
    // not ended by then), each restore until the file it imports is done.
    int Stop();

    // Marks the server's interrupted imports (status 2) as failed (3),
    // except the files whose import is queued or running here. 1 or 0.
    int CleanupServerStoppedImports(CSrvObj* server);
    // One recovery pass over the server: its interrupted imports are marked
    // failed first, then its failed imports (status 3) are imported again.
    // 1 or 0.
    int CheckOneServerHistory(CSrvObj* server);
    // Queues a truncation for every repository with a retain value. 1.
    int TruncateRepositories();
    // Command 27. 1 when the truncation was queued.
    int TruncateRepository(const char* name, const SYSTEMTIME& before);
    // Command 26: starts a restore thread. 1 when it was started.
    int RestoreFromArchive(const char* sourceRepository, const SYSTEMTIME& from, const SYSTEMTIME& to,
                           const char* destinationServer, const char* destinationDatabase,
                           const char* destinationLogin, const char* destinationPassword);

    // The cycle length, for tests (by default RepAgentTimings()'s,
    // kRecoveryMilliseconds unless a test shortened it).
    void SetRecoveryInterval(DWORD milliseconds) { m_recoveryMilliseconds = milliseconds; }
    // The number of the recovery cycle that runs or ran last (the first is
    // 0), and the retention passes run since Start.
    DWORD CurrentCycle();
    DWORD RetentionPassesRun();
    // Restores still running.
    size_t RunningRestores();

    // The restore's configuration database on its destination.
    static constexpr const char* kRestoreConfigDatabase = "corvane";
    static constexpr const char* kRestorePlatform = "SQL Server";

private:
    struct ArchivedFile {
        SYSTEMTIME dataStart;
        SYSTEMTIME dataEnd;
        std::string path;
    };
    struct RestoreWorkItem;
    struct RestoreThread {
        std::thread thread;
        bool ended = false;  // guarded by m_lock
    };

    unsigned RecoveryWorker();
    unsigned RestoreWorker(RestoreWorkItem& item);
    int RecoverOneRow(CSrvObj* server, DWORD repositoryId, ULONGLONG rowKey, const char* path, void* configDb);
    bool StopRequested();
    // Joins the restore threads that have ended; all of them when `all`.
    void ReapRestores(bool all);

    IRepositoryMaintenanceHost& m_host;
    DWORD m_recoveryMilliseconds;

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopRequested = false;        // guarded by m_lock
    bool m_recoveryEnded = true;         // guarded by m_lock
    DWORD m_cycle = 0;                   // guarded by m_lock
    DWORD m_retentionPasses = 0;         // guarded by m_lock
    std::list<RestoreThread> m_restores; // guarded by m_lock
    std::thread m_recoveryThread;
};
