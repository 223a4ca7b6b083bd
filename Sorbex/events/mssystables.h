// The rows of the system tables that schema, permission and security changes
// write to the log (sysobjects, syscolumns, sysindexes, syspermissions,
// sysusers, syscomments), decoded with the ordinary row decoders over the
// column descriptors the server's own syscolumns gives each of them, and
// turned into plain records. Values are asked for by column name, so the
// same code reads the system tables of SQL Server 7.0 and 2000.
//
// Every value is bounded by its record's slot: a name, SID, autoval,
// bitmap or syscomments chunk longer than its slot refuses the row, as does
// a number outside its field's range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "log/SorbexRecords.h"

class CColDescHash;
class CDBObject;
class CDataRow;
class CModRow;

// The six tables, in the order the entries of MsSysTables keep them.
enum SysTableIndex : int {
    kSysObjects = 0,
    kSysColumns,
    kSysIndexes,
    kSysPermissions,
    kSysUsers,
    kSysComments,
    kSysTableCount
};

constexpr uint32_t kSysNameChars = 129;       // sysobjects and syscolumns names
constexpr uint32_t kSysUserNameChars = 128;   // sysusers names
constexpr uint32_t kSysCrdateChars = 31;
constexpr uint32_t kSysAutovalDigits = 499;
constexpr uint32_t kSysSidBytes = 86;
constexpr uint32_t kPermBitmapBytes = 4000;
// syscomments.ctext is varbinary(8000): 4,000 UTF-16 characters a chunk.
constexpr uint32_t kSysCommentsTextBytes = 8000;

struct SysObjectsRow {
    char16_t name[kSysNameChars + 1];
    int32_t id;
    char xtype[3];   // the first two characters of xtype
    int16_t uid;
    int16_t info;
    int32_t status;
    char crdate[kSysCrdateChars + 1];  // as the decoder prints it
};

struct SysColumnsRow {
    char16_t name[kSysNameChars + 1];
    int32_t id;
    uint8_t xtype;
    uint8_t typestat;
    int16_t xusertype;
    int16_t length;
    uint8_t xprec;
    uint8_t xscale;
    int16_t colid;
    int16_t colstat;
    int32_t cdefault;
    int32_t domain;
    int16_t colorder;
    char autoval[kSysAutovalDigits + 1];  // the hex digits of autoval; empty for NULL
    uint8_t bitpos;
    int16_t xoffset;

    bool IsNullable() const { return (typestat & 0x1) == 0; }
    bool IsIdentity() const { return (colstat & 0x1) != 0; }
    bool IsRowGuidCol() const { return (colstat & 0x2) != 0; }
    bool IsComputed() const { return (colstat & 0x4) != 0; }
    bool IsNotForReplication() const { return (colstat & 0x8) != 0; }
    bool HasDefault() const { return cdefault > 0; }
    bool HasUserType() const { return xusertype != xtype; }
};

constexpr uint32_t kSysIndexKeysBytes = 1088;  // sysindexes.keys is varbinary(1088)
constexpr uint32_t kSysIndexNameChars = 259;

struct SysIndexesRow {
    int32_t id;
    int16_t indid;
    int16_t keycnt;
    int32_t status;
    uint8_t keys[kSysIndexKeysBytes];
    uint32_t keysLength;
    char16_t name[kSysIndexNameChars + 1];
};

struct PermBitmap {
    int32_t wholeRow;  // 1: from an inserted or deleted row, 0: from a modification
    int32_t present;
    int32_t length;    // at most kPermBitmapBytes
    uint8_t bytes[kPermBitmapBytes];
};

// The bitmaps of a syspermissions row, in this order.
enum PermBitmapIndex : int { kSelAdd = 0, kSelMod, kUpdAdd, kUpdMod, kRefAdd, kRefMod, kPermBitmapCount };

struct SysPermissionsRow {
    uint8_t modification;  // 0: an inserted or deleted row, 1: a modification
    int32_t id;
    int16_t grantee;
    int16_t grantor;
    int16_t oldActadd;
    int16_t newActadd;
    int16_t actaddMask;
    int16_t oldActmod;
    int16_t newActmod;
    int16_t actmodMask;
    PermBitmap bitmaps[kPermBitmapCount];
};

struct SysUsersRow {
    int16_t status;
    int16_t altuid;
    char16_t name[kSysUserNameChars + 1];
    uint8_t sid[kSysSidBytes];
    int32_t sidLength;
};

struct SysCommentsRow {
    int32_t id;
    int32_t number;
    int32_t colid;
    int32_t status;
    uint8_t ctext[kSysCommentsTextBytes + 1];  // NUL behind the bytes
    uint32_t ctextLength;
};

class MsSysTables {
public:
    struct Entry {
        int32_t objectId = 0;
        std::unique_ptr<CDataRow> row;
        std::unique_ptr<CModRow> mod;
        bool IsOpen() const { return row != nullptr; }
    };

    MsSysTables();
    ~MsSysTables();
    MsSysTables(const MsSysTables&) = delete;
    MsSysTables& operator=(const MsSysTables&) = delete;

    // Opens the six tables in order: 1, or -1 at the first that cannot be
    // opened (the ones after it stay closed).
    int Init(CDBObject* dictionary, CColDescHash* columns);
    // The object id by name, its descriptors and the two decoders: 1 or -1
    // after logging why.
    int OpenTable(CDBObject* dictionary, CColDescHash* columns, const char* tableName, Entry* entry);

    CDBObject* Dictionary() const { return m_dictionary; }
    CColDescHash* Columns() const { return m_columns; }
    const Entry& Table(int index) const { return m_entries[index]; }
    CDataRow& Row(int index) const { return *m_entries[index].row; }
    CModRow& Mod(int index) const { return *m_entries[index].mod; }
    // The record is a row operation on the table and the table is open.
    bool IsOn(int index, const uint8_t* raw) const;
    // IsOn and the record carries a row image.
    bool CarriesRowOf(int index, const uint8_t* raw) const;

private:
    CDBObject* m_dictionary = nullptr;
    CColDescHash* m_columns = nullptr;
    Entry m_entries[kSysTableCount];
};

// A column name against an ASCII name, letter case aside.
bool ColumnNameIs(const char16_t* name, const char* ascii);

// The hex digits of a binary value's text: a leading "(" and a "0x" or "0X"
// prefix are skipped and the digits run to the first ")" or the end. false
// for "NULL" (no value).
bool HexDigitsOfText(const char* text, std::string* digits);

// Row decoders over a raw INSERT_ROWS or DELETE_ROWS record and the table's
// row decoder: 1, 0 (a syscolumns or syscomments row of another table than
// the one asked for: nothing else is read) or -1 with the last error text.
int DecodeSysObjectsRow(const uint8_t* raw, CDataRow& decoder, SysObjectsRow* out);
int DecodeSysColumnsRow(const uint8_t* raw, CDataRow& decoder, SysColumnsRow* out, const int32_t* tableId = nullptr);
int DecodeSysPermissionsRow(const uint8_t* raw, CDataRow& decoder, SysPermissionsRow* out);
// The id, indid, keycnt, status, keys and name of a sysindexes row (the
// values the index events read), in that order.
int DecodeSysIndexesRow(const uint8_t* raw, CDataRow& decoder, SysIndexesRow* out);
int DecodeSysUsersRow(const uint8_t* raw, CDataRow& decoder, SysUsersRow* out);
int DecodeSysCommentsRow(const uint8_t* raw, CDataRow& decoder, SysCommentsRow* out,
                         const int32_t* objectId = nullptr);
// A MODIFY_ROW of syspermissions: the changed actadd and actmod values with
// their masks, the changed bitmaps and the key. 1 or -1.
int DecodeSysPermissionsModify(const uint8_t* raw, const LSN& lsn, CModRow& decoder, CDBObject* dictionary,
                               SysPermissionsRow* out);

// The system-table row records of a raw record (row operations only): its
// object id, 0 for records too short to hold one.
uint32_t RawRecordObjectId(const uint8_t* raw);
