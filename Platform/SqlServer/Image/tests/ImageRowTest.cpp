// Typed rows: every column type written by the builder reads back, through
// the tests' own row reader, as the script's value, on the data page and
// in the log record; row operations leave the pages, slot arrays and LSN
// chains the log says they do.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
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

    // A walk down an index tree from `root`, each page once (a page met
    // twice, or a tree of more than 8 levels, fails the test): `visit`
    // gets each page, its view and its depth under the root, and lists
    // the pages its rows lead to (none on the lowest level it walks); the
    // walk goes down to them in that order. The pages walked, in order.
    using TreeVisit = std::function<void(uint32_t number, const std::vector<uint8_t>& page, const PageView& pv,
                                         unsigned depth, std::vector<uint32_t>& children)>;
    static std::vector<uint32_t> WalkTree(const Built& b, uint32_t root, const TreeVisit& visit) {
        std::vector<uint32_t> seen;
        std::function<void(uint32_t, unsigned)> down = [&](uint32_t number, unsigned depth) {
            ASSERT_LT(depth, 8u);
            ASSERT_EQ(std::count(seen.begin(), seen.end(), number), 0) << "page " << number << " twice";
            seen.push_back(number);
            const std::vector<uint8_t> page = Page(b, number);
            std::vector<uint32_t> children;
            visit(number, page, ViewPage(page.data()), depth, children);
            for (uint32_t child : children) down(child, depth + 1);
        };
        down(root, 0);
        return seen;
    }

    // The child page an index row leads to.
    static uint32_t ChildOf(const uint8_t* row, const PageView& pv) { return Le32(row + pv.fixedLength - 6); }

    // The manifest's pages of the table's index, null when it has none.
    static const ManifestIndexPages* IndexPagesOf(const ImageManifest& m, uint32_t objectId, int indexId) {
        const ManifestIndexPages* index = nullptr;
        for (const ManifestIndexPages& x : m.indexPages)
            if (x.objectId == objectId && x.indexId == indexId) index = &x;
        return index;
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
        {"varchar(4)", {"\\TNULL", "\\Tnull", "NULL"}, {"NULL", "null", "NULL"}},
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
    std::string script = "database T\nvlf size=256KB\ntable every textinrow=7000\ncolumn every id int\n";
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

// Character values lie on the page and in the log in the code page of
// their column's collation, as SQL Server stores them, and read back as
// the script wrote them; a character the code page lacks becomes '?'. A
// sql_variant's text is in the code page of the collation it names, which
// its header carries.
TEST_F(SqlServerImageBuilderRowTest, CharacterValuesLieInTheirCollationsCodePage) {
    struct Case {
        const char* type;
        const char* collation;
        std::string value;   // UTF-8
        std::string bytes;   // on the page
        std::string text;    // read back
    };
    const std::vector<Case> cases = {
        {"varchar(10)", "SQL_Latin1_General_CP1_CI_AS", "Caf\xc3\xa9 \xe2\x82\xac", "Caf\xe9 \x80", "Caf\xc3\xa9 \xe2\x82\xac"},
        {"varchar(10)", "Latin1_General_BIN", "\xc3\x9f\xc3\xa9", "\xdf\xe9", "\xc3\x9f\xc3\xa9"},
        {"varchar(10)", "Cyrillic_General_CI_AS", "\xd0\x96\xd0\xb8\xd0\xb7\xd0\xbd\xd1\x8c", "\xc6\xe8\xe7\xed\xfc",
         "\xd0\x96\xd0\xb8\xd0\xb7\xd0\xbd\xd1\x8c"},
        {"char(4)", "Czech_CI_AS", "\xc5\x99\xc5\xa1", "\xf8\x9a  ", "\xc5\x99\xc5\xa1  "},
        {"varchar(10)", "Japanese_CI_AS", "\xe6\x97\xa5\xe6\x9c\xac\xef\xbd\xb1", "\x93\xfa\x96\x7b\xb1",
         "\xe6\x97\xa5\xe6\x9c\xac\xef\xbd\xb1"},
        {"varchar(10)", "Greek_CI_AS", "\xce\xa9\xce\xb1", "\xd9\xe1", "\xce\xa9\xce\xb1"},
        {"varchar(10)", "SQL_Latin1_General_CP1251_CI_AS", "\xd0\xaf", "\xdf", "\xd0\xaf"},
        {"varchar(10)", "Cyrillic_General_CI_AS", "a\xc3\xa9", "a?", "a?"},
        {"text", "Cyrillic_General_CI_AS", "\xd0\x96", "\xc6", "\xd0\x96"},
    };
    std::string script = "database T\nvlf size=256KB\ntable cp textinrow=7000\ncolumn cp id int\n";
    for (size_t c = 0; c < cases.size(); ++c)
        script += "column cp c" + std::to_string(c) + " " + cases[c].type + " null collation=" + cases[c].collation + "\n";
    script += "column cp v sql_variant null\n";
    script += "begin X\nrow insert X cp id=1 v=\"varchar(8) collate Cyrillic_General_CI_AS:\xd0\x96\xd0\xb8\"";
    for (size_t c = 0; c < cases.size(); ++c) script += " c" + std::to_string(c) + "=\"" + cases[c].value + "\"";
    script += "\ncommit X\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    ASSERT_EQ(b.manifest.rowOps.size(), 1u);
    const ManifestRowOp& op = b.manifest.rowOps[0];
    const std::vector<uint8_t> page = Page(b, op.after.page);
    const PageView pv = ViewPage(page.data());
    ASSERT_LT(op.after.slot, pv.slots.size());
    const uint8_t* onPage = page.data() + pv.slots[op.after.slot];
    const RowView rv = ViewRow(onPage, 8192 - pv.slots[op.after.slot]);
    ASSERT_EQ(rv.error, "");
    ASSERT_EQ(op.values.size(), cols.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(std::string(cases[c].type) + " " + cases[c].collation);
        EXPECT_EQ(ColumnText(onPage, rv, cols[c + 1]), cases[c].bytes);
        EXPECT_EQ(op.values[c + 1].after, cases[c].text);
    }
    // The variant: varchar, version, maximum length 8, the collation's
    // four bytes (Russian's locale, ignore case, kana and width), the text.
    bool outOfRow = false;
    const std::vector<uint8_t> v = VarColumn(onPage, rv, static_cast<size_t>(-cols.back().xoffset), outOfRow);
    (void)outOfRow;
    const std::vector<uint8_t> expected = {167, 1, 8, 0, 0x19, 0x04, 0xD0, 0x00, 0xC6, 0xE8};
    EXPECT_EQ(v, expected);
    EXPECT_EQ(op.values.back().after, "\xd0\x96\xd0\xb8");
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


// The change a modify record describes, applied to the row before it:
// MODIFY_ROW replaces the bytes at the row offset (48) by element 1;
// MODIFY_COLUMNS replaces each region of element 0 (its offset in the row
// before) by the after element of its pair.
std::vector<uint8_t> ApplyModify(const std::vector<uint8_t>& before, const WalkedRecord& r,
                                 const std::vector<std::vector<uint8_t>>& el) {
    const uint8_t op = r.bytes[14];
    std::vector<uint8_t> out;
    if (op == 4) {
        const size_t at = Le16(r.bytes.data() + 48);
        EXPECT_EQ(Le16(r.bytes.data() + 50), el[0].size());
        EXPECT_LE(at + el[0].size(), before.size());
        EXPECT_TRUE(std::equal(el[0].begin(), el[0].end(), before.begin() + static_cast<ptrdiff_t>(at)));
        out.assign(before.begin(), before.begin() + static_cast<ptrdiff_t>(at));
        out.insert(out.end(), el[1].begin(), el[1].end());
        out.insert(out.end(), before.begin() + static_cast<ptrdiff_t>(at + el[0].size()), before.end());
        return out;
    }
    EXPECT_EQ(op, 6);
    EXPECT_GE(el.size(), 3u);
    EXPECT_EQ(el.size() % 2, 1u);
    const size_t regions = (el.size() - 3) / 2;
    EXPECT_EQ(el[0].size(), 4 * regions);
    EXPECT_EQ(el[1].size(), 2 * regions);
    size_t from = 0;
    for (size_t k = 0; k < regions; ++k) {
        const size_t at = Le16(el[0].data() + 4 * k);
        const std::vector<uint8_t>& b = el[3 + 2 * k];
        const std::vector<uint8_t>& a = el[4 + 2 * k];
        EXPECT_EQ(Le16(el[1].data() + 2 * k), b.size());
        EXPECT_GE(at, from);
        out.insert(out.end(), before.begin() + static_cast<ptrdiff_t>(from), before.begin() + static_cast<ptrdiff_t>(at));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), before.begin() + static_cast<ptrdiff_t>(at)));
        out.insert(out.end(), a.begin(), a.end());
        from = at + b.size();
    }
    out.insert(out.end(), before.begin() + static_cast<ptrdiff_t>(from), before.end());
    return out;
}

// A page id as the manifest gives a binary(6) value: page (u32) and file
// (u16) in stored byte order.
std::string HexPage(uint32_t page) {
    const uint8_t b[6] = {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page >> 16),
                          static_cast<uint8_t>(page >> 24), 1, 0};
    return HexText(b, 6);
}

std::vector<uint8_t> RowOnPage(const std::vector<uint8_t>& page, uint16_t slot) {
    const PageView pv = ViewPage(page.data());
    EXPECT_LT(slot, pv.slots.size());
    if (slot >= pv.slots.size() || pv.slots[slot] == 0) return {};
    const RowView rv = ViewRow(page.data() + pv.slots[slot], 8192 - pv.slots[slot]);
    EXPECT_EQ(rv.error, "");
    return std::vector<uint8_t>(page.begin() + pv.slots[slot], page.begin() + pv.slots[slot] + rv.length);
}

// Each row page: the slot array and the rows agree with the header (free
// count, free data offset, ghost count), the manifest lists the same
// slots, and the page LSN starts a previous-page-LSN chain through exactly
// the records that changed the page, newest first.
void CheckRowPages(const ImageManifest& m, const std::vector<uint8_t>& data, const LogWalk& log) {
    std::map<uint32_t, std::vector<const WalkedRecord*>> byPage;
    for (const WalkedRecord& r : log.records) {
        const uint8_t op = r.bytes[14];
        if ((op == 1 || op == 2 || op == 3 || op == 4 || op == 6 || op == 11) && r.bytes.size() >= 56)
            byPage[Le32(r.bytes.data() + 24)].push_back(&r);
    }
    ASSERT_FALSE(m.rowPages.empty());
    for (const ManifestDataPage& mp : m.rowPages) {
        SCOPED_TRACE("page " + std::to_string(mp.page));
        std::vector<uint8_t> page(data.begin() + static_cast<ptrdiff_t>(mp.page) * 8192,
                                  data.begin() + static_cast<ptrdiff_t>(mp.page + 1) * 8192);
        RestoreTornBits(page.data());
        const PageView pv = ViewPage(page.data());
        EXPECT_EQ(pv.type, mp.type);
        EXPECT_EQ(pv.indexId, mp.indexId);
        EXPECT_EQ(pv.thisPage, mp.page);
        EXPECT_EQ(pv.objectId, mp.objectId);
        ASSERT_EQ(pv.slots.size(), mp.slots.size());
        size_t used = 0, ghosts = 0, end = 96;
        std::vector<std::pair<size_t, size_t>> spans;
        for (size_t s = 0; s < pv.slots.size(); ++s) {
            EXPECT_EQ(pv.slots[s], mp.slots[s].offset);
            if (!pv.slots[s]) continue;
            EXPECT_GE(pv.slots[s], 96);
            const RowView rv = pv.type == 2 ? ViewIndexRow(page.data() + pv.slots[s], 8192 - pv.slots[s], pv.fixedLength)
                                            : ViewRow(page.data() + pv.slots[s], 8192 - pv.slots[s]);
            ASSERT_EQ(rv.error, "");
            EXPECT_EQ(rv.length, mp.slots[s].length);
            EXPECT_EQ(rv.status, mp.slots[s].status);
            used += rv.length;
            ghosts += rv.type == 6;
            end = std::max(end, pv.slots[s] + rv.length);
            spans.emplace_back(pv.slots[s], pv.slots[s] + rv.length);
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "rows overlap";
        EXPECT_EQ(pv.freeCount, 8192 - 96 - 2 * pv.slots.size() - used);
        EXPECT_GE(pv.freeData, end);
        EXPECT_LE(pv.freeData, 8192 - 2 * pv.slots.size());
        EXPECT_EQ(pv.ghosts, ghosts);
        const Lsn pageLsn{pv.lsnSeq, pv.lsnBlock, pv.lsnSlot};
        EXPECT_EQ(pageLsn, mp.lsn);
        // The chain.
        std::vector<const WalkedRecord*> expect = byPage[mp.page];
        std::reverse(expect.begin(), expect.end());
        Lsn at = pageLsn;
        for (const WalkedRecord* r : expect) {
            ASSERT_EQ(r->lsn, at);
            at = LsnAt(r->bytes.data() + 36);
        }
        EXPECT_TRUE(at.IsNull()) << "the chain ends at the page's first change";
    }
}

// Updates in each shape, deletes and the rows they leave: the modify
// records rebuild the page's row from the row before; the delete of a heap
// row empties its slot, the delete of a clustered row leaves a ghost.
TEST_F(SqlServerImageBuilderRowTest, UpdatesAndDeletesWriteTheirRecordsAndPages) {
    const std::string script =
        "database T\nvlf size=256KB\n"
        "table h\ncolumn h id int\ncolumn h name varchar(20) null\ncolumn h qty smallint null\ncolumn h note nvarchar(20) null\n"
        "table c clustered=id\ncolumn c id int\ncolumn c name varchar(20) null\ncolumn c price money null\n"
        "begin A\n"
        "row insert A h as=h1 id=1 name=alpha qty=5\n"
        "row insert A h as=h2 id=2 name=beta qty=6 note=x\n"
        "row insert A c as=c2 id=20 name=twenty price=2\n"
        "row insert A c as=c1 id=10 name=ten price=1\n"
        "commit A\n"
        "begin B\n"
        "row update B h h1 name=alphabet\n"
        "row update B h h2 qty=7 note=xyz shape=modify-columns\n"
        "row update B c c1 name=TEN price=-1.25 shape=modify-columns\n"
        "row update B c c2 price=3\n"
        "row update B h h1 qty=NULL shape=delete-insert\n"
        "row delete B h h2\n"
        "row delete B c c2\n"
        "commit B\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    std::map<std::string, std::vector<uint8_t>> current;  // row label to its bytes as the log leaves them
    const std::vector<std::string> labels = {"h1", "h2", "c2", "c1", "h1", "h2", "c1", "c2", "h1", "h2", "c2"};
    const std::vector<std::vector<uint8_t>> ops = {{2}, {2}, {2}, {2}, {4}, {6}, {6}, {4}, {3, 2}, {3}, {3}};
    ASSERT_EQ(b.manifest.rowOps.size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        const ManifestRowOp& op = b.manifest.rowOps[i];
        SCOPED_TRACE("row op " + std::to_string(i) + " " + op.shape);
        ASSERT_EQ(op.lsns.size(), ops[i].size());
        for (size_t k = 0; k < op.lsns.size(); ++k) {
            const WalkedRecord* r = RecordAt(b, op.lsns[k]);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->bytes[14], ops[i][k]);
            EXPECT_EQ(r->bytes[15], op.table == "h" ? 1 : (r->bytes[14] == 3 ? 19 : 2));
            EXPECT_EQ(Le32(r->bytes.data() + 32), op.objectId);
            EXPECT_EQ(Le16(r->bytes.data() + 46), op.table == "h" ? 0 : 1);
            const auto el = Elements(*r);
            if (r->bytes[14] == 2) {
                current[labels[i]] = el[0];
            } else if (r->bytes[14] == 3) {
                EXPECT_EQ(Le16(r->bytes.data() + 48), 1);
                EXPECT_EQ(el[0], current[labels[i]]) << "the delete carries the row as it was";
            } else {
                current[labels[i]] = ApplyModify(current[labels[i]], *r, el);
                if (op.table == "c") {
                    // The clustered key in index-row form: status, the int key.
                    const auto& key = el[2];
                    ASSERT_GE(key.size(), 5u);
                    EXPECT_EQ((key[0] >> 1) & 7, 3);
                    EXPECT_EQ(static_cast<int32_t>(Le32(key.data() + 1)), op.key == "100" ? 10 : 20);
                } else if (r->bytes[14] == 4) {
                    EXPECT_EQ(el.size(), 2u) << "a heap row has no key element";
                }
            }
        }
    }
    // The final rows on the pages are the rows the log leaves.
    const ManifestRowOp& c1 = b.manifest.rowOps[6];
    EXPECT_EQ(RowOnPage(Page(b, c1.after.page), c1.after.slot), current["c1"]);
    const ManifestRowOp& h1 = b.manifest.rowOps[8];
    EXPECT_EQ(RowOnPage(Page(b, h1.after.page), h1.after.slot), current["h1"]);
    EXPECT_EQ(h1.shape, "delete-insert");
    EXPECT_NE(h1.before, h1.after);
    // The heap delete empties the slot; the clustered delete leaves a ghost.
    const ManifestRowOp& h2 = b.manifest.rowOps[9];
    EXPECT_EQ(ViewPage(Page(b, h2.before.page).data()).slots[h2.before.slot], 0);
    const ManifestRowOp& c2 = b.manifest.rowOps[10];
    EXPECT_EQ(c2.shape, "ghost");
    const std::vector<uint8_t> ghost = RowOnPage(Page(b, c2.before.page), c2.before.slot);
    ASSERT_FALSE(ghost.empty());
    EXPECT_EQ((ghost[0] >> 1) & 7, 6);
    EXPECT_EQ(ViewPage(Page(b, c2.before.page).data()).ghosts, 1);
    // The clustered page keeps its slots in key order: c1 (10) before c2 (20).
    EXPECT_LT(c1.after.slot, c2.before.slot);
    // The manifest's texts.
    const ManifestRowOp& m6 = b.manifest.rowOps[6];
    ASSERT_EQ(m6.values.size(), 3u);
    EXPECT_EQ(m6.values[1].before, "ten");
    EXPECT_EQ(m6.values[1].after, "TEN");
    EXPECT_EQ(m6.values[2].before, "1.0000");
    EXPECT_EQ(m6.values[2].after, "-1.2500");
    EXPECT_EQ(m6.key, "100");
}

// Rows written before a column was added hold fewer columns and read it as
// NULL; duplicate keys of a non-unique clustered table get uniqueifiers.
TEST_F(SqlServerImageBuilderRowTest, AddedColumnsAndUniqueifiers) {
    const std::string script =
        "database T\nvlf size=256KB\n"
        "table t clustered=k unique=0\ncolumn t k int\ncolumn t v varchar(10) null\n"
        "begin A\n"
        "row insert A t as=old k=1 v=a\n"
        "alter t add extra int null\n"
        "alter t add label varchar(5) null\n"
        "row insert A t as=dup k=1 v=b extra=9 label=zz\n"
        "row insert A t as=dup2 k=1 v=c\n"
        "commit A\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(cols[1].xoffset, -2) << "the uniqueifier takes the first variable slot";
    EXPECT_EQ(cols[3].xoffset, -3);
    const struct {
        size_t op;
        uint16_t columns;
        uint32_t uniqueifier;
        std::vector<std::string> texts;
        std::string key;
    } expect[] = {
        {0, 2, 0, {"1", "a", "NULL", "NULL"}, "10"},
        {1, 4, 1, {"1", "b", "9", "zz"}, "11"},
        {2, 4, 2, {"1", "c", "NULL", "NULL"}, "12"},
    };
    for (const auto& e : expect) {
        const ManifestRowOp& op = b.manifest.rowOps[e.op];
        const std::vector<uint8_t> row = RowOnPage(Page(b, op.after.page), op.after.slot);
        const RowView rv = ViewRow(row.data(), row.size());
        ASSERT_EQ(rv.error, "");
        EXPECT_EQ(rv.columns, e.columns);
        for (size_t c = 0; c < cols.size(); ++c) EXPECT_EQ(ColumnText(row.data(), rv, cols[c]), e.texts[c]);
        const uint32_t uniq = rv.varCount >= 1 && (rv.varEnds[0] & 0x7FFF) - rv.varStart == 4
                                  ? Le32(row.data() + rv.varStart)
                                  : 0;
        EXPECT_EQ(uniq, e.uniqueifier);
        EXPECT_EQ(op.key, e.key);
    }
}

// The uniqueifier by table shape: a non-unique clustered table stores it
// as its first variable column once a key repeats, with or without
// variable columns of its own; a first key and a unique table store none,
// and a unique table refuses a repeated key.
TEST_F(SqlServerImageBuilderRowTest, UniqueifierByTableShape) {
    struct Case {
        const char* name;
        std::string table;      // the table and column lines
        std::string rows;       // the insert lines of transaction A
        std::vector<uint32_t> uniqueifiers;
        std::vector<uint16_t> varCounts;
        std::vector<std::string> keys;
        std::string error;
    } cases[] = {
        {"non-unique, fixed columns only",
         "table t clustered=k unique=0\ncolumn t k int\ncolumn t v int\n",
         "row insert A t k=1 v=10\nrow insert A t k=1 v=11\nrow insert A t k=2 v=12\nrow insert A t k=1 v=13\n",
         {0, 1, 0, 2}, {0, 1, 0, 1}, {"10", "11", "20", "12"}, ""},
        {"non-unique, a variable column",
         "table t clustered=k unique=0\ncolumn t k int\ncolumn t v varchar(5) null\n",
         "row insert A t k=1 v=a\nrow insert A t k=1 v=b\nrow insert A t k=1\n",
         {0, 1, 2}, {2, 2, 1}, {"10", "11", "12"}, ""},
        {"unique, fixed columns only", "table t clustered=k\ncolumn t k int\ncolumn t v int\n",
         "row insert A t k=1 v=1\nrow insert A t k=2 v=2\n", {0, 0}, {0, 0}, {"10", "20"}, ""},
        {"unique, a repeated key", "table t clustered=k\ncolumn t k int\ncolumn t v int\n",
         "row insert A t k=1 v=1\nrow insert A t k=1 v=2\n", {}, {}, {}, "duplicate key 10 in table t"},
        {"heap", "table t\ncolumn t k int\n", "row insert A t k=1\nrow insert A t k=1\n", {0, 0}, {0, 0},
         {"0", "0"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = "database T\nvlf size=256KB\n" + c.table + "begin A\n" + c.rows + "commit A\n";
        Built b;
        const bool built = BuildAll(script, b);
        if (!c.error.empty()) {
            EXPECT_FALSE(built);
            EXPECT_NE(m_err.find(c.error), std::string::npos) << m_err;
            continue;
        }
        ASSERT_TRUE(built) << m_err;
        CheckRowPages(b.manifest, b.data, b.log);
        ASSERT_EQ(b.manifest.rowOps.size(), c.uniqueifiers.size());
        const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
        for (size_t i = 0; i < c.uniqueifiers.size(); ++i) {
            // The row as its INSERT_ROWS logged it (later inserts move the
            // slots; CheckRowPages holds the pages to the log).
            const ManifestRowOp& op = b.manifest.rowOps[i];
            ASSERT_EQ(op.lsns.size(), 1u);
            const WalkedRecord* rec = RecordAt(b, op.lsns[0]);
            ASSERT_NE(rec, nullptr);
            const std::vector<uint8_t> row = Elements(*rec).at(0);
            const RowView rv = ViewRow(row.data(), row.size());
            ASSERT_EQ(rv.error, "");
            EXPECT_EQ(rv.length, row.size());
            EXPECT_EQ(rv.varCount, c.varCounts[i]) << "row " << i;
            EXPECT_EQ((rv.status & 0x20) != 0, c.varCounts[i] != 0) << "row " << i;
            const uint32_t uniq = rv.varCount >= 1 && (rv.varEnds[0] & 0x7FFF) - rv.varStart == 4
                                      ? Le32(row.data() + rv.varStart)
                                      : 0;
            EXPECT_EQ(uniq, c.uniqueifiers[i]) << "row " << i;
            EXPECT_EQ(op.key, c.keys[i]) << "row " << i;
            EXPECT_EQ(ColumnText(row.data(), rv, cols[0]), op.values[0].after);
        }
    }
}

// An aborted transaction's changes are undone by compensation records
// (flags bit 0) before ABORT_XACT, and the pages hold the rows as before.
TEST_F(SqlServerImageBuilderRowTest, AbortWritesCompensationRecords) {
    const std::string script =
        "database T\nvlf size=256KB\n"
        "table h\ncolumn h id int\ncolumn h name varchar(20) null\n"
        "table c clustered=id\ncolumn c id int\ncolumn c name varchar(20) null\n"
        "begin A\nrow insert A h as=keep id=1 name=one\nrow insert A c as=ck id=1 name=one\ncommit A\n"
        "begin B\n"
        "row insert B h as=gone id=2 name=two\n"
        "row update B h keep name=uno\n"
        "row delete B c ck\n"
        "abort B\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    std::vector<const ManifestRowOp*> comp;
    for (const ManifestRowOp& op : b.manifest.rowOps)
        if (op.compensation) comp.push_back(&op);
    ASSERT_EQ(comp.size(), 3u);
    EXPECT_EQ(comp[0]->op, "insert");   // the delete of ck undone
    EXPECT_EQ(comp[1]->op, "update");
    EXPECT_EQ(comp[2]->op, "delete");   // the insert of gone undone
    for (const ManifestRowOp* op : comp)
        for (const Lsn& lsn : op->lsns) {
            const WalkedRecord* r = RecordAt(b, lsn);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(Le16(r->bytes.data() + 22) & 1, 1);
        }
    const WalkedRecord& last = b.log.records.back();
    EXPECT_EQ(last.bytes[14], 130) << "ABORT_XACT follows the compensation records";
    // keep reads "one" again, gone's slot is empty, ck is live again.
    const ManifestRowOp& keep = b.manifest.rowOps[0];
    const std::vector<uint8_t> row = RowOnPage(Page(b, keep.after.page), keep.after.slot);
    const RowView rv = ViewRow(row.data(), row.size());
    const ManifestTable* h = nullptr;
    for (const ManifestTable& t : b.manifest.tables)
        if (t.name == "h") h = &t;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ColumnText(row.data(), rv, Columns(*h)[1]), "one");
    const ManifestRowOp& gone = b.manifest.rowOps[2];
    EXPECT_EQ(ViewPage(Page(b, gone.after.page).data()).slots[gone.after.slot], 0);
    const ManifestRowOp& ck = b.manifest.rowOps[1];
    const std::vector<uint8_t> back = RowOnPage(Page(b, ck.after.page), ck.after.slot);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ((back[0] >> 1) & 7, 0) << "no longer a ghost";
}

// A heap row that grows past its page's room moves to another page as a
// forwarded row behind a forwarding stub (page 1-4, file 5-6, slot 7-8);
// a later update changes the forwarded row where it lies.
TEST_F(SqlServerImageBuilderRowTest, GrowingHeapRowIsForwarded) {
    std::string script = "database T\nvlf size=1MB\ntable h\ncolumn h id int\ncolumn h pad varchar(5000) null\nbegin A\n";
    // Two rows of 3,900 bytes fill most of the page; the first then grows.
    script += "row insert A h as=a id=1 pad=" + std::string(3900, 'a') + "\n";
    script += "row insert A h as=b id=2 pad=" + std::string(3900, 'b') + "\n";
    script += "row update A h a pad=" + std::string(4400, 'A') + "\n";
    script += "row update A h a id=11\n";
    script += "commit A\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const ManifestRowOp& fwd = b.manifest.rowOps[2];
    EXPECT_EQ(fwd.shape, "forward");
    ASSERT_EQ(fwd.lsns.size(), 3u);
    const uint8_t ops[] = {3, 2, 2};
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(RecordAt(b, fwd.lsns[k])->bytes[14], ops[k]);
    // The update's delete and insert are the halves of one update (the
    // update-pair flag, bit 0 at 50); the stub's insert is none.
    const uint16_t pairs[] = {1, 1, 0};
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(Le16(RecordAt(b, fwd.lsns[k])->bytes.data() + 50) & 1, pairs[k]) << k;
    EXPECT_NE(fwd.before.page, fwd.after.page);
    const std::vector<uint8_t> home = Page(b, fwd.before.page);
    const PageView hv = ViewPage(home.data());
    const uint8_t* stub = home.data() + hv.slots[fwd.before.slot];
    EXPECT_EQ(stub[0], 0x04);
    EXPECT_EQ(Le32(stub + 1), fwd.after.page);
    EXPECT_EQ(Le16(stub + 5), 1);
    EXPECT_EQ(Le16(stub + 7), fwd.after.slot);
    // The stub's INSERT_ROWS carries the stub; the forwarded row is type 1.
    EXPECT_EQ(Elements(*RecordAt(b, fwd.lsns[2]))[0], std::vector<uint8_t>(stub, stub + 9));
    const ManifestRowOp& later = b.manifest.rowOps[3];
    EXPECT_EQ(later.before, fwd.before) << "the row keeps its stub's row id";
    EXPECT_EQ(later.after, fwd.after);
    const std::vector<uint8_t> row = RowOnPage(Page(b, fwd.after.page), fwd.after.slot);
    const RowView rv = ViewRow(row.data(), row.size());
    EXPECT_EQ(rv.type, 1);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    EXPECT_EQ(ColumnText(row.data(), rv, cols[0]), "11");
    EXPECT_EQ(ColumnText(row.data(), rv, cols[1]), std::string(4400, 'A'));
}

// A heap row a moved behind a stub (row operation 2) to a page that a
// later row (c) fills: a growing update moves it on.
std::string ForwardedRowOnAFullPage() {
    std::string script = "database T\nvlf size=1MB\ntable h\ncolumn h id int\ncolumn h pad varchar(8000) null\nbegin A\n";
    script += "row insert A h as=a id=1 pad=" + std::string(3900, 'a') + "\n";
    script += "row insert A h as=b id=2 pad=" + std::string(3900, 'b') + "\n";
    script += "row update A h a pad=" + std::string(4400, 'A') + "\n";
    script += "row insert A h as=c id=3 pad=" + std::string(3500, 'c') + "\n";
    return script + "commit A\n";
}

// A forwarded row that outgrows its new page too moves on: SQL Server
// keeps it one hop from home, so the stub at home is written anew to point
// at the new place (the stub's delete and insert); the row's move is again
// one update's delete and insert. Rolled back, the row goes back with its
// earlier values to the place it moved on from, its stub naming it there.
TEST_F(SqlServerImageBuilderRowTest, AForwardedRowThatGrowsAgainMovesOnBehindItsStub) {
    std::string script = ForwardedRowOnAFullPage() + "begin B\n";
    script += "row update B h a pad=" + std::string(7000, 'Z') + "\n";
    script += "commit B\nbegin C\n";
    script += "row update C h a pad=" + std::string(7500, 'Y') + "\n";
    script += "abort C\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const ManifestRowOp& first = b.manifest.rowOps[2];
    const ManifestRowOp& again = b.manifest.rowOps[4];
    ASSERT_EQ(first.shape, "forward");
    ASSERT_EQ(again.shape, "reforward");
    ASSERT_EQ(again.lsns.size(), 4u);
    const uint8_t ops[] = {3, 2, 3, 2};
    const uint16_t pairs[] = {1, 1, 0, 0};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(RecordAt(b, again.lsns[k])->bytes[14], ops[k]) << k;
        EXPECT_EQ(Le16(RecordAt(b, again.lsns[k])->bytes.data() + 50) & 1, pairs[k]) << k;
    }
    EXPECT_EQ(again.before, first.before) << "the row keeps its home";
    EXPECT_NE(again.after.page, first.after.page);
    const std::vector<uint8_t> home = Page(b, first.before.page);
    const uint8_t* stub = home.data() + ViewPage(home.data()).slots[first.before.slot];
    const ManifestRowOp& undo = b.manifest.rowOps.back();
    ASSERT_TRUE(undo.compensation);
    EXPECT_EQ(stub[0], 0x04);
    EXPECT_EQ(Le32(stub + 1), undo.after.page) << "the stub names where the rollback put the row";
    EXPECT_EQ(Le16(stub + 7), undo.after.slot);
    const std::vector<uint8_t> row = RowOnPage(Page(b, undo.after.page), undo.after.slot);
    const RowView rv = ViewRow(row.data(), row.size());
    EXPECT_EQ(rv.type, 1);
    EXPECT_EQ(ColumnText(row.data(), rv, Columns(b.manifest.tables[0])[1]), std::string(7000, 'Z'));
}

// The rollback of a forwarded row's move on undoes its four records newest
// first, each a compensation record on the page and slot of the record it
// undoes: the stub naming the new place leaves the home slot, the stub
// naming the old place comes back, the row leaves its new page and goes
// back into the slot it moved on from with its earlier bytes. The log then
// leaves the row where the changes before the rollback found it, and a
// later update changes it there.
TEST_F(SqlServerImageBuilderRowTest, ARolledBackMoveOnPutsTheRowBackWhereItMovedFrom) {
    std::string script = ForwardedRowOnAFullPage();
    script += "begin B\nrow update B h a pad=" + std::string(7000, 'Z') + "\nabort B\n";
    script += "begin C\nrow update C h a id=12\ncommit C\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const ManifestRowOp& fwd = b.manifest.rowOps[2];
    const ManifestRowOp& again = b.manifest.rowOps[4];
    ASSERT_EQ(fwd.shape, "forward");
    ASSERT_EQ(again.shape, "reforward");
    ASSERT_FALSE(again.compensation);
    const ManifestRowOp* undo = nullptr;
    for (const ManifestRowOp& op : b.manifest.rowOps)
        if (op.compensation) undo = &op;
    ASSERT_NE(undo, nullptr);
    ASSERT_EQ(again.lsns.size(), 4u);
    ASSERT_EQ(undo->lsns.size(), 4u);
    // (opcode, page, slot) of each data record.
    auto placeOf = [&](const Lsn& lsn) {
        const WalkedRecord* r = RecordAt(b, lsn);
        EXPECT_NE(r, nullptr);
        return r ? std::make_tuple(int{r->bytes[14]}, Le32(r->bytes.data() + 24), Le16(r->bytes.data() + 30))
                 : std::make_tuple(0, 0u, uint16_t{0});
    };
    for (size_t k = 0; k < 4; ++k) {
        const auto [op, page, slot] = placeOf(again.lsns[3 - k]);
        const auto [undoOp, undoPage, undoSlot] = placeOf(undo->lsns[k]);
        EXPECT_EQ(undoOp, op == 2 ? 3 : 2) << k << ": the inverse of the record it undoes";
        EXPECT_EQ(undoPage, page) << k;
        EXPECT_EQ(undoSlot, slot) << k;
        EXPECT_EQ(Le16(RecordAt(b, undo->lsns[k])->bytes.data() + 22) & 1, 1) << k << ": a compensation record";
    }
    EXPECT_EQ(undo->after, fwd.after) << "back in the slot it moved on from";
    const std::vector<uint8_t> home = Page(b, fwd.before.page);
    const uint8_t* stub = home.data() + ViewPage(home.data()).slots[fwd.before.slot];
    EXPECT_EQ(stub[0], 0x04);
    EXPECT_EQ(Le32(stub + 1), fwd.after.page);
    EXPECT_EQ(Le16(stub + 7), fwd.after.slot);
    EXPECT_EQ(ViewPage(Page(b, again.after.page).data()).slots[again.after.slot], 0) << "the new place is empty";
    const std::vector<uint8_t> row = RowOnPage(Page(b, fwd.after.page), fwd.after.slot);
    const RowView rv = ViewRow(row.data(), row.size());
    EXPECT_EQ(rv.type, 1);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    EXPECT_EQ(ColumnText(row.data(), rv, cols[1]), std::string(4400, 'A'));
    const ManifestRowOp& later = b.manifest.rowOps.back();
    EXPECT_EQ(later.shape, "modify-row");
    EXPECT_EQ(later.before, fwd.before);
    EXPECT_EQ(later.after, fwd.after);
    EXPECT_EQ(Le32(RecordAt(b, later.lsns[0])->bytes.data() + 24), fwd.after.page) << "changed where it was";
}

// The rollback of a move behind a forwarding stub undoes its three records
// newest first, as compensation records: the stub's delete, the forwarded
// row's delete and the row's insert back into its home slot with its
// earlier bytes; the nonclustered index row the update changed is put back
// too, and a later update finds the row at home again.
TEST_F(SqlServerImageBuilderRowTest, RolledBackForwardPutsTheRowBackHome) {
    std::string script = "database T\nvlf size=1MB\ntable h\ncolumn h id int\ncolumn h pad varchar(5000) null\n"
                         "index h byid columns=id\nbegin A\n";
    script += "row insert A h as=a id=1 pad=" + std::string(3900, 'a') + "\n";
    script += "row insert A h as=b id=2 pad=" + std::string(3900, 'b') + "\ncommit A\nbegin B\n";
    script += "row update B h a id=11 pad=" + std::string(4400, 'A') + "\nabort B\n";
    script += "begin C\nrow update C h a id=12\ncommit C\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const ManifestRowOp* fwd = nullptr;
    const ManifestRowOp* undo = nullptr;
    for (const ManifestRowOp& op : b.manifest.rowOps) {
        if (op.table != "h" || op.op != "update") continue;
        if (op.shape == "forward" && !op.compensation) fwd = &op;
        if (op.compensation) undo = &op;
    }
    ASSERT_NE(fwd, nullptr);
    ASSERT_NE(undo, nullptr);
    EXPECT_EQ(undo->shape, "forward");
    // Data records of the undo: DELETE_ROWS of the stub at home, DELETE_ROWS
    // of the forwarded row on its page, INSERT_ROWS at home; each a
    // compensation record.
    std::vector<std::pair<int, uint32_t>> data;
    for (const Lsn& lsn : undo->lsns) {
        const WalkedRecord* r = RecordAt(b, lsn);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(Le16(r->bytes.data() + 22) & 1, 1);
        if (r->bytes[15] == 1) data.emplace_back(r->bytes[14], Le32(r->bytes.data() + 24));
    }
    const std::vector<std::pair<int, uint32_t>> want = {
        {3, fwd->before.page}, {3, fwd->after.page}, {2, fwd->before.page}};
    EXPECT_EQ(data, want);
    EXPECT_EQ(undo->after, fwd->before);
    // The home slot holds the row as it was (type 0, its first values).
    const std::vector<uint8_t> home = RowOnPage(Page(b, fwd->before.page), fwd->before.slot);
    const RowView rv = ViewRow(home.data(), home.size());
    EXPECT_EQ(rv.type, 0);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    EXPECT_EQ(ColumnText(home.data(), rv, cols[1]), std::string(3900, 'a'));
    EXPECT_EQ(ViewPage(Page(b, fwd->after.page).data()).slots[fwd->after.slot], 0) << "the forwarded row is gone";
    // The later update changes the row in place at home, from id 1.
    const ManifestRowOp& later = b.manifest.rowOps.back();
    EXPECT_EQ(later.before, fwd->before);
    EXPECT_EQ(later.after, fwd->before);
    EXPECT_EQ(later.shape, "modify-row");
    EXPECT_EQ(later.values[0].before, "1");
    EXPECT_EQ(ColumnText(RowOnPage(Page(b, fwd->before.page), fwd->before.slot).data(), rv, cols[0]), "12");
}

// The rollback of a forwarded row's delete undoes its two records newest
// first: the stub goes back into the row's home slot, then the forwarded
// row into the slot it had, each a compensation INSERT_ROWS. The row, too
// long for its home page now, comes back behind its stub, where a later
// update finds it.
TEST_F(SqlServerImageBuilderRowTest, RolledBackDeleteOfAForwardedRowPutsItBackBehindItsStub) {
    std::string script = "database T\nvlf size=1MB\ntable h\ncolumn h id int\ncolumn h pad varchar(5000) null\nbegin A\n";
    script += "row insert A h as=a id=1 pad=" + std::string(3900, 'a') + "\n";
    script += "row insert A h as=b id=2 pad=" + std::string(3900, 'b') + "\n";
    script += "row update A h a pad=" + std::string(4400, 'A') + "\ncommit A\n";
    script += "begin B\nrow delete B h a\nabort B\n";
    script += "begin C\nrow update C h a id=12\ncommit C\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const ManifestRowOp& fwd = b.manifest.rowOps[2];
    ASSERT_EQ(fwd.shape, "forward");
    const ManifestRowOp* undo = nullptr;
    for (const ManifestRowOp& op : b.manifest.rowOps)
        if (op.compensation) undo = &op;
    ASSERT_NE(undo, nullptr);
    EXPECT_EQ(undo->op, "insert");
    std::vector<std::pair<int, uint32_t>> data;
    for (const Lsn& lsn : undo->lsns) {
        const WalkedRecord* r = RecordAt(b, lsn);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(Le16(r->bytes.data() + 22) & 1, 1) << "a compensation record";
        if (r->bytes[15] == 1) data.emplace_back(r->bytes[14], Le32(r->bytes.data() + 24));
    }
    const std::vector<std::pair<int, uint32_t>> want = {{2, fwd.before.page}, {2, fwd.after.page}};
    EXPECT_EQ(data, want);
    EXPECT_EQ(undo->after, fwd.after);
    const std::vector<uint8_t> home = Page(b, fwd.before.page);
    const uint8_t* stub = home.data() + ViewPage(home.data()).slots[fwd.before.slot];
    EXPECT_EQ(stub[0], 0x04);
    EXPECT_EQ(Le32(stub + 1), fwd.after.page);
    EXPECT_EQ(Le16(stub + 7), fwd.after.slot);
    const std::vector<uint8_t> row = RowOnPage(Page(b, fwd.after.page), fwd.after.slot);
    const RowView rv = ViewRow(row.data(), row.size());
    EXPECT_EQ(rv.type, 1);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    EXPECT_EQ(ColumnText(row.data(), rv, cols[0]), "12") << "the later update changed the row where it lies";
    EXPECT_EQ(ColumnText(row.data(), rv, cols[1]), std::string(4400, 'A'));
    const ManifestRowOp& later = b.manifest.rowOps.back();
    EXPECT_EQ(later.before, fwd.before) << "the row keeps its stub's row id";
    EXPECT_EQ(later.after, fwd.after);
}

// The keys of column `col` of the data rows on the pages chained from
// `first`, the pages taken from `page` (a data file's, or a log record's
// page images).
std::vector<std::string> ChainedKeys(const std::function<std::vector<uint8_t>(uint32_t)>& page, uint32_t first,
                                     const ColumnDesc& col) {
    std::vector<std::string> keys;
    for (uint32_t p = first; p && keys.size() < 1000;) {
        const std::vector<uint8_t> bytes = page(p);
        if (bytes.size() != 8192) {
            ADD_FAILURE() << "no image of page " << p;
            break;
        }
        const PageView pv = ViewPage(bytes.data());
        for (uint16_t off : pv.slots) {
            if (!off) continue;
            const RowView rv = ViewRow(bytes.data() + off, 8192 - off);
            keys.push_back(ColumnText(bytes.data() + off, rv, col));
        }
        p = pv.nextPage;
    }
    return keys;
}

// A clustered key added to a heap with rows rebuilds the table in its
// transaction as an index build is logged: every new page of the index
// (and of the nonclustered index built again over the new locators) is one
// FORMAT_PAGE of its structure's context carrying the page, and no row is
// logged as inserted or deleted; the heap's pages are given back after.
// The key's drop, rolled back, gives the heap it built back and puts the
// rows in the index again, byte for byte, where a later insert goes in key
// order.
TEST_F(SqlServerImageBuilderRowTest, AClusteredIndexBuildLogsItsPagesNotItsRows) {
    std::string script = "database T\nvlf size=2MB\ntable h\ncolumn h k int\ncolumn h v int\n"
                         "column h pad char(1500)\nindex h byv columns=v\nbegin A\ncreate A h\ncommit A\nbegin B\n";
    const int keys[] = {30, 10, 80, 50, 20, 70, 40, 60};
    for (int k : keys)
        script += "row insert B h as=r" + std::to_string(k) + " k=" + std::to_string(k) + " v=" +
                  std::to_string(k % 3) + " pad=p\n";
    script += "commit B\nbegin K name=\"ALTER TABLE\"\nindex h pk_h columns=k unique=1 constraint=PK clustered=1 in=K\n"
              "commit K\nbegin U\nrow update U h r20 pad=q\ncommit U\n";
    Built beforeDrop, built, undone;
    ASSERT_TRUE(BuildAll(script, beforeDrop)) << m_err;
    script += "begin X name=\"DROP INDEX\"\ndropindex X h pk_h\n";
    ASSERT_TRUE(BuildAll(script, built)) << m_err;
    script += "abort X\n";
    ASSERT_TRUE(BuildAll(script, undone)) << m_err;
    script += "begin Y\nrow insert Y h k=25 v=1 pad=z\ncommit Y\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    XactId add, drop;
    for (const ManifestDdl& d : b.manifest.ddl) {
        if (d.kind == "create-index" && d.object == "pk_h") add = d.xact;
        if (d.kind == "drop-index") drop = d.xact;
    }
    ASSERT_FALSE(add.IsNull());
    ASSERT_FALSE(drop.IsNull());
    const uint32_t h = b.manifest.tables[0].objectId;
    auto of = [](const WalkedRecord& r, const XactId& x) {
        return r.bytes.size() >= 24 && Le32(r.bytes.data() + 16) == x.low && Le16(r.bytes.data() + 20) == x.high;
    };
    std::map<std::pair<uint16_t, int>, std::map<uint32_t, std::vector<uint8_t>>> images;  // (index, context) -> pages
    for (const WalkedRecord& r : b.log.records) {
        if (!of(r, add) && !of(r, drop)) continue;
        const int op = r.bytes[14], context = r.bytes[15];
        // What a log reader takes for a row change of the table.
        const bool rowChange = (op == 2 || op == 3 || op == 4 || op == 6) && (context == 1 || context == 2 || context == 19);
        EXPECT_FALSE(rowChange && Le32(r.bytes.data() + 32) == h) << "op " << op << " context " << context;
        if (op != 1 || !of(r, add)) continue;
        ASSERT_EQ(Le32(r.bytes.data() + 32), h);
        ASSERT_GE(r.bytes.size(), 56u + 8192u);
        const std::vector<uint8_t> page(r.bytes.begin() + 56, r.bytes.begin() + 56 + 8192);
        EXPECT_EQ(Le32(page.data() + 32), Le32(r.bytes.data() + 24)) << "the image is of the record's page";
        images[{Le16(r.bytes.data() + 46), context}][Le32(r.bytes.data() + 24)] = page;
    }
    // The index's data pages (clustered context) and its root (interior),
    // the nonclustered index's leaves (leaf context).
    ASSERT_EQ(images.count({1, 2}), 1u);
    EXPECT_EQ(images.count({1, 4}), 1u);
    EXPECT_EQ(images.count({2, 3}), 1u);
    const std::map<uint32_t, std::vector<uint8_t>>& data = images[{1, 2}];
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    auto logged = [&](uint32_t p) {
        auto it = data.find(p);
        return it == data.end() ? std::vector<uint8_t>() : it->second;
    };
    const std::vector<std::string> order = {"10", "20", "30", "40", "50", "60", "70", "80"};
    EXPECT_EQ(ChainedKeys(logged, data.begin()->first, cols[0]), order) << "the logged pages hold the rows in key order";
    // The index's first page as its sysindexes row names it.
    const ManifestIndexPages* index = IndexPagesOf(b.manifest, h, 1);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->first, data.begin()->first);
    auto onDisk = [&](uint32_t p) { return Page(b, p); };
    EXPECT_EQ(ChainedKeys(onDisk, index->first, cols[0]),
              (std::vector<std::string>{"10", "20", "25", "30", "40", "50", "60", "70", "80"}));
    // The drop rolled back leaves the index's pages as they were before
    // it, byte for byte; the drop itself builds a heap of the rows in the
    // index's order.
    for (const auto& [number, page] : data) {
        const std::vector<uint8_t> before = Page(beforeDrop, number), after = Page(undone, number);
        const auto diff = std::mismatch(before.begin(), before.end(), after.begin());
        EXPECT_TRUE(diff.first == before.end()) << "page " << number << " differs at " << (diff.first - before.begin());
    }
    std::vector<std::string> heapKeys;
    uint32_t firstHeapPage = 0;
    for (const WalkedRecord& r : built.log.records) {
        if (!of(r, drop) || r.bytes[14] != 1) continue;
        // The nonclustered index's leaves, now over RIDs, and the heap's pages.
        EXPECT_EQ(r.bytes[15], Le16(r.bytes.data() + 46) == 2 ? 3 : 1);
        if (Le16(r.bytes.data() + 46) != 0) continue;
        if (!firstHeapPage) firstHeapPage = Le32(r.bytes.data() + 24);
        const std::vector<uint8_t> page(r.bytes.begin() + 56, r.bytes.begin() + 56 + 8192);
        for (const std::string& k : ChainedKeys([&](uint32_t) { return page; }, Le32(page.data() + 32), cols[0]))
            heapKeys.push_back(k);
    }
    EXPECT_EQ(heapKeys, order);
    const ManifestIndexPages* heap = IndexPagesOf(built.manifest, h, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->first, firstHeapPage);
}

// A clustered index that is no key (CREATE CLUSTERED INDEX) on a heap
// whose rows repeat keys: the build gives each repeated key the next
// uniqueifier in the heap's order, which the rows' later changes name, and
// a later row of such a key takes the one after.
TEST_F(SqlServerImageBuilderRowTest, AClusteredIndexOfRepeatedKeysNumbersThem) {
    std::string script = "database T\nvlf size=1MB\ntable d\ncolumn d k int\ncolumn d v int\n"
                         "begin A\ncreate A d\ncommit A\nbegin B\n"
                         "row insert B d as=a k=2 v=1\nrow insert B d as=b k=1 v=2\nrow insert B d as=c k=2 v=3\n"
                         "row insert B d as=e k=1 v=4\nrow insert B d as=f k=2 v=5\ncommit B\n"
                         "begin K name=\"CREATE INDEX\"\nindex d cx columns=k clustered=1 in=K\ncommit K\nbegin U\n";
    for (const char* label : {"a", "b", "c", "e", "f"})
        script += std::string("row update U d ") + label + " v=" + std::to_string((*label - 'a' + 1) * 10) + "\n";
    script += "row insert U d as=g k=2 v=6\ncommit U\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    std::vector<std::string> keys;
    for (const ManifestRowOp& op : b.manifest.rowOps)
        if (op.table == "d" && op.xact == b.manifest.rowOps.back().xact) keys.push_back(op.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"20", "10", "21", "11", "22", "23"}));
    const ManifestIndexPages* index = IndexPagesOf(b.manifest, b.manifest.tables[0].objectId, 1);
    ASSERT_NE(index, nullptr);
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    EXPECT_EQ(ChainedKeys([&](uint32_t p) { return Page(b, p); }, index->first, cols[1]),
              (std::vector<std::string>{"20", "50", "10", "30", "60", "6"}));
    EXPECT_EQ(ChainedKeys([&](uint32_t p) { return Page(b, p); }, index->first, cols[0]),
              (std::vector<std::string>{"1", "1", "2", "2", "2", "2"}));
}

// SQL Server logs a page split as a system transaction of its own
// ("SplitNext", spid 0), committed inside the user's: the user's
// transaction holds no DELETE_SPLIT and no moved row, and when it rolls
// back the split stands (the pages stay linked) while its row goes.
TEST_F(SqlServerImageBuilderRowTest, APageSplitIsItsOwnSystemTransactionAndStandsARollback) {
    std::string script = "database T\nvlf size=1MB\ntable c clustered=k\ncolumn c k int\ncolumn c pad char(1500)\nbegin A\n";
    for (int k : {10, 20, 30, 40, 50}) script += "row insert A c k=" + std::to_string(k) + " pad=x\n";
    script += "commit A\nbegin B spid=57\nrow insert B c as=r25 k=25 pad=y\nabort B\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    const ManifestRowOp* split = nullptr;
    XactId user{};
    for (const ManifestRowOp& op : b.manifest.rowOps) {
        if (op.op == "split") split = &op;
        if (op.op == "insert" && !op.compensation) user = op.xact;
    }
    ASSERT_NE(split, nullptr);
    ASSERT_FALSE(user == XactId());
    EXPECT_FALSE(split->xact == user);
    std::vector<uint8_t> splitOps, userOps;
    for (const ManifestRecord& r : b.manifest.records) {
        if (r.xact == split->xact) {
            splitOps.push_back(r.op);
            if (r.op == 128) {
                EXPECT_EQ(r.name, "SplitNext");
                EXPECT_EQ(r.spid, 0u);
            }
        }
        if (r.xact == user) userOps.push_back(r.op);
    }
    EXPECT_EQ(splitOps, (std::vector<uint8_t>{128, 2, 11, 2, 129})) << "moved rows, DELETE_SPLIT, index row, commit";
    EXPECT_EQ(std::count(userOps.begin(), userOps.end(), 11), 0);
    EXPECT_EQ(userOps, (std::vector<uint8_t>{128, 2, 3, 130})) << "the row, its compensation, the abort";
    const PageView oldPage = ViewPage(Page(b, split->before.page).data());
    EXPECT_EQ(oldPage.nextPage, split->after.page) << "the split stands";
}

// An insert into the middle of a full clustered page splits it inside the
// transaction: the upper half of the rows move to a new page (one
// INSERT_ROWS there), a DELETE_SPLIT on the old page names the first slot
// moved, the pages are linked, and the new row lands in key order.
TEST_F(SqlServerImageBuilderRowTest, FullClusteredPageSplitsInTheTransaction) {
    std::string script = "database T\nvlf size=1MB\ntable c clustered=k\ncolumn c k int\ncolumn c pad char(1500)\nbegin A\n";
    for (int k : {10, 20, 30, 40, 50}) script += "row insert A c as=r" + std::to_string(k) + " k=" + std::to_string(k) + " pad=x\n";
    script += "row insert A c as=r25 k=25 pad=y\ncommit A\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    const ManifestRowOp* split = nullptr;
    for (const ManifestRowOp& op : b.manifest.rowOps)
        if (op.op == "split") split = &op;
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(split->lsns.size(), 2u);
    const WalkedRecord* ins = RecordAt(b, split->lsns[0]);
    const WalkedRecord* del = RecordAt(b, split->lsns[1]);
    EXPECT_EQ(ins->bytes[14], 2);
    EXPECT_EQ(del->bytes[14], 11);
    EXPECT_EQ(Le32(del->bytes.data() + 24), split->before.page);
    EXPECT_EQ(Le16(del->bytes.data() + 30), split->before.slot);
    EXPECT_EQ(Le16(del->bytes.data() + 48), Elements(*ins).size());
    EXPECT_EQ(Le32(ins->bytes.data() + 24), split->after.page);
    EXPECT_EQ(Le32(ins->bytes.data() + 16), Le32(del->bytes.data() + 16)) << "one transaction";
    const PageView oldPage = ViewPage(Page(b, split->before.page).data());
    const PageView newPage = ViewPage(Page(b, split->after.page).data());
    EXPECT_EQ(oldPage.nextPage, split->after.page);
    EXPECT_EQ(newPage.prevPage, split->before.page);
    // The keys in slot order over the chain: 10 20 25 30 40 50.
    std::vector<std::string> keys;
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    for (uint32_t p : {split->before.page, split->after.page}) {
        const std::vector<uint8_t> page = Page(b, p);
        const PageView pv = ViewPage(page.data());
        for (uint16_t off : pv.slots) {
            const RowView rv = ViewRow(page.data() + off, 8192 - off);
            keys.push_back(ColumnText(page.data() + off, rv, cols[0]));
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "20", "25", "30", "40", "50"}));
    // Each moved row's element in the split's INSERT_ROWS is the row on the new page.
    const auto el = Elements(*ins);
    const std::vector<uint8_t> np = Page(b, split->after.page);
    for (size_t i = 0; i < el.size(); ++i) EXPECT_EQ(RowOnPage(np, static_cast<uint16_t>(i)), el[i]);
}

// A clustered table over many pages gets the non-leaf levels SQL Server
// 2000 writes: index pages (type 2, the level in the header, 0 just above
// the data) whose rows hold the key and the child's page id, the first
// row of a level's first page with a zero key, the root in sysindexes.
// The tests' own descent from the root finds every row by its key, and
// the tree leads to the data pages in their chain order.
TEST_F(SqlServerImageBuilderRowTest, ClusteredIndexHasNonLeafLevels) {
    struct Case {
        const char* name;
        std::string table;
        std::vector<int> keys;   // inserted in this order; the key text is k<NN> padded
        bool variable;           // the key is a varchar (else char(900))
        std::string before;      // lines of the transaction that creates the table
    } cases[] = {
        {"char key, ascending", "table t clustered=k\ncolumn t k char(900)\ncolumn t pad char(3000)\n", {}, false, ""},
        {"varchar key, repeated keys in mixed order",
         "table t clustered=k unique=0\ncolumn t k varchar(800)\ncolumn t pad char(3000)\n", {}, true, ""},
        {"char key, descending, after an index given back by TRUNCATE TABLE",
         "table t clustered=k\ncolumn t k char(900)\ncolumn t pad char(3000)\n", {}, false, ""},
    };
    for (int i = 0; i < 40; ++i) cases[0].keys.push_back(i);
    for (int i = 0; i < 52; ++i) cases[1].keys.push_back(i * 7 % 26);
    for (int i = 30; i-- > 0;) cases[2].keys.push_back(i);
    for (int i = 0; i < 30; ++i) cases[2].before += "row insert P t k=old" + std::to_string(i) + " pad=p\n";
    cases[2].before += "commit P\nbegin Q\ntruncate Q t\ncommit Q\nbegin P2\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyText = [&](int k) {
            char b[8];
            std::snprintf(b, sizeof(b), "k%02d", k);
            return std::string(b) + std::string(c.variable ? 700 : 0, 'x');
        };
        std::string script = "database T\nvlf size=4MB\n" + c.table + "begin P\ncreate P t\n" + c.before + "commit " +
                             (c.before.empty() ? "P" : "P2") + "\nbegin A\n";
        for (int k : c.keys) script += "row insert A t k=" + keyText(k) + " pad=p\n";
        script += "commit A\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        CheckRowPages(b.manifest, b.data, b.log);
        const ManifestTable& mt = b.manifest.tables[0];
        const std::vector<ColumnDesc> cols = Columns(mt);
        const ManifestIndexPages* index = IndexPagesOf(b.manifest, mt.objectId, 1);
        ASSERT_NE(index, nullptr);
        const std::vector<uint8_t> rootPage = Page(b, index->root);
        ASSERT_EQ(rootPage[1], 2) << "the root is an index page";
        const unsigned depth = rootPage[3];
        EXPECT_GE(depth, 1u) << "an intermediate level under the root";
        // The log names the root in the table's sysindexes row.
        bool logged = false;
        for (const ManifestRowOp& op : b.manifest.rowOps)
            for (const ManifestValue& v : op.values)
                logged = logged || (op.table == "sysindexes" && v.hasAfter && v.after.find(HexPage(index->root)) == 0);
        EXPECT_TRUE(logged) << "a sysindexes update sets root " << HexPage(index->root);

        // A row's key as (key text, uniqueifier): an index row's from its
        // fixed part or first variable column, a data row's from its column.
        struct Key {
            std::string text;
            uint32_t uniq = 0;
            bool operator<(const Key& o) const { return text != o.text ? text < o.text : uniq < o.uniq; }
            bool operator==(const Key& o) const = default;
        };
        auto indexKey = [&](const uint8_t* row, const RowView& rv) {
            Key k;
            if (!c.variable) {
                k.text.assign(reinterpret_cast<const char*>(row + 1), 900);
                while (!k.text.empty() && k.text.back() == ' ') k.text.pop_back();
                return k;
            }
            size_t start = rv.varStart;
            for (size_t v = 0; v < rv.varEnds.size(); ++v) {
                if (v == 0) k.text.assign(reinterpret_cast<const char*>(row + start), rv.varEnds[v] - start);
                if (v == 1 && rv.varEnds[v] - start == 4) k.uniq = Le32(row + start);
                start = rv.varEnds[v];
            }
            return k;
        };
        auto dataKey = [&](const uint8_t* row, const RowView& rv) {
            Key k;
            k.text = ColumnText(row, rv, cols[0]);
            while (!k.text.empty() && k.text.back() == ' ') k.text.pop_back();
            if (c.variable && rv.varCount >= 1 && (rv.varEnds[0] & 0x7FFF) - rv.varStart == 4)
                k.uniq = Le32(row + rv.varStart);
            return k;
        };

        // Walk the tree: levels fall by one, each child subtree's keys lie
        // from its row's key to the next row's, data pages come in order.
        std::vector<uint32_t> reached;
        std::map<uint32_t, std::pair<std::optional<Key>, std::optional<Key>>> bounds;  // a child's from its parent
        WalkTree(b, index->root, [&](uint32_t number, const std::vector<uint8_t>& page, const PageView& pv, unsigned d,
                                     std::vector<uint32_t>& next) {
            const unsigned level = depth - d;
            const Key* lo = bounds[number].first ? &*bounds[number].first : nullptr;
            const Key* hi = bounds[number].second ? &*bounds[number].second : nullptr;
            EXPECT_EQ(pv.objectId, mt.objectId);
            if (pv.type == 1) {
                reached.push_back(number);
                for (uint16_t off : pv.slots) {
                    const RowView rv = ViewRow(page.data() + off, 8192 - off);
                    const Key k = dataKey(page.data() + off, rv);
                    if (lo) {
                        EXPECT_FALSE(k < *lo) << "page " << number;
                    }
                    if (hi) {
                        EXPECT_TRUE(k < *hi) << "page " << number;
                    }
                }
                return;
            }
            ASSERT_EQ(pv.type, 2);
            EXPECT_EQ(page[3], level) << "page " << number;
            EXPECT_EQ(pv.indexId, 1);
            EXPECT_EQ(pv.fixedLength, c.variable ? 7 : 907);
            ASSERT_GE(pv.slots.size(), 1u);
            std::vector<Key> keys;
            std::vector<uint32_t> children;
            for (size_t s = 0; s < pv.slots.size(); ++s) {
                const uint8_t* row = page.data() + pv.slots[s];
                const RowView rv = ViewIndexRow(row, 8192 - pv.slots[s], pv.fixedLength);
                ASSERT_EQ(rv.error, "");
                EXPECT_EQ(rv.type, 3);
                if (s == 0 && !lo) {
                    EXPECT_EQ(row[0], 0x16) << "the lowest row: zero key, a null bitmap, nothing variable";
                    EXPECT_EQ(rv.length, pv.fixedLength + 2u + 1u);
                }
                keys.push_back(s == 0 && lo ? *lo : indexKey(row, rv));
                children.push_back(ChildOf(row, pv));
                EXPECT_EQ(Le16(row + pv.fixedLength - 2), 1) << "file 1";
            }
            for (size_t s = 1; s < keys.size(); ++s) EXPECT_TRUE(keys[s - 1] < keys[s]) << "page " << number;
            for (size_t s = 0; s < children.size(); ++s) {
                if (level == 0) {
                    EXPECT_EQ(Page(b, children[s])[1], 1) << "level 0 leads to data pages";
                } else {
                    EXPECT_EQ(Page(b, children[s])[3] + 1u, level);
                }
                const Key* childLo = s == 0 ? lo : &keys[s];
                const Key* childHi = s + 1 < keys.size() ? &keys[s + 1] : hi;
                bounds[children[s]] = {childLo ? std::optional<Key>(*childLo) : std::nullopt,
                                       childHi ? std::optional<Key>(*childHi) : std::nullopt};
                next.push_back(children[s]);
            }
        });
        std::vector<uint32_t> chain;
        for (uint32_t p = index->first; p && chain.size() < 1000; p = ViewPage(Page(b, p).data()).nextPage) chain.push_back(p);
        EXPECT_EQ(reached, chain);
        EXPECT_GE(chain.size(), c.keys.size() / 2);

        // Every row is found by descending from the root: in each index page
        // the last row whose key is not above the sought key (slot 0 below all).
        size_t found = 0;
        std::map<std::string, uint32_t> seen;
        for (int kv : c.keys) {
            const Key want{keyText(kv), seen[keyText(kv)]++};
            uint32_t number = index->root;
            for (int guard = 0; guard < 10; ++guard) {
                const std::vector<uint8_t> page = Page(b, number);
                const PageView pv = ViewPage(page.data());
                if (pv.type != 2) break;
                size_t pick = 0;
                for (size_t s = 1; s < pv.slots.size(); ++s) {
                    const uint8_t* row = page.data() + pv.slots[s];
                    if (want < indexKey(row, ViewIndexRow(row, 8192 - pv.slots[s], pv.fixedLength))) break;
                    pick = s;
                }
                number = Le32(page.data() + pv.slots[pick] + pv.fixedLength - 6);
            }
            const std::vector<uint8_t> page = Page(b, number);
            const PageView pv = ViewPage(page.data());
            ASSERT_EQ(pv.type, 1);
            for (uint16_t off : pv.slots)
                if (dataKey(page.data() + off, ViewRow(page.data() + off, 8192 - off)) == want) ++found;
        }
        EXPECT_EQ(found, c.keys.size());
    }
}

// A clustered row that no longer fits its page: SQL Server splits the page
// so the row fits (a row of up to 8,060 bytes always fits a page of its
// own), twice where one split is not enough, and changes the row in place
// (or, as a delete and insert, puts the new row behind its ghost). Every
// row is read from the root through the index pages by the tests' reader.
TEST_F(SqlServerImageBuilderRowTest, AGrownClusteredRowGetsRoomFromASplit) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, size_t>> rows;  // key and pad length, inserted first
        std::string change;                         // the line of the change
        std::vector<std::pair<int, size_t>> after;  // the rows in key order
        size_t pages;                               // data pages then
    } cases[] = {
        {"3,900 bytes grown to 4,300 in place", {{1, 3900}, {2, 3900}}, "row update A c r1 pad=" + std::string(4300, 'g'),
         {{1, 4300}, {2, 3900}}, 2},
        {"the second row grown in place", {{1, 3900}, {2, 3900}}, "row update A c r2 pad=" + std::string(4300, 'g'),
         {{1, 3900}, {2, 4300}}, 2},
        {"grown as a delete and insert: the ghost stays", {{1, 3900}, {2, 3900}},
         "row update A c r1 pad=" + std::string(4300, 'g') + " shape=delete-insert", {{1, 4300}, {2, 3900}}, 3},
        {"the middle row of three grown", {{1, 2000}, {2, 3900}, {3, 2000}},
         "row update A c r2 pad=" + std::string(4300, 'g'), {{1, 2000}, {2, 4300}, {3, 2000}}, 2},
        {"grown to the largest row", {{1, 3900}, {2, 3900}}, "row update A c r1 pad=" + std::string(8000, 'g'),
         {{1, 8000}, {2, 3900}}, 2},
        {"an insert of 4,300 bytes between two rows of 3,900", {{1, 3900}, {3, 3900}},
         "row insert A c as=r2 k=2 pad=" + std::string(4300, 'g'), {{1, 3900}, {2, 4300}, {3, 3900}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "database T\nvlf size=1MB\ntable c clustered=k\ncolumn c k int\ncolumn c pad varchar(8000)\n"
                             "begin A\ncreate A c\n";
        for (auto [k, n] : c.rows)
            script += "row insert A c as=r" + std::to_string(k) + " k=" + std::to_string(k) + " pad=" + std::string(n, 'p') + "\n";
        script += c.change + "\ncommit A\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        CheckRowPages(b.manifest, b.data, b.log);
        bool split = false;
        for (const ManifestRowOp& op : b.manifest.rowOps) split = split || op.op == "split";
        EXPECT_TRUE(split);
        const ManifestRowOp& last = b.manifest.rowOps.back();
        if (c.change.rfind("row update", 0) == 0 && c.change.find("shape=") == std::string::npos) {
            EXPECT_EQ(last.shape, "modify-row");
            EXPECT_EQ(RecordAt(b, last.lsns.at(0))->bytes[14], 4) << "changed in place";
        }
        const ManifestTable& mt = b.manifest.tables[0];
        const std::vector<ColumnDesc> cols = Columns(mt);
        const ManifestIndexPages* index = IndexPagesOf(b.manifest, mt.objectId, 1);
        ASSERT_NE(index, nullptr);
        // Down from the root through every index row; the live rows of the
        // data pages in the order reached.
        std::vector<std::pair<int, size_t>> read;
        size_t dataPages = 0;
        WalkTree(b, index->root, [&](uint32_t, const std::vector<uint8_t>& page, const PageView& pv, unsigned,
                                     std::vector<uint32_t>& next) {
            EXPECT_EQ(pv.objectId, mt.objectId);
            if (pv.type == 2) {
                for (uint16_t off : pv.slots) {
                    const RowView rv = ViewIndexRow(page.data() + off, 8192 - off, pv.fixedLength);
                    ASSERT_EQ(rv.error, "");
                    next.push_back(ChildOf(page.data() + off, pv));
                }
                return;
            }
            ASSERT_EQ(pv.type, 1);
            ++dataPages;
            for (uint16_t off : pv.slots) {
                const RowView rv = ViewRow(page.data() + off, 8192 - off);
                ASSERT_EQ(rv.error, "");
                if (rv.type != 0) continue;  // the ghost
                read.emplace_back(std::stoi(ColumnText(page.data() + off, rv, cols[0])),
                                  (rv.varEnds.at(0) & 0x7FFF) - rv.varStart);
            }
        });
        EXPECT_EQ(read, c.after);
        EXPECT_EQ(dataPages, c.pages);
        // The manifest names where the changed row now lies.
        const std::vector<uint8_t> page = Page(b, last.after.page);
        const PageView pv = ViewPage(page.data());
        ASSERT_LT(last.after.slot, pv.slots.size());
        const RowView rv = ViewRow(page.data() + pv.slots[last.after.slot], 8192 - pv.slots[last.after.slot]);
        EXPECT_EQ(rv.type, 0);
        size_t longest = 0;  // the changed row is the longest
        for (auto [k, n] : c.after) longest = std::max(longest, n);
        EXPECT_EQ((rv.varEnds.at(0) & 0x7FFF) - rv.varStart, longest);
    }
}

// A row longer than the 8,060 bytes a page holds is refused in every
// shape: the insert, and an update of a heap row (home or already
// forwarded) or of a clustered row, which no move behind a stub and no
// split gives room.
TEST_F(SqlServerImageBuilderRowTest, ARowLongerThanAPageHoldsIsRefused) {
    const std::string wide = "pad=" + std::string(5000, 'x') + " more=" + std::string(4000, 'y');
    struct Case {
        const char* name;
        std::string table;  // h (a heap) or c (clustered)
        std::string before;  // lines after the rows' inserts
        std::string change;
    } cases[] = {
        {"an insert", "h", "", "row insert A h as=r3 id=3 " + wide},
        {"a heap row's update", "h", "", "row update A h r1 " + wide},
        {"a forwarded heap row's update", "h", "row update A h r1 pad=" + std::string(6000, 'f') + "\n",
         "row update A h r1 " + wide},
        {"a clustered row's update", "c", "", "row update A c r1 " + wide},
        {"a clustered row's update as a delete and insert", "c", "", "row update A c r1 " + wide + " shape=delete-insert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "database T\nvlf size=1MB\ntable h\ntable c clustered=id\n";
        for (const char* t : {"h", "c"})
            script += std::string("column ") + t + " id int\ncolumn " + t + " pad varchar(8000) null\ncolumn " + t +
                      " more varchar(8000) null\n";
        script += "begin A\n";
        for (int id : {1, 2})
            script += "row insert A " + c.table + " as=r" + std::to_string(id) + " id=" + std::to_string(id) +
                      " pad=" + std::string(3900, 'a') + "\n";
        script += c.before;
        const int line = static_cast<int>(std::count(script.begin(), script.end(), '\n')) + 1;
        ImageManifest m;
        EXPECT_FALSE(Build(script + c.change + "\ncommit A\n", m));
        // The row's whole bytes: its values, a null bitmap of three columns
        // and the offsets of its two variable columns.
        EXPECT_EQ(m_err, "line " + std::to_string(line) + ": a row of 9017 bytes does not fit in a page");
    }
}

// A table's nonclustered index gets the pages SQL Server 2000 writes:
// index pages (type 2, the index's id) whose leaf rows (level 0) hold the
// key and the row locator, the RID on a heap and the clustered key (with
// its uniqueifier) on a clustered table, and non-leaf levels above them;
// every change is logged on them as INSERT_ROWS and DELETE_ROWS of the
// INDEX_LEAF context, DELETE_SPLIT and INDEX_INTERIOR for their splits,
// compensation records for a rollback. The tests' own walk from the
// index's root finds one leaf row for each live row, in key order, that
// leads back to the row; the IAM, PFS and a full backup hold the pages.
TEST_F(SqlServerImageBuilderRowTest, NonclusteredIndexesHaveTheirPages) {
    struct Case {
        const char* name;
        std::string table;
        int keys;  // k is the insert's number modulo this
    } cases[] = {
        {"heap: the RID", "table t\n", 60},
        {"unique clustered: the key", "table t clustered=k\n", 1000},
        {"non-unique clustered: the key and its uniqueifier", "table t clustered=k unique=0\n", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = [](int i) { return std::to_string(i * 7 % 31) + std::string(300, 'n'); };
        std::string script = "database T\nvlf size=4MB\n" + c.table +
                             "column t k int\ncolumn t name varchar(400) null\ncolumn t pad char(200)\n"
                             "index t byname columns=name\nbegin A\ncreate A t\ncommit A\nbegin B\n";
        for (int i = 0; i < 90; ++i)
            script += "row insert B t as=r" + std::to_string(i) + " k=" + std::to_string(i % c.keys) + " name=" + name(i) +
                      " pad=p\n";
        script += "row insert B t as=nul k=90 pad=p\ncommit B\nbegin C\nrow delete C t r3\n"
                  "row update C t r4 name=zz\nrow update C t r5 pad=q\ncommit C\n"
                  "begin D\nrow insert D t k=91 name=gone pad=p\nrow delete D t r6\nabort D\n"
                  "backup database full.bak\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        CheckRowPages(b.manifest, b.data, b.log);
        const ManifestTable& mt = b.manifest.tables[0];
        const std::vector<ColumnDesc> cols = Columns(mt);
        const ManifestIndexPages* index = IndexPagesOf(b.manifest, mt.objectId, 2);
        ASSERT_NE(index, nullptr);
        const std::vector<uint8_t> rootPage = Page(b, index->root);
        ASSERT_EQ(rootPage[1], 2);
        EXPECT_GE(rootPage[3], 1u) << "a non-leaf level over the leaves";

        // A leaf row's key and locator, read by the row's own layout: the
        // fixed part is the clustered key (int) or the RID, the name is the
        // first variable column, the uniqueifier the second.
        struct Leaf {
            bool nameNull = false;
            std::string name;
            uint32_t key = 0, uniq = 0, page = 0;
            uint16_t slot = 0;
        };
        const bool heap = !mt.clustered;
        std::vector<Leaf> leaves;
        std::vector<uint32_t> reached;
        const std::vector<uint32_t> seen = WalkTree(b, index->root, [&](uint32_t number, const std::vector<uint8_t>& page,
                                                                        const PageView& pv, unsigned d,
                                                                        std::vector<uint32_t>& next) {
            const unsigned level = rootPage[3] - d;
            ASSERT_EQ(pv.type, 2) << "page " << number;
            EXPECT_EQ(pv.indexId, 2);
            EXPECT_EQ(pv.objectId, mt.objectId);
            EXPECT_EQ(page[3], level) << "page " << number;
            const unsigned locator = heap ? 8 : 4;
            EXPECT_EQ(pv.fixedLength, 1 + locator + (level ? 6 : 0)) << "page " << number;
            for (uint16_t off : pv.slots) {
                const uint8_t* row = page.data() + off;
                const RowView rv = ViewIndexRow(row, 8192 - off, pv.fixedLength);
                ASSERT_EQ(rv.error, "");
                EXPECT_EQ(rv.type, 3);
                ASSERT_EQ(rv.columns, 2u + (mt.clustered && !mt.unique ? 1 : 0)) << "the name, the locator";
                if (level) {
                    next.push_back(ChildOf(row, pv));
                    continue;
                }
                Leaf l;
                l.nameNull = rv.nulls.at(0);
                if (rv.varCount >= 1) l.name.assign(reinterpret_cast<const char*>(row + rv.varStart), (rv.varEnds[0] & 0x7FFF) - rv.varStart);
                if (rv.varCount >= 2) l.uniq = Le32(row + (rv.varEnds[0] & 0x7FFF));
                if (heap) {
                    l.page = Le32(row + 1);
                    EXPECT_EQ(Le16(row + 5), 1) << "file 1";
                    l.slot = Le16(row + 7);
                } else {
                    l.key = Le32(row + 1);
                }
                leaves.push_back(l);
            }
            if (level == 0) reached.push_back(number);
        });
        std::vector<uint32_t> chain;
        for (uint32_t p = index->first; p && chain.size() < 100; p = ViewPage(Page(b, p).data()).nextPage) chain.push_back(p);
        EXPECT_EQ(reached, chain) << "the leaves in their chain's order";
        EXPECT_GE(chain.size(), 3u);
        for (size_t i = 1; i < leaves.size(); ++i) {
            const Leaf& a = leaves[i - 1];
            const Leaf& z = leaves[i];
            const auto order = [](const Leaf& l) { return std::make_tuple(!l.nameNull, l.name, l.key, l.uniq, l.page, l.slot); };
            EXPECT_LT(order(a), order(z)) << "leaf rows " << i - 1 << " and " << i;
        }

        // The live rows of the data pages, and the leaf row of each.
        std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint16_t>, std::string> rows;  // locator -> name
        for (const ManifestDataPage& mp : b.manifest.rowPages) {
            if (mp.objectId != mt.objectId || mp.type != 1) continue;
            const std::vector<uint8_t> page = Page(b, mp.page);
            const PageView pv = ViewPage(page.data());
            for (size_t s = 0; s < pv.slots.size(); ++s) {
                if (!pv.slots[s]) continue;
                const uint8_t* row = page.data() + pv.slots[s];
                const RowView rv = ViewRow(row, 8192 - pv.slots[s]);
                if (rv.type != 0) continue;
                const uint32_t key = static_cast<uint32_t>(std::stoul(ColumnText(row, rv, cols[0])));
                // A data row's uniqueifier is its first variable column.
                uint32_t uniq = 0;
                if (mt.clustered && !mt.unique && rv.varCount >= 1 && (rv.varEnds[0] & 0x7FFF) - rv.varStart == 4)
                    uniq = Le32(row + rv.varStart);
                const std::string text = ColumnText(row, rv, cols[1]);
                rows[heap ? std::make_tuple(0u, 0u, mp.page, static_cast<uint16_t>(s))
                          : std::make_tuple(key, uniq, 0u, static_cast<uint16_t>(0))] = text;
            }
        }
        ASSERT_EQ(rows.size(), 90u) << "91 inserted, one deleted, the aborted changes undone";
        ASSERT_EQ(leaves.size(), rows.size());
        for (const Leaf& l : leaves) {
            auto it = rows.find(heap ? std::make_tuple(0u, 0u, l.page, l.slot) : std::make_tuple(l.key, l.uniq, 0u, uint16_t(0)));
            ASSERT_NE(it, rows.end()) << "a leaf row leads to no row: " << l.key << "/" << l.uniq << " " << l.page << ":" << l.slot;
            EXPECT_EQ(it->second, l.nameNull ? "NULL" : l.name);
            rows.erase(it);
        }
        EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [](const Leaf& l) { return l.nameNull; }), 1);
        EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [](const Leaf& l) { return l.name == "zz"; }), 1);

        // The records on the index's pages.
        std::map<std::pair<int, int>, size_t> records;  // (op, context) -> records
        auto count = [&](int op, int context) { return records[{op, context}]; };
        for (const WalkedRecord& r : b.log.records) {
            if (r.bytes.size() < 56 || Le32(r.bytes.data() + 32) != mt.objectId) continue;
            const uint8_t context = r.bytes[15];
            // The clustered index's own non-leaf pages are INDEX_INTERIOR too.
            if ((context != 3 && context != 4) || Le16(r.bytes.data() + 46) != 2) continue;
            ++records[{r.bytes[14], context}];
        }
        // Each leaf split is one INSERT_ROWS of the rows moved and a
        // DELETE_SPLIT; the other inserts are the 91 rows, the update's new
        // row, the aborted insert and the rollback's reinsert; the deletes
        // are the two deletes, the update's old row and the rollback's
        // undoing of the insert.
        EXPECT_GE(count(11, 3), 2u) << "leaf splits";
        EXPECT_EQ(count(2, 3) - count(11, 3), 94u);
        EXPECT_EQ(count(3, 3), 4u);
        // A split's new page gets its index row a level up (the first
        // split's with the new root's two rows in one record); a non-leaf
        // split logs its moved rows too.
        EXPECT_EQ(count(2, 4), count(11, 3) + 2 * count(11, 4));
        size_t compensations = 0;
        for (const ManifestRecord& r : b.manifest.records)
            compensations += r.context == 3 && (r.flags & 1) && r.rowId.page && std::count(seen.begin(), seen.end(), r.rowId.page);
        EXPECT_EQ(compensations, 2u) << "the rollback's delete and reinsert of the index rows";

        // The IAM chain of the index holds its pages; the PFS has them
        // allocated; the full backup holds them as the data file does.
        std::set<uint32_t> iamPages;
        for (const ManifestIam& iam : b.manifest.iams)
            if (iam.objectId == mt.objectId && iam.indexId == 2) {
                iamPages.insert(iam.singlePages.begin(), iam.singlePages.end());
                for (uint32_t e : iam.extents)
                    for (uint32_t p = e; p < e + 8; ++p) iamPages.insert(p);
            }
        std::set<uint32_t> pfsAllocated;
        for (const ManifestPfs& pf : b.manifest.pfs)
            if (pf.value & 0x40) pfsAllocated.insert(pf.page);
        const ManifestBackup& full = b.manifest.backups.at(0);
        const std::vector<uint8_t> bak = ReadAll(full.path);
        const auto& stream = full.mtf.sets.at(0).data.at(0);
        std::map<uint32_t, std::vector<uint8_t>> backed;
        for (size_t at = stream.payloadPosition; at + 8192 <= stream.payloadPosition + stream.payloadLength; at += 8192) {
            if (bak[at] == 0) continue;
            backed[Le32(bak.data() + at + 32)].assign(bak.begin() + static_cast<ptrdiff_t>(at), bak.begin() + static_cast<ptrdiff_t>(at + 8192));
        }
        for (uint32_t p : seen) {
            EXPECT_TRUE(iamPages.count(p)) << "page " << p << " in the index's IAM";
            EXPECT_TRUE(pfsAllocated.count(p)) << "page " << p << " allocated in the PFS";
            ASSERT_TRUE(backed.count(p)) << "page " << p << " in the full backup";
            std::vector<uint8_t> copy = backed.at(p);
            RestoreTornBits(copy.data());
            EXPECT_EQ(copy, Page(b, p)) << "page " << p;
        }
    }
}

// BLOB values kept out of the row: a text pointer to a small root, a text
// pointer to a large root over three data fragments, and an in-row root of
// a table with text in row; each fragment is an INSERT_ROWS of the row's
// transaction, and the value read through the tree is the script's.
TEST_F(SqlServerImageBuilderRowTest, BlobValuesLieInFragmentTrees) {
    const std::string big(2500, 'q'), wide = "abc";
    std::string script = "database T\nvlf size=1MB\n"
                         "table d textfragment=1000\ncolumn d id int\ncolumn d body text null\ncolumn d pic image null\n"
                         "table r textinrow=100 textfragment=50\ncolumn r id int\ncolumn r note ntext null\n"
                         "begin A\n";
    script += "row insert A d as=small id=1 body=short pic=0x0102\n";
    script += "row insert A d as=three id=2 body=" + big + "\n";
    script += "row insert A r as=inrow id=1 note=tiny\n";
    script += "row insert A r as=rooted id=2 note=" + std::string(150, 'z') + "\n";
    script += "commit A\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    CheckRowPages(b.manifest, b.data, b.log);
    struct Expect {
        size_t op;
        size_t varColumn;
        bool outOfRow;
        std::string value;
        size_t fragments;
    } cases[] = {
        {0, 1, true, "short", 1},
        {0, 2, true, "\x01\x02", 1},
        {1, 1, true, big, 4},
        {2, 1, false, "t\0i\0n\0y\0", 0},
        {3, 1, true, std::string(150, 'z'), 0},
    };
    std::string wideZ;
    for (int i = 0; i < 150; ++i) wideZ += std::string("z\0", 2);
    cases[4].value = wideZ;
    cases[3].value = std::string("t\0i\0n\0y\0", 8);
    cases[4].fragments = 300 / 50;
    for (const Expect& e : cases) {
        SCOPED_TRACE("row op " + std::to_string(e.op) + " column " + std::to_string(e.varColumn));
        const ManifestRowOp& op = b.manifest.rowOps[e.op];
        const std::vector<uint8_t> row = RowOnPage(Page(b, op.after.page), op.after.slot);
        const RowView rv = ViewRow(row.data(), row.size());
        bool outOfRow = false;
        const std::vector<uint8_t> v = VarColumn(row.data(), rv, e.varColumn, outOfRow);
        EXPECT_EQ(outOfRow, e.outOfRow);
        if (!e.outOfRow) {
            EXPECT_EQ(std::string(v.begin(), v.end()), e.value);
            continue;
        }
        const BlobRead br = ReadBlob(b.data, v.data(), v.size());
        EXPECT_EQ(br.error, "");
        EXPECT_EQ(std::string(br.data.begin(), br.data.end()), e.value);
        EXPECT_EQ(br.fragments, e.fragments);
    }
    // The three-fragment value: manifest, and one INSERT_ROWS per fragment
    // in the row's transaction, before the row's own insert.
    const ManifestBlob* three = nullptr;
    for (const ManifestBlob& mb : b.manifest.blobs)
        if (mb.row == "three") three = &mb;
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->form, "pointer");
    ASSERT_EQ(three->fragments.size(), 4u);
    EXPECT_EQ(three->fragments[0].kind, 2);
    EXPECT_EQ(three->fragments[3].dataBytes, 500u);
    ASSERT_EQ(three->lsns.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const WalkedRecord* r = RecordAt(b, three->lsns[i]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->bytes[14], 2);
        EXPECT_EQ(r->bytes[15], 5) << "TEXT_MIX";
        EXPECT_EQ(Le16(r->bytes.data() + 46), 255);
        const ManifestFragment& f = three->fragments[i == 3 ? 0 : i + 1];
        EXPECT_EQ(Le32(r->bytes.data() + 24), f.rid.page);
        EXPECT_EQ(Le16(r->bytes.data() + 30), f.rid.slot);
        EXPECT_EQ(Elements(*r)[0].size(), f.length);
        EXPECT_EQ(Le32(r->bytes.data() + 16), Le32(RecordAt(b, b.manifest.rowOps[1].lsns[0])->bytes.data() + 16));
        EXPECT_LT(CompareLsn(three->lsns[i], b.manifest.rowOps[1].lsns[0]), 0);
    }
    EXPECT_EQ(b.manifest.rowOps[1].values[1].after, big) << "the manifest gives the whole value";
}

// Damage for the row readers' tables of hostile input, each in one image:
// the damage changes the one field it names.
TEST_F(SqlServerImageBuilderRowTest, RowDamageChangesTheFieldItNames) {
    std::string base = "database T\nvlf size=1MB\ntable h textfragment=100\ncolumn h id int\n"
                       "column h pad varchar(5000) null\ncolumn h body text null\nbegin A\n";
    base += "row insert A h as=a id=1 pad=" + std::string(3900, 'a') + " body=" + std::string(250, 'b') + "\n";
    base += "row insert A h as=b id=2 pad=" + std::string(3900, 'b') + "\n";
    base += "row update A h a pad=" + std::string(4400, 'A') + "\ncommit A\n";
    struct Case {
        const char* kind;
        std::function<void(const Built&)> check;
    } cases[] = {
        {"offset-past-page value=9000",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[1];
             EXPECT_EQ(ViewPage(Page(b, op.after.page).data()).slots[op.after.slot], 9000);
         }},
        {"column-count",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[1];
             const std::vector<uint8_t> page = Page(b, op.after.page);
             const uint16_t off = ViewPage(page.data()).slots[op.after.slot];
             const RowView rv = ViewRow(page.data() + off, 8192 - off);
             EXPECT_EQ(rv.columns, 65535);
             EXPECT_NE(rv.error, "") << "the short row cannot hold that many columns";
         }},
        {"stub-self",
         [](const Built& b) {
             const ManifestRowOp& fwd = b.manifest.rowOps[2];
             const std::vector<uint8_t> page = Page(b, fwd.before.page);
             const uint8_t* stub = page.data() + ViewPage(page.data()).slots[fwd.before.slot];
             EXPECT_EQ(stub[0], 0x04);
             EXPECT_EQ(Le32(stub + 1), fwd.before.page);
             EXPECT_EQ(Le16(stub + 7), fwd.before.slot);
         }},
        {"lsn-cycle",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[1];
             const PageView pv = ViewPage(Page(b, op.after.page).data());
             const Lsn pageLsn{pv.lsnSeq, pv.lsnBlock, pv.lsnSlot};
             const WalkedRecord* r = RecordAt(b, pageLsn);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(LsnAt(r->bytes.data() + 36), pageLsn) << "the record names itself";
         }},
        {"blob-cycle column=body",
         [](const Built& b) {
             const ManifestRowOp& op = b.manifest.rowOps[2];
             const std::vector<uint8_t> row = RowOnPage(Page(b, op.after.page), op.after.slot);
             const RowView rv = ViewRow(row.data(), row.size());
             bool out = false;
             const std::vector<uint8_t> ptr = VarColumn(row.data(), rv, 2, out);
             ASSERT_TRUE(out);
             const BlobRead br = ReadBlob(b.data, ptr.data(), ptr.size());
             EXPECT_NE(br.error, "") << "the walk meets the root again";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string script = base;
        const std::string row = std::string(c.kind).rfind("stub", 0) == 0 || std::string(c.kind).rfind("blob", 0) == 0 ? "a" : "b";
        script += "damage row h " + row + " kind=" + c.kind + "\n";
        Built b;
        ASSERT_TRUE(BuildAll(script, b)) << m_err;
        ASSERT_FALSE(b.manifest.damages.empty());
        c.check(b);
    }
    ImageManifest m;
    EXPECT_FALSE(Build(base + "damage row h b kind=stub-self\n", m));
    EXPECT_NE(m_err.find("row b is not forwarded"), std::string::npos) << m_err;
}

// A full backup holds the tables' pages as they were at its line; a
// differential after it holds the pages changed since, which read as the
// data file's pages.
TEST_F(SqlServerImageBuilderRowTest, DatabaseBackupsHoldThePagesOfTheirTime) {
    const std::string script =
        "database T\nvlf size=1MB\ntable a\ncolumn a id int\ntable b\ncolumn b id int\n"
        "begin A\nrow insert A a as=r id=1\nrow insert A b as=s id=1\ncommit A\n"
        "backup database full.bak\n"
        "begin B\nrow update B b s id=2\ncommit B\n"
        "backup diff diff.bak\n"
        "begin C\nrow update C a r id=3\ncommit C\n";
    Built b;
    ASSERT_TRUE(BuildAll(script, b)) << m_err;
    ASSERT_EQ(b.manifest.backups.size(), 2u);
    const ManifestBackup& full = b.manifest.backups[0];
    const ManifestBackup& diff = b.manifest.backups[1];
    EXPECT_EQ(full.type, 'D');
    EXPECT_EQ(diff.type, 'I');
    auto stream = [](const ManifestBackup& m) {
        const std::vector<uint8_t> bak = ReadAll(m.path);
        const auto& d = m.mtf.sets.at(0).data.at(0);
        return std::vector<uint8_t>(bak.begin() + static_cast<ptrdiff_t>(d.payloadPosition),
                                    bak.begin() + static_cast<ptrdiff_t>(d.payloadPosition + d.payloadLength));
    };
    // The pages of a stream by the page id in their headers, as a data-set
    // reader maps them.
    auto pages = [](const std::vector<uint8_t>& s) {
        std::map<uint32_t, std::vector<uint8_t>> out;
        for (size_t at = 0; at + 8192 <= s.size(); at += 8192) {
            if (s[at] == 0) continue;
            std::vector<uint8_t> p(s.begin() + static_cast<ptrdiff_t>(at), s.begin() + static_cast<ptrdiff_t>(at + 8192));
            RestoreTornBits(p.data());
            out[Le32(p.data() + 32)] = p;
        }
        return out;
    };
    const auto fullPages = pages(stream(full));
    const auto diffPages = pages(stream(diff));
    const uint32_t pageA = b.manifest.rowOps[0].after.page, pageB = b.manifest.rowOps[1].after.page;
    const std::vector<ColumnDesc> cols = Columns(b.manifest.tables[0]);
    auto id = [&](const std::vector<uint8_t>& page) {
        const uint16_t off = ViewPage(page.data()).slots.at(0);
        const RowView rv = ViewRow(page.data() + off, 8192 - off);
        return ColumnText(page.data() + off, rv, cols[0]);
    };
    ASSERT_TRUE(fullPages.count(pageA) && fullPages.count(pageB));
    EXPECT_EQ(id(fullPages.at(pageB)), "1") << "the full backup is older than the update";
    EXPECT_EQ(diffPages.size(), 3u) << "file header, boot page and the changed page";
    ASSERT_TRUE(diffPages.count(pageB));
    EXPECT_FALSE(diffPages.count(pageA));
    EXPECT_EQ(id(diffPages.at(pageB)), "2");
    EXPECT_EQ(id(Page(b, pageA)), "3") << "the data file has the last change";
    EXPECT_EQ(b.manifest.lastDbBackupLsn, full.last);
}
}  // namespace
