// The audited server object against the SQL Server stand-in: synchronous
// and asynchronous starts, going offline and back, polling that never gives
// up, stopping, and the cursor over ready push files.
#include <gtest/gtest.h>

#include <filesystem>

#include "AgentSrvObj.h"
#include "AgentTestSupport.h"
#include "AgentTimings.h"
#include "NetTestSupport.h"

using namespace CvAudit;
using AgentTesting::FileExists;
using AgentTesting::MakeFile;

namespace {

constexpr int kWaitMs = 120000;

class AgentSrvObjTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ("", server.Start());
        sales = std::stoi(server.AddDatabase("sales", "rephost", 19536, "REPSRV:repo1"));
        std::filesystem::create_directories(queue);
        Timings().pollIntervalMs = 100;
        Timings().pollBackoffMaxMs = 400;
    }
    void TearDown() override {
        Timings().pollIntervalMs = AgentTimings().pollIntervalMs.load();
        Timings().pollBackoffMaxMs = AgentTimings().pollBackoffMaxMs.load();
    }
    std::unique_ptr<CSrvObj> Object(const char* password = AgentTesting::kPassword) {
        return std::make_unique<CSrvObj>(AgentTesting::kServer, AgentTesting::kLogin, password, "corvane",
                                         "SQL Server", queue.c_str());
    }
    void Schedule() {
        server.SetVar("StartTime", "2005-01-01 00:00:00.000");
        server.SetVar("Frequency", "60");
    }

    AgentTesting::AuditedServer server;
    TempDir files;
    std::string queue = files / "queue";
    int sales = 0;
};

}  // namespace

TEST_F(AgentSrvObjTest, ASynchronousStartReadsTheScheduleAndRepairsTheHistory) {
    Schedule();
    std::string partial = MakeFile(queue + "/partial.tmp");
    std::string collecting = server.AddHistory(sales, kCollecting, partial, "");
    std::string sending = server.AddHistory(sales, kTransferring, MakeFile(queue + "/sending.tmp"), "1:1:1");
    auto object = Object();
    AgentTesting::LogCapture log(LogDebugInfo);
    ASSERT_EQ(1, object->Initialize());
    EXPECT_EQ(1, object->IsOnline());
    EXPECT_FALSE(object->IsPolling());
    EXPECT_NE(std::string::npos, log.Text().find("Server is online: (local)\\AUD")) << log.Text();
    // The next trigger lies on the hour after now.
    int64_t trigger = object->GetTrigger();
    EXPECT_GT(trigger, GetCurrentTicks());
    EXPECT_EQ(0, trigger % 3600);
    SYSTEMTIME start{};
    DWORD frequency = 0;
    object->GetSchedule(start, frequency);
    EXPECT_EQ(2005, start.wYear);
    EXPECT_EQ(60u, frequency);
    EXPECT_EQ("2", server.StatusOf(collecting));
    EXPECT_FALSE(FileExists(partial));
    EXPECT_EQ("1", server.StatusOf(sending));
    EXPECT_TRUE(FileExists(queue + "/sending.tmp"));
    EXPECT_EQ(1, object->Shutdown());
}

TEST_F(AgentSrvObjTest, NoScheduleGivesNoTrigger) {
    server.SetVar("StartTime", "1899-12-31 00:00:00.000");
    server.SetVar("Frequency", "60");
    auto object = Object();
    AgentTesting::LogCapture log(LogDebugInfo);
    ASSERT_EQ(1, object->Initialize());
    EXPECT_EQ(0, object->GetTrigger());
    EXPECT_NE(std::string::npos, log.Text().find("Not collection for server due to schedule\n")) << log.Text();
}

TEST_F(AgentSrvObjTest, ARefusedLoginIsDropped) {
    Schedule();
    auto object = Object("wrong");
    AgentTesting::LogCapture log;
    EXPECT_EQ(0, object->Initialize());
    EXPECT_FALSE(object->IsPolling());
    EXPECT_NE(std::string::npos, log.Text().find("Login failure, (local)\\AUD. Native Err: 18456")) << log.Text();
}

TEST_F(AgentSrvObjTest, AServerThatIsDownIsKeptOfflineAndPickedUpWhenItReturns) {
    Schedule();
    server.Stop();
    auto object = Object();
    ASSERT_EQ(1, object->Initialize());
    EXPECT_EQ(0, object->IsOnline());
    EXPECT_TRUE(object->IsPolling());
    ASSERT_EQ("", server.Restart());
    EXPECT_TRUE(WaitUntil([&] { return object->IsOnline() == 1; }, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return !object->IsPolling(); }, kWaitMs));
    // Online -> offline when the server goes, and back when it returns.
    server.Stop();
    EXPECT_EQ(0, object->IsOnline());
    EXPECT_TRUE(object->IsPolling());
    ASSERT_EQ("", server.Restart());
    EXPECT_TRUE(WaitUntil([&] { return object->IsOnline() == 1; }, kWaitMs));
    EXPECT_EQ(1, object->Shutdown());
}

TEST_F(AgentSrvObjTest, PollingGoesOnAfterTheRetryLimit) {
    // Reachable, but without a schedule: every poll fails after connecting.
    auto object = Object();
    AgentTesting::LogCapture log;
    ASSERT_EQ(1, object->InitializeAsync(CSrvObj::kRetriesAfterAsyncStart));
    EXPECT_TRUE(WaitUntil(
        [&] { return log.Text().find("Failed to add server '(local)\\AUD' after retries 3 retries") != std::string::npos; },
        kWaitMs))
        << log.Text();
    EXPECT_TRUE(object->IsPolling());
    EXPECT_EQ(0, object->IsOnline());
    Schedule();
    EXPECT_TRUE(WaitUntil([&] { return object->IsOnline() == 1; }, kWaitMs)) << log.Text();
    EXPECT_EQ(1, object->Shutdown());
}

TEST_F(AgentSrvObjTest, StoppingEndsAPollThreadInItsWait) {
    Timings().pollIntervalMs = 60000;
    server.Stop();
    auto object = Object();
    ASSERT_EQ(1, object->InitializeAsync(CSrvObj::kRetriesAfterAsyncStart));
    EXPECT_TRUE(object->IsPolling());
    // The wait of 60 s is cut short by the stop event; Shutdown's own limit
    // (20 s) is far below it.
    EXPECT_EQ(1, object->Shutdown());
    EXPECT_FALSE(object->IsPolling());
}

TEST_F(AgentSrvObjTest, ThePushFileCursorListsReadyRowsAndIsRewound) {
    Schedule();
    server.AddHistory(sales, kReadyForTransfer, queue + "/a.tmp", "1:1:1");
    server.AddHistory(sales, kTransferred, queue + "/b.tmp", "1:1:2");
    server.AddHistory(sales, kReadyForTransfer, queue + "/c'd.tmp", "1:1:3");
    auto object = Object();
    ASSERT_EQ(1, object->Initialize());
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(1, object->EnumeratePushFiles());
        std::vector<std::string> names;
        for (;;) {
            DWORD id = 0;
            char name[260], lsn[64], start[64], end[64];
            int done = 0;
            ASSERT_EQ(1, object->GetNextPushFile(id, name, lsn, start, end, done));
            if (done) break;
            EXPECT_EQ(static_cast<DWORD>(sales), id);
            names.push_back(name);
        }
        EXPECT_EQ((std::vector<std::string>{queue + "/a.tmp", queue + "/c'd.tmp"}), names) << "pass " << pass;
    }
    // Offline: no rows, done at once.
    server.Stop();
    DWORD id = 0;
    char name[260], lsn[64], start[64], end[64];
    int done = 0;
    EXPECT_EQ(1, object->GetNextPushFile(id, name, lsn, start, end, done));
    EXPECT_EQ(1, done);
    EXPECT_EQ(1, object->Shutdown());
}
