// Column descriptors: collation names, key comparison in the server's
// order, the row layout, clustered keys, and descriptors and dictionaries
// from schema files, damaged ones included.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "SchemaFileWriter.h"
#include "log/SorbexFrame.h"
#include "rows/column.h"
#include "rows/dbobject.h"

namespace {

namespace fs = std::filesystem;
using SorbexTesting::SchemaFileWriter;

TEST(ColumnTest, CollationNames) {
    struct Case {
        const char16_t* name;
        int result;
        uint32_t locale, caseSensitive, accentSensitive, binary;
    };
    const Case cases[] = {
        {u"SQL_Latin1_General_Pref_CP1_CI_AS", 1, 0x409, 0, 1, 0},
        {u"SQL_Latin1_General_CP1_CI_AS", 1, 0x409, 0, 1, 0},
        {u"SQL_Latin1_General_CP1_CS_AI", 1, 0x409, 1, 0, 0},
        {u"Japanese_BIN", 1, 0x411, 0, 0, 1},
        {u"Latin1_General_CS_AS_KS_WS", 1, 0x409, 1, 1, 0},
        {u"latin1_general_ci_ai", 1, 0x409, 0, 0, 0},
        {u"Korean_Wansung_Unicode_CI_AS", 1, 0x412, 0, 1, 0},
        {u"Klingon_CI_AS", 0, 0, 0, 1, 0},
        {u"", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        uint32_t locale = 7, cs = 7, as = 7, bin = 7;
        EXPECT_EQ(ParseCollationName(c.name, &locale, &cs, &as, &bin), c.result);
        EXPECT_EQ(locale, c.locale);
        if (c.result) {
            EXPECT_EQ(cs, c.caseSensitive);
            EXPECT_EQ(as, c.accentSensitive);
            EXPECT_EQ(bin, c.binary);
        }
    }
    EXPECT_TRUE(IsPlainCollationName(u"SQL_Latin1_General_CP1_CI_AS"));
    EXPECT_FALSE(IsPlainCollationName(u"Latin1'; drop table x--"));
    EXPECT_FALSE(IsPlainCollationName(u"Latin1 General"));
    EXPECT_FALSE(IsPlainCollationName(u""));
}

CColumn KeyColumn(uint8_t xtype, uint32_t binary = 1, uint32_t caseSensitive = 0) {
    CColumn c;
    c.name = u"k";
    c.xtype = xtype;
    c.binary = binary;
    c.locale = binary ? 0 : 0x409;
    c.caseSensitive = caseSensitive;
    c.accentSensitive = 1;
    return c;
}

std::vector<uint8_t> Decimal(bool negative, uint32_t magnitude) {
    std::vector<uint8_t> v(5);
    v[0] = negative ? 0 : 1;
    ByteIo::PutU32(&v[1], magnitude);
    return v;
}

// Keys compare in the server's order: negative decimals below positive ones
// and by reversed magnitude among themselves, zero equal whatever its sign;
// binary values byte by byte with the shorter padded by zeros; binary
// collations without trailing blanks.
TEST(ColumnTest, KeysCompareInTheServersOrder) {
    struct Case {
        const char* name;
        CColumn column;
        std::vector<uint8_t> sought, row;
        int expected;
    };
    const std::vector<uint8_t> ab = {'a', 'b'}, abBlank = {'a', 'b', ' '}, AB = {'A', 'B'};
    const Case cases[] = {
        {"-5 below 3", KeyColumn(106), Decimal(true, 5), Decimal(false, 3), -1},
        {"3 above -5", KeyColumn(106), Decimal(false, 3), Decimal(true, 5), 1},
        {"-5 above -7", KeyColumn(108), Decimal(true, 5), Decimal(true, 7), 1},
        {"-7 below -5", KeyColumn(108), Decimal(true, 7), Decimal(true, 5), -1},
        {"-0 equals 0", KeyColumn(106), Decimal(true, 0), Decimal(false, 0), 0},
        {"5 above 3", KeyColumn(106), Decimal(false, 5), Decimal(false, 3), 1},
        {"0x0100 below 0x02", KeyColumn(165), {0x01, 0x00}, {0x02}, -1},
        {"0x02 above 0x0100", KeyColumn(173), {0x02}, {0x01, 0x00}, 1},
        {"0x01 equals 0x0100", KeyColumn(165), {0x01}, {0x01, 0x00}, 0},
        {"0x01 below 0x0101", KeyColumn(165), {0x01}, {0x01, 0x01}, -1},
        {"BIN ignores trailing blanks", KeyColumn(167), ab, abBlank, 0},
        {"BIN: 'b' above 'ab'", KeyColumn(175), {'b'}, ab, 1},
        {"BIN wide: U+0100 above U+0002", KeyColumn(231), {0x00, 0x01}, {0x02, 0x00}, 1},
        {"CI: ab equals AB", KeyColumn(167, 0, 0), ab, AB, 0},
        {"tinyint 1 below 2", KeyColumn(48), {1}, {2}, -1},
        {"smallint -1 below 0", KeyColumn(52), {0xFF, 0xFF}, {0, 0}, -1},
        {"int -1 below 1", KeyColumn(56), {0xFF, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, -1},
        {"bigint by high word", KeyColumn(127), {0, 0, 0, 0, 1, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 1},
        {"datetime by days", KeyColumn(61), {0, 0, 0, 0, 2, 0, 0, 0}, {0xFF, 0, 0, 0, 1, 0, 0, 0}, 1},
        {"variant int", KeyColumn(98), {56, 1, 5, 0, 0, 0}, {56, 1, 9, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompareKeyValue(c.sought.data(), static_cast<uint32_t>(c.sought.size()), c.row.data(),
                                  static_cast<uint32_t>(c.row.size()), c.column),
                  c.expected);
    }
}

CColumn Def(const char16_t* name, uint16_t colid, uint8_t xtype, uint16_t length, int16_t xoffset,
            uint8_t bitpos = 0) {
    CColumn c;
    c.name = name;
    c.colid = colid;
    c.xtype = xtype;
    c.length = length;
    c.xoffset = xoffset;
    c.bitpos = bitpos;
    return c;
}

TEST(ColumnTest, LayoutOfDefinitionsInColidOrder) {
    CColumnDesc desc(nullptr, 8);
    // Added out of order: the descriptor keeps colid order.
    ASSERT_EQ(desc.AddColumnInfo(Def(u"name", 3, 167, 20, -1)), 1);
    ASSERT_EQ(desc.AddColumnInfo(Def(u"id", 1, 56, 4, 4)), 1);
    ASSERT_EQ(desc.AddColumnInfo(Def(u"f1", 2, 104, 1, 8, 0)), 1);
    ASSERT_EQ(desc.AddColumnInfo(Def(u"f2", 4, 104, 1, 8, 1)), 1);
    ASSERT_EQ(desc.AddColumnInfo(Def(u"note", 5, 231, 40, -2)), 1);
    ASSERT_EQ(desc.BuildLayout(0), 1);
    ASSERT_EQ(desc.GetColCnt(), 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(desc.GetColumn(i).colid, i + 1);
    EXPECT_EQ(desc.GetVarColCnt(), 2u);
    EXPECT_EQ(desc.GetFixedDataLength(), 5u) << "int at 4, then one bit byte";
    EXPECT_EQ(desc.GetBitBytes().size(), 1u) << "bits sharing one byte";
    EXPECT_EQ(desc.GetBitColumns().size(), 2u);
    uint32_t index = 9;
    EXPECT_EQ(desc.FindColumn(u"NOTE", &index), 1);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(desc.FindColumn(u"missing", &index), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Column name not found in the ColDesc array.\r\n");

    // A non-unique clustered key on name, id: the key descriptor in key
    // order, and the uniqueifier takes the first variable slot of the row.
    uint8_t keys[8] = {};
    ByteIo::PutU16(keys, 3);
    ByteIo::PutU16(keys + 4, 1);
    ASSERT_EQ(desc.SetClusteredKey(2, 0, keys), 1);
    EXPECT_EQ(desc.GetKeyColCnt(), 2u);
    EXPECT_EQ(desc.IsUniqueKey(), 0);
    const CColumnDesc* key = desc.GetKeyDesc();
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->GetColCnt(), 2u);
    EXPECT_EQ(std::u16string(key->GetColumn(0).name), u"name");
    EXPECT_EQ(key->GetColumn(0).xoffset, -1);
    EXPECT_EQ(key->GetColumn(1).xoffset, 1) << "an index row begins with its status byte";
    EXPECT_EQ(desc.GetColumn(2).xoffset, -2);
    EXPECT_EQ(desc.GetColumn(4).xoffset, -3);
    EXPECT_EQ(desc.SetClusteredKey(2, 0, keys), 1) << "a second key changes nothing";
    EXPECT_EQ(desc.GetColumn(2).xoffset, -2);

    uint8_t missing[4] = {9, 0, 0, 0};
    CColumnDesc other(nullptr, 8);
    ASSERT_EQ(other.AddColumnInfo(Def(u"id", 1, 56, 4, 4)), 1);
    EXPECT_EQ(other.SetClusteredKey(1, 2, missing), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "clustered key column is not found.");
}

class SchemaFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("sbx-schema-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

// Three tables: a heap, a table whose clustered key (b, a) is not in colid
// order, and the block's last table.
void WriteTables(SchemaFileWriter& w) {
    CColumn a = Def(nullptr, 1, 56, 4, 4);
    CColumn b = Def(nullptr, 2, 167, 10, -1);
    w.Column(a, 100, 0, u"a");
    w.Column(b, 100, 0, u"b");
    CColumn ka = a, kb = b;
    ka.keyno = 2;
    kb.keyno = 1;
    kb.keyIndex = 1;
    w.Column(ka, 200, 1, u"a");
    w.Column(kb, 200, 1, u"b");
    w.Column(Def(nullptr, 1, 48, 1, 4), 300, 0, u"t");
}

TEST_F(SchemaFileTest, DescriptorsOfEveryTable) {
    SchemaFileWriter w;
    w.Database(u"Ledger");
    w.Object(100, 'U', u"dbo.heap");
    w.Object(200, 'U', u"dbo.keyed");
    w.Object(3, 'S', u"dbo.sysobjects");
    w.Index(200, 1, u"pk_keyed");
    w.User(1, u"dbo");
    WriteTables(w);
    const fs::path path = m_dir / "ledger.cvs";
    w.Write(path);

    CDBObject dictionary(path.u16string());
    ASSERT_EQ(dictionary.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    CColDescHash hash(path.u16string(), "Ledger", &dictionary);
    ASSERT_TRUE(hash.IsLoaded()) << SbxGetLastErrorMsg();
    EXPECT_EQ(hash.GetCount(), 3u);
    CColumnDesc* desc = nullptr;
    ASSERT_EQ(hash.GetColumnDesc(100, &desc), 1);
    EXPECT_EQ(desc->GetKeyColCnt(), 0u);
    EXPECT_EQ(desc->GetKeyDesc(), nullptr) << "a heap";
    ASSERT_EQ(hash.GetColumnDesc(200, &desc), 1);
    EXPECT_EQ(desc->IsUniqueKey(), 1);
    EXPECT_EQ(std::u16string(desc->GetColumn(0).name), u"a") << "table order is colid order";
    ASSERT_NE(desc->GetKeyDesc(), nullptr);
    EXPECT_EQ(std::u16string(desc->GetKeyDesc()->GetColumn(0).name), u"b") << "key order is keyno order";
    ASSERT_EQ(hash.GetColumnDesc(300, &desc), 1) << "the block's last table";
    EXPECT_EQ(desc->GetColCnt(), 1u);
    EXPECT_EQ(hash.GetColumnDesc(999, &desc), 0) << "file mode never asks a server";

    int found = 0;
    char type = 0;
    EXPECT_EQ(std::u16string(dictionary.GetObjectName(100, &type, &found)), u"dbo.heap");
    EXPECT_EQ(found, 1);
    EXPECT_EQ(std::u16string(dictionary.GetObjectName(12345, &type, &found)), u"12345");
    EXPECT_EQ(found, 0);
    uint32_t id = 0;
    EXPECT_EQ(dictionary.FindObjectIdByName(u"sysobjects", &id), 1);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(dictionary.GetObjectIdByName("Ledger", u"DBO.KEYED", &id, &type), 1);
    EXPECT_EQ(id, 200u);
    dictionary.SetObjectAlias(555, 200);
    std::u16string full;
    dictionary.GetFullTableName(555, &type, &full, &found);
    EXPECT_EQ(full, u"[dbo].[keyed]");
    // Each part bracketed with "]" doubled; the owner ends at the first ".".
    const struct {
        const char16_t* name;
        const char16_t* full;
    } names[] = {{u"dbo.x](nolock);drop table t--", u"[dbo].[x]](nolock);drop table t--]"},
                 {u"dbo.it's a.b c]", u"[dbo].[it's a.b c]]]"},
                 {u"o]wner.t", u"[o]]wner].[t]"}};
    uint32_t next = 700;
    for (const auto& n : names) {
        ASSERT_EQ(dictionary.AddObject(n.name, next), 1);
        dictionary.GetFullTableName(next++, &type, &full, &found);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(full, n.full);
    }
    EXPECT_EQ(std::u16string(dictionary.GetIndexName(200, 1)), u"pk_keyed");
    EXPECT_EQ(std::u16string(dictionary.GetIndexName(200, 2)), u"2");
    EXPECT_EQ(std::u16string(dictionary.GetUidName(1)), u"dbo");
    EXPECT_EQ(std::u16string(dictionary.GetUidName(65535)), u"-1");

    CDBList list;
    ASSERT_EQ(list.LoadFromFile(path.u16string()), 1);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(std::u16string(list.GetNextDBName()), u"Ledger");
    EXPECT_EQ(list.GetNextDBName(), nullptr);
}

// Damaged schema files are refused with an error text, never read past.
TEST_F(SchemaFileTest, DamagedFilesAreRefused) {
    CColumn a = Def(nullptr, 1, 56, 4, 4);
    struct Case {
        const char* name;
        std::function<void(SchemaFileWriter&)> build;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* text;
    };
    auto base = [&](SchemaFileWriter& w) {
        w.Object(100, 'U', u"dbo.t");
        w.Index(100, 0, u"t");
    };
    const Case cases[] = {
        {"odd column name length",
         [&](SchemaFileWriter& w) { w.Add("TwCO", SchemaFileWriter::ColumnRecord(a, 100, 0, u"ab", 3)); }, nullptr,
         "The schema file holds a damaged column record"},
        {"column name past the block",
         [&](SchemaFileWriter& w) { w.Add("TwCO", SchemaFileWriter::ColumnRecord(a, 100, 0, u"ab", 4000)); },
         nullptr, "Invalid MTF file format"},
        {"huge column name",
         [&](SchemaFileWriter& w) {
             w.Add("TwCO", SchemaFileWriter::ColumnRecord(a, 100, 0, std::u16string(300, u'x')));
         },
         nullptr, "Invalid MTF file format"},
        {"a table in two runs",
         [&](SchemaFileWriter& w) {
             w.Column(a, 100, 0, u"a");
             w.Column(Def(nullptr, 1, 56, 4, 4), 101, 0, u"b");
             CColumn a2 = Def(nullptr, 2, 56, 4, 8);
             w.Column(a2, 100, 0, u"c");
         },
         nullptr, "The schema file holds the columns of a table in two runs"},
        {"a column twice",
         [&](SchemaFileWriter& w) {
             w.Column(a, 100, 0, u"a");
             w.Column(a, 100, 0, u"a");
         },
         nullptr, "The schema file holds a column twice"},
        {"unknown block tag", [&](SchemaFileWriter& w) { w.Column(a, 100, 0, u"a"); },
         [](std::vector<uint8_t>& b) { std::memcpy(&b[1112], "TwXX", 4); }, "Unknown CvMTF block type"},
        {"no media header", [&](SchemaFileWriter& w) { w.Column(a, 100, 0, u"a"); },
         [](std::vector<uint8_t>& b) { std::memcpy(&b[0], "JUNK", 4); }, "Media header is not found in the file"},
        {"truncated", [&](SchemaFileWriter& w) { w.Column(a, 100, 0, u"a"); },
         [](std::vector<uint8_t>& b) { b.resize(1140); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaFileWriter w;
        base(w);
        c.build(w);
        std::vector<uint8_t> bytes = w.Bytes();
        if (c.damage) c.damage(bytes);
        const fs::path path = m_dir / "damaged.cvs";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        SbxSetLastErrorMsg("");
        CColDescHash hash(path.u16string(), "Ledger", nullptr);
        EXPECT_FALSE(hash.IsLoaded());
        if (c.text[0] != 0) {
            EXPECT_EQ(SbxGetLastErrorMsg().rfind(c.text, 0), 0u) << SbxGetLastErrorMsg();
        } else {
            EXPECT_NE(SbxGetLastErrorMsg(), "");
        }
    }
    // A dictionary record with an odd name length.
    SchemaFileWriter w;
    w.Add("TwST", SchemaFileWriter::Record(std::vector<uint8_t>(7), 5, u"dbo.t", 5));
    w.Index(100, 0, u"t");
    const fs::path path = m_dir / "dict.cvs";
    w.Write(path);
    CDBObject dictionary(path.u16string());
    EXPECT_EQ(dictionary.Load("Ledger"), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "The schema file holds a damaged dictionary record");
}

}  // namespace
