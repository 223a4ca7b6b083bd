// FOREIGN KEY ... ON DELETE / ON UPDATE CASCADE: the referencing rows are
// deleted or take the new key in the statement (on through further
// cascading keys), NO ACTION refuses with 547, a failing or rolled-back
// statement takes its cascade back, and on a live image the cascaded rows
// are logged in the statement's transaction. The cascaded tables' AFTER
// triggers fire once the cascade is done. A table's own key cascades
// nothing. UNIQUE keys and unique indexes hold one NULL, as SQL Server's
// do. A key referencing a character key matches it under the server's
// default collation.
#include <map>

#include "LiveImageFixture.h"
#include "LogLayout.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;

// The rows of a query as "a:b,c:d", NULL as "-".
std::string Rows(const Wire::BatchReply& r) {
    std::string out;
    for (const Wire::Result* set : RowSets(r))
        for (const auto& row : set->rows) {
            std::string one;
            for (const Wire::Value& v : row) one += (one.empty() ? "" : ":") + (v.kind == Wire::ValueKind::Null ? "-" : ShowValue(v));
            out += (out.empty() ? "" : ",") + one;
        }
    return out;
}

// region <- cust (delete and update cascade) <- ord (delete cascade) <-
// note (no action, added by ALTER TABLE).
const char* const kTables =
    "CREATE TABLE region (id int NOT NULL PRIMARY KEY, name varchar(10) NULL) "
    "CREATE TABLE cust (id int NOT NULL PRIMARY KEY, region int NULL REFERENCES region (id) ON UPDATE CASCADE "
    "ON DELETE CASCADE) "
    "CREATE TABLE ord (n int NOT NULL PRIMARY KEY, cust int NULL, "
    "CONSTRAINT fk_ord_cust FOREIGN KEY (cust) REFERENCES cust (id) ON DELETE CASCADE ON UPDATE NO ACTION) "
    "CREATE TABLE note (n int NOT NULL, ord int NULL) "
    "ALTER TABLE note ADD CONSTRAINT fk_note_ord FOREIGN KEY (ord) REFERENCES ord (n) ON DELETE NO ACTION";
const char* const kRows =
    "INSERT INTO region VALUES (1, 'north') INSERT INTO region VALUES (2, 'south') "
    "INSERT INTO cust VALUES (10, 1) INSERT INTO cust VALUES (11, 1) INSERT INTO cust VALUES (20, 2) "
    "INSERT INTO ord VALUES (100, 10) INSERT INTO ord VALUES (101, 11) INSERT INTO ord VALUES (200, 20) "
    "INSERT INTO ord VALUES (201, NULL)";

struct CascadeCase {
    const char* what;
    const char* setup;  // run first (may be empty)
    const char* sql;
    int32_t native;        // 0: the statement succeeds
    const char* message;   // of the error, or nullptr
    int64_t rowCount;      // of a statement that succeeds: the target table's rows alone
    const char* region;    // the rows afterwards: "id"
    const char* cust;      // "id:region"
    const char* ord;       // "n:cust"
};

const CascadeCase kCases[] = {
    {"a delete cascades through two levels", "", "DELETE FROM region WHERE id = 1", 0, nullptr, 1, "2", "20:2",
     "200:20,201:-"},
    {"an update of the key cascades to the referencing column", "", "UPDATE region SET id = 3 WHERE id = 1", 0,
     nullptr, 1, "2,3", "10:3,11:3,20:2", "100:10,101:11,200:20,201:-"},
    {"a key without ON UPDATE CASCADE refuses the update with 547", "", "UPDATE cust SET id = 12 WHERE id = 10", 547,
     "UPDATE statement conflicted with COLUMN REFERENCE constraint 'fk_ord_cust'. The conflict occurred in database "
     "'audited', table 'ord', column 'cust'.",
     0, "1,2", "10:1,11:1,20:2", "100:10,101:11,200:20,201:-"},
    {"a NO ACTION key further down takes back the whole cascade", "INSERT INTO note VALUES (1, 101)",
     "DELETE FROM region WHERE id = 1", 547,
     "DELETE statement conflicted with COLUMN REFERENCE constraint 'fk_note_ord'. The conflict occurred in database "
     "'audited', table 'note', column 'ord'.",
     0, "1,2", "10:1,11:1,20:2", "100:10,101:11,200:20,201:-"},
    {"a delete in the middle of the chain cascades down only", "", "DELETE FROM cust WHERE region = 1", 0, nullptr, 2,
     "1,2", "20:2", "200:20,201:-"},
    {"a rolled-back transaction takes the cascade back", "",
     "BEGIN TRAN DELETE FROM region WHERE id = 2 UPDATE region SET id = 4 WHERE id = 1 ROLLBACK TRAN", 0, nullptr, -1,
     "1,2", "10:1,11:1,20:2", "100:10,101:11,200:20,201:-"},
    {"a cascade updates the key rows it reaches, then deletes follow them", "",
     "UPDATE region SET id = 5 WHERE id = 2 DELETE FROM region WHERE id = 5", 0, nullptr, 1, "1", "10:1,11:1",
     "100:10,101:11,201:-"},
};

class SqlStandinCascade : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("USE audited");
        Ok(kTables);
        Ok(kRows);
    }
    int64_t Status(const std::string& name) {
        return Count("SELECT status & 0x3000 FROM sysobjects WHERE xtype = 'F ' AND name = '" + name + "'");
    }
    // The statement's first error is `native` (with `message`, when given),
    // or it has none when `native` is 0.
    static void ExpectOutcome(const Wire::BatchReply& r, int native, const char* message = nullptr) {
        const Wire::Diag* e = FirstError(r);
        if (!native) {
            EXPECT_EQ(e, nullptr) << Describe(r);
            return;
        }
        ASSERT_NE(e, nullptr) << Describe(r);
        EXPECT_EQ(e->native, native) << e->message;
        if (message) {
            EXPECT_EQ(e->message, message);
        }
    }
};

TEST_F(SqlStandinCascade, CascadingKeysChangeTheReferencingRowsInTheStatement) {
    for (const CascadeCase& c : kCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (*c.setup) Ok(c.setup);
        Wire::BatchReply r = Exec(c.sql);
        const Wire::Diag* e = FirstError(r);
        if (c.native) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->native, c.native);
            if (c.message) {
                EXPECT_EQ(e->message, c.message);
            }
        } else {
            EXPECT_EQ(e, nullptr) << Describe(r);
            if (c.rowCount >= 0 && !r.results.empty()) {
                EXPECT_EQ(r.results.back().rowCount, c.rowCount);
            }
        }
        EXPECT_EQ(Rows(Ok("SELECT id FROM region ORDER BY id")), c.region);
        EXPECT_EQ(Rows(Ok("SELECT id, region FROM cust ORDER BY id")), c.cust);
        EXPECT_EQ(Rows(Ok("SELECT n, cust FROM ord ORDER BY n")), c.ord);
    }
}

TEST_F(SqlStandinCascade, TheCatalogueKeepsEachKeysActions) {
    EXPECT_EQ(Status("FK_cust_region"), 0x3000);
    EXPECT_EQ(Status("fk_ord_cust"), 0x1000);
    EXPECT_EQ(Status("fk_note_ord"), 0);
    // The keys still hold their columns.
    EXPECT_EQ(Count("SELECT count(*) FROM sysreferences WHERE constid = object_id('fk_ord_cust') AND fkeyid = "
                    "object_id('ord') AND rkeyid = object_id('cust') AND fkey1 = 2 AND rkey1 = 1"),
              1);
    // Dropped, a cascading key cascades no more: the referencing rows stay.
    Ok("ALTER TABLE ord DROP CONSTRAINT fk_ord_cust");
    Ok("DELETE FROM cust WHERE id = 20");
    EXPECT_EQ(Count("SELECT count(*) FROM ord WHERE cust = 20"), 1);
}

TEST_F(SqlStandinCascade, CascadePathsThatSqlServerRefuses) {
    struct Refused {
        const char* what;
        const char* sql;
        int32_t native;
    };
    const Refused refused[] = {
        {"a table's own cascading key", "ALTER TABLE cust ADD CONSTRAINT fk_self FOREIGN KEY (region) REFERENCES cust (id) "
                                        "ON DELETE CASCADE",
         1785},
        {"a second cascade path to a table",
         "CREATE TABLE link (a int NULL REFERENCES region (id) ON DELETE CASCADE, b int NULL REFERENCES cust (id) ON "
         "DELETE CASCADE)",
         1785},
        {"a cycle of update cascades",
         "ALTER TABLE region ADD CONSTRAINT fk_loop FOREIGN KEY (id) REFERENCES cust (id) ON UPDATE CASCADE", 1785},
        // A syntax error (SQL Server: 156 near the keyword SET).
        {"SET NULL is a later version's", "ALTER TABLE ord ADD CONSTRAINT fk_null FOREIGN KEY (cust) REFERENCES cust (id) "
                                          "ON DELETE SET NULL",
         102},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        Wire::BatchReply r = Exec(c.sql);
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr);
        if (c.native == 102) {
            EXPECT_TRUE(e->native == 102 || e->native == 156) << e->native << " " << e->message;
        } else {
            EXPECT_EQ(e->native, c.native) << e->message;
        }
        if (c.native == 1785 && std::string(c.sql).find("fk_self") != std::string::npos) {
            EXPECT_EQ(e->message, "Introducing FOREIGN KEY constraint 'fk_self' on table 'cust' may cause cycles or "
                                  "multiple cascade paths. Specify ON DELETE NO ACTION or ON UPDATE NO ACTION, or "
                                  "modify other FOREIGN KEY constraints.");
        }
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name IN ('fk_self', 'fk_loop', 'fk_null')"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'link'"), 0);
    // The same second path without a cascade is a key like any other.
    Ok("CREATE TABLE link (a int NULL REFERENCES region (id) ON DELETE CASCADE, b int NULL REFERENCES cust (id))");
    Ok("INSERT INTO link VALUES (1, 20)");
    EXPECT_EQ(FirstError(Exec("DELETE FROM region WHERE id = 2"))->native, 547);
}

// A table a key cascades DELETE (UPDATE) to has no INSTEAD OF DELETE
// (UPDATE) trigger: CREATE or ALTER TRIGGER is refused with 2113, a
// cascading key added to a table with such a trigger with 1787 and 1750,
// and neither leaves anything behind. cust takes both cascades from
// region, ord the delete cascade from cust, note no cascade.
TEST_F(SqlStandinCascade, InsteadOfTriggersAndCascadingKeysExcludeEachOther) {
    struct Case {
        const char* what;
        const char* setup;
        const char* sql;
        int32_t native;       // 0: allowed
        const char* message;  // of the error, or nullptr
        const char* object;   // the trigger or key the statement makes
    };
    const Case cases[] = {
        {"INSTEAD OF DELETE on a table a delete cascades to", "",
         "CREATE TRIGGER io_cust ON cust INSTEAD OF DELETE AS SELECT 1", 2113,
         "Cannot CREATE INSTEAD OF DELETE or INSTEAD OF UPDATE TRIGGER 'io_cust' on table 'cust' because the table has "
         "a FOREIGN KEY with cascaded DELETE or UPDATE.",
         "io_cust"},
        {"INSTEAD OF UPDATE on a table an update cascades to", "",
         "CREATE TRIGGER io_cust ON cust INSTEAD OF UPDATE AS SELECT 1", 2113, nullptr, "io_cust"},
        {"INSTEAD OF INSERT, DELETE names the refused action among others", "",
         "CREATE TRIGGER io_ord ON ord INSTEAD OF INSERT, DELETE AS SELECT 1", 2113, nullptr, "io_ord"},
        {"INSTEAD OF UPDATE on a table only a delete cascades to", "",
         "CREATE TRIGGER io_ord ON ord INSTEAD OF UPDATE AS SELECT 1", 0, nullptr, "io_ord"},
        {"INSTEAD OF INSERT on a table a delete cascades to", "",
         "CREATE TRIGGER io_cust ON cust INSTEAD OF INSERT AS SELECT 1", 0, nullptr, "io_cust"},
        {"an AFTER DELETE trigger on a table a delete cascades to", "",
         "CREATE TRIGGER af_cust ON cust AFTER DELETE AS SELECT 1", 0, nullptr, "af_cust"},
        {"INSTEAD OF DELETE on the referenced table of a cascading key", "",
         "CREATE TRIGGER io_region ON region INSTEAD OF DELETE AS SELECT 1", 0, nullptr, "io_region"},
        {"INSTEAD OF DELETE on a table of a NO ACTION key", "",
         "CREATE TRIGGER io_note ON note INSTEAD OF DELETE AS SELECT 1", 0, nullptr, "io_note"},
        {"ALTER TRIGGER to INSTEAD OF DELETE on a table a delete cascades to",
         "CREATE TRIGGER io_ord ON ord INSTEAD OF UPDATE AS SELECT 1",
         "ALTER TRIGGER io_ord ON ord INSTEAD OF DELETE AS SELECT 2", 2113,
         "Cannot ALTER INSTEAD OF DELETE or INSTEAD OF UPDATE TRIGGER 'io_ord' on table 'ord' because the table has a "
         "FOREIGN KEY with cascaded DELETE or UPDATE.",
         nullptr},
        {"a delete-cascading key on a table with INSTEAD OF DELETE",
         "CREATE TRIGGER io_note ON note INSTEAD OF DELETE AS SELECT 1",
         "ALTER TABLE note ADD CONSTRAINT fk_note_cas FOREIGN KEY (ord) REFERENCES ord (n) ON DELETE CASCADE", 1787,
         "Cannot define foreign key constraint 'fk_note_cas' with cascaded DELETE or UPDATE on table 'note' because the "
         "table has an INSTEAD OF DELETE or UPDATE TRIGGER defined on it.",
         "fk_note_cas"},
        {"an update-cascading key on a table with INSTEAD OF UPDATE",
         "CREATE TRIGGER io_note ON note INSTEAD OF INSERT, UPDATE AS SELECT 1",
         "ALTER TABLE note ADD CONSTRAINT fk_note_cas FOREIGN KEY (ord) REFERENCES ord (n) ON UPDATE CASCADE", 1787,
         nullptr, "fk_note_cas"},
        {"a delete-cascading key on a table with INSTEAD OF UPDATE",
         "CREATE TRIGGER io_note ON note INSTEAD OF UPDATE AS SELECT 1",
         "ALTER TABLE note ADD CONSTRAINT fk_note_cas FOREIGN KEY (ord) REFERENCES ord (n) ON DELETE CASCADE", 0, nullptr,
         "fk_note_cas"},
        {"a NO ACTION key on a table with INSTEAD OF DELETE",
         "CREATE TRIGGER io_note ON note INSTEAD OF DELETE AS SELECT 1",
         "ALTER TABLE note ADD CONSTRAINT fk_note_cas FOREIGN KEY (ord) REFERENCES ord (n)", 0, nullptr, "fk_note_cas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (*c.setup) Ok(c.setup);
        const int64_t objects = Count("SELECT count(*) FROM sysobjects");
        const int64_t texts = Count("SELECT count(*) FROM syscomments");
        Wire::BatchReply r = Exec(c.sql);
        const Wire::Diag* e = FirstError(r);
        if (!c.native) {
            EXPECT_EQ(e, nullptr) << Describe(r);
            if (c.object) {
                EXPECT_EQ(Count(std::string("SELECT count(*) FROM sysobjects WHERE name = '") + c.object + "'"), 1);
            }
            continue;
        }
        EXPECT_NE(e, nullptr);
        if (!e) continue;
        EXPECT_EQ(e->native, c.native) << e->message;
        if (c.message) {
            EXPECT_EQ(e->message, c.message);
        }
        if (c.native == 1787) {
            std::vector<int32_t> natives;
            for (const Wire::Result& res : r.results)
                for (const Wire::Diag& d : res.diags) natives.push_back(d.native);
            EXPECT_EQ(natives, (std::vector<int32_t>{1787, 1750}));
        }
        // Nothing changed: no new object or text, an altered trigger keeps
        // its text, and a refused key cascades nothing.
        EXPECT_EQ(Count("SELECT count(*) FROM sysobjects"), objects);
        EXPECT_EQ(Count("SELECT count(*) FROM syscomments"), texts);
        if (c.object) {
            EXPECT_EQ(Count(std::string("SELECT count(*) FROM sysobjects WHERE name = '") + c.object + "'"), 0);
        }
        if (std::string(c.sql).find("ALTER TRIGGER") == 0) {
            // Still INSTEAD OF UPDATE: an update is replaced, a delete runs.
            Ok("UPDATE ord SET cust = NULL WHERE n = 100");
            Ok("DELETE FROM ord WHERE n = 101");
            EXPECT_EQ(Rows(Ok("SELECT n, cust FROM ord ORDER BY n")), "100:10,200:20,201:-");
        }
        if (c.native == 1787) {
            Ok("DROP TRIGGER io_note");
            Ok("INSERT INTO note VALUES (1, 200)");
            EXPECT_EQ(FirstError(Exec("DELETE FROM ord WHERE n = 200"))->native, 547);
        }
    }
}

// One NULL per unique key.
struct NullCase {
    const char* what;
    const char* sql;
    int32_t native;       // 0: succeeds
    const char* message;  // nullptr: not compared
};

TEST_F(SqlStandinCascade, AUniqueKeyHoldsOneNull) {
    Ok("CREATE TABLE u1 (id int NOT NULL, code varchar(5) NULL CONSTRAINT uq_code UNIQUE)");
    Ok("CREATE TABLE u2 (a varchar(5) NULL, b int NULL)");
    Ok("CREATE UNIQUE INDEX ix_ab ON u2 (a, b)");
    Ok("CREATE TABLE u3 (k int NULL, v int NULL)");
    Ok("CREATE UNIQUE INDEX ix_k ON u3 (k) WITH IGNORE_DUP_KEY");
    Ok("CREATE TABLE u4 (k int NULL, v int NULL)");
    const char* kUq = "Violation of UNIQUE KEY constraint 'uq_code'. Cannot insert duplicate key in object 'u1'.";
    const char* kIx = "Cannot insert duplicate key row in object 'u2' with unique index 'ix_ab'.";
    const NullCase cases[] = {
        {"a first NULL", "INSERT INTO u1 VALUES (1, NULL)", 0, nullptr},
        {"a second NULL of a UNIQUE constraint", "INSERT INTO u1 VALUES (2, NULL)", 2627, kUq},
        {"a value beside the NULL", "INSERT INTO u1 VALUES (3, 'x')", 0, nullptr},
        {"an update that makes a second NULL", "UPDATE u1 SET code = NULL WHERE id = 3", 2627, kUq},
        {"an update of the NULL row that keeps it", "UPDATE u1 SET code = NULL WHERE id = 1", 0, nullptr},
        {"a row with a NULL and a value", "INSERT INTO u2 VALUES ('p', NULL)", 0, nullptr},
        {"the NULL beside another value", "INSERT INTO u2 VALUES ('q', NULL)", 0, nullptr},
        {"the same value and NULL again, in another case", "INSERT INTO u2 VALUES ('P', NULL)", 2601, kIx},
        {"the same value and NULL again, with trailing blanks", "INSERT INTO u2 VALUES ('p  ', NULL)", 2601, kIx},
        {"a key all NULL", "INSERT INTO u2 VALUES (NULL, NULL)", 0, nullptr},
        {"a key all NULL again", "INSERT INTO u2 VALUES (NULL, NULL)", 2601, kIx},
        {"a NULL in the other column", "INSERT INTO u2 VALUES (NULL, 1)", 0, nullptr},
        {"two NULLs in one statement", "INSERT INTO u2 SELECT NULL, 2 UNION ALL SELECT NULL, 2", 2601, kIx},
        {"IGNORE_DUP_KEY leaves the second NULL out", "INSERT INTO u3 VALUES (NULL, 1), (NULL, 2), (1, 3)", 3604,
         "Duplicate key was ignored."},
        {"a unique key added over two NULLs", "INSERT INTO u4 VALUES (NULL, 1) INSERT INTO u4 VALUES (NULL, 2) "
                                              "ALTER TABLE u4 ADD CONSTRAINT uq_k UNIQUE (k)",
         1505, nullptr},
    };
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.what);
        Wire::BatchReply r = Exec(c.sql);
        const Wire::Diag* e = nullptr;
        for (const Wire::Result& res : r.results)
            for (const Wire::Diag& d : res.diags)
                if (!e) e = &d;
        if (!c.native) {
            EXPECT_EQ(e, nullptr) << Describe(r);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, c.native) << e->message;
        if (c.message) {
            EXPECT_EQ(e->message, c.message);
        }
    }
    EXPECT_EQ(Rows(Ok("SELECT id, code FROM u1 ORDER BY id")), "1:-,3:x");
    EXPECT_EQ(Count("SELECT count(*) FROM u2"), 4);
    EXPECT_EQ(Rows(Ok("SELECT k, v FROM u3 ORDER BY v")), "-:1,1:3");
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name = 'uq_k'"), 0);
    // Dropped, the index checks no NULL any more.
    Ok("DROP INDEX u2.ix_ab");
    Ok("INSERT INTO u2 VALUES (NULL, NULL)");
    Ok("ALTER TABLE u1 DROP CONSTRAINT uq_code");
    Ok("INSERT INTO u1 VALUES (4, NULL)");
}

// A key that references a character key finds its referenced row under
// the server's default collation, as the referenced key's duplicates are
// found: case and trailing blanks do not count, in the check of a row
// written as in the cascade of a row deleted or changed.
TEST_F(SqlStandinCascade, ACharacterKeyIsReferencedUnderTheServersCollation) {
    Ok("CREATE TABLE kind (code varchar(10) NOT NULL PRIMARY KEY, memo varchar(10) NULL) "
       "CREATE TABLE item (n int NOT NULL, kind varchar(10) NULL REFERENCES kind (code) ON DELETE CASCADE "
       "ON UPDATE CASCADE) "
       "CREATE TABLE tag (n int NOT NULL, kind varchar(10) NULL) "
       "INSERT INTO kind VALUES ('Pen', 'a') INSERT INTO kind VALUES ('Ink', 'b') INSERT INTO tag VALUES (1, 'ink ')");
    const struct {
        const char* what;
        const char* sql;
        int32_t native;     // 0: succeeds
        const char* items;  // afterwards: "n:kind"
    } cases[] = {
        {"a row referencing its key in another case", "INSERT INTO item VALUES (1, 'PEN')", 0, "1:PEN"},
        {"a row referencing its key with trailing blanks", "INSERT INTO item VALUES (2, 'pen  ')", 0, "1:PEN,2:pen  "},
        {"a row referencing no key", "INSERT INTO item VALUES (3, 'Cap')", 547, "1:PEN,2:pen  "},
        {"a change of the referencing column to another case of a key", "UPDATE item SET kind = 'INK' WHERE n = 2", 0,
         "1:PEN,2:INK"},
        {"a key added over rows that reference keys in another case",
         "ALTER TABLE tag ADD CONSTRAINT fk_tag_kind FOREIGN KEY (kind) REFERENCES kind (code)", 0, "1:PEN,2:INK"},
        {"a key changed cascades to the rows that name it in another case", "UPDATE kind SET code = 'Quill' WHERE "
                                                                            "code = 'pen'",
         0, "1:Quill,2:INK"},
        {"a key deleted cascades to the rows that name it in another case", "DELETE FROM kind WHERE code = 'quill'", 0,
         "2:INK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectOutcome(Exec(c.sql), c.native);
        EXPECT_EQ(Rows(Ok("SELECT n, kind FROM item ORDER BY n")), c.items);
    }
}

// SQL Server 2000 refuses a cascading key to the key's own table, for
// either action, in CREATE TABLE as in ALTER TABLE (1785 with 1750), so a
// table's rows are never cascaded within it. The same key with NO ACTION
// is a key like any other, named SAME TABLE in its conflicts, and a row
// may reference itself.
TEST_F(SqlStandinCascade, ATablesOwnKeyIsRefusedACascadeAndHoldsItsRows) {
    const char* const refused[] = {
        "ALTER TABLE cust ADD CONSTRAINT fk_self FOREIGN KEY (region) REFERENCES cust (id) ON UPDATE CASCADE",
        "CREATE TABLE emp2 (id int NOT NULL PRIMARY KEY, boss int NULL REFERENCES emp2 (id) ON DELETE CASCADE)",
        "CREATE TABLE emp3 (id int NOT NULL PRIMARY KEY, boss int NULL, CONSTRAINT fk_self FOREIGN KEY (boss) "
        "REFERENCES emp3 (id) ON UPDATE CASCADE ON DELETE NO ACTION)",
    };
    for (const char* sql : refused) {
        SCOPED_TRACE(sql);
        Wire::BatchReply r = Exec(sql);
        std::vector<int32_t> natives;
        for (const Wire::Result& res : r.results)
            for (const Wire::Diag& d : res.diags) natives.push_back(d.native);
        for (const Wire::Diag& d : r.diags) natives.push_back(d.native);
        ASSERT_GE(natives.size(), 2u) << Describe(r);
        EXPECT_EQ(natives[0], 1785);
        EXPECT_EQ(natives[1], 1750);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sysobjects WHERE name IN ('fk_self', 'emp2', 'emp3') OR name LIKE 'FK_emp%'"),
              0);

    Ok("CREATE TABLE emp (id int NOT NULL PRIMARY KEY, boss int NULL CONSTRAINT fk_boss REFERENCES emp (id))");
    struct Step {
        const char* what;
        const char* sql;
        int32_t native;       // 0: the statement succeeds
        const char* message;  // of the error, or nullptr
        const char* rows;     // "id:boss" afterwards
    };
    const Step steps[] = {
        {"a row that references itself", "INSERT INTO emp VALUES (1, 1)", 0, nullptr, "1:1"},
        {"a row that references another", "INSERT INTO emp VALUES (2, 1)", 0, nullptr, "1:1,2:1"},
        {"a row that references none", "INSERT INTO emp VALUES (3, 9)", 547,
         "INSERT statement conflicted with COLUMN FOREIGN KEY SAME TABLE constraint 'fk_boss'. The conflict occurred in "
         "database 'audited', table 'emp', column 'id'.",
         "1:1,2:1"},
        {"an update to reference none", "UPDATE emp SET boss = 9 WHERE id = 2", 547, nullptr, "1:1,2:1"},
        {"a delete of a row another references", "DELETE FROM emp WHERE id = 1", 547,
         "DELETE statement conflicted with COLUMN SAME TABLE REFERENCE constraint 'fk_boss'. The conflict occurred in "
         "database 'audited', table 'emp', column 'boss'.",
         "1:1,2:1"},
        {"a change of a key another references", "UPDATE emp SET id = 5 WHERE id = 1", 547, nullptr, "1:1,2:1"},
        {"an update to reference itself", "UPDATE emp SET boss = 2 WHERE id = 2", 0, nullptr, "1:1,2:2"},
        {"a delete of a row only it references", "DELETE FROM emp WHERE id = 2", 0, nullptr, "1:1"},
        {"and of the last", "DELETE FROM emp WHERE id = 1", 0, nullptr, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ExpectOutcome(Exec(s.sql), s.native, s.message);
        EXPECT_EQ(Rows(Ok("SELECT id, boss FROM emp ORDER BY id")), s.rows);
    }
}

// A table's own key is held against the rows a statement leaves, as SQL
// Server checks it at the statement's end: a referenced row may go with
// the rows referencing it, a row may come before the row it references in
// one INSERT ... SELECT, and a key may change with its references. A
// statement whose end breaks the key fails with the conflict of the row
// that broke it and leaves its rows as they were, within a transaction as
// well. `emp` is the tree 1 <- 2 <- {3, 4}, every row in grp 1, whose
// rows a delete in grp cascades to.
const char* const kSelfKeyTable =
    "CREATE TABLE grp (id int NOT NULL PRIMARY KEY) INSERT INTO grp VALUES (1) INSERT INTO grp VALUES (2) "
    "CREATE TABLE emp (id int NOT NULL PRIMARY KEY, boss int NULL CONSTRAINT fk_boss REFERENCES emp (id), "
    "grp int NULL REFERENCES grp (id) ON DELETE CASCADE) "
    "INSERT INTO emp VALUES (1, NULL, 1) INSERT INTO emp VALUES (2, 1, 1) INSERT INTO emp VALUES (3, 2, 1) "
    "INSERT INTO emp VALUES (4, 2, 1)";
const char* const kSelfDeleteConflict =
    "DELETE statement conflicted with COLUMN SAME TABLE REFERENCE constraint 'fk_boss'. The conflict occurred in "
    "database 'audited', table 'emp', column 'boss'.";

struct SelfKeyCase {
    const char* what;
    const char* setup;    // run after the table is made (may be empty)
    const char* sql;
    int32_t native;       // 0: the statement succeeds
    const char* message;  // of the error, or nullptr
    const char* rows;     // "id:boss" afterwards
};

const SelfKeyCase kSelfKeyCases[] = {
    {"a referenced row deleted with the rows referencing it", "", "DELETE FROM emp WHERE id >= 2", 0, nullptr, "1:-"},
    {"every row deleted", "", "DELETE FROM emp", 0, nullptr, ""},
    {"every row deleted by a cascade from another table", "", "DELETE FROM grp WHERE id = 1", 0, nullptr, ""},
    {"a child inserted before its parent", "",
     "INSERT INTO emp (id, boss, grp) SELECT 6, 5, 1 UNION ALL SELECT 5, 1, 1", 0, nullptr, "1:-,2:1,3:2,4:2,5:1,6:5"},
    {"keys changed with their references", "", "UPDATE emp SET id = id + 10, boss = boss + 10", 0, nullptr,
     "11:-,12:11,13:12,14:12"},
    {"a key changed with the rows referencing it moved to it", "",
     "UPDATE emp SET id = CASE id WHEN 2 THEN 20 ELSE id END, boss = CASE boss WHEN 2 THEN 20 ELSE boss END", 0,
     nullptr, "1:-,3:20,4:20,20:1"},
    {"a delete that leaves a row referencing a deleted one", "", "DELETE FROM emp WHERE id IN (2, 3)", 547,
     kSelfDeleteConflict, "1:-,2:1,3:2,4:2"},
    {"a cascade that leaves a row referencing a deleted one", "UPDATE emp SET grp = 2 WHERE id = 4",
     "DELETE FROM grp WHERE id = 1", 547, kSelfDeleteConflict, "1:-,2:1,3:2,4:2"},
    {"an insert whose rows reference a row none of them gives", "",
     "INSERT INTO emp (id, boss, grp) SELECT 6, 5, 1 UNION ALL SELECT 5, 9, 1", 547,
     "INSERT statement conflicted with COLUMN FOREIGN KEY SAME TABLE constraint 'fk_boss'. The conflict occurred in "
     "database 'audited', table 'emp', column 'id'.",
     "1:-,2:1,3:2,4:2"},
    {"keys changed without their references", "", "UPDATE emp SET id = id + 10", 547,
     "UPDATE statement conflicted with COLUMN SAME TABLE REFERENCE constraint 'fk_boss'. The conflict occurred in "
     "database 'audited', table 'emp', column 'boss'.",
     "1:-,2:1,3:2,4:2"},
    {"a refused statement in a transaction leaves the statements before it", "",
     "BEGIN TRAN INSERT INTO emp VALUES (5, 1, 1) DELETE FROM emp WHERE id IN (2, 3) COMMIT TRAN", 547,
     kSelfDeleteConflict, "1:-,2:1,3:2,4:2,5:1"},
};

TEST_F(SqlStandinCascade, ATablesOwnKeyIsHeldAtTheStatementsEnd) {
    for (const SelfKeyCase& c : kSelfKeyCases) {
        SCOPED_TRACE(c.what);
        Ok("IF OBJECT_ID('emp') IS NOT NULL DROP TABLE emp IF OBJECT_ID('grp') IS NOT NULL DROP TABLE grp");
        Ok(kSelfKeyTable);
        if (*c.setup) Ok(c.setup);
        ExpectOutcome(Exec(c.sql), c.native, c.message);
        EXPECT_EQ(Rows(Ok("SELECT id, boss FROM emp ORDER BY id")), c.rows);
        EXPECT_EQ(Count("SELECT @@TRANCOUNT"), 0);
        // A refused cascade takes back the row it came from.
        if (c.native) {
            EXPECT_EQ(Rows(Ok("SELECT id FROM grp ORDER BY id")), "1,2");
        }
    }
}

// The AFTER triggers of the tables a cascading key changes fire once the
// cascade is done, each with its own table's rows, in the opposite order
// of the cascade (ord, then cust, then the statement's region), and only
// where the cascade changed rows; the statement's own table's triggers
// fire also for no row. A cascaded UPDATE sets the key's column.
// `fired` keeps what each trigger saw, in firing order.
const char* const kFiringTriggers[] = {
    "CREATE TABLE fired (seq int IDENTITY NOT NULL, what varchar(20) NOT NULL, n int NULL, lo int NULL, hi int NULL)",
    "CREATE TRIGGER region_del ON region FOR DELETE AS INSERT INTO fired (what, n, lo, hi) SELECT 'region', "
    "count(*), min(id), max(id) FROM deleted",
    "CREATE TRIGGER cust_del ON cust FOR DELETE AS INSERT INTO fired (what, n, lo, hi) SELECT 'cust', count(*), "
    "min(id), max(id) FROM deleted",
    "CREATE TRIGGER ord_del ON ord FOR DELETE AS INSERT INTO fired (what, n) VALUES ('ord rowcount', @@ROWCOUNT) "
    "INSERT INTO fired (what, n, lo, hi) SELECT 'ord', count(*), min(n), max(n) FROM deleted "
    "IF EXISTS (SELECT * FROM deleted WHERE n = 200) ROLLBACK TRANSACTION",
    "CREATE TRIGGER cust_upd ON cust FOR UPDATE AS IF UPDATE(region) INSERT INTO fired (what, n, lo, hi) SELECT "
    "'cust region', count(*), min(i.region), max(d.region) FROM inserted i JOIN deleted d ON d.id = i.id "
    "IF UPDATE(id) INSERT INTO fired (what) VALUES ('cust id')",
    "CREATE TRIGGER region_upd ON region FOR UPDATE AS INSERT INTO fired (what, n) SELECT 'region upd', count(*) "
    "FROM inserted",
};

TEST_F(SqlStandinCascade, TheTriggersOfCascadedTablesFireAfterTheCascade) {
    struct Case {
        const char* what;
        const char* sql;
        const char* fired;  // "what:n:lo:hi" in firing order
        const char* cust;   // "id:region" afterwards
        const char* ord;    // "n:cust"
    };
    const Case cases[] = {
        {"a delete cascading through two tables fires the deepest table's first", "DELETE FROM region WHERE id = 1",
         "ord rowcount:2:-:-,ord:2:100:101,cust:2:10:11,region:1:1:1", "20:2", "200:20,201:-"},
        {"a delete in the middle of the chain fires the tables below it", "DELETE FROM cust WHERE id = 11",
         "ord rowcount:1:-:-,ord:1:101:101,cust:1:11:11", "10:1,20:2", "100:10,200:20,201:-"},
        {"a cascade that reaches no row fires only the statement's table", "DELETE FROM cust WHERE id = 99",
         "cust:0:-:-", "10:1,11:1,20:2", "100:10,101:11,200:20,201:-"},
        {"a delete of no row fires the statement's table alone", "DELETE FROM region WHERE id = 99", "region:0:-:-",
         "10:1,11:1,20:2", "100:10,101:11,200:20,201:-"},
        {"an update cascade fires the referencing table's update triggers with the key's column",
         "UPDATE region SET id = 3 WHERE id = 1", "cust region:2:3:1,region upd:1:-:-", "10:3,11:3,20:2",
         "100:10,101:11,200:20,201:-"},
        {"an update of another column cascades nothing", "UPDATE region SET name = 'x' WHERE id = 1",
         "region upd:1:-:-", "10:1,11:1,20:2", "100:10,101:11,200:20,201:-"},
        {"a rollback in a cascaded table's trigger takes the statement back and ends the batch",
         "DELETE FROM region WHERE id = 2 INSERT INTO fired (what) VALUES ('after')", "", "10:1,11:1,20:2",
         "100:10,101:11,200:20,201:-"},
        {"inside a transaction the triggers' rows stay with it", "BEGIN TRAN DELETE FROM cust WHERE id = 10 COMMIT",
         "ord rowcount:1:-:-,ord:1:100:100,cust:1:10:10", "11:1,20:2", "101:11,200:20,201:-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (const char* batch : kFiringTriggers) Ok(batch);
        Wire::BatchReply r = Exec(c.sql);
        EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
        EXPECT_EQ(Rows(Ok("SELECT what, n, lo, hi FROM fired ORDER BY seq")), c.fired);
        EXPECT_EQ(Rows(Ok("SELECT id, region FROM cust ORDER BY id")), c.cust);
        EXPECT_EQ(Rows(Ok("SELECT n, cust FROM ord ORDER BY n")), c.ord);
        EXPECT_EQ(Count("SELECT @@TRANCOUNT"), 0);
    }
}

// The same tables on a live image.
const char* const kCascadeScript = kShopNotesImage;

class SqlStandinLiveCascade : public LiveImageTest {
protected:
    SqlStandinLiveCascade() : LiveImageTest(kCascadeScript, 58) {}
    // The row operations from `first` on, as "table op", and whether they
    // are all of one transaction, not compensations unless `undo`.
    std::vector<std::string> OpsFrom(size_t first, bool undo = false) {
        const Image::ImageManifest& m = Manifest();
        std::vector<std::string> out;
        for (size_t i = first; i < m.rowOps.size(); ++i) {
            const Image::ManifestRowOp& op = m.rowOps[i];
            EXPECT_EQ(op.xact, m.rowOps[first].xact) << i;
            EXPECT_EQ(op.compensation, undo && op.compensation) << i;
            if (op.table == "sysindexes") continue;
            out.push_back(op.table + " " + op.op + (op.op == "update" ? " " + op.shape : "") +
                          (op.compensation ? " undone" : ""));
        }
        return out;
    }
    // The names of the BEGIN_XACT records from `first` on and whether each
    // transaction ended with `end`.
    std::vector<std::string> XactsFrom(size_t first, uint8_t end) {
        const Image::ImageManifest& m = Manifest();
        std::vector<std::string> names;
        for (size_t i = first; i < m.records.size(); ++i)
            if (m.records[i].op == L::kOpBeginXact) {
                bool ended = false;
                for (size_t j = i; j < m.records.size(); ++j)
                    ended = ended || (m.records[j].op == end && m.records[j].xact == m.records[i].xact);
                names.push_back(m.records[i].name + (ended ? "" : " (open)"));
            }
        return names;
    }
};

TEST_F(SqlStandinLiveCascade, TheCascadedRowsAreLoggedInTheStatementsTransaction) {
    Shop(kTables);
    Shop(kRows);
    {
        const Image::ImageManifest& m = Manifest();
        bool cascade = false;
        for (const Image::ManifestDdl& d : m.ddl)
            if (d.kind == "create-constraint" && d.text.find("REFERENCES region (id) ON DELETE CASCADE ON UPDATE CASCADE") !=
                                                     std::string::npos)
                cascade = true;
        EXPECT_TRUE(cascade) << "the builder's key carries its actions";
    }
    EXPECT_EQ(Count("SELECT status & 0x3000 FROM sysobjects WHERE name = 'FK_cust_region'", m_shop.get()), 0x3000);

    // A delete: the statement's row, then each referencing table's.
    size_t ops = Manifest().rowOps.size(), records = Manifest().records.size();
    Shop("DELETE FROM region WHERE id = 1");
    EXPECT_EQ(OpsFrom(ops), (std::vector<std::string>{"region delete", "cust delete", "cust delete", "ord delete",
                                                      "ord delete"}));
    EXPECT_EQ(XactsFrom(records, L::kOpCommitXact), (std::vector<std::string>{"DELETE"}));
    EXPECT_EQ(Count("SELECT count(*) FROM ord", m_shop.get()), 2);

    // An update of the key: the referencing column follows.
    ops = Manifest().rowOps.size();
    records = Manifest().records.size();
    Shop("UPDATE region SET id = 7 WHERE id = 2");
    // The key row moves (a delete and an insert); the referencing row's
    // column changes in place.
    EXPECT_EQ(OpsFrom(ops), (std::vector<std::string>{"region update delete-insert", "cust update modify-row"}));
    EXPECT_EQ(XactsFrom(records, L::kOpCommitXact), (std::vector<std::string>{"UPDATE"}));
    EXPECT_EQ(Count("SELECT region FROM cust WHERE id = 20", m_shop.get()), 7);

    // A cascade refused further down writes nothing.
    Shop("INSERT INTO note VALUES (1, 200)");
    ExpectRefused("DELETE FROM region WHERE id = 7", 547);
    Shop("DELETE FROM note");

    // Rolled back, the cascade's rows are compensated in its transaction.
    ops = Manifest().rowOps.size();
    records = Manifest().records.size();
    Shop("BEGIN TRAN DELETE FROM region WHERE id = 7 ROLLBACK TRAN");
    EXPECT_EQ(OpsFrom(ops, true),
              (std::vector<std::string>{"region delete", "cust delete", "ord delete", "ord insert undone",
                                        "cust insert undone", "region insert undone"}));
    EXPECT_EQ(XactsFrom(records, L::kOpAbortXact), (std::vector<std::string>{"user_transaction"}));
    EXPECT_EQ(Rows(Shop("SELECT n, cust FROM ord ORDER BY n")), "200:20,201:-");
    EXPECT_EQ(Rows(Shop("SELECT id, region FROM cust ORDER BY id")), "20:7");

    // One NULL per unique key on the image too.
    Shop("CREATE TABLE tag (id int NOT NULL, code char(3) NULL CONSTRAINT uq_tag UNIQUE)");
    Shop("INSERT INTO tag VALUES (1, NULL)");
    ExpectRefused("INSERT INTO tag VALUES (2, NULL)", 2627);
    EXPECT_EQ(Count("SELECT count(*) FROM tag", m_shop.get()), 1);
}

// On a live image the triggers a cascade fires write in the statement's one
// transaction, after the statement's and the cascade's rows, in the order
// the triggers fire; a rollback in one compensates them all.
TEST_F(SqlStandinLiveCascade, TheTriggersOfCascadedTablesWriteInTheStatementsTransaction) {
    Shop(kTables);
    Shop(kRows);
    for (const char* batch : kFiringTriggers) Shop(batch);
    size_t ops = Manifest().rowOps.size(), records = Manifest().records.size();
    Shop("DELETE FROM region WHERE id = 1");
    EXPECT_EQ(OpsFrom(ops), (std::vector<std::string>{"region delete", "cust delete", "cust delete", "ord delete",
                                                      "ord delete", "fired insert", "fired insert", "fired insert",
                                                      "fired insert"}));
    EXPECT_EQ(XactsFrom(records, L::kOpCommitXact), (std::vector<std::string>{"DELETE"}));
    EXPECT_EQ(Rows(Shop("SELECT what, n FROM fired ORDER BY seq")), "ord rowcount:2,ord:2,cust:2,region:1");

    // The cascaded update's trigger.
    ops = Manifest().rowOps.size();
    records = Manifest().records.size();
    Shop("UPDATE region SET id = 7 WHERE id = 2");
    EXPECT_EQ(OpsFrom(ops), (std::vector<std::string>{"region update delete-insert", "cust update modify-row",
                                                      "fired insert", "fired insert"}));
    EXPECT_EQ(XactsFrom(records, L::kOpCommitXact), (std::vector<std::string>{"UPDATE"}));

    // ord's trigger rolls back a delete reaching order 200: everything the
    // statement, the cascade and the triggers wrote is compensated.
    ops = Manifest().rowOps.size();
    records = Manifest().records.size();
    Shop("DELETE FROM region WHERE id = 7");
    EXPECT_EQ(OpsFrom(ops, true),
              (std::vector<std::string>{"region delete", "cust delete", "ord delete", "fired insert", "fired insert",
                                        "fired delete undone", "fired delete undone", "ord insert undone",
                                        "cust insert undone", "region insert undone"}));
    EXPECT_EQ(XactsFrom(records, L::kOpAbortXact), (std::vector<std::string>{"DELETE"}));
    EXPECT_EQ(Rows(Shop("SELECT id, region FROM cust ORDER BY id")), "20:7");
    EXPECT_EQ(Count("SELECT count(*) FROM fired", m_shop.get()), 6);
}

// On a live image a table's own key is held at the statement's end as
// well: a referenced row deleted with the rows referencing it is logged as
// the statement's deletes in its one transaction; a statement whose end
// breaks the key logs nothing and leaves the rows, and in a transaction
// the statements around it are logged and committed.
TEST_F(SqlStandinLiveCascade, ATablesOwnKeyIsHeldAtTheStatementsEnd) {
    Shop("CREATE TABLE emp (id int NOT NULL PRIMARY KEY, boss int NULL CONSTRAINT fk_boss REFERENCES emp (id))");
    Shop("INSERT INTO emp (id, boss) SELECT 4, 2 UNION ALL SELECT 3, 2 UNION ALL SELECT 2, 1 UNION ALL SELECT 1, NULL");
    EXPECT_EQ(Rows(Shop("SELECT id, boss FROM emp ORDER BY id")), "1:-,2:1,3:2,4:2");

    size_t ops = Manifest().rowOps.size(), records = Manifest().records.size();
    ExpectRefused("DELETE FROM emp WHERE id IN (1, 2)", 547);
    ExpectRefused("UPDATE emp SET id = id + 10 WHERE id <= 2", 547);
    ExpectRefused("INSERT INTO emp (id, boss) SELECT 6, 5 UNION ALL SELECT 5, 9", 547);
    EXPECT_EQ(Manifest().rowOps.size(), ops);
    EXPECT_EQ(Rows(Shop("SELECT id, boss FROM emp ORDER BY id")), "1:-,2:1,3:2,4:2");

    Wire::BatchReply r =
        Exec("BEGIN TRAN DELETE FROM emp WHERE id = 2 INSERT INTO emp VALUES (5, 1) COMMIT TRAN", {}, m_shop.get());
    const Wire::Diag* e = FirstError(r);
    ASSERT_NE(e, nullptr) << Describe(r);
    EXPECT_EQ(e->native, 547);
    EXPECT_EQ(OpsFrom(ops), (std::vector<std::string>{"emp insert"}));
    EXPECT_EQ(XactsFrom(records, L::kOpCommitXact), (std::vector<std::string>{"user_transaction"}));
    EXPECT_EQ(Rows(Shop("SELECT id, boss FROM emp ORDER BY id")), "1:-,2:1,3:2,4:2,5:1");

    ops = Manifest().rowOps.size();
    records = Manifest().records.size();
    Shop("DELETE FROM emp WHERE id >= 2");
    EXPECT_EQ(OpsFrom(ops), (std::vector<std::string>{"emp delete", "emp delete", "emp delete", "emp delete"}));
    EXPECT_EQ(XactsFrom(records, L::kOpCommitXact), (std::vector<std::string>{"DELETE"}));
    EXPECT_EQ(Rows(Shop("SELECT id, boss FROM emp ORDER BY id")), "1:-");
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
