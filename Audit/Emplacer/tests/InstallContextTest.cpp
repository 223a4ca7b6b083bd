#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "CKnRegistry.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "EmplacerTestSupport.h"
#include "Machine.h"

using namespace EmplacerTest;

namespace {

TEST(InstallContextTest, ServerSplitsIntoMachineAndInstance) {
    Machines machines;
    struct Case {
        const char* server;
        const char* machine;
        const char* instance;
    } cases[] = {
        {"HOSTB\\INST1", "HOSTB", "INST1"},
        {"HOSTB", "HOSTB", ""},
        {"HOSTB\\A\\B", "HOSTB", "A\\B"},
        {"", "HOSTA", ""},
        {nullptr, "HOSTA", ""},
    };
    for (const Case& c : cases) {
        CKtServerDirs dirs;
        dirs.SetServer(c.server);
        EXPECT_EQ(dirs.Machine(), c.machine) << (c.server ? c.server : "(null)");
        EXPECT_EQ(dirs.Instance(), c.instance);
    }
    CKtServerDirs dirs;
    dirs.SetServer(std::string(300, 'm').c_str());
    EXPECT_EQ(dirs.Server().size(), kMaxServerName);
}

TEST(InstallContextTest, ComputerNameIsUpperCaseAndAtMost15) {
    Machines machines;
    struct Case {
        const char* name;
        const char* computer;
    } cases[] = {
        {"hosta", "HOSTA"},
        {"auditsrv.example.com", "AUDITSRV"},
        {"averyveryverylongname", "AVERYVERYVERYLO"},
    };
    for (const Case& c : cases) {
        ScopedEnv name("VANTREL_MACHINE_NAME", c.name);
        EXPECT_EQ(Platform::Machine::ComputerName(), c.computer);
        EXPECT_TRUE(Platform::Machine::IsLocal(c.computer));
        EXPECT_FALSE(IsRemoteMachine(c.computer));
    }
}

// A remote target's install directory is made through its administrative
// share, found without regard to case; the trace line goes to the log.
TEST(InstallContextTest, RemoteInstallDirectoryIsCreatedThroughItsShare) {
    Machines machines;
    std::string remote = machines.AddMachine("HOSTB");
    ASSERT_TRUE(Platform::Machine::MakeDirectories(remote + "/drives/C/PROGRAM FILES", 0755));
    CKtLog log;
    CKtInstallDir context(log);
    context.SetupInstallSlave("C:\\Program Files\\Corvane\\Vantrel\\", "D:\\setup", "hostb\\INST", "C:\\x.ini");
    EXPECT_EQ(context.TargetMachine(), "hostb");
    EXPECT_EQ(context.ServerDirs().Instance(), "INST");
    EXPECT_EQ(context.InstallDirectory(), "C:\\Program Files\\Corvane\\Vantrel");
    EXPECT_TRUE(context.InstallDirectoryPresent());
    EXPECT_TRUE(Exists(remote + "/drives/C/PROGRAM FILES/Corvane/Vantrel"));
    EXPECT_FALSE(Exists(remote + "/drives/C/Program Files"));
    EXPECT_FALSE(Exists(machines.Root() + "/drives"));
    EXPECT_EQ(context.SourceDirectory(), "D:\\setup");
    EXPECT_EQ(context.IniPath(), "C:\\x.ini");
    EXPECT_NE(ReadFile(CKtLog::DefaultPath())
                  .find("\t[SetupInstallSlave]Server: hostb\\INST, InstallDir: C:\\Program Files\\Corvane\\Vantrel\\\r\n"),
              std::string::npos);

    std::string share;
    EXPECT_EQ(TargetPath("hostb", "C:\\Program Files", share), 0u);
    EXPECT_EQ(share, "\\\\hostb\\C$\\Program Files");
    EXPECT_EQ(TargetPath("hostb", "relative\\dir", share), 161u);
}

TEST(InstallContextTest, LocalTargetUsesNoShareAndDefaultIni) {
    Machines machines;
    CKtLog log;
    CKtInstallDir context(log);
    context.SetupInstallSlave("C:\\Vantrel", "", "", "");
    EXPECT_EQ(context.TargetMachine(), "HOSTA");
    EXPECT_TRUE(context.InstallDirectoryPresent());
    EXPECT_TRUE(Exists(machines.Root() + "/drives/C/Vantrel"));
    // Without a redistribution directory the INI file is the one beside
    // the library, never one that the current directory holds.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_NE(context.IniPath(), std::string(cwd) + "\\Emplacer.ini");
    EXPECT_EQ(context.IniPath(), LibraryDirectory() + "/Emplacer.ini");
    EXPECT_TRUE(Exists(LibraryDirectory()));
    context.SetupInstallSlave("C:\\Vantrel", "D:\\setup\\", "", "");
    EXPECT_EQ(context.IniPath(), "D:\\setup\\Emplacer.ini");
    context.SetupInstallSlave("C:\\Vantrel", "D:\\setup", "", "");
    EXPECT_EQ(context.IniPath(), "D:\\setup\\Emplacer.ini");
    context.SetupInstallSlave("C:\\Vantrel", "D:\\setup", "", "E:\\other.ini");
    EXPECT_EQ(context.IniPath(), "E:\\other.ini");
    std::string path;
    EXPECT_EQ(TargetPath("HOSTA", "C:\\Vantrel", path), 0u);
    EXPECT_EQ(path, "C:\\Vantrel");
}

// A machine that the machine map does not know cannot be reached: nothing
// is created, on the share's name or anywhere else.
TEST(InstallContextTest, UnreachableTargetLeavesTheFlagFalse) {
    Machines machines;
    std::string debug = machines.Base() + "/debug.txt";
    ScopedEnv output("VANTREL_DEBUG_OUTPUT", debug);
    CKtLog log;
    CKtInstallDir context(log);
    context.SetupInstallSlave("C:\\Vantrel", "", "NOSUCH", "");
    EXPECT_EQ(context.TargetMachine(), "NOSUCH");
    EXPECT_FALSE(context.InstallDirectoryPresent());
    EXPECT_FALSE(Exists("/NOSUCH"));
    EXPECT_NE(ReadFile(debug).find("Failed to create directory \"\\\\NOSUCH\\C$\\Vantrel\". Error Code: 53\n"),
              std::string::npos)
        << ReadFile(debug);
    EXPECT_EQ(CreateTargetDirectory("\\\\NOSUCH\\C$\\x"), 53u);
}

}  // namespace

namespace {

void SetSqlPath(const char* machine, const char* key, const char* value) {
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, machine, true), 1);
    ASSERT_EQ(reg.CreateKey(key, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
    ASSERT_EQ(reg.SetString("SQLPath", value), 1);
}

// The Binn directories of a machine's instances, through its share, only
// where sqlservr.exe is.
TEST(InstallContextTest, SqlBinnDirectoriesOfTheInstances) {
    Machines machines;
    std::string remote = machines.AddMachine("HOSTB");
    SetSqlPath("HOSTB", "SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "C:\\MSSQL7");
    SetSqlPath("HOSTB", "SOFTWARE\\Microsoft\\Microsoft SQL Server\\INST1\\Setup", "D:\\SQL\\INST1");
    std::filesystem::create_directories(remote + "/drives/C/MSSQL7/Binn");
    std::ofstream(remote + "/drives/C/MSSQL7/Binn/sqlservr.exe") << "x";
    std::filesystem::create_directories(remote + "/drives/D/SQL/INST1/BINN");
    struct Case {
        const char* instance;
        int result;
        const char* path;
    } cases[] = {
        {"", 1, "\\\\HOSTB\\C$\\MSSQL7\\BINN"},
        {"MSSQLServer", 1, "\\\\HOSTB\\C$\\MSSQL7\\BINN"},
        {"INST1", 0, ""},  // no sqlservr.exe there
        {"INST2", 0, ""},  // no such instance
    };
    for (const Case& c : cases) {
        std::string path = "stale";
        EXPECT_EQ(GetSQLBinnDir("HOSTB", c.instance, path), c.result) << c.instance;
        EXPECT_EQ(path, c.path) << c.instance;
    }
    std::ofstream(remote + "/drives/D/SQL/INST1/BINN/sqlservr.exe") << "x";
    std::string path;
    EXPECT_EQ(GetSQLBinnDir("HOSTB", "INST1", path), 1);
    EXPECT_EQ(path, "\\\\HOSTB\\D$\\SQL\\INST1\\BINN");
    EXPECT_EQ(GetSQLBinnDir("NOSUCH", "", path), 0);
}

}  // namespace
