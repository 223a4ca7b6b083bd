// SQL Server column types as ODBC describes them: the SQL type code, the
// column size and decimal digits the SQL Server driver reports.
#pragma once

#include <cstdint>
#include <string>

#include "Protocol.h"
#include "SystemTables.h"

namespace SqlStandin {
namespace Engine {

// ODBC 3 SQL type codes.
namespace SqlType {
constexpr int16_t Char = 1, Numeric = 2, Decimal = 3, Integer = 4, Smallint = 5, Float = 6, Real = 7,
                  Double = 8, Varchar = 12, TypeTimestamp = 93, LongVarchar = -1, Binary = -2,
                  Varbinary = -3, LongVarbinary = -4, Bigint = -5, Tinyint = -6, Bit = -7, WChar = -8,
                  WVarchar = -9, WLongVarchar = -10, Guid = -11,
                  Variant = -150;  // SQL_SS_VARIANT, the SQL Server driver's own code
}

// Fills sqlType, size, digits and typeName of a column of SQL Server type
// `type` (lower case) declared with length or precision `size` (0 = the
// type's default) and `scale`. False for a type the stand-in does not know.
bool DescribeType(const std::string& type, uint32_t size, int16_t scale, Wire::Column& column);

// The same from a declared type text as SQLite keeps it ("varchar(30)",
// "decimal(10,2)", "int").
bool DescribeDeclaredType(const std::string& declared, Wire::Column& column);

// A column of an expression, typed from the values it holds.
void DescribeValueType(Wire::ValueKind kind, uint32_t maxLength, Wire::Column& column);

// Whether a SQL Server type holds character text (the catalogue's test),
// and an ODBC SQL type code likewise.
using Catalog::IsCharacterType;
using Catalog::IsExactNumericType;
bool IsCharacterSqlType(int16_t sqlType);

}  // namespace Engine
}  // namespace SqlStandin
