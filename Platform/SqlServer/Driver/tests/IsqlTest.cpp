// unixODBC's own isql, a client nobody here wrote, connects through the
// project's DSN (build/etc/odbc.ini), runs a small script and shows its rows.
//
// isql is not built with the sanitizers. When the driver is (the
// VANTREL_SANITIZE build), the ASan runtime must come first in the process,
// so the test preloads it into isql and turns off leak checking there: the
// leaks of isql itself are none of the driver's business, while a memory
// fault in the driver still ends isql with an ASan report.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "OdbcTestSupport.h"

extern char** environ;

using namespace SqlStandin::DriverTesting;

namespace {

struct IsqlRun {
    int status = -1;
    std::string output;
};

IsqlRun RunIsql(const std::vector<std::string>& args, const std::string& input, const std::string& dir) {
    IsqlRun run;
    std::string inPath = dir + "/isql-in.sql", outPath = dir + "/isql-out.txt";
    if (!WriteFile(inPath, input)) return run;
    std::vector<std::string> all = {VANTREL_ISQL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    std::string preload = VANTREL_ASAN_PRELOAD;
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        run.output = std::string("cannot start isql: ") + std::strerror(rc);
        return run;
    }
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    run.output = SqlStandin::Testing::ReadFile(outPath);
    return run;
}

class SqlStandinDriverIsqlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        m_instance = new Instance();
        // The script creates a table in master: a sysadmin's right.
        m_started = m_instance->Start("login reader s3cret sysadmin\n");
    }
    static void TearDownTestSuite() {
        delete m_instance;
        m_instance = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(m_started) << m_instance->Error();
        if (access(VANTREL_ISQL, X_OK) != 0) GTEST_SKIP() << "isql is not installed";
    }
    static Instance* m_instance;
    static bool m_started;
};

Instance* SqlStandinDriverIsqlTest::m_instance = nullptr;
bool SqlStandinDriverIsqlTest::m_started = false;

TEST_F(SqlStandinDriverIsqlTest, RunsAScriptThroughTheDsnAndShowsItsRows) {
    IsqlRun run = RunIsql({"VantrelStandin", "reader", "s3cret", "-b", "-v"},
                      "CREATE TABLE greetings (id int, word varchar(20))\n"
                      "INSERT INTO greetings VALUES (1, 'hello')\n"
                      "INSERT INTO greetings VALUES (2, 'world')\n"
                      "SELECT id, word FROM greetings ORDER BY id\n"
                      "SELECT @@version\n",
                      m_instance->Dir());
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("hello"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("world"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Microsoft SQL Server"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("AddressSanitizer"), std::string::npos) << run.output;
}

TEST_F(SqlStandinDriverIsqlTest, WrongPasswordIsRefusedWith18456) {
    IsqlRun run = RunIsql({"VantrelStandin", "reader", "wrong", "-b", "-v"}, "SELECT 1\n", m_instance->Dir());
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_NE(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("28000"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[Microsoft][ODBC SQL Server Driver][SQL Server]Login failed for user 'reader'."),
              std::string::npos)
        << run.output;
}

}  // namespace
