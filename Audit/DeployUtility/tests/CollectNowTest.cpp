// "Collect now": the request's bytes, replies that arrive in pieces, a
// refusal, a reply cut short, and the password gone from the process list
// while the utility runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "DeployModes.h"
#include "DeployTestSupport.h"
#include "EmplacerTestSupport.h"
#include "FakeAgent.h"

using namespace DeployTest;

namespace {

class CollectNowTest : public ::testing::Test {
protected:
    EmplacerTest::Machines machines;
};

TEST_F(CollectNowTest, RequestBytesAndAnAckArrivingInPieces) {
    // HOST is reached at its address in the machine map.
    machines.AddMachine("HOST");
    FakeAgent agent;
    ASSERT_TRUE(agent.Listen("127.0.0.9", 0));
    // The header split inside its command field, then its length.
    agent.Serve(Header(3, 0), {1, 5, 3});
    EXPECT_TRUE(SendCollectNow("HOST\\INST", agent.Port()));
    EXPECT_EQ(agent.WaitForRequest(),
              std::string("\x43\x76\x43\x50\x06\x00\x00\x00\x09\x00\x00\x00", 12) + "HOST\\INST");
}

TEST_F(CollectNowTest, NakWithItsTextInPiecesFails) {
    FakeAgent agent;
    ASSERT_TRUE(agent.Listen("127.0.0.1", 0));
    const std::string text = "On Demand collection failed, see event log on HOSTA for details";
    agent.Serve(Header(100, static_cast<uint32_t>(text.size())) + text, {7, 9, 20});
    EXPECT_FALSE(SendCollectNow("HOSTA", agent.Port()));
    EXPECT_EQ(agent.WaitForRequest(), Header(6, 5) + "HOSTA");
}

TEST_F(CollectNowTest, ReplyCutShortFails) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"HalfAHeader", Header(3, 0).substr(0, 6)},
        {"NakWithoutItsText", Header(100, 40) + "On Demand"},
        {"AckWithoutItsPayload", Header(3, 8) + "1234"},
        {"NoReplyAtAll", ""},
    };
    for (const Case& c : cases) {
        FakeAgent agent;
        ASSERT_TRUE(agent.Listen("127.0.0.1", 0));
        agent.Serve(c.reply, {});
        // The agent closes its end after the reply: the utility must not
        // take what came for a whole reply.
        EXPECT_FALSE(SendCollectNow("HOSTA", agent.Port())) << c.name;
    }
}

TEST_F(CollectNowTest, NoAgentListening) {
    uint16_t port = 0;
    {
        FakeAgent gone;
        ASSERT_TRUE(gone.Listen("127.0.0.1", 0));
        port = gone.Port();
    }
    EXPECT_FALSE(SendCollectNow("HOSTA", port));
}

// The utility as a program: the collection agent's machine, --target, is
// found in the machine map and the request goes to port 19523 there, not to
// the audited server's machine, where no agent runs; and the password
// given on the command line is gone from the process list.
TEST_F(CollectNowTest, ProgramSendsToTheAgentOnTheTarget) {
    const std::string address = RandomLoopbackAddress();
    const std::string serverAddress = RandomLoopbackAddress();
    machines.AddMachine("AGENT2");
    {
        // AddMachine gives every machine one address; these have their own.
        std::ofstream(machines.Root() + "/machines.map", std::ios::trunc)
            << "AGENT2 " << address << " " << machines.Base() << "/AGENT2\n"
            << "AUDSRV " << serverAddress << " " << machines.Base() << "/AUDSRV\n";
    }
    FakeAgent agent;
    ASSERT_TRUE(agent.Listen(address, kCollectionAgentCommandPort)) << "port 19523 of " << address << " is taken";
    agent.Serve(Header(100, 3) + "no!", {}, true);
    const std::string cwd = machines.Base() + "/work";
    std::filesystem::create_directories(cwd);
    Deploy deploy;
    ASSERT_TRUE(deploy.Start({"--target", "AGENT2", "--password", "Pw-on-the-line", "--collect", "AUDSRV\\INST"}, cwd));
    EXPECT_EQ(agent.WaitForRequest(), Header(6, 11) + "AUDSRV\\INST");
    const std::string cmdline = ReadText("/proc/" + std::to_string(deploy.Pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("--password"), std::string::npos) << "not the utility's process list entry";
    EXPECT_EQ(cmdline.find("Pw-on-the-line"), std::string::npos);
    agent.Release();
    EXPECT_EQ(deploy.Wait(), 1);
    const std::string out = deploy.Output();
    EXPECT_NE(out.find("- Recieved a NAK from the agent.  See the event long on 'AUDSRV\\INST' for details.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Error: CvDeploy failed to collect data from 'AUDSRV\\INST'"), std::string::npos) << out;
    EXPECT_NE(ReadText(cwd + "/CvDeploy.log").find("Recieved a NAK from the agent."), std::string::npos);
    // --collect copies nothing: no install directory was made anywhere.
    EXPECT_FALSE(std::filesystem::exists(machines.Root() + "/drives")) << "the utility made directories on HOSTA";
}

// The password of the environment is taken and then gone from the
// process's environment block, which its children would inherit.
TEST_F(CollectNowTest, PasswordFromTheEnvironmentIsClearedOnceRead) {
    const std::string address = RandomLoopbackAddress();
    std::ofstream(machines.Root() + "/machines.map") << "HOST " << address << " " << machines.Base() << "/HOST\n";
    FakeAgent agent;
    ASSERT_TRUE(agent.Listen(address, kCollectionAgentCommandPort)) << "port 19523 of " << address << " is taken";
    agent.Serve(Header(3, 0), {}, true);
    const std::string cwd = machines.Base() + "/work";
    std::filesystem::create_directories(cwd);
    Deploy deploy;
    ASSERT_TRUE(deploy.Start({"--target", "HOST", "--collect", "HOST"}, cwd, "", {{"CVDEPLOY_PASSWORD", "Env-Pw-42"}}));
    agent.WaitForRequest();
    const std::string environment = ReadText("/proc/" + std::to_string(deploy.Pid()) + "/environ");
    EXPECT_NE(environment.find("VANTREL_MACHINE_ROOT="), std::string::npos) << "not the utility's environment";
    EXPECT_EQ(environment.find("Env-Pw-42"), std::string::npos);
    agent.Release();
    EXPECT_EQ(deploy.Wait(), 0) << deploy.Output();
}

}  // namespace
