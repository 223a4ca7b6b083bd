// The login lookup against the SQL Server stand-in: in this product mode
// the server has no event table of logins, so the profiler connects (the
// table's object_id is null, the four queries are prepared and their
// parameters and columns bound) and every lookup fails cleanly with a
// zeroed login; a handle without a profiler reports its missing connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CSorbex.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "records/profiler.h"

namespace fs = std::filesystem;

namespace {

class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("profiler-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "machine");
        const std::string script = (m_dir / "init.txt").string();
        ASSERT_TRUE(SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret\ndatabase Ledger\n"));
        ::setenv("VANTREL_MACHINE_ROOT", (m_dir / "machine").c_str(), 1);
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        ::setenv("ODBCINI", (m_dir / "odbc.ini").c_str(), 1);
        ASSERT_TRUE(m_server.Start((m_dir / "inst").string(), (m_dir / "machine").string(), script))
            << m_server.Error();
    }
    void TearDown() override {
        m_server.Kill();
        fs::remove_all(m_dir);
    }

    fs::path m_dir;
    SqlStandin::Testing::StandinProcess m_server;
};

TEST_F(ProfilerTest, ConnectsAndEveryLookupFailsCleanly) {
    CProfiler profiler;
    ASSERT_EQ(profiler.Connect("(local)", "Ledger", "sa", "secret"), 1) << SbxGetLastErrorMsg();
    SYSTEMTIME at{};
    at.wYear = 2026;
    at.wMonth = 3;
    at.wDay = 1;
    at.wHour = 10;
    for (const uint32_t spid : {51u, 51u, 52u}) {
        CLogin login;
        std::memset(&login, 0x5A, sizeof(login));
        EXPECT_EQ(profiler.GetLogin(spid, at, &login), 0);
        const CLogin zero{};
        EXPECT_EQ(std::memcmp(&login, &zero, sizeof(login)), 0);
        EXPECT_EQ(profiler.FindLogin(spid, at), nullptr);
    }
    // A record without a time is looked up at 1900-01-01 01:00, and fails
    // the same way.
    CLogin login;
    EXPECT_EQ(profiler.GetLogin(51, SYSTEMTIME{}, &login), 0);
    EXPECT_EQ(profiler.GetQueryCount(), 4u);
}

TEST_F(ProfilerTest, AConnectionThatDoesNotOpenFailsWithoutAText) {
    CProfiler profiler;
    SbxSetLastErrorMsg("");
    EXPECT_EQ(profiler.Connect("(local)", "Ledger", "sa", "wrong"), 0);
    CLogin login;
    EXPECT_EQ(profiler.GetLogin(51, SYSTEMTIME{}, &login), 0);
}

TEST(ProfilerHandle, LoginsNeedAConnection) {
    CSorbex handle;
    LOGREC_HDR record{};
    CLogin login;
    std::memset(&login, 1, sizeof(login));
    EXPECT_EQ(handle.GetLogin(&record, &login), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "The login information needs a server connection.");
    EXPECT_EQ(login.ntUserName[0], 0);
    EXPECT_EQ(handle.IsLoginInfoAvailable(), 0);
}

}  // namespace
