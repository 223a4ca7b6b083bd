// Exception-based ODBC access: an environment, connections, statements and
// the three classes that work on a statement's handle (parameters, column
// bindings, result sets), with SQL Server bulk copy in blkConnection and
// blkStatement. Every ODBC return code goes through CheckStatus: success and
// success with information pass, "no data" is a false result, and everything
// else is thrown as ODBC::Exception with all diagnostic records, except a
// failure that is only a duplicate key the server ignored (native error 3604,
// every other record information), which is accepted.
//
// No class takes a lock. The default environment and the driver defaults are
// process-wide and set up without a lock: a program makes its first
// connection before it starts threads that connect. A connection and its
// statements belong to one thread at a time.
#pragma once

#include "OdbcApi.h"

#include <map>
#include <string>
#include <string_view>

#include "CvException.h"
#include "RuntimeHelpers.h"

namespace ODBC {

class Exception : public CvException {
public:
    Exception(const char* message, SQLSMALLINT returnCode, const char16_t* state = nullptr);
    // A copy carries the message and the return code; its SQL state is empty.
    Exception(const Exception& other);
    Exception& operator=(const Exception&) = delete;
    CvException* Clone() const override;

    SQLSMALLINT GetReturnCode() const { return m_returnCode; }
    const char16_t* GetSqlState() const { return m_state; }

private:
    SQLSMALLINT m_returnCode;
    char16_t m_state[10];
};

// The status check of every ODBC call.
bool CheckStatus(SQLSMALLINT rc, const char* function, SQLSMALLINT handleType, SQLHANDLE handle);
void HandleWarning(const char* function, SQLSMALLINT handleType, SQLHANDLE handle);
// Collects the handle's diagnostics and throws; returns only when the failure
// is native error 3604 with nothing but information beside it.
void HandleError(SQLSMALLINT rc, const char* function, SQLSMALLINT handleType, SQLHANDLE handle);
[[noreturn]] void HandleError(SQLSMALLINT rc, const std::u16string& message);
[[noreturn]] void HandleError(SQLSMALLINT rc, const std::u16string& message, const std::u16string& state);
// Appends "\t<state>:<native>:<text>\n" for every record of the handle to
// text; state becomes the last record's state, nativeError the first
// record's native error (unchanged without records). On a connection handle
// the records of the last bulk-copy call follow the driver's.
void GetDiagnostics(std::u16string& text, std::u16string& state, SQLINTEGER& nativeError, SQLSMALLINT handleType,
                    SQLHANDLE handle);

// Appends `value` to a connection string as an attribute value: as it stands
// when it is plain, else in braces with every "}" doubled, so that no value
// can end its attribute early or add one. False for a value holding a NUL.
bool AppendConnectionValue(std::string& out, std::string_view value);
// Appends "{value}" with every "}" doubled (the DRIVER attribute). False for a NUL.
bool AppendBracedValue(std::string& out, std::string_view value);
// "APP=<name>;" of at most 127 characters. A long name is cut (on a
// character boundary) before it is quoted, so the quoting stays whole.
std::string ApplicationPart(std::string_view name);
// A connection string, or any text holding a password: wiped when it goes.
struct SecretString {
    std::string text;
    explicit SecretString(size_t reserve) { text.reserve(reserve); }
    ~SecretString();
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
};
// Appends the connection string of a SQL Server connection,
// "DRIVER={driver};SERVER=..;UID=..;PWD=..;<app>DATABASE=..", where `app` is
// empty or a finished "APP=...;" part, and of an Oracle one,
// "DRIVER={driver};UID=..;PWD=..;DBQ=..;DBA=W;". False when a value holds a NUL.
bool AppendSqlServerConnection(std::string& out, std::string_view driver, std::string_view server,
                               std::string_view login, std::string_view password, std::string_view app,
                               std::string_view database);
bool AppendOracleConnection(std::string& out, std::string_view driver, std::string_view login,
                            std::string_view password, std::string_view database);
// "[name]" with every "]" doubled.
std::u16string QuoteIdentifier(const std::u16string& name);
std::string QuoteIdentifier(const std::string& name);

// The connection string of Connection(server, database, login, password,
// appName, info) into out (outSize bytes with the NUL). Throws CvAppException
// for an unknown vendor, a missing Oracle driver, a value holding a NUL or a
// string that does not fit.
void BuildConnectionString(const char* server, const char* database, const char* login, const char* password,
                           const char* appName, DBMSINFO& info, char* out, unsigned outSize);

// -1, 0 or 1 for dotted version numbers; a missing component is below every
// present one ("2.5" < "2.5.0").
int CompareVersions(const char* a, const char* b);
// The next dotted component of p, moving p past it; -1 at the end.
int GetNextNumber(const char*& p);

class Environment {
public:
    Environment();
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    SQLHENV GetHandle() const { return m_handle; }

private:
    SQLHENV m_handle;
};

// The description of the newest installed driver whose description begins
// with "oracle" in any case (by DriverODBCVer), or null. The best driver
// found is kept between calls.
const char* GetMostRecentOracleDriver(Environment& env);

class Connection {
public:
    Connection();
    explicit Connection(Environment& env);
    explicit Connection(const char* connectionString);
    explicit Connection(const char16_t* connectionString);
    Connection(Environment& env, const char* connectionString);
    Connection(const char* server, const char* database, const char* login, const char* password, const char* appName,
               DBMSINFO& info);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void DriverConnect(const char16_t* connectionString);
    void DriverConnect(const char* connectionString);
    bool BrowseConnect(const char16_t* in, char16_t* out, unsigned outSize, unsigned* outLength);
    bool BrowseConnect(const char* in, char* out, unsigned outSize, unsigned* outLength);
    void SetAttr(SQLINTEGER attribute, void* value, SQLINTEGER length);
    void Commit();
    void Rollback();

    SQLHDBC GetHandle() const { return m_handle; }
    bool IsConnected() const { return m_connected; }

    static Environment& GetDefaultEnv();
    static void SetDefaultSqlServerOdbcDriver(const char* driver);
    static void SetDefaultOracleOdbcDriver(const char* driver);
    static const char* GetDefaultSqlServerOdbcDriver();
    // Null while none is set.
    static const char* GetDefaultOracleOdbcDriver();

protected:
    void Allocate(Environment& env);
    // Builds the string of the six-text form and connects with it.
    void ConnectWith(const char* server, const char* database, const char* login, const char* password,
                     const char* appName, DBMSINFO& info);

    SQLHDBC m_handle;
    bool m_connected;
};

// A connection with the driver's bulk-copy mode switched on before it connects.
class blkConnection : public Connection {
public:
    blkConnection();
    explicit blkConnection(Environment& env);
    explicit blkConnection(const char* connectionString);
    explicit blkConnection(const char16_t* connectionString);
    blkConnection(Environment& env, const char* connectionString);
    blkConnection(const char* server, const char* database, const char* login, const char* password,
                  const char* appName, DBMSINFO& info);

private:
    void EnableBulkCopy();
};

class Statement {
public:
    explicit Statement(Connection& connection);
    virtual ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void SetAttr(SQLINTEGER attribute, void* value, SQLINTEGER length);
    void Prepare(const char16_t* text);
    void Prepare(const char* text);
    // False when the statement affected no rows (no data).
    virtual bool Execute();
    bool ExecDirect(const char16_t* text);
    bool ExecDirect(const char* text);
    void Tables(const char16_t* catalog, const char16_t* schema, const char16_t* table, const char16_t* type);
    void Tables(const char* catalog, const char* schema, const char* table, const char* type);
    void Columns(const char16_t* catalog, const char16_t* schema, const char16_t* table, const char16_t* column);
    void PrimaryKeys(const char16_t* catalog, const char16_t* schema, const char16_t* table);
    void GetTypeInfo(SQLSMALLINT dataType);
    void Cancel();
    bool BulkOperations(SQLUSMALLINT operation);

    SQLHSTMT GetHandle() const { return m_handle; }

protected:
    SQLHSTMT m_handle;
};

class Parameters {
public:
    explicit Parameters(Statement& statement) : m_handle(statement.GetHandle()) {}
    ~Parameters();
    Parameters(const Parameters&) = delete;
    Parameters& operator=(const Parameters&) = delete;
    void Bind(SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT valueType, SQLSMALLINT parameterType,
              SQLULEN columnSize, SQLSMALLINT decimalDigits, void* value, SQLLEN bufferLength, SQLLEN* indicator);

private:
    SQLHSTMT m_handle;
};

class ColumnBindings {
public:
    explicit ColumnBindings(Statement& statement) : m_handle(statement.GetHandle()) {}
    ~ColumnBindings();
    ColumnBindings(const ColumnBindings&) = delete;
    ColumnBindings& operator=(const ColumnBindings&) = delete;
    void Bind(SQLUSMALLINT column, SQLSMALLINT targetType, void* target, SQLLEN bufferLength, SQLLEN* indicator);
    void PutData(void* data, SQLLEN length);
    // True when the driver asks for the data of a parameter (*value names it).
    bool ParamData(void** value);

private:
    SQLHSTMT m_handle;
};

class ResultSet {
public:
    explicit ResultSet(Statement& statement) : m_handle(statement.GetHandle()) {}
    ~ResultSet();
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    SQLSMALLINT GetColumnCount();
    bool Fetch();
    bool FetchScroll(SQLSMALLINT orientation, SQLLEN offset);
    bool GetData(SQLUSMALLINT column, SQLSMALLINT targetType, void* target, SQLLEN bufferLength, SQLLEN* indicator);
    bool MoreResults();
    bool SetPos(SQLUSMALLINT row, SQLUSMALLINT operation, SQLUSMALLINT lock);
    bool BulkOperations(SQLUSMALLINT operation);
    SQLLEN GetAffectedRowCount();
    SQLLEN GetColNumericAttr(SQLUSMALLINT column, SQLUSMALLINT field);
    void GetColAttr(SQLUSMALLINT column, SQLUSMALLINT field, void* text, SQLSMALLINT bufferLength,
                    SQLSMALLINT* textLength, SQLLEN* numeric);
    void DescribeColumn(SQLSMALLINT column, unsigned char* name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                        SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable);

private:
    SQLHSTMT m_handle;
};

// Bulk copy of rows from bound program variables into one table, committed
// every batchSize rows (after every row for 0).
class blkStatement : public Statement {
public:
    blkStatement(Connection& connection, const char* database, const char* table, unsigned short batchSize);
    blkStatement(Connection& connection, const char16_t* database, const char16_t* table, unsigned short batchSize);

    void Bind(const char16_t* column, SQLSMALLINT dataType, void* data, int dataLength, int indicatorLength,
              unsigned char* terminator, int terminatorLength);
    void Bind(const char* column, SQLSMALLINT dataType, void* data, int dataLength, int indicatorLength,
              unsigned char* terminator, int terminatorLength);
    // Sends the bound row; true.
    bool Execute() override;
    void Batch();
    void Done();

private:
    void SetUp(const std::u16string& database, const std::u16string& table);

    std::map<std::u16string, unsigned, WCStricmp> m_colmap;
    uint16_t m_rows;       // rows sent since the last batch
    uint16_t m_batchSize;
    SQLHDBC m_connection;  // the bulk-copy calls work on the connection
    SQLSMALLINT m_handleType;
};

}  // namespace ODBC
