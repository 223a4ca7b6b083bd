// A statement by key finds its row through an index: on a table made by
// CREATE TABLE with its PRIMARY KEY, and on a table of a database image
// (whose clustered key sysindexes gives), a SELECT, UPDATE and DELETE by
// an integer key search an index in SQLite's plan where a comparison under
// the default collation would scan the table; a character column still
// compares without case. A look-up by the character columns of a CREATE
// INDEX searches that index too, and so does a statement by a character
// PRIMARY KEY or UNIQUE key, which refuses keys that differ only in case
// or trailing blanks as SQL Server's does. A live image's tables that
// come before its log keep their key indexes through the identity's
// setup, search them by a character key too, and refuse a duplicate key.
#include <sqlite3.h>

#include "EngineFixture.h"
#include "ImageBuilder.h"
#include "Instance.h"
#include "LiveImageFixture.h"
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
        ASSERT_TRUE(Image::BuildImage(kKeyedPlanScript, options, manifest, err)) << err;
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

// The repository's key look-up as the import sends it: by table id, the
// value's first 200 characters (LEFT of the parameter) and the value. The
// index on the table id and the prefix serves the first two; a long value
// is told from another of the same first 200 characters by the value.
TEST_F(SqlStandinEngineKeyedPlan, PrefixLookUpSearchesItsIndex) {
    Ok("create table corvkeys (KEYID bigint identity(1,1) not null primary key, TABLEID int not null, "
       "VALUE nvarchar(4000) not null, VALUEPREFIX nvarchar(200) null)",
       {}, m_shop.get());
    Ok("create index ix_corvkeys_value on corvkeys (TABLEID, VALUEPREFIX)", {}, m_shop.get());
    const std::string common(200, 'k');
    for (const std::string& value : {std::string("Pen"), common + "a", common + "b"})
        Ok("insert corvkeys (TABLEID, VALUE, VALUEPREFIX) values (1, N'" + value + "', LEFT(N'" + value +
               "', 200))",
           {}, m_shop.get());
    const std::string plan = Plan(
        "select KEYID from corvkeys (nolock) where TABLEID = 1 AND VALUEPREFIX = LEFT(N'pen', 200) AND VALUE = N'pen'");
    EXPECT_NE(plan.find("VALUEPREFIX=?"), std::string::npos) << "the prefix is searched in the index:\n" << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    const struct {
        std::string value;
        const char* id;
    } cases[] = {{"pen", "1"}, {"PEN  ", "1"}, {common + "a", "2"}, {common + "B", "3"}, {common, ""}, {"Pe", ""}};
    for (const auto& c : cases) {
        Wire::BatchReply r = Ok("select KEYID from corvkeys where TABLEID = 1 AND VALUEPREFIX = LEFT(N'" + c.value +
                                    "', 200) AND VALUE = N'" + c.value + "'",
                                {}, m_shop.get());
        ASSERT_FALSE(RowSets(r).empty()) << c.value;
        const auto& rows = RowSets(r)[0]->rows;
        if (*c.id == 0) {
            EXPECT_TRUE(rows.empty()) << c.value;
        } else {
            ASSERT_EQ(rows.size(), 1u) << c.value;
            EXPECT_EQ(ShowValue(rows[0].at(0)), c.id) << c.value;
        }
    }
}

// Tables keyed by a character column, as CREATE TABLE, ALTER TABLE and
// CREATE UNIQUE INDEX make them: a statement by that key, its value
// written out or a parameter, searches the key's index, and the key
// compares as the server's default collation has it.
struct CharacterKey {
    const char* table;
    const char* make;  // the table and its key, one batch
    int32_t duplicate;  // the error of a duplicate key
    bool numbered;      // an int id comes before the key
};

const CharacterKey kCharacterKeys[] = {
    {"pkcode", "create table pkcode (code varchar(10) not null primary key, memo varchar(40) null)", 2627, false},
    {"pknational", "create table pknational (code nvarchar(10) not null constraint pk_national primary key "
                   "nonclustered, memo varchar(40) null)", 2627, false},
    {"pkfixed", "create table pkfixed (code char(6) not null, memo varchar(40) null, constraint pk_fixed primary "
                "key (code))", 2627, false},
    {"uqcode", "create table uqcode (id int not null primary key, code varchar(10) not null unique, memo "
               "varchar(40) null)", 2627, true},
    {"ixcode", "create table ixcode (id int not null, code nvarchar(10) null, memo varchar(40) null) "
               "create unique index ix_ixcode_code on ixcode (code)", 2601, true},
    {"addcode", "create table addcode (code varchar(10) not null, memo varchar(40) null) "
                "alter table addcode add constraint pk_addcode primary key (code)", 2627, false},
};

TEST_F(SqlStandinEngineKeyedPlan, CharacterKeySearchesItsIndex) {
    const char* const statements[] = {
        "select memo from %s where code = 'abc'",
        "select memo from %s where code = N'abc'",
        "select memo from %s where code = ?",
        "update %s set memo = 'changed' where code = ?",
        "delete from %s where code = ?",
    };
    for (const CharacterKey& key : kCharacterKeys) {
        Ok(key.make, {}, m_shop.get());
        for (const char* form : statements) {
            char sql[128];
            std::snprintf(sql, sizeof sql, form, key.table);
            const std::string plan = Plan(sql);
            EXPECT_NE(plan.find("code=?"), std::string::npos) << sql << " searches the key's index:\n" << plan;
            EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << " scans:\n" << plan;
        }
    }
}

TEST_F(SqlStandinEngineKeyedPlan, CharacterKeyKeepsItsMeaning) {
    for (const CharacterKey& key : kCharacterKeys) {
        SCOPED_TRACE(key.table);
        const std::string t = key.table;
        Ok(key.make, {}, m_shop.get());
        Ok("insert " + t + (key.numbered ? " values (1, 'Abc', 'first')" : " values ('Abc', 'first')"), {}, m_shop.get());
        Ok("insert " + t + (key.numbered ? " values (2, 'Def', 'second')" : " values ('Def', 'second')"), {}, m_shop.get());
        EXPECT_EQ(Count("select count(*) from " + t + " where code = 'ABC  '", m_shop.get()), 1);
        EXPECT_EQ(Count("select count(*) from " + t + " where code = 'ab'", m_shop.get()), 0);
        EXPECT_EQ(Count("select count(*) from " + t + " where code > 'abc'", m_shop.get()), 1);
        Ok("update " + t + " set memo = 'changed' where code = 'DEF'", {}, m_shop.get());
        Wire::BatchReply r = Ok("select memo from " + t + " where code = 'def'", {}, m_shop.get());
        ASSERT_FALSE(RowSets(r).empty());
        ASSERT_EQ(RowSets(r)[0]->rows.size(), 1u);
        EXPECT_EQ(ShowValue(RowSets(r)[0]->rows[0].at(0)), "changed");
        Ok("delete from " + t + " where code = 'abc '", {}, m_shop.get());
        EXPECT_EQ(Count("select count(*) from " + t, m_shop.get()), 1);
    }
}

// Under the server's default collation keys that differ only in case or
// trailing blanks are one key: SQL Server refuses the second, by INSERT or
// UPDATE, and a key added over two such rows.
TEST_F(SqlStandinEngineKeyedPlan, CharacterKeyRefusesItsDuplicates) {
    for (const CharacterKey& key : kCharacterKeys) {
        const std::string t = key.table;
        Ok(key.make, {}, m_shop.get());
        Ok("insert " + t + (key.numbered ? " values (1, 'Abc', 'first')" : " values ('Abc', 'first')"), {}, m_shop.get());
        Ok("insert " + t + (key.numbered ? " values (2, 'Def', 'second')" : " values ('Def', 'second')"), {}, m_shop.get());
        for (const char* value : {"'aBC'", "'abc  '", "'ABC '"}) {
            const std::string again = "insert " + t + (key.numbered ? " values (3, " : " values (") + value + ", 'again')";
            const std::string changed = "update " + t + " set code = " + value + " where code = 'def'";
            for (const std::string& sql : {again, changed}) {
                Wire::BatchReply r = Exec(sql, {}, m_shop.get());
                const Wire::Diag* e = FirstError(r);
                ASSERT_NE(e, nullptr) << sql << " is refused";
                EXPECT_EQ(e->native, key.duplicate) << sql << ": " << e->message;
            }
        }
        EXPECT_EQ(Count("select count(*) from " + t, m_shop.get()), 2) << t;
    }
    Ok("create table later (code varchar(10) not null, memo varchar(40) null)", {}, m_shop.get());
    Ok("insert later values ('Abc', 'first') insert later values ('abc ', 'second')", {}, m_shop.get());
    Wire::BatchReply r = Exec("alter table later add constraint pk_later primary key (code)", {}, m_shop.get());
    const Wire::Diag* e = FirstError(r);
    ASSERT_NE(e, nullptr) << "a key over two equal values is refused";
    EXPECT_EQ(e->native, 1505) << e->message;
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
