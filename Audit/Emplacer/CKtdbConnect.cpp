#include "CKtdbConnect.h"

#include <cstring>
#include <algorithm>
#include <vector>

#include "DebugOutput.h"

namespace {

void Wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

}  // namespace

std::string CKtdbConnect::BraceValue(const std::string& value) {
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

CKtdbConnect::CKtdbConnect(const char* server, const char* database, const char* login, const char* password) {
    std::string srv = server ? server : "", db = database ? database : "", uid = login ? login : "",
                pwd = password ? password : "";
    m_lastReturn = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
    if (!OdbcSucceeded(m_lastReturn)) {
        m_env = SQL_NULL_HENV;
        Platform::Debugger::OutputDebugString("\"SQLAllocHandle\" Failed for Enviroment Handle.\n");
        return;
    }
    m_lastReturn = SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!OdbcSucceeded(m_lastReturn)) {
        Platform::Debugger::OutputDebugString("\"SQLSetEnvAttr\" Failed.\n");
        return;
    }
    m_lastReturn = SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc);
    if (!OdbcSucceeded(m_lastReturn)) {
        m_dbc = SQL_NULL_HDBC;
        Platform::Debugger::OutputDebugString("\"SQLAllocHandle\" Failed for Connection Handle.\n");
        return;
    }
    SQLSetConnectAttr(m_dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    if (uid.empty())
        SQLSetConnectAttr(m_dbc, SQL_COPT_SS_INTEGRATED_SECURITY, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER);
    std::string text = "DRIVER={SQL Server};SERVER=" + BraceValue(srv) + ";UID=" + BraceValue(uid) +
                       ";PWD=" + BraceValue(pwd) + ";DATABASE=" + BraceValue(db) + ";APP={Corvane Emplacer}";
    std::vector<SQLCHAR> out(1024);
    SQLSMALLINT outLength = 0;
    m_lastReturn = SQLDriverConnect(m_dbc, nullptr, SqlText(text.c_str()), SQL_NTS, out.data(),
                                    static_cast<SQLSMALLINT>(out.size()), &outLength, SQL_DRIVER_NOPROMPT);
    Wipe(text);
    Wipe(pwd);
    explicit_bzero(out.data(), out.size());
    if (!OdbcSucceeded(m_lastReturn)) return;
    m_lastReturn = SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt);
    if (!OdbcSucceeded(m_lastReturn)) {
        m_stmt = SQL_NULL_HSTMT;
        return;
    }
    SQLSetConnectAttr(m_dbc, SQL_COPT_SS_USE_PROC_FOR_PREP, reinterpret_cast<SQLPOINTER>(0), SQL_IS_UINTEGER);
    m_server = srv;
    m_database = db;
    m_connected = true;
}

CKtdbConnect::~CKtdbConnect() {
    if (m_stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
    if (m_dbc != SQL_NULL_HDBC) {
        if (m_connected) SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    }
    if (m_env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
}

SQLRETURN CKtdbConnect::ExecDirect(const std::string& sql) {
    if (m_stmt == SQL_NULL_HSTMT) return m_lastReturn = SQL_INVALID_HANDLE;
    return m_lastReturn = SQLExecDirect(m_stmt, SqlText(sql.c_str()), SQL_NTS);
}

void CKtdbConnect::ResetStatement() {
    if (m_dbc == SQL_NULL_HDBC || !m_connected) return;
    if (m_stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
    if (!OdbcSucceeded(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt))) m_stmt = SQL_NULL_HSTMT;
}

void CKtdbConnect::AppendDiagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string& text) {
    if (handle == SQL_NULL_HANDLE) return;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[512] = {};
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(type, handle, record, state, &native, message, sizeof message, &length);
        if (!OdbcSucceeded(rc)) break;
        m_lastNative = native;
        text += reinterpret_cast<char*>(message);
    }
}

std::string CKtdbConnect::GetErrorText() {
    std::string text;
    AppendDiagnostics(SQL_HANDLE_ENV, m_env, text);
    AppendDiagnostics(SQL_HANDLE_DBC, m_dbc, text);
    AppendDiagnostics(SQL_HANDLE_STMT, m_stmt, text);
    return text;
}

bool CKtdbConnect::BindTexts(std::initializer_list<const char*> texts, SQLLEN* lengths) {
    SQLUSMALLINT number = 1;
    for (const char* text : texts) {
        lengths[number - 1] = static_cast<SQLLEN>(std::strlen(text));
        SQLULEN column = lengths[number - 1] > 0 ? static_cast<SQLULEN>(lengths[number - 1]) : 1;
        if (!OdbcSucceeded(SQLBindParameter(m_stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column, 0,
                                            const_cast<char*>(text), lengths[number - 1], &lengths[number - 1])))
            return false;
        ++number;
    }
    return true;
}
