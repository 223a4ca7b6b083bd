/*
 * Exercises the DB class through ODBC on SQLite files, and the building of connection strings on
 * its own. A test that connects first makes the fixture, which selects the driver, and then the
 * DB, whose constructor connects with it. Statements run on the DB's own handles, and SQLSuccess
 * turns each ODBC return code into 1 or 0 and keeps the diagnostics that the error getters return
 * afterwards. Some results are also read with RunSqlite3 on the same file, apart from the
 * connection under test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DB.h"
#include "StringUtil.h"
#include "OdbcTestSupport.h"

namespace {

// DB talks to the driver named by DB::SetOdbcDriver; here the SQLite one,
// which ignores SERVER, UID and PWD and opens the DATABASE file.
struct SqliteDB {
    SqliteDatabase file;
    // The driver is a setting of the class, not of one object, so the fixture must be declared
    // before the DB. Being declared first, it is also destroyed last, after the DB has gone.
    SqliteDB() { DB::SetOdbcDriver("SQLite3"); }
};

// The unit is a string so that a multi-byte character can be repeated. A count of zero or less
// gives an empty string.
std::string Repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// Runs a text on handle i of the DB and passes the result to SQLSuccess.
int RunOn(DB& db, int i, const char* text) {
    SQLHSTMT h = db.hstmt[i];
    // SQLSuccess has to run before the handle is closed, because the next ODBC call on a handle
    // discards its diagnostics.
    int ok = db.SQLSuccess(SQLExecDirect(h, SqlText(text), SQL_NTS), h);
    // SQL_CLOSE ends an open result but keeps the handle allocated, so the same index can run
    // another statement.
    SQLFreeStmt(h, SQL_CLOSE);
    return ok;
}

}  // namespace

// SQLite has no @@SPID, so construction stops at its last step (connected 0)
// with the connection and all six handles made: that is what these tests use.
TEST(DBTest, ConnectsAndOwnsSixUsableStatementHandles) {
    SqliteDB fixture;
    DB db("SRV01", fixture.file.path.c_str(), "auditor", "secret", nullptr);
    EXPECT_EQ(db.isObjectReady(), 0);
    // The '@' comes from the failed @@SPID query. It shows that construction got as far as that
    // step and did not fail earlier, at the connection.
    EXPECT_NE(std::string(db.GetSTMTError()).find("@"), std::string::npos) << db.GetSTMTError();
    EXPECT_STREQ(db.GetServerName(), "SRV01");
    EXPECT_STREQ(db.GetDatabaseName(), fixture.file.path.c_str());
    EXPECT_STREQ(db.GetUser(), "auditor");
    ASSERT_NE(db.hdbc, static_cast<SQLHDBC>(nullptr));
    // The statements below use these handles directly, so a null one has to end the test here.
    for (SQLHSTMT h : db.hstmt) ASSERT_NE(h, static_cast<SQLHSTMT>(nullptr));

    EXPECT_EQ(RunOn(db, 1, "create table t (id integer, name text)"), 1);
    EXPECT_EQ(RunOn(db, 2, "insert into t values (1, 'a'), (2, 'b')"), 1);

    // Two handles hold open results at the same time.
    SQLHSTMT a = db.hstmt[3], b = db.hstmt[5];
    // These two results stay open on purpose, which is why RunOn, which closes its handle, is not
    // used.
    ASSERT_EQ(db.SQLSuccess(SQLExecDirect(a, SqlText("select id from t order by id"), SQL_NTS), a), 1);
    ASSERT_EQ(db.SQLSuccess(SQLExecDirect(b, SqlText("select count(*) from t"), SQL_NTS), b), 1);
    int32_t id = 0, count = 0;
    // The bound variables are filled by each later SQLFetch, so they must live until the last one.
    SQLBindCol(a, 1, SQL_C_SLONG, &id, sizeof id, nullptr);
    SQLBindCol(b, 1, SQL_C_SLONG, &count, sizeof count, nullptr);
    EXPECT_EQ(db.SQLSuccess(SQLFetch(b), b), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(db.SQLSuccess(SQLFetch(a), a), 1);
    // The second fetch overwrites id with the value of the second row, hence the 2 below. The
    // count was fetched on the other handle while this result was still open.
    EXPECT_EQ(db.SQLSuccess(SQLFetch(a), a), 1);
    EXPECT_EQ(id, 2);
    // Fetching past the last row gives 100, which SQLSuccess counts as failure.
    SQLRETURN end = SQLFetch(a);
    EXPECT_EQ(end, SQL_NO_DATA);
    EXPECT_EQ(db.SQLSuccess(end, a), 0);
    SQLFreeStmt(a, SQL_CLOSE);
    SQLFreeStmt(b, SQL_CLOSE);

    // A failing statement leaves state, native error and text.
    EXPECT_EQ(RunOn(db, 4, "insert into nowhere values (1)"), 0);
    EXPECT_STREQ(db.GetSqlState(), "S1000");  // DB uses ODBC 2, whose states these are
    EXPECT_EQ(db.GetNativeError(), 1);
    std::string text = db.GetSTMTError();
    // The text starts with the state and a space, then has the driver's message, and ends with the
    // native error on its own line.
    EXPECT_TRUE(StrStartsWith(text, "S1000 ")) << text;
    EXPECT_TRUE(StrEndsWith(text, "\r\nNative Err: 1\r\n")) << text;
    EXPECT_NE(text.find("no such table"), std::string::npos) << text;

    // The general handle can be renewed and still works.
    SQLHSTMT old = db.hstmt[0];
    db.ReallocHandle();
    // The new handle is checked for null only. The old address may be handed out again, so
    // comparing the two would prove nothing.
    EXPECT_NE(db.hstmt[0], static_cast<SQLHSTMT>(nullptr));
    (void)old;
    EXPECT_EQ(RunOn(db, 0, "insert into t values (3, 'c')"), 1);
    // Two rows came from handle 2 and one from the renewed handle.
    EXPECT_EQ(RunSqlite3(fixture.file.path, "select count(*) from t;"), "3");
}

TEST(DBTest, EndTransactionReturnsTheResultOfCommitAndRollback) {
    SqliteDB fixture;
    DB db("", fixture.file.path.c_str(), "", "", "");
    ASSERT_NE(db.hstmt[0], static_cast<SQLHSTMT>(nullptr));
    ASSERT_EQ(RunOn(db, 1, "create table t (v integer)"), 1);

    // Inside a transaction the argument of EndTransaction chooses the ending: 0 rolls back and 1
    // commits. The returned 1 says that the ending worked, not which one it was.
    ASSERT_EQ(db.BeginTransaction(), 1);
    ASSERT_EQ(RunOn(db, 1, "insert into t values (1)"), 1);
    EXPECT_EQ(db.EndTransaction(0), 1);  // a rollback that worked
    ASSERT_EQ(db.BeginTransaction(), 1);
    ASSERT_EQ(RunOn(db, 1, "insert into t values (2)"), 1);
    EXPECT_EQ(db.EndTransaction(1), 1);
    // The first row was rolled back and the second committed, so the joined list is "2" and not
    // "1,2".
    EXPECT_EQ(RunSqlite3(fixture.file.path, "select group_concat(v) from t;"), "2");

    // Autocommit is on again after each ending.
    SQLULEN autocommit = 0;
    // The variable starts as 0, which is the value for autocommit off, so a read that failed could
    // not pass the check.
    SQLGetConnectAttr(db.hdbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr);
    EXPECT_EQ(autocommit, static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON));
}

TEST(DBTest, EndTransactionWhoseCommitFailsReturnsZeroAndRestoresAutocommit) {
    SqliteDB fixture;
    DB db("", fixture.file.path.c_str(), "", "", nullptr);
    ASSERT_EQ(RunOn(db, 1, "pragma foreign_keys = on"), 1);
    ASSERT_EQ(RunOn(db, 1, "create table p (id integer primary key)"), 1);
    ASSERT_EQ(RunOn(db, 1, "create table c (pid integer references p(id) deferrable initially deferred)"), 1);
    ASSERT_EQ(db.BeginTransaction(), 1);
    // The deferred key is checked only at commit, which therefore fails.
    ASSERT_EQ(RunOn(db, 1, "insert into c values (42)"), 1);
    EXPECT_EQ(db.EndTransaction(1), 0);
    // The reason for the failed commit must still be readable after EndTransaction has switched
    // autocommit back on.
    EXPECT_NE(std::string(db.GetSTMTError()).find("FOREIGN KEY"), std::string::npos) << db.GetSTMTError();
    SQLULEN autocommit = 0;
    SQLGetConnectAttr(db.hdbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr);
    EXPECT_EQ(autocommit, static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON));
}

TEST(DBTest, NamesOf128CharactersFitAndLongerOnesFail) {
    SqliteDB fixture;
    std::string name128 = Repeat("\xc3\xa9", 128);    // 128 characters, 256 bytes in UTF-8
    std::string ascii128 = Repeat("s", 128);
    {
        // The limit counts characters, not bytes: the server name and password take 256 bytes here
        // and are accepted.
        DB db(name128.c_str(), fixture.file.path.c_str(), ascii128.c_str(), name128.c_str(), nullptr);
        EXPECT_STREQ(db.GetServerName(), name128.c_str());
        EXPECT_STREQ(db.GetUser(), ascii128.c_str());
        // The last of the six handles exists, so the long names got through the connection as
        // well.
        EXPECT_NE(db.hstmt[5], static_cast<SQLHSTMT>(nullptr));
    }
    std::string name129 = Repeat("\xc3\xa9", 129);
    // Each row makes one value 129 characters long and keeps the others short, so the message must
    // name that value.
    struct Case {
        const char* name;
        std::string server, database, login, password;
        const char* message;
    } cases[] = {
        {"server", name129, fixture.file.path, "u", "p", "The server name is longer than 128 characters"},
        {"database", "s", Repeat("d", 129), "u", "p", "The database name is longer than 128 characters"},
        {"login", "s", fixture.file.path, Repeat("l", 129), "p", "The login is longer than 128 characters"},
        {"password", "s", fixture.file.path, "u", Repeat("p", 129), "The password is longer than 128 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DB db(c.server.c_str(), c.database.c_str(), c.login.c_str(), c.password.c_str(), nullptr);
        EXPECT_EQ(db.isObjectReady(), 0);
        // A name that is too long is refused before a connection handle exists.
        EXPECT_EQ(db.hdbc, static_cast<SQLHDBC>(nullptr));
        EXPECT_NE(std::string(db.GetSTMTError()).find(c.message), std::string::npos) << db.GetSTMTError();
        // No name is kept after a refusal, not even an acceptable one: in the "login" case the
        // server was "s".
        EXPECT_STREQ(db.GetServerName(), "");
        // The refused password is in no text of the object.
        EXPECT_EQ(std::string(db.GetSTMTError()).find(c.password), std::string::npos);
    }
}

TEST(DBTest, PasswordIsNotKeptInTheObject) {
    SqliteDB fixture;
    const char* password = "Pa55-w0rd!x";
    DB db("srv", fixture.file.path.c_str(), "user", password, nullptr);
    // Without a connection handle the constructor might have stopped before it used the password,
    // and the search below would prove nothing.
    ASSERT_NE(db.hdbc, static_cast<SQLHDBC>(nullptr));
    const char* bytes = reinterpret_cast<const char*>(&db);
    // Searches the bytes of the object itself, so array members are covered but not memory that it
    // merely points to. The first nine characters are enough to find a copy that was cut short.
    EXPECT_EQ(memmem(bytes, sizeof db, "Pa55-w0rd", 9), nullptr);
    EXPECT_EQ(std::string(db.GetSTMTError()).find("Pa55"), std::string::npos);
}

TEST(DBTest, BuildConnectionString) {
    // A null or empty application name leaves out APP, and a null login or password becomes an
    // empty value. A value with a special character is put in braces and a closing brace inside is
    // doubled, so a;b}c becomes {a;b}}c}. The Oracle form puts the database into DBQ and does not
    // use the server.
    struct Case {
        const char* name;
        int32_t vendor;
        const char *server, *database, *login, *password, *app;
        int result;
        const char* text;
    } cases[] = {
        {"sql server", DBMS_SQLSERVER, "srv", "db", "sa", "pw", nullptr, 1,
         "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;DATABASE=db"},
        {"empty application name sends no APP", DBMS_SQLSERVER, "srv", "db", "sa", "pw", "", 1,
         "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;DATABASE=db"},
        {"application name", DBMS_SQLSERVER, "srv", "db", "sa", "pw", "CvRepAgt", 1,
         "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;APP=CvRepAgt;DATABASE=db"},
        {"password with ; and }", DBMS_SQLSERVER, "srv", "db", "sa", "a;b}c", nullptr, 1,
         "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD={a;b}}c};DATABASE=db"},
        {"empty login", DBMS_SQLSERVER, "srv", "db", nullptr, nullptr, nullptr, 1,
         "DRIVER={SQL Server};SERVER=srv;UID=;PWD=;DATABASE=db"},
        {"oracle", DBMS_ORACLE, "unused", "orcl", "scott", "ti;ger", nullptr, 1,
         "DRIVER={Oracle ODBC Driver};UID=scott;PWD={ti;ger};DBQ=orcl;DBA=W;"},
        {"unknown vendor", 3, "srv", "db", "sa", "pw", nullptr, 0, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DBMSINFO info = {c.vendor};
        // The area is filled beforehand so that the unknown vendor can be seen to write nothing.
        char out[1024] = "untouched";
        EXPECT_EQ(BuildConnectionString(c.server, c.database, c.login, c.password, c.app, info, out), c.result);
        EXPECT_STREQ(out, c.text);
    }
    // A string that does not fit the area fails and leaves it as it was.
    DBMSINFO info = {DBMS_SQLSERVER};
    char small[40] = "untouched";
    // The full string would be 74 characters and a NUL, well over the 40 bytes offered. Building
    // it piece by piece in the caller's area would leave a partial string behind.
    EXPECT_EQ(BuildConnectionString("server", "database", "login", "password", nullptr, info, small, sizeof small), 0);
    EXPECT_STREQ(small, "untouched");
}
