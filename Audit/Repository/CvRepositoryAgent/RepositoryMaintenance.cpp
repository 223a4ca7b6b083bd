#include "RepositoryMaintenance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "CvException.h"
#include "CvExportSchema.h"
#include "ICvPushFile.h"
#include "ImportHistoryStatus.h"
#include "Logger.h"
#include "Repository.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryAgentTimings.h"
#include "RepositoryImportTarget.h"
#include "RepositoryServerConfigDB.h"
#include "SrvObj.h"
#include "StringUtil.h"
#include "TimeUtil.h"

namespace {

constexpr DWORD kPathChars = 260;

// A cursor released with the scope.
class CursorLease {
public:
    explicit CursorLease(CEnumerator* cursor) : m_cursor(cursor) {}
    ~CursorLease() {
        if (m_cursor) m_cursor->Release();
    }
    CursorLease(const CursorLease&) = delete;
    CursorLease& operator=(const CursorLease&) = delete;
    CEnumerator* get() const { return m_cursor; }

private:
    CEnumerator* m_cursor;
};

// A counted reference taken by someone else, released with the scope.
template <typename T>
class HeldRef {
public:
    explicit HeldRef(T* object) : m_object(object) {}
    ~HeldRef() {
        if (m_object) m_object->Release();
    }
    HeldRef(const HeldRef&) = delete;
    HeldRef& operator=(const HeldRef&) = delete;
    T* get() const { return m_object; }

private:
    T* m_object;
};

// A push-file reader released with the scope.
class PushFileReader {
public:
    PushFileReader() { _AllocationCvPFInterface(&m_file); }
    ~PushFileReader() {
        if (m_file) m_file->Release();
    }
    PushFileReader(const PushFileReader&) = delete;
    PushFileReader& operator=(const PushFileReader&) = delete;
    ICvPushFile* get() const { return m_file; }

private:
    ICvPushFile* m_file = nullptr;
};

void WipeText(std::string& text) {
    if (!text.empty()) WipeSecret(text.data(), text.size());
    text.clear();
}

// Logs an exception that reached one of the maintenance's entry points.
void LogEntryException(const char* operation) {
    try {
        throw;
    } catch (const CvWin32Exception& e) {
        CvError("Unhandled Win32 Exception in CAuditRepositoryMgr::%s()\n\n%s\n", operation, e.GetMessage());
    } catch (const CvException& e) {
        CvError("%s", e.GetMessage());
    } catch (...) {
        CvError("Unhandled Exception in CAuditRepositoryMgr::%s()\n", operation);
    }
}

}  // namespace

struct CRepositoryMaintenance::RestoreWorkItem {
    std::deque<ArchivedFile> files;  // ascending data start
    std::string sourceRepository;
    SYSTEMTIME from{};
    SYSTEMTIME to{};
    std::string destinationServer;
    std::string destinationDatabase;
    std::string destinationLogin;
    std::string destinationPassword;

    ~RestoreWorkItem() {
        WipeText(destinationLogin);
        WipeText(destinationPassword);
    }
};

CRepositoryMaintenance::CRepositoryMaintenance(IRepositoryMaintenanceHost& host)
    : m_host(host), m_recoveryMilliseconds(RepAgentTimings().recoveryIntervalMs.load()) {}

CRepositoryMaintenance::~CRepositoryMaintenance() {
    Stop();
    // A recovery worker that outlived the stop wait still uses this object.
    if (m_recoveryThread.joinable()) m_recoveryThread.join();
}

int CRepositoryMaintenance::Start() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_recoveryThread.joinable()) return 1;
    m_stopRequested = false;
    m_recoveryEnded = false;
    m_cycle = 0;
    m_retentionPasses = 0;
    try {
        m_recoveryThread = std::thread([this] { RecoveryWorker(); });
    } catch (const std::system_error&) {
        m_recoveryEnded = true;
        CvSysError(static_cast<DWORD>(EAGAIN), "_beginthreadex() failed\n");
        return 0;
    }
    return 1;
}

int CRepositoryMaintenance::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopRequested = true;
        m_changed.notify_all();
    }
    ReapRestores(true);
    if (!m_recoveryThread.joinable()) return 1;
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_changed.wait_for(hold, std::chrono::milliseconds(kStopMilliseconds), [this] { return m_recoveryEnded; })) {
        CvError("Failure shutting down the rep agent monitor thread; timeout 15 seconds.\n");
        return 0;
    }
    hold.unlock();
    m_recoveryThread.join();
    return 1;
}

bool CRepositoryMaintenance::StopRequested() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stopRequested;
}

DWORD CRepositoryMaintenance::CurrentCycle() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_cycle;
}

DWORD CRepositoryMaintenance::RetentionPassesRun() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_retentionPasses;
}

size_t CRepositoryMaintenance::RunningRestores() {
    std::lock_guard<std::mutex> hold(m_lock);
    size_t running = 0;
    for (const RestoreThread& restore : m_restores) running += restore.ended ? 0 : 1;
    return running;
}

unsigned CRepositoryMaintenance::RecoveryWorker() {
    unsigned result = 1;
    try {
        for (DWORD cycle = 0;; ++cycle) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_cycle = cycle;
            }
            m_host.IterateServers([this](CSrvObj* server) { return CheckOneServerHistory(server); });
            if (cycle != 0 && cycle % kRetentionCycles == 0) {
                TruncateRepositories();
                std::lock_guard<std::mutex> hold(m_lock);
                ++m_retentionPasses;
            }
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_changed.wait_for(hold, std::chrono::milliseconds(m_recoveryMilliseconds),
                                   [this] { return m_stopRequested; })) {
                CvInfo("RecoveryWorker() exiting for shutdown\n");
                result = 0;
                break;
            }
        }
    } catch (...) {
        LogEntryException("RecoveryWorker");
        result = 1;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_recoveryEnded = true;
    m_changed.notify_all();
    return result;
}

int CRepositoryMaintenance::CleanupServerStoppedImports(CSrvObj* server) {
    if (!server) return 0;
    BorrowedConfigDB configDb(server);
    if (!configDb.get()) return 0;
    CursorLease cursor(configDb.get()->GetEnumerator());
    if (!cursor.get()) return 0;
    for (;;) {
        DWORD repositoryId = 0;
        ULONGLONG rowKey = 0;
        char path[kPathChars + 1] = {};
        if (!configDb.get()->EnumerateHistory(cursor.get(), repositoryId, rowKey, IMPORT_IMPORTING, path,
                                              sizeof path)) {
            CvError("Could not enumerate in progress imports\n");
            return 0;
        }
        if (static_cast<CDBTableEnumerator*>(cursor.get())->GetPosition() == -1) return 1;
        // The row of an import that is still queued or running here is its
        // import's to close; marking it failed would have recovery import
        // the file a second time beside it.
        if (m_host.IsImportActive(repositoryId, path)) {
            CvDebug("Leaving in progress import alone, its import is running, file = %s\n", path);
            continue;
        }
        // Only a row still at 2: an import that closed its row after it was
        // read keeps the status it wrote.
        int changed = 0;
        if (!configDb.get()->ChangeHistoryStatus(rowKey, IMPORT_IMPORTING, IMPORT_FAILED, changed))
            CvError("SetHistoryStatus() failed\n");
        else if (changed)
            CvInfo("Clearing in progress import, file = %s\n", path);
    }
}

int CRepositoryMaintenance::CheckOneServerHistory(CSrvObj* server) {
    if (!server) return 0;
    if (!server->IsOnline()) return 1;
    // An import whose closing write failed (its login refused, its
    // connection lost) left its row at 2 with no import here to close it:
    // failed now, the row is imported again below like any failed one.
    if (!CleanupServerStoppedImports(server)) CvError("CleanupServerStoppedImports() failed\n");
    if (!server->EnumerateHistory(IMPORT_FAILED)) return 0;
    std::unique_ptr<BorrowedConfigDB> configDb;
    for (;;) {
        DWORD repositoryId = 0;
        ULONGLONG rowKey = 0;
        SYSTEMTIME importStart{}, importEnd{}, dataStart{}, dataEnd{};
        char path[kPathChars + 1] = {};
        int done = 0;
        if (!server->FetchHistory(repositoryId, rowKey, importStart, importEnd, dataStart, dataEnd, path, sizeof path,
                                  done))
            return 0;
        if (done) return 1;
        if (!configDb) {
            configDb = std::make_unique<BorrowedConfigDB>(server);
            if (!configDb->get() || configDb->get()->CheckConnection() != 0) return 0;
        }
        if (!RecoverOneRow(server, repositoryId, rowKey, path, configDb->get())) return 0;
        if (StopRequested()) return 1;
    }
}

// One failed import of the pass; 0 ends the pass.
int CRepositoryMaintenance::RecoverOneRow(CSrvObj* server, DWORD repositoryId, ULONGLONG rowKey, const char* path,
                                          void* configDbObject) {
    auto* configDb = static_cast<CAuditRepositoryServerConfigDB*>(configDbObject);
    char repositoryName[kPathChars + 1] = {};
    if (!configDb->GetRepositoryName(repositoryId, repositoryName, sizeof repositoryName)) {
        CvError("Could not resolve repository name '%s' for import file '%s'.\n", repositoryName, path);
        return 1;
    }
    HeldRef<CRepository> repository(m_host.FindRepository(repositoryName));
    if (!repository.get()) {
        // One row of a repository that is no longer here must not hold up
        // the recovery of the server's other files.
        CvError("Repository '%s' is not registered with this agent; the failed import of '%s' is left as it is.\n",
                repositoryName, path);
        return 1;
    }
    PushFileReader reader;
    if (!reader.get()) {
        CvError("Could not allocate an CvPF interface");
        return 0;
    }
    BYTE major = 0, minor = 0;
    WORD build1 = 0, build2 = 0, build3 = 0;
    SYSTEMTIME fileStart{}, fileEnd{};
    if (!reader.get()->OpenFile(path, 0)) {
        CvError("Could not open intermediate file '%s'.\n", path);
        return 1;
    }
    reader.get()->GetSourceVersion(major, minor, build1, build2, build3);
    reader.get()->GetTimeRange(fileStart, fileEnd);
    reader.get()->CloseFile();
    {
        // The schema holds a reference on the target: the target goes last.
        RepositoryImportTarget target(repository.get());
        CvExportSchema schema;
        if (!schema.Initialize(&target, &fileStart, &fileEnd, major, minor, build1, build2, build3)) {
            CvError("Could not initialize repository schema\n");
            return 1;
        }
        // What the failed attempt may have left goes before the file is
        // imported again: the rows that attempt wrote, found by its history
        // row. The file's time range would not do: the next file's range
        // begins where this one's ends, so rows at that instant belong to
        // either, and a transaction begun before the range has rows older
        // than it. When they cannot be removed the row stays failed for the
        // next pass: importing the file beside them would hold its rows twice.
        if (!schema.PurgeImport(rowKey)) {
            CvError("The rows of the failed import of '%s' could not be removed; it is imported again by a later "
                    "pass.\n",
                    path);
            return 1;
        }
    }
    if (!configDb->SetHistoryStatus(rowKey, IMPORT_ABORTED)) {
        CvError("SetHistoryStatus() failed\n");
        return 1;
    }
    (void)server;
    if (!m_host.ImportPushFile(path)) CvError("Could not import push file\n");
    return 1;
}

int CRepositoryMaintenance::TruncateRepositories() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const int64_t nowSeconds = SYSTEMTIMEToTicks(now);
    m_host.ForEachRepository([&](CRepository* repository) {
        const DWORD retain = repository->GetRetainValue();
        if (retain == 0) return;
        SYSTEMTIME before{};
        TicksToSYSTEMTIME(nowSeconds - static_cast<int64_t>(retain) * kSecondsPerDay, before);
        before.wMilliseconds = 0;
        m_host.QueueTruncation(repository, before);
    });
    return 1;
}

int CRepositoryMaintenance::TruncateRepository(const char* name, const SYSTEMTIME& before) {
    try {
        HeldRef<CRepository> repository(m_host.FindRepository(name));
        if (!repository.get()) {
            CvError("Repository not found, %s\n", name ? name : "");
            return 0;
        }
        return m_host.QueueTruncation(repository.get(), before) ? 1 : 0;
    } catch (...) {
        LogEntryException("TruncateRepository");
        return 0;
    }
}

int CRepositoryMaintenance::RestoreFromArchive(const char* sourceRepository, const SYSTEMTIME& from,
                                               const SYSTEMTIME& to, const char* destinationServer,
                                               const char* destinationDatabase, const char* destinationLogin,
                                               const char* destinationPassword) {
    try {
        HeldRef<CRepository> repository(m_host.FindRepository(sourceRepository));
        if (!repository.get()) {
            CvError("Cannot find repository\n");
            return 0;
        }
        CursorLease cursor(repository.get()->QueryArchive(from, to));
        if (!cursor.get()) {
            CvError("Enumerator allocation failed\n");
            return 0;
        }
        auto item = std::make_shared<RestoreWorkItem>();
        for (;;) {
            ArchivedFile file{};
            char path[kPathChars + 1] = {};
            if (!repository.get()->Fetch(cursor.get(), path, sizeof path, file.dataStart, file.dataEnd)) {
                CvError("Fetch() failed\n");
                return 0;
            }
            if (static_cast<CDBTableEnumerator*>(cursor.get())->GetPosition() == -1) break;
            file.path = path;
            item->files.push_back(std::move(file));
        }
        item->sourceRepository = sourceRepository;
        item->from = from;
        item->to = to;
        item->destinationServer = destinationServer ? destinationServer : "";
        item->destinationDatabase = destinationDatabase ? destinationDatabase : "";
        item->destinationLogin = destinationLogin ? destinationLogin : "";
        item->destinationPassword = destinationPassword ? destinationPassword : "";

        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopRequested) {
            CvError("The restore of '%s' was not started: the agent is shutting down.\n", sourceRepository);
            return 0;
        }
        m_restores.emplace_back();
        RestoreThread& restore = m_restores.back();
        try {
            restore.thread = std::thread([this, item, &restore] {
                RestoreWorker(*item);
                std::lock_guard<std::mutex> ended(m_lock);
                restore.ended = true;
                m_changed.notify_all();
            });
        } catch (const std::system_error&) {
            m_restores.pop_back();
            CvSysError(static_cast<DWORD>(EAGAIN), "_beginthreadex() failed\n");
            return 0;
        }
        return 1;
    } catch (...) {
        LogEntryException("RestoreFromArchive");
        return 0;
    }
}

void CRepositoryMaintenance::ReapRestores(bool all) {
    std::list<RestoreThread> finished;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (all) m_changed.wait(hold, [this] {
            for (const RestoreThread& restore : m_restores)
                if (!restore.ended) return false;
            return true;
        });
        for (auto it = m_restores.begin(); it != m_restores.end();) {
            auto next = std::next(it);
            if (it->ended) finished.splice(finished.end(), m_restores, it);
            it = next;
        }
    }
    for (RestoreThread& restore : finished)
        if (restore.thread.joinable()) restore.thread.join();
}

unsigned CRepositoryMaintenance::RestoreWorker(RestoreWorkItem& item) {
    try {
        if (item.destinationServer.empty() || item.destinationDatabase.empty()) {
            CvError("Bad Parameters\n");
            return 1;
        }
        CGhostSrvObj* destination = nullptr;
        try {
            destination = new CGhostSrvObj(item.destinationServer.c_str(), item.destinationLogin.c_str(),
                                           item.destinationPassword.c_str(), kRestoreConfigDatabase, kRestorePlatform);
        } catch (const std::bad_alloc&) {
            CvSysError(static_cast<DWORD>(ENOMEM), "Allocation failure\n");
            return 1;
        }
        HeldRef<CSrvObj> server(destination);
        WipeText(item.destinationLogin);
        WipeText(item.destinationPassword);
        if (!destination->Initialize()) {
            CvError("CSrvObj::Initialize() failed: %s\n", item.destinationServer.c_str());
            return 1;
        }
        const std::string repositoryName = item.destinationServer + ":" + item.destinationDatabase;
        DWORD repositoryId = 0;
        {
            BorrowedConfigDB configDb(destination);
            if (!configDb.get()) {
                CvError("Failed to connect to Vanrel configuration database on '%s'", item.destinationServer.c_str());
                destination->Shutdown();
                return 1;
            }
            if (!configDb.get()->GetRepositoryID(repositoryName.c_str(), repositoryId)) {
                CvError("Failed to resolve repository id for repository '%s'", item.sourceRepository.c_str());
                destination->Shutdown();
                return 1;
            }
        }
        {
            CGhostRepository repository(repositoryName.c_str(), 0, repositoryId, "", destination, 1);
            while (!item.files.empty()) {
                if (StopRequested()) {
                    CvWarning("The restore of '%s' into '%s' was stopped by the agent's shut-down; %lu files were "
                              "not restored.\n",
                              item.sourceRepository.c_str(), repositoryName.c_str(),
                              static_cast<unsigned long>(item.files.size()));
                    break;
                }
                ArchivedFile file = std::move(item.files.front());
                item.files.pop_front();
                if (!m_host.ImportPushFileInto(file.path.c_str(), destination, &repository))
                    CvError("ImportPushFile() failed\n");
            }
        }
        destination->Shutdown();
        return 0;
    } catch (...) {
        LogEntryException("RestoreWorker");
        return 1;
    }
}
