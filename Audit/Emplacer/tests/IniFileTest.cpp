#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KtIniFile.h"

namespace {

using Names = std::vector<std::string>;

TEST(IniFileTest, KeysKeepFileOrder) {
    KtIniFile ini;
    ini.Parse(
        "; the agents\r\n"
        "stray=before any section\r\n"
        "[CAgentFiles]\r\n"
        "  zeta.dll = 1\r\n"
        "alpha.exe\r\n"
        "; not a key\r\n"
        "Mid.txt=\r\n"
        "\r\n"
        "[ ServerSQL ]\n"
        "1=\"exec sp_one\"\n"
        "2=\n"
        "3= 'two' \n"
        "[cagentfiles]\n"
        "late.dll=1\n");
    EXPECT_EQ(ini.KeyNames("CAgentFiles"), (Names{"zeta.dll", "alpha.exe", "Mid.txt"}));
    EXPECT_EQ(ini.KeyNames("CAGENTFILES"), ini.KeyNames("CAgentFiles"));
    const auto* sql = ini.Section("serversql");
    ASSERT_NE(sql, nullptr);
    ASSERT_EQ(sql->size(), 3u);
    EXPECT_EQ((*sql)[0].second, "exec sp_one");
    EXPECT_EQ((*sql)[1].second, "");
    EXPECT_EQ((*sql)[2].second, "two");
    EXPECT_EQ(ini.Section("Missing"), nullptr);
    EXPECT_TRUE(ini.KeyNames("Missing").empty());
}

// Damaged and odd files: nothing is read past the text, and what is read
// is what a profile reader would take.
TEST(IniFileTest, DamagedInput) {
    struct Case {
        const char* name;
        std::string text;
        Names keys;
    } cases[] = {
        {"empty", "", {}},
        {"unclosed section name", "[A\nx=1\n", {"x"}},
        {"no line end", "[A]\nx", {"x"}},
        {"byte-order mark", "\xEF\xBB\xBF[A]\nx=1\n", {"x"}},
        {"empty key", "[A]\n=1\n y \n", {"y"}},
        {"NUL inside", std::string("[A]\nx\0y=1\n", 10), {std::string("x\0y", 3)}},
        {"only brackets", "[]\n[\n]\n", {}},
        {"lone quote value", "[A]\nq=\"\n", {"q"}},
    };
    for (const Case& c : cases) {
        KtIniFile ini;
        ini.Parse(c.text);
        EXPECT_EQ(ini.KeyNames("A"), c.keys) << c.name;
    }
    KtIniFile quote;
    quote.Parse("[A]\nq=\"\n");
    EXPECT_EQ(quote.Section("A")->at(0).second, "\"");
}

TEST(IniFileTest, MissingFileIsAFailure) {
    KtIniFile ini;
    EXPECT_FALSE(ini.Load("/nonexistent/dir/Emplacer.ini"));
    EXPECT_TRUE(ini.KeyNames("A").empty());
}

}  // namespace
