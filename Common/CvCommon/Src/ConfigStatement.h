// A statement on a connection's first handle, as the configuration-database
// code of the collection task and the collection agent runs them: the handle
// is closed, unbound and its parameters reset when the statement is taken and
// again when it goes. Values reach the statement as bound parameters.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "DB.h"
#include "OdbcApi.h"

// Copies a fetched text into a caller's buffer of that size, cut there; a
// NULL column gives "".
inline void CopyFetchedText(char* out, DWORD size, const char* text, SQLLEN indicator) {
    if (!out || !size) return;
    if (indicator == SQL_NULL_DATA) {
        out[0] = '\0';
        return;
    }
    size_t length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

class Statement {
public:
    // With logFailures, every call that fails logs the connection's last
    // error; without it the caller reports the failure itself.
    explicit Statement(DB* db, bool logFailures = false) : m_db(db), m_h(db->hstmt[0]), m_logFailures(logFailures) {
        Reset();
    }
    ~Statement() { Reset(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Reset() {
        SQLFreeStmt(m_h, SQL_CLOSE);
        SQLFreeStmt(m_h, SQL_UNBIND);
        SQLFreeStmt(m_h, SQL_RESET_PARAMS);
    }
    // A statement that changes no row ("no data") has still run.
    bool Exec(const std::string& sql) { return Ran(SQLExecDirect(m_h, SqlText(sql.c_str()), SQL_NTS)); }
    bool Prepare(const std::string& sql) { return Ok(SQLPrepare(m_h, SqlText(sql.c_str()), SQL_NTS)); }
    bool Execute() { return Ran(SQLExecute(m_h)); }
    bool BindTime(SQLUSMALLINT number, TIMESTAMP_STRUCT* value, SQLLEN* indicator) {
        *indicator = 0;
        return Ok(SQLBindParameter(m_h, number, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, value,
                                   sizeof *value, indicator));
    }
    bool BindText(SQLUSMALLINT number, const char* text, SQLLEN* indicator) {
        *indicator = SQL_NTS;
        SQLULEN size = std::max<SQLULEN>(1, strlen(text));
        return Ok(SQLBindParameter(m_h, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size, 0,
                                   const_cast<char*>(text), 0, indicator));
    }
    bool BindInt(SQLUSMALLINT number, SQLINTEGER* value, SQLLEN* indicator) {
        *indicator = 0;
        return Ok(SQLBindParameter(m_h, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, value, 0, indicator));
    }
    bool BindBigInt(SQLUSMALLINT number, SQLBIGINT* value, SQLLEN* indicator) {
        *indicator = 0;
        return Ok(SQLBindParameter(m_h, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, value, 0, indicator));
    }
    bool BindColumn(SQLUSMALLINT number, SQLSMALLINT type, void* target, SQLLEN size, SQLLEN* indicator) {
        return Ok(SQLBindCol(m_h, number, type, target, size, indicator));
    }
    // The same with the indicators kept here (parameters and columns 1 to
    // kHeld - 1); IsNull reads a column's back after a fetch.
    bool BindTime(SQLUSMALLINT number, TIMESTAMP_STRUCT* value) {
        return number < kHeld && BindTime(number, value, &m_parameters[number]);
    }
    bool BindText(SQLUSMALLINT number, const char* text) {
        return number < kHeld && BindText(number, text, &m_parameters[number]);
    }
    bool BindInt(SQLUSMALLINT number, SQLINTEGER* value) {
        return number < kHeld && BindInt(number, value, &m_parameters[number]);
    }
    bool BindBigInt(SQLUSMALLINT number, SQLBIGINT* value) {
        return number < kHeld && BindBigInt(number, value, &m_parameters[number]);
    }
    bool BindColumn(SQLUSMALLINT number, SQLSMALLINT type, void* target, SQLLEN size) {
        return number < kHeld && BindColumn(number, type, target, size, &m_columns[number]);
    }
    bool IsNull(SQLUSMALLINT number) const { return number < kHeld && m_columns[number] == SQL_NULL_DATA; }
    // 1 a row, 0 no more rows, -1 a failure.
    int Fetch() {
        SQLRETURN rc = SQLFetch(m_h);
        if (rc == SQL_NO_DATA) return 0;
        return Ok(rc) ? 1 : -1;
    }
    SQLHSTMT Handle() const { return m_h; }

private:
    static constexpr SQLUSMALLINT kHeld = 9;

    bool Ok(SQLRETURN rc) {
        if (m_db->SQLSuccess(rc, m_h)) return true;
        if (m_logFailures) m_db->LogError(__FILE__, __LINE__);
        return false;
    }
    bool Ran(SQLRETURN rc) { return rc == SQL_NO_DATA || Ok(rc); }

    DB* m_db;
    SQLHSTMT m_h;
    bool m_logFailures;
    SQLLEN m_parameters[kHeld]{};
    SQLLEN m_columns[kHeld]{};
};
