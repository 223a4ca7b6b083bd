#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

// The library exports exactly the names of its list, each a function.
TEST(ExportsTest, DynamicSymbolsAreExactlyTheListedExports) {
    std::set<std::string> listed;
    std::ifstream list(EMPLACER_EXPORTS_LIST);
    std::string line;
    while (std::getline(list, line))
        if (!line.empty() && line[0] != '#') listed.insert(line);
    ASSERT_EQ(listed.size(), 34u);
    std::string command = std::string("nm -D --defined-only ") + EMPLACER_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) {
        std::istringstream fields(buffer);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        EXPECT_EQ(type, "T") << name;
        exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, listed);
}

// The upgrade exports refuse to run out of order or for an unknown agent
// kind, with their failure result and the recorder's summary.
TEST(ExportsTest, AgentUpgradeRefusals) {
    Machines machines;
    struct Case {
        std::vector<std::string> call;
        const char* result;
        const char* text;
    } cases[] = {
        {{"KtUpdateAgent", "1", "HOSTA", "", "0"}, "3221258241",
         "Failed to upgrade agent 'HOSTA'. KtPrepareForUpgrade() has not been called\\n"},
        {{"KtUpdateAgent", "3", "HOSTA", "", "0"}, "3221258241",
         "Failed to upgrade agent 'HOSTA'. Invalid agent type parameter, 3.\\n"},
        {{"KtUpdateAgent", "2", "", "", "0"}, "3221258241",
         "Failed to upgrade agent ''. Invalid agent machine parameter.\\n"},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) {
        if (!args.empty()) args.push_back("--");
        args.insert(args.end(), c.call.begin(), c.call.end());
    }
    std::string all = CallExports(args);
    std::vector<std::string> results = Field(all, "result"), users = Field(all, "user text");
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(results[i], cases[i].result) << i;
        EXPECT_EQ(users[i], cases[i].text) << i;  // a line end shows as \\n
    }
}

// WriteToLog without a line end and a recorded error share one line of the
// default log, numbered 0 and 1; KtFinishUpgrade goes back to the default
// file, numbered from 0.
TEST(ExportsTest, LogThroughTheExports) {
    Machines machines;
    std::string other = machines.Base() + "/Upgrade.log";
    std::string out = CallExports({"WriteToLog", "abc", "--", "KtUpdateAgent", "1", "HOSTA", "", "0", "--", "SetupLog", other, "--",
                            "WriteToLog", "in other\n", "--", "SetupLog", machines.Base() + "/UPGRADE.LOG", "--",
                            "WriteToLog", "still other\n", "--", "KtFinishUpgrade", "--", "WriteToLog", "back\n"});
    EXPECT_EQ(Field(out, "call").size(), 8u);
    // KtFinishUpgrade empties the recorder.
    std::vector<std::string> codes = Field(out, "error code");
    EXPECT_EQ(codes[1], "3221225472");
    EXPECT_EQ(codes[6], "0");
    std::string text = ReadFile(machines.Root() + "/Emplacer/default.log");
    EXPECT_NE(text.find("\tabc(#)1\t"), std::string::npos) << text;
    EXPECT_NE(text.find("(#)0\t(#PID)"), std::string::npos);
    size_t back = text.find("back\r\n");
    ASSERT_NE(back, std::string::npos);
    EXPECT_NE(text.rfind("(#)0\t", back), std::string::npos);
    std::string upgrade = ReadFile(other);
    EXPECT_NE(upgrade.find("(#)0\t"), std::string::npos);
    EXPECT_NE(upgrade.find("(#)1\t"), std::string::npos) << upgrade;
    EXPECT_NE(upgrade.find("still other\r\n"), std::string::npos);
}

TEST(ExportsTest, TextExportsCutToTheBuffer) {
    Machines machines;
    std::string out = CallExports({"KtUpdateAgent", "1", "HOSTA", "", "0", "--", "KtGetUserMsgEx", "10", "--", "KtGetCatMsgEx", "20",
                            "--", "KtGetUserMsg", "--", "KtGetUserMsgEx", "0"});
    std::vector<std::string> results = Field(out, "result");
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[1], "9");
    EXPECT_EQ(results[2], "19");
    EXPECT_EQ(results[4], "0");
    std::vector<std::string> texts = Field(out, "text");
    EXPECT_EQ(texts[0], "Failed to");
    EXPECT_EQ(texts[1], "Failed to upgrade a");
    EXPECT_NE(texts[2].find("KtPrepareForUpgrade() has not been called"), std::string::npos);
}

TEST(ExportsTest, CipherExportsMatchTheAgentsForm) {
    Machines machines;
    machines.WriteKeys("133457799BBCDFF1", "0E329232EA6D0D73");
    std::string out = CallExports({"KtEncryptUser", "hex:0123456789abcdef", "1", "--", "KtEncryptUser", "hello", "1", "--",
                            "KtEncryptPwd", "hello", "1", "--", "KtEncryptUser", "", "1", "--", "KtEncryptUserEx",
                            "hello", "7", "1"});
    std::vector<std::string> bytes = Field(out, "bytes");
    ASSERT_EQ(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], "85e813540f0ab405");
    EXPECT_EQ(bytes[1].size(), 16u);
    EXPECT_NE(bytes[1], bytes[2]);
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"8", "8", "8", "0", "0"}));
    // The enciphering exports record nothing.
    EXPECT_EQ(Field(out, "error code"), (std::vector<std::string>(5, "0")));
    std::string back = CallExports({"KtEncryptUser", "hex:" + bytes[1], "0"});
    EXPECT_EQ(Field(back, "bytes"), std::vector<std::string>{"68656c6c6f000000"});
    std::string full = CallExports({"KtEncryptUser", std::string(256, 'k'), "1"});
    EXPECT_EQ(Field(full, "result"), std::vector<std::string>{"256"});
}

TEST(ExportsTest, SetupInstallSlaveThroughTheExport) {
    Machines machines;
    std::string remote = machines.AddMachine("HOSTB");
    CallExports({"SetupInstallSlave", "C:\\Corvane\\Agent\\", "", "HOSTB\\INST", ""});
    EXPECT_TRUE(Exists(remote + "/drives/C/Corvane/Agent"));
    EXPECT_NE(ReadFile(machines.Root() + "/Emplacer/default.log").find("[SetupInstallSlave]Server: HOSTB\\INST"),
              std::string::npos);
    EXPECT_EQ(Field(CallExports({"DestroyWindows"}), "result"), std::vector<std::string>{"1"});
}

}  // namespace
