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

#include "RowImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

class SqlServerImageBuilderRowTest : public RowImageFixture {};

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

}  // namespace
