// The repository agent's registry settings on a machine of the test's own:
// server subkeys both ways, the enciphered credentials, the ports, the mail
// settings and the diagnostic switch.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>
#include <string>
#include <sys/stat.h>

#include "Des.h"
#include "Logger.h"
#include "RepositoryAgentConfig.h"
#include "TestSupport.h"
#include "Win32/RegistryKey.h"

using Win32::RegistryKey;

namespace {

class AgentConfigTest : public ::testing::Test {
protected:
    AgentConfigTest()
        : root("VANTREL_MACHINE_ROOT", machine.path()),
          name("VANTREL_MACHINE_NAME", "REPHOST"),
          keyFile("VANTREL_KEY_FILE", machine / "keys") {}

    void SetUp() override {
        CreateDesKeyFile(machine / "keys");
        keys = ReadDesKeyFile(machine / "keys");
        agent.Create(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kAgentKey, REG_OPTION_NON_VOLATILE,
                     KEY_ALL_ACCESS);
        servers.Create(agent, u"RepositoryServers", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    }

    // A server subkey with the credentials enciphered as the console does.
    void AddServer(const char16_t* subkey, const std::string& login, const std::string& password,
                   const char* configDb = "corvane") {
        RegistryKey key;
        key.Create(servers, subkey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
        key.SetString("ServerPlatform", "SQL Server");
        key.SetString("ConfigurationDB", configDb);
        std::string l = DesEncrypt(login, &keys.login), p = DesEncrypt(password, &keys.password);
        key.SetValue("Data2", REG_BINARY, l.data(), static_cast<DWORD>(l.size()));
        key.SetValue("Data1", REG_BINARY, p.data(), static_cast<DWORD>(p.size()));
    }

    TempDir machine;
    ScopedEnv root;
    ScopedEnv name;
    ScopedEnv keyFile;
    DesKeys keys;
    RegistryKey agent;
    RegistryKey servers;
};

struct Values {
    char platform[64] = {}, configDb[260] = {}, login[256] = {}, password[256] = {};
};

}  // namespace

TEST(ServerSubkeyNames, OnlyTheFirstBackslashIsWrittenAsSlash) {
    struct Case {
        const char* server;
        const char* subkey;
    } cases[] = {{"HOST\\INST", "HOST/INST"}, {"HOST", "HOST"}, {"A\\B\\C", "A/B\\C"}};
    for (const Case& c : cases) {
        char subkey[64], back[64];
        ASSERT_TRUE(ServerNameToSubkey(c.server, subkey, sizeof subkey));
        EXPECT_STREQ(subkey, c.subkey);
        ASSERT_TRUE(SubkeyToServerName(subkey, back, sizeof back));
        EXPECT_STREQ(back, c.server);
    }
    char tiny[4];
    EXPECT_FALSE(ServerNameToSubkey("HOST", tiny, sizeof tiny));
}

TEST_F(AgentConfigTest, ServersAreEnumeratedAndFoundUnderBothSpellings) {
    AddServer(u"HOST/INST", "auditor", "s3cret pass");
    AddServer(u"PLAIN", "", "", "otherdb");
    CAuditRepositoryAgentConfig config;

    // Enumeration gives HOST\INST; GetServer with HOST\INST finds it.
    std::vector<std::string> seen;
    for (DWORD i = 0;; ++i) {
        char server[260];
        Values v;
        int done = 0;
        ASSERT_EQ(config.EnumerateServers(i, server, sizeof server, v.platform, sizeof v.platform, v.configDb,
                                          sizeof v.configDb, v.login, sizeof v.login, v.password, sizeof v.password,
                                          done),
                  1);
        if (done) break;
        seen.push_back(std::string(server) + "|" + v.platform + "|" + v.configDb + "|" + v.login + "|" + v.password);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"HOST\\INST|SQL Server|corvane|auditor|s3cret pass",
                                              "PLAIN|SQL Server|otherdb||"}));

    Values v;
    int done = 0;
    ASSERT_EQ(config.GetServer("HOST\\INST", v.platform, sizeof v.platform, v.configDb, sizeof v.configDb, v.login,
                               sizeof v.login, v.password, sizeof v.password, done),
              1);
    EXPECT_STREQ(v.login, "auditor");
    EXPECT_STREQ(v.password, "s3cret pass");
    EXPECT_EQ(config.GetServer("OTHER\\INST", v.platform, sizeof v.platform, v.configDb, sizeof v.configDb, v.login,
                               sizeof v.login, v.password, sizeof v.password, done),
              0);
    EXPECT_EQ(config.GetServer("", v.platform, sizeof v.platform, v.configDb, sizeof v.configDb, v.login,
                               sizeof v.login, v.password, sizeof v.password, done),
              0);
}

TEST_F(AgentConfigTest, CredentialEdgeCases) {
    struct Case {
        const char* what;
        std::string login, password;
        DWORD loginSize, passwordSize;
        int ok;
    } cases[] = {
        {"empty Data1 gives an empty password", "auditor", "", 256, 256, 1},
        {"a text that fills its buffer but for the NUL fits", "12345678", "abcdefghijklmno", 9, 16, 1},
        {"a password one longer than its buffer fails", "auditor", "abcdefghijklmnop", 256, 16, 0},
        {"a login one longer than its buffer fails", "123456789", "x", 9, 256, 0},
    };
    for (const Case& c : cases) {
        AddServer(u"CASE", c.login, c.password);
        CAuditRepositoryAgentConfig config;
        Values v;
        int done = 0;
        EXPECT_EQ(config.GetServer("CASE", v.platform, sizeof v.platform, v.configDb, sizeof v.configDb, v.login,
                                   c.loginSize, v.password, c.passwordSize, done),
                  c.ok)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(std::string(v.login), c.login) << c.what;
            EXPECT_EQ(std::string(v.password), c.password) << c.what;
        } else {
            // Nothing of a half-read credential is handed out.
            EXPECT_STREQ(v.login, "") << c.what;
            EXPECT_STREQ(v.password, "") << c.what;
        }
    }
}

TEST_F(AgentConfigTest, DecipheredValuesNeverReachTheLog) {
    TempDir logDir;
    logger.OpenLogFile((logDir / "log.txt").c_str(), 2);
    AddServer(u"HOST/INST", "secretlogin", "VerySecretPassword");
    {
        CAuditRepositoryAgentConfig config;
        Values v;
        int done = 0;
        // One good read and one that fails for a too small buffer.
        ASSERT_EQ(config.GetServer("HOST\\INST", v.platform, sizeof v.platform, v.configDb, sizeof v.configDb,
                                   v.login, sizeof v.login, v.password, sizeof v.password, done),
                  1);
        EXPECT_EQ(config.GetServer("HOST\\INST", v.platform, sizeof v.platform, v.configDb, sizeof v.configDb,
                                   v.login, sizeof v.login, v.password, 4, done),
                  0);
        char server[260];
        EXPECT_EQ(config.EnumerateServers(0, server, sizeof server, v.platform, sizeof v.platform, v.configDb,
                                          sizeof v.configDb, v.login, sizeof v.login, v.password, 4, done),
                  0);
    }
    logger.CloseLogFile();
    std::string log = ReadWholeFile(logDir / "log.txt");
    EXPECT_NE(log.find("GetServer_internal() failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("VerySecretPassword"), std::string::npos) << log;
    EXPECT_EQ(log.find("secretlogin"), std::string::npos) << log;
}

TEST_F(AgentConfigTest, StoresAreOwnerOnly) {
    AddServer(u"HOST/INST", "a", "b");
    // The key file and the registry's files (which hold the enciphered
    // credentials) are open to their owner only.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        struct stat st{};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
    }
    EXPECT_GE(files, 2u);
    // A key file open to others is refused, so no credential is read.
    ASSERT_EQ(::chmod((machine / "keys").c_str(), 0644), 0);
    CAuditRepositoryAgentConfig config;
    Values v;
    int done = 0;
    EXPECT_EQ(config.GetServer("HOST\\INST", v.platform, sizeof v.platform, v.configDb, sizeof v.configDb, v.login,
                               sizeof v.login, v.password, sizeof v.password, done),
              0);
}

TEST_F(AgentConfigTest, PortsMailAndDiagnostics) {
    agent.SetDWord("TCPIPListenerPort", 0x10000 + 19537);
    agent.SetDWord("TCPIPCommandPort", 19538);
    agent.SetString("SMTPServerHostName", "mail.example");
    agent.SetDWord("SMTPServerPort", 2525);
    agent.SetString("SMTPSender", "agent@example");
    agent.SetString("OnErrorEmail", "ops@example");
    RegistryKey product;
    product.Open(RegistryKey(HKEY_LOCAL_MACHINE), CAuditRepositoryAgentConfig::kProductKey, KEY_ALL_ACCESS);
    product.SetString("InstallDirectory", "C:\\Program Files\\Corvane\\Vantrel\\");

    CAuditRepositoryAgentConfig config;
    WORD port = 0;
    ASSERT_EQ(config.GetListenPort(port), 1);
    EXPECT_EQ(port, 19537);  // the low 16 bits
    ASSERT_EQ(config.GetCommandPort(port), 1);
    EXPECT_EQ(port, 19538);
    char install[260];
    ASSERT_EQ(config.GetInsallPath(install, sizeof install), 1);
    EXPECT_STREQ(install, "C:\\Program Files\\Corvane\\Vantrel\\");
    EXPECT_EQ(config.GetInsallPath(install, 8), 0);

    char host[64], sender[64], to[64];
    DWORD smtpPort = 0;
    ASSERT_EQ(config.GetEmailSettings(host, sizeof host, smtpPort, sender, sizeof sender, to, sizeof to), 1);
    EXPECT_STREQ(host, "mail.example");
    EXPECT_EQ(smtpPort, 2525u);
    EXPECT_STREQ(sender, "agent@example");
    EXPECT_STREQ(to, "ops@example");

    EXPECT_EQ(config.CollectDiagnostics(), 0);  // missing means off
    agent.SetDWord("diagnostic", 0);
    EXPECT_EQ(config.CollectDiagnostics(), 0);
    agent.SetDWord("diagnostic", 5);
    EXPECT_EQ(config.CollectDiagnostics(), 1);

    // A value that cannot be read ends the mail settings with 0.
    agent.SetDWord("SMTPSender", 1);
    EXPECT_EQ(config.GetEmailSettings(host, sizeof host, smtpPort, sender, sizeof sender, to, sizeof to), 0);
}

TEST_F(AgentConfigTest, CommandLinkAddressPeersAndRestoreDestinations) {
    CAuditRepositoryAgentConfig config;
    DWORD ip = 1;
    std::string peers = "x";
    int found = 1;
    std::vector<std::string> destinations = {"x"};
    // Missing: every address, no allow-list, no further destinations.
    ASSERT_EQ(config.GetCommandAddress(ip), 1);
    EXPECT_EQ(ip, 0u);
    ASSERT_EQ(config.GetCommandAllowedPeers(peers, found), 1);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(peers, "");
    ASSERT_EQ(config.GetRestoreDestinations(destinations), 1);
    EXPECT_TRUE(destinations.empty());

    agent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.2"));
    agent.SetString("CommandAllowedPeers", "10.0.0.5, 127.0.0.1");
    agent.SetString("RestoreDestinations", " ARCHIVE\\INST1 ;BACKUPSRV,, ");
    ASSERT_EQ(config.GetCommandAddress(ip), 1);
    EXPECT_EQ(ip, inet_addr("127.0.0.2"));
    ASSERT_EQ(config.GetCommandAllowedPeers(peers, found), 1);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(peers, "10.0.0.5, 127.0.0.1");
    ASSERT_EQ(config.GetRestoreDestinations(destinations), 1);
    EXPECT_EQ(destinations, (std::vector<std::string>{"ARCHIVE\\INST1", "BACKUPSRV"}));
}

TEST(AgentConfigWithoutKeys, EveryReadFails) {
    TempDir machine;
    ScopedEnv root("VANTREL_MACHINE_ROOT", machine.path());
    CAuditRepositoryAgentConfig config;
    WORD port = 0;
    EXPECT_EQ(config.GetListenPort(port), 0);
    EXPECT_EQ(config.CollectDiagnostics(), 0);
    char server[260];
    Values v;
    int done = 0;
    EXPECT_EQ(config.EnumerateServers(0, server, sizeof server, v.platform, sizeof v.platform, v.configDb,
                                      sizeof v.configDb, v.login, sizeof v.login, v.password, sizeof v.password, done),
              0);
    EXPECT_EQ(done, 1);
}
