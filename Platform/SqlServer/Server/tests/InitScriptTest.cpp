#include "InitScript.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace SqlStandin::Server;

TEST(SqlStandinServerInitScript, EveryCommandIsRead) {
    ::setenv("STANDIN_TEST_PASSWORD", "from env", 1);
    const std::string text =
        "# a test instance\n"
        "\n"
        "name Inst1\n"
        "servername HOST\\Inst1\n"
        "version 7\n"
        "port 0\n"
        "login sa S3cret\n"
        "login app env:STANDIN_TEST_PASSWORD appdb\n"
        "login-os vantrel\n"
        "database appdb\n"
        "description pubs.desc\n"
        "description /abs/other.desc\n"
        "fault refuse_logins 1\n"
        "fault fault.drop_after 3\n"
        "fault fail_family insert,update\n"
        "collation Latin1_General_CI_AS\n"
        "database exact Latin1_General_BIN\n";
    InitScript s;
    std::string err;
    ASSERT_TRUE(ParseInitScript(text, "/scripts", s, err)) << err;
    EXPECT_EQ(s.name.value_or(""), "Inst1");
    EXPECT_EQ(s.serverName.value_or(""), "HOST\\Inst1");
    EXPECT_EQ(s.version.value_or(0), 7);
    EXPECT_EQ(s.port.value_or(-1), 0);
    ASSERT_EQ(s.logins.size(), 3u);
    EXPECT_EQ(s.logins[0].name, "sa");
    EXPECT_EQ(s.logins[0].password, "S3cret");
    EXPECT_EQ(s.logins[0].defaultDb, "");
    EXPECT_FALSE(s.logins[0].osLogin);
    EXPECT_EQ(s.logins[1].password, "from env");
    EXPECT_EQ(s.logins[1].defaultDb, "appdb");
    EXPECT_EQ(s.logins[1].line, 8);
    EXPECT_TRUE(s.logins[2].osLogin);
    EXPECT_EQ(s.logins[2].name, "vantrel");
    ASSERT_EQ(s.databases.size(), 4u);
    EXPECT_FALSE(s.databases[0].fromDescription);
    EXPECT_EQ(s.databases[0].value, "appdb");
    EXPECT_EQ(s.databases[0].collation, "") << "the server's collation";
    EXPECT_EQ(s.databases[3].value, "exact");
    EXPECT_EQ(s.databases[3].collation, "Latin1_General_BIN");
    EXPECT_EQ(s.collation.value_or(""), "Latin1_General_CI_AS");
    EXPECT_EQ(s.databases[1].value, "/scripts/pubs.desc");
    EXPECT_EQ(s.databases[2].value, "/abs/other.desc");
    ASSERT_EQ(s.faults.size(), 3u);
    EXPECT_EQ(s.faults[0].key, "refuse_logins");
    EXPECT_EQ(s.faults[1].key, "drop_after");
    EXPECT_EQ(s.faults[1].value, "3");
    EXPECT_EQ(s.faults[2].value, "insert,update");
}

TEST(SqlStandinServerInitScript, BadLinesAreRefusedWithTheirLineNumber) {
    ::unsetenv("STANDIN_TEST_UNSET");
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // the start of the error
    };
    const std::vector<Case> cases = {
        {"unknown command", "name A\nfrobnicate x\n", "line 2: unknown command 'frobnicate'"},
        {"version other than 7 or 8", "version 9\n", "line 1: version must be 7"},
        {"port out of range", "\n\nport 65536\n", "line 3: port must be"},
        {"port not a number", "port 12ab\n", "line 1: port must be"},
        {"negative port", "port -1\n", "line 1: port must be"},
        {"login without a password", "login sa\n", "line 1: usage: login"},
        {"login with too many fields", "login sa pw db extra\n", "line 1: usage: login"},
        {"password from an unset variable", "# x\nlogin app env:STANDIN_TEST_UNSET\n",
         "line 2: environment variable 'STANDIN_TEST_UNSET'"},
        {"empty variable name", "login app env:\n", "line 1: environment variable ''"},
        {"instance name leaving the folder", "name ../evil\n", "line 1: instance name"},
        {"unknown fault", "fault slow_down 1\n", "line 1: unknown fault"},
        {"refuse_logins not 0 or 1", "fault refuse_logins yes\n", "line 1: fault refuse_logins"},
        {"drop_after not a count", "fault drop_after -2\n", "line 1: fault drop_after"},
        {"empty family in the list", "fault fail_family insert,,update\n", "line 1: fault fail_family"},
        {"database without a name", "database\n", "line 1: usage: database"},
        {"login-os with a password", "login-os me pw\n", "line 1: login-os takes only 'sysadmin' after the user"},
        {"login-os with too many words", "login-os me sysadmin pw\n", "line 1: usage: login-os"},
        {"database with a bad collation", "database d Latin1_General\n", "line 1: 'Latin1_General' is not a collation"},
        {"collation that names no case rule", "collation Latin1\n", "line 1: 'Latin1' is not a collation"},
        {"collation without a name", "collation\n", "line 1: usage: collation"},
    };
    for (const Case& c : cases) {
        InitScript s;
        std::string err;
        EXPECT_FALSE(ParseInitScript(c.text, "/base", s, err)) << c.name;
        EXPECT_EQ(err.substr(0, c.expected.size()), c.expected) << c.name << ": " << err;
    }
}

TEST(SqlStandinServerInitScript, ErrorsNeverShowAPassword) {
    // A bad default-database field count after a real password: the error
    // names the line and the usage, not the password.
    InitScript s;
    std::string err;
    EXPECT_FALSE(ParseInitScript("login sa TopSecret99 db extra\n", "/", s, err));
    EXPECT_EQ(err.find("TopSecret99"), std::string::npos) << err;
}

TEST(SqlStandinServerInitScript, MissingFileIsReported) {
    InitScript s;
    std::string err;
    EXPECT_FALSE(ReadInitScript("/nonexistent/dir/init.txt", s, err));
    EXPECT_NE(err.find("/nonexistent/dir/init.txt"), std::string::npos) << err;
}

namespace {

TEST(InitScriptSysadminTest, OsLoginMayBeAnAdministrator) {
    using namespace SqlStandin::Server;
    InitScript s;
    std::string err;
    ASSERT_TRUE(ParseInitScript("login-os ann sysadmin\nlogin-os bob\n", "", s, err)) << err;
    ASSERT_EQ(s.logins.size(), 2u);
    EXPECT_TRUE(s.logins[0].osLogin);
    EXPECT_TRUE(s.logins[0].sysadmin);
    EXPECT_FALSE(s.logins[1].sysadmin);
    InitScript bad;
    EXPECT_FALSE(ParseInitScript("login-os ann root\n", "", bad, err));
    EXPECT_NE(err.find("login-os takes only 'sysadmin'"), std::string::npos) << err;
}

TEST(InitScriptSysadminTest, SqlLoginMayBeASysadmin) {
    using namespace SqlStandin::Server;
    InitScript s;
    std::string err;
    ASSERT_TRUE(ParseInitScript("login col pw master sysadmin\nlogin ann pw sysadmin\nlogin bob pw appdb\n", "", s, err))
        << err;
    ASSERT_EQ(s.logins.size(), 3u);
    EXPECT_TRUE(s.logins[0].sysadmin);
    EXPECT_EQ(s.logins[0].defaultDb, "master");
    EXPECT_TRUE(s.logins[1].sysadmin);
    EXPECT_EQ(s.logins[1].defaultDb, "");
    EXPECT_FALSE(s.logins[2].sysadmin);
    EXPECT_EQ(s.logins[2].defaultDb, "appdb");
    InitScript bad;
    EXPECT_FALSE(ParseInitScript("login col pw master sysadmin extra\n", "", bad, err));
}

}  // namespace
