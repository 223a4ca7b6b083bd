// SQL Server's system tables as SQLite tables, and the catalogue entries
// the engine makes for the objects it creates.
//
// Text columns of type char/nchar hold SQL Server's blank-padded values
// and compare with SQLite's RTRIM collation (so type = 'U' matches 'U ');
// varchar/nvarchar/sysname columns compare without regard to case (NOCASE),
// as SQL Server's default sort order does.
//
// The Register* functions run inside the caller's transaction and take the
// SQLite schema name of the database ("main" or an attached name).
#pragma once

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "SystemTableSchema.h"

namespace SqlStandin {
namespace Catalog {

// Opens (creating when `create`) a database file the way every user of the
// stand-in does: WAL, synchronous=FULL, foreign keys off, busy timeout of
// 10 s, the server's default sort order as collation standin_ci (an index
// of a user table's character key uses it). nullptr with err on failure.
sqlite3* OpenDatabaseFile(const std::string& path, bool create, std::string& err);

// The server's default sort order, SQLite's collation standin_ci: letters
// compare without regard to case and trailing blanks do not count
// ('U' = 'u ').
int CompareServerText(void*, int la, const void* a, int lb, const void* b);

// Closes a database at scope exit.
struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Creates the system tables a database of that kind holds (Every: a user
// database or tempdb/model; Master and Msdb add their own) and their base
// rows where missing: sysobjects/syscolumns rows of the system tables, the
// users dbo, guest, INFORMATION_SCHEMA and the fixed roles, the PRIMARY
// filegroup. `database` names the database (for sysfiles' default rows,
// which are only written when sysfiles is empty). `version` 7 or 8.
bool EnsureSystemTables(sqlite3* db, const std::string& schema, DatabaseKind kind, const std::string& database,
                        int version, std::string& err);

// The CREATE TABLE text of one system table (for tests and tools).
std::string SystemTableDdl(const SystemTable& table, const std::string& schema);

// A database's collation is the collation of its catalogue's names (the
// name column of sysobjects), which its new character columns take too.
// The instance's default collation while that row is not there yet.
std::string DatabaseCollation(sqlite3* db, const std::string& schema);
// Gives every character column in the database's syscolumns the collation:
// for a database just created, whose catalogue is all there is.
bool SetDatabaseCollation(sqlite3* db, const std::string& schema, const std::string& collation, std::string& err);

// Pads a char/nchar value to the column's size, as SQL Server stores it.
std::string PadFixed(const SystemColumn& column, const std::string& text);

// A column of CREATE TABLE as the engine parsed it.
struct ColumnDefinition {
    std::string name;
    std::string typeName;  // int, smallint, tinyint, bigint, bit, char, varchar, nchar, nvarchar, binary,
                           // varbinary, datetime, smalldatetime, real, float, money, smallmoney, decimal,
                           // numeric, text, ntext, image, timestamp, uniqueidentifier, sysname,
                           // sql_variant
    int32_t length = 0;    // characters or bytes for the sized types; 0 = the type's default
    uint8_t precision = 0; // decimal/numeric (0 = 18)
    uint8_t scale = 0;
    bool nullable = true;
    bool identity = false;
    int64_t seed = 1, increment = 1;   // an identity column's
    bool rowGuid = false;              // ROWGUIDCOL: colstat 0x2
    bool notForReplication = false;    // NOT FOR REPLICATION: colstat 0x8
};

// SQL Server's xtype and storage length of a column type; false for an
// unknown type name.
bool ColumnTypeCode(const ColumnDefinition& column, uint8_t& xtype, int16_t& length);

// Adds a sysobjects row and returns its new id (0 with err on failure:
// an object of that name and owner exists, or no id is free). type is
// SQL Server's xtype ("U", "S", "P", "PK", "UQ", "D", ...; "K" is taken
// as "PK"), sysobjects.type follows from it ("K" for PK and UQ); uid the owner
// (1 = dbo); parent the parent object's id or 0. A user table ("U") also
// gets its heap row (indid 0) in sysindexes.
int32_t RegisterObject(sqlite3* db, const std::string& schema, const std::string& name, const std::string& type,
                       int16_t uid, int32_t parent, std::string& err);
// Adds the syscolumns rows of a table, colid 1.. in order, with SQL
// Server's xoffset (fixed-length columns from offset 4 on, variable ones
// -1, -2, ...), bitpos for bit columns and colstat bit 0 for the identity
// column. A table with text/ntext/image columns gets its indid 255 row.
bool RegisterColumns(sqlite3* db, const std::string& schema, int32_t id, const std::vector<ColumnDefinition>& columns,
                     std::string& err);
// ALTER TABLE ADD: adds syscolumns rows after the table's highest colid,
// fixed-length columns after the last fixed offset, variable ones after
// the last variable one; sysobjects.info becomes the highest colid and the
// schema version moves on.
bool AddColumns(sqlite3* db, const std::string& schema, int32_t id, const std::vector<ColumnDefinition>& columns,
                std::string& err);
// Adds an index (sysindexes and sysindexkeys rows, key order as given);
// indid 1 (clustered) replaces the table's heap row. status as SQL Server:
// 0x2 unique, 0x10 clustered, 0x800 primary key, 0x1000 unique constraint.
bool RegisterIndex(sqlite3* db, const std::string& schema, int32_t id, int16_t indid, const std::string& name,
                   int32_t status, const std::vector<int16_t>& colids, std::string& err);
// Removes an object and its columns, indexes and child objects (DROP TABLE).
bool UnregisterObject(sqlite3* db, const std::string& schema, int32_t id, std::string& err);

// Whether a SQL Server type, with or without its length ("varchar(30)"),
// holds character text.
bool IsCharacterType(const std::string& type);

// Whether a SQL Server type, with or without its precision, is an exact
// number of a fixed scale (decimal, numeric, money, smallmoney).
bool IsExactNumericType(const std::string& type);
// The type SQLite declares for a user column of SQL Server type `type`:
// an exact number keeps the value as the server gives it (no affinity, so
// a value past a double's 15 digits stays the exact text it was stored
// as); other types as they are. ServerTypeOf reads such a declaration
// back as the SQL Server type.
std::string StoredDeclaration(const std::string& type);
std::string ServerTypeOf(const std::string& declared);
// A value of an exact-number column as such a column keeps it, from its
// plain text ("[-]digits[.digits]"): a whole number as an integer, one
// whose digits a double holds (15 significant digits) as that double, any
// other as its exact text without trailing zeros. The same value always
// takes the same form, so equal values compare equal whatever the
// column's scale. A text that is no plain number stays as it is.
Wire::Value ExactStoredValue(const std::string& text);

// Splits "[db].[owner].name", "db..name", "owner.name" or "name" into its
// parts (1 to 3, a skipped owner as ""), brackets and double quotes
// removed (]] inside brackets is one ]). False for an empty part where
// none may be, an unclosed bracket or more than three parts.
bool SplitObjectName(const std::string& name, std::vector<std::string>& parts);

// object_id(): the id of the object named "name" or "owner.name" in the
// database of `schema`, case-insensitive; 0 when there is none. The
// database part of a three-part name is the caller's to resolve (it picks
// `schema`); ObjectId ignores it.
int32_t ObjectId(sqlite3* db, const std::string& name, const std::string& schema = "main");
// The uid of a user name in sysusers, or -1.
int32_t UserId(sqlite3* db, const std::string& schema, const std::string& user);
// The colid of object `id`'s column `name` in syscolumns, case-insensitive,
// with the name as syscolumns spells it in `spelled` when given; 0 when
// there is none.
int16_t ColumnId(sqlite3* db, const std::string& schema, int32_t id, const std::string& name,
                 std::string* spelled = nullptr);

}  // namespace Catalog
}  // namespace SqlStandin
