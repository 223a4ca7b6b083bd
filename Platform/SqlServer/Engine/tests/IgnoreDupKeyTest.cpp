// Inserts into a table with an index made WITH IGNORE_DUP_KEY: rows that
// duplicate that index's key are left out with 3604, but a row breaking any
// other constraint fails the whole statement with its own error.
#include "EngineFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

// Each test starts from the tables SetUp builds, with no rows in pushed or src. Inserts whose
// outcome is judged go through Exec, so that the reply with its diagnostics and row count can be
// inspected; setup statements go through Ok.
class SqlStandinEngineIgnoreDupKey : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
        // ix_key ignores duplicates of (k, tag), tag compared as SQL Server
        // compares text (case-insensitively); ix_code and the primary key
        // are strict.
        Ok("create table pushed (id int NOT NULL, k int NOT NULL, tag varchar(10) NOT NULL, code varchar(10) NULL, "
           "CONSTRAINT PK_pushed PRIMARY KEY (id))");
        // The key is the pair, so with (10, 'x') stored, (10, 'y') is a new key while (10, 'X') is
        // a duplicate.
        Ok("create unique index ix_key on pushed (k, tag) with ignore_dup_key");
        Ok("create unique index ix_code on pushed (code)");
        // Every column is nullable and there is no index, so src can hold NULLs and repeated keys
        // that must be judged only when INSERT ... SELECT moves them into pushed.
        Ok("create table src (id int NULL, k int NULL, tag varchar(10) NULL, code varchar(10) NULL)");
    }

    // The ids in pushed, in order: "1,2,4".
    std::string Ids() {
        Wire::BatchReply r = Ok("select id from pushed order by id");
        std::string s;
        // The comma is added only once s has content, so an empty table gives "" and there is no
        // trailing comma.
        for (const Wire::Result* set : RowSets(r))
            for (const auto& row : set->rows) s += (s.empty() ? "" : ",") + std::to_string(row.at(0).i);
        return s;
    }
};

struct DupCase {
    const char* what;
    const char* source;  // rows for src, or nullptr
    const char* insert;
    // 3604 counts as a diagnostic here too, although the statement stores its remaining rows.
    int32_t native;       // 0: no diagnostic at all
    const char* message;  // nullptr: not compared
    // Rows actually stored, not rows offered: skipped duplicates are not counted, and a failed
    // statement gives 0.
    int64_t rowCount;
    const char* ids;      // pushed afterwards
};

TEST_F(SqlStandinEngineIgnoreDupKey, OnlyTheIgnoreDupIndexDuplicatesAreLeftOut) {
    const char* kNull = "Cannot insert the value NULL into column 'tag', table 'pushed'; column does not allow "
                        "nulls. INSERT fails.";
    // Every case runs against one stored row, (1, 10, 'x', 'a'). In the second case (10, 'y') and
    // (11, 'x') are new but (10, 'X') matches row 1, so 2 rows are stored and the ids are "1,2,4".
    // In the third, 'A' equals the stored code 'a', so even the valid row 2 is not kept and only
    // "1" remains. Where keys repeat within a statement, the ids show which row won: keeping the
    // later one would give "1,3,4". The order by in the SELECT cases fixes which row comes first.
    const DupCase cases[] = {
        {"no duplicate at all", nullptr, "insert into pushed values (2, 11, 'x', 'b'), (3, 12, 'x', 'c')", 0,
         nullptr, 2, "1,2,3"},
        {"only ignore-dup duplicates: the others are stored", nullptr,
         "insert into pushed values (2, 10, 'y', 'b'), (3, 10, 'X', 'c'), (4, 11, 'x', 'd')", 3604,
         "Duplicate key was ignored.", 2, "1,2,4"},
        {"an ignore-dup duplicate and a strict unique index duplicate", nullptr,
         "insert into pushed values (2, 11, 'x', 'b'), (3, 10, 'x', 'c'), (4, 12, 'x', 'A')", 2601,
         "Cannot insert duplicate key row in object 'pushed' with unique index 'ix_code'.", 0, "1"},
        {"the strict duplicate before the ignore-dup one", nullptr,
         "insert into pushed values (4, 12, 'x', 'a'), (3, 10, 'x', 'c')", 2601,
         "Cannot insert duplicate key row in object 'pushed' with unique index 'ix_code'.", 0, "1"},
        {"an ignore-dup duplicate and a primary key duplicate", nullptr,
         "insert into pushed values (2, 11, 'x', 'b'), (3, 10, 'x', 'c'), (1, 13, 'x', 'e')", 2627,
         "Violation of PRIMARY KEY constraint 'PK_pushed'. Cannot insert duplicate key in object 'pushed'.", 0,
         "1"},
        {"an ignore-dup duplicate and a NULL into NOT NULL", nullptr,
         "insert into pushed values (2, 11, 'x', 'b'), (3, 10, 'x', 'c'), (5, 14, NULL, 'f')", 515, kNull, 0,
         "1"},
        {"two equal keys within the statement: the first is stored", nullptr,
         "insert into pushed values (2, 20, 'x', 'one'), (3, 20, 'X', 'two'), (4, 21, 'x', 'three')", 3604,
         "Duplicate key was ignored.", 2, "1,2,4"},
        {"equal keys within the statement and a strict duplicate", nullptr,
         "insert into pushed values (2, 20, 'x', 'one'), (3, 20, 'x', 'two'), (4, 21, 'x', 'one')", 2601, nullptr,
         0, "1"},
        {"INSERT ... SELECT with ignore-dup duplicates, of the table and of each other",
         "insert into src values (2, 11, 'x', 'b'), (3, 10, 'x', 'c'), (4, 11, 'x', 'd'), (5, 12, 'x', 'e')",
         "insert into pushed select id, k, tag, code from src order by id", 3604, "Duplicate key was ignored.", 2,
         "1,2,5"},
        {"INSERT ... SELECT with an ignore-dup and a strict duplicate",
         "insert into src values (2, 10, 'x', 'b'), (3, 11, 'x', 'a')",
         "insert into pushed select id, k, tag, code from src order by id", 2601, nullptr, 0, "1"},
        {"INSERT ... SELECT with an ignore-dup and a primary key duplicate",
         "insert into src values (2, 10, 'x', 'b'), (1, 11, 'x', 'c')",
         "insert into pushed (id, k, tag, code) select id, k, tag, code from src order by k", 2627, nullptr, 0,
         "1"},
        {"INSERT ... SELECT with an ignore-dup duplicate and a NULL into NOT NULL",
         "insert into src values (2, 10, 'x', 'b'), (3, 11, NULL, 'c')",
         "insert into pushed select id, k, tag, code from src order by id", 515, kNull, 0, "1"},
    };
    for (const DupCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both tables are emptied because the cases share one test and reuse the same ids; a row
        // left by an earlier case would cause duplicates of its own.
        Ok("delete from pushed");
        Ok("delete from src");
        Ok("insert into pushed values (1, 10, 'x', 'a')");
        if (c.source) Ok(c.source);
        Wire::BatchReply r = Exec(c.insert);
        // This must be an ASSERT, since results[0] is read next. A failure here ends the whole
        // test, so the cases after it do not run.
        ASSERT_EQ(r.results.size(), 1u) << Describe(r);
        const Wire::Result& res = r.results[0];
        if (c.native == 0) {
            EXPECT_FALSE(res.error) << Describe(r);
            EXPECT_TRUE(res.diags.empty()) << Describe(r);
        } else {
            // An ignored duplicate is expected to look like a failure in the flag, SQL state and
            // severity; only the native number, the message and the row count tell the two apart.
            EXPECT_TRUE(res.error);
            ASSERT_FALSE(res.diags.empty());
            const Wire::Diag& d = res.diags.front();
            EXPECT_EQ(d.native, c.native) << d.message;
            EXPECT_EQ(d.sqlState, "23000");
            EXPECT_EQ(d.severity, 16);
            if (c.message) {
                EXPECT_EQ(d.message, c.message);
            }
        }
        EXPECT_EQ(res.rowCount, c.rowCount);
        // This has to run before Ids(), whose own select would replace the value of @@rowcount.
        EXPECT_EQ(Count("select @@rowcount"), c.rowCount);
        EXPECT_EQ(Ids(), c.ids);
    }
}

TEST_F(SqlStandinEngineIgnoreDupKey, HandlingEndsWithTheStatement) {
    Ok("insert into pushed values (1, 10, 'x', 'a')");
    // Row 2 repeats (10, 'x') and is skipped while row 3 is stored, leaving ids 1 and 3 with codes
    // 'a' and 'c'.
    Wire::BatchReply first = Exec("insert into pushed values (2, 10, 'x', 'b'), (3, 11, 'x', 'c')");
    ASSERT_NE(FirstError(first), nullptr);
    EXPECT_EQ(FirstError(first)->native, 3604);
    // A later statement of the session and one of another session are
    // judged afresh: the duplicate is reported again, and a strict
    // duplicate is an error, never skipped.
    auto other = NewSession("audited", 52);
    // Neither insert in the loop stores a row, so the second session meets the same table as the
    // first. Row 4 repeats (10, 'x'); row 5 has the new key (12, 'x') but the taken code 'a'.
    for (Session* s : {m_session.get(), other.get()}) {
        Wire::BatchReply again = Exec("insert into pushed values (4, 10, 'x', 'd')", {}, s);
        ASSERT_NE(FirstError(again), nullptr);
        EXPECT_EQ(FirstError(again)->native, 3604);
        EXPECT_EQ(again.results.at(0).rowCount, 0);
        Wire::BatchReply strict = Exec("insert into pushed values (5, 12, 'x', 'a')", {}, s);
        ASSERT_NE(FirstError(strict), nullptr);
        EXPECT_EQ(FirstError(strict)->native, 2601);
    }
    // Still rows 1 and 3: the four inserts of the loop added nothing.
    EXPECT_EQ(Count("select count(*) from pushed"), 2);
}

TEST_F(SqlStandinEngineIgnoreDupKey, FailedStatementInATransactionKeepsTheEarlierWork) {
    Ok("begin tran");
    Ok("insert into pushed values (1, 10, 'x', 'a')");
    // Row 2 alone would be skipped with 3604, but row 3 repeats code 'a', so the strict error
    // decides the statement and neither row is stored.
    Wire::BatchReply bad = Exec("insert into pushed values (2, 10, 'x', 'b'), (3, 11, 'x', 'a')");
    ASSERT_NE(FirstError(bad), nullptr);
    EXPECT_EQ(FirstError(bad)->native, 2601);
    // Id 3 and key (11, 'x') are used again on purpose: had the failed statement left its row 3
    // behind, this insert could not store it.
    Wire::BatchReply skipped = Exec("insert into pushed values (2, 10, 'x', 'b'), (3, 11, 'x', 'c')");
    ASSERT_NE(FirstError(skipped), nullptr);
    EXPECT_EQ(FirstError(skipped)->native, 3604);
    // A count of 1 shows that neither the strict error nor the ignored duplicate ended the open
    // transaction.
    EXPECT_EQ(Count("select @@trancount"), 1);
    Ok("commit tran");
    // Row 1 predates the failed statement and row 3 follows it, so both must survive the commit.
    EXPECT_EQ(Ids(), "1,3");
}

TEST_F(SqlStandinEngineIgnoreDupKey, TempTableIndexToo) {
    Ok("create table #staged (k int NOT NULL, code varchar(10) NULL)");
    Ok("create unique index ix_k on #staged (k) with ignore_dup_key");
    Ok("create unique index ix_c on #staged (code)");
    Ok("insert into #staged values (1, 'a')");
    // k = 1 is already stored, so only (2, 'c') goes in and the row count is 1.
    Wire::BatchReply skipped = Exec("insert into #staged values (1, 'b'), (2, 'c')");
    ASSERT_NE(FirstError(skipped), nullptr);
    EXPECT_EQ(FirstError(skipped)->native, 3604);
    EXPECT_EQ(skipped.results.at(0).rowCount, 1);
    // k = 3 is new but code 'a' is taken, so the statement fails as a whole and the count below
    // stays at 2.
    Wire::BatchReply strict = Exec("insert into #staged values (1, 'd'), (3, 'a')");
    ASSERT_NE(FirstError(strict), nullptr);
    EXPECT_EQ(FirstError(strict)->native, 2601);
    EXPECT_EQ(Count("select count(*) from #staged"), 2);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
