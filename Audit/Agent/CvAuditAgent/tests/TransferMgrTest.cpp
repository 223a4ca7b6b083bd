// Push-file transfers across processes: the transfer manager sends to a
// CvFTP reception in a process of its own on 127.0.0.1, the end of each
// transfer sets the history row in the stand-in's configuration database,
// and failures are mailed through the outside mailer to an SMTP sink.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "AgentJobConfiguration.h"
#include "AgentMail.h"
#include "AgentTestSupport.h"
#include "AgentTimings.h"
#include "Email.h"
#include "NetTestSupport.h"
#include "SmtpSink.h"
#include "TransferMgr.h"

using namespace CvAudit;
using AgentTesting::FileExists;
using AgentTesting::MakeFile;

namespace {

constexpr int kWaitMs = 120000;
const std::string kReceiver = std::string(VANTREL_BIN_DIR) + "/cvftp-receiver";

// The collection manager's part: the row follows the transfer; counts ends.
class Completion : public ITransferCompletion {
public:
    int TransferCompleteNotification(int success, const char* server, DWORD databaseId, const char* pushFile,
                                     const char* endLogSequence) override {
        int result = 0;
        if (!failReports) {
            CAuditJobConfiguration job(server, AgentTesting::kLogin, AgentTesting::kPassword, "corvane");
            result = job.TransferCompletion(success, databaseId, pushFile, endLogSequence);
        }
        std::lock_guard<std::mutex> hold(lock);
        ++ended;
        changed.notify_all();
        return result;
    }
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return ended >= count; });
    }
    int Ended() {
        std::lock_guard<std::mutex> hold(lock);
        return ended;
    }
    std::atomic<bool> failReports{false};
    std::mutex lock;
    std::condition_variable changed;
    int ended = 0;
};

// A port on 127.0.0.1 where nothing listens.
unsigned short ClosedPort() {
    RawListener listener;
    return listener.port();
}

class TransferMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ("", server.Start());
        std::filesystem::create_directories(queue);
        std::filesystem::create_directories(received);
        ASSERT_TRUE(sink.Running());
        ASSERT_TRUE(InitMailConfig("127.0.0.1", static_cast<DWORD>(sink.Port()), MailerPathIn(VANTREL_BIN_DIR).c_str(),
                                   "agent@example.com", "ops@example.com"));
    }
    void TearDown() override {
        AgentTimings defaults;
        Timings().clockOffsetS = 0;
        Timings().transferRetryBaseS = defaults.transferRetryBaseS.load();
        Timings().stuckTransferTimeoutS = defaults.stuckTransferTimeoutS.load();
    }
    // Starts the reception; its port.
    unsigned short StartReceiver(ChildProcess& process, std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {kReceiver, "--dir", received};
        arguments.insert(arguments.end(), options.begin(), options.end());
        EXPECT_TRUE(process.Start(arguments));
        std::string line;
        EXPECT_TRUE(process.ReadLine(line, kWaitMs));
        return static_cast<unsigned short>(std::atoi(line.c_str()));
    }
    int Database(unsigned short port) {
        return std::stoi(server.AddDatabase("db" + std::to_string(++databases), "127.0.0.1", port, "REPSRV:repo1"));
    }
    // Marks the row transferring and queues it, as the monitor does.
    void Queue(CTransferMgr& manager, int databaseId, const std::string& file, const std::string& lsn,
               unsigned short port) {
        CAuditJobConfiguration job(AgentTesting::kServer, AgentTesting::kLogin, AgentTesting::kPassword, "corvane");
        ASSERT_EQ(0, job.CheckCommonConnection());
        ASSERT_EQ(1, job.StartTransfer(databaseId, file.c_str(), lsn.c_str()));
        ASSERT_EQ(1, manager.TransferFile(file.c_str(), "127.0.0.1", port, AgentTesting::kServer, "REPSRV:repo1",
                                          databaseId, lsn.c_str(), &completion));
    }
    std::unique_ptr<CAuditJobConfiguration> Job() {
        return std::make_unique<CAuditJobConfiguration>(AgentTesting::kServer, AgentTesting::kLogin,
                                                        AgentTesting::kPassword, "corvane");
    }
    bool MailWith(const std::string& text) {
        return WaitUntil(
            [&] {
                for (const auto& m : sink.Messages())
                    if (m.Body().find(text) != std::string::npos) return true;
                return false;
            },
            kWaitMs);
    }

    AgentTesting::AuditedServer server;
    TempDir files;
    ScopedEnv machine{"VANTREL_MACHINE_NAME", "AGENTHOST"};
    std::string queue = files / "queue";
    std::string received = files / "received";
    SmtpSink sink;
    Completion completion;
    int databases = 0;
};

}  // namespace

TEST_F(TransferMgrTest, ADeliveredFileIsDeletedAndItsRowTransferred) {
    ChildProcess receiver;
    unsigned short port = StartReceiver(receiver);
    int db = Database(port);
    std::string file = MakeFile(queue + "/AUD_sales_1.tmp", std::string(20000, 'x'));
    std::string row = server.AddHistory(db, kReadyForTransfer, file, "10:20:1");
    CTransferMgr manager(CTransferMgr::kQueueSize, 2, queue.c_str());
    Queue(manager, db, file, "10:20:1", port);
    ASSERT_TRUE(completion.WaitFor(1));
    EXPECT_EQ("4", server.StatusOf(row));
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(file); }, kWaitMs));
    EXPECT_EQ(std::string(20000, 'x'), ReadWholeFile(received + "/AUD_sales_1.tmp"));
    std::string line;
    ASSERT_TRUE(receiver.ReadLine(line, kWaitMs));
    EXPECT_EQ("wrq AUD_sales_1.tmp REPSRV:repo1", line);
    EXPECT_EQ(1, manager.Shutdown(1));
}

TEST_F(TransferMgrTest, AQueuePathWithAnApostropheDelivers) {
    ChildProcess receiver;
    unsigned short port = StartReceiver(receiver);
    int db = Database(port);
    std::string file = MakeFile(queue + "/O'Brien_sales_1.tmp");
    std::string row = server.AddHistory(db, kReadyForTransfer, file, "10:20:1");
    CTransferMgr manager(CTransferMgr::kQueueSize, 2, queue.c_str());
    Queue(manager, db, file, "10:20:1", port);
    ASSERT_TRUE(completion.WaitFor(1));
    EXPECT_EQ("4", server.StatusOf(row));
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(file); }, kWaitMs));
    EXPECT_TRUE(FileExists(received + "/O'Brien_sales_1.tmp"));
}

TEST_F(TransferMgrTest, RepositoryAnswers) {
    struct Case {
        std::vector<std::string> options;
        const char* status;
        bool deleted;
    } cases[] = {
        {{"--wrq-answer", "183"}, "4", true},        // the repository already holds it
        {{"--complete-answer", "1627"}, "5", false},  // it could not take the import over
    };
    for (const Case& c : cases) {
        ChildProcess receiver;
        unsigned short port = StartReceiver(receiver, c.options);
        int db = Database(port);
        std::string file = MakeFile(queue + "/f" + std::to_string(db) + ".tmp");
        std::string row = server.AddHistory(db, kReadyForTransfer, file, "1:1:1");
        CTransferMgr manager(CTransferMgr::kQueueSize, 2, queue.c_str());
        int before = completion.Ended();
        Queue(manager, db, file, "1:1:1", port);
        ASSERT_TRUE(completion.WaitFor(before + 1));
        EXPECT_EQ(c.status, server.StatusOf(row)) << c.options[0];
        if (c.deleted)
            EXPECT_TRUE(WaitUntil([&] { return !FileExists(file); }, kWaitMs)) << c.options[0];
        else
            EXPECT_TRUE(FileExists(file)) << c.options[0];
    }
}

TEST_F(TransferMgrTest, AnUnreachableRepositoryFailsTheRowAndSendsMail) {
    unsigned short port = ClosedPort();
    int db = Database(port);
    std::string file = MakeFile(queue + "/AUD_sales_2.tmp");
    std::string row = server.AddHistory(db, kReadyForTransfer, file, "1:1:1");
    CTransferMgr manager(CTransferMgr::kQueueSize, 2, queue.c_str());
    AgentTesting::LogCapture log;
    Queue(manager, db, file, "1:1:1", port);
    ASSERT_TRUE(completion.WaitFor(1));
    EXPECT_EQ("5", server.StatusOf(row));
    EXPECT_TRUE(FileExists(file));
    std::string text = "Failure to connect to remote repository server:\nHost=127.0.0.1\nPort=" + std::to_string(port);
    EXPECT_NE(std::string::npos, log.Text().find(text)) << log.Text();
    EXPECT_TRUE(MailWith(text));
    auto messages = sink.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("Vantrel Collection Agent Failure, AGENTHOST", messages[0].Header("Subject"));
}

TEST_F(TransferMgrTest, AnOutageLongerThanADayIsRetriedUntilDelivered) {
    Timings().transferRetryBaseS = 900;
    unsigned short closed = ClosedPort();
    int db = Database(closed);
    std::string file = MakeFile(queue + "/AUD_sales_3.tmp");
    std::string row = server.AddHistory(db, kReadyForTransfer, file, "1:1:1", "2005-01-01 00:00:00");
    CTransferMgr manager(CTransferMgr::kQueueSize, 2, queue.c_str());
    Queue(manager, db, file, "1:1:1", closed);
    ASSERT_TRUE(completion.WaitFor(1));
    ASSERT_EQ("5", server.StatusOf(row));

    auto job = Job();
    // The Part's own reset looks back 24 hours only: this run is far older.
    SYSTEMTIME since{};
    TicksToSYSTEMTIME(GetCurrentTicks() - 86400, since);
    ASSERT_EQ(1, job->ResetTransferFailures(since));
    EXPECT_EQ("5", server.StatusOf(row));
    // Within the back-off the row waits.
    ASSERT_EQ(1, manager.RetryFailedTransfers(*job, AgentTesting::kServer));
    EXPECT_EQ("5", server.StatusOf(row));
    // After it, and days after the run started, it is queued again, and
    // one alert says the file is still undelivered.
    Timings().clockOffsetS = 2 * 86400;
    ASSERT_EQ(1, manager.RetryFailedTransfers(*job, AgentTesting::kServer));
    EXPECT_EQ("1", server.StatusOf(row));
    EXPECT_TRUE(MailWith("Push file still not delivered to its repository:"));

    // The repository is back: the file goes.
    ChildProcess receiver;
    unsigned short port = StartReceiver(receiver);
    server.Run("update corvAuditCollectDatabases set repositoryhostport = " + std::to_string(port) +
               " where databaseid = " + std::to_string(db));
    Queue(manager, db, file, "1:1:1", port);
    ASSERT_TRUE(completion.WaitFor(2));
    EXPECT_EQ("4", server.StatusOf(row));
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(file); }, kWaitMs));
}

TEST_F(TransferMgrTest, ARowLeftTransferringByALostReportIsQueuedAgain) {
    ChildProcess receiver;
    unsigned short port = StartReceiver(receiver);
    int db = Database(port);
    std::string file = MakeFile(queue + "/AUD_sales_4.tmp");
    std::string row = server.AddHistory(db, kReadyForTransfer, file, "1:1:1");
    CTransferMgr manager(CTransferMgr::kQueueSize, 2, queue.c_str());
    completion.failReports = true;
    AgentTesting::LogCapture log;
    Queue(manager, db, file, "1:1:1", port);
    ASSERT_TRUE(completion.WaitFor(1));
    EXPECT_TRUE(WaitUntil([&] { return log.Text().find("TransferCompleteNotification() failed") != std::string::npos; },
                          kWaitMs));
    EXPECT_EQ("3", server.StatusOf(row));
    EXPECT_TRUE(FileExists(file));

    auto job = Job();
    ASSERT_EQ(1, manager.RequeueStuckTransfers(*job, AgentTesting::kServer));
    EXPECT_EQ("3", server.StatusOf(row)) << "first seen stuck: it waits for the time-out";
    Timings().clockOffsetS = Timings().stuckTransferTimeoutS.load() + 1;
    ASSERT_EQ(1, manager.RequeueStuckTransfers(*job, AgentTesting::kServer));
    EXPECT_EQ("1", server.StatusOf(row));
}

TEST_F(TransferMgrTest, OnlyFilesOfTheQueueAreSentOrDeleted) {
    ChildProcess receiver;
    unsigned short port = StartReceiver(receiver);
    int db = Database(port);
    std::string outside = MakeFile(files / "secret.txt");
    std::string row = server.AddHistory(db, kReadyForTransfer, outside, "1:1:1");
    CTransferMgr manager(CTransferMgr::kQueueSize, 2, queue.c_str());
    AgentTesting::LogCapture log;
    Queue(manager, db, outside, "1:1:1", port);
    ASSERT_TRUE(completion.WaitFor(1));
    EXPECT_EQ("5", server.StatusOf(row));
    EXPECT_TRUE(FileExists(outside));
    EXPECT_FALSE(FileExists(received + "/secret.txt"));
    EXPECT_NE(std::string::npos, log.Text().find("is not inside the queue directory")) << log.Text();
}

TEST_F(TransferMgrTest, QueueingRefusesIncompleteRequests) {
    CTransferMgr manager(CTransferMgr::kQueueSize, 1, queue.c_str());
    EXPECT_EQ(0, manager.TransferFile("f", "", 1, "s", "r", 1, "l", &completion));
    EXPECT_EQ(0, manager.TransferFile("", "h", 1, "s", "r", 1, "l", &completion));
    EXPECT_EQ(0, manager.TransferFile("f", "h", 1, "", "r", 1, "l", &completion));
    EXPECT_EQ(0, manager.TransferFile("f", "h", 1, "s", "r", 1, "", &completion));
    EXPECT_EQ(0, manager.TransferFile(nullptr, "h", 1, "s", "r", 1, "l", &completion));
    EXPECT_EQ(1, manager.Shutdown(1));
    AgentTesting::LogCapture log;
    EXPECT_EQ(0, manager.TransferFile("f", "h", 1, "s", "r", 1, "l", &completion));
    EXPECT_NE(std::string::npos, log.Text().find("ThreadPool->QueueTask() failed")) << log.Text();
}
