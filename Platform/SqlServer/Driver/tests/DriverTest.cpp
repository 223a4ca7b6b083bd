// The stand-in's ODBC driver through the real unixODBC driver manager, the
// way the system's ODBC classes use it, against a running stand-in server.
#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "Machine.h"
#include "OdbcTestSupport.h"

using namespace SqlStandin::DriverTesting;

namespace {

constexpr const char* kScript =
    "version 8\n"
    "login sa secret\n"
    "login braced p;w}d\n"
    "database testdb\n";

std::string OsUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

const std::string kConnect = "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=secret;DATABASE=master";

class SqlStandinDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        m_instance = new Instance();
        // The OS user running the tests may log in with integrated security.
        m_started = m_instance->Start(std::string(kScript) + "login-os " + OsUser() + "\n");
    }
    static void TearDownTestSuite() {
        delete m_instance;
        m_instance = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(m_started) << m_instance->Error();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env)));
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)));
    }

    void TearDown() override {
        for (SQLHDBC dbc : m_dbcs) {
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (m_env) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }

    SQLHDBC NewDbc() {
        SQLHDBC dbc = SQL_NULL_HDBC;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &dbc)));
        m_dbcs.push_back(dbc);
        return dbc;
    }

    // A connection with the narrow call; null (with the reason reported) on failure.
    SQLHDBC Connect(const std::string& text = kConnect) {
        SQLHDBC dbc = NewDbc();
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << DiagText(SQL_HANDLE_DBC, dbc);
        return SQL_SUCCEEDED(rc) ? dbc : SQL_NULL_HDBC;
    }

    SQLHSTMT Statement(SQLHDBC dbc) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) << DiagText(SQL_HANDLE_DBC, dbc);
        return stmt;
    }

    static void Exec(SQLHSTMT stmt, const std::string& sql) {
        SQLRETURN rc = SQLExecDirect(stmt, N(sql), SQL_NTS);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << "\n" << DiagText(SQL_HANDLE_STMT, stmt);
        SQLFreeStmt(stmt, SQL_CLOSE);
    }

    // The first column of every row of the current result, as text.
    static std::vector<std::string> Column1(SQLHSTMT stmt) {
        std::vector<std::string> out;
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            char buf[512] = {};
            SQLLEN ind = 0;
            EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, buf, sizeof buf, &ind)))
                << DiagText(SQL_HANDLE_STMT, stmt);
            out.push_back(ind == SQL_NULL_DATA ? "<null>" : buf);
        }
        return out;
    }

    static std::string Scalar(SQLHSTMT stmt, const std::string& sql) {
        SQLRETURN rc = SQLExecDirect(stmt, N(sql), SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << sql << "\n" << DiagText(SQL_HANDLE_STMT, stmt);
        std::vector<std::string> rows = Column1(stmt);
        SQLFreeStmt(stmt, SQL_CLOSE);
        return rows.empty() ? "<none>" : rows[0];
    }

    static Instance* m_instance;
    static bool m_started;
    SQLHENV m_env = SQL_NULL_HENV;
    std::vector<SQLHDBC> m_dbcs;
};

Instance* SqlStandinDriverTest::m_instance = nullptr;
bool SqlStandinDriverTest::m_started = false;

std::string InfoText(SQLHDBC dbc, SQLUSMALLINT type) {
    char buf[256] = {};
    SQLSMALLINT length = 0;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetInfo(dbc, type, buf, sizeof buf, &length))) << type;
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(buf));
    return buf;
}

TEST_F(SqlStandinDriverTest, NarrowConnectReportsTheServerThroughGetInfo) {
    SQLHDBC dbc = NewDbc();
    char out[1024] = {};
    SQLSMALLINT outLength = 0;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, N(kConnect), SQL_NTS, reinterpret_cast<SQLCHAR*>(out), sizeof out,
                                    &outLength, SQL_DRIVER_NOPROMPT);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << DiagText(SQL_HANDLE_DBC, dbc);
    EXPECT_NE(std::string(out).find("SERVER=(local)"), std::string::npos) << out;
    EXPECT_EQ(InfoText(dbc, SQL_DBMS_NAME), "Microsoft SQL Server");
    EXPECT_EQ(InfoText(dbc, SQL_DBMS_VER).substr(0, 6), "08.00.");
    EXPECT_EQ(InfoText(dbc, SQL_DATABASE_NAME), "master");
    EXPECT_EQ(InfoText(dbc, SQL_DRIVER_ODBC_VER), "03.52");
    EXPECT_FALSE(InfoText(dbc, SQL_SERVER_NAME).empty());
    EXPECT_EQ(InfoText(dbc, SQL_CATALOG_NAME), "Y");
    SQLULEN driverDbc = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_HDBC, &driverDbc, sizeof driverDbc, nullptr)));
    EXPECT_NE(driverDbc, 0u);
    EXPECT_NE(driverDbc, reinterpret_cast<SQLULEN>(dbc)) << "the driver's own handle, not the manager's";
    SQLUSMALLINT fetch = SQL_FALSE;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetFunctions(dbc, SQL_API_SQLFETCH, &fetch)));
    EXPECT_EQ(fetch, SQL_TRUE);
}

TEST_F(SqlStandinDriverTest, WideConnectAndWideMetadata) {
    SQLHDBC dbc = NewDbc();
    std::u16string text = U(kConnect);
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << DiagText(SQL_HANDLE_DBC, dbc);
    char16_t name[64] = {};
    SQLSMALLINT length = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetInfoW(dbc, SQL_DBMS_NAME, name, sizeof name, &length)));
    EXPECT_EQ(std::u16string(name), u"Microsoft SQL Server");
    EXPECT_EQ(length, 2 * 20) << "SQLGetInfoW counts bytes";

    SQLHSTMT stmt = Statement(dbc);
    std::u16string sql = U("SELECT N'h\xC3\xA9llo \xE2\x82\xAC' AS greeting");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(stmt, W(sql), SQL_NTS))) << DiagText(SQL_HANDLE_STMT, stmt);
    char16_t column[32] = {};
    SQLSMALLINT nameLength = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLDescribeColW(stmt, 1, W(column), 32, &nameLength, nullptr, nullptr, nullptr, nullptr)));
    EXPECT_EQ(std::u16string(column), u"greeting");
    EXPECT_EQ(nameLength, 8) << "SQLDescribeColW counts characters";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt)));
    char16_t value[32] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_WCHAR, value, sizeof value, &ind)));
    EXPECT_EQ(std::u16string(value), u"h\u00e9llo \u20ac");
    EXPECT_EQ(ind, 7 * 2);
}

TEST_F(SqlStandinDriverTest, DataSourceOfOdbcIniConnectsNarrowAndWide) {
    SQLHDBC dbc = NewDbc();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLConnect(dbc, N("VantrelStandin"), SQL_NTS, N("sa"), SQL_NTS, N("secret"), SQL_NTS)))
        << DiagText(SQL_HANDLE_DBC, dbc);
    EXPECT_EQ(InfoText(dbc, SQL_DATA_SOURCE_NAME), "VantrelStandin");
    EXPECT_EQ(InfoText(dbc, SQL_DATABASE_NAME), "master");
    SQLHDBC wide = NewDbc();
    std::u16string dsn = u"VantrelStandin", uid = u"sa", pwd = u"wrong";
    ASSERT_EQ(SQLConnectW(wide, W(dsn), SQL_NTS, W(uid), SQL_NTS, W(pwd), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_DBC, wide).at(0).native, 18456);
    pwd = u"secret";
    EXPECT_TRUE(SQL_SUCCEEDED(SQLConnectW(wide, W(dsn), SQL_NTS, W(uid), SQL_NTS, W(pwd), SQL_NTS)))
        << DiagText(SQL_HANDLE_DBC, wide);
}

TEST_F(SqlStandinDriverTest, UnknownKeywordIsReportedButDoesNotStopTheConnect) {
    SQLHDBC dbc = NewDbc();
    std::string text = kConnect + ";NoSuchKeyword=1";
    ASSERT_EQ(SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS_WITH_INFO);
    bool reported = false;
    for (const DiagRec& d : Diags(SQL_HANDLE_DBC, dbc))
        if (d.state == "01S00" && d.message == "[Microsoft][ODBC SQL Server Driver]Invalid connection string attribute")
            reported = true;
    EXPECT_TRUE(reported) << DiagText(SQL_HANDLE_DBC, dbc);
    // A brace that never closes is no connection string.
    SQLHDBC bad = NewDbc();
    std::string open = "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD={secret";
    EXPECT_EQ(SQLDriverConnect(bad, nullptr, N(open), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);
}

TEST_F(SqlStandinDriverTest, ServerNamesReachTheInstance) {
    int port = m_instance->Server().Port();
    std::string machine = Platform::Machine::LocalName();
    struct Case {
        std::string server;
        bool reaches;
    } cases[] = {
        {"(local)", true},
        {".", true},
        {"localhost", true},
        {machine, true},
        {"(local)\\MSSQLSERVER", true},
        {"127.0.0.1," + std::to_string(port), true},
        {"tcp:127.0.0.1," + std::to_string(port), true},
        {"tcp:(local)", true},
        {"(local)\\NOSUCH", false},
        {"10.11.12.13," + std::to_string(port), false},  // loopback only
        {"nosuchmachine", false},
    };
    for (const Case& c : cases) {
        SQLHDBC dbc = NewDbc();
        std::string text = "DRIVER={SQL Server};SERVER={" + c.server + "};UID=sa;PWD=secret";
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        EXPECT_EQ(SQL_SUCCEEDED(rc), c.reaches) << c.server << "\n" << DiagText(SQL_HANDLE_DBC, dbc);
        if (!c.reaches) {
            std::vector<DiagRec> d = Diags(SQL_HANDLE_DBC, dbc);
            ASSERT_FALSE(d.empty()) << c.server;
            EXPECT_EQ(d[0].state, "08001") << c.server;
            EXPECT_EQ(d[0].native, 17) << c.server;
            EXPECT_EQ(d[0].message,
                      "[Microsoft][ODBC SQL Server Driver][DBNETLIB]SQL Server does not exist or access denied.");
        } else {
            SQLDisconnect(dbc);
        }
    }
}

TEST_F(SqlStandinDriverTest, WrongPasswordIsRefusedWithLoginFailed) {
    SQLHDBC dbc = NewDbc();
    std::string text = "DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=wrong";
    ASSERT_EQ(SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);
    std::vector<DiagRec> d = Diags(SQL_HANDLE_DBC, dbc);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].state, "28000");
    EXPECT_EQ(d[0].native, 18456);
    EXPECT_EQ(d[0].message, "[Microsoft][ODBC SQL Server Driver][SQL Server]Login failed for user 'sa'.");

    // The same through the wide calls, and the connection is usable afterwards.
    std::u16string wide = U(text);
    ASSERT_EQ(SQLDriverConnectW(dbc, nullptr, W(wide), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[256] = {};
    SQLSMALLINT length = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, 1, state, &native, message, 256, &length)));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(state)), u"28000");
    EXPECT_EQ(native, 18456);
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(d[0].message.size()));
    std::u16string good = U(kConnect);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, W(good), SQL_NTS, nullptr, 0, nullptr,
                                                SQL_DRIVER_NOPROMPT)))
        << DiagText(SQL_HANDLE_DBC, dbc);
}

TEST_F(SqlStandinDriverTest, BracedValuesKeepSemicolonsAndBraces) {
    // The password of login "braced" is  p;w}d .
    struct Case {
        std::string pwd;
        bool ok;
    } cases[] = {{"{p;w}}d}", true}, {"{p;w}d}", false}, {"p;w}d", false}, {"{p;w}}d", false}};
    for (const Case& c : cases) {
        SQLHDBC dbc = NewDbc();
        std::string text = "DRIVER={SQL Server};SERVER=(local);UID=braced;PWD=" + c.pwd + ";DATABASE=master";
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        EXPECT_EQ(SQL_SUCCEEDED(rc), c.ok) << c.pwd << "\n" << DiagText(SQL_HANDLE_DBC, dbc);
        if (SQL_SUCCEEDED(rc)) SQLDisconnect(dbc);
    }
}

TEST_F(SqlStandinDriverTest, SqlServerConnectionAttributesAreAccepted) {
    SQLHDBC dbc = NewDbc();
    // The system sets these before it connects.
    EXPECT_EQ(SQLSetConnectAttr(dbc, 1219, reinterpret_cast<SQLPOINTER>(1), SQL_IS_INTEGER), SQL_SUCCESS);
    EXPECT_EQ(SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(60), SQL_IS_UINTEGER),
              SQL_SUCCESS);
    std::string text = kConnect;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT)))
        << DiagText(SQL_HANDLE_DBC, dbc);
    EXPECT_EQ(SQLSetConnectAttr(dbc, 1202, reinterpret_cast<SQLPOINTER>(0), SQL_IS_UINTEGER), SQL_SUCCESS);
    EXPECT_EQ(SQLSetConnectAttr(dbc, 1203, reinterpret_cast<SQLPOINTER>(0), SQL_IS_UINTEGER), SQL_SUCCESS);
    SQLINTEGER bcp = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetConnectAttr(dbc, 1219, &bcp, sizeof bcp, nullptr)));
    EXPECT_EQ(bcp, 1);
    EXPECT_EQ(SQLSetConnectAttr(dbc, 1299, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER), SQL_ERROR);
    std::vector<DiagRec> d = Diags(SQL_HANDLE_DBC, dbc);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].state, "HY092");
}

TEST_F(SqlStandinDriverTest, ValuesOfEachTypeConvertToTheirCTypes) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE typed (i int, b bigint, s smallint, f float, v varchar(40), n nvarchar(40), "
               "vb varbinary(16), d datetime, z int NULL)");
    Exec(stmt, "INSERT INTO typed VALUES (42, 9000000000, -7, 2.5, 'abc', N'\xC3\xA4\xE2\x82\xAC', 0x0102FF, "
               "'2024-01-02 03:04:05.123', NULL)");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT i, b, s, f, v, n, vb, d, z FROM typed"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, stmt);
    SQLSMALLINT columns = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(stmt, &columns)));
    ASSERT_EQ(columns, 9);
    SQLSMALLINT types[9];
    for (SQLUSMALLINT c = 1; c <= 9; ++c)
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDescribeCol(stmt, c, nullptr, 0, nullptr, &types[c - 1], nullptr, nullptr, nullptr)));
    EXPECT_EQ(types[0], SQL_INTEGER);
    EXPECT_EQ(types[1], SQL_BIGINT);
    EXPECT_EQ(types[2], SQL_SMALLINT);
    EXPECT_EQ(types[3], SQL_FLOAT);
    EXPECT_EQ(types[4], SQL_VARCHAR);
    EXPECT_EQ(types[5], SQL_WVARCHAR);
    EXPECT_EQ(types[6], SQL_VARBINARY);
    EXPECT_EQ(types[7], SQL_TYPE_TIMESTAMP);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, stmt);

    SQLINTEGER i = 0;
    SQLBIGINT b = 0;
    SQLSMALLINT s = 0;
    double f = 0;
    char v[16] = {};
    char16_t n[16] = {};
    unsigned char vb[16] = {};
    SQL_TIMESTAMP_STRUCT d{};
    SQLLEN ind[9] = {};
    EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &i, 0, &ind[0]), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(stmt, 2, SQL_C_SBIGINT, &b, 0, &ind[1]), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(stmt, 3, SQL_C_SSHORT, &s, 0, &ind[2]), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(stmt, 4, SQL_C_DOUBLE, &f, 0, &ind[3]), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(stmt, 5, SQL_C_CHAR, v, sizeof v, &ind[4]), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(stmt, 6, SQL_C_WCHAR, n, sizeof n, &ind[5]), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(stmt, 7, SQL_C_BINARY, vb, sizeof vb, &ind[6]), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(stmt, 8, SQL_C_TYPE_TIMESTAMP, &d, sizeof d, &ind[7]), SQL_SUCCESS);
    // A NULL without an indicator to say so is an error.
    EXPECT_EQ(SQLGetData(stmt, 9, SQL_C_SLONG, &i, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).state, "22002");
    EXPECT_EQ(SQLGetData(stmt, 9, SQL_C_SLONG, &i, 0, &ind[8]), SQL_SUCCESS);
    // A fixed-length value is given once; the next call has no data.
    EXPECT_EQ(SQLGetData(stmt, 9, SQL_C_SLONG, &i, 0, &ind[8]), SQL_NO_DATA);
    EXPECT_EQ(b, 9000000000LL);
    EXPECT_EQ(s, -7);
    EXPECT_DOUBLE_EQ(f, 2.5);
    EXPECT_STREQ(v, "abc");
    EXPECT_EQ(ind[4], 3);
    EXPECT_EQ(std::u16string(n), u"\u00e4\u20ac");
    EXPECT_EQ(ind[5], 4);
    EXPECT_EQ(ind[6], 3);
    EXPECT_EQ(vb[0], 0x01);
    EXPECT_EQ(vb[2], 0xFF);
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 2);
    EXPECT_EQ(d.hour, 3);
    EXPECT_EQ(d.second, 5);
    EXPECT_EQ(d.fraction, 123000000u);
    EXPECT_EQ(ind[8], SQL_NULL_DATA);

    // Numbers and binary as text.
    char text[32] = {};
    SQLLEN len = 0;
    EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_CHAR, text, sizeof text, &len), SQL_SUCCESS);
    EXPECT_STREQ(text, "42");
    EXPECT_EQ(SQLGetData(stmt, 7, SQL_C_CHAR, text, sizeof text, &len), SQL_SUCCESS);
    EXPECT_STREQ(text, "0102FF");
    EXPECT_EQ(SQLGetData(stmt, 8, SQL_C_CHAR, text, sizeof text, &len), SQL_SUCCESS);
    EXPECT_STREQ(text, "2024-01-02 03:04:05.123");
    SQLFreeStmt(stmt, SQL_CLOSE);
}

TEST_F(SqlStandinDriverTest, ConversionErrorsFollowOdbcRules) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    struct Case {
        const char* select;
        SQLSMALLINT cType;
        SQLRETURN rc;
        const char* state;  // first record, or "" for none
    } cases[] = {
        {"SELECT 'abc'", SQL_C_SLONG, SQL_ERROR, "22018"},
        {"SELECT 70000", SQL_C_SSHORT, SQL_ERROR, "22003"},
        {"SELECT -1", SQL_C_UTINYINT, SQL_ERROR, "22003"},
        {"SELECT 0x0102", SQL_C_SLONG, SQL_ERROR, "07006"},
        {"SELECT 2.5E0", SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07"},
        {"SELECT ' 17 '", SQL_C_SLONG, SQL_SUCCESS, ""},
        {"SELECT '1.5e3'", SQL_C_DOUBLE, SQL_SUCCESS, ""},
        {"SELECT 'not a date'", SQL_C_TYPE_TIMESTAMP, SQL_ERROR, "22018"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N(c.select), SQL_NTS))) << c.select << DiagText(SQL_HANDLE_STMT, stmt);
        ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS) << c.select;
        alignas(8) unsigned char buf[64] = {};
        SQLLEN ind = 0;
        EXPECT_EQ(SQLGetData(stmt, 1, c.cType, buf, sizeof buf, &ind), c.rc) << c.select;
        std::vector<DiagRec> d = Diags(SQL_HANDLE_STMT, stmt);
        if (*c.state) {
            ASSERT_FALSE(d.empty()) << c.select;
            EXPECT_EQ(d[0].state, c.state) << c.select;
        } else {
            EXPECT_TRUE(d.empty()) << c.select << " " << d[0].state;
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
}

TEST_F(SqlStandinDriverTest, ParametersOfEachCTypeRoundTrip) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE params (i int, b bigint, s smallint, f float, v varchar(40), n nvarchar(40), "
               "vb varbinary(16), d datetime, z varchar(10) NULL)");
    ASSERT_EQ(SQLPrepare(stmt, N("INSERT INTO params VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"), SQL_NTS), SQL_SUCCESS);
    SQLSMALLINT count = 0;
    ASSERT_EQ(SQLNumParams(stmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 9);
    SQLINTEGER i = -123456;
    SQLBIGINT b = -9000000000LL;
    SQLSMALLINT s = 32000;
    double f = 0.125;
    char v[] = "it's";
    std::u16string n = u"\u00fc\u4e2d";
    unsigned char vb[] = {0x00, 0xAB, 0x00};
    SQL_TIMESTAMP_STRUCT d{1999, 12, 31, 23, 59, 58, 997000000};
    SQLLEN nts = SQL_NTS, vbLen = 3, nullInd = SQL_NULL_DATA, nLen = 4;
    ASSERT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &i, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, &s, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &f, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 5, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, v, sizeof v, &nts), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 6, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 40, 0, n.data(), 0, &nLen), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 7, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 16, 0, vb, sizeof vb, &vbLen), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 8, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &d, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 9, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, v, 0, &nullInd), SQL_SUCCESS);
    SQLRETURN rc = SQLExecute(stmt);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << DiagText(SQL_HANDLE_STMT, stmt);
    SQLLEN rows = 0;
        ASSERT_EQ(SQLRowCount(stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 1);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);

    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT i, b, s, f, v, n, vb, d, z FROM params"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    char text[64];
    SQLLEN ind;
    const char* expected[] = {"-123456", "-9000000000", "32000", "0.125", "it's", "\xC3\xBC\xE4\xB8\xAD",
                              "00AB00", "1999-12-31 23:59:58.997"};
    for (SQLUSMALLINT c = 1; c <= 8; ++c) {
        ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, c, SQL_C_CHAR, text, sizeof text, &ind))) << c;
        EXPECT_STREQ(text, expected[c - 1]) << c;
    }
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 9, SQL_C_CHAR, text, sizeof text, &ind)));
    EXPECT_EQ(ind, SQL_NULL_DATA);
}

TEST_F(SqlStandinDriverTest, MissingParameterIsRefusedBeforeTheServer) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    SQLINTEGER one = 1;
    ASSERT_EQ(SQLPrepare(stmt, N("SELECT ?, ?"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &one, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(SQLExecute(stmt), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).state, "07002");
    // A marker inside a literal or a bracketed name is no marker.
    SQLSMALLINT count = -1;
    ASSERT_EQ(SQLPrepare(stmt, N("SELECT '?', [a?b], ? -- ?\n"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLNumParams(stmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 1);
}

TEST_F(SqlStandinDriverTest, LongDataComesInPiecesWithTruncationRecords) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE longdata (t text, n ntext, im image)");
    std::string text;
    for (int k = 0; text.size() < 5000; ++k) text += "line " + std::to_string(k) + " \xC3\xA9\xE2\x82\xAC;";
    std::u16string wide = U(text);
    std::string bytes;
    for (int k = 0; k < 3000; ++k) bytes.push_back(static_cast<char>(k * 7));
    SQLLEN textLen = SQL_NTS, wideLen = static_cast<SQLLEN>(wide.size() * 2), bytesLen = static_cast<SQLLEN>(bytes.size());
    ASSERT_EQ(SQLPrepare(stmt, N("INSERT INTO longdata VALUES (?, ?, ?)"), SQL_NTS), SQL_SUCCESS);
    SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, text.size(), 0, text.data(), 0, &textLen);
    SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, wide.size(), 0, wide.data(), 0, &wideLen);
    SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, bytes.size(), 0, bytes.data(), 0, &bytesLen);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << DiagText(SQL_HANDLE_STMT, stmt);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);

    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT t, n, im FROM longdata"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);

    // Narrow text: each piece NUL-terminated, the indicator the length still
    // left, 01004 until the last piece; then no data.
    std::string got;
    size_t pieces = 0;
    for (;;) {
        char buf[101];
        SQLLEN ind = 0;
        SQLRETURN rc = SQLGetData(stmt, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << DiagText(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(ind, static_cast<SQLLEN>(text.size() - got.size()));
        if (rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).state, "01004");
            EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).message,
                      "[Microsoft][ODBC SQL Server Driver]String data, right truncation");
            EXPECT_LE(std::strlen(buf), 100u);
        }
        got += buf;
        ASSERT_LT(++pieces, 200u);
    }
    EXPECT_EQ(got, text);
    EXPECT_GT(pieces, 40u);

    // Wide text in pieces of whole characters.
    std::u16string gotWide;
    for (;;) {
        char16_t buf[51];
        SQLLEN ind = 0;
        SQLRETURN rc = SQLGetData(stmt, 2, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        ASSERT_TRUE(SQL_SUCCEEDED(rc));
        EXPECT_EQ(ind, static_cast<SQLLEN>((wide.size() - gotWide.size()) * 2));
        gotWide += buf;
    }
    EXPECT_EQ(gotWide, wide);

    // Binary: no terminator, the whole buffer used.
    std::string gotBytes;
    for (;;) {
        char buf[256];
        SQLLEN ind = 0;
        SQLRETURN rc = SQLGetData(stmt, 3, SQL_C_BINARY, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        ASSERT_TRUE(SQL_SUCCEEDED(rc));
        size_t left = bytes.size() - gotBytes.size();
        EXPECT_EQ(ind, static_cast<SQLLEN>(left));
        gotBytes.append(buf, std::min(left, sizeof buf));
    }
    EXPECT_EQ(gotBytes, bytes);

    // Asking for the length alone gives it and leaves the data unread.
    SQLFreeStmt(stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT t FROM longdata"), SQL_NTS)));
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    SQLLEN ind = 0;
    char probe[1];
    EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_CHAR, probe, 0, &ind), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(ind, static_cast<SQLLEN>(text.size()));
    std::vector<char> whole(text.size() + 1);
    EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_CHAR, whole.data(), static_cast<SQLLEN>(whole.size()), &ind), SQL_SUCCESS);
    EXPECT_EQ(std::string(whole.data()), text);
}

TEST_F(SqlStandinDriverTest, BoundColumnsFetchRowsAndRowArrays) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE fetched (k int, name varchar(20))");
    for (int k = 1; k <= 5; ++k)
        Exec(stmt, "INSERT INTO fetched VALUES (" + std::to_string(k) + ", 'name" + std::to_string(k) + "')");

    // One row at a time, a short buffer truncating the name.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT k, name FROM fetched ORDER BY k"), SQL_NTS)));
    SQLINTEGER k = 0;
    char name[4] = {};
    SQLLEN kInd = 0, nameInd = 0;
    ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, &k, 0, &kInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt, 2, SQL_C_CHAR, name, sizeof name, &nameInd), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(k, 1);
    EXPECT_STREQ(name, "nam");
    EXPECT_EQ(nameInd, 5);
    ASSERT_EQ(SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(k, 2);
    EXPECT_EQ(SQLFetchScroll(stmt, SQL_FETCH_FIRST, 0), SQL_ERROR);
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_UNBIND);

    // Column-wise arrays of three rows: 3, 2, then no data.
    SQLINTEGER keys[3];
    char names[3][8];
    SQLLEN keyInd[3], nameInds[3];
    SQLULEN fetched = 0;
    SQLUSMALLINT status[3];
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT k, name FROM fetched ORDER BY k"), SQL_NTS)));
    ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, keys, 0, keyInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt, 2, SQL_C_CHAR, names, sizeof names[0], nameInds), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(keys[2], 3);
    EXPECT_STREQ(names[1], "name2");
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(keys[1], 5);
    EXPECT_EQ(status[2], SQL_ROW_NOROW);
    EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
}

TEST_F(SqlStandinDriverTest, PreparedStatementDescribesItsResultBeforeItRuns) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE described (id int IDENTITY(1,1) PRIMARY KEY, label nvarchar(30) NOT NULL, amount float)");
    // The bulk-copy set-up: prepared, never run.
    std::u16string select = u"SELECT * FROM [described] WHERE ?";
    ASSERT_EQ(SQLPrepareW(stmt, W(select), SQL_NTS), SQL_SUCCESS);
    SQLSMALLINT count = 0;
    ASSERT_EQ(SQLNumResultCols(stmt, &count), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(count, 3);
    const char16_t* names[] = {u"id", u"label", u"amount"};
    for (SQLUSMALLINT c = 1; c <= 3; ++c) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT length = 0;
        ASSERT_EQ(SQLColAttributeW(stmt, c, SQL_DESC_NAME, name, sizeof name, &length, nullptr), SQL_SUCCESS);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name)), names[c - 1]);
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(2 * std::char_traits<char16_t>::length(names[c - 1])))
            << "SQLColAttributeW counts bytes";
    }
    SQLLEN autoUnique = -1;
    ASSERT_EQ(SQLColAttributeW(stmt, 1, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &autoUnique), SQL_SUCCESS);
    EXPECT_EQ(autoUnique, SQL_TRUE);
    ASSERT_EQ(SQLColAttributeW(stmt, 2, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &autoUnique), SQL_SUCCESS);
    EXPECT_EQ(autoUnique, SQL_FALSE);
    SQLSMALLINT type = 0, nullable = -1;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(stmt, 2, nullptr, 0, nullptr, &type, &size, nullptr, &nullable), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_WVARCHAR);
    EXPECT_EQ(size, 30u);
    EXPECT_EQ(nullable, SQL_NO_NULLS);
    SQLSMALLINT params = 0;
    ASSERT_EQ(SQLNumParams(stmt, &params), SQL_SUCCESS);
    EXPECT_EQ(params, 1);
    EXPECT_EQ(SQLColAttribute(stmt, 4, SQL_DESC_NAME, nullptr, 0, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).state, "07009");

    // A prepared insert that never runs inserts nothing.
    SQLHSTMT insert = Statement(dbc);
    ASSERT_EQ(SQLPrepare(insert, N("INSERT INTO described (label, amount) VALUES (N'x', 1)"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLNumResultCols(insert, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Scalar(stmt, "SELECT COUNT(*) FROM described"), "0");

    // A prepared statement on a missing table fails when it is described.
    ASSERT_EQ(SQLPrepare(stmt, N("SELECT * FROM nosuchtable"), SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(SQLNumResultCols(stmt, &count), SQL_ERROR);
    std::vector<DiagRec> d = Diags(SQL_HANDLE_STMT, stmt);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].state, "42S02");
    EXPECT_EQ(d[0].native, 208);
    EXPECT_EQ(d[0].message, "[Microsoft][ODBC SQL Server Driver][SQL Server]Invalid object name 'nosuchtable'.");
}

TEST_F(SqlStandinDriverTest, BatchesGiveSeveralResults) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE batch (k int)");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(
        stmt, N("INSERT INTO batch VALUES (1) INSERT INTO batch VALUES (2) SELECT k FROM batch ORDER BY k SELECT 'x', 'y'"),
        SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, stmt);
    SQLSMALLINT columns = -1;
    SQLLEN rows = 0;
    ASSERT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
    EXPECT_EQ(columns, 0);
    ASSERT_EQ(SQLRowCount(stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 1);
    ASSERT_EQ(SQLMoreResults(stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLRowCount(stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 1);
    ASSERT_EQ(SQLMoreResults(stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
    EXPECT_EQ(columns, 1);
    EXPECT_EQ(Column1(stmt), (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(SQLMoreResults(stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
    EXPECT_EQ(columns, 2);
    EXPECT_EQ(Column1(stmt), (std::vector<std::string>{"x"}));
    EXPECT_EQ(SQLMoreResults(stmt), SQL_NO_DATA);
    EXPECT_EQ(SQLFetch(stmt), SQL_ERROR) << "no cursor after the last result";
}

TEST_F(SqlStandinDriverTest, ProcedureReturnValueComesWithItsRows) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    SQLINTEGER status = -1;
    SQLLEN statusInd = 0;
    char name[] = "ProductVersion";
    SQLLEN nameInd = SQL_NTS;
    ASSERT_EQ(SQLPrepare(stmt, N("{? = call master..xp_msver(?)}"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0, &statusInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, name, 0, &nameInd),
              SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << DiagText(SQL_HANDLE_STMT, stmt);
    SQLSMALLINT columns = 0;
    ASSERT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
    ASSERT_EQ(columns, 4);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    char value[64] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 2, SQL_C_CHAR, value, sizeof value, &ind)));
    EXPECT_STREQ(value, "ProductVersion");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 4, SQL_C_CHAR, value, sizeof value, &ind)));
    EXPECT_EQ(std::string(value).substr(0, 5), "8.00.");
    EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
    while (SQLMoreResults(stmt) == SQL_SUCCESS) {
    }
    EXPECT_EQ(statusInd, static_cast<SQLLEN>(sizeof status));
    EXPECT_EQ(status, 0);
}

TEST_F(SqlStandinDriverTest, TransactionsCommitAndRollBack) {
    SQLHDBC dbc = Connect();
    SQLHDBC other = Connect();
    ASSERT_NE(dbc, nullptr);
    ASSERT_NE(other, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    SQLHSTMT look = Statement(other);
    Exec(stmt, "CREATE TABLE txn (k int)");
    ASSERT_EQ(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                SQL_IS_UINTEGER),
              SQL_SUCCESS)
        << DiagText(SQL_HANDLE_DBC, dbc);
    SQLUINTEGER autocommit = SQL_AUTOCOMMIT_ON;
    ASSERT_EQ(SQLGetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(autocommit, static_cast<SQLUINTEGER>(SQL_AUTOCOMMIT_OFF));
    Exec(stmt, "INSERT INTO txn VALUES (1)");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_SUCCESS) << DiagText(SQL_HANDLE_DBC, dbc);
    EXPECT_EQ(Scalar(stmt, "SELECT COUNT(*) FROM txn"), "0");
    Exec(stmt, "INSERT INTO txn VALUES (2)");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS) << DiagText(SQL_HANDLE_DBC, dbc);
    EXPECT_EQ(Scalar(look, "SELECT COUNT(*) FROM txn"), "1");
    ASSERT_EQ(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                SQL_IS_UINTEGER),
              SQL_SUCCESS);
    Exec(stmt, "INSERT INTO txn VALUES (3)");
    EXPECT_EQ(Scalar(look, "SELECT COUNT(*) FROM txn"), "2");
}

TEST_F(SqlStandinDriverTest, ParameterArraysInsertEveryRow) {
    // The way the bulk-copy library sends a batch.
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE arrays (k int, v varchar(10))");
    ASSERT_EQ(SQLPrepare(stmt, N("INSERT INTO arrays (k, v) VALUES (?, ?)"), SQL_NTS), SQL_SUCCESS);
    SQLINTEGER keys[4] = {10, 20, 30, 40};
    SQLLEN keyInd[4] = {4, 4, 4, 4};
    char values[4][10] = {"a", "bb", "", "dddd"};
    SQLLEN valueInd[4] = {1, 2, SQL_NULL_DATA, 4};
    SQLUSMALLINT status[4];
    SQLULEN processed = 0;
    ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(4), 0), SQL_SUCCESS);
    SQLULEN granted = 0;
    ASSERT_EQ(SQLGetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, &granted, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(granted, 4u);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    ASSERT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, keys, 4, keyInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, values, 10, valueInd), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << DiagText(SQL_HANDLE_STMT, stmt);
    EXPECT_EQ(processed, 4u);
    for (SQLUSMALLINT s : status) EXPECT_EQ(s, SQL_PARAM_SUCCESS);
    SQLLEN rows = 0;
    ASSERT_EQ(SQLRowCount(stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 4);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT v FROM arrays ORDER BY k"), SQL_NTS)));
    EXPECT_EQ(Column1(stmt), (std::vector<std::string>{"a", "bb", "<null>", "dddd"}));
}

TEST_F(SqlStandinDriverTest, ServerErrorsKeepTheirNumbersAndStates) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE keyed (k int PRIMARY KEY)");
    Exec(stmt, "INSERT INTO keyed VALUES (1)");
    struct Case {
        const char* sql;
        const char* state;
        SQLINTEGER native;
    } cases[] = {
        {"SELECT * FROM nosuch", "42S02", 208},
        {"INSERT INTO keyed VALUES (1)", "23000", 2627},
        {"SELECT * FROM keyed WHERE", "42000", 102},
        // A batch that starts with a name runs it as a procedure.
        {"SELEKT 1", "42000", 2812},
        {"EXEC sp_nosuchprocedure", "42000", 2812},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SQLExecDirect(stmt, N(c.sql), SQL_NTS), SQL_ERROR) << c.sql;
        std::vector<DiagRec> d = Diags(SQL_HANDLE_STMT, stmt);
        ASSERT_FALSE(d.empty()) << c.sql;
        EXPECT_EQ(d[0].state, c.state) << c.sql;
        EXPECT_EQ(d[0].native, c.native) << c.sql;
        EXPECT_EQ(d[0].message.rfind("[Microsoft][ODBC SQL Server Driver][SQL Server]", 0), 0u) << d[0].message;
        SQLINTEGER number = 0, severity = 0;
        ASSERT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(number, static_cast<SQLINTEGER>(d.size()));
        ASSERT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, stmt, 1, -1151, &severity, 0, nullptr), SQL_SUCCESS);
        EXPECT_GT(severity, 10) << c.sql;
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
}

TEST_F(SqlStandinDriverTest, UseReportsTheChangedDatabase) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    ASSERT_EQ(SQLExecDirect(stmt, N("USE testdb"), SQL_NTS), SQL_SUCCESS_WITH_INFO) << DiagText(SQL_HANDLE_STMT, stmt);
    std::vector<DiagRec> d = Diags(SQL_HANDLE_STMT, stmt);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].state, "01000");
    EXPECT_EQ(d[0].native, 5701);
    EXPECT_EQ(d[0].message, "[Microsoft][ODBC SQL Server Driver][SQL Server]Changed database context to 'testdb'.");
    EXPECT_EQ(InfoText(dbc, SQL_DATABASE_NAME), "testdb");
    char catalog[64] = {};
    SQLINTEGER length = 0;
    ASSERT_EQ(SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof catalog, &length), SQL_SUCCESS);
    EXPECT_STREQ(catalog, "testdb");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, N("master"), SQL_NTS)))
        << DiagText(SQL_HANDLE_DBC, dbc);
    EXPECT_EQ(InfoText(dbc, SQL_DATABASE_NAME), "master");
    EXPECT_EQ(Scalar(stmt, "SELECT DB_NAME()"), "master");
}

TEST_F(SqlStandinDriverTest, CatalogFunctionsDescribeTables) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE cataloged (id int NOT NULL PRIMARY KEY, label varchar(20))");
    std::u16string table = u"cataloged";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLTablesW(stmt, nullptr, 0, nullptr, 0, W(table), SQL_NTS, nullptr, 0)))
        << DiagText(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    char text[128] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 3, SQL_C_CHAR, text, sizeof text, &ind)));
    EXPECT_STREQ(text, "cataloged");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 4, SQL_C_CHAR, text, sizeof text, &ind)));
    EXPECT_STREQ(text, "TABLE");
    EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
    SQLFreeStmt(stmt, SQL_CLOSE);

    ASSERT_TRUE(SQL_SUCCEEDED(SQLColumnsW(stmt, nullptr, 0, nullptr, 0, W(table), SQL_NTS, nullptr, 0)));
    std::vector<std::string> columns;
    while (SQLFetch(stmt) == SQL_SUCCESS) {
        ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 4, SQL_C_CHAR, text, sizeof text, &ind)));
        columns.push_back(text);
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "label"}));
    SQLFreeStmt(stmt, SQL_CLOSE);

    ASSERT_TRUE(SQL_SUCCEEDED(SQLPrimaryKeysW(stmt, nullptr, 0, nullptr, 0, W(table), SQL_NTS)));
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 4, SQL_C_CHAR, text, sizeof text, &ind)));
    EXPECT_STREQ(text, "id");
    EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
    SQLFreeStmt(stmt, SQL_CLOSE);

    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetTypeInfo(stmt, SQL_INTEGER))) << DiagText(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, text, sizeof text, &ind)));
    EXPECT_STREQ(text, "int");
}

TEST_F(SqlStandinDriverTest, FunctionsTheDriverLacksGiveIM001) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT 1"), SQL_NTS)));
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLSetPos(stmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).state, "IM001");
    SQLUSMALLINT setPos = SQL_TRUE;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetFunctions(dbc, SQL_API_SQLSETPOS, &setPos)));
    EXPECT_EQ(setPos, SQL_FALSE);
}

TEST_F(SqlStandinDriverTest, IntegratedSecurityLogsInAsTheOsUser) {
    ASSERT_FALSE(OsUser().empty());
    // The system's way: attribute 1203 before the connect, empty UID and PWD.
    SQLHDBC dbc = NewDbc();
    ASSERT_EQ(SQLSetConnectAttr(dbc, 1203, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER), SQL_SUCCESS);
    std::string text = "DRIVER={SQL Server};SERVER=(local);UID=;PWD=;DATABASE=master";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT)))
        << DiagText(SQL_HANDLE_DBC, dbc);
    EXPECT_EQ(InfoText(dbc, SQL_USER_NAME), OsUser());

    // Trusted_Connection in the string does the same.
    SQLHDBC second = Connect("DRIVER={SQL Server};SERVER=(local);Trusted_Connection=yes");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(InfoText(second, SQL_USER_NAME), OsUser());

    // Without either, the empty login is a SQL login that does not exist.
    SQLHDBC plain = NewDbc();
    ASSERT_EQ(SQLDriverConnect(plain, nullptr, N(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_DBC, plain).at(0).native, 18456);

    // Over TCP no connection is trusted.
    SQLHDBC tcp = NewDbc();
    std::string overTcp = "DRIVER={SQL Server};SERVER=127.0.0.1," + std::to_string(m_instance->Server().Port()) +
                          ";Trusted_Connection=yes";
    ASSERT_EQ(SQLDriverConnect(tcp, nullptr, N(overTcp), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);
    std::vector<DiagRec> d = Diags(SQL_HANDLE_DBC, tcp);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].state, "28000");
    EXPECT_EQ(d[0].native, 18452);
    EXPECT_EQ(d[0].message, "[Microsoft][ODBC SQL Server Driver][SQL Server]Login failed for user '(null)'. Reason: "
                            "Not associated with a trusted SQL Server connection.");
}

// The system's simple connection class works through the ODBC 2 calls.
TEST_F(SqlStandinDriverTest, Odbc2ApplicationConnectsAndReadsItsSpid) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
    std::string text = kConnect;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, N(text), static_cast<SQLSMALLINT>(text.size()), nullptr,
                                               0, nullptr, SQL_DRIVER_NOPROMPT)))
        << DiagText(SQL_HANDLE_DBC, dbc);
    ASSERT_EQ(SQLAllocStmt(dbc, &stmt), SQL_SUCCESS);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON)));
    EXPECT_TRUE(SQL_SUCCEEDED(SQLSetConnectOption(dbc, 1202, 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("select @@SPID"), SQL_NTS)));
    SQLINTEGER spid = 0;
    ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, &spid, sizeof spid, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    EXPECT_GE(spid, 51);
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_UNBIND);
    EXPECT_EQ(SQLExecDirect(stmt, N("SELECT * FROM nosuch"), SQL_NTS), SQL_ERROR);
    SQLCHAR state[6] = {};
    SQLCHAR message[511] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLError(env, dbc, stmt, state, &native, message, sizeof message, &length), SQL_SUCCESS);
    EXPECT_EQ(native, 208);
    // An ODBC 2 application sees the ODBC 2 state.
    EXPECT_STREQ(reinterpret_cast<char*>(state), "S0002");
    EXPECT_TRUE(SQL_SUCCEEDED(SQLTransact(env, dbc, SQL_COMMIT)));
    SQLFreeStmt(stmt, SQL_DROP);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
}

}  // namespace

namespace {

// A server that drops every connection after two requests.
class SqlStandinDriverLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_instance.Start("login sa secret\nfault drop_after 2\n")) << m_instance.Error();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env)));
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc)));
    }
    void TearDown() override {
        if (m_dbc) {
            SQLDisconnect(m_dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        }
        if (m_env) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    Instance m_instance;
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
};

TEST_F(SqlStandinDriverLinkTest, ALostConnectionIsACommunicationLinkFailure) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(m_dbc, nullptr, N(kConnect), SQL_NTS, nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT)))
        << DiagText(SQL_HANDLE_DBC, m_dbc);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &stmt)));
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT 1"), SQL_NTS)));
    SQLFreeStmt(stmt, SQL_CLOSE);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("SELECT 2"), SQL_NTS)));
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLUINTEGER dead = SQL_CD_TRUE;
    ASSERT_EQ(SQLGetConnectAttr(m_dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_FALSE));
    ASSERT_EQ(SQLExecDirect(stmt, N("SELECT 3"), SQL_NTS), SQL_ERROR);
    std::vector<DiagRec> d = Diags(SQL_HANDLE_STMT, stmt);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].state, "08S01");
    EXPECT_EQ(d[0].native, 11);
    ASSERT_EQ(SQLGetConnectAttr(m_dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_TRUE));
    // Every later request fails at once, and the connection still closes.
    EXPECT_EQ(SQLExecDirect(stmt, N("SELECT 4"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).state, "08S01");
    EXPECT_EQ(SQLDisconnect(m_dbc), SQL_SUCCESS);
}

}  // namespace

// Two client processes, each with its own environment and connection, write
// one table at once, in autocommit and in transactions of ten rows: every
// row of both arrives once.
TEST_F(SqlStandinDriverTest, TwoClientProcessesWritingOneTableLoseNothing) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "CREATE TABLE shared_rows (writer int NOT NULL, n int NOT NULL)");
    Exec(stmt, "CREATE UNIQUE INDEX ix_shared_rows ON shared_rows (writer, n)");
    constexpr int kRows = 150;
    auto writer = [](int id) -> int {
        SQLHENV env = SQL_NULL_HENV;
        SQLHDBC dbc = SQL_NULL_HDBC;
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return 2;
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return 3;
        if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, N(kConnect), SQL_NTS, nullptr, 0, nullptr,
                                            SQL_DRIVER_NOPROMPT)))
            return 4;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return 5;
        for (int n = 0; n < kRows; ++n) {
            const bool transaction = n >= kRows / 2;
            if (transaction && n % 10 == 0)
                SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                  SQL_IS_UINTEGER);
            const std::string sql =
                "INSERT INTO shared_rows (writer, n) VALUES (" + std::to_string(id) + ", " + std::to_string(n) + ")";
            if (!SQL_SUCCEEDED(SQLExecDirect(stmt, N(sql), SQL_NTS))) return 6;
            SQLFreeStmt(stmt, SQL_CLOSE);
            if (transaction && (n % 10 == 9 || n + 1 == kRows)) {
                if (SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT) != SQL_SUCCESS) return 7;
                SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                  SQL_IS_UINTEGER);
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return 0;
    };
    pid_t children[2];
    for (int id = 0; id < 2; ++id) {
        children[id] = ::fork();
        ASSERT_GE(children[id], 0);
        if (children[id] == 0) ::_exit(writer(id + 1));
    }
    for (int id = 0; id < 2; ++id) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[id], &status, 0), children[id]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << id + 1;
    }
    EXPECT_EQ(Scalar(stmt, "SELECT COUNT(*) FROM shared_rows"), std::to_string(2 * kRows));
    EXPECT_EQ(Scalar(stmt, "SELECT COUNT(*) FROM shared_rows WHERE writer = 1"), std::to_string(kRows));
    EXPECT_EQ(Scalar(stmt, "SELECT COUNT(*) FROM shared_rows WHERE writer = 2"), std::to_string(kRows));
    EXPECT_EQ(Scalar(stmt, "SELECT MAX(n) FROM shared_rows"), std::to_string(kRows - 1));
}

// The pseudo delete of the row-history probe: a named, sensitive, dynamic
// cursor with locking concurrency; the delete of its row by WHERE CURRENT
// OF on a second statement of the connection, in a named transaction that
// is rolled back.
TEST_F(SqlStandinDriverTest, NamedDynamicCursorWithPositionedDeleteOnASecondStatement) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT general = Statement(dbc);
    SQLHSTMT second = Statement(dbc);
    Exec(general, "use testdb");
    Exec(general, "create table probed (k int NOT NULL, v varchar(20) NULL)");
    for (const char* v : {"'one'", "'two'", "'three'"}) Exec(general, std::string("insert into probed values (2, ") + v + ")");
    Exec(general, "insert into probed values (3, 'other')");
    Exec(general, "use master");

    ASSERT_EQ(SQLSetStmtAttr(general, SQL_ATTR_CURSOR_SENSITIVITY, reinterpret_cast<SQLPOINTER>(SQL_SENSITIVE), 0),
              SQL_SUCCESS)
        << DiagText(SQL_HANDLE_STMT, general);
    ASSERT_EQ(SQLSetStmtAttr(general, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(general, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetCursorName(general, N("Pseudo"), SQL_NTS), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, general);
    SQLULEN type = 0, concurrency = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetStmtAttr(general, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetStmtAttr(general, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr)));
    EXPECT_EQ(type, static_cast<SQLULEN>(SQL_CURSOR_DYNAMIC));
    EXPECT_EQ(concurrency, static_cast<SQLULEN>(SQL_CONCUR_LOCK));
    char name[64] = {};
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLGetCursorName(general, reinterpret_cast<SQLCHAR*>(name), sizeof name, &length), SQL_SUCCESS);
    EXPECT_STREQ(name, "Pseudo");
    EXPECT_EQ(SQLSetCursorName(second, N("pseudo"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, second).at(0).state, "3C000");
    EXPECT_EQ(SQLSetCursorName(second, N("SQL_CUR1"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, second).at(0).state, "34000");

    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(general, N("select * from [testdb].[dbo].[probed] where [k] = 2"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, general);
    SQLSMALLINT columns = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(general, &columns)));
    EXPECT_EQ(columns, 2);
    char v[32] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindCol(general, 2, SQL_C_CHAR, v, sizeof v, &ind)));
    ASSERT_EQ(SQLFetch(general), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, general);
    EXPECT_STREQ(v, "one");
    // The cursor is sensitive: a change made on the other statement after
    // it opened shows in the next row it fetches.
    Exec(second, "update [testdb]..[probed] set v = 'TWO' where v = 'two'");
    ASSERT_EQ(SQLFetch(general), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, general);
    EXPECT_STREQ(v, "TWO");

    Exec(second, "begin transaction Corvane_0000abcd");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(second, N("delete [testdb].[dbo].[probed] where CURRENT OF Pseudo"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, second);
    SQLLEN count = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLRowCount(second, &count)));
    EXPECT_EQ(count, 1);
    SQLFreeStmt(second, SQL_CLOSE);
    EXPECT_EQ(Scalar(second, "select count(*) from [testdb]..[probed] where v = 'TWO'"), "0");
    EXPECT_EQ(Scalar(second, "select count(*) from [testdb]..[probed]"), "3") << "the cursor's row alone";
    Exec(second, "rollback");
    ASSERT_EQ(SQLFreeStmt(general, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(Scalar(second, "select count(*) from [testdb]..[probed] where v = 'TWO'"), "1");

    // Closed, the cursor is gone from the server: a positioned statement
    // names no cursor.
    EXPECT_EQ(SQLExecDirect(second, N("delete [testdb].[dbo].[probed] where CURRENT OF Pseudo"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, second).at(0).native, 16916);
    SQLFreeStmt(second, SQL_CLOSE);
}

// The probe names a row by date keys as the log reader decodes them: a
// smalldatetime to the minute and a datetime to its 1/300 second. Stored
// from a bound timestamp whose fraction is no tick, the row is found by the
// probe's cursor and its positioned delete.
TEST_F(SqlStandinDriverTest, ThePseudoDeleteFindsARowByItsDateKeys) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT general = Statement(dbc);
    SQLHSTMT second = Statement(dbc);
    Exec(general, "use testdb");
    Exec(general, "create table dated (at smalldatetime NOT NULL, d datetime NOT NULL, v varchar(10) NULL)");
    SQL_TIMESTAMP_STRUCT at = {2024, 1, 2, 10, 30, 29, 0};
    SQL_TIMESTAMP_STRUCT d = {2024, 1, 2, 10, 0, 0, 2000000};  // .002 seconds
    SQLLEN atInd = 0, dInd = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(general, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                               16, 0, &at, 0, &atInd)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(general, 2, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                               23, 3, &d, 0, &dInd)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(general, N("insert into dated values (?, ?, 'probed')"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, general);
    SQLFreeStmt(general, SQL_RESET_PARAMS);
    SQLFreeStmt(general, SQL_CLOSE);
    Exec(general, "insert into dated values ('2024-01-02 10:31', '2024-01-02 10:00:00.003', 'other')");
    EXPECT_EQ(Scalar(second, "select convert(varchar(30), d, 121) from dated where v = 'probed'"),
              "2024-01-02 10:00:00.003");

    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(general, SQL_ATTR_CURSOR_SENSITIVITY, reinterpret_cast<SQLPOINTER>(SQL_SENSITIVE), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(general, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(general, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0)));
    ASSERT_EQ(SQLSetCursorName(general, N("Pseudo"), SQL_NTS), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(
        general, N("select * from [testdb].[dbo].[dated] where [at] = '2024-01-02 10:30' AND [d] = '2024-01-02 10:00:00.003'"),
        SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, general);
    char v[16] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindCol(general, 3, SQL_C_CHAR, v, sizeof v, &ind)));
    ASSERT_EQ(SQLFetch(general), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, general);
    EXPECT_STREQ(v, "probed");
    Exec(second, "begin transaction Corvane_65a1b2c3");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(second, N("delete [testdb].[dbo].[dated] where CURRENT OF Pseudo"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, second);
    SQLLEN count = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLRowCount(second, &count)));
    EXPECT_EQ(count, 1);
    SQLFreeStmt(second, SQL_CLOSE);
    EXPECT_EQ(Scalar(second, "select count(*) from dated where v = 'probed'"), "0");
    Exec(second, "rollback");
    EXPECT_EQ(SQLFetch(general), SQL_NO_DATA) << "one row has the keys";
    SQLFreeStmt(general, SQL_CLOSE);
    EXPECT_EQ(Scalar(second, "select count(*) from dated"), "2");
}

// The locking cursor holds the row it fetched: another connection's update
// of it fails under SET LOCK_TIMEOUT with SQL Server's error 1222, while
// another row and reads stay free; once the cursor is closed the update
// goes through.
TEST_F(SqlStandinDriverTest, LockingCursorHoldsItsRowAgainstAnotherConnection) {
    SQLHDBC dbc = Connect();
    SQLHDBC otherDbc = Connect();
    ASSERT_NE(dbc, nullptr);
    ASSERT_NE(otherDbc, nullptr);
    SQLHSTMT general = Statement(dbc);
    SQLHSTMT other = Statement(otherDbc);
    Exec(general, "create table [testdb]..locked (k int NOT NULL, v varchar(20) NULL)");
    Exec(general, "insert into [testdb]..locked values (1, 'one') insert into [testdb]..locked values (2, 'two')");
    Exec(other, "set lock_timeout 0");
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(general, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(general, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0)));
    ASSERT_EQ(SQLSetCursorName(general, N("Pseudo"), SQL_NTS), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(general, N("select * from [testdb].[dbo].[locked] where [k] = 1"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, general);
    ASSERT_EQ(SQLFetch(general), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, general);
    EXPECT_EQ(SQLExecDirect(other, N("update [testdb]..locked set v = 'x' where k = 1"), SQL_NTS), SQL_ERROR);
    auto diags = Diags(SQL_HANDLE_STMT, other);
    ASSERT_FALSE(diags.empty());
    EXPECT_EQ(diags.at(0).native, 1222);
    EXPECT_EQ(diags.at(0).state, "HYT00");
    SQLFreeStmt(other, SQL_CLOSE);
    EXPECT_EQ(Scalar(other, "select v from [testdb]..locked where k = 1"), "one");
    Exec(other, "update [testdb]..locked set v = 'y' where k = 2");
    ASSERT_EQ(SQLFreeStmt(general, SQL_CLOSE), SQL_SUCCESS);
    Exec(other, "update [testdb]..locked set v = 'x' where k = 1");
    EXPECT_EQ(Scalar(other, "select v from [testdb]..locked where k = 1"), "x");
}

// A procedure called through the ODBC escape: its return status and an
// OUTPUT parameter come back into the bound markers.
TEST_F(SqlStandinDriverTest, ProcedureCallGivesItsStatusAndOutputParameter) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "use testdb");
    Exec(stmt, "create procedure dbo.doubled @x int, @y int output as select @y = @x * 2 return @y + 1");
    SQLINTEGER status = 0, x = 21, y = 0;
    SQLLEN statusInd = 0, xInd = 0, yInd = 0;
    ASSERT_EQ(SQLPrepare(stmt, N("{? = call dbo.doubled(?, ?)}"), SQL_NTS), SQL_SUCCESS) << DiagText(SQL_HANDLE_STMT, stmt);
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLBindParameter(stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0, &statusInd)));
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &x, 0, &xInd)));
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLBindParameter(stmt, 3, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &y, 0, &yInd)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << DiagText(SQL_HANDLE_STMT, stmt);
    while (SQLMoreResults(stmt) == SQL_SUCCESS) {
    }
    EXPECT_EQ(y, 42);
    EXPECT_EQ(status, 43);
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    EXPECT_EQ(SQLExecDirect(stmt, N("{call dbo.doubled}"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(Diags(SQL_HANDLE_STMT, stmt).at(0).native, 201);
}

// The undo script's work table: every row of one key deleted through a
// cursor named HashKey, row by row as each is fetched.
TEST_F(SqlStandinDriverTest, PositionedDeletesOfEveryFetchedRow) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT general = Statement(dbc);
    SQLHSTMT positioned = Statement(dbc);
    Exec(general, "create table ##work (RowId timestamp, type char, TableId int, pagenum int, data image NULL)");
    for (int i = 0; i < 4; ++i)
        Exec(general, "insert into ##work values (NULL, 'I', 7, " + std::to_string(i % 2) + ", 0x0" +
                          std::to_string(i) + ")");
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(general, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(general, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0)));
    ASSERT_EQ(SQLSetCursorName(general, N("HashKey"), SQL_NTS), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(general, N("select data from [tempdb]..##work where TableId = 7 and pagenum = 1"),
                                            SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, general);
    int fetched = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(general)) == SQL_SUCCESS) {
        ++fetched;
        Exec(positioned, "delete [tempdb]..##work where CURRENT OF HashKey");
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << DiagText(SQL_HANDLE_STMT, general);
    EXPECT_EQ(fetched, 2);
    SQLFreeStmt(general, SQL_CLOSE);
    EXPECT_EQ(Scalar(positioned, "select count(*) from ##work"), "2");
    EXPECT_EQ(Scalar(positioned, "select count(*) from ##work where pagenum = 1"), "0");
}

// A script as the undo and salvage writers write it, run batch by batch
// (the client splits at GO): identity_insert around an INSERT, a BLOB
// block whose pointer comes from the row the DELETE text finds, READTEXT
// as a result set, and SET ROWCOUNT holding on the connection.
TEST_F(SqlStandinDriverTest, ScriptBatchesThroughTheDriver) {
    SQLHDBC dbc = Connect();
    ASSERT_NE(dbc, nullptr);
    SQLHSTMT stmt = Statement(dbc);
    Exec(stmt, "create table ##scripted (id int identity(1,1), nm nvarchar(20) NULL, doc text NULL)");
    Exec(stmt, "set identity_insert [dbo].[##scripted] on\r\n"
               "insert into [dbo].[##scripted] ([id], [nm], [doc]) values (7, N'O''Brien', '')\r\n"
               "BEGIN\r\ndeclare @ptr_doc binary(16)\r\n"
               "select @ptr_doc = TEXTPTR(doc) from [dbo].[##scripted]  where [id] = 7 AND [nm] = N'O''Brien'\r\n"
               "writetext [dbo].[##scripted].doc @ptr_doc 'part one' \r\nEND\r\n");
    Exec(stmt, "BEGIN\r\ndeclare @ptr_doc binary(16)\r\n"
               "select @ptr_doc = TEXTPTR(doc) from [dbo].[##scripted]  where [id] = 7 AND [nm] = N'O''Brien'\r\n"
               "updatetext [dbo].[##scripted].doc @ptr_doc NULL 0 ', two' \r\nEND\r\n");
    Exec(stmt, "set identity_insert [dbo].[##scripted] off\r\n");
    EXPECT_EQ(Scalar(stmt, "declare @p varbinary(16) select @p = TEXTPTR(doc) from ##scripted where id = 7 "
                           "readtext ##scripted.doc @p 0 13"),
              "part one, two");
    Exec(stmt, "insert into ##scripted (nm) values ('a') insert into ##scripted (nm) values ('b')");
    Exec(stmt, "set rowcount 1");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, N("update ##scripted set nm = 'z' where id > 7"), SQL_NTS)))
        << DiagText(SQL_HANDLE_STMT, stmt);
    SQLLEN changed = 0;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLRowCount(stmt, &changed)));
    EXPECT_EQ(changed, 1);
    SQLFreeStmt(stmt, SQL_CLOSE);
    Exec(stmt, "set rowcount 0");
    EXPECT_EQ(Scalar(stmt, "select count(*) from ##scripted where nm = 'z'"), "1");
    EXPECT_EQ(Scalar(stmt, "select max(id) from ##scripted"), "9") << "the identity goes on after 7";
}
