#include "Repository.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <thread>
#include <unistd.h>

#include "BufPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "Path.h"
#include "RepositoryAgentTimings.h"
#include "SrvObj.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

namespace {

BufPool& RepositoryPool() {
    static BufPool* pool =
        new BufPool(static_cast<int>(std::max(sizeof(CRepository), sizeof(CGhostRepository))), 0);
    return *pool;
}

bool NotAfter(const SYSTEMTIME& a, const SYSTEMTIME& b) { return CompareTime(&a, &b) <= 0; }
bool Within(const SYSTEMTIME& t, const SYSTEMTIME& from, const SYSTEMTIME& to) {
    return NotAfter(from, t) && NotAfter(t, to);
}

}  // namespace

// ---- SessionRangeKey

bool SessionRangeKey::overlap(const SessionRangeKey& other) const {
    if (key != other.key) return false;
    return Within(other.start, start, end) || Within(other.end, start, end) ||
           (NotAfter(other.start, start) && NotAfter(end, other.end));
}

void SessionRangeKey::merge(const SessionRangeKey& other) {
    if (!overlap(other)) return;
    if (CompareTime(&other.start, &start) < 0) start = other.start;
    if (CompareTime(&other.end, &end) > 0) end = other.end;
}

bool SessionRangeKeyCompare::operator()(const SessionRangeKey& a, const SessionRangeKey& b) const {
    if (a.key != b.key) return a.key < b.key;
    return CompareTime(&a.start, &b.start) < 0;
}

// ---- CRepository

void* CRepository::operator new(size_t size) {
    if (size > static_cast<size_t>(RepositoryPool().GetBufSiz())) throw std::bad_alloc();
    void* block = RepositoryPool().getBuf();
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void CRepository::operator delete(void* block) {
    if (block != nullptr) RepositoryPool().freeBuf(block);
}

CRepository::CRepository(const char* name, DWORD retainValue, DWORD repositoryId, const char* archiveDir,
                         CSrvObj* server, int skipOnlineCheck)
    : m_server(server), m_repositoryId(repositoryId), m_retainValue(retainValue), m_skipOnlineCheck(skipOnlineCheck) {
    if (m_server != nullptr) m_server->AddRef();
    StrCopy(m_name, sizeof m_name, name ? name : "");
    StrCopy(m_archiveDir, sizeof m_archiveDir, archiveDir ? archiveDir : "");
    if (!GetDBFromRepName(m_name, m_database, sizeof m_database)) m_database[0] = 0;
}

CRepository::~CRepository() {
    {
        std::lock_guard<std::mutex> hold(m_sessionLock);
        m_sessionRanges.clear();
    }
    if (m_server != nullptr) m_server->Release();
    m_server = nullptr;
}

LONG CRepository::AddRef() {
    MutexHolder hold(m_refLock);
    return ++m_refCount;
}

LONG CRepository::Release() {
    LONG count;
    {
        MutexHolder hold(m_refLock);
        count = --m_refCount;
    }
    if (count == 0) delete this;
    return count;
}

const char* CRepository::GetServerName() const { return m_server ? m_server->GetServerName() : ""; }

CSrvObj* CRepository::GetServer() {
    if (m_server == nullptr) return nullptr;
    m_server->AddRef();
    return m_server;
}

int CRepository::Refill(RepositoryIdKind kind, Generator& g, CAuditRepositoryServerConfigDB* configDb) {
    const ULONGLONG block = RepositoryIdColumnOf(kind).highest > 0xFFFFFFFFULL ? kWideBlock : kNarrowBlock;
    std::unique_ptr<BorrowedConfigDB> borrowed;
    if (configDb == nullptr) {
        borrowed = std::make_unique<BorrowedConfigDB>(m_server);
        configDb = borrowed->get();
        if (configDb == nullptr) return 0;
    }
    ULONGLONG first = 0;
    if (!configDb->ReserveRepositoryIds(m_name, kind, block, g.atLeast, first)) return 0;
    g.next = first;
    g.limit = first + block;
    g.atLeast = g.limit;
    return 1;
}

int CRepository::Next(RepositoryIdKind kind, ULONGLONG& id) {
    Generator& g = m_generators[static_cast<int>(kind)];
    const ULONGLONG highest = RepositoryIdColumnOf(kind).highest;
    // The lock is held across a reservation, so that the numbers of one kind
    // go out in order; other kinds go on meanwhile.
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.next == highest) {
        id = g.next;
        return 0;
    }
    if (g.next >= g.limit && !Refill(kind, g, nullptr)) return 0;
    id = g.next++;
    return 1;
}

int CRepository::GetNextTid(ULONGLONG& tid) { return Next(RepositoryIdKind::Activity, tid); }

int CRepository::GetCurrentTid(ULONGLONG& tid) {
    Generator& g = m_generators[static_cast<int>(RepositoryIdKind::Activity)];
    std::lock_guard<std::mutex> hold(g.lock);
    tid = g.next;
    return 1;
}

int CRepository::SeedTid(const ULONGLONG& tid) {
    Generator& g = m_generators[static_cast<int>(RepositoryIdKind::Activity)];
    std::lock_guard<std::mutex> hold(g.lock);
    if (tid <= g.next) return 1;
    if (tid < g.limit) {
        g.next = tid;
        return 1;
    }
    // Beyond this object's block: the next block starts there at the
    // lowest, and the counter shows it meanwhile.
    g.next = g.limit = tid;
    if (g.atLeast < tid) g.atLeast = tid;
    return 1;
}

int CRepository::GetNextKeyId(ULONGLONG& id) { return Next(RepositoryIdKind::Key, id); }
int CRepository::GetNextSessionId(ULONGLONG& id) { return Next(RepositoryIdKind::Session, id); }

namespace {
int Narrow(int ok, ULONGLONG wide, DWORD& id) {
    id = static_cast<DWORD>(wide);
    return ok;
}
}  // namespace

int CRepository::GetNextUserId(DWORD& id) {
    ULONGLONG v = 0;
    int ok = Next(RepositoryIdKind::OsUser, v);
    return Narrow(ok, v, id);
}
int CRepository::GetNextLoginId(DWORD& id) {
    ULONGLONG v = 0;
    int ok = Next(RepositoryIdKind::Login, v);
    return Narrow(ok, v, id);
}
int CRepository::GetNextDomainId(DWORD& id) {
    ULONGLONG v = 0;
    int ok = Next(RepositoryIdKind::Domain, v);
    return Narrow(ok, v, id);
}
int CRepository::GetNextHostId(DWORD& id) {
    ULONGLONG v = 0;
    int ok = Next(RepositoryIdKind::Host, v);
    return Narrow(ok, v, id);
}
int CRepository::GetNextAppId(DWORD& id) {
    ULONGLONG v = 0;
    int ok = Next(RepositoryIdKind::Application, v);
    return Narrow(ok, v, id);
}
int CRepository::GetNextOwnerId(DWORD& id) {
    ULONGLONG v = 0;
    int ok = Next(RepositoryIdKind::Owner, v);
    return Narrow(ok, v, id);
}

int CRepository::Seed(CAuditRepositoryServerConfigDB* configDb) {
    for (int i = 0; i < kRepositoryIdKinds; ++i) {
        Generator& g = m_generators[i];
        std::lock_guard<std::mutex> hold(g.lock);
        // A fresh block is always above every number handed out before, so
        // seeding again after an outage never lowers a counter.
        if (!Refill(static_cast<RepositoryIdKind>(i), g, configDb)) return 0;
    }
    return 1;
}

int CRepository::IsOnline() {
    if (m_server == nullptr || !m_server->IsOnline()) {
        m_synced = 0;
        return 0;
    }
    BorrowedConfigDB configDb(m_server);
    if (configDb.get() == nullptr) {
        m_synced = 0;
        return 0;
    }
    if (!m_skipOnlineCheck && !configDb.get()->IsRepositoryOnline(m_name)) {
        m_synced = 0;
        return 0;
    }
    if (!m_synced) {
        if (!Seed(configDb.get())) {
            logger.Log(LogError, CvFormat("Failed to sync repository tid for repository '%s'\n\n", m_name).c_str(),
                       __FILE__, __LINE__);
            return 0;
        }
        m_synced = 1;
    }
    return 1;
}

int CRepository::GetVersion(Corvane::Version& version) {
    BorrowedConfigDB configDb(m_server);
    if (configDb.get() == nullptr) return 0;
    return configDb.get()->GetRepositoryVersion(m_repositoryId, version);
}

int CRepository::GetStatus(DWORD& status) {
    BorrowedConfigDB configDb(m_server);
    if (configDb.get() == nullptr) return 0;
    return configDb.get()->GetRepositoryStatus(m_repositoryId, status);
}

CEnumerator* CRepository::QueryArchive(const SYSTEMTIME& from, const SYSTEMTIME& to) {
    BorrowedConfigDB configDb(m_server);
    if (configDb.get() == nullptr) return nullptr;
    CDBTableEnumerator* cursor = configDb.get()->GetEnumerator();
    if (cursor == nullptr) return nullptr;
    if (!configDb.get()->QueryArchive(cursor, m_repositoryId, from, to)) {
        cursor->Release();
        return nullptr;
    }
    return cursor;
}

int CRepository::Fetch(CEnumerator* cursor, char* pushFileName, DWORD size, SYSTEMTIME& dataStart,
                       SYSTEMTIME& dataEnd) {
    BorrowedConfigDB configDb(m_server);
    if (configDb.get() == nullptr) return 0;
    return configDb.get()->GetNextArchivedFile(cursor, pushFileName, size, dataStart, dataEnd);
}

int CRepository::RemoveFile(char* /*file*/) { return 0; }

DWORD CRepository::IsImporting() {
    std::lock_guard<std::mutex> hold(m_importLock);
    return m_importCount;
}

DWORD CRepository::ImportLock() {
    std::lock_guard<std::mutex> hold(m_importLock);
    return ++m_importCount;
}

DWORD CRepository::ImportUnLock() {
    std::lock_guard<std::mutex> hold(m_importLock);
    if (m_importCount > 0) --m_importCount;
    return m_importCount;
}

int CRepository::CheckSessionRange(DWORD key, const SYSTEMTIME& start, const SYSTEMTIME& end) {
    std::lock_guard<std::mutex> hold(m_sessionLock);
    if (m_sessionRanges.empty()) return 0;
    SessionRangeKey probe{key, start, start};
    auto after = m_sessionRanges.upper_bound(probe);
    if (after == m_sessionRanges.begin()) return 0;
    const SessionRangeKey& found = std::prev(after)->first;
    return found.key == key && NotAfter(found.start, start) && NotAfter(end, found.end) ? 1 : 0;
}

int CRepository::CheckSessionRange(DWORD key, const SYSTEMTIME& instant) { return CheckSessionRange(key, instant, instant); }

int CRepository::CheckSessionRange(DWORD key, const TIMESTAMP_STRUCT& start, const TIMESTAMP_STRUCT& end) {
    SYSTEMTIME from{}, to{};
    SqlToSysTime(&from, &start);
    SqlToSysTime(&to, &end);
    return CheckSessionRange(key, from, to);
}

int CRepository::CheckSessionRange(DWORD key, const TIMESTAMP_STRUCT& instant) {
    return CheckSessionRange(key, instant, instant);
}

int CRepository::IncludeSessionRange(DWORD key, const SYSTEMTIME& start, const SYSTEMTIME& end) {
    std::lock_guard<std::mutex> hold(m_sessionLock);
    SessionRangeKey added{key, start, end};
    // 1. Ranges of the key that the new one covers go.
    for (auto it = m_sessionRanges.lower_bound(SessionRangeKey{key, {}, {}}); it != m_sessionRanges.end() &&
                                                                             it->first.key == key;) {
        if (NotAfter(start, it->first.start) && NotAfter(it->first.end, end)) it = m_sessionRanges.erase(it);
        else ++it;
    }
    // 2. An entry of the same start that is still there ends later and
    // stands for the new range.
    auto at = m_sessionRanges.emplace(added, true).first;
    // 3. and 4. Merge with the neighbours that overlap.
    if (at != m_sessionRanges.begin()) {
        auto before = std::prev(at);
        if (before->first.key == key && before->first.overlap(at->first)) {
            SessionRangeKey merged = before->first;
            merged.merge(at->first);
            m_sessionRanges.erase(before);
            m_sessionRanges.erase(at);
            at = m_sessionRanges.emplace(merged, true).first;
        }
    }
    auto after = std::next(at);
    if (after != m_sessionRanges.end() && after->first.key == key && at->first.overlap(after->first)) {
        SessionRangeKey merged = at->first;
        merged.merge(after->first);
        m_sessionRanges.erase(after);
        m_sessionRanges.erase(at);
        m_sessionRanges.emplace(merged, true);
    }
    return 1;
}

size_t CRepository::SessionRangeCount() {
    std::lock_guard<std::mutex> hold(m_sessionLock);
    return m_sessionRanges.size();
}

// ---- ensureArchiveDirAccessible

bool ensureArchiveDirAccessible(const char* repositoryName, const char* archiveDir, CrString& message) {
    const char* repository = repositoryName ? repositoryName : "";
    const char* directory = archiveDir ? archiveDir : "";
    enum Step { Testing, Making, Writing, Deleting } step = Testing;
    try {
        Path dir(directory);
        if (!dir.IsDir()) {
            step = Making;
            dir.EnsureDirExists();
        }
        step = Writing;
        std::string name =
            CvFormat("CvRepAgt-TestAccess-%lu-%lu-%lu.tmp", static_cast<unsigned long>(::getpid()),
                     static_cast<unsigned long>(GetCurrentThreadId()), static_cast<unsigned long>(std::time(nullptr)));
        Path probe(dir, StrDecode(name, 0));
        std::string local = LocalDiskPath(probe);
        int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            Win32::HandleError("CreateFileW", Win32ErrorFromErrno(errno),
                               CvFormat("create file '%s'", local.c_str()).c_str());
        ::close(fd);
        step = Deleting;
        for (int attempt = 1;; ++attempt) {
            if (::unlink(local.c_str()) == 0) break;
            if (attempt == 3) {
                probe.RemoveFile();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(RepAgentTimings().probeDeleteRetryMs.load()));
        }
        return true;
    } catch (const CvException& e) {
        static const char* const texts[] = {
            "Unable to access archive directory '%s' for repository '%s', or the directory does not exist.\n%s",
            "Error creating archive directory '%s' for repository '%s'.\n%s",
            "Unable to write to archive directory '%s' for repository '%s'.  Check CvRepAgent's permissions to that "
            "directory.\n%s",
            "Unable to delete test file from archive directory '%s' for repository '%s'.  Check CvRepAgent's "
            "permissions to that directory.\n%s",
        };
        message = CvFormat(texts[step], directory, repository, e.GetMessage()).c_str();
        return false;
    }
}
