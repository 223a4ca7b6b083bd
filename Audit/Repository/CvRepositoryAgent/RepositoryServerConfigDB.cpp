#include "RepositoryServerConfigDB.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string.h>

#include "BufPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "RepositoryAgentConfig.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

namespace {

constexpr SQLINTEGER kNativeObjectExists = 2714;     // "There is already an object named ..."
constexpr SQLINTEGER kNativeDuplicateKey = 2627;     // primary key violation
constexpr SQLINTEGER kNativeLockTimeout = 1222;
constexpr int kReservationTries = 5;

const RepositoryIdColumn kIdColumns[kRepositoryIdKinds] = {
    {"corvtransactions", "ACTIVITYID", ~0ULL},  {"corvlogins", "LOGINID", 0xFFFFFFFFULL},
    {"corvosusers", "OSUSERID", 0xFFFFFFFFULL}, {"corvdomains", "DOMAINID", 0xFFFFFFFFULL},
    {"corvhosts", "HOSTID", 0xFFFFFFFFULL},     {"corvapplications", "APPLICATIONID", 0xFFFFFFFFULL},
    {"corvkeys", "KEYID", ~0ULL},               {"corvsessions", "SESSIONID", ~0ULL},
    {"corvowners", "OWNERID", 0xFFFFFFFFULL},
};

// The largest number a bigint column holds.
constexpr ULONGLONG kBigintMax = 0x7FFFFFFFFFFFFFFFULL;

BufPool& ConfigDBPool() {
    static BufPool* pool = new BufPool(static_cast<int>(sizeof(CAuditRepositoryServerConfigDB)), 0);
    return *pool;
}

// Closes the cursor, drops the column bindings and the parameters of a
// statement when it goes, also after failures.
class StatementScope {
public:
    explicit StatementScope(SQLHSTMT statement) : m_statement(statement) {}
    ~StatementScope() { Reset(m_statement); }
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;
    static void Reset(SQLHSTMT statement) {
        SQLFreeStmt(statement, SQL_CLOSE);
        SQLFreeStmt(statement, SQL_UNBIND);
        SQLFreeStmt(statement, SQL_RESET_PARAMS);
    }

private:
    SQLHSTMT m_statement;
};

void CopyText(char* out, DWORD size, const char* text) {
    if (out != nullptr && size != 0) StrCopy(out, size, text);
}

// Binds a narrow text input parameter; `length` must outlive the call.
SQLRETURN BindText(SQLHSTMT statement, SQLUSMALLINT number, const char* text, SQLLEN& length) {
    length = static_cast<SQLLEN>(std::strlen(text));
    SQLULEN column = length > 0 ? static_cast<SQLULEN>(length) : 1;
    return SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column, 0,
                            const_cast<char*>(text), length, &length);
}

SQLRETURN BindTimestamp(SQLHSTMT statement, SQLUSMALLINT number, TIMESTAMP_STRUCT* value, SQLLEN& indicator) {
    return SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                            value, sizeof *value, &indicator);
}

void TimestampToSystemTime(const TIMESTAMP_STRUCT& ts, SYSTEMTIME& time) {
    time.wYear = static_cast<WORD>(ts.year);
    time.wMonth = ts.month;
    time.wDay = ts.day;
    time.wHour = ts.hour;
    time.wMinute = ts.minute;
    time.wSecond = ts.second;
    time.wMilliseconds = static_cast<WORD>(ts.fraction / 1000000);
}

// Parses one of the history's time texts; false for a text that is not one.
bool ParseTimeText(const char* text, TIMESTAMP_STRUCT& ts) {
    SYSTEMTIME time{};
    if (text == nullptr || !StringToSYSTEMTIME(time, text) || time.wYear == 0 || time.wMonth < 1 ||
        time.wMonth > 12 || time.wDay < 1 || time.wDay > 31 || time.wHour > 23 || time.wMinute > 59 ||
        time.wSecond > 59 || time.wMilliseconds > 999)
        return false;
    SysToSqlTime(&ts, &time);
    return true;
}

}  // namespace

const RepositoryIdColumn& RepositoryIdColumnOf(RepositoryIdKind kind) { return kIdColumns[static_cast<int>(kind)]; }

int GetServerFromRepName(const char* name, char* server, DWORD size) {
    if (name == nullptr || server == nullptr || size == 0) return 0;
    const char* colon = std::strchr(name, ':');
    size_t length = colon ? static_cast<size_t>(colon - name) : std::strlen(name);
    if (length >= size) return 0;
    std::memcpy(server, name, length);
    server[length] = 0;
    return 1;
}

int GetDBFromRepName(const char* name, char* database, DWORD size) {
    if (name == nullptr || database == nullptr || size == 0) return 0;
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr) return 0;
    const char* start = colon + 1;
    const char* end = std::strchr(start, ':');
    size_t length = end ? static_cast<size_t>(end - start) : std::strlen(start);
    if (length >= size) return 0;
    std::memcpy(database, start, length);
    database[length] = 0;
    return 1;
}

// ---- CAuditRepositoryServerConfigDB

void* CAuditRepositoryServerConfigDB::operator new(size_t size) {
    if (size > sizeof(CAuditRepositoryServerConfigDB)) throw std::bad_alloc();
    void* block = ConfigDBPool().getBuf();
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void CAuditRepositoryServerConfigDB::operator delete(void* block) {
    if (block != nullptr) ConfigDBPool().freeBuf(block);
}

CAuditRepositoryServerConfigDB::CAuditRepositoryServerConfigDB(const char* server, const char* login,
                                                               const char* password, const char* database) {
    CopyText(m_server, sizeof m_server, server ? server : "");
    CopyText(m_database, sizeof m_database, database ? database : "");
    CopyText(m_login, sizeof m_login, login ? login : "");
    CopyText(m_password, sizeof m_password, password ? password : "");
    MakeConnection();
}

CAuditRepositoryServerConfigDB::~CAuditRepositoryServerConfigDB() {
    m_connection.reset();
    WipeSecret(m_password, sizeof m_password);
}

int CAuditRepositoryServerConfigDB::MakeConnection() {
    m_connection.reset();
    try {
        m_connection = std::make_unique<DB>(m_server, m_database, m_login, m_password, nullptr);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (m_connection->isObjectReady()) return 0;
    int native = m_connection->GetNativeError();
    return native != 0 ? native : -2;
}

int CAuditRepositoryServerConfigDB::CheckConnection() {
    if (!m_connection) return MakeConnection();
    if (m_connection->isObjectReady() && UseConfigurationDatabase()) return 0;
    return MakeConnection();
}

int CAuditRepositoryServerConfigDB::Execute(const std::string& text) {
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CAuditRepositoryServerConfigDB::UseConfigurationDatabase() {
    return Execute("use " + QuoteName(m_database));
}

int CAuditRepositoryServerConfigDB::UseRepositoryDatabase(const char* repositoryName) {
    char database[kNameChars];
    if (!GetDBFromRepName(repositoryName, database, sizeof database) || database[0] == 0) {
        logger.Log(LogError, CvFormat("The repository name '%s' names no database.\n", repositoryName).c_str(),
                   __FILE__, __LINE__);
        return 0;
    }
    return Execute("USE " + QuoteName(database));
}

int CAuditRepositoryServerConfigDB::GetConfigVar(const char* name, char* value, DWORD& length) {
    if (CheckConnection() != 0 || value == nullptr || length == 0) return 0;
    std::string text = CvFormat("select [value] from [%s](nolock) where [optionname]='%s'", kConfigVarsTable, name);
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    SQLLEN indicator = 0;
    value[0] = 0;
    if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, value, length, &indicator), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) return 0;
    if (!m_connection->SQLSuccess(rc, h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    if (indicator == SQL_NULL_DATA) value[0] = 0;
    length = static_cast<DWORD>(std::strlen(value));
    return 1;
}

int CAuditRepositoryServerConfigDB::GetServerStatus(DWORD& status) {
    char value[64];
    DWORD length = sizeof value;
    if (!GetConfigVar("Status", value, length)) return 0;
    status = static_cast<DWORD>(std::strtoul(value, nullptr, 10));
    return 1;
}

int CAuditRepositoryServerConfigDB::GetServerVersion(Corvane::Version& version) {
    char value[64];
    DWORD length = sizeof value;
    if (!GetConfigVar("SchemaVersion", value, length)) return 0;
    try {
        version.Set(value);
    } catch (const CvException& e) {
        logger.Log(LogError, e.GetMessage(), __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CAuditRepositoryServerConfigDB::GetRepositoryVersion(DWORD repositoryId, Corvane::Version& version) {
    if (CheckConnection() != 0) return 0;
    std::string text = CvFormat("select %s from [%s] (NOLOCK)where %s=%d", "version", kRepositoriesTable,
                                "repositoryid", static_cast<int>(repositoryId));
    char value[64] = {};
    SQLLEN indicator = 0;
    {
        SQLHSTMT h = m_connection->hstmt[0];
        StatementScope scope(h);
        if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h) ||
            !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, value, sizeof value, &indicator), h)) {
            m_connection->LogError(__FILE__, __LINE__);
            return 0;
        }
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) return 0;
        if (!m_connection->SQLSuccess(rc, h)) {
            m_connection->LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    if (indicator == SQL_NULL_DATA) value[0] = 0;
    if (value[0] == '1' || value[0] == '0') {
        version.Set(1, 0, 0, 0, 0);
        return 1;
    }
    try {
        version.Set(value);
    } catch (const CvException& e) {
        logger.Log(LogError, e.GetMessage(), __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CAuditRepositoryServerConfigDB::GetRepositoryStatus(DWORD repositoryId, DWORD& status) {
    if (CheckConnection() != 0) return 0;
    std::string text = CvFormat("select %s from [%s] (NOLOCK)where %s=%d", "status", kRepositoriesTable,
                                "repositoryid", static_cast<int>(repositoryId));
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &value, sizeof value, &indicator), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) return 0;
    if (!m_connection->SQLSuccess(rc, h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    status = indicator == SQL_NULL_DATA ? 0 : static_cast<DWORD>(value);
    return 1;
}

int CAuditRepositoryServerConfigDB::GetRepository(const char* name, DWORD& status, DWORD& retainValue,
                                                  DWORD& repositoryId, char* archiveDir, DWORD archiveDirSize,
                                                  char* version, DWORD versionSize, int& found) {
    found = 0;
    if (name == nullptr || CheckConnection() != 0) return 0;
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    SQLLEN nameLength = 0;
    SQLINTEGER st = 0, retain = 0, id = 0;
    SQLLEN ind[5] = {};
    if (!m_connection->SQLSuccess(BindText(h, 1, name, nameLength), h) ||
        !m_connection->SQLSuccess(
            SQLExecDirect(h,
                          SqlText("select [version],[status],[retainvalue],[archivedir],[repositoryid] from "
                                  "[corvAuditRepRepositories] (NOLOCK) where [repositoryname]=?"),
                          SQL_NTS),
            h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, version, versionSize, &ind[0]), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 2, SQL_C_SLONG, &st, sizeof st, &ind[1]), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 3, SQL_C_SLONG, &retain, sizeof retain, &ind[2]), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 4, SQL_C_CHAR, archiveDir, archiveDirSize, &ind[3]), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 5, SQL_C_SLONG, &id, sizeof id, &ind[4]), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) return 1;
    if (!m_connection->SQLSuccess(rc, h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    if (ind[0] == SQL_NULL_DATA && versionSize) version[0] = 0;
    if (ind[3] == SQL_NULL_DATA && archiveDirSize) archiveDir[0] = 0;
    status = ind[1] == SQL_NULL_DATA ? 0 : static_cast<DWORD>(st);
    retainValue = ind[2] == SQL_NULL_DATA ? 0 : static_cast<DWORD>(retain);
    repositoryId = static_cast<DWORD>(id);
    found = 1;
    return 1;
}

int CAuditRepositoryServerConfigDB::GetRepositoryID(const char* name, DWORD& repositoryId) {
    if (name == nullptr || CheckConnection() != 0) return 0;
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    SQLLEN nameLength = 0, ind[2] = {};
    SQLINTEGER id = 0;
    char version[64];
    if (!m_connection->SQLSuccess(BindText(h, 1, name, nameLength), h) ||
        !m_connection->SQLSuccess(SQLExecDirect(h,
                                                SqlText("select [repositoryid],[version] from "
                                                        "[corvAuditRepRepositories] (NOLOCK) where [repositoryname]=?"),
                                                SQL_NTS),
                                  h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, sizeof id, &ind[0]), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 2, SQL_C_CHAR, version, sizeof version, &ind[1]), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) return 0;
    if (!m_connection->SQLSuccess(rc, h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    repositoryId = static_cast<DWORD>(id);
    return 1;
}

int CAuditRepositoryServerConfigDB::GetRepositoryName(DWORD repositoryId, char* name, DWORD size) {
    if (name == nullptr || size == 0 || CheckConnection() != 0) return 0;
    std::string text = CvFormat("select %s from [%s] (nolock) where %s=%d", "repositoryname", kRepositoriesTable,
                                "repositoryid", static_cast<int>(repositoryId));
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    SQLLEN indicator = 0;
    if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, name, size, &indicator), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) return 0;
    if (!m_connection->SQLSuccess(rc, h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    if (indicator == SQL_NULL_DATA) name[0] = 0;
    return 1;
}

int CAuditRepositoryServerConfigDB::IsRepositoryOnline(const char* name) {
    if (name == nullptr || CheckConnection() != 0) return 0;
    SQLINTEGER status = 0;
    {
        SQLHSTMT h = m_connection->hstmt[0];
        StatementScope scope(h);
        SQLLEN nameLength = 0, indicator = 0;
        if (!m_connection->SQLSuccess(BindText(h, 1, name, nameLength), h) ||
            !m_connection->SQLSuccess(
                SQLExecDirect(h, SqlText("select [status] from [corvAuditRepRepositories] where [repositoryname]=?"),
                              SQL_NTS),
                h) ||
            !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &status, sizeof status, &indicator), h)) {
            m_connection->LogError(__FILE__, __LINE__);
            return 0;
        }
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) return 0;
        if (!m_connection->SQLSuccess(rc, h)) {
            m_connection->LogError(__FILE__, __LINE__);
            return 0;
        }
        if (indicator == SQL_NULL_DATA || status != 1) return 0;
    }
    int reached = UseRepositoryDatabase(name);
    UseConfigurationDatabase();
    return reached ? 1 : 0;
}

int CAuditRepositoryServerConfigDB::UpdateRepTID(DWORD repositoryId, const ULONGLONG& lastTid) {
    if (CheckConnection() != 0) return 0;
    return Execute(CvFormat("update [%s] set [lasttid]=%lld where [repositoryid]=%d", kRepositoriesTable,
                            static_cast<long long>(lastTid), static_cast<int>(repositoryId)));
}

int CAuditRepositoryServerConfigDB::SyncRepositoryTID(const char* name, ULONGLONG& nextTid, ULONGLONG& nextKeyId,
                                                      ULONGLONG& nextSessionId, DWORD& nextOsUserId,
                                                      DWORD& nextDomainId, DWORD& nextHostId, DWORD& nextLoginId,
                                                      DWORD& nextAppId, DWORD& nextOwnerId) {
    nextTid = nextKeyId = nextSessionId = 0;
    nextOsUserId = nextDomainId = nextHostId = nextLoginId = nextAppId = nextOwnerId = 0;
    if (name == nullptr || CheckConnection() != 0) return 0;
    int result = UseRepositoryDatabase(name) && Execute("set rowcount 1");
    struct Target {
        RepositoryIdKind kind;
        ULONGLONG* wide;
        DWORD* narrow;
    } targets[] = {
        {RepositoryIdKind::Activity, &nextTid, nullptr},  {RepositoryIdKind::Login, nullptr, &nextLoginId},
        {RepositoryIdKind::OsUser, nullptr, &nextOsUserId}, {RepositoryIdKind::Domain, nullptr, &nextDomainId},
        {RepositoryIdKind::Host, nullptr, &nextHostId},     {RepositoryIdKind::Application, nullptr, &nextAppId},
        {RepositoryIdKind::Key, &nextKeyId, nullptr},      {RepositoryIdKind::Session, &nextSessionId, nullptr},
        {RepositoryIdKind::Owner, nullptr, &nextOwnerId},
    };
    for (const Target& t : targets) {
        if (!result) break;
        const RepositoryIdColumn& c = RepositoryIdColumnOf(t.kind);
        std::string text = CvFormat("select %s from %s order by %s desc", c.column, c.table, c.column);
        SQLHSTMT h = m_connection->hstmt[0];
        StatementScope scope(h);
        SQLBIGINT value = 0;
        SQLLEN indicator = 0;
        if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h) ||
            !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SBIGINT, &value, sizeof value, &indicator), h)) {
            m_connection->LogError(__FILE__, __LINE__);
            result = 0;
            break;
        }
        SQLRETURN rc = SQLFetch(h);
        ULONGLONG next = 1;
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            if (indicator != SQL_NULL_DATA) next = static_cast<ULONGLONG>(value) + 1;
        } else if (rc != SQL_NO_DATA) {
            m_connection->SQLSuccess(rc, h);
            m_connection->LogError(__FILE__, __LINE__);
            result = 0;
            break;
        }
        if (t.wide) *t.wide = next;
        else *t.narrow = static_cast<DWORD>(next);
    }
    // Whatever happened, the connection goes back without a row limit and
    // on the configuration database.
    Execute("set rowcount 0");
    Execute("USE " + QuoteName(m_database));
    if (!result) {
        nextTid = nextKeyId = nextSessionId = 0;
        nextOsUserId = nextDomainId = nextHostId = nextLoginId = nextAppId = nextOwnerId = 0;
    }
    return result;
}

int CAuditRepositoryServerConfigDB::ReserveRepositoryIds(const char* name, RepositoryIdKind kind, ULONGLONG count,
                                                         ULONGLONG atLeast, ULONGLONG& first) {
    if (name == nullptr || count == 0 || CheckConnection() != 0) return 0;
    const RepositoryIdColumn& column = RepositoryIdColumnOf(kind);
    int result = 0;
    if (UseRepositoryDatabase(name)) {
        // The reservation table is made on first use, by whichever importer
        // comes first; a concurrent maker's table is as good as our own.
        std::string create = CvFormat(
            "if object_id('%s') is null create table %s ([idname] varchar(32) not null primary key, [nextid] bigint "
            "not null)",
            kIdReservationsTable, kIdReservationsTable);
        SQLHSTMT h = m_connection->hstmt[0];
        bool made;
        {
            StatementScope scope(h);
            made = m_connection->SQLSuccess(SQLExecDirect(h, SqlText(create.c_str()), SQL_NTS), h) ||
                   m_connection->GetNativeError() == kNativeObjectExists;
        }
        if (!made) {
            // Another importer may have made it between the test and the
            // creation; then it is there now.
            std::string probe = CvFormat("select object_id('%s')", kIdReservationsTable);
            StatementScope scope(h);
            SQLINTEGER id = 0;
            SQLLEN indicator = 0;
            made = m_connection->SQLSuccess(SQLExecDirect(h, SqlText(probe.c_str()), SQL_NTS), h) &&
                   m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, sizeof id, &indicator), h) &&
                   SQLFetch(h) == SQL_SUCCESS && indicator != SQL_NULL_DATA;
        }
        if (!made) {
            m_connection->LogError(__FILE__, __LINE__);
        } else {
            for (int attempt = 0; attempt < kReservationTries && !result; ++attempt) {
                bool retry = false;
                if (!m_connection->BeginTransaction()) {
                    m_connection->LogError(__FILE__, __LINE__);
                    break;
                }
                int reserved = ReserveInTransaction(column, count, atLeast, first, retry);
                int ended = m_connection->EndTransaction(reserved);
                if (reserved && ended) result = 1;
                else if (reserved) m_connection->LogError(__FILE__, __LINE__);
                if (!retry) break;
            }
        }
    }
    UseConfigurationDatabase();
    if (!result)
        logger.Log(LogError,
                   CvFormat("Failed to reserve %llu numbers of %s in repository '%s'\n",
                            static_cast<unsigned long long>(count), column.column, name)
                       .c_str(),
                   __FILE__, __LINE__);
    return result;
}

int CAuditRepositoryServerConfigDB::ReserveInTransaction(const RepositoryIdColumn& column, ULONGLONG count,
                                                         ULONGLONG atLeast, ULONGLONG& first, bool& retry) {
    retry = false;
    const ULONGLONG highest = column.highest < kBigintMax ? column.highest : kBigintMax;
    if (count > highest) return 0;
    SQLHSTMT h = m_connection->hstmt[0];
    auto fail = [&]() {
        SQLINTEGER native = m_connection->GetNativeError();
        retry = native == kNativeDuplicateKey || native == kNativeLockTimeout;
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    };
    // A single value of the current row; `present` is false without one.
    auto scalar = [&](const std::string& text, SQLBIGINT& value, bool& present) {
        StatementScope scope(h);
        SQLLEN indicator = 0;
        present = false;
        if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h) ||
            !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SBIGINT, &value, sizeof value, &indicator), h))
            return false;
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) return true;
        if (!m_connection->SQLSuccess(rc, h)) return false;
        present = indicator != SQL_NULL_DATA;
        return true;
    };

    // Taking the row's lock first (the update) makes every other reserver
    // wait here until this transaction ends.
    std::string touch = CvFormat("update %s set [nextid]=[nextid] where [idname]='%s'", kIdReservationsTable,
                                 column.column);
    SQLLEN touched = 0;
    {
        StatementScope scope(h);
        if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(touch.c_str()), SQL_NTS), h)) return fail();
        SQLRowCount(h, &touched);
    }
    SQLBIGINT value = 0;
    bool present = false;
    ULONGLONG next = atLeast > 1 ? atLeast : 1;
    if (touched > 0) {
        if (!scalar(CvFormat("select [nextid] from %s where [idname]='%s'", kIdReservationsTable, column.column), value,
                    present))
            return fail();
        if (present && value > 0 && static_cast<ULONGLONG>(value) > next) next = static_cast<ULONGLONG>(value);
    }
    // Rows written by importers that reserve nothing (older versions, or
    // this server before its first reservation) are never handed out again.
    if (!scalar(CvFormat("select max(%s) from %s", column.column, column.table), value, present)) return fail();
    if (present && value >= 0 && static_cast<ULONGLONG>(value) + 1 > next) next = static_cast<ULONGLONG>(value) + 1;
    if (next > highest || highest - next + 1 < count) {
        logger.Log(LogError,
                   CvFormat("The numbers of %s in %s are used up.\n", column.column, column.table).c_str(), __FILE__,
                   __LINE__);
        return 0;
    }
    const ULONGLONG end = next + count;
    std::string write =
        touched > 0 ? CvFormat("update %s set [nextid]=%lld where [idname]='%s'", kIdReservationsTable,
                               static_cast<long long>(end), column.column)
                    : CvFormat("insert into %s ([idname],[nextid]) values ('%s',%lld)", kIdReservationsTable,
                               column.column, static_cast<long long>(end));
    {
        StatementScope scope(h);
        if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(write.c_str()), SQL_NTS), h)) return fail();
    }
    first = next;
    return 1;
}

int CAuditRepositoryServerConfigDB::GetCurrentTimeString(char* buffer, DWORD size) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    int n = std::snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", now.wYear, now.wMonth, now.wDay,
                          now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return n > 0 && static_cast<DWORD>(n) < size ? 1 : 0;
}

int CAuditRepositoryServerConfigDB::CreateHistoryRecord(const char* pushFileName, const char* dataStart,
                                                        const char* dataEnd, const char* sourceServer,
                                                        const char* sourceDatabase, const char* repositoryName,
                                                        ULONGLONG& rowKey) {
    if (pushFileName == nullptr || dataEnd == nullptr || sourceServer == nullptr || sourceDatabase == nullptr ||
        repositoryName == nullptr)
        return 0;
    DWORD repositoryId = 0;
    if (!GetRepositoryID(repositoryName, repositoryId)) {
        logger.Log(LogError, "GetRepositoryID() failed\n", __FILE__, __LINE__);
        return 0;
    }
    char now[32];
    GetCurrentTimeString(now, sizeof now);
    TIMESTAMP_STRUCT started{}, from{}, to{};
    ParseTimeText(now, started);
    const bool noStart = dataStart == nullptr || std::strcmp(dataStart, kNoDataStart) == 0;
    if ((!noStart && !ParseTimeText(dataStart, from)) || !ParseTimeText(dataEnd, to)) {
        logger.Log(LogError,
                   CvFormat("The data time range '%s' to '%s' of push file '%s' is not a valid time range.\n",
                            dataStart ? dataStart : "", dataEnd, pushFileName)
                       .c_str(),
                   __FILE__, __LINE__);
        return 0;
    }
    if (CheckConnection() != 0) return 0;
    std::string insert = CvFormat(
        "insert into [%s] ([repositoryid],[importstarttime],[importendtime],[datastarttime],[dataendtime],[status],"
        "[detailedstatus],[srcdbname],[srcservername],[pushfilename]) values (%d,?,NULL,?,?,%d,NULL,?,?,?)",
        kHistoryTable, static_cast<int>(repositoryId), static_cast<int>(2));
    SQLHSTMT h = m_connection->hstmt[0];
    {
        StatementScope scope(h);
        SQLLEN startedInd = 0, fromInd = noStart ? SQL_NULL_DATA : 0, toInd = 0;
        SQLLEN dbLength = 0, serverLength = 0, fileLength = 0;
        if (!m_connection->SQLSuccess(BindTimestamp(h, 1, &started, startedInd), h) ||
            !m_connection->SQLSuccess(BindTimestamp(h, 2, &from, fromInd), h) ||
            !m_connection->SQLSuccess(BindTimestamp(h, 3, &to, toInd), h) ||
            !m_connection->SQLSuccess(BindText(h, 4, sourceDatabase, dbLength), h) ||
            !m_connection->SQLSuccess(BindText(h, 5, sourceServer, serverLength), h) ||
            !m_connection->SQLSuccess(BindText(h, 6, pushFileName, fileLength), h) ||
            !m_connection->SQLSuccess(SQLExecDirect(h, SqlText(insert.c_str()), SQL_NTS), h)) {
            m_connection->LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    // The key the server made for this very insert, on this connection (the
    // history table has no triggers that could make another).
    StatementScope scope(h);
    SQLBIGINT key = 0;
    SQLLEN indicator = 0;
    if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText("select @@IDENTITY"), SQL_NTS), h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SBIGINT, &key, sizeof key, &indicator), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    if ((rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) || indicator == SQL_NULL_DATA || key <= 0) {
        logger.Log(LogError,
                   CvFormat("The server gave no key for the import history row of push file '%s'.\n", pushFileName)
                       .c_str(),
                   __FILE__, __LINE__);
        return 0;
    }
    rowKey = static_cast<ULONGLONG>(key);
    return 1;
}

int CAuditRepositoryServerConfigDB::ImportCompletion(DWORD repositoryId, const ULONGLONG& lastTid, DWORD status,
                                                     const char* detail, const ULONGLONG& rowKey) {
    if (CheckConnection() != 0) return 0;
    std::string text =
        CvFormat("update [%s] set [status]=%d,[detailedstatus]=?,[importendtime]=? where [rowkey]=%lld",
                 kHistoryTable, static_cast<int>(status), static_cast<long long>(rowKey));
    {
        SQLHSTMT h = m_connection->hstmt[0];
        StatementScope scope(h);
        const char* shown = detail ? detail : "";
        SQLLEN detailLength = 0, endInd = 0;
        char now[32];
        GetCurrentTimeString(now, sizeof now);
        TIMESTAMP_STRUCT ended{};
        ParseTimeText(now, ended);
        if (!m_connection->SQLSuccess(BindText(h, 1, shown, detailLength), h) ||
            !m_connection->SQLSuccess(BindTimestamp(h, 2, &ended, endInd), h) ||
            !m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
            m_connection->LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    return UpdateRepTID(repositoryId, lastTid);
}

int CAuditRepositoryServerConfigDB::SetHistoryStatus(const ULONGLONG& rowKey, DWORD status) {
    if (CheckConnection() != 0) return 0;
    return Execute(CvFormat("UPDATE [%s] set %s=%d where %s=%lld", kHistoryTable, "status", static_cast<int>(status),
                            "rowkey", static_cast<long long>(rowKey)));
}

int CAuditRepositoryServerConfigDB::ChangeHistoryStatus(const ULONGLONG& rowKey, DWORD from, DWORD status,
                                                        int& changed) {
    changed = 0;
    if (CheckConnection() != 0) return 0;
    const std::string text = CvFormat("UPDATE [%s] set [status]=%d where [rowkey]=%lld and [status]=%d", kHistoryTable,
                                      static_cast<int>(status), static_cast<long long>(rowKey), static_cast<int>(from));
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    if (!m_connection->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLLEN rows = 0;
    if (!m_connection->SQLSuccess(SQLRowCount(h, &rows), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    changed = rows > 0 ? 1 : 0;
    return 1;
}

int CAuditRepositoryServerConfigDB::IsFileInHistory(const char* pushFileName, int& found, DWORD& status) {
    found = 0;
    if (pushFileName == nullptr || CheckConnection() != 0) return 0;
    SQLHSTMT h = m_connection->hstmt[0];
    StatementScope scope(h);
    SQLLEN nameLength = 0, indicator = 0;
    SQLINTEGER value = 0;
    if (!m_connection->SQLSuccess(BindText(h, 1, pushFileName, nameLength), h) ||
        !m_connection->SQLSuccess(
            SQLExecDirect(h, SqlText("select [status] from [corvAuditRepHistory] (NOLOCK) where [pushfilename]=?"),
                          SQL_NTS),
            h) ||
        !m_connection->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &value, sizeof value, &indicator), h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) return 1;
    if (!m_connection->SQLSuccess(rc, h)) {
        m_connection->LogError(__FILE__, __LINE__);
        return 0;
    }
    status = indicator == SQL_NULL_DATA ? 0 : static_cast<DWORD>(value);
    found = 1;
    return 1;
}

CDBTableEnumerator* CAuditRepositoryServerConfigDB::GetEnumerator() {
    return CDBTableEnumerator::Open(m_server, m_database, m_login, m_password);
}

namespace {

// The cursor's connection, when it is there and connected.
DB* CursorDB(CEnumerator* cursor) {
    CDBTableEnumerator* table = CDBTableEnumerator::Connected(cursor);
    return table ? table->GetDB() : nullptr;
}

}  // namespace

int CAuditRepositoryServerConfigDB::EnumerateRepositories(CEnumerator* cursor, char* name, DWORD nameSize,
                                                          DWORD& repositoryId, DWORD& status, DWORD& retainValue,
                                                          char* archiveDir, DWORD archiveDirSize, char* version,
                                                          DWORD versionSize) {
    DB* db = CursorDB(cursor);
    if (db == nullptr) return 0;
    auto* table = static_cast<CDBTableEnumerator*>(cursor);
    if (table->GetPosition() == -1) return 1;
    SQLHSTMT h = db->hstmt[0];
    if (table->GetPosition() == 0) {
        StatementScope::Reset(h);
        std::string text = CvFormat("select %s,%s,%s,%s,%s,%s from [%s] (NOLOCK)", "repositoryname", "version",
                                    "status", "retainvalue", "archivedir", "repositoryid", kRepositoriesTable);
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            StatementScope::Reset(h);
            return 0;
        }
    } else {
        SQLFreeStmt(h, SQL_UNBIND);
    }
    SQLINTEGER st = 0, retain = 0, id = 0;
    SQLLEN ind[6] = {};
    if (!db->SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, name, nameSize, &ind[0]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 2, SQL_C_CHAR, version, versionSize, &ind[1]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 3, SQL_C_SLONG, &st, sizeof st, &ind[2]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 4, SQL_C_SLONG, &retain, sizeof retain, &ind[3]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 5, SQL_C_CHAR, archiveDir, archiveDirSize, &ind[4]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 6, SQL_C_SLONG, &id, sizeof id, &ind[5]), h)) {
        db->LogError(__FILE__, __LINE__);
        StatementScope::Reset(h);
        return 0;
    }
    int result = table->FetchRow(h);
    // The locals go: nothing may stay bound to them.
    SQLFreeStmt(h, SQL_UNBIND);
    if (result && table->GetPosition() > 0) {
        if (ind[1] == SQL_NULL_DATA && versionSize) version[0] = 0;
        if (ind[4] == SQL_NULL_DATA && archiveDirSize) archiveDir[0] = 0;
        status = ind[2] == SQL_NULL_DATA ? 0 : static_cast<DWORD>(st);
        retainValue = ind[3] == SQL_NULL_DATA ? 0 : static_cast<DWORD>(retain);
        repositoryId = static_cast<DWORD>(id);
    }
    return result;
}

int CAuditRepositoryServerConfigDB::EnumerateHistory(CEnumerator* cursor, DWORD& repositoryId, ULONGLONG& rowKey,
                                                     DWORD status, char* pushFileName, DWORD size) {
    DB* db = CursorDB(cursor);
    if (db == nullptr) return 0;
    auto* table = static_cast<CDBTableEnumerator*>(cursor);
    if (table->GetPosition() == -1) return 1;
    SQLHSTMT h = db->hstmt[0];
    if (table->GetPosition() == 0) {
        StatementScope::Reset(h);
        std::string text =
            CvFormat("select [repositoryid],[rowkey],[pushfilename] from [%s] (NOLOCK) where [status]=%d",
                     kHistoryTable, static_cast<int>(status));
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            StatementScope::Reset(h);
            return 0;
        }
    } else {
        SQLFreeStmt(h, SQL_UNBIND);
    }
    SQLINTEGER id = 0;
    SQLBIGINT key = 0;
    SQLLEN ind[3] = {};
    if (!db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, sizeof id, &ind[0]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 2, SQL_C_SBIGINT, &key, sizeof key, &ind[1]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, pushFileName, size, &ind[2]), h)) {
        db->LogError(__FILE__, __LINE__);
        StatementScope::Reset(h);
        return 0;
    }
    int result = table->FetchRow(h);
    SQLFreeStmt(h, SQL_UNBIND);
    if (result && table->GetPosition() > 0) {
        repositoryId = static_cast<DWORD>(id);
        rowKey = static_cast<ULONGLONG>(key);
        if (ind[2] == SQL_NULL_DATA && size) pushFileName[0] = 0;
    }
    return result;
}

int CAuditRepositoryServerConfigDB::QueryArchive(CEnumerator* cursor, DWORD repositoryId, const SYSTEMTIME& from,
                                                 const SYSTEMTIME& to) {
    DB* db = CursorDB(cursor);
    if (db == nullptr) return 0;
    auto* table = static_cast<CDBTableEnumerator*>(cursor);
    SQLHSTMT h = db->hstmt[0];
    StatementScope::Reset(h);
    std::string text = CvFormat(
        "select [datastarttime],[dataendtime],[pushfilename] from [%s] where[datastarttime] >= {ts "
        "'%04d-%02d-%02d %02d:%02d:00.000'} AND [datastarttime] < {ts '%04d-%02d-%02d %02d:%02d:00.000'} AND "
        "[repositoryid]=%d order by [datastarttime] asc",
        kHistoryTable, from.wYear, from.wMonth, from.wDay, from.wHour, from.wMinute, to.wYear, to.wMonth, to.wDay,
        to.wHour, to.wMinute, static_cast<int>(repositoryId));
    if (!db->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
        db->LogError(__FILE__, __LINE__);
        StatementScope::Reset(h);
        return 0;
    }
    table->SetPosition(0);
    return 1;
}

int CAuditRepositoryServerConfigDB::GetNextArchivedFile(CEnumerator* cursor, char* pushFileName, DWORD size,
                                                        SYSTEMTIME& dataStart, SYSTEMTIME& dataEnd) {
    DB* db = CursorDB(cursor);
    if (db == nullptr) return 0;
    auto* table = static_cast<CDBTableEnumerator*>(cursor);
    if (table->GetPosition() == -1) return 1;
    SQLHSTMT h = db->hstmt[0];
    SQLFreeStmt(h, SQL_UNBIND);
    TIMESTAMP_STRUCT from{}, to{};
    SQLLEN ind[3] = {};
    if (!db->SQLSuccess(SQLBindCol(h, 1, SQL_C_TYPE_TIMESTAMP, &from, sizeof from, &ind[0]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 2, SQL_C_TYPE_TIMESTAMP, &to, sizeof to, &ind[1]), h) ||
        !db->SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, pushFileName, size, &ind[2]), h)) {
        db->LogError(__FILE__, __LINE__);
        StatementScope::Reset(h);
        return 0;
    }
    int result = table->FetchRow(h);
    SQLFreeStmt(h, SQL_UNBIND);
    if (result && table->GetPosition() > 0) {
        dataStart = SYSTEMTIME{};
        dataEnd = SYSTEMTIME{};
        if (ind[0] != SQL_NULL_DATA) TimestampToSystemTime(from, dataStart);
        if (ind[1] != SQL_NULL_DATA) TimestampToSystemTime(to, dataEnd);
        if (ind[2] == SQL_NULL_DATA && size) pushFileName[0] = 0;
    }
    return result;
}
