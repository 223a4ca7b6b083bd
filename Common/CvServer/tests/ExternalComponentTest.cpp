#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "AbstractThread.h"
#include "ChildProtocol.h"
#include "CvServerTestSupport.h"
#include "Event.h"
#include "ExternalComponent.h"
#include "Logger.h"

using namespace ServerComponents;

namespace {

// Hands the component a configuration loaded for one instance, a null connection pool and a
// shutdown event that no test sets. The tests declare it before the component, so it is destroyed
// after it.
class TestContext : public IComponentContext {
public:
    explicit TestContext(const DatabaseInstance& instance) { m_config.Load(instance); }
    const Config& GetConfig() const override { return m_config; }
    ODBC::ConnectionPool* GetConnectionPool() override { return nullptr; }
    Win32::Event& GetShutdownEvent() override { return m_shutdown; }

private:
    Config m_config;
    Win32::Event m_shutdown;
};

class ExternalComponentTest : public ::testing::Test {
protected:
    // The log lies under the machine's root, which exists by now because members are constructed
    // before SetUp runs. The logger is shared by the tests, so TearDown closes it and each test
    // opens a log of its own.
    void SetUp() override {
        m_log = machine.root() + "/test.log";
        ASSERT_TRUE(logger.OpenLogFile(m_log.c_str(), LogDebugInfo));
    }
    void TearDown() override { logger.CloseLogFile(); }
    std::string Log() const { return ReadWholeFile(m_log); }

    TestMachine machine;
    std::string m_log;
};

TEST_F(ExternalComponentTest, StartSendsTheInstanceAndStopEndsChildAndMonitor) {
    TestContext context(DatabaseInstance(nullptr, u"INST1"));
    {
        // The inner scope destroys the component before the journal is compared, so a call sent by
        // its destructor would show up there too.
        ExternalComponent external(context);
        external.Start();
        EXPECT_EQ(external.GetState(), ExternalComponent::Started);
        int pid = external.GetChildPid();
        EXPECT_TRUE(ProcessExists(pid));
        // The one live thread is the monitor; Stop must have ended it by the time it returns.
        EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 1);
        external.Lock(1);
        external.Stop(false);
        EXPECT_EQ(external.GetState(), ExternalComponent::Stopped);
        EXPECT_FALSE(ProcessExists(pid));
        EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
    }
    // Start, lock with count 1, stop: 4294967295 is -1 as an unsigned 32-bit number. Comparing the
    // whole text also shows that no other call was journaled.
    EXPECT_EQ(machine.journal(), "1\n6 count=1\n4294967295\n");
}

TEST_F(ExternalComponentTest, KilledChildIsRestartedAndGetsTheStartCallAgain) {
    // The braces matter: with parentheses around DatabaseInstance() this line would declare a
    // function.
    TestContext context{DatabaseInstance()};
    ExternalComponent external(context);
    external.Start();
    int first = external.GetChildPid();
    external.Lock(1);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // One "1" comes from Start and the second from the monitor's restart. CountJournal wants a
    // blank or the line's end after the prefix, so 4294967295 or a longer number does not count.
    ASSERT_TRUE(Eventually([&] { return CountJournal(machine.journal(), "1") == 2; }));
    EXPECT_NE(Log().find("The CvS2.exe process terminated unexpectedly.  CvServer will restart it."),
              std::string::npos);
    ASSERT_TRUE(Eventually([&] { return external.GetChildPid() != first && external.GetChildPid() > 0; }));
    EXPECT_FALSE(ProcessExists(first));  // the dead child was reaped
    // The new child serves calls; its lock count starts again from 0.
    ASSERT_TRUE(Eventually([&] {
        // The new child can be listed before the component is ready to serve calls, so a Lock that
        // throws is tried again until one gets through.
        try {
            external.Lock(1);
            return true;
        } catch (const CvException&) {
            return false;
        }
    }));
    int second = external.GetChildPid();
    external.Stop(false);
    EXPECT_FALSE(ProcessExists(second));
    // One line from each child. Had the count carried over, the second child would have journaled
    // "6 count=2".
    EXPECT_EQ(CountJournal(machine.journal(), "6 count=1"), 2);
}

TEST_F(ExternalComponentTest, StopWhileACallHangsLeavesNoChildAndNoThread) {
    // Call 5 is the one PackageTraceData sends. The child journals "5 hang" and gives no answer.
    machine.control("hang 5\n");
    TestContext context{DatabaseInstance()};
    ExternalComponent external(context);
    external.Start();
    int pid = external.GetChildPid();
    std::string callText;
    // The exception is caught inside the thread, since one leaving it would terminate the test
    // program. callText is read only after the join.
    std::thread caller([&] {
        try {
            external.PackageTraceData();
        } catch (const CvException& e) {
            callText = e.GetMessage();
        }
    });
    // Waits until the child has the call, so that Stop surely meets an exchange in progress.
    ASSERT_TRUE(Eventually([&] { return machine.journal().find("5 hang") != std::string::npos; }));
    external.Stop(false);
    caller.join();
    EXPECT_NE(callText, "");
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
    EXPECT_EQ(external.GetState(), ExternalComponent::Stopped);
    EXPECT_NE(Log().find("ChildProcess::stop() - timed out while waiting to send stop command to child process.  "
                         "Terminating it."),
              std::string::npos);
}

// The monitor restarts a killed child, and the new child never answers its
// start call: the monitor waits in that call, holding the child mutex. The
// stop must end the child instead of waiting for the monitor for ever.
TEST_F(ExternalComponentTest, StopEndsARestartedChildThatNeverAnswersItsStartCall) {
    TestContext context{DatabaseInstance()};
    ExternalComponent external(context);
    external.Start();
    int first = external.GetChildPid();
    // Written after Start, so the first child has answered its start call and only its replacement
    // hangs.
    machine.control("hang 1\n");
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return machine.journal().find("1 hang") != std::string::npos; }));
    int hung = external.GetChildPid();
    // Stop runs on its own thread so that a stop that never returns becomes a failure here. The
    // child is then killed, because get() would otherwise wait for ever.
    auto stopped = std::async(std::launch::async, [&] { external.Stop(false); });
    if (stopped.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "Stop did not return";
        kill(hung, SIGKILL);  // lets the monitor's read end, and the stop with it
    }
    stopped.get();
    EXPECT_EQ(external.GetState(), ExternalComponent::Stopped);
    EXPECT_FALSE(ProcessExists(hung));
    EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
}

TEST_F(ExternalComponentTest, AbandonClosesTheChannelAndTheChildEnds) {
    TestContext context{DatabaseInstance()};
    ExternalComponent external(context);
    external.Start();
    int pid = external.GetChildPid();
    external.Stop(true);
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
    EXPECT_EQ(CountJournal(machine.journal(), "4294967295"), 0);  // no stop call when abandoning
}

TEST_F(ExternalComponentTest, RestartWaitsForTheChildMutexInsteadOfTakingThePipes) {
    TestContext context{DatabaseInstance()};
    ExternalComponent external(context);
    external.Start();
    int pid = external.GetChildPid();
    // -1 means that the restart never ran, 0 that it was refused.
    std::atomic<int> restarted{-1};
    {
        // Another thread holds the child mutex (as a call would).
        std::unique_lock<std::recursive_timed_mutex> held(external.GetChildMutex(), std::defer_lock);
        // The mutex is recursive and owned by a thread, so the restart needs a third thread: on
        // the holder's own thread it would simply lock again and go through. Locking and unlocking
        // both happen in the holder, which is why the lock is built deferred.
        std::thread holder([&] {
            held.lock();
            std::thread restart([&] { restarted = external.RestartProcess() ? 1 : 0; });
            restart.join();
            EXPECT_EQ(external.GetChildPid(), pid);  // the pipes and the child were left alone
            held.unlock();
        });
        holder.join();
    }
    EXPECT_EQ(restarted.load(), 0);
    EXPECT_NE(Log().find("[CvServer] Unable to obtain lock to restart child process."), std::string::npos);
    // With the mutex free the same call succeeds, which gives a new child and the second start
    // call in the journal.
    EXPECT_TRUE(external.RestartProcess());
    EXPECT_NE(external.GetChildPid(), pid);
    EXPECT_EQ(CountJournal(machine.journal(), "1"), 2);
    external.Stop(false);
}

TEST_F(ExternalComponentTest, FailedStopExchangeEndsTheChildAndStopsTheComponent) {
    // The child dies on the stop call itself. Stop reports this by throwing, yet must still finish
    // its cleanup.
    machine.control("die 4294967295\n");
    TestContext context{DatabaseInstance()};
    ExternalComponent external(context);
    external.Start();
    int pid = external.GetChildPid();
    EXPECT_THROW(external.Stop(false), CvException);
    EXPECT_EQ(external.GetState(), ExternalComponent::Stopped);
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
}

TEST_F(ExternalComponentTest, MissingProgramFailsTheStartWithoutAMonitor) {
    std::filesystem::remove(machine.install() + "/CvS2.exe");
    TestContext context{DatabaseInstance()};
    ExternalComponent external(context);
    try {
        external.Start();
        ADD_FAILURE() << "started";
    } catch (const Win32::Exception& e) {
        std::string text = e.GetMessage();
        // rfind with position 0 tests for a prefix; the rest of the message may vary.
        EXPECT_EQ(text.rfind("Unable to start process \"" + machine.install() + "\\CvS2.exe\"", 0), 0u) << text;
    }
    // A failed start leaves the state at Starting, and Stop must still be able to bring it to
    // Stopped.
    EXPECT_EQ(external.GetState(), ExternalComponent::Starting);
    EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
    external.Stop(false);
    EXPECT_EQ(external.GetState(), ExternalComponent::Stopped);
}

}  // namespace
