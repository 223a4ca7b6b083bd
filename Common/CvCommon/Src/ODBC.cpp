#include "ODBC.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string.h>

#include "BulkCopy.h"
#include "CodePage.h"
#include "Logger.h"
#include "StringUtil.h"

namespace ODBC {

namespace {

// A text area that may hold a password: wiped when it goes.
class SecretArea {
public:
    explicit SecretArea(size_t size) : m_size(size), m_data(new char[size]()) {}
    ~SecretArea() { explicit_bzero(m_data.get(), m_size); }
    SecretArea(const SecretArea&) = delete;
    SecretArea& operator=(const SecretArea&) = delete;
    char* data() { return m_data.get(); }
    unsigned size() const { return static_cast<unsigned>(m_size); }

private:
    size_t m_size;
    std::unique_ptr<char[]> m_data;
};

// A growing text that may hold a password: its whole capacity is wiped when
// it goes, and it is reserved up front so that no copy is left behind.
const char* OrEmpty(const char* s) { return s ? s : ""; }

std::string g_sqlServerDriver = "SQL Server";
std::string g_oracleDriver;
bool g_oracleDriverSet = false;

std::u16string Wide(const char* text) {
    if (!text) return std::u16string();
    return StrDecode(text, static_cast<unsigned>(std::strlen(text)), CP_ACP);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions and the status check

Exception::Exception(const char* message, SQLSMALLINT returnCode, const char16_t* state)
    : CvException(message), m_returnCode(returnCode) {
    m_state[0] = 0;
    if (state) StrCopy(m_state, 10, state);
}

Exception::Exception(const Exception& other) : CvException(other), m_returnCode(other.m_returnCode) {
    m_state[0] = 0;
}

CvException* Exception::Clone() const { return new (std::nothrow) Exception(*this); }

bool CheckStatus(SQLSMALLINT rc, const char* function, SQLSMALLINT handleType, SQLHANDLE handle) {
    std::u16string message;
    switch (rc) {
    case SQL_SUCCESS:
        return true;
    case SQL_SUCCESS_WITH_INFO:
        HandleWarning(function, handleType, handle);
        return true;
    case SQL_NO_DATA:
        return false;
    case SQL_ERROR:
    case SQL_NEED_DATA:
    case SQL_STILL_EXECUTING:
        HandleError(rc, function, handleType, handle);
        return false;
    case SQL_INVALID_HANDLE: {
        char16_t text[128];
        StrFormat(text, 128, u"ODBC Error: Invalid handle in %hs", OrEmpty(function));
        HandleError(rc, std::u16string(text));
    }
    default: {
        char16_t text[128];
        StrFormat(text, 128, u"Unexpected return code %d from %hs", static_cast<int>(rc), OrEmpty(function));
        HandleError(rc, std::u16string(text));
    }
    }
}

void HandleWarning(const char*, SQLSMALLINT, SQLHANDLE) {}

void GetDiagnostics(std::u16string& text, std::u16string& state, SQLINTEGER& nativeError, SQLSMALLINT handleType,
                    SQLHANDLE handle) {
    SQLSMALLINT number = 1;
    auto add = [&](const char16_t* recordState, SQLINTEGER native, const char16_t* message) {
        state = recordState;
        char16_t line[562];
        StrFormat(line, 562, u"\t%s:%d:%s\n", recordState, static_cast<int>(native), message);
        text += line;
        if (number == 1) nativeError = native;
        ++number;
    };
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR recordState[6] = {};
        SQLWCHAR message[513] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, record, recordState, &native, message, 513, &length);
        if (rc == SQL_NO_DATA || rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) break;
        add(recordState, native, message);
    }
    if (handleType == SQL_HANDLE_DBC && handle != SQL_NULL_HANDLE) {
        for (SQLSMALLINT record = 1;; ++record) {
            SQLWCHAR recordState[6] = {};
            SQLWCHAR message[513] = {};
            SQLINTEGER native = 0;
            SQLSMALLINT length = 0;
            SQLRETURN rc = bcp_getdiagrecW(handle, record, recordState, &native, message, 513, &length);
            if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
            add(recordState, native, message);
        }
    }
}

namespace {

// SQL Server's message 3604, "Duplicate key was ignored.": an index made
// WITH IGNORE_DUP_KEY dropped a duplicate row and kept the others.
constexpr SQLINTEGER kDuplicateKeyIgnored = 3604;

// True when the failure is only that: at least one record is 3604 and every
// other record is information (SQLSTATE class 01, or 00). A real error
// among the records, before or after a 3604, is a failure. The records are
// those GetDiagnostics reads: the handle's, and on a connection those of the
// last bulk-copy call.
bool OnlyDuplicateKeysIgnored(SQLSMALLINT handleType, SQLHANDLE handle) {
    bool ignored = false;
    bool other = false;
    auto judge = [&](const SQLWCHAR* state, SQLINTEGER native) {
        if (native == kDuplicateKeyIgnored) ignored = true;
        else if (!(state[0] == u'0' && (state[1] == u'1' || state[1] == u'0'))) other = true;
    };
    // Reads records 1, 2, ... through `fetch` until it finds no more.
    auto walk = [&](auto fetch) {
        for (SQLSMALLINT record = 1; !other; ++record) {
            SQLWCHAR state[6] = {};
            SQLINTEGER native = 0;
            SQLSMALLINT length = 0;
            SQLRETURN rc = fetch(record, state, native, length);
            if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
            judge(state, native);
        }
    };
    walk([&](SQLSMALLINT record, SQLWCHAR* state, SQLINTEGER& native, SQLSMALLINT& length) {
        return SQLGetDiagRecW(handleType, handle, record, state, &native, nullptr, 0, &length);
    });
    if (handleType == SQL_HANDLE_DBC && handle != SQL_NULL_HANDLE) {
        walk([&](SQLSMALLINT record, SQLWCHAR* state, SQLINTEGER& native, SQLSMALLINT& length) {
            return bcp_getdiagrecW(handle, record, state, &native, nullptr, 0, &length);
        });
    }
    return ignored && !other;
}

}  // namespace

void HandleError(SQLSMALLINT rc, const char* function, SQLSMALLINT handleType, SQLHANDLE handle) {
    const char16_t* suffix = rc == SQL_NEED_DATA ? u" (SQL_NEED_DATA)" : rc == SQL_STILL_EXECUTING ? u" (SQL_STILL_EXECUTING)" : u"";
    std::u16string text;
    std::u16string state;
    SQLINTEGER native = 0;
    GetDiagnostics(text, state, native, handleType, handle);
    std::u16string message;
    StrFormat(message, u"ODBC error%s in %hs\n%s", suffix, OrEmpty(function), text.c_str());
    // A duplicate key that the server ignored is accepted, but only when
    // nothing else failed: the first record alone would let a real error
    // behind a 3604 pass as success.
    if (OnlyDuplicateKeysIgnored(handleType, handle)) return;
    HandleError(rc, message, state);
}

void HandleError(SQLSMALLINT rc, const std::u16string& message) { HandleError(rc, message, std::u16string()); }

void HandleError(SQLSMALLINT rc, const std::u16string& message, const std::u16string& state) {
    CvDebug(u"%s", message.c_str());
    std::string narrow = StrEncode(message, CP_ACP);
    throw Exception(narrow.c_str(), rc, state.c_str());
}

// ---------------------------------------------------------------------------
// Connection strings

bool AppendBracedValue(std::string& out, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) return false;
    out.push_back('{');
    for (char c : value) {
        out.push_back(c);
        if (c == '}') out.push_back('}');
    }
    out.push_back('}');
    return true;
}

bool AppendConnectionValue(std::string& out, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) return false;
    bool plain = value.find_first_of(";{}") == std::string_view::npos &&
                 (value.empty() || (value.front() != ' ' && value.back() != ' ' && value.front() != '\t' &&
                                    value.back() != '\t'));
    if (plain) {
        out.append(value);
        return true;
    }
    return AppendBracedValue(out, value);
}

SecretString::~SecretString() { explicit_bzero(text.data(), text.capacity()); }

std::string ApplicationPart(std::string_view name) {
    size_t keep = name.size();
    for (;;) {
        std::string part = "APP=";
        AppendConnectionValue(part, name.substr(0, keep));
        part += ";";
        if (part.size() <= 127 || keep == 0) return part;
        --keep;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    }
}

bool AppendSqlServerConnection(std::string& out, std::string_view driver, std::string_view server,
                               std::string_view login, std::string_view password, std::string_view app,
                               std::string_view database) {
    out += "DRIVER=";
    bool ok = AppendBracedValue(out, driver);
    out += ";SERVER=";
    ok = AppendConnectionValue(out, server) && ok;
    out += ";UID=";
    ok = AppendConnectionValue(out, login) && ok;
    out += ";PWD=";
    ok = AppendConnectionValue(out, password) && ok;
    out += ";";
    out += app;
    out += "DATABASE=";
    return AppendConnectionValue(out, database) && ok;
}

bool AppendOracleConnection(std::string& out, std::string_view driver, std::string_view login,
                            std::string_view password, std::string_view database) {
    out += "DRIVER=";
    bool ok = AppendBracedValue(out, driver);
    out += ";UID=";
    ok = AppendConnectionValue(out, login) && ok;
    out += ";PWD=";
    ok = AppendConnectionValue(out, password) && ok;
    out += ";DBQ=";
    ok = AppendConnectionValue(out, database) && ok;
    out += ";DBA=W;";
    return ok;
}

std::u16string QuoteIdentifier(const std::u16string& name) {
    std::u16string out(1, u'[');
    for (char16_t c : name) {
        out.push_back(c);
        if (c == u']') out.push_back(u']');
    }
    out.push_back(u']');
    return out;
}

std::string QuoteIdentifier(const std::string& name) {
    std::string out(1, '[');
    for (char c : name) {
        out.push_back(c);
        if (c == ']') out.push_back(']');
    }
    out.push_back(']');
    return out;
}

void BuildConnectionString(const char* server, const char* database, const char* login, const char* password,
                           const char* appName, DBMSINFO& info, char* out, unsigned outSize) {
    CV_ASSERT(out != nullptr && outSize > 0);
    std::string_view serverText = OrEmpty(server), databaseText = OrEmpty(database), loginText = OrEmpty(login),
                     passwordText = OrEmpty(password), appText = OrEmpty(appName);
    SecretString s(outSize + 64 + 2 * (serverText.size() + databaseText.size() + loginText.size() +
                                       passwordText.size() + appText.size()));
    bool ok = true;
    if (info.vendor == DBMS_SQLSERVER) {
        // A text from a C string holds no NUL, so its part always builds.
        const std::string app = appText.empty() ? std::string() : ApplicationPart(appText);
        s.text.clear();
        ok = AppendSqlServerConnection(s.text, g_sqlServerDriver, serverText, loginText, passwordText, app,
                                       databaseText) &&
             ok;
    } else if (info.vendor == DBMS_ORACLE) {
        if (!g_oracleDriverSet) {
            const char* driver = GetMostRecentOracleDriver(Connection::GetDefaultEnv());
            if (!driver) throw CvAppException("There is no Oracle ODBC Driver installed on this machine", __FILE__, __LINE__);
            Connection::SetDefaultOracleOdbcDriver(driver);
        }
        s.text.clear();
        ok = AppendOracleConnection(s.text, g_oracleDriver, loginText, passwordText, databaseText) && ok;
    } else {
        throw CvAppException("Unknown DBMS Vendor", __FILE__, __LINE__);
    }
    if (!ok) throw CvAppException("A connection attribute holds a NUL character", __FILE__, __LINE__);
    if (s.text.size() >= outSize) throw CvAppException("The connection string is too long", __FILE__, __LINE__);
    std::memcpy(out, s.text.c_str(), s.text.size() + 1);
}

// ---------------------------------------------------------------------------
// Drivers

int GetNextNumber(const char*& p) {
    if (!p || !*p) return -1;
    const char* dot = std::strchr(p, '.');
    int value = std::atoi(p);
    p = dot ? dot + 1 : p + std::strlen(p);
    return value;
}

int CompareVersions(const char* a, const char* b) {
    for (;;) {
        int na = GetNextNumber(a);
        int nb = GetNextNumber(b);
        if (na < nb) return -1;
        if (na > nb) return 1;
        if (na == -1) return 0;
    }
}

const char* GetMostRecentOracleDriver(Environment& env) {
    static std::string best;
    static std::string bestVersion;
    static bool found = false;
    SQLCHAR description[1024];
    std::unique_ptr<SQLCHAR[]> attributes(new SQLCHAR[10000]);
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLSMALLINT descriptionLength = 0, attributesLength = 0;
        SQLRETURN rc = SQLDrivers(env.GetHandle(), direction, description, sizeof description, &descriptionLength,
                                  attributes.get(), 10000, &attributesLength);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
        direction = SQL_FETCH_NEXT;
        description[sizeof description - 1] = 0;
        attributes[9999] = 0;
        int length = attributesLength <= 10000 ? attributesLength : 9999;
        std::string version;
        const char* area = reinterpret_cast<const char*>(attributes.get());
        for (int offset = 0; offset < length && area[offset];) {
            std::string entry(area + offset);
            size_t eq = entry.find('=');
            if (eq != std::string::npos && entry.compare(0, eq, "DriverODBCVer") == 0) version = entry.substr(eq + 1);
            offset += static_cast<int>(entry.size()) + 1;
        }
        const char* name = reinterpret_cast<const char*>(description);
        if (std::strlen(name) < 6 || strncasecmp(name, "oracle", 6) != 0) continue;
        if (!version.empty()) {
            if (CompareVersions(bestVersion.c_str(), version.c_str()) <= 0) {
                best = name;
                bestVersion = version;
                found = true;
            }
        } else if (bestVersion.empty()) {
            best = name;
            found = true;
        }
    }
    return found ? best.c_str() : nullptr;
}

// ---------------------------------------------------------------------------
// Environment and connections

Environment::Environment() : m_handle(SQL_NULL_HENV) {
    CheckStatus(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_handle), "SQLAllocHandle", SQL_HANDLE_ENV,
                SQL_NULL_HANDLE);
    try {
        CheckStatus(SQLSetEnvAttr(m_handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                    "SQLSetEnvAttr", SQL_HANDLE_ENV, m_handle);
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_ENV, m_handle);
        throw;
    }
}

Environment::~Environment() {
    if (m_handle != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, m_handle);
}

Environment& Connection::GetDefaultEnv() {
    static std::unique_ptr<Environment> env;
    if (!env) {
        env.reset(new (std::nothrow) Environment());
        if (!env) throw CvOutOfMemoryException(__FILE__, __LINE__);
    }
    return *env;
}

void Connection::SetDefaultSqlServerOdbcDriver(const char* driver) { g_sqlServerDriver = OrEmpty(driver); }

void Connection::SetDefaultOracleOdbcDriver(const char* driver) {
    g_oracleDriver = OrEmpty(driver);
    g_oracleDriverSet = driver != nullptr;
}

const char* Connection::GetDefaultSqlServerOdbcDriver() { return g_sqlServerDriver.c_str(); }

const char* Connection::GetDefaultOracleOdbcDriver() { return g_oracleDriverSet ? g_oracleDriver.c_str() : nullptr; }

void Connection::Allocate(Environment& env) {
    CheckStatus(SQLAllocHandle(SQL_HANDLE_DBC, env.GetHandle(), &m_handle), "SQLAllocHandle", SQL_HANDLE_ENV,
                env.GetHandle());
}

Connection::Connection() : Connection(GetDefaultEnv()) {}

Connection::Connection(Environment& env) : m_handle(SQL_NULL_HDBC), m_connected(false) { Allocate(env); }

Connection::Connection(const char* connectionString) : Connection(GetDefaultEnv()) { DriverConnect(connectionString); }

Connection::Connection(const char16_t* connectionString) : Connection(GetDefaultEnv()) {
    DriverConnect(connectionString);
}

Connection::Connection(Environment& env, const char* connectionString) : Connection(env) {
    DriverConnect(connectionString);
}

Connection::Connection(const char* server, const char* database, const char* login, const char* password,
                       const char* appName, DBMSINFO& info)
    : Connection(GetDefaultEnv()) {
    if (!login || !*login)
        SetAttr(SQL_COPT_SS_INTEGRATED_SECURITY, reinterpret_cast<void*>(static_cast<uintptr_t>(1)), SQL_IS_UINTEGER);
    ConnectWith(server, database, login, password, appName, info);
}

void Connection::ConnectWith(const char* server, const char* database, const char* login, const char* password,
                             const char* appName, DBMSINFO& info) {
    SecretArea text(1024);
    BuildConnectionString(server, database, login, password, appName, info, text.data(), text.size());
    DriverConnect(text.data());
}

Connection::~Connection() {
    if (m_connected) SQLDisconnect(m_handle);
    if (m_handle != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, m_handle);
}

void Connection::DriverConnect(const char16_t* connectionString) {
    m_connected = CheckStatus(SQLDriverConnectW(m_handle, nullptr, SqlText(connectionString), SQL_NTS, nullptr, 0,
                                                nullptr, SQL_DRIVER_NOPROMPT),
                              "SQLDriverConnectW", SQL_HANDLE_DBC, m_handle);
}

void Connection::DriverConnect(const char* connectionString) {
    m_connected = CheckStatus(SQLDriverConnect(m_handle, nullptr, SqlText(connectionString), SQL_NTS, nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT),
                              "SQLDriverConnectA", SQL_HANDLE_DBC, m_handle);
}

bool Connection::BrowseConnect(const char16_t* in, char16_t* out, unsigned outSize, unsigned* outLength) {
    // The buffer length of the wide call counts characters.
    SQLSMALLINT length = 0;
    SQLSMALLINT size = static_cast<SQLSMALLINT>(outSize > 32767 ? 32767 : outSize);
    SQLRETURN rc = SQLBrowseConnectW(m_handle, SqlText(in), SQL_NTS, out, size, &length);
    if (outLength) *outLength = static_cast<unsigned>(length);
    if (rc == SQL_NEED_DATA) return m_connected;
    m_connected = CheckStatus(rc, "SQLBrowseConnectW", SQL_HANDLE_DBC, m_handle);
    return m_connected;
}

bool Connection::BrowseConnect(const char* in, char* out, unsigned outSize, unsigned* outLength) {
    SQLSMALLINT length = 0;
    SQLSMALLINT size = static_cast<SQLSMALLINT>(outSize > 32767 ? 32767 : outSize);
    SQLRETURN rc = SQLBrowseConnect(m_handle, SqlText(in), SQL_NTS, reinterpret_cast<SQLCHAR*>(out), size, &length);
    if (outLength) *outLength = static_cast<unsigned>(length);
    if (rc == SQL_NEED_DATA) return m_connected;
    m_connected = CheckStatus(rc, "SQLBrowseConnectA", SQL_HANDLE_DBC, m_handle);
    return m_connected;
}

void Connection::SetAttr(SQLINTEGER attribute, void* value, SQLINTEGER length) {
    CheckStatus(SQLSetConnectAttr(m_handle, attribute, value, length), "SQLSetConnectAttr", SQL_HANDLE_DBC, m_handle);
}

void Connection::Commit() {
    CheckStatus(SQLEndTran(SQL_HANDLE_DBC, m_handle, SQL_COMMIT), "SQLEndTran", SQL_HANDLE_DBC, m_handle);
}

void Connection::Rollback() {
    CheckStatus(SQLEndTran(SQL_HANDLE_DBC, m_handle, SQL_ROLLBACK), "SQLEndTran", SQL_HANDLE_DBC, m_handle);
}

blkConnection::blkConnection() : Connection(GetDefaultEnv()) { EnableBulkCopy(); }

blkConnection::blkConnection(Environment& env) : Connection(env) { EnableBulkCopy(); }

blkConnection::blkConnection(const char* connectionString) : Connection(GetDefaultEnv()) {
    EnableBulkCopy();
    DriverConnect(connectionString);
}

blkConnection::blkConnection(const char16_t* connectionString) : Connection(GetDefaultEnv()) {
    EnableBulkCopy();
    DriverConnect(connectionString);
}

blkConnection::blkConnection(Environment& env, const char* connectionString) : Connection(env) {
    EnableBulkCopy();
    DriverConnect(connectionString);
}

blkConnection::blkConnection(const char* server, const char* database, const char* login, const char* password,
                             const char* appName, DBMSINFO& info)
    : Connection(GetDefaultEnv()) {
    EnableBulkCopy();
    ConnectWith(server, database, login, password, appName, info);
}

void blkConnection::EnableBulkCopy() {
    SetAttr(SQL_COPT_SS_BCP, reinterpret_cast<void*>(static_cast<intptr_t>(1)), SQL_IS_INTEGER);
}

// ---------------------------------------------------------------------------
// Statements

Statement::Statement(Connection& connection) : m_handle(SQL_NULL_HSTMT) {
    CheckStatus(SQLAllocHandle(SQL_HANDLE_STMT, connection.GetHandle(), &m_handle), "SQLAllocHandle", SQL_HANDLE_DBC,
                connection.GetHandle());
}

Statement::~Statement() {
    if (m_handle != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, m_handle);
}

void Statement::SetAttr(SQLINTEGER attribute, void* value, SQLINTEGER length) {
    CheckStatus(SQLSetStmtAttr(m_handle, attribute, value, length), "SQLSetStmtAttr", SQL_HANDLE_STMT, m_handle);
}

void Statement::Prepare(const char16_t* text) {
    CheckStatus(SQLPrepareW(m_handle, SqlText(text), SQL_NTS), "SQLPrepareW", SQL_HANDLE_STMT, m_handle);
}

void Statement::Prepare(const char* text) {
    CheckStatus(SQLPrepare(m_handle, SqlText(text), SQL_NTS), "SQLPrepareA", SQL_HANDLE_STMT, m_handle);
}

bool Statement::Execute() { return CheckStatus(SQLExecute(m_handle), "SQLExecute", SQL_HANDLE_STMT, m_handle); }

bool Statement::ExecDirect(const char16_t* text) {
    return CheckStatus(SQLExecDirectW(m_handle, SqlText(text), SQL_NTS), "SQLExecDirectW", SQL_HANDLE_STMT, m_handle);
}

bool Statement::ExecDirect(const char* text) {
    return CheckStatus(SQLExecDirect(m_handle, SqlText(text), SQL_NTS), "SQLExecDirectA", SQL_HANDLE_STMT, m_handle);
}

namespace {
// A catalogue argument: null with length 0, anything else NUL-terminated.
SQLSMALLINT NameLength(const void* name) { return name ? SQL_NTS : 0; }
}  // namespace

void Statement::Tables(const char16_t* catalog, const char16_t* schema, const char16_t* table, const char16_t* type) {
    CheckStatus(SQLTablesW(m_handle, SqlText(catalog), NameLength(catalog), SqlText(schema), NameLength(schema),
                           SqlText(table), NameLength(table), SqlText(type), NameLength(type)),
                "SQLTablesW", SQL_HANDLE_STMT, m_handle);
}

void Statement::Tables(const char* catalog, const char* schema, const char* table, const char* type) {
    CheckStatus(SQLTables(m_handle, SqlText(catalog), NameLength(catalog), SqlText(schema), NameLength(schema),
                          SqlText(table), NameLength(table), SqlText(type), NameLength(type)),
                "SQLTablesA", SQL_HANDLE_STMT, m_handle);
}

void Statement::Columns(const char16_t* catalog, const char16_t* schema, const char16_t* table,
                        const char16_t* column) {
    CheckStatus(SQLColumnsW(m_handle, SqlText(catalog), NameLength(catalog), SqlText(schema), NameLength(schema),
                            SqlText(table), NameLength(table), SqlText(column), NameLength(column)),
                "SQLColumnsW", SQL_HANDLE_STMT, m_handle);
}

void Statement::PrimaryKeys(const char16_t* catalog, const char16_t* schema, const char16_t* table) {
    CheckStatus(SQLPrimaryKeysW(m_handle, SqlText(catalog), NameLength(catalog), SqlText(schema), NameLength(schema),
                                SqlText(table), NameLength(table)),
                "SQLPrimaryKeysW", SQL_HANDLE_STMT, m_handle);
}

void Statement::GetTypeInfo(SQLSMALLINT dataType) {
    CheckStatus(SQLGetTypeInfo(m_handle, dataType), "SQLGetTypeInfo", SQL_HANDLE_STMT, m_handle);
}

void Statement::Cancel() { CheckStatus(SQLCancel(m_handle), "SQLCancel", SQL_HANDLE_STMT, m_handle); }

bool Statement::BulkOperations(SQLUSMALLINT operation) {
    return CheckStatus(SQLBulkOperations(m_handle, static_cast<SQLSMALLINT>(operation)), "SQLBulkOperations",
                       SQL_HANDLE_STMT, m_handle);
}

Parameters::~Parameters() { SQLFreeStmt(m_handle, SQL_RESET_PARAMS); }

void Parameters::Bind(SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT valueType, SQLSMALLINT parameterType,
                      SQLULEN columnSize, SQLSMALLINT decimalDigits, void* value, SQLLEN bufferLength,
                      SQLLEN* indicator) {
    CheckStatus(SQLBindParameter(m_handle, number, ioType, valueType, parameterType, columnSize, decimalDigits, value,
                                 bufferLength, indicator),
                "SQLBindParameter", SQL_HANDLE_STMT, m_handle);
}

ColumnBindings::~ColumnBindings() { SQLFreeStmt(m_handle, SQL_UNBIND); }

void ColumnBindings::Bind(SQLUSMALLINT column, SQLSMALLINT targetType, void* target, SQLLEN bufferLength,
                          SQLLEN* indicator) {
    CheckStatus(SQLBindCol(m_handle, column, targetType, target, bufferLength, indicator), "SQLBindCol",
                SQL_HANDLE_STMT, m_handle);
}

void ColumnBindings::PutData(void* data, SQLLEN length) {
    CheckStatus(SQLPutData(m_handle, data, length), "SQLPutData", SQL_HANDLE_STMT, m_handle);
}

bool ColumnBindings::ParamData(void** value) {
    SQLRETURN rc = SQLParamData(m_handle, value);
    if (rc == SQL_NEED_DATA) return true;
    CheckStatus(rc, "SQLParamData", SQL_HANDLE_STMT, m_handle);
    return false;
}

ResultSet::~ResultSet() { SQLFreeStmt(m_handle, SQL_CLOSE); }

SQLSMALLINT ResultSet::GetColumnCount() {
    SQLSMALLINT count = 0;
    CheckStatus(SQLNumResultCols(m_handle, &count), "SQLNumResultCols", SQL_HANDLE_STMT, m_handle);
    return count;
}

bool ResultSet::Fetch() { return CheckStatus(SQLFetch(m_handle), "SQLFetch", SQL_HANDLE_STMT, m_handle); }

bool ResultSet::FetchScroll(SQLSMALLINT orientation, SQLLEN offset) {
    return CheckStatus(SQLFetchScroll(m_handle, orientation, offset), "SQLFetchScroll", SQL_HANDLE_STMT, m_handle);
}

bool ResultSet::GetData(SQLUSMALLINT column, SQLSMALLINT targetType, void* target, SQLLEN bufferLength,
                        SQLLEN* indicator) {
    return CheckStatus(SQLGetData(m_handle, column, targetType, target, bufferLength, indicator), "SQLGetData",
                       SQL_HANDLE_STMT, m_handle);
}

bool ResultSet::MoreResults() {
    return CheckStatus(SQLMoreResults(m_handle), "SQLMoreResults", SQL_HANDLE_STMT, m_handle);
}

bool ResultSet::SetPos(SQLUSMALLINT row, SQLUSMALLINT operation, SQLUSMALLINT lock) {
    SQLRETURN rc = SQLSetPos(m_handle, row, operation, lock);
    if (rc == SQL_NEED_DATA) return false;
    return CheckStatus(rc, "SQLSetPos", SQL_HANDLE_STMT, m_handle);
}

bool ResultSet::BulkOperations(SQLUSMALLINT operation) {
    SQLRETURN rc = SQLBulkOperations(m_handle, static_cast<SQLSMALLINT>(operation));
    if (rc == SQL_NEED_DATA) return false;
    return CheckStatus(rc, "SQLBulkOperations", SQL_HANDLE_STMT, m_handle);
}

SQLLEN ResultSet::GetAffectedRowCount() {
    SQLLEN count = 0;
    CheckStatus(SQLRowCount(m_handle, &count), "SQLRowCount", SQL_HANDLE_STMT, m_handle);
    return count;
}

SQLLEN ResultSet::GetColNumericAttr(SQLUSMALLINT column, SQLUSMALLINT field) {
    SQLLEN value = 0;
    CheckStatus(SQLColAttributeW(m_handle, column, field, nullptr, 0, nullptr, &value), "SQLColAttribute",
                SQL_HANDLE_STMT, m_handle);
    return value;
}

void ResultSet::GetColAttr(SQLUSMALLINT column, SQLUSMALLINT field, void* text, SQLSMALLINT bufferLength,
                           SQLSMALLINT* textLength, SQLLEN* numeric) {
    CheckStatus(SQLColAttributeW(m_handle, column, field, text, bufferLength, textLength, numeric), "SQLColAttribute",
                SQL_HANDLE_STMT, m_handle);
}

void ResultSet::DescribeColumn(SQLSMALLINT column, unsigned char* name, SQLSMALLINT bufferLength,
                               SQLSMALLINT* nameLength, SQLSMALLINT* dataType, SQLULEN* columnSize,
                               SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) {
    CheckStatus(SQLDescribeCol(m_handle, static_cast<SQLUSMALLINT>(column), name, bufferLength, nameLength, dataType,
                               columnSize, decimalDigits, nullable),
                "SQLDescribeCol", SQL_HANDLE_STMT, m_handle);
}

// ---------------------------------------------------------------------------
// Bulk copy

blkStatement::blkStatement(Connection& connection, const char* database, const char* table, unsigned short batchSize)
    : blkStatement(connection, Wide(database).c_str(), Wide(table).c_str(), batchSize) {}

blkStatement::blkStatement(Connection& connection, const char16_t* database, const char16_t* table,
                           unsigned short batchSize)
    : Statement(connection), m_rows(0), m_batchSize(batchSize), m_connection(connection.GetHandle()),
      m_handleType(SQL_HANDLE_DBC) {
    SetUp(database ? database : u"", table ? table : u"");
}

void blkStatement::SetUp(const std::u16string& database, const std::u16string& table) {
    // A driver without catalogs (one database per connection) has no USE and
    // no database part in a table name; the connection's database is the one.
    char catalogs[8] = {};
    SQLSMALLINT length = 0;
    bool useCatalog = true;
    if ((SQLGetInfo(m_connection, SQL_CATALOG_NAME, catalogs, sizeof catalogs, &length) == SQL_SUCCESS) &&
        catalogs[0] == 'N')
        useCatalog = false;

    std::u16string use = u"USE " + QuoteIdentifier(database);
    if (useCatalog) {
        if (use.size() >= 512) throw CvAppException("The database name is too long", __FILE__, __LINE__);
        ExecDirect(use.c_str());
    }

    std::u16string select = u"SELECT * FROM " + QuoteIdentifier(table) + u" WHERE ?";
    if (select.size() >= 512) throw CvAppException("The table name is too long", __FILE__, __LINE__);
    Prepare(select.c_str());
    SQLSMALLINT count = 0;
    CheckStatus(SQLNumResultCols(m_handle, &count), "SQLNumResultCols", SQL_HANDLE_STMT, m_handle);
    for (SQLSMALLINT i = 1; i <= count; ++i) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT nameLength = 0;
        CheckStatus(SQLColAttributeW(m_handle, static_cast<SQLUSMALLINT>(i), SQL_DESC_NAME, name, sizeof name,
                                     &nameLength, nullptr),
                    "SQLColAttributeW", SQL_HANDLE_STMT, m_handle);
        name[255] = 0;
        m_colmap[std::u16string(name)] = static_cast<unsigned>(i);
    }

    if (useCatalog) ExecDirect(use.c_str());

    std::u16string target = useCatalog ? QuoteIdentifier(database) + u".." + QuoteIdentifier(table) : QuoteIdentifier(table);
    RETCODE rc = bcp_initW(m_connection, target.c_str(), nullptr, nullptr, DB_IN);
    if (rc != SUCCEED) HandleError(rc, "bcp_init", m_handleType, m_connection);
}

void blkStatement::Bind(const char16_t* column, SQLSMALLINT dataType, void* data, int dataLength, int indicatorLength,
                        unsigned char* terminator, int terminatorLength) {
    auto it = m_colmap.find(column ? column : u"");
    if (it == m_colmap.end()) throw CvAppException("Column not found in m_colmap", __FILE__, __LINE__);
    RETCODE rc = bcp_bind(m_connection, static_cast<const BYTE*>(data), indicatorLength, dataLength, terminator,
                          terminatorLength, dataType, static_cast<BCPINT>(it->second));
    if (rc != SUCCEED) HandleError(rc, "bcp_bind", m_handleType, m_connection);
}

void blkStatement::Bind(const char* column, SQLSMALLINT dataType, void* data, int dataLength, int indicatorLength,
                        unsigned char* terminator, int terminatorLength) {
    Bind(Wide(column).c_str(), dataType, data, dataLength, indicatorLength, terminator, terminatorLength);
}

bool blkStatement::Execute() {
    RETCODE rc = bcp_sendrow(m_connection);
    if (rc != SUCCEED) HandleError(rc, "bcp_sendrow", m_handleType, m_connection);
    ++m_rows;
    if (m_rows >= m_batchSize) Batch();
    return true;
}

void blkStatement::Batch() {
    m_rows = 0;
    if (bcp_batch(m_connection) == -1) HandleError(-1, "bcp_batch", m_handleType, m_connection);
}

void blkStatement::Done() {
    m_rows = 0;
    if (bcp_done(m_connection) == -1) HandleError(-1, "bcp_done", m_handleType, m_connection);
}

}  // namespace ODBC
