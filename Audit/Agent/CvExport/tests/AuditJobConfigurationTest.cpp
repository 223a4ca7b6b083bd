// The collection task's configuration database access against the SQL
// Server stand-in with CvServer loaded, on tables made by the console's
// script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AuditJobConfiguration.h"
#include "CollectionTestSupport.h"
#include "Logger.h"
#include "Reporting.h"
#include "StrPool.h"

using CvExport::CEnumerator;

namespace {

constexpr char kInsertDatabase[] =
    "insert into corvane..corvAuditCollectDatabases (databasename, databaselogbackuppool, backupppid, "
    "backupppdirectory, repositoryhostname, repositoryhostport, globalrepositoryname, auditon, opfilter) values ";

class JobConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start()) << server.Error();
        logger.Close();
        logger.SetDebugOutputThreshold(LogOff);
        ASSERT_TRUE(logger.OpenLogFile((dir / "test.log").c_str(), LogDebugInfo));
        // The tests name databases by id, and ids follow the order of these inserts: sales is 1,
        // hr is 2 and old is 3. Changing the order or adding a row in between breaks them.
        ASSERT_TRUE(server.Exec(std::string(kInsertDatabase) +
                                "(N'sales', N'/pool/sales', 1, N'/pool/done', N'rephost', 19536, N'REPSRV:repo1', "
                                "'1', N'')"));
        // The NULL pool and directory are deliberate: the database cursor must hand them back as
        // empty strings.
        ASSERT_TRUE(server.Exec(std::string(kInsertDatabase) +
                                "(N'hr', NULL, 0, NULL, N'rephost', 19536, N'REPSRV:repo1', '1', N'')"));
        // The only database with auditing off. It still appears in the cursor, but its lack of a
        // finished run does not hold back the purge.
        ASSERT_TRUE(server.Exec(std::string(kInsertDatabase) +
                                "(N'old', NULL, 0, NULL, N'rephost', 19536, N'REPSRV:repo2', '0', N'')"));
        // Clears what the setup may have left, so that an error text read later comes from the
        // calls of the test.
        ClearLastError();
    }
    void TearDown() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogDebugInfo);
    }
    // Each call makes a separate object, which lets one test play two collection tasks at the same
    // time.
    std::unique_ptr<CAuditJobConfiguration> Job() {
        return std::make_unique<CAuditJobConfiguration>(kTestServer, kTestLogin, kTestPassword, "corvane");
    }
    std::string Log() { return ReadWholeFile(dir / "test.log"); }
    // The values must follow the column order of this insert. A failed assertion here marks the
    // test as failed but leaves only this helper, so the calling test goes on.
    void History(const std::string& values) {
        ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectHistory (starttime, status, databaseid, "
                                "endlogsequenceid, chkpttime) values " +
                                values));
    }

    TempDir dir;
    AuditedServer server;
};

}  // namespace

// A stop point comes from a row of the asked database with status 1 or 4. In the third case the
// status 2 row started later and the status 1 row belongs to database 2, so the answer is 10:20:1
// with that row's checkpoint time, not its start time. A row with status 0 means a run is going
// on: the call succeeds, sets the flag and returns no position, even though an older finished row
// has one.
TEST_F(JobConfigurationTest, TheStopPointIsTheNewestFinishedRun) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;  // (starttime, status, databaseid, endlogsequenceid, chkpttime)
        bool ok;
        std::string lsn;
        int inProgress;
        SYSTEMTIME time;
    } cases[] = {
        {"no rows", {}, true, "", 0, {}},
        {"a finished row without an end LSN",
         {"('2024-01-01 10:00', 1, 1, NULL, '2024-01-01 10:00')"}, false, "", 0, {}},
        {"a newer failed run is ignored",
         {"('2024-01-01 10:00', 4, 1, '10:20:1', '2024-01-02 10:30:15.250')",
          "('2024-01-03 10:00', 2, 1, '99:1:1', '2024-01-03 10:00')",
          "('2024-01-01 10:00', 1, 2, '77:1:1', '2024-01-05 10:00')"},
         true, "10:20:1", 0, {2024, 1, 0, 2, 10, 30, 15, 250}},
        {"a run still collecting", {"('2024-01-01 10:00', 1, 1, '5:6:7', NULL)", "('2024-01-02 10:00', 0, 1, NULL, NULL)"},
         true, "", 1, {}},
    };
    for (const Case& c : cases) {
        // The cases share one table, so each starts by emptying it; otherwise rows of an earlier
        // case could supply the stop point.
        ASSERT_TRUE(server.Exec("delete corvane..corvAuditCollectHistory"));
        for (const std::string& r : c.rows) History(r);
        auto job = Job();
        // All outputs start with values that no case expects, so the checks show that the call
        // resets them, also in the case where it returns 0.
        char lsn[64] = "x";
        ULONGLONG session = 9;
        SYSTEMTIME time{1, 1, 1, 1, 1, 1, 1, 1};
        int inProgress = -1;
        EXPECT_EQ(job->GetLastCollectionStopPoint(1, lsn, sizeof lsn, session, time, inProgress), c.ok ? 1 : 0)
            << c.name;
        EXPECT_EQ(std::string(lsn), c.lsn) << c.name;
        EXPECT_EQ(inProgress, c.inProgress) << c.name;
        EXPECT_EQ(session, 0u) << c.name;
        EXPECT_EQ(CompareTime(&time, &c.time), 0)
            << c.name << ": " << time.wYear << "-" << time.wMonth << "-" << time.wDay << " " << time.wHour << ":"
            << time.wMinute << ":" << time.wSecond << "." << time.wMilliseconds;
    }
    EXPECT_NE(Log().find("Vantrel could not resolve the last collection stop point.\n"), std::string::npos);
}

// Status 0 is a run still collecting, 1 a range ready for use and 2 a failed run. The test takes
// one row from 0 to 1 and a second from 0 to 2.
TEST_F(JobConfigurationTest, TheHistoryRowMovesFromCollectingToReadyOrFailed) {
    auto job = Job();
    ULONGLONG key = 0;
    ASSERT_EQ(job->StartCollection(1, key), 1) << GetLastErrorString();
    EXPECT_GT(key, 0u);
    // The lock is held from the start of the run until its completion, not just while the row is
    // added.
    EXPECT_EQ(server.LockCount(), "1");
    // The checks below address the columns by position, from 0 for status to 7 for
    // startlogsequenceid, so a change to this list must be carried through to them.
    std::string row = "select status, databaseid, endtime, detailedstatus, endlogsequenceid, pushfilename, "
                      "datafileschkptkey, startlogsequenceid from corvane..corvAuditCollectHistory where rowkey=" +
                      std::to_string(key);
    auto rows = server.Query(row);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][2], "NULL");

    // The third field of SYSTEMTIME is the day of the week, left at 0 here; the range therefore
    // runs from 09:00 to 10:00 on 2 January.
    SYSTEMTIME last{2024, 1, 0, 2, 9, 0, 0, 0}, current{2024, 1, 0, 2, 10, 0, 0, 0};
    // The empty string is the start position. It is accepted and stored as NULL, as the check of
    // column 7 shows, while the end position is stored as given.
    ASSERT_EQ(job->SetCollectionRange(key, last, current, "", "1a:2b:3", 42, "/queue/sales.psh"), 1)
        << GetLastErrorString();
    // The first argument reports success and the null pointer means no error text, which leaves
    // detailedstatus NULL.
    ASSERT_EQ(job->CollectionCompletion(1, 1, key, nullptr), 1);
    EXPECT_EQ(server.LockCount(), "0");
    rows = server.Query(row);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_NE(rows[0][2], "NULL");
    EXPECT_EQ(rows[0][3], "NULL");
    EXPECT_EQ(rows[0][4], "1a:2b:3");
    EXPECT_EQ(rows[0][5], "/queue/sales.psh");
    EXPECT_EQ(rows[0][6], "42");
    EXPECT_EQ(rows[0][7], "NULL");

    // The next run resumes there; a failed run records its text.
    char lsn[64];
    ULONGLONG session;
    SYSTEMTIME time;
    int inProgress;
    ASSERT_EQ(job->GetLastCollectionStopPoint(1, lsn, sizeof lsn, session, time, inProgress), 1);
    EXPECT_STREQ(lsn, "1a:2b:3");
    ULONGLONG second = 0;
    ASSERT_EQ(job->StartCollection(1, second), 1) << GetLastErrorString();
    EXPECT_GT(second, key);
    // The apostrophe in the message matters: it would end a quoted SQL string early if it reached
    // the statement unescaped. The text must come back from the row unchanged.
    ASSERT_EQ(job->CollectionCompletion(0, 1, second, "The log could not be read; it's gone."), 1);
    EXPECT_EQ(server.Scalar("select status from corvane..corvAuditCollectHistory where rowkey=" + std::to_string(second)),
              "2");
    EXPECT_EQ(server.Scalar("select detailedstatus from corvane..corvAuditCollectHistory where rowkey=" +
                            std::to_string(second)),
              "The log could not be read; it's gone.");
    EXPECT_EQ(server.LockCount(), "0");

    // Bad range arguments are refused before any statement runs.
    EXPECT_EQ(job->SetCollectionRange(key, last, current, "", "", 0, "/q/x.psh"), 0);
    EXPECT_STREQ(GetLastErrorString(), CORV_ERR_SET_COL_HISTORY_RANGE_ARG);
}

// A collection agent that starts again while a run goes on marks the run's
// row failed (its restart clean-up) and the next run collects the range
// again: the run that ends afterwards must leave the row failed, or its push
// file would be delivered as well and every change of the range twice.
TEST_F(JobConfigurationTest, ARunWhoseRowARestartedAgentMarkedFailedDoesNotMakeItReady) {
    auto job = Job();
    ULONGLONG key = 0;
    ASSERT_EQ(job->StartCollection(1, key), 1) << GetLastErrorString();
    SYSTEMTIME last{2024, 1, 0, 2, 9, 0, 0, 0}, current{2024, 1, 0, 2, 10, 0, 0, 0};
    ASSERT_EQ(job->SetCollectionRange(key, last, current, "", "1a:2b:3", 42, "/queue/sales.psh"), 1)
        << GetLastErrorString();
    // Plays the restarted agent by failing the row behind the job's back, while the job still
    // holds its lock and believes its run is collecting.
    ASSERT_TRUE(server.Exec("update corvane..corvAuditCollectHistory set status = 2 where status = 0"));
    // The run reports success, but its row has already left status 0. The call answers with a
    // result of its own, keeps the 2 and still gives the lock back, so the next run is not
    // blocked.
    EXPECT_EQ(job->CollectionCompletion(1, 1, key, nullptr), CAuditJobConfiguration::kCompletionTaken);
    EXPECT_EQ(server.Scalar("select status from corvane..corvAuditCollectHistory where rowkey=" + std::to_string(key)),
              "2");
    EXPECT_EQ(server.LockCount(), "0");
    EXPECT_NE(Log().find("was marked failed while this run collected"), std::string::npos) << Log();
    // A row still collecting completes as before.
    ULONGLONG second = 0;
    ASSERT_EQ(job->StartCollection(1, second), 1) << GetLastErrorString();
    EXPECT_EQ(job->CollectionCompletion(1, 1, second, nullptr), 1);
    EXPECT_EQ(server.Scalar("select status from corvane..corvAuditCollectHistory where rowkey=" +
                            std::to_string(second)),
              "1");
}

// Two tasks started together both find no run collecting at their stop-point
// read; only the first to add its row collects, the other adds none and
// gives its hold back.
TEST_F(JobConfigurationTest, ASecondRunOfADatabaseAddsNoRowWhileTheFirstCollects) {
    auto first = Job();
    auto second = Job();
    ULONGLONG key = 0, other = 0;
    ASSERT_EQ(first->StartCollection(1, key), 1) << GetLastErrorString();
    // The refused task must leave no trace: its key stays 0, the table keeps one row and the one
    // lock counted below is the first task's.
    EXPECT_EQ(second->StartCollection(1, other), CAuditJobConfiguration::kStartInProgress);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectHistory where databaseid = 1"), "1");
    EXPECT_EQ(server.LockCount(), "1");
    // Another database is not held up; after the first run the next starts.
    ASSERT_EQ(second->StartCollection(2, other), 1) << GetLastErrorString();
    ASSERT_EQ(second->CollectionCompletion(1, 2, other, nullptr), 1);
    ASSERT_EQ(first->CollectionCompletion(1, 1, key, nullptr), 1);
    // Succeeds only because the first run has completed. This run is left open on purpose; its
    // lock goes back when the object is destroyed.
    EXPECT_EQ(second->StartCollection(1, other), 1) << GetLastErrorString();
    EXPECT_GT(other, key);
}

TEST_F(JobConfigurationTest, TheLockGoesBackWhenTheConnectionDropsBeforeCompletion) {
    auto job = Job();
    ULONGLONG key = 0;
    ASSERT_EQ(job->StartCollection(1, key), 1) << GetLastErrorString();
    EXPECT_EQ(server.LockCount(), "1");
    // The job's connection is gone: the hold goes back on a fresh one.
    SQLDisconnect(job->GetConnection()->hdbc);
    EXPECT_EQ(job->CollectionCompletion(1, 1, key, nullptr), 1);
    EXPECT_EQ(server.LockCount(), "0");
    // LockCount asks the server and LocksHeld asks the job object; both must agree that nothing is
    // held.
    EXPECT_EQ(job->LocksHeld(), 0);
    EXPECT_EQ(server.Scalar("select status from corvane..corvAuditCollectHistory where rowkey=" + std::to_string(key)),
              "1");

    // When the server takes no connection at all, the hold cannot be given
    // back from here: the failure says so, and the hold must end with the
    // session that took it (the collection lock's own side).
    ASSERT_EQ(job->StartCollection(1, key), 1) << GetLastErrorString();
    EXPECT_EQ(server.LockCount(), "1");
    SQLDisconnect(job->GetConnection()->hdbc);
    // The fault is set after the disconnect, so the completion is the call that finds no way back
    // to the server.
    server.SetFault("refuse_logins", "1");
    EXPECT_EQ(job->CollectionCompletion(1, 1, key, nullptr), 0);
    // The completion fails, yet the job no longer counts the lock as its own; the log line checked
    // next is the record that it was not released.
    EXPECT_EQ(job->LocksHeld(), 0);
    EXPECT_NE(Log().find("The collection lock on Audited Server (local) could not be released; it ends with the "
                         "session that took it."),
              std::string::npos)
        << Log();
    // Logins work again before the job and the server object are destroyed.
    server.SetFault("refuse_logins", "0");
}

TEST_F(JobConfigurationTest, AJobThatEndsWithoutItsCompletionGivesItsLockBack) {
    {
        // Leaving this block destroys the job without a completion, so the release seen after it
        // comes from the destructor.
        auto job = Job();
        ULONGLONG key = 0;
        ASSERT_EQ(job->StartCollection(2, key), 1) << GetLastErrorString();
        EXPECT_EQ(server.LockCount(), "1");
    }
    EXPECT_EQ(server.LockCount(), "0");
    // A start that fails after the lock gives it back too.
    ASSERT_TRUE(server.Exec("drop table corvane..corvAuditCollectHistory"));
    auto job = Job();
    // Starts at 7 to show that a failed start sets the key to 0 and does not leave an old key that
    // could be taken for a new row.
    ULONGLONG key = 7;
    EXPECT_EQ(job->StartCollection(2, key), 0);
    EXPECT_EQ(key, 0u);
    EXPECT_NE(std::string(GetLastErrorString()).find("Could not update the collection history"), std::string::npos)
        << GetLastErrorString();
    EXPECT_EQ(server.LockCount(), "0");
}

TEST_F(JobConfigurationTest, ThePurgeKeepsTheEventsOfADatabaseWithoutAFinishedRun) {
    // The four events are chosen around the bound reached later, 12:00 on 2 January: one before
    // it, one exactly on it, one after it and one with no time at all.
    for (const char* t : {"'2024-01-01 08:00'", "'2024-01-02 12:00'", "'2024-01-04 08:00'", "NULL"})
        ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectEventData (eventtime, eventclass) "
                                            "values (") +
                                t + ", 14)"));
    History("('2024-01-03 10:00', 1, 1, '1:2:3', '2024-01-03 10:00')");
    // This failed run has a checkpoint time too, but status 2 does not count as finished, so hr
    // still blocks the purge.
    History("('2024-01-04 10:00', 2, 2, NULL, '2024-01-04 10:00')");
    auto job = Job();
    // "hr" audits and has only a failed run: nothing goes.
    EXPECT_EQ(job->TruncateEventData(), 0);
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectEventData"), "4");
    // Once it has a finished run, the earliest checkpoint less an hour bounds the purge.
    History("('2024-01-02 10:00', 4, 2, '4:5:6', '2024-01-02 13:00')");
    // The finished checkpoints are 3 January 10:00 for sales and 2 January 13:00 for hr. The
    // earlier one less an hour gives 2 January 12:00. The event on 1 January goes, and so does the
    // one without a time; the event at exactly 12:00 stays, so the bound itself is not purged.
    EXPECT_EQ(job->TruncateEventData(), 1);
    auto rows = server.Query("select eventtime from corvane..corvAuditCollectEventData order by eventtime");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].substr(0, 16), "2024-01-02 12:00");
    EXPECT_EQ(rows[1][0].substr(0, 16), "2024-01-04 08:00");
}

TEST_F(JobConfigurationTest, ConfigurationVariablesAndTheDatabaseCursor) {
    for (const char* v : {"(N'AgentMachine', N'testhost')", "(N'DegreeOfParallelism', N'2')",
                          "(N'NoreconstBlobs', N'TRUE')", "(N'DataFileShare', N'/share')"})
        ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectConfigVars values ") + v));
    auto job = Job();
    // Here 0 is the good result, whereas the calls that follow return 1 when they succeed.
    ASSERT_EQ(job->CheckConnection(), 0);
    char value[256];
    // The size works both ways: it carries the buffer's capacity in and the length of the text,
    // without its terminator, out. For the value 2 it comes back as 1.
    DWORD size = sizeof value;
    ASSERT_EQ(job->GetConfigVar("DegreeOfParallelism", value, size), 1);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(size, 1u);
    // The previous call left 1 in size, so it must be set to the full capacity again before it is
    // reused.
    size = sizeof value;
    EXPECT_EQ(job->GetConfigVar("MaxTempSpace", value, size), 0);
    DWORD status = 9;
    ASSERT_EQ(job->GetServerStatus(status), 1);
    EXPECT_EQ(status, 0u);
    Corvane::Version version;
    ASSERT_EQ(job->GetServerVersion(version), 1);
    EXPECT_EQ(version.GetMajor(), 2);
    EXPECT_EQ(version.GetMinor(), 3);
    int flag = 7;
    // The stored value is TRUE in capitals, which does not count, and the flag moves from 7 to 0.
    // The comparison is therefore case-sensitive.
    ASSERT_EQ(job->GetNoreconstBlobs(flag), 1);
    EXPECT_EQ(flag, 0);  // only "true"
    // The agent machine in another case is this computer.
    EXPECT_EQ(job->VerifyAgent(), 1);
    ASSERT_TRUE(server.Exec("update corvane..corvAuditCollectConfigVars set value=N'no-such-agent.invalid' where "
                            "optionname=N'AgentMachine'"));
    EXPECT_EQ(job->VerifyAgent(), 0);
    char mode[32];
    ASSERT_EQ(job->GetCollectionMode(1, mode, sizeof mode), 1);
    EXPECT_STREQ(mode, "basetable");
    // There is no database 99, yet the call succeeds with the default mode. A caller cannot use it
    // to find out whether a database exists.
    ASSERT_EQ(job->GetCollectionMode(99, mode, sizeof mode), 1);
    EXPECT_STREQ(mode, "basetable");
    ASSERT_TRUE(server.Exec("update corvane..corvAuditCollectDatabases set mode='noreconst' where databaseid=1"));
    ASSERT_EQ(job->GetCollectionMode(1, mode, sizeof mode), 1);
    EXPECT_STREQ(mode, "noreconst");
    DWORD id = 0;
    ASSERT_EQ(job->GetDBId("hr", id), 1);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(job->GetDBId("it's-not-there", id), 0);

    // Gives hr a run in progress, which is why its line below ends in 1 while the other two end in
    // 0.
    History("('2024-01-02 10:00', 0, 2, NULL, NULL)");
    CEnumerator* cursor = job->GetEnumerator();
    ASSERT_NE(cursor, nullptr);
    std::vector<std::string> seen;
    // The bound keeps a cursor that never reports its end from looping forever; three databases
    // and the end need only four rounds.
    for (int guard = 0; guard < 10; ++guard) {
        char name[256], pool[260], postDir[260], host[260], repository[260];
        DWORD dbId = 0, postAction = 9;
        WORD port = 0;
        int auditOn = -1, inProgress = -1;
        ASSERT_EQ(job->EnumerateDatabases(cursor, name, sizeof name, dbId, pool, sizeof pool, postAction, postDir,
                                          sizeof postDir, host, sizeof host, port, repository, sizeof repository,
                                          auditOn, inProgress),
                  1);
        // Reaching the end is also a successful call, so the return value cannot stop the loop.
        // The cursor's position must be tested before the buffers are read, because they start
        // uninitialised in each round.
        if (cursor->IsIdx(CEnumerator::kEnd)) break;
        seen.push_back(std::string(name) + "|" + std::to_string(dbId) + "|" + pool + "|" + std::to_string(postAction) +
                       "|" + postDir + "|" + host + ":" + std::to_string(port) + "|" + repository + "|" +
                       std::to_string(auditOn) + "|" + std::to_string(inProgress));
    }
    // The caller gives the cursor back once the loop is done; the collected strings are copies and
    // do not depend on it.
    cursor->Release();
    EXPECT_EQ(seen, (std::vector<std::string>{"sales|1|/pool/sales|1|/pool/done|rephost:19536|REPSRV:repo1|1|0",
                                              "hr|2||0||rephost:19536|REPSRV:repo1|1|1",
                                              "old|3||0||rephost:19536|REPSRV:repo2|0|0"}));
}

TEST(QuoteNameTest, ANameStaysOneName) {
    EXPECT_EQ(QuoteName("corvane"), "[corvane]");
    // Each closing bracket inside the name is doubled, so a]b becomes a]]b and only the last
    // bracket ends the name. Without that the text after the first bracket would run as SQL.
    EXPECT_EQ(QuoteName("a]b; drop table x--"), "[a]]b; drop table x--]");
}

TEST_F(JobConfigurationTest, TraceDataFilesUpToTheCheckpointKeyAreTakenAndCleared) {
    std::string share = dir / "share";
    std::filesystem::create_directory(share);
    ASSERT_TRUE(server.Exec("insert into corvane..corvAuditCollectConfigVars values (N'DataFileShare', N'" + share +
                            "')"));
    // The rows get their keys in this order, from 1 for a.vad to 4 for open.vad. A dbid of NULL
    // marks a file common to the databases, and status 0 one that is not complete.
    struct File {
        const char* name;
        const char* dbid;
        int status;
    } files[] = {{"a.vad", "1", 1}, {"common.vad", "NULL", 1}, {"other.vad", "2", 1}, {"open.vad", "1", 0}};
    for (const File& f : files) {
        std::ofstream(share + "/" + f.name) << "x";
        ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectDataFiles (filename, dbid, status) "
                                            "values (N'") +
                                f.name + "', " + f.dbid + ", " + std::to_string(f.status) + ")"));
    }
    auto job = Job();
    ULONGLONG key = 0;
    ASSERT_EQ(job->CheckPointTraceFiles(1, 1, key), 1) << GetLastErrorString();
    // For database 1, other.vad with key 3 belongs to another database and open.vad with key 4 is
    // still open, which leaves key 2 as the highest.
    EXPECT_EQ(key, 2u);  // the common file, the newest complete one of the database
    EXPECT_EQ(CountJournal(server.Machine().journal(), "5"), 1);
    IStringList* list = nullptr;
    ASSERT_EQ(job->GetTraceFileList(1, 1, key, list), 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2u);
    // The list joins share and file name with a backslash, although the files on disk were created
    // with a slash.
    EXPECT_EQ(std::string((*list)[0]), share + "\\a.vad");
    EXPECT_EQ(std::string((*list)[1]), share + "\\common.vad");
    list->Release();
    // Takes the same key as the list, so it removes just the files that were handed out. Each file
    // goes together with its row, and the common file is included.
    ASSERT_EQ(job->ClearTraceFiles(1, 1, key), 1);
    EXPECT_FALSE(std::filesystem::exists(share + "/a.vad"));
    EXPECT_FALSE(std::filesystem::exists(share + "/common.vad"));
    EXPECT_TRUE(std::filesystem::exists(share + "/other.vad"));
    EXPECT_TRUE(std::filesystem::exists(share + "/open.vad"));
    auto rows = server.Query("select filename from corvane..corvAuditCollectDataFiles order by rowkey");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "other.vad");
    EXPECT_EQ(rows[1][0], "open.vad");
}

TEST_F(JobConfigurationTest, TheTableCursorAndTheDatabaseReaders) {
    // The third table belongs to database 2 and must not show up when the cursor is asked for
    // database 1.
    for (const char* t : {"(1, N'dbo.orders', N'id', N'*', N'', N'INSERT;UPDATE;DELETE')",
                          "(1, N'dbo.lines', N'order_id,line', N'qty', N'note', N'SELECT')",
                          "(2, N'dbo.staff', N'id', N'*', N'', N'UPDATE')"})
        ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectTables (databaseid, tablename, "
                                            "logicalkey, includecolumns, excludecolumns, opfilter) values ") +
                                t));
    for (const char* v : {"(N'StartTime', N'2024-01-02 03:04:05.000')", "(N'Frequency', N'60')",
                          "(N'CorvaneProfilerDatabase', N'corvane')"})
        ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectConfigVars values ") + v));
    auto job = Job();
    CEnumerator* cursor = job->GetEnumerator();
    ASSERT_NE(cursor, nullptr);
    std::vector<std::string> seen;
    for (int guard = 0; guard < 10; ++guard) {
        char name[256], key[256], include[256], exclude[256], filter[256];
        ASSERT_EQ(job->EnumerateDatabaseTables(cursor, 1, name, sizeof name, key, sizeof key, include, sizeof include,
                                               exclude, sizeof exclude, filter, sizeof filter),
                  1);
        // As with the database cursor, the end arrives as a successful call, and the buffers may
        // be read only when this test does not break out.
        if (cursor->IsIdx(CEnumerator::kEnd)) break;
        seen.push_back(std::string(name) + "|" + key + "|" + include + "|" + exclude + "|" + filter);
    }
    cursor->Release();
    EXPECT_EQ(seen, (std::vector<std::string>{"dbo.orders|id|*||INSERT;UPDATE;DELETE",
                                              "dbo.lines|order_id,line|qty|note|SELECT"}));
    char text[260];
    WORD port = 0;
    ASSERT_EQ(job->GetRepositoryHost(1, text, sizeof text, port), 1);
    EXPECT_STREQ(text, "rephost");
    EXPECT_EQ(port, 19536);
    ASSERT_EQ(job->GetRepositoryName(1, text, sizeof text), 1);
    EXPECT_STREQ(text, "REPSRV:repo1");
    ASSERT_EQ(job->GetBackupLogPoolPath(1, text, sizeof text), 1);
    EXPECT_STREQ(text, "/pool/sales");
    // Unlike GetCollectionMode, this reader has no default to fall back on: an unknown database
    // gives 0 and a line in the log.
    EXPECT_EQ(job->GetRepositoryName(99, text, sizeof text), 0);
    EXPECT_NE(Log().find("Cannot find repository name\n"), std::string::npos);
    ASSERT_EQ(job->GetProfilerDB(text, sizeof text), 1);
    EXPECT_STREQ(text, "corvane");
    SYSTEMTIME start{};
    DWORD frequency = 0;
    // Both settings are stored as text; the call turns the start into a SYSTEMTIME and the
    // frequency into a number.
    ASSERT_EQ(job->GetSchedule(start, frequency), 1);
    SYSTEMTIME expected{2024, 1, 0, 2, 3, 4, 5, 0};
    EXPECT_EQ(CompareTime(&start, &expected), 0);
    EXPECT_EQ(frequency, 60u);
}
