// The service frame against a notification socket of the test's own: the
// datagrams a program on the frame sends while it starts, runs and stops.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "NotifyTestSupport.h"
#include "ServiceFrame.h"
#include "TestSupport.h"

namespace {

// The frame is tested from outside, in a separate program, because its exit status and its
// reaction to signals can only be seen on a whole process.
const std::string kProbe = std::string(VANTREL_BIN_DIR) + "/service-frame-probe";

// An upper limit for the waits on the probe and its messages, set high so that a slow machine does
// not fail a test.
constexpr int kGenerous = 60000;

TEST(ServiceFrameTest, ReadyAfterStartAndStoppingOnSigterm) {
    TempDir dir;
    NotifySocket manager(dir.path() + "/notify");
    ASSERT_TRUE(manager.ok());
    // Set before the probe starts, since a child takes its environment at that moment.
    ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
    ChildProcess probe;
    ASSERT_TRUE(probe.Start({kProbe, "1500", "up", "0"}));
    std::string line;
    ASSERT_TRUE(probe.ReadLine(line, kGenerous));
    EXPECT_EQ(line, "running");
    // Waiting for READY=1 first means that whatever was sent before it has arrived too, so the
    // positions below can be compared.
    ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
    // A start-up of more than a second reports its progress first, under the
    // extended time-out of the wait hint.
    int extend = manager.IndexOf("EXTEND_TIMEOUT_USEC=90000000");
    int progress = manager.IndexOf("STATUS=probe starting (1 s)");
    int ready = manager.IndexOf("READY=1");
    // IndexOf gives -1 for a message that never came, and -1 would pass as earlier than READY=1.
    // The checks against 0 rule that out.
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
    // An abstract name has no entry in the file system, so no temporary directory is needed. The
    // process id keeps test runs at the same time from taking the same name.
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
    // The exit status is known only once the probe has ended, so its messages have been sent by
    // the time they are searched.
    EXPECT_EQ(RunProgram({kProbe, "0", "fail", "0"}), 1);
    ASSERT_TRUE(manager.WaitFor("STATUS=probe failed to start", kGenerous));
    EXPECT_EQ(manager.IndexOf("READY=1"), -1);
}

TEST(ServiceFrameTest, WatchdogKeepAlivesWhenAskedOnly) {
    TempDir dir;
    {
        NotifySocket manager(dir.path() + "/asked");
        ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
        // The value is in microseconds, so this asks for a watchdog time of 0.2 seconds and three
        // keep-alives come quickly.
        ScopedEnv watchdog("WATCHDOG_USEC", "200000");
        ChildProcess probe;
        ASSERT_TRUE(probe.Start({kProbe, "0", "up", "0"}));
        ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
        // Keep-alives go on while it runs: wait for more than the first.
        ASSERT_TRUE(WaitUntil(
            [&] {
                // No message has this text, so the call just collects datagrams for a short time
                // before they are counted.
                manager.WaitFor("never", 50);
                int count = 0;
                for (const std::string& m : manager.messages()) count += m == "WATCHDOG=1";
                return count >= 3;
            },
            kGenerous));
        EXPECT_EQ(probe.Terminate(), 0);
    }
    {
        // The block above has ended and its WATCHDOG_USEC with it, so this probe is not asked for
        // keep-alives.
        NotifySocket manager(dir.path() + "/unasked");
        ScopedEnv env("NOTIFY_SOCKET", manager.name().c_str());
        ChildProcess probe;
        ASSERT_TRUE(probe.Start({kProbe, "0", "up", "0"}));
        ASSERT_TRUE(manager.WaitFor("READY=1", kGenerous));
        EXPECT_EQ(probe.Terminate(), 0);
        ASSERT_TRUE(manager.WaitFor("STOPPING=1", kGenerous));
        // Checked after STOPPING=1 has arrived, so the search covers the run from start to stop.
        EXPECT_EQ(manager.IndexOf("WATCHDOG=1"), -1);
    }
}

// Without a notification socket the frame is a plain foreground process
// that SIGTERM stops.
TEST(ServiceFrameTest, WithoutNotifySocketRunsAndStopsOnSigterm) {
    // The test run may itself have the variable set, and the probe would inherit it.
    unsetenv("NOTIFY_SOCKET");
    ChildProcess probe;
    ASSERT_TRUE(probe.Start({kProbe, "0", "up", "0"}));
    std::string line;
    ASSERT_TRUE(probe.ReadLine(line, kGenerous));
    EXPECT_EQ(line, "running");
    // Sends the signal directly and leaves the probe to be waited for later, so that its last line
    // can be read before the exit status is taken.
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
    // The constructor reads both variables and removes them, so programs started later do not
    // inherit them and speak for the service. It must therefore run after they are set.
    ServiceNotifier notifier;
    EXPECT_TRUE(notifier.Enabled());
    EXPECT_EQ(notifier.WatchdogMicroseconds(), 5000000u);
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
    // Still works with the variable gone, so the notifier has kept the address for itself.
    EXPECT_TRUE(notifier.Notify("STATUS=hello"));
    EXPECT_TRUE(manager.WaitFor("STATUS=hello", kGenerous));
}

// Console input through a pipe: the lines without their ends, a long line
// cut to its first 259 characters, the end of the input, and a stop signal
// while no line comes.
TEST(ConsoleLineTest, LinesEndsOfInputAndStopSignals) {
    // Blocking comes first: a SIGTERM that is not blocked would end the test process, while a
    // blocked one stays pending until it is read through the descriptor.
    ASSERT_TRUE(StopSignals::Block());
    StopSignals signals;
    ASSERT_GE(signals.Descriptor(), 0);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // The whole input, 321 bytes, fits in the pipe's buffer, so it can be written before anything
    // reads it.
    std::string input = "c\r\nHOST\\AUD\n\n" + std::string(300, 'x') + "\nunended";
    ASSERT_EQ(write(pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(pipe[1]);
    std::string line;
    // Starts as true, so the first read must clear it.
    bool stopped = true;
    const char* expected[] = {"c", "HOST\\AUD", ""};
    for (const char* text : expected) {
        ASSERT_TRUE(ReadConsoleLine(signals, line, stopped, pipe[0]));
        EXPECT_EQ(line, text);
        EXPECT_FALSE(stopped);
    }
    // The 41 characters past the limit are dropped together with the line's end. If they stayed,
    // the next read would return them as a line of their own.
    ASSERT_TRUE(ReadConsoleLine(signals, line, stopped, pipe[0]));
    EXPECT_EQ(line, std::string(259, 'x'));
    // False with stopped still false means the end of the input; false with stopped set means a
    // signal.
    EXPECT_FALSE(ReadConsoleLine(signals, line, stopped, pipe[0])) << "a line without its end was taken";
    EXPECT_FALSE(stopped);
    close(pipe[0]);

    // The writing end stays open and nothing is written, so neither a line nor the end of the
    // input can end the read, and only the signal can.
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
    EXPECT_FALSE(ReadConsoleLine(signals, line, stopped, pipe[0]));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(signals.LastSignal(), SIGTERM);
    close(pipe[0]);
    close(pipe[1]);
    // The mask belongs to the thread and is inherited by child processes, so it is restored for
    // the tests that follow. The SIGTERM has been taken by then; one still pending would be
    // delivered here and end the process.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace
