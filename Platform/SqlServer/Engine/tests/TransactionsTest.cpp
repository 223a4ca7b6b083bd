// Transactions: manual-commit mode, named transactions, and two sessions
// in two processes writing one database.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EngineFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinEngineTransactions : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
        Ok("create table ledger (id int identity(1,1), writer int NOT NULL, n int NOT NULL)");
        m_other = NewSession("audited", 52);
        ASSERT_TRUE(m_other->Ok());
    }
    std::unique_ptr<Session> m_other;
};

TEST_F(SqlStandinEngineTransactions, ManualCommitModeIsAnImplicitTransaction) {
    ASSERT_TRUE(m_session->SetAutocommit(false).ok);
    Ok("insert into ledger (writer, n) values (1, 1)");
    Ok("insert into ledger (writer, n) values (1, 2)");
    EXPECT_EQ(Count("select @@TRANCOUNT"), 1);
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 0) << "not committed yet";
    ASSERT_TRUE(m_session->EndTran(false).ok);
    EXPECT_EQ(Count("select count(*) from ledger"), 0);
    Ok("insert into ledger (writer, n) values (1, 3)");
    ASSERT_TRUE(m_session->EndTran(true).ok);
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 1);
    // Back to autocommit: every statement commits on its own.
    Ok("insert into ledger (writer, n) values (1, 4)");
    ASSERT_TRUE(m_session->SetAutocommit(true).ok);
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 2);
    Ok("insert into ledger (writer, n) values (1, 5)");
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 3);
}

TEST_F(SqlStandinEngineTransactions, ManualCommitReadsDoNotHoldOffOtherWriters) {
    ASSERT_TRUE(m_session->SetAutocommit(false).ok);
    EXPECT_EQ(Count("select count(*) from ledger"), 0);
    Ok("insert into ledger (writer, n) values (2, 1)", {}, m_other.get());
    Ok("insert into ledger (writer, n) values (1, 1)");
    EXPECT_EQ(Count("select count(*) from ledger"), 2);
    ASSERT_TRUE(m_session->EndTran(true).ok);
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 2);
}

TEST_F(SqlStandinEngineTransactions, NamedAndNestedTransactions) {
    Ok("begin tran outer_tran insert into ledger (writer, n) values (2, 1) begin transaction "
       "insert into ledger (writer, n) values (2, 2) commit tran");
    EXPECT_EQ(Count("select @@TRANCOUNT"), 1) << "an inner COMMIT only counts down";
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 0);
    Ok("rollback tran outer_tran");
    EXPECT_EQ(Count("select @@TRANCOUNT"), 0);
    EXPECT_EQ(Count("select count(*) from ledger"), 0);
    Ok("BEGIN TRANSACTION Corvane_0a0b0c0d insert into ledger (writer, n) values (2, 3) COMMIT TRANSACTION "
       "Corvane_0a0b0c0d");
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 1);
}

TEST_F(SqlStandinEngineTransactions, UseInsideATransactionKeepsIt) {
    Ok("begin tran insert into ledger (writer, n) values (3, 1) use master "
       "insert into audited..ledger (writer, n) values (3, 2)");
    EXPECT_EQ(m_session->CurrentDatabase(), "master");
    EXPECT_EQ(Count("select count(*) from audited..ledger", m_other.get()), 0);
    Ok("rollback");
    EXPECT_EQ(Count("select count(*) from audited..ledger"), 0);
    EXPECT_EQ(Count("select count(*) from sysdatabases where name = 'audited'"), 1);
}

TEST_F(SqlStandinEngineTransactions, DdlInsideATransactionRollsBackWithIt) {
    Ok("begin tran create table scratch (a int identity, b timestamp) insert into scratch default values");
    EXPECT_EQ(Count("select count(*) from scratch"), 1);
    Wire::BatchReply dup = Exec("create unique index ix on ledger (nosuch)");
    ASSERT_NE(FirstError(dup), nullptr);
    EXPECT_EQ(Count("select @@TRANCOUNT"), 1) << "a failed CREATE leaves the transaction open";
    Ok("rollback tran");
    EXPECT_EQ(FirstError(Exec("select * from scratch"))->native, 208);
    EXPECT_EQ(Count("select count(*) from sysobjects where name = 'scratch'"), 0);
}

TEST_F(SqlStandinEngineTransactions, StatementErrorKeepsTheTransaction) {
    Ok("create table uniq (k int primary key)");
    Ok("begin tran insert into uniq values (1)");
    Wire::BatchReply dup = Exec("insert into uniq values (1)");
    ASSERT_NE(FirstError(dup), nullptr);
    EXPECT_EQ(FirstError(dup)->native, 2627);
    Ok("insert into uniq values (2) commit");
    EXPECT_EQ(Count("select count(*) from uniq", m_other.get()), 2);
}

// A procedure that ends with another @@TRANCOUNT than it began with gives
// 266 (severity 16, after the procedure's own results, with the two
// counts), at each level it was not balanced at; the transaction stays as
// the procedure left it, @@ERROR is 266 and the batch goes on. A balanced
// procedure, one that commits and begins again, and one run by a trigger
// give none.
TEST_F(SqlStandinEngineTransactions, AProcedureLeavingAnotherTrancountGives266) {
    Ok("create procedure p_rollback as insert into ledger (writer, n) values (7, 1) rollback tran "
       "select @@trancount");
    Ok("create procedure p_begin as begin tran insert into ledger (writer, n) values (7, 2)");
    Ok("create procedure p_commit as commit tran");
    Ok("create procedure p_balanced as begin tran insert into ledger (writer, n) values (7, 3) commit tran");
    Ok("create procedure p_recommit as commit tran begin tran");
    Ok("create procedure p_outer as exec p_rollback insert into ledger (writer, n) values (7, 4)");
    Ok("create table fired (k int)");
    Ok("create trigger fired_begin on fired for insert as exec p_begin");
    auto counts = [](int before, int after) {
        return "Transaction count after EXECUTE indicates that a COMMIT or ROLLBACK TRANSACTION statement is "
               "missing. Previous count = " + std::to_string(before) + ", current count = " + std::to_string(after) + ".";
    };
    struct Case {
        const char* sql;
        std::vector<std::string> errors;  // each error: its native and text
        int64_t trancount;                // @@TRANCOUNT after the batch
        int64_t rows;                     // ledger rows once it is rolled back
        const char* last;                 // the batch's last row set, which ran after the EXEC
    } cases[] = {
        {"begin tran exec p_rollback select @@trancount, @@error", {"266 " + counts(1, 0)}, 0, 0, "0,266"},
        {"insert into ledger (writer, n) values (1, 1) begin tran exec p_rollback select @@trancount, @@error",
         {"266 " + counts(1, 0)}, 0, 1, "0,266"},
        {"exec p_begin select @@trancount, @@error", {"266 " + counts(0, 1)}, 1, 0, "1,266"},
        {"begin tran begin tran exec p_commit select @@trancount, @@error", {"266 " + counts(2, 1)}, 1, 0, "1,266"},
        {"begin tran exec p_outer select @@trancount, @@error", {"266 " + counts(1, 0), "266 " + counts(1, 0)}, 0, 1,
         "0,266"},
        {"exec p_balanced select @@trancount, @@error", {}, 0, 1, "0,0"},
        {"begin tran exec p_balanced select @@trancount, @@error", {}, 1, 0, "1,0"},
        {"begin tran exec p_recommit select @@trancount, @@error", {}, 1, 0, "1,0"},
        {"begin tran insert into fired values (1) select @@trancount, @@error", {}, 1, 0, "1,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Wire::BatchReply r = Exec(c.sql);
        EXPECT_FALSE(r.failed) << Describe(r);
        std::vector<std::string> errors;
        for (const Wire::Result& res : r.results)
            for (const Wire::Diag& d : res.diags)
                if (d.severity > 10) {
                    errors.push_back(std::to_string(d.native) + " " + d.message);
                    EXPECT_EQ(d.severity, 16);
                    EXPECT_EQ(d.state, 2);
                    EXPECT_EQ(d.sqlState, "25000");
                    EXPECT_TRUE(res.error);
                }
        EXPECT_EQ(errors, c.errors) << Describe(r);
        auto sets = RowSets(r);
        ASSERT_FALSE(sets.empty());
        ASSERT_EQ(sets.back()->rows.size(), 1u);
        EXPECT_EQ(ShowValue(sets.back()->rows[0][0]) + "," + ShowValue(sets.back()->rows[0][1]), c.last);
        EXPECT_EQ(Count("select @@trancount"), c.trancount);
        Exec("if @@trancount > 0 rollback tran");
        EXPECT_EQ(Count("select count(*) from ledger"), c.rows);
        Ok("delete from ledger delete from fired");
    }
    // In manual-commit mode a procedure's COMMIT ends the open transaction
    // without a 266.
    ASSERT_TRUE(m_session->SetAutocommit(false).ok);
    Ok("insert into ledger (writer, n) values (1, 2)");
    Ok("exec p_commit");
    EXPECT_EQ(Count("select count(*) from ledger", m_other.get()), 1);
    ASSERT_TRUE(m_session->SetAutocommit(true).ok);
}

// BACKUP LOG ... WITH TRUNCATE_ONLY or NO_LOG on a plain database, which
// keeps no log of its own, succeeds and writes nothing, from the database
// or from another; a backup to a device is still refused there, and
// either inside a transaction.
TEST_F(SqlStandinEngineTransactions, TruncatingAPlainDatabasesLogSucceeds) {
    Ok("insert into ledger (writer, n) values (1, 1)");
    struct Case {
        const char* sql;
        std::vector<int32_t> errors;  // the natives it gives, in order
    } cases[] = {
        {"backup log audited with truncate_only", {}},
        {"backup log audited with no_log", {}},
        {"backup log [audited] with truncate_only", {}},
        {"use master backup log audited with no_log use audited", {}},
        {"backup log audited to disk = 'plain.bak'", {3201, 3013}},
        {"backup log audited to disk = 'plain.bak' with no_truncate", {3201, 3013}},
        {"backup log nosuchdb with truncate_only", {911}},
        {"begin tran backup log audited with truncate_only", {3021, 3013}},
        {"begin tran backup log audited with no_log", {3021, 3013}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Wire::BatchReply r = Exec(c.sql);
        std::vector<int32_t> natives;
        for (const Wire::Result& res : r.results)
            for (const Wire::Diag& d : res.diags)
                if (d.severity > 10) natives.push_back(d.native);
        for (const Wire::Diag& d : r.diags)
            if (d.severity > 10) natives.push_back(d.native);
        EXPECT_EQ(natives, c.errors) << Describe(r);
        Exec("if @@trancount > 0 rollback tran");
        EXPECT_EQ(Count("select count(*) from ledger"), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_dir) / "plain.bak"));
}

// Two processes, each with its own session, writing the same table at
// once: every row arrives.
TEST_F(SqlStandinEngineTransactions, TwoProcessesLoseNothing) {
    constexpr int kRows = 150;
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            Session s(m_dir, m_config, 60 + w, "sa", "audited");
            int failures = !s.Ok();
            for (int i = 0; i < kRows && s.Ok(); ++i) {
                Wire::ExecRequest req;
                // The second writer uses explicit transactions of a few rows.
                if (w == 1 && i % 5 == 0) req.sql = "begin tran ";
                req.sql += "insert into ledger (writer, n) values (?, ?)";
                if (w == 1 && i % 5 == 4) req.sql += " commit tran";
                req.params = {P(Int(w)), P(Int(i))};
                Wire::BatchReply r = s.Execute(req);
                failures += r.failed || FirstError(r) != nullptr;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t c : children) {
        int status = 0;
        ASSERT_EQ(waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Count("select count(*) from ledger"), 2 * kRows);
    EXPECT_EQ(Count("select count(distinct id) from ledger"), 2 * kRows) << "identity values are unique";
    EXPECT_EQ(Count("select count(*) from ledger where writer = 1"), kRows);
}

// A process killed in the middle keeps every row it committed and none of
// the transaction it had open.
TEST_F(SqlStandinEngineTransactions, KilledWriterKeepsEveryCommittedRow) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        Session s(m_dir, m_config, 70, "sa", "audited");
        for (int i = 0;; ++i) {
            Wire::ExecRequest req;
            req.sql = "insert into ledger (writer, n) values (9, ?)";
            req.params = {P(Int(i))};
            Wire::BatchReply r = s.Execute(req);
            if (r.failed || FirstError(r)) _exit(1);
            char done = 1;
            if (write(pipefd[1], &done, 1) != 1) _exit(1);
            if (i == 40) {
                // Leave a transaction open and wait to be killed.
                Wire::ExecRequest open;
                open.sql = "begin tran insert into ledger (writer, n) values (9, -1)";
                s.Execute(open);
                if (write(pipefd[1], &done, 1) != 1) _exit(1);
                pause();
            }
        }
    }
    close(pipefd[1]);
    int reported = 0;
    char c;
    while (reported < 42 && read(pipefd[0], &c, 1) == 1) ++reported;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipefd[0]);
    ASSERT_EQ(reported, 42);
    auto fresh = NewSession("audited", 71);
    EXPECT_EQ(Count("select count(*) from ledger where writer = 9", fresh.get()), 41);
    EXPECT_EQ(Count("select count(*) from ledger where n = -1", fresh.get()), 0);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
