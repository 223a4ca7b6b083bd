#include "CollectionMgr.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "AgentMail.h"
#include "AgentTimings.h"
#include "CvException.h"
#include "DB.h"
#include "Logger.h"
#include "OdbcApi.h"
#include "Path.h"
#include "RuntimeHelpers.h"
#include "Schedule.h"
#include "StringUtil.h"
#include "TimeUtil.h"

namespace CvAudit {

namespace {

std::string Format(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    StrFormatV(out, format, args);
    va_end(args);
    return out;
}

// Runs body, giving 0 after logging any exception in the operation's frame;
// lastError, when given, receives the text.
template <typename Body>
int Guarded(const char* operation, Body&& body, std::string* lastError = nullptr) {
    std::string text;
    try {
        return body();
    } catch (const CvWin32Exception& e) {
        text = Format("Unhandled Win32 Exception in CAuditCollectionMgr::%s()\n\n%s\n", operation, e.GetMessage());
    } catch (const CvAppException& e) {
        text = e.GetMessage();
    } catch (...) {
        text = Format("Unhandled Exception in CAuditCollectionMgr::%s()\n", operation);
    }
    CvError("%s", text.c_str());
    if (lastError) *lastError = text;
    return 0;
}

// The directory as the local file system takes it: a drive-letter or
// administrative-share path is a path of its machine's disk.
std::string LocalPath(const std::string& directory) { return LocalDiskPath(TStringToWideString(directory.c_str())); }

// Opens the listing of the directory and walks at most 512 plain files;
// 0 with errno's value in error when the listing cannot be opened.
int ListBackupDirectory(const char* directory, int& error) {
    DIR* listing = ::opendir(LocalPath(directory ? directory : "").c_str());
    if (!listing) {
        error = errno;
        return 0;
    }
    int files = 0;
    while (dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.' || entry->d_type == DT_DIR) continue;
        if (++files >= 512) break;
    }
    ::closedir(listing);
    return 1;
}

}  // namespace

bool CAuditCollectionMgr::NoCase::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

CAuditCollectionMgr::CAuditCollectionMgr() : m_computerName(::GetComputerName()) {}

CAuditCollectionMgr::~CAuditCollectionMgr() { Shutdown(); }

void CAuditCollectionMgr::SetLastErrorText(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_errorLock);
    m_lastError = text;
}

std::string CAuditCollectionMgr::GetLastErrorText() {
    std::lock_guard<std::mutex> hold(m_errorLock);
    return m_lastError;
}

std::string CAuditCollectionMgr::GetTaskPath() {
    MutexHolder hold(m_settingsLock);
    return m_taskPath;
}

std::string CAuditCollectionMgr::GetQueueDirectory() {
    MutexHolder hold(m_settingsLock);
    return m_queueDirectory;
}

void CAuditCollectionMgr::SetPassHook(std::function<void(uint64_t)> hook) {
    std::lock_guard<std::mutex> hold(m_monitorLock);
    m_passHook = std::move(hook);
}

unsigned CAuditCollectionMgr::MonitorStarts() {
    std::lock_guard<std::mutex> hold(m_monitorLock);
    return m_monitorStarts;
}

// ---------------------------------------------------------------- settings

int CAuditCollectionMgr::refreshSettings(const CollectionSettings& settings) {
    MutexHolder hold(m_settingsLock);
    if (settings.queueDirectory.empty()) {
        CvError("[CVAUDIT] GetPushFileQueuePath() FAILED!!!\n");
        return 0;
    }
    if (!TestFilePoolDir(settings.queueDirectory.c_str())) return 0;
    if (settings.installDirectory.empty()) {
        CvError("[CVAUDIT] GetInstallDir() FAILED!!!\n");
        return 0;
    }
    m_queueDirectory = settings.queueDirectory;
    m_taskPath = settings.installDirectory;
    if (!StrEndsWith(m_taskPath, '/') && !StrEndsWith(m_taskPath, '\\')) m_taskPath += '/';
    m_taskPath += kCollectionTaskName;
    m_cacheSize = settings.cacheSize ? settings.cacheSize : 201326592;
    return 1;
}

int CAuditCollectionMgr::TestFilePoolDir(const char* directory) {
    std::string dir = directory ? directory : "";
    try {
        // Throws when the directory is missing and cannot be made.
        Path(dir.c_str()).EnsureDirExists();
    } catch (const CvException& e) {
        SetLastErrorText(Format(
            "The Vantrel Collection Agent on '%s' is unable to find/create the intermediate data directory '%s'.  "
            "Please verify that this directory exists and that the Corvane Vantrel Collection Agent service on '%s' "
            "is running in a Windows account that has read/write access to this directory.\n\n%s\n",
            m_computerName.c_str(), dir.c_str(), m_computerName.c_str(), e.GetMessage()));
        return 0;
    }
    std::string file = LocalPath(dir);
    if (!StrEndsWith(file, '/')) file += '/';
    file += "VantrelTestConfig.tmp";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastErrorText(Format(
            "The Corvane Collection agent on '%s' does not have the appropriate access to the intermediate data "
            "directory '%s'.  Please verify that the collection agent service (CvColAgent) on '%s' is running in a "
            "windows account that has read/write access to this directory.\n\nSystem Error: %d\n",
            m_computerName.c_str(), dir.c_str(), m_computerName.c_str(), errno));
        return 0;
    }
    if (::close(fd) != 0 || ::unlink(file.c_str()) != 0) {
        SetLastErrorText(Format("Unexpected error at %s(%d)\n\nSystem Error: %d\n", __FILE__, __LINE__, errno));
        return 0;
    }
    return 1;
}

int CAuditCollectionMgr::refreshServers(const CollectionSettings& settings) {
    CleanupServerDescMap();
    for (const AuditedServerSettings& s : settings.servers) {
        if (!AddServer(s.server.c_str(), s.login.c_str(), s.password.c_str(), s.configDb.c_str(),
                       s.platform.c_str(), 1))
            CvError("The collection agent failed to add the server '%s'.  This server is currently not being "
                    "audited.",
                    s.server.c_str());
    }
    return 1;
}

// ------------------------------------------------------------- start, stop

int CAuditCollectionMgr::Initialize(const CollectionSettings& settings) {
    return Guarded("Initialize", [&] {
        if (!refreshSettings(settings)) {
            CvError("CAuditCollectionMgr::Initialize():  refreshSettings() failed.");
            return 0;
        }
        if (!refreshServers(settings)) return 0;
        DWORD threads = settings.transferThreads ? settings.transferThreads : CTransferMgr::DefaultThreadCount();
        m_transfer = std::make_unique<CTransferMgr>(CTransferMgr::kQueueSize, threads, GetQueueDirectory().c_str());
        if (!StartPushFilePoolMon()) {
            CvError("[CVAUDIT] StartPushFilePoolMon() FAILED!!!\n");
            return 0;
        }
        return 1;
    });
}

int CAuditCollectionMgr::Shutdown() {
    return Guarded("Shutdown", [&] {
        // The monitor thread is joined, and the transfer pool waits for its
        // running transfers, before any server object goes.
        if (!ShutdownPushFilePoolMon(1)) CvError("ShutdownPushFilePoolMon() failed\n");
        if (m_transfer) {
            if (!m_transfer->Shutdown(1)) CvError("CTransferMgr::Shutdown(), failed\n");
            m_transfer.reset();
        }
        CleanupServerDescMap();
        return 1;
    });
}

// ------------------------------------------------------------- the servers

int CAuditCollectionMgr::AddServer(const char* server, const char* login, const char* password,
                                   const char* configDb, const char* platform, int asynchronous) {
    std::string error;
    int result = Guarded(
        "AddServer",
        [&] {
            auto object = std::make_unique<CSrvObj>(server, login, password, configDb, platform,
                                                    GetQueueDirectory().c_str());
            if (asynchronous) {
                if (!object->InitializeAsync(CSrvObj::kRetriesAfterAsyncStart)) {
                    error = Format("The collection agent could not initialize a server object for '%s'. Please view "
                                   "the event log on '%s' for more details.\n",
                                   server, m_computerName.c_str());
                    CvError("%s", error.c_str());
                    return 0;
                }
            } else {
                int check;
                {
                    CAuditJobConfiguration probe(server, login, password, configDb);
                    check = probe.CheckCommonConnection();
                }
                if (IsLoginRefusal(check)) {
                    error = Format("The collection agent could not login to the server instance '%s'.\nPlease make "
                                   "sure that the collection agent is running in a windows account that can access "
                                   "the server via windows authentication.\nODBC native error: %d",
                                   server, check);
                } else if (check == -1 || check == -2) {
                    error = "Internal Error: Cannot access server.  Please view event log for details.";
                } else if (!object->Initialize()) {
                    error = Format("The collection agent could not initialize a server object for '%s'. Please view "
                                   "the event log on '%s' for more details.\n",
                                   server, m_computerName.c_str());
                } else if (object->IsOnline()) {
                    if (!TestServerConfig(object->GetServerName(), login, password, object->GetConfigDB(),
                                          object->GetPlatform()))
                        error = GetLastErrorText();
                } else {
                    error = Format("The server '%s' is offline and can not be added to the audit configuration at "
                                   "this point.",
                                   server);
                    object->Shutdown();
                }
                if (!error.empty()) {
                    CvError("%s", error.c_str());
                    return 0;
                }
            }
            CSrvObj* raw = object.release();
            if (!AddServerDescToMap(raw->GetServerName(), raw)) {
                error = Format("The collection agent could not catalogue the server object for '%s'. Please view "
                               "the event log on '%s' for more details.\n",
                               server, m_computerName.c_str());
                CvError("%s", error.c_str());
                DestroyServer(raw, "Could not shutdown server: %s\n");
                return 0;
            }
            return 1;
        },
        &error);
    if (!result) SetLastErrorText(error);
    return result;
}

int CAuditCollectionMgr::TestServerConfig(const char* server, const char* login, const char* password,
                                          const char* configDb, const char* platform) {
    (void)platform;
    std::string error;
    int result = Guarded(
        "AddServer",
        [&] {
            CAuditJobConfiguration job(server, login, password, configDb);
            int check = job.CheckCommonConnection();
            if (check != 0 || !job.GetDB() || !job.GetDB()->isObjectReady()) {
                error = Format("The Vantrel collection agent is unable to connect to server instance '%s' using the "
                               "login '%s'.\n ODBC Error Code: %d\n\nPlease verify server name, login, and password.",
                               server, login, check);
                return 0;
            }
            struct ReleaseCursor {
                void operator()(CDBTableEnumerator* c) const { c->Release(); }
            };
            std::unique_ptr<CDBTableEnumerator, ReleaseCursor> cursor(job.GetEnumerator());
            if (!cursor) {
                error = "System failed to allocate enumerator, please contact Corvane Technical Support\n";
                return 0;
            }
            for (;;) {
                char name[260] = {}, directory[520] = {}, backupDir[520] = {}, host[261] = {}, repository[261] = {};
                DWORD databaseId = 0, backupPoolId = 0, auditOn = 0, inProgress = 0;
                WORD port = 0;
                int fetched = job.EnumerateDatabases(cursor.get(), name, sizeof name, databaseId, directory,
                                                     sizeof directory, backupPoolId, backupDir, sizeof backupDir,
                                                     host, sizeof host, port, repository, sizeof repository, auditOn,
                                                     inProgress);
                if (!fetched) {
                    error = Format("The collection agent failed to enumerate selected database on server instance "
                                   "'%s'.\nThis could indicate the login '%s' does not have read/write access to the "
                                   "'%s' database. It is recommended that a sysadmin account be used for Vantrel "
                                   "data collection.  Please verify account accessibility, and if the problem "
                                   "persists, contact Corvane Technical Support\n",
                                   server, login, configDb);
                    return 0;
                }
                if (cursor->GetPosition() < 0) break;
                if (!auditOn) continue;
                int systemError = 0;
                if (!ListBackupDirectory(directory, systemError)) {
                    error = Format("Cannot enumerate backup files in directory '%s'.\nThis is usually due to the "
                                   "Windows account under which the collection agent runs not having sufficient "
                                   "privileges to access the directory. Please verify that the collection agent "
                                   "service (CvColAgent) on %s is running under an account that has read access to "
                                   "the directory '%s'\n\n, System Error: %d\n",
                                   directory, m_computerName.c_str(), directory, systemError);
                    return 0;
                }
            }
            if (!TestFilePoolDir(GetQueueDirectory().c_str())) {
                error = GetLastErrorText();
                return 0;
            }
            // The login must be a sysadmin of the server: asked of the
            // server, not inferred from what the login can read.
            int sysadmin = 0;
            std::string why;
            if (!IsSysadminLogin(server, login, password, sysadmin, why) || !sysadmin) {
                error = Format("The '%s' login on server '%s' is not a sysadmin login.  Vantrel requires a sysadmin "
                               "account for data collection\n%s\n",
                               login, server, why.c_str());
                return 0;
            }
            DB master(server, "master", login, password, nullptr);
            if (!master.isObjectReady()) {
                error = Format("The '%s' login on server '%s' is not a sysadmin login.  Vantrel requires a sysadmin "
                               "account for data collection\n%s\n",
                               login, server, master.GetSTMTError());
                return 0;
            }
            SQLINTEGER returned = -1;
            SQLLEN indicator = 0;
            SQLHSTMT h = master.hstmt[0];
            if (!master.SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &returned,
                                                    0, &indicator),
                                   h)) {
                error = Format("Unexpected error at %s(%d)\n\n%s\n", __FILE__, __LINE__, master.GetSTMTError());
                return 0;
            }
            SQLRETURN rc = SQLExecDirect(h, (SQLCHAR*)"{? = call master..xp_CvServer_LogAttach}", SQL_NTS);
            if (!master.SQLSuccess(rc, h)) {
                error = Format("Vantrel Server Components are not accessible on server '%s'.\n\n%s\n", server,
                               master.GetSTMTError());
                SQLFreeStmt(h, SQL_CLOSE);
                SQLFreeStmt(h, SQL_RESET_PARAMS);
                return 0;
            }
            while (SQLMoreResults(h) == SQL_SUCCESS) {
            }
            SQLFreeStmt(h, SQL_CLOSE);
            SQLFreeStmt(h, SQL_RESET_PARAMS);
            if (returned != 0) {
                error = Format("Vantrel Server Components are not initialized on server '%s'.\n\n%s\n", server,
                               master.GetSTMTError());
                return 0;
            }
            return 1;
        },
        &error);
    if (!result) SetLastErrorText(error);
    return result;
}

int CAuditCollectionMgr::AddDB(const char* server, const char* database) {
    std::string error;
    int result = Guarded(
        "AddDB",
        [&] {
            if (!server || !*server || !database || !*database) {
                error = "Bad function pararmeters. Please contact Corvane Technical Support.\n";
                CvError("%s", error.c_str());
                return 0;
            }
            CSrvObj* object = FindServerDescInMap(server);
            if (!object) {
                error = Format("Database '%s' is hosted by server '%s', which is not registered with the collection "
                               "agent. Please call Corvane Technical Support.\n",
                               database, server);
                CvError("%s", error.c_str());
                return 0;
            }
            if (!object->IsOnline()) {
                error = Format("Cannot refresh, server %s is offline\n Server component will synchronize when it "
                               "comes online\n",
                               server);
                CvWarning("%s", error.c_str());
                return 0;
            }
            int ok = TestDBConfig(object, database);
            if (!ok) {
                error = GetLastErrorText();
                CvError("%s", error.c_str());
            }
            return ok;
        },
        &error);
    if (!result) SetLastErrorText(error);
    return result;
}

int CAuditCollectionMgr::TestDBConfig(CSrvObj* server, const char* database) {
    std::string error;
    int result = Guarded(
        "TestDBConfig",
        [&] {
            if (!server->IsOnline()) {
                error = Format("DB configuration test failed because the host server '%s' is offline\n",
                               server->GetServerName());
                return 0;
            }
            char directory[520] = {};
            {
                std::unique_ptr<CAuditJobConfiguration> job(server->AllocateConfigDB());
                if (!job) {
                    error = "System allocation error\n";
                    return 0;
                }
                DWORD databaseId = 0;
                if (!job->GetDBId(database, databaseId)) {
                    error = Format("The collection agent failed to find configuration for database '%s' on server "
                                   "'%s'. Please call Corvane Technical Support.\n",
                                   database, server->GetServerName());
                    return 0;
                }
                if (!job->GetBackupLogPoolPath(databaseId, directory, sizeof directory)) {
                    error = Format("The collection agent failed to query configuration for database '%s' on server "
                                   "'%s'. Please call Corvane Technical Support.\n",
                                   database, server->GetServerName());
                    return 0;
                }
            }
            int systemError = 0;
            if (!ListBackupDirectory(directory, systemError)) {
                error = Format("Cannot enumerate backup files in directory '%s' for database '%s'.\nThis is usually "
                               "due to the Windows account under which the collection agent runs not having "
                               "sufficient privileges to access the directory.Please verify that the collection "
                               "agent service (CvColAgent) on %s is running under an account that has read access "
                               "to the directory '%s'\n\n, System Error: %d\n",
                               directory, database, m_computerName.c_str(), directory, systemError);
                return 0;
            }
            return 1;
        },
        &error);
    if (!result) SetLastErrorText(error);
    return result;
}

int CAuditCollectionMgr::DeleteDB(const char* server, const char* database) {
    if (server && *server && database && *database) return 1;
    std::string error = "Bad function pararmeters. Please contact Corvane Technical Support.\n";
    CvError("%s", error.c_str());
    SetLastErrorText(error);
    return 0;
}

int CAuditCollectionMgr::RemoveServer(const char* server) {
    Guarded("RemoveServer", [&] {
        CSrvObj* object = RemoveServerDescFromMap(server ? server : "");
        if (object && !DestroyServer(object, "Could not shutdown server: %s\n"))
            SetLastErrorText(Format("Could not shutdown server: %s\n", server));
        return 1;
    });
    return 1;
}

int CAuditCollectionMgr::SpawnFor(CSrvObj* server) {
    MutexHolder launch(m_launchLock);
    // A run left collecting by a task that ended would make this one wait
    // ("Previous collection has not finished") until the agent restarts.
    ResolveEndedTasksLocked(server);
    MutexHolder hold(m_settingsLock);
    return SpawnTask(server, m_taskPath.c_str(), m_queueDirectory.c_str(), m_cacheSize, nullptr);
}

int CAuditCollectionMgr::ResolveEndedTasks(CSrvObj* server) {
    MutexHolder launch(m_launchLock);
    return ResolveEndedTasksLocked(server);
}

int CAuditCollectionMgr::ResolveEndedTasksLocked(CSrvObj* server) {
    if (!server || !server->IsOnline()) return 1;
    const std::string name = server->GetServerName();
    if (!TakeEndedTasks(name)) return 1;
    std::unique_ptr<CAuditJobConfiguration> job(server->AllocateConfigDB());
    if (job && job->ResolveInterruptedCollections(server->GetQueueDirectory()) >= 0) return 1;
    CvError("The runs of ended collection tasks on Audited Server %s could not be resolved; they are looked at "
            "again when the next task starts.\n",
            name.c_str());
    MarkTasksEnded(name);  // looked at again next time
    return 0;
}

int CAuditCollectionMgr::CollectNow(const char* server) {
    return Guarded("CollectNow", [&] {
        if (!server || !*server) {
            CvError("Bad Parameter\n");
            return 0;
        }
        CSrvObj* object = FindServerDescInMap(server);
        if (!object) {
            CvError("Could not find server\n");
            return 0;
        }
        if (!object->IsOnline()) {
            CvError("Cannot collect, server is offline\n");
            return 0;
        }
        std::string refusal;
        Corvane::Version version;
        DWORD status = 0;
        if (!object->GetVersion(version)) {
            refusal = Format("Failed to determine server version for server, '%s'.", server);
        } else if (version.GetMajor() != 2 || version.GetMinor() != 3) {
            refusal = Format("Version mismatch with server, '%s'. Please update the server from the Vantrel "
                             "Management Console.",
                             server);
        } else if (!object->GetStatus(status)) {
            refusal = Format("Failed to determine server status for server, '%s'.", server);
        } else if (status == 2) {
            refusal = Format("Server '%s' has not been successfully upgraded. Please update the server from the "
                             "Vantrel Management Console.",
                             server);
        } else if (status != 0) {
            refusal = Format("Server '%s' has a status other than online. Status = %d", server, (int)status);
        }
        if (!refusal.empty()) {
            CvError("%s", refusal.c_str());
            SendMail(refusal.c_str());
            return 0;
        }
        if (!SpawnFor(object)) {
            CvError("SpawnTask() failed\n");
            return 0;
        }
        return 1;
    });
}

int CAuditCollectionMgr::ClearCollectionHistory(const char* server, const char* database) {
    return Guarded("ClearCollectionHistory", [&] {
        CSrvObj* object = FindServerDescInMap(server ? server : "");
        if (!object) {
            CvError("Could not find server, %s\n", server ? server : "");
            return 0;
        }
        if (!object->IsOnline()) {
            CvInfo("Server %s is offline. Collection history cannot be truncated\n", server);
            return 1;
        }
        std::unique_ptr<CAuditJobConfiguration> job(object->AllocateConfigDB());
        if (!job) {
            CvSysError(ENOMEM, "Allocation failure\n");
            return 0;
        }
        if (database && *database) {
            if (!job->ClearCollectionHistory(database)) {
                CvError("ClearCollectionHistory() failed on %s, %s\n", server, database);
                return 0;
            }
        } else if (!job->ClearCollectionHistory(nullptr)) {
            CvError("ClearCollectionHistory() failed on %s\n", server);
            return 0;
        }
        return 1;
    });
}

int CAuditCollectionMgr::TransferCompleteNotification(int success, const char* server, DWORD databaseId,
                                                      const char* pushFile, const char* endLogSequence) {
    return Guarded("TransferCompleteNotification", [&] {
        CSrvObj* object = FindServerDescInMap(server ? server : "");
        if (!object) return 0;
        std::unique_ptr<CAuditJobConfiguration> job(object->AllocateConfigDB());
        if (!job) return 0;
        return job->TransferCompletion(success, databaseId, pushFile, endLogSequence);
    });
}

// ------------------------------------------------------------- server map

CSrvObj* CAuditCollectionMgr::FindServerDescInMap(const char* name) {
    MutexHolder hold(m_mapLock);
    auto it = m_servers.find(name ? name : "");
    return it == m_servers.end() ? nullptr : it->second;
}

bool CAuditCollectionMgr::DestroyServer(CSrvObj* server, const char* failureFormat) {
    if (!server->Shutdown()) {
        CvError(failureFormat, server->GetServerName());
        return false;
    }
    delete server;
    return true;
}

int CAuditCollectionMgr::AddServerDescToMap(const char* name, CSrvObj* server) {
    MutexHolder hold(m_mapLock);
    auto it = m_servers.find(name);
    if (it != m_servers.end()) {
        CSrvObj* old = it->second;
        std::string key = it->first;
        m_servers.erase(it);
        DestroyServer(old, "CSrvObj::Shutdown() failed: %s\n");
        m_servers.emplace(key, server);
        return 1;
    }
    m_servers.emplace(name, server);
    return 1;
}

CSrvObj* CAuditCollectionMgr::RemoveServerDescFromMap(const char* name) {
    MutexHolder hold(m_mapLock);
    auto it = m_servers.find(name);
    if (it == m_servers.end()) return nullptr;
    CSrvObj* object = it->second;
    m_servers.erase(it);
    return object;
}

void CAuditCollectionMgr::CleanupServerDescMap() {
    MutexHolder hold(m_mapLock);
    while (!m_servers.empty()) {
        CSrvObj* object = m_servers.begin()->second;
        m_servers.erase(m_servers.begin());
        DestroyServer(object, "Could not shutdown server: %s\n");
    }
}

std::vector<std::string> CAuditCollectionMgr::ServerNames() {
    MutexHolder hold(m_mapLock);
    std::vector<std::string> names;
    for (const auto& entry : m_servers) names.push_back(entry.second->GetServerName());
    return names;
}

// ---------------------------------------------------------------- monitor

int CAuditCollectionMgr::StartPushFilePoolMon() {
    std::unique_lock<std::mutex> hold(m_monitorLock);
    if (m_monitor.joinable()) return 1;
    m_stopping = false;
    m_stopRequested = false;
    hold.unlock();
    return StartMonitorThread();
}

int CAuditCollectionMgr::StartMonitorThread() {
    std::unique_lock<std::mutex> hold(m_monitorLock);
    m_started = false;
    try {
        m_monitor = std::thread([this] { PushFilePoolMon(); });
    } catch (const std::system_error& e) {
        CvSysError(e.code().value(), "[CVAUDIT] _beginthreadex FAILED!!!\n");
        return 0;
    }
    ++m_monitorStarts;
    if (!m_monitorSignal.wait_for(hold, std::chrono::milliseconds(Timings().monitorStartWaitMs.load()),
                                  [this] { return m_started; })) {
        CvError("[CVAUDIT] WAIT on m_hPFPoolMonStartEvent TIMED OUT!!!\n");
        return 0;
    }
    return 1;
}

int CAuditCollectionMgr::ShutdownPushFilePoolMon(int wait) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_monitorLock);
        if (!m_monitor.joinable() && m_ended.empty()) return 1;
        m_stopping = true;
        m_stopRequested = true;
        m_monitorSignal.notify_all();
        if (!wait) return 1;
        // Once stopping is set no thread replaces itself, so the set of
        // threads to join is complete.
        if (m_monitor.joinable()) threads.push_back(std::move(m_monitor));
        for (auto& t : m_ended) threads.push_back(std::move(t));
        m_ended.clear();
    }
    // The monitor is joined however long its pass takes: the objects it
    // walks are destroyed only afterwards.
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    return 1;
}

bool CAuditCollectionMgr::WaitForMonitorStop(DWORD ms) {
    std::unique_lock<std::mutex> hold(m_monitorLock);
    return m_monitorSignal.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopRequested; });
}

int CAuditCollectionMgr::MonitorExitCallback() {
    {
        std::lock_guard<std::mutex> hold(m_monitorLock);
        if (m_stopping) return 1;
        // This thread ends; it is joined at shut-down.
        if (m_monitor.joinable()) m_ended.push_back(std::move(m_monitor));
    }
    if (!StartMonitorThread()) return 0;
    CvInfo("CvAudit spawned a new monitor thread\n");
    return 1;
}

void CAuditCollectionMgr::RunPass(uint64_t cycle) {
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard<std::mutex> hold(m_monitorLock);
        hook = m_passHook;
    }
    if (hook) hook(cycle);
    AgentTimings& t = Timings();
    IterateServers(&CAuditCollectionMgr::ResolveEndedTasks);
    IterateServers(&CAuditCollectionMgr::CheckOneServerForQueuedPushFile);
    if (cycle % std::max<uint64_t>(1, t.transferFailureEvery.load()) == 0)
        IterateServers(&CAuditCollectionMgr::CheckOneServerForTransferFailures);
    if (cycle % std::max<uint64_t>(1, t.scheduleEvery.load()) == 0)
        IterateServers(&CAuditCollectionMgr::CheckServerSchedule);
    if (cycle % std::max<uint64_t>(1, t.truncateEvery.load()) == 0)
        IterateServers(&CAuditCollectionMgr::TruncateConfigDB);
}

void CAuditCollectionMgr::PushFilePoolMon() {
    {
        std::lock_guard<std::mutex> hold(m_monitorLock);
        m_started = true;
        m_monitorSignal.notify_all();
    }
    Guarded("PushFilePoolMon", [&] {
        for (uint64_t cycle = 0;; ++cycle) {
            RunPass(cycle);
            if (WaitForMonitorStop(Timings().monitorCycleMs.load())) return 0;
        }
    });
    MonitorExitCallback();
}

int CAuditCollectionMgr::IterateServers(Duty duty) {
    MutexHolder hold(m_mapLock);
    for (auto& entry : m_servers) {
        if (!Guarded("IterateServers", [&] { return (this->*duty)(entry.second); }))
            CvError("[CVAUDIT] IterateServer(), callback() FAILED!!!\n");
    }
    return 1;
}

int CAuditCollectionMgr::CheckOneServerForQueuedPushFile(CSrvObj* server) {
    if (!server) return 0;
    if (!server->IsOnline()) return 1;
    if (!server->EnumeratePushFiles()) return 0;
    std::unique_ptr<CAuditJobConfiguration> job;
    for (;;) {
        DWORD databaseId = 0;
        char pushFile[261] = {}, endLsn[65] = {}, start[65] = {}, end[65] = {};
        int done = 0;
        if (!server->GetNextPushFile(databaseId, pushFile, endLsn, start, end, done)) {
            CvError("[CVAUDIT] pConfigDB->EnumerateQueuedPushFiles() FAILED!!!\n");
            return 0;
        }
        if (done) return 1;
        if (!job) {
            job.reset(server->AllocateConfigDB());
            if (!job) {
                CvError("Could not allocate pConfigDB\n");
                return 0;
            }
        }
        char repository[261] = {}, host[261] = {};
        WORD port = 0;
        job->GetRepositoryName(databaseId, repository, sizeof repository);
        job->GetRepositoryHost(databaseId, host, sizeof host, port);
        if (!job->StartTransfer(databaseId, pushFile, endLsn)) CvError("[CVAUDIT] StartTransfer(), FAILED\n");
        if (!m_transfer || !m_transfer->TransferFile(pushFile, host, port, server->GetServerName(), repository,
                                                     databaseId, endLsn, this)) {
            CvError("[CVAUDIT] TransferMgr->TransferFile() FAILED!!!\n");
            job->TransferCompletion(0, databaseId, pushFile, endLsn);
        }
    }
}

// Failed transfers are queued again after their growing wait however old
// their run, and rows left at "transferring" by a lost end report are made
// ready again, instead of dropping every failure older than a day.
int CAuditCollectionMgr::CheckOneServerForTransferFailures(CSrvObj* server) {
    if (!server) return 0;
    if (!server->IsOnline()) return 1;
    std::unique_ptr<CAuditJobConfiguration> job(server->AllocateConfigDB());
    if (!job) {
        CvError("Allocation failure\n");
        return 0;
    }
    if (!m_transfer) return 0;
    int retried = m_transfer->RetryFailedTransfers(*job, server->GetServerName());
    int requeued = m_transfer->RequeueStuckTransfers(*job, server->GetServerName());
    if (!retried || !requeued) {
        CvError("Failure resending failed transfers for server %s\n", server->GetServerName());
        return 0;
    }
    return 1;
}

int CAuditCollectionMgr::CheckServerSchedule(CSrvObj* server) {
    if (!server) return 0;
    if (!server->IsOnline()) return 1;
    int64_t trigger = server->GetTrigger();
    if (trigger == 0) return 1;
    SYSTEMTIME now{};
    TicksToSYSTEMTIME(AgentLocalTicks(), now);
    if (!CheckTrigger(now, trigger)) return 1;
    if (!SpawnFor(server)) {
        CvError("SpawnTask failed()\n");
        return 0;
    }
    SYSTEMTIME start{};
    DWORD frequency = 0;
    server->GetSchedule(start, frequency);
    server->SetTrigger(GetNextTriggerTime(start, frequency));
    return 1;
}

int CAuditCollectionMgr::TruncateConfigDB(CSrvObj* server) {
    if (!server) return 0;
    if (!server->IsOnline()) return 1;
    std::unique_ptr<CAuditJobConfiguration> job(server->AllocateConfigDB());
    if (!job) return 0;
    return job->TruncateConfigDB();
}

}  // namespace CvAudit
