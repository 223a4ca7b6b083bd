// Tables of a database image: column types and their layout in the row,
// script values turned into stored bytes, stored bytes turned into the
// value texts the log reader gives, and the data rows and clustered-key
// index rows built from a row's values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SqlStandin {
namespace Image {

struct ColumnType {
    uint8_t xtype = 0;
    uint16_t length = 0;   // stored bytes (syscolumns.length); 16 for a text pointer
    uint8_t precision = 0;
    uint8_t scale = 0;
};

// "int", "varchar(40)", "decimal(38,4)", "float(24)", "nchar(10)", ...;
// false with err when the type is unknown or its size is out of range.
bool ParseColumnType(const std::string& text, ColumnType& out, std::string& err);
// The type as a CREATE TABLE names it: "varchar(40)", "decimal(38,4)".
std::string ColumnTypeText(const ColumnType& type);
bool IsFixedType(uint8_t xtype);
bool IsBlobType(uint8_t xtype);

struct Column {
    std::string name;
    uint16_t colid = 0;
    ColumnType type;
    int16_t xoffset = 0;    // fixed: byte offset in the row; variable: -k for the k-th variable column
    uint8_t bitpos = 0;
    bool nullable = false;
    bool identity = false;
    int64_t seed = 1, increment = 1;
    std::string collation;
    bool dropped = false;   // gone from syscolumns; its place in the row stays
};

// A stored value: the bytes as the row holds them (a bit column: one byte,
// 0 or 1).
struct Value {
    bool null = true;
    std::vector<uint8_t> bytes;
    friend bool operator==(const Value&, const Value&) = default;
};

// The script's text of a value, for the column's type: NULL (any case) is
// the null value; numbers and money in decimal; datetime as
// YYYY-MM-DD[ hh:mm:ss[.fff]]; binary types as 0x hex; character types as
// UTF-8 text; uniqueidentifier in its 8-4-4-4-12 form; sql_variant as
// TYPE:VALUE ("int:5", "nvarchar(10):abc").
bool ParseValue(const ColumnType& type, const std::string& text, Value& out, std::string& err);
// The value's text as the log reader formats it: "NULL" for null, money as
// 123.4500, datetime as 2000-01-02 03:04:05.007, GUIDs in registry form,
// binary types as 0x and lower-case hex, character types as UTF-8.
std::string ValueText(const ColumnType& type, const Value& value);

// "0x" and two lower-case hex digits a byte; and back (the 0x required).
std::string HexText(const uint8_t* p, size_t n);
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& out);

bool Utf8ToUtf16Bytes(const std::string& text, std::vector<uint8_t>& out);
std::string Utf16BytesToUtf8(const uint8_t* p, size_t bytes);

struct Table {
    std::string name, owner = "dbo";
    uint32_t objectId = 0;
    bool clustered = false, unique = false;
    std::vector<size_t> key;        // indexes into columns, in key order
    std::vector<Column> columns;    // every column ever added, in colid order
    uint16_t fixedLength = 0;       // bytes of the fixed part
    uint16_t varColumns = 0;        // variable slots, the uniqueifier's included
    int openBitByte = -1;           // offset of a bit byte with room, -1 for none
    uint8_t bitsInOpenByte = 0;
    uint16_t textInRow = 0;         // the longest BLOB value kept in the row; 0: none
    uint16_t textFragment = 8000;   // data bytes of a BLOB value's fragments

    bool HasUniqueifier() const { return clustered && !unique; }
    // Gives the column its place in the row: a fixed column behind the fixed
    // part (bit columns share a byte, eight at most), a variable column the
    // next variable slot.
    void AddColumn(Column column);
    int FindColumn(const std::string& name) const;  // a live column's index, or -1
};

// A row's values by column index, with its uniqueifier.
struct RowValues {
    std::vector<Value> values;
    uint32_t uniqueifier = 0;
};

// The data row of the values; out-of-row values (text pointers) are given
// as the 16 pointer bytes with outOfRow set for their column.
std::vector<uint8_t> EncodeDataRow(const Table& table, const RowValues& row, uint8_t rowType,
                                   const std::vector<bool>& outOfRow = {});
// The clustered key of the row in index-row form.
std::vector<uint8_t> EncodeKeyRow(const Table& table, const RowValues& row);
// The bytes of the clustered key's fixed-length columns in an index row
// (a bit column takes a byte).
size_t KeyFixedLength(const Table& table);
// A non-leaf row of the clustered index as SQL Server 2000 writes it: the
// status byte, the key's fixed-length columns, the child page (u32) and
// file (u16); the column count and null bitmap only when a key column
// takes NULL; then the variable key columns and a non-unique key's
// uniqueifier as in EncodeKeyRow, trailing empty ones left out. The
// lowest row of a level's first page (lowest set) has zero key bytes, a
// null bitmap with no bit set and no variable part.
std::vector<uint8_t> EncodeIndexRow(const Table& table, const RowValues& row, uint32_t childPage, bool lowest);
// The row locator of a nonclustered index row on a heap: the data row's
// page, file and slot.
struct RowLocator {
    uint32_t page = 0;
    uint16_t file = 1, slot = 0;
};
// A row of a nonclustered index as SQL Server 2000 writes it: the status
// byte; the fixed-length ones of `columns` (the index key, then on a
// clustered table the clustered key's columns the index key lacks); on a
// heap the row's RID (page u32, file u16, slot u16); in a non-leaf row the
// child page (u32) and file (u16); the column count and null bitmap only
// when one of the columns takes NULL (the RID counts as a column); then
// the variable ones of `columns` and, with `uniqueifier`, the clustered
// key's uniqueifier, trailing empty ones left out.
std::vector<uint8_t> EncodeNonclusteredRow(const Table& table, const std::vector<size_t>& columns, bool uniqueifier,
                                           const RowValues& row, const RowLocator* rid, const uint32_t* childPage);
// The bytes of such a row's fixed part, the status byte included (the
// page header's fixed length).
size_t NonclusteredFixedLength(const Table& table, const std::vector<size_t>& columns, bool rid, bool child);
// Orders two rows by the values of the columns (a column a row lacks is
// NULL).
int CompareColumns(const Table& table, const std::vector<size_t>& columns, const RowValues& a, const RowValues& b);
// Orders two rows by clustered key (column values, then uniqueifier).
int CompareKey(const Table& table, const RowValues& a, const RowValues& b);
// Compares the key values only.
int CompareKeyValues(const Table& table, const RowValues& a, const RowValues& b);
// The key text the log reader builds: each key column's value text, then
// the uniqueifier in decimal; a heap's is "0".
std::string KeyText(const Table& table, const RowValues& row);

}  // namespace Image
}  // namespace SqlStandin
