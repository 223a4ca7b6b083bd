#include "RepositoryImportTarget.h"

#include "Repository.h"
#include "SrvObj.h"

RepositoryImportTarget::RepositoryImportTarget(CRepository* repository) : m_repository(repository) {
    if (m_repository) m_repository->AddRef();
}

RepositoryImportTarget::~RepositoryImportTarget() {
    if (m_repository) m_repository->Release();
}

uint32_t RepositoryImportTarget::AddRef() { return m_repository ? static_cast<uint32_t>(m_repository->AddRef()) : 0; }
uint32_t RepositoryImportTarget::Release() {
    return m_repository ? static_cast<uint32_t>(m_repository->Release()) : 0;
}

int RepositoryImportTarget::GetNextTid(uint64_t& tid) {
    ULONGLONG v = 0;
    int ok = m_repository && m_repository->GetNextTid(v);
    tid = v;
    return ok;
}

int RepositoryImportTarget::GetNextSessionId(uint64_t& id) {
    ULONGLONG v = 0;
    int ok = m_repository && m_repository->GetNextSessionId(v);
    id = v;
    return ok;
}

int RepositoryImportTarget::GetNextUserId(uint32_t& id) { return m_repository && m_repository->GetNextUserId(id); }
int RepositoryImportTarget::GetNextLoginId(uint32_t& id) { return m_repository && m_repository->GetNextLoginId(id); }
int RepositoryImportTarget::GetNextDomainId(uint32_t& id) { return m_repository && m_repository->GetNextDomainId(id); }
int RepositoryImportTarget::GetNextHostId(uint32_t& id) { return m_repository && m_repository->GetNextHostId(id); }
int RepositoryImportTarget::GetNextAppId(uint32_t& id) { return m_repository && m_repository->GetNextAppId(id); }
int RepositoryImportTarget::GetNextOwnerId(uint32_t& id) { return m_repository && m_repository->GetNextOwnerId(id); }

const char* RepositoryImportTarget::GetDatabase() { return m_repository ? m_repository->GetDatabase() : ""; }

int RepositoryImportTarget::GetServerLogin(std::string& server, std::string& login, std::string& password) {
    CSrvObj* s = m_repository ? m_repository->GetServer() : nullptr;
    if (!s) return 0;
    server = s->GetServerName();
    login = s->GetLogin();
    password = s->GetPassword();
    s->Release();
    return 1;
}

int RepositoryImportTarget::CheckSessionRange(uint32_t key, const SYSTEMTIME& start, const SYSTEMTIME& end) {
    return m_repository && m_repository->CheckSessionRange(key, start, end);
}
