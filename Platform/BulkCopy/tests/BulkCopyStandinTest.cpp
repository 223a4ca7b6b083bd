// The bulk-copy library on its own, over the SQLite ODBC driver: how a bound
// program variable gives its value, what bcp_bind refuses, and table names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "BulkCopy.h"

#include <sql.h>
#include <sqlext.h>

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A database file in a fresh directory, with an open ODBC connection.
class Database {
public:
    Database() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bcp-XXXXXX").string();
        m_dir = mkdtemp(pattern.data());
        static bool once = [] {
            static std::string home = (std::filesystem::temp_directory_path() / "vantrel-bcp-odbc.ini").string();
            std::ofstream(home).flush();
            setenv("ODBCSYSINI", VANTREL_BIN_DIR "/../etc", 1);
            setenv("ODBCINI", home.c_str(), 1);
            return true;
        }();
        (void)once;
        path = m_dir + "/t.db";
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, m_env, &dbc);
        std::string cs = "DRIVER={SQLite3};DATABASE=" + path;
        connected = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                     nullptr, SQL_DRIVER_NOPROMPT) == SQL_SUCCESS;
    }
    ~Database() {
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
        std::filesystem::remove_all(m_dir);
    }
    // The sqlite3 command's output for the SQL, without the last line end.
    std::string Sqlite3(const std::string& sql) const {
        std::string in = m_dir + "/in.sql", out = m_dir + "/out.txt";
        std::ofstream(in) << sql << "\n";
        std::string command = "sqlite3 -batch -noheader '" + path + "' < '" + in + "' > '" + out + "' 2>&1";
        int rc = std::system(command.c_str());
        std::string text = Slurp(out);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return rc == 0 ? text : "ERROR " + text;
    }
    // The text of the first diagnostic record of the last bulk-copy call.
    std::string Diagnostic() const {
        char16_t state[6], text[512];
        int32_t native = 0;
        if (bcp_getdiagrecW(dbc, 1, state, &native, text, 512, nullptr) != SQL_SUCCESS) return "";
        std::string s;
        for (char16_t* p = text; *p; ++p) s.push_back(*p < 128 ? static_cast<char>(*p) : '?');
        return s;
    }

    std::string path;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;

private:
    std::string m_dir;
    SQLHENV m_env = SQL_NULL_HENV;
};

}  // namespace

// One value per case goes through bcp_bind / bcp_sendrow / bcp_batch and is
// read back by the sqlite3 command as quote(v).
TEST(BulkCopyStandinTest, BoundVariableGivesItsValue) {
    struct Case {
        const char* name;
        BCPINT type;
        int prefix;
        DBINT dataLength;
        const char* terminator;
        std::string bytes;  // the program variable, prefix included
        const char* expected;
    } cases[] = {
        {"4-byte prefix", SQLCHARACTER, 4, SQL_VARLEN_DATA, nullptr, std::string("\x03\0\0\0abcd", 8), "'abc'"},
        {"2-byte prefix", BCP_SQLVARCHAR, 2, SQL_VARLEN_DATA, nullptr, std::string("\x02\0abc", 5), "'ab'"},
        {"8-byte prefix", SQLBIGCHAR, 8, SQL_VARLEN_DATA, nullptr, std::string("\x01\0\0\0\0\0\0\0z", 9), "'z'"},
        {"1-byte prefix 0xff is NULL", SQLCHARACTER, 1, SQL_VARLEN_DATA, nullptr, std::string("\xff" "abc", 4), "NULL"},
        {"4-byte prefix -1 is NULL", SQLINT4, 4, 4, nullptr, std::string("\xff\xff\xff\xff\x01\0\0\0", 8), "NULL"},
        {"fixed data length", SQLCHARACTER, 0, 3, nullptr, "abcdef", "'abc'"},
        {"shorter of prefix and length", SQLCHARACTER, 4, 2, nullptr, std::string("\x05\0\0\0hello", 9), "'he'"},
        {"terminator", SQLCHARACTER, 0, SQL_VARLEN_DATA, "", std::string("hello\0xx", 8), "'hello'"},
        {"terminator inside the length", SQLTEXT, 4, SQL_VARLEN_DATA, ";", std::string("\x06\0\0\0ab;cde", 10), "'ab'"},
        {"null data length", SQLCHARACTER, 0, SQL_NULL_DATA, nullptr, "abc", "NULL"},
        {"int4", SQLINT4, 0, 4, nullptr, std::string("\x40\xe2\x01\0", 4), "123456"},
        {"int2", SQLINT2, 0, 2, nullptr, std::string("\xfb\xff", 2), "-5"},
        {"int1", SQLINT1, 0, 1, nullptr, std::string("\xc8", 1), "200"},
        {"bit", SQLBIT, 0, 1, nullptr, std::string("\x01", 1), "1"},
        {"int8", SQLINT8, 0, 8, nullptr, std::string("\0\0\0\0\0\0\0\x40", 8), "4611686018427387904"},
        {"flt8", SQLFLT8, 0, 8, nullptr, std::string("\0\0\0\0\0\0\x04\x40", 8), "2.5"},
        {"flt4", SQLFLT4, 0, 4, nullptr, std::string("\0\0\0\x3f", 4), "0.5"},
        {"fixed type of length 0 is NULL", SQLINT4, 0, 0, nullptr, std::string("\x01\0\0\0", 4), "NULL"},
        {"UTF-16 text", SQLNVARCHAR, 4, SQL_VARLEN_DATA, nullptr, std::string("\x04\0\0\0\xe9\0z\0", 8), "'\xc3\xa9z'"},
        {"image", SQLIMAGE, 4, SQL_VARLEN_DATA, nullptr, std::string("\x03\0\0\0\0\x01\xff", 7), "X'0001FF'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db;
        ASSERT_TRUE(db.connected);
        ASSERT_EQ(db.Sqlite3("create table t (v);"), "");
        ASSERT_EQ(bcp_initA(db.dbc, "t", nullptr, nullptr, DB_IN), SUCCEED) << db.Diagnostic();
        const unsigned char* terminator = c.terminator ? reinterpret_cast<const unsigned char*>(c.terminator) : nullptr;
        BCPINT terminatorLength = c.terminator ? static_cast<BCPINT>(std::strlen(c.terminator) ? std::strlen(c.terminator) : 1) : 0;
        ASSERT_EQ(bcp_bind(db.dbc, reinterpret_cast<const unsigned char*>(c.bytes.data()), c.prefix, c.dataLength, terminator,
                           terminatorLength, c.type, 1),
                  SUCCEED)
            << db.Diagnostic();
        ASSERT_EQ(bcp_sendrow(db.dbc), SUCCEED) << db.Diagnostic();
        EXPECT_EQ(bcp_done(db.dbc), 1) << db.Diagnostic();
        EXPECT_EQ(db.Sqlite3("select quote(v) from t;"), c.expected);
    }
}

TEST(BulkCopyStandinTest, BindRefusesWhatItCannotSend) {
    Database db;
    ASSERT_TRUE(db.connected);
    ASSERT_EQ(db.Sqlite3("create table t (a, b);"), "");
    int32_t value = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
    EXPECT_EQ(bcp_bind(db.dbc, p, 0, 4, nullptr, 0, SQLINT4, 1), FAIL);
    EXPECT_NE(db.Diagnostic().find("called without a bulk copy"), std::string::npos) << db.Diagnostic();
    EXPECT_EQ(bcp_sendrow(db.dbc), FAIL);
    ASSERT_EQ(bcp_initA(db.dbc, "t", nullptr, nullptr, DB_IN), SUCCEED);
    struct Case {
        const char* name;
        BCPINT prefix;
        DBINT length;
        BCPINT terminatorLength;
        BCPINT type;
        BCPINT ordinal;
        const char* diagnostic;
    } cases[] = {
        {"ordinal 0", 0, 4, 0, SQLINT4, 0, "Column 0 does not exist in [t] (it has 2 columns)"},
        {"ordinal past the last", 0, 4, 0, SQLINT4, 3, "Column 3 does not exist in [t]"},
        {"unknown type", 0, 4, 0, 0x99, 1, "Bulk-copy type 153 is not supported"},
        {"prefix of 3 bytes", 3, SQL_VARLEN_DATA, 0, SQLCHARACTER, 1, "Prefix length 3 is not valid"},
        {"negative length", 0, -5, 0, SQLCHARACTER, 1, "Data length -5 is not valid"},
        {"terminator without bytes", 0, SQL_VARLEN_DATA, 2, SQLCHARACTER, 1, "Terminator length 2 is not valid"},
        {"text without any length", 0, SQL_VARLEN_DATA, 0, SQLCHARACTER, 2, "needs a prefix, a length or a terminator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bcp_bind(db.dbc, p, c.prefix, c.length, nullptr, c.terminatorLength, c.type, c.ordinal), FAIL);
        EXPECT_NE(db.Diagnostic().find(c.diagnostic), std::string::npos) << db.Diagnostic();
    }
    // A new column joins only at the start of a batch.
    ASSERT_EQ(bcp_bind(db.dbc, p, 0, 4, nullptr, 0, SQLINT4, 1), SUCCEED);
    ASSERT_EQ(bcp_sendrow(db.dbc), SUCCEED);
    EXPECT_EQ(bcp_bind(db.dbc, p, 0, 4, nullptr, 0, SQLINT4, 2), FAIL);
    EXPECT_EQ(bcp_bind(db.dbc, p, 0, 4, nullptr, 0, SQLINT4, 1), SUCCEED);  // pointing anew is fine
    EXPECT_EQ(bcp_control(db.dbc, 99, nullptr), FAIL);
    EXPECT_EQ(bcp_done(db.dbc), 1);
    EXPECT_EQ(db.Sqlite3("select quote(a), quote(b) from t;"), "0|NULL");
}

TEST(BulkCopyStandinTest, TableNames) {
    struct Case {
        const char* name;
        BCPRETCODE result;
    } cases[] = {
        {"t", SUCCEED}, {"[t]", SUCCEED}, {"\"t\"", SUCCEED}, {"main.t", SUCCEED}, {"[main].[t]", SUCCEED},
        {"[t", FAIL}, {"a.b.c.d", FAIL}, {"", FAIL}, {"[t]x", FAIL}, {"nosuch", FAIL},
    };
    Database db;
    ASSERT_TRUE(db.connected);
    ASSERT_EQ(db.Sqlite3("create table t (a);"), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bcp_initA(db.dbc, c.name, nullptr, nullptr, DB_IN), c.result) << db.Diagnostic();
    }
    EXPECT_EQ(bcp_initA(db.dbc, "t", "data.bcp", nullptr, DB_IN), FAIL);
    EXPECT_EQ(bcp_initA(db.dbc, "t", nullptr, nullptr, DB_OUT), FAIL);
}

TEST(BulkCopyStandinTest, ControlBatchSendsOnItsOwn) {
    Database db;
    ASSERT_TRUE(db.connected);
    ASSERT_EQ(db.Sqlite3("create table t (a integer);"), "");
    ASSERT_EQ(bcp_initA(db.dbc, "t", nullptr, nullptr, DB_IN), SUCCEED);
    ASSERT_EQ(bcp_control(db.dbc, BCPBATCH, reinterpret_cast<void*>(static_cast<intptr_t>(2))), SUCCEED);
    int32_t value = 0;
    ASSERT_EQ(bcp_bind(db.dbc, reinterpret_cast<const unsigned char*>(&value), 0, 4, nullptr, 0, SQLINT4, 1), SUCCEED);
    for (value = 1; value <= 3; ++value) ASSERT_EQ(bcp_sendrow(db.dbc), SUCCEED);
    EXPECT_EQ(db.Sqlite3("select count(*) from t;"), "2");
    EXPECT_EQ(bcp_done(db.dbc), 1);
    EXPECT_EQ(db.Sqlite3("select group_concat(a) from t;"), "1,2,3");
}
