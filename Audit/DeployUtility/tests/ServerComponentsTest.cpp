// The server components of a stand-in instance on this computer, deployed
// with --components and removed with --all --undeploy from a machine that
// holds nothing else, through the library with the shipped Emplacer.ini.
#include <gtest/gtest.h>

#include "DB.h"
#include "DeployMachines.h"
#include "OdbcApi.h"
#include "StandinProcess.h"

using namespace DeployTest;

namespace {

const char kSqlPath[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL";
const char kBinn[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL\\BINN";
constexpr char16_t kInstanceKey[] = u"SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\MSSQLServer";

class ServerComponentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        EmplacerTest::UseProjectOdbcIni();
        m.machines.WriteKeys("133457799BBCDFF1", "0E329232EA6D0D73");
        SetString(u"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "SQLPath", kSqlPath);
        SetString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot", "C:\\WINNT");
        SetString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "C:\\Program Files");
        std::filesystem::create_directories(Disk(kBinn));
        std::ofstream(Disk(kBinn) + "/sqlservr.exe") << "program";
        std::filesystem::create_directories(Disk("C:\\WINNT\\SYSTEM32\\DRIVERS"));
        std::filesystem::copy_file(EMPLACER_SHIPPED_INI, m.cwd + "/Emplacer.ini",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(CVSERVER_LIBRARY, m.redist + "/cvserver.dll");
        std::filesystem::copy_file(std::string(VANTREL_BIN_DIR) + "/cvs2-standin", m.redist + "/CvS2.exe");
        for (const char* name : {"CvAlertMsg.mc", "CvAlertMsg.dll", "Notelib.dll", "krindle.sys"})
            std::ofstream(m.redist + "/" + name) << name;
        const std::string script = m.machines.Base() + "/init.txt";
        SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret\n");
        ASSERT_TRUE(server.Start(m.machines.Base() + "/inst", m.machines.Root(), script)) << server.Error();
    }
    void TearDown() override { server.Stop(); }

    // A path of this computer's disk.
    std::string Disk(std::string path) const {
        for (char& c : path)
            if (c == '\\') c = '/';
        return Platform::Machine::ResolveIgnoringCase(m.machines.Root(), "/drives/" + path.substr(0, 1) + path.substr(2));
    }
    void SetString(const char16_t* key, const char* name, const char* value) {
        Win32::RegistryKey k;
        k.Create(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS);
        k.SetString(name, value);
    }
    static bool HasLocalKey(const char16_t* key) {
        Win32::RegistryKey k;
        return k.OpenIfExists(HKEY_LOCAL_MACHINE, key, KEY_READ);
    }
    bool Answers(const char* statement) {
        DB db("HOSTA", "master", "sa", "secret", nullptr);
        if (!db.isObjectReady()) return false;
        SQLHSTMT stmt = db.hstmt[0];
        bool ok = db.SQLSuccess(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement)), SQL_NTS),
                                stmt) != 0;
        SQLFreeStmt(stmt, SQL_CLOSE);
        return ok;
    }

    DeployMachines m;
    EmplacerTest::ScopedEnv password{"CVDEPLOY_PASSWORD", "secret"};
    EmplacerTest::ScopedEnv journal{"CVS2_STANDIN_JOURNAL", m.machines.Base() + "/cvs2-journal"};
    EmplacerTest::ScopedEnv control{"CVS2_STANDIN_CONTROL", m.machines.Base() + "/cvs2-control"};
    // The server loads CvServer with dlopen.
    EmplacerTest::ScopedEnv asan{"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                                     ":intercept_tls_get_addr=0"};
    SqlStandin::Testing::StandinProcess server;
};

TEST_F(ServerComponentsTest, DeployedWithComponentsAndRemovedWithAllUndeploy) {
    Result r = m.Run({"--target", "HOSTA", "--server", "HOSTA", "--components", "--login", "sa"});
    ASSERT_EQ(r.exitCode, 0) << r.out << server.Log();
    EXPECT_NE(r.out.find("- Deploying server components on 'HOSTA'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("- Successfully deployed server components on 'HOSTA'\n"), std::string::npos) << r.out;
    EXPECT_TRUE(EmplacerTest::Exists(Disk(std::string(kBinn) + "\\cvserver.dll")));
    EXPECT_TRUE(HasLocalKey(kInstanceKey));
    EXPECT_TRUE(Answers("EXEC sp_CvServer_Version"));
    EXPECT_FALSE(HasLocalKey(u"SOFTWARE\\Corvane\\Vantrel\\1.0")) << "the machine holds server components only";

    // Without --target: this computer.
    r = m.Run({"--all", "--undeploy", "--login", "sa"});
    ASSERT_EQ(r.exitCode, 0) << r.out << server.Log();
    EXPECT_NE(r.out.find("- Undeploying server components on 'HOSTA'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("- Successfully undeployed server components on 'HOSTA'\n"), std::string::npos) << r.out;
    EXPECT_FALSE(EmplacerTest::Exists(Disk(std::string(kBinn) + "\\cvserver.dll")));
    EXPECT_FALSE(HasLocalKey(kInstanceKey));
    EXPECT_FALSE(Answers("EXEC sp_CvServer_Version"));
}

TEST_F(ServerComponentsTest, AFailedInstallPrintsTheLibraryTextAndGivesOne) {
    EmplacerTest::ScopedEnv wrong{"CVDEPLOY_PASSWORD", "wrong"};
    Result r = m.Run({"--target", "HOSTA", "--server", "HOSTA", "--components", "--login", "sa"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("Error: Error: Failed to install server side components\n\n\tSystem Error: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error: CvDeploy failed to deploy a server components to 'HOSTA'\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("wrong"), std::string::npos) << r.out;
    EXPECT_FALSE(HasLocalKey(kInstanceKey));
}

}  // namespace
