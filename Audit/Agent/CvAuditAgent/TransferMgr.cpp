#include "TransferMgr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "AgentMail.h"
#include "AgentTimings.h"
#include "BufPool.h"
#include "CvException.h"
#include "CvFTP.h"
#include "CvFormat.h"
#include "Logger.h"
#include "QueuePath.h"
#include "RuntimeHelpers.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

namespace CvAudit {

namespace {

// The repository agent's answer for a push file it already holds.
constexpr DWORD kAlreadyExists = 183;

BufPool& TransferParamPool() {
    static BufPool* pool = new BufPool(static_cast<int>(sizeof(TransferWorkItemParam)), 0);
    return *pool;
}

// Logs an error and mails it.
void ReportFailure(const std::string& text) {
    CvError("%s", text.c_str());
    SendMail(text.c_str());
}

// Local tick count of a stored time text; 0 when it does not parse.
int64_t StoredTicks(const std::string& text) {
    SYSTEMTIME time{};
    if (text.empty() || !StringToSYSTEMTIME(time, text.c_str())) return 0;
    return SYSTEMTIMEToTicks(time);
}

}  // namespace

void* TransferWorkItemParam::operator new(std::size_t size) noexcept {
    if (size > sizeof(TransferWorkItemParam)) return nullptr;
    return TransferParamPool().getBuf();
}

void TransferWorkItemParam::operator delete(void* block) noexcept {
    if (block) TransferParamPool().freeBuf(block);
}

CTransferMgr::CTransferMgr(DWORD queueSize, DWORD threadCount, const char* queueDirectory)
    : m_queueDirectory(queueDirectory ? queueDirectory : ""), m_pool(queueSize, threadCount) {}

CTransferMgr::~CTransferMgr() = default;

DWORD CTransferMgr::DefaultThreadCount() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::min<DWORD>(63, std::max<DWORD>(1, GetActiveProcessors(info)) * 3);
}

std::string CTransferMgr::Key(const char* server, DWORD databaseId, const char* pushFile,
                              const char* endLogSequence) {
    return std::string(server) + '\n' + std::to_string(databaseId) + '\n' + pushFile + '\n' + endLogSequence;
}

int CTransferMgr::TransferFile(const char* pushFile, const char* repositoryHost, WORD port, const char* serverName,
                               const char* repositoryName, DWORD databaseId, const char* endLogSequence,
                               ITransferCompletion* manager) {
    if (!pushFile || !*pushFile || !repositoryHost || !*repositoryHost || !serverName || !*serverName ||
        !endLogSequence || !*endLogSequence)
        return 0;
    TransferWorkItemParam* record = new TransferWorkItemParam;
    if (!record) {
        CvSysError(ERROR_NOT_ENOUGH_MEMORY, "Allocation failure\n");
        return 0;
    }
    StrCopy(record->pushFile, sizeof record->pushFile, pushFile);
    StrCopy(record->repositoryHost, sizeof record->repositoryHost, repositoryHost);
    StrCopy(record->serverName, sizeof record->serverName, serverName);
    StrCopy(record->repositoryName, sizeof record->repositoryName, repositoryName ? repositoryName : "");
    StrCopy(record->endLogSequence, sizeof record->endLogSequence, endLogSequence);
    record->port = port;
    record->databaseId = databaseId;
    record->manager = manager;
    record->owner = this;
    std::string key = Key(record->serverName, databaseId, record->pushFile, record->endLogSequence);
    {
        MutexHolder hold(m_lock);
        m_inFlight.insert(key);
        m_stuckSince.erase(key);
    }
    if (!m_pool.QueueTask(TransferFunction, record)) {
        {
            MutexHolder hold(m_lock);
            m_inFlight.erase(key);
        }
        delete record;
        CvError("ThreadPool->QueueTask() failed\n");
        return 0;
    }
    return 1;
}

int CTransferMgr::Shutdown(int wait) {
    if (!m_pool.Shutdown(wait)) {
        CvError("ThreadPool->Shutdown() failed\n");
        return 0;
    }
    return 1;
}

unsigned CTransferMgr::TransferFunction(void* argument) {
    auto* record = static_cast<TransferWorkItemParam*>(argument);
    if (!record) return 0;
    try {
        if (!IsInsideQueueDirectory(record->pushFile, record->owner->m_queueDirectory.c_str())) {
            // Only push files of the queue are sent, whatever a row names.
            CvError("The push file '%s' is not inside the queue directory '%s' and is not sent.\n", record->pushFile,
                    record->owner->m_queueDirectory.c_str());
            TransferCallback(0, record);
            delete record;
            return 0;
        }
        std::unique_ptr<CvFTPSession> session(new CvFTPSession);
        if (!session || !session->HasBuffers()) {
            CvSysError(ERROR_NOT_ENOUGH_MEMORY, "Allocation failure\n");
            SendMail("SYSTEM: Allocation failure");
            TransferCallback(0, record);
            delete record;
            return 0;
        }
        if (!session->Initialize(static_cast<unsigned short>(0))) {
            ReportFailure("Session->Initialize() failed\n");
            TransferCallback(0, record);
            delete record;
            return 0;
        }
        if (!session->Connect(record->repositoryHost, record->port)) {
            ReportFailure(CvFormat("Failure to connect to remote repository server:\nHost=%s\nPort=%d",
                                   record->repositoryHost, static_cast<int>(record->port)));
            TransferCallback(0, record);
            delete record;
            return 0;
        }
        int sent = session->Put(record->pushFile, record->repositoryName, nullptr);
        if (!sent && session->GetLastError() == kAlreadyExists) sent = 1;
        if (!sent)
            ReportFailure(CvFormat("File transfer failed:\nfile=%s\nrepository=%s.\n Send error: %s",
                                   record->pushFile, record->repositoryName, session->GetLastMessage()));
        session->Stop();
        TransferCallback(sent ? 1 : 0, record);
        session.reset();
        delete record;
    } catch (const CvWin32Exception& e) {
        CvError("Unhandled Win32 Exception in CTransferMgr::TransferFunction()\n\n%s", e.GetMessage());
        delete record;
    } catch (const CvAppException& e) {
        CvError("%s", e.GetMessage());
        delete record;
    } catch (...) {
        CvError("Unhandled Exception in CTransferMgr::TransferFunction()\n");
        delete record;
    }
    return 0;
}

void CTransferMgr::TransferCallback(int success, TransferWorkItemParam* record) {
    int reported = record->manager
                       ? record->manager->TransferCompleteNotification(success, record->serverName,
                                                                       record->databaseId, record->pushFile,
                                                                       record->endLogSequence)
                       : 0;
    record->owner->TransferEnded(*record, success, reported);
    if (!reported) {
        // The row stays at 3; RequeueStuckTransfers makes it ready again.
        CvError("TransferCompleteNotification() failed\n");
        return;
    }
    if (success) DeleteQueuedFile(record->pushFile, record->owner->m_queueDirectory.c_str());
}

void CTransferMgr::TransferEnded(const TransferWorkItemParam& record, int success, int reported) {
    std::string key = Key(record.serverName, record.databaseId, record.pushFile, record.endLogSequence);
    MutexHolder hold(m_lock);
    m_inFlight.erase(key);
    if (!reported) return;
    if (success) {
        m_failures.erase(key);
        return;
    }
    FailureState& state = m_failures[key];
    ++state.failures;
    int64_t wait = Timings().transferRetryBaseS.load();
    int64_t ceiling = std::max(wait, Timings().transferRetryMaxS.load());
    for (DWORD i = 1; i < state.failures && wait < ceiling; ++i) wait *= 2;
    state.nextTry = AgentUtcTicks() + std::min(wait, ceiling);
}

int CTransferMgr::RetryFailedTransfers(CAuditJobConfiguration& job, const char* serverName) {
    if (!serverName) return 0;
    std::vector<HistoryRow> rows;
    if (!job.ReadHistory(kTransferFailed, rows)) return 0;
    int64_t now = AgentUtcTicks();
    int64_t localNow = AgentLocalTicks();
    int ok = 1;
    for (const HistoryRow& row : rows) {
        std::string key = Key(serverName, row.databaseId, row.pushFileName.c_str(), row.endLogSequence.c_str());
        bool due = true, alert = false;
        DWORD failures = 0;
        {
            MutexHolder hold(m_lock);
            // A failure of an earlier run of the agent, or of a refused
            // queueing, has no entry: it is due at once.
            auto found = m_failures.find(key);
            if (found != m_failures.end()) {
                due = found->second.nextTry <= now;
                failures = found->second.failures;
                int64_t started = StoredTicks(row.startTime);
                if (!found->second.alerted && started != 0 &&
                    localNow - started >= Timings().transferAlertAfterS.load()) {
                    found->second.alerted = true;
                    alert = true;
                }
            }
        }
        if (alert)
            ReportFailure(CvFormat("Push file still not delivered to its repository:\nserver=%s\nfile=%s\nrun "
                                   "started=%s\nfailed attempts=%u\nThe file stays queued and is sent again.",
                                   serverName, row.pushFileName.c_str(), row.startTime.c_str(),
                                   static_cast<unsigned>(failures)));
        if (due && !job.SetTransferStatus(row.databaseId, row.pushFileName.c_str(), row.endLogSequence.c_str(),
                                          kTransferFailed, kReadyForTransfer))
            ok = 0;
    }
    return ok;
}

int CTransferMgr::RequeueStuckTransfers(CAuditJobConfiguration& job, const char* serverName) {
    if (!serverName) return 0;
    std::vector<HistoryRow> rows;
    if (!job.ReadHistory(kTransferring, rows)) return 0;
    int64_t now = AgentUtcTicks();
    int ok = 1;
    std::set<std::string> seen;
    for (const HistoryRow& row : rows) {
        std::string key = Key(serverName, row.databaseId, row.pushFileName.c_str(), row.endLogSequence.c_str());
        bool requeue = false;
        {
            MutexHolder hold(m_lock);
            if (m_inFlight.count(key)) continue;
            seen.insert(key);
            auto [at, inserted] = m_stuckSince.emplace(key, now);
            requeue = !inserted && now - at->second >= Timings().stuckTransferTimeoutS.load();
        }
        if (!requeue) continue;
        CvWarning("The push file '%s' has been left in transfer with no transfer under way; it is queued again.\n",
                  row.pushFileName.c_str());
        if (job.SetTransferStatus(row.databaseId, row.pushFileName.c_str(), row.endLogSequence.c_str(),
                                  kTransferring, kReadyForTransfer)) {
            MutexHolder hold(m_lock);
            m_stuckSince.erase(key);
            seen.erase(key);
        } else {
            ok = 0;
        }
    }
    // Rows of this server that are no longer stuck are forgotten.
    MutexHolder hold(m_lock);
    std::string prefix = std::string(serverName) + '\n';
    for (auto it = m_stuckSince.begin(); it != m_stuckSince.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0 && !seen.count(it->first))
            it = m_stuckSince.erase(it);
        else
            ++it;
    }
    return ok;
}

}  // namespace CvAudit
