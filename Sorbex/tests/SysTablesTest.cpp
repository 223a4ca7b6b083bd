// System-table rows of log records: rows of sysobjects, syscolumns,
// sysindexes, syspermissions, sysusers and syscomments laid out as the
// stand-in lays them out, put into insert and delete records here, decoded
// into their records; binary texts; damaged rows refused; the permission
// bits resolved into actions; column definitions; application roles
// added and dropped as the event analyser reports them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "DdlEventImage.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "SystemRows.h"
#include "TableModel.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "events/ddlevent.h"
#include "rows/dbobject.h"
#include "events/mssystables.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

std::string Narrow(const char16_t* s) { return WideStringToTString(s); }

// A raw INSERT_ROWS or DELETE_ROWS record of one row of the object.
std::vector<uint8_t> RowRecord(uint8_t op, uint32_t objectId, const std::vector<uint8_t>& row) {
    // The sum is rounded up to a multiple of four, so 101 bytes become 104. The buffer starts as
    // zeros, which leaves the padding and the header fields not set below at zero.
    std::vector<uint8_t> raw((RawRecord::kFirstElementOffset + row.size() + 3) & ~size_t{3}, 0);
    ByteIo::PutU16(&raw[kLogRecordLengthOffset], static_cast<uint16_t>(raw.size()));
    raw[kLogRecordOpcodeOffset] = op;
    raw[kLogRecordContextOffset] = LCX_CLUSTERED;
    ByteIo::PutU32(&raw[kLogRecordXactOffset], 0x100);
    ByteIo::PutU32(&raw[kRowObjectIdOffset], objectId);
    // Both counts are 1 whatever the operation, so an insert and a delete of the same row differ
    // here only in their opcode byte.
    ByteIo::PutU16(&raw[RawRecord::kDeleteCountOffset], 1);
    ByteIo::PutU16(&raw[RawRecord::kInsertCountOffset], 1);
    // The element length is the row's own size without the padding, so a decoder can tell where
    // the row ends inside the rounded record.
    ByteIo::PutU16(&raw[RawRecord::kElementLengthsOffset], static_cast<uint16_t>(row.size()));
    std::copy(row.begin(), row.end(), raw.begin() + RawRecord::kFirstElementOffset);
    return raw;
}

// The system tables as the stand-in lays them out, with a descriptor and a
// row decoder each; rows are made from column texts.
class SysTablesTest : public ::testing::Test {
protected:
    // The row decoder is built on a raw pointer to the descriptor. Members are destroyed in
    // reverse order, so keeping row after desc means that the decoder goes first.
    struct Table {
        Image::Table model;
        std::unique_ptr<CColumnDesc> desc;
        std::unique_ptr<CDataRow> row;
    };
    // Runs once before the first test of the suite, so the tests share these descriptors and
    // decoders. An ASSERT that fails here returns early and leaves the remaining tables out of the
    // map.
    static void SetUpTestSuite() {
        for (const char* name : SorbexTesting::kEventSystemTables) {
            auto t = std::make_unique<Table>();
            std::string err;
            ASSERT_TRUE(Image::SystemTableDefinition(name, t->model, err)) << err;
            t->desc.reset(new CColumnDesc(nullptr, 8));
            // Each CColumn gets a raw pointer into these strings. The vector is static, so it
            // outlives the call and gathers the names of all the tables. The reserve keeps the
            // strings from moving as it grows, which holds up to 1,000 names in total.
            static std::vector<std::u16string> names;
            names.reserve(1000);
            for (size_t i = 0; i < t->model.columns.size(); ++i) {
                CColumn c = SorbexTesting::ColumnOfTable(t->model, i);
                c.keyno = 0;
                names.push_back(SorbexTesting::WideText(t->model.columns[i].name));
                c.name = names.back().c_str();
                ASSERT_TRUE(t->desc->AddColumnInfo(c));
            }
            // The layout is built only once every column is in, and before the row decoder is made
            // on the descriptor.
            ASSERT_TRUE(t->desc->BuildLayout(0));
            t->row.reset(new CDataRow(t->desc.get()));
            s_tables[name] = std::move(t);
        }
    }
    static void TearDownTestSuite() { s_tables.clear(); }

    // at() throws for a table that was not set up, where operator[] would insert a null pointer
    // and the dereference would follow it.
    static Table& T(const std::string& name) { return *s_tables.at(name); }
    // wider: variable columns given a larger type for this row only, so a
    // value longer than the column allows can be written (the row's layout
    // does not change).
    static std::vector<uint8_t> Row(const std::string& table, const std::map<std::string, std::string>& texts,
                                    const std::map<std::string, std::string>& wider = {}) {
        // A copy, so that widening a column leaves the shared model as it was for the rows made
        // after this one.
        Image::Table model = T(table).model;
        std::string err;
        for (const auto& [column, type] : wider) {
            const int c = model.FindColumn(column);
            EXPECT_GE(c, 0) << column;
            EXPECT_TRUE(Image::ParseColumnType(type, model.columns[static_cast<size_t>(c)].type, err)) << err;
        }
        Image::RowValues values;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
        // only in a function that returns void.
        EXPECT_TRUE(Image::SystemRowValues(model, texts, values, err)) << err;
        return Image::EncodeDataRow(model, values, 0);
    }
    static std::vector<uint8_t> Record(const std::string& table, const std::map<std::string, std::string>& texts,
                                       uint8_t op = LOP_INSERT_ROWS,
                                       const std::map<std::string, std::string>& wider = {}) {
        // The object id comes from the same model as the row, so the record names the table whose
        // columns it carries.
        return RowRecord(op, T(table).model.objectId, Row(table, texts, wider));
    }

    static std::map<std::string, std::unique_ptr<Table>> s_tables;
};
std::map<std::string, std::unique_ptr<SysTablesTest::Table>> SysTablesTest::s_tables;

TEST_F(SysTablesTest, BinaryTextsGiveTheirDigits) {
    // A prefix of 0x or 0X is dropped, and digits without one are taken as they are. The digits
    // keep their case, and in the bracketed form they end at the closing bracket. NULL and an
    // empty binary both give no digits; only the returned bool tells them apart.
    const struct {
        const char* text;
        bool value;
        const char* digits;
    } cases[] = {
        {"NULL", false, ""},          {"0x0a0B", true, "0a0B"},      {"0X01", true, "01"},
        {"(0x0100) 1", true, "0100"}, {"(0x) ", true, ""},           {"c8c80100", true, "c8c80100"},
    };
    for (const auto& c : cases) {
        // Starts with other text so that the NULL case proves the output is cleared even when the
        // function returns false.
        std::string digits = "stale";
        EXPECT_EQ(HexDigitsOfText(c.text, &digits), c.value) << c.text;
        EXPECT_EQ(digits, c.digits) << c.text;
    }
}

// The decoders return 1 for a row read into its record and 0 for a row passed over; the damaged
// rows of the next test give -1. Several records are decoded into twice on purpose, so the second
// decode also shows that values of the first do not linger.
TEST_F(SysTablesTest, RowsDecodeIntoTheirRecords) {
    SysObjectsRow o{};
    auto r = Record("sysobjects", {{"name", "orders"}, {"id", "2001"}, {"xtype", "U"}, {"uid", "5"}, {"info", "3"},
                                   {"status", "-7"}, {"crdate", "2001-02-03 04:05:06"}});
    ASSERT_EQ(DecodeSysObjectsRow(r.data(), *T("sysobjects").row, &o), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Narrow(o.name), "orders");
    EXPECT_EQ(o.id, 2001);
    // A one-letter type comes back padded with a space to two characters, so code that compares it
    // must allow for the space.
    EXPECT_STREQ(o.xtype, "U ");
    EXPECT_EQ(o.uid, 5);
    EXPECT_EQ(o.info, 3);
    EXPECT_EQ(o.status, -7);
    // rfind with position 0 only matches at the start, which makes this a prefix test: whatever
    // follows the seconds, such as a fraction, is not checked.
    EXPECT_EQ(std::string(o.crdate).rfind("2001-02-03 04:05:06", 0), 0u) << o.crdate;

    SysColumnsRow c{};
    r = Record("syscolumns", {{"name", "qty"}, {"id", "2001"}, {"xtype", "48"}, {"typestat", "1"}, {"xusertype", "48"},
                              {"length", "1"}, {"colid", "3"}, {"colstat", "1"}, {"colorder", "3"}, {"xoffset", "12"},
                              {"autoval", "0xc8c80100"}});
    ASSERT_EQ(DecodeSysColumnsRow(r.data(), *T("syscolumns").row, &c), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Narrow(c.name), "qty");
    EXPECT_EQ(c.xtype, 48);
    EXPECT_EQ(c.colid, 3);
    EXPECT_EQ(c.xoffset, 12);
    EXPECT_STREQ(c.autoval, "c8c80100");
    EXPECT_FALSE(c.IsNullable());
    EXPECT_TRUE(c.IsIdentity());
    // For a one-byte type autoval is read a byte at a time: c8 is the last value, c8 the seed and
    // 01 the increment. The byte is unsigned, so the seed is 200; read as signed it would be -56.
    EXPECT_EQ(GetColumnDefinitionText(c), u"[qty] TINYINT IDENTITY(200,1) NOT NULL");

    // A row of another table is passed over and nothing else is read.
    SysColumnsRow other{};
    // A marker value: it must still be there after the call, which shows that a row with another
    // id leaves the caller's record untouched.
    other.colid = 77;
    const int32_t wanted = 999;
    EXPECT_EQ(DecodeSysColumnsRow(r.data(), *T("syscolumns").row, &other, &wanted), 0);
    EXPECT_EQ(other.colid, 77);

    // An autoval of NULL is empty.
    r = Record("syscolumns", {{"name", "n"}, {"id", "2001"}, {"xtype", "56"}, {"length", "4"}, {"autoval", "NULL"}});
    // Decoded into the record that held c8c80100 above, so the empty text means that the old
    // digits were cleared and not merely left unset.
    ASSERT_EQ(DecodeSysColumnsRow(r.data(), *T("syscolumns").row, &c), 1);
    EXPECT_STREQ(c.autoval, "");

    SysUsersRow u{};
    r = Record("sysusers", {{"uid", "5"}, {"status", "2"}, {"name", "bob"}, {"sid", "0x0a0b0c"}});
    ASSERT_EQ(DecodeSysUsersRow(r.data(), *T("sysusers").row, &u), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Narrow(u.name), "bob");
    EXPECT_EQ(u.status, 2);
    ASSERT_EQ(u.sidLength, 3);
    EXPECT_EQ(u.sid[0], 0x0a);
    EXPECT_EQ(u.sid[2], 0x0c);
    r = Record("sysusers", {{"uid", "6"}, {"status", "0"}, {"name", "role"}, {"altuid", "1"}});
    // The same record held a three-byte SID a moment ago, so the length has to go back to 0 for a
    // NULL.
    ASSERT_EQ(DecodeSysUsersRow(r.data(), *T("sysusers").row, &u), 1);
    EXPECT_EQ(u.sidLength, 0) << "a NULL sid";
    EXPECT_EQ(u.altuid, 1);

    auto p = std::make_unique<SysPermissionsRow>();
    r = Record("syspermissions", {{"id", "2001"}, {"grantee", "5"}, {"grantor", "1"}, {"actadd", "9"}, {"actmod", "2"},
                                  {"seladd", "0x0600"}});
    ASSERT_EQ(DecodeSysPermissionsRow(r.data(), *T("syspermissions").row, p.get()), 1) << SbxGetLastErrorMsg();
    // An inserted row is the state after the change, so its bits go into the new fields and the
    // old ones are 0. The delete below turns this round.
    EXPECT_EQ(p->newActadd, 9);
    EXPECT_EQ(p->oldActadd, 0);
    EXPECT_EQ(p->newActmod, 2);
    EXPECT_EQ(p->actaddMask, -1);
    // The text 0x0600 is two bytes, the first of them 6. A bitmap column left out of the row is
    // marked as not present, which is a different state from a bitmap with all its bits clear.
    EXPECT_TRUE(p->bitmaps[kSelAdd].present);
    EXPECT_EQ(p->bitmaps[kSelAdd].length, 2);
    EXPECT_EQ(p->bitmaps[kSelAdd].bytes[0], 6);
    EXPECT_FALSE(p->bitmaps[kUpdAdd].present);
    r = RowRecord(LOP_DELETE_ROWS, T("syspermissions").model.objectId,
                  Row("syspermissions", {{"id", "2001"}, {"grantee", "5"}, {"grantor", "1"}, {"actadd", "9"}}));
    // The deleted row gives the state before the change: actadd 9 now appears as old, and the new
    // value, 9 from the earlier insert, is back to 0.
    ASSERT_EQ(DecodeSysPermissionsRow(r.data(), *T("syspermissions").row, p.get()), 1);
    EXPECT_EQ(p->oldActadd, 9);
    EXPECT_EQ(p->newActadd, 0);
    // A bitmap longer than its slot keeps 4,000 bytes.
    r = Record("syspermissions", {{"id", "1"}, {"grantee", "5"}, {"grantor", "1"},
                                  {"seladd", "0x" + std::string(2 * 4100, 'f')}},
               LOP_INSERT_ROWS, {{"seladd", "varbinary(8000)"}});
    ASSERT_EQ(DecodeSysPermissionsRow(r.data(), *T("syspermissions").row, p.get()), 1) << SbxGetLastErrorMsg();
    // The text holds 8,200 digits, or 4,100 bytes. The last 100 are dropped and the decode still
    // succeeds, unlike an overlong SID or name, which is refused.
    EXPECT_EQ(p->bitmaps[kSelAdd].length, 4000);

    SysCommentsRow s{};
    r = Record("syscomments", {{"id", "2001"}, {"number", "1"}, {"colid", "1"}, {"status", "1"}, {"ctext", "0x414243"}});
    ASSERT_EQ(DecodeSysCommentsRow(r.data(), *T("syscomments").row, &s), 1) << SbxGetLastErrorMsg();
    // Comparing as a C string relies on a zero byte after the three bytes of the chunk.
    EXPECT_STREQ(reinterpret_cast<const char*>(s.ctext), "ABC");
    EXPECT_EQ(s.status, 1);

    auto ix = std::make_unique<SysIndexesRow>();
    r = Record("sysindexes", {{"id", "2001"}, {"indid", "1"}, {"keycnt", "2"}, {"status", "16"},
                              {"keys", "0x" + std::string(96, '0')}, {"name", "PK_x"}});
    ASSERT_EQ(DecodeSysIndexesRow(r.data(), *T("sysindexes").row, ix.get()), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ix->keycnt, 2);
    // Two digits make a byte, so 96 digits are 48 bytes.
    EXPECT_EQ(ix->keysLength, 48u);
    EXPECT_EQ(Narrow(ix->name), "PK_x");
}

// Rows whose values do not fit their slots and records that do not hold
// their rows are refused, each with its text, and nothing is read outside
// the record (the tests run under AddressSanitizer).
TEST_F(SysTablesTest, DamagedRowsAreRefused) {
    const std::string longName(200, 'n');
    // A null error means that the exact text is not pinned: the message then only has to contain
    // the word Error.
    struct Damaged {
        const char* name;
        std::string table;
        std::vector<uint8_t> raw;
        const char* error;
    };
    std::vector<Damaged> cases;
    cases.push_back({"a name past its slot", "sysobjects", Record("sysobjects", {{"name", longName}, {"xtype", "U"}}, LOP_INSERT_ROWS, {{"name", "nvarchar(400)"}}),
                     "Error getting name value from sysobjects row"});
    cases.push_back({"a SID past its slot", "sysusers",
                     Record("sysusers", {{"name", "x"}, {"status", "2"}, {"sid", "0x" + std::string(2 * 100, 'a')}},
                            LOP_INSERT_ROWS, {{"sid", "varbinary(200)"}}),
                     nullptr});
    // ctext is varbinary(8000): a chunk of 8,000 bytes, then its end moved
    // 40 bytes on over bytes added behind it.
    std::vector<uint8_t> chunk = Row("syscomments", {{"id", "5"}, {"ctext", "0x" + std::string(2 * 8000, 'a')}});
    // The 8,000 bytes of ctext are the tail of the row, and the two bytes just before them are the
    // last entry of the column end offsets, the one that says where ctext ends.
    const size_t chunkEnd = chunk.size() - 8000 - 2;
    ByteIo::PutU16(&chunk[chunkEnd], static_cast<uint16_t>(ByteIo::GetU16(&chunk[chunkEnd]) + 40));
    // The added bytes match the 40 by which the end was moved, so the row stays consistent in
    // itself. Its only fault is a chunk of 8,040 bytes, which reaches the slot check and not an
    // earlier bounds check.
    chunk.resize(chunk.size() + 40, 0xaa);
    cases.push_back({"a syscomments chunk past its slot", "syscomments",
                     RowRecord(LOP_INSERT_ROWS, T("syscomments").model.objectId, chunk),
                     "Error getting ctext value from syscomments row"});
    // 250 bytes go in without a wider type, so here it is the decoder's slot that is the limit and
    // not the column.
    cases.push_back({"an autoval past its slot", "syscolumns",
                     Record("syscolumns", {{"name", "c"}, {"autoval", "0x" + std::string(250 * 2, '1')}}),
                     nullptr});
    std::vector<uint8_t> cut = Record("sysobjects", {{"name", "t"}, {"xtype", "U"}});
    // Only the element's length is changed. The record's own length stays small, so the decoder
    // has to compare the two before it reads the row.
    ByteIo::PutU16(&cut[RawRecord::kElementLengthsOffset], 4000);
    cases.push_back({"a row longer than its record", "sysobjects", cut, "Error decoding sysobjects row"});
    std::vector<uint8_t> columns = Record("syscolumns", {{"name", "c"}});
    // Bytes 2 and 3 of a data row give the end of its fixed part, where the column count is
    // stored. A count of 65,535 calls for a null bitmap of 8,192 bytes, far more than this row
    // holds.
    const uint16_t fixedEnd = ByteIo::GetU16(&columns[RawRecord::kFirstElementOffset + 2]);
    ByteIo::PutU16(&columns[RawRecord::kFirstElementOffset + fixedEnd], 0xFFFF);
    cases.push_back({"65,535 columns in a short row", "syscolumns", columns, nullptr});
    // The record ends with its header, so even the element counts and lengths lie outside it and
    // must not be read.
    std::vector<uint8_t> header(kLogRecordHeaderSize, 0);
    ByteIo::PutU16(&header[kLogRecordLengthOffset], kLogRecordHeaderSize);
    header[kLogRecordOpcodeOffset] = LOP_INSERT_ROWS;
    cases.push_back({"a record with no body", "sysusers", header, "Error decoding sysusers row"});
    std::vector<uint8_t> counted = Record("sysusers", {{"name", "x"}});
    // 0x7FFF is 32,767 elements. At two bytes for each length, their table alone would take 65,534
    // bytes.
    ByteIo::PutU16(&counted[RawRecord::kInsertCountOffset], 0x7FFF);
    cases.push_back({"an element count past the record", "sysusers", counted, "Error decoding sysusers row"});

    for (Damaged& c : cases) {
        SCOPED_TRACE(c.name);
        // The exact copy, so a read past it is a read past the heap block.
        std::vector<uint8_t> raw(c.raw);
        // The suite's shared decoder, used again for every case of the same table, so a refused
        // row must not disturb the decodes that follow.
        CDataRow& row = *T(c.table).row;
        int result = 0;
        if (c.table == "sysobjects") {
            SysObjectsRow o{};
            result = DecodeSysObjectsRow(raw.data(), row, &o);
        } else if (c.table == "syscolumns") {
            SysColumnsRow col{};
            result = DecodeSysColumnsRow(raw.data(), row, &col);
        } else if (c.table == "sysusers") {
            SysUsersRow u{};
            result = DecodeSysUsersRow(raw.data(), row, &u);
        } else {
            // Every table name not tested above ends up here, so a case for a further table needs
            // a branch of its own.
            SysCommentsRow s{};
            result = DecodeSysCommentsRow(raw.data(), row, &s);
        }
        // -1 and not 0: a damaged row must not look like a row that was merely passed over.
        EXPECT_EQ(result, -1);
        if (c.error != nullptr) EXPECT_EQ(SbxGetLastErrorMsg(), c.error);
        else EXPECT_NE(SbxGetLastErrorMsg().find("Error"), std::string::npos) << SbxGetLastErrorMsg();
    }
}

TEST_F(SysTablesTest, PermissionBitsResolveIntoActions) {
    // The bit table: a, b, c, d and the two actions with their flags
    // (code, grant option, cascade).
    const struct {
        // The inputs are -1, 0 or 1. In these rows the third is non-zero only where the first is 0
        // and the second is not, and the fourth only where the first is non-zero and the second is
        // 0. Other combinations are not pinned here. Four rows give a second action, for instance
        // 0, 1, -1, 0: a deny together with a grant that has the grant option.
        int a, b, c, d;
        int32_t code1;
        bool option1, cascade1;
        int32_t code2;
        bool option2, cascade2;
    } rows[] = {
        {0, 0, 0, 0, kActionNone, false, false, kActionNone, false, false},
        {0, 1, 0, 0, kActionDeny, false, false, kActionNone, false, false},
        {0, 1, 1, 0, kActionGrant, true, false, kActionNone, false, false},
        {0, 1, -1, 0, kActionDeny, false, false, kActionGrant, true, false},
        {0, -1, 0, 0, kActionRevoke, false, false, kActionNone, false, false},
        {0, -1, 1, 0, kActionRevoke, true, false, kActionNone, false, false},
        {0, -1, -1, 0, kActionRevoke, false, false, kActionRevoke, true, false},
        {1, 1, 0, 0, kActionGrant, true, false, kActionNone, false, false},
        {1, -1, 0, 0, kActionGrant, false, false, kActionNone, false, false},
        {1, 0, 0, 0, kActionGrant, false, false, kActionNone, false, false},
        {1, 0, 0, 1, kActionGrant, true, false, kActionNone, false, false},
        {1, 0, 0, -1, kActionGrant, false, false, kActionGrant, true, false},
        {-1, 1, 0, 0, kActionDeny, false, false, kActionNone, false, false},
        {-1, -1, 0, 0, kActionRevoke, false, true, kActionNone, false, false},
        {-1, 0, 0, 0, kActionRevoke, false, false, kActionNone, false, false},
        {-1, 0, 0, 1, kActionDeny, false, true, kActionNone, false, false},
        {-1, 0, 0, -1, kActionRevoke, false, false, kActionDeny, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << " " << r.b << " " << r.c << " " << r.d);
        // New actions for each row. ResolveBit leaves flags that are already set, so shared ones
        // would carry a grant option from one row into the next.
        PermAction one, two;
        MsPermissionEvent::ResolveBit(r.a, r.b, r.c, r.d, &one, &two);
        EXPECT_EQ(one.code, r.code1);
        EXPECT_EQ(one.grantOption != 0, r.option1);
        EXPECT_EQ(one.cascade != 0, r.cascade1);
        EXPECT_EQ(two.code, r.code2);
        EXPECT_EQ(two.grantOption != 0, r.option2);
        EXPECT_EQ(two.cascade != 0, r.cascade2);
    }
    // A later bit overwrites the code; a flag once set stays.
    PermAction one, two;
    MsPermissionEvent::ResolveBit(1, 1, 0, 0, &one, &two);
    MsPermissionEvent::ResolveBit(-1, 1, 0, 0, &one, &two);
    EXPECT_EQ(one.code, kActionDeny);
    // The option comes from the first call, a grant with the option; the second call alone would
    // give a deny without it.
    EXPECT_EQ(one.grantOption, 1);

    // The second argument chooses the names: false gives those of object permissions, true those
    // of statements. 0x1F is the five low bits and does not include EXECUTE, which is 0x20, yet it
    // already reads as ALL.
    EXPECT_EQ(MsPermissionEvent::PermissionList(0x1F, false), u"ALL");
    EXPECT_EQ(MsPermissionEvent::PermissionList(0x21, false), u"SELECT, EXECUTE");
    // 0x5FF leaves out 0x200, the bit that gives CREATE FUNCTION below, and still reads as ALL.
    EXPECT_EQ(MsPermissionEvent::PermissionList(0x5FF, true), u"ALL");
    EXPECT_EQ(MsPermissionEvent::PermissionList(0x202, true), u"CREATE TABLE, CREATE FUNCTION");
}

TEST_F(SysTablesTest, ColumnDefinitionsAndQuoting) {
    // One record is changed step by step through the test, so each expected text also depends on
    // fields set for an earlier one. The zeroed start also ends the name, since the copy below
    // brings no terminator.
    SysColumnsRow c{};
    std::u16string name = u"a]b'c";
    std::copy(name.begin(), name.end(), c.name);
    c.xtype = XType::kSmallInt;
    c.xusertype = XType::kSmallInt;
    c.length = 2;
    // Identity, row GUID and not-for-replication bits together, to fix the order in which their
    // clauses appear. typestat is still 0, so no NOT NULL follows.
    c.colstat = 0x1 | 0x8 | 0x2;
    c.cdefault = 5;
    // Each number takes four digits, low byte first: 0000 is 0, feff is 0xFFFE or -2, and 0100 is
    // 1.
    std::strcpy(c.autoval, "0000feff010000");  // smallint: last, seed -2, increment 1, then a byte
    EXPECT_EQ(GetColumnDefinitionText(c), u"[a]]b'c] SMALLINT ROWGUIDCOL /* WARNING: DEFAULT expression not "
                                          u"recreated here! */ IDENTITY(-2,1) NOT FOR REPLICATION");
    // The identity bit is gone, so the autoval still in the record is not used. cdefault is still
    // 5 and keeps its warning.
    c.colstat = 0x4;
    // A user type that differs from the base type adds the warning, while the base type is still
    // the one written.
    c.xusertype = 80;
    c.typestat = 1;
    EXPECT_EQ(GetColumnDefinitionText(c), u"[a]]b'c] SMALLINT/* WARNING: user type 80 not recreated here! */ "
                                          u"/* WARNING: Computed column expression not recreated here! */ "
                                          u"/* WARNING: DEFAULT expression not recreated here! */ NOT NULL");
    // With no name for the type, the text falls back to the raw numbers; the length of 2 is left
    // from the smallint above. Both type fields are equal, so there is no user type warning.
    c.xtype = 200;
    c.xusertype = 200;
    c.cdefault = 0;
    c.colstat = 0;
    EXPECT_EQ(GetColumnDefinitionText(c),
              u"[a]]b'c] <UNKNOWN TYPE: xtype=200, length=2, xprec=0, xscale=0> NOT NULL");
    // Each closing bracket is doubled on its own, so a pair that looks escaped already becomes
    // four.
    EXPECT_EQ(QuoteIdentifier(u"x]]y"), u"[x]]]]y]");
    EXPECT_EQ(QuoteLiteral(u"it's'; DROP"), u"'it''s''; DROP'");
    // The dot separates two parts that are quoted one by one; QuoteIdentifier would take the whole
    // text as a single name.
    EXPECT_EQ(QuoteDictionaryName(u"dbo.t]x"), u"[dbo].[t]]x]");
    EXPECT_EQ(QuoteDictionaryName(u"plain"), u"[plain]");
}

// sp_addapprole then sp_dropapprole: the sysusers rows of an application
// role (status 32) inserted and deleted, as the analyser reports them.
TEST_F(SysTablesTest, AnApplicationRoleAddedAndDropped) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("systables-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Image::ImageManifest empty;
    empty.database = "Sec";
    std::string err;
    const fs::path schema = dir / "sec.cvs";
    ASSERT_TRUE(SorbexTesting::WriteEventSchema(empty, {{1, "dbo"}}, schema, &err)) << err;
    // The column cache and the event log take pointers to this dictionary, and the event log one
    // to the cache as well. Declared in this order, they are destroyed in reverse, users first.
    CDBObject dictionary(schema.u16string());
    ASSERT_EQ(dictionary.Load("Sec"), 1) << SbxGetLastErrorMsg();
    CColDescHash columns(schema.u16string(), "Sec", &dictionary);
    ASSERT_TRUE(columns.IsLoaded()) << SbxGetLastErrorMsg();
    MsDdlEventLog events(&dictionary, &columns);
    CVlog log;
    // The quote in the name shows that the generated statements double it.
    const std::map<std::string, std::string> role = {{"uid", "16400"}, {"status", "32"}, {"name", "app'r"}};
    const std::vector<uint8_t> added = Record("sysusers", role, LOP_INSERT_ROWS);
    const std::vector<uint8_t> dropped = Record("sysusers", role, LOP_DELETE_ROWS);
    // The redo text equals the statement itself, and the undo text is the opposite procedure, so
    // the two cases mirror each other.
    const struct {
        const std::vector<uint8_t>& raw;
        const char16_t *sql, *redo, *undo;
    } cases[] = {
        {added, u"SP_ADDAPPROLE 'app''r'", u"SP_ADDAPPROLE 'app''r'", u"SP_DROPAPPROLE 'app''r'"},
        {dropped, u"SP_DROPAPPROLE 'app''r'", u"SP_DROPAPPROLE 'app''r'", u"SP_ADDAPPROLE 'app''r'"},
    };
    for (const auto& c : cases) {
        MsDdlEvent* e = events.AnalyzeRecord(log, c.raw.data(), LSN{1, 2, 3});
        ASSERT_NE(e, nullptr) << SbxGetLastErrorMsg();
        // Analyze comes before the texts are fetched, and they are compared before the next record
        // is analysed. The test does not delete the event.
        ASSERT_EQ(e->Analyze(), 1);
        const char16_t *sql = nullptr, *redo = nullptr, *undo = nullptr;
        ASSERT_GT(e->GetSql(&sql), 0);
        ASSERT_GT(e->GetRedoSql(&redo), 0);
        ASSERT_GT(e->GetUndoSql(&undo), 0);
        EXPECT_EQ(std::u16string(sql), c.sql);
        EXPECT_EQ(std::u16string(redo), c.redo);
        EXPECT_EQ(std::u16string(undo), c.undo);
    }
    // Filter byte 0 (add application role) off: the insert is no event.
    char flags[kDbEventFlagCount];
    // All the other events stay on, so the missing insert can only come from the one flag cleared
    // next.
    std::memset(flags, 1, sizeof flags);
    flags[kFlagAddAppRole] = 0;
    EXPECT_EQ(events.SetEventFilter(flags), kDbEventFlagCount);
    EXPECT_EQ(events.AnalyzeRecord(log, added.data(), LSN{1, 2, 3}), nullptr);
    // Adding and dropping are filtered separately: the delete of the same role is still an event.
    EXPECT_NE(events.AnalyzeRecord(log, dropped.data(), LSN{1, 2, 4}), nullptr);
    fs::remove_all(dir);
}

}  // namespace
