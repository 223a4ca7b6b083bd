// Statement forms of the log reader's row history, scripts and collection:
// TRUNCATE TABLE, COLLATE, timestamp columns under UPDATE, datetime minus
// a string, and cursors with positioned UPDATE and DELETE.
#include <algorithm>

#include "EngineFixture.h"
#include "Tokenizer.h"
#include "Translator.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinEngineForms : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
        Ok("create table items (id int identity(10,5), name varchar(30) NULL, qty int NULL, ver timestamp)");
        Ok("insert into items (name, qty) values ('Apple', 1)");
        Ok("insert into items (name, qty) values ('banana', 2)");
        Ok("insert into items (name, qty) values ('apple', 3)");
    }
    const std::vector<std::vector<Wire::Value>>& Rows(const Wire::BatchReply& r, size_t set = 0) {
        static const std::vector<std::vector<Wire::Value>> empty;
        auto sets = RowSets(r);
        return set < sets.size() ? sets[set]->rows : empty;
    }
    Wire::Value Scalar(const std::string& sql, Session* s = nullptr) {
        Wire::BatchReply r = Ok(sql, {}, s);
        if (Rows(r).empty() || Rows(r)[0].empty()) return Wire::Value();
        return Rows(r)[0][0];
    }
    const Wire::Diag& Error(const std::string& sql) {
        m_last = Exec(sql);
        const Wire::Diag* e = FirstError(m_last);
        if (!e) {
            ADD_FAILURE() << sql << " gave no error";
            static Wire::Diag none;
            return none;
        }
        return *e;
    }
    Wire::BatchReply m_last;
};

TEST_F(SqlStandinEngineForms, TruncateTableEmptiesTheTableAndRestartsItsIdentity) {
    Wire::BatchReply r = Ok("truncate table items");
    // No row count, as SQL Server reports none for TRUNCATE.
    for (const Wire::Result& res : r.results) EXPECT_LT(res.rowCount, 1);
    EXPECT_EQ(Scalar("select count(*) from items").i, 0);
    EXPECT_EQ(Scalar("insert into items (name) values ('x') truncate table items select @@ROWCOUNT").i, 0);
    Ok("insert into items (name) values ('first again')");
    EXPECT_EQ(Scalar("select id from items").i, 10) << "the identity starts again from its seed";

    // Inside a transaction it is undone by ROLLBACK, rows and identity both.
    Ok("insert into items (name) values ('second')");
    Ok("begin transaction t1 truncate table [items]");
    EXPECT_EQ(Scalar("select count(*) from items").i, 0);
    Ok("rollback");
    EXPECT_EQ(Scalar("select count(*) from items").i, 2);
    Ok("insert into items (name) values ('third')");
    EXPECT_EQ(Scalar("select max(id) from items").i, 20);

    // Three-part names and the global temporary tables of tempdb.
    Ok("create table ##work (Rid int, Blob image)");
    Ok("insert into ##work values (1, 0x01)");
    Ok("use master truncate table ##work use audited");
    EXPECT_EQ(Scalar("select count(*) from ##work").i, 0);
    Ok("use master truncate table [audited]..[items] use audited");
    EXPECT_EQ(Scalar("select count(*) from items").i, 0);

    const Wire::Diag& missing = Error("truncate table nothere");
    EXPECT_EQ(missing.native, 4701);
    EXPECT_EQ(missing.message, "Cannot truncate table 'nothere', because this table does not exist in database "
                               "'audited'.");
}

TEST_F(SqlStandinEngineForms, CollateDecidesHowAComparisonTreatsCase) {
    struct Case {
        const char* what;
        const char* sql;
        int64_t count;
    } cases[] = {
        {"the default ignores case", "select count(*) from items where name = 'APPLE'", 2},
        {"a case-sensitive collation on the column",
         "select count(*) from items where name collate Latin1_General_CS_AS = 'apple'", 1},
        {"on the literal", "select count(*) from items where name = 'Apple' collate Latin1_General_CS_AS", 1},
        {"on both sides, parenthesised",
         "select count(*) from items where (name) collate SQL_Latin1_General_CP1_CS_AS = ('app' + 'le') collate "
         "SQL_Latin1_General_CP1_CS_AS",
         1},
        {"a binary collation", "select count(*) from items where name collate Latin1_General_BIN = 'APPLE'", 0},
        {"a case-insensitive one named", "select count(*) from items where name collate Latin1_General_CI_AS = 'APPLE'",
         2},
        {"trailing blanks still do not count",
         "select count(*) from items where name collate Latin1_General_CS_AS = 'apple  '", 1},
        {"IN under a collation", "select count(*) from items where name collate Latin1_General_CS_AS in ('apple', 'x')",
         1},
        {"the database's default", "select count(*) from items where name collate database_default = 'APPLE'", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(Scalar(c.sql).i, c.count) << c.what;

    // ORDER BY under a binary collation puts upper case first.
    Wire::BatchReply ordered = Ok("select name from items order by name collate Latin1_General_BIN, qty");
    ASSERT_EQ(Rows(ordered).size(), 3u);
    EXPECT_EQ(Rows(ordered)[0][0].bytes, "Apple");
    EXPECT_EQ(Rows(ordered)[1][0].bytes, "apple");
    EXPECT_EQ(Rows(ordered)[2][0].bytes, "banana");

    EXPECT_EQ(Error("select count(*) from items where name collate Latin1_General_CS_AS = name collate "
                    "Latin1_General_CI_AS")
                  .native,
              468);
    const Wire::Diag& invalid = Error("select count(*) from items where name collate Klingon = 'x'");
    EXPECT_EQ(invalid.native, 448);
    EXPECT_EQ(invalid.message, "Invalid collation 'Klingon'.");
}

TEST_F(SqlStandinEngineForms, EveryUpdateGivesTheRowANewTimestamp) {
    auto stamps = [&] {
        std::vector<std::string> out;
        Wire::BatchReply r = Ok("select ver from items order by id");
        for (const auto& row : Rows(r)) out.push_back(row[0].bytes);
        return out;
    };
    std::vector<std::string> before = stamps();
    ASSERT_EQ(before.size(), 3u);
    // An update that names the row by its own columns, one that changes
    // nothing, and one over several rows.
    Ok("update items set qty = qty + 1 where id = 10");
    std::vector<std::string> once = stamps();
    EXPECT_GT(once[0], before[2]) << "the new value comes after every value the database gave before";
    EXPECT_EQ(once[1], before[1]);
    Ok("update items set qty = qty where id = 10");
    std::vector<std::string> twice = stamps();
    EXPECT_GT(twice[0], once[0]) << "an update that changes no value still gives a new timestamp";
    Ok("update items set name = name");
    std::vector<std::string> all = stamps();
    for (size_t i = 0; i < all.size(); ++i) EXPECT_GT(all[i], twice[0]) << i;
    EXPECT_NE(all[1], all[2]);

    // The before-image table, whose timestamp column is named RowId (the
    // name SQLite gives its own row id): a row inserted with NULL for its
    // timestamp and later updated sorts last by RowId.
    Ok("create table ##images (RowId timestamp, type char, Rid int, data image NULL, base image NULL)");
    Ok("insert into ##images values (NULL, 'I', 1, 0x01, NULL)");
    Ok("insert into ##images values (NULL, 'I', 2, 0x02, NULL)");
    Ok("update ##images set type = 'D', data = base where Rid = 1");
    Wire::BatchReply order = Ok("select type, Rid from ##images (nolock) order by RowId");
    ASSERT_EQ(Rows(order).size(), 2u);
    EXPECT_EQ(Rows(order)[0][1].i, 2);
    EXPECT_EQ(Rows(order)[1][1].i, 1);
    EXPECT_EQ(Rows(order)[1][0].bytes, "D");
    EXPECT_EQ(Scalar("select count(*) from ##images where datalength(RowId) = 8").i, 2);
}

TEST_F(SqlStandinEngineForms, DatetimeMinusAStringIsADatetime) {
    Ok("create table history (databaseid int, chkpttime datetime NULL)");
    Ok("insert into history values (1, '2024-01-02 10:30:00.000')");
    Ok("insert into history values (1, '2024-01-02 00:30:15.250')");
    Ok("insert into history values (2, '2024-03-01 00:10:00.000')");
    Ok("insert into history values (3, NULL)");
    struct Case {
        const char* what;
        const char* sql;
        Wire::Value expected;
    } cases[] = {
        {"an hour before the latest", "select max(chkpttime)-'01:00:00.000' from history where databaseid = 1",
         Text("2024-01-02 09:30:00.000")},
        {"across midnight", "select min(chkpttime) - '01:00:00.000' from history where databaseid = 1",
         Text("2024-01-01 23:30:15.250")},
        {"across a month in a leap year", "select chkpttime - '01:00:00.000' from history where databaseid = 2",
         Text("2024-02-29 23:10:00.000")},
        {"a whole datetime string", "select chkpttime - '1900-01-02 00:00:00.000' from history where databaseid = 2",
         Text("2024-02-29 00:10:00.000")},
        {"a number of days", "select chkpttime - 1 from history where databaseid = 2", Text("2024-02-29 00:10:00.000")},
        {"NULL stays NULL", "select chkpttime - '01:00:00.000' from history where databaseid = 3", Wire::Value()},
        {"integers stay integers", "select 7 - 2 - 1", Int(4)},
        {"numbers in strings", "select '7' - 2", Int(5)},
        {"reals", "select 1.5 - 1", Real(0.5)},
    };
    for (const Case& c : cases) {
        Wire::Value v = Scalar(c.sql);
        EXPECT_EQ(v.kind, c.expected.kind) << c.what;
        if (c.expected.kind == Wire::ValueKind::Int) EXPECT_EQ(v.i, c.expected.i) << c.what;
        else if (c.expected.kind == Wire::ValueKind::Real) EXPECT_DOUBLE_EQ(v.r, c.expected.r) << c.what;
        else EXPECT_EQ(v.bytes, c.expected.bytes) << c.what;
    }
    // The earliest of the groups' times, as the event-data clean-up takes it.
    Wire::BatchReply groups = Ok("select max(h.[chkpttime])-'01:00:00.000' from [history] as h where h.[databaseid] "
                                 "!= 3 group by h.[databaseid] order by 1");
    ASSERT_EQ(Rows(groups).size(), 2u);
    EXPECT_EQ(Rows(groups)[0][0].bytes, "2024-01-02 09:30:00.000");
    EXPECT_EQ(Rows(groups)[1][0].bytes, "2024-02-29 23:10:00.000");
    Ok("create table events (eventtime datetime NULL)");
    Ok("insert into events values ('2024-01-02 09:00:00.000')");
    Ok("insert into events values ('2024-01-02 09:45:00.000')");
    Ok("delete [events] where [eventtime] < ?", {P(Rows(groups)[0][0])});
    EXPECT_EQ(Scalar("select count(*) from events").i, 1);
    EXPECT_EQ(Error("select chkpttime - 'soon' from history where databaseid = 1").native, 241);
}

// The collection task's texts with COLLATE and datetime arithmetic, as it
// sends them.
TEST_F(SqlStandinEngineForms, CollectionTextsWithCollationsAndTimes) {
    Ok("create table corvAuditCollectTables (tablename nvarchar(256) NULL)");
    Ok("insert into corvAuditCollectTables values (N'dbo.items')");
    Ok("insert into corvAuditCollectTables values (N'DBO.SYSOBJECTS')");
    Wire::BatchReply collation = Ok("select c.collation from [audited]..syscolumns c, [audited]..sysobjects obj where "
                                    "c.id = obj.id and obj.name = N'sysobjects' and c.name = N'name'");
    ASSERT_EQ(Rows(collation).size(), 1u);
    const std::string name = Rows(collation)[0][0].bytes;
    ASSERT_FALSE(name.empty());
    Wire::BatchReply objects =
        Ok("select id,u.name,o.name,type from [audited]..[sysobjects] as o join [audited]..[sysusers] as u on u.uid = "
           "o.uid join [audited]..[corvAuditCollectTables] as corvTab on corvTab.tablename collate " + name +
           " = (u.name+'.'+o.name) collate " + name + " where type='V' OR type='U' OR type='S'");
    std::vector<std::string> names;
    for (const auto& row : Rows(objects)) names.push_back(row[2].bytes);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"items", "sysobjects"})) << "the server's collation ignores case";

    Ok("create table corvAuditCollectDatabases (databaseid int, auditon int)");
    Ok("create table corvAuditCollectHistory (databaseid int, chkpttime datetime NULL, status int)");
    Ok("insert into corvAuditCollectDatabases values (1, 1)");
    Ok("insert into corvAuditCollectDatabases values (2, 1)");
    Ok("insert into corvAuditCollectDatabases values (3, 0)");
    Ok("insert into corvAuditCollectHistory values (1, '2024-01-02 10:30:00.000', 1)");
    Ok("insert into corvAuditCollectHistory values (1, '2024-01-03 10:30:00.000', 2)");
    Ok("insert into corvAuditCollectHistory values (2, '2024-01-02 00:15:00.000', 1)");
    Ok("insert into corvAuditCollectHistory values (3, '2023-01-01 00:00:00.000', 1)");
    Wire::BatchReply times = Ok(
        "select max(h.[chkpttime])-'01:00:00.000' from [corvAuditCollectHistory] as h join [corvAuditCollectDatabases] "
        "as d on h.databaseid=d.databaseid where h.[status] != 0 AND h.[status] != 2 AND d.[auditon] != 0 group by "
        "d.[databaseid]");
    std::vector<std::string> got;
    for (const auto& row : Rows(times)) got.push_back(row[0].bytes);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"2024-01-01 23:15:00.000", "2024-01-02 09:30:00.000"}));
}

// A char, nchar or binary value is stored padded to its column's length;
// a value longer than its column is refused (8152), except for blanks past
// the end of a character value, which are dropped.
TEST_F(SqlStandinEngineForms, ValuesTakeTheLengthOfTheirColumn) {
    Ok("create table sized (id int identity(1,1), c char(4) NULL, nc nchar(3) NULL, b binary(4) NULL, "
       "v varchar(3) NULL, nv nvarchar(2) NULL, vb varbinary(2) NULL, one char NULL)");
    struct Case {
        const char* column;
        const char* value;
        const char* stored;  // ShowValue of the stored value; nullptr: refused
    } cases[] = {
        {"c", "'ab'", "ab  "},           {"c", "'abcd  '", "abcd"},       {"c", "'abcde'", nullptr},
        {"c", "12", "12  "},             {"c", "NULL", "NULL"},          {"nc", "N'\xc3\xbc'", "\xc3\xbc  "},
        {"nc", "N'\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc'", nullptr},   {"b", "0x01", "0x01000000"},
        {"b", "0x0102030405", nullptr},  {"v", "'ab '", "ab "},         {"v", "'abc   '", "abc"},
        {"v", "'abcd'", nullptr},        {"nv", "N'\xc3\xbc\xc3\xbc'", "\xc3\xbc\xc3\xbc"},
        {"vb", "0x01", "0x01"},          {"vb", "0x010203", nullptr},   {"one", "'I'", "I"},
        {"one", "'ID'", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.value);
        Ok("delete sized");
        const std::string insert = std::string("insert into sized (") + c.column + ") values (" + c.value + ")";
        if (!c.stored) {
            EXPECT_EQ(Error(insert).native, 8152);
            EXPECT_EQ(Error(insert).message, "String or binary data would be truncated.");
            EXPECT_EQ(Scalar("select count(*) from sized").i, 0) << "the statement changed nothing";
            continue;
        }
        Ok(insert);
        EXPECT_EQ(ShowValue(Scalar(std::string("select ") + c.column + " from sized")), c.stored);
        // The same value through an UPDATE.
        Ok(std::string("update sized set ") + c.column + " = NULL");
        Ok(std::string("update sized set ") + c.column + " = " + c.value);
        EXPECT_EQ(ShowValue(Scalar(std::string("select ") + c.column + " from sized")), c.stored);
    }
    // A parameter is fitted as a literal is.
    Ok("delete sized");
    Ok("insert into sized (c, b) values (?, ?)", {P(Text("xy")), P(Blob("\x07"))});
    EXPECT_EQ(ShowValue(Scalar("select c from sized")), "xy  ");
    EXPECT_EQ(ShowValue(Scalar("select b from sized")), "0x07000000");
    Wire::BatchReply refused = Exec("update sized set c = ?", {P(Text("wxyz!"))});
    ASSERT_NE(FirstError(refused), nullptr);
    EXPECT_EQ(FirstError(refused)->native, 8152);
    EXPECT_EQ(ShowValue(Scalar("select c from sized")), "xy  ");
    // Padded values still compare as SQL Server compares them.
    EXPECT_EQ(Scalar("select count(*) from sized where c = 'xy'").i, 1);
    EXPECT_EQ(Scalar("select datalength(c) from sized").i, 4);
}

TEST_F(SqlStandinEngineForms, CursorFetchesDynamicallyAndAPositionedDeleteIsRolledBack) {
    Ok("declare [Pseudo] cursor dynamic scroll_locks for select * from [audited].[dbo].[items] where [name] = "
       "'apple'; open [Pseudo]");
    Wire::BatchReply first = Ok("fetch next from [Pseudo]");
    ASSERT_EQ(RowSets(first).size(), 1u);
    ASSERT_EQ(Rows(first).size(), 1u);
    const Wire::Result& set = *RowSets(first)[0];
    ASSERT_EQ(set.columns.size(), 4u) << "the row id stays the cursor's own";
    EXPECT_EQ(set.columns[0].name, "id");
    EXPECT_EQ(Rows(first)[0][0].i, 10);
    EXPECT_EQ(Scalar("select @@FETCH_STATUS").i, 0);

    // Dynamic and sensitive: a change made after the cursor opened shows.
    Ok("update items set qty = 30 where id = 20");
    Ok("begin transaction Corvane_0000abcd");
    Wire::BatchReply second = Ok("fetch next from Pseudo");
    ASSERT_EQ(Rows(second).size(), 1u);
    EXPECT_EQ(Rows(second)[0][0].i, 20);
    EXPECT_EQ(Rows(second)[0][2].i, 30);
    Wire::BatchReply deleted = Ok("delete [audited].[dbo].[items] where CURRENT OF Pseudo");
    ASSERT_FALSE(deleted.results.empty());
    EXPECT_EQ(deleted.results[0].rowCount, 1);
    EXPECT_EQ(Scalar("select count(*) from items where id = 20").i, 0);
    EXPECT_EQ(Scalar("select count(*) from items").i, 2) << "only the cursor's row";
    Ok("rollback");
    EXPECT_EQ(Scalar("select qty from items where id = 20").i, 30);

    Wire::BatchReply end = Ok("fetch next from Pseudo");
    ASSERT_EQ(RowSets(end).size(), 1u);
    EXPECT_TRUE(Rows(end).empty());
    EXPECT_EQ(Scalar("select @@FETCH_STATUS").i, -1);
    Ok("close Pseudo; deallocate Pseudo");
    EXPECT_EQ(Error("fetch next from Pseudo").native, 16916);
}

TEST_F(SqlStandinEngineForms, PositionedUpdateChangesTheCursorsRowOnly) {
    Ok("declare HashKey cursor dynamic scroll_locks for select name from items where qty > 1; open HashKey");
    EXPECT_EQ(Error("update items set qty = 0 where current of HashKey").native, 16930) << "before the first fetch";
    Ok("fetch next from HashKey");
    Wire::BatchReply r = Ok("update items set qty = 99 where current of HashKey");
    EXPECT_EQ(r.results.at(0).rowCount, 1);
    EXPECT_EQ(Scalar("select sum(qty) from items").i, 1 + 99 + 3);
    Ok("create table other (id int)");
    EXPECT_EQ(Error("delete other where current of HashKey").native, 16933);
    EXPECT_EQ(Error("delete items where current of NoSuch").native, 16916);
    EXPECT_EQ(Error("declare HashKey cursor for select name from items").native, 16915);
    EXPECT_EQ(Error("open HashKey").native, 16905);
    Ok("close HashKey");
    EXPECT_EQ(Error("fetch next from HashKey").native, 16917);
    Ok("deallocate HashKey");
    Ok("declare ro cursor read_only for select name from items open ro fetch next from ro");
    EXPECT_EQ(Error("delete items where current of ro").native, 16929);
    EXPECT_EQ(Scalar("select count(*) from items").i, 3);
    // A cursor's database stays reachable across batches from elsewhere.
    Ok("use master");
    Ok("close ro open ro");
    Wire::BatchReply again = Ok("fetch next from ro");
    ASSERT_EQ(Rows(again).size(), 1u);
    EXPECT_EQ(Rows(again)[0][0].bytes, "Apple");
}

TEST_F(SqlStandinEngineForms, CursorFormsThatAreNotBuiltAreRefused) {
    for (const char* sql : {"declare c cursor static for select name from items",
                            "declare c cursor for select name from items, items b",
                            "declare c cursor for select distinct name from items",
                            "declare c cursor for select name from items order by name", "fetch prior from c"}) {
        EXPECT_EQ(Error(sql).native, 102) << sql;
    }
}

// An INSERT ... SELECT (or INSERT ... EXEC) ends where its query ends: the
// next SELECT, EXEC or other statement of the batch is a statement of its
// own, on the same line or the next, with no semicolon between.
TEST_F(SqlStandinEngineForms, AnInsertsQueryEndsWhereTheNextStatementBegins) {
    Ok("create table copies (id int NULL, name varchar(30) NULL, qty int NULL)");
    Ok("create procedure copyCount as select count(*) from copies");
    struct Case {
        const char* what;
        const char* sql;
        int64_t last;    // the value of the batch's last row set
        int64_t copies;  // the rows the batch left in copies
    } cases[] = {
        {"WHERE, then SELECT", "insert into copies select id, name, qty from items where qty > 1 select count(*) from copies",
         2, 2},
        {"WHERE, then SELECT on the next line",
         "insert into copies\nselect id, name, qty\nfrom items\nwhere qty > 1\nselect count(*) from copies", 2, 2},
        {"a string ends the WHERE, SELECT follows it unspaced",
         "insert into copies select id, name, qty from items where name = 'banana'select count(*) from copies", 1, 1},
        {"a subquery in the WHERE",
         "insert into copies select id, name, qty from items where id in (select id from items where qty < 3) "
         "select count(*) from copies",
         2, 2},
        {"GROUP BY, then SELECT",
         "insert into copies (qty) select sum(qty) from items group by name select max(qty) from copies", 4, 2},
        {"ORDER BY, then SELECT",
         "insert into copies select id, name, qty from items order by id desc\nselect min(id) from copies", 10, 3},
        {"UNION ALL, then SELECT",
         "insert into copies select id, name, qty from items where qty = 1 union all select id, name, qty from items "
         "where qty = 3 select sum(qty) from copies",
         4, 2},
        {"UNION on several lines, then SELECT",
         "insert into copies\nselect id, name, qty from items where qty = 1\nunion\nselect id, name, qty from items "
         "where qty = 1\nselect count(*) from copies",
         1, 1},
        {"a parenthesised query, then SELECT",
         "insert into copies (select id, name, qty from items where qty = 2) select count(*) from copies", 1, 1},
        {"a column list, then SELECT",
         "insert into copies (id, qty) select id, qty from items where qty > 2 select count(*) from copies", 1, 1},
        {"then UPDATE",
         "insert into copies select id, name, qty from items where qty > 1 update copies set qty = 0 where id = 15 "
         "select sum(qty) from copies",
         3, 2},
        {"then DELETE",
         "insert into copies select id, name, qty from items where qty > 1\ndelete from copies where id = 15\n"
         "select count(*) from copies",
         1, 1},
        {"then another INSERT ... SELECT",
         "insert into copies select id, name, qty from items where qty = 1 insert into copies select id, name, qty "
         "from items where qty = 2 select count(*) from copies",
         2, 2},
        {"then INSERT ... VALUES",
         "insert into copies select id, name, qty from items where qty = 1 insert into copies values (1, 'x', 5) "
         "select sum(qty) from copies",
         6, 2},
        {"then EXEC", "insert into copies select id, name, qty from items where qty > 1 exec copyCount", 2, 2},
        {"then EXECUTE on the next line",
         "insert into copies select id, name, qty from items where qty > 1\nexecute copyCount", 2, 2},
        {"then IF ... ELSE",
         "insert into copies select id, name, qty from items where qty > 1 if @@rowcount = 2 select 1 else select 0",
         1, 2},
        {"then SET of a variable",
         "declare @n int insert into copies select id, name, qty from items where qty > 1 set @n = @@rowcount "
         "select @n",
         2, 2},
        {"then a SELECT assigning a variable",
         "declare @n int insert into copies select id, name, qty from items where qty > 1 select @n = count(*) from "
         "copies select @n",
         2, 2},
        {"INSERT ... VALUES, then SELECT", "insert into copies values (1, 'x', 1) select count(*) from copies", 1, 1},
    };
    for (const Case& c : cases) {
        Ok("delete from copies");
        Wire::BatchReply r = Ok(c.sql);
        auto sets = RowSets(r);
        if (sets.empty() || sets.back()->rows.empty()) {
            ADD_FAILURE() << c.what << ": no row set at the end";
            continue;
        }
        EXPECT_EQ(sets.back()->rows[0][0].i, c.last) << c.what;
        EXPECT_EQ(Scalar("select count(*) from copies").i, c.copies) << c.what;
    }
}

// Where the batch splitter ends each statement, for the forms whose source
// is an EXEC as well: each statement as its text in the batch, up to the
// next statement's first token.
TEST_F(SqlStandinEngineForms, TheBatchSplitsWhereEachStatementEnds) {
    auto split = [](const std::string& sql) {
        std::vector<Token> tokens;
        TokenizeError error;
        std::vector<std::string> out;
        if (!Tokenize(sql, tokens, error)) return out;
        for (const StatementRange& r : SplitBatch(tokens)) {
            const size_t from = tokens[r.begin].pos;
            const size_t to = r.end < tokens.size() - 1 ? tokens[r.end].pos : sql.size();
            std::string text = sql.substr(from, to - from);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
            out.push_back(text);
        }
        return out;
    };
    using Texts = std::vector<std::string>;
    struct Case {
        const char* sql;
        Texts statements;
    } cases[] = {
        {"insert into t exec p select 1", {"insert into t exec p", "select 1"}},
        {"insert t execute p\nexec q", {"insert t execute p", "exec q"}},
        {"insert into t exec p insert t exec q", {"insert into t exec p", "insert t exec q"}},
        {"insert into t (a) exec p 1, 2 set @x = 1", {"insert into t (a) exec p 1, 2", "set @x = 1"}},
        {"insert t select a from u where b = 1 exec p", {"insert t select a from u where b = 1", "exec p"}},
        {"insert t select a from u where b = 'x'select 2", {"insert t select a from u where b = 'x'", "select 2"}},
        {"insert t select a from u union all select b from v select 2",
         {"insert t select a from u union all select b from v", "select 2"}},
        {"insert t select a from u union select b from v\nunion select c from w\nupdate t set a = 1",
         {"insert t select a from u union select b from v\nunion select c from w", "update t set a = 1"}},
        {"insert t select a from u where a in (select b from v) delete t",
         {"insert t select a from u where a in (select b from v)", "delete t"}},
        {"insert t (select a from u) select 1", {"insert t (select a from u)", "select 1"}},
        {"insert t (a) select a from u select 1", {"insert t (a) select a from u", "select 1"}},
        {"insert t select a from u if @@rowcount = 0 select 1",
         {"insert t select a from u", "if @@rowcount = 0", "select 1"}},
        {"insert t values (1) select 1", {"insert t values (1)", "select 1"}},
        {"update t set a = 1 set @x = 2", {"update t set a = 1", "set @x = 2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.sql), c.statements) << c.sql;
}

// Numbered procedures: p;2 joins the group of p (one sysobjects row, each
// number's text in syscomments under its number); EXEC p is p;1, EXEC p;2
// runs the second; DROP PROCEDURE p drops the group.
TEST_F(SqlStandinEngineForms, NumberedProceduresFormOneGroup) {
    Ok("create database grouped");
    Ok("use grouped");
    Ok("create procedure tally @n int as select @n + 1");
    Ok("create procedure tally;2 @n int, @m int as select @n * @m");
    EXPECT_EQ(Scalar("exec tally 4").i, 5);
    EXPECT_EQ(Scalar("exec tally;1 4").i, 5);
    EXPECT_EQ(Scalar("exec tally;2 4, 5").i, 20);
    EXPECT_EQ(Scalar("execute dbo.tally;2 @n = 2, @m = 3").i, 6);
    EXPECT_EQ(Scalar("exec tally;2 3, 3 select 7").i, 9) << "the ';' of the number does not end the statement";
    EXPECT_EQ(Scalar("select count(*) from sysobjects where name = 'tally'").i, 1);
    EXPECT_EQ(Scalar("select count(distinct c.number) from syscomments c, sysobjects o where c.id = o.id and "
                     "o.name = 'tally'")
                  .i,
              2);
    EXPECT_EQ(Error("exec tally;3 1").native, 2812);
    EXPECT_EQ(Error("create procedure tally;2 as select 1").native, 2729);
    EXPECT_EQ(Error("create procedure tally as select 1").native, 2714);
    Ok("drop procedure tally");
    EXPECT_EQ(Error("exec tally;2 1, 2").native, 2812);
    // A group may begin with its second number.
    Ok("create procedure later;2 as select 42");
    EXPECT_EQ(Scalar("exec later;2").i, 42);
}


}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
