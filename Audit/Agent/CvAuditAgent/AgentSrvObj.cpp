#include "AgentSrvObj.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string.h>
#include <system_error>

#include "AgentTimings.h"
#include "CvException.h"
#include "Logger.h"
#include "Schedule.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace CvAudit {

namespace {

// Texts longer than a field are cut to it.
void CopyField(char* out, DWORD size, const char* text) {
    StrCopy(out, size, text ? text : "");
}

}  // namespace

CSrvObj::CSrvObj(const char* server, const char* login, const char* password, const char* configDb,
                 const char* platform, const char* queueDirectory) {
    CopyField(m_server, sizeof m_server, server);
    CopyField(m_login, sizeof m_login, login);
    CopyField(m_password, sizeof m_password, password);
    CopyField(m_configDb, sizeof m_configDb, configDb);
    CopyField(m_platform, sizeof m_platform, platform);
    CopyField(m_queueDirectory, sizeof m_queueDirectory, queueDirectory);
}

CSrvObj::~CSrvObj() {
    {
        MutexHolder hold(m_statusLock);
        m_stop = 1;
    }
    {
        std::lock_guard<std::mutex> hold(m_stopEventLock);
        m_stopSignalled = true;
    }
    m_stopEvent.notify_all();
    std::thread last;
    {
        std::lock_guard<std::mutex> hold(m_threadLock);
        last = std::move(m_pollThread);
    }
    // Outside the lock: the thread takes it once more as it ends.
    if (last.joinable()) last.join();
    ReleaseCached();
    explicit_bzero(m_password, sizeof m_password);
}

CAuditJobConfiguration* CSrvObj::AllocateConfigDB() const {
    try {
        return new CAuditJobConfiguration(m_server, m_login, m_password, m_configDb);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CSrvObj::ReleaseConfigDB(CAuditJobConfiguration* configDb) { delete configDb; }

void CSrvObj::ReleaseCached() {
    MutexHolder hold(m_statusLock);
    if (m_cursor) {
        m_cursor->Release();
        m_cursor = nullptr;
    }
    m_cached.reset();
}

bool CSrvObj::ReadSchedule(CAuditJobConfiguration& job) {
    SYSTEMTIME start{};
    DWORD frequency = 0;
    if (!job.GetSchedule(start, frequency)) {
        CvError("GetSchedule() failed\n");
        return false;
    }
    int64_t trigger = ScheduleTrigger(start, frequency);
    MutexHolder hold(m_dataLock);
    m_start = start;
    m_frequency = frequency;
    m_trigger = trigger;
    return true;
}

void CSrvObj::SetOnline() {
    {
        MutexHolder hold(m_statusLock);
        m_online = 1;
    }
    CvInfo("Server is online: %s\n", m_server);
}

int CSrvObj::Initialize() {
    {
        MutexHolder hold(m_statusLock);
        m_online = 0;
    }
    m_retryLimit = kRetriesAfterSyncStart;
    std::unique_ptr<CAuditJobConfiguration> job(AllocateConfigDB());
    if (!job) {
        CvSysError(ERROR_NOT_ENOUGH_MEMORY, "Allocation failure\n");
        return 0;
    }
    int result = job->CheckCommonConnection();
    if (IsLoginRefusal(result)) {
        CvError("Login failure, %s. Native Err: %d\n", m_server, result);
        return 0;
    }
    if (result == -1) {
        CvError("Unknown failure during server login to %s\n", m_server);
        return 0;
    }
    if (result != 0) {
        CvInfo("Server instance '%s' is offline. Native Err: %d", m_server, result);
        if (PollForServer()) return 1;
        CvError("Could not connect to config db\n");
        return 0;
    }
    if (!ReadSchedule(*job)) return 0;
    if (!job->DoRestartCleanup(m_queueDirectory))
        CvError("The collection agent failed to restart in previously progress collections.  This may cause "
                "collections to fail going forward.");
    job.reset();
    SetOnline();
    return 1;
}

int CSrvObj::InitializeAsync(DWORD retryLimit) {
    {
        MutexHolder hold(m_statusLock);
        m_online = 0;
    }
    m_retryLimit = retryLimit;
    return PollForServer();
}

int CSrvObj::IsOnline() {
    MutexHolder hold(m_statusLock);
    if (!m_online) return 0;
    if (!m_cached) m_cached.reset(AllocateConfigDB());
    if (m_cached && m_cached->CheckCommonConnection() == 0) return 1;
    if (!TakeOffline()) CvError("TakeOffline() failed, %s\n", m_server);
    return 0;
}

int CSrvObj::TakeOffline() {
    {
        MutexHolder hold(m_statusLock);
        m_online = 0;
        CvInfo("%s is offline, poll for reconnect\n", m_server);
        if (m_cursor) {
            m_cursor->Release();
            m_cursor = nullptr;
        }
        m_cached.reset();
        m_retryLimit = kRetriesAfterOffline;
    }
    if (!PollForServer()) {
        CvError("PollForServer() failed, %s\n", m_server);
        return 0;
    }
    return 1;
}

int CSrvObj::PollForServer() {
    std::lock_guard<std::mutex> hold(m_threadLock);
    // The last poll thread has set the object online and is ending, or
    // never ran.
    if (m_pollThread.joinable()) {
        if (!m_pollEnded) return 1;  // still polling: one thread is enough
        m_pollThread.join();
    }
    try {
        m_pollEnded = false;
        m_polling = true;
        m_pollThread = std::thread(PollThread, this);
        m_pollStarted = true;
    } catch (const std::system_error& e) {
        m_pollEnded = true;
        m_polling = false;
        CvError("_beginthreadex() failed\n%s\n", e.what());
        return 0;
    }
    return 1;
}

bool CSrvObj::Stopping() {
    MutexHolder hold(m_statusLock);
    return m_stop != 0;
}

bool CSrvObj::WaitForStop(DWORD ms) {
    {
        std::unique_lock<std::mutex> hold(m_stopEventLock);
        m_stopEvent.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopSignalled; });
    }
    return Stopping();
}

unsigned CSrvObj::PollThread(void* object) {
    auto* self = static_cast<CSrvObj*>(object);
    if (!self) {
        CvError("Bad Parameter\n");
        return 0;
    }
    try {
        self->Poll();
    } catch (const CvWin32Exception& e) {
        CvError("Unhandled Win32 Exception in CSrvObj::PollThread()\n\n%s", e.GetMessage());
    } catch (const CvAppException& e) {
        CvError("%s", e.GetMessage());
    } catch (...) {
        CvError("Unhandled Exception in CSrvObj::PollThread()\n");
    }
    {
        std::lock_guard<std::mutex> hold(self->m_threadLock);
        self->m_pollEnded = true;
        self->m_polling = false;
    }
    self->m_pollEndedSignal.notify_all();
    return 0;
}

void CSrvObj::Poll() {
    DWORD failures = 0;
    DWORD backoff = Timings().pollIntervalMs.load();
    bool reported = false;
    for (;;) {
        DWORD limit = m_retryLimit.load();
        if (failures != 0 && failures >= limit) {
            // The server answers but cannot be taken online: keep trying,
            // each time waiting longer.
            if (!reported) {
                CvError("Failed to add server '%s' after retries %d retries", m_server, static_cast<int>(limit));
                CvInfo("Polling for server '%s' goes on with a growing wait.\n", m_server);
                reported = true;
            }
            if (WaitForStop(backoff)) return;
            backoff = std::min<DWORD>(backoff > 0x7FFFFFFF ? backoff : backoff * 2,
                                      std::max(Timings().pollBackoffMaxMs.load(), Timings().pollIntervalMs.load()));
        }
        std::unique_ptr<CAuditJobConfiguration> job(AllocateConfigDB());
        if (!job) {
            CvSysError(ERROR_NOT_ENOUGH_MEMORY, "Allocation failure\n");
            return;
        }
        if (job->CheckCommonConnection() != 0) {
            job.reset();
            if (WaitForStop(Timings().pollIntervalMs.load())) return;
            continue;
        }
        if (Stopping()) return;
        if (!ReadSchedule(*job)) {
            ++failures;
            continue;
        }
        if (Stopping()) return;
        if (!job->DoRestartCleanup(m_queueDirectory)) {
            CvError("DoRestartCleanup() failed\n");
            ++failures;
            continue;
        }
        job.reset();
        SetOnline();
        return;
    }
}

int CSrvObj::Shutdown() {
    {
        MutexHolder hold(m_statusLock);
        m_stop = 1;
    }
    {
        std::lock_guard<std::mutex> hold(m_stopEventLock);
        m_stopSignalled = true;
    }
    m_stopEvent.notify_all();
    std::unique_lock<std::mutex> hold(m_threadLock);
    if (!m_pollStarted) return 1;
    if (!m_pollEndedSignal.wait_for(hold, std::chrono::milliseconds(Timings().shutdownWaitMs.load()),
                                    [this] { return m_pollEnded; })) {
        CvError("Timeout in CSrvObj::Shutdown()\n");
        return 0;
    }
    if (m_pollThread.joinable()) m_pollThread.join();
    return 1;
}

int64_t CSrvObj::GetTrigger() {
    MutexHolder hold(m_dataLock);
    return m_trigger;
}

void CSrvObj::SetTrigger(int64_t trigger) {
    MutexHolder hold(m_dataLock);
    m_trigger = trigger;
}

void CSrvObj::GetSchedule(SYSTEMTIME& start, DWORD& frequency) {
    MutexHolder hold(m_dataLock);
    start = m_start;
    frequency = m_frequency;
}

int CSrvObj::GetVersion(Corvane::Version& version) {
    MutexHolder hold(m_statusLock);
    return m_cached ? m_cached->GetServerVersion(version) : 0;
}

int CSrvObj::GetStatus(DWORD& status) {
    MutexHolder hold(m_statusLock);
    return m_cached ? m_cached->GetServerStatus(status) : 0;
}

int CSrvObj::EnumeratePushFiles() {
    MutexHolder hold(m_statusLock);
    if (!m_cached) {
        if (m_cursor) {
            m_cursor->Release();
            m_cursor = nullptr;
        }
        m_cached.reset(AllocateConfigDB());
        if (!m_cached) {
            CvError("AllocateConfigDB() failed\n");
            return 0;
        }
    }
    if (!m_cursor) {
        m_cursor = m_cached->GetEnumerator();
        if (!m_cursor) {
            m_cached.reset();
            return 0;
        }
    }
    if (!m_cursor->isGood()) {
        m_cursor->Release();
        m_cursor = m_cached->GetEnumerator();
        if (!m_cursor) return 0;
    }
    m_cursor->SetPosition(0);
    return 1;
}

int CSrvObj::GetNextPushFile(DWORD& databaseId, char* pushFileName, char* endLogSequence, char* startTime,
                             char* endTime, int& done) {
    done = 0;
    if (!IsOnline()) {
        done = 1;
        return 1;
    }
    MutexHolder hold(m_statusLock);
    if (!m_cached || !m_cursor) return 0;
    if (m_cursor->GetPosition() != -1) {
        if (!m_cached->EnumerateQueuedPushFiles(m_cursor, databaseId, pushFileName, 260, endLogSequence, 64,
                                                startTime, 64, endTime, 64))
            return 0;
        if (m_cursor->GetPosition() != -1) return 1;
    }
    done = 1;
    return 1;
}

int SpawnTask(const CSrvObj* server, const char* taskPath, const char* queueDirectory, DWORD cacheSize,
              const char* extra, pid_t* pid) {
    if (!server) {
        CvError("Bad Parameter\n");
        return 0;
    }
    return SpawnTask(server->GetTaskTarget(), taskPath, queueDirectory, cacheSize, extra, pid);
}

}  // namespace CvAudit
