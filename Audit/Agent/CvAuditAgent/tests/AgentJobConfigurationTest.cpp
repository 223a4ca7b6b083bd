// The agent's job configuration against the SQL Server stand-in, on tables
// made by the console's script.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "AgentJobConfiguration.h"
#include "AgentTestSupport.h"
#include "TimeUtil.h"

using namespace CvAudit;
using AgentTesting::FileExists;
using AgentTesting::MakeFile;

namespace {

// A local time `days` before now as the stored text form.
std::string DaysAgo(double days) {
    SYSTEMTIME t{};
    TicksToSYSTEMTIME(GetCurrentTicks() - static_cast<int64_t>(days * 86400), t);
    char text[kSysTimeTextSize];
    return SysTimeToTCHAR(text, t);
}

class AgentJobConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ("", server.Start());
        sales = std::stoi(server.AddDatabase("sales", "rephost", 19536, "REPSRV:repo1"));
        hr = std::stoi(server.AddDatabase("hr", "", 0, ""));
        std::filesystem::create_directories(queue);
    }
    std::unique_ptr<CAuditJobConfiguration> Job() {
        return std::make_unique<CAuditJobConfiguration>(AgentTesting::kServer, AgentTesting::kLogin,
                                                        AgentTesting::kPassword, "corvane");
    }
    int Rows() { return std::stoi(server.Value("select count(*) from corvAuditCollectHistory")); }

    AgentTesting::AuditedServer server;
    TempDir files;
    std::string queue = files / "queue";
    int sales = 0, hr = 0;
};

}  // namespace

TEST_F(AgentJobConfigurationTest, ConnectionCheckTellsRefusalsFromUnreachableServers) {
    EXPECT_EQ(0, Job()->CheckCommonConnection());
    CAuditJobConfiguration wrong(AgentTesting::kServer, "sa", "wrong", "corvane");
    EXPECT_EQ(18456, wrong.CheckCommonConnection());
    CAuditJobConfiguration missing("(local)\\NOSUCH", "sa", "secret", "corvane");
    int result = missing.CheckCommonConnection();
    EXPECT_NE(0, result);
    EXPECT_NE(18456, result);
    // A connection that stops answering is replaced once the server is back.
    auto job = Job();
    ASSERT_EQ(0, job->CheckCommonConnection());
    server.Stop();
    EXPECT_NE(0, job->CheckCommonConnection());
    ASSERT_EQ("", server.Restart());
    EXPECT_EQ(0, job->CheckCommonConnection());
}

TEST_F(AgentJobConfigurationTest, ConfigurationVariables) {
    server.Run("delete corvAuditCollectConfigVars");
    auto job = Job();
    DWORD status = 7;
    SYSTEMTIME start{};
    DWORD frequency = 9;
    Corvane::Version version;
    EXPECT_EQ(0, job->GetServerStatus(status));
    EXPECT_EQ(0, job->GetSchedule(start, frequency));
    EXPECT_EQ(0, job->GetServerVersion(version));

    server.SetVar("Status", "3");
    server.SetVar("StartTime", "2005-01-01 00:00:00.000");
    EXPECT_EQ(0, job->GetSchedule(start, frequency)) << "Frequency is missing";
    server.SetVar("Frequency", "60");
    server.SetVar("SchemaVersion", "2.3.1005.175.0");
    EXPECT_EQ(1, job->GetServerStatus(status));
    EXPECT_EQ(3u, status);
    ASSERT_EQ(1, job->GetSchedule(start, frequency));
    EXPECT_EQ(2005, start.wYear);
    EXPECT_EQ(1, start.wMonth);
    EXPECT_EQ(1, start.wDay);
    EXPECT_EQ(60u, frequency);
    EXPECT_EQ(1, job->GetServerVersion(version));

    server.SetVar("SchemaVersion", "not a version");
    AgentTesting::LogCapture log;
    EXPECT_EQ(0, job->GetServerVersion(version));
    EXPECT_NE(std::string::npos, log.Text().find("Invalid version string")) << log.Text();
}

TEST_F(AgentJobConfigurationTest, DatabaseReads) {
    auto job = Job();
    DWORD id = 0;
    ASSERT_EQ(1, job->GetDBId("sales", id));
    EXPECT_EQ(static_cast<DWORD>(sales), id);
    {
        AgentTesting::LogCapture log;
        EXPECT_EQ(0, job->GetDBId("x' or '1'='1", id));
        EXPECT_NE(std::string::npos, log.Text().find("Cannot find database")) << log.Text();
    }
    char host[260], name[260];
    WORD port = 0;
    ASSERT_EQ(1, job->GetRepositoryHost(sales, host, sizeof host, port));
    EXPECT_STREQ("rephost", host);
    EXPECT_EQ(19536, port);
    ASSERT_EQ(1, job->GetRepositoryName(sales, name, sizeof name));
    EXPECT_STREQ("REPSRV:repo1", name);
    EXPECT_EQ(0, job->GetRepositoryName(999, name, sizeof name));

    server.AddHistory(hr, kCollecting, "", "");
    CDBTableEnumerator* cursor = job->GetEnumerator();
    ASSERT_NE(nullptr, cursor);
    std::map<std::string, std::pair<DWORD, DWORD>> seen;  // name -> (audited, in progress)
    for (;;) {
        char db[260], logDir[260], dir[260], rhost[260], rname[260];
        DWORD dbId, pool, audited, inProgress;
        WORD rport;
        ASSERT_EQ(1, job->EnumerateDatabases(cursor, db, sizeof db, dbId, logDir, sizeof logDir, pool, dir, sizeof dir,
                                             rhost, sizeof rhost, rport, rname, sizeof rname, audited, inProgress));
        if (cursor->GetPosition() == -1) break;
        seen[db] = {audited, inProgress};
    }
    cursor->Release();
    EXPECT_EQ((std::pair<DWORD, DWORD>{1, 0}), seen["sales"]);
    EXPECT_EQ((std::pair<DWORD, DWORD>{1, 1}), seen["hr"]);
    EXPECT_EQ(2u, seen.size());
}

TEST_F(AgentJobConfigurationTest, QueuedPushFilesAndTheirTransferWithAnApostropheInThePath) {
    std::string file = MakeFile(queue + "/o'brien_sales_1.tmp");
    std::string row = server.AddHistory(sales, kReadyForTransfer, file, "10:20:1");
    // Same file name, another end LSN: a different row that must not move.
    std::string other = server.AddHistory(sales, kReadyForTransfer, file, "10:20:2");
    server.AddHistory(sales, kTransferred, queue + "/done.tmp", "9:1:1");

    auto job = Job();
    CDBTableEnumerator* cursor = job->GetEnumerator();
    ASSERT_NE(nullptr, cursor);
    std::vector<std::pair<std::string, std::string>> queued;
    for (;;) {
        DWORD id = 0;
        char name[260], lsn[64], start[64], end[64];
        ASSERT_EQ(1, job->EnumerateQueuedPushFiles(cursor, id, name, sizeof name, lsn, sizeof lsn, start,
                                                   sizeof start, end, sizeof end));
        if (cursor->GetPosition() == -1) break;
        EXPECT_EQ(static_cast<DWORD>(sales), id);
        EXPECT_EQ(0, std::string(start).rfind("2005-01-01 00:00:00", 0)) << start;
        queued.emplace_back(name, lsn);
    }
    cursor->Release();
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ(file, queued[0].first);

    ASSERT_EQ(0, job->CheckCommonConnection());
    EXPECT_EQ(1, job->StartTransfer(sales, file.c_str(), "10:20:1"));
    EXPECT_EQ("3", server.StatusOf(row));
    EXPECT_EQ("1", server.StatusOf(other));
    EXPECT_EQ(1, job->TransferCompletion(1, sales, file.c_str(), "10:20:1"));
    EXPECT_EQ("4", server.StatusOf(row));
    EXPECT_EQ(1, job->TransferCompletion(0, sales, file.c_str(), "10:20:2"));
    EXPECT_EQ("5", server.StatusOf(other));
    // An update that matches no row succeeds.
    EXPECT_EQ(1, job->TransferCompletion(1, sales, "no such file", "1:1:1"));
}

TEST_F(AgentJobConfigurationTest, RestartCleanupDeletesOnlyFilesInsideTheQueue) {
    std::string partial = MakeFile(queue + "/partial.tmp");
    std::string outside = MakeFile(files / "precious.txt");
    std::filesystem::create_directories(files / "elsewhere");
    std::string linkTarget = MakeFile(files / "elsewhere/target.txt");
    ASSERT_EQ(0, ::symlink(linkTarget.c_str(), (queue + "/link.tmp").c_str()));
    std::string r0 = server.AddHistory(sales, kCollecting, partial, "");
    std::string r1 = server.AddHistory(sales, kCollecting, outside, "");
    std::string r2 = server.AddHistory(sales, kCollecting, queue + "/../precious.txt", "");
    std::string r3 = server.AddHistory(sales, kCollecting, queue + "/link.tmp", "");
    std::string r4 = server.AddHistory(sales, kTransferring, MakeFile(queue + "/sending.tmp"), "5:5:5");
    std::string r5 = server.AddHistory(sales, kTransferFailed, queue + "/failed.tmp", "6:6:6");

    AgentTesting::LogCapture log;
    ASSERT_EQ(1, Job()->DoRestartCleanup(queue.c_str()));
    EXPECT_FALSE(FileExists(partial));
    EXPECT_TRUE(FileExists(outside));
    EXPECT_TRUE(FileExists(linkTarget));
    EXPECT_TRUE(FileExists(queue + "/sending.tmp"));
    for (const std::string& r : {r0, r1, r2, r3}) EXPECT_EQ("2", server.StatusOf(r));
    EXPECT_EQ("1", server.StatusOf(r4));
    EXPECT_EQ("5", server.StatusOf(r5));
    std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("precious.txt' is not inside the queue directory")) << text;
    EXPECT_NE(std::string::npos, text.find("link.tmp' is not inside the queue directory")) << text;
}

TEST_F(AgentJobConfigurationTest, RunsOfEndedTasksAreResolvedAsFailedAndTransfersLeftAlone) {
    EXPECT_EQ(0, Job()->ResolveInterruptedCollections(queue.c_str())) << "no run collecting, nothing to resolve";
    std::string partial = MakeFile(queue + "/killed.tmp");
    std::string r0 = server.AddHistory(sales, kCollecting, partial, "");
    std::string r1 = server.AddHistory(hr, kCollecting, "", "");
    std::string r2 = server.AddHistory(sales, kTransferring, MakeFile(queue + "/sending.tmp"), "5:5:5");
    std::string r3 = server.AddHistory(sales, kReadyForTransfer, MakeFile(queue + "/ready.tmp"), "6:6:6");

    AgentTesting::LogCapture log;
    EXPECT_EQ(2, Job()->ResolveInterruptedCollections(queue.c_str()));
    EXPECT_FALSE(FileExists(partial));
    EXPECT_EQ("2", server.StatusOf(r0));
    EXPECT_EQ("2", server.StatusOf(r1));
    // A transfer in progress belongs to the running agent's own threads.
    EXPECT_EQ("3", server.StatusOf(r2));
    EXPECT_EQ("1", server.StatusOf(r3));
    EXPECT_TRUE(FileExists(queue + "/sending.tmp"));
    EXPECT_TRUE(FileExists(queue + "/ready.tmp"));
    EXPECT_NE(std::string::npos, log.Text().find("ended without completing")) << log.Text();
    EXPECT_EQ(0, Job()->ResolveInterruptedCollections(queue.c_str()));
}

TEST_F(AgentJobConfigurationTest, FailedTransfersOfRecentRunsAreReset) {
    std::string recent = server.AddHistory(sales, kTransferFailed, queue + "/a.tmp", "1:1:1", DaysAgo(0.5));
    std::string old = server.AddHistory(sales, kTransferFailed, queue + "/b.tmp", "1:1:2", DaysAgo(2));
    SYSTEMTIME since{};
    TicksToSYSTEMTIME(GetCurrentTicks() - 86400, since);
    ASSERT_EQ(1, Job()->ResetTransferFailures(since));
    EXPECT_EQ("1", server.StatusOf(recent));
    EXPECT_EQ("5", server.StatusOf(old));
}

TEST_F(AgentJobConfigurationTest, TruncationPurgesOnlyFinalRowsAndKeepsTheNewest) {
    struct Row {
        int status;
        double age;  // days; negative: NULL checkpoint time
        bool kept;
    };
    const std::vector<Row> rows = {
        {kCollectionFailed, 3, false}, {kTransferred, 3, false},  {kReadyForTransfer, 3, true},
        {kTransferFailed, 3, true},    {kCollecting, 3, true},    {kTransferring, 3, true},
        {kTransferred, -1, true},      {kTransferred, 0.5, true}, {kTransferred, 3, true},  // the newest
    };
    std::vector<std::string> keys;
    for (const Row& r : rows)
        keys.push_back(server.AddHistory(sales, r.status, queue + "/f" + std::to_string(keys.size()) + ".tmp",
                                         "1:1:" + std::to_string(keys.size()), "2005-01-01 00:00:00",
                                         r.age < 0 ? "" : DaysAgo(r.age)));
    // The other database's only row is old and final: it stays too.
    std::string hrOnly = server.AddHistory(hr, kTransferred, "", "", "2005-01-01", DaysAgo(30));
    server.Run("insert into corvAuditCollectEventData (eventtime, eventclass) values ('" + DaysAgo(3) + "', 1)");
    server.Run("insert into corvAuditCollectEventData (eventtime, eventclass) values ('" + DaysAgo(0.5) + "', 1)");
    MakeFile(queue + "/f1.tmp");  // a purged row's file still on disk
    server.SetVar("retainval", "1");

    AgentTesting::LogCapture log;
    ASSERT_EQ(1, Job()->TruncateConfigDB());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].kept ? std::to_string(rows[i].status) : "<none>", server.StatusOf(keys[i])) << "row " << i;
    EXPECT_EQ("4", server.StatusOf(hrOnly));
    EXPECT_EQ("1", server.Value("select count(*) from corvAuditCollectEventData"));
    std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("f2.tmp")) << "a kept old row is reported: " << text;
    EXPECT_NE(std::string::npos, text.find("f1.tmp' of a purged collection history row is still on disk")) << text;
}

TEST_F(AgentJobConfigurationTest, TruncationRetainValues) {
    struct Case {
        const char* retainval;  // null: no row
        double age;
        bool kept;
    } cases[] = {{"0", 400, true}, {nullptr, 14, true}, {nullptr, 16, false}, {"1", 0.9, true}, {"1", 1.1, false}};
    for (const Case& c : cases) {
        server.Run("delete corvAuditCollectHistory");
        server.Run("delete corvAuditCollectConfigVars");
        if (c.retainval) server.SetVar("retainval", c.retainval);
        std::string row = server.AddHistory(sales, kTransferred, "", "1:1:1", "2005-01-01", DaysAgo(c.age));
        server.AddHistory(sales, kTransferred, "", "1:1:2", "2005-01-01", DaysAgo(0));
        ASSERT_EQ(1, Job()->TruncateConfigDB());
        EXPECT_EQ(c.kept ? "4" : "<none>", server.StatusOf(row))
            << (c.retainval ? c.retainval : "no retainval") << " age " << c.age;
    }
}

// The last transferred run is the next run's stop point: a newer failed run
// must not let either purge take it, or the next run collects the whole log
// again and delivers every change a second time.
TEST_F(AgentJobConfigurationTest, PurgesKeepTheStopPointBehindANewerFailedRun) {
    server.SetVar("retainval", "1");
    for (int purge = 0; purge < 2; ++purge) {
        server.Run("delete corvAuditCollectHistory");
        std::string older = server.AddHistory(sales, kTransferred, "", "1:1:1", "2005-01-01", DaysAgo(4));
        std::string stop = server.AddHistory(sales, kTransferred, "", "1:1:2", "2005-01-01", DaysAgo(3));
        std::string failed = server.AddHistory(sales, kCollectionFailed, "", "1:1:3", "2005-01-01", DaysAgo(3));
        std::string collecting = server.AddHistory(sales, kCollecting, "", "", "2005-01-01", "");
        if (purge == 0)
            ASSERT_EQ(1, Job()->TruncateConfigDB());
        else
            ASSERT_EQ(1, Job()->ClearCollectionHistory("sales"));
        EXPECT_EQ("<none>", server.StatusOf(older)) << "purge " << purge;
        EXPECT_EQ("4", server.StatusOf(stop)) << "purge " << purge;
        EXPECT_EQ("2", server.StatusOf(failed)) << "purge " << purge;
        EXPECT_EQ("0", server.StatusOf(collecting)) << "purge " << purge;
    }
}

TEST_F(AgentJobConfigurationTest, HistoryPurgeKeepsTheNewestRowOfEachDatabase) {
    std::string a = server.AddHistory(sales, kTransferred, "", "1");
    std::string b = server.AddHistory(sales, kCollectionFailed, "", "2");
    std::string c = server.AddHistory(sales, kTransferred, "", "3");
    std::string d = server.AddHistory(sales, kTransferred, "", "4");
    std::string only = server.AddHistory(hr, kTransferred, "", "5");
    auto job = Job();
    EXPECT_EQ(1, job->ClearCollectionHistory("not audited"));
    EXPECT_EQ(5, Rows());
    EXPECT_EQ(1, job->ClearCollectionHistory("sales"));
    EXPECT_EQ("<none>", server.StatusOf(a));
    EXPECT_EQ("2", server.StatusOf(b));
    EXPECT_EQ("<none>", server.StatusOf(c));
    EXPECT_EQ("4", server.StatusOf(d));
    EXPECT_EQ("4", server.StatusOf(only));
    std::string e = server.AddHistory(hr, kTransferred, "", "6");
    EXPECT_EQ(1, job->ClearCollectionHistory(nullptr));
    EXPECT_EQ("<none>", server.StatusOf(only));
    EXPECT_EQ("4", server.StatusOf(e));
}

TEST_F(AgentJobConfigurationTest, TheSysadminTestAsksTheServer) {
    struct Case {
        const char* login;
        const char* password;
        int result;
        int sysadmin;
    } cases[] = {{"sa", AgentTesting::kPassword, 1, 1}, {"auditor", "Audit-Pw-1", 1, 0}, {"auditor", "wrong", 0, 0}};
    for (const Case& c : cases) {
        int sysadmin = -1;
        std::string error;
        EXPECT_EQ(c.result, IsSysadminLogin(AgentTesting::kServer, c.login, c.password, sysadmin, error))
            << c.login << ": " << error;
        EXPECT_EQ(c.sysadmin, sysadmin) << c.login;
        if (!c.result) {
            EXPECT_NE(std::string::npos, error.find("Login failed")) << error;
        }
    }
    // The auditor reads sysobjects as any login may: that says nothing of
    // its server role.
    auto db = std::make_unique<DB>(AgentTesting::kServer, "master", "auditor", "Audit-Pw-1", nullptr);
    ASSERT_TRUE(db->isObjectReady()) << db->GetSTMTError();
    EXPECT_EQ("", AgentTesting::Exec(*db, "select * from sysobjects"));
}
