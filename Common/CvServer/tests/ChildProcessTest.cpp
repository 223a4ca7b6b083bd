#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ChildProcess.h"
#include "ChildProtocol.h"
#include "CvServerTestSupport.h"

using namespace Corv;

namespace {

class ChildProcessTest : public ::testing::Test {
protected:
    void StartChild() { m_child.Start(Path(machine.install() + "/CvS2.exe"), {}); }

    // The text of the exception a call raises, "" when it succeeds.
    std::string CallText(const std::function<void()>& call) {
        try {
            call();
            return "";
        } catch (const CvException& e) {
            return e.GetMessage();
        }
    }

    void Lock(uint32_t mode) {
        RPCMessage m;
        m.addUInt32(kChildLock);
        m.addUInt32(mode);
        m_child.Call(m, m);
    }

    TestMachine machine;
    ChildProcess m_child;
};

TEST_F(ChildProcessTest, CallsReachTheChildAndItsRefusalsComeBackAsText) {
    StartChild();
    EXPECT_TRUE(m_child.IsReady());
    EXPECT_EQ(CallText([&] { m_child.Call(kChildRefreshConfig); }), "");
    EXPECT_EQ(CallText([&] { Lock(1); }), "");
    EXPECT_EQ(CallText([&] { Lock(1); }), "");
    EXPECT_EQ(CallText([&] { Lock(0); }), "");
    EXPECT_EQ(CallText([&] { Lock(2); }), "Incorrect arguments: expected '0' or '1' for first argument");
    EXPECT_EQ(CallText([&] { m_child.Call(kChildSetDataFileShare, u"\\\\h\\s", u"d:\\x"); }),
              "Could not change the data file directory:  Vantrel is currently using the data file directory to "
              "collect audit data.");
    EXPECT_EQ(CallText([&] { m_child.Call(kChildPackageTraceData, u"extra"); }),
              "Incorrect arguments: expected no arguments");
    try {
        m_child.Call(kChildGetCaptureState);
        ADD_FAILURE() << "function 7 answered";
    } catch (const ChildException& e) {
        EXPECT_EQ(e.GetStatus(), 2u);
        EXPECT_STREQ(e.GetMessage(), "Function #7 not found");
    }
    EXPECT_TRUE(m_child.IsReady());  // refusals leave the channel in order
    int pid = m_child.GetPid();
    m_child.Stop();
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_EQ(machine.journal(), "3\n6 count=1\n6 count=2\n6 count=1\n6 count=1\n4\n5\n7\n4294967295\n");
    EXPECT_EQ(CallText([&] { m_child.Call(kChildRefreshConfig); }),
              "ChildProcess::Call(): Child process is not ready to process calls.");
}

TEST_F(ChildProcessTest, ReplyInPiecesIsReadWhole) {
    machine.control("pieces 6\n");
    StartChild();
    EXPECT_EQ(CallText([&] { Lock(1); }), "");
    EXPECT_TRUE(m_child.IsReady());
}

TEST_F(ChildProcessTest, BadRepliesClearTheReadyFlag) {
    struct Case {
        const char* control;
        const char* message;
    };
    const Case cases[] = {
        {"bad 3\n", "read RPC message from handle (a body of 2147483647 bytes is above the limit of 1048576)"},
        {"short 3\n", "read RPC message body from handle (the input ended before the whole body arrived)"},
        {"die 3\n", "read RPC message from handle (expected 4 bytes)"},
    };
    for (const Case& c : cases) {
        machine.control(c.control);
        StartChild();
        int pid = m_child.GetPid();
        std::string text = CallText([&] { m_child.Call(kChildRefreshConfig); });
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << c.control << text;
        EXPECT_FALSE(m_child.IsReady()) << c.control;
        // The stop of a child that cannot answer ends it all the same.
        EXPECT_NE(CallText([&] { m_child.Stop(); }), "") << c.control;
        EXPECT_FALSE(ProcessExists(pid)) << c.control;
    }
}

TEST_F(ChildProcessTest, ChildThatDoesNotEndAfterStopIsTerminated) {
    machine.control("linger\n");
    StartChild();
    int pid = m_child.GetPid();
    m_child.Stop();
    EXPECT_FALSE(ProcessExists(pid));
}

TEST_F(ChildProcessTest, StopDuringAHungCallEndsTheChildAndTheCall) {
    machine.control("hang 6\n");
    StartChild();
    int pid = m_child.GetPid();
    std::atomic<bool> callEnded{false};
    std::string callText;
    std::thread caller([&] {
        callText = CallText([&] { Lock(1); });
        callEnded = true;
    });
    ASSERT_TRUE(Eventually([&] { return machine.journal().find("6 hang") != std::string::npos; }));
    m_child.Stop();  // waits its bound for the mutex, then ends the child
    caller.join();
    EXPECT_TRUE(callEnded);
    EXPECT_NE(callText, "");
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_FALSE(m_child.IsReady());
}

TEST_F(ChildProcessTest, CloseLetsTheChildEndOnTheEndOfItsInput) {
    StartChild();
    int pid = m_child.GetPid();
    m_child.Close();
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_FALSE(m_child.IsReady());
}

TEST(ChildProcessStr, QuotesEachArgument) {
    EXPECT_EQ(ChildProcess::Str({u"a", u"b c"}), u"(\"a\", \"b c\")");
    EXPECT_EQ(ChildProcess::Str({}), u"()");
}

}  // namespace
