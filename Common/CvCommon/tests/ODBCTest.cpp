#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <vector>

#include "ODBC.h"
#include "StringUtil.h"
#include "OdbcTestSupport.h"

namespace {

// Splits a connection string by the ODBC grammar: attributes separated by
// ";", a value either up to the next ";" or in braces with "}}" for "}".
bool ParseConnectionString(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t eq = text.find('=', i);
        if (eq == std::string::npos) return false;
        std::string key = text.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < text.size() && text[i] == '{') {
            ++i;
            for (;;) {
                if (i >= text.size()) return false;
                if (text[i] == '}') {
                    if (i + 1 < text.size() && text[i + 1] == '}') {
                        value.push_back('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value.push_back(text[i++]);
            }
            if (i < text.size() && text[i] != ';') return false;
        } else {
            size_t end = text.find(';', i);
            if (end == std::string::npos) end = text.size();
            value = text.substr(i, end - i);
            i = end;
        }
        out.emplace_back(key, value);
        if (i < text.size()) ++i;  // the ";"
    }
    return true;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}  // namespace

TEST(ODBCTest, ConnectExecuteAndFetchToTheEnd) {
    SqliteDatabase db;
    std::u16string cs = db.WideConnectionString();
    ODBC::Connection connection(cs.c_str());
    EXPECT_TRUE(connection.IsConnected());
    ODBC::Statement statement(connection);
    statement.ExecDirect("create table t (id integer, name text)");
    statement.ExecDirect(u"insert into t values (1, 'one')");
    statement.ExecDirect("insert into t values (2, 'two')");
    statement.ExecDirect(u"insert into t values (3, 'three')");

    statement.ExecDirect(u"select id, name from t order by id");
    {
        ODBC::ResultSet rs(statement);
        EXPECT_EQ(rs.GetColumnCount(), 2);
        std::vector<std::string> names;
        int32_t sum = 0;
        while (rs.Fetch()) {
            int32_t id = 0;
            char name[32] = {};
            SQLLEN length = 0;
            rs.GetData(1, SQL_C_SLONG, &id, sizeof id, nullptr);
            rs.GetData(2, SQL_C_CHAR, name, sizeof name, &length);
            sum += id;
            names.emplace_back(name, static_cast<size_t>(length));
        }
        EXPECT_EQ(sum, 6);
        EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
        // Past the end the fetch stays false and throws nothing.
        EXPECT_FALSE(rs.Fetch());
        EXPECT_FALSE(rs.MoreResults());
    }
    // The result set closed the cursor: the statement runs the next text.
    statement.ExecDirect("update t set name = 'x' where id >= 2");
    ODBC::ResultSet rs(statement);
    EXPECT_EQ(rs.GetAffectedRowCount(), 2);
}

TEST(ODBCTest, FailingStatementThrowsEveryDiagnosticRecord) {
    SqliteDatabase db;
    ODBC::Connection connection(db.ConnectionString().c_str());
    ODBC::Statement statement(connection);
    struct Case {
        bool wide;
        const char* function;
    } cases[] = {{true, "SQLExecDirectW"}, {false, "SQLExecDirectA"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        try {
            if (c.wide) statement.ExecDirect(u"selec 1 from nowhere");
            else statement.ExecDirect("selec 1 from nowhere");
            FAIL() << "no exception";
        } catch (const ODBC::Exception& e) {
            std::string message = e.GetMessage();
            std::regex form(std::string("ODBC error in ") + c.function + "\n(\t[0-9A-Z]{5}:-?[0-9]+:[^\n]*\n)+");
            EXPECT_TRUE(std::regex_match(message, form)) << message;
            EXPECT_NE(message.find("syntax error"), std::string::npos) << message;
            EXPECT_EQ(e.GetReturnCode(), SQL_ERROR);
            EXPECT_EQ(std::u16string(e.GetSqlState()), u"HY000");
            std::unique_ptr<CvException> copy(e.Clone());
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy->GetMessage(), e.GetMessage());
            auto* odbcCopy = dynamic_cast<ODBC::Exception*>(copy.get());
            ASSERT_NE(odbcCopy, nullptr);
            EXPECT_EQ(odbcCopy->GetReturnCode(), SQL_ERROR);
            EXPECT_EQ(std::u16string(odbcCopy->GetSqlState()), u"");
        }
    }
    // A failing connect names its ODBC function too.
    try {
        ODBC::Connection bad("DRIVER={No Such Driver};DATABASE=x");
        FAIL() << "no exception";
    } catch (const ODBC::Exception& e) {
        EXPECT_TRUE(StrStartsWith(e.GetMessage(), "ODBC error in SQLDriverConnectA\n\t")) << e.GetMessage();
    }
}

TEST(ODBCTest, StatusCheckByReturnCode) {
    struct Case {
        SQLSMALLINT rc;
        bool throws;
        bool result;
        const char* message;
    } cases[] = {
        {SQL_SUCCESS, false, true, nullptr},
        {SQL_SUCCESS_WITH_INFO, false, true, nullptr},
        {SQL_NO_DATA, false, false, nullptr},
        {SQL_INVALID_HANDLE, true, false, "ODBC Error: Invalid handle in SQLFoo"},
        {SQL_STILL_EXECUTING, true, false, "ODBC error (SQL_STILL_EXECUTING) in SQLFoo\n"},
        {SQL_NEED_DATA, true, false, "ODBC error (SQL_NEED_DATA) in SQLFoo\n"},
        {SQL_ERROR, true, false, "ODBC error in SQLFoo\n"},
        {42, true, false, "Unexpected return code 42 from SQLFoo"},
    };
    ODBC::Environment env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        // A fresh environment has no diagnostic records.
        if (!c.throws) {
            EXPECT_EQ(ODBC::CheckStatus(c.rc, "SQLFoo", SQL_HANDLE_ENV, env.GetHandle()), c.result);
            continue;
        }
        try {
            ODBC::CheckStatus(c.rc, "SQLFoo", SQL_HANDLE_ENV, env.GetHandle());
            FAIL() << "no exception";
        } catch (const ODBC::Exception& e) {
            EXPECT_STREQ(e.GetMessage(), c.message);
            EXPECT_EQ(e.GetReturnCode(), c.rc);
        }
    }
}

TEST(ODBCTest, NeedDataFromExecuteThrows) {
    SqliteDatabase db;
    ODBC::Connection connection(db.ConnectionString().c_str());
    ODBC::Statement statement(connection);
    statement.ExecDirect("create table t (v text)");
    statement.Prepare(u"insert into t values (?)");
    ODBC::Parameters parameters(statement);
    SQLLEN atExecution = SQL_DATA_AT_EXEC;
    char token = 0;
    parameters.Bind(1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, &token, 0, &atExecution);
    try {
        statement.Execute();
        FAIL() << "no exception";
    } catch (const ODBC::Exception& e) {
        EXPECT_TRUE(StrStartsWith(e.GetMessage(), "ODBC error (SQL_NEED_DATA) in SQLExecute\n")) << e.GetMessage();
        EXPECT_EQ(e.GetReturnCode(), SQL_NEED_DATA);
    }
    statement.Cancel();
}

// Every C type the system binds goes in as a parameter and comes back
// through a bound column.
TEST(ODBCTest, ParametersAndColumnBindingsOfEachType) {
    SqliteDatabase db;
    ODBC::Connection connection(db.ConnectionString().c_str());
    ODBC::Statement statement(connection);

    TIMESTAMP_STRUCT stamp = {2026, 12, 15, 3, 4, 5, 678000000};
    int32_t i32 = -2000000000;
    int16_t i16 = -12345;
    uint8_t u8 = 200;
    int64_t i64 = -9000000000000000000LL;
    uint64_t u64 = 18000000000000000000ULL;
    double f64 = 3.25;
    char text[] = "narrow text";
    char16_t wide[] = u"wide \u00e9\u4e2d";
    unsigned char bytes[] = {0, 1, 2, 0xfe, 0xff};
    struct Case {
        const char* name;
        const char* column;
        SQLSMALLINT cType, sqlType;
        void* value;
        SQLLEN length;
    } cases[] = {
        {"slong", "integer", SQL_C_SLONG, SQL_INTEGER, &i32, sizeof i32},
        {"sshort", "integer", SQL_C_SSHORT, SQL_SMALLINT, &i16, sizeof i16},
        {"utinyint", "integer", SQL_C_UTINYINT, SQL_TINYINT, &u8, sizeof u8},
        {"sbigint", "integer", SQL_C_SBIGINT, SQL_BIGINT, &i64, sizeof i64},
        {"ubigint", "text", SQL_C_UBIGINT, SQL_BIGINT, &u64, sizeof u64},
        {"double", "real", SQL_C_DOUBLE, SQL_DOUBLE, &f64, sizeof f64},
        {"char", "text", SQL_C_CHAR, SQL_VARCHAR, text, static_cast<SQLLEN>(std::strlen(text))},
        {"wchar", "text", SQL_C_WCHAR, SQL_WVARCHAR, wide, static_cast<SQLLEN>(sizeof wide - 2)},
        {"binary", "blob", SQL_C_BINARY, SQL_VARBINARY, bytes, sizeof bytes},
        {"timestamp", "timestamp", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, &stamp, sizeof stamp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string table = std::string("t_") + c.name;
        statement.ExecDirect(("create table " + table + " (v " + c.column + ")").c_str());
        statement.Prepare(("insert into " + table + " values (?)").c_str());
        {
            ODBC::Parameters parameters(statement);
            SQLLEN indicator = c.length;
            SQLULEN size = c.cType == SQL_C_CHAR || c.cType == SQL_C_BINARY ? static_cast<SQLULEN>(c.length)
                           : c.cType == SQL_C_WCHAR                        ? static_cast<SQLULEN>(c.length / 2)
                                                                           : 0;
            parameters.Bind(1, SQL_PARAM_INPUT, c.cType, c.sqlType, size, c.cType == SQL_C_TYPE_TIMESTAMP ? 3 : 0,
                            c.value, c.length, &indicator);
            statement.Execute();
            indicator = SQL_NULL_DATA;  // the second row is NULL
            statement.Execute();
        }
        statement.ExecDirect(("select v from " + table + " order by rowid").c_str());
        ODBC::ResultSet rs(statement);
        ODBC::ColumnBindings columns(statement);
        std::vector<unsigned char> back(static_cast<size_t>(c.length) + 2, 0xcc);
        SQLLEN indicator = 0;
        columns.Bind(1, c.cType, back.data(), static_cast<SQLLEN>(back.size()), &indicator);
        ASSERT_TRUE(rs.Fetch());
        if (c.cType == SQL_C_CHAR || c.cType == SQL_C_WCHAR || c.cType == SQL_C_BINARY) {
            EXPECT_EQ(indicator, c.length);
        }
        EXPECT_EQ(std::memcmp(back.data(), c.value, static_cast<size_t>(c.length)), 0);
        ASSERT_TRUE(rs.Fetch());
        EXPECT_EQ(indicator, SQL_NULL_DATA);
        EXPECT_FALSE(rs.Fetch());
    }
}

TEST(ODBCTest, CatalogueCallsAndColumnDescriptions) {
    SqliteDatabase db;
    ODBC::Connection connection(db.ConnectionString().c_str());
    ODBC::Statement statement(connection);
    statement.ExecDirect("create table Orders (OrderId integer primary key, Note text)");
    statement.Columns(nullptr, nullptr, u"Orders", nullptr);
    std::vector<std::string> names;
    {
        ODBC::ResultSet rs(statement);
        while (rs.Fetch()) {
            char name[64] = {};
            SQLLEN length = 0;
            rs.GetData(4, SQL_C_CHAR, name, sizeof name, &length);
            names.emplace_back(name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"OrderId", "Note"}));

    statement.Tables("", "", "Orders", nullptr);
    {
        ODBC::ResultSet rs(statement);
        EXPECT_TRUE(rs.Fetch());
        EXPECT_FALSE(rs.Fetch());
    }

    statement.Prepare("select OrderId, Note from Orders");
    ODBC::ResultSet rs(statement);
    unsigned char name[32] = {};
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rs.DescribeColumn(2, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "Note");
    char16_t label[32] = {};
    SQLSMALLINT labelLength = 0;
    rs.GetColAttr(1, SQL_DESC_NAME, label, sizeof label, &labelLength, nullptr);
    EXPECT_EQ(std::u16string(label), u"OrderId");
    EXPECT_EQ(rs.GetColNumericAttr(1, SQL_DESC_COUNT), 2);
}

TEST(ODBCTest, TransactionsCommitAndRollBack) {
    SqliteDatabase db;
    ODBC::Connection connection(db.ConnectionString().c_str());
    ODBC::Statement statement(connection);
    statement.ExecDirect("create table t (v integer)");
    connection.SetAttr(SQL_ATTR_AUTOCOMMIT, reinterpret_cast<void*>(static_cast<uintptr_t>(SQL_AUTOCOMMIT_OFF)),
                       SQL_IS_UINTEGER);
    statement.ExecDirect("insert into t values (1)");
    connection.Rollback();
    statement.ExecDirect("insert into t values (2)");
    connection.Commit();
    EXPECT_EQ(RunSqlite3(db.path, "select group_concat(v) from t;"), "2");
}

TEST(ODBCTest, ConnectionStringValuesCannotAddAttributes) {
    ODBC::Connection::SetDefaultSqlServerOdbcDriver("SQL Server");
    ODBC::Connection::SetDefaultOracleOdbcDriver("Oracle in Home}1");
    typedef std::vector<std::pair<std::string, std::string>> Attributes;
    struct Case {
        const char* name;
        int32_t vendor;
        const char *server, *database, *login, *password, *app;
        const char* exact;  // the whole string where its form is the point
        Attributes attributes;
    } cases[] = {
        {"plain", DBMS_SQLSERVER, "srv", "db", "sa", "pw", nullptr,
         "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;DATABASE=db", {}},
        {"application part before DATABASE", DBMS_SQLSERVER, "srv", "db", "sa", "pw", "Corvane Agent",
         "DRIVER={SQL Server};SERVER=srv;UID=sa;PWD=pw;APP=Corvane Agent;DATABASE=db", {}},
        {"empty login sends empty UID and PWD", DBMS_SQLSERVER, "srv", "db", "", nullptr, "",
         "DRIVER={SQL Server};SERVER=srv;UID=;PWD=;DATABASE=db", {}},
        {"password with ;", DBMS_SQLSERVER, "srv", "db", "sa", "a;DATABASE=master", nullptr, nullptr,
         {{"DRIVER", "SQL Server"}, {"SERVER", "srv"}, {"UID", "sa"}, {"PWD", "a;DATABASE=master"}, {"DATABASE", "db"}}},
        {"password with } and {", DBMS_SQLSERVER, "srv", "db", "sa", "x};UID={admin", nullptr, nullptr,
         {{"DRIVER", "SQL Server"}, {"SERVER", "srv"}, {"UID", "sa"}, {"PWD", "x};UID={admin"}, {"DATABASE", "db"}}},
        {"server and application with ;", DBMS_SQLSERVER, "a;b", "d}b", "u", "p", "app;PWD=x", nullptr,
         {{"DRIVER", "SQL Server"}, {"SERVER", "a;b"}, {"UID", "u"}, {"PWD", "p"}, {"APP", "app;PWD=x"}, {"DATABASE", "d}b"}}},
        {"oracle", DBMS_ORACLE, "ignored", "orcl", "scott", "t;iger", nullptr, nullptr,
         {{"DRIVER", "Oracle in Home}1"}, {"UID", "scott"}, {"PWD", "t;iger"}, {"DBQ", "orcl"}, {"DBA", "W"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DBMSINFO info = {c.vendor};
        char out[1024];
        ODBC::BuildConnectionString(c.server, c.database, c.login, c.password, c.app, info, out, sizeof out);
        if (c.exact) {
            EXPECT_STREQ(out, c.exact);
        } else {
            Attributes parsed;
            ASSERT_TRUE(ParseConnectionString(out, parsed)) << out;
            EXPECT_EQ(parsed, c.attributes) << out;
        }
    }
    ODBC::Connection::SetDefaultOracleOdbcDriver(nullptr);

    // A value with a NUL, a vendor of neither kind and a string longer than the area are refused.
    std::string v;
    EXPECT_FALSE(ODBC::AppendConnectionValue(v, std::string_view("pa\0ss", 5)));
    EXPECT_FALSE(ODBC::AppendBracedValue(v, std::string_view("dr\0v", 4)));
    DBMSINFO unknown = {3};
    char out[1024];
    try {
        ODBC::BuildConnectionString("s", "d", "l", "p", nullptr, unknown, out, sizeof out);
        FAIL() << "no exception";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "Unknown DBMS Vendor");
        EXPECT_GT(e.GetLine(), 0);
    }
    DBMSINFO sqlServer = {DBMS_SQLSERVER};
    std::string longName(1100, 'n');
    EXPECT_THROW(ODBC::BuildConnectionString(longName.c_str(), "d", "l", "p", nullptr, sqlServer, out, sizeof out),
                 CvAppException);
}

TEST(ODBCTest, IdentifiersAreQuotedWithBracketsDoubled) {
    EXPECT_EQ(Narrow(ODBC::QuoteIdentifier(u"plain")), "[plain]");
    EXPECT_EQ(Narrow(ODBC::QuoteIdentifier(u"a]b]]")), "[a]]b]]]]]");
    EXPECT_EQ(Narrow(ODBC::QuoteIdentifier(u"x]; drop table t; --")), "[x]]; drop table t; --]");
    EXPECT_EQ(ODBC::QuoteIdentifier(std::string("a]b]]")), "[a]]b]]]]]");
    EXPECT_EQ(ODBC::QuoteIdentifier(std::string("")), "[]");
}

TEST(ODBCTest, CompareVersions) {
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {
        {"10.0", "9.2", 1}, {"2.5", "2.5.0", -1}, {"", "", 0}, {"03.51", "03.52", -1},
        {"03.52", "03.52", 0}, {"8.1.7", "8.1", 1}, {"", "1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(ODBC::CompareVersions(c.a, c.b), c.result);
        EXPECT_EQ(ODBC::CompareVersions(c.b, c.a), -c.result);
    }
    const char* p = "12.3";
    EXPECT_EQ(ODBC::GetNextNumber(p), 12);
    EXPECT_EQ(ODBC::GetNextNumber(p), 3);
    EXPECT_EQ(ODBC::GetNextNumber(p), -1);
}

// The driver search reads odbcinst.ini, which unixODBC takes from ODBCSYSINI
// once per process: each case runs the helper program on its own file.
TEST(ODBCTest, OracleDriverIsTheNewestByDriverOdbcVersion) {
    struct Case {
        const char* name;
        const char* ini;
        const char* expected;
    } cases[] = {
        {"newer version wins",
         "[Oracle in OraHome81]\nDriver=/nonexistent/liboraodbc.so\nDriverODBCVer=03.51\n\n"
         "[ORACLE ODBC 9]\nDriver=/nonexistent/libsqora.so\nDriverODBCVer=03.52\n\n"
         "[Ora]\nDriver=/nonexistent/libora.so\nDriverODBCVer=09.00\n",
         "driver=ORACLE ODBC 9\nDRIVER={ORACLE ODBC 9};UID=scott;PWD=tiger;DBQ=orcl;DBA=W;\n"},
        {"equal versions go to the later",
         "[Oracle A]\nDriver=/nonexistent/a.so\nDriverODBCVer=03.52\n\n"
         "[oracle B]\nDriver=/nonexistent/b.so\nDriverODBCVer=03.52\n",
         "driver=oracle B\nDRIVER={oracle B};UID=scott;PWD=tiger;DBQ=orcl;DBA=W;\n"},
        {"no oracle driver",
         "[SQLite3]\nDriver=/nonexistent/sqlite.so\n\n[Ora]\nDriver=/nonexistent/ora.so\nDriverODBCVer=03.52\n",
         "driver=(none)\nThere is no Oracle ODBC Driver installed on this machine\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::ofstream(dir / "odbcinst.ini") << c.ini;
        std::ofstream(dir / "odbc.ini").flush();
        std::string command = "ASAN_OPTIONS=detect_leaks=0 ODBCSYSINI='" + dir.path() + "' ODBCINI='" +
                              (dir / "odbc.ini") + "' '" VANTREL_BIN_DIR "/odbc-oracle-driver' > '" +
                              (dir / "out.txt") + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(ReadWholeFile(dir / "out.txt"), c.expected);
    }
}
