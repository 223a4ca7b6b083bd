// CProfiler: the login behind a server process id at a time, from the
// trace of login events kept in an event table of the connected database,
// with a cache of one login per spid.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "OdbcApi.h"
#include "log/SorbexRecords.h"

class DB;

class CProfiler {
public:
    CProfiler();
    // Disconnects and frees the cache.
    ~CProfiler();
    CProfiler(const CProfiler&) = delete;
    CProfiler& operator=(const CProfiler&) = delete;

    // Opens the connection, checks the event table and prepares the four
    // queries; 1, or 0 (logged) when a step fails.
    int Connect(const char* server, const char* database, const char* login, const char* password);
    // The login of the spid at the time; 1, or 0 with the output zeroed.
    int GetLogin(uint32_t spid, const SYSTEMTIME& time, CLogin* out);
    const CLogin* FindLogin(uint32_t spid, const SYSTEMTIME& time) const;
    void FreeLogins();
    void ResetMarks();
    // Lookups that went to the server (for the cache's tests and figures).
    uint32_t GetQueryCount() const { return m_queryCount; }

    static constexpr const char* kEventTable = "twAuditCollectEventData";

private:
    // A cached login: a 1328-byte block of TheLoginPool.
    struct CachedLogin {
        CLogin login;
        uint32_t mark;
    };
    int Prepare(int index, const char* sql);
    int Execute(int index, bool* row);

    std::unique_ptr<DB> m_db;
    int32_t m_prepared = 0;
    // Parameters and result buffers bound to the statements.
    SQLINTEGER m_spidParam = 0;
    TIMESTAMP_STRUCT m_timeParam{};
    char16_t m_names[5][kLoginTextChars]{};
    SQLLEN m_nameIndicators[5]{};
    TIMESTAMP_STRUCT m_startResult{};
    TIMESTAMP_STRUCT m_endResult{};
    SQLLEN m_startIndicator = 0;
    SQLLEN m_endIndicator = 0;
    std::unordered_map<uint32_t, CachedLogin*> m_cache;
    uint32_t m_queryCount = 0;
};
