// The repository configuration functions against the SQL Server stand-in:
// one instance REPO on a machine root of the test program's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "DB.h"
#include "ImportTestSupport.h"
#include "OdbcTestSupport.h"
#include "RepositoryAgentTestSupport.h"
#include "StandinProcess.h"
#include "Stowkeep.h"
#include "TestSupport.h"

namespace {

const char* kServer = "(local)\\REPO";

using RepAgentTesting::Exec;

// The shipped configuration-table script as it is: the runner gives its
// tables' owner.
std::string ConfigScriptText() {
    // A file that cannot be opened gives an empty text and no error here; the tests that run the
    // script then fail.
    std::ifstream in(VANTREL_REPAGENT_SQL_DIR "/repserveradd.sql");
    std::stringstream body;
    body << in.rdbuf();
    return body.str();
}

class Environment {
public:
    static Environment& Get() {
        // Built on the first call and kept until the program ends, so the server starts once. What
        // one test makes in a database is still there for the next, which is why tests use
        // databases of their own or drop their tables.
        static Environment environment;
        return environment;
    }
    // Empty when the server started. The constructor has no way to fail a test, so it leaves the
    // reason here for SetUp to check.
    const std::string& Error() const { return m_error; }
    std::string Path(const std::string& name) const { return m_dir / name; }
    // Each call makes a new connection that the caller owns. The constructor's outcome is not
    // checked here; a test that cares asks isObjectReady().
    std::unique_ptr<DB> Connect(const char* database = "master") {
        return std::make_unique<DB>(kServer, database, "sa", "secret", nullptr);
    }
    std::string WriteScript(const std::string& name, const std::string& text) {
        std::string path = Path(name);
        // The unnamed stream closes at the end of this statement, so the script is complete on
        // disk before its path is returned. A script of the same name is overwritten.
        std::ofstream(path) << text;
        return path;
    }

private:
    // The machine root variable is set by the initialiser, before the server is started against
    // the same folder.
    Environment() : m_root("VANTREL_MACHINE_ROOT", m_dir / "machine") {
        UseProjectOdbcIni();
        std::filesystem::create_directories(m_dir / "machine");
        // The login must match the one Connect uses. Only corvane and repo1 are listed, so
        // newconfig and rowconfig have to be created by the code under test.
        SqlStandin::Testing::WriteFile(m_dir / "init.txt",
                                       "name REPO\nversion 8\nlogin sa secret\ndatabase corvane\ndatabase repo1\n");
        if (!m_server.Start(m_dir / "inst", m_dir / "machine", m_dir / "init.txt")) {
            m_error = m_server.Error();
            return;
        }
        DB::SetOdbcDriver("SQL Server");
    }

    // The folder is declared first so that it is destroyed last, after the server that runs in it
    // and the variable that points to it.
    TempDir m_dir;
    ScopedEnv m_root;
    SqlStandin::Testing::StandinProcess m_server;
    std::string m_error;
};

// What a call printed on standard output.
template <typename Call>
std::string Printed(Call call) {
    // Flushing before the capture keeps text printed earlier out of the result; the flush after
    // the call brings in what the call left buffered.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class RepConfigTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so a server that did not start is reported
    // with its reason and not as a row of ODBC errors.
    void SetUp() override { ASSERT_EQ(Environment::Get().Error(), ""); }
};

// The configuration database does not exist: it is made over a connection
// to master, and the script's tables are made in it.
TEST_F(RepConfigTest, ConfigurationTablesAreMadeInADatabaseMadeOverMaster) {
    const std::string script = Environment::Get().WriteScript("repserveradd.sql", ConfigScriptText());
    auto master = Environment::Get().Connect();
    ASSERT_TRUE(master->isObjectReady()) << master->GetSTMTError();
    // 7 is neither answer, so the 0 expected below shows that the function wrote to it.
    int exists = 7;
    EXPECT_EQ(CheckServerForRepConfig(master.get(), "newconfig", &exists), 1);
    EXPECT_EQ(exists, 0) << "a database that does not exist";

    ASSERT_EQ(CreateRepConfigTables(kServer, "newconfig", "sa", "secret", script.c_str()), 1);
    // The master connection opened before the tables existed is used again, so the check must look
    // at the server afresh.
    EXPECT_EQ(CheckServerForRepConfig(master.get(), "newconfig", &exists), 1);
    EXPECT_EQ(exists, 1);
    auto config = Environment::Get().Connect("newconfig");
    EXPECT_EQ(Rows(*config, "select value from corvAuditRepConfigVars where optionname = 'Status'"),
              std::vector<std::string>{"0"});
}

// An existing configuration database is used; a name that is no identifier
// is refused before any SQL.
TEST_F(RepConfigTest, AnExistingConfigurationDatabaseIsUsedAndABadNameRefused) {
    const std::string script = Environment::Get().WriteScript("configmarker.sql", "create table configmarker (a int)\nGO\n");
    ASSERT_EQ(CreateRepConfigTables(kServer, "repo1", "sa", "secret", script.c_str()), 1);
    auto repo = Environment::Get().Connect("repo1");
    // A count of 0 means more than no rows: the query could not succeed unless the table had been
    // made in repo1.
    EXPECT_EQ(Scalar(*repo, "select count(*) from configmarker"), "0");
    auto master = Environment::Get().Connect();
    EXPECT_EQ(Scalar(*master, "select count(*) from sysobjects where name = 'configmarker'"), "0") << "not made in master";
    for (const char* bad : {"x]; drop table configmarker --", "two words", ""}) {
        std::string printed =
            Printed([&] { EXPECT_EQ(CreateRepConfigTables(kServer, bad, "sa", "secret", script.c_str()), 0) << bad; });
        // The whole output is compared, so an ODBC error printed beside the refusal would fail the
        // test too.
        EXPECT_EQ(printed, std::string("Error: invalid database name '") + bad + "'\n");
    }
    // The table can still be read, so the drop statement hidden in the first bad name was not run.
    EXPECT_EQ(Scalar(*repo, "select count(*) from configmarker"), "0");
}

TEST_F(RepConfigTest, TheCheckWantsAllThreeTables) {
    auto db = Environment::Get().Connect("corvane");
    // One column a table is enough, since the check is about the tables being there and not about
    // their shipped columns. With two of the three the call still returns 1, and only exists says
    // no.
    ASSERT_EQ(Exec(*db, "create table corvAuditRepRepositories (repositoryid int)"), "");
    ASSERT_EQ(Exec(*db, "create table corvAuditRepHistory (rowkey int)"), "");
    int exists = 7;
    EXPECT_EQ(CheckServerForRepConfig(db.get(), "corvane", &exists), 1);
    EXPECT_EQ(exists, 0);
    ASSERT_EQ(Exec(*db, "create table corvAuditRepConfigVars (optionname varchar(255))"), "");
    EXPECT_EQ(CheckServerForRepConfig(db.get(), "corvane", &exists), 1);
    EXPECT_EQ(exists, 1);
    // corvane is shared by the whole program, and the test of ODBC failures needs it without these
    // tables.
    for (const char* table : {"corvAuditRepRepositories", "corvAuditRepHistory", "corvAuditRepConfigVars"})
        Exec(*db, std::string("drop table ") + table);
}

TEST_F(RepConfigTest, ScriptsThatCannotRunPrintWhy) {
    EXPECT_EQ(Printed([] { EXPECT_EQ(CreateRepositoryTables(kServer, "repo1", "sa", "secret", ""), 0); }), "");
    const std::string missing = Environment::Get().Path("no-such-script.sql");
    // The printed error 2 is the Windows code for a file that is not found.
    EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateRepositoryTables(kServer, "repo1", "sa", "secret", missing.c_str()), 0); }),
              "Error: failed to open script file '" + missing + "', last error: 2\n");
    // The first batch is valid and the second is not, so the error must come from a later batch;
    // the printed text is checked for the table that batch names.
    const std::string bad = Environment::Get().WriteScript("bad.sql", "create table ok1 (a int)\nGO\nselect * from nosuchtable\nGO\n");
    std::string printed = Printed([&] { EXPECT_EQ(CreateRepositoryTables(kServer, "repo1", "sa", "secret", bad.c_str()), 0); });
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // driver's own wording open.
    EXPECT_EQ(printed.rfind("ODBC error: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("nosuchtable"), std::string::npos) << printed;
    // The wrong password makes the connection fail before the script can matter, and the error has
    // the same prefix.
    printed = Printed([&] { EXPECT_EQ(CreateRepositoryTables(kServer, "repo1", "sa", "wrong", bad.c_str()), 0); });
    EXPECT_EQ(printed.rfind("ODBC error: ", 0), 0u) << printed;
}

// The repository script runs in the repository database, with %DATABASE%
// its name.
TEST_F(RepConfigTest, RepositoryTablesAreMadeInTheRepositoryDatabase) {
    // The last batch has no closing GO, so the text after the last separator must run as well.
    const std::string script = Environment::Get().WriteScript(
        "viewrows.sql", "-- CORV_SCHEMA_VERSION = '2.3.1005.134.0'\ncreate table marker (name varchar(40))\nGO\n"
                        "insert into marker values ('%DATABASE%')\n");
    ASSERT_EQ(CreateRepositoryTables(kServer, "repo1", "sa", "secret", script.c_str()), 1);
    auto repo = Environment::Get().Connect("repo1");
    EXPECT_EQ(Rows(*repo, "select name from marker"), std::vector<std::string>{"repo1"});
}

TEST_F(RepConfigTest, ARepositoryRowIsAddedFoundAndDeleted) {
    const std::string script = Environment::Get().WriteScript("repserveradd.sql", ConfigScriptText());
    ASSERT_EQ(CreateRepConfigTables(kServer, "rowconfig", "sa", "secret", script.c_str()), 1);
    auto master = Environment::Get().Connect();
    int exists = 7;
    // Not finding the row is an answer and not a failure: the call returns 1 and exists says 0.
    ASSERT_EQ(CheckForRepInConfig(master.get(), "DST\\I", "rowconfig", "ghost", &exists), 1);
    EXPECT_EQ(exists, 0);

    // The null folder and the retain value of 0 are the edge cases here; the row below must show
    // an empty field and a 0.
    ASSERT_EQ(AddRepToConfig(master.get(), "DST\\I", "rowconfig", 4, "ghost", 0, nullptr, "2.3.1005.134.0"), 1);
    ASSERT_EQ(AddRepToConfig(master.get(), "DST\\I", "rowconfig", 1, "kept", 30, "/archive/kept", "2.3.1005.175.0"), 1);
    auto config = Environment::Get().Connect("rowconfig");
    EXPECT_EQ(Rows(*config, "select repositoryname, databasename, status, retainvalue, archivedir, version, lasttid "
                            "from corvAuditRepRepositories order by repositoryid"),
              (std::vector<std::string>{"DST\\I:ghost|ghost|4|0||2.3.1005.134.0|99999999999",
                                        "DST\\I:kept|kept|1|30|/archive/kept|2.3.1005.175.0|99999999999"}));
    ASSERT_EQ(CheckForRepInConfig(master.get(), "DST\\I", "rowconfig", "ghost", &exists), 1);
    EXPECT_EQ(exists, 1);
    // A name that merely begins like an existing one must not be found.
    ASSERT_EQ(CheckForRepInConfig(master.get(), "DST\\I", "rowconfig", "Ghost2", &exists), 1);
    EXPECT_EQ(exists, 0);

    // The database comes before the configuration database here, the reverse of the order in
    // AddRepToConfig and CheckForRepInConfig. All are plain strings, so swapping them still
    // compiles.
    ASSERT_EQ(DeleteRepFromConfig(master.get(), "DST\\I", "ghost", "rowconfig"), 1);
    // The other row of the same server stays, so the delete goes by server and database together.
    EXPECT_EQ(Rows(*config, "select repositoryname from corvAuditRepRepositories"),
              std::vector<std::string>{"DST\\I:kept"});
}

TEST_F(RepConfigTest, ODBCFailuresPrintTheConnectionsErrorAndGiveZero) {
    auto master = Environment::Get().Connect();
    int exists = 7;
    std::string printed =
        Printed([&] { EXPECT_EQ(CheckForRepInConfig(master.get(), "DST", "nosuchconfig", "ghost", &exists), 0); });
    EXPECT_EQ(printed.rfind("ODBC error: ", 0), 0u) << printed;
    // The 7 has become 0: after an error exists holds no stale value, and only the return value
    // tells this from a row not found.
    EXPECT_EQ(exists, 0);
    printed = Printed([&] { EXPECT_EQ(AddRepToConfig(master.get(), "DST", "nosuchconfig", 4, "g", 0, nullptr, "v"), 0); });
    EXPECT_EQ(printed.rfind("ODBC error: ", 0), 0u) << printed;
    // corvane has no configuration tables.
    printed = Printed([&] { EXPECT_EQ(AddRepToConfig(master.get(), "DST", "corvane", 4, "g", 0, nullptr, "v"), 0); });
    EXPECT_EQ(printed.rfind("ODBC error: ", 0), 0u) << printed;
    printed = Printed([&] { EXPECT_EQ(DeleteRepFromConfig(master.get(), "DST", "g", "nosuchconfig"), 0); });
    EXPECT_EQ(printed.rfind("ODBC error: ", 0), 0u) << printed;
}

}  // namespace
