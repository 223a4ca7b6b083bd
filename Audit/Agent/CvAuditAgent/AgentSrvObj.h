// The collection agent's object for one audited SQL Server: its connection
// settings, whether its configuration database answers (online) or not
// (offline), its collection schedule with the next trigger, and the cursor
// over the push files that wait for transfer. While the server is offline a
// poll thread tries to reconnect; once connected it reads the schedule,
// repairs the history of interrupted runs and sets the object online. After
// its retry limit of failures the thread goes on polling with a growing
// wait instead of giving up, so a server is never left offline unwatched.
//
// Locks: the status lock guards the online flag, the stop flag, and the
// cached connection and the push-file cursor (made, used and dropped under
// it); the data lock guards the trigger and the schedule. This class never
// holds both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "AgentJobConfiguration.h"
#include "CvTypes.h"
#include "Mutex.h"
#include "TaskLaunch.h"
#include "Version.h"

namespace CvAudit {

class CSrvObj {
public:
    static constexpr DWORD kNameChars = 260;
    static constexpr DWORD kPlatformChars = 64;
    // Retry limits: after a synchronous start, an asynchronous one, and after
    // the server went offline.
    static constexpr DWORD kRetriesAfterSyncStart = 0;
    static constexpr DWORD kRetriesAfterAsyncStart = 3;
    static constexpr DWORD kRetriesAfterOffline = 2;

    // queueDirectory is the agent's push-file queue: the restart clean-up
    // deletes only files inside it.
    CSrvObj(const char* server, const char* login, const char* password, const char* configDb, const char* platform,
            const char* queueDirectory);
    ~CSrvObj();
    CSrvObj(const CSrvObj&) = delete;
    CSrvObj& operator=(const CSrvObj&) = delete;

    // Synchronous start: 1 when the object may be kept (online, or offline
    // with a poll thread), 0 after a refused login or another failure.
    int Initialize();
    // Asynchronous start: 1 when the poll thread started.
    int InitializeAsync(DWORD retryLimit);
    // Stops the poll thread; 1 when it has ended.
    int Shutdown();
    // 1 when online and the cached connection answers; takes the server
    // offline (with polling) otherwise.
    int IsOnline();

    // A new job configuration for the server (null when none can be made).
    CAuditJobConfiguration* AllocateConfigDB() const;
    static void ReleaseConfigDB(CAuditJobConfiguration* configDb);

    int64_t GetTrigger();
    void SetTrigger(int64_t trigger);
    void GetSchedule(SYSTEMTIME& start, DWORD& frequency);
    int GetVersion(Corvane::Version& version);
    int GetStatus(DWORD& status);

    // Opens or rewinds the cursor over the rows ready for transfer.
    int EnumeratePushFiles();
    // The next ready row; done = 1 after the last one or while offline.
    int GetNextPushFile(DWORD& databaseId, char* pushFileName, char* endLogSequence, char* startTime, char* endTime,
                        int& done);

    const char* GetServerName() const { return m_server; }
    const char* GetConfigDB() const { return m_configDb; }
    const char* GetPlatform() const { return m_platform; }
    const char* GetQueueDirectory() const { return m_queueDirectory; }
    TaskTarget GetTaskTarget() const { return TaskTarget{m_server, m_configDb, m_platform}; }
    // Whether a poll thread is running.
    bool IsPolling() const { return m_polling.load(); }

private:
    int TakeOffline();
    int PollForServer();
    static unsigned PollThread(void* object);
    void Poll();
    // Waits up to ms on the stop event; true when the stop flag is set.
    bool WaitForStop(DWORD ms);
    bool Stopping();
    void SetOnline();
    void ReleaseCached();
    // Reads the schedule into the object and sets the trigger; false when
    // the schedule cannot be read.
    bool ReadSchedule(CAuditJobConfiguration& job);

    char m_server[kNameChars];
    char m_configDb[kNameChars];
    char m_login[kNameChars];
    char m_password[kNameChars];  // wiped by the destructor
    char m_platform[kPlatformChars];
    char m_queueDirectory[kNameChars];

    Mutex m_statusLock;
    int m_online = 0;                                   // guarded by m_statusLock
    int m_stop = 0;                                     // guarded by m_statusLock; never cleared
    std::unique_ptr<CAuditJobConfiguration> m_cached;   // guarded by m_statusLock
    CDBTableEnumerator* m_cursor = nullptr;             // guarded by m_statusLock

    Mutex m_dataLock;
    int64_t m_trigger = 0;  // guarded by m_dataLock
    SYSTEMTIME m_start{};   // guarded by m_dataLock
    DWORD m_frequency = 0;  // guarded by m_dataLock

    std::atomic<DWORD> m_retryLimit{0};

    // The stop event.
    std::mutex m_stopEventLock;
    std::condition_variable m_stopEvent;
    bool m_stopSignalled = false;  // guarded by m_stopEventLock

    // The last poll thread; m_pollEnded tells when its body has returned.
    std::mutex m_threadLock;
    std::condition_variable m_pollEndedSignal;
    std::thread m_pollThread;  // guarded by m_threadLock
    bool m_pollEnded = true;   // guarded by m_threadLock
    bool m_pollStarted = false;
    std::atomic<bool> m_polling{false};
};

// SpawnTask for a server object.
int SpawnTask(const CSrvObj* server, const char* taskPath, const char* queueDirectory, DWORD cacheSize,
              const char* extra, pid_t* pid = nullptr);

}  // namespace CvAudit
