/*
 * Finds which login held a server process id at a given time by querying an event table over ODBC,
 * and caches one answer per spid. Connect must succeed before the server can be asked: it prepares
 * four statements and binds their parameters and result columns once to member buffers. GetLogin
 * tries the cache, then fills the parameter members and runs the statements through Execute, which
 * leaves the row in those buffers. Since the statements share them, one lookup must finish before
 * another starts on the same object. Cached entries are TheLoginPool blocks that must be given
 * back.
 */
#include "records/profiler.h"

#include <cstring>
#include <new>

#include "CvFormat.h"
#include "DB.h"
#include "Logger.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "TimeUtil.h"

namespace {

// Alert types of the event table: a logout row (with the session's start
// and end), a login row, and three further event types.
constexpr int kAlertLogout = 1201;
constexpr int kAlertLogin = 1001;
constexpr int kAlertOther1 = 1702, kAlertOther2 = 1703, kAlertOther3 = 1704;
// Size in bytes, not characters: 128 two-byte characters and the terminating NUL.
constexpr SQLLEN kNameBytes = 258;

static_assert(sizeof(CLogin) + 4 + 2 <= 1328, "a cached login fits its pool block");

// The ODBC fraction counts billionths of a second, so 250 ms becomes 250000000.
void ToTimestamp(const SYSTEMTIME& t, TIMESTAMP_STRUCT* ts) {
    ts->year = static_cast<SQLSMALLINT>(t.wYear);
    ts->month = t.wMonth;
    ts->day = t.wDay;
    ts->hour = t.wHour;
    ts->minute = t.wMinute;
    ts->second = t.wSecond;
    ts->fraction = static_cast<SQLUINTEGER>(t.wMilliseconds) * 1000000u;
}

// The fraction is dropped, so 10:00:05.700 comes back as 10:00:05 with zero milliseconds.
SYSTEMTIME FromTimestamp(const TIMESTAMP_STRUCT& ts) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(ts.year);
    t.wMonth = ts.month;
    t.wDay = ts.day;
    t.wHour = ts.hour;
    t.wMinute = ts.minute;
    t.wSecond = ts.second;
    return t;
}

// A zero month and day stand for a session with no recorded end.
bool EndTimeSet(const SYSTEMTIME& t) { return t.wMonth != 0 || t.wDay != 0; }

}  // namespace

CProfiler::CProfiler() = default;

CProfiler::~CProfiler() {
    // The map holds plain pointers, so its own destructor would not return the blocks to the pool.
    FreeLogins();
    m_db.reset();
}

int CProfiler::Prepare(int index, const char* sql) {
    SQLHSTMT h = m_db->hstmt[index];
    if (!m_db->SQLSuccess(SQLPrepare(h, SqlText(sql), SQL_NTS), h)) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CProfiler::Connect(const char* server, const char* database, const char* login, const char* password) {
    m_db.reset(new (std::nothrow) DB(server, database, login, password, nullptr));
    if (!m_db) {
        SbxSetLastErrorMsg("Could not allocate profiler DB object 3.\r\n");
        return 0;
    }
    if (!m_db->isObjectReady()) return 0;
    DB& db = *m_db;
    {
        SQLHSTMT h = db.hstmt[0];
        const std::string sql = CvFormat("select object_id('%s')", kEventTable);
        SQLINTEGER id = 0;
        SQLLEN indicator = 0;
        if (!db.SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
            !db.SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indicator), h)) {
            db.LogError(__FILE__, __LINE__);
            return 0;
        }
        const SQLRETURN rc = SQLFetch(h);
        if (rc != SQL_NO_DATA && !db.SQLSuccess(rc, h)) {
            db.LogError(__FILE__, __LINE__);
            return 0;
        }
        // The bound id and indicator are locals of this block; left bound, a later fetch on this
        // handle would write to dead stack memory.
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
    }
    // Finds a finished session: one logged in at 10:00 and out at 10:30 matches a query for 10:15.
    const std::string sql1 = CvFormat(
        "select  ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, endtime "
        "from %s where SPID = ? AND starttime <= ? and endtime >= ? AND alerttypeid=%d",
        kEventTable, kAlertLogout);
    // Finds the newest login at or before the time, for a session that has no matching logout row.
    const std::string sql2 = CvFormat(
        "SELECT  top 1 ntusername, ntdomainname, clienthostname, applicationname, sqlsecurityloginname, starttime, "
        "endtime FROM %s WHERE spid = ? AND starttime <= ? AND alerttypeid=%d ORDER BY seqnum DESC",
        kEventTable, kAlertLogin);
    const std::string sql3 = CvFormat(
        "SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND (alerttypeid=%d OR alerttypeid=%d OR "
        "alerttypeid=%d)ORDER BY seqnum ASC",
        kEventTable, kAlertOther1, kAlertOther2, kAlertOther3);
    // Any row here means that the spid was logged in again after the start time.
    const std::string sql4 =
        CvFormat("SELECT eventtime FROM %s WHERE eventtime > ? AND spid = ? AND alerttypeid=%d ORDER BY seqnum ASC",
                 kEventTable, kAlertLogin);
    if (!Prepare(1, sql1.c_str()) || !Prepare(2, sql2.c_str()) || !Prepare(3, sql3.c_str()) ||
        !Prepare(4, sql4.c_str()))
        return 0;
    // ODBC keeps the address and reads the value at each SQLExecute, so the bound members must not
    // move while the statements live.
    auto bindSpid = [&](int index, SQLUSMALLINT n) {
        return db.SQLSuccess(SQLBindParameter(db.hstmt[index], n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                              &m_spidParam, 0, nullptr),
                             db.hstmt[index]);
    };
    auto bindTime = [&](int index, SQLUSMALLINT n, TIMESTAMP_STRUCT* value) {
        return db.SQLSuccess(SQLBindParameter(db.hstmt[index], n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                              SQL_TYPE_TIMESTAMP, 23, 3, value, 0, nullptr),
                             db.hstmt[index]);
    };
    // m_startResult is an output of statements 1 and 2 and an input of 3 and 4, so 3 and 4 test
    // against the start that the preceding query fetched. Their time marker comes before the spid,
    // hence the swapped positions.
    bool ok = bindSpid(1, 1) && bindTime(1, 2, &m_timeParam) && bindTime(1, 3, &m_timeParam) && bindSpid(2, 1) &&
              bindTime(2, 2, &m_timeParam) && bindTime(3, 1, &m_startResult) && bindSpid(3, 2) &&
              bindTime(4, 1, &m_startResult) && bindSpid(4, 2);
    // Statements 3 and 4 bind no columns because only the existence of a row is asked. The column
    // order must match the select lists and the texts array in GetLogin.
    for (int index = 1; ok && index <= 2; ++index) {
        SQLHSTMT h = db.hstmt[index];
        for (SQLUSMALLINT c = 0; ok && c < 5; ++c)
            ok = db.SQLSuccess(SQLBindCol(h, c + 1, SQL_C_WCHAR, m_names[c], kNameBytes, &m_nameIndicators[c]), h);
        ok = ok && db.SQLSuccess(SQLBindCol(h, 6, SQL_C_TYPE_TIMESTAMP, &m_startResult, 0, &m_startIndicator), h) &&
             db.SQLSuccess(SQLBindCol(h, 7, SQL_C_TYPE_TIMESTAMP, &m_endResult, 0, &m_endIndicator), h);
    }
    if (!ok) {
        db.LogError(__FILE__, __LINE__);
        return 0;
    }
    m_prepared = 1;
    return 1;
}

int CProfiler::Execute(int index, bool* row) {
    SQLHSTMT h = m_db->hstmt[index];
    *row = false;
    // A NULL column leaves its buffer untouched, so without clearing, a name from an earlier row
    // would show through. Statements 3 and 4 must leave the login just fetched as it is.
    if (index <= 2) {
        std::memset(m_names, 0, sizeof(m_names));
        m_endResult = TIMESTAMP_STRUCT{};
        m_endIndicator = 0;
    }
    if (!m_db->SQLSuccess(SQLExecute(h), h)) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    const SQLRETURN rc = SQLFetch(h);
    if (rc != SQL_NO_DATA) {
        if (!m_db->SQLSuccess(rc, h)) {
            m_db->LogError(__FILE__, __LINE__);
            SQLFreeStmt(h, SQL_CLOSE);
            return 0;
        }
        *row = true;
    }
    // Only the first row is used. Closing the cursor lets the statement run again and keeps its
    // preparation and bindings.
    SQLFreeStmt(h, SQL_CLOSE);
    return 1;
}

// The pointer leads into the cache and dies when GetLogin replaces this spid's entry or FreeLogins
// runs. A login without an end time matches every time from its start on.
const CLogin* CProfiler::FindLogin(uint32_t spid, const SYSTEMTIME& time) const {
    auto it = m_cache.find(spid);
    if (it == m_cache.end()) return nullptr;
    const CLogin& login = it->second->login;
    if (CompareTime(&login.startTime, &time) > 0) return nullptr;
    if (EndTimeSet(login.endTime) && CompareTime(&time, &login.endTime) > 0) return nullptr;
    return &login;
}

// Returns 0 both when no login fits and when a step fails, so the result alone does not tell them
// apart.
int CProfiler::GetLogin(uint32_t spid, const SYSTEMTIME& timeIn, CLogin* out) {
    std::memset(out, 0, sizeof(*out));
    SYSTEMTIME time = timeIn;
    // An all-zero date is not a valid timestamp parameter, so 1900-01-01 01:00 takes its place.
    if (time.wYear == 0 && time.wMonth == 0 && time.wDay == 0) {
        time = SYSTEMTIME{};
        time.wYear = 1900;
        time.wMonth = 1;
        time.wDay = 1;
        time.wHour = 1;
    }
    if (const CLogin* cached = FindLogin(spid, time)) {
        std::memcpy(out, cached, sizeof(*out));
        return 1;
    }
    if (!m_prepared) {
        SbxSetLastErrorMsg("The login information is not available without a server connection.");
        return 0;
    }
    // Counts lookups, not statements: one that runs all four adds 1.
    ++m_queryCount;
    m_spidParam = static_cast<SQLINTEGER>(spid);
    ToTimestamp(time, &m_timeParam);
    bool row = false;
    SYSTEMTIME endTime{};
    if (!Execute(1, &row)) return 0;
    if (row) {
        if (m_endIndicator != SQL_NULL_DATA) endTime = FromTimestamp(m_endResult);
    } else {
        if (!Execute(2, &row)) return 0;
        // Only a login row with a NULL end time is accepted as a session still open.
        if (!row || m_endIndicator != SQL_NULL_DATA) return 0;
        const auto names = std::make_unique<char16_t[]>(sizeof(m_names) / sizeof(char16_t));
        std::memcpy(names.get(), m_names, sizeof(m_names));
        bool other = false, replaced = false;
        if (!Execute(3, &other)) return 0;
        if (!Execute(4, &replaced)) return 0;
        // With a login at 09:00 and another at 11:00 on the spid, a query for 10:00 gets no
        // answer, since the first session's end is unknown.
        if (replaced) return 0;
        std::memcpy(m_names, names.get(), sizeof(m_names));
    }
    // The old entry must be erased first, because emplace does not overwrite an existing key and
    // the new block would be lost.
    auto old = m_cache.find(spid);
    if (old != m_cache.end()) {
        TheLoginPool.freeBuf(old->second);
        m_cache.erase(old);
    }
    auto* entry = static_cast<CachedLogin*>(TheLoginPool.getBuf());
    if (entry == nullptr) {
        SbxSetLastErrorMsg("new CLogin failed");
        return 0;
    }
    char16_t* texts[5] = {entry->login.ntUserName, entry->login.ntDomainName, entry->login.clientHostName,
                          entry->login.applicationName, entry->login.sqlLoginName};
    for (int c = 0; c < 5; ++c) {
        std::memcpy(texts[c], m_names[c], sizeof(m_names[c]));
        texts[c][kLoginTextChars - 1] = 0;
    }
    entry->login.startTime = FromTimestamp(m_startResult);
    entry->login.endTime = endTime;
    entry->mark = 0;
    m_cache.emplace(spid, entry);
    std::memcpy(out, &entry->login, sizeof(*out));
    return 1;
}

void CProfiler::FreeLogins() {
    for (auto& e : m_cache) TheLoginPool.freeBuf(e.second);
    m_cache.clear();
}

void CProfiler::ResetMarks() {
    for (auto& e : m_cache) e.second->mark = 0;
}
