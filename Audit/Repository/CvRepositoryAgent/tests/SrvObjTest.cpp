// The repository server object against the stand-in: a refused login, a
// server that is down at start-up and comes up later, an owner that refuses
// for a while, a broken connection, and the ghost that never polls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Email.h"
#include "ImportHistoryStatus.h"
#include "Logger.h"
#include "RepositoryAgentMail.h"
#include "RepositoryAgentTestSupport.h"
#include "RepositoryAgentTimings.h"
#include "SmtpSink.h"
#include "SrvObj.h"

using namespace RepAgentTesting;

namespace {

// Waits up to 60 s for a condition (the machine may be loaded).
template <typename F>
bool Eventually(F&& condition) {
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return condition();
}

// Stands in for the owner that a server object asks to bring it online. The first refuseFirst
// calls answer 0 and later ones 1: with refuseFirst at 3, calls 1 to 3 are refused and call 4 is
// accepted.
class Owner : public ICSrvObjParentCallback {
public:
    int BringOnline(CSrvObj*) override {
        int call = ++calls;
        return call > refuseFirst ? 1 : 0;
    }
    // Atomic because the poll thread can raise it while the test thread reads it.
    std::atomic<int> calls{0};
    // A plain int, so a test must set it before Initialize, which can start the thread that reads
    // it.
    int refuseFirst = 0;
};

class SrvObjTest : public ::testing::Test {
protected:
    // The timings are shared by the whole process, so the short values set here would reach later
    // tests if TearDown did not put the long ones back.
    void SetUp() override {
        RepAgentTimings().pollIntervalMs = 50;
        RepAgentTimings().pollBackoffMaxMs = 200;
    }
    void TearDown() override {
        RepAgentTimings().pollIntervalMs = 30000;
        RepAgentTimings().pollBackoffMaxMs = 1800000;
    }
    // A server object released at the end of the test.
    struct Held {
        // Owns one reference. A copy would shut down and release the object twice; Make's result
        // is built directly in the caller's variable, so the destructor runs once. As a local of
        // the test body it goes before the fixture's server and owner, which the poll thread may
        // still need until Shutdown.
        CSrvObj* p;
        ~Held() {
            p->Shutdown();
            p->Release();
        }
        CSrvObj* operator->() { return p; }
    };
    Held Make(const char* password = "secret") {
        return Held{new CSrvObj(kServer, "sa", password, "corvane", "SQL Server")};
    }
    RepositoryServer server;
    Owner owner;
};

}  // namespace

// Looks at a new object rather than the shared one, so values changed by the fixture cannot affect
// the result.
TEST(RepositoryAgentTimings, DefaultsAreTheAgents) {
    RepositoryAgentTimings fresh;
    EXPECT_EQ(fresh.pollIntervalMs.load(), 30000u);
    EXPECT_EQ(fresh.shutdownWaitMs.load(), 10000u);
    EXPECT_EQ(fresh.probeDeleteRetryMs.load(), 1000u);
}

// A refused login is final: Initialize answers 0, the owner is not asked and no polling begins. A
// server that is merely down gives 1 and a poll thread instead, as
// DownAtStartThenComesOnlineByItself shows.
TEST_F(SrvObjTest, RefusedLoginFailsInitializeAndStartsNoPollThread) {
    ASSERT_EQ(server.Start(), "");
    LogCapture log;
    Held s = Make("wrong password");
    EXPECT_EQ(s->Initialize(&owner), 0);
    EXPECT_FALSE(s->IsPolling());
    EXPECT_EQ(s->IsOnline(), 0);
    EXPECT_EQ(owner.calls.load(), 0);
    EXPECT_NE(log.Text().find("Login failure, (local)\\REPO. Native Err: 18456"), std::string::npos) << log.Text();
}

TEST_F(SrvObjTest, ReachableServerIsOnlineAtOnce) {
    ASSERT_EQ(server.Start(), "");
    LogCapture log;
    Held s = Make();
    ASSERT_EQ(s->Initialize(&owner), 1);
    // The owner has already been asked when Initialize returns, so no waiting is needed here and
    // no poll thread is left behind.
    EXPECT_EQ(owner.calls.load(), 1);
    EXPECT_EQ(s->IsOnline(), 1);
    EXPECT_FALSE(s->IsPolling());
    EXPECT_NE(log.Text().find("Repository server online: (local)\\REPO"), std::string::npos);
    CAuditRepositoryServerConfigDB* db = s->AllocateConfigDB();
    ASSERT_NE(db, nullptr);
    DWORD status = 9;
    EXPECT_EQ(db->GetServerStatus(status), 1);
    s->ReleaseConfigDB(db);
}

TEST_F(SrvObjTest, DownAtStartThenComesOnlineByItself) {
    ASSERT_EQ(server.Start(), "");
    // Starting and then stopping leaves a server that Restart can bring back later in the test.
    server.Stop();
    LogCapture log;
    Held s = Make();
    // Initialize succeeds although nothing can be reached: 1 here means that the object has taken
    // on the job of reconnecting, not that it is online.
    ASSERT_EQ(s->Initialize(&owner), 1);
    EXPECT_EQ(s->IsOnline(), 0);
    EXPECT_TRUE(s->IsPolling());
    EXPECT_NE(log.Text().find("Server instance '(local)\\REPO' is offline."), std::string::npos) << log.Text();
    EXPECT_EQ(s->AllocateConfigDB(), nullptr);

    ASSERT_EQ(server.Restart(), "");
    ASSERT_TRUE(Eventually([&] { return s->IsOnline() == 1; }));
    EXPECT_EQ(owner.calls.load(), 1);
    // Waited for separately, because the object can report itself online shortly before its poll
    // thread has ended.
    EXPECT_TRUE(Eventually([&] { return !s->IsPolling(); }));
    EXPECT_NE(log.Text().find("Repository server online: (local)\\REPO"), std::string::npos);
}

TEST_F(SrvObjTest, OwnerThatRefusesIsAskedAgainUntilItAccepts) {
    ASSERT_EQ(server.Start(), "");
    server.Stop();
    // Set while no poll thread exists yet; see the plain int in Owner.
    owner.refuseFirst = 3;
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    std::string mailer = MailerPathIn(VANTREL_BIN_DIR);
    // The sink must already be running, because its port goes into the mail settings, and those
    // must be in place before the first refusal is reported.
    ASSERT_TRUE(RepAgent::InitMailConfig("127.0.0.1", static_cast<DWORD>(sink.Port()), mailer.c_str(),
                                         "repagent@example.com", "ops@example.com"));
    LogCapture log;
    Held s = Make();
    ASSERT_EQ(s->Initialize(&owner), 1);
    ASSERT_EQ(server.Restart(), "");
    ASSERT_TRUE(Eventually([&] { return s->IsOnline() == 1; })) << log.Text();
    // Three refusals and the call that was accepted make four; a fifth would mean that polling
    // went on after success.
    EXPECT_EQ(owner.calls.load(), 4);
    std::string text = log.Text();
    // The refusal is reported once, then each longer wait once.
    size_t first = text.find("Failed to bring repository server, (local)\\REPO online");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to bring repository server, (local)\\REPO online", first + 1), std::string::npos);
    EXPECT_NE(text.find("could not be brought online 1 times"), std::string::npos) << text;
    EXPECT_NE(text.find("could not be brought online 2 times"), std::string::npos) << text;
    // 50 -> 100 -> 200 ms: the ceiling is reached at the second refusal,
    // so the third is not reported again.
    EXPECT_EQ(text.find("could not be brought online 3 times"), std::string::npos) << text;
    // The first refusal went out by mail, once.
    std::vector<SmtpSink::Message> messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u) << text;
    EXPECT_NE(messages[0].Body().find("Failed to bring repository server, (local)\\REPO online"), std::string::npos);
}

TEST_F(SrvObjTest, BrokenConnectionStartsExactlyOnePollThread) {
    ASSERT_EQ(server.Start(), "");
    Held s = Make();
    ASSERT_EQ(s->Initialize(&owner), 1);
    // Changed after Initialize but before the connection breaks, so the thread started below takes
    // the long wait and cannot reconnect or log anything during the checks.
    RepAgentTimings().pollIntervalMs = 3600000;  // the poll thread only waits
    server.Stop();
    LogCapture log;
    // This call is what notices the broken connection and starts the thread. The second IsOnline
    // and PoleForServer must then find it running and neither start nor log another.
    EXPECT_EQ(s->IsOnline(), 0);
    EXPECT_TRUE(s->IsPolling());
    EXPECT_EQ(s->IsOnline(), 0);
    EXPECT_EQ(s->PoleForServer(), 1);  // the running one goes on
    std::string text = log.Text();
    const std::string offline = "(local)\\REPO is offline, pole for reconnect";
    size_t at = text.find(offline);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(offline, at + offline.size()), std::string::npos) << text;
    // Shutdown during the long wait ends the thread at once.
    EXPECT_EQ(s->Shutdown(), 1);
    EXPECT_FALSE(s->IsPolling());
}

// A ghost has no owner to call back, and a failed connection is simply reported: neither
// Initialize nor TakeOffline may leave a poll thread.
TEST_F(SrvObjTest, GhostThatCannotConnectFailsAndNeverPolls) {
    ASSERT_EQ(server.Start(), "");
    server.Stop();
    CGhostSrvObj* ghost = new CGhostSrvObj(kServer, "sa", "secret", "corvane", "SQL");
    EXPECT_EQ(ghost->Initialize(), 0);
    EXPECT_FALSE(ghost->IsPolling());
    EXPECT_EQ(ghost->TakeOffline(), 0);
    EXPECT_FALSE(ghost->IsPolling());
    ghost->Release();

    ASSERT_EQ(server.Restart(), "");
    ghost = new CGhostSrvObj(kServer, "sa", "secret", "corvane", "SQL");
    EXPECT_EQ(ghost->Initialize(), 1);
    EXPECT_EQ(ghost->IsOnline(), 1);
    ghost->Release();
}

TEST_F(SrvObjTest, HistoryListingWalksTheRowsOfOneStatus) {
    ASSERT_EQ(server.Start(), "");
    Held s = Make();
    // Without an owner the object still comes online, which is enough for the history calls.
    ASSERT_EQ(s->Initialize(nullptr), 1);
    CAuditRepositoryServerConfigDB* db = s->AllocateConfigDB();
    ASSERT_NE(db, nullptr);
    ULONGLONG k1 = 0, k2 = 0;
    ASSERT_EQ(db->CreateHistoryRecord("x1.cpf", CAuditRepositoryServerConfigDB::kNoDataStart,
                                      "2026-03-14 11:00:00.000", "A", "b", kRepository, k1),
              1);
    ASSERT_EQ(db->CreateHistoryRecord("x2.cpf", "2026-03-14 10:00:00.250", "2026-03-14 11:00:00.000", "A", "b",
                                      kRepository, k2),
              1);
    s->ReleaseConfigDB(db);
    // The second round shows that a listing can be started again after it was read to its end,
    // with the same rows.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(s->EnumerateHistory(IMPORT_IMPORTING), 1);
        std::vector<std::string> rows;
        // The bound stops the test from hanging if the end is never signalled; two rows need only
        // three fetches.
        for (int guard = 0; guard < 10; ++guard) {
            DWORD id = 0;
            ULONGLONG key = 0;
            SYSTEMTIME a, b, c, d;
            char file[260];
            int done = 0;
            ASSERT_EQ(s->FetchHistory(id, key, a, b, c, d, file, sizeof file, done), 1);
            // The end of the rows is not an error: the call still answers 1 and sets done, and the
            // other outputs hold no row then.
            if (done) break;
            rows.push_back(std::string(file) + "|" + std::to_string(key) + "|" + std::to_string(c.wYear) + "|" +
                           std::to_string(c.wMilliseconds) + "|" + std::to_string(d.wHour) + "|" +
                           std::to_string(b.wYear));
        }
        // A time that was not given comes back with year 0. So x1, created with kNoDataStart, has
        // 0 and 0 for the year and milliseconds of c, while x2 has 2026 and 250 from 10:00:00.250.
        // Both end at hour 11, and b is unset in both.
        EXPECT_EQ(rows, (std::vector<std::string>{"x1.cpf|" + std::to_string(k1) + "|0|0|11|0",
                                                  "x2.cpf|" + std::to_string(k2) + "|2026|250|11|0"}));
    }
}
