// A statement by key finds its row through an index: on a table made by
// CREATE TABLE with its PRIMARY KEY, and on a table of a database image
// (whose clustered key sysindexes gives), a SELECT, UPDATE and DELETE by
// an integer key search an index in SQLite's plan where a comparison under
// the default collation would scan the table; a character column still
// compares without case. A look-up by the character columns of a CREATE
// INDEX searches that index too.
#include <sqlite3.h>

#include "EngineFixture.h"
#include "ImageBuilder.h"
#include "Instance.h"
#include "SystemTables.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

const char* const kKeyedPlanScript =
    "database shop dbid=9\n"
    "vlf size=1MB\n"
    "table items clustered=id\n"
    "column items id int\ncolumn items name varchar(20) null\n"
    "begin C\ncreate C items\ncommit C\n"
    "begin T\n"
    "row insert T items as=a id=1 name=Pen\n"
    "row insert T items as=b id=2 name=Ink\n"
    "commit T\n";

class SqlStandinEngineKeyedPlan : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Image::BuildOptions options;
        options.outputDir = m_dir + "/image";
        Image::ImageManifest manifest;
        std::string err;
        ASSERT_TRUE(Image::BuildImage(kKeyedPlanScript, options, manifest, err)) << err;
        Wire::Diag d;
        ASSERT_TRUE(Catalog::LoadDescription(m_dir, manifest.descriptionPath, d)) << d.message;
        m_shop = NewSession("shop", 52);
        ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
        Ok("create table plain (id int not null primary key, name varchar(20) null)", {}, m_shop.get());
        Ok("insert plain values (1, 'Pen')", {}, m_shop.get());
    }
    // The plan's lines, one text.
    std::string Plan(const std::string& sql) {
        std::string text;
        for (const std::string& line : m_shop->QueryPlan(sql)) text += line + "\n";
        return text;
    }
    std::unique_ptr<Session> m_shop;
};

TEST_F(SqlStandinEngineKeyedPlan, StatementsByKeySearchAnIndex) {
    const char* const statements[] = {
        "select name from %s where id = 2",
        "update %s set name = 'Cap' where id = 2",
        "delete from %s where id = 2",
        "select name from %s where id in (1, 2)",
    };
    for (const char* table : {"plain", "items"}) {
        for (const char* form : statements) {
            char sql[128];
            std::snprintf(sql, sizeof sql, form, table);
            const std::string plan = Plan(sql);
            EXPECT_NE(plan.find("USING"), std::string::npos) << sql << " finds its row through an index:\n" << plan;
            EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << " scans:\n" << plan;
        }
    }
}

TEST_F(SqlStandinEngineKeyedPlan, KeyedStatementsKeepTheirResults) {
    // Through the index the rows are the same; a character column still
    // compares without case and trailing blanks.
    Wire::BatchReply r = Ok("select count(*) from items where id = 1 and name = 'PEN  '", {}, m_shop.get());
    ASSERT_FALSE(RowSets(r).empty());
    EXPECT_EQ(ShowValue(RowSets(r)[0]->rows.at(0).at(0)), "1");
    r = Ok("select count(*) from plain where id = 1 and name = 'pen'", {}, m_shop.get());
    ASSERT_FALSE(RowSets(r).empty());
    EXPECT_EQ(ShowValue(RowSets(r)[0]->rows.at(0).at(0)), "1");
    Ok("update items set name = 'Cap' where id = 2", {}, m_shop.get());
    r = Ok("select name from items where id = 2", {}, m_shop.get());
    ASSERT_FALSE(RowSets(r).empty());
    EXPECT_EQ(ShowValue(RowSets(r)[0]->rows.at(0).at(0)), "Cap");
    Ok("delete from items where id = 2", {}, m_shop.get());
    r = Ok("select count(*) from items", {}, m_shop.get());
    ASSERT_FALSE(RowSets(r).empty());
    EXPECT_EQ(ShowValue(RowSets(r)[0]->rows.at(0).at(0)), "1");
}

// The repository's key look-up: by table id and key value, the index made
// by CREATE INDEX on the two serves both comparisons; rows still match
// without regard to case and trailing blanks, and only those; a connection
// that opens the database file itself can still write the table.
TEST_F(SqlStandinEngineKeyedPlan, CharacterLookUpSearchesItsIndex) {
    Ok("create table corvkeys (KEYID bigint identity(1,1) not null primary key, TABLEID int not null, "
       "VALUE nvarchar(4000) not null)",
       {}, m_shop.get());
    Ok("create index ix_keys_value on corvkeys (TABLEID, VALUE)", {}, m_shop.get());
    for (const char* row : {"(1, N'Pen')", "(1, N'Ink')", "(2, N'pen')"})
        Ok(std::string("insert corvkeys (TABLEID, VALUE) values ") + row, {}, m_shop.get());
    const std::string plan = Plan("select KEYID from corvkeys (nolock) where TABLEID = 1 AND VALUE = N'pen'");
    EXPECT_NE(plan.find("VALUE=?"), std::string::npos) << "the value is searched in the index:\n" << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    const struct {
        const char* where;
        const char* count;
    } cases[] = {
        {"TABLEID = 1 AND VALUE = N'pen'", "1"},   {"TABLEID = 1 AND VALUE = N'PEN  '", "1"},
        {"TABLEID = 2 AND VALUE = N'Pen'", "1"},   {"TABLEID = 1 AND VALUE = N'Pe'", "0"},
        {"TABLEID = 3 AND VALUE = N'pen'", "0"},   {"TABLEID = 1 AND VALUE > N'ink'", "1"},
    };
    for (const auto& c : cases) {
        Wire::BatchReply r = Ok(std::string("select count(*) from corvkeys where ") + c.where, {}, m_shop.get());
        ASSERT_FALSE(RowSets(r).empty()) << c.where;
        EXPECT_EQ(ShowValue(RowSets(r)[0]->rows.at(0).at(0)), c.count) << c.where;
    }
    m_shop.reset();
    std::string err;
    std::unique_ptr<sqlite3, Catalog::DatabaseCloser> file(
        Catalog::OpenDatabaseFile(Catalog::DatabaseFile(m_dir, "shop"), false, err));
    ASSERT_TRUE(file) << err;
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(file.get(), "INSERT INTO corvkeys (KEYID, TABLEID, VALUE) VALUES (9, 1, 'Cap')", nullptr,
                           nullptr, &message),
              SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
