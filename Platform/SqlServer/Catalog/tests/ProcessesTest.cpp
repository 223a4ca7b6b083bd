// master..sysprocesses as the server keeps it: the system processes after
// a start, client sessions listed and unlisted by spid.
#include <gtest/gtest.h>

#include "CatalogTestUtil.h"
#include "Processes.h"

namespace {

using namespace SqlStandin::Catalog;
using CatalogTest::InstanceFixture;

class ProcessesTest : public InstanceFixture {
protected:
    std::vector<std::string> Rows(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(DatabaseFile(m_dir, "master").c_str(), &db), SQLITE_OK);
        std::vector<std::string> rows = CatalogTest::Query(db, sql);
        sqlite3_close(db);
        return rows;
    }
};

TEST_F(ProcessesTest, AStartListsTheSystemProcessesAlone) {
    std::string err;
    ProcessRow client;
    client.spid = 51;
    client.loginame = "left over";
    ASSERT_TRUE(ListProcess(m_dir, client, err)) << err;
    ASSERT_TRUE(ResetProcesses(m_dir, err)) << err;
    std::vector<std::string> rows = Rows("select spid, rtrim(loginame), rtrim(program_name) from sysprocesses order by spid");
    ASSERT_EQ(rows.size(), static_cast<size_t>(kSystemProcesses));
    for (int i = 0; i < kSystemProcesses; ++i) EXPECT_EQ(rows[i], std::to_string(i + 1) + "|sa|");
    EXPECT_LT(kSystemProcesses, 50);
}

TEST_F(ProcessesTest, ClientSessionsComeAndGoBySpid) {
    std::string err;
    ASSERT_TRUE(ResetProcesses(m_dir, err)) << err;
    ProcessRow a;
    a.spid = 51;
    a.dbid = 5;
    a.loginTime = "2026-12-14 09:00:00.000";
    a.hostname = "WS1";
    a.programName = "isql";
    a.loginame = "alice";
    ProcessRow b = a;
    b.spid = 52;
    b.ntDomain = "CORP";
    b.ntUsername = "bob";
    b.loginame = "CORP\\bob";
    ASSERT_TRUE(ListProcess(m_dir, a, err)) << err;
    ASSERT_TRUE(ListProcess(m_dir, b, err)) << err;
    // Fixed-width columns padded with blanks, as nchar keeps them.
    EXPECT_EQ(Rows("select length(hostname), login_time from sysprocesses where spid = 51"),
              (std::vector<std::string>{"128|2026-12-14 09:00:00.000"}));
    EXPECT_EQ(Rows("select spid, dbid, rtrim(hostname), rtrim(program_name), rtrim(nt_domain), rtrim(nt_username), "
                   "rtrim(loginame) from sysprocesses where spid >= 50 order by spid"),
              (std::vector<std::string>{"51|5|WS1|isql|||alice", "52|5|WS1|isql|CORP|bob|CORP\\bob"}));
    ASSERT_TRUE(UnlistProcess(m_dir, 51, err)) << err;
    EXPECT_EQ(Rows("select spid from sysprocesses where spid >= 50"), (std::vector<std::string>{"52"}));
    // A system process is not a client's to unlist or take.
    ASSERT_TRUE(UnlistProcess(m_dir, 1, err)) << err;
    EXPECT_EQ(Rows("select count(*) from sysprocesses where spid < 50"),
              (std::vector<std::string>{std::to_string(kSystemProcesses)}));
    ProcessRow system = a;
    system.spid = 3;
    EXPECT_FALSE(ListProcess(m_dir, system, err));
}

}  // namespace
