// One connection to one repository server's configuration database (default
// name "corvane") and every statement of the repository agent over its
// tables: corvAuditRepRepositories (one row per repository database),
// corvAuditRepHistory (one row per received push file) and
// corvAuditRepConfigVars (name/value settings of the server). The tables are
// created by Sql/repserveradd.sql.
//
// Texts that come from push files, from the command link or from a
// repository's name reach SQL Server only as bound parameters, or, where they
// name a database, as a bracketed identifier with ']' doubled.
//
// Every operation returns 1 on success and 0 on failure unless stated, and
// starts with CheckConnection. A failing statement is logged with its error
// text at severity 10; nothing retries. Each object and each cursor is used
// by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "CvTypes.h"
#include "DB.h"
#include "DBTableEnumerator.h"
#include "OdbcApi.h"
#include "Version.h"

// The numbers that a repository hands out to the rows it imports, with the
// table and column that hold the highest one used.
enum class RepositoryIdKind {
    Activity,     // corvtransactions.ACTIVITYID, 64-bit
    Login,        // corvlogins.LOGINID
    OsUser,       // corvosusers.OSUSERID
    Domain,       // corvdomains.DOMAINID
    Host,         // corvhosts.HOSTID
    Application,  // corvapplications.APPLICATIONID
    Key,          // corvkeys.KEYID, 64-bit
    Session,      // corvsessions.SESSIONID, 64-bit
    Owner,        // corvowners.OWNERID
};
constexpr int kRepositoryIdKinds = 9;
struct RepositoryIdColumn {
    const char* table;
    const char* column;
    ULONGLONG highest;  // the largest number of the kind
};
const RepositoryIdColumn& RepositoryIdColumnOf(RepositoryIdKind kind);

class CAuditRepositoryServerConfigDB {
public:
    static constexpr DWORD kNameChars = 260;
    static constexpr DWORD kCredentialChars = 255;
    static constexpr const char* kRepositoriesTable = "corvAuditRepRepositories";
    static constexpr const char* kHistoryTable = "corvAuditRepHistory";
    static constexpr const char* kConfigVarsTable = "corvAuditRepConfigVars";
    // Per repository database: one row per kind of number, the next one not
    // yet handed to any importer.
    static constexpr const char* kIdReservationsTable = "corvidreservations";
    // The data start of a push file without a start time.
    static constexpr const char* kNoDataStart = "1900-01-01 01:01:01.000";

    CAuditRepositoryServerConfigDB(const char* server, const char* login, const char* password, const char* database);
    ~CAuditRepositoryServerConfigDB();
    CAuditRepositoryServerConfigDB(const CAuditRepositoryServerConfigDB&) = delete;
    CAuditRepositoryServerConfigDB& operator=(const CAuditRepositoryServerConfigDB&) = delete;

    // 0 when usable; -1 when no connection object could be made; otherwise
    // the native SQL Server error of the failed connection, or -2 without one.
    int CheckConnection();

    int GetServerStatus(DWORD& status);
    int GetServerVersion(Corvane::Version& version);
    int GetRepositoryVersion(DWORD repositoryId, Corvane::Version& version);
    int GetRepositoryStatus(DWORD repositoryId, DWORD& status);
    // 1 also when there is no row (found = 0).
    int GetRepository(const char* name, DWORD& status, DWORD& retainValue, DWORD& repositoryId, char* archiveDir,
                      DWORD archiveDirSize, char* version, DWORD versionSize, int& found);
    int GetRepositoryID(const char* name, DWORD& repositoryId);
    int GetRepositoryName(DWORD repositoryId, char* name, DWORD size);
    int IsRepositoryOnline(const char* name);
    int UpdateRepTID(DWORD repositoryId, const ULONGLONG& lastTid);
    // Each output is the highest number of its table plus 1, or 1 for an
    // empty table; all are 0 after a failure.
    int SyncRepositoryTID(const char* name, ULONGLONG& nextTid, ULONGLONG& nextKeyId, ULONGLONG& nextSessionId,
                          DWORD& nextOsUserId, DWORD& nextDomainId, DWORD& nextHostId, DWORD& nextLoginId,
                          DWORD& nextAppId, DWORD& nextOwnerId);
    // Reserves `count` consecutive numbers of a kind for the caller alone,
    // in the repository database: the reservation row of the kind is moved
    // on in a transaction of its own, never below the highest number its
    // table already holds, so importers in any process that reserve from
    // one repository get disjoint ranges. The range starts at atLeast or
    // above; `first` is its first number.
    int ReserveRepositoryIds(const char* name, RepositoryIdKind kind, ULONGLONG count, ULONGLONG atLeast,
                             ULONGLONG& first);
    // Times in the form "%04d-%02d-%02d %02d:%02d:%02d.%03d". rowKey is the
    // key of the row this call inserted; no key, no success.
    int CreateHistoryRecord(const char* pushFileName, const char* dataStart, const char* dataEnd,
                            const char* sourceServer, const char* sourceDatabase, const char* repositoryName,
                            ULONGLONG& rowKey);
    int ImportCompletion(DWORD repositoryId, const ULONGLONG& lastTid, DWORD status, const char* detail,
                         const ULONGLONG& rowKey);
    int SetHistoryStatus(const ULONGLONG& rowKey, DWORD status);
    // Sets the row to `status` only while it is still at `from`; `changed`
    // tells whether it was. 1 when the update ran.
    int ChangeHistoryStatus(const ULONGLONG& rowKey, DWORD from, DWORD status, int& changed);
    // 1 whether or not a row exists.
    int IsFileInHistory(const char* pushFileName, int& found, DWORD& status);

    // A new cursor on the same server, database, login and password, or null.
    CDBTableEnumerator* GetEnumerator();
    int EnumerateRepositories(CEnumerator* cursor, char* name, DWORD nameSize, DWORD& repositoryId, DWORD& status,
                              DWORD& retainValue, char* archiveDir, DWORD archiveDirSize, char* version,
                              DWORD versionSize);
    int EnumerateHistory(CEnumerator* cursor, DWORD& repositoryId, ULONGLONG& rowKey, DWORD status,
                         char* pushFileName, DWORD size);
    // The files whose data start lies in [from, to), both cut to the minute.
    int QueryArchive(CEnumerator* cursor, DWORD repositoryId, const SYSTEMTIME& from, const SYSTEMTIME& to);
    int GetNextArchivedFile(CEnumerator* cursor, char* pushFileName, DWORD size, SYSTEMTIME& dataStart,
                            SYSTEMTIME& dataEnd);

    const char* GetServer() const { return m_server; }
    const char* GetDatabase() const { return m_database; }
    DB* GetDB() const { return m_connection.get(); }

    static void* operator new(size_t size);
    static void operator delete(void* block);

private:
    int GetConfigVar(const char* name, char* value, DWORD& length);
    int GetCurrentTimeString(char* buffer, DWORD size);
    int MakeConnection();
    // Runs a statement without results on the connection's statement.
    int Execute(const std::string& text);
    // Makes the repository's database current; 0 when its name has none.
    int UseRepositoryDatabase(const char* repositoryName);
    int UseConfigurationDatabase();
    int ReserveInTransaction(const RepositoryIdColumn& column, ULONGLONG count, ULONGLONG atLeast, ULONGLONG& first,
                             bool& retry);

    char m_server[kNameChars];
    char m_database[kNameChars];
    char m_login[kCredentialChars + 1];
    char m_password[kCredentialChars + 1];  // wiped by the destructor
    std::unique_ptr<DB> m_connection;
};

// The parts of a repository name "server:database": the text before the
// first ':' (all of it without one), and the text after it up to the next
// ':' or the end (no ':': failure). More than size - 1 characters fail.
int GetServerFromRepName(const char* name, char* server, DWORD size);
int GetDBFromRepName(const char* name, char* database, DWORD size);
