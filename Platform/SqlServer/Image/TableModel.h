// Tables of a database image: column types and their layout in the row,
// script values turned into stored bytes, stored bytes turned into the
// value texts the log reader gives, and the data rows and clustered-key
// index rows built from a row's values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace SqlStandin {
namespace Image {

struct ColumnType {
    uint8_t xtype = 0;
    uint16_t length = 0;   // stored bytes (syscolumns.length); 16 for a text pointer
    uint8_t precision = 0;
    uint8_t scale = 0;
    // char, varchar and text: the code page of the column's collation, in
    // which the pages hold its values.
    uint16_t codePage = 1252;
};

// "int", "varchar(40)", "decimal(38,4)", "float(24)", "nchar(10)", ...;
// false with err when the type is unknown or its size is out of range.
bool ParseColumnType(const std::string& text, ColumnType& out, std::string& err);
// The type as a CREATE TABLE names it: "varchar(40)", "decimal(38,4)".
std::string ColumnTypeText(const ColumnType& type);
bool IsFixedType(uint8_t xtype);
bool IsBlobType(uint8_t xtype);
// char and varchar; nchar and nvarchar.
bool IsCharacter(uint8_t xtype);
bool IsWide(uint8_t xtype);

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

// A value's stored bytes: up to kInline of them (every fixed-length type
// but wide char and binary columns, and short strings) are kept in the
// object itself, longer ones on the heap, so that a row of short values
// costs no allocation a value. Reads and writes like a vector of bytes.
class ValueBytes {
public:
    static constexpr size_t kInline = 24;
    using value_type = uint8_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    ValueBytes() noexcept {}
    ValueBytes(const std::vector<uint8_t>& v) { assign(v.begin(), v.end()); }
    ValueBytes(std::initializer_list<uint8_t> list) { assign(list.begin(), list.end()); }
    ValueBytes(size_t n, uint8_t fill) { assign(n, fill); }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    ValueBytes(It first, It last) { assign(first, last); }
    ValueBytes(const ValueBytes& other) { assign(other.begin(), other.end()); }
    ValueBytes(ValueBytes&& other) noexcept { Take(other); }
    ValueBytes& operator=(const ValueBytes& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    ValueBytes& operator=(ValueBytes&& other) noexcept {
        if (this != &other) {
            delete[] m_heap;
            Take(other);
        }
        return *this;
    }
    ValueBytes& operator=(const std::vector<uint8_t>& v) {
        assign(v.begin(), v.end());
        return *this;
    }
    ~ValueBytes() { delete[] m_heap; }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    uint8_t* data() { return m_heap ? m_heap : m_inline; }
    const uint8_t* data() const { return m_heap ? m_heap : m_inline; }
    iterator begin() { return data(); }
    iterator end() { return data() + m_size; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + m_size; }
    uint8_t& operator[](size_t i) { return data()[i]; }
    const uint8_t& operator[](size_t i) const { return data()[i]; }
    uint8_t& front() { return data()[0]; }
    uint8_t& back() { return data()[m_size - 1]; }
    const uint8_t& front() const { return data()[0]; }
    const uint8_t& back() const { return data()[m_size - 1]; }

    void clear() { m_size = 0; }
    void reserve(size_t n) {
        if (n <= m_capacity) return;
        uint8_t* grown = new uint8_t[n];
        std::copy(begin(), end(), grown);
        delete[] m_heap;
        m_heap = grown;
        m_capacity = n;
    }
    void resize(size_t n, uint8_t fill = 0) {
        if (n > m_size) {
            reserve(std::max(n, m_size * 2));
            std::fill(data() + m_size, data() + n, fill);
        }
        m_size = n;
    }
    void assign(size_t n, uint8_t fill) {
        m_size = 0;
        resize(n, fill);
    }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    void assign(It first, It last) {
        const size_t n = static_cast<size_t>(std::distance(first, last));
        if (n > m_capacity) {
            uint8_t* grown = new uint8_t[n];
            delete[] m_heap;
            m_heap = grown;
            m_capacity = n;
        }
        std::copy(first, last, data());
        m_size = n;
    }
    void push_back(uint8_t b) {
        if (m_size == m_capacity) reserve(m_capacity * 2);
        data()[m_size++] = b;
    }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    iterator insert(const_iterator pos, It first, It last) {
        const size_t at = static_cast<size_t>(pos - begin());
        const size_t n = static_cast<size_t>(std::distance(first, last));
        if (m_size + n > m_capacity) reserve(std::max(m_size + n, m_capacity * 2));
        uint8_t* p = data();
        std::copy_backward(p + at, p + m_size, p + m_size + n);
        std::copy(first, last, p + at);
        m_size += n;
        return p + at;
    }
    iterator insert(const_iterator pos, size_t n, uint8_t fill) {
        const size_t at = static_cast<size_t>(pos - begin());
        if (m_size + n > m_capacity) reserve(std::max(m_size + n, m_capacity * 2));
        uint8_t* p = data();
        std::copy_backward(p + at, p + m_size, p + m_size + n);
        std::fill(p + at, p + at + n, fill);
        m_size += n;
        return p + at;
    }

    operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }
    friend bool operator==(const ValueBytes& a, const ValueBytes& b) {
        return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const ValueBytes& a, const std::vector<uint8_t>& b) {
        return a.m_size == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    void Take(ValueBytes& other) {
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        m_heap = other.m_heap;
        if (!m_heap) std::copy(other.m_inline, other.m_inline + other.m_size, m_inline);
        other.m_heap = nullptr;
        other.m_size = 0;
        other.m_capacity = kInline;
    }
    uint8_t* m_heap = nullptr;
    size_t m_size = 0;
    size_t m_capacity = kInline;
    uint8_t m_inline[kInline];
};

// A stored value: the bytes as the row holds them (a bit column: one byte,
// 0 or 1).
struct Value {
    bool null = true;
    ValueBytes bytes;
    friend bool operator==(const Value&, const Value&) = default;
};

// The script's text of a value, for the column's type: NULL (any case) is
// the null value; numbers and money in decimal; datetime as
// YYYY-MM-DD[ hh:mm:ss[.fff]]; binary types as 0x hex; character types as
// UTF-8 text; uniqueidentifier in its 8-4-4-4-12 form; sql_variant as
// TYPE:VALUE ("int:5", "nvarchar(10):abc").
// `literal`: the text is the value even where it spells NULL (a quoted
// character value).
bool ParseValue(const ColumnType& type, const std::string& text, Value& out, std::string& err, bool literal = false);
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
