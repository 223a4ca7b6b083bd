// A database description: the system-table rows of one database, written
// by the image builder beside the database's files and read by the
// stand-in's catalogue, so the catalogue and the pages agree.
//
// Text format, one record a line, fields separated by one tab:
//   database <name> <dbid> <version 7|8>          first record, exactly once
//   table <systemtable> <col1,col2,...>           starts a block of rows
//   row <v1> <v2> ...                             one row of the last table
//   base                                          the catalogue's own rows of every
//                                                 database (the system tables' sysobjects
//                                                 and syscolumns rows, the fixed users and
//                                                 roles) stay beside the description's rows
//   usertable <name>                              a user table: its columns, then its rows
//   column <name> <type> <null|notnull>           a column of the last user table; type as
//                                                 CREATE TABLE names it (int, varchar(40),
//                                                 decimal(10,2), ...)
// A user table's rows take a value per column: integer types and bit as
// decimal, binary, varbinary, image and timestamp as 0x and hex digits,
// the others as text (money and decimal as their digits, datetime
// "YYYY-MM-DD hh:mm:ss.fff").
// A field is escaped: \t (tab), \n (newline), \r, \\ (backslash); a field
// that is exactly \N is NULL. Values are read by the column's type (see
// SystemTableSchema.h): integer columns as decimal, binary columns as 0x
// followed by hex digits, the others as text (dates "YYYY-MM-DD hh:mm:ss.fff").
// Empty lines are ignored. Unknown tables and columns, a row with the wrong
// number of fields or a value of the wrong form are refused with the line
// number. A table may appear in several blocks; its rows add up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Protocol.h"

namespace SqlStandin {
namespace Catalog {

// Rows of one system table. Values are Wire::Value: Int for integer
// columns, Blob for binary columns, Text for the others, Null for NULL.
struct TableRows {
    std::string table;                 // lower-case system table name
    std::vector<std::string> columns;  // a subset of the table's columns, in row order
    std::vector<std::vector<Wire::Value>> rows;
};

struct UserColumn {
    std::string name;
    std::string type;  // lower case, as CREATE TABLE names it: "int", "varchar(40)", "decimal(10,2)"
    bool nullable = true;
};

// A user table with its rows: values are Wire::Value as for system tables
// (Int for the integer types and bit, Blob for the binary types, Text for
// the others, Null for NULL).
struct UserTable {
    std::string name;
    std::vector<UserColumn> columns;
    std::vector<std::vector<Wire::Value>> rows;
    // Rows written after `rows`, made one at a time so a large table is
    // never held whole: each call fills `row` (one value a column, the
    // vector and its values used again) and answers false when there are
    // no more. Reading a description gives `rows` only.
    std::function<bool(std::vector<Wire::Value>& row)> moreRows;
};

struct DatabaseDescription {
    std::string name;
    int32_t dbid = 0;
    int version = 8;  // 7 (SQL Server 7.0) or 8 (SQL Server 2000)
    std::vector<TableRows> tables;
    bool keepBaseRows = false;  // the `base` record
    std::vector<UserTable> userTables;
};

// How a user column's values are held (Int, Blob or Text); false for a
// type that is not SQL Server's.
bool UserValueKind(const std::string& type, Wire::ValueKind& kind);

// Text form of a description; refuses (false, err) a description that
// ReadDescription would refuse (unknown table or column, a value of the
// wrong kind for its column, a row of the wrong width, bad name/dbid/version).
bool FormatDescription(const DatabaseDescription& d, std::string& text, std::string& err);
// Parses the text form; err names the line ("line 4: ...").
bool ParseDescription(const std::string& text, DatabaseDescription& d, std::string& err);

// File forms. WriteDescription writes a temporary file and renames it over
// `path`, so a reader never sees half a description.
bool WriteDescription(const std::string& path, const DatabaseDescription& d, std::string& err);
bool ReadDescription(const std::string& path, DatabaseDescription& d, std::string& err);

}  // namespace Catalog
}  // namespace SqlStandin
