#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AbstractThread.h"
#include "ComponentManager.h"
#include "CvServerTestSupport.h"
#include "Logger.h"

using namespace ServerComponents;

namespace {

// A thread that begins to wait on the shutdown event only some time after
// it starts, so it is not waiting when the stop begins.
class LateWaiter : public Win32::AbstractThread {
public:
    LateWaiter(Win32::Event& shutdown, std::atomic<bool>& stopping) : m_shutdown(shutdown), m_stopping(stopping) {
        Create();
        Resume();
    }
    ~LateWaiter() override { Join(-1); }
    std::atomic<bool> woke{false};

protected:
    void Run() override {
        while (!m_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        woke = m_shutdown.Wait(-1);
    }

private:
    Win32::Event& m_shutdown;
    std::atomic<bool>& m_stopping;
};

TEST(ComponentManager, ShutdownEventStaysSetUntilEveryThreadHasEnded) {
    TestMachine machine;
    ComponentManager manager;
    manager.Start(u"MSSQLServer", true);
    EXPECT_TRUE(manager.ComponentsRunning());
    EXPECT_FALSE(manager.GetShutdownEvent().IsSet());
    std::atomic<bool> stopping{false};
    LateWaiter waiter(manager.GetShutdownEvent(), stopping);
    std::thread stopper([&] {
        stopping = true;
        EXPECT_TRUE(manager.Stop(false));
    });
    stopper.join();
    // Stop returned only once the late waiter had seen the event and ended.
    EXPECT_TRUE(waiter.woke);
    EXPECT_EQ(Win32::AbstractThread::LiveThreads(), 0);
    EXPECT_FALSE(manager.GetShutdownEvent().IsSet());
    EXPECT_FALSE(manager.IsReady());
    EXPECT_FALSE(manager.ComponentsRunning());
}

TEST(ComponentManager, StrictStartWithoutTheChildReportsAndCountsAsStarted) {
    TestMachine machine;
    std::filesystem::remove(machine.install() + "/CvS2.exe");
    ComponentManager manager;
    try {
        manager.Start(u"MSSQLServer", true);
        ADD_FAILURE() << "started";
    } catch (const CvAppException& e) {
        std::string text = e.GetMessage();
        EXPECT_EQ(text.rfind("During Corvane Server Components initialization, one or more components failed to "
                             "start:\nThe server component responsible for gathering session data and sending alerts "
                             "failed to start:\n    Unable to start process",
                             0),
                  0u)
            << text;
    }
    EXPECT_TRUE(manager.IsReady());
    EXPECT_FALSE(manager.ComponentsRunning());
    try {
        manager.Start(u"MSSQLServer", false);
        ADD_FAILURE() << "started twice";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "CvServer has already been initialized.");
    }
    EXPECT_TRUE(manager.Stop(false));
    // A non-strict start leaves the failure in the log and returns.
    manager.Start(u"MSSQLServer", false);
    EXPECT_TRUE(manager.IsReady());
    EXPECT_TRUE(manager.GetLogServer().IsRunning());
    EXPECT_TRUE(manager.Stop(false));
}

TEST(ComponentManager, StartServesTheNamedInstanceOfThisComputer) {
    TestMachine machine;
    {
        Win32::RegistryKey key;
        key.Create(HKEY_LOCAL_MACHINE, (std::u16string(kServerComponentsKey) + u"\\Instances\\INST1").c_str(), 0,
                   KEY_ALL_ACCESS);
    }
    ComponentManager manager;
    manager.Start(u"INST1", true);
    EXPECT_EQ(manager.GetConfig().GetInstance().GetFullNameExpanded(), u"TESTHOST\\INST1");
    EXPECT_EQ(manager.GetConfig().GetInstance().GetConnectionString(),
              u"DRIVER=SQL Server;SERVER={TESTHOST\\INST1};Trusted_Connection=yes;APP=Corvane Server Components");
    EXPECT_NE(manager.GetConnectionPool(), nullptr);
    manager.Stop(false);
}

}  // namespace
