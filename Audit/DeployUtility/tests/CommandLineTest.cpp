// The command line of cvdeploy: the options and their checks as the parser
// reads them, and the program's texts and exit codes checked against the
// texts kept beside these tests.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DeployOptions.h"
#include "DeployTestSupport.h"
#include "EmplacerTestSupport.h"

using DeployTest::RunDeploy;
using DeployTest::Texts;

namespace {

struct Parsed {
    bool run;
    int exitCode;
    std::string out;
    DeploySettings settings;
};

Parsed Parse(std::vector<std::string> args, const std::string& computer = "HOSTA") {
    std::vector<char*> argv;
    std::string program = "cvdeploy";
    argv.push_back(program.data());
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p{};
    p.run = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.settings, p.out, p.exitCode, computer,
                             "/work/dir");
    return p;
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string text;  // printed before the usage
};

TEST(CommandLineTest, RefusedCommandLinesPrintTheirLineAndTheUsageAndGiveOne) {
    const std::vector<Refusal> cases = {
        {"OptionLetterCaseCounts", {"--Target", "X"}, "Error: unknown command-line option '--Target'\n"},
        {"UnknownOptionBeforeHelp", {"--bogus", "--help"}, "Error: unknown command-line option '--bogus'\n"},
        {"NoTarget", {"--collectionAgent"}, "Error: --target option must be specified.\n"},
        {"CollectStillNeedsTarget", {"--collect", "SRV\\INST"}, "Error: --target option must be specified.\n"},
        {"ComponentsWithoutServer", {"--target", "M", "--components"},
         "Error: --server option must be specified with '--components'.\n"},
        {"AllWithoutUndeployOrServer", {"--target", "M", "--all"},
         "Error: --server option must be specified with '--components'.\n"},
        {"AllWithServerWithoutUndeploy", {"--target", "M", "--server", "S", "--all"},
         "Error: '--all' option can only be specified with '--Undeploy'.\n"},
        {"GoValueLetterCase", {"--target", "M", "--go", "Standby"}, "Unknow '--go' command: Standby"},
        {"GoUnknownValue", {"--target", "M", "--go", "now"}, "Unknow '--go' command: now"},
        {"InstallDirOnAShare", {"--target", "M", "--installdir", "\\\\M\\C$\\x"},
         "Error --installDir must be a local path.\n"},
        {"InstallDirRelative", {"--target", "M", "--installdir", "Vantrel"}, "Error --installDir must be a local path.\n"},
        {"ValueMissingAtTheEnd", {"--target"}, "Error: option '--target' must be followed by its value.\n"},
        {"GoValueMissing", {"--target", "M", "--go"}, "Error: option '--go' must be followed by its value.\n"},
    };
    const std::string usage = Texts("usage.txt");
    ASSERT_FALSE(usage.empty());
    for (const Refusal& c : cases) {
        Parsed p = Parse(c.args);
        EXPECT_FALSE(p.run) << c.name;
        EXPECT_EQ(p.exitCode, 1) << c.name;
        EXPECT_EQ(p.out, c.text + usage) << c.name;
    }
}

TEST(CommandLineTest, SettingsAndDerivedPaths) {
    Parsed p = Parse({"--target", "AGENT1", "--installdir", "D:\\Apps\\Vantrel", "--collectionAgent", "--server",
                      "first", "--server", "SQL1\\INST", "--login", "sa", "--redistributables", "/r"});
    ASSERT_TRUE(p.run) << p.out;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.settings.installDirectory, "D:\\Apps\\Vantrel\\");
    EXPECT_EQ(p.settings.targetInstallDirectory, "\\\\AGENT1\\D$\\Apps\\Vantrel\\");
    EXPECT_EQ(p.settings.server, "SQL1\\INST") << "the last value counts";
    EXPECT_EQ(p.settings.login, "sa");
    EXPECT_EQ(p.settings.redistributables, "/r");
    EXPECT_EQ(p.settings.iniPath, "/work/dir/Emplacer.ini");
    EXPECT_TRUE(p.settings.collectionAgent);
    EXPECT_FALSE(p.settings.repositoryAgent);
    EXPECT_TRUE(p.settings.CopiesAgentFiles());

    // This computer, named in another letter case: the local path itself.
    p = Parse({"--target", "hosta", "--repositoryAgent"});
    ASSERT_TRUE(p.run);
    EXPECT_EQ(p.settings.installDirectory, "c:\\Program Files\\Corvane\\Vantrel\\");
    EXPECT_EQ(p.settings.targetInstallDirectory, "c:\\Program Files\\Corvane\\Vantrel\\");
    EXPECT_EQ(p.settings.redistributables, ".\\redist");

    p = Parse({"--target", "M", "--collect", "SRV\\INST"});
    ASSERT_TRUE(p.run);
    EXPECT_TRUE(p.settings.collect);
    EXPECT_EQ(p.settings.server, "SRV\\INST");
    EXPECT_FALSE(p.settings.CopiesAgentFiles());

    // --all --undeploy needs no target: everything on this computer.
    p = Parse({"--all", "--undeploy"});
    ASSERT_TRUE(p.run) << p.out;
    EXPECT_TRUE(p.settings.RemoveAll());
    EXPECT_FALSE(p.settings.CopiesAgentFiles());
    EXPECT_EQ(p.settings.targetInstallDirectory, p.settings.installDirectory);

    p = Parse({"--target", "M", "--go", "standby", "--go", "live"});
    ASSERT_TRUE(p.run);
    EXPECT_TRUE(p.settings.goLive);
    EXPECT_FALSE(p.settings.goStandby);

    p = Parse({"--target", "M", "--collectionAgent", "--undeploy"});
    ASSERT_TRUE(p.run);
    EXPECT_FALSE(p.settings.CopiesAgentFiles()) << "a removal copies nothing";
}

TEST(CommandLineTest, HelpEndsTheReadingWhereItStands) {
    Parsed p = Parse({"--target", "M", "--help", "--bogus"});
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.exitCode, 0);
    EXPECT_EQ(p.out, Texts("help.txt"));
}

TEST(CommandLineTest, PasswordArgumentIsOverwrittenOnceRead) {
    std::vector<std::string> args = {"cvdeploy", "--target", "M", "--password", "s3cret", "--collectionAgent"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    DeploySettings settings;
    std::string out;
    int code = 0;
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), settings, out, code, "HOSTA", "/d"));
    EXPECT_EQ(settings.password, "s3cret");
    EXPECT_TRUE(settings.passwordGiven);
    EXPECT_EQ(std::string(argv[4], 6), std::string(6, '\0'));
    EXPECT_STREQ(argv[3], "--password");
}

class ProgramTest : public ::testing::Test {
protected:
    EmplacerTest::Machines machines;
    std::string cwd = machines.Base() + "/work";
    void SetUp() override { std::filesystem::create_directories(cwd); }
};

TEST_F(ProgramTest, AloneItPrintsTheUsageAndGivesZero) {
    auto r = RunDeploy({}, cwd);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, Texts("banner.txt") + Texts("usage.txt"));
}

TEST_F(ProgramTest, WrongLetterCaseOfAnOptionGivesOne) {
    auto r = RunDeploy({"--Target", "X"}, cwd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, Texts("banner.txt") + "Error: unknown command-line option '--Target'\n" + Texts("usage.txt"));
}

TEST_F(ProgramTest, HelpPrintsTheHelpText) {
    auto r = RunDeploy({"--help"}, cwd);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, Texts("banner.txt") + Texts("help.txt"));
}

TEST_F(ProgramTest, RefusedGoAndInstallDirGiveOne) {
    auto r = RunDeploy({"--target", "HOSTA", "--go", "Standby"}, cwd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, Texts("banner.txt") + "Unknow '--go' command: Standby" + Texts("usage.txt"));
    r = RunDeploy({"--target", "HOSTA", "--installdir", "\\share\\x", "--collectionAgent"}, cwd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, Texts("banner.txt") + "Error --installDir must be a local path.\n" + Texts("usage.txt"));
}

}  // namespace
