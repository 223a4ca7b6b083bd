#include "DB.h"

#include <cstring>
#include <string.h>
#include <string_view>

#include "CodePage.h"
#include "CvFormat.h"
#include "Logger.h"
#include "ODBC.h"
#include "StringUtil.h"

namespace {

SQLHENV g_environment = SQL_NULL_HENV;  // allocated by the first DB

// The environment goes when the module does: at exit, or when a library
// that holds this code (CvServer in SQL Server) is unloaded, where a handle
// left behind would be memory no one can reach.
__attribute__((destructor)) void FreeEnvironment() {
    if (g_environment != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, g_environment);
    g_environment = SQL_NULL_HENV;
}
std::string g_driver = "SQL Server";

const char* OrEmpty(const char* s) { return s ? s : ""; }

// A connection string that holds a password: wiped when it goes; reserved up
// front so that growing it leaves no copy behind.
using ODBC::ApplicationPart;
using ODBC::SecretString;

// A name fits its field when it has at most 128 characters and its bytes fit.
bool FitsField(const char* text) {
    size_t bytes = std::strlen(text);
    if (bytes >= DB::kNameBytes) return false;
    return StrDecode(text, static_cast<unsigned>(bytes), CP_ACP).size() <= DB::kNameChars;
}

}  // namespace

DB::DB(const char* server, const char* database, const char* login, const char* password, const char* appName)
    : hdbc(SQL_NULL_HDBC), m_connected(0), m_nativeError(0), m_spid(0) {
    for (SQLHSTMT& h : hstmt) h = SQL_NULL_HSTMT;
    m_server[0] = m_database[0] = m_login[0] = 0;
    m_sqlState[0] = 0;
    server = OrEmpty(server);
    database = OrEmpty(database);
    login = OrEmpty(login);
    password = OrEmpty(password);

    const char* tooLong = !FitsField(server)     ? "The server name is longer than 128 characters"
                          : !FitsField(database) ? "The database name is longer than 128 characters"
                          : !FitsField(login)    ? "The login is longer than 128 characters"
                          : !FitsField(password) ? "The password is longer than 128 characters"
                                                 : nullptr;
    if (tooLong) {
        SetOwnError(tooLong);
        return;
    }
    std::string application = appName ? ApplicationPart(appName) : std::string();

    if (g_environment == SQL_NULL_HENV && !SQLSuccess(SQLAllocEnv(&g_environment), SQL_NULL_HSTMT)) return;
    if (!SQLSuccess(SQLAllocConnect(g_environment, &hdbc), SQL_NULL_HSTMT)) return;
    if (!*login)
        SQLSetConnectAttr(hdbc, SQL_COPT_SS_INTEGRATED_SECURITY, reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(1)),
                          SQL_IS_UINTEGER);

    {
        SecretString text(2048);
        ODBC::AppendSqlServerConnection(text.text, g_driver, server, login, password, application, database);
        if (text.text.size() > 2047) {
            SetOwnError("The connection string is longer than 2047 characters");
            return;
        }
        // The completed connection string is not kept: none is asked for.
        SQLRETURN rc = SQLDriverConnect(hdbc, nullptr, SqlText(text.text.c_str()),
                                        static_cast<SQLSMALLINT>(text.text.size()), nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
        if (!SQLSuccess(rc, SQL_NULL_HSTMT)) return;
    }

    for (SQLHSTMT& h : hstmt) {
        SQLRETURN rc = SQLAllocStmt(hdbc, &h);
        if (!SQLSuccess(rc, h)) return;
    }
    SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
    SQLSetConnectOption(hdbc, SQL_COPT_SS_USE_PROC_FOR_PREP, 0);

    StrCopy(m_server, kNameBytes, server);
    StrCopy(m_database, kNameBytes, database);
    StrCopy(m_login, kNameBytes, login);

    if (SetSPID()) m_connected = 1;
}

DB::~DB() {
    for (SQLHSTMT& h : hstmt) {
        if (h != SQL_NULL_HSTMT) SQLFreeStmt(h, SQL_DROP);
        h = SQL_NULL_HSTMT;
    }
    if (hdbc != SQL_NULL_HDBC) {
        SQLDisconnect(hdbc);
        SQLFreeConnect(hdbc);
        hdbc = SQL_NULL_HDBC;
    }
    m_connected = 0;
}

int DB::SQLSuccess(SQLSMALLINT rc, SQLHSTMT statement) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return 1;
    SQLCHAR state[6] = {};
    SQLCHAR message[511] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN got = SQLError(g_environment, hdbc, statement, state, &native, message, sizeof message, &length);
    if (got != SQL_SUCCESS && got != SQL_SUCCESS_WITH_INFO) {
        state[0] = 0;
        message[0] = 0;
        native = 0;
    }
    message[sizeof message - 1] = 0;
    StrCopy(m_sqlState, sizeof m_sqlState, reinterpret_cast<const char*>(state));
    m_nativeError = native;
    m_errorText = CvFormat("%s %s\r\nNative Err: %d\r\n", m_sqlState, reinterpret_cast<const char*>(message),
                           static_cast<int>(m_nativeError));
    return 0;
}

void DB::SetOwnError(const char* text) {
    m_sqlState[0] = 0;
    m_nativeError = 0;
    m_errorText = CvFormat("%s %s\r\nNative Err: %d\r\n", m_sqlState, text, 0);
}

const char* DB::GetSTMTError() const { return m_errorText.c_str(); }

void DB::LogError(const char* sourceFile, int line) {
    std::string text = CvFormat("ODBC Error:\r\n%s\r\n", m_errorText.c_str());
    logger.Log(::LogError, text.c_str(), sourceFile, line);
}

void DB::LogSimpleError(const char* sourceFile, int line) { logger.Log(::LogError, m_errorText.c_str(), sourceFile, line); }

int DB::BeginTransaction() { return SQLSuccess(SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_NULL_HSTMT); }

int DB::EndTransaction(int commit) {
    int result = CompleteTransaction(commit);
    if (!SQLSuccess(SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_NULL_HSTMT)) return 0;
    return result;
}

int DB::CompleteTransaction(int commit) {
    SQLRETURN rc = SQLTransact(g_environment, hdbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
    return SQLSuccess(rc, SQL_NULL_HSTMT);
}

void DB::ReallocHandle() {
    if (hstmt[0] != SQL_NULL_HSTMT) {
        SQLFreeStmt(hstmt[0], SQL_DROP);
        hstmt[0] = SQL_NULL_HSTMT;
    }
    if (SQLSuccess(SQLAllocStmt(hdbc, &hstmt[0]), SQL_NULL_HSTMT)) {
        SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
        SQLSetConnectOption(hdbc, SQL_COPT_SS_USE_PROC_FOR_PREP, 0);
    }
}

void DB::SetOdbcDriver(const char* driver) { g_driver = OrEmpty(driver); }

const char* DB::GetOdbcDriver() { return g_driver.c_str(); }

int DB::SetSPID() {
    SQLHSTMT h = hstmt[0];
    auto finish = [h](int result) {
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        return result;
    };
    if (!SQLSuccess(SQLExecDirect(h, SqlText("select @@SPID"), SQL_NTS), h)) {
        logger.Log(::LogError, "select @@spid failed", __FILE__, __LINE__);
        return finish(0);
    }
    if (!SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &m_spid, sizeof m_spid, nullptr), h)) return finish(0);
    if (!SQLSuccess(SQLFetch(h), h)) return finish(0);
    return finish(1);
}

int BuildConnectionString(const char* server, const char* database, const char* login, const char* password,
                          const char* appName, DBMSINFO& info, char* out, unsigned outSize) {
    server = OrEmpty(server);
    database = OrEmpty(database);
    login = OrEmpty(login);
    password = OrEmpty(password);
    SecretString text(outSize + 2 * (std::strlen(server) + std::strlen(database) + std::strlen(login) +
                                     std::strlen(password) + (appName ? std::strlen(appName) : 0)) + 64);
    if (info.vendor == DBMS_SQLSERVER) {
        ODBC::AppendSqlServerConnection(text.text, "SQL Server", server, login, password,
                                        appName && *appName ? ApplicationPart(appName) : std::string(), database);
    } else if (info.vendor == DBMS_ORACLE) {
        ODBC::AppendOracleConnection(text.text, "Oracle ODBC Driver", login, password, database);
    } else {
        return 0;
    }
    if (!out || text.text.size() >= outSize) return 0;
    std::memcpy(out, text.text.c_str(), text.text.size() + 1);
    return 1;
}

int GetInstanceMajorVer(DB* connection) {
    if (connection == nullptr) return 0;
    SQLHSTMT h = connection->hstmt[0];
    char version[512] = {};
    SQLLEN indicator = 0;
    int result = 0;
    if (connection->SQLSuccess(SQLExecDirect(h, SqlText("master..xp_msver ProductVersion"), SQL_NTS), h) &&
        connection->SQLSuccess(SQLBindCol(h, 4, SQL_C_CHAR, version, sizeof version, &indicator), h) &&
        connection->SQLSuccess(SQLFetch(h), h) && indicator != SQL_NULL_DATA && version[0] >= '0' &&
        version[0] <= '9')
        result = version[0] - '0';
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    return result;
}

std::string QuoteName(const char* name) {
    std::string out(1, '[');
    for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
        out.push_back(*p);
        if (*p == ']') out.push_back(']');
    }
    out.push_back(']');
    return out;
}
