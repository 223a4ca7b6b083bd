// Cross-check with data files written by real SQL Server installations:
// their data pages follow the page header, slot array and row layout the
// builder writes, and the builder's row for a known table's values appears
// byte for byte on the real page that holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"
#include "RowDecode.h"
#include "TableModel.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

class SqlServerImageBuilderRealFileTest : public ImageFixture {
protected:
    static std::vector<uint8_t> Real(const char* name) {
        const std::string path = std::string(VANTREL_FIXTURES_DIR) + "/" + name;
        return std::filesystem::exists(path) ? ReadAll(path) : std::vector<uint8_t>();
    }
    // Page p of a file, its torn bits put back.
    static std::vector<uint8_t> PageOf(const std::vector<uint8_t>& file, size_t p) {
        std::vector<uint8_t> v(file.begin() + static_cast<ptrdiff_t>(p * 8192),
                               file.begin() + static_cast<ptrdiff_t>((p + 1) * 8192));
        RestoreTornBits(v.data());
        return v;
    }
};

// Every data page: slot offsets behind the header and below the free data
// offset, rows that parse and do not overlap, a null bitmap in every data
// row, and, on the pages of user tables, the free count the builder
// computes (the page's bytes minus header, slot array and rows).
TEST_F(SqlServerImageBuilderRealFileTest, DataPagesHaveTheBuildersLayout) {
    for (const char* name : {"pubs.mdf", "NORTHWND.MDF"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> file = Real(name);
        if (file.empty()) GTEST_SKIP() << "no real files";
        size_t pages = 0, rows = 0, freeChecked = 0;
        for (size_t p = 0; p < file.size() / 8192; ++p) {
            uint8_t* page = file.data() + p * 8192;
            if (page[1] != 1) continue;
            RestoreTornBits(page);
            const PageView pv = ViewPage(page);
            SCOPED_TRACE("page " + std::to_string(p));
            EXPECT_EQ(page[0], 1);
            EXPECT_EQ(pv.thisPage, p);
            EXPECT_LE(pv.freeData, 8192 - 2 * pv.slots.size());
            size_t used = 0;
            std::vector<std::pair<size_t, size_t>> spans;
            for (uint16_t off : pv.slots) {
                if (!off) continue;
                EXPECT_GE(off, 96);
                const RowView rv = ViewRow(page + off, pv.freeData > off ? pv.freeData - off : 0);
                ASSERT_EQ(rv.error, "") << "slot offset " << off;
                if (rv.type == 0 || rv.type == 1 || rv.type == 6) {
                    EXPECT_EQ(rv.status & 0x10, 0x10);
                }
                used += rv.length;
                spans.emplace_back(off, off + rv.length);
                ++rows;
            }
            std::sort(spans.begin(), spans.end());
            for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
            const bool systemUnit = pv.indexId == 0 && pv.objectId < 100;
            if (!systemUnit) {
                EXPECT_EQ(pv.freeCount, 8192 - 96 - 2 * pv.slots.size() - used);
                ++freeChecked;
            } else {
                EXPECT_LE(pv.freeCount, 8192 - 96 - 2 * pv.slots.size() - used);
            }
            ++pages;
        }
        EXPECT_GT(pages, 50u);
        EXPECT_GT(rows, 1000u);
        EXPECT_GT(freeChecked, 50u);
    }
}

// The builder's rows for pubs' authors and Northwind's Products, from the
// same column definitions and values, are the rows on the real pages.
TEST_F(SqlServerImageBuilderRealFileTest, BuiltRowsMatchRealRows) {
    const struct {
        const char* file;
        std::string script;
    } cases[] = {
        {"pubs.mdf",
         "table authors clustered=au_id\ncolumn authors au_id varchar(11)\ncolumn authors au_lname varchar(40)\n"
         "column authors au_fname varchar(20)\ncolumn authors phone char(12)\ncolumn authors address varchar(40) null\n"
         "column authors city varchar(20) null\ncolumn authors state char(2) null\ncolumn authors zip char(5) null\n"
         "column authors contract bit\nbegin A\n"
         "row insert A authors au_id=172-32-1176 au_lname=White au_fname=Johnson phone=\"408 496-7223\" "
         "address=\"10932 Bigge Rd.\" city=\"Menlo Park\" state=CA zip=94025 contract=1\n"
         "row insert A authors au_id=213-46-8915 au_lname=Green au_fname=Marjorie phone=\"415 986-7020\" "
         "address=\"309 63rd St. #411\" city=Oakland state=CA zip=94618 contract=1\ncommit A\n"},
        {"NORTHWND.MDF",
         "table Products clustered=ProductID\ncolumn Products ProductID int identity=1,1\n"
         "column Products ProductName nvarchar(40)\ncolumn Products SupplierID int null\n"
         "column Products CategoryID int null\ncolumn Products QuantityPerUnit nvarchar(20) null\n"
         "column Products UnitPrice money null\ncolumn Products UnitsInStock smallint null\n"
         "column Products UnitsOnOrder smallint null\ncolumn Products ReorderLevel smallint null\n"
         "column Products Discontinued bit\nbegin A\n"
         "row insert A Products ProductName=Chai SupplierID=1 CategoryID=1 QuantityPerUnit=\"10 boxes x 20 bags\" "
         "UnitPrice=18 UnitsInStock=39 UnitsOnOrder=0 ReorderLevel=10 Discontinued=0\n"
         "row insert A Products ProductName=Chang SupplierID=1 CategoryID=1 QuantityPerUnit=\"24 - 12 oz bottles\" "
         "UnitPrice=19 UnitsInStock=17 UnitsOnOrder=40 ReorderLevel=25 Discontinued=0\ncommit A\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> real = Real(c.file);
        if (real.empty()) GTEST_SKIP() << "no real files";
        ImageManifest m;
        ASSERT_TRUE(Build("database R\nvlf size=64KB\n" + c.script, m, c.file)) << m_err;
        std::vector<uint8_t> built = ReadAll(m.dataPath);
        ASSERT_EQ(m.rowOps.size(), 2u);
        for (const ManifestRowOp& op : m.rowOps) {
            uint8_t* page = built.data() + static_cast<size_t>(op.after.page) * 8192;
            RestoreTornBits(page);
            const PageView pv = ViewPage(page);
            const RowView rv = ViewRow(page + pv.slots[op.after.slot], 8192 - pv.slots[op.after.slot]);
            ASSERT_EQ(rv.error, "");
            const std::vector<uint8_t> row(page + pv.slots[op.after.slot], page + pv.slots[op.after.slot] + rv.length);
            EXPECT_EQ(pv.fixedLength, rv.fixedEnd) << "the page header's fixed length is the rows' fixed end";
            bool found = false;
            for (size_t p = 0; p < real.size() / 8192 && !found; ++p) {
                if (real[p * 8192 + 1] != 1) continue;
                const std::vector<uint8_t> rp = PageOf(real, p);
                const PageView rv2 = ViewPage(rp.data());
                for (uint16_t off : rv2.slots)
                    if (off && off + row.size() <= 8192 && std::equal(row.begin(), row.end(), rp.begin() + off)) {
                        found = true;
                        EXPECT_EQ(rv2.fixedLength, rv.fixedEnd);
                    }
            }
            EXPECT_TRUE(found) << "key " << op.key << ": no real row has the builder's bytes";
        }
    }
}

// Northwind's clustered indexes still have the pages SQL Server 2000
// wrote above their data pages: index pages at level 0 whose rows are the
// builder's non-leaf rows for the same key bytes and child, the first
// page's lowest row included (zero key, a null bitmap with no bit set).
TEST_F(SqlServerImageBuilderRealFileTest, ClusteredIndexRowsMatchRealRows) {
    std::vector<uint8_t> file = Real("NORTHWND.MDF");
    if (file.empty()) GTEST_SKIP() << "no real files";
    const size_t count = file.size() / 8192;
    auto page = [&](size_t p) { return PageOf(file, p); };
    size_t pages = 0, rows = 0, lowest = 0;
    for (size_t p = 0; p < count; ++p) {
        if (file[p * 8192 + 1] != 2) continue;
        const std::vector<uint8_t> pg = page(p);
        const PageView pv = ViewPage(pg.data());
        if (pv.objectId < 100 || pv.indexId != 1 || pv.slots.empty()) continue;
        const uint16_t fixed = pv.fixedLength;
        ASSERT_GE(fixed, 7);
        // The key as the builder's model: int columns, or one fixed column.
        SqlStandin::Image::Table t;
        t.clustered = t.unique = true;
        const size_t keyBytes = fixed - 7u;
        const size_t ints = keyBytes % 4 == 0 ? keyBytes / 4 : 0;
        for (size_t i = 0; i < (ints ? ints : 1); ++i) {
            SqlStandin::Image::Column c;
            c.name = "k" + std::to_string(i);
            std::string err;
            ASSERT_TRUE(SqlStandin::Image::ParseColumnType(ints ? "int" : "binary(" + std::to_string(keyBytes) + ")", c.type, err));
            t.AddColumn(c);
            t.key.push_back(i);
        }
        ++pages;
        EXPECT_EQ(pg[3], 0) << "page " << p << ": the level just above the data pages is 0";
        for (size_t s = 0; s < pv.slots.size(); ++s) {
            const uint8_t* row = pg.data() + pv.slots[s];
            const RowView rv = ViewIndexRow(row, 8192 - pv.slots[s], fixed);
            ASSERT_EQ(rv.error, "") << "page " << p << " slot " << s;
            const uint32_t child = Le32(row + fixed - 6);
            ASSERT_LT(child, count);
            EXPECT_EQ(file[child * 8192 + 1], 1) << "page " << p << " slot " << s << " leads to a data page";
            SqlStandin::Image::RowValues v;
            for (size_t i = 0; i < t.columns.size(); ++i) {
                SqlStandin::Image::Value x;
                x.null = false;
                const size_t width = t.columns[i].type.length;
                x.bytes.assign(row + 1 + i * width, row + 1 + (i + 1) * width);
                v.values.push_back(x);
            }
            const bool low = s == 0 && pv.prevPage == 0;
            std::vector<uint8_t> built = SqlStandin::Image::EncodeIndexRow(t, v, child, low);
            // The lowest row's key is never compared: the builder writes it
            // as zeros, the real pages hold zeros or stale bytes.
            if (low && built.size() >= fixed) std::copy(row + 1, row + fixed - 6, built.begin() + 1);
            EXPECT_EQ(ImageTest::HexText(built.data(), built.size()), ImageTest::HexText(row, rv.length)) << "page " << p << " slot " << s;
            ++rows;
            lowest += low;
        }
    }
    EXPECT_GE(pages, 2u) << "Orders and Order Details";
    EXPECT_GE(rows, 20u);
    EXPECT_EQ(lowest, pages) << "each one-page level starts with its lowest row";
}

// Northwind's nonclustered indexes hold the pages SQL Server 2000 wrote:
// leaf rows (level 0) of the key and the row locator (a heap row's RID,
// else the clustered key's columns), non-leaf rows (level 1 up) with the
// child page behind the fixed part. Each real row, taken apart by its own
// offsets (the fixed part the page header gives, the column count and null
// bitmap, the variable ends), is the builder's row for the same values. The
// columns are modelled from the row: the variable ones (as many as the
// index's rows have at most) before the fixed ones, whose last ones are
// taken as four bytes wide (the int keys behind a first key column).
TEST_F(SqlServerImageBuilderRealFileTest, NonclusteredIndexRowsMatchRealRows) {
    std::vector<uint8_t> file = Real("NORTHWND.MDF");
    if (file.empty()) GTEST_SKIP() << "no real files";
    const size_t count = file.size() / 8192;
    auto page = [&](size_t p) { return PageOf(file, p); };
    // The most variable columns a row of each index has.
    std::map<std::pair<uint32_t, uint16_t>, uint16_t> varColumns;
    for (size_t p = 0; p < count; ++p) {
        if (file[p * 8192 + 1] != 2) continue;
        const std::vector<uint8_t> pg = page(p);
        const PageView pv = ViewPage(pg.data());
        if (pv.objectId < 100 || pv.indexId < 2 || pv.indexId == 255) continue;
        uint16_t& most = varColumns[{pv.objectId, pv.indexId}];
        for (uint16_t off : pv.slots) most = std::max(most, ViewIndexRow(pg.data() + off, 8192 - off, pv.fixedLength).varCount);
    }
    size_t rows = 0, ridRows = 0, upperRows = 0, bitmapRows = 0, pages = 0, ghosts = 0;
    std::set<uint16_t> indexIds;
    for (size_t p = 0; p < count; ++p) {
        if (file[p * 8192 + 1] != 2) continue;
        const std::vector<uint8_t> pg = page(p);
        const PageView pv = ViewPage(pg.data());
        if (pv.objectId < 100 || pv.indexId < 2 || pv.indexId == 255 || pv.slots.empty()) continue;
        ++pages;
        indexIds.insert(pv.indexId);
        const unsigned level = pg[3];
        const uint16_t fixed = pv.fixedLength;
        const uint16_t vars = varColumns.at({pv.objectId, pv.indexId});
        for (size_t s = 0; s < pv.slots.size(); ++s) {
            SCOPED_TRACE("page " + std::to_string(p) + " slot " + std::to_string(s));
            const uint8_t* row = pg.data() + pv.slots[s];
            const RowView rv = ViewIndexRow(row, 8192 - pv.slots[s], fixed);
            ASSERT_EQ(rv.error, "");
            // A deleted leaf row SQL Server left as a ghost (type 5).
            if (rv.type == 5 && level == 0) {
                ++ghosts;
                continue;
            }
            EXPECT_EQ(rv.type, 3);
            size_t keyEnd = fixed;
            uint32_t child = 0;
            if (level > 0) {
                ASSERT_GE(keyEnd, 7u);
                keyEnd -= 6;
                child = Le32(row + keyEnd);
                EXPECT_EQ(Le16(row + keyEnd + 4), 1) << "file 1";
                ASSERT_LT(child, count);
                EXPECT_EQ(file[child * 8192 + 1], 2) << "a non-leaf row leads to an index page";
                EXPECT_EQ(file[child * 8192 + 3] + 1u, level);
            }
            // A RID: a data page of the index's table with the slot.
            bool rid = false;
            RowLocator locator;
            if (level == 0 && keyEnd >= 9) {
                locator.page = Le32(row + keyEnd - 8);
                locator.file = Le16(row + keyEnd - 4);
                locator.slot = Le16(row + keyEnd - 2);
                if (locator.page < count && locator.file == 1 && file[locator.page * 8192 + 1] == 1) {
                    const PageView data = ViewPage(page(locator.page).data());
                    rid = data.objectId == pv.objectId && locator.slot < data.slots.size();
                }
                if (rid) keyEnd -= 8;
            }
            const bool bitmap = (rv.status & 0x10) != 0;
            const size_t fixedBytes = keyEnd - 1;
            size_t fixedColumns = fixedBytes ? 1 : 0;
            if (bitmap) {
                ASSERT_GE(rv.columns, vars + (rid ? 1u : 0u));
                fixedColumns = rv.columns - vars - (rid ? 1u : 0u);
                ASSERT_EQ(fixedColumns == 0, fixedBytes == 0);
                ASSERT_GE(fixedBytes, 4 * (fixedColumns - (fixedColumns ? 1 : 0)) + (fixedColumns ? 1 : 0));
            }
            Table t;
            std::vector<size_t> columns;
            RowValues v;
            auto add = [&](const std::string& type, const uint8_t* bytes, size_t n) {
                Column c;
                c.name = "c" + std::to_string(t.columns.size());
                c.nullable = bitmap;
                std::string err;
                ASSERT_TRUE(ParseColumnType(type, c.type, err)) << err;
                t.AddColumn(c);
                columns.push_back(t.columns.size() - 1);
                Value x;
                const size_t i = columns.size() - 1;
                x.null = bitmap && i < rv.nulls.size() && rv.nulls[i];
                if (!x.null) x.bytes.assign(bytes, bytes + n);
                v.values.push_back(x);
            };
            for (uint16_t k = 0; k < vars; ++k) {
                const size_t begin = k == 0 ? rv.varStart : (rv.varEnds[k - 1] & 0x7FFF);
                const size_t end = k < rv.varCount ? (rv.varEnds[k] & 0x7FFF) : begin;
                add("varbinary(8000)", row + begin, end - begin);
            }
            size_t at = 1;
            for (size_t k = 0; k < fixedColumns; ++k) {
                const size_t width = k == 0 ? fixedBytes - 4 * (fixedColumns - 1) : 4;
                add("binary(" + std::to_string(width) + ")", row + at, width);
                at += width;
            }
            ASSERT_EQ(at, keyEnd);
            EXPECT_EQ(NonclusteredFixedLength(t, columns, rid, level > 0), fixed);
            const std::vector<uint8_t> built =
                EncodeNonclusteredRow(t, columns, false, v, rid ? &locator : nullptr, level > 0 ? &child : nullptr);
            EXPECT_EQ(ImageTest::HexText(built.data(), built.size()), ImageTest::HexText(row, rv.length));
            ++rows;
            ridRows += rid;
            upperRows += level > 0;
            bitmapRows += bitmap;
        }
    }
    EXPECT_GE(pages, 20u);
    EXPECT_GE(indexIds.size(), 5u);
    EXPECT_GE(rows, 1000u);
    EXPECT_GT(ridRows, 0u) << "heaps' leaf rows";
    EXPECT_GT(upperRows, 0u) << "non-leaf rows";
    EXPECT_GT(bitmapRows, 0u) << "rows with a null bitmap";
    EXPECT_LT(ghosts, rows / 10);
}

}  // namespace
