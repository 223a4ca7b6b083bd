// What a connection keeps across USE (its #tables, its transaction), which
// databases it holds, EXEC of a batch in a string, procedure arguments that
// are system variables, and the row counts of result sets.
#include <sqlite3.h>

#include "EngineFixture.h"
#include "SystemTables.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinEngineUseAndExec : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use [audited]");
        Ok("create table people (id int NOT NULL, name varchar(40) NULL)");
        Ok("insert into people values (1, 'Ann')");
        Ok("insert into people values (2, 'Bob')");
    }
    const std::vector<std::vector<Wire::Value>>& Rows(const Wire::BatchReply& r, size_t set = 0) {
        static const std::vector<std::vector<Wire::Value>> empty;
        auto sets = RowSets(r);
        return set < sets.size() ? sets[set]->rows : empty;
    }
    static std::string Trimmed(std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
};

TEST_F(SqlStandinEngineUseAndExec, TemporaryTablesOutliveUse) {
    Ok("create table #beforeimages (k int, v varchar(100))");
    Ok("insert into #beforeimages values (1, 'x')");
    // The before-image table's space is asked for from tempdb, by name.
    Ok("use [tempdb]");
    EXPECT_EQ(Count("select count(*) from #beforeimages"), 1);
    Wire::BatchReply space = Ok("exec sp_spaceused '#beforeimages'");
    ASSERT_EQ(Rows(space).size(), 1u);
    EXPECT_EQ(Trimmed(Rows(space)[0][0].bytes), "#beforeimages");
    EXPECT_EQ(Trimmed(Rows(space)[0][1].bytes), "1");
    // And the table stays through every later change of database, in one
    // batch or in several, inside a transaction or not.
    Ok("use master insert into #beforeimages values (2, 'y') use [audited]");
    EXPECT_EQ(m_session->CurrentDatabase(), "audited");
    Ok("begin tran use msdb insert into #beforeimages values (3, 'z') commit tran");
    EXPECT_EQ(m_session->CurrentDatabase(), "msdb");
    EXPECT_EQ(Count("select count(*) from #beforeimages"), 3);
    Ok("use [audited]");
    EXPECT_EQ(Count("select max(k) from #beforeimages"), 3);
    // A #table is the connection's own.
    auto other = NewSession("tempdb", 52);
    Wire::BatchReply r = Exec("select count(*) from #beforeimages", {}, other.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->native, 208);
}

TEST_F(SqlStandinEngineUseAndExec, UnqualifiedNamesResolveInTheCurrentDatabase) {
    Ok("use master");
    Wire::BatchReply r = Exec("select count(*) from people");
    ASSERT_NE(FirstError(r), nullptr) << "the starting database's tables are not visible from master";
    EXPECT_EQ(FirstError(r)->native, 208);
    EXPECT_EQ(Count("select count(*) from audited..people"), 2);
    EXPECT_GE(Count("select count(*) from sysdatabases where name = 'audited'"), 1);
    Ok("create table people (id int NOT NULL)");  // master's own, beside audited's
    Ok("insert into people values (9)");
    EXPECT_EQ(Count("select count(*) from people"), 1);
    Ok("use audited");
    EXPECT_EQ(Count("select count(*) from people"), 2);
    EXPECT_EQ(Count("select object_id('people')"), Count("select id from sysobjects where name = 'people'"));
}

// A write transaction holds only the databases its batches name: the one
// the session started in is free once the session has left it.
TEST_F(SqlStandinEngineUseAndExec, OpenTransactionLeavesOtherDatabasesFree) {
    Ok("use master");
    Ok("create table work (k int)");
    Ok("select count(*) from msdb..backupset");  // an earlier batch looked into msdb
    Ok("begin tran insert into work values (1)");
    for (const char* name : {"audited", "msdb"}) {
        SCOPED_TRACE(name);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(Catalog::DatabaseFile(m_dir, name).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        std::unique_ptr<sqlite3, Catalog::DatabaseCloser> other(raw);
        sqlite3_busy_timeout(raw, 0);
        EXPECT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
    }
    Ok("commit tran");
    EXPECT_EQ(Count("select count(*) from work"), 1);
}

// SQLite attaches at most ten databases to a connection; a session that
// visits more, one batch at a time, keeps working.
TEST_F(SqlStandinEngineUseAndExec, ManyDatabasesOneAfterAnother) {
    for (int i = 0; i < 14; ++i) {
        std::string name = "db" + std::to_string(i);
        Ok("create database [" + name + "]");
        Ok("use [" + name + "] create table t (k int) insert into t values (" + std::to_string(i) + ")");
        EXPECT_EQ(Count("select k from t"), i);
        EXPECT_EQ(Count("select count(*) from audited..people"), 2);
    }
    Ok("use db3");
    EXPECT_EQ(Count("select k from db11..t"), 11);
    EXPECT_EQ(Count("select k from t"), 3);
}

TEST_F(SqlStandinEngineUseAndExec, ExecOfAStringRunsItAsABatch) {
    Ok("use master");
    // A USE inside the string holds while it runs, then the database is
    // the one before the EXEC again.
    Wire::BatchReply r = Ok("exec ('use [audited]; checkpoint'); select db_name()");
    EXPECT_EQ(m_session->CurrentDatabase(), "master");
    EXPECT_EQ(r.database, "master");
    ASSERT_FALSE(r.diags.empty());
    EXPECT_EQ(r.diags[0].native, 5701);
    EXPECT_EQ(r.diags[0].message, "Changed database context to 'audited'.");
    ASSERT_EQ(Rows(r).size(), 1u);
    EXPECT_EQ(Rows(r)[0][0].bytes, "master");

    Wire::BatchReply inside = Ok("execute ('use audited select count(*) from people' + ' where id > ' + '1')");
    ASSERT_EQ(Rows(inside).size(), 1u);
    EXPECT_EQ(Rows(inside)[0][0].i, 1);
    EXPECT_EQ(m_session->CurrentDatabase(), "master");

    // Doubled quotes inside the string are its own literals; EXEC nests.
    Wire::BatchReply nested = Ok("exec (N'exec (''select ''''a'''' + ''''b'''''')')");
    ASSERT_EQ(Rows(nested).size(), 1u);
    EXPECT_EQ(Rows(nested)[0][0].bytes, "ab");

    // Inside a transaction the string's work is part of it.
    Ok("begin tran exec ('insert into audited..people values (3, ''Cy'')') rollback tran");
    EXPECT_EQ(Count("select count(*) from audited..people"), 2);
}

// An error in the string ends the string, not the batch around it.
TEST_F(SqlStandinEngineUseAndExec, ErrorsInsideTheStringEndOnlyIt) {
    struct Case {
        const char* what;
        const char* sql;
        int32_t native;
    } cases[] = {
        {"the string does not compile", "exec ('select from') select 2", 102},
        {"a missing object in the string", "exec ('select * from nosuch select 1') select 2", 208},
        {"USE of a missing database in the string", "exec ('use nodb') select 2", 911},
        {"a missing procedure in the string", "exec ('exec sp_nosuch') select 2", 2812},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire::BatchReply r = Exec(c.sql);
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr) << Describe(r);
        EXPECT_EQ(e->native, c.native) << e->message;
        auto sets = RowSets(r);
        ASSERT_FALSE(sets.empty()) << Describe(r);
        EXPECT_EQ(sets.back()->rows.at(0).at(0).i, 2) << "the batch went on after the EXEC";
        EXPECT_EQ(m_session->CurrentDatabase(), "audited");
    }
}

TEST_F(SqlStandinEngineUseAndExec, SystemVariablesAsProcedureArguments) {
    // The procedure is no procedure of the stand-in: the call reaches the
    // lookup and fails there, not in the grammar.
    Wire::BatchReply init = Exec("EXEC [master]..[xp_CvServer_Init] @@SERVICENAME, 1");
    const Wire::Diag* e = FirstError(init);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 2812);
    EXPECT_EQ(e->sqlState, "42000");
    EXPECT_EQ(e->message, "Could not find stored procedure 'master..xp_CvServer_Init'.");
    // The value itself is what the procedure gets.
    Wire::BatchReply space = Exec("exec sp_spaceused @@SERVICENAME");
    e = FirstError(space);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 15009);
    EXPECT_EQ(e->message, "The object 'MSSQLSERVER' does not exist in database 'audited'.");
    Wire::BatchReply named = Exec("exec sp_spaceused @objname = @@SPID");
    ASSERT_NE(FirstError(named), nullptr);
    EXPECT_EQ(FirstError(named)->message, "The object '51' does not exist in database 'audited'.");
}

TEST_F(SqlStandinEngineUseAndExec, ResultSetsCountNoRows) {
    Wire::BatchReply r = Ok("select * from people; select @@ROWCOUNT; update people set name = name; "
                            "exec master..xp_msver ProductVersion");
    ASSERT_EQ(r.results.size(), 4u);
    EXPECT_TRUE(r.results[0].hasRows);
    EXPECT_EQ(r.results[0].rows.size(), 2u);
    EXPECT_EQ(r.results[0].rowCount, -1);
    EXPECT_EQ(r.results[1].rows.at(0).at(0).i, 2) << "@@ROWCOUNT still counts the rows";
    EXPECT_EQ(r.results[1].rowCount, -1);
    EXPECT_FALSE(r.results[2].hasRows);
    EXPECT_EQ(r.results[2].rowCount, 2) << "a write counts its rows";
    EXPECT_TRUE(r.results[3].hasRows);
    EXPECT_EQ(r.results[3].rowCount, -1);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
