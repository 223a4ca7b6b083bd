// The service frame against a notification socket of the test's own: the
// datagrams a program on the frame sends while it starts, runs and stops.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "ServiceFrame.h"
#include "TestSupport.h"

namespace {

const std::string kProbe = std::string(VANTREL_BIN_DIR) + "/service-frame-probe";

// A datagram socket that plays the service manager's end.
class NotifySocket {
public:
    // A path in the file system, or an abstract name when abstractName is set.
    explicit NotifySocket(const std::string& name, bool abstractName = false) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + (abstractName ? 1 : 0), name.data(), name.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstractName ? 1 : 0));
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        m_name = abstractName ? "@" + name : name;
    }
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    const std::string& name() const { return m_name; }

    // Collects datagrams until one holds the line, within the time; every
    // datagram received so far stays in messages().
    bool WaitFor(const std::string& line, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (const std::string& message : m_messages)
                if (HasLine(message, line)) return true;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, left) <= 0) return false;
            char buffer[4096];
            ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) m_messages.emplace_back(buffer, static_cast<size_t>(got));
        }
    }
    // The index of the first datagram holding the line, -1 when none.
    int IndexOf(const std::string& line) const {
        for (size_t i = 0; i < m_messages.size(); ++i)
            if (HasLine(m_messages[i], line)) return static_cast<int>(i);
        return -1;
    }
    int IndexOfPrefix(const std::string& prefix) const {
        for (size_t i = 0; i < m_messages.size(); ++i) {
            size_t at = 0;
            while (at < m_messages[i].size()) {
                size_t end = m_messages[i].find('\n', at);
                if (end == std::string::npos) end = m_messages[i].size();
                if (m_messages[i].compare(at, prefix.size(), prefix) == 0) return static_cast<int>(i);
                at = end + 1;
            }
        }
        return -1;
    }
    const std::vector<std::string>& messages() const { return m_messages; }

private:
    static bool HasLine(const std::string& message, const std::string& line) {
        size_t at = 0;
        while (at <= message.size()) {
            size_t end = message.find('\n', at);
            if (end == std::string::npos) end = message.size();
            if (message.compare(at, end - at, line) == 0) return true;
            at = end + 1;
        }
        return false;
    }

    int m_fd = -1;
    std::string m_name;
    std::vector<std::string> m_messages;
};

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
