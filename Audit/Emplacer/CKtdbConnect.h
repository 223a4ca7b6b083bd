// The deployment library's small ODBC connection: one connection to a SQL
// Server through the "SQL Server" driver, one statement handle at a time.
// It records no messages itself; its users record with GetErrorText.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "OdbcApi.h"

class CKtdbConnect {
public:
    // Connects at once; an empty login uses Windows authentication. The
    // caller then tests IsConnected.
    CKtdbConnect(const char* server, const char* database, const char* login, const char* password);
    ~CKtdbConnect();
    CKtdbConnect(const CKtdbConnect&) = delete;
    CKtdbConnect& operator=(const CKtdbConnect&) = delete;

    bool IsConnected() const { return m_connected; }
    const std::string& Server() const { return m_server; }
    const std::string& Database() const { return m_database; }

    // Executes the text directly on the current statement handle; the ODBC
    // return code (also kept as the last return code).
    SQLRETURN ExecDirect(const std::string& sql);
    // Frees the statement handle (and any pending results) and allocates a
    // new one.
    void ResetStatement();
    // The messages of every diagnostic record of the environment, the
    // connection and the statement, each cut at 511 characters; keeps the
    // last native error.
    std::string GetErrorText();

    SQLHSTMT Statement() const { return m_stmt; }
    // Binds the texts as character parameters 1, 2, ... of the statement;
    // `lengths` holds one length for each and lives as long as the binding.
    bool BindTexts(std::initializer_list<const char*> texts, SQLLEN* lengths);
    SQLRETURN LastReturn() const { return m_lastReturn; }
    int32_t LastNativeError() const { return m_lastNative; }
    // Remembers a return code that a user got from a call on Statement().
    void SetLastReturn(SQLRETURN rc) { m_lastReturn = rc; }

    // The value of a connection-string attribute in braces, a closing brace
    // doubled, so that no value can end its attribute or add another one.
    static std::string BraceValue(const std::string& value);

private:
    void AppendDiagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string& text);

    bool m_connected = false;
    std::string m_server;
    std::string m_database;
    SQLRETURN m_lastReturn = SQL_SUCCESS;
    int32_t m_lastNative = 0;
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
};

inline bool OdbcSucceeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }
