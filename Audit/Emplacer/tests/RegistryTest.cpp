#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "CKnRegistry.h"
#include "Credentials.h"
#include "Des.h"
#include "EmplacerTestSupport.h"
#include "Win32/RegistryKey.h"

using namespace EmplacerTest;

namespace {

TEST(RegistryTest, MultiStringIsWrittenAsTheSystemLaysItOut) {
    Machines machines;
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    EXPECT_EQ(reg.ComputerName(), "HOSTA");
    EXPECT_EQ(reg.RootName(), "HKEY_LOCAL_MACHINE");
    ASSERT_EQ(reg.CreateKey("SOFTWARE\\LOG$READER_INSTALL\\", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
    EXPECT_EQ(reg.KeyPath(), "SOFTWARE\\LOG$READER_INSTALL");
    ASSERT_EQ(reg.SetMultiString("Servers", {"a", "bc"}), 1);
    BYTE data[16] = {0};
    DWORD size = sizeof data, type = 0;
    ASSERT_EQ(reg.QueryValue("Servers", &type, &size, data), 1);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("a\0bc\0\0", 6));
    std::vector<std::string> values{"old"};
    ASSERT_EQ(reg.QueryMultiString("Servers", values), 1);
    EXPECT_EQ(values, (std::vector<std::string>{"a", "bc"}));
    ASSERT_EQ(reg.SetMultiString("Empty", {}), 1);
    ASSERT_EQ(reg.QueryMultiString("Empty", values), 1);
    EXPECT_TRUE(values.empty());

    ASSERT_EQ(reg.SetString("Text", "value"), 1);
    std::string text;
    ASSERT_EQ(reg.QueryString("Text", text), 1);
    EXPECT_EQ(text, "value");
    EXPECT_EQ(reg.QueryInfo(), 1);
    EXPECT_EQ(reg.ValueCount(), 3u);
    EXPECT_EQ(reg.LongestValueName(), 7u);

    // Too long for QueryString's 2,047 bytes: a failure with the string emptied.
    ASSERT_EQ(reg.SetString("Long", std::string(3000, 'l').c_str()), 1);
    EXPECT_EQ(reg.QueryString("Long", text), 0);
    EXPECT_EQ(reg.LastError(), 234);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(reg.DeleteValue("Long"), 1);
    EXPECT_EQ(reg.QueryString("Long", text), 0);
    EXPECT_EQ(reg.LastError(), 2);
}

TEST(RegistryTest, ArgumentAndRootErrors) {
    Machines machines;
    machines.AddMachine("HOSTB");
    struct Case {
        const char* name;
        HKEY root;
        const char* computer;
        int result;
        LONG error;
    } cases[] = {
        {"HKCU with a machine name", HKEY_CURRENT_USER, "HOSTB", 0, 6},
        {"HKCR with a machine name", HKEY_CLASSES_ROOT, "HOSTB", 0, 6},
        {"HKCU here", HKEY_CURRENT_USER, "", 1, 0},
        {"HKLM of another machine", HKEY_LOCAL_MACHINE, "hostb", 1, 0},
        {"a machine nobody knows", HKEY_LOCAL_MACHINE, "NOSUCH", 0, 53},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKnRegistry reg;
        EXPECT_EQ(reg.Connect(c.root, c.computer, true), c.result);
        EXPECT_EQ(reg.LastError(), c.error);
        EXPECT_EQ(reg.RootKeyHandle() != nullptr, c.result == 1);
        if (c.result) {
            EXPECT_EQ(reg.IsRemote(), *c.computer != 0);
        }
    }
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    ASSERT_EQ(reg.OpenKey("SOFTWARE", KEY_ALL_ACCESS), 1);
    EXPECT_EQ(reg.SetValue(nullptr, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), 0);
    EXPECT_EQ(reg.LastError(), 87);
    EXPECT_EQ(reg.SetValue("x", REG_SZ, nullptr, 2), 0);
    EXPECT_EQ(reg.LastError(), 87);
    EXPECT_EQ(reg.DeleteKey(nullptr, false), 0);
    EXPECT_EQ(reg.LastError(), 87);
    // A whole predefined root is never emptied.
    EXPECT_EQ(reg.DeleteKey("", true), 0);
    EXPECT_EQ(reg.LastError(), 87);
    EXPECT_EQ(reg.DeleteKey("\\", true), 0);
    EXPECT_EQ(reg.LastError(), 87);
    CKnRegistry check;
    ASSERT_EQ(check.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    EXPECT_EQ(check.OpenKey("SOFTWARE", KEY_READ), 1);
    EXPECT_EQ(check.OpenKey("SYSTEM", KEY_READ), 1);
}

TEST(RegistryTest, OpenWithoutConnectUsesClassesRoot) {
    Machines machines;
    {
        CKnRegistry writer;
        ASSERT_EQ(writer.Connect(HKEY_CLASSES_ROOT, nullptr, true), 1);
        ASSERT_EQ(writer.CreateKey(".vtl", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
    }
    CKnRegistry reg;
    EXPECT_EQ(reg.OpenKey(".vtl", KEY_READ), 1);
    EXPECT_EQ(reg.RootName(), "HKEY_CLASSES_ROOT");
    EXPECT_EQ(reg.OpenKey("missing", KEY_READ), 0);
    EXPECT_EQ(reg.LastError(), 2);
}

TEST(RegistryTest, DeleteKeyRecursiveAndNot) {
    Machines machines;
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    for (const char* key : {"SOFTWARE\\Tree\\A\\A1\\A11", "SOFTWARE\\Tree\\A\\A2", "SOFTWARE\\Tree\\B"})
        ASSERT_EQ(reg.CreateKey(key, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1) << key;
    ASSERT_EQ(reg.OpenKey("SOFTWARE", KEY_ALL_ACCESS), 1);
    // Below the open key first; a key with sub keys needs the recursive form.
    EXPECT_EQ(reg.DeleteKey("Tree\\A", false), 0);
    EXPECT_NE(reg.LastError(), 0);
    EXPECT_EQ(reg.DeleteKey("Tree\\A", true), 1) << reg.LastError();
    CKnRegistry check;
    ASSERT_EQ(check.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    EXPECT_EQ(check.OpenKey("SOFTWARE\\Tree\\A", KEY_READ), 0);
    EXPECT_EQ(check.OpenKey("SOFTWARE\\Tree\\B", KEY_READ), 1);
    // A leading backslash: below the root.
    EXPECT_EQ(reg.DeleteKey("\\SOFTWARE\\Tree", true), 1) << reg.LastError();
    EXPECT_EQ(check.OpenKey("SOFTWARE\\Tree", KEY_READ), 0);
    EXPECT_EQ(reg.DeleteKey("Tree", true), 0);
    EXPECT_EQ(reg.LastError(), 2);
}

TEST(RegistryTest, RootNamesAndKeyPaths) {
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG,
                      HKEY_DYN_DATA})
        EXPECT_EQ(CKnRegistry::RootKeyFromName(CKnRegistry::RootKeyName(root)), root);
    EXPECT_EQ(CKnRegistry::RootKeyName(HKEY_PERFORMANCE_DATA), nullptr);
    EXPECT_EQ(CKnRegistry::RootKeyFromName("hkey_local_machine"), nullptr);
    EXPECT_EQ(CKnRegistry::NormalizeKeyPath("\\A\\B\\", false), "\\A\\B");
    EXPECT_EQ(CKnRegistry::NormalizeKeyPath("\\A\\B\\", true), "A\\B");
    EXPECT_EQ(CKnRegistry::JoinKeyPath("A\\", "\\B\\"), "A\\B");
    EXPECT_EQ(CKnRegistry::JoinKeyPath("", "B"), "B");
}

// What the deployment writes to another machine through its root is what
// the agent there reads from its settings: the login and password values
// under its own keys, deciphered with the installation's keys.
TEST(RegistryTest, RemoteValueIsReadByThatMachinesAgentSettings) {
    Machines machines;
    machines.WriteKeys("0123456789ABCDEF", "FEDCBA9876543210");
    std::string remoteRoot = machines.AddMachine("HOSTB");
    const char* settings = "Software\\Corvane\\Vantrel\\1.0\\CollectionAgent\\TargetServers\\HOSTC/INST";
    {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
        ASSERT_EQ(reg.CreateKey(settings, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
        uint8_t login[264], password[264];
        int32_t n = ProcessCredential(CredentialKey::Login, reinterpret_cast<const uint8_t*>("sa"), 2, login,
                                      sizeof login, 1);
        ASSERT_EQ(n, 8);
        ASSERT_EQ(reg.SetValue("Data2", REG_BINARY, login, static_cast<DWORD>(n)), 1);
        n = ProcessCredential(CredentialKey::Password, reinterpret_cast<const uint8_t*>("s3cret!!x"), 9, password,
                              sizeof password, 1);
        ASSERT_EQ(n, 16);
        ASSERT_EQ(reg.SetValue("Data1", REG_BINARY, password, static_cast<DWORD>(n)), 1);
        ASSERT_EQ(reg.SetString("ConfigurationDB", "corvane"), 1);
    }
    // Nothing of it on this computer.
    {
        CKnRegistry local;
        ASSERT_EQ(local.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
        EXPECT_EQ(local.OpenKey(settings, KEY_READ), 0);
    }
    // The agent of HOSTB: its machine root is HOSTB's, and it reads its
    // settings with the common library's registry key and key file.
    ScopedEnv asRemote("VANTREL_MACHINE_ROOT", remoteRoot);
    ScopedEnv remoteName("VANTREL_MACHINE_NAME", "HOSTB");
    Win32::RegistryKey hklm(HKEY_LOCAL_MACHINE);
    Win32::RegistryKey key;
    key.Open(hklm, u"Software\\Corvane\\Vantrel\\1.0\\CollectionAgent\\TargetServers\\HOSTC/INST", KEY_READ);
    BYTE data[64];
    DWORD size = sizeof data, type = 0;
    ASSERT_TRUE(key.QueryValue("Data2", &type, data, &size));
    DesKeys keys = LoadInstallationDesKeys();
    EXPECT_EQ(DesDecrypt(std::string(reinterpret_cast<char*>(data), size), &keys.login), "sa");
    size = sizeof data;
    ASSERT_TRUE(key.QueryValue("Data1", &type, data, &size));
    EXPECT_EQ(DesDecrypt(std::string(reinterpret_cast<char*>(data), size), &keys.password), "s3cret!!x");
    EXPECT_EQ(key.QueryString("ConfigurationDB", false), "corvane");

    // The store on HOSTB stays its owner's only.
    struct stat st;
    ASSERT_EQ(stat((remoteRoot + "/Registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    for (const auto& entry : std::filesystem::directory_iterator(remoteRoot + "/Registry")) {
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
    }
}

TEST(RegistryTest, EnumeratesSubKeyNames) {
    Machines machines;
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    for (const char* key : {"SOFTWARE\\E\\beta", "SOFTWARE\\E\\Alpha"})
        ASSERT_EQ(reg.CreateKey(key, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
    ASSERT_EQ(reg.OpenKey("SOFTWARE\\E", KEY_READ), 1);
    EXPECT_EQ(reg.SubKeyCount(), 2u);
    EXPECT_EQ(reg.LongestSubKeyName(), 5u);
    std::string name;
    ASSERT_EQ(reg.EnumKeyName(0, name), 1);
    EXPECT_EQ(name, "Alpha");
    ASSERT_EQ(reg.EnumKeyName(1, name), 1);
    EXPECT_EQ(name, "beta");
    EXPECT_EQ(reg.EnumKeyName(2, name), 0);
    EXPECT_EQ(reg.LastError(), 259);
    char small[4];
    DWORD size = sizeof small;
    EXPECT_EQ(reg.EnumKey(0, small, &size, nullptr, nullptr), 234);
}

}  // namespace
