// The repository object as an import's target: its id generators, its
// database, its server's login and its session-range record.
#pragma once

#include "ImportRepository.h"

class CRepository;

class RepositoryImportTarget final : public IImportRepository {
public:
    // Holds a counted reference on the repository while it lives.
    explicit RepositoryImportTarget(CRepository* repository);
    ~RepositoryImportTarget() override;
    RepositoryImportTarget(const RepositoryImportTarget&) = delete;
    RepositoryImportTarget& operator=(const RepositoryImportTarget&) = delete;

    // References of imports on the target are references on the repository.
    uint32_t AddRef() override;
    uint32_t Release() override;
    int GetNextTid(uint64_t& tid) override;
    int GetNextUserId(uint32_t& id) override;
    int GetNextLoginId(uint32_t& id) override;
    int GetNextDomainId(uint32_t& id) override;
    int GetNextHostId(uint32_t& id) override;
    int GetNextAppId(uint32_t& id) override;
    int GetNextOwnerId(uint32_t& id) override;
    int GetNextSessionId(uint64_t& id) override;
    const char* GetDatabase() override;
    int GetServerLogin(std::string& server, std::string& login, std::string& password) override;
    int CheckSessionRange(uint32_t key, const SYSTEMTIME& start, const SYSTEMTIME& end) override;

private:
    CRepository* m_repository;
};
