// A statement by key finds its row through an index: on a table made by
// CREATE TABLE with its PRIMARY KEY, and on a table of a database image
// (whose clustered key sysindexes gives), a SELECT, UPDATE and DELETE by
// an integer key search an index in SQLite's plan where a comparison under
// the default collation would scan the table; a character column still
// compares without case. A live image's tables that come before its log
// keep their key indexes through the identity's setup, search them by a
// character key too, and refuse a duplicate key.
#include "EngineFixture.h"
#include "ImageBuilder.h"
#include "LiveImageFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

const char* const kScript =
    "database shop dbid=9\n"
    "vlf size=1MB\n"
    "table items clustered=id\n"
    "column items id int\ncolumn items name varchar(20) null\n"
    "begin C\ncreate C items\ncommit C\n"
    "begin T\n"
    "row insert T items as=a id=1 name=Pen\n"
    "row insert T items as=b id=2 name=Ink\n"
    "commit T\n";

// The session's plan of `sql`, its lines one text.
std::string PlanText(Session& session, const std::string& sql) {
    std::string text;
    for (const std::string& line : session.QueryPlan(sql)) text += line + "\n";
    return text;
}

class SqlStandinEngineKeyedPlan : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Image::BuildOptions options;
        options.outputDir = m_dir + "/image";
        Image::ImageManifest manifest;
        std::string err;
        ASSERT_TRUE(Image::BuildImage(kScript, options, manifest, err)) << err;
        Wire::Diag d;
        ASSERT_TRUE(Catalog::LoadDescription(m_dir, manifest.descriptionPath, d)) << d.message;
        m_shop = NewSession("shop", 52);
        ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
        Ok("create table plain (id int not null primary key, name varchar(20) null)", {}, m_shop.get());
        Ok("insert plain values (1, 'Pen')", {}, m_shop.get());
    }
    std::string Plan(const std::string& sql) { return PlanText(*m_shop, sql); }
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


// A live image whose tables come before its log (no CREATE in it), each
// with a unique clustered key: notes by an identity, codes by a character
// column. The identity's triggers make the SQLite table again (its NOT
// NULL taken off) when the database is first opened; the key's index must
// outlive that.
const char* const kLiveKeyedScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=256KB count=2\n"
    "table notes clustered=id unique=1\n"
    "column notes id int identity=1,1 notnull\n"
    "column notes memo varchar(40) null\n"
    "table codes clustered=code unique=1\n"
    "column codes code varchar(10) notnull\n"
    "column codes memo varchar(40) null\n"
    "begin T1 name=load\n"
    "row insert T1 notes memo=row count=20\n"
    "row insert T1 codes as=a code=Abc memo=first\n"
    "row insert T1 codes as=b code=Def memo=second\n"
    "commit T1\n";

class SqlStandinEngineLiveKeyedPlan : public LiveImageTest {
protected:
    SqlStandinEngineLiveKeyedPlan() : LiveImageTest(kLiveKeyedScript, 53) {}
    std::string Plan(const std::string& sql) { return PlanText(*m_shop, sql); }
    std::string Value(const std::string& sql) {
        Wire::BatchReply r = Shop(sql);
        if (RowSets(r).empty() || RowSets(r)[0]->rows.empty()) return "(no row)";
        return ShowValue(RowSets(r)[0]->rows.at(0).at(0));
    }
};

TEST_F(SqlStandinEngineLiveKeyedPlan, StatementsByKeySearchAnIndex) {
    const char* const statements[] = {
        "select memo from notes where id = 7",
        "update notes set memo = 'changed' where id = 7",
        "delete from notes where id = 7",
        "select memo from codes where code = 'abc'",
        "update codes set memo = 'changed' where code = 'DEF'",
        "delete from codes where code = 'def '",
    };
    for (const char* sql : statements) {
        const std::string plan = Plan(sql);
        EXPECT_NE(plan.find("SEARCH"), std::string::npos) << sql << " finds its row through an index:\n" << plan;
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << " scans:\n" << plan;
    }
}

TEST_F(SqlStandinEngineLiveKeyedPlan, KeysKeepTheirMeaning) {
    // The identity goes on after the image's rows; a key compares without
    // case and trailing blanks; a duplicate key is refused and the log
    // takes nothing of it.
    Shop("insert notes (memo) values ('new')");
    EXPECT_EQ(Value("select max(id) from notes"), "21");
    EXPECT_EQ(Value("select memo from notes where id = 21"), "new");
    EXPECT_EQ(Value("select memo from codes where code = 'ABC  '"), "first");
    ExpectRefused("insert codes values ('aBC', 'again')", 2627);
    ExpectRefused("update codes set code = 'abc' where code = 'def'", 2627);
    Shop("update codes set memo = 'changed' where code = 'def'");
    EXPECT_EQ(Value("select memo from codes where code = 'DEF'"), "changed");
    Shop("delete from notes where id = 7");
    EXPECT_EQ(Value("select count(*) from notes"), "20");
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
