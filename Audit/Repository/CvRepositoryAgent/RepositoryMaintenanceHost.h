// The repository manager as the host of the agent's maintenance: its server
// and repository maps, its import pool and its two forms of ImportPushFile.
#pragma once

#include "RepositoryMaintenance.h"

class CAuditRepositoryMgr;

class RepositoryMaintenanceHost final : public IRepositoryMaintenanceHost {
public:
    explicit RepositoryMaintenanceHost(CAuditRepositoryMgr& manager) : m_manager(manager) {}

    void IterateServers(const std::function<int(CSrvObj*)>& visit) override;
    CRepository* FindRepository(const char* name) override;
    void ForEachRepository(const std::function<void(CRepository*)>& visit) override;
    int ImportPushFile(const char* path) override;
    int ImportPushFileInto(const char* path, CSrvObj* server, CRepository* repository) override;
    int QueueTruncation(CRepository* repository, const SYSTEMTIME& before) override;
    // The repository's import count covers its imports from queueing to
    // completion: while it is not 0 the row may belong to one of them.
    bool IsImportActive(DWORD repositoryId, const char* path) override;

private:
    CAuditRepositoryMgr& m_manager;
};
