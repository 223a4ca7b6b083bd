// The connection pool, the transaction scope and GetConfigVar against the
// SQL Server stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "Config.h"
#include "ConnectionPool.h"
#include "CvServerTestSupport.h"
#include "StandinProcess.h"

namespace {

const char16_t kConnection[] = u"DRIVER={SQL Server};SERVER=(local);UID=tester;PWD=Tester-Pw-1;DATABASE=pooltest";

class ConnectionPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        setenv("ODBCINI", (machine.root() + "/user-odbc.ini").c_str(), 1);
        std::string script = machine.root() + "/init.txt";
        // The server components' own login is a sysadmin, as the service
        // account that runs them is.
        std::ofstream(script) << "database pooltest\nlogin tester Tester-Pw-1 pooltest sysadmin\n";
        ASSERT_TRUE(m_server.Start(machine.root() + "/inst", machine.root(), script)) << m_server.Error();
    }
    void TearDown() override { m_server.Stop(); }

    // The number of rows of a query's first column, read on its own connection.
    int32_t Count(const char* sql) {
        ODBC::Connection c(kConnection);
        ODBC::Statement s(c);
        s.ExecDirect(sql);
        ODBC::ResultSet rows(s);
        int32_t n = -1;
        SQLLEN indicator = 0;
        if (rows.Fetch()) rows.GetData(1, SQL_C_SLONG, &n, sizeof n, &indicator);
        return n;
    }

    TestMachine machine;
    SqlStandin::Testing::StandinProcess m_server;
};

TEST_F(ConnectionPoolTest, OneConnectionIsKeptAndASecondIsClosed) {
    ODBC::ConnectionPool pool(kConnection, 1, nullptr);
    ODBC::Connection* first = pool.GetConnection();
    ODBC::Connection* second = pool.GetConnection();
    EXPECT_NE(first, second);
    EXPECT_EQ(pool.InUseCount(), 2u);
    pool.ReleaseConnection(second);  // two open, maximum one: closed
    EXPECT_EQ(pool.IdleCount(), 0u);
    EXPECT_EQ(pool.InUseCount(), 1u);
    pool.ReleaseConnection(first);  // now the only one: kept
    EXPECT_EQ(pool.IdleCount(), 1u);
    EXPECT_EQ(pool.GetConnection(), first);
    ODBC::Connection stranger(kConnection);
    pool.ReleaseConnection(&stranger);  // only reported
    EXPECT_TRUE(stranger.IsConnected());
    EXPECT_EQ(pool.InUseCount(), 1u);
    pool.ReleaseConnection(first);
}

TEST_F(ConnectionPoolTest, IdleConnectionsAreTakenFromTheEndAndNeverExceedTheMaximum) {
    ODBC::ConnectionPool pool(kConnection, 3, nullptr);
    ODBC::Connection* a = pool.GetConnection();
    ODBC::Connection* b = pool.GetConnection();
    ODBC::Connection* c = pool.GetConnection();
    pool.ReleaseConnection(a);
    pool.ReleaseConnection(b);
    ODBC::Connection* d = pool.GetConnection();  // takes b again, the last idle one
    EXPECT_EQ(d, b);
    ODBC::Connection* e = pool.GetConnection();  // takes a
    EXPECT_EQ(e, a);
    ODBC::Connection* f = pool.GetConnection();  // a fourth
    pool.ReleaseConnection(f);                   // four open: closed at once
    EXPECT_EQ(pool.IdleCount() + pool.InUseCount(), 3u);
    pool.ReleaseConnection(c);
    pool.ReleaseConnection(d);
    pool.ReleaseConnection(e);
    EXPECT_EQ(pool.IdleCount(), 3u);
    pool.Trim();  // three open, maximum three: nothing to close
    EXPECT_EQ(pool.IdleCount(), 3u);
    EXPECT_EQ(pool.InUseCount(), 0u);
}

TEST_F(ConnectionPoolTest, ABrokenConnectionIsDroppedAndANewOneOpened) {
    ODBC::ConnectionPool pool(kConnection, 1, u"SELECT 0");
    ODBC::Connection* first = pool.GetConnection();
    pool.ReleaseConnection(first);
    ASSERT_EQ(m_server.Stop(), 0);
    ASSERT_TRUE(m_server.Start(machine.root() + "/inst", machine.root())) << m_server.Error();
    ODBC::Connection* again = pool.GetConnection();
    ODBC::Statement s(*again);
    EXPECT_TRUE(s.ExecDirect("SELECT 1"));
    EXPECT_EQ(pool.InUseCount(), 1u);
    EXPECT_EQ(pool.IdleCount(), 0u);
    pool.ReleaseConnection(again);
}

TEST_F(ConnectionPoolTest, TransactionRollsBackUnlessCommittedAndRestoresAutocommit) {
    ODBC::Connection c(kConnection);
    {
        ODBC::Statement s(c);
        s.ExecDirect("CREATE TABLE t (i int)");
    }
    {
        ODBC::Transaction t(c);
        ODBC::Statement s(c);
        s.ExecDirect("INSERT INTO t VALUES (1)");
    }  // not committed: rolled back
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t"), 0);
    {
        ODBC::Transaction t(c);
        ODBC::Statement s(c);
        s.ExecDirect("INSERT INTO t VALUES (2)");
        t.Commit();
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t"), 1);
    {
        ODBC::Statement s(c);  // autocommit is on again: seen at once elsewhere
        s.ExecDirect("INSERT INTO t VALUES (3)");
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t"), 2);
}

TEST_F(ConnectionPoolTest, GetConfigVarTellsValueNullAndMissingApart) {
    ODBC::Connection c(kConnection);
    {
        ODBC::Statement s(c);
        s.ExecDirect("CREATE TABLE corvAuditCollectConfigVars (optionname nvarchar(255), value nvarchar(300))");
        s.ExecDirect("INSERT INTO corvAuditCollectConfigVars VALUES (N'DataFileShare', N'\\\\host\\share')");
        s.ExecDirect("INSERT INTO corvAuditCollectConfigVars VALUES (N'Empty', NULL)");
        s.ExecDirect(
            ("INSERT INTO corvAuditCollectConfigVars VALUES (N'Long', N'" + std::string(300, 'v') + "')").c_str());
    }
    struct Case {
        const char16_t* name;
        int result;
        std::u16string value;
    };
    const Case cases[] = {
        {u"DataFileShare", 1, u"\\\\host\\share"},
        {u"Empty", -1, u""},
        {u"Missing", 0, u""},
        {u"Long", 1, std::u16string(255, u'v')},
    };
    for (const Case& k : cases) {
        ODBC::Statement s(c);
        char16_t value[256];
        value[0] = u'x';
        EXPECT_EQ(ServerComponents::GetConfigVar(s, u"pooltest", k.name, value), k.result);
        EXPECT_EQ(std::u16string(value), k.value);
    }
}

}  // namespace
