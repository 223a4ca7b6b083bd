// Logged changes on a live image: T-SQL run against an imaged database
// writes the log records and pages SQL Server writes, checked against the
// image's manifest and against an image built again from the kept script.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "Bytes.h"
#include "DatabaseDescription.h"
#include "LiveImageFixture.h"
#include "LiveImage.h"
#include "LogLayout.h"
#include "LoggedChanges.h"
#include "PageLayout.h"
#include "../../Image/tests/LogWalk.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;
namespace PL = Image::PageLayout;

// A heap and a clustered table, small VLFs so a few dozen changes fill one.
const char* const kLoggedChangesScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=16KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n"
    "table items clustered=id\n"
    "column items id int notnull\n"
    "column items name varchar(40) null\n"
    "column items qty int null\n"
    "table docs\n"
    "column docs id int notnull\n"
    "column docs body varchar(4000) null\n"
    "table chapters clustered=id\n"
    "column chapters id int notnull\n"
    "column chapters body varchar(4000) null\n";

// A value that fills about half a page.
std::string Half(char c) { return std::string(3900, c); }

class SqlStandinLoggedChanges : public LiveImageTest {
protected:
    explicit SqlStandinLoggedChanges(const char* script = kLoggedChangesScript) : LiveImageTest(script, 51) {}
    // The live database as the sessions share it.
    std::shared_ptr<LiveDatabase> Live() {
        std::string err;
        std::shared_ptr<LiveDatabase> live = OpenLiveDatabase(m_dataPath, "shop", err);
        EXPECT_TRUE(live) << err;
        return live;
    }
    const Image::ImageManifest& Manifest() { return (m_live = Live())->image->Manifest(); }
    std::vector<std::string> OpsFrom(size_t first) {
        std::vector<std::string> ops;
        const Image::ImageManifest& m = Manifest();
        for (size_t i = first; i < m.records.size(); ++i) ops.push_back(Image::OperationName(m.records[i].op));
        return ops;
    }
    // The kept script built again elsewhere: its log and data file are the
    // served ones, byte for byte.
    void ExpectServedFilesAreTheScripts() {
        Image::BuildOptions options;
        options.outputDir = m_dir + "/again";
        Image::ImageManifest again;
        std::string err;
        ASSERT_TRUE(Image::BuildImage(ReadFile(Image::LiveScriptPath(m_dir + "/image", "shop")), options, again, err))
            << err;
        EXPECT_EQ(again.records.size(), Manifest().records.size());
        EXPECT_TRUE(ReadFile(again.dataPath) == ReadFile(m_dataPath)) << "data file";
        std::string built = ReadFile(again.logPath), served = ReadFile(m_logPath);
        ASSERT_EQ(built.size(), served.size());
        // Truncated VLFs differ in their status only.
        for (const Image::ManifestVlf& v : Manifest().vlfs)
            if (v.status == L::kVlfStatusUnused && v.seq) built[v.fileOffset + L::kVlfStatus] = static_cast<char>(L::kVlfStatusUnused);
        EXPECT_TRUE(built == served) << "log file";
    }
    Wire::BatchReply Shop(const std::string& sql, Session* s = nullptr) { return Ok(sql, {}, s ? s : m_shop.get()); }
    // A server process of its own that writes the image with `write` until
    // it is killed (or kills itself); this process lets the image go first,
    // so that it opens it again from its files afterwards.
    template <typename Write>
    pid_t ForkWriter(int spid, Write write) {
        m_shop.reset();
        m_live.reset();
        ReleaseLiveDatabase(m_dataPath);
        const pid_t child = fork();
        if (child == 0) {
            Session s(m_dir, m_config, spid, "sa", "shop");
            write(s);
            _exit(0);
        }
        return child;
    }
    // A server process of its own runs `sql` and is killed; this process
    // then opens the image again, as a restarted server does.
    void KilledAfter(int spid, const std::string& sql) {
        const pid_t child = ForkWriter(spid, [&](Session& s) {
            Wire::ExecRequest req;
            req.sql = sql;
            s.Execute(req);
            raise(SIGKILL);
        });
        ASSERT_GE(child, 0);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        m_shop = NewSession("shop");
    }
};

struct StatementCase {
    const char* what;
    std::string setup;  // run first, its records not looked at
    std::string sql;
    int spid;
    std::vector<std::string> ops;  // the records the statement writes
    const char* xactName;          // of its BEGIN_XACT
    std::vector<std::pair<std::string, std::string>> rowOps;  // op and shape of each row operation
    int64_t notesAfter;            // rows of notes then
};

TEST_F(SqlStandinLoggedChanges, StatementsWriteTheRecordsOfSqlServer) {
    // The first row of an empty table takes its first page, which its
    // sysindexes row gets first (a MODIFY_ROW, the row operation "update").
    const std::vector<StatementCase> cases = {
        {"heap insert", "", "insert notes values (1, 'first')", 51,
         {"BEGIN_XACT", "MODIFY_ROW", "INSERT_ROWS", "COMMIT_XACT"}, "INSERT",
         {{"update", "modify-row"}, {"insert", "insert"}}, 1},
        {"update of one column", "insert notes values (1, 'first')", "update notes set memo = 'second' where id = 1", 51,
         {"BEGIN_XACT", "MODIFY_ROW", "COMMIT_XACT"}, "UPDATE", {{"update", "modify-row"}}, 1},
        {"delete", "insert notes values (1, 'first')", "delete notes where id = 1", 51,
         {"BEGIN_XACT", "DELETE_ROWS", "COMMIT_XACT"}, "DELETE", {{"delete", "delete"}}, 0},
        {"clustered insert", "", "insert items values (7, 'bolt', 3)", 51,
         {"BEGIN_XACT", "MODIFY_ROW", "INSERT_ROWS", "COMMIT_XACT"}, "INSERT",
         {{"update", "modify-row"}, {"insert", "insert"}}, 0},
        {"several rows in one statement", "insert notes values (1, 'a') insert notes values (2, 'b')",
         "update notes set memo = 'c'", 51,
         {"BEGIN_XACT", "MODIFY_ROW", "MODIFY_ROW", "COMMIT_XACT"}, "UPDATE",
         {{"update", "modify-row"}, {"update", "modify-row"}}, 2},
        {"rolled back: compensation, rows restored", "insert notes values (1, 'kept')",
         "begin tran insert notes values (2, 'gone') update notes set memo = 'changed' where id = 1 "
         "delete notes where id = 1 rollback",
         51,
         {"BEGIN_XACT", "INSERT_ROWS", "MODIFY_ROW", "DELETE_ROWS", "INSERT_ROWS", "MODIFY_ROW", "DELETE_ROWS",
          "ABORT_XACT"},
         "user_transaction",
         {{"insert", "insert"}, {"update", "modify-row"}, {"delete", "delete"}, {"insert", "insert"},
          {"update", "modify-row"}, {"delete", "delete"}},
         1},
        {"named transaction, its spid and name", "", "begin tran Corvane_0000002a insert notes values (3, 'x') commit",
         57, {"BEGIN_XACT", "MODIFY_ROW", "INSERT_ROWS", "COMMIT_XACT"}, "Corvane_0000002a",
         {{"update", "modify-row"}, {"insert", "insert"}}, 1},
        {"nested transactions commit once", "",
         "begin tran outer_t begin tran inner_t insert notes values (4, 'y') commit insert notes values (5, 'z') commit",
         51, {"BEGIN_XACT", "MODIFY_ROW", "INSERT_ROWS", "INSERT_ROWS", "COMMIT_XACT"}, "outer_t",
         {{"update", "modify-row"}, {"insert", "insert"}, {"insert", "insert"}}, 2},
        {"an update that changes nothing writes nothing", "insert notes values (1, 'same')",
         "update notes set memo = 'same'", 51, {}, "", {}, 1},
        {"a heap row that outgrows its page is forwarded", "",
         "update docs set body = '" + Half('c') + "' where id = 3", 51,
         {"BEGIN_XACT", "DELETE_ROWS", "INSERT_ROWS", "INSERT_ROWS", "COMMIT_XACT"}, "UPDATE", {{"update", "forward"}},
         0},
        {"an insert into a full clustered page splits it", "",
         "insert chapters values (15, '" + Half('c') + "')", 51,
         // The split, SQL Server's own transaction inside the user's: its
         // moved rows and DELETE_SPLIT, the new root's index rows and its
         // sysindexes root; then the row.
         {"BEGIN_XACT", "BEGIN_XACT", "INSERT_ROWS", "DELETE_SPLIT", "INSERT_ROWS", "MODIFY_ROW", "COMMIT_XACT",
          "INSERT_ROWS", "COMMIT_XACT"},
         "INSERT", {{"split", "split"}, {"update", "modify-row"}, {"insert", "insert"}}, 0},
        // SQL Server splits the page so the grown row fits, then changes
        // it in place.
        {"a clustered row that outgrows its page gets room from a split", "insert chapters values (12, 'small')",
         "update chapters set body = '" + std::string(1000, 'd') + "' where id = 12", 51,
         {"BEGIN_XACT", "BEGIN_XACT", "INSERT_ROWS", "DELETE_SPLIT", "INSERT_ROWS", "MODIFY_ROW", "COMMIT_XACT",
          "MODIFY_ROW", "COMMIT_XACT"},
         "UPDATE", {{"split", "split"}, {"update", "modify-row"}, {"update", "modify-row"}}, 0},
    };
    for (const StatementCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::unique_ptr<Session> s = NewSession("shop", c.spid);
        // Two rows that fill a page of each of the wide tables.
        Shop("insert docs values (1, '" + Half('a') + "') insert docs values (2, '" + Half('b') +
             "') insert docs values (3, 'small') insert chapters values (10, '" + Half('a') +
             "') insert chapters values (20, '" + Half('b') + "')", s.get());
        if (!c.setup.empty()) Shop(c.setup, s.get());
        const size_t records = Manifest().records.size(), rowOps = Manifest().rowOps.size();
        Shop(c.sql, s.get());
        EXPECT_EQ(OpsFrom(records), c.ops);
        const Image::ImageManifest& m = Manifest();
        if (!c.ops.empty()) {
            const Image::ManifestRecord& begin = m.records[records];
            EXPECT_EQ(begin.name, c.xactName);
            EXPECT_EQ(begin.spid, static_cast<uint32_t>(c.spid));
            EXPECT_EQ(begin.uid, 1) << "sa is dbo";
            // Every record is the statement's transaction's, or a page
            // split's: the server's own transaction, spid 0.
            std::vector<Image::XactId> splits;
            for (size_t i = records; i < m.records.size(); ++i)
                if (m.records[i].op == L::kOpBeginXact && m.records[i].name == "SplitNext" && m.records[i].spid == 0)
                    splits.push_back(m.records[i].xact);
            for (size_t i = records; i < m.records.size(); ++i)
                EXPECT_TRUE(m.records[i].xact == begin.xact ||
                            std::find(splits.begin(), splits.end(), m.records[i].xact) != splits.end())
                    << i;
        }
        ASSERT_EQ(m.rowOps.size() - rowOps, c.rowOps.size());
        for (size_t i = 0; i < c.rowOps.size(); ++i) {
            EXPECT_EQ(m.rowOps[rowOps + i].op, c.rowOps[i].first) << i;
            EXPECT_EQ(m.rowOps[rowOps + i].shape, c.rowOps[i].second) << i;
        }
        EXPECT_EQ(Count("select count(*) from notes", s.get()), c.notesAfter);
        ExpectServedFilesAreTheScripts();
    }
}

// The fixture's tables and two whose rows can outgrow any page.
const std::string kWideRowsScript = std::string(kLoggedChangesScript) +
                                    "table wideheap\n"
                                    "column wideheap id int notnull\n"
                                    "column wideheap a varchar(5000) null\n"
                                    "column wideheap b varchar(5000) null\n"
                                    "table widekeyed clustered=id\n"
                                    "column widekeyed id int notnull\n"
                                    "column widekeyed a varchar(5000) null\n"
                                    "column widekeyed b varchar(5000) null\n";

class SqlStandinLoggedGrowth : public SqlStandinLoggedChanges {
protected:
    SqlStandinLoggedGrowth() : SqlStandinLoggedChanges(kWideRowsScript.c_str()) {}
};

// An UPDATE whose rows grow on full pages costs what its changes cost: the
// builder gives each row room (a page split for a clustered row, a move
// behind a forwarding stub for a heap row) in the one run of the
// statement, and the live image is not made again from its kept script
// (Builds() stays). A row that no page holds is refused, the image made
// again once to drop the part-run. Either way the served files are those
// the kept script builds.
TEST_F(SqlStandinLoggedGrowth, AnUpdateThatGrowsRowsOnFullPagesRunsOnce) {
    struct Case {
        const char* what;
        std::string setup;  // after the rows below
        std::string sql;
        int64_t rows;       // changed; -1: refused
        std::vector<std::string> rowOps;  // "table op shape" of each row operation
        std::string check;  // a count that is 1 after it: of the new value, or of the old one when refused
    };
    // Two values of 3,900 bytes and one of 105 leave their page about 140
    // bytes: room for one of two rows to grow by 90, not for both.
    const std::string grow(90, 'g'), small(105, 's');
    const std::vector<Case> cases = {
        {"one clustered row grown on a full page", "insert chapters values (12, 'small')",
         "update chapters set body = '" + std::string(1000, 'd') + "' where id = 12", 1,
         // The split gives the index a root, in the table's sysindexes row.
         {"chapters split split", "sysindexes update modify-row", "chapters update modify-row"},
         "select count(*) from chapters where id = 12 and body = '" + std::string(1000, 'd') + "'"},
        {"two clustered rows, the second outgrowing the page the first grew in",
         "insert chapters values (5, '" + small + "')", "update chapters set body = body + '" + grow + "' where id <= 10",
         2,
         {"chapters update modify-row", "chapters split split", "sysindexes update modify-row",
          "chapters update modify-row"},
         "select count(*) from chapters where id = 5 and body = '" + small + grow + "'"},
        {"two clustered rows that both fit", "", "update chapters set body = body + 'x'", 2,
         {"chapters update modify-row", "chapters update modify-row"},
         "select count(*) from chapters where id = 20 and body = '" + Half('b') + "x'"},
        {"a heap row grown on a full page", "", "update docs set body = '" + Half('c') + "' where id = 3", 1,
         {"docs update forward"}, "select count(*) from docs where id = 3 and body = '" + Half('c') + "'"},
        {"a clustered row grown past what a page holds", "insert widekeyed values (1, 'a', 'b')",
         "update widekeyed set a = '" + std::string(5000, 'x') + "', b = '" + std::string(4000, 'y') + "'", -1, {},
         "select count(*) from widekeyed where a = 'a'"},
        {"a heap row grown past what a page holds", "insert wideheap values (1, 'a', 'b')",
         "update wideheap set a = '" + std::string(5000, 'x') + "', b = '" + std::string(4000, 'y') + "'", -1, {},
         "select count(*) from wideheap where a = 'a'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Two rows that fill a page of each of the wide tables.
        Shop("insert docs values (1, '" + Half('a') + "') insert docs values (2, '" + Half('b') +
             "') insert docs values (3, 'small') insert chapters values (10, '" + Half('a') +
             "') insert chapters values (20, '" + Half('b') + "')");
        if (!c.setup.empty()) Shop(c.setup);
        const size_t rowOps = Manifest().rowOps.size(), records = Manifest().records.size();
        const uint64_t builds = m_live->image->Builds();
        Wire::BatchReply reply = Exec(c.sql, {}, m_shop.get());
        const Wire::Diag* error = FirstError(reply);
        const Image::ImageManifest& m = Manifest();
        if (c.rows < 0) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(m.records.size(), records) << "nothing logged";
            EXPECT_EQ(m_live->image->Builds(), builds + 1) << "made again once, to drop the failed run";
            EXPECT_EQ(Count(c.check, m_shop.get()), 1) << "the row as it was";
        } else {
            ASSERT_EQ(error, nullptr) << error->message;
            ASSERT_FALSE(reply.results.empty());
            EXPECT_EQ(reply.results.back().rowCount, c.rows);
            EXPECT_EQ(m_live->image->Builds(), builds) << "the statement ran once, in the builder as it was";
            EXPECT_EQ(Count(c.check, m_shop.get()), 1);
        }
        std::vector<std::string> ops;
        for (size_t i = rowOps; i < m.rowOps.size(); ++i)
            ops.push_back(m.rowOps[i].table + " " + m.rowOps[i].op + " " + m.rowOps[i].shape);
        EXPECT_EQ(ops, c.rowOps);
        ExpectServedFilesAreTheScripts();
        // The next statement runs on the files as served.
        Shop("insert notes values (1, 'after')");
        EXPECT_EQ(m_live->image->Builds(), builds + (c.rows < 0 ? 1 : 0));
        ExpectServedFilesAreTheScripts();
    }
}

// A forwarded heap row deleted in a transaction that rolls back comes back
// behind its stub (the stub, then the row, compensation INSERT_ROWS), and
// the server goes on changing it.
TEST_F(SqlStandinLoggedChanges, ARolledBackDeleteOfAForwardedRowCanBeChangedAfter) {
    Shop("insert docs values (1, '" + Half('a') + "') insert docs values (2, '" + Half('b') +
         "') insert docs values (3, 'small')");
    Shop("update docs set body = '" + Half('c') + "' where id = 3");
    const size_t records = Manifest().records.size();
    Shop("begin tran delete docs where id = 3 rollback");
    const std::vector<std::string> want = {"BEGIN_XACT",  "DELETE_ROWS", "DELETE_ROWS",
                                           "INSERT_ROWS", "INSERT_ROWS", "ABORT_XACT"};
    EXPECT_EQ(OpsFrom(records), want);
    Shop("update docs set body = 'again' where id = 3");
    Wire::BatchReply r = Shop("select body from docs where id = 3");
    auto sets = RowSets(r);
    ASSERT_FALSE(sets.empty());
    ASSERT_EQ(sets[0]->rows.size(), 1u);
    EXPECT_EQ(sets[0]->rows[0][0].bytes, "again");
    ExpectServedFilesAreTheScripts();
}

TEST_F(SqlStandinLoggedChanges, RowOperationsCarryTheStatementsValues) {
    Shop("insert items values (7, 'bolt', 3)");
    Shop("update items set qty = 4 where id = 7");
    const Image::ImageManifest& m = Manifest();
    // The table's own operations; its first page is logged in sysindexes.
    std::vector<const Image::ManifestRowOp*> ops;
    for (const Image::ManifestRowOp& op : m.rowOps)
        if (op.table == "items") ops.push_back(&op);
    ASSERT_EQ(ops.size(), 2u);
    const Image::ManifestRowOp& insert = *ops[0];
    EXPECT_EQ(insert.table, "items");
    ASSERT_EQ(insert.values.size(), 3u);
    EXPECT_EQ(insert.values[0].after, "7");
    EXPECT_EQ(insert.values[1].after, "bolt");
    EXPECT_EQ(insert.values[2].after, "3");
    const Image::ManifestRowOp& update = *ops[1];
    bool sawQty = false;
    for (const Image::ManifestValue& v : update.values)
        if (v.colid == 3) {
            sawQty = true;
            EXPECT_EQ(v.before, "3");
            EXPECT_EQ(v.after, "4");
        }
    EXPECT_TRUE(sawQty);
    EXPECT_EQ(update.key, insert.key) << "the same row";
}

// The log reader's pseudo-delete probe: a dynamic cursor over the table, a
// positioned delete on a second statement inside a named transaction that
// is rolled back, between two checkpoints. The delete record names the
// row's place; the row stays.
TEST_F(SqlStandinLoggedChanges, PseudoDeleteProbeLogsTheRowAndLeavesIt) {
    Shop("insert items values (7, 'bolt', 3) insert items values (8, 'nut', 5)");
    Shop("exec ('use [shop]; checkpoint')");
    const size_t first = Manifest().records.size();
    Shop("declare Pseudo cursor dynamic scroll_locks for select * from [shop].[dbo].[items] where [id] = 8");
    Shop("open Pseudo fetch next from Pseudo");
    Shop("begin transaction Corvane_0000002a");
    Shop("delete [shop].[dbo].[items] where CURRENT OF Pseudo");
    Shop("rollback");
    Shop("close Pseudo deallocate Pseudo");
    Shop("exec ('use [shop]; checkpoint')");
    EXPECT_EQ(OpsFrom(first), (std::vector<std::string>{"BEGIN_XACT", "DELETE_ROWS", "INSERT_ROWS", "ABORT_XACT",
                                                        "BEGIN_CKPT", "END_CKPT"}));
    const Image::ImageManifest& m = Manifest();
    EXPECT_EQ(m.records[first].name, "Corvane_0000002a");
    EXPECT_EQ(m.records[first].spid, 51u);
    const Image::ManifestRecord& del = m.records[first + 1];
    EXPECT_EQ(Image::ContextName(del.context), "MARK_AS_GHOST") << "a clustered row deleted stays as a ghost";
    EXPECT_TRUE(m.records[first + 2].flags & 1) << "the compensation record";
    // The row deleted is the one inserted second, at its place.
    const Image::ManifestRowOp* inserted = nullptr;
    for (const Image::ManifestRowOp& op : m.rowOps)
        if (op.op == "insert" && !op.compensation && op.values.size() > 1 && op.values[0].after == "8") inserted = &op;
    ASSERT_NE(inserted, nullptr);
    EXPECT_TRUE(del.typedRow);
    EXPECT_EQ(del.rowId, inserted->after);
    EXPECT_EQ(Count("select count(*) from items where id = 8", m_shop.get()), 1);
    ExpectServedFilesAreTheScripts();
}

TEST_F(SqlStandinLoggedChanges, CheckpointListsTheOpenTransactionsAndRewritesTheBootPage) {
    std::unique_ptr<Session> writer = NewSession("shop", 60);
    Shop("begin tran open_one insert notes values (1, 'pending')", writer.get());
    const Image::XactId open = Manifest().records.back().xact;
    const size_t records = Manifest().records.size();
    Shop("checkpoint");
    EXPECT_EQ(OpsFrom(records), (std::vector<std::string>{"BEGIN_CKPT", "XACT_CKPT", "END_CKPT"}));
    const Image::ImageManifest& m = Manifest();
    const Image::ManifestRecord& begin = m.records[records];
    ASSERT_EQ(m.records[records + 1].open.size(), 1u);
    EXPECT_EQ(m.records[records + 1].open[0].xact, open);
    EXPECT_EQ(m.lastCheckpointLsn, begin.lsn);
    // The boot page on disk names the checkpoint.
    std::string data = ReadFile(m_dataPath);
    const uint8_t* boot = reinterpret_cast<const uint8_t*>(data.data()) + PL::kBootPage * PL::kPageSize;
    EXPECT_EQ(Standin::GetU32(boot + PL::kBootLastCheckpointLsn + L::kLsnSequence), begin.lsn.seq);
    EXPECT_EQ(Standin::GetU32(boot + PL::kBootLastCheckpointLsn + L::kLsnBlock), begin.lsn.block);
    EXPECT_EQ(Standin::GetU16(boot + PL::kBootLastCheckpointLsn + L::kLsnSlot), begin.lsn.slot);
    // The probe's form, inside EXEC, checkpoints the same way; with the
    // transaction ended there is no XACT_CKPT.
    Shop("commit", writer.get());
    const size_t later = Manifest().records.size();
    Shop("exec ('use [shop]; checkpoint')");
    EXPECT_EQ(OpsFrom(later), (std::vector<std::string>{"BEGIN_CKPT", "END_CKPT"}));
    EXPECT_EQ(Manifest().lastCheckpointLsn, Manifest().records[later].lsn);
    ExpectServedFilesAreTheScripts();
}

TEST_F(SqlStandinLoggedChanges, LogBackupsChainAndTruncateTheLog) {
    const std::string dir = m_dir + "/pool";
    std::filesystem::create_directories(dir);
    Shop("backup database shop to disk = '" + dir + "/full.bak'");
    for (int i = 0; i < 40; ++i) Shop("insert notes values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");
    // The checkpoint moves the log's start past the first VLF.
    Shop("checkpoint");
    Shop("backup log shop to disk = '" + dir + "/log1.bak'");
    Shop("update notes set memo = 'changed' where id < 5");
    Shop("backup log [shop] to disk = N'" + dir + "/log2.bak'");
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.backups.size(), 3u);
    EXPECT_EQ(m.backups[0].type, 'D');
    EXPECT_EQ(m.backups[1].type, 'L');
    EXPECT_EQ(m.backups[2].type, 'L');
    EXPECT_EQ(m.backups[1].path, dir + "/log1.bak");
    EXPECT_EQ(m.backups[2].first, m.backups[1].last) << "the second log backup starts where the first ended";
    for (const Image::ManifestBackup& b : m.backups) {
        SCOPED_TRACE(b.path);
        std::string bytes = ReadFile(b.path);
        EXPECT_GT(bytes.size(), 0u);
        EXPECT_EQ(bytes.substr(0, 4), "TAPE") << "a tape-format backup";
    }
    // Every change is in exactly one log backup: the inserts lie before the
    // first backup's end, the updates after it and before the second's.
    size_t inserts = 0, updates = 0;
    for (const Image::ManifestRowOp& op : m.rowOps) {
        if (op.table != "notes") continue;
        for (const Image::Lsn& lsn : op.lsns) {
            if (op.op == "insert") {
                EXPECT_LT(Image::CompareLsn(lsn, m.backups[1].last), 0);
                EXPECT_GE(Image::CompareLsn(lsn, m.backups[1].first), 0);
            } else {
                EXPECT_GE(Image::CompareLsn(lsn, m.backups[1].last), 0);
                EXPECT_LT(Image::CompareLsn(lsn, m.backups[2].last), 0);
            }
        }
        ++(op.op == "insert" ? inserts : updates);
    }
    EXPECT_EQ(inserts, 40u);
    EXPECT_EQ(updates, 5u);
    // The log's inactive part is truncated: the first VLF, filled before
    // the checkpoint, is no longer in use; DBCC LOGINFO agrees.
    ASSERT_GE(m.vlfs.size(), 2u);
    EXPECT_EQ(m.vlfs[0].status, L::kVlfStatusUnused);
    EXPECT_NE(m.vlfs[0].seq, 0u);
    Wire::BatchReply info = Shop("dbcc loginfo");
    auto sets = RowSets(info);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->rows.size(), m.vlfs.size());
    EXPECT_EQ(sets[0]->rows[0][4].i, 0) << "status of a truncated VLF";
    EXPECT_EQ(sets[0]->rows.back()[4].i, 2);
    // msdb..backupset has the three sets, in order.
    Wire::BatchReply history =
        Shop("select type, last_lsn from msdb..backupset where database_name = 'shop' order by backup_set_id");
    sets = RowSets(history);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->rows.size(), 3u);
    EXPECT_EQ(sets[0]->rows[0][0].bytes, "D");
    EXPECT_EQ(sets[0]->rows[2][0].bytes, "L");
    // The same file again takes a second set behind its first (NOINIT);
    // WITH INIT writes it anew.
    Shop("backup log shop to disk = '" + dir + "/log2.bak'");
    EXPECT_EQ(Manifest().backups.back().path, dir + "/log2.bak");
    EXPECT_EQ(Manifest().backups.back().mtf.sets.size(), 2u);
    Shop("backup log shop to disk = '" + dir + "/log2.bak' with init");
    EXPECT_EQ(Manifest().backups.back().mtf.sets.size(), 1u);
    // A differential backup after the full one.
    Shop("delete notes where id >= 30");
    Shop("backup database shop to disk = '" + dir + "/diff.bak' with differential");
    ASSERT_EQ(Manifest().backups.size(), 6u);
    EXPECT_EQ(Manifest().backups.back().type, 'I');
    EXPECT_EQ(ReadFile(dir + "/diff.bak").substr(0, 4), "TAPE");
    ExpectServedFilesAreTheScripts();
}

TEST_F(SqlStandinLoggedChanges, TruncLogOnCheckpointTruncatesAtTheCheckpoint) {
    Shop("exec sp_dboption 'shop', 'trunc. log on chkpt.', 'true'");
    for (int i = 0; i < 40; ++i) Shop("insert notes values (" + std::to_string(i) + ", 'row')");
    EXPECT_NE(Manifest().vlfs[0].status, L::kVlfStatusUnused);
    Shop("checkpoint");
    EXPECT_EQ(Manifest().vlfs[0].status, L::kVlfStatusUnused);
    Shop("backup database shop to disk = '" + m_dir + "/full.bak'");
    Wire::BatchReply log = Exec("backup log shop to disk = '" + m_dir + "/log.bak'", {}, m_shop.get());
    ASSERT_NE(FirstError(log), nullptr);
    EXPECT_EQ(FirstError(log)->native, 4208);
}

TEST_F(SqlStandinLoggedChanges, TwoWritersAtOnceLoseNothing) {
    constexpr int kRows = 30;
    auto writer = [&](int spid, int base) {
        std::unique_ptr<Session> s = NewSession("shop", spid);
        for (int i = 0; i < kRows; ++i) {
            Wire::ExecRequest req;
            req.sql = "insert notes values (" + std::to_string(base + i) + ", 'w" + std::to_string(spid) + "')";
            Wire::BatchReply r = s->Execute(req);
            EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
        }
    };
    std::thread a(writer, 61, 0), b(writer, 62, 1000);
    a.join();
    b.join();
    EXPECT_EQ(Count("select count(*) from notes", m_shop.get()), 2 * kRows);
    const Image::ImageManifest& m = Manifest();
    size_t inserts = 0, commits = 0;
    std::map<uint32_t, int> bySpid;
    for (const Image::ManifestRecord& r : m.records) {
        if (r.op == L::kOpInsertRows) ++inserts;
        if (r.op == L::kOpCommitXact) ++commits;
        if (r.op == L::kOpBeginXact) ++bySpid[r.spid];
    }
    EXPECT_EQ(inserts, 2u * kRows);
    EXPECT_EQ(commits, 2u * kRows);
    EXPECT_EQ(bySpid[61], kRows);
    EXPECT_EQ(bySpid[62], kRows);
    ExpectServedFilesAreTheScripts();
}

// A reader of the log file while a writer appends never finds a block
// whose first byte is written and whose other bytes are not: every block a
// snapshot shows is the block as it finally is.
TEST_F(SqlStandinLoggedChanges, AConcurrentReaderNeverSeesAHalfWrittenBlock) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::unique_ptr<Session> s = NewSession("shop", 63);
        for (int i = 0; i < 40; ++i) {
            Wire::ExecRequest req;
            req.sql = "insert docs values (" + std::to_string(i) + ", '" + std::string(900, static_cast<char>('a' + i % 26)) +
                      "')";
            Wire::BatchReply r = s->Execute(req);
            EXPECT_EQ(FirstError(r), nullptr) << Describe(r);
        }
        done = true;
    });
    std::vector<std::string> snapshots;
    const int fd = ::open(m_logPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (!done) {
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        std::string snap(static_cast<size_t>(st.st_size), '\0');
        const ssize_t n = pread(fd, snap.data(), snap.size(), 0);
        snap.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (snapshots.empty() || snap != snapshots.back()) snapshots.push_back(std::move(snap));
    }
    writer.join();
    ::close(fd);
    const std::string final = ReadFile(m_logPath);
    size_t visible = 0;
    for (const std::string& snap : snapshots)
        for (const Image::ManifestBlock& b : Manifest().blocks) {
            if (b.fileOffset + b.size > snap.size() || snap[b.fileOffset] != final[b.fileOffset]) continue;
            ++visible;
            EXPECT_EQ(snap.compare(b.fileOffset, b.size, final, b.fileOffset, b.size), 0) << "block " << b.ordinal;
        }
    EXPECT_GT(snapshots.size(), 2u);
    EXPECT_GT(visible, 0u);
}

TEST_F(SqlStandinLoggedChanges, AFullLogGrowsByAVlf) {
    const size_t vlfs = Manifest().vlfs.size();
    for (int i = 0; i < 80; ++i) Shop("insert notes values (" + std::to_string(i) + ", 'filling the log')");
    EXPECT_GT(Manifest().vlfs.size(), vlfs);
    ExpectServedFilesAreTheScripts();
}

// A server killed while it writes leaves an image whose log holds every
// block of its kept script whole; opened again it is the script's image.
TEST_F(SqlStandinLoggedChanges, KilledWhileWritingLeavesTheImageReadable) {
    const pid_t child = ForkWriter(70, [](Session& s) {
        for (int i = 0;; ++i) {
            Wire::ExecRequest req;
            req.sql = "insert notes values (" + std::to_string(i) + ", 'before the kill') update notes set memo = 'x' "
                      "where id = " + std::to_string(i);
            s.Execute(req);
        }
    });
    ASSERT_GE(child, 0);
    // Let it write some statements, then kill it mid-way.
    for (int tries = 0; tries < 400; ++tries) {
        if (ReadFile(Image::LiveScriptPath(m_dir + "/image", "shop")).find("row update") != std::string::npos) break;
        usleep(10000);
    }
    usleep(30000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    Image::BuildOptions options;
    options.outputDir = m_dir + "/again";
    Image::ImageManifest again;
    std::string err;
    ASSERT_TRUE(Image::BuildImage(ReadFile(Image::LiveScriptPath(m_dir + "/image", "shop")), options, again, err)) << err;
    ASSERT_GT(again.records.size(), 3u);
    const std::string built = ReadFile(again.logPath), served = ReadFile(m_logPath);
    for (const Image::ManifestBlock& b : again.blocks) {
        ASSERT_LE(b.fileOffset + b.size, served.size());
        EXPECT_EQ(built.compare(b.fileOffset, b.size, served, b.fileOffset, b.size), 0) << "block " << b.ordinal;
    }
    // Opened again (recovery), the image takes changes and is its script's.
    ReleaseLiveDatabase(m_dataPath);
    m_shop = NewSession("shop");
    Shop("insert notes values (100000, 'after the kill')");
    ExpectServedFilesAreTheScripts();
}

// A transaction a killed server left open is rolled back in the log when
// the image is opened again, as recovery rolls it back.
TEST_F(SqlStandinLoggedChanges, OpenedAgainTheUnfinishedTransactionIsRolledBack) {
    ASSERT_NO_FATAL_FAILURE(KilledAfter(71, "begin tran left_open insert notes values (1, 'never committed')"));
    const Image::ImageManifest& m = Manifest();
    ASSERT_GE(m.records.size(), 7u);
    std::vector<std::string> last;
    for (size_t i = m.records.size() - 7; i < m.records.size(); ++i) last.push_back(Image::OperationName(m.records[i].op));
    // The first page's sysindexes change is undone after the row, and the
    // page given back.
    EXPECT_EQ(last, (std::vector<std::string>{"BEGIN_XACT", "MODIFY_ROW", "INSERT_ROWS", "DELETE_ROWS", "MODIFY_ROW",
                                              "MODIFY_ROW", "ABORT_XACT"}));
    EXPECT_EQ(m.records[m.records.size() - 2].context, L::kContextPfs);
    EXPECT_EQ(m.records[m.records.size() - 7].name, "left_open");
    EXPECT_EQ(Count("select count(*) from notes", m_shop.get()), 0);
    Shop("insert notes values (1, 'committed')");
    EXPECT_EQ(Count("select count(*) from notes", m_shop.get()), 1);
    ExpectServedFilesAreTheScripts();
}

// A TRUNCATE TABLE outside a transaction leaves no label notes: its rows'
// labels, restored from the notes by recovery after a kill, name rows the
// builder no longer has, but only under SQLite rowids that no row holds or
// that a later insert's own note names again. So the rows inserted after
// the truncate, under the rowids the truncated rows had, are reached by
// their own labels once the killed server's image is opened again.
TEST_F(SqlStandinLoggedChanges, RowsAfterATruncateKeepTheirLabelsAcrossAKill) {
    ASSERT_NO_FATAL_FAILURE(
        KilledAfter(72, "insert notes values (1, 'one') insert notes values (2, 'two') insert notes values (3, 'three') "
                        "truncate table notes insert notes values (10, 'ten') insert notes values (11, 'eleven')"));
    EXPECT_EQ(Count("select count(*) from notes", m_shop.get()), 2);
    EXPECT_EQ(Count("select max(rowid) from notes", m_shop.get()), 2) << "the truncated rows' rowids again";
    // The operations on notes from `first` on.
    auto notes = [&](size_t first) {
        std::vector<const Image::ManifestRowOp*> out;
        const Image::ImageManifest& m = Manifest();
        for (size_t i = first; i < m.rowOps.size(); ++i)
            if (m.rowOps[i].table == "notes") out.push_back(&m.rowOps[i]);
        return out;
    };
    const std::vector<const Image::ManifestRowOp*> written = notes(0);
    ASSERT_EQ(written.size(), 5u) << "the inserts";
    const Image::RowId ten = written[3]->after, eleven = written[4]->after;
    const size_t ops = Manifest().rowOps.size();
    Shop("update notes set memo = 'TEN' where id = 10");
    Shop("delete notes where id = 11");
    const std::vector<const Image::ManifestRowOp*> later = notes(ops);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0]->op, "update");
    EXPECT_EQ(later[0]->before, ten);
    EXPECT_EQ(later[1]->op, "delete");
    EXPECT_EQ(later[1]->before, eleven);
    ExpectServedFilesAreTheScripts();
}

// A rolled-back first insert gives the table's first page back, as SQL
// Server 2000 undoes the allocation of a table's first pages with the
// transaction that made it: after the compensation of the row and of its
// sysindexes update, a PFS compensation record frees the page, and the data
// file agrees with the log (no page, no IAM, the sysindexes row naming no
// page). The next insert takes a first page again, logged in its
// sysindexes row.
TEST_F(SqlStandinLoggedChanges, ARolledBackFirstInsertGivesTheFirstPageBack) {
    for (const char* table : {"notes", "items"}) {
        SCOPED_TRACE(table);
        TearDown();
        SetUp();
        const std::string t = table;
        const std::string values = t == "notes" ? "(1, 'gone')" : "(1, 'gone', 2)";
        const size_t records = Manifest().records.size();
        Shop("begin tran insert " + t + " values " + values + " rollback");
        const Image::ImageManifest& m = Manifest();
        EXPECT_EQ(OpsFrom(records), (std::vector<std::string>{"BEGIN_XACT", "MODIFY_ROW", "INSERT_ROWS", "DELETE_ROWS",
                                                               "MODIFY_ROW", "MODIFY_ROW", "ABORT_XACT"}));
        ASSERT_EQ(m.records.size(), records + 7);
        const Image::ManifestRowOp* ins = nullptr;
        for (const Image::ManifestRowOp& op : m.rowOps)
            if (op.table == t && op.op == "insert") ins = &op;
        ASSERT_NE(ins, nullptr);
        const uint32_t page = ins->after.page, id = ins->objectId;
        ASSERT_NE(page, 0u);
        // The sysindexes update, then the page freed, both compensations.
        for (size_t i = records + 3; i < records + 6; ++i)
            EXPECT_NE(m.records[i].flags & L::kFlagCompensation, 0) << i;
        const Image::ManifestRecord& pfs = m.records[records + 5];
        EXPECT_EQ(pfs.context, L::kContextPfs);
        EXPECT_EQ(pfs.rowId.page, static_cast<uint32_t>(PL::kPfsFirstPage));
        const std::string data = ReadFile(m_dataPath);
        EXPECT_EQ(static_cast<uint8_t>(data[PL::kPfsFirstPage * PL::kPageSize + PL::kHeaderSize + PL::kPfsRowHeader + page]),
                  0);
        for (const Image::ManifestIndexPages& p : m.indexPages) EXPECT_NE(p.objectId, id) << "an index of the table";
        for (const Image::ManifestIam& iam : m.iams) EXPECT_NE(iam.objectId, id) << "an IAM page of the table";
        EXPECT_EQ(Count("select count(*) from sysindexes where id = object_id('" + t +
                            "') and indid < 2 and first = 0x000000000000 and root = 0x000000000000",
                        m_shop.get()),
                  1);
        EXPECT_EQ(Count("select count(*) from " + t, m_shop.get()), 0);

        Shop("insert " + t + " values " + values);
        const Image::ImageManifest& after = Manifest();
        const Image::ManifestRowOp& again = after.rowOps.back();
        ASSERT_EQ(again.table, t);
        bool firstPage = false;
        for (const Image::ManifestRowOp& op : after.rowOps)
            firstPage = firstPage || (op.xact == again.xact && op.table == "sysindexes" && op.op == "update");
        EXPECT_TRUE(firstPage);
        const Image::ManifestIndexPages* held = nullptr;
        for (const Image::ManifestIndexPages& p : after.indexPages)
            if (p.objectId == id && p.indexId < 2) held = &p;
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->first, again.after.page);
        EXPECT_NE(held->firstIam, 0u);
        ExpectServedFilesAreTheScripts();
    }
}

// A heap with a text column, its values in text fragments.
const char* const kTextScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table books\n"
    "column books id int notnull\n"
    "column books body text null\n";

// A table of every kind of exact value, for the values the log holds.
const char* const kValueScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=256KB count=2\n"
    "table vals\n"
    "column vals id int notnull\n"
    "column vals f float null\n"
    "column vals b bit null\n"
    "column vals c char(5) null\n"
    "column vals v varchar(4) null\n"
    "column vals d decimal(18,4) null\n"
    "column vals m money null\n"
    "column vals t tinyint null\n"
    "column vals s smallint null\n";

class SqlStandinLoggedValues : public SqlStandinLoggedChanges {
protected:
    SqlStandinLoggedValues() : SqlStandinLoggedChanges(kValueScript) {}
    // The text the log's row image holds for column `colid` of the newest
    // row operation on vals (as the manifest reads it from the row's bytes).
    std::string Logged(uint16_t colid) {
        const Image::ImageManifest& m = Manifest();
        for (size_t i = m.rowOps.size(); i-- > 0;)
            if (m.rowOps[i].table == "vals")
                for (const Image::ManifestValue& v : m.rowOps[i].values)
                    if (v.colid == colid) return v.after;
        return "(none)";
    }
};

// The log holds each value as the statement gave it: a float to its last
// digit, at the ends of its range too; a bit of any nonzero number or
// 'true' as 1; a char value of code-page 1252 characters as long as its
// characters; decimal and money written with an exponent; the text NULL
// apart from NULL. A value the type cannot hold is SQL Server's
// arithmetic overflow, not a log that is not available.
TEST_F(SqlStandinLoggedValues, TheLogHoldsTheValuesTheStatementsGave) {
    struct Case {
        std::string sql;
        uint16_t colid;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"insert vals (id, f) values (1, 1.2345678901234568e+17)", 2, "1.2345678901234568e+17"},
        {"insert vals (id, f) values (2, 1.7976931348623157e308)", 2, "1.7976931348623157e+308"},
        {"insert vals (id, f) values (3, -2.2250738585072014e-308)", 2, "-2.2250738585072014e-308"},
        {"insert vals (id, f) values (4, 0.1)", 2, "0.10000000000000001"},
        {"insert vals (id, b) values (5, 7)", 3, "1"},
        {"insert vals (id, b) values (6, -1)", 3, "1"},
        {"insert vals (id, b) values (7, 'true')", 3, "1"},
        {"insert vals (id, b) values (8, 0)", 3, "0"},
        {"insert vals (id, c) values (9, '\xc3\xa9\xe2\x82\xac\xc3\xbc\xc3\x9f\xc3\xb1')", 4,
         "\xc3\xa9\xe2\x82\xac\xc3\xbc\xc3\x9f\xc3\xb1"},
        {"insert vals (id, v) values (10, '\xc3\xa9t\xc3\xa9s')", 5, "\xc3\xa9t\xc3\xa9s"},
        {"insert vals (id, d) values (11, 1.5e3)", 6, "1500"},
        {"insert vals (id, d) values (12, 12.34567)", 6, "12.3457"},
        {"insert vals (id, m) values (13, 2.5e2)", 7, "250.0000"},
        {"insert vals (id, t) values (14, '200')", 8, "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Shop(c.sql);
        EXPECT_EQ(Logged(c.colid), c.logged);
    }
    // The text NULL is a text, in the log as in the table.
    Shop("insert vals (id, v) values (20, 'NULL')");
    EXPECT_EQ(Count("select count(*) from vals where id = 20 and v = 'NULL'", m_shop.get()), 1);
    EXPECT_NE(ReadFile(Image::LiveScriptPath(m_dir + "/image", "shop")).find("v=\"\\TNULL\""), std::string::npos);
    // What the type cannot hold.
    ExpectRefused("insert vals (id, t) values (30, 300)", 220);
    ExpectRefused("insert vals (id, s) values (31, 40000)", 220);
    ExpectRefused("insert vals (id, d) values (32, 1e15)", 8115);
    ExpectRefused("insert vals (id, m) values (33, 1e16)", 8115);
    ExpectRefused("insert vals (id, b) values (34, 'maybe')", 245);
    ExpectRefused("insert vals (id, c) values (35, '\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9')", 8152);
}

// Exact numbers at the ends of their types, and integers.
const char* const kExactScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=256KB count=2\n"
    "table exact\n"
    "column exact id int notnull\n"
    "column exact m money null\n"
    "column exact d decimal(38,4) null\n"
    "column exact w decimal(38,0) null\n"
    "column exact f decimal(38,38) null\n"
    "column exact sm smallmoney null\n"
    "column exact i int null\n"
    "column exact g bigint null\n";

class SqlStandinLoggedExact : public SqlStandinLoggedChanges {
protected:
    SqlStandinLoggedExact() : SqlStandinLoggedChanges(kExactScript) {}
    std::string Logged(uint16_t colid) {
        const Image::ImageManifest& m = Manifest();
        for (size_t i = m.rowOps.size(); i-- > 0;)
            if (m.rowOps[i].table == "exact")
                for (const Image::ManifestValue& v : m.rowOps[i].values)
                    if (v.colid == colid) return v.after;
        return "(none)";
    }
    // The one value of a query, as its text (a double to its last digit).
    std::string Value(const std::string& sql) {
        const Wire::BatchReply r = Shop(sql);
        const auto sets = RowSets(r);
        if (sets.empty() || sets[0]->rows.size() != 1) return "(no single row)";
        const Wire::Value& v = sets[0]->rows[0][0];
        if (v.kind != Wire::ValueKind::Real) return ShowValue(v);
        char text[40];
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(text, sizeof text, "%.*g", digits, v.r);
            if (std::strtod(text, nullptr) == v.r) break;
        }
        return text;
    }
};

// decimal and money keep every digit the statement gave, past the 15 a
// double holds, at the ends of their ranges: in the log's row image, in
// the table, and when the row is found again by its value; one digit past
// the range is SQL Server's arithmetic overflow, as for int and bigint.
TEST_F(SqlStandinLoggedExact, ExactNumbersKeepEveryDigit) {
    struct Case {
        std::string value;
        uint16_t colid;
        const char* column;
        std::string logged;  // the row image's text
        std::string read;    // the value as a query reads it back
    };
    const std::vector<Case> cases = {
        {"-281866487664886.0719", 2, "m", "-281866487664886.0719", "-281866487664886.0719"},
        {"922337203685477.5807", 2, "m", "922337203685477.5807", "922337203685477.5807"},
        {"-922337203685477.5808", 2, "m", "-922337203685477.5808", "-922337203685477.5808"},
        {"1234567890123456.78905e-1", 2, "m", "123456789012345.6789", "123456789012345.6789"},
        {"9999999999999999999999999999999999.9999", 3, "d", "9999999999999999999999999999999999.9999",
         "9999999999999999999999999999999999.9999"},
        {"-9999999999999999999999999999999999.99994", 3, "d", "-9999999999999999999999999999999999.9999",
         "-9999999999999999999999999999999999.9999"},
        {"99999999999999999999999999999999999999", 4, "w", "99999999999999999999999999999999999999",
         "99999999999999999999999999999999999999"},
        {"-0.12345678901234567890123456789012345678", 5, "f", "-0.12345678901234567890123456789012345678",
         "-0.12345678901234567890123456789012345678"},
        {"-214748.3648", 6, "sm", "-214748.3648", "-214748.3648"},
        {"-2147483648", 7, "i", "-2147483648", "-2147483648"},
        {"9223372036854775807", 8, "g", "9223372036854775807", "9223372036854775807"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ++id;
        const std::string key = std::to_string(id);
        Shop("insert exact (id, " + std::string(c.column) + ") values (" + key + ", " + c.value + ")");
        EXPECT_EQ(Logged(c.colid), c.logged);
        EXPECT_EQ(Value("select " + std::string(c.column) + " from exact where id = " + key), c.read);
        // Found by its value, to the last digit; a value one unit of the
        // last digit away finds nothing.
        EXPECT_EQ(Count("select count(*) from exact where " + std::string(c.column) + " = " + c.read, m_shop.get()),
                  1);
        EXPECT_EQ(Count("select count(*) from exact where " + std::string(c.column) + " in (0, " + c.read + ")",
                        m_shop.get()),
                  1);
    }
    EXPECT_EQ(Count("select count(*) from exact where m = -281866487664886.0718", m_shop.get()), 0);
    EXPECT_EQ(Count("select count(*) from exact where d = 9999999999999999999999999999999999.9998", m_shop.get()), 0);
    // An update and a delete that name the row by its exact value.
    Shop("update exact set m = -281866487664886.0721 where m = -281866487664886.0719");
    EXPECT_EQ(Logged(2), "-281866487664886.0721");
    EXPECT_EQ(Value("select id from exact where m = -281866487664886.0721"), "1");
    Shop("delete exact where d = -9999999999999999999999999999999999.9999");
    EXPECT_EQ(Count("select count(*) from exact where id = 6", m_shop.get()), 0);
    // A parameter's text is taken to its last digit too.
    Ok("insert exact (id, m) values (50, ?)", {Wire::Param{Text("-281866487664886.0719")}},
       m_shop.get());
    EXPECT_EQ(Logged(2), "-281866487664886.0719");
    // Past the range by one unit of the last digit.
    ExpectRefused("insert exact (id, m) values (60, 922337203685477.5808)", 8115);
    ExpectRefused("insert exact (id, m) values (61, -922337203685477.5809)", 8115);
    ExpectRefused("insert exact (id, d) values (62, 10000000000000000000000000000000000)", 8115);
    ExpectRefused("insert exact (id, sm) values (63, 214748.3648)", 8115);
    ExpectRefused("insert exact (id, i) values (64, 2147483648)", 8115);
    ExpectRefused("insert exact (id, i) values (65, -2147483649)", 8115);
    ExpectRefused("update exact set i = 4294967295 where id = 1", 8115);
    ExpectRefused("insert exact (id, g) values (66, 9223372036854775808)", 8115);
    ExpectRefused("insert exact (id, m) values (67, 'twelve')", 245);
    const Wire::BatchReply r = Exec("insert exact (id, i) values (68, 2147483648)", {}, m_shop.get());
    ASSERT_NE(FirstError(r), nullptr);
    EXPECT_EQ(FirstError(r)->message, "Arithmetic overflow error converting expression to data type int.");
}

class SqlStandinLoggedText : public SqlStandinLoggedChanges {
protected:
    SqlStandinLoggedText() : SqlStandinLoggedChanges(kTextScript) {}
    // The records from `first` on but PFS changes, as "OPERATION/CONTEXT",
    // "+C" marking a compensation.
    std::vector<std::string> RowRecordsFrom(size_t first) {
        std::vector<std::string> ops;
        const Image::ImageManifest& m = Manifest();
        for (size_t i = first; i < m.records.size(); ++i) {
            const Image::ManifestRecord& r = m.records[i];
            if (r.context == L::kContextPfs) continue;
            ops.push_back(Image::OperationName(r.op) + "/" + Image::ContextName(r.context) +
                          (r.flags & L::kFlagCompensation ? "+C" : ""));
        }
        return ops;
    }
    // The manifest's text value of table books holding `text` (its newest).
    const Image::ManifestBlob* BlobOf(const std::string& text) {
        const Image::ImageManifest& m = Manifest();
        for (size_t i = m.blobs.size(); i-- > 0;)
            if (m.blobs[i].table == "books" && m.blobs[i].bytes == text.size()) {
                // Told apart by the fragment's bytes in the log.
                const std::vector<uint8_t> bytes = RecordBytes(m.blobs[i].lsns.front());
                if (std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end()) return &m.blobs[i];
            }
        return nullptr;
    }
    // The fragments of a value are gone from their pages in the log: one
    // DELETE_ROWS of the text context for each, naming its slot and
    // carrying its bytes (the value's text among them), compensations or
    // not as `compensation` says.
    void ExpectFragmentsDeleted(const Image::ManifestBlob& b, const std::string& text, bool compensation) {
        EXPECT_TRUE(b.gone);
        ASSERT_EQ(b.deletes.size(), b.fragments.size());
        const Image::ImageManifest& m = Manifest();
        for (size_t i = 0; i < b.deletes.size(); ++i) {
            const Image::ManifestRecord* rec = nullptr;
            for (const Image::ManifestRecord& r : m.records)
                if (r.lsn == b.deletes[i]) rec = &r;
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->op, L::kOpDeleteRows);
            EXPECT_EQ(rec->context, L::kContextTextMix);
            EXPECT_EQ((rec->flags & L::kFlagCompensation) != 0, compensation);
            const std::vector<uint8_t> bytes = RecordBytes(b.deletes[i]);
            ASSERT_GT(bytes.size(), static_cast<size_t>(L::kRowSlot + 2));
            EXPECT_EQ(Standin::GetU32(bytes.data() + L::kRowPage), b.fragments[i].rid.page);
            EXPECT_EQ(Standin::GetU16(bytes.data() + L::kRowSlot), b.fragments[i].rid.slot);
            EXPECT_NE(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()), bytes.end());
        }
    }
};

// An update that replaces a text value takes the old value's fragments off
// their page in its own transaction, as a delete of the row takes them: the
// new fragments, the row's new text pointer, then a DELETE_ROWS for each
// old fragment. Its rollback puts the old fragments back before the row
// points at them again and takes the new ones away after, and a rolled
// back insert takes its text fragments with its row, in compensation
// records.
TEST_F(SqlStandinLoggedText, ReplacedAndRolledBackTextValuesLeaveTheirPagesInTheLog) {
    Shop("insert books values (1, 'the first text')");
    size_t records = Manifest().records.size();
    Shop("update books set body = 'the second text' where id = 1");
    EXPECT_EQ(RowRecordsFrom(records), (std::vector<std::string>{"BEGIN_XACT/NULL", "INSERT_ROWS/TEXT_MIX",
                                                                  "MODIFY_ROW/HEAP", "DELETE_ROWS/TEXT_MIX",
                                                                  "COMMIT_XACT/NULL"}));
    const Image::ManifestBlob* first = BlobOf("the first text");
    ASSERT_NE(first, nullptr);
    ExpectFragmentsDeleted(*first, "the first text", false);
    ASSERT_NE(BlobOf("the second text"), nullptr);
    EXPECT_FALSE(BlobOf("the second text")->gone);

    records = Manifest().records.size();
    Shop("begin tran update books set body = 'the third text' where id = 1 rollback");
    EXPECT_EQ(RowRecordsFrom(records),
              (std::vector<std::string>{"BEGIN_XACT/NULL", "INSERT_ROWS/TEXT_MIX", "MODIFY_ROW/HEAP",
                                        "DELETE_ROWS/TEXT_MIX", "INSERT_ROWS/TEXT_MIX+C", "MODIFY_ROW/HEAP+C",
                                        "DELETE_ROWS/TEXT_MIX+C", "ABORT_XACT/NULL"}));
    const Image::ManifestBlob* second = BlobOf("the second text");
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->gone) << "put back by the rollback";
    const Image::ManifestBlob* third = BlobOf("the third text");
    ASSERT_NE(third, nullptr);
    ExpectFragmentsDeleted(*third, "the third text", true);
    EXPECT_EQ(Count("select count(*) from books where id = 1 and body like 'the second text'", m_shop.get()), 1);

    records = Manifest().records.size();
    Shop("begin tran insert books values (2, 'never kept') rollback");
    EXPECT_EQ(RowRecordsFrom(records), (std::vector<std::string>{"BEGIN_XACT/NULL", "INSERT_ROWS/TEXT_MIX",
                                                                  "INSERT_ROWS/HEAP", "DELETE_ROWS/HEAP+C",
                                                                  "DELETE_ROWS/TEXT_MIX+C", "ABORT_XACT/NULL"}));
    const Image::ManifestBlob* never = BlobOf("never kept");
    ASSERT_NE(never, nullptr);
    ExpectFragmentsDeleted(*never, "never kept", true);
    EXPECT_EQ(Count("select count(*) from books", m_shop.get()), 1);
    ExpectServedFilesAreTheScripts();
}

// WRITETEXT and UPDATETEXT change a text value in place: each statement
// writes records of the text pages alone in its own transaction, named for
// it (the row is not logged and its text pointer stays), and SELECT,
// READTEXT and TEXTPTR see the new value. A rolled back UPDATETEXT puts the
// fragment back; a DELETE of the row afterwards takes the fragments as the
// value left them; a value that outgrows one fragment takes data
// fragments behind its root.
TEST_F(SqlStandinLoggedText, WritetextAndUpdatetextChangeTheTextPagesInPlace) {
    Shop("insert books values (1, 'the first text')");
    const size_t blob = Manifest().blobs.size() - 1;
    const size_t rowOps = Manifest().rowOps.size();
    auto column = [&](const std::string& sql) {
        Wire::BatchReply r = Shop(sql);
        auto sets = RowSets(r);
        return sets.size() == 1 && sets[0]->rows.size() == 1 ? ShowValue(sets[0]->rows[0][0]) : std::string("?");
    };
    const std::string pointer = column("select textptr(body) from books where id = 1");
    const std::string ptr = "declare @p binary(16) select @p = textptr(body) from books where id = 1 ";
    const std::vector<std::string> inPlace = {"BEGIN_XACT/NULL", "MODIFY_ROW/TEXT_MIX", "COMMIT_XACT/NULL"};
    struct Case {
        const char* what;
        std::string sql, value;
        const char* xactName;
    };
    const std::vector<Case> cases = {
        {"writetext", ptr + "writetext books.body @p 'a new text'", "a new text", "WRITETEXT"},
        {"updatetext inserting", ptr + "updatetext books.body @p 2 0 'longer '", "a longer new text", "UPDATETEXT"},
        {"updatetext deleting", ptr + "updatetext books.body @p 0 2 NULL", "longer new text", "UPDATETEXT"},
        {"updatetext replacing", ptr + "updatetext books.body @p 7 3 'old'", "longer old text", "UPDATETEXT"},
        {"updatetext appending", ptr + "updatetext books.body @p NULL 0 ' and more'", "longer old text and more",
         "UPDATETEXT"},
    };
    size_t rewrites = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t records = Manifest().records.size();
        Shop(c.sql);
        EXPECT_EQ(RowRecordsFrom(records), inPlace);
        const Image::ImageManifest& m = Manifest();
        ASSERT_GT(m.records.size(), records);
        EXPECT_EQ(m.records[records].name, c.xactName);
        EXPECT_EQ(m.rowOps.size(), rowOps) << "no operation of the row";
        const Image::ManifestBlob& b = m.blobs.at(blob);
        EXPECT_EQ(b.bytes, c.value.size());
        ASSERT_EQ(b.fragments.size(), 1u);
        ASSERT_EQ(b.rewrites.size(), ++rewrites) << "the root's MODIFY_ROW";
        const std::vector<uint8_t> root = RecordBytes(b.rewrites.back());
        EXPECT_EQ(Standin::GetU32(root.data() + L::kRowPage), b.fragments[0].rid.page);
        EXPECT_EQ(Standin::GetU16(root.data() + L::kRowSlot), b.fragments[0].rid.slot);
        EXPECT_EQ(column("select body from books where id = 1"), c.value);
        EXPECT_EQ(column("select textptr(body) from books where id = 1"), pointer);
        EXPECT_EQ(column(ptr + "readtext books.body @p 0 6"), c.value.substr(0, 6));
    }

    size_t records = Manifest().records.size();
    Shop("begin tran " + ptr + "updatetext books.body @p 0 NULL 'gone' rollback");
    EXPECT_EQ(RowRecordsFrom(records), (std::vector<std::string>{"BEGIN_XACT/NULL", "MODIFY_ROW/TEXT_MIX",
                                                                  "MODIFY_ROW/TEXT_MIX+C", "ABORT_XACT/NULL"}));
    EXPECT_EQ(column("select body from books where id = 1"), "longer old text and more");
    EXPECT_EQ(Manifest().blobs.at(blob).bytes, std::string("longer old text and more").size());
    Shop("delete books where id = 1");
    ExpectFragmentsDeleted(Manifest().blobs.at(blob), "longer old text and more", false);

    Shop("insert books values (2, 'short')");
    const std::string longer(9000, 'w');
    records = Manifest().records.size();
    Shop("declare @p binary(16) select @p = textptr(body) from books where id = 2 writetext books.body @p '" + longer +
         "'");
    EXPECT_EQ(RowRecordsFrom(records), (std::vector<std::string>{"BEGIN_XACT/NULL", "INSERT_ROWS/TEXT_MIX",
                                                                  "INSERT_ROWS/TEXT_MIX", "MODIFY_ROW/TEXT_MIX",
                                                                  "COMMIT_XACT/NULL"}));
    EXPECT_EQ(Manifest().blobs.back().bytes, longer.size());
    EXPECT_EQ(Manifest().blobs.back().fragments.size(), 3u) << "a large root and two data fragments";
    EXPECT_EQ(Count("select count(*) from books where id = 2 and datalength(body) = 9000", m_shop.get()), 1);
    ExpectServedFilesAreTheScripts();
}

// Rows the image's own script wrote, in a heap (one deleted and its slot
// taken again, so page order is not insert order) and in a clustered table
// (inserted out of key order), and two tables without a row.
const char* const kRowsScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(4000) null\n"
    "table items clustered=id\n"
    "column items id int notnull\n"
    "column items name varchar(40) null\n"
    "table logs\n"
    "column logs id int notnull\n"
    "column logs body varchar(4000) null\n"
    "table keyed clustered=id\n"
    "column keyed id int notnull\n"
    "column keyed body varchar(4000) null\n"
    "begin T1 name=load\n"
    "row insert T1 notes as=one id=1 memo=one\n"
    "row insert T1 notes as=two id=2 memo=two\n"
    "row insert T1 notes id=3 memo=three\n"
    "row delete T1 notes one\n"
    "row insert T1 notes id=4 memo=four\n"
    "row insert T1 items id=30 name=c\n"
    "row insert T1 items as=a id=10 name=a\n"
    "row insert T1 items id=20 name=b\n"
    "commit T1\n";

class SqlStandinLoggedImageRows : public SqlStandinLoggedChanges {
protected:
    SqlStandinLoggedImageRows() : SqlStandinLoggedChanges(kRowsScript) {}
    // The value text of column `colid` of a row operation, before or after.
    static std::string ValueOf(const Image::ManifestRowOp& op, uint16_t colid, bool after) {
        for (const Image::ManifestValue& v : op.values)
            if (v.colid == colid && (after ? v.hasAfter : v.hasBefore)) return after ? v.after : v.before;
        return "(none)";
    }
    // The script's insert of the row whose first column is `id`.
    const Image::ManifestRowOp* ScriptInsert(const Image::ImageManifest& m, const std::string& table,
                                             const std::string& id) {
        for (const Image::ManifestRowOp& op : m.rowOps)
            if (op.table == table && op.op == "insert" && ValueOf(op, 1, true) == id) return &op;
        return nullptr;
    }
};

// Each statement changes the script's row that SQLite's row stands for:
// the operation names that row's place (a heap) or key (a clustered table)
// and carries its values before.
TEST_F(SqlStandinLoggedImageRows, StatementsReachTheRowsOfTheImagesScript) {
    struct Case {
        const char* what;
        std::string sql;
        std::string table, id;  // the row, by its first column
        std::string op, shape;
        std::string before, after;  // of the second column
    };
    const std::vector<Case> cases = {
        {"update of a heap row in the slot a deleted row left", "update notes set memo = 'FOUR' where id = 4", "notes",
         "4", "update", "modify-row", "four", "FOUR"},
        {"update of a heap row named in the script", "update notes set memo = 'TWO' where id = 2", "notes", "2",
         "update", "modify-row", "two", "TWO"},
        {"delete of a heap row", "delete notes where id = 3", "notes", "3", "delete", "delete", "three", "(none)"},
        {"update of a clustered row inserted first", "update items set name = 'C' where id = 30", "items", "30",
         "update", "modify-row", "c", "C"},
        {"delete of a clustered row", "delete items where id = 10", "items", "10", "delete", "ghost", "a", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const Image::ImageManifest& built = Manifest();
        const Image::ManifestRowOp* insert = ScriptInsert(built, c.table, c.id);
        ASSERT_NE(insert, nullptr);
        const Image::ManifestRowOp scripted = *insert;
        const size_t rowOps = built.rowOps.size();
        Shop(c.sql);
        const Image::ImageManifest& m = Manifest();
        ASSERT_EQ(m.rowOps.size(), rowOps + 1);
        const Image::ManifestRowOp& op = m.rowOps.back();
        EXPECT_EQ(op.table, c.table);
        EXPECT_EQ(op.op, c.op);
        EXPECT_EQ(op.shape, c.shape);
        EXPECT_EQ(op.key, scripted.key);
        EXPECT_EQ(ValueOf(op, 1, false), c.id);
        EXPECT_EQ(ValueOf(op, 2, false), c.before);
        EXPECT_EQ(ValueOf(op, 2, true), c.after);
        // A heap row is where the script put it.
        if (c.table == "notes") {
            EXPECT_EQ(op.before, scripted.after);
        }
        ExpectServedFilesAreTheScripts();
    }
}

// The rows keep their names across statements, a rollback and a server
// started again from its files.
TEST_F(SqlStandinLoggedImageRows, TheImagesRowsKeepTheirNamesAcrossARestart) {
    Shop("update notes set memo = 'x' where id = 4");
    Shop("begin tran delete notes where id = 4 update items set name = 'y' where id = 20 rollback");
    m_shop.reset();
    m_live.reset();
    ReleaseLiveDatabase(m_dataPath);
    m_shop = NewSession("shop", 51);
    ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    const size_t rowOps = Manifest().rowOps.size();
    Shop("update notes set memo = 'z' where id = 4 delete notes where id = 2 delete items where id = 20");
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.rowOps.size(), rowOps + 3);
    EXPECT_EQ(ValueOf(m.rowOps[rowOps], 2, false), "x");
    EXPECT_EQ(ValueOf(m.rowOps[rowOps], 2, true), "z");
    EXPECT_EQ(ValueOf(m.rowOps[rowOps + 1], 2, false), "two");
    EXPECT_EQ(m.rowOps[rowOps + 2].op, "delete");
    EXPECT_EQ(ValueOf(m.rowOps[rowOps + 2], 2, false), "b");
    EXPECT_EQ(Count("select count(*) from notes", m_shop.get()), 2);
    EXPECT_EQ(Count("select count(*) from items", m_shop.get()), 2);
    ExpectServedFilesAreTheScripts();
}

// A table's first page, taken by a T-SQL insert, is logged as the update
// of its sysindexes row in the insert's transaction, and the catalogue's
// sysindexes row names it; a heap's root follows its last page.
TEST_F(SqlStandinLoggedImageRows, TheFirstPageOfATableIsInItsSysindexesRow) {
    for (const char* table : {"logs", "keyed"}) {
        SCOPED_TRACE(table);
        TearDown();
        SetUp();
        const std::string t = table;
        const std::string pages = "select count(*) from sysindexes where id = object_id('" + t +
                                  "') and indid < 2 and first = ? and root = ?";
        auto pageId = [](uint32_t page) {
            std::string bytes(6, '\0');
            Standin::PutU32(bytes.data(), page);
            Standin::PutU16(bytes.data() + 4, page ? 1 : 0);
            return Blob(bytes);
        };
        auto countPages = [&](uint32_t first, uint32_t root) {
            Wire::BatchReply r = Ok(pages, {Wire::Param{pageId(first)}, Wire::Param{pageId(root)}}, m_shop.get());
            auto sets = RowSets(r);
            return sets.empty() || sets[0]->rows.empty() ? int64_t{-1} : sets[0]->rows[0][0].i;
        };
        EXPECT_EQ(countPages(0, 0), 1);
        Shop("insert " + t + " values (1, '" + Half('a') + "')");
        const Image::ImageManifest& m = Manifest();
        const Image::ManifestRowOp ins = m.rowOps.back();
        ASSERT_EQ(ins.table, t);
        ASSERT_NE(ins.after.page, 0u);
        bool logged = false;
        for (const Image::ManifestRowOp& op : m.rowOps)
            logged = logged || (op.xact == ins.xact && op.table == "sysindexes" && op.op == "update");
        EXPECT_TRUE(logged);
        EXPECT_EQ(countPages(ins.after.page, ins.after.page), 1);
        const uint32_t first = ins.after.page;

        // A second page: a heap's root is its last page; a clustered
        // table's root becomes its first index page.
        Shop("insert " + t + " values (2, '" + Half('b') + "') insert " + t + " values (3, '" + Half('c') + "')");
        const Image::ImageManifest& later = Manifest();
        const Image::ManifestIndexPages* held = nullptr;
        for (const Image::ManifestIndexPages& p : later.indexPages)
            if (p.objectId == ins.objectId && p.indexId < 2) held = &p;
        ASSERT_NE(held, nullptr);
        EXPECT_NE(held->root, first);
        EXPECT_EQ(countPages(held->first, held->root), 1);
        ExpectServedFilesAreTheScripts();
    }
}

// A value holding line breaks (and a carriage return, a quote, a
// backslash) is logged whole, and the kept script builds the same files.
TEST_F(SqlStandinLoggedImageRows, ValuesWithLineBreaksAreLogged) {
    const std::string text = "one\ntwo\r\n\"three\" \\n\\ four\n";
    Ok("insert notes values (9, ?)", {Wire::Param{Text(text)}}, m_shop.get());
    Ok("update notes set memo = ? where id = 9", {Wire::Param{Text(text + "\n")}}, m_shop.get());
    const Image::ImageManifest& m = Manifest();
    ASSERT_GE(m.rowOps.size(), 2u);
    EXPECT_EQ(ValueOf(m.rowOps[m.rowOps.size() - 2], 2, true), text);
    EXPECT_EQ(ValueOf(m.rowOps.back(), 2, false), text);
    EXPECT_EQ(ValueOf(m.rowOps.back(), 2, true), text + "\n");
    Wire::BatchReply r = Shop("select memo from notes where id = 9");
    auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0]->rows.size(), 1u);
    EXPECT_EQ(sets[0]->rows[0][0].bytes, text + "\n");
    // The data page holds the bytes as given.
    EXPECT_NE(ReadFile(m_dataPath).find(text + "\n"), std::string::npos);
    ExpectServedFilesAreTheScripts();
}

// The builder's names line names the rows in the order the description
// lists them, and refuses a count that is not the table's.
TEST_F(SqlStandinLoggedImageRows, TheNamesLineFollowsTheDescriptionsOrder) {
    struct Case {
        const char* what;
        std::string lines;
        std::string err;  // empty: builds
    } cases[] = {
        {"the rows the description lists", "row names notes img count=3\nrow names items k count=3\n", ""},
        {"a count that is not the table's", "row names notes img count=4\n", "holds 3 rows, not 4"},
        {"an unknown table", "row names nothing img\n", "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image::BuildOptions options;
        options.outputDir = m_dir + "/names";
        Image::ImageManifest m;
        std::string err;
        const bool ok = Image::BuildImage(std::string(kRowsScript) + c.lines + "begin T2\nrow update T2 notes img1 memo=x\n"
                                          "row delete T2 items k1\ncommit T2\n", options, m, err);
        if (!c.err.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
            continue;
        }
        ASSERT_TRUE(ok) << err;
        Catalog::DatabaseDescription d;
        ASSERT_TRUE(Catalog::ReadDescription(m.descriptionPath, d, err)) << err;
        // The description lists the rows as the base image left them; the
        // first of each table is the one named 1.
        std::map<std::string, std::string> firstId = {{"notes", ""}, {"items", ""}};
        Image::ImageManifest base;
        options.outputDir = m_dir + "/base";
        ASSERT_TRUE(Image::BuildImage(kRowsScript, options, base, err)) << err;
        Catalog::DatabaseDescription baseDescription;
        ASSERT_TRUE(Catalog::ReadDescription(base.descriptionPath, baseDescription, err)) << err;
        for (const Catalog::UserTable& t : baseDescription.userTables)
            if (firstId.count(t.name) && !t.rows.empty()) firstId[t.name] = std::to_string(t.rows[0][0].i);
        ASSERT_EQ(m.rowOps.size(), base.rowOps.size() + 2);
        EXPECT_EQ(ValueOf(m.rowOps[base.rowOps.size()], 1, false), firstId["notes"]);
        EXPECT_EQ(ValueOf(m.rowOps[base.rowOps.size() + 1], 1, false), firstId["items"]);
        EXPECT_EQ(firstId["items"], "10") << "a clustered table lists its rows in key order";
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
