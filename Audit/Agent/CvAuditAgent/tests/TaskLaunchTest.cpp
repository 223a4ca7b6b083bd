// The launch of a collection run: a recording stand-in of CvExport started
// from the argument vector, in a session of its own, reaped when it ends;
// the collection task's own agent-form parser takes what it received.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "AgentTestSupport.h"
#include "AuditAgentConfiguration.h"
#include "CommandLine.h"
#include "Des.h"
#include "TaskLaunch.h"
#include "Win32/RegistryKey.h"

using namespace CvAudit;

namespace {

const std::string kRecorder = std::string(VANTREL_BIN_DIR) + "/cvexport-recorder";

struct Record {
    std::vector<std::string> args;
    std::map<std::string, std::string> facts;
};

// Waits for the recorder's file (written whole, then renamed into place).
bool WaitForRecord(const std::string& path, Record& record) {
    for (int i = 0; i < 1200 && !AgentTesting::FileExists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!AgentTesting::FileExists(path)) return false;
    std::istringstream in(ReadWholeFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("arg ", 0) == 0) {
            size_t space = line.find(' ', 4);
            record.args.push_back(space == std::string::npos ? "" : line.substr(space + 1));
        } else {
            size_t space = line.find(' ');
            record.facts[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return true;
}

// True once the process is gone altogether (reaped, not a zombie).
bool WaitUntilReaped(pid_t pid) {
    for (int i = 0; i < 1200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class TaskLaunchTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("CVEXPORT_RECORD", recordPath.c_str(), 1); }
    void TearDown() override {
        ::unsetenv("CVEXPORT_RECORD");
        SetTaskOutputFile("");
    }
    TempDir dir;
    std::string recordPath = dir / "record.txt";
    TaskTarget target{"HOST\\INST", "corvane", "SQL Server"};
};

}  // namespace

TEST_F(TaskLaunchTest, TheTaskReceivesExactlyTheEightFields) {
    SetTaskOutputFile(dir / "tasks.log");
    pid_t pid = 0;
    ASSERT_EQ(1, SpawnTask(target, kRecorder.c_str(), "q\\", 134217728, nullptr, &pid));
    ASSERT_GT(pid, 0);
    Record record;
    ASSERT_TRUE(WaitForRecord(recordPath, record));
    std::vector<std::string> expected = {kRecorder, "HOST\\INST", "corvane", "HOST\\INST", "SQL Server",
                                         "q",       "134217728", ""};
    EXPECT_EQ(expected, record.args);
    EXPECT_EQ("8", record.facts["argc"]);
    EXPECT_EQ("1", record.facts["session"]);
    EXPECT_EQ("1", record.facts["group"]);
    EXPECT_TRUE(WaitUntilReaped(pid)) << "the finished task stays a zombie";
    EXPECT_NE(std::string::npos, ReadWholeFile(dir / "tasks.log").find("cvexport-recorder ran"));
}

// The task path as the agent builds it from its install directory, with a
// drive letter: the program is that file of the machine's disk, and the
// task sees the path as it was given.
TEST_F(TaskLaunchTest, ATaskPathWithADriveLetterRunsTheMachinesFile) {
    const std::string root = dir / "machine";
    std::filesystem::create_directories(root + "/drives/C/Program Files/Vantrel");
    std::filesystem::create_symlink(kRecorder, root + "/drives/C/Program Files/Vantrel/cvexport");
    ScopedEnv machine("VANTREL_MACHINE_ROOT", root);
    pid_t pid = 0;
    ASSERT_EQ(1, SpawnTask(target, "C:\\Program Files\\Vantrel/cvexport", "q\\", 42, nullptr, &pid));
    Record record;
    ASSERT_TRUE(WaitForRecord(recordPath, record));
    ASSERT_FALSE(record.args.empty());
    EXPECT_EQ(record.args[0], "C:\\Program Files\\Vantrel/cvexport");
    EXPECT_TRUE(WaitUntilReaped(pid));
}

TEST_F(TaskLaunchTest, FieldsStandAsTheyAreOneArgumentEach) {
    // Blanks and quotes in a field neither split it nor end it.
    TaskTarget odd{"HOST\\IN ST", "conf \"db\"", "SQL Server"};
    ASSERT_EQ(1, SpawnTask(odd, kRecorder.c_str(), "/var/queue dir/", 42, "extra text"));
    Record record;
    ASSERT_TRUE(WaitForRecord(recordPath, record));
    std::vector<std::string> expected = {kRecorder,    "HOST\\IN ST", "conf \"db\"", "HOST\\IN ST",
                                         "SQL Server", "/var/queue dir", "42",        "extra text"};
    EXPECT_EQ(expected, record.args);
}

TEST_F(TaskLaunchTest, CommandLineText) {
    char line[kMaxCmdLine + 1];
    ASSERT_EQ(1, BuildCvExportCmdLine("/opt/vantrel/CVEXPORT.EXE", target, "C:\\queue\\", 134217728, "", line,
                                      sizeof line));
    EXPECT_STREQ("\"/opt/vantrel/CVEXPORT.EXE\" \"HOST\\INST\" \"corvane\" \"HOST\\INST\" \"SQL Server\" "
                 "\"C:\\queue\" \"134217728\" \"\"",
                 line);
    EXPECT_EQ(0, BuildCvExportCmdLine("/x", target, "q", 1, "", nullptr, 100));
    EXPECT_EQ(0, BuildCvExportCmdLine("/x", target, "q", 1, "", line, 0));
    // A line longer than the limit is refused, and so is its launch.
    std::string longQueue(1000, 'q');
    EXPECT_EQ(0, BuildCvExportCmdLine("/x", target, longQueue.c_str(), 1, "", line, sizeof line));
    AgentTesting::LogCapture log;
    EXPECT_EQ(0, SpawnTask(target, kRecorder.c_str(), longQueue.c_str(), 1, ""));
    EXPECT_NE(std::string::npos, log.Text().find("BuildCvExportCmdLine() failed")) << log.Text();
}

TEST_F(TaskLaunchTest, FailuresAreReportedAndLogged) {
    AgentTesting::LogCapture log;
    EXPECT_EQ(0, SpawnTask(target, nullptr, "q", 1, ""));
    EXPECT_EQ(0, SpawnTask(target, kRecorder.c_str(), nullptr, 1, ""));
    EXPECT_NE(std::string::npos, log.Text().find("Bad Parameter")) << log.Text();
    EXPECT_EQ(0, SpawnTask(target, (dir / "no-such-program").c_str(), "q", 1, ""));
    EXPECT_NE(std::string::npos, log.Text().find("CreateProcess() failed")) << log.Text();
}

TEST_F(TaskLaunchTest, TheCollectionTaskAcceptsTheLaunchedCommandLine) {
    ScopedEnv root{"VANTREL_MACHINE_ROOT", dir / "machine"};
    ScopedEnv keyFile{"VANTREL_KEY_FILE", dir / "machine/Vantrel/keys"};
    CreateDesKeyFile(DesKeyFilePath());
    DesKeys keys = LoadInstallationDesKeys();
    {
        Win32::RegistryKey agent, servers, key;
        agent.Create(HKEY_LOCAL_MACHINE, kCollectionAgentKey, 0, KEY_ALL_ACCESS);
        servers.Create(agent, u"TargetServers", 0, KEY_ALL_ACCESS);
        key.Create(servers, u"HOST/INST", 0, KEY_ALL_ACCESS);
        key.SetString("ConfigurationDB", "corvane");
        key.SetString("ServerPlatform", "SQL Server");
        std::string data2 = DesEncrypt("auditor", &keys.login), data1 = DesEncrypt("Audit-Pw-1", &keys.password);
        key.SetValue("Data2", REG_BINARY, data2.data(), (DWORD)data2.size());
        key.SetValue("Data1", REG_BINARY, data1.data(), (DWORD)data1.size());
    }
    ASSERT_EQ(1, SpawnTask(target, kRecorder.c_str(), "q\\", 134217728, nullptr));
    Record record;
    ASSERT_TRUE(WaitForRecord(recordPath, record));
    std::vector<char*> argv;
    for (std::string& a : record.args) argv.push_back(a.data());
    g_run = RunParameters();
    ASSERT_TRUE(ParseCommandLineFromAgent(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ("HOST\\INST", g_run.auditConfigServer);
    EXPECT_EQ("corvane", g_run.configDatabase);
    EXPECT_EQ("HOST\\INST", g_run.targetServer);
    EXPECT_EQ("q", g_run.intermediateFileDirectory);
    EXPECT_EQ(134217728u, g_run.cacheSize);
    EXPECT_EQ("", g_run.singleDbName);
    EXPECT_EQ("auditor", g_run.login);
    EXPECT_EQ("Audit-Pw-1", g_run.password);
}

TEST_F(TaskLaunchTest, AServersTasksAreCountedEndedOnceNoneOfThemRuns) {
    // A task that runs until it is killed, as one killed in its run.
    const std::string waiter = dir / "waiter.sh";
    {
        FILE* f = std::fopen(waiter.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs("#!/bin/sh\nexec sleep 600\n", f);
        std::fclose(f);
        ASSERT_EQ(0, ::chmod(waiter.c_str(), 0700));
    }
    TaskTarget first{"KILLED\\ONE", "corvane", "SQL Server"}, other{"KILLED\\TWO", "corvane", "SQL Server"};
    pid_t a = 0, b = 0, c = 0;
    ASSERT_EQ(1, SpawnTask(first, waiter.c_str(), "q", 1, nullptr, &a));
    ASSERT_EQ(1, SpawnTask(first, waiter.c_str(), "q", 1, nullptr, &b));
    ASSERT_EQ(1, SpawnTask(other, waiter.c_str(), "q", 1, nullptr, &c));
    EXPECT_EQ(2, RunningTasks(first.server));
    EXPECT_EQ(1, RunningTasks(other.server));
    EXPECT_FALSE(TakeEndedTasks(first.server));

    auto waitForRunning = [](const std::string& server, int count) {
        for (int i = 0; i < 1200 && RunningTasks(server) != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return RunningTasks(server) == count;
    };
    ASSERT_EQ(0, ::kill(a, SIGKILL));
    ASSERT_TRUE(waitForRunning(first.server, 1));
    // The other task of the server still runs: its run is not an ended one's.
    EXPECT_FALSE(TakeEndedTasks(first.server));
    ASSERT_EQ(0, ::kill(b, SIGKILL));
    ASSERT_TRUE(waitForRunning(first.server, 0));
    EXPECT_TRUE(TakeEndedTasks(first.server));
    EXPECT_FALSE(TakeEndedTasks(first.server)) << "an ended task is taken once";
    // Another server's tasks are counted apart.
    EXPECT_FALSE(TakeEndedTasks(other.server));
    MarkTasksEnded(first.server);
    EXPECT_TRUE(TakeEndedTasks(first.server)) << "an ended task put back is taken again";
    ASSERT_EQ(0, ::kill(c, SIGKILL));
    ASSERT_TRUE(waitForRunning(other.server, 0));
    EXPECT_TRUE(TakeEndedTasks(other.server));
    EXPECT_TRUE(WaitUntilReaped(a) && WaitUntilReaped(b) && WaitUntilReaped(c));
}
