// The collection agent's access to one audited server's configuration
// database (default name "corvane"): the configuration variables it needs,
// the audited databases with their repository settings, the collection
// history rows that drive the transfers, their purge, and the deletion of
// the push files of interrupted runs. The collection task has a class of
// the same name of its own; this one lives in the namespace CvAudit.
//
// Every value reaches SQL as a bound parameter; table and database names
// are the program's own, bracketed. Every operation gives 1 on success and
// 0 on failure unless stated; a failing statement is logged with its error
// text. An object holds its own connection and is used by one thread at a
// time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "DB.h"
#include "DBTableEnumerator.h"
#include "Version.h"

namespace CvAudit {

// The status of a collection history row as the agent uses it.
enum CollectHistoryStatus : DWORD {
    kCollecting = 0,
    kReadyForTransfer = 1,
    kCollectionFailed = 2,
    kTransferring = 3,
    kTransferred = 4,
    kTransferFailed = 5,
};

// One collection history row, as the agent's retry duties read it.
struct HistoryRow {
    ULONGLONG rowKey = 0;
    DWORD databaseId = 0;
    DWORD status = 0;
    std::string pushFileName;
    std::string endLogSequence;
    std::string startTime;  // "" for NULL
};

class CAuditJobConfiguration {
public:
    static constexpr DWORD kNameChars = 260;
    static constexpr DWORD kCredentialChars = 255;
    static constexpr DWORD kDefaultRetainDays = 15;
    static constexpr const char* kConfigVarsTable = "corvAuditCollectConfigVars";
    static constexpr const char* kDatabasesTable = "corvAuditCollectDatabases";
    static constexpr const char* kHistoryTable = "corvAuditCollectHistory";
    static constexpr const char* kEventDataTable = "corvAuditCollectEventData";

    CAuditJobConfiguration(const char* server, const char* login, const char* password, const char* database);
    ~CAuditJobConfiguration();
    CAuditJobConfiguration(const CAuditJobConfiguration&) = delete;
    CAuditJobConfiguration& operator=(const CAuditJobConfiguration&) = delete;

    // 0 when connected; else the native error of the failed connection, -2
    // when it gave none, -1 when no connection object could be made.
    int CheckCommonConnection();

    int GetServerStatus(DWORD& status);
    int GetServerVersion(Corvane::Version& version);
    // 0 with "GetConfigVar() failed\n" when StartTime or Frequency is missing.
    int GetSchedule(SYSTEMTIME& start, DWORD& frequency);

    // A cursor with its own connection, at position 0; null on failure.
    CDBTableEnumerator* GetEnumerator();
    int EnumerateDatabases(CEnumerator* cursor, char* name, DWORD nameSize, DWORD& databaseId, char* logBackupDir,
                           DWORD logBackupDirSize, DWORD& backupPoolId, char* backupDir, DWORD backupDirSize,
                           char* repositoryHost, DWORD repositoryHostSize, WORD& repositoryPort, char* repositoryName,
                           DWORD repositoryNameSize, DWORD& audited, DWORD& inProgress);
    int GetDBId(const char* name, DWORD& databaseId);
    int GetRepositoryHost(DWORD databaseId, char* host, DWORD size, WORD& port);
    int GetRepositoryName(DWORD databaseId, char* name, DWORD size);
    int GetBackupLogPoolPath(DWORD databaseId, char* directory, DWORD size);

    // Push files of runs at 0 are deleted when they lie inside the queue
    // directory (others are refused and logged); rows at 0 become 2 and
    // rows at 3 become 1.
    int DoRestartCleanup(const char* queueDirectory);
    // The runs at 0 when no task of this agent is running for the server:
    // their tasks ended without completing them. As at a restart, their push
    // files are deleted and the rows become 2, so the next run collects their
    // range again (a task's hold of the collection lock ended with its
    // session). The number of runs resolved, or -1 on failure.
    int ResolveInterruptedCollections(const char* queueDirectory);
    // Rows at 5 whose run started after `since` become 1.
    int ResetTransferFailures(const SYSTEMTIME& since);
    // One row from one status to another; 1 also when no row matched.
    int SetTransferStatus(DWORD databaseId, const char* pushFileName, const char* endLogSequence, DWORD from,
                          DWORD to);
    // Every row of a status, oldest first.
    int ReadHistory(DWORD status, std::vector<HistoryRow>& rows);

    // The next row at 1 on the cursor's connection; outputs empty after the
    // last row (the cursor's position is then -1).
    int EnumerateQueuedPushFiles(CEnumerator* cursor, DWORD& databaseId, char* pushFileName, DWORD pushFileSize,
                                 char* endLogSequence, DWORD endLogSequenceSize, char* startTime, DWORD startTimeSize,
                                 char* endTime, DWORD endTimeSize);
    // Row to 3; uses the connection as it stands.
    int StartTransfer(DWORD databaseId, const char* pushFileName, const char* endLogSequence);
    // Row to 4 (success) or 5.
    int TransferCompletion(int success, DWORD databaseId, const char* pushFileName, const char* endLogSequence);

    // Purges rows older than retainval days (15 without the variable; 0
    // purges nothing): only final rows (2 and 4) with a checkpoint time,
    // never the newest row of a database; and the event rows. Older rows
    // that are kept, and purged rows whose push file is still on disk, are
    // logged.
    int TruncateConfigDB();
    // Rows at 4 of one database (by name) or of all, but the newest of each.
    int ClearCollectionHistory(const char* databaseName);

    const char* GetServer() const { return m_server; }
    const char* GetDatabase() const { return m_database; }
    DB* GetDB() const { return m_connection.get(); }

private:
    int GetConfigVar(const char* name, char* value, DWORD& length);
    int ClearDBCollectionHistory(DWORD databaseId);
    void CleanupIntermediateFiles(const char* queueDirectory);
    int SetAllStatus(DWORD from, DWORD to);
    int Execute(const std::string& text);
    std::string Table(const char* name) const;

    char m_server[kNameChars];
    char m_database[kNameChars];
    char m_login[kCredentialChars + 1];
    char m_password[kCredentialChars + 1];  // wiped by the destructor
    std::unique_ptr<DB> m_connection;
};

// Whether a connection result (CheckCommonConnection) is one of SQL
// Server's login refusals: 18450, 18452, 18456, 18457, 18483 or 18485.
bool IsLoginRefusal(int result);

// Whether the login is a sysadmin of the server, asked of the server itself
// (IS_SRVROLEMEMBER('sysadmin') on a connection to master): 1 with the
// answer in isSysadmin, or 0 when the login cannot connect or the question
// fails, with the reason in error.
int IsSysadminLogin(const char* server, const char* login, const char* password, int& isSysadmin,
                    std::string& error);

}  // namespace CvAudit
