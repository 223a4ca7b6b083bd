// The SQL steps of the server components' installation against a stand-in
// instance running on the simulated machine HOSTA (this computer): the
// platform check through the server's @@version and xp_regread, the probe
// for an installed CvServer, the unload of a CvServer that is not there, and
// the command lists of Emplacer.ini.
#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtFiles.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "CKtServerSql.h"
#include "CKtdbConnect.h"
#include "EmplacerTestSupport.h"
#include "StandinProcess.h"

using namespace EmplacerTest;

namespace {

// Fixture for the steps that talk to a running server. Google Test builds a new object for each
// test, so tables, registry values and recorded errors do not carry over from one test to the
// next. The steps return a plain bool; the reason for a refusal has to be read afterwards from
// recorder, which sql was built with.
class ServerSqlTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp makes Google Test skip the test body, so the tests may take a
    // running server for granted. TearDown still runs in that case.
    void SetUp() override {
        UseProjectOdbcIni();
        std::string script = machines.Base() + "/init.txt";
        // The script gives the instance the one login the tests use, sa with the password secret.
        // The calls with "wrong" and "bad" count on that password not matching.
        SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret\n");
        ASSERT_TRUE(server.Start(machines.Base() + "/inst", machines.Root(), script)) << server.Error();
    }
    void TearDown() override { server.Stop(); }

    // SQLPath of the default instance in HOSTA's registry, and sqlservr.exe
    // in its BINN folder when asked.
    void SetSqlPath(const std::string& path, bool withProgram) {
        // The assertions here leave this helper, not the calling test. After a failure the test
        // goes on with an incomplete setup, so the first failure reported is the one to look at.
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
        ASSERT_EQ(reg.CreateKey("SOFTWARE\\Microsoft\\MSSQLServer\\Setup", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr),
                  1);
        // SQLPath is stored without the BINN part: for "C:\\MSSQL" the program is expected in
        // "C:\\MSSQL\\BINN".
        ASSERT_EQ(reg.SetString("SQLPath", path.c_str()), 1);
        if (withProgram) {
            // The Windows path has to be turned into a path on the real disk before
            // std::filesystem can use it. create_directories accepts a folder that already exists.
            std::string binn = DiskPathOf(path + "\\BINN");
            std::filesystem::create_directories(binn);
            std::ofstream(binn + "/sqlservr.exe") << "program";
        }
    }

    // Members are built in the order declared and destroyed in reverse. machines comes first
    // because the environment entries below take their paths from machines.Base(), and server
    // comes last so that it is destroyed before everything it was started with.
    Machines machines;
    // What the stand-in of xp_CvServer_Load answers, and its loads.
    ScopedEnv loadControl{"EMPLACER_TEST_LOAD_CONTROL", machines.Base() + "/load-control"};
    // Both variables are set while the fixture is built, which is before SetUp starts the server
    // process. UnloadAnswers writes the first file and reads the second.
    ScopedEnv loadJournal{"EMPLACER_TEST_LOAD_JOURNAL", machines.Base() + "/load-journal"};
    // The server loads libraries with dlopen (see the CvServer tests).
    ScopedEnv asan{"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                       ":intercept_tls_get_addr=0"};
    // Each of these objects is built from earlier ones: the log goes into recorder and context,
    // these into files, and recorder and files into sql. Reordering the declarations would hand
    // over objects that are not yet constructed.
    CKtLog log;
    CErrorMsg recorder{log};
    CKtInstallDir context{log};
    CKtFiles files{recorder, context, log};
    CKtServerSql sql{recorder, files};
    SqlStandin::Testing::StandinProcess server;
};

TEST_F(ServerSqlTest, PlatformCheckFindsTheBinnDirectoryThroughTheServer) {
    // A starting value other than "" shows that a refused check really clears the caller's text
    // instead of leaving it alone.
    std::string binn = "unchanged";
    // No SQLPath: the folder is not known.
    EXPECT_FALSE(sql.CheckSqlServerPlatform("HOSTA", "sa", "secret", binn));
    EXPECT_EQ(binn, "");
    // rfind with position 0 can match only at the start, so this compares a prefix and leaves the
    // rest of the message open. The same form is used for the other messages whose ending is not
    // fixed here.
    EXPECT_EQ(recorder.UserText().rfind("Failed precondition check. Sqlserver.exe for HOSTA is not in ", 0), 0u)
        << recorder.UserText();
    // Now the folder is known but holds no program. The refusal must name the folder, built as
    // SQLPath plus "\\BINN".
    SetSqlPath("C:\\Program Files\\Microsoft SQL Server\\MSSQL", false);
    EXPECT_FALSE(sql.CheckSqlServerPlatform("HOSTA", "sa", "secret", binn));
    EXPECT_EQ(recorder.UserText(), "Failed precondition check. Sqlserver.exe for HOSTA is not in "
                                   "\"C:\\Program Files\\Microsoft SQL Server\\MSSQL\\BINN\".");
    // The check's own refusals carry this fixed code. A failed SQL command records the server's
    // native error instead, such as 208 in IniCommandLists.
    EXPECT_EQ(recorder.ErrorCode(), 0xC0000000u);
    SetSqlPath("C:\\Program Files\\Microsoft SQL Server\\MSSQL", true);
    EXPECT_TRUE(sql.CheckSqlServerPlatform("HOSTA", "sa", "secret", binn)) << recorder.UserText();
    EXPECT_EQ(binn, "C:\\Program Files\\Microsoft SQL Server\\MSSQL\\BINN");

    // The path and the program are in place by now, so the password alone can make this call fail,
    // and the message must speak of the connection and not of the folder.
    EXPECT_FALSE(sql.CheckSqlServerPlatform("HOSTA", "sa", "wrong", binn));
    EXPECT_EQ(recorder.UserText().rfind("Failed to connect master database on server(HOSTA) using account sa.\n\n", 0),
              0u)
        << recorder.UserText();
}

TEST_F(ServerSqlTest, RegistryValuesReadByTheServer) {
    SetSqlPath("D:\\MSSQL", false);
    // XpRegRead works on a connection the caller has already opened, unlike the platform check,
    // which takes the server name and the login.
    CKtdbConnect db("HOSTA", "master", "sa", "secret");
    ASSERT_TRUE(db.IsConnected()) << db.GetErrorText();
    std::string text = "x";
    EXPECT_TRUE(sql.XpRegRead(db, "SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "SQLPath", text));
    EXPECT_EQ(text, "D:\\MSSQL");
    // A value or key that is not there reads as an empty text.
    EXPECT_TRUE(sql.XpRegRead(db, "SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "Other", text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(sql.XpRegRead(db, "SOFTWARE\\NoSuchKey", "SQLPath", text));
    EXPECT_EQ(text, "");
    // Quotes in the key reach the server as data, not as SQL.
    EXPECT_TRUE(sql.XpRegRead(db, "SOFTWARE\\A'; drop table x --", "v", text));
    EXPECT_EQ(text, "");
}

// Without CvServer's procedures: no previous installation, and nothing to
// unload (the uninstall then skips its command list).
TEST_F(ServerSqlTest, NoCvServerInstalled) {
    EXPECT_FALSE(sql.GetInstalledCvServerVersion("HOSTA", "master", "sa", "secret"));
    CKtdbConnect db("HOSTA", "master", "sa", "secret");
    ASSERT_TRUE(db.IsConnected());
    // The flag starts as the opposite of what is expected, so the check below fails if the call
    // does not set it.
    bool notLoaded = false;
    // Nothing to unload counts as success. The return value tells whether the uninstall may go on,
    // and notLoaded tells why there was nothing to do, so a caller needs both.
    EXPECT_TRUE(sql.UnloadCvServer(db, notLoaded));
    EXPECT_TRUE(notLoaded);
    // The connection goes on working.
    EXPECT_TRUE(OdbcSucceeded(db.ExecDirect("select 1")));
}

// The unload's answers to xp_CvServer_Load, from a library that plays it
// as CvServer.dll in the instance's Binn: 0 and -110 free the library with
// DBCC CvServer(FREE); another status fails; CvServer's own error (20001)
// means it is loaded and its status decides; any other error means that
// the procedure is not there or not loaded.
TEST_F(ServerSqlTest, UnloadAnswers) {
    // Passing true also creates the BINN folder, which must exist before copy_file can put the
    // library there.
    SetSqlPath("C:\\MSSQL", true);
    std::filesystem::copy_file(LOAD_TEST_LIBRARY, DiskPathOf("C:\\MSSQL\\BINN") + "/CvServer.dll");
    CKtdbConnect db("HOSTA", "master", "sa", "secret");
    ASSERT_TRUE(db.IsConnected());
    // This registers the procedure name for the DLL. The library is loaded when the procedure is
    // first called, which is why each case below expects an "attach" in the journal.
    ASSERT_TRUE(OdbcSucceeded(db.ExecDirect("EXEC sp_addextendedproc 'xp_CvServer_Load', 'CvServer.dll'")))
        << db.GetErrorText();
    struct Case {
        // The control text is a status, optionally followed by an error number: "-110 20001"
        // answers status -110 and raises error 20001.
        const char* answer;
        bool result;
        bool notLoaded;
        const char* journal;  // the library's loads and unloads during the call
        const char* message;
    } cases[] = {
        {"0", true, false, "attach\ndetach\n", ""},
        {"-110", true, false, "attach\ndetach\n", ""},
        {"1", false, false, "attach\n", "xp_CvServer_Load on server(HOSTA) returned an error (1)."},
        {"-110 20001", true, false, "attach\ndetach\n", ""},
        {"1 20001", false, false, "attach\n", "xp_CvServer_Load on server(HOSTA) returned an error (1)."},
        {"1 2812", true, true, "attach\n", ""},
    };
    // The cases share one connection and one registered procedure, so each round has to put back
    // the library, the journal and the recorder before the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::ofstream(machines.Base() + "/load-control", std::ios::trunc) << c.answer;
        // A fresh journal holds the current case's lines alone. Removing a file that does not
        // exist is no error, which covers the first round.
        std::filesystem::remove(machines.Base() + "/load-journal");
        // Case "1" leaves a message behind. Without the reset, the empty message expected for
        // "-110 20001" could be judged on the older text.
        recorder.Reset();
        // Starts as the opposite of the expected value, so a call that forgets to set it fails in
        // every case.
        bool notLoaded = !c.notLoaded;
        EXPECT_EQ(sql.UnloadCvServer(db, notLoaded), c.result);
        EXPECT_EQ(notLoaded, c.notLoaded);
        // The journal must be read before the DBCC below, which would add a "detach" to the cases
        // that leave the library loaded.
        EXPECT_EQ(ReadFile(machines.Base() + "/load-journal"), c.journal);
        EXPECT_EQ(recorder.UserText(), c.message);
        db.ResetStatement();
        // Cases such as "1" end with the library still attached. Freeing it here makes the next
        // case start with a new "attach". The result is not checked, because after "0" or "-110"
        // the library is already free.
        db.ExecDirect("DBCC CvServer(FREE)");
        db.ResetStatement();
    }
}

// SQL Server on Windows 98 (the Desktop and Personal Editions) is refused.
TEST_F(ServerSqlTest, PlatformCheckRefusesAServerOffWindowsNT) {
    // The folder and the program are in order, which leaves the operating system as the sole
    // ground for refusal.
    SetSqlPath("C:\\MSSQL", true);
    server.Stop();
    // The setting is appended while the server is stopped, so it is there to be read at the next
    // start.
    std::ofstream(machines.Base() + "/inst/instance.conf", std::ios::app) << "os=win98\n";
    // This start passes no init script. The refusal below comes from the version text and not from
    // a failed login, so it also depends on the instance folder having kept the sa login.
    ASSERT_TRUE(server.Start(machines.Base() + "/inst", machines.Root())) << server.Error();
    std::string binn = "unchanged";
    EXPECT_FALSE(sql.CheckSqlServerPlatform("HOSTA", "sa", "secret", binn));
    EXPECT_EQ(recorder.UserText().rfind("Failed precondition check. Server(HOSTA) is not an appropriate version of SQL "
                                        "Server.\nThe version info check returned \"Microsoft SQL Server  2000 - ",
                                        0),
              0u)
        << recorder.UserText();
    // The version number between the two checked pieces is left open. The text from @@version ends
    // in a line break, which is why the closing quote of the message stands on a line of its own.
    EXPECT_NE(recorder.UserText().find("on Windows 4.10 (Build 2222: A )\n\".  We are looking for \"Windows NT\""),
              std::string::npos)
        << recorder.UserText();
    EXPECT_EQ(recorder.ErrorCode(), 0xC0000000u);
}

// The probe opens its own connection from the names it is given, so it sees the procedure created
// here through db. Just the third column differs between the two versions, null and then '1.0', so
// that null alone decides the result.
TEST_F(ServerSqlTest, ProbeWantsThreeNonNullColumns) {
    CKtdbConnect db("HOSTA", "master", "sa", "secret");
    ASSERT_TRUE(db.IsConnected());
    ASSERT_TRUE(OdbcSucceeded(db.ExecDirect("create procedure sp_CvServer_Version as select 'a', 'b', null")))
        << db.GetErrorText();
    EXPECT_FALSE(sql.GetInstalledCvServerVersion("HOSTA", "master", "sa", "secret"));
    // The statement is reset before it is used again. The old procedure must then be dropped,
    // since a create with the same name would fail.
    db.ResetStatement();
    ASSERT_TRUE(OdbcSucceeded(db.ExecDirect("drop procedure sp_CvServer_Version")));
    db.ResetStatement();
    ASSERT_TRUE(OdbcSucceeded(db.ExecDirect("create procedure sp_CvServer_Version as select 'a', 'b', '1.0'")));
    EXPECT_TRUE(sql.GetInstalledCvServerVersion("HOSTA", "master", "sa", "secret"));
}

// Commands run in key order; "not there" errors (3701) pass, any other
// stops the list with the command and the native error recorded.
TEST_F(ServerSqlTest, IniCommandLists) {
    // In the list ServerSQL, command 1 fails with 3701 and is passed over, 2 creates a table, 3
    // fails with 208 and ends the run, and 4 must not be reached. The tables made and never show
    // afterwards how far the run came.
    std::string redist = machines.Base() + "/redist";
    std::filesystem::create_directories(redist);
    std::ofstream(redist + "/Emplacer.ini") << "[ServerSQL]\n"
                                               "1=drop table nosuchtable\n"
                                               "2=create table made (i int)\n"
                                               "3=select * from nosuchtable2\n"
                                               "4=create table never (i int)\n"
                                               "[Good]\n"
                                               "a=drop table made\n"
                                               "b=create table made2 (i int)\n";
    // The context is told the folder that holds Emplacer.ini. sql reaches the file through files,
    // which was built with this context, so this call has to come before the first
    // RunIniSqlCommands.
    context.SetupInstallSlave("C:\\Program Files\\Corvane", redist.c_str(), "HOSTA", nullptr);
    EXPECT_FALSE(sql.RunIniSqlCommands("ServerSQL", "HOSTA", "master", "sa", "secret"));
    EXPECT_EQ(recorder.UserText().rfind("Unable to execute SQL command \"select * from nosuchtable2\" on server \"HOSTA\".  ", 0),
              0u)
        << recorder.UserText();
    // 208 is SQL Server's native error for an object name that does not exist, here nosuchtable2.
    EXPECT_EQ(recorder.ErrorCode(), 208u);
    CKtdbConnect db("HOSTA", "master", "sa", "secret");
    // The table from command 2 is still there: a list that stops does not undo the commands that
    // already ran, so a repeated run meets their results.
    EXPECT_TRUE(OdbcSucceeded(db.ExecDirect("select * from made")));
    db.ResetStatement();
    EXPECT_FALSE(OdbcSucceeded(db.ExecDirect("select * from never")));
    // The keys of this list are letters, so a list does not need numbered keys. It drops the table
    // the first list left behind.
    EXPECT_TRUE(sql.RunIniSqlCommands("Good", "HOSTA", "master", "sa", "secret")) << recorder.UserText();
    // A section that is not in the file is a failure, not an empty list that succeeds.
    EXPECT_FALSE(sql.RunIniSqlCommands("Missing", "HOSTA", "master", "sa", "secret"));
    EXPECT_FALSE(sql.RunIniSqlCommands("Good", "HOSTA", "master", "sa", "bad"));
    EXPECT_EQ(recorder.UserText().rfind("Unable to connect to server. Server:\"HOSTA\" Database:\"master\" UserID:\"sa\".", 0),
              0u);
}

// The registry half of the installation, on the simulated machine HOSTB.
struct ServerKeysTest : ::testing::Test {
    // No server process is needed here: these methods of sql work on the registry of the machine
    // named in the call. The declaration order matters as in the fixture above.
    Machines machines;
    CKtLog log;
    CErrorMsg recorder{log};
    CKtInstallDir context{log};
    CKtFiles files{recorder, context, log};
    CKtServerSql sql{recorder, files};

    void SetUp() override { machines.AddMachine("HOSTB"); }
    // Reads the driver's list of users back. The two placeholder texts keep a missing key, a
    // missing value and an empty list apart; a failed connection also reads as "<no key>".
    std::vector<std::string> Servers() {
        CKnRegistry reg;
        std::vector<std::string> items;
        if (reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true) && reg.OpenKey("SOFTWARE\\LOG$READER_INSTALL", KEY_READ)) {
            if (!reg.QueryMultiString("Servers", items)) items = {"<no value>"};
        } else {
            items = {"<no key>"};
        }
        return items;
    }
    // Replaces the entire list, creating the key if needed. It also works when the key is already
    // there, as in DriverUsersList.
    void SetServers(const std::vector<std::string>& items) {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
        ASSERT_EQ(reg.CreateKey("SOFTWARE\\LOG$READER_INSTALL", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
        ASSERT_EQ(reg.SetMultiString("Servers", items), 1);
    }
};

TEST_F(ServerKeysTest, DriverUsersList) {
    const char* entry = "used by Corvane Server Components";
    // With false the call removes the entry. Removing from a missing key succeeds and must not
    // create the key.
    EXPECT_TRUE(sql.RegisterLogReaderServer("HOSTB", entry, false));  // nothing there: fine
    EXPECT_EQ(Servers(), std::vector<std::string>{"<no key>"});
    EXPECT_TRUE(sql.RegisterLogReaderServer("HOSTB", entry, true));
    EXPECT_EQ(Servers(), std::vector<std::string>{entry});
    // Entries are compared without regard to case, and the spelling already stored is kept.
    EXPECT_TRUE(sql.RegisterLogReaderServer("HOSTB", "USED BY corvane server components", true));  // once only
    EXPECT_EQ(Servers(), std::vector<std::string>{entry});
    // Another product's entry stays when ours goes, and so does the key.
    SetServers({"used by Other Product", "used by Corvane Server Components 2.0", entry});
    // Two of the three entries go: the exact one and the one with " 2.0" after it. Removal is
    // therefore not limited to identical entries, and a longer entry that starts with the given
    // text is lost with it.
    EXPECT_TRUE(sql.RegisterLogReaderServer("HOSTB", entry, false));
    EXPECT_EQ(Servers(), std::vector<std::string>{"used by Other Product"});
    // The last user gone: the value and the key go.
    EXPECT_TRUE(sql.RegisterLogReaderServer("HOSTB", "used by Other Product", false));
    EXPECT_EQ(Servers(), std::vector<std::string>{"<no key>"});
    EXPECT_FALSE(sql.RegisterLogReaderServer("NOSUCHHOST", entry, true));
    EXPECT_EQ(recorder.UserText(), "Could not complete Vantrel server registration.  Error connecting to registry on "
                                   "machine \"NOSUCHHOST\".");
}

TEST_F(ServerKeysTest, InstanceKeysFirstAndSecondInstall) {
    // The path holds "1.0" although the version passed below is 2.3.1005.176.76. The key does not
    // follow the product version, which is stored as a value under it.
    const std::string key = "SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\INST1";
    ASSERT_TRUE(sql.CreateInstanceRegKeys("Corvane", "Server Components", "2.3.1005.176.76", "HOSTB", "INST1",
                                          "Vantrel", false))
        << recorder.UserText();
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
    ASSERT_EQ(reg.OpenKey(key.c_str(), KEY_ALL_ACCESS), 1);
    std::string text;
    EXPECT_EQ(reg.QueryString("Version", text), 1);
    EXPECT_EQ(text, "2.3.1005.176.76");
    EXPECT_EQ(reg.QueryString("ProfDB", text), 1);
    EXPECT_EQ(text, "");
    // The first element spells out its type so that the list's element type can be deduced; the
    // shorter ones then convert to it. value starts at 99, so that a 0 for Capture and Retain must
    // really have been read.
    for (auto [name, expected] : {std::pair<const char*, DWORD>{"TCPPort", 16389}, {"Capture", 0}, {"Retain", 0}}) {
        DWORD type = 0, value = 99, size = sizeof value;
        EXPECT_EQ(reg.QueryValue(name, &type, &size, reinterpret_cast<BYTE*>(&value)), 1) << name;
        EXPECT_EQ(type, REG_DWORD) << name;
        EXPECT_EQ(value, expected) << name;
    }
    // Creating the instance also enters the product in the driver's list of users, the one
    // DriverUsersList handles directly.
    EXPECT_EQ(Servers(), std::vector<std::string>{"used by Corvane Server Components"});
    // A second registry object leaves reg on the instance key, which is written and read again
    // below.
    CKnRegistry used;
    ASSERT_EQ(used.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
    EXPECT_EQ(used.OpenKey((key + "\\Used By\\Vantrel").c_str(), KEY_READ), 1);

    // A second install keeps the instance's values.
    DWORD port = 2000;
    // Port 2000 and version 2.0.0.0.0 differ from what a first install writes (16389 and the
    // version passed), so any overwriting by the second call would show.
    ASSERT_EQ(reg.SetValue("TCPPort", REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port), 1);
    ASSERT_EQ(reg.SetString("Version", "2.0.0.0.0"), 1);
    // The last argument is now true, for an instance that already exists. The version passed is
    // then not stored, and the old one stays.
    EXPECT_TRUE(sql.CreateInstanceRegKeys("Corvane", "Server Components", "2.3.1005.176.76", "HOSTB", "INST1",
                                          "Vantrel", true));
    DWORD type = 0, value = 0, size = sizeof value;
    EXPECT_EQ(reg.QueryValue("TCPPort", &type, &size, reinterpret_cast<BYTE*>(&value)), 1);
    EXPECT_EQ(value, 2000u);
    EXPECT_EQ(reg.QueryString("Version", text), 1);
    EXPECT_EQ(text, "2.0.0.0.0");

    EXPECT_FALSE(sql.CreateInstanceRegKeys("Corvane", "Server Components", "1", "NOSUCHHOST", "INST1", "Vantrel",
                                           false));
    EXPECT_EQ(recorder.UserText(), "Could not connect to registry on remote server \"NOSUCHHOST\"");
}

// Uninstall's keys: the product's Used By key goes; the instance stays in
// use while another product's key remains; the last instance gone leaves
// Instances empty.
TEST_F(ServerKeysTest, UsedByAndInstanceKeysGo) {
    const std::string base = "SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\INST1";
    // In both removal methods left tells that nothing is left: no user of the instance, or no
    // instance of the product. It is true as well when the keys never existed.
    bool left = false;
    EXPECT_TRUE(sql.RemoveUsedByEntry("HOSTB", "Corvane", "Server Components", "INST1", "Vantrel", left));
    EXPECT_TRUE(left);  // no Used By at all
    EXPECT_TRUE(sql.RemoveInstanceKey("HOSTB", "Corvane", "Server Components", "INST1", left));
    EXPECT_TRUE(left);  // no Instances at all

    ASSERT_TRUE(sql.CreateInstanceRegKeys("Corvane", "Server Components", "2.3.0.0.0", "HOSTB", "INST1", "Vantrel",
                                          false));
    ASSERT_TRUE(sql.CreateInstanceRegKeys("Corvane", "Server Components", "2.3.0.0.0", "HOSTB", "INST2", "Vantrel",
                                          false));
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
    // A second user is written by hand, so removing Vantrel must report the instance as still in
    // use.
    ASSERT_EQ(reg.CreateKey((base + "\\Used By\\Other").c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
    left = true;
    EXPECT_TRUE(sql.RemoveUsedByEntry("HOSTB", "Corvane", "Server Components", "INST1", "Vantrel", left));
    EXPECT_FALSE(left);
    EXPECT_EQ(reg.OpenKey((base + "\\Used By\\Vantrel").c_str(), KEY_READ), 0);
    EXPECT_EQ(reg.OpenKey((base + "\\Used By\\Other").c_str(), KEY_READ), 1);
    reg.Close();
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
    // With the other user gone, the next call finds neither its own key nor any other. It must
    // still succeed and report that no user is left.
    ASSERT_EQ(reg.DeleteKey((base + "\\Used By\\Other").c_str(), true), 1);
    EXPECT_TRUE(sql.RemoveUsedByEntry("HOSTB", "Corvane", "Server Components", "INST1", "Vantrel", left));
    EXPECT_TRUE(left);  // already gone, and no user left

    EXPECT_TRUE(sql.RemoveInstanceKey("HOSTB", "Corvane", "Server Components", "INST1", left));
    EXPECT_FALSE(left);  // INST2 remains
    // INST2 still has its Vantrel user key, yet it is removed. RemoveInstanceKey does not ask
    // about users, so a caller has to act on the answer of RemoveUsedByEntry first.
    EXPECT_TRUE(sql.RemoveInstanceKey("HOSTB", "Corvane", "Server Components", "INST2", left));
    EXPECT_TRUE(left);
    EXPECT_FALSE(sql.RemoveInstanceKey("NOSUCHHOST", "Corvane", "Server Components", "INST2", left));
    // left was true before this call, so the failure has set it to false. An unreachable machine
    // is thus not mistaken for one whose last instance has gone.
    EXPECT_FALSE(left);
}

TEST_F(ServerKeysTest, CommonKeysAndEventSources) {
    const char* folder = "C:\\Program Files\\Common Files\\Corvane\\Server Components";
    ASSERT_TRUE(sql.RegisterAlertsEventSource("Corvane", "Server Components", "2.3.0.0.0", "HOSTB", folder))
        << recorder.UserText();
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, "HOSTB", true), 1);
    std::string text;
    ASSERT_EQ(reg.OpenKey("SOFTWARE\\Corvane\\Server Components\\1.0", KEY_READ), 1);
    EXPECT_EQ(reg.QueryString("InstallDirectory", text), 1);
    EXPECT_EQ(text, folder);
    // The Instances key is created along with the common keys, before any instance has been added.
    EXPECT_EQ(reg.OpenKey("SOFTWARE\\Corvane\\Server Components\\1.0\\Instances", KEY_READ), 1);
    struct Case {
        const char* source;
        // TypesSupported is a set of bits: 7 is 1+2+4 for errors, warnings and information, and 31
        // adds 8 and 16 for the two audit types.
        DWORD types;
        const char* file;
        bool categories;
    } cases[] = {{"Corvane Vantrel Alerts", 31, "CvAlertMsg.dll", true},
                 {"Corvane Server Components", 7, "Notelib.dll", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(reg.OpenKey((std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + c.source)
                                  .c_str(),
                              KEY_READ),
                  1);
        DWORD type = 0, value = 0, size = sizeof value;
        EXPECT_EQ(reg.QueryValue("TypesSupported", &type, &size, reinterpret_cast<BYTE*>(&value)), 1);
        EXPECT_EQ(value, c.types);
        EXPECT_EQ(reg.QueryString("EventMessageFile", text), 1);
        EXPECT_EQ(text, std::string(folder) + "\\" + c.file);
        // size is both input and output of QueryValue, so it is set again before it is reused.
        size = sizeof value;
        // For the source without categories the query must return 0: the value is absent, not
        // stored as zero.
        EXPECT_EQ(reg.QueryValue("CategoryCount", &type, &size, reinterpret_cast<BYTE*>(&value)), c.categories ? 1 : 0);
        if (c.categories) {
            EXPECT_EQ(value, 1u);
            EXPECT_EQ(reg.QueryString("CategoryMessageFile", text), 1);
            EXPECT_EQ(text, std::string(folder) + "\\" + c.file);
        }
    }
    EXPECT_FALSE(sql.RegisterAlertsEventSource("Corvane", "Server Components", "2.3.0.0.0", "NOSUCHHOST", folder));
    EXPECT_EQ(recorder.UserText(), "An error occurred while creating common registry keys for Corvane Server "
                                   "Components 2.3.0.0.0 on the computer \"NOSUCHHOST\".");
}

}  // namespace
