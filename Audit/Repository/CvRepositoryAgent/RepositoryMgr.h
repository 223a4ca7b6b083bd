// The repository agent's core: the registered repository servers and
// repositories (two maps keyed by name, compared ignoring case), the CvFTP
// listener through which push files arrive, the import pool on which
// imports and truncations run one at a time, and the diagnostic import log.
//
// A received push file is stored flat in its repository's archive
// directory, gets an import history row in status 2 and is imported by
// ImportWorker, which verifies the rows it wrote and closes the row.
//
// Reception is open only to the senders of the agent's TransferSenders
// setting (host names or dotted addresses); without the setting only the
// loopback address may send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "CrString.h"
#include "CvFTP.h"
#include "CvTypes.h"
#include "Logger.h"
#include "Mutex.h"
#include "Repository.h"
#include "RepositoryMaintenance.h"
#include "SrvObj.h"
#include "ThreadPool.h"

class CAuditRepositoryAgentConfig;
class RepositoryMaintenanceHost;
class ICvPushFile;
class CvExportSchema;

// A counted reference to a CSrvObj or a CRepository: AddRef when taken,
// Release when dropped.
template <class T>
class AutoRef {
public:
    AutoRef() = default;
    // Takes a new reference on object.
    explicit AutoRef(T* object) : m_object(object) {
        if (m_object) m_object->AddRef();
    }
    AutoRef(const AutoRef& other) : AutoRef(other.m_object) {}
    AutoRef(AutoRef&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    AutoRef& operator=(AutoRef other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~AutoRef() {
        if (m_object) m_object->Release();
    }
    // Takes over a reference the caller already holds.
    static AutoRef Adopt(T* object) {
        AutoRef ref;
        ref.m_object = object;
        return ref;
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

class CAuditRepositoryMgr;

// This agent's hold on the import of one push file. It is taken before the
// file's history row is made and given back after the import's last write
// to that row, or when the take-over gives up: a row at 2 whose file no
// hold covers has no import here that would still close it.
class ImportHold {
public:
    ImportHold() = default;
    ImportHold(CAuditRepositoryMgr* manager, std::string path);
    ImportHold(ImportHold&& other) noexcept;
    ImportHold& operator=(ImportHold&& other) noexcept;
    ImportHold(const ImportHold&) = delete;
    ImportHold& operator=(const ImportHold&) = delete;
    ~ImportHold();
    void Release();

private:
    CAuditRepositoryMgr* m_manager = nullptr;
    std::string m_path;
};

// The task record of the import pool.
struct RepMgrWorkItem {
    CAuditRepositoryMgr* manager = nullptr;
    AutoRef<CSrvObj> server;           // the restore form's destination server
    AutoRef<CRepository> repository;   // the destination repository
    ULONGLONG rowKey = 0;              // rowkey of the import history row
    char pushFile[260] = {};           // full path of the push file
    SYSTEMTIME truncationTime{};       // truncation tasks only
    ImportHold hold;                   // imports only; let go with the record
};

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Win32 codes the reception answers with besides those of Win32Error.h.
constexpr DWORD kRepositoryNotRegistered = 0x800401FB;
constexpr DWORD kReceptionWin32Exception = 0x80040205;
constexpr DWORD kReceptionAppException = 0x80040206;
constexpr DWORD kErrorFunctionFailed = 1627;

// Whether a name received from a sender may become a file of the archive
// directory: not empty, at most 259 characters, without '\', '/', ':', NUL
// or control characters, not "." or "..", and not a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension).
bool IsAcceptableArchiveName(const char* name, size_t length);
// The archive path of a received file: the directory, a separator unless it
// ends with one (the one the directory already uses, else '\'), the name.
std::string ArchivePath(const char* directory, const char* name);
// Whether path names a file directly inside directory (by the disk form of
// both, after resolving what exists of them).
bool IsInsideDirectory(const std::string& directory, const std::string& path);

class CAuditRepositoryMgr : public ICvFTPServerParentCallback, public ICSrvObjParentCallback {
public:
    static constexpr DWORD kImportQueueLength = 2048;
    static constexpr DWORD kImportThreads = 1;

    CAuditRepositoryMgr();
    virtual ~CAuditRepositoryMgr();
    CAuditRepositoryMgr(const CAuditRepositoryMgr&) = delete;
    CAuditRepositoryMgr& operator=(const CAuditRepositoryMgr&) = delete;

    int Initialize(CAuditRepositoryAgentConfig* settings);
    // The import-only start of the re-import mode: starts nothing.
    int Initialize();
    int Shutdown();

    int refreshServers(CAuditRepositoryAgentConfig* settings);
    int AddRepositoryServer(const char* name, const char* login, const char* password, const char* platform,
                            const char* configDb);
    int RemoveRepositoryServer(const char* name);
    AutoRef<CSrvObj> FindServer(const char* name);
    int BringOnline(CSrvObj* server) override;
    int EnumerateRepositoriesOnServer(CSrvObj* server);
    int IterateServers(int (*callback)(CSrvObj* server, CAuditRepositoryMgr* manager));

    int AddRepository(CSrvObj* server, const char* name, DWORD retainValue, DWORD repositoryId,
                      const char* archiveDir);
    // 0 with the reason in the last refusal text.
    int RemoveRepository(const char* name);
    AutoRef<CRepository> FindRepositoryDesc(const char* name);
    // The files of the repository's history whose data starts in [from,
    // to): those that can be opened, and those that cannot.
    int ListArchiveFiles(const char* name, const SYSTEMTIME& from, const SYSTEMTIME& to,
                         std::vector<std::string>& present, std::vector<std::string>& missing);

    int setTransferPort(WORD port);
    int CreateCvFTPServer(WORD port);
    int ShutdownCvFTPServer(int wait);
    // The port the listener is bound to; 0 when none listens.
    WORD ListeningPort();
    // The senders that may deliver files (IPv4 addresses in network order);
    // applied to the listener now and to any listener made later.
    void SetTransferSenders(const std::vector<DWORD>& addresses);

    // CvFTP callbacks (session threads).
    DWORD RRQCallback(CvFTPSession* session, char* fileName, char* mode) override;
    DWORD WRQCallback(CvFTPSession* session, char* fileName, char* repositoryName) override;
    DWORD ReceiveCompleteCallback(CvFTPSession* session, char* fileName, DWORD received) override;
    DWORD SendCompleteCallback(CvFTPSession* session, char* fileName, DWORD flag) override;

    // Takes a received file over: a history row in status 2 and a queued
    // import; 1 also when the row was closed as failed at once.
    int ImportPushFile(const char* path);
    // The restore form: imports into the given destination on this thread.
    int ImportPushFile(const char* path, AutoRef<CSrvObj>& server, AutoRef<CRepository>& repository);

    static unsigned ImportWorker(void* item);
    static unsigned TruncateWorker(void* item);
    int ImportCallback(DWORD status, const std::string& detail, const RepMgrWorkItem* item);
    // The hold of an import of the file (see ImportHold), and whether any
    // import of this agent holds the file now (path compared ignoring case).
    ImportHold HoldImport(const char* path);
    bool IsImportHeld(const char* path);
    int diagWriteToDiagnositicLog(LogSeverity severity, const char* text);

    // The text of the last refusal (RemoveRepository), for the command link.
    std::string GetLastMessage();
    int IsCollectingDiagnostics() const { return m_diagnostics; }
    // Recovery, retention, truncation and restore (started by Initialize,
    // stopped by Shutdown); null in the re-import mode.
    CRepositoryMaintenance* GetMaintenance() { return m_maintenance.get(); }

private:
    friend class RepositoryMaintenanceHost;
    friend class ImportHold;

    // Where a session's file was accepted: the repository the write request
    // named, for the check after the transfer.
    struct Reception {
        std::string repository;
        std::string fileName;
    };
    // The file part of ImportPushFile; `expectedRepository` non-empty: the
    // file's destination must be that repository.
    int TakeOver(const char* path, const std::string& expectedRepository);
    void SetLastMessage(const std::string& text);
    int AddDescToServerMap(const char* name, AutoRef<CSrvObj> server);
    AutoRef<CSrvObj> RemoveDescFromServerMap(const char* name);
    void CleanupServerMap();
    int AddDescToRepositoryMap(const char* name, AutoRef<CRepository> repository);
    AutoRef<CRepository> RemoveDescFromRepositoryMap(const char* name);
    void CleanupRepositoryMap();
    int CleanupServerStoppedImports(CSrvObj* server);
    // Queues a task; the pool owns the record once queued, and the caller
    // keeps it when it could not be queued.
    int QueueImport(std::unique_ptr<RepMgrWorkItem>& item);
    void OpenDiagnosticLog(CAuditRepositoryAgentConfig* settings);

    std::unique_ptr<CvFTPServer> m_ftpServer;  // guarded by m_managerLock
    Mutex m_managerLock;
    std::vector<DWORD> m_transferSenders;  // guarded by m_managerLock

    std::map<std::string, AutoRef<CSrvObj>, CaseInsensitiveLess> m_servers;  // guarded by m_serverMapLock
    Mutex m_serverMapLock;
    std::map<std::string, AutoRef<CRepository>, CaseInsensitiveLess> m_repositories;  // guarded by m_repositoryMapLock
    Mutex m_repositoryMapLock;

    std::map<CvFTPSession*, Reception> m_receptions;  // guarded by m_receptionLock
    Mutex m_receptionLock;

    std::unique_ptr<CThreadPool> m_importPool;

    // One entry per hold; the same file may be held by a pool import and a
    // restore at once.
    std::multiset<std::string, CaseInsensitiveLess> m_heldImports;  // guarded by m_heldImportsLock
    Mutex m_heldImportsLock;
    void LetGoOfImport(const std::string& path);

    Mutex m_messageLock;
    std::string m_lastMessage;  // guarded by m_messageLock

    Logger m_diagLog;
    int m_diagnostics = 0;

    std::unique_ptr<RepositoryMaintenanceHost> m_maintenanceHost;
    std::unique_ptr<CRepositoryMaintenance> m_maintenance;
};

// Imports the rows of one section of an open push file: 1 when the section
// was imported or is absent, 0 when it could not be read.
int DoDataImport(CRepository* repository, ICvPushFile* file, const char* tag, CvExportSchema* schema,
                 uint32_t serverId, uint32_t databaseId);

// The process's one manager; null while the agent is not up.
extern CAuditRepositoryMgr* g_TheRepositoryMgr;

// The senders of a TransferSenders value (names or dotted addresses,
// separated by commas, semicolons or blanks) as IPv4 addresses; a name
// that does not resolve is logged and left out.
std::vector<DWORD> ResolveTransferSenders(const std::string& value);
