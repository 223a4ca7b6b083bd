// The repository agent's in-memory object for one repository database: its
// name, number, retention value and archive directory, the repository
// server it lives on, the generators of the numbers that imported rows
// receive, a count of running imports, and the session time ranges already
// imported.
//
// Numbers are handed out from blocks that the object reserves in the
// repository database (CAuditRepositoryServerConfigDB::ReserveRepositoryIds),
// so that every importer of a repository, in this process or another, hands
// out numbers of its own, and a counter never goes below a number it or
// anyone else has handed out.
//
// CGhostRepository is the same object without reference counting, for a
// destination that its owner holds outright.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "CrString.h"
#include "CvTypes.h"
#include "Mutex.h"
#include "RepositoryServerConfigDB.h"
#include "SqlTypes.h"
#include "Version.h"

class CSrvObj;

// A closed range [start, end] of session times under one key number.
struct SessionRangeKey {
    DWORD key = 0;
    SYSTEMTIME start{};
    SYSTEMTIME end{};

    // Same key number, and the two closed ranges share an instant.
    bool overlap(const SessionRangeKey& other) const;
    // With the same number and an overlap: the earlier start and the later
    // end; otherwise unchanged.
    void merge(const SessionRangeKey& other);
};

// By key number, then by start time; the end does not take part.
struct SessionRangeKeyCompare {
    bool operator()(const SessionRangeKey& a, const SessionRangeKey& b) const;
};

class CRepository {
public:
    static constexpr DWORD kNameChars = 260;
    // Numbers reserved at a time: many for the kinds every imported row
    // takes, few for the kinds that grow slowly and are 32-bit.
    static constexpr ULONGLONG kWideBlock = 4096;
    static constexpr ULONGLONG kNarrowBlock = 64;

    CRepository(const char* name, DWORD retainValue, DWORD repositoryId, const char* archiveDir, CSrvObj* server,
                int skipOnlineCheck);

    virtual ~CRepository();
    // 0 with tid = 2^64 - 1 when the counter stands there; 0 when no
    // further block could be reserved.
    virtual int GetNextTid(ULONGLONG& tid);
    virtual int GetCurrentTid(ULONGLONG& tid);
    // Moves the counter up to tid (never down).
    virtual int SeedTid(const ULONGLONG& tid);
    virtual int GetNextKeyId(ULONGLONG& id);
    virtual int GetNextUserId(DWORD& id);
    virtual int GetNextLoginId(DWORD& id);
    virtual int GetNextDomainId(DWORD& id);
    virtual int GetNextHostId(DWORD& id);
    virtual int GetNextAppId(DWORD& id);
    virtual int GetNextOwnerId(DWORD& id);
    virtual int GetNextSessionId(ULONGLONG& id);
    virtual DWORD GetRepId() const { return m_repositoryId; }
    virtual const char* GetServerName() const;
    virtual const char* GetDatabase() const { return m_database; }
    virtual int GetVersion(Corvane::Version& version);
    virtual int GetStatus(DWORD& status);
    virtual const char* GetArchiveDir() const { return m_archiveDir; }
    virtual DWORD GetRetainValue() const { return m_retainValue; }
    virtual CEnumerator* QueryArchive(const SYSTEMTIME& from, const SYSTEMTIME& to);
    virtual int Fetch(CEnumerator* cursor, char* pushFileName, DWORD size, SYSTEMTIME& dataStart,
                      SYSTEMTIME& dataEnd);
    virtual int RemoveFile(char* file);
    virtual CSrvObj* GetServer();
    virtual int IsOnline();
    virtual DWORD IsImporting();
    virtual int IsTruncating() const { return m_truncating; }
    virtual DWORD ImportLock();
    virtual DWORD ImportUnLock();
    virtual int CheckSessionRange(DWORD key, const SYSTEMTIME& start, const SYSTEMTIME& end);
    virtual int CheckSessionRange(DWORD key, const SYSTEMTIME& instant);
    virtual int CheckSessionRange(DWORD key, const TIMESTAMP_STRUCT& start, const TIMESTAMP_STRUCT& end);
    virtual int CheckSessionRange(DWORD key, const TIMESTAMP_STRUCT& instant);
    virtual int IncludeSessionRange(DWORD key, const SYSTEMTIME& start, const SYSTEMTIME& end);
    virtual LONG AddRef();
    virtual LONG Release();

    const char* GetName() const { return m_name; }
    // The ranges of the session map, in map order (for the status display).
    size_t SessionRangeCount();

    static void* operator new(size_t size);
    static void operator delete(void* block);

    CRepository(const CRepository&) = delete;
    CRepository& operator=(const CRepository&) = delete;

private:
    // One kind of number: [next, limit) is reserved for this object.
    struct Generator {
        std::mutex lock;
        ULONGLONG next = 0;   // guarded by lock
        ULONGLONG limit = 0;  // guarded by lock; next == limit: nothing left
        ULONGLONG atLeast = 1;  // guarded by lock; the next block starts no lower
    };
    int Next(RepositoryIdKind kind, ULONGLONG& id);
    // Reserves a new block for the generator; its lock is held.
    int Refill(RepositoryIdKind kind, Generator& g, CAuditRepositoryServerConfigDB* configDb);
    int Seed(CAuditRepositoryServerConfigDB* configDb);

    Mutex m_refLock;
    LONG m_refCount = 1;  // guarded by m_refLock

    CSrvObj* m_server;  // counted reference, may be null
    char m_name[kNameChars];
    char m_database[kNameChars];
    DWORD m_repositoryId;
    DWORD m_retainValue;
    char m_archiveDir[kNameChars];
    std::atomic<int> m_synced{0};
    const int m_skipOnlineCheck;
    const int m_truncating = 0;

    std::mutex m_importLock;
    DWORD m_importCount = 0;  // guarded by m_importLock

    Generator m_generators[kRepositoryIdKinds];

    std::mutex m_sessionLock;
    std::map<SessionRangeKey, bool, SessionRangeKeyCompare> m_sessionRanges;  // guarded by m_sessionLock
};

class CGhostRepository : public CRepository {
public:
    using CRepository::CRepository;
    LONG AddRef() override { return 1; }
    LONG Release() override { return 1; }
};

// Whether the archive directory exists (or could be made) and a file can be
// created and deleted in it; otherwise false with the administrator's
// message.
bool ensureArchiveDirAccessible(const char* repositoryName, const char* archiveDir, CrString& message);
