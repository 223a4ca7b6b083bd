// The script runner and its connection against the SQL Server stand-in: one
// server for the suite, reached at 127.0.0.1 on its port, with a table that
// every batch writes to, so that what the server received is read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "CErrorMsg.h"
#include "CKtLog.h"
#include "CKtdbConnect.h"
#include "CRunScript.h"
#include "CVantrelVersion.h"
#include "EmplacerTestSupport.h"
#include "StandinProcess.h"

using namespace EmplacerTest;

namespace {

std::string OsUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class SqlScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        UseProjectOdbcIni();
        dir_ = new SqlStandin::Testing::TempDir();
        server_ = new SqlStandin::Testing::StandinProcess();
        std::string machine = dir_->Path() + "/machine";
        ::mkdir(machine.c_str(), 0700);
        std::string script = dir_->Path() + "/init.txt";
        SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret\nlogin-os " + OsUser() +
                                                   "\ndatabase scripts\n");
        started_ = server_->Start(dir_->Path() + "/inst", machine, script);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(started_) << server_->Error();
        CKtdbConnect db(Server().c_str(), "scripts", "sa", "secret");
        ASSERT_TRUE(db.IsConnected()) << db.GetErrorText();
        db.ExecDirect("drop table runlog");
        db.ResetStatement();
        ASSERT_TRUE(OdbcSucceeded(db.ExecDirect("create table runlog (id int identity(1,1), v varchar(255))")))
            << db.GetErrorText();
    }

    static std::string Server() { return "127.0.0.1," + std::to_string(server_->Port()); }

    // The values the batches wrote, in order.
    std::vector<std::string> Rows() {
        CKtdbConnect db(Server().c_str(), "scripts", "sa", "secret");
        std::vector<std::string> rows;
        if (!OdbcSucceeded(db.ExecDirect("select v from runlog order by id"))) {
            rows.push_back("<error " + db.GetErrorText() + ">");
            return rows;
        }
        while (SQLFetch(db.Statement()) == SQL_SUCCESS) {
            char buf[256] = {};
            SQLLEN ind = 0;
            SQLGetData(db.Statement(), 1, SQL_C_CHAR, buf, sizeof buf, &ind);
            rows.push_back(ind == SQL_NULL_DATA ? "<null>" : buf);
        }
        return rows;
    }

    std::string WriteScript(const std::string& text) {
        std::string path = machines.Base() + "/script.sql";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Runs a script with the given suffix and database; Run's verdict.
    bool RunScript(const std::string& text, const char* suffix = "", const char* database = "",
                   const ScriptKeywords::Values& keywords = {}) {
        CRunScript runner(recorder);
        if (!runner.Connect(Server().c_str(), "scripts", "sa", "secret")) return false;
        runner.SetSuffix(suffix);
        runner.SetDatabase(database);
        for (const auto& [keyword, value] : keywords) runner.SetKeyword(keyword, value);
        if (!runner.OpenScript(WriteScript(text).c_str())) return false;
        bool ok = runner.Run();
        runner.Close();
        return ok;
    }

    Machines machines;
    CKtLog log;
    CErrorMsg recorder{log};

    static SqlStandin::Testing::TempDir* dir_;
    static SqlStandin::Testing::StandinProcess* server_;
    static bool started_;
};

SqlStandin::Testing::TempDir* SqlScriptTest::dir_ = nullptr;
SqlStandin::Testing::StandinProcess* SqlScriptTest::server_ = nullptr;
bool SqlScriptTest::started_ = false;

// Every batch declares the same variable, so two batches sent as one fail
// ("already been declared"); a line that must not end a batch sits inside a
// string literal, so a batch cut there fails and a batch kept whole stores
// the line.
TEST_F(SqlScriptTest, RunnerTable) {
    const std::string b = "declare @b int\n";
    struct Case {
        const char* name;
        std::string script;
        const char* suffix;
        const char* database;
        std::vector<std::string> rows;
        int progress;  // progress steps: one per GO line
    } cases[] = {
        {"go, Go and GO end a batch, with LF, CRLF or a sign after them",
         b + "insert into runlog (v) values ('a')\ngo\n" + b + "insert into runlog (v) values ('b')\r\nGo\r\n" + b +
             "insert into runlog (v) values ('c')\nGO;\n" + b + "insert into runlog (v) values ('d')\nGO",
         "", "", {"a", "b", "c", "d"}, 4},
        {"GOTO and GO1 do not end a batch", b + "insert into runlog (v) values ('x\nGOTO y\nGO1\nz')\nGO\n", "", "",
         {"x\nGOTO y\nGO1\nz"}, 1},
        {"a comment line is dropped whole, -- GO included",
         b + "insert into runlog (v) values ('x\n-- GO\n--\ny -- kept')\nGO\n", "", "", {"x\ny -- kept"}, 1},
        {"a GO with a leading blank is no GO", b + "insert into runlog (v) values ('x\n GO\ny')\nGO\n", "", "",
         {"x\n GO\ny"}, 1},
        {"no final GO: the last batch runs at the end",
         b + "insert into runlog (v) values ('a')\nGO\n" + b + "insert into runlog (v) values ('b')\n", "", "",
         {"a", "b"}, 1},
        {"two GO lines send an empty batch",
         b + "insert into runlog (v) values ('a')\nGO\nGO\n" + b + "insert into runlog (v) values ('b')\nGO\n", "",
         "", {"a", "b"}, 3},
        {"the suffix keywords in any case",
         "insert into runlog (v) values ('t%CORV_CREATE_SUFFIX%|%corv_create_suffix%|%Corv_Repo_Suffix%')\nGO\n",
         "x1", "", {"t_x1|_x1|_x1"}, 1},
        {"no suffix: an underscore alone",
         "insert into runlog (v) values ('t%CORV_CREATE_SUFFIX%|%CORV_REPO_SUFFIX%')\nGO\n", "", "", {"t_|_"}, 1},
        {"database and schema version; a stray % stays",
         "insert into runlog (v) values ('[%database%] %CORV_SCHEMA_VERSION% 50% %DATABASEX %')\n", "",
         "scripts", {"[scripts] 2.0.0.0.0 50% %DATABASEX %"}, 0},
        {"the database keyword names the database the batch uses",
         "insert into [%DATABASE%]..runlog (v) values ('three-part')\nGO\n", "", "scripts", {"three-part"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        int before = recorder.ProgressCount();
        EXPECT_TRUE(RunScript(c.script, c.suffix, c.database)) << recorder.UserText();
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(recorder.ProgressCount() - before, c.progress);
    }
}

// A failed batch stops the script; the batches before it stay done, the
// ones after it never run, and the record names the error and the batch.
TEST_F(SqlScriptTest, FailedBatchStopsTheScript) {
    EXPECT_FALSE(RunScript("insert into runlog (v) values ('a')\nGO\n"
                           "insert into nosuchtable values (1)\nGO\n"
                           "insert into runlog (v) values ('c')\nGO\n"));
    EXPECT_EQ(Rows(), std::vector<std::string>{"a"});
    EXPECT_EQ(recorder.GetSeverity(), SeverityError);
    EXPECT_NE(recorder.UserText().find("ODBC Failure: "), std::string::npos) << recorder.UserText();
    EXPECT_NE(recorder.UserText().find("nosuchtable"), std::string::npos);
    EXPECT_NE(recorder.UserText().find("Statment Text: \"insert into nosuchtable values (1)\n\""), std::string::npos)
        << recorder.UserText();
}

// A statement that fails after the first one of its batch fails the batch.
TEST_F(SqlScriptTest, LaterStatementOfABatchFailsIt) {
    EXPECT_FALSE(RunScript("insert into runlog (v) values ('a')\ninsert into nosuchtable values (1)\nGO\n"
                           "insert into runlog (v) values ('c')\nGO\n"));
    std::vector<std::string> rows = Rows();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "c"), 0);
    EXPECT_NE(recorder.UserText().find("ODBC Failure: "), std::string::npos) << recorder.UserText();
}

// A database name or a suffix that could change the SQL is refused before
// any batch runs.
TEST_F(SqlScriptTest, UnsafeNamesAreRefusedBeforeAnyBatch) {
    struct Case {
        const char* suffix;
        const char* database;
        const char* message;
    } cases[] = {
        {"", "a]b", "Invalid database name 'a]b'"},
        {"", "scripts;drop table runlog", "Invalid database name 'scripts;drop table runlog'"},
        {"", "a b", "Invalid database name 'a b'"},
        {"x');drop table runlog--", "scripts", "Invalid suffix 'x');drop table runlog--'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(RunScript("insert into runlog (v) values ('ran')\nGO\n", c.suffix, c.database));
        EXPECT_EQ(recorder.UserText(), c.message);
        EXPECT_EQ(Rows(), std::vector<std::string>{});
    }
    for (const char* good : {"scripts", "_x", "Db_2$", "#t", "@v"}) EXPECT_TRUE(CRunScript::IsIdentifier(good)) << good;
    for (const char* bad : {"", "1db", "a-b", "a.b", "a[b"}) EXPECT_FALSE(CRunScript::IsIdentifier(bad)) << bad;
    EXPECT_FALSE(CRunScript::IsIdentifier(std::string(129, 'a')));
    EXPECT_TRUE(CRunScript::IsIdentifier(std::string(128, 'a')));
}

// A keyword the caller gives (the tables' owner) goes into the batches; a
// value that could change the SQL stops the script before its first batch.
TEST_F(SqlScriptTest, KeywordsTheCallerGivesAreCheckedThenReplaced) {
    const std::string script = "insert into [%CORV_OWNER%].runlog (v) values ('owner')\nGO\n";
    ASSERT_TRUE(RunScript(script, "", "", {{ScriptKeywords::kOwner, "dbo"}})) << recorder.UserText();
    EXPECT_EQ(Rows(), std::vector<std::string>{"owner"});
    SetUp();
    EXPECT_FALSE(RunScript(script, "", "", {{ScriptKeywords::kOwner, "dbo].runlog (v) values ('x');--"}}));
    EXPECT_NE(recorder.UserText().find("for script keyword %CORV_OWNER%"), std::string::npos) << recorder.UserText();
    EXPECT_EQ(Rows(), std::vector<std::string>{});
}

TEST_F(SqlScriptTest, ConnectionFailuresAndWindowsAuthentication) {
    CRunScript runner(recorder);
    EXPECT_FALSE(runner.Connect(Server().c_str(), "scripts", "sa", "wrong"));
    EXPECT_EQ(runner.Connection(), nullptr);
    std::string text = recorder.UserText();
    EXPECT_EQ(text.rfind("Failed to connect to '" + Server() + "', ", 0), 0u) << text;
    EXPECT_NE(text.find("Login failed for user 'sa'."), std::string::npos) << text;
    EXPECT_EQ(recorder.ErrorCode(), 0u);
    // Not connected: Run gives false without a record.
    ASSERT_TRUE(runner.OpenScript(WriteScript("select 1\n").c_str()));
    recorder.Reset();
    EXPECT_FALSE(runner.Run());
    EXPECT_EQ(recorder.UserText(), "");

    // An empty login connects as the operating-system user (seen by the
    // server on its local socket, which "(local)" of its machine reaches).
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir_->Path() + "/machine");
    CKtdbConnect integrated("(local)", "scripts", "", "");
    ASSERT_TRUE(integrated.IsConnected()) << integrated.GetErrorText();
    EXPECT_EQ(integrated.Server(), "(local)");
    EXPECT_TRUE(OdbcSucceeded(integrated.ExecDirect("select 1"))) << integrated.GetErrorText();
    EXPECT_EQ(integrated.Database(), "scripts");
}

TEST_F(SqlScriptTest, OpenScriptFailures) {
    CRunScript runner(recorder);
    EXPECT_FALSE(runner.OpenScript(""));
    EXPECT_EQ(recorder.UserText(), "");
    std::string missing = machines.Base() + "/missing.sql";
    EXPECT_FALSE(runner.OpenScript(missing.c_str()));
    EXPECT_EQ(recorder.UserText(), "Failed opening file '" + missing + "'");
    EXPECT_EQ(recorder.ErrorCode(), 2u);
}

// The connection string encloses every value, so a value cannot add an
// attribute; a password with ";" and "}" still logs in.
TEST_F(SqlScriptTest, ConnectionValuesAreEnclosed) {
    EXPECT_EQ(CKtdbConnect::BraceValue("p;w}d"), "{p;w}}d}");
    EXPECT_EQ(CKtdbConnect::BraceValue(""), "{}");
    CKtdbConnect wrong(Server().c_str(), "scripts", "sa", "x;PWD=secret");
    EXPECT_FALSE(wrong.IsConnected());
    EXPECT_EQ(wrong.LastNativeError(), 0);
    wrong.GetErrorText();
    EXPECT_EQ(wrong.LastNativeError(), 18456);
}

// The values of a configuration table, in name order, as "name=value".
std::vector<std::string> Options(const std::string& server, const std::string& table) {
    CKtdbConnect db(server.c_str(), "scripts", "sa", "secret");
    std::vector<std::string> rows;
    if (!OdbcSucceeded(db.ExecDirect("select optionname, value from " + table + " order by optionname"))) {
        rows.push_back("<error " + db.GetErrorText() + ">");
        return rows;
    }
    while (SQLFetch(db.Statement()) == SQL_SUCCESS) {
        char name[256] = {}, value[256] = {};
        SQLLEN a = 0, b = 0;
        SQLGetData(db.Statement(), 1, SQL_C_CHAR, name, sizeof name, &a);
        SQLGetData(db.Statement(), 2, SQL_C_CHAR, value, sizeof value, &b);
        rows.push_back(std::string(name) + "=" + (b == SQL_NULL_DATA ? "<null>" : value));
    }
    return rows;
}

bool Exec(const std::string& server, const std::string& sql) {
    CKtdbConnect db(server.c_str(), "scripts", "sa", "secret");
    return db.IsConnected() && OdbcSucceeded(db.ExecDirect(sql));
}

TEST_F(SqlScriptTest, ConfigOptionsReplaceOneRow) {
    Exec(Server(), "drop table corvAuditCollectConfigVars");
    ASSERT_TRUE(Exec(Server(), "create table corvAuditCollectConfigVars (optionname varchar(64), value varchar(255))"));
    ASSERT_TRUE(Exec(Server(), "insert into corvAuditCollectConfigVars values ('Status', '1')"));
    ASSERT_TRUE(Exec(Server(), "insert into corvAuditCollectConfigVars values ('Status', '2')"));
    // Connected to master: the options are read and written in the named database.
    CKtdbConnect db(Server().c_str(), "master", "sa", "secret");
    ASSERT_TRUE(db.IsConnected());
    EXPECT_TRUE(SetConfigOption(db, "scripts", "corvAuditCollectConfigVars", "Status", "4"));
    EXPECT_TRUE(SetConfigOption(db, "scripts", "corvAuditCollectConfigVars", "Other", "o'k"));
    EXPECT_EQ(Options(Server(), "corvAuditCollectConfigVars"), (std::vector<std::string>{"Other=o'k", "Status=4"}));
    char value[64] = {};
    EXPECT_TRUE(GetConfigOption(db, "scripts", "corvAuditCollectConfigVars", "Other", value, sizeof value));
    EXPECT_STREQ(value, "o'k");
    EXPECT_FALSE(GetConfigOption(db, "scripts", "corvAuditCollectConfigVars", "Missing", value, sizeof value));
    EXPECT_FALSE(GetConfigOption(db, "nosuchdb", "corvAuditCollectConfigVars", "Status", value, sizeof value));
    EXPECT_FALSE(GetConfigOption(db, "scripts]; drop table corvAuditCollectConfigVars --",
                                 "corvAuditCollectConfigVars", "Status", value, sizeof value));
    EXPECT_FALSE(SetConfigOption(db, "scripts", "corvAuditCollectConfigVars; drop table runlog", "Status", "5"));
    EXPECT_EQ(Options(Server(), "corvAuditCollectConfigVars"), (std::vector<std::string>{"Other=o'k", "Status=4"}));
    // The connection still works after a failed call.
    EXPECT_TRUE(GetConfigOption(db, "scripts", "corvAuditCollectConfigVars", "Status", value, sizeof value));
    EXPECT_STREQ(value, "4");
}

// An insert that fails rolls the delete back: the old row stays.
TEST_F(SqlScriptTest, FailedInsertKeepsTheOldOption) {
    Exec(Server(), "drop table strictvars");
    ASSERT_TRUE(Exec(Server(), "create table strictvars (optionname varchar(64), value varchar(255), must int not null)"));
    ASSERT_TRUE(Exec(Server(), "insert into strictvars values ('Status', '1', 0)"));
    CKtdbConnect db(Server().c_str(), "scripts", "sa", "secret");
    EXPECT_FALSE(SetConfigOption(db, "scripts", "strictvars", "Status", "2"));
    EXPECT_EQ(Options(Server(), "strictvars"), std::vector<std::string>{"Status=1"});
}

// A transaction that cannot begin, or a delete that fails, changes nothing
// (the instance's fault switch fails that statement family).
TEST_F(SqlScriptTest, FailedBeginOrDeleteChangesNothing) {
    for (const char* family : {"tran", "delete"}) {
        SCOPED_TRACE(family);
        SqlStandin::Testing::TempDir dir;
        SqlStandin::Testing::StandinProcess faulty;
        ::mkdir((dir.Path() + "/machine").c_str(), 0700);
        SqlStandin::Testing::WriteFile(dir.Path() + "/init.txt",
                                       std::string("version 8\nlogin sa secret\ndatabase scripts\nfault fail_family ") +
                                           family + "\n");
        ASSERT_TRUE(faulty.Start(dir.Path() + "/inst", dir.Path() + "/machine", dir.Path() + "/init.txt"))
            << faulty.Error();
        std::string server = "127.0.0.1," + std::to_string(faulty.Port());
        ASSERT_TRUE(Exec(server, "create table corvAuditRepConfigVars (optionname varchar(64), value varchar(255))"));
        ASSERT_TRUE(Exec(server, "insert into corvAuditRepConfigVars values ('Status', '1')"));
        CKtdbConnect db(server.c_str(), "scripts", "sa", "secret");
        EXPECT_FALSE(SetConfigOption(db, "scripts", "corvAuditRepConfigVars", "Status", "2"));
        EXPECT_EQ(Options(server, "corvAuditRepConfigVars"), std::vector<std::string>{"Status=1"});
        faulty.Stop();
    }
}

TEST_F(SqlScriptTest, SchemaVersionForms) {
    Exec(Server(), "drop table corvAuditRepConfigVars");
    ASSERT_TRUE(Exec(Server(), "create table corvAuditRepConfigVars (optionname varchar(64), value varchar(255))"));
    CKtdbConnect db(Server().c_str(), "master", "sa", "secret");
    CVantrelVersion v(9, 9, 9, 9, 9);
    EXPECT_EQ(v.ReadFromSchema(2, db, "scripts"), 0);
    EXPECT_EQ(v.ToText(), "0.0.0.0.0");
    struct Case {
        const char* stored;
        const char* read;
    } cases[] = {{"1.05", "1.0.0.0.0"}, {"1.0", "1.0.0.0.0"}, {"1.0.0", "1.0.0.0.0"}, {"1.0.7.7.7", "1.0.0.0.0"},
                 {"2.3.1005.175", "2.3.1005.175.0"}, {"1.1.2", "1.1.2.0.0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(SetConfigOption(db, "scripts", "corvAuditRepConfigVars", "SchemaVersion", c.stored));
        EXPECT_EQ(v.ReadFromSchema(2, db, "scripts"), 1);
        EXPECT_EQ(v.ToText(), c.read);
    }
    CVantrelVersion written(2, 3, 1005, 176, 76);
    EXPECT_TRUE(written.WriteToSchema(2, db, "scripts"));
    EXPECT_EQ(Options(Server(), "corvAuditRepConfigVars"), std::vector<std::string>{"SchemaVersion=2.3.1005.176.76"});
    EXPECT_EQ(v.ReadFromSchema(2, db, "scripts"), 1);
    EXPECT_EQ(v.Compare(written), 0);
    // Kind 1 reads its own table, which is not there.
    EXPECT_EQ(v.ReadFromSchema(1, db, "scripts"), 0);
    EXPECT_FALSE(written.WriteToSchema(3, db, "scripts"));
}

}  // namespace
