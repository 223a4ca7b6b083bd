// The repository manager: start and stop, the server and repository maps,
// the archive listing and the CvFTP listener. The transfer callbacks and
// the import queueing are in PushFileReception.cpp, the import tasks in
// ImportWorker.cpp.
#include "RepositoryMgr.h"

#include "RepositoryMaintenanceHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "CvException.h"
#include "CvFormat.h"
#include "ImportHistoryStatus.h"
#include "Path.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryAgentMail.h"
#include "RepositoryMaintenanceHost.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

CAuditRepositoryMgr* g_TheRepositoryMgr = nullptr;

namespace {

// Runs one manager operation under the three catches every entry point
// has; an exception gives 0.
template <class F>
int Guarded(const char* operation, F&& body) {
    try {
        return body();
    } catch (const CvWin32Exception& e) {
        CvError("Unhandled Win32 Exception in CAuditRepositoryMgr::%s()\n\n%s\n", operation, e.GetMessage());
    } catch (const CvException& e) {
        CvError("%s", e.GetMessage());
    } catch (...) {
        CvError("Unhandled Exception in CAuditRepositoryMgr::%s()\n", operation);
    }
    return 0;
}

}  // namespace

std::vector<DWORD> ResolveTransferSenders(const std::string& value) {
    std::vector<DWORD> addresses;
    std::string name;
    auto take = [&]() {
        if (name.empty()) return;
        DWORD address = 0;
        if (IsIpString(name.c_str(), address)) {
            addresses.push_back(address);
        } else {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
                CvWarning("The transfer sender '%s' of the TransferSenders setting does not resolve to an address; "
                          "it cannot send files until it does.\n",
                          EscapeControlCharacters(name.c_str()).c_str());
            } else {
                for (addrinfo* a = found; a; a = a->ai_next)
                    addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
                freeaddrinfo(found);
            }
        }
        name.clear();
    };
    for (char c : value) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') take();
        else name += c;
    }
    take();
    return addresses;
}

CAuditRepositoryMgr::CAuditRepositoryMgr() {
    // Until the settings say otherwise only this machine may send.
    m_transferSenders.push_back(htonl(INADDR_LOOPBACK));
}

CAuditRepositoryMgr::~CAuditRepositoryMgr() {
    m_diagLog.CloseLogFile();
}

void CAuditRepositoryMgr::OpenDiagnosticLog(CAuditRepositoryAgentConfig* settings) {
    char directory[260] = {};
    if (!settings->GetInsallPath(directory, sizeof directory)) StrCopy(directory, sizeof directory, ".\\");
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const size_t n = std::strlen(directory);
    const bool separated = n > 0 && (directory[n - 1] == '\\' || directory[n - 1] == '/');
    std::string path = CvFormat(separated ? "%sCvRepAgent_diagnositic_%04d_%02d_%02d_%02d_%02d_%02d_%03d.log"
                                          : "%s\\CvRepAgent_diagnositic_%04d_%02d_%02d_%02d_%02d_%02d_%03d.log",
                                directory, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                                now.wMilliseconds);
    m_diagLog.OpenLogFile(LocalDiskPath(TStringToWideString(path)).c_str(), 0);
}

int CAuditRepositoryMgr::Initialize(CAuditRepositoryAgentConfig* settings) {
    return Guarded("Initialize", [&]() -> int {
        if (settings == nullptr) {
            CvError("[CVREPAGT] Bad Parameter, FAILED!!!\n");
            return 0;
        }
        m_diagnostics = settings->CollectDiagnostics();
        if (m_diagnostics) OpenDiagnosticLog(settings);
        // Made before the servers come online: their BringOnline hands the
        // clean-up of stopped imports to it.
        m_maintenanceHost = std::make_unique<RepositoryMaintenanceHost>(*this);
        m_maintenance = std::make_unique<CRepositoryMaintenance>(*m_maintenanceHost);
        std::string senders;
        int present = settings->GetTransferSenders(senders);
        if (present) {
            SetTransferSenders(ResolveTransferSenders(senders));
        } else {
            CvWarning("Push files are accepted from this machine only: the TransferSenders setting of the "
                      "repository agent is not set. List the collection agents that send to this agent (names or "
                      "addresses, separated by commas) in TransferSenders to accept their files.\n");
        }
        if (!refreshServers(settings)) {
            CvError("During initialization, while reading repository servers from the registry:  RefreshServers() "
                    "failed.");
            return 0;
        }
        m_importPool = std::make_unique<CThreadPool>(kImportQueueLength, kImportThreads);
        if (!m_importPool->isObjectReady()) {
            CvError("CThreadPool() creation failed\n");
            m_importPool.reset();
            CleanupRepositoryMap();
            CleanupServerMap();
            return 0;
        }
        WORD port = 0;
        if (!settings->GetListenPort(port) || !setTransferPort(port)) {
            CvError("[CVREPAGT] CreateCvFTPServer, FAILED!!!\n");
            m_importPool.reset();
            CleanupRepositoryMap();
            CleanupServerMap();
            return 0;
        }
        if (!m_maintenance->Start()) {
            ShutdownCvFTPServer(1);
            m_importPool.reset();
            CleanupRepositoryMap();
            CleanupServerMap();
            return 0;
        }
        return 1;
    });
}

int CAuditRepositoryMgr::Initialize() {
    CvDebug("[CVREPAGT] CAuditRepositoryMgr::Initialize() called\n");
    CvDebug("[CVREPAGT] CAuditRepositoryMgr::Initialize() exiting successfully\n");
    return 1;
}

int CAuditRepositoryMgr::Shutdown() {
    return Guarded("Shutdown", [&]() -> int {
        {
            MutexHolder hold(m_managerLock);
            if (!ShutdownCvFTPServer(1)) return 0;
        }
        // Recovery queues imports and restores import through the manager:
        // both end before the pool and the maps go.
        if (m_maintenance && !m_maintenance->Stop()) return 0;
        // The running import ends before the pool and the manager go.
        if (m_importPool) m_importPool->ShutdownOnEmptyQueue(1);
        m_importPool.reset();
        CleanupRepositoryMap();
        CleanupServerMap();
        return 1;
    });
}

int CAuditRepositoryMgr::refreshServers(CAuditRepositoryAgentConfig* settings) {
    for (DWORD index = 0;; ++index) {
        char name[260] = {}, platform[260] = {}, configDb[260] = {}, login[260] = {}, password[260] = {};
        int done = 0;
        int ok = settings->EnumerateServers(index, name, sizeof name, platform, sizeof platform, configDb,
                                            sizeof configDb, login, sizeof login, password, sizeof password, done);
        if (!ok) {
            WipeSecret(password, sizeof password);
            return 0;
        }
        if (done) return 1;
        AddRepositoryServer(name, login, password, platform, configDb);
        WipeSecret(password, sizeof password);
    }
}

int CAuditRepositoryMgr::AddRepositoryServer(const char* name, const char* login, const char* password,
                                             const char* platform, const char* configDb) {
    return Guarded("AddRepositoryServer", [&]() -> int {
        AutoRef<CSrvObj> server = AutoRef<CSrvObj>::Adopt(new CSrvObj(name, login, password, configDb, platform));
        if (!server) {
            CvSysError(ERROR_NOT_ENOUGH_MEMORY, "[CVREPAGT] allocation,FAILED\n");
            return 0;
        }
        if (!server->Initialize(this)) {
            CvError("CSrvObj::Initialize() failed: %s\n", name);
            return 0;
        }
        if (!AddDescToServerMap(name, server)) {
            CvError("[CVREPAGT] AddDescToServerMap(), FAILED\n");
            if (!server->Shutdown()) CvError("CSrvObj::Shutdown() failed: %s\n", name);
            return 0;
        }
        return 1;
    });
}

int CAuditRepositoryMgr::RemoveRepositoryServer(const char* name) {
    return Guarded("RemoveRepositoryServer", [&]() -> int {
        AutoRef<CSrvObj> server = RemoveDescFromServerMap(name);
        if (!server) return 1;
        return server->Shutdown() ? 1 : 0;
    });
}

AutoRef<CSrvObj> CAuditRepositoryMgr::FindServer(const char* name) {
    if (name == nullptr) return {};
    MutexHolder hold(m_serverMapLock);
    auto it = m_servers.find(name);
    return it == m_servers.end() ? AutoRef<CSrvObj>() : it->second;
}

int CAuditRepositoryMgr::AddDescToServerMap(const char* name, AutoRef<CSrvObj> server) {
    if (name == nullptr || !server) return 0;
    AutoRef<CSrvObj> replaced;
    {
        MutexHolder hold(m_serverMapLock);
        auto it = m_servers.find(name);
        if (it != m_servers.end()) {
            replaced = it->second;
            it->second = server;
        } else {
            m_servers.emplace(name, server);
        }
    }
    if (replaced && !replaced->Shutdown()) CvError("CSrvObj::Shutdown() failed: %s\n", replaced->GetServerName());
    return 1;
}

AutoRef<CSrvObj> CAuditRepositoryMgr::RemoveDescFromServerMap(const char* name) {
    MutexHolder hold(m_serverMapLock);
    auto it = m_servers.find(name ? name : "");
    if (it == m_servers.end()) return {};
    AutoRef<CSrvObj> server = it->second;
    m_servers.erase(it);
    return server;
}

void CAuditRepositoryMgr::CleanupServerMap() {
    std::map<std::string, AutoRef<CSrvObj>, CaseInsensitiveLess> servers;
    {
        MutexHolder hold(m_serverMapLock);
        servers.swap(m_servers);
    }
    for (auto& [name, server] : servers)
        if (!server->Shutdown()) CvError("CSrvObj::Shutdown() failed: %s\n", name.c_str());
}

int CAuditRepositoryMgr::AddDescToRepositoryMap(const char* name, AutoRef<CRepository> repository) {
    if (name == nullptr || !repository) return 0;
    AutoRef<CRepository> replaced;
    MutexHolder hold(m_repositoryMapLock);
    auto it = m_repositories.find(name);
    if (it != m_repositories.end()) {
        replaced = it->second;
        it->second = repository;
    } else {
        m_repositories.emplace(name, repository);
    }
    return 1;
}

AutoRef<CRepository> CAuditRepositoryMgr::RemoveDescFromRepositoryMap(const char* name) {
    MutexHolder hold(m_repositoryMapLock);
    auto it = m_repositories.find(name ? name : "");
    if (it == m_repositories.end()) return {};
    AutoRef<CRepository> repository = it->second;
    m_repositories.erase(it);
    return repository;
}

void CAuditRepositoryMgr::CleanupRepositoryMap() {
    MutexHolder hold(m_repositoryMapLock);
    m_repositories.clear();
}

int CAuditRepositoryMgr::BringOnline(CSrvObj* server) {
    CAuditRepositoryServerConfigDB* configDb = server->AllocateConfigDB();
    if (configDb == nullptr) {
        CvError("Connection to repository configuration database failed\n");
        return 0;
    }
    server->ReleaseConfigDB(configDb);
    if (!EnumerateRepositoriesOnServer(server)) {
        CvError("[CVREPAGT] EnumerateRepositoriesOnServer(), FAILED!!!\n");
        return 0;
    }
    if (!CleanupServerStoppedImports(server)) CvError("CleanupServerStoppedImports() failed\n");
    return 1;
}

int CAuditRepositoryMgr::EnumerateRepositoriesOnServer(CSrvObj* server) {
    CAuditRepositoryServerConfigDB* configDb = server->AllocateConfigDB();
    if (configDb == nullptr) {
        CvError("Failed to allocate a config db connection\n");
        return 0;
    }
    int result = 1;
    CDBTableEnumerator* cursor = configDb->GetEnumerator();
    if (cursor == nullptr) {
        CvError("Could not allocate an enumerator\n");
        result = 0;
    }
    while (cursor != nullptr) {
        char name[260] = {}, archiveDir[260] = {}, version[17] = {};
        DWORD repositoryId = 0, status = 0, retainValue = 0;
        if (!configDb->EnumerateRepositories(cursor, name, sizeof name, repositoryId, status, retainValue, archiveDir,
                                             sizeof archiveDir, version, sizeof version)) {
            CvError("[CVREPAGT] EnumerateRepositories(),FAILED\n");
            result = 0;
            break;
        }
        if (cursor->GetPosition() == -1) break;
        if (status != 1) continue;
        if (!AddRepository(server, name, retainValue, repositoryId, archiveDir)) {
            CvError("AddRepository() failed\n");
            result = 0;
            break;
        }
    }
    if (cursor) cursor->Release();
    server->ReleaseConfigDB(configDb);
    return result;
}

int CAuditRepositoryMgr::CleanupServerStoppedImports(CSrvObj* server) {
    if (m_maintenance) return m_maintenance->CleanupServerStoppedImports(server);
    CAuditRepositoryServerConfigDB* configDb = server->AllocateConfigDB();
    if (configDb == nullptr) return 0;
    CDBTableEnumerator* cursor = configDb->GetEnumerator();
    if (cursor == nullptr) {
        server->ReleaseConfigDB(configDb);
        return 0;
    }
    int result = 1;
    for (;;) {
        DWORD repositoryId = 0;
        ULONGLONG rowKey = 0;
        char path[260] = {};
        if (!configDb->EnumerateHistory(cursor, repositoryId, rowKey, IMPORT_IMPORTING, path, sizeof path)) {
            CvError("Could not enumerate in progress imports\n");
            result = 0;
            break;
        }
        if (cursor->GetPosition() == -1) break;
        CvInfo("Clearing in progress import, file = %s\n", path);
        if (!configDb->SetHistoryStatus(rowKey, IMPORT_FAILED)) CvError("SetHistoryStatus() failed\n");
    }
    cursor->Release();
    server->ReleaseConfigDB(configDb);
    return result;
}

int CAuditRepositoryMgr::IterateServers(int (*callback)(CSrvObj* server, CAuditRepositoryMgr* manager)) {
    std::map<std::string, AutoRef<CSrvObj>, CaseInsensitiveLess> copy;
    {
        MutexHolder hold(m_serverMapLock);
        copy = m_servers;
    }
    for (auto& [name, server] : copy)
        if (!callback(server.get(), this)) CvError("IterateServer(), callback() failed on server '%s'", name.c_str());
    return 1;
}

int CAuditRepositoryMgr::AddRepository(CSrvObj* server, const char* name, DWORD retainValue, DWORD repositoryId,
                                       const char* archiveDir) {
    return Guarded("AddRepository", [&]() -> int {
        AutoRef<CRepository> repository = AutoRef<CRepository>::Adopt(
            new CRepository(name, retainValue, repositoryId, archiveDir, server, 0));
        if (!repository) {
            CvSysError(ERROR_NOT_ENOUGH_MEMORY, "[CVREPAGT] allocation, FAILED\n");
            return 0;
        }
        if (!AddDescToRepositoryMap(name, repository)) {
            CvError("[CVREPAGT] AddDescToRepositoryMap(), FAILED\n");
            return 0;
        }
        return 1;
    });
}

int CAuditRepositoryMgr::RemoveRepository(const char* name) {
    return Guarded("RemoveRepository", [&]() -> int {
        AutoRef<CRepository> repository = FindRepositoryDesc(name);
        if (!repository) return 1;
        if (repository->IsImporting()) {
            SetLastMessage(CvFormat("Cannot remove repository '%s', import in progress. Please try again at a later "
                                    "time.",
                                    name));
            return 0;
        }
        if (repository->IsTruncating()) {
            SetLastMessage(CvFormat("Cannot remove repository '%s', truncation in progress. Please try again at a "
                                    "later time.",
                                    name));
            return 0;
        }
        RemoveDescFromRepositoryMap(name);
        return 1;
    });
}

AutoRef<CRepository> CAuditRepositoryMgr::FindRepositoryDesc(const char* name) {
    if (name == nullptr) return {};
    MutexHolder hold(m_repositoryMapLock);
    auto it = m_repositories.find(name);
    return it == m_repositories.end() ? AutoRef<CRepository>() : it->second;
}

int CAuditRepositoryMgr::ListArchiveFiles(const char* name, const SYSTEMTIME& from, const SYSTEMTIME& to,
                                          std::vector<std::string>& present, std::vector<std::string>& missing) {
    return Guarded("ListArchiveFiles", [&]() -> int {
        present.clear();
        missing.clear();
        AutoRef<CRepository> repository = FindRepositoryDesc(name);
        if (!repository) {
            CvError("Cannot find repository\n");
            return 0;
        }
        CEnumerator* cursor = repository->QueryArchive(from, to);
        if (cursor == nullptr) {
            CvError("Enumerator allocation failed\n");
            return 0;
        }
        int result = 1;
        for (;;) {
            char path[260] = {};
            SYSTEMTIME start{}, end{};
            if (!repository->Fetch(cursor, path, sizeof path, start, end)) {
                CvError("Fetch() failed\n");
                present.clear();
                missing.clear();
                result = 0;
                break;
            }
            if (static_cast<CDBTableEnumerator*>(cursor)->GetPosition() == -1) break;
            int fd = open(LocalDiskPath(TStringToWideString(path)).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                present.push_back(path);
            } else {
                missing.push_back(path);
            }
        }
        cursor->Release();
        return result;
    });
}

void CAuditRepositoryMgr::SetTransferSenders(const std::vector<DWORD>& addresses) {
    MutexHolder hold(m_managerLock);
    m_transferSenders = addresses;
    // An empty list would open the listener to everyone: an allow-list that
    // names no one that resolves admits no one.
    if (m_transferSenders.empty()) m_transferSenders.push_back(htonl(INADDR_NONE));
    if (m_ftpServer) m_ftpServer->SetAllowedPeers(m_transferSenders);
}

int CAuditRepositoryMgr::setTransferPort(WORD port) {
    MutexHolder hold(m_managerLock);
    if (m_ftpServer) {
        DWORD ip = 0;
        unsigned short current = 0;
        if (!m_ftpServer->getAddress(&ip, &current)) return 0;
        if (current == port && port != 0) return 1;
        if (!ShutdownCvFTPServer(1)) return 0;
    }
    return CreateCvFTPServer(port);
}

int CAuditRepositoryMgr::CreateCvFTPServer(WORD port) {
    MutexHolder hold(m_managerLock);
    auto server = std::make_unique<CvFTPServer>(port, INADDR_ANY, "", this);
    server->SetAllowedPeers(m_transferSenders);
    if (!server->Initialize()) {
        CvError("[CVREPAGT] CvFTPServer->Initialize(),FAILED\n");
        return 0;
    }
    DWORD ip = 0;
    unsigned short bound = port;
    server->getAddress(&ip, &bound);
    m_ftpServer = std::move(server);
    CvInfo("CvFTP server listening on port %d\n", bound);
    return 1;
}

int CAuditRepositoryMgr::ShutdownCvFTPServer(int wait) {
    MutexHolder hold(m_managerLock);
    if (!m_ftpServer) return 1;
    if (!m_ftpServer->Shutdown(wait)) {
        CvError("[CVREPAGT] CvFTPServer->Shutdown(),FAILED\n");
        return 0;
    }
    m_ftpServer.reset();
    return 1;
}

WORD CAuditRepositoryMgr::ListeningPort() {
    MutexHolder hold(m_managerLock);
    if (!m_ftpServer) return 0;
    DWORD ip = 0;
    unsigned short port = 0;
    return m_ftpServer->getAddress(&ip, &port) ? port : 0;
}

void CAuditRepositoryMgr::SetLastMessage(const std::string& text) {
    MutexHolder hold(m_messageLock);
    m_lastMessage = text;
}

std::string CAuditRepositoryMgr::GetLastMessage() {
    MutexHolder hold(m_messageLock);
    return m_lastMessage;
}

int CAuditRepositoryMgr::diagWriteToDiagnositicLog(LogSeverity severity, const char* text) {
    if (!m_diagnostics) return 1;
    try {
        m_diagLog.Log(severity, text, nullptr, 0);
        return 1;
    } catch (...) {
        return 0;
    }
}
