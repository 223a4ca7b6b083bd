// The repository agent's object for one repository server: the SQL Server
// that holds a configuration database and the repository databases listed
// in it. It logs in, hands out connections to the configuration database,
// tracks whether the server is online and, while it is offline, polls it
// on a thread of its own until it answers and its owner has taken it back.
//
// CGhostSrvObj is the same object without polling, for callers that only
// need a connection for their own task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CvTypes.h"
#include "Mutex.h"
#include "RepositoryServerConfigDB.h"

class CSrvObj;

// The owner of server objects: takes a server that answers again back into
// service (re-reads its repositories); nonzero when it did.
class ICSrvObjParentCallback {
public:
    virtual int BringOnline(CSrvObj* server) = 0;

protected:
    virtual ~ICSrvObjParentCallback() = default;
};

class CSrvObj {
public:
    static constexpr DWORD kNameChars = 260;
    static constexpr DWORD kPlatformChars = 64;

    // configDb may be null (no configuration database).
    CSrvObj(const char* server, const char* login, const char* password, const char* configDb, const char* platform);

    virtual ~CSrvObj();
    // A new, connected configuration-database object on (server, login,
    // password, configuration database), owned by the caller; null when it
    // cannot connect.
    virtual CAuditRepositoryServerConfigDB* AllocateConfigDB() const;
    virtual void ReleaseConfigDB(CAuditRepositoryServerConfigDB* configDb) const;
    virtual const char* GetConfigDB() const { return m_configDb; }
    virtual int TakeOffline();
    virtual int PoleForServer();
    virtual LONG AddRef();
    virtual LONG Release();

    int Initialize(ICSrvObjParentCallback* owner);
    int Shutdown();
    int IsOnline();
    int EnumerateHistory(DWORD status);
    int FetchHistory(DWORD& repositoryId, ULONGLONG& rowKey, SYSTEMTIME& importStart, SYSTEMTIME& importEnd,
                     SYSTEMTIME& dataStart, SYSTEMTIME& dataEnd, char* pushFileName, DWORD size, int& done);

    const char* GetServerName() const { return m_server; }
    const char* GetPlatform() const { return m_platform; }
    // The login and password of the server, for the import's own connections.
    const char* GetLogin() const { return m_login; }
    const char* GetPassword() const { return m_password; }
    // Whether a poll thread is running (for the owner's status display).
    bool IsPolling() const { return m_polling.load(); }

    static unsigned PoleThread(void* server);

    static void* operator new(size_t size);
    static void operator delete(void* block);

    CSrvObj(const CSrvObj&) = delete;
    CSrvObj& operator=(const CSrvObj&) = delete;

private:
    unsigned Poll();
    // Waits up to ms on the stop event; true when stopping.
    bool WaitForStop(DWORD ms);
    void SetOnline(int online);
    void JoinPollThread();

    Mutex m_refLock;
    LONG m_refCount = 1;  // guarded by m_refLock

    char m_server[kNameChars];
    char m_configDb[kNameChars];
    char m_login[kNameChars];
    char m_password[kNameChars];  // in the clear in memory only; wiped by the destructor
    char m_platform[kPlatformChars];

    // Held across IsOnline; guards m_online and m_configDbObject.
    mutable Mutex m_stateLock;
    int m_online = 0;
    std::unique_ptr<CAuditRepositoryServerConfigDB> m_configDbObject;

    // The stop event: auto-reset, signalled by Shutdown.
    std::mutex m_stopLock;
    std::condition_variable m_stopSignal;
    bool m_stopSignalled = false;  // guarded by m_stopLock
    std::atomic<bool> m_stop{false};

    std::mutex m_threadLock;  // guards m_pollThread and m_pollEnded
    std::condition_variable m_pollEndedSignal;
    std::thread m_pollThread;
    bool m_pollEnded = true;
    std::atomic<bool> m_polling{false};

    ICSrvObjParentCallback* m_owner = nullptr;
    CDBTableEnumerator* m_historyCursor = nullptr;  // used by one lister at a time
};

class CGhostSrvObj : public CSrvObj {
public:
    using CSrvObj::CSrvObj;
    int TakeOffline() override { return 0; }
    int PoleForServer() override { return 0; }
    // Initialize without owner, then IsOnline: 1 only when both give 1.
    int Initialize();
};

// A configuration-database object borrowed from a server for one call:
// given back when the object goes. get() is null when none could be had.
class BorrowedConfigDB {
public:
    explicit BorrowedConfigDB(CSrvObj* server) : m_server(server) {
        if (m_server != nullptr) m_db = m_server->AllocateConfigDB();
    }
    ~BorrowedConfigDB() {
        if (m_db != nullptr) m_server->ReleaseConfigDB(m_db);
    }
    BorrowedConfigDB(const BorrowedConfigDB&) = delete;
    BorrowedConfigDB& operator=(const BorrowedConfigDB&) = delete;
    CAuditRepositoryServerConfigDB* get() const { return m_db; }

private:
    CSrvObj* m_server;
    CAuditRepositoryServerConfigDB* m_db = nullptr;
};
