// Five-part versions: the text, file, registry and script forms, and the
// comparisons.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtLog.h"
#include "CVantrelVersion.h"
#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

struct VersionFixture : ::testing::Test {
    Machines machines;
    CKtLog log;
    CErrorMsg recorder{log};
};

std::string Parsed(const std::string& text) {
    CVantrelVersion v(9, 9, 9, 9, 9);
    v.Parse(text.c_str());
    return v.ToText();
}

TEST(VersionText, ParseTable) {
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {"2.3.1005.176.76", "2.3.1005.176.76"},
        {"2.3.1005.175", "2.3.1005.175.0"},
        {"1.05", "1.5.0.0.0"},
        {"", "0.0.0.0.0"},
        {"7", "7.0.0.0.0"},
        {"1.x.3..5", "1.0.3.0.5"},
        {"1.2.3.4.5.6", "1.2.3.4.0"},   // the fifth piece is "5.6", not a number
        {"256.257.65536.65537.70000", "0.1.0.1.4464"},  // each part keeps its low bits
        // 64 characters: the last one is cut before the text is parsed.
        {"1.2.3." + std::string(57, '0') + "9", "1.2.3.0.0"},
        {"1.2.3." + std::string(56, '0') + "9", "1.2.3.9.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.expected) << c.text;
}

// 2.3.1005.176.76 shows in a version resource as 515.1005.176.76.
TEST(VersionText, FileFormBothWays) {
    CVantrelVersion v;
    v.FromFileVersion((515u << 16) | 1005u, (176u << 16) | 76u);
    EXPECT_EQ(v.ToText(), "2.3.1005.176.76");
    CVantrelVersion w(2, 3, 1005, 176, 76);
    EXPECT_EQ(w.FileVersionMS() >> 16, 515u);
    EXPECT_EQ(w.FileVersionMS() & 0xFFFF, 1005u);
    EXPECT_EQ(w.FileVersionLS() >> 16, 176u);
    EXPECT_EQ(w.FileVersionLS() & 0xFFFF, 76u);
}

TEST(VersionText, CompareTable) {
    struct Case {
        CVantrelVersion a, b;
        int compare, firstFour;
    } cases[] = {
        {{2, 3, 1005, 176, 1}, {2, 3, 1005, 176, 0}, 1, 0},
        {{2, 3, 1005, 176, 0}, {2, 3, 1005, 176, 1}, -1, 0},
        {{2, 3, 1005, 176, 76}, {2, 3, 1005, 176, 76}, 0, 0},
        {{2, 3, 1005, 175, 99}, {2, 3, 1005, 176, 0}, -1, -1},
        {{3, 0, 0, 0, 0}, {2, 255, 65535, 65535, 65535}, 1, 1},
        {{2, 1, 0, 0, 0}, {2, 0, 9999, 0, 0}, 1, 1},
        {{2, 0, 5, 0, 0}, {2, 0, 600, 0, 0}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToText() + " vs " + c.b.ToText());
        EXPECT_EQ(c.a.Compare(c.b), c.compare);
        EXPECT_EQ(c.a.CompareFirstFour(c.b), c.firstFour);
        EXPECT_EQ(c.a.CompareWith(c.b.Major(), c.b.Minor(), c.b.Build(), c.b.Fourth()), c.firstFour);
    }
}

TEST_F(VersionFixture, ScriptFirstLineTable) {
    struct Case {
        const char* text;
        int result;
        const char* version;
    } cases[] = {
        {"-- CORV_SCHEMA_VERSION '2.3.1005.176.76'\ncreate table t (i int)\n", 1, "2.3.1005.176.76"},
        {"/* CORV_SCHEMA_VERSION = '2.1' */\n", 1, "2.1.0.0.0"},
        {"-- first line\n-- CORV_SCHEMA_VERSION '2.3.1005.176.76'\n", 0, "0.0.0.0.0"},
        {"-- CORV_SCHEMA_VERSION 2.3\n", 0, "0.0.0.0.0"},
        {"-- CORV_SCHEMA_VERSION '2.3\n", 0, "0.0.0.0.0"},
        {"-- CORV_SCHEMA_VERSION ''\n", 0, "0.0.0.0.0"},
        {"-- '2.3' CORV_SCHEMA_VERSION\n", 0, "0.0.0.0.0"},
        {"", 0, "0.0.0.0.0"},
    };
    std::string path = machines.Base() + "/v.sql";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path, std::ios::binary) << c.text;
        CVantrelVersion v(9, 9, 9, 9, 9);
        EXPECT_EQ(v.ReadFromScript(path.c_str()), c.result);
        EXPECT_EQ(v.ToText(), c.version);
    }
    CVantrelVersion v(1, 1, 1, 1, 1);
    EXPECT_EQ(v.ReadFromScript(""), 0);
    EXPECT_EQ(v.ReadFromScript((machines.Base() + "/missing.sql").c_str()), 0);
    EXPECT_EQ(v.ToText(), "0.0.0.0.0");
}

TEST_F(VersionFixture, FileVersionResource) {
    CVantrelVersion v;
    EXPECT_EQ(v.ReadFromFile(recorder, EMPLACER_LIBRARY), -1) << recorder.UserText();
    EXPECT_NE(v.Compare(CVantrelVersion()), 0);

    std::string plain = machines.Base() + "/plain.dll";
    std::ofstream(plain) << "no version here";
    v.Parse("2.3.4.5.6");
    EXPECT_EQ(v.ReadFromFile(recorder, plain.c_str()), 0);
    EXPECT_EQ(v.ToText(), "0.0.0.0.0");
    EXPECT_EQ(recorder.UserText().rfind("Cannot retrieve version size information from '" + plain + "'. System Error: ", 0),
              0u)
        << recorder.UserText();
    EXPECT_EQ(recorder.GetSeverity(), SeverityError);
}

TEST_F(VersionFixture, AgentRegistryBothKinds) {
    machines.AddMachine("HOSTB");
    for (int kind : {1, 2}) {
        SCOPED_TRACE(kind);
        std::string key = CVantrelVersion::AgentKey(kind);
        CVantrelVersion v(9, 9, 9, 9, 9);
        // No agent key yet: the open fails, with the key in the text.
        EXPECT_EQ(v.ReadFromAgentRegistry(recorder, kind, "HOSTB"), 0);
        EXPECT_EQ(v.ToText(), "0.0.0.0.0");
        EXPECT_EQ(recorder.UserText(), "Failed to open registry key on Server:\\HOSTB\\ Key:\\" + key + "\\.");

        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
        ASSERT_EQ(reg.CreateKey(key.c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
        EXPECT_EQ(v.ReadFromAgentRegistry(recorder, kind, "HOSTB"), 0);
        EXPECT_EQ(recorder.UserText(), "Failed to query registry value on Server:\"HOSTB\" Value:\"Version\".");

        CVantrelVersion written(2, 3, 1005, 176, 76 + kind);
        EXPECT_EQ(written.WriteToAgentRegistry(recorder, kind, "HOSTB"), 1);
        std::string text;
        ASSERT_EQ(reg.QueryString("Version", text), 1);
        EXPECT_EQ(text, written.ToText());
        EXPECT_EQ(v.ReadFromAgentRegistry(recorder, kind, "HOSTB"), 1);
        EXPECT_EQ(v.Compare(written), 0);
    }
    CVantrelVersion v;
    EXPECT_EQ(v.ReadFromAgentRegistry(recorder, 1, "NOSUCHHOST"), 0);
    EXPECT_EQ(recorder.UserText(), "Failed to open registry key on Server:\\NOSUCHHOST\\ Key:\\HKLM\\.");
}

}  // namespace
