// Object permissions as SQL Server 2000 checks them: a login's statement on
// a table, view or procedure it holds no right on fails with 229, and the
// batch goes on. Each case is a login of its own with a user of its own in
// the database, the grants the case gives, and the one statement it runs.
#include "EngineFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinObjectPermission : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        m_admin = NewSession("audited");
        Ok("CREATE TABLE Stock (id int NOT NULL PRIMARY KEY, qty int NULL)", {}, m_admin.get());
        Ok("INSERT INTO Stock VALUES (1, 5)", {}, m_admin.get());
        Ok("CREATE TABLE Owned (id int NULL)", {}, m_admin.get());
        Ok("CREATE VIEW StockView AS SELECT id, qty FROM Stock", {}, m_admin.get());
        Ok("CREATE PROCEDURE StockCount AS SELECT count(*) FROM Stock", {}, m_admin.get());
        Ok("CREATE PROCEDURE StockDynamic AS EXEC ('SELECT count(*) FROM Stock')", {}, m_admin.get());
        Ok("EXEC sp_addrole 'clerks'", {}, m_admin.get());
        Ok("EXEC sp_addrole 'seniors'", {}, m_admin.get());
        Ok("EXEC sp_addrolemember 'clerks', 'seniors'", {}, m_admin.get());
    }
    void TearDown() override {
        m_admin.reset();
        EngineTest::TearDown();
    }
    // A login, with a user of the same name in the database unless `user`
    // is false, and a session of it there.
    std::unique_ptr<Session> Login(const std::string& name, bool user = true) {
        Ok("EXEC sp_addlogin '" + name + "', 'pw'", {}, m_admin.get());
        if (user) Ok("EXEC sp_grantdbaccess '" + name + "'", {}, m_admin.get());
        return std::make_unique<Session>(m_dir, m_config, 60, name, "audited");
    }
    std::unique_ptr<Session> m_admin;
};

// Every text with {u} in it names the case's login (and user).
std::string Named(std::string text, const std::string& user) {
    for (size_t at = text.find("{u}"); at != std::string::npos; at = text.find("{u}", at + user.size()))
        text.replace(at, 3, user);
    return text;
}

std::string Denied(const std::string& permission, const std::string& object) {
    return permission + " permission denied on object '" + object + "', database 'audited', owner 'dbo'.";
}

TEST_F(SqlStandinObjectPermission, EachRuleOfTheCheck) {
    const struct {
        const char* what;
        const char* grants;     // run by sa before the statement, {u} the case's user
        const char* statement;  // run by the case's login
        std::string error;      // the 229's text, empty: the statement runs
        bool user = true;       // the login is a user of the database
        bool sysadmin = false;
    } cases[] = {
        {"no grant: an insert is refused", "", "INSERT INTO Stock VALUES (2, 1)", Denied("INSERT", "Stock")},
        {"no grant: a select is refused", "", "SELECT id FROM Stock", Denied("SELECT", "Stock")},
        {"no grant: an update is refused", "", "UPDATE Stock SET qty = 1", Denied("UPDATE", "Stock")},
        {"no grant: a delete is refused", "", "DELETE FROM Stock WHERE id = 7", Denied("DELETE", "Stock")},
        {"a grant of select to the user", "GRANT SELECT ON Stock TO {u}", "SELECT id FROM Stock", ""},
        {"a grant of select is no grant of update", "GRANT SELECT ON Stock TO {u}", "UPDATE Stock SET qty = 2",
         Denied("UPDATE", "Stock")},
        {"a grant of delete", "GRANT DELETE ON Stock TO {u}", "DELETE FROM Stock WHERE id = 7", ""},
        {"a grant with the grant option", "GRANT INSERT ON Stock TO {u} WITH GRANT OPTION",
         "INSERT INTO Stock VALUES (3, 1)", ""},
        {"a grant to public", "GRANT SELECT ON Stock TO public", "SELECT id FROM Stock", ""},
        {"a grant to a role of the user", "GRANT INSERT ON Stock TO clerks; EXEC sp_addrolemember 'clerks', '{u}'",
         "INSERT INTO Stock VALUES (4, 1)", ""},
        {"a grant to a role the user's role is a member of",
         "GRANT INSERT ON Stock TO clerks; EXEC sp_addrolemember 'seniors', '{u}'", "INSERT INTO Stock VALUES (5, 1)",
         ""},
        {"a grant to a role the user is not in", "GRANT INSERT ON Stock TO clerks", "INSERT INTO Stock VALUES (6, 1)",
         Denied("INSERT", "Stock")},
        {"a deny to the user wins over a grant to public", "GRANT SELECT ON Stock TO public; DENY SELECT ON Stock TO {u}",
         "SELECT id FROM Stock", Denied("SELECT", "Stock")},
        {"a deny to a role wins over a grant to the user",
         "GRANT SELECT ON Stock TO {u}; DENY SELECT ON Stock TO clerks; EXEC sp_addrolemember 'seniors', '{u}'",
         "SELECT id FROM Stock", Denied("SELECT", "Stock")},
        {"a deny to public wins over a grant to the user", "GRANT SELECT ON Stock TO {u}; DENY SELECT ON Stock TO public",
         "SELECT id FROM Stock", Denied("SELECT", "Stock")},
        {"a deny of one permission leaves the others", "GRANT SELECT, INSERT ON Stock TO {u}; DENY INSERT ON Stock TO {u}",
         "SELECT id FROM Stock", ""},
        {"a revoked grant holds no more", "GRANT SELECT ON Stock TO {u}; REVOKE SELECT ON Stock FROM {u}",
         "SELECT id FROM Stock", Denied("SELECT", "Stock")},
        {"a grant of ALL", "GRANT ALL ON Stock TO {u}", "UPDATE Stock SET qty = 3 WHERE id = 1", ""},
        {"a table read in a write needs select", "GRANT INSERT ON Owned TO {u}", "INSERT INTO Owned SELECT id FROM Stock",
         Denied("SELECT", "Stock")},
        {"a member of db_owner is not checked", "EXEC sp_addrolemember 'db_owner', '{u}'",
         "INSERT INTO Stock VALUES (8, 1)", ""},
        {"db_datareader reads every table", "EXEC sp_addrolemember 'db_datareader', '{u}'", "SELECT id FROM Stock", ""},
        {"db_datareader writes none", "EXEC sp_addrolemember 'db_datareader', '{u}'", "INSERT INTO Stock VALUES (9, 1)",
         Denied("INSERT", "Stock")},
        {"db_datawriter writes every table", "EXEC sp_addrolemember 'db_datawriter', '{u}'",
         "DELETE FROM Stock WHERE id = 7", ""},
        {"db_denydatareader wins over a grant", "GRANT SELECT ON Stock TO {u}; EXEC sp_addrolemember 'db_denydatareader', '{u}'",
         "SELECT id FROM Stock", Denied("SELECT", "Stock")},
        {"db_denydatawriter wins over db_datawriter",
         "EXEC sp_addrolemember 'db_datawriter', '{u}'; EXEC sp_addrolemember 'db_denydatawriter', '{u}'",
         "INSERT INTO Stock VALUES (10, 1)", Denied("INSERT", "Stock")},
        {"a deny on the object wins over db_datareader",
         "EXEC sp_addrolemember 'db_datareader', '{u}'; DENY SELECT ON Stock TO {u}", "SELECT id FROM Stock",
         Denied("SELECT", "Stock")},
        {"a view needs a right of its own", "GRANT SELECT ON Stock TO {u}", "SELECT id FROM StockView",
         Denied("SELECT", "StockView")},
        {"a view's right reaches its table of the same owner", "GRANT SELECT ON StockView TO {u}",
         "SELECT id FROM StockView", ""},
        {"a procedure needs EXECUTE", "GRANT SELECT ON Stock TO {u}", "EXEC StockCount", Denied("EXECUTE", "StockCount")},
        {"EXECUTE reaches the procedure's tables of the same owner", "GRANT EXECUTE ON StockCount TO {u}",
         "EXEC StockCount", ""},
        {"EXEC of a string in a procedure runs under the caller's rights", "GRANT EXECUTE ON StockDynamic TO {u}",
         "EXEC StockDynamic", Denied("SELECT", "Stock")},
        {"the object's owner holds every right",
         "UPDATE sysobjects SET uid = (SELECT uid FROM sysusers WHERE name = '{u}') WHERE name = 'Owned'", "INSERT INTO Owned VALUES (1)", ""},
        {"public reads the system tables", "", "SELECT count(*) FROM sysobjects", ""},
        {"a login that is no user has public's rights", "GRANT SELECT ON Stock TO public", "SELECT id FROM Stock", "",
         false},
        {"a login that is no user has no right of its own", "GRANT SELECT ON Stock TO public",
         "INSERT INTO Stock VALUES (11, 1)", Denied("INSERT", "Stock"), false},
        {"sysadmin is not checked", "DENY INSERT ON Stock TO {u}", "INSERT INTO Stock VALUES (12, 1)", "", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string user = "u" + std::to_string(++n);
        std::unique_ptr<Session> session = Login(user, c.user);
        if (c.sysadmin) {
            std::string err;
            ASSERT_TRUE(Catalog::GrantSysadmin(m_dir, user, err)) << err;
        }
        if (*c.grants) Ok(Named(c.grants, user), {}, m_admin.get());
        const Wire::BatchReply r = Exec(c.statement, {}, session.get());
        // What the case gave public and the roles goes with it.
        Ok("REVOKE ALL ON Stock FROM public, clerks, seniors; REVOKE ALL ON Owned FROM public, clerks, seniors", {},
           m_admin.get());
        const Wire::Diag* e = FirstError(r);
        if (c.error.empty()) {
            EXPECT_EQ(e, nullptr) << Describe(r);
            continue;
        }
        ASSERT_NE(e, nullptr) << Describe(r);
        EXPECT_EQ(e->native, 229);
        EXPECT_EQ(e->sqlState, "42000");
        EXPECT_EQ(e->severity, 14);
        EXPECT_EQ(e->message, c.error);
    }
}

// A refused statement changes nothing, and the batch goes on to the
// statements after it; @@ERROR is 229.
TEST_F(SqlStandinObjectPermission, ARefusedStatementChangesNothingAndTheBatchGoesOn) {
    std::unique_ptr<Session> clerk = Login("clerk");
    Ok("GRANT SELECT ON Stock TO clerk", {}, m_admin.get());
    const Wire::BatchReply r =
        Exec("INSERT INTO Stock VALUES (20, 1) SELECT @@ERROR SELECT count(*) FROM Stock", {}, clerk.get());
    EXPECT_FALSE(r.failed) << Describe(r);
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 229);
    const auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 2u) << Describe(r);
    EXPECT_EQ(ShowValue(sets[0]->rows.at(0).at(0)), "229");
    EXPECT_EQ(ShowValue(sets[1]->rows.at(0).at(0)), "1");
    EXPECT_EQ(Count("SELECT count(*) FROM Stock WHERE id = 20", m_admin.get()), 0);
}

// A grant made while the login is connected holds for its next statement,
// and so does its revoke.
TEST_F(SqlStandinObjectPermission, GrantsTakeEffectAtTheNextStatement) {
    std::unique_ptr<Session> clerk = Login("clerk");
    EXPECT_NE(FirstError(Exec("SELECT id FROM Stock", {}, clerk.get())), nullptr);
    Ok("GRANT SELECT ON Stock TO clerk", {}, m_admin.get());
    EXPECT_EQ(Lines(Ok("SELECT id FROM Stock", {}, clerk.get())), std::vector<std::string>{"1"});
    Ok("REVOKE SELECT ON Stock FROM clerk", {}, m_admin.get());
    EXPECT_NE(FirstError(Exec("SELECT id FROM Stock", {}, clerk.get())), nullptr);
}

// An IF whose condition reads a table the login may not read runs neither
// of its parts.
TEST_F(SqlStandinObjectPermission, AnIfThatMayNotReadRunsNeitherPart) {
    std::unique_ptr<Session> clerk = Login("clerk");
    Ok("GRANT INSERT ON Owned TO clerk", {}, m_admin.get());
    const Wire::BatchReply r = Exec(
        "IF EXISTS (SELECT 1 FROM Stock) INSERT INTO Owned VALUES (1) ELSE INSERT INTO Owned VALUES (2)", {}, clerk.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->message, Denied("SELECT", "Stock"));
    EXPECT_EQ(Count("SELECT count(*) FROM Owned", m_admin.get()), 0);
}

// A write through a view needs the right on the view; the view's table of
// the same owner is reached through it.
TEST_F(SqlStandinObjectPermission, AWriteThroughAViewIsCheckedOnTheView) {
    std::unique_ptr<Session> clerk = Login("clerk");
    Ok("GRANT INSERT ON Stock TO clerk", {}, m_admin.get());
    Wire::BatchReply r = Exec("INSERT INTO StockView (id, qty) VALUES (30, 1)", {}, clerk.get());
    ASSERT_NE(FirstError(r), nullptr) << Describe(r);
    EXPECT_EQ(FirstError(r)->message, Denied("INSERT", "StockView"));
    Ok("REVOKE INSERT ON Stock FROM clerk; GRANT INSERT ON StockView TO clerk", {}, m_admin.get());
    Ok("INSERT INTO StockView (id, qty) VALUES (31, 1)", {}, clerk.get());
    EXPECT_EQ(Count("SELECT count(*) FROM Stock WHERE id IN (30, 31)", m_admin.get()), 1);
}

// A trigger reaches the tables of its owner unchecked: the login inserts
// into Stock, and the trigger writes Owned, on which it holds nothing.
TEST_F(SqlStandinObjectPermission, ATriggerReachesItsOwnersTables) {
    Ok("CREATE TRIGGER StockNoted ON Stock FOR INSERT AS INSERT INTO Owned SELECT id FROM inserted", {}, m_admin.get());
    std::unique_ptr<Session> clerk = Login("clerk");
    Ok("GRANT INSERT ON Stock TO clerk", {}, m_admin.get());
    Ok("INSERT INTO Stock VALUES (40, 1)", {}, clerk.get());
    EXPECT_EQ(Count("SELECT count(*) FROM Owned WHERE id = 40", m_admin.get()), 1);
}

// The login that owns the database is its dbo, and is not checked.
TEST_F(SqlStandinObjectPermission, TheDatabasesOwnerIsNotChecked) {
    std::unique_ptr<Session> owner = Login("keeper", false);
    Ok("UPDATE master..sysdatabases SET sid = (SELECT sid FROM master..syslogins WHERE name = 'keeper') "
       "WHERE name = 'audited'",
       {}, m_admin.get());
    Ok("INSERT INTO Stock VALUES (50, 1)", {}, owner.get());
    std::unique_ptr<Session> clerk = Login("clerk");
    EXPECT_NE(FirstError(Exec("INSERT INTO Stock VALUES (51, 1)", {}, clerk.get())), nullptr);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
