// The ODBC interface as the system's code sees it. Include this header, never
// <sql.h> directly: SqlTypes.h gives unixODBC's headers the Windows names of
// CvTypes.h, so SQLWCHAR is char16_t, the UTF-16 unit of every wide text.
#pragma once

#include "SqlTypes.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

static_assert(sizeof(SQLWCHAR) == 2, "wide ODBC text is UTF-16");
static_assert(sizeof(SQLINTEGER) == 4 && sizeof(SQLSMALLINT) == 2, "ODBC integer widths");

// Connection attributes of the SQL Server ODBC driver.
constexpr SQLINTEGER SQL_COPT_SS_USE_PROC_FOR_PREP = 1202;
constexpr SQLINTEGER SQL_COPT_SS_INTEGRATED_SECURITY = 1203;
constexpr SQLINTEGER SQL_COPT_SS_BCP = 1219;

// The vendor record of the connection-string builders.
constexpr int32_t DBMS_SQLSERVER = 1;
constexpr int32_t DBMS_ORACLE = 2;
struct DBMSINFO {
    int32_t vendor;  // DBMS_SQLSERVER or DBMS_ORACLE
};

inline SQLWCHAR* SqlText(char16_t* text) { return text; }
inline SQLWCHAR* SqlText(const char16_t* text) { return const_cast<SQLWCHAR*>(text); }
inline SQLCHAR* SqlText(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }
