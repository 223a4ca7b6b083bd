// The service frame against a notification socket of the test's own: the
// datagrams a program on the frame sends while it starts, runs and stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "NotifyTestSupport.h"
#include "ServiceFrame.h"
#include "TestSupport.h"

namespace {

const std::string kProbe = std::string(VANTREL_BIN_DIR) + "/service-frame-probe";

constexpr int kGenerous = 60000;

TEST(ServiceFrameTest, ReadyAfterStartAndStoppingOnSigterm) {
    TempDir dir;
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.ok());
    ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
    ChildProcess probe;
    ASSERT_TRUE(probe.Start({kProbe, "1500", "up", "0"}));
    std::string line;
    ASSERT_TRUE(probe.ReadLine(line, kGenerous));
    EXPECT_EQ(line, "running");
    ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
    // A start-up of more than a second reports its progress first, under the
    // extended time-out of the wait hint.
    int extend = manager.IndexOf("EXTEND_TIMEOUT_USEC=90000000");
    int progress = manager.IndexOf("STATUS=probe starting (1 s)");
    int ready = manager.IndexOf("READY=1");
    EXPECT_GE(extend, 0);
    EXPECT_GE(progress, 0);
    EXPECT_LT(extend, ready);
    EXPECT_LT(progress, ready);
    EXPECT_EQ(manager.IndexOf("STOPPING=1"), -1);

    EXPECT_EQ(probe.Terminate(), 0);
    ASSERT_TRUE(manager.WaitFor("STOPPING=1", kGenerous));
    EXPECT_GT(manager.IndexOf("STOPPING=1"), ready);
}

TEST(ServiceFrameTest, AbstractSocketNamesWork) {
    NotifySocket manager("vantrel-frame-test-" + std::to_string(getpid()), true);
    ASSERT_TRUE(manager.ok());
    ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
    ChildProcess probe;
    ASSERT_TRUE(probe.Start({kProbe, "0", "up", "0"}));
    ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
    EXPECT_EQ(probe.Terminate(), 0);
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", kGenerous));
}

TEST(ServiceFrameTest, FailedStartSendsNoReadyAndExitsNonZero) {
    TempDir dir;
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.ok());
    ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
    EXPECT_EQ(RunProgram({kProbe, "0", "fail", "0"}), 1);
    ASSERT_TRUE(manager.WaitFor("STATUS=probe failed to start", kGenerous));
    EXPECT_EQ(manager.IndexOf("READY=1"), -1);
}

TEST(ServiceFrameTest, WatchdogKeepAlivesWhenAskedOnly) {
    TempDir dir;
    {
        NotifySocket manager(dir.path() + "/asked");
        ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
        ScopedEnv watchdog("WATCHDOG_USEC", "200000");
        ChildProcess probe;
        ASSERT_TRUE(probe.Start({kProbe, "0", "up", "0"}));
        ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
        // Keep-alives go on while it runs: wait for more than the first.
        ASSERT_TRUE(WaitUntil(
            [&] {
                manager.WaitFor("never", 50);
                int count = 0;
                for (const std::string& m : manager.messages()) count += m == "WATCHDOG=1";
                return count >= 3;
            },
            kGenerous));
        EXPECT_EQ(probe.Terminate(), 0);
    }
    {
        NotifySocket manager(dir.path() + "/unasked");
        ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
        ChildProcess probe;
        ASSERT_TRUE(probe.Start({kProbe, "0", "up", "0"}));
        ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
        EXPECT_EQ(probe.Terminate(), 0);
        ASSERT_TRUE(manager.WaitFor("STOPPING=1", kGenerous));
        EXPECT_EQ(manager.IndexOf("WATCHDOG=1"), -1);
    }
}

// Without a notification socket the frame is a plain foreground process
// that SIGTERM stops.
TEST(ServiceFrameTest, WithoutNotifySocketRunsAndStopsOnSigterm) {
    unsetenv("NOTIFY_SOCKET");
    ChildProcess probe;
    ASSERT_TRUE(probe.Start({kProbe, "0", "up", "0"}));
    std::string line;
    ASSERT_TRUE(probe.ReadLine(line, kGenerous));
    EXPECT_EQ(line, "running");
    kill(probe.Pid(), SIGTERM);
    ASSERT_TRUE(probe.ReadLine(line, kGenerous));
    EXPECT_EQ(line, "stopped by " + std::to_string(SIGTERM));
    EXPECT_EQ(probe.Wait(), 0);
}

TEST(ServiceFrameTest, NotifierTakesTheVariablesOutOfTheEnvironment) {
    TempDir dir;
    NotifySocket manager(dir.path() + "/notify");
    ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
    ScopedEnv watchdog("WATCHDOG_USEC", "5000000");
    ServiceNotifier notifier;
    EXPECT_TRUE(notifier.Enabled());
    EXPECT_EQ(notifier.WatchdogMicroseconds(), 5000000u);
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_TRUE(notifier.Notify("STATUS=hello"));
    EXPECT_TRUE(manager.WaitFor("STATUS=hello", kGenerous));
}

}  // namespace
