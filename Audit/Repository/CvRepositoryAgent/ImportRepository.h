// What an import needs of the repository it writes into: the generators of
// the ids that the agent assigns, the repository database and the login of
// its server, and the record of session ranges already imported. The
// repository object implements it; an import holds a counted reference.
#pragma once

#include <cstdint>
#include <string>

#include "CvTypes.h"

class IImportRepository {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

    // Each returns nonzero with the next number and advances its counter.
    virtual int GetNextTid(uint64_t& tid) = 0;
    virtual int GetNextUserId(uint32_t& id) = 0;
    virtual int GetNextLoginId(uint32_t& id) = 0;
    virtual int GetNextDomainId(uint32_t& id) = 0;
    virtual int GetNextHostId(uint32_t& id) = 0;
    virtual int GetNextAppId(uint32_t& id) = 0;
    virtual int GetNextOwnerId(uint32_t& id) = 0;
    virtual int GetNextSessionId(uint64_t& id) = 0;

    // The repository database's name.
    virtual const char* GetDatabase() = 0;
    // The repository server's name, login and password; 0 when the
    // repository has no server object.
    virtual int GetServerLogin(std::string& server, std::string& login, std::string& password) = 0;
    // Nonzero when [start, end] lies within a session range already
    // imported for the server key.
    virtual int CheckSessionRange(uint32_t key, const SYSTEMTIME& start, const SYSTEMTIME& end) = 0;

protected:
    virtual ~IImportRepository() = default;
};

// A counted reference to an import repository.
class ImportRepositoryRef {
public:
    ImportRepositoryRef() = default;
    explicit ImportRepositoryRef(IImportRepository* repository) : m_repository(repository) {
        if (m_repository) m_repository->AddRef();
    }
    ~ImportRepositoryRef() { Reset(nullptr); }
    ImportRepositoryRef(const ImportRepositoryRef&) = delete;
    ImportRepositoryRef& operator=(const ImportRepositoryRef&) = delete;

    void Reset(IImportRepository* repository) {
        if (repository) repository->AddRef();
        if (m_repository) m_repository->Release();
        m_repository = repository;
    }
    IImportRepository* get() const { return m_repository; }
    IImportRepository* operator->() const { return m_repository; }
    explicit operator bool() const { return m_repository != nullptr; }

private:
    IImportRepository* m_repository = nullptr;
};
