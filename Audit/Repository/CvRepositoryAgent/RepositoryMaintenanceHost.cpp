#include "RepositoryMaintenanceHost.h"

#include <new>

#include "Logger.h"
#include "RepositoryMgr.h"

void RepositoryMaintenanceHost::IterateServers(const std::function<int(CSrvObj*)>& visit) {
    std::vector<AutoRef<CSrvObj>> servers;
    {
        MutexHolder hold(m_manager.m_serverMapLock);
        for (const auto& [name, server] : m_manager.m_servers) servers.push_back(server);
    }
    for (const AutoRef<CSrvObj>& server : servers)
        if (!visit(server.get())) CvError("IterateServer(), callback() failed on server '%s'", server->GetServerName());
}

CRepository* RepositoryMaintenanceHost::FindRepository(const char* name) {
    AutoRef<CRepository> repository = m_manager.FindRepositoryDesc(name);
    if (!repository) return nullptr;
    repository->AddRef();
    return repository.get();
}

void RepositoryMaintenanceHost::ForEachRepository(const std::function<void(CRepository*)>& visit) {
    MutexHolder hold(m_manager.m_repositoryMapLock);
    for (const auto& [name, repository] : m_manager.m_repositories) visit(repository.get());
}

int RepositoryMaintenanceHost::ImportPushFile(const char* path) { return m_manager.ImportPushFile(path); }

int RepositoryMaintenanceHost::ImportPushFileInto(const char* path, CSrvObj* server, CRepository* repository) {
    AutoRef<CSrvObj> destinationServer(server);
    AutoRef<CRepository> destination(repository);
    return m_manager.ImportPushFile(path, destinationServer, destination);
}

int RepositoryMaintenanceHost::QueueTruncation(CRepository* repository, const SYSTEMTIME& before) {
    if (!m_manager.m_importPool) return 0;
    std::unique_ptr<RepMgrWorkItem> item(new (std::nothrow) RepMgrWorkItem);
    if (!item) {
        CvError("Allocation failure\n");
        return 0;
    }
    item->manager = &m_manager;
    item->repository = AutoRef<CRepository>(repository);
    item->truncationTime = before;
    if (!m_manager.m_importPool->QueueTask(&CAuditRepositoryMgr::TruncateWorker, item.get())) return 0;
    item.release();  // the task owns it now
    return 1;
}

bool RepositoryMaintenanceHost::IsImportActive(DWORD /*repositoryId*/, const char* path) {
    return m_manager.IsImportHeld(path);
}
