// The run of the collection task against an audited server whose
// configuration database names two audited databases (and one no longer
// audited), with task bodies of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AuditJobConfiguration.h"
#include "CollectionTestSupport.h"
#include "CommandLine.h"
#include "Driver.h"
#include "Logger.h"
#include "Reporting.h"
#include "log/SorbexRecords.h"

namespace {

std::atomic<int> g_arrived{0};
std::atomic<int> g_ran{0};
const char* g_failing = "hr";  // the database whose task fails

bool StartTestLogReader(DWORD, ULONGLONG) { return true; }

// Takes the history row, composes its own report text, waits until the
// other task has composed its text too, and completes the row with the text
// it then reads.
unsigned int TestWorker(corvTLSStruct* record) {
    ++g_ran;
    CAuditJobConfiguration job(record->auditedServer.c_str(), record->login.c_str(), record->password.c_str(),
                               "corvane");
    ULONGLONG key = 0;
    bool ok = job.StartCollection(record->databaseId, key) == 1;
    bool fail = record->databaseName == g_failing;
    SYSTEMTIME checkpoint{2024, 1, 0, 5, 10, 0, 0, 0};
    if (ok && !fail) ok = job.SetCollectionRange(key, checkpoint, checkpoint, "", "1:2:3", 0, "/q/x.psh") == 1;
    LastErrorString().Format(fail ? "Collection of %s failed." : "Collection of %s done.",
                             record->databaseName.c_str());
    ++g_arrived;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_arrived < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string text = GetLastErrorString();
    if (fail) ReportError();
    job.CollectionCompletion(ok && !fail, record->databaseId, key, text.c_str());
    MutexHolder hold(record->lock);
    record->failed = (fail || !ok) ? 1 : 0;
    return 0;
}

// The first task takes a while, so that the second is still queued when the
// dispatch fails.
unsigned int SlowWorker(corvTLSStruct* record) {
    if (g_ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CAuditJobConfiguration job(record->auditedServer.c_str(), record->login.c_str(), record->password.c_str(),
                               "corvane");
    ULONGLONG key = 0;
    bool ok = job.StartCollection(record->databaseId, key) == 1;
    ok = job.CollectionCompletion(ok, record->databaseId, key, nullptr) == 1 && ok;
    ++g_ran;
    MutexHolder hold(record->lock);
    record->failed = ok ? 0 : 1;
    return 0;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start()) << server.Error();
        for (const char* v : {"(N'AgentMachine', N'TESTHOST')", "(N'DegreeOfParallelism', N'2')"})
            ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectConfigVars values ") + v));
        const char* insert = "insert into corvane..corvAuditCollectDatabases (databasename, auditon, backupppid, "
                             "globalrepositoryname) values ";
        ASSERT_TRUE(server.Exec(std::string(insert) + "(N'sales', '1', 0, N'R:1')"));
        ASSERT_TRUE(server.Exec(std::string(insert) + "(N'hr', '1', 0, N'R:1')"));
        ASSERT_TRUE(server.Exec(std::string(insert) + "(N'old', '0', 0, N'R:1')"));
        for (const char* t : {"'2024-01-01 08:00'", "'2024-01-06 08:00'"})
            ASSERT_TRUE(server.Exec(std::string("insert into corvane..corvAuditCollectEventData (eventtime, "
                                                "eventclass) values (") +
                                    t + ", 14)"));
        g_arrived = 0;
        g_ran = 0;
    }
    void TearDown() {
        logger.Close();
        g_ReportToLog = g_ReportToSysOut = 1;
        g_ReportViaEmail = g_ReportErrorsOnly = 0;
    }
    int Run(const CollectionHooks& hooks) {
        g_run = RunParameters();
        std::vector<std::string> args = {"cvexport", "-S", kTestServer, "-L", kTestLogin, "-I", dir.path(), "-C",
                                         "corvane"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ScopedEnv password(kPasswordVariable, kTestPassword);
        testing::internal::CaptureStderr();
        int code = RunCollection((int)args.size(), argv.data(), hooks);
        stderrText = testing::internal::GetCapturedStderr();
        return code;
    }
    std::string Detail(const char* database) {
        return server.Scalar(std::string("select h.detailedstatus from corvane..corvAuditCollectHistory h join "
                                         "corvane..corvAuditCollectDatabases d on d.databaseid=h.databaseid where "
                                         "d.databasename=N'") +
                             database + "'");
    }

    TempDir dir;
    AuditedServer server;
    std::string stderrText;
};

}  // namespace

TEST_F(DriverTest, AFailedTaskGivesExitCodeTwoAndNoPurge) {
    CollectionHooks hooks;
    hooks.startLogReader = StartTestLogReader;
    hooks.exportWorker = TestWorker;
    g_failing = "hr";
    EXPECT_EQ(Run(hooks), 2) << stderrText;
    EXPECT_EQ(g_ran, 2);
    // Each row carries its own task's text, not the other's.
    EXPECT_EQ(Detail("sales"), "Collection of sales done.");
    EXPECT_EQ(Detail("hr"), "Collection of hr failed.");
    EXPECT_NE(stderrText.find("Collection of hr failed."), std::string::npos) << stderrText;
    EXPECT_EQ(stderrText.find("Collection of sales done."), std::string::npos) << stderrText;
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectEventData"), "2");
    EXPECT_EQ(server.LockCount(), "0");
}

TEST_F(DriverTest, SucceedingTasksGiveExitCodeZeroAndThePurge) {
    CollectionHooks hooks;
    hooks.startLogReader = StartTestLogReader;
    hooks.exportWorker = TestWorker;
    g_failing = "none";
    EXPECT_EQ(Run(hooks), 0) << stderrText;
    EXPECT_EQ(g_ran, 2);
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectHistory where status=1"), "2");
    // The events before both checkpoints less an hour are gone.
    auto rows = server.Query("select eventtime from corvane..corvAuditCollectEventData");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].substr(0, 10), "2024-01-06");
}

TEST_F(DriverTest, WithoutItsWorkerTheProgramRefusesToCollect) {
    EXPECT_EQ(Run(CollectionHooks()), 1);
    EXPECT_NE(stderrText.find("does not contain the per-database collection worker"), std::string::npos) << stderrText;
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectHistory"), "0");
}

TEST_F(DriverTest, AnotherAgentsServerIsNotCollected) {
    ASSERT_TRUE(server.Exec("update corvane..corvAuditCollectConfigVars set value=N'OTHERHOST.invalid' where "
                            "optionname=N'AgentMachine'"));
    CollectionHooks hooks;
    hooks.startLogReader = StartTestLogReader;
    hooks.exportWorker = TestWorker;
    EXPECT_EQ(Run(hooks), 1);
    EXPECT_NE(stderrText.find("Collection Agent mismatch."), std::string::npos) << stderrText;
    EXPECT_EQ(g_ran, 0);
}

// A task queued when the dispatch fails still runs to its end: the pool
// is drained before it goes. The third row's port does not fit its 16 bits,
// so its fetch fails after two tasks were queued on the one worker.
TEST_F(DriverTest, TasksQueuedBeforeTheErrorExitRunToTheirEnd) {
    ASSERT_TRUE(server.Exec("update corvane..corvAuditCollectConfigVars set value=N'1' where "
                            "optionname=N'DegreeOfParallelism'"));
    ASSERT_TRUE(server.Exec("update corvane..corvAuditCollectDatabases set auditon='1', repositoryhostport=70000 "
                            "where databasename=N'old'"));
    CollectionHooks hooks;
    hooks.startLogReader = StartTestLogReader;
    hooks.exportWorker = SlowWorker;
    g_failing = "none";
    EXPECT_EQ(Run(hooks), 1) << stderrText;
    EXPECT_NE(stderrText.find("Failed to enumerate audited databases on Audited Server (local)."), std::string::npos)
        << stderrText;
    EXPECT_EQ(g_ran, 2);
    EXPECT_EQ(server.Scalar("select count(*) from corvane..corvAuditCollectHistory where status=1"), "2");
    EXPECT_EQ(server.LockCount(), "0");
}

TEST(LogReaderCallbackTest, StatusKindsGoToTheLogAsText) {
    TempDir dir;
    logger.Close();
    logger.SetDebugOutputThreshold(LogOff);
    ASSERT_TRUE(logger.OpenLogFile((dir / "test.log").c_str(), LogDebugInfo));
    STATUS status{};
    struct Case {
        uint32_t kind;
        const char* message;
    } cases[] = {{1000, "an error %s %n"}, {1001, "a warning"}, {1002, "information"}, {7, "not logged"},
                 {1000, ""}};
    for (const Case& c : cases) {
        status.kind = c.kind;
        status.message = c.message;
        EXPECT_EQ(CLogReaderCallback(&status), 1);
    }
    EXPECT_EQ(CLogReaderCallback(nullptr), 1);
    logger.Close();
    std::string log = ReadWholeFile(dir / "test.log");
    EXPECT_NE(log.find("an error %s %n"), std::string::npos) << log;
    EXPECT_NE(log.find("a warning"), std::string::npos);
    EXPECT_NE(log.find("information"), std::string::npos);
    EXPECT_EQ(log.find("not logged"), std::string::npos);
    logger.SetDebugOutputThreshold(LogDebugInfo);
}
