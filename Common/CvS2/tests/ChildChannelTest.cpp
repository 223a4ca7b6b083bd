// The call channel of the real cvs2 program, driven by a client of the
// test's own: the function table and its refusals, the ends of the loop,
// bodies that arrive in pieces, and the collection lock and data-file share
// change against the SQL Server stand-in.
#include <gtest/gtest.h>

#include "CvException.h"
#include "CvS2Main.h"
#include "CvS2TestSupport.h"

namespace {

std::string U32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A message's bytes as they go on the channel: the big-endian body length,
// then the body.
std::string Frame(const std::string& body) {
    return U32(static_cast<uint32_t>(body.size())) + body;
}

Corv::RPCMessage Request(uint32_t id, std::initializer_list<uint32_t> values = {}) {
    Corv::RPCMessage m;
    m.addUInt32(id);
    for (uint32_t v : values) m.addUInt32(v);
    return m;
}
Corv::RPCMessage Request(uint32_t id, const std::u16string& a, const std::u16string& b) {
    Corv::RPCMessage m;
    m.addUInt32(id);
    m.addString(a);
    m.addString(b);
    return m;
}
Corv::RPCMessage StartRequest(const std::u16string& instance, bool fail) {
    Corv::RPCMessage m;
    m.addUInt32(Corv::kChildStart);
    m.addString(instance);
    m.addUInt32(fail ? 1 : 0);
    return m;
}

class ChildChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(child.Start(machine.root() + "/cvs2.log")); }
    Reply Call(Corv::RPCMessage request) { return Decode(child.Call(std::move(request))); }

    S2Machine machine;
    ChildClient child;
};

TEST_F(ChildChannelTest, FunctionTableAnswersAndRefusesAsTheParentExpects) {
    struct Case {
        const char* what;
        Corv::RPCMessage request;
        uint32_t status;
        std::string text;
    };
    Corv::RPCMessage twoLocks = Request(Corv::kChildLock, {1, 1});
    Case cases[] = {
        {"unregistered 7", Request(7), 2, "Function #7 not found"},
        {"unregistered 8", Request(8), 2, "Function #8 not found"},
        {"unregistered 99", Request(99), 2, "Function #99 not found"},
        {"lock 2", Request(Corv::kChildLock, {2}), 1, "Incorrect arguments: expected '0' or '1' for first argument"},
        {"lock with two values", twoLocks, 1, "Incorrect arguments: expected 1 argument"},
        {"lock without a value", Request(Corv::kChildLock), 1, "Incorrect arguments: expected 1 argument"},
        {"release with no hold", Request(Corv::kChildLock, {0}), 0, ""},
        {"take a hold", Request(Corv::kChildLock, {1}), 0, ""},
        {"give it back", Request(Corv::kChildLock, {0}), 0, ""},
        {"stop with an argument", Request(Corv::kChildStop, {0}), 1, "Incorrect arguments: expected no arguments"},
        {"stop while stopped", Request(Corv::kChildStop), 0, ""},
        {"package with an argument", Request(Corv::kChildPackageTraceData, {1}), 1,
         "Incorrect arguments: expected no arguments"},
        {"share with one string", [] {
             Corv::RPCMessage m;
             m.addUInt32(Corv::kChildSetDataFileShare);
             m.addString(u"only");
             return m;
         }(), 1, "Incorrect arguments: expected 2 arguments"},
        {"start with no flag", [] {
             Corv::RPCMessage m;
             m.addUInt32(Corv::kChildStart);
             m.addString(u"(local)");
             return m;
         }(), 1, "Incorrect arguments: expected 2 arguments"},
    };
    for (Case& c : cases) {
        Reply r = Call(c.request);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
        EXPECT_EQ(r.text, c.text) << c.what;
    }
    Reply last = Call(Request(Corv::kChildExit));
    EXPECT_EQ(last.status, 0u) << last.text;
    EXPECT_EQ(child.Wait(), 0) << child.Log();
}

TEST_F(ChildChannelTest, ClosedInputEndsTheProcessWithOne) {
    EXPECT_EQ(Call(Request(7)).status, 2u);
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 1);
}

TEST_F(ChildChannelTest, BodySplitAcrossWritesIsReadWhole) {
    std::string bytes = Frame(U32(Corv::kChildLock) + U32(2));
    // Three writes, each given time to arrive alone.
    child.Write(bytes.substr(0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.Write(bytes.substr(2, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.Write(bytes.substr(7));
    Reply r = Decode(child.Read());
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.text, "Incorrect arguments: expected '0' or '1' for first argument");
    // The channel is still in step: the next call gets its own reply.
    EXPECT_EQ(Call(Request(8)).text, "Function #8 not found");
}

TEST_F(ChildChannelTest, StringCountBeyondTheBodyIsRefused) {
    // Function 4 with a first string that claims 1000 bytes but has 3.
    child.Write(Frame(U32(Corv::kChildSetDataFileShare) + U32(1000) + "abc"));
    Reply r = Decode(child.Read());
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.text, "Incorrect arguments: expected 2 arguments");
    EXPECT_EQ(Call(Request(7)).status, 2u);
}

TEST_F(ChildChannelTest, OversizedLengthFieldEndsTheProcessWithOne) {
    child.Write(U32(Corv::kRpcMaxBodySize + 1));
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Log().find("[CvS2] Could not read request from parent process: "), std::string::npos)
        << child.Log();
}

TEST(CvS2ProcessFrame, WithoutTheInstallDirectoryTheChildStillServes) {
    TempDir emptyMachine;  // no registry: no install directory
    ScopedEnv root("VANTREL_MACHINE_ROOT", emptyMachine.path());
    ChildClient child;
    ASSERT_TRUE(child.Start(emptyMachine / "cvs2.log"));
    EXPECT_EQ(Decode(child.Call(Request(7))).text, "Function #7 not found");
    Reply start = Decode(child.Call(StartRequest(u"(local)", false)));
    EXPECT_EQ(start.status, 1u);
    EXPECT_EQ(start.text.rfind("While loading the message library that contains message templates for alerts "
                               "(\\CvAlertMsg.mc):",
                               0),
              0u)
        << start.text;
    EXPECT_EQ(Decode(child.Call(Request(Corv::kChildExit))).status, 0u);
    EXPECT_EQ(child.Wait(), 0);
}

TEST(CvS2ProcessFrame, EscapedExceptionsNeverGiveZero) {
    EXPECT_EQ(CvS2::RunGuarded([] { return 0; }), 0);
    EXPECT_EQ(CvS2::RunGuarded([]() -> int { throw CvAppException("broken"); }), CvS2::kExitEscapedException);
    // A processor fault turned into an exception ends the process at once.
    EXPECT_EXIT(CvS2::RunGuarded([]() -> int { throw CvWin32Exception("Access violation"); }),
                ::testing::ExitedWithCode(CvS2::kExitEscapedException), "");
}

class ChildServerTest : public ChildChannelTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(machine.StartServer(error)) << error;
        machine.SetVar("DataFileShare", "\\\\old\\share");
        machine.SetVar("DataFileDirectory", "C:\\old");
        machine.SetVar("DataFileMax", "700");
        ChildChannelTest::SetUp();
    }
    void TearDown() override {
        if (child.Pid() > 0) Call(Request(Corv::kChildExit));
        machine.StopServer();
    }
    void StartComponents() {
        Reply r = Call(StartRequest(u"(local)", false));
        ASSERT_EQ(r.status, 0u) << r.text << "\n" << child.Log();
    }
};

TEST_F(ChildServerTest, ShareChangeIsRefusedWhileACollectionHoldsTheLock) {
    StartComponents();
    EXPECT_EQ(Call(StartRequest(u"(local)", false)).text, "CvServer has already been initialized.");
    ASSERT_EQ(Call(Request(Corv::kChildLock, {1})).status, 0u);
    // The new directory is made with its subdirectories, so it is one of
    // this machine's.
    const std::string fresh = machine.root() + "/new";
    Reply refused = Call(Request(Corv::kChildSetDataFileShare, u"\\\\new\\share", TStringToWideString(fresh)));
    EXPECT_EQ(refused.status, 1u);
    EXPECT_EQ(refused.text,
              "Could not change the data file directory:  Vantrel is currently using the data file directory to "
              "collect audit data.");
    std::vector<std::pair<std::string, std::string>> unchanged = {
        {"DataFileDirectory", "C:\\old"}, {"DataFileMax", "700"}, {"DataFileShare", "\\\\old\\share"}};
    EXPECT_EQ(machine.Vars(), unchanged);

    ASSERT_EQ(Call(Request(Corv::kChildLock, {0})).status, 0u);
    Reply done = Call(Request(Corv::kChildSetDataFileShare, u"\\\\new\\share", TStringToWideString(fresh)));
    EXPECT_EQ(done.status, 0u) << done.text;
    std::vector<std::pair<std::string, std::string>> replaced = {
        {"DataFileDirectory", fresh}, {"DataFileMax", "700"}, {"DataFileShare", "\\\\new\\share"}};
    EXPECT_EQ(machine.Vars(), replaced);
    // The exclusive hold was given back: a collection may lock again.
    EXPECT_EQ(Call(Request(Corv::kChildLock, {1})).status, 0u);
}

TEST_F(ChildServerTest, ShareChangeThatFailsHalfwayLeavesTheOldRows) {
    // A value column too narrow for the new directory: the second insert
    // fails after the delete and the first insert ran.
    machine.Sql("DROP TABLE corvAuditCollectConfigVars");
    machine.Sql("CREATE TABLE corvAuditCollectConfigVars (optionname nvarchar(255), value nvarchar(20))");
    machine.SetVar("DataFileShare", "\\\\old\\share");
    machine.SetVar("DataFileDirectory", "C:\\old");
    StartComponents();
    Reply r = Call(Request(Corv::kChildSetDataFileShare, u"\\\\new\\share",
                           TStringToWideString(machine.root() + "/a/directory/name/too/long")));
    EXPECT_EQ(r.status, 1u);
    std::vector<std::pair<std::string, std::string>> unchanged = {{"DataFileDirectory", "C:\\old"},
                                                                  {"DataFileShare", "\\\\old\\share"}};
    EXPECT_EQ(machine.Vars(), unchanged);
    // The failure released the exclusive hold.
    EXPECT_EQ(Call(Request(Corv::kChildLock, {1})).status, 0u);
}

TEST_F(ChildServerTest, ClosedInputAfterStartEndsWithOneAndTheComponentsStopped) {
    StartComponents();
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 1) << child.Log();
    EXPECT_NE(child.Log().find("CvS2::ComponentManager::Stop() - CvS2 is shutting down."), std::string::npos)
        << child.Log();
}

TEST_F(ChildServerTest, HoldOfADeadCollectionLapsesAfterItsLease) {
    machine.SetVar("CollectionLockLease", "2");
    StartComponents();
    // The collection that takes this hold never gives it back.
    ASSERT_EQ(Call(Request(Corv::kChildLock, {1})).status, 0u);
    Reply last;
    EXPECT_TRUE(Eventually([&] {
        last = Call(Request(Corv::kChildSetDataFileShare, u"\\\\new\\share",
                            TStringToWideString(machine.root() + "/new")));
        if (last.status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return last.status == 0;
    })) << last.text;
    EXPECT_NE(child.Log().find("the hold has lapsed"), std::string::npos) << child.Log();
}

}  // namespace
