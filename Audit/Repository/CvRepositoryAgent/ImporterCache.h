// The import cache of one push-file import: turns the names and texts of
// the rows into the ids of the repository's dimension tables (OS users,
// logins, domains, hosts, applications, owners, tables, keys and key
// descriptions), imports the session rows into corvsessions by bulk copy
// and finds the session a logged operation belongs to.
//
// It belongs to one import and is used by that import's thread only; the
// id generators it calls on the repository are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "DB.h"
#include "ImportRepository.h"
#include "ODBC.h"
#include "RuntimeHelpers.h"
#include "SqlTypes.h"

class ImporterCache {
public:
    // The six name caches; the overflow flag of cache id i is 1 << i.
    enum NameCache { kLogins = 0, kUsers, kDomains, kHosts, kApplications, kOwners, kNameCacheCount };
    static constexpr uint32_t kPreFillLimit = 50000;
    static constexpr unsigned kNameBytes = 260;

    ImporterCache(IImportRepository* repository, uint16_t capacity, const SYSTEMTIME* from, const SYSTEMTIME* to);
    ~ImporterCache();
    ImporterCache(const ImporterCache&) = delete;
    ImporterCache& operator=(const ImporterCache&) = delete;

    int isObjectReady() const;

    // Session phase.
    int PrepareSessionImport();
    int UnPrepareSessionImport();
    int ImportSession(uint32_t serverId, uint32_t type, const TIMESTAMP_STRUCT& eventTime,
                      const TIMESTAMP_STRUCT& startTime, uint32_t spid, const char* login, const char* application,
                      const char* host, const char* domain, const char* osUser);
    int ImportSessionV1(uint32_t serverId, uint32_t type, const TIMESTAMP_STRUCT& eventTime,
                        const TIMESTAMP_STRUCT& startTime, uint32_t spid, const char* login, const char* application,
                        const char* host, const char* domain, const char* osUser);

    // Log-data phase.
    int PrepareLogDataImport();
    int GetTableId(const char* objectIdText, uint32_t databaseId, uint32_t& tableId);
    int GetKeyId(const char* valueList, const char* columnList, uint32_t tableId, uint64_t& keyId);
    int GetKeyId(const char* valueList, const char* columnList, const char* objectIdText, uint32_t databaseId,
                 uint64_t& keyId);
    int GetSession(uint32_t serverId, const SYSTEMTIME& time, uint32_t spid, int& found, uint64_t& sessionId);

    // Both phases.
    int LookupOwner(const char* name, uint32_t& id) { return LookupName(kOwners, name, id); }
    void Flush();

    uint32_t OverflowFlags() const { return m_overflow; }
    // Whole seconds of the session import's load, flush, update and select.
    uint64_t diagSessionLoadTime() const { return Seconds(m_loadTime); }
    uint64_t diagSessionLoadTimeFlushing() const { return Seconds(m_flushTime); }
    uint64_t diagSessionLoadTimeUpdating() const { return Seconds(m_updateTime); }
    uint64_t diagSessionLoadTimeSelecting() const { return Seconds(m_selectTime); }
    uint64_t RecordsLoaded() const { return m_recordsLoaded; }
    uint64_t RecordsFlushed() const { return m_recordsFlushed; }

private:
    struct Session {
        std::string osUser, domain, host, application, login;
        SYSTEMTIME start{}, end{};
        uint64_t sessionId = 0;
        uint32_t serverId = 0;
    };
    struct KeyItem {
        uint64_t keyId;
        uint32_t tableId;
        uint32_t keyDescId;
    };
    struct TableItem {
        uint32_t tableId;
        uint32_t databaseId;
        std::string tableName;
    };
    // A bulk-copy cell: a 4-byte length (-1 for NULL) and the text.
    struct SessionCell {
        int32_t length;
        char text[44];  // the longest time text a SYSTEMTIME can give
    };
    static constexpr unsigned kSessionColumns = 10;
    // A name dimension: its cache, and the cells of its prepared insert.
    struct Dimension {
        std::map<std::string, uint32_t, CStricmp> names;
        SQLINTEGER idCell = 0;
        char nameCell[kNameBytes] = {};
    };

    int ImportSessionRow(uint32_t serverId, uint32_t type, const TIMESTAMP_STRUCT& eventTime,
                         const TIMESTAMP_STRUCT& startTime, uint32_t spid, const char* login, const char* application,
                         const char* host, const char* domain, const char* osUser, bool version1);
    int LookupName(NameCache cache, const char* name, uint32_t& id);
    int PreFill(NameCache cache, const char* query, unsigned nameChars);
    int PreFillSessionCaches();
    int PreFillLogDataCaches();
    int QueryName(NameCache cache, const char* name, uint32_t& id, int& notFound);
    int Fetch(DB& db, SQLHSTMT statement, int& found);
    int CheckKeysTable(const char* valueList, uint32_t tableId, uint64_t& keyId, uint32_t& keyDescId, int& found);
    int GetKeyDescId(const char* columnList, uint32_t& id);
    int CheckKeyDescTable(const char* columnList, uint32_t& id, int& found);
    void ResetHandles();
    void FlushSessionImport(const SYSTEMTIME& time);
    int InsertSessionRow(Session& row, uint32_t spid);
    void EndBulkCopy();
    uint64_t Seconds(uint64_t ticks) const { return m_frequency ? ticks / m_frequency : 0; }
    template <typename Map, typename Item>
    void CacheBounded(Map& map, const std::string& key, Item item);

    ImportRepositoryRef m_repository;
    SYSTEMTIME m_rangeStart{}, m_rangeEnd{};
    std::unique_ptr<DB> m_first, m_second;
    std::unique_ptr<ODBC::blkConnection> m_bulkConnection;
    std::unique_ptr<ODBC::blkStatement> m_bulk;
    SessionCell m_cells[kSessionColumns] = {};

    Dimension m_dimensions[kNameCacheCount];
    uint32_t m_overflow = 0;
    uint32_t m_limit;

    std::map<std::string, KeyItem, CStricmp> m_keys;
    std::map<std::string, uint32_t, CStricmp> m_keyDescs;
    std::map<std::string, TableItem, CStricmp> m_tables;
    std::map<uint32_t, Session> m_pendingLogins;
    std::map<uint32_t, Session> m_sessionLookups;

    // Parameters and columns of the log-data statements.
    std::unique_ptr<char[]> m_objectIdParam, m_valueParam, m_columnParam;
    SQLINTEGER m_tableIdParam = 0, m_databaseIdParam = 0, m_keyDescIdParam = 0;
    SQLLEN m_nts = SQL_NTS;
    TIMESTAMP_STRUCT m_lookupTime{}, m_foundStart{}, m_foundEnd{};
    SQLINTEGER m_lookupSpid = 0, m_lookupServer = 0;
    uint64_t m_foundSession = 0;
    SQLINTEGER m_foundIds[5] = {};
    SQLLEN m_foundIndicators[8] = {};  // of the eight look-up columns; NULL ids are allowed

    uint64_t m_startMark = 0, m_loadTime = 0, m_flushTime = 0, m_updateTime = 0, m_selectTime = 0;
    uint64_t m_recordsLoaded = 0, m_recordsFlushed = 0, m_recordsUpdated = 0, m_recordsSelected = 0;
    uint64_t m_frequency = 0;
    bool m_ready = false;
};
