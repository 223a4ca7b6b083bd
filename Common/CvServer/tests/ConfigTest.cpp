#include <gtest/gtest.h>

#include "Config.h"
#include "CvException.h"
#include "CvServerTestSupport.h"

using namespace ServerComponents;

namespace {

TEST(ParseIPAddress, TableOfTexts) {
    struct Case {
        const char* text;
        bool ok;
        DWORD value;
    };
    const Case cases[] = {
        {"10.0.0.1", true, 0x0100000A},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"192.168.001.010", true, 0x0A01A8C0},
        {"1.2.3", false, 0},
        {"1.2.3.256", false, 0},
        {"10.0.0.1 ", false, 0},
        {" 10.0.0.1", false, 0},
        {"10.0.0", false, 0},
        {"10..0.1", false, 0},
        {"10.0.0.1.", false, 0},
        {"1.2.3.4.5", false, 0},
        {"a.b.c.d", false, 0},
        {"1.2.3.-4", false, 0},
        {"99999999999.1.1.1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        DWORD address = 0xDEADBEEF;
        EXPECT_EQ(ParseIPAddress(c.text, &address), c.ok) << c.text;
        EXPECT_EQ(address, c.ok ? c.value : 0xDEADBEEF) << c.text;
    }
}

TEST(ContainsSelect, TableOfLists) {
    EXPECT_TRUE(ContainsSelect(u"INSERT;select"));
    EXPECT_TRUE(ContainsSelect(u"SELECT"));
    EXPECT_TRUE(ContainsSelect(u"UPDATE;SeLeCt;DELETE"));
    EXPECT_FALSE(ContainsSelect(u"SELECTS;UPDATE"));
    EXPECT_FALSE(ContainsSelect(u"INSERT; SELECT"));
    EXPECT_FALSE(ContainsSelect(u""));
    EXPECT_FALSE(ContainsSelect(nullptr));
}

TEST(DatabaseInstance, NamesFromOneText) {
    TestMachine machine;
    struct Case {
        std::u16string text;
        bool local;
        std::u16string computer, instance, full, expanded;
    };
    const Case cases[] = {
        {u"(LOCAL)\\INST1", true, u"", u"INST1", u"(local)\\INST1", u"TESTHOST\\INST1"},
        {u".\\INST1", true, u"", u"INST1", u"(local)\\INST1", u"TESTHOST\\INST1"},
        {u"HOST\\INST1", false, u"HOST", u"INST1", u"HOST\\INST1", u"HOST\\INST1"},
        {u"(local)", true, u"", u"", u"(local)", u"TESTHOST"},
        {u".", true, u"", u"", u"(local)", u"TESTHOST"},
        {u"HOST", false, u"HOST", u"", u"HOST", u"HOST"},
        // The one-text form keeps the instance as written.
        {u"HOST\\MSSQLServer", false, u"HOST", u"MSSQLServer", u"HOST\\MSSQLServer", u"HOST\\MSSQLServer"},
    };
    for (const Case& c : cases) {
        DatabaseInstance d(c.text);
        std::string name(c.text.begin(), c.text.end());
        EXPECT_EQ(d.IsLocal(), c.local) << name;
        EXPECT_EQ(d.GetComputer(), c.computer) << name;
        EXPECT_EQ(d.GetInstance(), c.instance) << name;
        EXPECT_EQ(d.GetFullName(), c.full) << name;
        EXPECT_EQ(d.GetFullNameExpanded(), c.expanded) << name;
        EXPECT_EQ(d.GetConnectionString(),
                  u"DRIVER=SQL Server;SERVER={" + c.full + u"};Trusted_Connection=yes;APP=Corvane Server Components")
            << name;
    }
}

TEST(DatabaseInstance, MssqlServerInAnyCaseIsTheDefaultInstance) {
    TestMachine machine;
    DatabaseInstance d(u"TESTHOST", u"mssqlserver");
    EXPECT_TRUE(d.IsDefaultInstance());
    EXPECT_EQ(d.GetFullName(), u"TESTHOST");
    Win32::RegistryKey key;
    d.OpenKey(key, KEY_READ);  // Instances\MSSQLServer exists on the test machine
    EXPECT_EQ(key.GetName().substr(key.GetName().size() - 21), u"Instances\\MSSQLServer");

    DatabaseInstance named(nullptr, u"INST1");
    EXPECT_EQ(named.GetFullName(), u"(local)\\INST1");
    Win32::RegistryKey missing;
    EXPECT_THROW(named.OpenKey(missing, KEY_READ), Win32::Exception);
}

TEST(Config, LoadReadsTheInstallDirectoryAndNamesTheDatabase) {
    TestMachine machine;
    Config config;
    config.Load(DatabaseInstance(u"HOST\\I"));
    EXPECT_EQ(std::string(config.GetInstallDirectory()), machine.install());
    EXPECT_EQ(config.GetProductDatabase(), u"corvane");
    EXPECT_EQ(config.GetInstance().GetFullName(), u"HOST\\I");
}

TEST(Config, MissingInstallDirectoryIsTheRegistryError) {
    TempDir root;
    ScopedEnv env("VANTREL_MACHINE_ROOT", root.path());
    Config config;
    try {
        config.Load(DatabaseInstance());
        ADD_FAILURE() << "loaded";
    } catch (const Win32::Exception& e) {
        EXPECT_NE(std::string(e.GetMessage()).find("open registry key"), std::string::npos) << e.GetMessage();
    }
}

}  // namespace
