// The collection manager against the SQL Server stand-in: its monitor with a
// short cycle starts the recording stand-in of the collection task when a
// schedule is due and on "collect now", queues ready push files, is
// replaced when it dies, and is joined by a shut-down during a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "AgentMail.h"
#include "AgentTestSupport.h"
#include "AgentTimings.h"
#include "CollectionMgr.h"
#include "Email.h"
#include "NetTestSupport.h"
#include "SmtpSink.h"

using namespace CvAudit;
using AgentTesting::FileExists;

namespace {

const std::string kRecorder = std::string(VANTREL_BIN_DIR) + "/cvexport-recorder";

template <typename Condition>
bool WaitFor(Condition condition, int ms = 120000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class CollectionMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error = server.Start();
        ASSERT_EQ("", error);
        std::filesystem::create_directories(install);
        std::filesystem::create_symlink(kRecorder, install + "/" + kCollectionTaskName);
        ::setenv("CVEXPORT_RECORD", record.c_str(), 1);
        Timings().monitorCycleMs = 200;
        Timings().pollIntervalMs = 200;
        server.SetVar("StartTime", "2005-01-01 00:00:00.000");
        server.SetVar("Frequency", "60");
        settings.queueDirectory = queue;
        settings.installDirectory = install;
        settings.transferThreads = 2;
    }
    void TearDown() override {
        ::unsetenv("CVEXPORT_RECORD");
        Timings().monitorCycleMs = 30000;
        Timings().pollIntervalMs = 60000;
        Timings().clockOffsetS = 0;
    }
    void Audit() {
        settings.servers.push_back({AgentTesting::kServer, AgentTesting::kLogin, AgentTesting::kPassword, "corvane",
                                    "SQL Server"});
    }
    bool Online(CAuditCollectionMgr& mgr) {
        return WaitFor([&] {
            CSrvObj* object = mgr.FindServerDescInMap(AgentTesting::kServer);
            return object && object->IsOnline();
        });
    }

    AgentTesting::AuditedServer server;
    TempDir dir;
    std::string install = dir / "install";
    std::string queue = dir / "queue";
    std::string record = dir / "record.txt";
    CollectionSettings settings;
};

}  // namespace

TEST_F(CollectionMgrTest, DueScheduleAndCollectNowStartTheTask) {
    Audit();
    CAuditCollectionMgr mgr;
    ASSERT_EQ(1, mgr.Initialize(settings));
    ASSERT_TRUE(Online(mgr));
    EXPECT_FALSE(FileExists(record)) << "a run started before its trigger";
    // The hourly trigger passes.
    Timings().clockOffsetS = 3700;
    ASSERT_TRUE(WaitFor([&] { return FileExists(record); })) << "the due schedule started no run";
    std::string text = ReadWholeFile(record);
    EXPECT_NE(std::string::npos, text.find("arg 1 " + std::string(AgentTesting::kServer))) << text;
    EXPECT_NE(std::string::npos, text.find("arg 5 " + queue)) << text;
    // The next trigger lies an hour ahead: collect now starts one at once.
    std::filesystem::remove(record);
    EXPECT_EQ(1, mgr.CollectNow(AgentTesting::kServer));
    EXPECT_TRUE(WaitFor([&] { return FileExists(record); })) << "collect now started no run";
    EXPECT_EQ(1, mgr.Shutdown());
}

TEST_F(CollectionMgrTest, CollectNowRefusals) {
    Audit();
    CAuditCollectionMgr mgr;
    ASSERT_EQ(1, mgr.Initialize(settings));
    ASSERT_TRUE(Online(mgr));
    EXPECT_EQ(0, mgr.CollectNow(""));
    EXPECT_EQ(0, mgr.CollectNow("NOSUCH\\SERVER"));
    server.SetVar("SchemaVersion", "2.2.0.0.0");
    AgentTesting::LogCapture log;
    EXPECT_EQ(0, mgr.CollectNow(AgentTesting::kServer));
    EXPECT_NE(std::string::npos, log.Text().find("Version mismatch with server")) << log.Text();
    server.SetVar("SchemaVersion", "2.3.0.0.0");
    server.SetVar("Status", "2");
    EXPECT_EQ(0, mgr.CollectNow(AgentTesting::kServer));
    EXPECT_NE(std::string::npos, log.Text().find("has not been successfully upgraded")) << log.Text();
    EXPECT_FALSE(FileExists(record));
}

// The refusal of a configuration database of another schema version goes
// out as a failure mail, through the mailer, to the SMTP sink.
TEST_F(CollectionMgrTest, ASchemaVersionOtherThan23IsRefusedWithTheMail) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    ScopedEnv machine("VANTREL_MACHINE_NAME", "AGENTHOST");
    ASSERT_TRUE(InitMailConfig("127.0.0.1", static_cast<DWORD>(sink.Port()), MailerPathIn(VANTREL_BIN_DIR).c_str(),
                               "agent@example.com", "ops@example.com"));
    Audit();
    CAuditCollectionMgr mgr;
    ASSERT_EQ(1, mgr.Initialize(settings));
    ASSERT_TRUE(Online(mgr));
    server.SetVar("SchemaVersion", "2.4.0.0.0");
    EXPECT_EQ(0, mgr.CollectNow(AgentTesting::kServer));
    std::string text = "Version mismatch with server, '" + std::string(AgentTesting::kServer) +
                       "'. Please update the server from the Vantrel Management Console.";
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& message : sink.Messages())
            if (message.Body().find(text) != std::string::npos) return true;
        return false;
    })) << "no mail with the refusal";
    auto messages = sink.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("Vantrel Collection Agent Failure, AGENTHOST", messages[0].Header("Subject"));
    EXPECT_FALSE(FileExists(record)) << "a refused server was collected";
    EXPECT_EQ(1, mgr.Shutdown());
}

TEST_F(CollectionMgrTest, ReadyPushFileIsQueuedAndItsFailureRecorded) {
    Audit();
    // No repository agent listens on this port: the transfer fails.
    std::string id = server.AddDatabase("Shop", "127.0.0.1", 9, "Repo");
    std::filesystem::create_directories(queue);
    std::string file = AgentTesting::MakeFile(queue + "/one.psh");
    std::string row = server.AddHistory(std::stoi(id), 1, file, "00000010:00000020:0001");
    CAuditCollectionMgr mgr;
    ASSERT_EQ(1, mgr.Initialize(settings));
    EXPECT_TRUE(WaitFor([&] { return server.StatusOf(row) == "5"; })) << server.StatusOf(row);
    EXPECT_EQ(1, mgr.Shutdown());
}

TEST_F(CollectionMgrTest, MonitorThatDiesIsReplacedAndStartsAtCycleZero) {
    std::atomic<int> zeros{0};
    std::atomic<bool> thrown{false};
    CAuditCollectionMgr mgr;
    mgr.SetPassHook([&](uint64_t cycle) {
        if (cycle == 0) ++zeros;
        if (cycle == 1 && !thrown.exchange(true)) throw CvAppException("monitor fault");
    });
    ASSERT_EQ(1, mgr.Initialize(settings));
    EXPECT_TRUE(WaitFor([&] { return zeros.load() >= 2; }));
    EXPECT_EQ(2u, mgr.MonitorStarts());
    EXPECT_EQ(1, mgr.Shutdown());
}

TEST_F(CollectionMgrTest, ShutdownDuringAPassJoinsTheMonitor) {
    Audit();
    std::atomic<bool> inPass{false}, passEnded{false};
    CAuditCollectionMgr mgr;
    mgr.SetPassHook([&](uint64_t cycle) {
        if (cycle != 1) return;
        inPass = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        passEnded = true;
    });
    ASSERT_EQ(1, mgr.Initialize(settings));
    ASSERT_TRUE(WaitFor([&] { return inPass.load(); }));
    EXPECT_EQ(1, mgr.Shutdown());
    EXPECT_TRUE(passEnded.load()) << "shut-down returned while the monitor was inside a pass";
    EXPECT_TRUE(mgr.ServerNames().empty());
}

TEST_F(CollectionMgrTest, ServerMapIgnoresLetterCase) {
    CAuditCollectionMgr mgr;
    auto* first = new CSrvObj("HOST\\INST", "sa", "pw", "corvane", "SQL Server", queue.c_str());
    auto* second = new CSrvObj("host\\inst", "sa", "pw", "corvane", "SQL Server", queue.c_str());
    ASSERT_EQ(1, mgr.AddServerDescToMap(first->GetServerName(), first));
    ASSERT_EQ(1, mgr.AddServerDescToMap(second->GetServerName(), second));
    EXPECT_EQ(1u, mgr.ServerNames().size());
    EXPECT_EQ(second, mgr.FindServerDescInMap("Host\\Inst"));
    EXPECT_EQ(1, mgr.RemoveServer("NOT\\THERE"));
    EXPECT_EQ(1, mgr.RemoveServer("HOST\\INST"));
    EXPECT_TRUE(mgr.ServerNames().empty());
}

TEST_F(CollectionMgrTest, ClearHistoryOfAnOfflineServerSucceedsWithoutPurge) {
    CAuditCollectionMgr mgr;
    auto* offline = new CSrvObj("(local)\\NOWHERE", "sa", "pw", "corvane", "SQL Server", queue.c_str());
    ASSERT_EQ(1, mgr.AddServerDescToMap(offline->GetServerName(), offline));
    EXPECT_EQ(1, mgr.ClearCollectionHistory("(local)\\NOWHERE", ""));
    EXPECT_EQ(0, mgr.ClearCollectionHistory("(local)\\OTHER", ""));
}

// The console writes the file pool as the agent's machine names it, with
// a drive letter: it is a directory of that machine's disk, made when
// missing and checked for write access there.
TEST_F(CollectionMgrTest, FilePoolGivenWithADriveLetterIsOnTheMachinesDisk) {
    // A machine with its drive C.
    const std::string root = dir / "machine";
    std::filesystem::create_directories(root + "/drives/C");
    ScopedEnv machine("VANTREL_MACHINE_ROOT", root);
    settings.queueDirectory = "C:\\Program Files\\Corvane\\Vantrel\\FilePool";
    CAuditCollectionMgr mgr;
    ASSERT_EQ(1, mgr.refreshSettings(settings)) << mgr.GetLastErrorText();
    EXPECT_TRUE(std::filesystem::is_directory(root + "/drives/C/Program Files/Corvane/Vantrel/FilePool"));
    EXPECT_TRUE(std::filesystem::is_empty(root + "/drives/C/Program Files/Corvane/Vantrel/FilePool"))
        << "the access test left its file behind";
}

TEST_F(CollectionMgrTest, SynchronousAddServerRefusals) {
    CAuditCollectionMgr mgr;
    ASSERT_EQ(1, mgr.refreshSettings(settings));
    EXPECT_EQ(0, mgr.AddServer(AgentTesting::kServer, "sa", "wrong", "corvane", "SQL Server", 0));
    EXPECT_NE(std::string::npos, mgr.GetLastErrorText().find("ODBC native error: 18456")) << mgr.GetLastErrorText();
    // A login that is no sysadmin is refused by the server test.
    EXPECT_EQ(0, mgr.AddServer(AgentTesting::kServer, "auditor", "Audit-Pw-1", "corvane", "SQL Server", 0));
    EXPECT_NE(std::string::npos, mgr.GetLastErrorText().find("is not a sysadmin login")) << mgr.GetLastErrorText();
    // The server components are not registered on this instance.
    EXPECT_EQ(0, mgr.AddServer(AgentTesting::kServer, "sa", AgentTesting::kPassword, "corvane", "SQL Server", 0));
    EXPECT_NE(std::string::npos, mgr.GetLastErrorText().find("Vantrel Server Components are not accessible"))
        << mgr.GetLastErrorText();
    EXPECT_TRUE(mgr.ServerNames().empty());
    EXPECT_EQ(0, mgr.AddDB("", "Shop"));
    EXPECT_EQ("Bad function pararmeters. Please contact Corvane Technical Support.\n", mgr.GetLastErrorText());
    EXPECT_EQ(0, mgr.DeleteDB("HOST", ""));
    EXPECT_EQ(1, mgr.DeleteDB("HOST", "Shop"));
}
