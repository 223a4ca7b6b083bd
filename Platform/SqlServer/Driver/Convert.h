// Conversions between the values on the wire and the application's C
// types, with ODBC's rules: truncated text gives 01004 and the length that
// was available, numbers out of range 22003, text that is no number 22018,
// a conversion ODBC does not define 07006.
#pragma once

#include <string>

#include "Handles.h"

namespace SqlStandin {
namespace Driver {

// The C type SQL_C_DEFAULT stands for with a column of this SQL type.
SQLSMALLINT DefaultCType(SQLSMALLINT sqlType);
// C types the driver converts to and from.
bool IsKnownCType(SQLSMALLINT cType);
// True for the C types whose data SQLGetData hands out in pieces.
bool IsVariableCType(SQLSMALLINT cType);

// Column descriptions the way ODBC reports them.
SQLLEN DisplaySize(const Wire::Column& c);
SQLLEN OctetLength(const Wire::Column& c);
bool IsUnsignedType(SQLSMALLINT sqlType);
bool IsCharacterType(SQLSMALLINT sqlType);

// Where a piece-wise conversion stands: bytes of the converted value
// already handed out, and whether it has all been given.
struct ReadPosition {
    size_t offset = 0;
    bool done = false;
};

// Converts one value into the application's buffer. Variable-length types
// continue from `pos` (SQLGetData calls again for the rest); fixed-length
// types are given whole. Returns SQL_SUCCESS, SQL_SUCCESS_WITH_INFO (01004
// truncation, 01S07 fractional truncation), SQL_NO_DATA when everything
// was already given, or SQL_ERROR with the record in diag.
SQLRETURN ConvertOut(const Wire::Value& value, const Wire::Column& column, SQLSMALLINT cType, SQLPOINTER target,
                     SQLLEN bufferLength, SQLLEN* indicator, ReadPosition& pos, DiagArea& diag);

// Builds the wire value of an input parameter from its bound buffer and
// length/indicator (already adjusted for the row of a parameter array).
SQLRETURN ConvertIn(const ParamBinding& p, const char* data, const SQLLEN* indicator, Wire::Param& out,
                    DiagArea& diag);

// Text of a value the way SQL_C_CHAR shows it.
std::string ValueText(const Wire::Value& value, const Wire::Column& column);

}  // namespace Driver
}  // namespace SqlStandin
