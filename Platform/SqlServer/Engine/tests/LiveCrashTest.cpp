// A server killed between SQLite's commit and its live log's commit. After
// a restart SELECT, the catalogue and the served log must agree: a statement
// the server reported done is in both, and one it did not report done is in
// both or in neither, never in one of them. A transaction still open at the
// kill is in neither, as recovery undoes it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LiveImageFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;

const char* const kLiveCrashScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n";

struct CrashCase {
    const char* what;
    std::string sql;    // run by the server that is killed
    const char* point;  // where it is killed (the test hook); empty: after the batch
    std::map<std::string, std::string> rows;  // notes (id -> memo) after the restart
    bool tags;          // whether table tags exists after the restart
};

// The seed row every case starts from.
const char kSeed[] = "insert notes values (1, 'one')";

std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << c.what; }

class SqlStandinLiveCrash : public LiveImageTest, public ::testing::WithParamInterface<CrashCase> {
protected:
    SqlStandinLiveCrash() : LiveImageTest(kLiveCrashScript, 51) {}

    // A server process of its own runs `sql` with the kill hook set to
    // `point` (or kills itself after the batch) and must die by SIGKILL;
    // this process lets the image go first and then serves it again, as a
    // restarted server does: a session opens the live image (its CHECKPOINT
    // is the first statement that needs it).
    void KilledAt(const char* point, const std::string& sql, bool serve = true) {
        m_shop.reset();
        m_live.reset();
        ReleaseLiveDatabase(m_dataPath);
        const pid_t child = fork();
        if (child == 0) {
            if (*point) setenv("VANTREL_TEST_HOOK_KILL_AT", point, 1);
            Session s(m_dir, m_config, 60, "sa", "shop");
            Wire::ExecRequest req;
            req.sql = sql;
            s.Execute(req);
            if (!*point) raise(SIGKILL);
            _exit(0);  // the hook was not reached: the test fails below
        }
        ASSERT_GE(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the server was not killed at " << point;
        if (!serve) return;
        m_shop = NewSession("shop");
        Shop("checkpoint");
    }

    // The server killed as KilledAt kills it, then started again: the
    // start's recovery (RecoverLiveDatabases, as sqlserver-standin runs it
    // before it listens), and no session yet.
    void KilledAndStarted(const char* point, const std::string& sql) {
        ASSERT_NO_FATAL_FAILURE(KilledAt(point, sql, false));
        EXPECT_EQ(RecoverLiveDatabases(m_dir), std::vector<std::string>{});
    }

    // The rows of notes as SELECT gives them.
    std::map<std::string, std::string> Selected() {
        std::map<std::string, std::string> rows;
        Wire::BatchReply r = Shop("select id, memo from notes");
        for (const Wire::Result* set : RowSets(r))
            for (const auto& row : set->rows) rows[ShowValue(row[0])] = ShowValue(row[1]);
        return rows;
    }

    // The transactions of the served log as the builder tests' walk reads
    // it: how many COMMIT_XACT and ABORT_XACT records each has, by
    // transaction id; every record the manifest lists is there with its
    // operation.
    struct LogEnds {
        std::map<std::string, int> commits, aborts;
    };
    LogEnds WalkServedLog() {
        LogEnds ends;
        const ImageTest::LogWalk walk = ImageTest::WalkLogFile(ImageTest::ReadAll(m_logPath));
        EXPECT_EQ(walk.error, "");
        std::map<std::string, uint8_t> ops;
        for (const ImageTest::WalkedRecord& r : walk.records) {
            EXPECT_GE(r.bytes.size(), L::kRecBody);
            if (r.bytes.size() < L::kRecBody) continue;
            Image::XactId x;
            x.low = ImageTest::U32(r.bytes.data() + L::kRecXactLow);
            x.high = ImageTest::U16(r.bytes.data() + L::kRecXactHigh);
            const uint8_t op = r.bytes[L::kRecOperation];
            ops[Image::LsnText(r.lsn)] = op;
            if (op == L::kOpCommitXact) ++ends.commits[Image::XactIdText(x)];
            if (op == L::kOpAbortXact) ++ends.aborts[Image::XactIdText(x)];
        }
        for (const Image::ManifestRecord& m : Manifest().records) {
            auto it = ops.find(Image::LsnText(m.lsn));
            EXPECT_TRUE(it != ops.end() && it->second == m.op)
                << "record " << Image::LsnText(m.lsn) << " " << Image::OperationName(m.op) << " of the manifest";
        }
        return ends;
    }

    // The rows of notes the log says are there: the row operations of the
    // transactions the served log commits, in log order.
    std::map<std::string, std::string> Logged(const LogEnds& ends) {
        std::map<std::string, std::map<uint16_t, std::string>> byRid;
        for (const Image::ManifestRowOp& op : Manifest().rowOps) {
            if (op.table != "notes" || !ends.commits.count(Image::XactIdText(op.xact))) continue;
            EXPECT_FALSE(op.compensation) << "a committed transaction rolled back";
            const std::string before = Image::RowIdText(op.before), after = Image::RowIdText(op.after);
            std::map<uint16_t, std::string> values;
            if (op.op != "insert") {
                values = byRid[before];
                byRid.erase(before);
            }
            if (op.op == "delete") continue;
            for (const Image::ManifestValue& v : op.values)
                if (v.hasAfter) values[v.colid] = v.after;
            byRid[after] = values;
        }
        std::map<std::string, std::string> rows;
        for (auto& [rid, values] : byRid) rows[values[1]] = values[2];
        return rows;
    }
};

TEST_P(SqlStandinLiveCrash, SelectTheCatalogueAndTheLogAgreeAfterTheRestart) {
    const CrashCase& c = GetParam();
    Shop(kSeed);
    ASSERT_NO_FATAL_FAILURE(KilledAt(c.point, c.sql));

    EXPECT_EQ(Selected(), c.rows) << "SELECT";
    const LogEnds ends = WalkServedLog();
    EXPECT_EQ(Logged(ends), c.rows) << "the log";
    // Each transaction ends once in the log, and none is left open.
    std::set<std::string> begun;
    for (const Image::ManifestRecord& r : Manifest().records)
        if (r.op == L::kOpBeginXact) begun.insert(Image::XactIdText(r.xact));
    for (const std::string& x : begun) {
        const int commits = ends.commits.count(x) ? ends.commits.at(x) : 0;
        const int aborts = ends.aborts.count(x) ? ends.aborts.at(x) : 0;
        EXPECT_EQ(commits + aborts, 1) << "transaction " << x;
    }

    // The DDL statement: the catalogue, SQLite's table and the image's
    // table and its DDL event agree.
    EXPECT_EQ(Count("select count(*) from sysobjects where name = 'tags'", m_shop.get()), c.tags ? 1 : 0);
    Wire::BatchReply probe = Exec("select count(*) from tags", {}, m_shop.get());
    EXPECT_EQ(FirstError(probe) == nullptr, c.tags) << Describe(probe);
    bool imaged = false;
    for (const Image::ManifestTable& t : Manifest().tables) imaged = imaged || (t.name == "tags" && !t.dropped);
    EXPECT_EQ(imaged, c.tags) << "the image's table";
    int created = 0;
    for (const Image::ManifestDdl& d : Manifest().ddl)
        if (d.kind == "create-table" && d.object == "tags" && ends.commits.count(Image::XactIdText(d.xact))) ++created;
    EXPECT_EQ(created, c.tags ? 1 : 0) << "committed CREATE TABLE events";

    // The image takes changes again, and they are logged.
    const size_t records = Manifest().records.size();
    Shop("insert notes values (9, 'after')");
    EXPECT_GT(Manifest().records.size(), records);
    std::map<std::string, std::string> after = c.rows;
    after["9"] = "after";
    EXPECT_EQ(Selected(), after);
    EXPECT_EQ(Logged(WalkServedLog()), after);
}

// SQL Server recovers a database when it starts: before any client
// statement the served log already ends the killed transaction, once,
// committed when SQLite committed it and aborted otherwise, and holds the
// rows SELECT gives.
TEST_P(SqlStandinLiveCrash, TheRestartedServerHasEndedTheKilledTransactionBeforeAnyStatement) {
    const CrashCase& c = GetParam();
    Shop(kSeed);
    ASSERT_NO_FATAL_FAILURE(KilledAndStarted(c.point, c.sql));

    // The log is read before the manifest is looked at (Manifest() would
    // open an image the start left unopened).
    const LogEnds ends = WalkServedLog();
    std::string killed;  // the last transaction begun: the batch's
    std::set<std::string> begun;
    for (const Image::ManifestRecord& r : Manifest().records)
        if (r.op == L::kOpBeginXact) {
            begun.insert(Image::XactIdText(r.xact));
            killed = Image::XactIdText(r.xact);
        }
    ASSERT_FALSE(killed.empty());
    for (const std::string& x : begun) {
        const int commits = ends.commits.count(x) ? ends.commits.at(x) : 0;
        const int aborts = ends.aborts.count(x) ? ends.aborts.at(x) : 0;
        EXPECT_EQ(commits + aborts, 1) << "transaction " << x;
    }
    const bool committed = c.rows != std::map<std::string, std::string>{{"1", "one"}} || c.tags;
    EXPECT_EQ(ends.commits.count(killed), committed ? 1u : 0u) << "the killed transaction " << killed;
    EXPECT_EQ(ends.aborts.count(killed), committed ? 0u : 1u) << "the killed transaction " << killed;
    EXPECT_EQ(Logged(ends), c.rows) << "the log";

    m_shop = NewSession("shop");
    EXPECT_EQ(Selected(), c.rows) << "SELECT";
}

class SqlStandinLiveStart : public LiveImageTest {
protected:
    SqlStandinLiveStart() : LiveImageTest(kLiveCrashScript, 52) {}
};

// An image the start cannot open is named, with why, for the error log.
TEST_F(SqlStandinLiveStart, AnImageThatCannotBeOpenedIsNamedAndLeftUnopened) {
    Shop(kSeed);
    m_shop.reset();
    ReleaseLiveDatabase(m_dataPath);
    ASSERT_EQ(std::remove(m_logPath.c_str()), 0);
    const std::vector<std::string> failed = RecoverLiveDatabases(m_dir);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("shop: ", 0), 0u) << failed[0];
    EXPECT_NE(failed[0].find(m_logPath), std::string::npos) << failed[0];

    // A session on it is refused every change with 9001 and SQLite keeps
    // none of them: a change taken there would be missing from the log.
    m_shop = NewSession("shop");
    for (const char* sql : {"insert notes values (2, 'two')", "update notes set memo = 'uno' where id = 1",
                            "delete notes where id = 1"}) {
        SCOPED_TRACE(sql);
        Wire::BatchReply r = Exec(sql, {}, m_shop.get());
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr) << Describe(r);
        EXPECT_EQ(e->native, 9001) << e->message;
        EXPECT_NE(e->message.find(m_logPath), std::string::npos) << e->message;
    }
    EXPECT_EQ(Count("select count(*) from notes where id = 1 and memo = 'one'", m_shop.get()), 1);
    EXPECT_EQ(Count("select count(*) from notes", m_shop.get()), 1);
}

const std::map<std::string, std::string> kOne = {{"1", "one"}};
const std::map<std::string, std::string> kOneTwo = {{"1", "one"}, {"2", "two"}};
const char kCreateTags[] = "create table tags (id int not null, name varchar(20) null)";

INSTANTIATE_TEST_SUITE_P(
    Kills, SqlStandinLiveCrash,
    ::testing::Values(
        CrashCase{"insert_before_sqlite_commits", "insert notes values (2, 'two')", "before-sqlite-commit", kOne, false},
        CrashCase{"insert_after_sqlite_commits", "insert notes values (2, 'two')", "after-sqlite-commit", kOneTwo, false},
        CrashCase{"update_before_sqlite_commits", "update notes set memo = 'uno' where id = 1", "before-sqlite-commit",
                  kOne, false},
        CrashCase{"update_after_sqlite_commits", "update notes set memo = 'uno' where id = 1", "after-sqlite-commit",
                  {{"1", "uno"}}, false},
        CrashCase{"delete_before_sqlite_commits", "delete notes where id = 1", "before-sqlite-commit", kOne, false},
        CrashCase{"delete_after_sqlite_commits", "delete notes where id = 1", "after-sqlite-commit", {}, false},
        CrashCase{"create_table_before_sqlite_commits", kCreateTags, "before-sqlite-commit", kOne, false},
        CrashCase{"create_table_after_sqlite_commits", kCreateTags, "after-sqlite-commit", kOne, true},
        CrashCase{"open_user_transaction",
                  "begin tran t1 insert notes values (2, 'two') update notes set memo = 'uno' where id = 1", "", kOne,
                  false},
        CrashCase{"commit_tran_before_sqlite_commits",
                  "begin tran t1 insert notes values (2, 'two') update notes set memo = 'uno' where id = 1 commit tran",
                  "before-sqlite-commit", kOne, false},
        CrashCase{"commit_tran_after_sqlite_commits",
                  "begin tran t1 insert notes values (2, 'two') update notes set memo = 'uno' where id = 1 commit tran",
                  "after-sqlite-commit", {{"1", "uno"}, {"2", "two"}}, false},
        CrashCase{"ddl_in_a_transaction_after_sqlite_commits",
                  std::string("begin tran ") + kCreateTags + " insert notes values (2, 'two') commit tran",
                  "after-sqlite-commit", kOneTwo, true},
        CrashCase{"ddl_in_a_transaction_left_open", std::string("begin tran ") + kCreateTags +
                                                        " insert notes values (2, 'two')",
                  "", kOne, false},
        CrashCase{"rollback_before_sqlite_rolls_back",
                  "begin tran t1 insert notes values (2, 'two') delete notes where id = 1 rollback tran",
                  "before-sqlite-rollback", kOne, false}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
