// The re-import mode: the command line (in this process), and the cvimport
// program run as a process against the stand-in's repository.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "CvImport.h"
#include "RepositoryMgrTestSupport.h"

extern char** environ;

using namespace MgrTesting;

namespace {

struct ProgramRun {
    int exitCode = -1;
    std::string output;
};

// Runs cvimport with the arguments; its standard output. `password` goes
// into CVIMPORT_PASSWORD when given.
ProgramRun CvImport(const std::vector<std::string>& arguments, const char* password = "secret", const std::string& input = "") {
    TempDir dir;
    const std::string out = dir / "out.txt", in = dir / "in.txt";
    std::ofstream(in) << input;
    std::string program = VANTREL_BIN_DIR "/cvimport";
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "CVIMPORT_PASSWORD=", 18) != 0) env.push_back(*e);
    if (password) env.push_back(std::string("CVIMPORT_PASSWORD=") + password);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProgramRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.output = ReadWholeFile(out);
    return run;
}

class CvImportProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Environment::Get().Error(), ""); }

    std::vector<std::string> Command(const std::vector<std::string>& more) {
        std::vector<std::string> args = {"-S", RepAgentTesting::kServer, "-D", "reprepo", "-L", "sa"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string Count(const char* database) {
        return Scalar(*Environment::Get().Repository().db,
                      std::string("select count(*) from corvtransactions t, corvdatabases d where t.DATABASEID = "
                                  "d.DATABASEID and d.DATABASENAME = '") +
                          database + "'");
    }
    TempDir dir_;
};

TEST_F(CvImportProgramTest, ImportsAFileThenPurgesItWithNoImport) {
    const std::string file = dir_ / "reimport_one.tmp";
    ASSERT_TRUE(WriteFileFor(file, kRepo, SmallFile(4), "AUDITED\\INST1", "payroll"));
    ProgramRun run = CvImport(Command({"-noprompt", file}));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Import complete.\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("All imports complete.\n"), std::string::npos) << run.output;
    EXPECT_EQ(Environment::Get().History("reimport_one.tmp"),
              std::vector<std::string>{"7|Import verified: all 4 imported rows are accounted for."});
    EXPECT_EQ(Count("payroll"), "4");

    run = CvImport(Command({"-noimport", "-noprompt", file}));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("already exists in the repository 'reprepo' with a status of '7'"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Purging the previous imported transactions  for audited database "
                              "'AUDITED\\INST1:payroll"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Starting import"), std::string::npos) << "-noimport imports nothing";
    std::vector<std::string> rows = Environment::Get().History("reimport_one.tmp");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 2), "4|") << "the old row is marked aborted";
    EXPECT_EQ(Count("payroll"), "0") << "and its rows purged";

    // Aborted rows do not count: the file is imported again without a
    // question.
    run = CvImport(Command({file}));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("Do you want to re import"), std::string::npos) << run.output;
    EXPECT_EQ(Count("payroll"), "4");
}

TEST_F(CvImportProgramTest, AFileWhoseNameOnlyEndsWithAnImportedOneIsAnotherFile) {
    const std::string longer = dir_ / "xa.tmp";
    const std::string shorter = dir_ / "a.tmp";
    ASSERT_TRUE(WriteFileFor(longer, kRepo, SmallFile(2), "AUDITED\\INST1", "ledger"));
    ASSERT_TRUE(WriteFileFor(shorter, kRepo, SmallFile(3), "AUDITED\\INST1", "ledger"));
    ASSERT_EQ(CvImport(Command({"-noprompt", longer})).exitCode, 0);
    ASSERT_EQ(Count("ledger"), "2");
    ProgramRun run = CvImport(Command({"-noprompt", shorter}));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("already exists"), std::string::npos) << "xa.tmp is not a.tmp: " << run.output;
    EXPECT_EQ(Count("ledger"), "5") << "nothing of xa.tmp was purged";
    std::vector<std::string> rows = Environment::Get().History("xa.tmp");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 2), "7|");
}

TEST_F(CvImportProgramTest, ASecondImportAsksAndSkipsWithoutYes) {
    const std::string file = dir_ / "asked.tmp";
    ASSERT_TRUE(WriteFileFor(file, kRepo, SmallFile(1), "AUDITED\\INST1", "asked"));
    ASSERT_EQ(CvImport(Command({"-noprompt", file})).exitCode, 0);
    ProgramRun run = CvImport(Command({file}), "secret", "n\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("Do you want to re import this file (Y/N): \tskipping\n"), std::string::npos)
        << run.output;
    EXPECT_EQ(Environment::Get().History("asked.tmp").size(), 1u);
    run = CvImport(Command({file}), "secret", "y\n");
    EXPECT_NE(run.output.find("Import complete."), std::string::npos) << run.output;
    std::vector<std::string> rows = Environment::Get().History("asked.tmp");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 2), "4|");
    EXPECT_EQ(rows[1].substr(0, 2), "7|");
    EXPECT_EQ(Count("asked"), "1") << "purged before it was imported again";
}

TEST_F(CvImportProgramTest, ExitCodes) {
    ProgramRun run = CvImport({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output.rfind("CvImport \"datafile1\" \"datafile2\" \"datafile3\"...\n", 0), 0u) << run.output;

    const std::string file = dir_ / "codes.tmp";
    ASSERT_TRUE(WriteFileFor(file, kRepo, SmallFile(1)));
    run = CvImport({"-S", RepAgentTesting::kServer, "-D", "notthere", "-L", "sa", "-noprompt", file});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.output.find("Repository '(local)\\REPO:notthere' is not registered on repository server"),
              std::string::npos)
        << run.output;
    run = CvImport(Command({"-noprompt", file}), "wrong");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("Error connecting to repository server'(local)\\REPO' using login 'sa'"),
              std::string::npos)
        << run.output;
    // The old form still works, with its warning.
    run = CvImport(Command({"-P", "secret", "-noprompt", file}), nullptr);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Warning: a password given with -P can be seen"), std::string::npos) << run.output;
}

// ---- the command line

struct Argv {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
        texts.insert(texts.begin(), "cvimport");
        for (std::string& t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts.size()); }
    char** argv() { return pointers.data(); }
};

TEST(CvImportCommandLine, Cases) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool accepted;
        const char* printed;  // a text the refusal prints, or ""
    } cases[] = {
        {"no arguments", {}, false, ""},
        {"server, database, one file", {"-S", "srv", "-D", "repo", "f.tmp"}, true, ""},
        {"values right after the letter", {"-Ssrv", "-Drepo", "f.tmp"}, true, ""},
        {"-S followed by -D", {"-S", "-D", "repo", "f.tmp"}, false, "No repository servername specified after -S.\n"},
        {"no file", {"-S", "srv", "-D", "repo"}, false, "Error: no data files were specified\n\n"},
        {"no database", {"-S", "srv", "f.tmp"}, false,
         "Error: no destination repository server was specified. Use -S and -D.\n\n"},
        {"mixed case switches", {"-NoPrompt", "-NOTRUNC", "-noImport", "-StopOnErr", "-S", "s", "-D", "d", "f"}, true, ""},
        {"another -n argument", {"-nothing", "-S", "s", "-D", "d", "f"}, false, "unknown argument -nothing\n\n"},
        {"-R", {"-R", "-S", "s", "-D", "d", "f"}, false, "-R option no longer supported.\n"},
        {"an unknown letter", {"-X", "-S", "s", "-D", "d", "f"}, false, "unknown argument -X\n\n"},
        {"empty -C", {"-C", "-S", "s", "-D", "d", "f"}, false, "No configuration database name specified after -C."},
        {"a value too long", {"-S", std::string(260, 's'), "-D", "d", "f"}, false, "Parameter value is too long"},
        {"\"-\" alone is a file", {"-S", "s", "-D", "d", "-"}, true, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Argv a(c.args);
        CvImportOptions options;
        testing::internal::CaptureStdout();
        const bool accepted = ParseCmdLine(a.argc(), a.argv(), options);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, c.accepted) << printed;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    Argv a({"-S", "srv", "-D", "repo", "f.tmp"});
    CvImportOptions options;
    ASSERT_TRUE(ParseCmdLine(a.argc(), a.argv(), options));
    EXPECT_EQ(options.configDb, "corvane");
    EXPECT_EQ(options.login, "");
    EXPECT_EQ(options.password, "");
    EXPECT_TRUE(options.prompt);
    EXPECT_TRUE(options.purge);
    EXPECT_TRUE(options.import);
    EXPECT_FALSE(options.stopOnError);
    EXPECT_EQ(options.files, std::vector<std::string>{"f.tmp"});
}

TEST(CvImportCommandLine, APasswordOnTheCommandLineIsWipedFromTheArguments) {
    Argv a({"-S", "srv", "-D", "repo", "-P", "hunter2", "-Pother", "f.tmp"});
    CvImportOptions options;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ParseCmdLine(a.argc(), a.argv(), options));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(options.password, "other");
    EXPECT_TRUE(options.passwordOnCommandLine);
    EXPECT_EQ(std::string(a.argv()[6]), "") << "the value's text is wiped where ps reads it";
    EXPECT_EQ(std::string(a.argv()[7]), "-P");
}

TEST(CvImportBaseNames, TheLastComponent) {
    EXPECT_EQ(PushFileBaseName("C:\\archive\\a.tmp"), "a.tmp");
    EXPECT_EQ(PushFileBaseName("/var/archive/a.tmp"), "a.tmp");
    EXPECT_EQ(PushFileBaseName("D:\\x/y\\z.tmp"), "z.tmp");
    EXPECT_EQ(PushFileBaseName("a.tmp"), "a.tmp");
}

}  // namespace
