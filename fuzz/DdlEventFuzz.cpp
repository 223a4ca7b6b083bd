// System-table rows of log records over any bytes: the first input byte
// picks the table (sysobjects, syscolumns, sysindexes, syspermissions,
// sysusers, syscomments) and the rest is the row image, put into an insert,
// a delete and a modify record of that table and decoded with the table's
// decoder into its record; the input is also read as a binary value's text.
// The tables have the columns the decoders read, laid out as SQL Server
// 2000 lays the system tables out (fixed columns first, then variable ones).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "QuietLogger.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/modrow.h"
#include "events/mssystables.h"

namespace {

struct Spec {
    const char16_t* name;
    uint8_t xtype;
    uint16_t length;
    int16_t xoffset;
};

struct Table {
    std::unique_ptr<CColumnDesc> desc;
    std::unique_ptr<CDataRow> row;
    std::unique_ptr<CModRow> mod;
};

Table Make(const std::vector<Spec>& columns, uint32_t keys) {
    Table t;
    t.desc.reset(new CColumnDesc(nullptr, 8));
    uint16_t colid = 1;
    for (const Spec& s : columns) {
        CColumn c;
        c.name = s.name;
        c.colid = colid++;
        c.xtype = s.xtype;
        c.length = s.length;
        c.xoffset = s.xoffset;
        t.desc->AddColumnInfo(c);
    }
    t.desc->BuildLayout(0);
    // The clustered key: the first `keys` columns.
    std::vector<uint8_t> list(4 * keys, 0);
    for (uint32_t k = 0; k < keys; ++k) ByteIo::PutU16(&list[4 * k], static_cast<uint16_t>(k + 1));
    t.desc->SetClusteredKey(keys, 0x2, list.data());
    t.desc->BuildLayout(0);
    t.row.reset(new CDataRow(t.desc.get()));
    t.mod.reset(new CModRow(t.desc.get()));
    return t;
}

std::vector<Table>& Tables() {
    static std::vector<Table> tables = [] {
        using namespace XType;
        std::vector<Table> t;
        t.push_back(Make({{u"id", kInt, 4, 4}, {u"xtype", kChar, 2, 8}, {u"uid", kSmallInt, 2, 10},
                          {u"info", kSmallInt, 2, 12}, {u"status", kInt, 4, 14}, {u"crdate", kDateTime, 8, 18},
                          {u"name", kNVarChar, 256, -1}},
                         1));
        t.push_back(Make({{u"id", kInt, 4, 4}, {u"xtype", kTinyInt, 1, 8}, {u"typestat", kTinyInt, 1, 9},
                          {u"xusertype", kSmallInt, 2, 10}, {u"length", kSmallInt, 2, 12},
                          {u"xprec", kTinyInt, 1, 14}, {u"xscale", kTinyInt, 1, 15}, {u"colid", kSmallInt, 2, 16},
                          {u"xoffset", kSmallInt, 2, 18}, {u"bitpos", kTinyInt, 1, 20},
                          {u"colstat", kSmallInt, 2, 21}, {u"cdefault", kInt, 4, 23}, {u"domain", kInt, 4, 27},
                          {u"colorder", kSmallInt, 2, 31}, {u"name", kNVarChar, 256, -1},
                          {u"autoval", kVarBinary, 255, -2}},
                         1));
        t.push_back(Make({{u"id", kInt, 4, 4}, {u"status", kInt, 4, 8}, {u"indid", kSmallInt, 2, 12},
                          {u"keycnt", kSmallInt, 2, 14}, {u"rowcnt", kBigInt, 8, 16}, {u"keys", kVarBinary, 1088, -1},
                          {u"name", kNVarChar, 256, -2}},
                         1));
        t.push_back(Make({{u"id", kInt, 4, 4}, {u"grantee", kSmallInt, 2, 8}, {u"grantor", kSmallInt, 2, 10},
                          {u"actadd", kSmallInt, 2, 12}, {u"actmod", kSmallInt, 2, 14},
                          {u"seladd", kVarBinary, 4000, -1}, {u"selmod", kVarBinary, 4000, -2},
                          {u"updadd", kVarBinary, 4000, -3}, {u"updmod", kVarBinary, 4000, -4},
                          {u"refadd", kVarBinary, 4000, -5}, {u"refmod", kVarBinary, 4000, -6}},
                         3));
        t.push_back(Make({{u"uid", kSmallInt, 2, 4}, {u"status", kSmallInt, 2, 6}, {u"altuid", kSmallInt, 2, 8},
                          {u"name", kNVarChar, 256, -1}, {u"sid", kVarBinary, 85, -2}},
                         1));
        t.push_back(Make({{u"id", kInt, 4, 4}, {u"number", kSmallInt, 2, 8}, {u"colid", kSmallInt, 2, 10},
                          {u"status", kSmallInt, 2, 12}, {u"ctext", kVarBinary, 8000, -1}},
                         3));
        return t;
    }();
    return tables;
}

// A raw record of the row: one element after the fixed part of a row
// operation (exact size, so a read past it leaves its allocation).
std::vector<uint8_t> RowRecord(uint8_t op, const uint8_t* row, size_t length) {
    std::vector<uint8_t> raw(RawRecord::kFirstElementOffset + length, 0);
    ByteIo::PutU16(&raw[kLogRecordLengthOffset], static_cast<uint16_t>(raw.size()));
    raw[kLogRecordOpcodeOffset] = op;
    raw[kLogRecordContextOffset] = LCX_CLUSTERED;
    ByteIo::PutU16(&raw[RawRecord::kDeleteCountOffset], 1);
    ByteIo::PutU16(&raw[RawRecord::kInsertCountOffset], 1);
    ByteIo::PutU16(&raw[RawRecord::kElementLengthsOffset], static_cast<uint16_t>(length));
    if (length != 0) std::memcpy(&raw[RawRecord::kFirstElementOffset], row, length);
    return raw;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    Tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF - RawRecord::kFirstElementOffset) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string digits;
    HexDigitsOfText(text.c_str(), &digits);
    const int which = data[0] % kSysTableCount;
    Table& t = Tables()[static_cast<size_t>(which)];
    for (const uint8_t op : {LOP_INSERT_ROWS, LOP_DELETE_ROWS}) {
        const std::vector<uint8_t> raw = RowRecord(op, data + 1, size - 1);
        switch (which) {
            case kSysObjects: {
                SysObjectsRow r;
                DecodeSysObjectsRow(raw.data(), *t.row, &r);
                break;
            }
            case kSysColumns: {
                auto r = std::make_unique<SysColumnsRow>();
                DecodeSysColumnsRow(raw.data(), *t.row, r.get());
                const int32_t id = 7;
                DecodeSysColumnsRow(raw.data(), *t.row, r.get(), &id);
                break;
            }
            case kSysIndexes: {
                auto r = std::make_unique<SysIndexesRow>();
                DecodeSysIndexesRow(raw.data(), *t.row, r.get());
                break;
            }
            case kSysPermissions: {
                auto r = std::make_unique<SysPermissionsRow>();
                DecodeSysPermissionsRow(raw.data(), *t.row, r.get());
                break;
            }
            case kSysUsers: {
                SysUsersRow r;
                DecodeSysUsersRow(raw.data(), *t.row, &r);
                break;
            }
            default: {
                auto r = std::make_unique<SysCommentsRow>();
                DecodeSysCommentsRow(raw.data(), *t.row, r.get());
                break;
            }
        }
    }
    // The input after its first byte as a whole MODIFY_ROW of syspermissions.
    if (size - 1 >= kLogRecordHeaderSize) {
        std::vector<uint8_t> raw(data + 1, data + size);
        ByteIo::PutU16(&raw[kLogRecordLengthOffset], static_cast<uint16_t>(raw.size()));
        raw[kLogRecordOpcodeOffset] = LOP_MODIFY_ROW;
        Table& p = Tables()[kSysPermissions];
        auto r = std::make_unique<SysPermissionsRow>();
        DecodeSysPermissionsModify(raw.data(), LSN{1, 1, 1}, *p.mod, nullptr, r.get());
    }
    return 0;
}
