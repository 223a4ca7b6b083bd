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
    // The manager's holds cover each import from before its history row is
    // made until after its last write to the row.
    bool IsImportActive(DWORD repositoryId, const char* path) override;

private:
    CAuditRepositoryMgr& m_manager;
};
