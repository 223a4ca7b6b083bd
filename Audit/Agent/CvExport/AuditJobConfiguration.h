// The collection task's access to one audited server's configuration
// database: configuration variables, audited databases and tables, the
// collection history row of each run, the collection lock, the packaged
// trace data files and the purge of old event data. Operations return 1 on
// success and 0 on failure; run-level failures leave a CORV_ERR_ text as
// the calling thread's report text (Reporting.h) for the caller to report,
// the others log the connection's error text.
#pragma once

#include <memory>
#include <string>

#include "CvTypes.h"
#include "DB.h"
#include "Mutex.h"
#include "Version.h"

class IStringList;

// Texts of run-level failures.
#define CORV_ERR_ALLOCATION_FAILED "Allocation failed during Vantrel collection - system may be low on resources.\n"
#define CORV_ERR_BAD_CONFIG_CONNECTION                                                                               \
    "Bad connection to configuration database %s when collecting audit data on Audited Server %s. Login "           \
    "name=%s.\nDatabase error: %s\n"
#define CORV_ERR_DB_CONNECT_LOST "Lost connection to Audited Server=%s Database=%s:\n\nDatabase error: %s\n"
#define CORV_ERR_NO_DB_LOCK "Unable to obtain a lock on Audited Server=%s, Database=%s\n\nDatabase error:%s\n"
#define CORV_ERR_NO_DB_USE "Unable to use database on Audited Server=%s, Database=%s\n\nDatabase error:%s\n"
#define CORV_ERR_NO_DB_BINDING_NUM                                                                                   \
    "Unable to bind parameters to database on Audited Server=%s, Database=%s, Column=%d\n\nDatabase error:%s\n"
#define CORV_ERR_CANT_UPDATE_COL_HISTORY                                                                             \
    "Could not update the collection history in the configuration database for Audited server %s, Database "        \
    "id=%d.\nDatabase error:%s\n"
#define CORV_ERR_SET_COL_HISTORY_RANGE_ARG "CAuditJobConfiguration::SetCollectionRange() was passed invalid parameters\n"
#define CORV_ERR_INVOKING_CVSERVER_METHOD                                                                            \
    "Failed to invoke an CvServer method %s on the Audited server=%s.\nDatabase error:%s\n"
#define CORV_ERR_ACCESSING_TRACEFILE_INFO                                                                            \
    "Failed to access information on intermediate files on Audited server=%s, Database=%s.\nDatabase error: =%s\n"

// Tables of the configuration database.
constexpr char kConfigVarsTable[] = "corvAuditCollectConfigVars";
constexpr char kDatabasesTable[] = "corvAuditCollectDatabases";
constexpr char kTablesTable[] = "corvAuditCollectTables";
constexpr char kHistoryTable[] = "corvAuditCollectHistory";
constexpr char kDataFilesTable[] = "corvAuditCollectDataFiles";
constexpr char kEventDataTable[] = "corvAuditCollectEventData";

// CollectHistoryStatus.
enum CollectHistoryStatus : int {
    kCollecting = 0,
    kReadyForTransfer = 1,
    kCollectionFailed = 2,
    kTransferring = 3,
    kTransferred = 4,
    kTransferFailed = 5,
};

// Serialises the trace-packaging requests and the reading of the data-file
// key across the task's threads.
extern Mutex g_TraceCheckpointLock;

// The application name of the task's connections.
constexpr char kCollectionAppName[] = "Vantrel Collection Task";

// The task's own cursors. They live in a namespace of their own because the
// agents' cursors of the common library have the same names and programs
// link both.
namespace CvExport {

class CEnumerator {
public:
    static constexpr DWORD kEnd = 0xFFFFFFFF;
    virtual ~CEnumerator() = default;
    virtual void Release() { delete this; }
    virtual int isGood() { return 1; }
    void SetEnumeratorIdx(DWORD index) { m_index = index; }
    DWORD GetEnumeratorIdx() const { return m_index; }
    void IncrementIdx() { ++m_index; }
    bool IsIdx(DWORD value) const { return m_index == value; }

protected:
    DWORD m_index = 0;  // 0: the query has not run; kEnd: past the last row
};

// A cursor with its own connection, so that it stays open while the job
// object runs other statements.
class CDBTableEnumerator : public CEnumerator {
public:
    CDBTableEnumerator() = default;
    ~CDBTableEnumerator() override = default;
    int OpenConnection(const char* server, const char* database, const char* login, const char* password);
    void CloseConnection();
    int CheckConnection();
    int isGood() override { return CheckConnection(); }
    DB* GetConnection() { return m_db.get(); }
    const char* GetErrorText() const { return m_db ? m_db->GetSTMTError() : ""; }

private:
    std::unique_ptr<DB> m_db;
};

}  // namespace CvExport

class CAuditJobConfiguration {
public:
    CAuditJobConfiguration(const char* server, const char* login, const char* password, const char* configDb);
    // Gives back a collection lock still held (a run that ended without its
    // completion), then closes the connection.
    ~CAuditJobConfiguration();
    CAuditJobConfiguration(const CAuditJobConfiguration&) = delete;
    CAuditJobConfiguration& operator=(const CAuditJobConfiguration&) = delete;

    // 0 when the connection is usable; otherwise the native error (-2 when
    // there is none, -1 when no connection object could be made).
    int CheckCommonConnection();
    int CheckConnection() { return CheckCommonConnection(); }
    int ConnectionNativeError() const { return m_db ? m_db->GetNativeError() : 0; }
    const char* ConnectionNativeErrorMsg() const { return m_db ? m_db->GetSTMTError() : ""; }
    const char* GetConfigDB() const { return m_configDb.c_str(); }
    int GetServerName(char* buffer, DWORD size) const;
    int GetServerType(char* buffer, DWORD size) const;
    DB* GetConnection() { return m_db.get(); }

    int GetConfigVar(const char* name, char* buffer, DWORD& size);
    int GetServerStatus(DWORD& status);
    int GetServerVersion(Corvane::Version& version);
    int GetNoreconstBlobs(int& flag);
    int GetProfilerDB(char* buffer, DWORD size);
    int GetSchedule(SYSTEMTIME& start, DWORD& frequency);
    // 1 when this computer is the server's agent machine; 0 when it is not
    // or when that cannot be told (fails closed).
    int VerifyAgent();

    CvExport::CEnumerator* GetEnumerator();
    int EnumerateDatabases(CvExport::CEnumerator* e, char* name, DWORD nameSize, DWORD& databaseId, char* logBackupPool,
                           DWORD poolSize, DWORD& backupPostProcessId, char* backupPostProcessDirectory,
                           DWORD directorySize, char* repositoryHost, DWORD hostSize, WORD& repositoryPort,
                           char* repositoryName, DWORD repositoryNameSize, int& auditOn, int& collectionInProgress);
    int EnumerateDatabaseTables(CvExport::CEnumerator* e, DWORD databaseId, char* tableName, DWORD tableNameSize,
                                char* logicalKey, DWORD logicalKeySize, char* includeColumns,
                                DWORD includeColumnsSize, char* excludeColumns, DWORD excludeColumnsSize,
                                char* opFilter, DWORD opFilterSize);
    int GetCollectionMode(DWORD databaseId, char* mode, DWORD size);
    int GetRepositoryHost(DWORD databaseId, char* host, DWORD size, WORD& port);
    int GetRepositoryName(DWORD databaseId, char* name, DWORD size);
    int GetBackupLogPoolPath(DWORD databaseId, char* path, DWORD size);
    int GetDBId(const char* name, DWORD& databaseId);

    int GetLastCollectionStopPoint(DWORD databaseId, char* lsn, DWORD lsnSize, ULONGLONG& sessionId,
                                   SYSTEMTIME& checkpointTime, int& inProgress);
    // 1 with the new row's key, 0 on failure, kStartInProgress when another
    // run of the database began collecting meanwhile (no row is added).
    static constexpr int kStartInProgress = -1;
    int StartCollection(DWORD databaseId, ULONGLONG& rowKey);
    int SetCollectionRange(ULONGLONG rowKey, const SYSTEMTIME& lastCheckpoint, const SYSTEMTIME& checkpoint,
                           const char* startLsn, const char* endLsn, const ULONGLONG& dataFilesKey,
                           const char* pushFileName);
    // 1 when the row is completed, 0 on failure, kCompletionTaken when the
    // row was no longer collecting (a restarted agent marked it failed).
    static constexpr int kCompletionTaken = -1;
    int CollectionCompletion(int success, DWORD databaseId, const ULONGLONG& rowKey, const char* detail);
    // Collection locks this object took and has not given back.
    int LocksHeld() const { return m_locksHeld; }

    int CheckPointTraceFiles(DWORD databaseId, int includeCommon, ULONGLONG& maxRowKey);
    int GetTraceFileList(DWORD databaseId, int includeCommon, const ULONGLONG& maxRowKey, IStringList*& list);
    int ClearTraceFiles(DWORD databaseId, int includeCommon, ULONGLONG& maxRowKey);

    int TruncateEventData();

private:
    // Runs "exec master..xp_CvServer_Lock 0" on the job's connection, or on
    // a fresh one when that is not usable; 1 when the hold was given back.
    int ReleaseCollectionLock();
    void SetBadConnectionText(DB* db);

    std::unique_ptr<DB> m_db;  // made on first use, remade when lost
    std::string m_server;
    std::string m_configDb;
    std::string m_serverType;
    std::string m_login;
    std::string m_password;
    int m_locksHeld = 0;
};
