// A live imaged database served by the SQL Server stand-in with the real
// CvServer library loaded as its extended procedures, for tests that attach
// the log reader to the online log and change the database with T-SQL
// through ODBC while the reader reads. The machine root, the ODBC
// configuration, the installation's registry keys and its DES key file are
// set up in a temporary folder; the server is stopped, and its exit status
// and log kept, by Stop.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Config.h"
#include "DB.h"
#include "Des.h"
#include "ImageBuilder.h"
#include "LiveImage.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "StringUtil.h"
#include "Win32/RegistryKey.h"

namespace SorbexTesting {

class ServedDatabase {
public:
    static constexpr const char* kLogin = "sa";
    static constexpr const char* kPassword = "Tester-Pw-1";

    ServedDatabase() {
        m_root = m_dir.Path() + "/machine";
        std::filesystem::create_directories(m_root);
        ::setenv("VANTREL_MACHINE_ROOT", m_root.c_str(), 1);
        ::setenv("VANTREL_MACHINE_NAME", "TESTHOST", 1);
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        ::setenv("ODBCINI", (m_dir.Path() + "/odbc.ini").c_str(), 1);
        const char* asan = std::getenv("ASAN_OPTIONS");
        m_asan = asan ? asan : "";
        // The stand-in loads CvServer with dlopen.
        ::setenv("ASAN_OPTIONS", (m_asan + (m_asan.empty() ? "" : ":") + "intercept_tls_get_addr=0").c_str(), 1);
        std::filesystem::create_directories(m_dir.Path() + "/install");
        std::filesystem::create_symlink(std::string(VANTREL_BIN_DIR) + "/cvs2-standin",
                                        m_dir.Path() + "/install/CvS2.exe");
        Win32::RegistryKey key;
        key.Create(HKEY_LOCAL_MACHINE, ServerComponents::kServerComponentsKey, 0, KEY_ALL_ACCESS);
        key.SetString("InstallDirectory", (m_dir.Path() + "/install").c_str());
        Win32::RegistryKey instance;
        instance.Create(HKEY_LOCAL_MACHINE,
                        (std::u16string(ServerComponents::kServerComponentsKey) + u"\\Instances\\MSSQLServer").c_str(), 0,
                        KEY_ALL_ACCESS);
        instance.SetString("ServerIP", "127.0.0.1");
        Win32::RegistryKey events;
        events.Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                      KEY_ALL_ACCESS);
        CreateDesKeyFile(DesKeyFilePath());
        g_SorbexSettings.product = "VANTREL";
        SbxSetLastErrorMsg("");
    }
    ~ServedDatabase() {
        m_server.Stop();
        ::unsetenv("VANTREL_MACHINE_ROOT");
        ::unsetenv("VANTREL_MACHINE_NAME");
        ::setenv("ASAN_OPTIONS", m_asan.c_str(), 1);
    }
    ServedDatabase(const ServedDatabase&) = delete;
    ServedDatabase& operator=(const ServedDatabase&) = delete;

    // Builds `script` as an image and serves it, with CvServer's
    // procedures registered and its components started. A live image is one
    // the server keeps writing as T-SQL changes the database; otherwise the
    // files stay as built.
    void Serve(const std::string& script, bool live = true) {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = ImageDir();
        std::string err;
        ASSERT_TRUE(live ? SqlStandin::Image::BuildLiveImage(script, options, m_manifest, err)
                         : SqlStandin::Image::BuildImage(script, options, m_manifest, err))
            << err;
        ServeInstance("description " + m_manifest.descriptionPath + "\n");
    }

    // Starts the stand-in from the instance script `lines` (with the login
    // added), with CvServer's procedures registered and its components
    // started: for an instance that holds no imaged database.
    void ServeInstance(const std::string& lines) {
        const std::string init = m_dir.Path() + "/init.txt";
        ASSERT_TRUE(SqlStandin::Testing::WriteFile(init, lines + "login " + kLogin + " " + kPassword + " master\n"));
        ASSERT_TRUE(m_server.Start(m_dir.Path() + "/inst", m_root, init)) << m_server.Error();
        DB db("(local)", "master", kLogin, kPassword, nullptr);
        ASSERT_TRUE(db.isObjectReady()) << db.GetSTMTError();
        for (const char* p : {"xp_CvServer_Init", "xp_CvServer_LogAttach"})
            ASSERT_TRUE(Run(db, std::string("EXEC sp_addextendedproc '") + p + "', '" + CVSERVER_LIBRARY + "'"))
                << p << ": " << db.GetSTMTError();
        ASSERT_TRUE(Run(db, "EXEC master..xp_CvServer_Init N'MSSQLSERVER', 1")) << db.GetSTMTError();
    }

    // Runs a batch, passing over its results.
    static bool Run(DB& db, const std::string& statement) {
        SQLHSTMT h = db.hstmt[0];
        SQLFreeStmt(h, SQL_CLOSE);
        const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h);
        while (ok && SQLMoreResults(h) == SQL_SUCCESS) {
        }
        SQLFreeStmt(h, SQL_CLOSE);
        return ok;
    }
    // The first column of the first row of a query, as an integer; -1 when
    // the query fails or gives no row.
    static long long Scalar(DB& db, const std::string& query) {
        SQLHSTMT h = db.hstmt[0];
        SQLFreeStmt(h, SQL_CLOSE);
        long long value = -1;
        SQLBIGINT v = 0;
        SQLLEN length = 0;
        if (db.SQLSuccess(SQLExecDirect(h, SqlText(query.c_str()), SQL_NTS), h) && SQL_SUCCEEDED(SQLFetch(h)) &&
            SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_SBIGINT, &v, 0, &length)) && length != SQL_NULL_DATA)
            value = v;
        SQLFreeStmt(h, SQL_CLOSE);
        return value;
    }
    // The rows of DBCC LOGINFO of the database: its VLFs.
    static int CountVlfs(DB& db, const std::string& database) {
        SQLHSTMT h = db.hstmt[0];
        SQLFreeStmt(h, SQL_CLOSE);
        const std::string statement = "dbcc loginfo([" + database + "]) with tableresults";
        int rows = -1;
        if (db.SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h))
            for (rows = 0; SQL_SUCCEEDED(SQLFetch(h));) ++rows;
        SQLFreeStmt(h, SQL_CLOSE);
        return rows;
    }

    // The manifest of the kept script, built again: the image's records as
    // the server has written them so far.
    SqlStandin::Image::ImageManifest Rebuilt() {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = m_dir.Path() + "/rebuilt" + std::to_string(++m_rebuilds);
        SqlStandin::Image::ImageManifest m;
        std::string err;
        EXPECT_TRUE(SqlStandin::Image::BuildImage(
            SqlStandin::Testing::ReadFile(SqlStandin::Image::LiveScriptPath(ImageDir(), m_manifest.database)), options,
            m, err))
            << err;
        return m;
    }

    // Stops the server: its exit status (0 when it ended cleanly).
    int Stop() { return m_server.Stop(); }
    std::string ServerLog() const { return m_server.Log(); }
    const SqlStandin::Image::ImageManifest& Manifest() const { return m_manifest; }
    std::string ImageDir() const { return m_dir.Path() + "/image"; }
    std::string Dir() const { return m_dir.Path(); }
    // The machine root the server and the log reader share.
    const std::string& Root() const { return m_root; }

private:
    SqlStandin::Testing::TempDir m_dir;
    std::string m_root;
    std::string m_asan;
    SqlStandin::Testing::StandinProcess m_server;
    SqlStandin::Image::ImageManifest m_manifest;
    int m_rebuilds = 0;
};

}  // namespace SorbexTesting
