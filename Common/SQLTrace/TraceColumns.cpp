/*
 * Keeps the trace column table as constant data and hands out pointers into it. The shared type
 * descriptions are defined once and the entries point to them, so changing one changes each column
 * that uses it. GetTraceColumnInfo checks the id before it indexes the table.
 */
#include "TraceColumns.h"

namespace {

using namespace TraceOdbc;

// A text column is described as NTEXT, but a filter value for it is bound as NVARCHAR of 128
// characters; in the types below the two descriptions are equal.
const TraceColumnType kNText{TRACE_COLTYPE_WSTRING, "NTEXT", {kSqlWLongVarchar, 1073741823, 0}, {kSqlWVarchar, 128, 0}};
const TraceColumnType kNVarchar128{TRACE_COLTYPE_WSTRING, "NVARCHAR(128)", {kSqlWVarchar, 128, 0}, {kSqlWVarchar, 128, 0}};
const TraceColumnType kImage{
    TRACE_COLTYPE_BLOB, "IMAGE", {kSqlLongVarbinary, 2147483647, 0}, {kSqlLongVarbinary, 2147483647, 0}};
const TraceColumnType kInt{TRACE_COLTYPE_UINT32, "INT", {kSqlInteger, 10, 0}, {kSqlInteger, 10, 0}};
const TraceColumnType kDecimal{TRACE_COLTYPE_UINT64, "DECIMAL(19,0)", {kSqlDecimal, 19, 0}, {kSqlDecimal, 19, 0}};
const TraceColumnType kDateTime{
    TRACE_COLTYPE_TIMESTAMP, "DATETIME", {kSqlTypeTimestamp, 23, 3}, {kSqlTypeTimestamp, 23, 3}};

// Ids count from 1 and bits from 0: column 1 gives 0x1, column 12 gives 0x800. The argument must
// be 1 to 32, or the shift is undefined.
constexpr DWORD Bit(int column) { return DWORD{1} << (column - 1); }

// The position in the array is the column id, so the order must not change. Too few entries would
// still compile and leave null types at the end.
const TraceColumnInfo kColumns[TRACE_COL_MAX + 1] = {
    {nullptr, "", 0},
    {&kNText, "TextData", Bit(1)},
    {&kImage, "BinaryData", Bit(2)},
    {&kInt, "DatabaseID", Bit(3)},
    {&kDecimal, "TransactionID", Bit(4)},
    {&kInt, "ConnectionID", Bit(5)},
    {&kNVarchar128, "NTUserName", Bit(6)},
    {&kNVarchar128, "NTDomainName", Bit(7)},
    {&kNVarchar128, "ClientHostName", Bit(8)},
    {&kInt, "ClientProcessID", Bit(9)},
    {&kNVarchar128, "ApplicationName", Bit(10)},
    {&kNVarchar128, "SQLSecurityLoginName", Bit(11)},
    {&kInt, "SPID", Bit(12)},
    {&kDecimal, "Duration", Bit(13)},
    {&kDateTime, "StartTime", Bit(14)},
    {&kDateTime, "EndTime", Bit(15)},
    {&kDecimal, "Reads", Bit(16)},
    {&kDecimal, "Writes", Bit(17)},
    {&kInt, "CPU", Bit(18)},
    {&kInt, "Permissions", 0},
    {&kInt, "Severity", Bit(20)},
    {&kInt, "EventSubClass", Bit(21)},
    {&kInt, "ObjectID", Bit(22)},
    {&kInt, "Success", 0},
    {&kInt, "IndexID", Bit(24)},
    {&kInt, "IntegerData", Bit(25)},
    {&kNVarchar128, "ServerName", Bit(26)},
    {&kInt, "EventClass", Bit(27)},
    {&kInt, "ObjectType", 0},
    {&kInt, "NestLevel", 0},
    {&kInt, "State", 0},
    {&kInt, "Error", 0},
    {&kInt, "Mode", 0},
    {&kInt, "Handle", 0},
    {&kNVarchar128, "ObjectName", 0},
    {&kNVarchar128, "DatabaseName", 0},
    {&kNVarchar128, "Filename", 0},
    {&kNVarchar128, "ObjectOwner", 0},
    {&kNVarchar128, "TargetRoleName", 0},
    {&kNVarchar128, "TargetUserName", 0},
    {&kNVarchar128, "DatabaseUserName", 0},
    {&kImage, "LoginSID", 0},
    {&kNVarchar128, "TargetLoginName", 0},
    {&kImage, "TargetLoginSID", 0},
    {&kInt, "ColumnPermissionsSet", 0},
};

}  // namespace

// The result points to static data: it is valid for the whole run and must not be freed.
const TraceColumnInfo* GetTraceColumnInfo(int column) {
    if (column < 1 || column > TRACE_COL_MAX) return nullptr;
    return &kColumns[column];
}
