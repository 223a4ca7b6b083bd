// Errors as SQL Server reports them: native number, SQLSTATE and text,
// and what of the batch still runs.
#include "EngineFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinEngineErrors : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
        Ok("create table keyed (id int NOT NULL, code varchar(10) NOT NULL, CONSTRAINT PK_keyed PRIMARY KEY (id))");
        Ok("create unique index ix_code on keyed (code)");
        Ok("insert into keyed values (1, 'a')");
        Ok("create table dated (d datetime NULL)");
    }
};

struct ErrorCase {
    const char* what;
    const char* sql;
    int32_t native;
    const char* sqlState;
    const char* message;  // nullptr: not compared
};

TEST_F(SqlStandinEngineErrors, TableOfErrors) {
    const ErrorCase cases[] = {
        {"missing table", "select * from nosuch", 208, "42S02", "Invalid object name 'nosuch'."},
        {"missing table by three-part name", "select * from master..nosuch", 208, "42S02",
         "Invalid object name 'master..nosuch'."},
        {"missing database in a name", "select * from nodb..t", 911, "08004", nullptr},
        {"USE of a missing database", "use [nodb]", 911, "08004",
         "Could not locate entry in sysdatabases for database 'nodb'. No entry found with that name. Make sure "
         "that the name is entered correctly."},
        {"duplicate key in a unique index", "insert into keyed values (2, 'A')", 2601, "23000",
         "Cannot insert duplicate key row in object 'keyed' with unique index 'ix_code'."},
        {"duplicate primary key", "insert into keyed values (1, 'b')", 2627, "23000",
         "Violation of PRIMARY KEY constraint 'PK_keyed'. Cannot insert duplicate key in object 'keyed'."},
        {"unknown statement", "print 'keyed'", 102, "42000", "Incorrect syntax near 'print'."},
        {"unknown word first is a procedure", "frobnicate", 2812, "42000", "Could not find stored procedure 'frobnicate'."},
        {"statement cut short", "select * from", 102, "42000", "Incorrect syntax near 'from'."},
        {"unknown form after a known one", "select 1 from keyed order", 102, "42000", nullptr},
        {"UPDATE ... FROM is not a form the stand-in knows", "update keyed set code = 'x' from keyed", 102, "42000",
         nullptr},
        {"SELECT INTO is refused, not ignored", "select * into copy from keyed", 102, "42000", nullptr},
        {"unknown function", "select frob(1)", 195, "42000", "'frob' is not a recognized function name."},
        {"unknown SET option", "set frobnicate on", 195, "42000", nullptr},
        {"missing procedure", "exec sp_nosuch 1", 2812, "42000", "Could not find stored procedure 'sp_nosuch'."},
        {"unclosed quotation", "select 'abc", 105, "42000", nullptr},
        {"unclosed comment", "select 1 /* never closed", 113, "42000", nullptr},
        {"unknown column", "select nosuchcol from keyed", 207, "42S22", "Invalid column name 'nosuchcol'."},
        {"NULL into NOT NULL", "insert into keyed (id) values (5)", 515, "23000", nullptr},
        {"wrong number of values", "insert into keyed values (5)", 213, "21S01", nullptr},
        {"COMMIT without BEGIN", "commit tran", 3902, "25000",
         "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."},
        {"ROLLBACK without BEGIN", "rollback transaction", 3903, "25000", nullptr},
        {"DROP of a missing table", "drop table nosuch", 3701, "42S02", nullptr},
        {"CREATE of an existing table", "create table keyed (a int)", 2714, "42S01",
         "There is already an object named 'keyed' in the database."},
        {"the stand-in has no variables", "select @x", 137, "42000", "Must declare the variable '@x'."},
        {"a DBCC command the stand-in does not know", "dbcc opentran([audited])", 2526, "42000",
         "Incorrect DBCC statement. Check documentation for the correct DBCC syntax and options."},
        {"DBCC LOGINFO of a missing database", "dbcc loginfo([nodb]) with tableresults", 2520, "42000", nullptr},
        {"DBCC LOGINFO with an option it does not take", "dbcc loginfo([audited]) with frob", 102, "42000", nullptr},
        {"EXEC of a string that is not all literals", "exec ('select 1' + 1)", 102, "42000", nullptr},
        {"EXEC of a variable string", "exec (@sql)", 137, "42000", "Must declare the variable '@sql'."},
        {"a system variable the stand-in does not know, as an argument", "exec sp_nosuch @@frob", 137, "42000",
         "Must declare the variable '@@frob'."},
        {"unknown type", "create table t2 (a frobtype)", 2715, "42000", nullptr},
        {"a date that is no date", "insert into dated values ('not a date')", 241, "22007",
         "Syntax error converting datetime from character string."},
        {"the stand-in has no linked servers", "select * from srv.db.dbo.t", 7202, "42000", nullptr},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        Wire::BatchReply r = Exec(c.sql);
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr) << c.sql;
        EXPECT_EQ(e->native, c.native) << c.sql << ": " << e->message;
        EXPECT_EQ(e->sqlState, c.sqlState) << c.sql;
        EXPECT_EQ(e->severity, 16);
        if (c.message) {
            EXPECT_EQ(e->message, c.message);
        }
    }
    EXPECT_EQ(Count("select count(*) from keyed"), 1) << "no failed statement left a row";
}

// A UNIQUE constraint that CREATE TABLE names for itself is a constraint
// like a named one: a duplicate violates it by the name sysobjects gives
// it (2627), and DROP CONSTRAINT of that name takes its index away.
TEST_F(SqlStandinEngineErrors, AnUnnamedUniqueConstraintIsRefusedByItsName) {
    Ok("create table tagged (id int NOT NULL PRIMARY KEY, tag varchar(10) NOT NULL UNIQUE)");
    Wire::BatchReply names = Ok("select name from sysobjects where xtype = 'UQ' and parent_obj = object_id('tagged')");
    ASSERT_FALSE(RowSets(names).empty());
    ASSERT_EQ(RowSets(names)[0]->rows.size(), 1u);
    const std::string name = ShowValue(RowSets(names)[0]->rows[0].at(0));
    Ok("insert into tagged values (1, 'a')");
    Wire::BatchReply r = Exec("insert into tagged values (2, 'a')");
    const Wire::Diag* e = FirstError(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 2627) << e->message;
    EXPECT_EQ(e->message, "Violation of UNIQUE KEY constraint '" + name + "'. Cannot insert duplicate key in object 'tagged'.");
    Ok("alter table tagged drop constraint " + name);
    Ok("insert into tagged values (2, 'a')");
    EXPECT_EQ(Count("select count(*) from tagged where tag = 'a'"), 2);
}

TEST_F(SqlStandinEngineErrors, DeepNestingIsRefusedNotRecursed) {
    for (const std::string& open : {std::string("("), std::string("- "), std::string("not ")}) {
        std::string sql = "select 1 where ";
        for (int i = 0; i < 100000; ++i) sql += open;
        sql += "1";
        Wire::BatchReply r = Exec(sql);
        ASSERT_NE(FirstError(r), nullptr);
        EXPECT_EQ(FirstError(r)->native, 191);
    }
}

// Each operator of a chain adds its own text once: a chain of 40 "^"
// translates in a few hundred bytes and gives SQL Server's exclusive or.
TEST_F(SqlStandinEngineErrors, ExclusiveOrChainTranslatesOnce) {
    Ok("create table bits (v int NOT NULL)");
    Ok("insert into bits values (5)");
    std::string sql = "select v";
    int64_t expected = 5;
    for (int i = 1; i <= 40; ++i) {
        sql += " ^ " + std::to_string(i * 37);
        expected ^= i * 37;
    }
    sql += ", -1 ^ 5, 12 ^ 10 & 6, null ^ 1 from bits";
    Wire::BatchReply r = Ok(sql);
    auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->rows.size(), 1u);
    const auto& row = sets[0]->rows[0];
    EXPECT_EQ(row.at(0).i, expected);
    EXPECT_EQ(row.at(1).i, -6);
    EXPECT_EQ(row.at(2).i, (12 ^ 10) & 6) << "^ and & bind alike, left to right";
    EXPECT_EQ(row.at(3).kind, Wire::ValueKind::Null);
}

// A statement too large to compile gets SQL Server's error for one (8621),
// whether its translation would outgrow the stand-in's bound or SQLite's
// expression limits refuse it; long chains of every operator are built in
// one pass rather than copied at each step.
TEST_F(SqlStandinEngineErrors, OverComplexStatementIsRefusedAsSqlServerDoes) {
    struct Case {
        const char* what;
        std::string sql;
    };
    auto chain = [](const char* op, int n) {
        std::string s = "select 1";
        for (int i = 0; i < n; ++i) s += std::string(" ") + op + " 1";
        return s;
    };
    std::string ors = "select 1 where 1 = 1";
    for (int i = 0; i < 50000; ++i) ors += " or 1 = 1";
    std::string literal(1u << 20, 'x');
    std::string literals = "select '" + literal + "'";
    for (int i = 0; i < 20; ++i) literals += " + '" + literal + "'";
    const Case cases[] = {
        {"a chain of 5000 ^", chain("^", 5000)},
        {"a chain of 50000 +", chain("+", 50000)},
        {"a chain of 50000 *", chain("*", 50000)},
        {"a chain of 50000 or", ors},
        {"a translation larger than the bound", literals},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire::BatchReply r = Exec(c.sql);
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, 8621) << e->message;
        EXPECT_EQ(e->sqlState, "42000");
        EXPECT_EQ(e->severity, 17);
        EXPECT_EQ(e->message, "The query processor ran out of stack space during query optimization.");
    }
    Ok("select 1 ^ 2 ^ 3 + 4 * 5 - 6 | 7");
}

TEST_F(SqlStandinEngineErrors, SyntaxErrorAnywhereRunsNothing) {
    Wire::BatchReply r = Exec("insert into keyed values (7, 'g') select 1 select from");
    EXPECT_TRUE(r.failed);
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 102);
    EXPECT_TRUE(RowSets(r).empty());
    EXPECT_EQ(Count("select count(*) from keyed where id = 7"), 0);
}

TEST_F(SqlStandinEngineErrors, MissingObjectEndsTheBatchButConstraintErrorsDoNot) {
    Wire::BatchReply dup = Exec("insert into keyed values (1, 'z') select count(*) from keyed");
    ASSERT_EQ(dup.results.size(), 2u);
    EXPECT_TRUE(dup.results[0].error);
    EXPECT_EQ(dup.results[0].diags.at(0).native, 2627);
    EXPECT_EQ(dup.results[1].rows.at(0).at(0).i, 1);

    Wire::BatchReply missing = Exec("select * from nosuch select count(*) from keyed");
    EXPECT_TRUE(missing.failed);
    EXPECT_TRUE(RowSets(missing).empty());
}

// The diagnostics of a statement's own result, as "native:severity:SQLSTATE"
// in their order.
std::vector<std::string> DiagList(const Wire::Result& r) {
    std::vector<std::string> out;
    for (const Wire::Diag& d : r.diags)
        out.push_back(std::to_string(d.native) + ":" + std::to_string(d.severity) + ":" + d.sqlState);
    return out;
}

// A write that a constraint, a NULL or a too long value ends is followed
// by "The statement has been terminated." (3621, informational) in its own
// result, and the batch goes on; other errors, and statements that are not
// writes, have none.
TEST_F(SqlStandinEngineErrors, AWriteEndedByAConstraintIsTerminated) {
    Ok("create table parent (id int NOT NULL PRIMARY KEY)");
    Ok("insert into parent values (1)");
    Ok("create table child (id int NOT NULL, pid int NULL REFERENCES parent (id), qty int NULL CHECK (qty > 0), "
       "note varchar(3) NULL)");
    Ok("insert into child values (1, 1, 1, 'a')");
    Ok("create table pushed (k int NOT NULL)");
    Ok("create unique index ix_k on pushed (k) with ignore_dup_key");
    Ok("insert into pushed values (1)");
    struct Case {
        const char* what;
        const char* sql;
        int32_t native;
        bool terminated;
    };
    const Case cases[] = {
        {"duplicate primary key", "insert into keyed values (1, 'b')", 2627, true},
        {"duplicate key of a unique index", "insert into keyed values (2, 'A')", 2601, true},
        {"duplicate key by an UPDATE", "update keyed set id = 1 where id = 3", 2627, true},
        {"NULL into a NOT NULL column", "insert into keyed (id) values (5)", 515, true},
        {"an UPDATE to NULL", "update keyed set code = NULL", 515, true},
        {"a value too long", "insert into child (id, note) values (2, 'abcd')", 8152, true},
        {"a CHECK", "insert into child (id, qty) values (2, 0)", 547, true},
        {"a CHECK by an UPDATE", "update child set qty = -1", 547, true},
        {"a FOREIGN KEY", "insert into child (id, pid) values (2, 9)", 547, true},
        {"a referenced row", "delete from parent", 547, true},
        {"a referenced key changed", "update parent set id = 2", 547, true},
        {"the wrong number of values", "insert into keyed values (5)", 213, false},
        {"a date that is no date", "insert into dated values ('not a date')", 241, false},
        {"a duplicate an index ignores", "insert into pushed values (1)", 3604, false},
        {"ALTER TABLE over rows a CHECK refuses", "alter table child add constraint ck_id check (id > 5)", 547, false},
    };
    Ok("insert into keyed values (3, 'c')");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.terminated) {
            Wire::BatchReply r = Exec(c.sql);
            ASSERT_NE(FirstError(r), nullptr);
            EXPECT_EQ(FirstError(r)->native, c.native) << Describe(r);
            EXPECT_EQ(Describe(r).find("[3621 "), std::string::npos) << Describe(r);
            continue;
        }
        // The statement on line 2, a SELECT of @@ERROR after it.
        Wire::BatchReply r = Exec(std::string("select 0\n") + c.sql + "\nselect @@error");
        ASSERT_FALSE(r.failed) << Describe(r);
        ASSERT_EQ(r.results.size(), 3u) << Describe(r);
        const Wire::Result& own = r.results[1];
        ASSERT_TRUE(own.error);
        ASSERT_FALSE(own.diags.empty());
        EXPECT_EQ(own.diags.front().native, c.native) << own.diags.front().message;
        EXPECT_EQ(DiagList(own), (std::vector<std::string>{std::to_string(c.native) + (c.native == 8152 ? ":16:22001" : ":16:23000"),
                                                  "3621:10:01000"}));
        EXPECT_EQ(own.diags.back().message, "The statement has been terminated.");
        EXPECT_EQ(own.diags.back().line, 2);
        // The batch went on, and @@ERROR is the statement's error.
        ASSERT_EQ(r.results[2].rows.size(), 1u);
        EXPECT_EQ(ShowValue(r.results[2].rows[0].at(0)), std::to_string(c.native));
    }
    EXPECT_EQ(Count("select count(*) from keyed"), 2);
    EXPECT_EQ(Count("select count(*) from child"), 1);
    EXPECT_EQ(Count("select count(*) from parent where id = 1"), 1);
}

// A trigger's write that a constraint ends has its 3621 in its own result,
// once; the statement that fired the trigger gets none of its own.
TEST_F(SqlStandinEngineErrors, ATriggersTerminatedWriteIsFollowedOnce) {
    Ok("create table fired (id int NOT NULL)");
    Ok("create trigger fired_ins on fired for insert as insert into keyed values (1, 'dup')");
    Wire::BatchReply r = Exec("insert into fired values (1)");
    int terminated = 0, duplicates = 0;
    for (const Wire::Result& res : r.results)
        for (const Wire::Diag& d : res.diags) {
            terminated += d.native == 3621;
            duplicates += d.native == 2627;
            if (d.native == 3621) {
                ASSERT_FALSE(res.diags.empty());
                EXPECT_EQ(res.diags.front().native, 2627);
                EXPECT_EQ(&d, &res.diags.back());
            }
        }
    EXPECT_EQ(duplicates, 1) << Describe(r);
    EXPECT_EQ(terminated, 1) << Describe(r);
}

TEST_F(SqlStandinEngineErrors, IgnoredDuplicateKeyIsTheFirstRecordAndKeepsTheOtherRows) {
    Ok("create table pushed (k int NOT NULL, v varchar(10) NULL)");
    Ok("create unique index ix_k on pushed (k) with ignore_dup_key");
    Ok("insert into pushed values (1, 'first')");
    Wire::BatchReply r = Exec("insert into pushed values (?, ?)", {P(Int(1)), P(Text("again"))});
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].error);
    ASSERT_FALSE(r.results[0].diags.empty());
    EXPECT_EQ(r.results[0].diags[0].native, 3604);
    EXPECT_EQ(r.results[0].diags[0].message, "Duplicate key was ignored.");
    EXPECT_EQ(r.results[0].rowCount, 0);
    Wire::BatchReply many = Exec("insert into pushed values (2, 'b'), (1, 'dup'), (3, 'c')");
    ASSERT_NE(FirstError(many), nullptr);
    EXPECT_EQ(FirstError(many)->native, 3604);
    EXPECT_EQ(many.results.at(0).rowCount, 2);
    EXPECT_EQ(Count("select count(*) from pushed"), 3);
    EXPECT_EQ(Count("select count(*) from pushed where v = 'first'"), 1);
}

TEST_F(SqlStandinEngineErrors, FaultSwitchFailsItsFamilies) {
    m_config.faultFailFamilies = {"insert", "exec"};
    auto s = NewSession("audited", 60);
    for (const char* sql : {"insert into keyed values (9, 'q')", "exec master..xp_msver"}) {
        Wire::BatchReply r = Exec(sql, {}, s.get());
        ASSERT_NE(FirstError(r), nullptr) << sql;
        EXPECT_EQ(FirstError(r)->native, 50000);
    }
    Ok("select count(*) from keyed", {}, s.get());
    EXPECT_EQ(Count("select count(*) from keyed", s.get()), 1);
}

// Broken and cut-off texts never crash the engine and never succeed
// silently when they are not whole statements.
TEST_F(SqlStandinEngineErrors, DamagedTextsAreRefused) {
    const std::string texts[] = {
        "select u.name + '.' + o.name, o.id, o.type from [audited]..sysobjects o(nolock), sysusers u(nolock) "
        "where o.uid = u.uid AND (o.type = 'S' or o.type = 'U')",
        "{? = call master..xp_msver ('a', 'b', 0x0a, 0x0b, 1, 0)}",
        "select name, colid from [audited]..syscolumns(nolock) where id = 5 order by colid",
        "insert into keyed (id, code) values (?, N'x''y')",
    };
    int refused = 0;
    for (const std::string& text : texts) {
        for (size_t cut = 1; cut < text.size(); ++cut) {
            std::string damaged = text.substr(0, cut);
            Wire::BatchReply r = Exec(damaged, {P(Int(100 + static_cast<int64_t>(cut)))});
            if (FirstError(r)) ++refused;
        }
        for (size_t at = 0; at < text.size(); ++at) {
            std::string damaged = text;
            damaged[at] = "[]'(){}?\"@"[at % 10];
            Exec(damaged, {P(Int(1))});
        }
    }
    EXPECT_GT(refused, 100);
    // Whatever was refused, no row of the cut insert came in without its value.
    EXPECT_EQ(Count("select count(*) from keyed where code is null"), 0);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
