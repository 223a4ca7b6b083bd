// Both command lines: the interactive scanner in process, and the program
// itself run as a process for its usage text, its messages and exit code.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CommandLine.h"
#include "Reporting.h"
#include "TestSupport.h"

extern char** environ;

namespace {

// argv of the strings, writable as a program's are.
struct Argv {
    explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
        texts.insert(texts.begin(), "cvexport");
        for (std::string& t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return (int)texts.size(); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

bool Parse(const std::vector<std::string>& args, std::string& error) {
    g_run = RunParameters();
    g_ReportErrorsOnly = 0;
    ClearLastError();
    Argv a(args);
    bool ok = ParseCmdLine(a.argc(), a.argv());
    error = GetLastErrorString();
    return ok;
}

struct ProcessRun {
    int exitCode = -1;
    std::string out, err;
};

ProcessRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::string program = std::string(VANTREL_BIN_DIR) + "/cvexport";
    Argv a(args);
    a.texts[0] = program;
    a.pointers[0] = a.texts[0].data();
    std::vector<std::string> envTexts;
    for (char** e = environ; *e; ++e) envTexts.push_back(*e);
    envTexts.insert(envTexts.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envTexts) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    ProcessRun run;
    if (pipe(out) || pipe(err)) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, a.argv(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        // Small outputs: read one stream after the other.
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, (size_t)n);
        while ((n = read(err[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, (size_t)n);
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out[0]);
    close(err[0]);
    return run;
}

}  // namespace

TEST(CommandLineTest, ValueFormsOfTheInteractiveScanner) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string server, login, directory;
        bool quiet;
    } cases[] = {
        {"value after the letter", {"-SSRV1", "-I/q"}, "SRV1", "", "/q", false},
        {"after one blank in the argument", {"-S SRV1", "-I /q"}, "SRV1", "", "/q", false},
        {"quoted in the argument", {"-S \"SRV1\"", "-I\"/q\""}, "SRV1", "", "/q", false},
        {"the next argument", {"-S", "SRV1", "-I", "/q"}, "SRV1", "", "/q", false},
        {"the next argument quoted, blanks kept", {"-S", "\"SRV 1\"", "-I", "/q"}, "SRV 1", "", "/q", false},
        {"several options in one argument", {"-S SRV1 -L auditor -Q -I /q"}, "SRV1", "auditor", "/q", true},
        {"letters in any case", {"-s", "SRV1", "-i", "/q", "-q"}, "SRV1", "", "/q", true},
        {"a later option overrides", {"-S", "A", "-S", "B", "-I", "/q"}, "B", "", "/q", false},
        {"a value of 259 characters", {"-S", std::string(259, 's'), "-I", "/q"}, std::string(259, 's'), "", "/q",
         false},
    };
    ScopedEnv password(kPasswordVariable, "from-env");
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(Parse(c.args, error)) << c.name << ": " << error;
        EXPECT_EQ(g_run.targetServer, c.server) << c.name;
        EXPECT_EQ(g_run.auditConfigServer, c.server) << c.name;
        EXPECT_EQ(g_run.login, c.login) << c.name;
        EXPECT_EQ(g_run.intermediateFileDirectory, c.directory) << c.name;
        EXPECT_EQ(g_ReportErrorsOnly, c.quiet ? 1 : 0) << c.name;
        EXPECT_EQ(g_run.configDatabase, "corvane") << c.name;
    }
    g_ReportErrorsOnly = 0;
}

TEST(CommandLineTest, FaultyInteractiveLinesGiveTheirText) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {"-S followed by -C", {"-S", "-C", "corvane"}, "Please specify an Audited Server name after -S.\n"},
        {"unknown letter", {"-X", "1"}, "Unknown argument X passed to CvExport.\n"},
        {"no hyphen", {"-S", "A", "B"}, "Argument not proceeded by a hyphen B\n"},
        {"a value of 260", {"-S", std::string(260, 'v')}, "Parameter value is too long " + std::string(260, 'v') + "\n"},
        {"-h anywhere", {"-S", "A", "-h"}, ""},
        {"-?", {"-?"}, ""},
        {"-I without a value", {"-S", "A", "-I"}, "Intermediate file directory not supplied after -I.\n"},
        {"-L without a value", {"-L"}, "Please specify a Login name after -L.\n"},
        {"-P without a value", {"-P"}, "Password not supplied after -P.\n"},
        {"-C without a value", {"-C"},
         "No configuration database name specified after -C. Use corvane for Vantrel V2 and msdb for V1,\n"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Parse(c.args, error)) << c.name;
        EXPECT_EQ(error, c.text) << c.name;
    }
}

TEST(CommandLineTest, APasswordOnTheCommandLineIsWipedAndOtherwiseTakenFromTheEnvironment) {
    Argv a({"-S", "A", "-L", "auditor", "-P", "Pw-on-the-line", "-I", "/q"});
    g_run = RunParameters();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ParseCmdLine(a.argc(), a.argv()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_run.password, "Pw-on-the-line");
    EXPECT_EQ(std::string(a.argv()[6]), std::string(14, 'x'));
    EXPECT_NE(err.find("Warning: a password given with -P can be seen by other users"), std::string::npos) << err;

    ScopedEnv password(kPasswordVariable, "Pw-from-env");
    std::string error;
    ASSERT_TRUE(Parse({"-S", "A", "-L", "auditor", "-I", "/q"}, error)) << error;
    EXPECT_EQ(g_run.password, "Pw-from-env");
    // Without a login the connection is integrated: no password is asked for.
    ASSERT_TRUE(Parse({"-S", "A", "-I", "/q"}, error)) << error;
    EXPECT_EQ(g_run.password, "");
}

TEST(CommandLineTest, ValidateInputNeedsServerDatabaseAndDirectory) {
    g_run = RunParameters();
    EXPECT_EQ(ValidateInput(), 0);
    EXPECT_STREQ(GetLastErrorString(), "Error: no Audited Server was specified. Use -S.\n\n");
    g_run.targetServer = g_run.auditConfigServer = "SRV";
    EXPECT_EQ(ValidateInput(), 0);
    EXPECT_STREQ(GetLastErrorString(), "Intermediate file directory not supplied after -I.\n");
    g_run.intermediateFileDirectory = "D:\\queue\\";
    EXPECT_EQ(ValidateInput(), 1);
    EXPECT_EQ(g_run.intermediateFileDirectory, "D:\\queue");
}

TEST(CommandLineTest, TheProgramPrintsUsageAndExitsWithOne) {
    TempDir dir;
    // The debugger output (on standard error by default) goes to a file.
    std::vector<std::string> env = {"VANTREL_MACHINE_ROOT=" + dir.path(), "VANTREL_MACHINE_NAME=TESTHOST",
                                    "VANTREL_DEBUG_OUTPUT=" + (dir / "debug.txt")};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;  // on standard error; "" for none
    } cases[] = {
        {"no argument", {}, ""},
        {"-h", {"-h"}, ""},
        {"an unknown switch", {"-Z", "x"}, "Unknown argument Z passed to CvExport.\n"},
        {"a switch without its value", {"-S"}, "Please specify an Audited Server name after -S.\n"},
        {"a value of 260 characters", {"-I", std::string(260, 'd')},
         "Parameter value is too long " + std::string(260, 'd') + "\n"},
    };
    for (const Case& c : cases) {
        ProcessRun run = RunProgram(c.args, env);
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_NE(run.out.find(kUsageText), std::string::npos) << c.name << ": " << run.out;
        EXPECT_EQ(run.err, c.error) << c.name;
    }
    // The agent form prints only the usage text; seven arguments are refused.
    ProcessRun run = RunProgram({"SRV", "corvane", "SRV", "SQL Server", "/q", "1000"}, env);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find(kUsageText), std::string::npos);
    EXPECT_EQ(run.err, "");
    // A server without an entry in the agent's settings is refused.
    run = RunProgram({"SRV", "corvane", "SRV", "SQL Server", "/q", "1000", ""}, env);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "");
}
