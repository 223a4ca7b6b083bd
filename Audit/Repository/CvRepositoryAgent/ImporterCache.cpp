/*
 * Turns the names, tables, keys and sessions of an import into repository ids, answering from
 * memory where it can and otherwise querying or inserting through prepared statements on two
 * connections. Work comes in two phases: PrepareSessionImport, the session rows, Flush and
 * UnPrepareSessionImport, then PrepareLogDataImport and the table, key and session lookups. Both
 * preparations reset and reuse the same statement handles, so the phases cannot overlap.
 * Statements read their parameters from member buffers bound by address; a method fills the buffer
 * and then executes. Logins wait in memory by spid until an event or a flush ends them, and
 * session rows leave through a separate bulk-copy connection.
 */
#include "ImporterCache.h"

#include <cstdio>
#include <cstring>

#include "BulkCopy.h"
#include "Logger.h"
#include "TimeUtil.h"

namespace {

// Size of each of the three text parameter buffers, and also the buffer length told to the driver
// when they are bound.
constexpr size_t kParamBytes = 65536;

// What one name cache needs to be loaded, asked and extended. The methods for names are written
// once and take their differences from here.
struct DimensionInfo {
    // Must return the id as the first column and the name as the second, the order in which
    // PreFill binds them.
    const char* preFill;
    const char* direct;
    // Takes the id first and the name second, as PrepareSessionImport binds them.
    const char* insert;
    bool onSecond;   // the insert runs on the second connection
    // Index into the statements of the connection that onSecond selects. Index 0 is left out
    // because PreFill and QueryName run their direct queries on it.
    SQLSMALLINT handle;
    const char* what;  // the warning's word
    // Called on m_repository to draw the id of a new name, so ids come from the repository and not
    // from the table.
    int (IImportRepository::*next)(uint32_t&);
};

// Indexed by NameCache, so the rows must stay in the order of that enum. Handles have to differ
// within one connection: hosts and owners can both use 5 because owners are on the second.
const DimensionInfo kDimensionInfo[ImporterCache::kNameCacheCount] = {
    {"select LOGINID,LOGINNAME from corvlogins order by LOGINNAME asc",
     "select LOGINID from corvlogins where LOGINNAME = ?", "insert into corvlogins(LOGINID,LOGINNAME) values(?,?)",
     true, 1, "Login", &IImportRepository::GetNextLoginId},
    {"select OSUSERID,OSUSERNAME from corvosusers order by OSUSERNAME asc",
     "select OSUSERID from corvosusers where OSUSERNAME = ?", "insert into corvosusers(OSUSERID, OSUSERNAME) values(?,?)",
     false, 2, "User", &IImportRepository::GetNextUserId},
    {"select DOMAINID,DOMAINNAME from corvdomains order by DOMAINNAME asc",
     "select DOMAINID from corvdomains where DOMAINNAME = ?", "insert into corvdomains(DOMAINID,DOMAINNAME) values(?,?)",
     false, 3, "Domain", &IImportRepository::GetNextDomainId},
    {"select HOSTID,HOSTNAME from corvhosts order by HOSTNAME asc", "select HOSTID from corvhosts where HOSTNAME = ?",
     "insert into corvhosts(HOSTID,HOSTNAME) values(?,?)", false, 5, "Hosts", &IImportRepository::GetNextHostId},
    {"select APPLICATIONID,APPLICATIONNAME from corvapplications order by APPLICATIONNAME asc",
     "select APPLICATIONID from corvapplications where APPLICATIONNAME = ?",
     "insert into corvapplications(APPLICATIONID,APPLICATIONNAME) values(?,?)", false, 4, "Application name",
     &IImportRepository::GetNextAppId},
    {"select OWNERID,OWNERNAME from corvowners order by OWNERNAME asc",
     "select OWNERID from corvowners where OWNERNAME = ?", "insert into corvowners([OWNERID],[OWNERNAME])values(?,?)",
     true, 5, "Owner", &IImportRepository::GetNextOwnerId},
};

// In the order in which InsertSessionRow fills m_cells. Moving a name here without moving its cell
// would put values into the wrong column.
const char* const kSessionColumnNames[] = {"SESSIONID", "SERVERID", "SPID", "STARTTIME", "ENDTIME",
                                           "OSUSERID", "DOMAINID", "HOSTID", "APPLICATIONID", "LOGINID"};

// A null text becomes an empty one, and a text that does not fit is cut to size - 1 characters
// with its NUL kept.
void CopyName(char* out, const char* in, size_t size) {
    std::snprintf(out, size, "%s", in ? in : "");
}

void TimeText(char* out, size_t size, const SYSTEMTIME& t) {
    std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond, t.wMilliseconds);
}

SYSTEMTIME ToSys(const TIMESTAMP_STRUCT& ts) {
    SYSTEMTIME st{};
    SqlToSysTime(&st, &ts);
    return st;
}

}  // namespace

// Reports failure by leaving m_ready unset: a null repository, a failed allocation, missing login
// data or a connection that does not come up each return early. The owner has to ask isObjectReady
// before using the object.
ImporterCache::ImporterCache(IImportRepository* repository, uint16_t capacity, const SYSTEMTIME* from,
                             const SYSTEMTIME* to)
    : m_limit(capacity) {
    if (!repository) return;
    m_repository.Reset(repository);
    // The times are copied, so the caller's values need not outlive the constructor.
    if (from) m_rangeStart = *from;
    if (to) m_rangeEnd = *to;
    m_objectIdParam.reset(new (std::nothrow) char[kParamBytes]());
    m_valueParam.reset(new (std::nothrow) char[kParamBytes]());
    m_columnParam.reset(new (std::nothrow) char[kParamBytes]());
    if (!m_objectIdParam || !m_valueParam || !m_columnParam) {
        logger.Log(10, "Allocation Failure\n", __FILE__, __LINE__);
        return;
    }
    std::string server, login, password;
    if (!m_repository->GetServerLogin(server, login, password)) {
        logger.Log(10, "DB Connection failure\n", __FILE__, __LINE__);
        return;
    }
    const char* database = m_repository->GetDatabase();
    // Two connections with the same login. The statements are divided between them, which gives
    // each phase more handles than one connection has.
    m_first = std::make_unique<DB>(server.c_str(), database, login.c_str(), password.c_str(), nullptr);
    m_second = std::make_unique<DB>(server.c_str(), database, login.c_str(), password.c_str(), nullptr);
    if (!m_first->isObjectReady() || !m_second->isObjectReady()) {
        logger.Log(10, "DB Connection failure\n", __FILE__, __LINE__);
        return;
    }
    m_frequency = static_cast<uint64_t>(GetHighResFrequency());
    m_ready = true;
}

// EndBulkCopy handles a CvException itself, so an error on the last rows is logged and does not
// leave the destructor.
ImporterCache::~ImporterCache() { EndBulkCopy(); }

int ImporterCache::isObjectReady() const { return m_ready ? 1 : 0; }

// Finishes the bulk copy if there is one and does nothing otherwise, so the preparation, its
// counterpart and the destructor can all call it. The statement is destroyed before the connection
// it was built on.
void ImporterCache::EndBulkCopy() {
    try {
        if (m_bulk) m_bulk->Done();
    } catch (const CvException& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
    }
    m_bulk.reset();
    m_bulkConnection.reset();
}

// Clears cursors, column bindings and parameters of the handles from 1 up, because the phases give
// the same handle different work: handle 3 of the first connection inserts domains in one and
// looks up tables in the other. Handle 0 is left to PreFill and QueryName, which reset it
// themselves.
void ImporterCache::ResetHandles() {
    for (DB* db : {m_first.get(), m_second.get()}) {
        for (int i = 1; i < DB::kStatementCount; ++i) {
            SQLFreeStmt(db->hstmt[i], SQL_CLOSE);
            SQLFreeStmt(db->hstmt[i], SQL_UNBIND);
            SQLFreeStmt(db->hstmt[i], SQL_RESET_PARAMS);
        }
    }
}

// ---- name caches ----

int ImporterCache::PreFill(NameCache cache, const char* query, unsigned nameChars) {
    Dimension& d = m_dimensions[cache];
    d.names.clear();
    SQLHSTMT h = m_first->hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    SQLINTEGER id = 0;
    // One more than the longest name asked for, to make room for the NUL. The string keeps its
    // full size while the driver writes into it, which is why the name is later taken with
    // c_str().
    std::string name(nameChars + 1, '\0');
    SQLLEN idInd = 0, nameInd = 0;
    int ok = m_first->SQLSuccess(SQLExecDirect(h, SqlText(query), SQL_NTS), h) &&
             m_first->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &idInd), h) &&
             m_first->SQLSuccess(SQLBindCol(h, 2, SQL_C_CHAR, name.data(), static_cast<SQLLEN>(name.size()), &nameInd), h);
    if (!ok) {
        CvError("%s", m_first->GetSTMTError());
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        return 0;
    }
    uint32_t loaded = 0;
    for (;;) {
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!m_first->SQLSuccess(rc, h)) {
            CvError("%s", m_first->GetSTMTError());
            ok = 0;
            break;
        }
        // A NULL name is stored as the empty text. If two rows carry the same name, emplace keeps
        // the id of the first.
        d.names.emplace(nameInd == SQL_NULL_DATA ? std::string() : std::string(name.c_str()), static_cast<uint32_t>(id));
        // The bit is set as soon as the limit is reached, even if the table has no further row.
        // From then on LookupName no longer takes a miss in this cache as proof that the name is
        // new.
        if (++loaded == kPreFillLimit) {
            m_overflow |= 1u << cache;
            CvWarning("Import cache overflow, this may result in sub optimal import times. Cache id = %d",
                      static_cast<int>(cache));
            break;
        }
    }
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return ok;
}

int ImporterCache::PreFillSessionCaches() {
    // PreFill sets overflow bits but never clears them, so a new load has to start from zero.
    m_overflow = 0;
    for (int c = 0; c < kNameCacheCount; ++c)
        if (!PreFill(static_cast<NameCache>(c), kDimensionInfo[c].preFill, 511)) return 0;
    return 1;
}

int ImporterCache::PreFillLogDataCaches() {
    // Clears the bit of the owners alone. The other caches keep their names from the session phase
    // and with them their overflow bits.
    m_overflow &= ~(1u << kOwners);
    return PreFill(kOwners, "select OWNERID, OWNERNAME from corvowners order by OWNERNAME asc", 255);
}

// Asks the table for one name. The return value tells whether the query worked and notFound
// whether the name is absent; id is written only when a row came back.
int ImporterCache::QueryName(NameCache cache, const char* name, uint32_t& id, int& notFound) {
    notFound = 1;
    SQLHSTMT h = m_first->hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    SQLINTEGER value = 0;
    SQLLEN ind = 0, nts = SQL_NTS;
    int ok = m_first->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, kNameBytes, 0,
                                                  const_cast<char*>(name), 0, &nts), h) &&
             m_first->SQLSuccess(SQLExecDirect(h, SqlText(kDimensionInfo[cache].direct), SQL_NTS), h) &&
             m_first->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &value, 0, &ind), h);
    if (ok) {
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) {
            notFound = 1;
        } else if (m_first->SQLSuccess(rc, h)) {
            notFound = 0;
            id = static_cast<uint32_t>(value);
        } else {
            ok = 0;
        }
    }
    if (!ok) CvError("%s", m_first->GetSTMTError());
    // The parameter and the column were bound to locals of this call. They are released here, or
    // the next use of the handle would read and write memory that no longer belongs to them.
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return ok;
}

// A name missing from an overflowed cache is asked of the table, whatever
// its place in the cache's order: the table's ORDER BY follows the column's
// collation, which need not agree with the cache's comparison, and another
// import may have added the name since the pre-fill.
int ImporterCache::LookupName(NameCache cache, const char* name, uint32_t& id) {
    id = 0;
    if (!name) return 0;
    Dimension& d = m_dimensions[cache];
    auto it = d.names.find(name);
    if (it != d.names.end()) {
        id = it->second;
        return 1;
    }
    const DimensionInfo& info = kDimensionInfo[cache];
    if (m_overflow & (1u << cache)) {
        CvWarning("Performance: %s cache miss.  Issuing direct query to table.", info.what);
        int notFound = 1;
        if (!QueryName(cache, name, id, notFound)) return 0;
        if (!notFound) {
            // Remembered, so the direct query is made once per name. This may take the cache
            // beyond the pre-fill limit.
            d.names.emplace(name, id);
            return 1;
        }
    }
    uint32_t next = 0;
    if (!(m_repository.get()->*info.next)(next)) {
        CvError("The repository gave no new id for %s", name);
        return 0;
    }
    // idCell and nameCell are the buffers bound to the insert, so filling them sets its
    // parameters. The phase that prepared this insert must be the current one.
    d.idCell = static_cast<SQLINTEGER>(next);
    CopyName(d.nameCell, name, sizeof d.nameCell);
    DB& db = info.onSecond ? *m_second : *m_first;
    SQLHSTMT h = db.hstmt[info.handle];
    if (!db.SQLSuccess(SQLExecute(h), h)) {
        CvError("%s", db.GetSTMTError());
        SQLFreeStmt(h, SQL_CLOSE);
        return 0;
    }
    SQLFreeStmt(h, SQL_CLOSE);
    id = next;
    // Cached only after the insert worked. A name whose insert failed is tried again at its next
    // use, with another id.
    d.names.emplace(name, id);
    return 1;
}

// ---- tables, keys, key descriptions ----

int ImporterCache::Fetch(DB& db, SQLHSTMT statement, int& found) {
    found = 0;
    // ODBC refuses to execute a statement whose cursor is still open, so any earlier one is closed
    // first.
    SQLFreeStmt(statement, SQL_CLOSE);
    int ok = db.SQLSuccess(SQLExecute(statement), statement);
    if (ok) {
        SQLRETURN rc = SQLFetch(statement);
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) found = 1;
        else if (rc != SQL_NO_DATA) ok = db.SQLSuccess(rc, statement);
    }
    if (!ok) db.LogError(__FILE__, __LINE__);
    SQLFreeStmt(statement, SQL_CLOSE);
    return ok;
}

// Adds or replaces an entry and keeps the map from growing without bound.
template <typename Map, typename Item>
void ImporterCache::CacheBounded(Map& map, const std::string& key, Item item) {
    auto it = map.find(key);
    if (it != map.end()) {
        it->second = std::move(item);
        return;
    }
    // The size is compared before the insert, so the map settles at m_limit + 1 entries: with a
    // limit of 100, the entry added at size 101 first removes one. The victim is whichever comes
    // first in the map's order, not the least used.
    if (map.size() > m_limit) map.erase(map.begin());
    map.emplace(key, std::move(item));
}

// Finds the repository's id for a source table. It returns 0 both for a failed query and for a
// table the repository does not know, and only the failure is logged.
int ImporterCache::GetTableId(const char* objectIdText, uint32_t databaseId, uint32_t& tableId) {
    if (!objectIdText) return 0;
    auto it = m_tables.find(objectIdText);
    // The key is the object id alone, but two databases can use the same one. An entry of another
    // database counts as a miss and is then replaced.
    if (it != m_tables.end() && it->second.databaseId == databaseId) {
        tableId = it->second.tableId;
        return 1;
    }
    SQLHSTMT h = m_first->hstmt[3];
    m_databaseIdParam = static_cast<SQLINTEGER>(databaseId);
    CopyName(m_objectIdParam.get(), objectIdText, 64);
    SQLINTEGER id = 0;
    char name[256] = {};
    SQLLEN idInd = 0, nameInd = 0;
    // Bound to locals for this single fetch and unbound right after it, before any return.
    SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &idInd);
    SQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &nameInd);
    int found = 0;
    int ok = Fetch(*m_first, h, found);
    SQLFreeStmt(h, SQL_UNBIND);
    if (!ok) {
        logger.Log(10, "Fetch failed\n", __FILE__, __LINE__);
        return 0;
    }
    // The absence is not cached, so a table added later is found by the next call.
    if (!found) return 0;
    tableId = static_cast<uint32_t>(id);
    CacheBounded(m_tables, objectIdText, TableItem{tableId, databaseId, name});
    return 1;
}

// Looks for a key row by table and value list. The ids are set and cached only when found is 1; a
// return of 1 by itself just says that the query worked.
int ImporterCache::CheckKeysTable(const char* valueList, uint32_t tableId, uint64_t& keyId, uint32_t& keyDescId,
                                  int& found) {
    SQLHSTMT h = m_first->hstmt[1];
    m_tableIdParam = static_cast<SQLINTEGER>(tableId);
    // This buffer is bound to two parameters of the query, the prefix and the whole value, so one
    // copy supplies both.
    CopyName(m_valueParam.get(), valueList, kParamBytes);
    SQLBIGINT key = 0;
    SQLINTEGER desc = 0;
    SQLLEN keyInd = 0, descInd = 0;
    SQLBindCol(h, 1, SQL_C_SBIGINT, &key, 0, &keyInd);
    SQLBindCol(h, 2, SQL_C_SLONG, &desc, 0, &descInd);
    int ok = Fetch(*m_first, h, found);
    SQLFreeStmt(h, SQL_UNBIND);
    if (!ok) {
        logger.Log(10, "Fetch() failed\n", __FILE__, __LINE__);
        return 0;
    }
    if (found) {
        keyId = static_cast<uint64_t>(key);
        keyDescId = static_cast<uint32_t>(desc);
        CacheBounded(m_keys, valueList, KeyItem{keyId, tableId, keyDescId});
    }
    return 1;
}

// Looks for a column list in the key descriptions. As in CheckKeysTable, the result is in found,
// and the return value speaks only of the query.
int ImporterCache::CheckKeyDescTable(const char* columnList, uint32_t& id, int& found) {
    SQLHSTMT h = m_first->hstmt[2];
    CopyName(m_columnParam.get(), columnList, kParamBytes);
    SQLINTEGER desc = 0;
    SQLLEN ind = 0;
    SQLBindCol(h, 1, SQL_C_SLONG, &desc, 0, &ind);
    int ok = Fetch(*m_first, h, found);
    SQLFreeStmt(h, SQL_UNBIND);
    if (!ok) {
        logger.Log(10, "Fetch failed\n", __FILE__, __LINE__);
        return 0;
    }
    if (found) {
        id = static_cast<uint32_t>(desc);
        if (!m_keyDescs.count(columnList)) {
            // The same bound as in CacheBounded: one entry goes when the map already holds more
            // than m_limit.
            if (m_keyDescs.size() > m_limit) m_keyDescs.erase(m_keyDescs.begin());
            m_keyDescs.emplace(columnList, id);
        }
    }
    return 1;
}

// Returns the id of a column list, adding the list if it is new. The insert supplies just the
// text, and the table assigns the id, so the row is read back afterwards. The read-back also puts
// it into the cache.
int ImporterCache::GetKeyDescId(const char* columnList, uint32_t& id) {
    auto it = m_keyDescs.find(columnList);
    if (it != m_keyDescs.end()) {
        id = it->second;
        return 1;
    }
    int found = 0;
    if (!CheckKeyDescTable(columnList, id, found)) return 0;
    if (found) return 1;
    CopyName(m_columnParam.get(), columnList, kParamBytes);
    SQLHSTMT insert = m_first->hstmt[5];
    if (!m_first->SQLSuccess(SQLExecute(insert), insert)) {
        m_first->LogError(__FILE__, __LINE__);
        SQLFreeStmt(insert, SQL_CLOSE);
        return 0;
    }
    SQLFreeStmt(insert, SQL_CLOSE);
    if (!CheckKeyDescTable(columnList, id, found)) {
        logger.Log(10, "CheckKeyDescTable() failed\n", __FILE__, __LINE__);
        return 0;
    }
    // The insert succeeded but its row cannot be found again. Without an id there is nothing to
    // return, so this counts as a failure.
    if (!found) {
        logger.Log(10, "Unexpected failure\n", __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

// Returns the id of a key, creating key and description as needed. The work goes from memory to
// the table and then to an insert followed by a second look at the table, which supplies the id
// and fills the cache.
int ImporterCache::GetKeyId(const char* valueList, const char* columnList, uint32_t tableId, uint64_t& keyId) {
    if (!valueList || !columnList) return 0;
    auto it = m_keys.find(valueList);
    // Value lists repeat across tables. If "5" is cached for table 3 and asked for table 4, the
    // entry does not match, the table is queried, and the entry then belongs to table 4.
    if (it != m_keys.end() && it->second.tableId == tableId) {
        keyId = it->second.keyId;
        return 1;
    }
    uint32_t keyDescId = 0;
    int found = 0;
    if (!CheckKeysTable(valueList, tableId, keyId, keyDescId, found)) {
        logger.Log(10, "CheckKeysTable() failed\n", __FILE__, __LINE__);
        return 0;
    }
    if (found) return 1;
    // A new key: its description first, then the key row, read back for its id.
    if (!GetKeyDescId(columnList, keyDescId)) {
        logger.Log(10, "GetKeyDescId() failed\n", __FILE__, __LINE__);
        logger.Log(10, "NewKey() failed\n", __FILE__, __LINE__);
        return 0;
    }
    // These cells are bound to the insert on handle 4. The description id must be known by now,
    // because the key row refers to it.
    m_tableIdParam = static_cast<SQLINTEGER>(tableId);
    m_keyDescIdParam = static_cast<SQLINTEGER>(keyDescId);
    CopyName(m_valueParam.get(), valueList, kParamBytes);
    SQLHSTMT insert = m_first->hstmt[4];
    if (!m_first->SQLSuccess(SQLExecute(insert), insert)) {
        m_first->LogError(__FILE__, __LINE__);
        SQLFreeStmt(insert, SQL_CLOSE);
        logger.Log(10, "NewKey() failed\n", __FILE__, __LINE__);
        return 0;
    }
    SQLFreeStmt(insert, SQL_CLOSE);
    if (!CheckKeysTable(valueList, tableId, keyId, keyDescId, found)) {
        logger.Log(10, "CheckKeysTable() failed\n", __FILE__, __LINE__);
        logger.Log(10, "NewKey() failed\n", __FILE__, __LINE__);
        return 0;
    }
    if (!found) {
        logger.Log(10, "Unexpected failure\n", __FILE__, __LINE__);
        logger.Log(10, "NewKey() failed\n", __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

// Resolves the table first and gives up if it is unknown, so no key row is written without a valid
// table id.
int ImporterCache::GetKeyId(const char* valueList, const char* columnList, const char* objectIdText,
                            uint32_t databaseId, uint64_t& keyId) {
    uint32_t tableId = 0;
    if (GetTableId(objectIdText, databaseId, tableId) <= 0) return 0;
    return GetKeyId(valueList, columnList, tableId, keyId);
}

// ---- preparation ----

int ImporterCache::PrepareSessionImport() {
    m_startMark = static_cast<uint64_t>(GetCurrentHighResCounter());
    m_recordsLoaded = m_recordsFlushed = m_recordsUpdated = m_recordsSelected = 0;
    m_loadTime = m_flushTime = m_updateTime = m_selectTime = 0;
    ResetHandles();
    if (!PreFillSessionCaches()) return 0;
    for (int c = 0; c < kNameCacheCount; ++c) {
        const DimensionInfo& info = kDimensionInfo[c];
        DB& db = info.onSecond ? *m_second : *m_first;
        SQLHSTMT h = db.hstmt[info.handle];
        Dimension& d = m_dimensions[c];
        // The driver keeps the addresses of idCell, nameCell and m_nts and reads them at each
        // execution. These members must stay where they are for as long as the statement is in
        // use.
        if (!db.SQLSuccess(SQLPrepare(h, SqlText(info.insert), SQL_NTS), h) ||
            !db.SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &d.idCell, 0, nullptr), h) ||
            !db.SQLSuccess(SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, kNameBytes, 0, d.nameCell,
                                            sizeof d.nameCell, &m_nts), h)) {
            db.LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    // Ends a bulk copy left from an earlier preparation, so its remaining rows are finished before
    // the new one replaces it.
    EndBulkCopy();
    std::string server, login, password;
    m_repository->GetServerLogin(server, login, password);
    try {
        DBMSINFO info = {DBMS_SQLSERVER};
        m_bulkConnection = std::make_unique<ODBC::blkConnection>(server.c_str(), m_repository->GetDatabase(), login.c_str(),
                                                                 password.c_str(), "Corvane Repository Agent BlkCpy", info);
        m_bulk = std::make_unique<ODBC::blkStatement>(*m_bulkConnection, m_repository->GetDatabase(), "corvsessions", 500);
        // Each cell is bound as a 4-byte length followed by its text. SessionCell must therefore
        // begin with the length, with the text directly behind it, and InsertSessionRow has to set
        // both.
        for (unsigned i = 0; i < kSessionColumns; ++i)
            m_bulk->Bind(kSessionColumnNames[i], SQLCHARACTER, &m_cells[i], SQL_VARLEN_DATA, 4, nullptr, 0);
    } catch (const CvException& e) {
        CvError("Allocation failure\n%s", e.GetMessage());
        m_bulk.reset();
        m_bulkConnection.reset();
        return 0;
    }
    return 1;
}

// Closes the session phase. The load time is the raw counter difference since PrepareSessionImport
// and so covers everything done in between. Session rows offered after this are refused because
// the bulk copy is gone.
int ImporterCache::UnPrepareSessionImport() {
    m_loadTime = static_cast<uint64_t>(GetCurrentHighResCounter()) - m_startMark;
    m_startMark = 0;
    EndBulkCopy();
    return 1;
}

// Opens the log phase and gives the handles their new statements. The name inserts of the session
// phase are gone after the reset; only the one for owners is prepared again, so owners are the
// only names that can still be added in this phase.
int ImporterCache::PrepareLogDataImport() {
    ResetHandles();
    if (!PreFillLogDataCaches()) return 0;
    DB& f = *m_first;
    DB& s = *m_second;
    auto prepare = [](DB& db, SQLHSTMT h, const char* text) {
        return db.SQLSuccess(SQLPrepare(h, SqlText(text), SQL_NTS), h);
    };
    // `size` is the declared length of the SQL parameter, while the buffer behind it is always
    // kParamBytes long. The length cell holds SQL_NTS, so the driver reads up to the NUL.
    auto text = [](DB& db, SQLHSTMT h, SQLUSMALLINT n, char* buffer, SQLULEN size, SQLLEN* nts) {
        return db.SQLSuccess(SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, size, 0, buffer,
                                              static_cast<SQLLEN>(kParamBytes), nts), h);
    };
    auto integer = [](DB& db, SQLHSTMT h, SQLUSMALLINT n, SQLINTEGER* cell) {
        return db.SQLSuccess(SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, cell, 0, nullptr), h);
    };
    Dimension& owner = m_dimensions[kOwners];
    // Handles 1 to 3 look up keys, key descriptions and tables; 4 and 5 insert keys and key
    // descriptions. The && chain stops at the first failure, so the error logged below is the one
    // that caused it. The key query compares the first 200 characters as well as the whole value,
    // and the insert fills that prefix column the same way.
    bool ok =
        prepare(f, f.hstmt[1],
                "select KEYID, KEYDESCID from corvkeys (nolock) where TABLEID = ? AND VALUEPREFIX = LEFT(?, 200) "
                "AND VALUE = ?") &&
        integer(f, f.hstmt[1], 1, &m_tableIdParam) && text(f, f.hstmt[1], 2, m_valueParam.get(), 4000, &m_nts) &&
        text(f, f.hstmt[1], 3, m_valueParam.get(), 4000, &m_nts) &&
        prepare(f, f.hstmt[2], "select KEYDESCID from corvkeydesc (nolock) where COLUMNS = ?") &&
        text(f, f.hstmt[2], 1, m_columnParam.get(), 4000, &m_nts) &&
        prepare(f, f.hstmt[3], "select TABLEID, TABLENAME from corvtables (nolock) where DATABASEID = ? AND OBJECTID = ?") &&
        integer(f, f.hstmt[3], 1, &m_databaseIdParam) && text(f, f.hstmt[3], 2, m_objectIdParam.get(), 32, &m_nts) &&
        prepare(f, f.hstmt[4],
                "insert into corvkeys(TABLEID, KEYDESCID, VALUE, VALUEPREFIX) values(?,?,?,LEFT(?, 200))") &&
        integer(f, f.hstmt[4], 1, &m_tableIdParam) && integer(f, f.hstmt[4], 2, &m_keyDescIdParam) &&
        text(f, f.hstmt[4], 3, m_valueParam.get(), 4000, &m_nts) &&
        text(f, f.hstmt[4], 4, m_valueParam.get(), 4000, &m_nts) &&
        prepare(f, f.hstmt[5], "insert into corvkeydesc(COLUMNS) values(?)") &&
        text(f, f.hstmt[5], 1, m_columnParam.get(), 4000, &m_nts);
    if (!ok) {
        f.LogError(__FILE__, __LINE__);
        return 0;
    }
    // The handle and cells that kDimensionInfo names for owners, so LookupName works for them
    // unchanged.
    SQLHSTMT o = s.hstmt[5];
    SQLHSTMT l = s.hstmt[4];
    // The session query binds one time cell twice, for the start and the end condition. Fetch
    // reads a single row, so the descending order decides: with sessions 08:00-12:00 and
    // 10:00-11:00 on one spid, a time of 10:30 gets the second.
    ok = prepare(s, o, "insert into corvowners(OWNERID, OWNERNAME) values(?,?)") && integer(s, o, 1, &owner.idCell) &&
         s.SQLSuccess(SQLBindParameter(o, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, kNameBytes, 0, owner.nameCell,
                                       sizeof owner.nameCell, &m_nts), o) &&
         prepare(s, l,
                 "select STARTTIME, ENDTIME, SESSIONID, OSUSERID, DOMAINID, HOSTID, APPLICATIONID, LOGINID from "
                 "corvsessions (nolock) where STARTTIME <= ? and ENDTIME >= ? and SPID = ? and SERVERID = ? order by "
                 "STARTTIME desc") &&
         s.SQLSuccess(SQLBindParameter(l, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                       &m_lookupTime, 0, nullptr), l) &&
         s.SQLSuccess(SQLBindParameter(l, 2, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                       &m_lookupTime, 0, nullptr), l) &&
         integer(s, l, 3, &m_lookupSpid) && integer(s, l, 4, &m_lookupServer) &&
         s.SQLSuccess(SQLBindCol(l, 1, SQL_C_TYPE_TIMESTAMP, &m_foundStart, 0, &m_foundIndicators[0]), l) &&
         s.SQLSuccess(SQLBindCol(l, 2, SQL_C_TYPE_TIMESTAMP, &m_foundEnd, 0, &m_foundIndicators[1]), l) &&
         s.SQLSuccess(SQLBindCol(l, 3, SQL_C_UBIGINT, &m_foundSession, 0, &m_foundIndicators[2]), l);
    // Columns 4 to 8 go into m_foundIds 0 to 4, with indicators 3 to 7 after the three used above.
    // The test of ok in the condition ends the loop at the first failure.
    for (SQLUSMALLINT c = 0; ok && c < 5; ++c)
        ok = s.SQLSuccess(SQLBindCol(l, static_cast<SQLUSMALLINT>(4 + c), SQL_C_SLONG, &m_foundIds[c], 0,
                                          &m_foundIndicators[3 + c]), l);
    if (!ok) {
        s.LogError(__FILE__, __LINE__);
        return 0;
    }
    return 1;
}

// ---- sessions ----

int ImporterCache::ImportSession(uint32_t serverId, uint32_t type, const TIMESTAMP_STRUCT& eventTime,
                                 const TIMESTAMP_STRUCT& startTime, uint32_t spid, const char* login,
                                 const char* application, const char* host, const char* domain, const char* osUser) {
    return ImportSessionRow(serverId, type, eventTime, startTime, spid, login, application, host, domain, osUser, false);
}

// Differs from ImportSession only in the flag, which changes the meaning of some type numbers: an
// open-ended session is type 13 here and type 15 there, and type 16 has no special case here.
int ImporterCache::ImportSessionV1(uint32_t serverId, uint32_t type, const TIMESTAMP_STRUCT& eventTime,
                                   const TIMESTAMP_STRUCT& startTime, uint32_t spid, const char* login,
                                   const char* application, const char* host, const char* domain, const char* osUser) {
    return ImportSessionRow(serverId, type, eventTime, startTime, spid, login, application, host, domain, osUser, true);
}

// Turns one session event into waiting logins and finished rows. Type 4 parks a login under its
// spid, 9 and 10 deal with all that wait, and the remaining types write a row at once.
int ImporterCache::ImportSessionRow(uint32_t serverId, uint32_t type, const TIMESTAMP_STRUCT& eventTime,
                                    const TIMESTAMP_STRUCT& startTime, uint32_t spid, const char* login,
                                    const char* application, const char* host, const char* domain,
                                    const char* osUser, bool version1) {
    if (!login || !application || !host || !domain || !osUser) {
        logger.Log(10, "Bad parameters\n", __FILE__, __LINE__);
        return 0;
    }
    Session row;
    row.login = login;
    row.application = application;
    row.host = host;
    row.domain = domain;
    row.osUser = osUser;
    row.serverId = serverId;
    // The trace stopped, so no later event will end the waiting logins. They are written with the
    // time of the stop as their end.
    if (type == 10) {
        SYSTEMTIME stop = ToSys(eventTime);
        FlushSessionImport(stop);
        CvWarning("Session trace was stopped at %04d-%02d-%02d %02d:%02d:%02d, some session informations may be lost\n",
                  stop.wYear, stop.wMonth, stop.wDay, stop.wHour, stop.wMinute, stop.wSecond);
        return 1;
    }
    // Drops the waiting logins without writing a row for them.
    if (type == 9) {
        m_pendingLogins.clear();
        return 1;
    }
    uint32_t rowSpid = spid;
    if (type == 4) {
        row.start = row.end = ToSys(startTime);
        // A login still waiting under the same spid never got its end. It is taken out and written
        // before the new one takes its place; otherwise the assignment below would lose it.
        auto it = m_pendingLogins.find(spid);
        if (it != m_pendingLogins.end()) {
            Session orphan = std::move(it->second);
            m_pendingLogins.erase(it);
            // The warning is left out when the repository already covers the orphan's start,
            // because InsertSessionRow will then skip the row.
            if (!m_repository->CheckSessionRange(serverId, orphan.start, orphan.start)) {
                const SYSTEMTIME& a = orphan.start;
                const SYSTEMTIME& b = row.start;
                CvWarning("An orphaned login event has encountered for:\nserver - %d,\nspid - %d,\nstarttime - "
                          "%04d-%02d-%02d %02d-%02d-%02d.%03d\npossible end time - %04d-%02d-%02d "
                          "%02d-%02d-%02d.%03d",
                          static_cast<int>(serverId), static_cast<int>(spid), a.wYear, a.wMonth, a.wDay, a.wHour,
                          a.wMinute, a.wSecond, a.wMilliseconds, b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute,
                          b.wSecond, b.wMilliseconds);
            }
            // The end was never seen, so the row gets zero length. The next login's start appears
            // in the warning only as a possible end.
            orphan.end = orphan.start;
            orphan.serverId = serverId;
            if (!InsertSessionRow(orphan, spid)) {
                logger.Log(10, "Error inserting login, session data may have been dropped.", __FILE__, __LINE__);
                // After a failed insert all waiting logins are given up, so later events do not
                // meet leftovers of a broken import.
                m_pendingLogins.clear();
                return 0;
            }
        }
        m_pendingLogins[spid] = std::move(row);
        return 1;
    }
    if (type == 16 && !version1) {
        // Stored as a moment, with equal start and end, under spid 0 whatever spid the event
        // carried. Waiting logins are left alone.
        row.start = row.end = ToSys(startTime);
        rowSpid = 0;
    } else if ((type == 15 && !version1) || (type == 13 && version1)) {
        // A session without a known end is taken to last to the end of the file's time range.
        row.start = ToSys(startTime);
        row.end = m_rangeEnd;
    } else {
        // This event carries both times, so it replaces the waiting login instead of completing
        // it. A login parked at 09:00 and an event running from 09:00 to 09:45 give one row, not
        // two.
        m_pendingLogins.erase(spid);
        row.start = ToSys(startTime);
        row.end = ToSys(eventTime);
    }
    if (!InsertSessionRow(row, rowSpid)) {
        logger.Log(10, "Error inserting login, session data may have been dropped.", __FILE__, __LINE__);
        m_pendingLogins.clear();
        return 0;
    }
    return 1;
}

// Writes one session row through the bulk copy. Returning 1 can also mean that the row was skipped
// because the repository already has it.
int ImporterCache::InsertSessionRow(Session& row, uint32_t spid) {
    // Both ends must be covered. With 08:00-12:00 already imported, a session 09:00-10:00 is
    // skipped, while 11:00-13:00 is written.
    if (m_repository->CheckSessionRange(row.serverId, row.start, row.start) &&
        m_repository->CheckSessionRange(row.serverId, row.end, row.end))
        return 1;
    if (!m_bulk) {
        CvError("The session import is not prepared");
        return 0;
    }
    // Filled in the order of the last five session columns: user, domain, host, application,
    // login. New names are added to their tables on the way.
    uint32_t ids[5] = {};
    if (!LookupName(kUsers, row.osUser.c_str(), ids[0]) || !LookupName(kDomains, row.domain.c_str(), ids[1]) ||
        !LookupName(kHosts, row.host.c_str(), ids[2]) || !LookupName(kApplications, row.application.c_str(), ids[3]) ||
        !LookupName(kLogins, row.login.c_str(), ids[4]))
        return 0;
    // A length of -1 stands for NULL in the bulk copy, so a cell that is not filled cannot send
    // the previous row's value.
    for (SessionCell& c : m_cells) c.length = -1;
    uint64_t sessionId = 0;
    // Drawn after the names are resolved, so a failed lookup uses up no session id.
    if (!m_repository->GetNextSessionId(sessionId)) {
        CvError("The repository gave no new session id");
        return 0;
    }
    auto set = [](SessionCell& c, const char* format, auto... values) {
        // snprintf returns the length the full text would have had, which can exceed the buffer.
        // The cap makes the length match the characters really stored, and a formatting error
        // becomes NULL.
        int n = std::snprintf(c.text, sizeof c.text, format, values...);
        c.length = n < 0 ? -1 : std::min<int32_t>(n, sizeof c.text - 1);
    };
    set(m_cells[0], "%llu", static_cast<unsigned long long>(sessionId));
    set(m_cells[1], "%d", static_cast<int>(row.serverId));
    set(m_cells[2], "%d", static_cast<int>(spid));
    TimeText(m_cells[3].text, sizeof m_cells[3].text, row.start);
    m_cells[3].length = static_cast<int32_t>(std::strlen(m_cells[3].text));
    TimeText(m_cells[4].text, sizeof m_cells[4].text, row.end);
    m_cells[4].length = static_cast<int32_t>(std::strlen(m_cells[4].text));
    for (int i = 0; i < 5; ++i) set(m_cells[5 + i], "%d", static_cast<int>(ids[i]));
    try {
        m_bulk->Execute();
    } catch (const ODBC::Exception& e) {
        CvError("ODBC Error:\n%s", e.GetMessage());
        return 0;
    } catch (const CvAppException& e) {
        CvError("Application Error:\n%s", e.GetMessage());
        return 0;
    }
    // Counts rows the bulk copy accepted; skipped ones returned earlier and are not included.
    ++m_recordsLoaded;
    return 1;
}

// Ends all waiting logins at the given time and writes them. On the first failure the rest are
// dropped.
void ImporterCache::FlushSessionImport(const SYSTEMTIME& time) {
    uint64_t mark = static_cast<uint64_t>(GetCurrentHighResCounter());
    while (!m_pendingLogins.empty()) {
        auto it = m_pendingLogins.begin();
        uint32_t spid = it->first;
        Session row = std::move(it->second);
        // Removed before the insert, so each pass shortens the map and the loop ends whatever the
        // insert does.
        m_pendingLogins.erase(it);
        row.end = time;
        ++m_recordsFlushed;
        if (!InsertSessionRow(row, spid)) {
            logger.Log(10, "Error flushing logins, session data may have been dropped.", __FILE__, __LINE__);
            m_pendingLogins.clear();
            break;
        }
    }
    // Added up, because a stopped trace and Flush can each come here during one import.
    m_flushTime += static_cast<uint64_t>(GetCurrentHighResCounter()) - mark;
}

// Empties the lookup caches for keys, tables and sessions, but not the names, and ends the waiting
// logins at the end of the file's range.
void ImporterCache::Flush() {
    m_keys.clear();
    m_keyDescs.clear();
    m_tables.clear();
    m_sessionLookups.clear();
    FlushSessionImport(m_rangeEnd);
    // Comes after the logins were written, so their rows belong to this batch. Outside the session
    // phase there is no bulk copy and nothing to send.
    if (m_bulk) m_bulk->Batch();
}

// Finds the session that covers a time on a spid. Having none is a normal result, returned as 1
// with found = 0; a return of 0 means the query failed. PrepareLogDataImport must have run before.
int ImporterCache::GetSession(uint32_t serverId, const SYSTEMTIME& time, uint32_t spid, int& found,
                              uint64_t& sessionId) {
    found = 0;
    sessionId = 0;
    // A year of 0 marks a missing time, which no session can match, so the query is spared.
    if (time.wYear == 0) return 1;
    auto it = m_sessionLookups.find(spid);
    if (it != m_sessionLookups.end()) {
        // One session is remembered per spid. An end in year 9999 marks one without a real end,
        // which would match any later time, so it is discarded and the table asked again.
        if (it->second.end.wYear == 9999) {
            m_sessionLookups.erase(it);
        } else if (CompareTime(&it->second.start, &time) <= 0 && CompareTime(&time, &it->second.end) <= 0 &&
                   it->second.serverId == serverId) {
            found = 1;
            sessionId = it->second.sessionId;
            return 1;
        }
    }
    // These cells are bound to the prepared query, so setting them is all it takes to pass the
    // parameters.
    m_lookupServer = static_cast<SQLINTEGER>(serverId);
    m_lookupSpid = static_cast<SQLINTEGER>(spid);
    SysToSqlTime(&m_lookupTime, &time);
    m_foundStart = m_foundEnd = TIMESTAMP_STRUCT{};
    m_foundSession = 0;
    int got = 0;
    if (!Fetch(*m_second, m_second->hstmt[4], got)) {
        CvError("%s", m_second->GetSTMTError());
        return 0;
    }
    // A miss is not remembered, so the same spid and time are asked again the next time.
    if (!got) return 1;
    Session s;
    SqlToSysTime(&s.start, &m_foundStart);
    SqlToSysTime(&s.end, &m_foundEnd);
    s.sessionId = m_foundSession;
    s.serverId = serverId;
    // Takes the place of the session remembered for this spid. Later events inside its start and
    // end are then answered without a query.
    m_sessionLookups[spid] = s;
    found = 1;
    sessionId = m_foundSession;
    return 1;
}
