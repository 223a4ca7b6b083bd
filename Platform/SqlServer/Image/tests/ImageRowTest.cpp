// Typed rows: every column type written by the builder reads back, through
// the tests' own row reader, as the script's value, on the data page and
// in the log record; row operations leave the pages, slot arrays and LSN
// chains the log says they do.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

class SqlServerImageBuilderRowTest : public ImageFixture {
protected:
    struct Built {
        ImageManifest manifest;
        std::vector<uint8_t> data;
        LogWalk log;
    };

    bool BuildAll(const std::string& script, Built& b) {
        if (!Build(script, b.manifest)) return false;
        b.data = ReadAll(b.manifest.dataPath);
        b.log = WalkLogFile(ReadAll(b.manifest.logPath));
        EXPECT_EQ(b.log.error, "");
        return true;
    }

    static std::vector<uint8_t> Page(const Built& b, uint32_t number) {
        std::vector<uint8_t> page(b.data.begin() + static_cast<ptrdiff_t>(number) * 8192,
                                  b.data.begin() + static_cast<ptrdiff_t>(number + 1) * 8192);
        RestoreTornBits(page.data());
        return page;
    }

    static const WalkedRecord* RecordAt(const Built& b, const Lsn& lsn) {
        for (const WalkedRecord& r : b.log.records)
            if (r.lsn == lsn) return &r;
        return nullptr;
    }

    static std::vector<ColumnDesc> Columns(const ManifestTable& t) {
        std::vector<ColumnDesc> out;
        for (const ManifestColumn& c : t.columns) {
            ColumnDesc d;
            d.xtype = c.xtype;
            d.length = c.length;
            d.xoffset = c.xoffset;
            d.precision = c.precision;
            d.scale = c.scale;
            d.bitpos = c.bitpos;
            d.ordinal = c.colid - 1u;
            out.push_back(d);
        }
        return out;
    }

    // The elements of a row operation's record, located by the record's
    // element count and lengths.
    static std::vector<std::vector<uint8_t>> Elements(const WalkedRecord& r) {
        const uint8_t* p = r.bytes.data();
        const uint16_t n = Le16(p + 52);
        std::vector<std::vector<uint8_t>> out;
        size_t at = n < 2 ? 56 : (54 + 2u * n + 3) / 4 * 4;
        for (uint16_t i = 0; i < n; ++i) {
            const uint16_t len = Le16(p + 54 + 2 * i);
            if (n >= 2) at = (at + 3) / 4 * 4;
            EXPECT_LE(at + len, r.bytes.size());
            out.emplace_back(p + at, p + at + len);
            at += len;
        }
        return out;
    }
};

// Every type's limits, NULLs and empty values, read from the data page
// and from the INSERT_ROWS record.
TEST_F(SqlServerImageBuilderRowTest, EveryTypeReadsBackAsWritten) {
    struct Case {
        const char* type;
        std::vector<std::string> values;   // one per row; NULL for a null
        std::vector<std::string> texts;    // the reader's text of each
    };
    const std::vector<Case> cases = {
        {"tinyint", {"0", "255", "NULL"}, {"0", "255", "NULL"}},
        {"smallint", {"-32768", "32767", "NULL"}, {"-32768", "32767", "NULL"}},
        {"int", {"-2147483648", "2147483647", "NULL"}, {"-2147483648", "2147483647", "NULL"}},
        {"bigint", {"-9223372036854775808", "9223372036854775807", "NULL"},
         {"-9223372036854775808", "9223372036854775807", "NULL"}},
        {"bit", {"0", "1", "NULL"}, {"0", "1", "NULL"}},
        {"bit", {"1", "0", "1"}, {"1", "0", "1"}},
        {"decimal(38,0)", {"99999999999999999999999999999999999999", "-99999999999999999999999999999999999999", "NULL"},
         {"99999999999999999999999999999999999999", "-99999999999999999999999999999999999999", "NULL"}},
        {"numeric(10,4)", {"123456.7891", "-0.5", "12.3400"}, {"123456.7891", "-0.5", "12.34"}},
        {"decimal(5,2)", {"0.00", "-123.00", "999.99"}, {"0", "-123", "999.99"}},
        {"money", {"-922337203685477.5808", "922337203685477.5807", "-0.5"},
         {"-922337203685477.5808", "922337203685477.5807", "-0.5000"}},
        {"smallmoney", {"-214748.3648", "214748.3647", "-1.5"}, {"-214748.3648", "214748.3647", "-1.5000"}},
        {"real", {"3.5", "0.1", "NULL"}, {"3.5", "0.10000000149011612", "NULL"}},
        {"float", {"1e308", "-2.2250738585072014e-308", "0"}, {"1e+308", "-2.2250738585072014e-308", "0"}},
        {"datetime", {"1753-01-01", "9999-12-31 23:59:59.997", "2000-02-29 12:34:56.123"},
         {"1753-01-01 00:00:00.000", "9999-12-31 23:59:59.997", "2000-02-29 12:34:56.123"}},
        {"smalldatetime", {"1900-01-01", "2079-06-06 23:59", "NULL"}, {"1900-01-01 00:00", "2079-06-06 23:59", "NULL"}},
        {"char(5)", {"ab", "", "abcde"}, {"ab   ", "     ", "abcde"}},
        {"varchar(10)", {"", "abcdefghij", "NULL"}, {"", "abcdefghij", "NULL"}},
        {"nchar(3)", {"\xc3\xa9", "abc", "NULL"}, {"\xc3\xa9  ", "abc", "NULL"}},
        {"nvarchar(10)", {"Gr\xc3\xbc\xc3\x9f" "e", "", "NULL"}, {"Gr\xc3\xbc\xc3\x9f" "e", "", "NULL"}},
        {"binary(4)", {"0x01", "0xffffffff", "NULL"}, {"0x01000000", "0xffffffff", "NULL"}},
        {"varbinary(8)", {"0x", "0x0102030405060708", "NULL"}, {"0x", "0x0102030405060708", "NULL"}},
        {"uniqueidentifier", {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "00000000-0000-0000-0000-000000000000", "NULL"},
         {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "00000000-0000-0000-0000-000000000000", "NULL"}},
        {"text", {"in-row text", "", "NULL"}, {"in-row text", "", "NULL"}},
        {"ntext", {"wide", "NULL", "NULL"}, {"wide", "NULL", "NULL"}},
        {"image", {"0xdeadbeef", "NULL", "0x00"}, {"0xdeadbeef", "NULL", "0x00"}},
        {"sql_variant", {"int:5", "nvarchar(10):abc", "decimal(10,2):1.50"}, {"5", "abc", "1.5"}},
        {"sql_variant", {"money:-1.5", "varbinary(4):0x0a0b", "datetime:2000-01-01"},
         {"-1.5000", "0x0a0b", "2000-01-01 00:00:00.000"}},
    };
    std::string script = "database T\nvlf size=256KB\ntable every\ncolumn every id int\n";
    for (size_t c = 0; c < cases.size(); ++c)
        script += "column every c" + std::to_string(c) + " " + cases[c].type + " null\n";
    script += "column every stamp timestamp\nbegin X\n";
    for (size_t r = 0; r < 3; ++r) {
        script += "row insert X every as=r" + std::to_string(r) + " id=" + std::to_string(r);
        for (size_t c = 0; c < cases.size(); ++c) script += " c" + std::to_string(c) + "=\"" + cases[c].values[r] + "\"";
        script += "\n";
    }
    script += "commit X\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    ASSERT_EQ(b.manifest.tables.size(), 1u);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    ASSERT_EQ(cols.size(), cases.size() + 2);
    ASSERT_EQ(b.manifest.rowOps.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        const ManifestRowOp& op = b.manifest.rowOps[r];
        const std::vector<uint8_t> page = Page(b, op.after.page);
        const PageView pv = ViewPage(page.data());
        ASSERT_LT(op.after.slot, pv.slots.size());
        const uint8_t* onPage = page.data() + pv.slots[op.after.slot];
        const RowView rv = ViewRow(onPage, 8192 - pv.slots[op.after.slot]);
        ASSERT_EQ(rv.error, "");
        EXPECT_EQ(rv.status & 0x10, 0x10);
        EXPECT_EQ(rv.columns, cols.size());
        ASSERT_EQ(op.lsns.size(), 1u);
        const WalkedRecord* rec = RecordAt(b, op.lsns[0]);
        ASSERT_NE(rec, nullptr);
        const auto el = Elements(*rec);
        ASSERT_EQ(el.size(), 1u);
        ASSERT_EQ(el[0].size(), rv.length);
        EXPECT_EQ(0, std::memcmp(el[0].data(), onPage, rv.length)) << "the log's row is the page's row";
        const RowView lv = ViewRow(el[0].data(), el[0].size());
        ASSERT_EQ(lv.error, "");
        EXPECT_EQ(ColumnText(onPage, rv, cols[0]), std::to_string(r));
        for (size_t c = 0; c < cases.size(); ++c) {
            SCOPED_TRACE(std::string(cases[c].type) + " row " + std::to_string(r));
            EXPECT_EQ(ColumnText(onPage, rv, cols[c + 1]), cases[c].texts[r]);
            EXPECT_EQ(ColumnText(el[0].data(), lv, cols[c + 1]), cases[c].texts[r]);
            ASSERT_EQ(op.values.size(), cols.size());
            EXPECT_EQ(op.values[c + 1].after, cases[c].texts[r]);
        }
        // The timestamp takes the database's next value, big-endian.
        EXPECT_EQ(ColumnText(onPage, rv, cols.back()), op.values.back().after);
        EXPECT_EQ(op.values.back().after.size(), 18u);
    }
    EXPECT_NE(b.manifest.rowOps[0].values.back().after, b.manifest.rowOps[1].values.back().after);
}

// Out-of-range and malformed values are refused with their line.
TEST_F(SqlServerImageBuilderRowTest, BadValuesAndDefinitionsAreRefused) {
    const std::string head = "database T\nvlf size=64KB\ntable t\ncolumn t a int\ncolumn t b varchar(3) null\n"
                             "column t m money null\ncolumn t d datetime null\ncolumn t s smalldatetime null\n"
                             "column t n decimal(5,2) null\nbegin X\n";
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"row insert X t a=2147483648", "line 11: bad int value 2147483648"},
        {"row insert X t a=1 b=abcd", "line 11: bad varchar(3) value abcd"},
        {"row insert X t a=1 m=922337203685477.5808", "line 11: bad money value"},
        {"row insert X t a=1 d=1752-12-31", "line 11: bad datetime value"},
        {"row insert X t a=1 s=2079-06-07", "line 11: bad smalldatetime value"},
        {"row insert X t a=1 n=1000", "line 11: bad decimal(5,2) value 1000"},
        {"row insert X t a=1 n=1.234", "line 11: bad decimal(5,2) value 1.234"},
        {"row insert X t b=x", "line 11: column a needs a value"},
        {"row insert X t a=NULL", "line 11: column a does not allow NULL"},
        {"row insert X t a=1 zz=1", "line 11: table t has no column zz"},
        {"row update X t r9 a=1", "line 11: table t has no row r9"},
        {"column t c varchar(9000)", "line 11: length out of range"},
        {"column t c decimal(39,0)", "line 11: precision must be 1 to 38"},
        {"column t c frob", "line 11: unknown type frob"},
        {"column t as int", "line 11: the column name as is kept for row options"},
        {"column t a int", "line 11: column a is defined twice"},
        {"row insert X nosuch a=1", "line 11: no table nosuch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ImageManifest m;
        EXPECT_FALSE(Build(head + c.line + "\n", m));
        EXPECT_NE(m_err.find(c.error), std::string::npos) << m_err;
    }
}

}  // namespace
