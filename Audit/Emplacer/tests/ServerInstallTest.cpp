// The server components installed into a stand-in instance on the simulated
// machine HOSTA (this computer) and removed again, through the library's
// exports as the deployment utility calls them, with the shipped
// Emplacer.ini: CvServer's library in the instance's Binn folder, its
// procedures in master, xp_CvServer_Init run, the registry values, the event
// sources and the driver; a second install; removal while another product
// still uses the instance or the driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtCluster.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "CKtServerInstall.h"
#include "CKtServerSql.h"
#include "CKtServerUpgrade.h"
#include "CKtServices.h"
#include "CVantrelVersion.h"
#include "CKtFiles.h"
#include "CKtdbConnect.h"
#include "EmplacerTestSupport.h"
#include "Services.h"
#include "StandinProcess.h"
#include "ScriptKeywords.h"

using namespace EmplacerTest;

namespace {

const char kComponents[] = "SOFTWARE\\Corvane\\Server Components\\1.0";
const char kInstance[] = "SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\MSSQLServer";
const char kSqlPath[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL";
const char kBinn[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL\\BINN";
const char kFolder[] = "C:\\Program Files\\Common Files\\Corvane\\Server Components";
const char kDrivers[] = "C:\\WINNT\\SYSTEM32\\DRIVERS";

class ServerInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseProjectOdbcIni();
        machines.WriteKeys("133457799BBCDFF1", "0E329232EA6D0D73");
        // What SQL Server's and Windows' setup left on the machine.
        SetString("SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "SQLPath", kSqlPath);
        SetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot", "C:\\WINNT");
        // No CommonFilesDir: the components go below the default folder.
        SetString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "C:\\Program Files");
        std::filesystem::create_directories(DiskPathOf(kBinn));
        std::ofstream(DiskPathOf(kBinn) + "/sqlservr.exe") << "program";
        std::filesystem::create_directories(DiskPathOf(kDrivers));
        // The redistribution directory: the shipped Emplacer.ini and files.
        redist = machines.Base() + "/redist";
        std::filesystem::create_directories(redist);
        std::filesystem::copy_file(EMPLACER_SHIPPED_INI, redist + "/Emplacer.ini");
        std::filesystem::copy_file(CVSERVER_LIBRARY, redist + "/cvserver.dll");
        std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/cvs2-standin", redist + "/CvS2.exe");
        for (const char* name : {"CvAlertMsg.mc", "CvAlertMsg.dll", "Notelib.dll", "krindle.sys"})
            std::ofstream(redist + "/" + name) << name;
        std::string script = machines.Base() + "/init.txt";
        SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret\n");
        ASSERT_TRUE(server.Start(machines.Base() + "/inst", machines.Root(), script)) << server.Error();
    }
    void TearDown() override { server.Stop(); }

    void SetString(const char* key, const char* name, const char* value) {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
        ASSERT_EQ(reg.CreateKey(key, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
        ASSERT_EQ(reg.SetString(name, value), 1);
    }
    static bool KeyExists(const std::string& key) {
        CKnRegistry reg;
        return reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true) && reg.OpenKey(key.c_str(), KEY_READ);
    }
    static std::vector<std::string> DriverUsers() {
        CKnRegistry reg;
        std::vector<std::string> items;
        if (!reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true) || !reg.OpenKey("SOFTWARE\\LOG$READER_INSTALL", KEY_READ))
            return {"<no key>"};
        reg.QueryMultiString("Servers", items);
        return items;
    }
    static bool DriverRegistered() {
        Platform::Services::ServiceManager scm;
        Platform::Services::ServiceConfig config;
        return scm.Open(nullptr) == 0 && scm.GetConfig("krindle", config) == 0;
    }
    // Runs an export after the installation context, the password on
    // standard input; its result and the recorder's user text.
    std::pair<std::string, std::string> Call(const std::string& name) {
        std::string out = CallExports({"SetupInstallSlave", "C:\\Program Files\\Corvane\\Vantrel", redist, "HOSTA", "",
                                       "--", name, "HOSTA", "sa", "-"},
                                      "secret\n");
        return {LastField(out, "result"), LastField(out, "user text")};
    }
    // The first error's native number of a statement in master, 0 when it
    // succeeds.
    static int32_t Native(const std::string& sql) {
        CKtdbConnect db("HOSTA", "master", "sa", "secret");
        if (!db.IsConnected()) return -1;
        SQLRETURN rc = db.ExecDirect(sql);
        while (OdbcSucceeded(rc)) rc = SQLMoreResults(db.Statement());
        if (rc == SQL_NO_DATA) return 0;
        db.GetErrorText();
        return db.LastNativeError() ? db.LastNativeError() : -2;
    }

    // True when CvServer's components are started: a second start is
    // refused with CvServer's own error and its reason.
    static bool ComponentsStarted() {
        CKtdbConnect db("HOSTA", "master", "sa", "secret");
        if (!db.IsConnected()) return false;
        SQLRETURN rc = db.ExecDirect("EXEC master..xp_CvServer_Init @@SERVICENAME");
        while (OdbcSucceeded(rc)) rc = SQLMoreResults(db.Statement());
        std::string text = db.GetErrorText();
        return db.LastNativeError() == 20001 && text.find("CvServer has already been initialized.") != std::string::npos;
    }

    Machines machines;
    ScopedEnv journal{"CVS2_STANDIN_JOURNAL", machines.Base() + "/cvs2-journal"};
    ScopedEnv control{"CVS2_STANDIN_CONTROL", machines.Base() + "/cvs2-control"};
    // The server loads CvServer with dlopen (see the CvServer tests).
    ScopedEnv asan{"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                       ":intercept_tls_get_addr=0"};
    std::string redist;
    SqlStandin::Testing::StandinProcess server;
};

TEST_F(ServerInstallTest, InstallStartsCvServerAndUninstallLeavesNothingOfIt) {
    auto [result, text] = Call("KtInstallServer");
    ASSERT_EQ(result, "0") << text << "\n" << server.Log();

    // The library in the instance's Binn folder, the shared files in the
    // components folder, the driver file with its service.
    EXPECT_TRUE(Exists(DiskPathOf(std::string(kBinn) + "\\cvserver.dll")));
    for (const char* name : {"CvS2.exe", "CvAlertMsg.mc", "CvAlertMsg.dll", "Notelib.dll"})
        EXPECT_TRUE(Exists(DiskPathOf(std::string(kFolder) + "\\" + name))) << name;
    EXPECT_TRUE(Exists(DiskPathOf(std::string(kDrivers) + "\\krindle.sys")));
    EXPECT_TRUE(DriverRegistered());
    EXPECT_EQ(DriverUsers(), std::vector<std::string>{"used by Corvane Server Components"});

    // The registry as CvServer reads it.
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    ASSERT_EQ(reg.OpenKey(kComponents, KEY_READ), 1);
    std::string value;
    EXPECT_EQ(reg.QueryString("InstallDirectory", value), 1);
    EXPECT_EQ(value, kFolder);
    ASSERT_EQ(reg.OpenKey(kInstance, KEY_ALL_ACCESS), 1);
    EXPECT_EQ(reg.QueryString("Version", value), 1);
    EXPECT_EQ(value, "1.0.0.0.0");  // the build's version of cvserver.dll
    DWORD type = 0, port = 0, size = sizeof port;
    EXPECT_EQ(reg.QueryValue("TCPPort", &type, &size, reinterpret_cast<BYTE*>(&port)), 1);
    EXPECT_EQ(port, 16389u);
    EXPECT_TRUE(KeyExists(std::string(kInstance) + "\\Used By\\Vantrel"));
    for (const char* source : {"Corvane Vantrel Alerts", "Corvane Server Components"})
        EXPECT_TRUE(KeyExists(std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + source))
            << source;

    // CvServer is loaded and started: its procedures answer, and a second
    // start is refused by CvServer itself (its own error number).
    EXPECT_EQ(Native("EXEC sp_CvServer_Version"), 0);
    EXPECT_TRUE(ComponentsStarted());

    // A second install finds the first: the instance keeps its values, and
    // the uninstall list runs first (else registering the procedures again
    // would fail).
    DWORD kept = 2000;
    ASSERT_EQ(reg.SetValue("TCPPort", REG_DWORD, reinterpret_cast<const BYTE*>(&kept), sizeof kept), 1);
    std::tie(result, text) = Call("KtInstallServer");
    ASSERT_EQ(result, "0") << text;
    size = sizeof port;
    EXPECT_EQ(reg.QueryValue("TCPPort", &type, &size, reinterpret_cast<BYTE*>(&port)), 1);
    EXPECT_EQ(port, 2000u);
    EXPECT_TRUE(ComponentsStarted());

    // Another product still uses the instance: only our mark goes.
    reg.Close();
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    ASSERT_EQ(reg.CreateKey((std::string(kInstance) + "\\Used By\\Other").c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            nullptr),
              1);
    std::tie(result, text) = Call("KtUnInstallServer");
    EXPECT_EQ(result, "0") << text;
    EXPECT_FALSE(KeyExists(std::string(kInstance) + "\\Used By\\Vantrel"));
    EXPECT_TRUE(KeyExists(kInstance));
    EXPECT_EQ(Native("EXEC sp_CvServer_Version"), 0);
    reg.Close();
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    ASSERT_EQ(reg.DeleteKey((std::string(kInstance) + "\\Used By\\Other").c_str(), true), 1);

    // The last user gone: everything of the components goes.
    std::tie(result, text) = Call("KtUnInstallServer");
    ASSERT_EQ(result, "0") << text;
    EXPECT_FALSE(Exists(DiskPathOf(std::string(kBinn) + "\\cvserver.dll")));
    EXPECT_TRUE(Exists(DiskPathOf(std::string(kBinn) + "\\sqlservr.exe")));
    EXPECT_FALSE(Exists(DiskPathOf("C:\\Program Files\\Common Files\\Corvane")));
    EXPECT_FALSE(Exists(DiskPathOf(std::string(kDrivers) + "\\krindle.sys")));
    EXPECT_TRUE(Exists(DiskPathOf(kDrivers)));
    EXPECT_FALSE(DriverRegistered());
    EXPECT_EQ(DriverUsers(), std::vector<std::string>{"<no key>"});
    EXPECT_FALSE(KeyExists("SOFTWARE\\Corvane"));
    for (const char* source : {"Corvane Vantrel Alerts", "Corvane Server Components"})
        EXPECT_FALSE(KeyExists(std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + source))
            << source;
    EXPECT_EQ(Native("EXEC sp_CvServer_Version"), 2812);
    EXPECT_EQ(Native("EXEC master..xp_CvServer_Load 0"), 2812);
    // SQL Server's own keys stay.
    EXPECT_TRUE(KeyExists("SOFTWARE\\Microsoft\\MSSQLServer\\Setup"));
}

// The driver is shared with another product of the maker: it stays while
// that product's entry remains in its users list.
TEST_F(ServerInstallTest, TheDriverStaysWhileAnotherProductUsesIt) {
    {
        CKnRegistry reg;
        ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
        ASSERT_EQ(reg.CreateKey("SOFTWARE\\LOG$READER_INSTALL", nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr), 1);
        ASSERT_EQ(reg.SetMultiString("Servers", {"used by Other Product"}), 1);
    }
    auto [result, text] = Call("KtInstallServer");
    ASSERT_EQ(result, "0") << text << "\n" << server.Log();
    EXPECT_EQ(DriverUsers(), (std::vector<std::string>{"used by Other Product", "used by Corvane Server Components"}));
    std::tie(result, text) = Call("KtUnInstallServer");
    ASSERT_EQ(result, "0") << text;
    EXPECT_EQ(DriverUsers(), std::vector<std::string>{"used by Other Product"});
    EXPECT_TRUE(DriverRegistered());
    EXPECT_TRUE(Exists(DiskPathOf(std::string(kDrivers) + "\\krindle.sys")));
    EXPECT_FALSE(KeyExists("SOFTWARE\\Corvane"));
}

// The upgrade of a 2.0 audited server whose configuration database has its
// configured name: the 2.0 and 2.3 scripts run there, the new CvServer is
// installed and started, global names server:database:suffix lose their
// suffix (and only those), and the server is back online at the new
// version, all in that database.
TEST_F(ServerInstallTest, AuditedServerUpgradeWorksInTheConfiguredDatabase) {
    std::filesystem::remove(redist + "/cvserver.dll");
    std::filesystem::copy_file(CVSERVER23_LIBRARY, redist + "/cvserver.dll");
    std::string install = machines.Base() + "/install";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(AUDITSERVERADD_SQL, install + "/auditserveradd.sql");
    std::ofstream(install + "/auditserverupgrade20to21.sql")
        << "-- CORV_SCHEMA_VERSION = '2.1.0.0.0'\ncreate table upgraded21 (i int)\nGO\n";
    std::ofstream(install + "/AudServerUpgrade23.sql")
        << "-- CORV_SCHEMA_VERSION = '2.3.1005.175.0'\ncreate table upgraded23 (i int)\nGO\n";
    // A configuration database "cfgdb" made by the configuration script.
    {
        CKtdbConnect master("HOSTA", "master", "sa", "secret");
        ASSERT_TRUE(OdbcSucceeded(master.ExecDirect("create database cfgdb"))) << master.GetErrorText();
    }
    std::ifstream in(AUDITSERVERADD_SQL);
    std::string line, batch;
    auto run = [&](const std::string& sql) {
        CKtdbConnect db("HOSTA", "cfgdb", "sa", "secret");
        SQLRETURN rc = db.ExecDirect(sql);
        EXPECT_TRUE(OdbcSucceeded(rc) || rc == SQL_NO_DATA) << sql << db.GetErrorText();
    };
    while (std::getline(in, line)) {
        if (line == "GO") {
            if (batch.rfind("create database", 0) != 0 && batch.rfind("use ", 0) != 0) run(batch);
            batch.clear();
        } else if (line.rfind("--", 0) != 0) {
            batch += line + "\n";
        }
    }
    run("update corvAuditCollectConfigVars set value = '2.0.0.0.0' where optionname = 'SchemaVersion'");
    run("update corvAuditCollectConfigVars set value = '2' where optionname = 'Status'");
    for (const char* row : {"'Sales', 'REP:db1:2', '1'", "'Shop', 'REP:db2', '1'", "'Old', 'REP:db3:5', '0'"})
        run(std::string("insert into corvAuditCollectDatabases (databasename, globalrepositoryname, auditon) values (") +
            row + ")");

    CKtLog log;
    CErrorMsg recorder{log};
    CKtInstallDir context{log};
    CKtFiles files{recorder, context, log};
    CKtServices services{recorder};
    CKtCluster cluster{recorder};
    CKtServerSql sql{recorder, files};
    CKtServerInstall installer{recorder, context, files, services, cluster, sql};
    CKtServerUpgrade upgrade{recorder, context, sql, installer};
    context.SetupInstallSlave(install.c_str(), redist.c_str(), "", nullptr);
    ASSERT_TRUE(upgrade.UpdateServer("HOSTA", "cfgdb", "sa", "secret", nullptr)) << recorder.UserText();

    CKtdbConnect db("HOSTA", "cfgdb", "sa", "secret");
    ASSERT_TRUE(db.IsConnected());
    for (const char* table : {"upgraded21", "upgraded23"}) {
        db.ResetStatement();
        EXPECT_TRUE(OdbcSucceeded(db.ExecDirect(std::string("select * from ") + table))) << table;
    }
    CVantrelVersion now;
    ASSERT_EQ(now.ReadFromSchema(1, db, "cfgdb"), 1);
    EXPECT_EQ(now.ToText(), "2.3.1005.175.0");
    int status = -1;
    ASSERT_TRUE(GetServerStatus(1, db, "cfgdb", status));
    EXPECT_EQ(status, 0);
    db.ResetStatement();
    ASSERT_TRUE(OdbcSucceeded(
        db.ExecDirect("select globalrepositoryname from corvAuditCollectDatabases order by databaseid")));
    std::vector<std::string> names;
    char name[300];
    SQLLEN indicator = 0;
    while (OdbcSucceeded(SQLFetch(db.Statement()))) {
        SQLGetData(db.Statement(), 1, SQL_C_CHAR, name, sizeof name, &indicator);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"REP:db1", "REP:db2", "REP:db3:5"}));
    // No options of a 1.x server were added to a 2.0 one.
    db.ResetStatement();
    ASSERT_TRUE(OdbcSucceeded(
        db.ExecDirect("select count(*) from corvAuditCollectConfigVars where optionname = 'DataFileMax'")));
    ASSERT_TRUE(OdbcSucceeded(SQLFetch(db.Statement())));
    SQLGetData(db.Statement(), 1, SQL_C_CHAR, name, sizeof name, &indicator);
    EXPECT_STREQ(name, "0");
    // The new components are installed and started.
    EXPECT_TRUE(ComponentsStarted());
    CKnRegistry reg;
    ASSERT_EQ(reg.Connect(HKEY_LOCAL_MACHINE, nullptr, true), 1);
    ASSERT_EQ(reg.OpenKey(kInstance, KEY_READ), 1);
    std::string version;
    EXPECT_EQ(reg.QueryString("Version", version), 1);
    EXPECT_EQ(version, "2.3.1005.176.0");
}

// The shipped sp_CvServer_Start starts the components, by hand and, made a
// startup procedure as the deployment utility makes it, when the server
// starts.
TEST_F(ServerInstallTest, TheShippedStartProcedureStartsTheComponents) {
    auto [result, text] = Call("KtInstallServer");
    ASSERT_EQ(result, "0") << text;
    server.Stop();
    ASSERT_TRUE(server.Start(machines.Base() + "/inst", machines.Root())) << server.Error();
    EXPECT_EQ(Native("exec master..sp_CvServer_Start"), 0);  // the first start of this server process
    EXPECT_TRUE(ComponentsStarted());
    EXPECT_EQ(Native("sp_procoption 'sp_CvServer_Start', 'startup', 'true'"), 0);
    server.Stop();
    ASSERT_TRUE(server.Start(machines.Base() + "/inst", machines.Root())) << server.Error();
    EXPECT_TRUE(ComponentsStarted()) << server.Log();
}

// Without a readable cvserver.dll nothing is installed.
TEST_F(ServerInstallTest, NoVersionOfTheLibraryInstallsNothing) {
    std::filesystem::remove(redist + "/cvserver.dll");
    std::ofstream(redist + "/cvserver.dll") << "not a library";
    auto [result, text] = Call("KtInstallServer");
    EXPECT_EQ(result, "3221225472");
    EXPECT_EQ(text.rfind("Failed to determine version of '", 0), 0u) << text;
    EXPECT_FALSE(KeyExists("SOFTWARE\\Corvane"));
    EXPECT_FALSE(DriverRegistered());
}

}  // namespace
