// The transfer of finished push files to their repository agents over
// CvFTP, on a thread pool: one task per file. The end of each transfer is
// reported to the owner (the collection manager), which sets the file's
// history row to transferred (4) or transfer failed (5); a transferred file
// is then deleted from the queue directory, if it lies inside it.
//
// The manager also keeps what the history rows cannot: how often each file
// has failed (so that a failed file is queued again after a growing wait,
// for as long as it takes, and one alert mail goes out when it stays
// undelivered past the alert time), and which transfers are under way (so
// that a row left at "transferring" by a lost end report is made ready
// again after a time-out).
#pragma once

#include <map>
#include <set>
#include <string>

#include "AgentJobConfiguration.h"
#include "CvTypes.h"
#include "Mutex.h"
#include "ThreadPool.h"

namespace CvAudit {

// Where the end of a transfer is reported; called on pool threads.
class ITransferCompletion {
public:
    // Sets the history row; 0 when it could not.
    virtual int TransferCompleteNotification(int success, const char* server, DWORD databaseId,
                                             const char* pushFile, const char* endLogSequence) = 0;

protected:
    ~ITransferCompletion() = default;
};

class CTransferMgr;

// One queued transfer.
struct TransferWorkItemParam {
    char pushFile[260];
    char serverName[260];
    char repositoryHost[260];
    char repositoryName[260];
    WORD port;
    DWORD databaseId;
    char endLogSequence[260];
    ITransferCompletion* manager;
    CTransferMgr* owner;

    // From the fixed-size pool TransferParamPool; null when it has none.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* block) noexcept;
};

class CTransferMgr {
public:
    static constexpr DWORD kQueueSize = 2048;

    CTransferMgr(DWORD queueSize, DWORD threadCount, const char* queueDirectory);
    ~CTransferMgr();
    CTransferMgr(const CTransferMgr&) = delete;
    CTransferMgr& operator=(const CTransferMgr&) = delete;

    // 1 when queued; 0 without a push file, host, server or end LSN, or when
    // the pool refuses (the caller then marks the row failed).
    int TransferFile(const char* pushFile, const char* repositoryHost, WORD port, const char* serverName,
                     const char* repositoryName, DWORD databaseId, const char* endLogSequence,
                     ITransferCompletion* manager);
    int Shutdown(int wait);

    // Rows at 5 of the server whose wait has passed become 1 again, however
    // old their run; a file undelivered past the alert time gets one alert
    // mail. 0 when the rows could not be read.
    int RetryFailedTransfers(CAuditJobConfiguration& job, const char* serverName);
    // Rows at 3 of the server with no transfer of this manager under way,
    // seen so for longer than the time-out, become 1 again.
    int RequeueStuckTransfers(CAuditJobConfiguration& job, const char* serverName);

    static unsigned TransferFunction(void* record);
    static void TransferCallback(int success, TransferWorkItemParam* record);

    // The default thread count: three per active processor, at most 63.
    static DWORD DefaultThreadCount();

private:
    struct FailureState {
        DWORD failures = 0;
        int64_t nextTry = 0;  // UTC ticks
        bool alerted = false;
    };
    static std::string Key(const char* server, DWORD databaseId, const char* pushFile, const char* endLogSequence);
    void TransferEnded(const TransferWorkItemParam& record, int success, int reported);

    std::string m_queueDirectory;
    Mutex m_lock;
    std::map<std::string, FailureState> m_failures;  // guarded by m_lock
    std::set<std::string> m_inFlight;                // guarded by m_lock
    std::map<std::string, int64_t> m_stuckSince;     // guarded by m_lock; UTC ticks
    // Last, so that it goes first: its destruction waits for the running
    // transfers, which still use the members above.
    CThreadPool m_pool;
};

}  // namespace CvAudit
