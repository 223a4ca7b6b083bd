// INSERT, UPDATE and DELETE through a view that has no INSTEAD OF trigger
// change its one base table as SQL Server 2000 resolves them: a view's
// column stands for its table's column (or, read, for its definition), an
// UPDATE or DELETE changes only the rows the view shows, and a view on a
// view reaches the table beneath both. WITH CHECK OPTION holds the rows a
// write leaves to the view (and to a view under it that has the option):
// one it would not show fails the statement with 550 and 3621, and nothing
// of it stays. Writes SQL Server cannot resolve are refused with its
// numbers. On a live image the table's changes are its own log records, in
// the statement's transaction. ALTER VIEW giving WITH CHECK OPTION to a
// view with an INSTEAD OF trigger is refused.
#include "LiveImageFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

const char* const kObjects[] = {
    "CREATE TABLE item (id int NOT NULL, qty int NULL, note varchar(20) NULL)",
    "CREATE TABLE other (id int NOT NULL, label varchar(10) NULL)",
    "CREATE VIEW big AS SELECT id, qty AS amount, note FROM item WHERE qty > 10",
    "CREATE VIEW held AS SELECT i.id, i.qty AS amount FROM dbo.item AS i WHERE i.qty > 10 WITH CHECK OPTION",
    "CREATE VIEW capped (id, amount) AS SELECT id, amount FROM held WHERE amount < 100",
    "CREATE VIEW recapped AS SELECT * FROM capped WITH CHECK OPTION",
    "CREATE VIEW doubled AS SELECT id, qty * 2 AS twice, note FROM item",
    "CREATE VIEW joined AS SELECT i.id, i.qty, o.label FROM item i JOIN other o ON o.id = i.id",
    "CREATE VIEW joined_held AS SELECT i.id, i.qty, o.label FROM item i INNER JOIN other o ON o.id = i.id "
    "WHERE i.qty > 10 WITH CHECK OPTION",
    "CREATE VIEW grouped AS SELECT id, COUNT(*) AS c FROM item GROUP BY id",
    "CREATE VIEW distinct_qty AS SELECT DISTINCT qty FROM item",
    "CREATE VIEW both_tables AS SELECT id FROM item UNION SELECT id FROM other",
    "INSERT INTO item (id, qty, note) VALUES (1, 5, 'a')",
    "INSERT INTO item (id, qty, note) VALUES (2, 20, 'b')",
    "INSERT INTO item (id, qty, note) VALUES (3, 50, 'c')",
    "INSERT INTO other (id, label) VALUES (2, 'x')",
};

const std::vector<std::string> kSeeded = {"1,5,a", "2,20,b", "3,50,c"};

class SqlStandinViewWrite : public PlainAndLiveTest {
protected:
    SqlStandinViewWrite() : PlainAndLiveTest(kShopNotesImage, 57) {}
    void SetUp() override {
        PlainAndLiveTest::SetUp();
        for (const char* sql : kObjects) Run(sql);
    }
    std::vector<std::string> Items() { return Lines(Run("SELECT id, qty, note FROM item ORDER BY id")); }
    size_t Records() { return Live() ? Manifest().records.size() : 0; }
    // A write that fails: its error, the 3621 after it when `terminated`,
    // the rows as they were and, on the live image, nothing logged.
    void ExpectRefused(const std::string& sql, int32_t native, const std::string& message, bool terminated) {
        SCOPED_TRACE(sql);
        const size_t records = Records();
        const Wire::BatchReply r = Exec(sql + "\nSELECT @@ERROR", {}, Db());
        ASSERT_FALSE(r.results.empty());
        const Wire::Result& write = r.results.front();
        ASSERT_TRUE(write.error) << Describe(r);
        ASSERT_FALSE(write.diags.empty());
        EXPECT_EQ(write.diags[0].native, native);
        EXPECT_EQ(write.diags[0].message, message);
        EXPECT_EQ(write.diags[0].severity, 16);
        // A CHECK OPTION conflict is ODBC's 44000.
        EXPECT_EQ(write.diags[0].sqlState, native == 550   ? "44000"
                                             : native == 544 ? "23000"
                                             : native == 207 ? "42S22"
                                                             : "42000");
        if (terminated) {
            ASSERT_EQ(write.diags.size(), 2u) << Describe(r);
            EXPECT_EQ(write.diags[1].native, 3621);
            // The batch goes on, with the error in @@ERROR.
            EXPECT_EQ(Lines(r), std::vector<std::string>{std::to_string(native)});
        }
        EXPECT_EQ(Items(), kSeeded);
        EXPECT_EQ(Records(), records);
    }
};

TEST_P(SqlStandinViewWrite, AWriteThroughAViewChangesItsTable) {
    struct Case {
        const char* sql;
        int64_t rows;                     // the statement's count
        std::vector<std::string> items;  // item's rows after it
    } cases[] = {
        // A view's columns stand for its table's; a column the view lacks
        // takes its NULL or default.
        {"INSERT INTO big (id, amount) VALUES (4, 30)", 1, {"1,5,a", "2,20,b", "3,50,c", "4,30,NULL"}},
        {"INSERT INTO big VALUES (4, 30, 'd')", 1, {"1,5,a", "2,20,b", "3,50,c", "4,30,d"}},
        {"INSERT INTO big (note, id, amount) SELECT label, id + 10, 11 FROM other;", 1,
         {"1,5,a", "2,20,b", "3,50,c", "12,11,x"}},
        // Only the rows the view shows change.
        {"UPDATE big SET amount = amount + 1", 2, {"1,5,a", "2,21,b", "3,51,c"}},
        {"UPDATE big SET note = 'z' WHERE amount = 50", 1, {"1,5,a", "2,20,b", "3,50,z"}},
        {"UPDATE big SET note = 'z' WHERE amount = 5", 0, kSeeded},
        {"UPDATE big SET note = 'z' WHERE big.id = 2 OR id = 1", 1, {"1,5,a", "2,20,z", "3,50,c"}},
        {"DELETE FROM big", 2, {"1,5,a"}},
        {"DELETE big WHERE note = 'c'", 1, {"1,5,a", "2,20,b"}},
        // Without CHECK OPTION a row may leave the view.
        {"UPDATE big SET amount = 1 WHERE id = 2", 1, {"1,5,a", "2,1,b", "3,50,c"}},
        {"INSERT INTO big (id, amount) VALUES (4, 1)", 1, {"1,5,a", "2,20,b", "3,50,c", "4,1,NULL"}},
        // A row that stays in the view WITH CHECK OPTION is let through.
        {"UPDATE held SET amount = 25 WHERE id = 2", 1, {"1,5,a", "2,25,b", "3,50,c"}},
        {"INSERT INTO held (id, amount) VALUES (4, 11)", 1, {"1,5,a", "2,20,b", "3,50,c", "4,11,NULL"}},
        {"DELETE FROM held WHERE amount = 50", 1, {"1,5,a", "2,20,b"}},
        // A view on a view reaches the table under both; capped has no
        // CHECK OPTION of its own, so only held's condition holds its rows.
        {"INSERT INTO capped (id, amount) VALUES (4, 500)", 1, {"1,5,a", "2,20,b", "3,50,c", "4,500,NULL"}},
        {"UPDATE capped SET amount = amount * 10", 2, {"1,5,a", "2,200,b", "3,500,c"}},
        {"DELETE FROM capped WHERE amount > 30", 1, {"1,5,a", "2,20,b"}},
        {"UPDATE recapped SET amount = 99 WHERE id = 3", 1, {"1,5,a", "2,20,b", "3,99,c"}},
        // A derived column may be read but not written.
        {"UPDATE doubled SET note = 'y' WHERE twice = 40", 1, {"1,5,a", "2,20,y", "3,50,c"}},
        {"INSERT INTO doubled (id, note) VALUES (4, 'e')", 1, {"1,5,a", "2,20,b", "3,50,c", "4,NULL,e"}},
        {"DELETE FROM doubled WHERE twice < 50", 2, {"3,50,c"}},
        // A change of one table of a join: the rows of it the join shows.
        {"UPDATE joined SET qty = 7", 1, {"1,5,a", "2,7,b", "3,50,c"}},
        {"UPDATE joined SET qty = qty + 1 WHERE label = 'x'", 1, {"1,5,a", "2,21,b", "3,50,c"}},
        {"UPDATE joined SET qty = 1 WHERE label = 'none'", 0, kSeeded},
        {"INSERT INTO joined (id, qty) VALUES (9, 90)", 1, {"1,5,a", "2,20,b", "3,50,c", "9,90,NULL"}},
        {"UPDATE joined_held SET qty = 30", 1, {"1,5,a", "2,30,b", "3,50,c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Run("BEGIN TRAN");
        const Wire::BatchReply r = Run(std::string(c.sql) + "\nSELECT @@ROWCOUNT");
        EXPECT_EQ(Lines(r), std::vector<std::string>{std::to_string(c.rows)});
        EXPECT_EQ(Items(), c.items);
        Run("ROLLBACK");
        EXPECT_EQ(Items(), kSeeded);
    }
}

TEST_P(SqlStandinViewWrite, ARowTheViewWouldNotShowFailsTheStatement) {
    const char* const cases[] = {
        "INSERT INTO held (id, amount) VALUES (4, 5)",
        "INSERT INTO held (id) VALUES (4)",  // NULL does not qualify either
        "UPDATE held SET amount = 5 WHERE id = 2",
        "UPDATE held SET amount = amount - 30",  // one row of two leaves: the statement fails whole
        // Through a view on it: held's condition holds capped's rows ...
        "INSERT INTO capped (id, amount) VALUES (4, 5)",
        "UPDATE capped SET amount = 0",
        // ... and recapped's option holds capped's own condition too.
        "INSERT INTO recapped (id, amount) VALUES (4, 500)",
        "UPDATE recapped SET amount = amount * 10",
        // A join's row that leaves it, or never joins.
        "UPDATE joined_held SET qty = 1",
        "INSERT INTO joined_held (id, qty) VALUES (9, 90)",
    };
    for (const char* sql : cases)
        ExpectRefused(sql, 550,
                      "The attempted insert or update failed because the target view either specifies WITH CHECK "
                      "OPTION or spans a view that specifies WITH CHECK OPTION and one or more rows resulting from "
                      "the operation did not qualify under the CHECK OPTION constraint.",
                      true);
    // Inside a transaction the failed statement alone goes; the
    // transaction and what it did before stay.
    Run("BEGIN TRAN");
    Run("UPDATE held SET amount = 30 WHERE id = 2");
    const Wire::BatchReply r = Exec("UPDATE held SET amount = 0 WHERE id = 3\nSELECT @@TRANCOUNT", {}, Db());
    const Wire::Diag* e = FirstError(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 550);
    EXPECT_EQ(Lines(r), std::vector<std::string>{"1"});
    Run("COMMIT");
    EXPECT_EQ(Items(), (std::vector<std::string>{"1,5,a", "2,30,b", "3,50,c"}));
}

TEST_P(SqlStandinViewWrite, WritesAViewCannotTakeAreRefused) {
    struct Case {
        const char* sql;
        int32_t native;
        std::string message;
    } cases[] = {
        {"UPDATE doubled SET twice = 4", 4406,
         "Update or insert of view or function 'doubled' failed because it contains a derived or constant field."},
        {"INSERT INTO doubled (id, twice) VALUES (4, 8)", 4406,
         "Update or insert of view or function 'doubled' failed because it contains a derived or constant field."},
        {"INSERT INTO doubled VALUES (4, 8, 'e')", 4406,
         "Update or insert of view or function 'doubled' failed because it contains a derived or constant field."},
        {"DELETE FROM joined", 4405,
         "View or function 'joined' is not updatable because the modification affects multiple base tables."},
        {"UPDATE joined SET qty = 1, label = 'y'", 4405,
         "View or function 'joined' is not updatable because the modification affects multiple base tables."},
        {"INSERT INTO joined (id, qty, label) VALUES (5, 1, 'y')", 4405,
         "View or function 'joined' is not updatable because the modification affects multiple base tables."},
        {"UPDATE grouped SET id = 1", 4403, "View or function 'grouped' is not updatable because it contains aggregates."},
        {"DELETE FROM grouped", 4403, "View or function 'grouped' is not updatable because it contains aggregates."},
        {"DELETE FROM distinct_qty", 4404,
         "View or function 'distinct_qty' is not updatable because the definition contains the DISTINCT clause."},
        {"DELETE FROM both_tables", 4426,
         "View 'both_tables' is not updatable because the definition contains a UNION operator."},
        // The statement sees the view's columns only, not the table's.
        {"UPDATE big SET qty = 1", 207, "Invalid column name 'qty'."},
        {"UPDATE big SET note = 'q' WHERE qty = 5", 207, "Invalid column name 'qty'."},
        {"INSERT INTO big (id, qty) VALUES (4, 1)", 207, "Invalid column name 'qty'."},
        {"DELETE FROM held WHERE note = 'a'", 207, "Invalid column name 'note'."},
        {"UPDATE dbo.doubled SET twice = 4", 4406,
         "Update or insert of view or function 'dbo.doubled' failed because it contains a derived or constant field."},
    };
    for (const Case& c : cases) ExpectRefused(c.sql, c.native, c.message, false);
}

// The live image alone: the log a write leaves.
class SqlStandinLiveViewWrite : public SqlStandinViewWrite {};

// The table's changes are the log records a write of the table gives, in
// the statement's one transaction.
TEST_P(SqlStandinLiveViewWrite, AWriteThroughAViewIsLoggedAsItsTables) {
    auto recordsOf = [&](const std::string& sql) {
        const size_t first = Records();
        Run(sql);
        std::vector<std::string> out;
        const Image::ImageManifest& m = Manifest();
        for (size_t i = first; i < m.records.size(); ++i) {
            const Image::ManifestRecord& rec = m.records[i];
            std::string line = Image::OperationName(rec.op);
            if (!rec.name.empty()) line += " " + rec.name;
            if (rec.typedRow) {
                for (const Image::ManifestPage& p : m.pages)
                    if (p.page == rec.rowId.page) line += " of " + std::to_string(p.objectId);
            }
            out.push_back(line);
        }
        return out;
    };
    // The same changes made through the view and of the table itself.
    const std::vector<std::string> throughView[] = {
        recordsOf("INSERT INTO held (id, amount) VALUES (7, 70)"),
        recordsOf("UPDATE held SET amount = 71 WHERE id = 7"),
        recordsOf("DELETE FROM capped WHERE id = 7"),
    };
    const std::vector<std::string> direct[] = {
        recordsOf("INSERT INTO item (id, qty) VALUES (7, 70)"),
        recordsOf("UPDATE item SET qty = 71 WHERE id = 7"),
        recordsOf("DELETE FROM item WHERE id = 7"),
    };
    const std::string item = Lines(Run("SELECT id FROM sysobjects WHERE name = 'item'")).at(0);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(throughView[k], direct[k]);
        ASSERT_GE(throughView[k].size(), 3u);
        EXPECT_EQ(throughView[k][1].substr(throughView[k][1].rfind(' ') + 1), item);
    }
    EXPECT_EQ(Items(), kSeeded);
}

TEST_P(SqlStandinViewWrite, TheTablesIdentityTriggersAndRowCountHoldThroughAView) {
    Run("CREATE TABLE counted (n int IDENTITY(1,1), v int NULL)");
    Run("CREATE VIEW counted_v AS SELECT n, v FROM counted WITH (NOLOCK)");
    Run("CREATE TABLE trail (what varchar(20) NULL)");
    Run("CREATE TRIGGER tr_counted ON counted FOR UPDATE AS INSERT INTO trail (what) VALUES ('updated')");
    // The identity column the view shows is left out of an INSERT without
    // a column list, as the table's is, and takes the table's next value.
    EXPECT_EQ(Lines(Run("INSERT INTO counted_v VALUES (5)\nSELECT @@IDENTITY")), std::vector<std::string>{"1"});
    Run("INSERT INTO counted_v (v) VALUES (6)");
    ExpectRefused("INSERT INTO counted_v (n, v) VALUES (9, 9)", 544,
                  "Cannot insert explicit value for identity column in table 'counted' when IDENTITY_INSERT is set to OFF.",
                  false);
    // SET ROWCOUNT limits the table's write; the table's trigger fires once.
    Run("SET ROWCOUNT 1\nUPDATE counted_v SET v = 100\nSET ROWCOUNT 0");
    EXPECT_EQ(Lines(Run("SELECT what FROM trail")), std::vector<std::string>{"updated"});
    // A parameter array runs the write of the table once a set.
    Session::ArrayRun array(*Db(), "INSERT INTO counted_v (v) VALUES (?)");
    for (int64_t v : {40, 41}) {
        const Wire::BatchReply r = array.Execute({P(Int(v))});
        EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
    }
    EXPECT_EQ(Lines(Run("SELECT n, v FROM counted ORDER BY n")),
              (std::vector<std::string>{"1,100", "2,6", "3,40", "4,41"}));
}

TEST_P(SqlStandinViewWrite, AnInsteadOfTriggersOwnWriteOfItsViewReachesTheTable) {
    Run("CREATE VIEW noted AS SELECT id, note FROM item WHERE note IS NOT NULL");
    Run("CREATE TRIGGER tr_noted ON noted INSTEAD OF INSERT AS "
        "INSERT INTO noted (id, note) SELECT id + 100, upper(note) FROM inserted");
    EXPECT_EQ(Lines(Run("INSERT INTO noted (id, note) VALUES (4, 'd')\nSELECT @@ROWCOUNT")),
              std::vector<std::string>{"1"});
    EXPECT_EQ(Items(), (std::vector<std::string>{"1,5,a", "2,20,b", "3,50,c", "104,NULL,D"}));
    // A write through a view on that view reaches it, and its trigger.
    Run("CREATE VIEW noted_again AS SELECT id, note FROM noted");
    Run("INSERT INTO noted_again (id, note) VALUES (5, 'e')");
    EXPECT_EQ(Items(), (std::vector<std::string>{"1,5,a", "2,20,b", "3,50,c", "104,NULL,D", "105,NULL,E"}));
}

TEST_P(SqlStandinViewWrite, AlterViewWithCheckOptionIsRefusedWhileAnInsteadOfTriggerIsOnIt) {
    Run("CREATE VIEW small AS SELECT id, qty FROM item WHERE qty < 10");
    Run("CREATE TRIGGER tr_small ON small INSTEAD OF DELETE AS DELETE FROM item WHERE id IN (SELECT id FROM deleted)");
    const size_t records = Records();
    const Wire::BatchReply r =
        Exec("ALTER VIEW small AS SELECT id, qty FROM item WHERE qty < 10 WITH CHECK OPTION", {}, Db());
    const Wire::Diag* e = FirstError(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 4510);
    EXPECT_EQ(e->message,
              "Could not perform CREATE VIEW because WITH CHECK OPTION was specified and the view is not updatable.");
    EXPECT_EQ(Records(), records);
    // The view is as it was: a write through it is not held.
    Run("DROP TRIGGER tr_small");
    Run("UPDATE small SET qty = 50 WHERE id = 1");
    EXPECT_EQ(Items(), (std::vector<std::string>{"1,50,a", "2,20,b", "3,50,c"}));
    // Without the trigger the option is taken.
    Run("ALTER VIEW small AS SELECT id, qty FROM item WHERE qty > 40 WITH CHECK OPTION");
    const Wire::BatchReply held = Exec("UPDATE small SET qty = 1", {}, Db());
    const Wire::Diag* e2 = FirstError(held);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->native, 550);
}

INSTANTIATE_TEST_SUITE_P(PlainAndLive, SqlStandinViewWrite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Live" : "Plain"; });
INSTANTIATE_TEST_SUITE_P(Live, SqlStandinLiveViewWrite, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Live"; });

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
