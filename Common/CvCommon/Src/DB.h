// The simple ODBC connection of the code that reports failures by return
// values: one object per connection, owning the connection and six statement
// handles that callers use directly with the ODBC interface. Failures return
// 0 and leave the SQL state, native error and text of the last error for the
// caller to log; nothing is thrown.
//
// The ODBC environment and the driver name are process-wide and set without
// a lock: a program makes its first connection before it starts threads that
// connect. One DB belongs to one thread at a time.
#pragma once

#include "OdbcApi.h"

#include <string>

class DB {
public:
    static constexpr int kStatementCount = 6;
    // Names are SQL Server names of up to 128 characters (UTF-16 units); the
    // fields have room for 128 characters in any narrow encoding.
    static constexpr unsigned kNameChars = 128;
    static constexpr unsigned kNameBytes = 4 * kNameChars + 1;

    // Connects and prepares the object; connected stays 0 when a step fails.
    // A null text counts as empty; a null appName sends no APP part.
    DB(const char* server, const char* database, const char* login, const char* password, const char* appName);
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // 1 for success and success with information; otherwise keeps the first
    // error of the environment, the connection and the statement (null for a
    // connection-level call) and returns 0. "No data" is a failure here.
    int SQLSuccess(SQLSMALLINT rc, SQLHSTMT statement);
    // The last error's text, or "" when there has been none.
    const char* GetSTMTError() const;
    // Log "ODBC Error:\r\n<text>\r\n" / the text itself at severity 10.
    void LogError(const char* sourceFile, int line);
    void LogSimpleError(const char* sourceFile, int line);

    int BeginTransaction();
    // Commits (nonzero) or rolls back, then switches autocommit on again; the
    // ending's result when autocommit was restored, else 0.
    int EndTransaction(int commit);
    // Replaces the first statement handle with a new one.
    void ReallocHandle();

    static void SetOdbcDriver(const char* driver);
    static const char* GetOdbcDriver();

    int isObjectReady() const { return m_connected; }
    const char* GetServerName() const { return m_server; }
    const char* GetDatabaseName() const { return m_database; }
    const char* GetUser() const { return m_login; }
    int GetNativeError() const { return m_nativeError; }
    const char* GetSqlState() const { return m_sqlState; }
    int GetSPID() const { return m_spid; }

    SQLHDBC hdbc;                      // the connection, on the process environment
    SQLHSTMT hstmt[kStatementCount];   // hstmt[0] is the one DB itself uses

private:
    int SetSPID();
    int CompleteTransaction(int commit);
    // Keeps a failure of DB's own (no ODBC error) as the last error.
    void SetOwnError(const char* text);

    char m_server[kNameBytes];
    char m_database[kNameBytes];
    char m_login[kNameBytes];
    int32_t m_connected;
    char m_sqlState[6];
    int32_t m_nativeError;
    std::string m_errorText;
    int32_t m_spid;
};

// A SQL Server (vendor 1) or Oracle (vendor 2) connection string with the
// fixed driver names into out (outSize bytes with the NUL): 1, or 0 for any
// other vendor or a string that does not fit, with out left as it was.
int BuildConnectionString(const char* server, const char* database, const char* login, const char* password,
                          const char* appName, DBMSINFO& info, char* out, unsigned outSize = 1024);

// The major version of the server (7 SQL Server 7.0, 8 SQL Server 2000):
// the first digit of master..xp_msver ProductVersion; 0 on any failure.
int GetInstanceMajorVer(DB* connection);

// "[name]" with every "]" doubled, for a name that goes into a statement.
std::string QuoteName(const char* name);
inline std::string QuoteName(const std::string& name) { return QuoteName(name.c_str()); }
