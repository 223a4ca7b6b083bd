// The system tables the stand-in keeps, with SQL Server's column names and
// types. One table drives the SQLite DDL (SystemTables.cpp), the checks of a
// database description (DatabaseDescription.cpp) and the result metadata
// the engine reports for them. No SQLite here, so the image builder can use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol.h"

namespace SqlStandin {
namespace Catalog {

// How a column's value is held: Int (tinyint .. bigint, bit) as a Wire Int,
// Binary as a Wire Blob, the others as Wire Text. Decimal is a numeric(p,0)
// held as its decimal digits (LSNs do not fit 64 bits); DateTime is text
// "YYYY-MM-DD hh:mm:ss.fff".
enum class ValueType : uint8_t { Int, Text, FixedText, Binary, DateTime, Decimal };

// Where a system table lives.
enum class DatabaseKind : uint8_t { Every, Master, Msdb };

struct SystemColumn {
    const char* name;
    const char* typeName;  // SQL Server's type: "int", "smallint", "sysname", "nchar", ...
    uint32_t size;         // characters for text, bytes for binary, digits for numeric; 0 = implied
    ValueType type;
    bool nullable;
    bool hidden;           // not part of SELECT * (the login's password hash)
};

struct SystemTable {
    const char* name;
    DatabaseKind where;
    int32_t objectId;      // its sysobjects id
    std::vector<SystemColumn> columns;
};

// Every system table, in creation order.
const std::vector<SystemTable>& SystemTables();
// The table of that name (case-insensitive), or nullptr.
const SystemTable* FindSystemTable(std::string_view name);
// The column of that name (case-insensitive), or nullptr.
const SystemColumn* FindColumn(const SystemTable& table, std::string_view name);

// Range of an integer column's SQL Server type (tinyint 0..255, smallint,
// int, bigint, bit 0..1).
bool IntegerInRange(const SystemColumn& column, int64_t value);

// The ODBC description of a system-table column, for result metadata.
Wire::Column DescribeColumn(const SystemTable& table, const SystemColumn& column);

}  // namespace Catalog
}  // namespace SqlStandin
