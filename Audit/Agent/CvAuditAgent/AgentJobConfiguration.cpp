#include "AgentJobConfiguration.h"

#include <cstdlib>
#include <functional>
#include <cstring>
#include <new>
#include <string.h>

#include "AgentTimings.h"
#include "ConfigStatement.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "QueuePath.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

namespace CvAudit {

namespace {

// Native errors of a connection that SQL Server refused or never made.
constexpr int kNoNativeError = -2;
constexpr int kNoConnectionObject = -1;

int BadParameter() {
    CvError("Bad Parameter\n");
    return 0;
}

void Clear(char* out, DWORD size) {
    if (out && size) out[0] = '\0';
}

std::string Text(const char* buffer, SQLLEN indicator) {
    return indicator == SQL_NULL_DATA ? std::string() : std::string(buffer);
}

TIMESTAMP_STRUCT ToTimestamp(int64_t localTicks) {
    SYSTEMTIME time{};
    TicksToSYSTEMTIME(localTicks, time);
    TIMESTAMP_STRUCT ts{};
    SysToSqlTime(&ts, &time);
    return ts;
}

}  // namespace

CAuditJobConfiguration::CAuditJobConfiguration(const char* server, const char* login, const char* password,
                                               const char* database) {
    StrCopy(m_server, sizeof m_server, server ? server : "");
    StrCopy(m_login, sizeof m_login, login ? login : "");
    StrCopy(m_password, sizeof m_password, password ? password : "");
    StrCopy(m_database, sizeof m_database, database ? database : "");
}

CAuditJobConfiguration::~CAuditJobConfiguration() {
    m_connection.reset();
    explicit_bzero(m_password, sizeof m_password);
}

std::string CAuditJobConfiguration::Table(const char* name) const { return QuoteName(name); }

int CAuditJobConfiguration::CheckCommonConnection() {
    bool hadConnection = false;
    if (m_connection) {
        hadConnection = true;
        if (m_connection->isObjectReady()) {
            Statement s(m_connection.get());
            if (s.Exec("select @@version")) return 0;
        }
        m_connection.reset();
    }
    std::unique_ptr<DB> db;
    try {
        db = std::make_unique<DB>(m_server, m_database, m_login, m_password, nullptr);
    } catch (const std::bad_alloc&) {
        CvSysError(ERROR_NOT_ENOUGH_MEMORY, "Allocation failure\n");
        return kNoConnectionObject;
    }
    if (!db->isObjectReady()) {
        if (hadConnection) CvError("Server connection lost:\n\n%s\n", db->GetSTMTError());
        int native = db->GetNativeError();
        return native != 0 ? native : kNoNativeError;
    }
    m_connection = std::move(db);
    return 0;
}

int CAuditJobConfiguration::Execute(const std::string& text) {
    Statement s(m_connection.get(), true);
    return s.Exec(text) ? 1 : 0;
}

int CAuditJobConfiguration::GetConfigVar(const char* name, char* value, DWORD& length) {
    if (!value || !length) return BadParameter();
    value[0] = '\0';
    Statement s(m_connection.get(), true);
    SQLLEN indicator = 0;
    std::vector<char> buffer(length + 1);
    if (!s.Prepare("select [value] from " + Table(kConfigVarsTable) + "(nolock) where [optionname]=?") ||
        !s.BindText(1, name) || !s.Execute() ||
        !s.BindColumn(1, SQL_C_CHAR, buffer.data(), static_cast<SQLLEN>(buffer.size()), &indicator))
        return 0;
    int fetched = s.Fetch();
    if (fetched <= 0) return 0;
    CopyFetchedText(value, length, buffer.data(), indicator);
    length = static_cast<DWORD>(std::strlen(value));
    return 1;
}

int CAuditJobConfiguration::GetServerStatus(DWORD& status) {
    status = 0;
    if (CheckCommonConnection() != 0) return 0;
    char value[64];
    DWORD length = sizeof value;
    if (!GetConfigVar("Status", value, length)) return 0;
    status = static_cast<DWORD>(std::strtoul(value, nullptr, 10));
    return 1;
}

int CAuditJobConfiguration::GetServerVersion(Corvane::Version& version) {
    if (CheckCommonConnection() != 0) return 0;
    char value[64];
    DWORD length = sizeof value;
    if (!GetConfigVar("SchemaVersion", value, length)) return 0;
    try {
        version.Set(value);
    } catch (const CvAppException& e) {
        CvError("%s", e.GetMessage());
        return 0;
    }
    return 1;
}

int CAuditJobConfiguration::GetSchedule(SYSTEMTIME& start, DWORD& frequency) {
    start = SYSTEMTIME{};
    frequency = 0;
    if (CheckCommonConnection() != 0) return 0;
    char startText[64], frequencyText[64];
    DWORD startLength = sizeof startText, frequencyLength = sizeof frequencyText;
    if (!GetConfigVar("StartTime", startText, startLength) ||
        !GetConfigVar("Frequency", frequencyText, frequencyLength)) {
        CvError("GetConfigVar() failed\n");
        return 0;
    }
    StringToSYSTEMTIME(start, startText);
    frequency = static_cast<DWORD>(std::strtoul(frequencyText, nullptr, 10));
    return 1;
}

CDBTableEnumerator* CAuditJobConfiguration::GetEnumerator() {
    return CDBTableEnumerator::Open(m_server, m_database, m_login, m_password);
}

namespace {

// The table cursor, or null (logged) when it has no connection.
CDBTableEnumerator* CursorOf(CEnumerator* cursor) {
    CDBTableEnumerator* table = CDBTableEnumerator::Connected(cursor);
    if (!table) CvError("Bad Parameter\n");
    return table;
}

// At position 0 the query runs anew on the cursor's statement (after USE of
// the configuration database); later calls only fetch. 1 a row, 0 the end
// (the statement closed, the position -1), -1 a failure.
int CursorFetch(CDBTableEnumerator* cursor, const std::string& database, const std::string& query,
                const std::function<bool(SQLHSTMT)>& bind) {
    DB* db = cursor->GetDB();
    SQLHSTMT h = db->hstmt[0];
    if (cursor->GetPosition() == -1) return 0;
    if (cursor->GetPosition() == 0) {
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        SQLFreeStmt(h, SQL_RESET_PARAMS);
        std::string use = "USE " + QuoteName(database);
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(use.c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            return -1;
        }
        SQLFreeStmt(h, SQL_CLOSE);
        if (!db->SQLSuccess(SQLExecDirect(h, SqlText(query.c_str()), SQL_NTS), h)) {
            db->LogError(__FILE__, __LINE__);
            SQLFreeStmt(h, SQL_CLOSE);
            return -1;
        }
    }
    SQLFreeStmt(h, SQL_UNBIND);
    if (!bind(h)) {
        db->LogError(__FILE__, __LINE__);
        return -1;
    }
    if (!cursor->FetchRow(h)) return -1;
    return cursor->GetPosition() == -1 ? 0 : 1;
}

}  // namespace

int CAuditJobConfiguration::EnumerateDatabases(CEnumerator* cursor, char* name, DWORD nameSize, DWORD& databaseId,
                                               char* logBackupDir, DWORD logBackupDirSize, DWORD& backupPoolId,
                                               char* backupDir, DWORD backupDirSize, char* repositoryHost,
                                               DWORD repositoryHostSize, WORD& repositoryPort, char* repositoryName,
                                               DWORD repositoryNameSize, DWORD& audited, DWORD& inProgress) {
    if (!name || !nameSize || !logBackupDir || !logBackupDirSize || !backupDir || !backupDirSize ||
        !repositoryHost || !repositoryHostSize || !repositoryName || !repositoryNameSize)
        return BadParameter();
    Clear(name, nameSize);
    Clear(logBackupDir, logBackupDirSize);
    Clear(backupDir, backupDirSize);
    Clear(repositoryHost, repositoryHostSize);
    Clear(repositoryName, repositoryNameSize);
    databaseId = backupPoolId = audited = inProgress = 0;
    repositoryPort = 0;
    CDBTableEnumerator* table = CursorOf(cursor);
    if (!table) return 0;

    SQLINTEGER id = 0, port = 0, poolId = 0;
    char nameBuf[kNameChars], logDir[512], host[kNameChars], repository[1024], auditon[4], dir[512];
    SQLLEN ind[9] = {};
    std::string query = "select [databaseid],[databasename],[repositoryhostname],[repositoryhostport], "
                        "[globalrepositoryname],[databaselogbackuppool],[auditon],[backupppid],[backupppdirectory] "
                        "from " +
                        Table(kDatabasesTable) + " (NOLOCK)";
    int got = CursorFetch(table, m_database, query, [&](SQLHSTMT h) {
        return SQL_SUCCEEDED(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &ind[0])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 2, SQL_C_CHAR, nameBuf, sizeof nameBuf, &ind[1])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 3, SQL_C_CHAR, host, sizeof host, &ind[2])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 4, SQL_C_SLONG, &port, 0, &ind[3])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 5, SQL_C_CHAR, repository, sizeof repository, &ind[4])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 6, SQL_C_CHAR, logDir, sizeof logDir, &ind[5])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 7, SQL_C_CHAR, auditon, sizeof auditon, &ind[6])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 8, SQL_C_SLONG, &poolId, 0, &ind[7])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 9, SQL_C_CHAR, dir, sizeof dir, &ind[8]));
    });
    if (got < 0) return 0;
    if (got == 0) return 1;
    databaseId = static_cast<DWORD>(id);
    CopyFetchedText(name, nameSize, nameBuf, ind[1]);
    CopyFetchedText(repositoryHost, repositoryHostSize, host, ind[2]);
    repositoryPort = ind[3] == SQL_NULL_DATA ? 0 : static_cast<WORD>(port);
    CopyFetchedText(repositoryName, repositoryNameSize, repository, ind[4]);
    CopyFetchedText(logBackupDir, logBackupDirSize, logDir, ind[5]);
    audited = ind[6] != SQL_NULL_DATA && auditon[0] == '1' ? 1 : 0;
    backupPoolId = ind[7] == SQL_NULL_DATA ? 0 : static_cast<DWORD>(poolId);
    CopyFetchedText(backupDir, backupDirSize, dir, ind[8]);

    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER bound = id, collecting = kCollecting, status = 0;
    if (!s.Prepare("select [status] from " + Table(kHistoryTable) +
                   "(nolock) where [databaseid]=? and [status]=?") ||
        !s.BindInt(1, &bound) || !s.BindInt(2, &collecting) || !s.Execute() ||
        !s.BindColumn(1, SQL_C_SLONG, &status, 0))
        return 0;
    int row = s.Fetch();
    if (row < 0) return 0;
    inProgress = row == 1 ? 1 : 0;
    return 1;
}

int CAuditJobConfiguration::GetDBId(const char* name, DWORD& databaseId) {
    databaseId = 0;
    if (!name) return BadParameter();
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER id = 0;
    if (!s.Prepare("select [databaseid] from " + Table(kDatabasesTable) + " (NOLOCK) where [databasename]=?") ||
        !s.BindText(1, name) || !s.Execute() || !s.BindColumn(1, SQL_C_SLONG, &id, 0))
        return 0;
    int row = s.Fetch();
    if (row < 0) return 0;
    if (row == 0) {
        CvError("Cannot find database\n");
        return 0;
    }
    databaseId = static_cast<DWORD>(id);
    return 1;
}

int CAuditJobConfiguration::GetRepositoryHost(DWORD databaseId, char* host, DWORD size, WORD& port) {
    port = 0;
    if (!host || !size) return BadParameter();
    host[0] = '\0';
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER id = static_cast<SQLINTEGER>(databaseId), boundPort = 0;
    char buffer[kNameChars];
    if (!s.Prepare("select [repositoryhostname],[repositoryhostport] from " + Table(kDatabasesTable) +
                   "(nolock) where [databaseid]=?") ||
        !s.BindInt(1, &id) || !s.Execute() || !s.BindColumn(1, SQL_C_CHAR, buffer, sizeof buffer) ||
        !s.BindColumn(2, SQL_C_SLONG, &boundPort, 0))
        return 0;
    int row = s.Fetch();
    if (row < 0) return 0;
    if (row == 0) {
        CvError("Cannot find repository host\n");
        return 0;
    }
    if (!s.IsNull(1)) CopyFetchedText(host, size, buffer, 0);
    port = s.IsNull(2) ? 0 : static_cast<WORD>(boundPort);
    return 1;
}

int CAuditJobConfiguration::GetRepositoryName(DWORD databaseId, char* name, DWORD size) {
    if (!name || !size) return BadParameter();
    name[0] = '\0';
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER id = static_cast<SQLINTEGER>(databaseId);
    char buffer[1024];
    if (!s.Prepare("select [globalrepositoryname] from " + Table(kDatabasesTable) + "(nolock) where [databaseid]=?") ||
        !s.BindInt(1, &id) || !s.Execute() || !s.BindColumn(1, SQL_C_CHAR, buffer, sizeof buffer))
        return 0;
    int row = s.Fetch();
    if (row < 0) return 0;
    if (row == 0) {
        CvError("Cannot find repository name\n");
        return 0;
    }
    if (!s.IsNull(1)) CopyFetchedText(name, size, buffer, 0);
    return 1;
}

int CAuditJobConfiguration::GetBackupLogPoolPath(DWORD databaseId, char* directory, DWORD size) {
    if (!directory || !size) return BadParameter();
    directory[0] = '\0';
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER id = static_cast<SQLINTEGER>(databaseId);
    char buffer[512];
    if (!s.Prepare("select [databaselogbackuppool] from " + Table(kDatabasesTable) +
                   "(nolock) where [databaseid]=?") ||
        !s.BindInt(1, &id) || !s.Execute() || !s.BindColumn(1, SQL_C_CHAR, buffer, sizeof buffer))
        return 0;
    int row = s.Fetch();
    if (row < 0) return 0;
    if (row == 0) {
        CvError("Cannot find backup log path\n");
        return 0;
    }
    if (!s.IsNull(1)) CopyFetchedText(directory, size, buffer, 0);
    return 1;
}

void CAuditJobConfiguration::CleanupIntermediateFiles(const char* queueDirectory) {
    std::vector<std::string> files;
    {
        Statement s(m_connection.get(), true);
        SQLINTEGER collecting = kCollecting;
        char name[kNameChars * 4];
        if (!s.Prepare("select [pushfilename] from " + Table(kHistoryTable) + " where [status]=?") ||
            !s.BindInt(1, &collecting) || !s.Execute() || !s.BindColumn(1, SQL_C_CHAR, name, sizeof name))
            return;
        int row;
        while ((row = s.Fetch()) == 1)
            if (!s.IsNull(1) && name[0]) files.emplace_back(name);
    }
    for (const std::string& file : files) DeleteQueuedFile(file.c_str(), queueDirectory);
}

int CAuditJobConfiguration::SetAllStatus(DWORD from, DWORD to) {
    Statement s(m_connection.get(), true);
    SQLINTEGER boundTo = static_cast<SQLINTEGER>(to), boundFrom = static_cast<SQLINTEGER>(from);
    return s.Prepare("update " + Table(kHistoryTable) + " set [status]=? where [status]=?") &&
                   s.BindInt(1, &boundTo) && s.BindInt(2, &boundFrom) && s.Execute()
               ? 1
               : 0;
}

int CAuditJobConfiguration::DoRestartCleanup(const char* queueDirectory) {
    if (CheckCommonConnection() != 0) return 0;
    CleanupIntermediateFiles(queueDirectory);
    return SetAllStatus(kCollecting, kCollectionFailed) && SetAllStatus(kTransferring, kReadyForTransfer) ? 1 : 0;
}

int CAuditJobConfiguration::ResolveInterruptedCollections(const char* queueDirectory) {
    if (CheckCommonConnection() != 0) return -1;
    SQLINTEGER runs = 0;
    {
        Statement s(m_connection.get(), true);
        SQLINTEGER collecting = kCollecting;
        if (!s.Prepare("select count(*) from " + Table(kHistoryTable) + " where [status]=?") ||
            !s.BindInt(1, &collecting) || !s.Execute() || !s.BindColumn(1, SQL_C_LONG, &runs, sizeof runs) ||
            s.Fetch() != 1)
            return -1;
    }
    if (runs == 0) return 0;
    CleanupIntermediateFiles(queueDirectory);
    if (!SetAllStatus(kCollecting, kCollectionFailed)) return -1;
    CvWarning("%d collection run(s) on Audited Server %s ended without completing; they are marked failed and "
              "their range is collected again by the next run.\n",
              static_cast<int>(runs), m_server);
    return runs;
}

int CAuditJobConfiguration::ResetTransferFailures(const SYSTEMTIME& since) {
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER to = kReadyForTransfer, from = kTransferFailed;
    TIMESTAMP_STRUCT ts{};
    SysToSqlTime(&ts, &since);
    return s.Prepare("update " + Table(kHistoryTable) + " set [status]=? where [status]=? and [starttime] > ?") &&
                   s.BindInt(1, &to) && s.BindInt(2, &from) && s.BindTime(3, &ts) && s.Execute()
               ? 1
               : 0;
}

int CAuditJobConfiguration::SetTransferStatus(DWORD databaseId, const char* pushFileName, const char* endLogSequence,
                                              DWORD from, DWORD to) {
    if (!pushFileName || !endLogSequence) return BadParameter();
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER boundTo = static_cast<SQLINTEGER>(to), boundFrom = static_cast<SQLINTEGER>(from),
               id = static_cast<SQLINTEGER>(databaseId);
    return s.Prepare("update " + Table(kHistoryTable) +
                     " set [status]=? where [status]=? AND [databaseid]=? AND [pushfilename]=? AND "
                     "[endlogsequenceid]=?") &&
                   s.BindInt(1, &boundTo) && s.BindInt(2, &boundFrom) && s.BindInt(3, &id) &&
                   s.BindText(4, pushFileName) && s.BindText(5, endLogSequence) && s.Execute()
               ? 1
               : 0;
}

int CAuditJobConfiguration::ReadHistory(DWORD status, std::vector<HistoryRow>& rows) {
    rows.clear();
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER boundStatus = static_cast<SQLINTEGER>(status), id = 0;
    SQLBIGINT key = 0;
    char file[kNameChars * 4], lsn[64], start[32];
    SQLLEN ind[5] = {};
    if (!s.Prepare("select [rowkey],[databaseid],[pushfilename],[endlogsequenceid],[starttime] from " +
                   Table(kHistoryTable) + " (NOLOCK) where [status]=? order by [rowkey]") ||
        !s.BindInt(1, &boundStatus) || !s.Execute() || !s.BindColumn(1, SQL_C_SBIGINT, &key, 0, &ind[0]) ||
        !s.BindColumn(2, SQL_C_SLONG, &id, 0, &ind[1]) || !s.BindColumn(3, SQL_C_CHAR, file, sizeof file, &ind[2]) ||
        !s.BindColumn(4, SQL_C_CHAR, lsn, sizeof lsn, &ind[3]) ||
        !s.BindColumn(5, SQL_C_CHAR, start, sizeof start, &ind[4]))
        return 0;
    int row;
    while ((row = s.Fetch()) == 1) {
        HistoryRow r;
        r.rowKey = static_cast<ULONGLONG>(key);
        r.databaseId = static_cast<DWORD>(id);
        r.status = status;
        r.pushFileName = Text(file, ind[2]);
        r.endLogSequence = Text(lsn, ind[3]);
        r.startTime = Text(start, ind[4]);
        rows.push_back(std::move(r));
    }
    return row == 0 ? 1 : 0;
}

int CAuditJobConfiguration::EnumerateQueuedPushFiles(CEnumerator* cursor, DWORD& databaseId, char* pushFileName,
                                                     DWORD pushFileSize, char* endLogSequence,
                                                     DWORD endLogSequenceSize, char* startTime, DWORD startTimeSize,
                                                     char* endTime, DWORD endTimeSize) {
    if (!pushFileName || !pushFileSize || !endLogSequence || !endLogSequenceSize || !startTime || !startTimeSize ||
        !endTime || !endTimeSize)
        return BadParameter();
    Clear(pushFileName, pushFileSize);
    Clear(endLogSequence, endLogSequenceSize);
    Clear(startTime, startTimeSize);
    Clear(endTime, endTimeSize);
    databaseId = 0;
    CDBTableEnumerator* table = CursorOf(cursor);
    if (!table) return 0;
    char file[kNameChars * 4], lsn[64], start[32], end[32];
    SQLINTEGER id = 0;
    SQLLEN ind[5] = {};
    std::string query = "select [pushfilename],[endlogsequenceid],[starttime],[endtime],[databaseid] from " +
                        Table(kHistoryTable) + " (NOLOCK) where [status]=" + std::to_string(kReadyForTransfer);
    int got = CursorFetch(table, m_database, query, [&](SQLHSTMT h) {
        return SQL_SUCCEEDED(SQLBindCol(h, 1, SQL_C_CHAR, file, sizeof file, &ind[0])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 2, SQL_C_CHAR, lsn, sizeof lsn, &ind[1])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 3, SQL_C_CHAR, start, sizeof start, &ind[2])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 4, SQL_C_CHAR, end, sizeof end, &ind[3])) &&
               SQL_SUCCEEDED(SQLBindCol(h, 5, SQL_C_SLONG, &id, 0, &ind[4]));
    });
    if (got < 0) return 0;
    if (got == 0) return 1;
    CopyFetchedText(pushFileName, pushFileSize, file, ind[0]);
    CopyFetchedText(endLogSequence, endLogSequenceSize, lsn, ind[1]);
    CopyFetchedText(startTime, startTimeSize, start, ind[2]);
    CopyFetchedText(endTime, endTimeSize, end, ind[3]);
    databaseId = static_cast<DWORD>(id);
    return 1;
}

int CAuditJobConfiguration::StartTransfer(DWORD databaseId, const char* pushFileName, const char* endLogSequence) {
    if (!pushFileName || !endLogSequence) return BadParameter();
    if (!m_connection || !m_connection->isObjectReady()) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER status = kTransferring, id = static_cast<SQLINTEGER>(databaseId);
    return s.Prepare("update " + Table(kHistoryTable) +
                     " set [status]=? where [databaseid]=? AND [pushfilename]=? AND [endlogsequenceid]=?") &&
                   s.BindInt(1, &status) && s.BindInt(2, &id) && s.BindText(3, pushFileName) &&
                   s.BindText(4, endLogSequence) && s.Execute()
               ? 1
               : 0;
}

int CAuditJobConfiguration::TransferCompletion(int success, DWORD databaseId, const char* pushFileName,
                                               const char* endLogSequence) {
    if (!pushFileName || !endLogSequence) return BadParameter();
    if (CheckCommonConnection() != 0) return 0;
    Statement s(m_connection.get(), true);
    SQLINTEGER status = success ? kTransferred : kTransferFailed, id = static_cast<SQLINTEGER>(databaseId);
    return s.Prepare("update " + Table(kHistoryTable) +
                     " set [status]=? where [databaseid]=? AND [endlogsequenceid]=? AND [pushfilename]=?") &&
                   s.BindInt(1, &status) && s.BindInt(2, &id) && s.BindText(3, endLogSequence) &&
                   s.BindText(4, pushFileName) && s.Execute()
               ? 1
               : 0;
}

int CAuditJobConfiguration::TruncateConfigDB() {
    if (CheckCommonConnection() != 0) return 0;
    DWORD retain = kDefaultRetainDays;
    {
        char value[64];
        DWORD length = sizeof value;
        if (GetConfigVar("retainval", value, length)) retain = static_cast<DWORD>(std::atoi(value));
    }
    if (retain == 0) return 1;
    TIMESTAMP_STRUCT cutoff = ToTimestamp(AgentLocalTicks() - static_cast<int64_t>(retain) * 86400);

    // The newest row the next run starts from (neither collecting nor
    // failed) stays, whatever its age, with every row after it: were it
    // purged behind a newer failed run, the next run would find no stop
    // point and collect the whole log again.
    std::vector<std::pair<SQLINTEGER, SQLBIGINT>> newest;
    {
        Statement s(m_connection.get(), true);
        SQLINTEGER id = 0;
        SQLBIGINT key = 0;
        if (!s.Exec("select [databaseid], max([rowkey]) from " + Table(kHistoryTable) + " where [status]<>" +
                    std::to_string(kCollecting) + " and [status]<>" + std::to_string(kCollectionFailed) +
                    " group by [databaseid]") ||
            !s.BindColumn(1, SQL_C_SLONG, &id, 0) || !s.BindColumn(2, SQL_C_SBIGINT, &key, 0))
            return 0;
        int row;
        while ((row = s.Fetch()) == 1) newest.emplace_back(id, key);
        if (row < 0) return 0;
    }
    // Rows that are not final are kept however old: their files still wait
    // to be sent or cleaned up.
    {
        Statement s(m_connection.get(), true);
        SQLINTEGER kept1 = kCollectionFailed, kept2 = kTransferred, status = 0;
        char file[kNameChars * 4];
        if (!s.Prepare("select [status],[pushfilename] from " + Table(kHistoryTable) +
                       " where [status]<>? and [status]<>? and [lastchkpttime] < ?") ||
            !s.BindInt(1, &kept1) || !s.BindInt(2, &kept2) || !s.BindTime(3, &cutoff) || !s.Execute() ||
            !s.BindColumn(1, SQL_C_SLONG, &status, 0) || !s.BindColumn(2, SQL_C_CHAR, file, sizeof file))
            return 0;
        while (s.Fetch() == 1)
            CvWarning("A collection history row older than the retain period is kept because its push file has not "
                      "reached its end (status %d, file '%s').\n",
                      static_cast<int>(status), s.IsNull(2) ? "" : file);
    }
    for (auto& [id, key] : newest) {
        // Files of rows about to go that are still on disk would be left
        // behind unnamed.
        {
            Statement s(m_connection.get(), true);
            char file[kNameChars * 4];
            SQLINTEGER boundId = id;
            SQLBIGINT boundKey = key;
            if (!s.Prepare("select [pushfilename] from " + Table(kHistoryTable) +
                           " where [databaseid]=? and ([status]=2 or [status]=4) and [lastchkpttime] is not null and "
                           "[lastchkpttime] < ? and [rowkey] < ?") ||
                !s.BindInt(1, &boundId) || !s.BindTime(2, &cutoff) || !s.BindBigInt(3, &boundKey) || !s.Execute() ||
                !s.BindColumn(1, SQL_C_CHAR, file, sizeof file))
                return 0;
            while (s.Fetch() == 1)
                if (!s.IsNull(1) && file[0] && QueuedFileExists(file))
                    CvWarning("The push file '%s' of a purged collection history row is still on disk; no row "
                              "names it any more.\n",
                              file);
        }
        Statement s(m_connection.get(), true);
        SQLINTEGER boundId = id;
        SQLBIGINT boundKey = key;
        if (!s.Prepare("delete " + Table(kHistoryTable) +
                       " where [databaseid]=? and ([status]=2 or [status]=4) and [lastchkpttime] is not null and "
                       "[lastchkpttime] < ? and [rowkey] < ?") ||
            !s.BindInt(1, &boundId) || !s.BindTime(2, &cutoff) || !s.BindBigInt(3, &boundKey) || !s.Execute())
            return 0;
    }
    Statement s(m_connection.get(), true);
    return s.Prepare("delete " + Table(kEventDataTable) + " where [eventtime] < ?") && s.BindTime(1, &cutoff) &&
                   s.Execute()
               ? 1
               : 0;
}

int CAuditJobConfiguration::ClearCollectionHistory(const char* databaseName) {
    if (CheckCommonConnection() != 0) return 0;
    std::vector<DWORD> ids;
    if (databaseName) {
        Statement s(m_connection.get(), true);
        SQLINTEGER id = 0;
        if (!s.Prepare("select [databaseid] from " + Table(kDatabasesTable) + " where [databasename]=?") ||
            !s.BindText(1, databaseName) || !s.Execute() || !s.BindColumn(1, SQL_C_SLONG, &id, 0))
            return 0;
        int row;
        while ((row = s.Fetch()) == 1) ids.push_back(static_cast<DWORD>(id));
        if (row < 0) return 0;
    } else {
        Statement s(m_connection.get(), true);
        SQLINTEGER id = 0;
        if (!s.Exec("select [databaseid] from " + Table(kDatabasesTable)) || !s.BindColumn(1, SQL_C_SLONG, &id, 0))
            return 0;
        int row;
        while ((row = s.Fetch()) == 1) ids.push_back(static_cast<DWORD>(id));
        if (row < 0) return 0;
    }
    for (DWORD id : ids)
        if (!ClearDBCollectionHistory(id)) return 0;
    return 1;
}

int CAuditJobConfiguration::ClearDBCollectionHistory(DWORD databaseId) {
    // The row the next run starts from stays (see TruncateConfigDB).
    SQLBIGINT newest = 0;
    {
        Statement s(m_connection.get(), true);
        SQLINTEGER id = static_cast<SQLINTEGER>(databaseId);
        if (!s.Prepare("select top 1 [rowkey] from " + Table(kHistoryTable) + " where [databaseid]=? and [status]<>" +
                       std::to_string(kCollecting) + " and [status]<>" + std::to_string(kCollectionFailed) +
                       " order by [rowkey] desc") ||
            !s.BindInt(1, &id) || !s.Execute() || !s.BindColumn(1, SQL_C_SBIGINT, &newest, 0))
            return 0;
        int row = s.Fetch();
        if (row < 0) return 0;
        if (row == 0) return 1;
    }
    Statement s(m_connection.get(), true);
    SQLINTEGER id = static_cast<SQLINTEGER>(databaseId), status = kTransferred;
    return s.Prepare("delete " + Table(kHistoryTable) + " where [databaseid]=? and [status]=? and [rowkey] < ?") &&
                   s.BindInt(1, &id) && s.BindInt(2, &status) && s.BindBigInt(3, &newest) && s.Execute()
               ? 1
               : 0;
}

bool IsLoginRefusal(int result) {
    switch (result) {
    case 18450:
    case 18452:
    case 18456:
    case 18457:
    case 18483:
    case 18485:
        return true;
    default:
        return false;
    }
}

int IsSysadminLogin(const char* server, const char* login, const char* password, int& isSysadmin,
                    std::string& error) {
    isSysadmin = 0;
    error.clear();
    std::unique_ptr<DB> master;
    try {
        master = std::make_unique<DB>(server, "master", login, password, nullptr);
    } catch (const std::bad_alloc&) {
        error = "System allocation error\n";
        return 0;
    }
    if (!master->isObjectReady()) {
        error = master->GetSTMTError();
        return 0;
    }
    Statement s(master.get());
    SQLINTEGER member = 0;
    SQLLEN indicator = 0;
    if (!s.Exec("select IS_SRVROLEMEMBER('sysadmin')") ||
        !s.BindColumn(1, SQL_C_SLONG, &member, 0, &indicator) || s.Fetch() != 1) {
        error = master->GetSTMTError();
        return 0;
    }
    isSysadmin = indicator != SQL_NULL_DATA && member == 1 ? 1 : 0;
    return 1;
}

}  // namespace CvAudit
