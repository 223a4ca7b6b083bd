#include "SrvObj.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "BufPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryAgentMail.h"
#include "RepositoryAgentTimings.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

namespace {

BufPool& SrvObjPool() {
    static BufPool* pool = new BufPool(static_cast<int>(std::max(sizeof(CSrvObj), sizeof(CGhostSrvObj))), 0);
    return *pool;
}

// SQL Server's refusals of a login: such a server is never polled.
bool IsLoginError(int native) {
    switch (native) {
    case 18450:
    case 18452:
    case 18456:
    case 18457:
    case 18483:
    case 18485: return true;
    default: return false;
    }
}

void CopyField(char* out, DWORD size, const char* text) { StrCopy(out, size, text ? text : ""); }

void TimestampToSystemTime(const TIMESTAMP_STRUCT& ts, SYSTEMTIME& time) {
    time = SYSTEMTIME{};
    time.wYear = static_cast<WORD>(ts.year);
    time.wMonth = ts.month;
    time.wDay = ts.day;
    time.wHour = ts.hour;
    time.wMinute = ts.minute;
    time.wSecond = ts.second;
    time.wMilliseconds = static_cast<WORD>(ts.fraction / 1000000);
}

}  // namespace

void* CSrvObj::operator new(size_t size) {
    if (size > static_cast<size_t>(SrvObjPool().GetBufSiz())) throw std::bad_alloc();
    void* block = SrvObjPool().getBuf();
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void CSrvObj::operator delete(void* block) {
    if (block != nullptr) SrvObjPool().freeBuf(block);
}

CSrvObj::CSrvObj(const char* server, const char* login, const char* password, const char* configDb,
                 const char* platform) {
    CopyField(m_server, sizeof m_server, server);
    CopyField(m_login, sizeof m_login, login);
    CopyField(m_password, sizeof m_password, password);
    CopyField(m_configDb, sizeof m_configDb, configDb);
    CopyField(m_platform, sizeof m_platform, platform);
}

CSrvObj::~CSrvObj() {
    m_stop = true;
    {
        std::lock_guard<std::mutex> hold(m_stopLock);
        m_stopSignalled = true;
    }
    m_stopSignal.notify_all();
    JoinPollThread();
    if (m_historyCursor != nullptr) m_historyCursor->Release();
    m_historyCursor = nullptr;
    m_configDbObject.reset();
    WipeSecret(m_password, sizeof m_password);
}

void CSrvObj::JoinPollThread() {
    std::thread ended;
    {
        std::lock_guard<std::mutex> hold(m_threadLock);
        ended = std::move(m_pollThread);
    }
    if (ended.joinable()) ended.join();
}

LONG CSrvObj::AddRef() {
    MutexHolder hold(m_refLock);
    return ++m_refCount;
}

LONG CSrvObj::Release() {
    LONG count;
    {
        MutexHolder hold(m_refLock);
        count = --m_refCount;
    }
    if (count == 0) delete this;
    return count;
}

CAuditRepositoryServerConfigDB* CSrvObj::AllocateConfigDB() const {
    std::unique_ptr<CAuditRepositoryServerConfigDB> db;
    try {
        db.reset(new CAuditRepositoryServerConfigDB(m_server, m_login, m_password, m_configDb));
    } catch (const std::bad_alloc&) {
        logger.Log(LogError, "Allocation failure\n", ERROR_NOT_ENOUGH_MEMORY, __FILE__, __LINE__);
        return nullptr;
    }
    if (db->CheckConnection() != 0) return nullptr;
    return db.release();
}

void CSrvObj::ReleaseConfigDB(CAuditRepositoryServerConfigDB* configDb) const { delete configDb; }

void CSrvObj::SetOnline(int online) {
    MutexHolder hold(m_stateLock);
    m_online = online;
}

int CSrvObj::Initialize(ICSrvObjParentCallback* owner) {
    m_owner = owner;
    int rc;
    {
        MutexHolder hold(m_stateLock);
        try {
            m_configDbObject.reset(new CAuditRepositoryServerConfigDB(m_server, m_login, m_password, m_configDb));
        } catch (const std::bad_alloc&) {
            logger.Log(LogError, "Allocation failure\n", ERROR_NOT_ENOUGH_MEMORY, __FILE__, __LINE__);
            return 0;
        }
        rc = m_configDbObject->CheckConnection();
        if (rc != 0) m_configDbObject.reset();
    }
    if (rc == 0) {
        if (m_owner != nullptr && !m_owner->BringOnline(this)) {
            logger.Log(LogError, "BringOnline() failed\n", __FILE__, __LINE__);
            return 0;
        }
        SetOnline(1);
        logger.Log(LogInformation, CvFormat("Repository server online: %s\n", m_server).c_str(), __FILE__, __LINE__);
        return 1;
    }
    if (IsLoginError(rc)) {
        logger.Log(LogError, CvFormat("Login failure, %s. Native Err: %d\n", m_server, rc).c_str(), __FILE__,
                   __LINE__);
        return 0;
    }
    logger.Log(LogInformation, CvFormat("Server instance '%s' is offline. Native Err: %d", m_server, rc).c_str(),
               __FILE__, __LINE__);
    PoleForServer();
    return 1;
}

int CSrvObj::IsOnline() {
    MutexHolder hold(m_stateLock);
    if (!m_online) return 0;
    if (m_configDbObject && m_configDbObject->CheckConnection() == 0) return 1;
    m_configDbObject.reset();
    try {
        m_configDbObject.reset(new CAuditRepositoryServerConfigDB(m_server, m_login, m_password, m_configDb));
    } catch (const std::bad_alloc&) {
        m_configDbObject.reset();
    }
    if (m_configDbObject && m_configDbObject->CheckConnection() == 0) return 1;
    m_configDbObject.reset();
    if (!TakeOffline())
        logger.Log(LogError, CvFormat("TakeOffline() failed, %s\n", m_server).c_str(), __FILE__, __LINE__);
    return 0;
}

int CSrvObj::TakeOffline() {
    {
        MutexHolder hold(m_stateLock);
        m_online = 0;
        m_configDbObject.reset();
    }
    logger.Log(LogInformation, CvFormat("%s is offline, pole for reconnect\n", m_server).c_str(), __FILE__, __LINE__);
    if (!PoleForServer()) {
        logger.Log(LogError, CvFormat("PoleForServer() failed, %s\n", m_server).c_str(), __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CSrvObj::PoleForServer() {
    std::lock_guard<std::mutex> hold(m_threadLock);
    if (m_stop) return 0;
    if (m_pollThread.joinable()) {
        // One poll thread at a time: a running one goes on polling.
        if (!m_pollEnded) return 1;
        m_pollThread.join();
    }
    try {
        m_pollEnded = false;
        m_polling = true;
        m_pollThread = std::thread([this] { PoleThread(this); });
    } catch (const std::system_error& e) {
        m_pollEnded = true;
        m_polling = false;
        logger.Log(LogError, "_beginthreadex() failed\n", static_cast<DWORD>(e.code().value()), __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

bool CSrvObj::WaitForStop(DWORD ms) {
    std::unique_lock<std::mutex> hold(m_stopLock);
    m_stopSignal.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopSignalled; });
    m_stopSignalled = false;  // auto-reset
    return m_stop.load();
}

unsigned CSrvObj::PoleThread(void* server) {
    if (server == nullptr) {
        logger.Log(LogError, "Bad Parameter\n", __FILE__, __LINE__);
        return 1;
    }
    auto* self = static_cast<CSrvObj*>(server);
    unsigned result = 1;
    try {
        result = self->Poll();
    } catch (const CvWin32Exception& e) {
        logger.Log(LogError,
                   CvFormat("Unhandled Win32 Exception in CSrvObj::PollThread()\n\n%s\n", e.GetMessage()).c_str(),
                   __FILE__, __LINE__);
    } catch (const CvException& e) {
        CvError("Error in CSrvObj::PollThread():\n%s", e.GetMessage());
    } catch (...) {
        logger.Log(LogError, "Unhandled Exception in CSrvObj::PollThread()\n", __FILE__, __LINE__);
    }
    {
        std::lock_guard<std::mutex> hold(self->m_threadLock);
        self->m_pollEnded = true;
        self->m_polling = false;
    }
    self->m_pollEndedSignal.notify_all();
    return result;
}

unsigned CSrvObj::Poll() {
    RepositoryAgentTimings& timings = RepAgentTimings();
    DWORD wait = timings.pollIntervalMs.load();
    DWORD refusals = 0;
    for (;;) {
        if (WaitForStop(wait)) return 0;
        std::unique_ptr<CAuditRepositoryServerConfigDB> probe;
        try {
            probe.reset(new CAuditRepositoryServerConfigDB(m_server, m_login, m_password, m_configDb));
        } catch (const std::bad_alloc&) {
            logger.Log(LogError, "Allocation failure\n", ERROR_NOT_ENOUGH_MEMORY, __FILE__, __LINE__);
            return 1;
        }
        bool connected = probe->CheckConnection() == 0;
        probe.reset();
        if (!connected) continue;
        if (m_owner == nullptr || m_owner->BringOnline(this)) {
            SetOnline(1);
            logger.Log(LogInformation, CvFormat("Repository server online: %s\n", m_server).c_str(), __FILE__,
                       __LINE__);
            return 0;
        }
        // The owner refused: keep trying, each time twice as long after the
        // other, up to the ceiling. Each new wait is reported once; the
        // first refusal also goes out by mail.
        ++refusals;
        DWORD ceiling = std::max(timings.pollBackoffMaxMs.load(), timings.pollIntervalMs.load());
        DWORD next = wait >= ceiling / 2 ? ceiling : wait * 2;
        std::string text = CvFormat("Failed to bring repository server, %s online", m_server);
        if (refusals == 1) {
            logger.Log(LogError, text.c_str(), __FILE__, __LINE__);
            RepAgent::SendMail(text.c_str(), nullptr, nullptr);
        }
        if (next != wait || refusals == 1)
            logger.Log(LogError,
                       CvFormat("Repository server %s is reachable but could not be brought online %lu times; the "
                                "agent tries again every %lu seconds.\n",
                                m_server, static_cast<unsigned long>(refusals), static_cast<unsigned long>(next / 1000))
                           .c_str(),
                       __FILE__, __LINE__);
        wait = next;
    }
}

int CSrvObj::Shutdown() {
    m_stop = true;
    {
        std::lock_guard<std::mutex> hold(m_stopLock);
        m_stopSignalled = true;
    }
    m_stopSignal.notify_all();
    std::unique_lock<std::mutex> hold(m_threadLock);
    if (!m_pollThread.joinable()) return 1;
    if (!m_pollEndedSignal.wait_for(hold, std::chrono::milliseconds(RepAgentTimings().shutdownWaitMs.load()),
                                    [this] { return m_pollEnded; })) {
        logger.Log(LogError, "Timeout in CSrvObj::Shutdown()\n", __FILE__, __LINE__);
        return 0;
    }
    std::thread ended = std::move(m_pollThread);
    hold.unlock();
    ended.join();
    return 1;
}

int CSrvObj::EnumerateHistory(DWORD status) {
    if (!IsOnline()) return 0;
    if (m_historyCursor == nullptr) {
        MutexHolder hold(m_stateLock);
        if (!m_configDbObject) return 0;
        m_historyCursor = m_configDbObject->GetEnumerator();
        if (m_historyCursor == nullptr) return 0;
    } else if (!m_historyCursor->CheckConnection()) {
        m_historyCursor->CloseConnection();
        if (!m_historyCursor->OpenConnection(m_server, m_configDb, m_login, m_password)) return 0;
    }
    DB* db = m_historyCursor->GetDB();
    SQLHSTMT h = db->hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    std::string text = CvFormat(
        "select [rowkey],[repositoryid],[importstarttime],[importendtime],[datastarttime],[dataendtime],"
        "[pushfilename] from [%s](nolock) where [status]=%d order by [importstarttime] asc",
        CAuditRepositoryServerConfigDB::kHistoryTable, static_cast<int>(status));
    if (!db->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
        db->LogError(__FILE__, __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        return 0;
    }
    m_historyCursor->SetPosition(0);
    return 1;
}

int CSrvObj::FetchHistory(DWORD& repositoryId, ULONGLONG& rowKey, SYSTEMTIME& importStart, SYSTEMTIME& importEnd,
                          SYSTEMTIME& dataStart, SYSTEMTIME& dataEnd, char* pushFileName, DWORD size, int& done) {
    done = 0;
    if (m_historyCursor == nullptr || m_historyCursor->GetDB() == nullptr) return 0;
    if (m_historyCursor->GetPosition() == -1) {
        done = 1;
        return 1;
    }
    DB* db = m_historyCursor->GetDB();
    SQLHSTMT h = db->hstmt[0];
    SQLBIGINT key = 0;
    SQLINTEGER id = 0;
    TIMESTAMP_STRUCT times[4] = {};
    SQLLEN ind[7] = {};
    SQLFreeStmt(h, SQL_UNBIND);
    bool bound = db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SBIGINT, &key, sizeof key, &ind[0]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &id, sizeof id, &ind[1]), h);
    for (int i = 0; bound && i < 4; ++i)
        bound = db->SQLSuccess(SQLBindCol(h, static_cast<SQLUSMALLINT>(3 + i), SQL_C_TYPE_TIMESTAMP, &times[i],
                                          sizeof times[i], &ind[2 + i]),
                               h);
    if (bound) bound = db->SQLSuccess(SQLBindCol(h, 7, SQL_C_CHAR, pushFileName, size, &ind[6]), h);
    if (!bound) {
        db->LogError(__FILE__, __LINE__);
        SQLFreeStmt(h, SQL_UNBIND);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    SQLFreeStmt(h, SQL_UNBIND);
    if (rc == SQL_NO_DATA) {
        done = 1;
        m_historyCursor->SetPosition(-1);
        SQLFreeStmt(h, SQL_CLOSE);
        return 1;
    }
    if (!db->SQLSuccess(rc, h)) {
        db->LogError(__FILE__, __LINE__);
        m_historyCursor->SetPosition(-1);
        return 0;
    }
    SYSTEMTIME* outs[4] = {&importStart, &importEnd, &dataStart, &dataEnd};
    for (int i = 0; i < 4; ++i) {
        if (ind[2 + i] == SQL_NULL_DATA) *outs[i] = SYSTEMTIME{};
        else TimestampToSystemTime(times[i], *outs[i]);
    }
    repositoryId = static_cast<DWORD>(id);
    rowKey = static_cast<ULONGLONG>(key);
    if (ind[6] == SQL_NULL_DATA && size) pushFileName[0] = 0;
    m_historyCursor->SetPosition(m_historyCursor->GetPosition() + 1);
    return 1;
}

int CGhostSrvObj::Initialize() { return CSrvObj::Initialize(nullptr) == 1 && IsOnline() == 1 ? 1 : 0; }
