// The collection agent's settings over a registry stand-in root of the
// test's own, with the installation's key file made for the test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "AuditAgentConfiguration.h"
#include "Des.h"
#include "Logger.h"
#include "TestSupport.h"
#include "Win32/RegistryKey.h"

namespace {

// Checks what CAuditAgentConfiguration returns for stored, missing and ill-fitting settings. SetUp
// makes a key file, loads its keys, points the shared logger at a file in the test's directory and
// creates the agent key with its server list below it. AddServer then stores credentials
// enciphered under those same keys, and Read fetches them back through GetTargetServer, so a match
// shows that the class found the entry and deciphered it. The other tests write plain values
// straight into the agent key, and the log is read back to show that credentials stay out of it.
class AgentSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key file has to exist before the keys are loaded, since AddServer enciphers with
        // this copy and the class under test must decipher with the same keys.
        CreateDesKeyFile(DesKeyFilePath());
        keys = LoadInstallationDesKeys();
        logger.Close();
        logger.SetDebugOutputThreshold(LogOff);
        ASSERT_TRUE(logger.OpenLogFile((dir / "test.log").c_str(), LogDebugInfo));
        agent.Create(HKEY_LOCAL_MACHINE, kCollectionAgentKey, 0, KEY_ALL_ACCESS);
        servers.Create(agent, u"TargetServers", 0, KEY_ALL_ACCESS);
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the log file is closed
        // while its directory object still exists.
        logger.Close();
        logger.SetDebugOutputThreshold(LogDebugInfo);
    }
    // A server entry as the console writes it.
    void AddServer(const char16_t* subkey, const std::string& login, const std::string& password,
                   const char* configDb = "corvane") {
        Win32::RegistryKey key;
        key.Create(servers, subkey, 0, KEY_ALL_ACCESS);
        key.SetString("ConfigurationDB", configDb);
        key.SetString("ServerPlatform", "SQL Server");
        // The login goes into Data2 and the password into Data1, each under its own key. Both are
        // stored as binary with an explicit length, because enciphered bytes may include zeros
        // that would cut a text value short.
        std::string data2 = DesEncrypt(login, &keys.login), data1 = DesEncrypt(password, &keys.password);
        key.SetValue("Data2", REG_BINARY, data2.data(), (DWORD)data2.size());
        key.SetValue("Data1", REG_BINARY, data1.data(), (DWORD)data1.size());
    }
    std::string Log() { return ReadWholeFile(dir / "test.log"); }

    // The order of these members matters: dir is constructed first because root and keyFile build
    // their paths from it, and it is destroyed last.
    TempDir dir;
    ScopedEnv root{"VANTREL_MACHINE_ROOT", dir / "machine"};
    ScopedEnv keyFile{"VANTREL_KEY_FILE", dir / "machine/Vantrel/keys"};
    DesKeys keys;
    Win32::RegistryKey agent, servers;
};

struct Entry {
    std::string login, password, configDb, platform;
};

// Only a result of exactly 1 counts as found. loginSize is the size reported for the login buffer,
// not its real size, so a test can make it look too small; it must not exceed the 256 bytes really
// there.
bool Read(CAuditAgentConfiguration& settings, const char* server, Entry& e, DWORD loginSize = 256) {
    char login[256], password[256], configDb[260], platform[260];
    int ok = settings.GetTargetServer(server, login, loginSize, password, sizeof password, configDb, sizeof configDb,
                                      platform, sizeof platform);
    // The buffers start uninitialised, so they are copied only after a successful call; on failure
    // the caller's entry keeps its former content.
    if (ok) e = {login, password, configDb, platform};
    return ok == 1;
}

}  // namespace

TEST_F(AgentSettingsTest, StoredCredentialsDecipherUnderTheInstallationKeys) {
    AddServer(u"SRV1", "auditor", "S3cret-Pass!");
    AddServer(u"SRV2/INST", "sa", "");
    // A backslash separates registry keys, so this entry is the key B below the key SRV3/A. The
    // lookup of SRV3\A\B reaches it because only its first backslash becomes a slash.
    AddServer(u"SRV3/A\\B", "x", "y");
    AddServer(u"EMPTYLOGIN", "", "only-a-password");
    struct Case {
        const char* name;
        const char* server;
        bool found;
        Entry expected;
    } cases[] = {
        {"plain server", "SRV1", true, {"auditor", "S3cret-Pass!", "corvane", "SQL Server"}},
        {"named instance under SRV/INST", "SRV2\\INST", true, {"sa", "", "corvane", "SQL Server"}},
        {"only the first backslash turns", "SRV3\\A\\B", true, {"x", "y", "corvane", "SQL Server"}},
        {"empty Data2 still reads Data1", "EMPTYLOGIN", true, {"", "only-a-password", "corvane", "SQL Server"}},
        {"no entry", "OTHER", false, {}},
    };
    CAuditAgentConfiguration settings;
    ASSERT_TRUE(settings.isObjectReady());
    for (const Case& c : cases) {
        Entry e;
        EXPECT_EQ(Read(settings, c.server, e), c.found) << c.name;
        // A server that is not found leaves the entry empty, so there is nothing further to
        // compare.
        if (!c.found) continue;
        EXPECT_EQ(e.login, c.expected.login) << c.name;
        EXPECT_EQ(e.password, c.expected.password) << c.name;
        EXPECT_EQ(e.configDb, c.expected.configDb) << c.name;
        EXPECT_EQ(e.platform, c.expected.platform) << c.name;
    }
    // No deciphered value reaches the log.
    EXPECT_EQ(Log().find("S3cret-Pass!"), std::string::npos);
    EXPECT_EQ(Log().find("only-a-password"), std::string::npos);
}

TEST_F(AgentSettingsTest, EnumerationHandsNamesBackWithTheirBackslash) {
    AddServer(u"SRV2/INST", "sa", "pw");
    CAuditAgentConfiguration settings;
    // The preset text shows whether a call wrote to the name and login buffers.
    char server[260] = "untouched", login[256] = "untouched", password[256], configDb[260], platform[260];
    int done = -1;
    ASSERT_EQ(settings.EnumerateTargetServers(0, server, sizeof server, login, sizeof login, password,
                                              sizeof password, configDb, sizeof configDb, platform, sizeof platform,
                                              done),
              1);
    EXPECT_EQ(done, 0);
    EXPECT_STREQ(server, "SRV2\\INST");
    EXPECT_STREQ(login, "sa");
    std::strcpy(server, "untouched");
    std::strcpy(login, "untouched");
    // With one server stored, index 1 is past the end. The call still returns 1 and reports the
    // end through done alone, leaving name and login as they were, so a caller must test done
    // before using the buffers.
    ASSERT_EQ(settings.EnumerateTargetServers(1, server, sizeof server, login, sizeof login, password,
                                              sizeof password, configDb, sizeof configDb, platform, sizeof platform,
                                              done),
              1);
    EXPECT_EQ(done, 1);
    EXPECT_STREQ(server, "untouched");
    EXPECT_STREQ(login, "untouched");
}

TEST_F(AgentSettingsTest, ADecipheredTextLongerThanItsBufferFails) {
    AddServer(u"SRV", std::string(9, 'L'), "pw");
    CAuditAgentConfiguration settings;
    Entry e;
    // The buffer really holds 256 bytes and only the stated size is short: nine letters need ten
    // bytes, so a size of 9 fails and 10 succeeds.
    EXPECT_FALSE(Read(settings, "SRV", e, 9));  // no room for the NUL
    EXPECT_TRUE(Read(settings, "SRV", e, 10));
    EXPECT_EQ(e.login, std::string(9, 'L'));
}

TEST_F(AgentSettingsTest, NumbersTakeTheirDefaults) {
    CAuditAgentConfiguration settings;
    // The address and protocol start at values other than their defaults, so the checks prove that
    // the calls write the default and do not merely leave the variable alone.
    DWORD ip = 7, cache = 0;
    WORD port = 0;
    SBX_PROTOCOL protocol = SBX_PROTOCOL_1;
    ASSERT_EQ(settings.GetCommandServerListenPort(ip, port), 1);
    EXPECT_EQ(port, 19523);
    EXPECT_EQ(ip, 0u);
    ASSERT_EQ(CAuditAgentConfiguration::GetCacheSize(cache), 1);
    EXPECT_EQ(cache, 134217728u);
    ASSERT_EQ(CAuditAgentConfiguration::GetSbxProtocol(protocol), 1);
    EXPECT_EQ(protocol, SBX_PROTOCOL_0);

    // The settings object was made before these writes and still returns the new port and address,
    // so they are read at each call and not kept from construction.
    agent.SetDWord("TCPIPCommandPort", 0x12345);
    agent.SetDWord("TCPIPCommandIP", 0x0100007f);
    agent.SetDWord("MaxCacheSize", 1000);
    agent.SetDWord("SbxProtocol", 5);
    ASSERT_EQ(settings.GetCommandServerListenPort(ip, port), 1);
    EXPECT_EQ(port, 0x2345);  // the low 16 bits
    EXPECT_EQ(ip, 0x0100007fu);
    ASSERT_EQ(CAuditAgentConfiguration::GetCacheSize(cache), 1);
    EXPECT_EQ(cache, 1000u);
    ASSERT_EQ(CAuditAgentConfiguration::GetSbxProtocol(protocol), 1);
    EXPECT_EQ(protocol, SBX_PROTOCOL_1);
}

TEST_F(AgentSettingsTest, MailSettingsNeedEveryValue) {
    char host[260], sender[512], email[512];
    DWORD port = 0;
    agent.SetString("SMTPServerHostName", "smtp.example.com");
    agent.SetDWord("SMTPServerPort", 2525);
    agent.SetString("OnErrorEmail", "dba@example.com");
    EXPECT_EQ(CAuditAgentConfiguration::GetEmailSettings(host, sizeof host, port, sender, sizeof sender, email,
                                                         sizeof email),
              0);  // SMTPSender missing
    // An empty sender counts as present: the same call that failed without the value now succeeds
    // and hands back an empty string.
    agent.SetString("SMTPSender", "");
    ASSERT_EQ(CAuditAgentConfiguration::GetEmailSettings(host, sizeof host, port, sender, sizeof sender, email,
                                                         sizeof email),
              1);
    EXPECT_STREQ(host, "smtp.example.com");
    EXPECT_EQ(port, 2525u);
    EXPECT_STREQ(sender, "");
    EXPECT_STREQ(email, "dba@example.com");
}

TEST_F(AgentSettingsTest, TheKeyFileAndTheRegistryStoreStayOwnerOnly) {
    AddServer(u"SRV", "auditor", "pw");
    // Every file of the registry store is its owner's alone.
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "machine")) {
        if (!entry.is_regular_file()) continue;
        struct stat st;
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        // The mask 077 keeps the group and other bits: mode 0600 gives 0 and passes, while 0640
        // would give 040 and fail.
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
        ++files;
    }
    // Without this count an empty directory would pass the loop unnoticed; the key file alone is
    // not enough either, so at least one registry file must have been checked.
    EXPECT_GT(files, 1);
    // A key file open to other users is refused: nothing is deciphered.
    chmod(DesKeyFilePath().c_str(), 0644);
    // Made only after the mode change, so this object cannot have read the key file while it was
    // still private.
    CAuditAgentConfiguration settings;
    Entry e;
    EXPECT_FALSE(Read(settings, "SRV", e));
    EXPECT_EQ(Log().find("auditor"), std::string::npos);
}
