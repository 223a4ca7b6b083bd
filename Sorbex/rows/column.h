// Table schemas for the row decoders: the column record CColumn, the column
// descriptor CColumnDesc of one table (with a second descriptor for its
// clustered key), the per-handle cache CColDescHash that loads descriptors
// from the server's system tables on first use or all at once from a schema
// file, and the comparison of key values by type and collation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CvTypes.h"

class DB;
class CDBObject;
class CVlogMtf;

// One column. The fields from colid on are, in this order and width, the
// 36-byte column image of a schema file (SchemaFileFormat.h), where the
// name's slot is ignored.
struct CColumn {
    const char16_t* name = nullptr;  // interned, lives for the process
    uint16_t colid = 0;
    uint16_t colstat = 0;    // bit 0: identity
    uint16_t keyIndex = 0;   // a clustered-key column: its index in the table's columns
    uint16_t keyno = 0;      // 1-based position in the clustered key; 0 for other columns
    uint16_t length = 0;     // stored bytes
    int16_t xoffset = 0;     // > 0: offset of a fixed column; -k: the k-th variable column
    uint8_t xprec = 0;
    uint8_t xscale = 0;
    uint8_t xtype = 0;
    uint8_t bitpos = 0;
    uint32_t locale = 0;           // Windows locale of the collation; 0 when not in the table
    uint32_t caseSensitive = 0;
    uint32_t accentSensitive = 0;
    uint32_t binary = 1;           // values compare as bytes
    // Kept in memory only (no image holds it): the code page a SQL
    // collation names for the column's narrow text ("..._CP1251_..."), or 0
    // for the code page of the locale.
    uint32_t codePage = 0;
};

// The column of a schema-file image (name left null).
void ColumnFromImage(const uint8_t* image, CColumn* column);

// SQL Server type codes.
namespace XType {
constexpr uint8_t kImage = 34, kText = 35, kUniqueIdentifier = 36, kTinyInt = 48, kSmallInt = 52, kInt = 56,
                  kSmallDateTime = 58, kReal = 59, kMoney = 60, kDateTime = 61, kFloat = 62, kSqlVariant = 98,
                  kNText = 99, kBit = 104, kDecimal = 106, kNumeric = 108, kSmallMoney = 122, kBigInt = 127,
                  kVarBinary = 165, kVarChar = 167, kBinary = 173, kChar = 175, kTimestamp = 189, kNVarChar = 231,
                  kNChar = 239;
}  // namespace XType

// Bytes of a sql_variant's header in front of the base type's value.
uint32_t VariantHeaderSize(uint8_t baseType);

// The column a sql_variant's character value is read and compared as: the
// variant column with the collation the value carries in its header (the
// locale in its low 20 bits, then the ignore-case, ignore-accent, kana,
// width and binary flags). Any other value keeps the column as it is.
CColumn VariantValueColumn(const CColumn& column, const uint8_t* value, uint32_t length);

// Collation name -> locale and flags (all flags start at 0): 1, or 0 for an
// empty name or a designator outside the collation table.
int ParseCollationName(const char16_t* name, uint32_t* locale, uint32_t* caseSensitive, uint32_t* accentSensitive,
                       uint32_t* binary);
// The code page of a character column's narrow text (char, varchar, text):
// the ANSI code page of its collation's locale (a binary collation's too);
// 0, the process code page, for a collation outside the collation table or
// a locale without a code page of its own (Unicode-only collations).
unsigned LocaleCodePage(uint32_t locale);
// The code page a SQL collation names: "SQL_Latin1_General_CP1251_CI_AS" is
// 1251, CP1 is 1252; 0 for a name that names none (a Windows collation, or a
// SQL one that writes its locale's).
unsigned CollationNameCodePage(const char16_t* name);
// ParseCollationName into the column, with the code page the name gives.
int SetColumnCollation(const char16_t* name, CColumn* column);
inline unsigned ColumnCodePage(const CColumn& column) {
    return column.codePage != 0 ? column.codePage : LocaleCodePage(column.locale);
}
// A collation name read from the server may go into a statement only when it
// holds nothing but letters, digits and "_" (and is not empty).
bool IsPlainCollationName(const char16_t* name);

// 1 when the sought value is greater than the row's, 0 when equal, -1 when
// smaller, by the column's type and collation.
int CompareKeyValue(const uint8_t* sought, uint32_t soughtLength, const uint8_t* row, uint32_t rowLength,
                    const CColumn& column);
// Binary values in the server's order: byte by byte, the shorter padded
// with 0x00.
int CompareBytes(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength);
// DECIMAL and NUMERIC: sign byte (0 negative), then 32-bit magnitude words.
int CompareDecimal(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength);


class CColumnDesc {
public:
    struct BitByte {
        int16_t offset;
        uint16_t length;
    };

    CColumnDesc(DB* connection, int serverVersion);
    ~CColumnDesc();
    CColumnDesc(const CColumnDesc&) = delete;
    CColumnDesc& operator=(const CColumnDesc&) = delete;
    // Descriptors come from TheColDescPool.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    // A table descriptor keeps its columns in colid order, a key descriptor
    // in keyno order. 1, or 0 with "new CColumn returned null".
    int AddColumn(const CColumn& column);
    int AddSysColumn(const char* name, uint16_t colid, uint16_t colstat, uint16_t length, int16_t xoffset,
                     uint8_t xprec, uint8_t xscale, uint8_t xtype, uint8_t bitpos);
    // A column definition whose name is interned here; keyno is left to
    // SetClusteredKey.
    int AddColumnInfo(const CColumn& definition);
    int LoadFromServer(const char* database, uint32_t objectId);
    int LoadClusteredKey(const char* database, uint32_t objectId);
    // keyList: keyCount entries of 4 bytes whose first u16 is a colid.
    int SetClusteredKey(uint32_t keyCount, uint32_t indexStatus, const uint8_t* keyList);
    int BuildLayout(int renumber);
    int BuildKeyDesc();
    // The records of one table from a schema file's column stream, the first
    // of which is already read into record; the reader is set back to the
    // first record of the next table. 1, or 0 for a damaged record.
    int AddColumnsFromFile(CVlogMtf& reader, uint8_t* record, uint32_t recordLength, uint32_t objectId);

    int FindColumn(const char16_t* name, uint32_t* index) const;
    uint16_t FindColumnType(const char16_t* name, uint16_t* keyIndex, uint8_t* xtype) const;
    int FindColumnByColid(uint16_t colid, uint32_t* index) const;
    int GetColumnNameById(uint16_t colid, const char16_t** name) const;
    int IsColumnFlagSet(uint32_t index) const;

    uint32_t GetColCnt() const { return static_cast<uint32_t>(m_columns.size()); }
    const CColumn& GetColumn(uint32_t index) const { return m_columns[index]; }
    const CColumnDesc* GetKeyDesc() const { return m_keyDesc.get(); }
    uint32_t GetKeyColCnt() const { return m_keyCount; }
    uint32_t GetFixedDataLength() const { return m_fixedDataLength; }
    uint32_t GetVarColCnt() const { return m_varCount; }
    const std::vector<BitByte>& GetBitBytes() const { return m_bitBytes; }
    const std::vector<uint16_t>& GetBitColumns() const { return m_bitColumns; }
    int IsUniqueKey() const { return m_uniqueKey; }
    int HasIdentity() const { return m_hasIdentity; }
    int HasBlob() const { return m_hasBlob; }
    int GetServerVersion() const { return m_serverVersion; }

private:
    void NumberKeyLayout();
    void NoteFlags(const CColumn& column);

    DB* m_db;  // the handle's connection; null for descriptors from files or definitions
    int m_serverVersion;
    bool m_isKeyDesc = false;
    std::vector<CColumn> m_columns;
    uint32_t m_varCount = 0;
    uint32_t m_fixedDataLength = 0;
    std::vector<BitByte> m_bitBytes;
    std::vector<uint16_t> m_bitColumns;
    std::unique_ptr<CColumnDesc> m_keyDesc;
    uint32_t m_keyCount = 0;
    int m_uniqueKey = 0;
    int m_hasIdentity = 0;
    int m_hasBlob = 0;
};

class CColDescHash {
public:
    // For a server: takes the server version from the connection.
    CColDescHash(DB* connection, const char* databaseName, CDBObject* dictionary);
    // For a schema file: loads every descriptor of the file at once; IsLoaded
    // tells whether that succeeded.
    CColDescHash(const std::u16string& schemaFile, const char* databaseName, CDBObject* dictionary);
    ~CColDescHash();
    CColDescHash(const CColDescHash&) = delete;
    CColDescHash& operator=(const CColDescHash&) = delete;

    int GetColumnDesc(uint32_t objectId, CColumnDesc** descriptor);
    int AddColumnDesc(uint32_t objectId, CColumnDesc** descriptor);
    int LoadFromFile();
    bool IsLoaded() const { return m_loaded; }
    bool IsFileMode() const { return m_fileMode; }
    int GetServerVersion() const { return m_serverVersion; }
    size_t GetCount() const { return m_map.size(); }

private:
    struct KeyHash {
        size_t operator()(uint32_t key) const;
    };
    void Store(uint32_t objectId, CColumnDesc* descriptor);

    DB* m_db;
    int m_serverVersion = 0;
    std::string m_databaseName;  // at most 63 characters
    std::u16string m_schemaFile;  // at most 259 characters
    bool m_fileMode = false;
    bool m_loaded = false;
    CDBObject* m_dictionary;  // not owned
    std::unordered_map<uint32_t, std::unique_ptr<CColumnDesc>, KeyHash> m_map;
};
