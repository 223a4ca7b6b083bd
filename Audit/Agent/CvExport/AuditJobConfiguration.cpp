#include "AuditJobConfiguration.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <set>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ConfigStatement.h"
#include "CvFormat.h"
#include "Logger.h"
#include "Path.h"
#include "Reporting.h"
#include "RuntimeHelpers.h"
#include "StrPool.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

using CvExport::CDBTableEnumerator;
using CvExport::CEnumerator;

Mutex g_TraceCheckpointLock;

namespace {

bool BadParameter() {
    CvError("Bad Parameter\n");
    return false;
}

TIMESTAMP_STRUCT Now() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    TIMESTAMP_STRUCT ts;
    SysToSqlTime(&ts, &now);
    return ts;
}

// The IPv4 addresses of a host name; false when the look-up fails.
bool ResolveIPv4(const std::string& name, std::set<uint32_t>& addresses, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        error = gai_strerror(rc);
        return false;
    }
    for (addrinfo* a = found; a; a = a->ai_next)
        addresses.insert(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

}  // namespace

// ---- CDBTableEnumerator ----

namespace CvExport {

int CDBTableEnumerator::OpenConnection(const char* server, const char* database, const char* login,
                                       const char* password) {
    m_db = std::make_unique<DB>(server, database, login, password, kCollectionAppName);
    if (!m_db->isObjectReady()) {
        LastErrorString().Format(CORV_ERR_BAD_CONFIG_CONNECTION, database, server, login, m_db->GetSTMTError());
        m_db.reset();
        return 0;
    }
    m_index = 0;
    return 1;
}

void CDBTableEnumerator::CloseConnection() {
    m_db.reset();
    m_index = 0;
}

int CDBTableEnumerator::CheckConnection() {
    if (!m_db) return 0;
    if (!m_db->isObjectReady()) {
        LastErrorString().Format(CORV_ERR_BAD_CONFIG_CONNECTION, m_db->GetDatabaseName(), m_db->GetServerName(),
                                 m_db->GetUser(), m_db->GetSTMTError());
        return 0;
    }
    Statement st(m_db.get());
    return st.Exec("select @@version") ? 1 : 0;
}

}  // namespace CvExport

// ---- CAuditJobConfiguration ----

CAuditJobConfiguration::CAuditJobConfiguration(const char* server, const char* login, const char* password,
                                               const char* configDb)
    : m_server(server ? server : ""),
      m_configDb(configDb ? configDb : ""),
      m_login(login ? login : ""),
      m_password(password ? password : "") {
    if (m_server.size() > 259) m_server.resize(259);
    if (m_configDb.size() > 259) m_configDb.resize(259);
}

CAuditJobConfiguration::~CAuditJobConfiguration() {
    while (m_locksHeld > 0 && ReleaseCollectionLock()) {
    }
    explicit_bzero(m_password.data(), m_password.size());
}

int CAuditJobConfiguration::GetServerName(char* buffer, DWORD size) const {
    CopyFetchedText(buffer, size, m_server.c_str(), 0);
    return 1;
}

int CAuditJobConfiguration::GetServerType(char* buffer, DWORD size) const {
    CopyFetchedText(buffer, size, m_serverType.c_str(), 0);
    return 1;
}

void CAuditJobConfiguration::SetBadConnectionText(DB* db) {
    LastErrorString().Format(CORV_ERR_BAD_CONFIG_CONNECTION, m_configDb.c_str(), m_server.c_str(), m_login.c_str(),
                             db ? db->GetSTMTError() : "");
}

int CAuditJobConfiguration::CheckCommonConnection() {
    bool remade = false;
    if (m_db) {
        {
            Statement st(m_db.get());
            if (m_db->isObjectReady() && st.Exec("select @@version")) return 0;
        }
        m_db.reset();
        remade = true;
    }
    m_db = std::make_unique<DB>(m_server.c_str(), m_configDb.c_str(), m_login.c_str(), m_password.c_str(),
                                kCollectionAppName);
    if (m_db->isObjectReady()) return 0;
    if (!remade) {
        SetBadConnectionText(m_db.get());
        CvError("%s", GetLastErrorString());
    } else {
        LastErrorString().Format(CORV_ERR_DB_CONNECT_LOST, m_server.c_str(), m_configDb.c_str(), m_db->GetSTMTError());
        CvError("CAuditJobConfiguration::CheckCommonConnection(): %s", GetLastErrorString());
    }
    int native = m_db->GetNativeError();
    return native ? native : -2;
}

int CAuditJobConfiguration::GetConfigVar(const char* name, char* buffer, DWORD& size) {
    if (!name || !buffer || size == 0) return BadParameter();
    if (CheckCommonConnection() != 0) {
        CvError("CAuditJobConfiguration::GetConfigVar():  CheckCommonConnection() failed.");
        return 0;
    }
    buffer[0] = '\0';
    Statement st(m_db.get());
    SQLLEN indicator = 0;
    if (!st.Exec(CvFormat("select [value] from [%s](nolock) where [optionname]='%s'", kConfigVarsTable, name)) ||
        !st.BindColumn(1, SQL_C_CHAR, buffer, size, &indicator)) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    int row = st.Fetch();
    if (row < 0) m_db->LogError(__FILE__, __LINE__);
    if (row <= 0) return 0;
    if (indicator == SQL_NULL_DATA) {
        buffer[0] = '\0';
        size = 0;
    } else {
        size = (DWORD)indicator;
    }
    return 1;
}

int CAuditJobConfiguration::GetServerStatus(DWORD& status) {
    char value[64];
    DWORD size = sizeof value;
    if (!GetConfigVar("Status", value, size)) return 0;
    status = (DWORD)std::strtoul(value, nullptr, 10);
    return 1;
}

int CAuditJobConfiguration::GetServerVersion(Corvane::Version& version) {
    char value[64];
    DWORD size = sizeof value;
    if (!GetConfigVar("SchemaVersion", value, size)) {
        CvError("GetConfigVar('%s', buf, %lu) failed.", "SchemaVersion", (unsigned long)sizeof value);
        return 0;
    }
    try {
        version.Set(value);
    } catch (const CvException& e) {
        CvError("Unable to parse version number '%s' from audited server\n%s", value, e.GetMessage());
        return 0;
    }
    return 1;
}

int CAuditJobConfiguration::GetNoreconstBlobs(int& flag) {
    char value[10] = "0";
    DWORD size = sizeof value;
    if (!GetConfigVar("NoreconstBlobs", value, size)) std::strcpy(value, "0");
    flag = std::strcmp(value, "true") == 0 ? 1 : 0;
    return 1;
}

int CAuditJobConfiguration::GetProfilerDB(char* buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    return GetConfigVar("CorvaneProfilerDatabase", buffer, size);
}

int CAuditJobConfiguration::GetSchedule(SYSTEMTIME& start, DWORD& frequency) {
    char value[64];
    DWORD size = sizeof value;
    if (!GetConfigVar("StartTime", value, size)) {
        CvError("GetConfigVar() failed\n");
        return 0;
    }
    StringToSYSTEMTIME(start, value);
    size = sizeof value;
    if (!GetConfigVar("Frequency", value, size)) {
        CvError("GetConfigVar() failed\n");
        return 0;
    }
    frequency = (DWORD)std::strtoul(value, nullptr, 10);
    return 1;
}

int CAuditJobConfiguration::VerifyAgent() {
    char agent[260];
    DWORD size = sizeof agent;
    if (!GetConfigVar("AgentMachine", agent, size)) return 0;
    std::string computer = GetComputerName();
    if (strcasecmp(agent, computer.c_str()) == 0) return 1;
    // Two agents must never collect one server: a name that cannot be
    // resolved answers "not this agent".
    std::set<uint32_t> agentAddresses, ownAddresses;
    std::string error;
    if (!ResolveIPv4(agent, agentAddresses, error)) {
        CvError("The agent machine %s of Audited Server %s could not be resolved: %s\n", agent, m_server.c_str(),
                error.c_str());
        return 0;
    }
    if (!ResolveIPv4(computer, ownAddresses, error)) {
        CvError("This computer's name %s could not be resolved: %s\n", computer.c_str(), error.c_str());
        return 0;
    }
    for (uint32_t a : agentAddresses)
        if (ownAddresses.count(a)) return 1;
    return 0;
}

CEnumerator* CAuditJobConfiguration::GetEnumerator() {
    auto e = std::make_unique<CDBTableEnumerator>();
    if (!e->OpenConnection(m_server.c_str(), m_configDb.c_str(), m_login.c_str(), m_password.c_str())) return nullptr;
    e->SetEnumeratorIdx(0);
    return e.release();
}

int CAuditJobConfiguration::EnumerateDatabases(CEnumerator* e, char* name, DWORD nameSize, DWORD& databaseId,
                                               char* logBackupPool, DWORD poolSize, DWORD& backupPostProcessId,
                                               char* backupPostProcessDirectory, DWORD directorySize,
                                               char* repositoryHost, DWORD hostSize, WORD& repositoryPort,
                                               char* repositoryName, DWORD repositoryNameSize, int& auditOn,
                                               int& collectionInProgress) {
    if (!e || !name || !nameSize || !logBackupPool || !poolSize || !backupPostProcessDirectory || !directorySize ||
        !repositoryHost || !hostSize || !repositoryName || !repositoryNameSize)
        return BadParameter();
    name[0] = logBackupPool[0] = repositoryHost[0] = repositoryName[0] = '\0';
    databaseId = 0;
    auditOn = 0;
    auto* cursor = dynamic_cast<CDBTableEnumerator*>(e);
    DB* db = cursor ? cursor->GetConnection() : nullptr;
    if (!db || !db->isObjectReady()) {
        SetBadConnectionText(db);
        return 0;
    }
    SQLHSTMT h = db->hstmt[0];
    if (e->IsIdx(0)) {
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(("USE " + QuoteName(m_configDb)).c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            return 0;
        }
        SQLFreeStmt(h, SQL_CLOSE);
        std::string sql = CvFormat("select [databaseid],[databasename],[repositoryhostname],[repositoryhostport], "
                                 "[globalrepositoryname],[databaselogbackuppool],[auditon],[backupppid],"
                                 "[backupppdirectory] from [%s] (NOLOCK)",
                                 kDatabasesTable);
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    SQLINTEGER id = 0, postProcess = 0;
    SQLUSMALLINT port = 0;
    char auditon[2] = {};
    SQLLEN ind[9] = {};
    SQLFreeStmt(h, SQL_UNBIND);
    bool bound = db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &ind[0]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 2, SQL_C_CHAR, name, nameSize, &ind[1]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, repositoryHost, hostSize, &ind[2]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 4, SQL_C_USHORT, &port, 0, &ind[3]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 5, SQL_C_CHAR, repositoryName, repositoryNameSize, &ind[4]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 6, SQL_C_CHAR, logBackupPool, poolSize, &ind[5]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 7, SQL_C_CHAR, auditon, sizeof auditon, &ind[6]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 8, SQL_C_SLONG, &postProcess, 0, &ind[7]), h) &&
                 db->SQLSuccess(SQLBindCol(h, 9, SQL_C_CHAR, backupPostProcessDirectory, directorySize, &ind[8]), h);
    if (!bound) {
        db->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    SQLFreeStmt(h, SQL_UNBIND);
    if (rc == SQL_NO_DATA) {
        SQLFreeStmt(h, SQL_CLOSE);
        e->SetEnumeratorIdx(CEnumerator::kEnd);
        return 1;
    }
    if (!db->SQLSuccess(rc, h)) {
        db->LogError(__FILE__, __LINE__);
        return 0;
    }
    for (int i : {1, 2, 4, 5, 8}) {
        char* texts[] = {nullptr, name, repositoryHost, nullptr, repositoryName, logBackupPool, nullptr, nullptr,
                         backupPostProcessDirectory};
        if (ind[i] == SQL_NULL_DATA) texts[i][0] = '\0';
    }
    e->IncrementIdx();
    databaseId = ind[0] == SQL_NULL_DATA ? 0 : (DWORD)id;
    repositoryPort = ind[3] == SQL_NULL_DATA ? 0 : port;
    backupPostProcessId = ind[7] == SQL_NULL_DATA ? 0 : (DWORD)postProcess;
    auditOn = ind[6] != SQL_NULL_DATA && auditon[0] == '1' ? 1 : 0;

    collectionInProgress = 0;
    if (CheckCommonConnection() != 0) return 0;
    Statement st(m_db.get());
    if (!st.Exec(CvFormat("select [status] from [%s](nolock) where [databaseid]=%d and [status]=%d", kHistoryTable,
                        (int)databaseId, kCollecting))) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    int row = st.Fetch();
    if (row < 0) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    collectionInProgress = row;
    return 1;
}

int CAuditJobConfiguration::EnumerateDatabaseTables(CEnumerator* e, DWORD databaseId, char* tableName,
                                                    DWORD tableNameSize, char* logicalKey, DWORD logicalKeySize,
                                                    char* includeColumns, DWORD includeColumnsSize,
                                                    char* excludeColumns, DWORD excludeColumnsSize, char* opFilter,
                                                    DWORD opFilterSize) {
    if (!e || !tableName || !tableNameSize || !logicalKey || !logicalKeySize || !includeColumns ||
        !includeColumnsSize || !excludeColumns || !excludeColumnsSize)
        return BadParameter();
    tableName[0] = logicalKey[0] = includeColumns[0] = excludeColumns[0] = '\0';
    auto* cursor = dynamic_cast<CDBTableEnumerator*>(e);
    DB* db = cursor ? cursor->GetConnection() : nullptr;
    if (!db || !db->isObjectReady()) {
        SetBadConnectionText(db);
        return 0;
    }
    SQLHSTMT h = db->hstmt[0];
    if (e->IsIdx(0)) {
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(("USE " + QuoteName(m_configDb)).c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            return 0;
        }
        SQLFreeStmt(h, SQL_CLOSE);
        std::string sql = CvFormat("select [tableid],[tablename],[logicalkey],[includecolumns],[excludecolumns],"
                                 "[opfilter] from [%s] (NOLOCK) where [databaseid]=%d",
                                 kTablesTable, (int)databaseId);
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    SQLINTEGER tableId = 0;
    SQLLEN ind[6] = {};
    char* texts[6] = {nullptr, tableName, logicalKey, includeColumns, excludeColumns, opFilter};
    DWORD sizes[6] = {0, tableNameSize, logicalKeySize, includeColumnsSize, excludeColumnsSize, opFilterSize};
    SQLFreeStmt(h, SQL_UNBIND);
    bool bound = db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &tableId, 0, &ind[0]), h);
    for (SQLUSMALLINT i = 1; bound && i < 6; ++i)
        if (texts[i] && sizes[i])
            bound = db->SQLSuccess(SQLBindCol(h, i + 1, SQL_C_CHAR, texts[i], sizes[i], &ind[i]), h);
    if (!bound) {
        db->LogError(__FILE__, __LINE__);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    SQLFreeStmt(h, SQL_UNBIND);
    if (rc == SQL_NO_DATA) {
        SQLFreeStmt(h, SQL_CLOSE);
        e->SetEnumeratorIdx(CEnumerator::kEnd);
        return 1;
    }
    if (!db->SQLSuccess(rc, h)) {
        db->LogError(__FILE__, __LINE__);
        return 0;
    }
    for (int i = 1; i < 6; ++i)
        if (texts[i] && sizes[i] && ind[i] == SQL_NULL_DATA) texts[i][0] = '\0';
    e->IncrementIdx();
    return 1;
}

namespace {

// One row of a query by database id into text buffers; 1 a row, 0 none,
// -1 a failure (logged).
int ReadRow(DB* db, const std::string& sql, std::initializer_list<std::pair<char*, DWORD>> texts) {
    Statement st(db);
    if (!st.Exec(sql)) {
        db->LogError(__FILE__, __LINE__);
        return -1;
    }
    std::vector<SQLLEN> ind(texts.size());
    SQLUSMALLINT n = 1;
    for (const auto& t : texts) {
        if (!st.BindColumn(n, SQL_C_CHAR, t.first, t.second, &ind[n - 1])) {
            db->LogError(__FILE__, __LINE__);
            return -1;
        }
        ++n;
    }
    int row = st.Fetch();
    if (row < 0) db->LogError(__FILE__, __LINE__);
    n = 0;
    if (row > 0)
        for (const auto& t : texts)
            if (ind[n++] == SQL_NULL_DATA) t.first[0] = '\0';
    return row;
}

}  // namespace

int CAuditJobConfiguration::GetCollectionMode(DWORD databaseId, char* mode, DWORD size) {
    if (!mode || !size) return BadParameter();
    mode[0] = '\0';
    if (CheckCommonConnection() != 0) return 0;
    int row = ReadRow(m_db.get(), CvFormat("select [mode] from [%s](nolock) where [databaseid]=%d", kDatabasesTable,
                                         (int)databaseId),
                      {{mode, size}});
    if (row < 0) return 0;
    if (row == 0 || !mode[0]) CopyFetchedText(mode, size, "basetable", 0);
    return 1;
}

int CAuditJobConfiguration::GetRepositoryHost(DWORD databaseId, char* host, DWORD size, WORD& port) {
    if (!host || !size) return BadParameter();
    host[0] = '\0';
    port = 0;
    if (CheckCommonConnection() != 0) return 0;
    char portText[16] = {};
    int row = ReadRow(m_db.get(),
                      CvFormat("select [repositoryhostname],[repositoryhostport] from [%s](nolock) where [databaseid]=%d",
                             kDatabasesTable, (int)databaseId),
                      {{host, size}, {portText, sizeof portText}});
    if (row < 0) return 0;
    if (row == 0) {
        CvError("Cannot find repository host\n");
        return 0;
    }
    port = (WORD)std::strtoul(portText, nullptr, 10);
    return 1;
}

int CAuditJobConfiguration::GetRepositoryName(DWORD databaseId, char* name, DWORD size) {
    if (!name || !size) return BadParameter();
    name[0] = '\0';
    if (CheckCommonConnection() != 0) return 0;
    int row = ReadRow(m_db.get(),
                      CvFormat("select [globalrepositoryname] from [%s](nolock) where [databaseid]=%d", kDatabasesTable,
                             (int)databaseId),
                      {{name, size}});
    if (row == 0) CvError("Cannot find repository name\n");
    return row > 0 ? 1 : 0;
}

int CAuditJobConfiguration::GetBackupLogPoolPath(DWORD databaseId, char* path, DWORD size) {
    if (!path || !size) return BadParameter();
    path[0] = '\0';
    if (CheckCommonConnection() != 0) return 0;
    int row = ReadRow(m_db.get(),
                      CvFormat("select [databaselogbackuppool] from [%s](nolock) where [databaseid]=%d",
                             kDatabasesTable, (int)databaseId),
                      {{path, size}});
    if (row == 0) CvError("Cannot find backup log path\n");
    return row > 0 ? 1 : 0;
}

int CAuditJobConfiguration::GetDBId(const char* name, DWORD& databaseId) {
    if (!name || !*name) return 0;
    if (CheckCommonConnection() != 0) return 0;
    Statement st(m_db.get());
    SQLLEN nameInd = 0, idInd = 0;
    SQLINTEGER id = 0;
    if (!st.Prepare(CvFormat("select [databaseid] from [%s](nolock) where [databasename]=?", kDatabasesTable)) ||
        !st.BindText(1, name, &nameInd) || !st.Execute() || !st.BindColumn(1, SQL_C_SLONG, &id, 0, &idInd)) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    int row = st.Fetch();
    if (row < 0) m_db->LogError(__FILE__, __LINE__);
    if (row == 0) CvError("Cannot find database\n");
    if (row <= 0) return 0;
    databaseId = (DWORD)id;
    return 1;
}

int CAuditJobConfiguration::GetLastCollectionStopPoint(DWORD databaseId, char* lsn, DWORD lsnSize,
                                                       ULONGLONG& sessionId, SYSTEMTIME& checkpointTime,
                                                       int& inProgress) {
    if (!lsn || !lsnSize) return BadParameter();
    lsn[0] = '\0';
    sessionId = 0;
    inProgress = 0;
    checkpointTime = SYSTEMTIME{};
    if (CheckCommonConnection() != 0) return 0;
    {
        Statement st(m_db.get());
        if (!st.Exec(CvFormat("select [starttime] from [%s](nolock) where [status]=%d AND [databaseid]=%d",
                            kHistoryTable, kCollecting, (int)databaseId))) {
            m_db->LogError(__FILE__, __LINE__);
            return 0;
        }
        int row = st.Fetch();
        if (row < 0) {
            m_db->LogError(__FILE__, __LINE__);
            return 0;
        }
        if (row > 0) {
            inProgress = 1;
            return 1;
        }
    }
    Statement st(m_db.get());
    SQLLEN lsnInd = 0, sessionInd = 0, timeInd = 0;
    SQLUBIGINT session = 0;
    TIMESTAMP_STRUCT time{};
    if (!st.Exec(CvFormat("select [endlogsequenceid],[endsessionid],[chkpttime] from [%s](nolock) where [status] != %d "
                        "AND [status] != %d AND [databaseid]=%d ORDER BY [rowkey] DESC",
                        kHistoryTable, kCollecting, kCollectionFailed, (int)databaseId)) ||
        !st.BindColumn(1, SQL_C_CHAR, lsn, lsnSize, &lsnInd) ||
        !st.BindColumn(2, SQL_C_UBIGINT, &session, 0, &sessionInd) ||
        !st.BindColumn(3, SQL_C_TYPE_TIMESTAMP, &time, sizeof time, &timeInd)) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    int row = st.Fetch();
    if (row < 0) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    if (row == 0) return 1;  // never collected
    if (lsnInd == SQL_NULL_DATA || !lsn[0]) {
        lsn[0] = '\0';
        CvError("Vantrel could not resolve the last collection stop point.\n");
        return 0;
    }
    sessionId = sessionInd == SQL_NULL_DATA ? 0 : session;
    if (timeInd != SQL_NULL_DATA) {
        checkpointTime.wYear = (WORD)time.year;
        checkpointTime.wMonth = time.month;
        checkpointTime.wDay = time.day;
        checkpointTime.wHour = time.hour;
        checkpointTime.wMinute = time.minute;
        checkpointTime.wSecond = time.second;
        checkpointTime.wMilliseconds = (WORD)(time.fraction / 1000000);
    }
    return 1;
}

int CAuditJobConfiguration::StartCollection(DWORD databaseId, ULONGLONG& rowKey) {
    rowKey = 0;
    if (CheckCommonConnection() != 0) return 0;
    // The lock call carries only its mode; CvServer ties the hold to the
    // calling session (this connection), which CvS2 can see end.
    {
        Statement st(m_db.get());
        if (!st.Exec("exec master..xp_CvServer_Lock 1")) {
            LastErrorString().Format(CORV_ERR_NO_DB_LOCK, m_server.c_str(), m_configDb.c_str(), m_db->GetSTMTError());
            return 0;
        }
    }
    ++m_locksHeld;
    auto fail = [this]() {
        ReleaseCollectionLock();
        return 0;
    };
    {
        Statement st(m_db.get());
        if (!st.Exec("use" + QuoteName(m_configDb))) {
            LastErrorString().Format(CORV_ERR_NO_DB_USE, m_server.c_str(), m_configDb.c_str(), m_db->GetSTMTError());
            return fail();
        }
    }
    {
        Statement st(m_db.get());
        TIMESTAMP_STRUCT start = Now();
        SQLLEN ind = 0;
        // The row is added only while no other run of the database is
        // collecting: two tasks started together both found none at their
        // stop-point read, and only one may collect the range.
        std::string sql = CvFormat("insert into [%s](starttime,endtime,lastchkpttime,chkpttime,status,detailedstatus,"
                                 "databaseid,startlogsequenceid,endlogsequenceid,startsessionid,endsessionid,"
                                 "datafileschkptkey) select ?,NULL,NULL,NULL,%d,NULL,%d,NULL,NULL,NULL,NULL,NULL "
                                 "where not exists (select 1 from [%s] where [databaseid]=%d and [status]=%d)",
                                 kHistoryTable, kCollecting, (int)databaseId, kHistoryTable, (int)databaseId,
                                 kCollecting);
        if (!st.Prepare(sql) || !st.BindTime(1, &start, &ind)) {
            LastErrorString().Format(CORV_ERR_NO_DB_BINDING_NUM, m_server.c_str(), m_configDb.c_str(), 1,
                                     m_db->GetSTMTError());
            return fail();
        }
        if (!st.Execute()) {
            LastErrorString().Format(CORV_ERR_CANT_UPDATE_COL_HISTORY, m_server.c_str(), (int)databaseId,
                                     m_db->GetSTMTError());
            return fail();
        }
        SQLLEN added = 0;
        if (SQL_SUCCEEDED(SQLRowCount(st.Handle(), &added)) && added == 0) {
            ReleaseCollectionLock();
            return kStartInProgress;
        }
    }
    Statement st(m_db.get());
    SQLBIGINT key = 0;
    SQLLEN ind = 0;
    if (!st.Exec(CvFormat("select [rowkey] from [%s](nolock) where [databaseid]=%d AND [status]=%d order by [rowkey] "
                        "desc",
                        kHistoryTable, (int)databaseId, kCollecting)) ||
        !st.BindColumn(1, SQL_C_SBIGINT, &key, 0, &ind) || st.Fetch() != 1 || ind == SQL_NULL_DATA) {
        LastErrorString().Format(CORV_ERR_CANT_UPDATE_COL_HISTORY, m_server.c_str(), (int)databaseId,
                                 m_db->GetSTMTError());
        return fail();
    }
    rowKey = (ULONGLONG)key;
    return 1;
}

int CAuditJobConfiguration::SetCollectionRange(ULONGLONG rowKey, const SYSTEMTIME& lastCheckpoint,
                                               const SYSTEMTIME& checkpoint, const char* startLsn, const char* endLsn,
                                               const ULONGLONG& dataFilesKey, const char* pushFileName) {
    if (!startLsn || !endLsn || !*endLsn || !pushFileName || !*pushFileName) {
        LastErrorString() = CORV_ERR_SET_COL_HISTORY_RANGE_ARG;
        return 0;
    }
    if (CheckCommonConnection() != 0) return 0;
    Statement st(m_db.get());
    bool withStart = *startLsn != '\0';
    std::string sql = CvFormat("update [%s] set [lastchkpttime]=?,[chkpttime]=?,%s[endlogsequenceid]=?,"
                             "[datafileschkptkey]=?,[pushfilename]=? where [rowkey]=%lld",
                             kHistoryTable, withStart ? "[startlogsequenceid]=?," : "", (long long)rowKey);
    TIMESTAMP_STRUCT last, current;
    SysToSqlTime(&last, &lastCheckpoint);
    SysToSqlTime(&current, &checkpoint);
    SQLLEN ind[6] = {};
    SQLBIGINT key = (SQLBIGINT)dataFilesKey;
    if (!st.Prepare(sql)) {
        LastErrorString() = m_db->GetSTMTError();
        return 0;
    }
    for (SQLUSMALLINT n : {1, 2}) {
        if (!st.BindTime(n, n == 1 ? &last : &current, &ind[n - 1])) {
            LastErrorString().Format(CORV_ERR_NO_DB_BINDING_NUM, m_server.c_str(), m_configDb.c_str(), (int)n,
                                     m_db->GetSTMTError());
            return 0;
        }
    }
    SQLUSMALLINT n = 3;
    bool bound = (!withStart || st.BindText(n++, startLsn, &ind[2])) && st.BindText(n++, endLsn, &ind[3]) &&
                 st.BindBigInt(n++, &key, &ind[4]) && st.BindText(n++, pushFileName, &ind[5]);
    if (!bound || !st.Execute()) {
        LastErrorString() = m_db->GetSTMTError();
        return 0;
    }
    return 1;
}

int CAuditJobConfiguration::ReleaseCollectionLock() {
    if (m_locksHeld <= 0) return 0;
    std::string error;
    if (m_db && CheckCommonConnection() == 0) {
        Statement st(m_db.get());
        if (st.Exec("exec master..xp_CvServer_Lock 0")) {
            --m_locksHeld;
            return 1;
        }
        error = m_db->GetSTMTError();
    }
    // The job's connection is gone: give the hold back on a fresh one.
    DB fresh(m_server.c_str(), "master", m_login.c_str(), m_password.c_str(), kCollectionAppName);
    if (fresh.isObjectReady()) {
        Statement st(&fresh);
        if (st.Exec("exec master..xp_CvServer_Lock 0")) {
            --m_locksHeld;
            return 1;
        }
    }
    if (error.empty()) error = fresh.GetSTMTError();
    CvError("The collection lock on Audited Server %s could not be released; it ends with the session that took "
            "it.\nDatabase error: %s\n",
            m_server.c_str(), error.c_str());
    m_locksHeld = 0;
    return 0;
}

int CAuditJobConfiguration::CollectionCompletion(int success, DWORD databaseId, const ULONGLONG& rowKey,
                                                 const char* detail) {
    (void)databaseId;
    // The hold goes back first, on every path, even when the history row
    // cannot be written.
    int released = m_locksHeld > 0 ? ReleaseCollectionLock() : 1;
    if (CheckCommonConnection() != 0) {
        ReportWarning();
        return 0;
    }
    if (!released) return 0;
    if (rowKey == 0) return 1;
    {
        // Only a row still collecting is this run's: a collection agent that
        // started again while the run went on has marked it failed, and the
        // next run collects its range again, so this run's push file must
        // not be delivered as well.
        Statement st(m_db.get());
        TIMESTAMP_STRUCT end = Now();
        SQLLEN ind = 0, changed = 0;
        if (!st.Prepare(CvFormat("update [%s] set [status]=%d,[endtime]=? where [rowkey]=%lld and [status]=%d",
                               kHistoryTable, success ? kReadyForTransfer : kCollectionFailed, (long long)rowKey,
                               kCollecting)) ||
            !st.BindTime(1, &end, &ind) || !st.Execute()) {
            m_db->LogError(__FILE__, __LINE__);
            return 0;
        }
        if (success && SQL_SUCCEEDED(SQLRowCount(st.Handle(), &changed)) && changed == 0) {
            CvWarning("The collection history row %lld was marked failed while this run collected (the collection "
                      "agent started again); the run's push file is discarded and the next run collects its range "
                      "again.\n",
                      (long long)rowKey);
            return kCompletionTaken;
        }
    }
    if (detail && *detail) {
        Statement st(m_db.get());
        SQLLEN ind = 0;
        if (!st.Prepare(CvFormat("update [%s] set [detailedstatus]=? where [rowkey]=%lld", kHistoryTable,
                               (long long)rowKey)) ||
            !st.BindText(1, detail, &ind) || !st.Execute()) {
            m_db->LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    return 1;
}

int CAuditJobConfiguration::CheckPointTraceFiles(DWORD databaseId, int includeCommon, ULONGLONG& maxRowKey) {
    CvDebug("CAuditJobConfiguration::CheckPointTraceFiles called.");
    CvDebug("CAuditJobConfiguration::CheckPointTraceFiles locking.");
    maxRowKey = 0;
    MutexHolder hold(g_TraceCheckpointLock);
    if (CheckCommonConnection() != 0) return 0;
    {
        Statement st(m_db.get());
        if (!st.Exec("exec master..xp_CvServer_PackageTraceData")) {
            LastErrorString().Format(CORV_ERR_INVOKING_CVSERVER_METHOD, "xp_CvServer_PackageTraceData",
                                     m_server.c_str(), m_db->GetSTMTError());
            return 0;
        }
    }
    CvDebug("CAuditJobConfiguration::CheckPointTraceFiles before sleep.");
    usleep(5000 * 1000);
    CvDebug("CAuditJobConfiguration::CheckPointTraceFiles after sleep.");
    Statement st(m_db.get());
    std::string sql = includeCommon
                          ? CvFormat("select max([rowkey]) from [%s] where [status]=%d and ([dbid]=%lu or [dbid] is null)",
                                   kDataFilesTable, 1, (unsigned long)databaseId)
                          : CvFormat("select max([rowkey]) from [%s] where [status]=%d and [dbid]=%lu", kDataFilesTable,
                                   1, (unsigned long)databaseId);
    SQLBIGINT key = 0;
    SQLLEN ind = 0;
    if (!st.Exec(sql)) {
        LastErrorString().Format(CORV_ERR_ACCESSING_TRACEFILE_INFO, m_server.c_str(), m_configDb.c_str(),
                                 m_db->GetSTMTError());
        return 0;
    }
    if (!st.BindColumn(1, SQL_C_SBIGINT, &key, 0, &ind)) {
        LastErrorString().Format(CORV_ERR_NO_DB_BINDING_NUM, m_server.c_str(), m_configDb.c_str(), 1,
                                 m_db->GetSTMTError());
        return 0;
    }
    int row = st.Fetch();
    if (row < 0) {
        LastErrorString().Format(CORV_ERR_ACCESSING_TRACEFILE_INFO, m_server.c_str(), m_configDb.c_str(),
                                 m_db->GetSTMTError());
        return 0;
    }
    if (row > 0 && ind != SQL_NULL_DATA) {
        maxRowKey = (ULONGLONG)key;
        CvDebug("CAuditJobConfiguration::CheckPointTraceFiles max rowkey for dbid %d is %ld.", (int)databaseId,
                (long)key);
    }
    return 1;
}

int CAuditJobConfiguration::GetTraceFileList(DWORD databaseId, int includeCommon, const ULONGLONG& maxRowKey,
                                             IStringList*& list) {
    list = nullptr;
    char share[260];
    DWORD size = sizeof share;
    if (!GetConfigVar("DataFileShare", share, size)) {
        CvError("Failed to read DataFileShare config variable");
        return 0;
    }
    CvDebug("[CVEXPORT] GetTraceFileList got data file share config var = '%s'\n", share);
    std::string prefix = share;
    if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) prefix += '\\';
    CvStringList* files = new (std::nothrow) CvStringList();
    if (!files) {
        CvError("Allocation failure\n");
        return 0;
    }
    if (CheckCommonConnection() != 0) {
        files->Release();
        return 0;
    }
    std::string sql = includeCommon ? CvFormat("select [filename] from [%s] where [rowkey]<=%lld and [status]=%d and "
                                             "([dbid]=%d or [dbid] is null)",
                                             kDataFilesTable, (long long)maxRowKey, 1, (int)databaseId)
                                    : CvFormat("select [filename] from [%s] where [rowkey]<=%lld and [status]=%d and "
                                             "[dbid]=%d",
                                             kDataFilesTable, (long long)maxRowKey, 1, (int)databaseId);
    Statement st(m_db.get());
    char name[261];
    SQLLEN ind = 0;
    if (!st.Exec(sql) || !st.BindColumn(1, SQL_C_CHAR, name, sizeof name, &ind)) {
        m_db->LogError(__FILE__, __LINE__);
        files->Release();
        return 0;
    }
    for (;;) {
        int row = st.Fetch();
        if (row == 0) break;
        std::string path = prefix + (ind == SQL_NULL_DATA ? "" : name);
        if (row < 0 || !files->AddString(path.data())) {
            m_db->LogError(__FILE__, __LINE__);
            files->Release();
            return 0;
        }
    }
    list = files;
    return 1;
}

int CAuditJobConfiguration::ClearTraceFiles(DWORD databaseId, int includeCommon, ULONGLONG& maxRowKey) {
    IStringList* list = nullptr;
    if (!GetTraceFileList(databaseId, includeCommon, maxRowKey, list)) return 0;
    for (DWORD i = 0; i < list->count(); ++i) {
        std::string path = LocalDiskPath(TStringToWideString((*list)[i]));
        if (unlink(path.c_str()) != 0) CvWarning("Failed to delete file '%s'. Sys err. %d", (*list)[i], (int)Win32ErrorFromErrno(errno));
    }
    list->Release();
    if (CheckCommonConnection() != 0) return 0;
    Statement st(m_db.get());
    std::string sql = includeCommon
                          ? CvFormat("delete [%s] where [rowkey]<=%lld and ([dbid]=%d or [dbid] is null) and [status]=%d",
                                   kDataFilesTable, (long long)maxRowKey, (int)databaseId, 1)
                          : CvFormat("delete [%s] where [rowkey]<=%lld and [dbid]=%d and [status]=%d", kDataFilesTable,
                                   (long long)maxRowKey, (int)databaseId, 1);
    if (!st.Exec(sql)) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int CAuditJobConfiguration::TruncateEventData() {
    if (CheckCommonConnection() != 0) return 0;
    TIMESTAMP_STRUCT earliest{};
    bool any = false;
    {
        // A database that audits and has no finished run yet has collected
        // nothing: it blocks the purge (its row has a NULL maximum).
        Statement st(m_db.get());
        std::string sql = CvFormat("select max(h.[chkpttime])-'01:00:00.000' from [%s] as d left join [%s] as h on "
                                 "h.databaseid=d.databaseid AND h.[status] != %d AND h.[status] != %d where "
                                 "d.[auditon] != 0 group by d.[databaseid]",
                                 kDatabasesTable, kHistoryTable, kCollecting, kCollectionFailed);
        TIMESTAMP_STRUCT value{};
        SQLLEN ind = 0;
        if (!st.Exec(sql) || !st.BindColumn(1, SQL_C_TYPE_TIMESTAMP, &value, sizeof value, &ind)) {
            m_db->LogError(__FILE__, __LINE__);
            return 0;
        }
        for (;;) {
            int row = st.Fetch();
            if (row < 0) {
                m_db->LogError(__FILE__, __LINE__);
                return 0;
            }
            if (row == 0) break;
            if (ind == SQL_NULL_DATA || value.year == 0) return 0;
            if (!any || CompareTime(&value, &earliest) < 0) earliest = value;
            any = true;
        }
    }
    if (!any) return 0;
    {
        Statement st(m_db.get());
        SQLLEN ind = 0;
        if (!st.Prepare(CvFormat("delete [%s] where [eventtime] < ?", kEventDataTable)) ||
            !st.BindTime(1, &earliest, &ind) || !st.Execute()) {
            m_db->LogError(__FILE__, __LINE__);
            return 0;
        }
    }
    Statement st(m_db.get());
    if (!st.Exec(CvFormat("delete [%s] where [eventtime] is NULL", kEventDataTable))) {
        m_db->LogError(__FILE__, __LINE__);
        return 0;
    }
    return 1;
}
