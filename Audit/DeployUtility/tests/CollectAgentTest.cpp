// "Collect now" against a running collection agent: cvaudit runs as the
// audited server's machine AUDSRV, whose instance AUD is a SQL Server
// stand-in with its configuration database, and listens on port 19523 of
// an address of its own; cvdeploy runs on HOSTA, which finds AUDSRV in
// its machine map. The collection run that the agent starts is the
// recording stand-in of the collection task.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AgentTestSupport.h"
#include "CollectionMgr.h"
#include "Des.h"
#include "DeployTestSupport.h"
#include "FakeAgent.h"
#include "Win32/RegistryKey.h"

namespace {

class CollectAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.Start(), "");
        // An hourly schedule whose next trigger lies ahead.
        server.SetVar("StartTime", "2005-01-01 00:00:00.000");
        server.SetVar("Frequency", "60");
        std::filesystem::create_directories(hosta);
        std::filesystem::create_directories(cwd);
        std::filesystem::create_directories(install);
        std::filesystem::create_symlink(std::string(VANTREL_BIN_DIR) + "/cvexport-recorder",
                                        install + "/" + CvAudit::kCollectionTaskName);
        std::ofstream(hosta + "/machines.map") << "AUDSRV " << address << " " << server.Machine() << "\n";
        // The agent's settings in AUDSRV's registry (the test process has
        // AUDSRV's root).
        CreateDesKeyFile(keyFile);
        DesKeys keys = ReadDesKeyFile(keyFile);
        Win32::RegistryKey vantrel, agent, servers, target;
        vantrel.Create(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Vantrel\\1.0", 0, KEY_ALL_ACCESS);
        vantrel.SetString("InstallDirectory", install.c_str());
        agent.Create(vantrel, u"CollectionAgent", 0, KEY_ALL_ACCESS);
        agent.SetString("IntermediatePushFileQueue", (dir / "queue").c_str());
        agent.SetDWord("TCPIPCommandPort", 19523);
        agent.SetDWord("TCPIPCommandIP", inet_addr(address.c_str()));
        servers.Create(agent, u"TargetServers", 0, KEY_ALL_ACCESS);
        target.Create(servers, u"AUDSRV/AUD", 0, KEY_ALL_ACCESS);
        target.SetString("ConfigurationDB", "corvane");
        target.SetString("ServerPlatform", "SQL Server");
        std::string data2 = DesEncrypt(AgentTesting::kLogin, &keys.login);
        std::string data1 = DesEncrypt(AgentTesting::kPassword, &keys.password);
        target.SetValue("Data2", REG_BINARY, data2.data(), static_cast<DWORD>(data2.size()));
        target.SetValue("Data1", REG_BINARY, data1.data(), static_cast<DWORD>(data1.size()));
    }
    void TearDown() override {
        agent.Terminate();
        server.Stop();
    }

    // cvdeploy on HOSTA, for the agent on AUDSRV.
    DeployTest::Result Collect(const std::string& serverName) {
        return DeployTest::RunDeploy({"--target", "AUDSRV", "--collect", serverName}, cwd, "",
                                     {{"VANTREL_MACHINE_ROOT", hosta}, {"VANTREL_MACHINE_NAME", "HOSTA"}});
    }

    AgentTesting::AuditedServer server;
    TempDir dir;
    std::string address = DeployTest::RandomLoopbackAddress();
    std::string hosta = dir / "hosta";
    std::string cwd = dir / "work";
    std::string install = dir / "install";
    std::string keyFile = dir / "keys";
    std::string record = dir / "record.txt";
    ScopedEnv keys{"VANTREL_KEY_FILE", keyFile};
    DeployTest::Deploy agent;
};

TEST_F(CollectAgentTest, CollectNowStartsARunAndAnUnknownServerIsRefused) {
    ASSERT_TRUE(agent.Start({}, cwd, "",
                            {{"VANTREL_MACHINE_NAME", "AUDSRV"}, {"CVEXPORT_RECORD", record}},
                            "cvaudit"));
    // The agent answers once it has started and found its server online.
    DeployTest::Result r{-1, ""};
    for (int i = 0; i < 180 && r.exitCode != 0; ++i) {
        ASSERT_FALSE(AgentTesting::FileExists(record)) << "a run started before its trigger";
        r = Collect("AUDSRV\\AUD");
        if (r.exitCode != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_EQ(r.exitCode, 0) << r.out << DeployTest::ReadText(cwd + "/cvaudit.out") << DeployTest::ReadText(cwd + "/cvaudit.err") << DeployTest::ReadText(server.Machine() + "/EventLog/Application.log");
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    bool ran = false;
    for (int i = 0; i < 1200 && !ran; ++i) {
        ran = AgentTesting::FileExists(record);
        if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ran) << "the agent started no collection run";
    EXPECT_NE(DeployTest::ReadText(record).find("arg 1 AUDSRV\\AUD"), std::string::npos) << DeployTest::ReadText(record);

    r = Collect("AUDSRV\\NOSUCH");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("- Recieved a NAK from the agent.  See the event long on 'AUDSRV\\NOSUCH' for details.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error: CvDeploy failed to collect data from 'AUDSRV\\NOSUCH'"), std::string::npos) << r.out;
}

}  // namespace
