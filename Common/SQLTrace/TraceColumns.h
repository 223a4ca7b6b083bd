// The trace column table: every trace column by SQL Server's id (1 to 44),
// with its name, its value type, the SQL and ODBC types under which it is
// stored and bound, and its bit in a SQL Server 7.0 column mask.
#pragma once

#include <cstdint>

#include "CvTypes.h"

enum TRACE_COLTYPE : int {
    TRACE_COLTYPE_UINT32 = 1,
    TRACE_COLTYPE_UINT64 = 2,
    TRACE_COLTYPE_BLOB = 3,
    TRACE_COLTYPE_WSTRING = 4,
    TRACE_COLTYPE_TIMESTAMP = 5,
};

constexpr int TRACE_COL_MAX = 44;

// Trace column ids the system names in code.
enum TraceColumnId : WORD {
    TRACE_COL_TEXTDATA = 1,
    TRACE_COL_BINARYDATA = 2,
    TRACE_COL_DATABASEID = 3,
    TRACE_COL_TRANSACTIONID = 4,
    TRACE_COL_NTUSERNAME = 6,
    TRACE_COL_APPLICATIONNAME = 10,
    TRACE_COL_LOGINNAME = 11,
    TRACE_COL_SPID = 12,
    TRACE_COL_STARTTIME = 14,
    TRACE_COL_PERMISSIONS = 19,
    TRACE_COL_EVENTSUBCLASS = 21,
    TRACE_COL_SUCCESS = 23,
    TRACE_COL_EVENTCLASS = 27,
    TRACE_COL_OBJECTNAME = 34,
    TRACE_COL_DATABASENAME = 35,
    TRACE_COL_OBJECTOWNER = 37,
    TRACE_COL_COLUMNPERMISSIONSSET = 44,
};

// ODBC SQL and C type codes of the bindings (the values of sql.h and
// sqlext.h, which this library does not need to include).
namespace TraceOdbc {
constexpr int16_t kSqlWLongVarchar = -10;
constexpr int16_t kSqlWVarchar = -9;
constexpr int16_t kSqlLongVarbinary = -4;
constexpr int16_t kSqlInteger = 4;
constexpr int16_t kSqlDecimal = 3;
constexpr int16_t kSqlTypeTimestamp = 93;

constexpr int16_t kCULong = -18;
constexpr int16_t kCSLong = -16;
constexpr int16_t kCSBigInt = -25;
constexpr int16_t kCBinary = -2;
constexpr int16_t kCWChar = -8;
constexpr int16_t kCTypeTimestamp = 93;
}  // namespace TraceOdbc

// One ODBC description: SQL type, column size, decimal digits.
struct TraceOdbcType {
    int16_t SqlType;
    uint32_t ColumnSize;
    int16_t DecimalDigits;
};

struct TraceColumnType {
    TRACE_COLTYPE TypeCode;
    const char* SqlTypeText;  // the type of a table column that stores it
    TraceOdbcType Column;     // describing a result or table column
    TraceOdbcType Parameter;  // binding a parameter (trace filter values)
};

struct TraceColumnInfo {
    const TraceColumnType* pType;  // null for the empty entry 0
    const char* Name;
    DWORD Sql70Bit;  // the column's bit in a SQL Server 7.0 column mask, 0 when 7.0 cannot trace it
};

// The entry of a column id, or null for 0 and for ids outside 1 to 44.
const TraceColumnInfo* GetTraceColumnInfo(int column);
