// Tables of a database image loaded through its description: a SELECT
// through the engine sees the rows the image's pages hold at the end (the
// committed inserts and updates, not the deleted or rolled back rows),
// and the system tables hold the rows the builder wrote for the image's
// DDL and security changes beside the rows every database has.
#include <cstdio>

#include "EngineFixture.h"
#include "ImageBuilder.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

const char* const kImagedTablesScript =
    "database shop dbid=9\n"
    "vlf size=1MB\n"
    "table items clustered=id\n"
    "column items id int\ncolumn items name varchar(20) null\ncolumn items price money null\n"
    "column items sold datetime null\ncolumn items code binary(2) null\ncolumn items qty smallint null\n"
    "column items wide nvarchar(10) null\n"
    "begin C\ncreate C items\ncommit C\n"
    "begin T\n"
    "row insert T items as=a id=1 name=Pen price=1.5 sold=\"2000-01-02 03:04:05.678\" code=0xabcd qty=3 wide=é\n"
    "row insert T items as=b id=2 name=Ink price=-2.25\n"
    "row insert T items as=c id=3 name=Cap\n"
    "row update T items a name=PEN qty=4\n"
    "row delete T items b\n"
    "commit T\n"
    "begin R\nrow insert R items as=d id=4 name=Gone\nabort R\n"
    "begin S\nadduser S bob\ngrant S select object=items user=bob\n"
    "procedure S getitems text=\"select * from items\"\ncommit S\n"
    // A table from before the log: its system rows are on the pages only.
    "table notes\ncolumn notes n int\ncolumn notes body text null\n"
    "begin N\nrow insert N notes n=1 body=hello\ncommit N\n";

class SqlStandinEngineImagedTables : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Image::BuildOptions options;
        options.outputDir = m_dir + "/image";
        std::string err;
        ASSERT_TRUE(Image::BuildImage(kImagedTablesScript, options, m_manifest, err)) << err;
        ASSERT_TRUE(m_manifest.descriptionWritten);
        Wire::Diag d;
        ASSERT_TRUE(Catalog::LoadDescription(m_dir, m_manifest.descriptionPath, d)) << d.message;
        m_shop = NewSession("shop", 52);
        ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    }
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> out;
        Wire::BatchReply r = Ok(sql, {}, m_shop.get());
        auto sets = RowSets(r);
        if (sets.empty()) return out;
        for (const auto& row : sets[0]->rows) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + ShowValue(row[i]);
            out.push_back(line);
        }
        return out;
    }
    // The value text of a column after the last operation on the row of
    // that id, as the manifest gives it.
    std::string LastAfter(const std::string& id, const std::string& column) {
        const Image::ManifestTable* table = nullptr;
        for (const auto& t : m_manifest.tables)
            if (t.name == "items") table = &t;
        std::string text = "?";
        if (!table) return text;
        auto name = [&](const Image::ManifestValue& v) { return table->columns[v.colid - 1u].name; };
        for (const auto& op : m_manifest.rowOps) {
            if (op.table != "items" || op.compensation) continue;
            bool row = false;
            for (const auto& v : op.values)
                row = row || (name(v) == "id" && (v.hasAfter ? v.after : v.before) == id);
            for (const auto& v : op.values)
                if (row && v.hasAfter && name(v) == column) text = v.after;
        }
        return text;
    }
    Image::ImageManifest m_manifest;
    std::unique_ptr<Session> m_shop;
};

TEST_F(SqlStandinEngineImagedTables, SelectSeesTheRowsThePagesHold) {
    EXPECT_EQ(Rows("select id, name, price, sold, code, qty, wide from items order by id"),
              (std::vector<std::string>{"1|PEN|1.5|2000-01-02 03:04:05.677|0xabcd|4|é", "3|Cap|NULL|NULL|NULL|NULL|NULL"}))
        << "the deleted row and the rolled back insert are not there";
    // The stored datetime, as the manifest gives it, is what SELECT shows.
    EXPECT_EQ(LastAfter("1", "sold"), "2000-01-02 03:04:05.677");
    EXPECT_EQ(LastAfter("1", "name"), "PEN");
    EXPECT_EQ(Rows("select count(*) from items where name = 'pen'"), std::vector<std::string>{"1"});
    EXPECT_EQ(Rows("select n, body from notes"), std::vector<std::string>{"1|hello"});
}

TEST_F(SqlStandinEngineImagedTables, SystemTablesHoldTheImagesRowsBesideTheBaseRows) {
    const std::string id = Rows("select object_id('items')").at(0);
    uint32_t built = 0;
    for (const auto& t : m_manifest.tables)
        if (t.name == "items") built = t.objectId;
    EXPECT_EQ(id, std::to_string(built));
    EXPECT_EQ(Rows("select name, xtype from sysobjects where xtype in ('U', 'P') order by name"),
              (std::vector<std::string>{"getitems|P ", "items|U ", "notes|U "}));
    EXPECT_EQ(Rows("select indid from sysindexes where id = object_id('notes') order by indid"),
              (std::vector<std::string>{"0", "255"}));
    // The pointers the data file's sysindexes row holds at the end.
    for (const auto& x : m_manifest.indexPages)
        if (std::to_string(x.objectId) == Rows("select object_id('notes')").at(0) && x.indexId == 0) {
            char first[32];
            std::snprintf(first, sizeof first, "0x%02x%02x%02x%02x0100", x.first & 0xFF, (x.first >> 8) & 0xFF,
                          (x.first >> 16) & 0xFF, x.first >> 24);
            EXPECT_EQ(Rows("select first from sysindexes where id = object_id('notes') and indid = 0"),
                      std::vector<std::string>{first});
        }
    EXPECT_EQ(Rows("select name, colid, xtype, length from syscolumns where id = object_id('items') order by colid"),
              (std::vector<std::string>{"id|1|56|4", "name|2|167|20", "price|3|60|8", "sold|4|61|8", "code|5|173|2",
                                        "qty|6|52|2", "wide|7|231|20"}));
    EXPECT_EQ(Rows("select indid, keycnt from sysindexes where id = object_id('items')"),
              std::vector<std::string>{"1|1"});
    EXPECT_EQ(Rows("select u.name, p.actadd from syspermissions p, sysusers u where p.grantee = u.uid and"
                   " p.id = object_id('items')"),
              std::vector<std::string>{"bob|1"});
    EXPECT_EQ(Rows("select colid, ctext from syscomments where id = object_id('getitems')"),
              std::vector<std::string>{"1|0x730065006c0065006300740020002a002000660072006f006d0020006900740065006d007300"});
    // The rows every database has stay.
    EXPECT_EQ(Rows("select object_id('sysobjects'), object_id('syscomments'), object_id('sysmembers')"),
              std::vector<std::string>{"1|6|22"});
    EXPECT_EQ(Rows("select name from sysusers where uid in (1, 2) order by uid"),
              (std::vector<std::string>{"dbo", "guest"}));
}

// The system tables a reader finds the catalogue by have their own
// clustered index rows, as every database holds them since it was made:
// sysindexes (indid 1, unique and clustered, the key's count, each key
// column's colid at byte 8 of its 24 bytes of keys) and sysindexkeys, one
// row a key column in key order.
TEST_F(SqlStandinEngineImagedTables, SystemTablesHaveTheirOwnClusteredIndexRows) {
    EXPECT_EQ(Rows("select id, indid, status, keycnt, name from sysindexes where id in (1, 2, 3) and indid = 1 order by id"),
              (std::vector<std::string>{"1|1|18|1|sysobjects", "2|1|18|2|sysindexes", "3|1|18|3|syscolumns"}));
    EXPECT_EQ(Rows("select k.id, k.keyno, c.name from sysindexkeys k, syscolumns c where c.id = k.id and"
                   " c.colid = k.colid and k.id in (1, 2, 3) and k.indid = 1 order by k.id, k.keyno"),
              (std::vector<std::string>{"1|1|id", "2|1|id", "2|2|indid", "3|1|id", "3|2|number", "3|3|colid"}));
    std::string keys = "0x";
    for (const char* colid : {"01", "04"}) keys += std::string(16, '0') + colid + std::string(30, '0');
    EXPECT_EQ(Rows("select keys from sysindexes where id = 2 and indid = 1"), std::vector<std::string>{keys});
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
