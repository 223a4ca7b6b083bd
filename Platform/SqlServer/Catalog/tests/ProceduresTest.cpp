#include "Procedures.h"

#include <memory>

#include "CatalogTestUtil.h"
#include "WinRegistry.h"

#include <cstdlib>
#include <sys/stat.h>
#include "SystemTables.h"

using namespace SqlStandin;
using namespace SqlStandin::Catalog;
using CatalogTest::InstanceFixture;
using CatalogTest::IntValue;
using CatalogTest::TextValue;

namespace {

using DbHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

std::vector<Wire::Param> Args(std::initializer_list<const char*> texts) {
    std::vector<Wire::Param> args;
    for (const char* t : texts) {
        Wire::Param p;
        p.value = TextValue(t);
        args.push_back(p);
    }
    return args;
}

std::vector<std::string> Names(const Wire::Result& r) {
    std::vector<std::string> names;
    for (const Wire::Column& c : r.columns) names.push_back(c.name);
    return names;
}

std::vector<std::string> Column(const Wire::Result& r, size_t col) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.at(col).bytes);
    return out;
}

class ProceduresTest : public InstanceFixture {
protected:
    void SetUp() override {
        InstanceFixture::SetUp();
        Wire::Diag diag;
        ASSERT_TRUE(CreateDatabase(m_dir, "pubs", diag)) << diag.message;
        Use("pubs");
    }
    void Use(const std::string& database) {
        std::string err;
        m_db.reset(OpenDatabaseFile(DatabaseFile(m_dir, database), false, err));
        ASSERT_TRUE(m_db) << err;
        m_ctx.db = m_db.get();
        m_ctx.instanceDir = m_dir;
        ASSERT_TRUE(LoadInstanceConfig(m_dir, m_ctx.config, err)) << err;
        m_ctx.database = database;
        m_ctx.spid = 51;
        m_ctx.login = "sa";
    }
    Wire::BatchReply Run(const std::string& name, std::vector<Wire::Param> args) {
        Wire::BatchReply out;
        EXPECT_TRUE(RunProcedure(m_ctx, name, args, out)) << name;
        return out;
    }
    // The single error of a failed call.
    void ExpectError(const Wire::BatchReply& out, int32_t native, const std::string& message) {
        ASSERT_EQ(out.results.size(), 1u);
        EXPECT_TRUE(out.results[0].error);
        EXPECT_FALSE(out.results[0].hasRows);
        ASSERT_EQ(out.results[0].diags.size(), 1u);
        EXPECT_EQ(out.results[0].diags[0].native, native);
        EXPECT_EQ(out.results[0].diags[0].severity, 16);
        EXPECT_EQ(out.results[0].diags[0].message, message);
        EXPECT_EQ(m_ctx.returnStatus, 1);
    }
    DbHandle m_db;
    ProcContext m_ctx;
};

}  // namespace

TEST_F(ProceduresTest, DboptionReadsAndSetsAnOption) {
    // The form the log reader sends: one row, value "on" or "off" in column 2.
    Wire::BatchReply out = Run("sp_dboption", Args({"pubs", "trunc. log on chkpt."}));
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(Names(out.results[0]), (std::vector<std::string>{"OptionName", "CurrentSetting"}));
    ASSERT_EQ(out.results[0].rows.size(), 1u);
    EXPECT_EQ(out.results[0].rows[0][0].bytes, "trunc. log on chkpt.");
    EXPECT_EQ(out.results[0].rows[0][1].bytes, "off");
    EXPECT_EQ(m_ctx.returnStatus, 0);

    out = Run("sp_dboption", Args({"PUBS", "trunc.", "TRUE"}));  // a unique prefix names the option
    EXPECT_EQ(m_ctx.returnStatus, 0);
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_FALSE(out.results[0].hasRows);
    EXPECT_FALSE(out.results[0].error);
    out = Run("sp_dboption", Args({"pubs", "trunc. log on chkpt."}));
    EXPECT_EQ(out.results[0].rows[0][1].bytes, "on");
    out = Run("sp_dboption", Args({"pubs"}));
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(Names(out.results[0]), std::vector<std::string>{"The following options are set:"});
    EXPECT_EQ(Column(out.results[0], 0), (std::vector<std::string>{"torn page detection", "trunc. log on chkpt."}));
    Run("sp_dboption", Args({"pubs", "trunc. log on chkpt.", "off"}));
    out = Run("sp_dboption", Args({"pubs", "trunc. log on chkpt."}));
    EXPECT_EQ(out.results[0].rows[0][1].bytes, "off");
    // Another database's options are its own.
    out = Run("sp_dboption", Args({"master", "trunc. log on chkpt."}));
    EXPECT_EQ(out.results[0].rows[0][1].bytes, "on");

    out = Run("sp_dboption", {});
    EXPECT_EQ(Names(out.results[0]), std::vector<std::string>{"Settable database options:"});
    std::vector<std::string> all = Column(out.results[0], 0);
    EXPECT_NE(std::find(all.begin(), all.end(), "trunc. log on chkpt."), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "select into/bulkcopy"), all.end());
}

TEST_F(ProceduresTest, DboptionErrors) {
    struct Case {
        std::vector<Wire::Param> args;
        int32_t native;
        const char* message;
    };
    const Case cases[] = {
        {Args({"nosuch", "trunc. log on chkpt."}), 15010,
         "The database 'nosuch' does not exist. Use sp_helpdb to show available databases."},
        {Args({"pubs", "colour"}), 15011, "Database option 'colour' does not exist. Specify a valid database option."},
        {Args({"pubs", "a"}), 15242, "Database option 'a' is not unique."},
        {Args({"pubs", "trunc.", "maybe"}), 15241, "Usage: sp_dboption [dbname [,optname [,'true' | 'false']]]"},
        {Args({"pubs", "trunc.", "true", "x"}), 8144, "Procedure sp_dboption has too many arguments specified."},
    };
    for (const Case& c : cases) {
        Wire::BatchReply out = Run("sp_dboption", c.args);
        ExpectError(out, c.native, c.message);
    }
    // A refused setting changed nothing.
    Wire::BatchReply out = Run("sp_dboption", Args({"pubs", "trunc. log on chkpt."}));
    EXPECT_EQ(out.results[0].rows[0][1].bytes, "off");
}

TEST_F(ProceduresTest, SpaceusedOfATableFromItsSysindexesRows) {
    std::string err;
    int32_t id = RegisterObject(m_db.get(), "main", "orders", "U", 1, 0, err);
    ASSERT_NE(id, 0) << err;
    // An imaged table: 128 data pages, 130 used, 140 reserved, 5000 rows.
    std::string sql = "UPDATE sysindexes SET reserved = 140, used = 130, dpages = 128, rowcnt = 5000 WHERE id = " +
                      std::to_string(id);
    ASSERT_EQ(sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    Wire::BatchReply out = Run("sp_spaceused", Args({"dbo.orders"}));
    ASSERT_EQ(out.results.size(), 1u);
    const Wire::Result& r = out.results[0];
    EXPECT_EQ(Names(r), (std::vector<std::string>{"name", "rows", "reserved", "data", "index_size", "unused"}));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].bytes, "orders");
    EXPECT_EQ(r.rows[0][1].bytes, "5000       ");
    EXPECT_EQ(r.rows[0][2].bytes, "1120 KB");
    // Columns 4 and 5 are what the system reads: 1024 KB of data, 16 KB of index.
    EXPECT_EQ(r.rows[0][3].bytes, "1024 KB");
    EXPECT_EQ(r.rows[0][4].bytes, "16 KB");
    EXPECT_EQ(r.rows[0][5].bytes, "80 KB");

    out = Run("sp_spaceused", Args({"nosuch"}));
    ExpectError(out, 15009, "The object 'nosuch' does not exist in database 'pubs'.");
}

// A table only SQLite holds is measured in SQL Server's 8 KB pages from its
// rows: 2000 rows of 47 bytes with their slots fill 12 data pages, the
// index's 39-byte rows 10 leaf pages and a root; each has an IAM page, and
// past 8 pages a whole extent is reserved.
TEST_F(ProceduresTest, SpaceusedMeasuresATableItHolds) {
    ASSERT_EQ(sqlite3_exec(m_db.get(),
                           "CREATE TABLE items (id INTEGER, name TEXT); CREATE INDEX items_name ON items (name);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                           " INSERT INTO items SELECT i, printf('item %08d with some text', i) FROM n;"
                           "CREATE TABLE one (a INTEGER); INSERT INTO one VALUES (1); CREATE TABLE none (a INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string err;
    for (const char* t : {"items", "one", "none"}) ASSERT_NE(RegisterObject(m_db.get(), "main", t, "U", 1, 0, err), 0) << err;
    struct Case {
        const char* table;
        std::vector<std::string> row;  // rows, reserved, data, index_size, unused
    };
    const Case cases[] = {
        {"items", {"2000       ", "272 KB", "96 KB", "104 KB", "72 KB"}},
        // One row: a data page and its IAM page, as SQL Server shows it.
        {"one", {"1          ", "16 KB", "8 KB", "8 KB", "0 KB"}},
        {"none", {"0          ", "0 KB", "0 KB", "0 KB", "0 KB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        Wire::BatchReply out = Run("sp_spaceused", Args({c.table}));
        ASSERT_EQ(out.results.size(), 1u);
        const auto& row = out.results[0].rows.at(0);
        std::vector<std::string> got;
        for (size_t i = 1; i < row.size(); ++i) got.push_back(row[i].bytes);
        EXPECT_EQ(got, c.row);
    }
}

TEST_F(ProceduresTest, SpaceusedOfTheDatabaseGivesBothResults) {
    std::string err;
    int32_t id = RegisterObject(m_db.get(), "main", "orders", "U", 1, 0, err);
    ASSERT_NE(id, 0) << err;
    std::string sql = "UPDATE sysindexes SET reserved = 16, used = 12, dpages = 10 WHERE id = " + std::to_string(id) +
                      "; UPDATE sysfiles SET size = 256 WHERE fileid = 1; UPDATE sysfiles SET size = 128 WHERE fileid = 2";
    ASSERT_EQ(sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    Wire::BatchReply out = Run("sp_spaceused", {});
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(Names(out.results[0]), (std::vector<std::string>{"database_name", "database_size", "unallocated space"}));
    EXPECT_EQ(Names(out.results[1]), (std::vector<std::string>{"reserved", "data", "index_size", "unused"}));
    ASSERT_EQ(out.results[0].rows.size(), 1u);
    EXPECT_EQ(out.results[0].rows[0][0].bytes, "pubs");
    EXPECT_EQ(out.results[0].rows[0][1].bytes, "3.00 MB");  // (256 + 128) pages of 8 KB
    ASSERT_EQ(out.results[1].rows.size(), 1u);
    // The system tables are measured from their SQLite pages, orders from sysindexes.
    int64_t reserved = std::stoll(out.results[1].rows[0][0].bytes);
    int64_t data = std::stoll(out.results[1].rows[0][1].bytes);
    EXPECT_GE(reserved, 128);
    EXPECT_GE(data, 80);
    EXPECT_LE(reserved, 2048);
}

TEST_F(ProceduresTest, MsverGivesTheInstancesVersion) {
    for (int version : {7, 8}) {
        m_ctx.config.version = version;
        Wire::BatchReply out = Run("xp_msver", Args({"ProductVersion"}));
        ASSERT_EQ(out.results.size(), 1u);
        const Wire::Result& r = out.results[0];
        EXPECT_EQ(Names(r), (std::vector<std::string>{"Index", "Name", "Internal_Value", "Character_Value"}));
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0][0].i, 2);
        EXPECT_EQ(r.rows[0][1].bytes, "ProductVersion");
        EXPECT_EQ(r.rows[0][2].i, version << 16);
        EXPECT_EQ(r.rows[0][3].bytes, version == 7 ? "7.00.623" : "8.00.194");
    }
    // SQL Server 6.5: 6.50 in the number, its build in the text, and no
    // Unicode columns (it has no Unicode types).
    m_ctx.config.version = 6;
    Wire::BatchReply six = Run("xp_msver", Args({"ProductVersion", "FileVersion", "SpecialBuild"}));
    ASSERT_EQ(six.results.size(), 1u);
    const Wire::Result& r6 = six.results[0];
    EXPECT_EQ(Names(r6), (std::vector<std::string>{"Index", "Name", "Internal_Value", "Character_Value"}));
    EXPECT_EQ(r6.columns[1].typeName, "sysname");
    EXPECT_EQ(r6.columns[1].size, 30u);
    EXPECT_EQ(r6.columns[3].typeName, "varchar");
    ASSERT_EQ(r6.rows.size(), 3u);
    EXPECT_EQ(r6.rows[0][1].bytes, "ProductVersion");
    EXPECT_EQ(r6.rows[0][2].i, 393266);
    EXPECT_EQ(r6.rows[0][3].bytes, "6.50.416");
    EXPECT_EQ(r6.rows[1][3].bytes, "6.50.416");
    EXPECT_EQ(r6.rows[2][2].i, 416 << 16);
    m_ctx.config.version = 8;

    Wire::BatchReply out = Run("xp_msver", {});
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].rows.size(), 20u);
    EXPECT_EQ(out.results[0].rows[0][3].bytes, "Microsoft SQL Server");
    for (size_t i = 0; i < out.results[0].rows.size(); ++i) EXPECT_EQ(out.results[0].rows[i][0].i, int64_t(i + 1));
    out = Run("xp_msver", Args({"productversion", "ProcessorCount"}));
    EXPECT_EQ(Column(out.results[0], 1), (std::vector<std::string>{"ProductVersion", "ProcessorCount"}));
    out = Run("xp_msver", Args({"NoSuchValue"}));
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_TRUE(out.results[0].hasRows);
    EXPECT_TRUE(out.results[0].rows.empty());
}

TEST_F(ProceduresTest, UnknownProceduresAreLeftToTheEngine) {
    for (const char* name : {"xp_cvserver_logattach", "xp_twserver_setcapturestate", "sp_who", "sp_dbopt"}) {
        Wire::BatchReply out;
        std::vector<Wire::Param> args = Args({"x"});
        EXPECT_FALSE(RunProcedure(m_ctx, name, args, out)) << name;
        EXPECT_TRUE(out.results.empty());
        EXPECT_TRUE(out.diags.empty());
    }
}

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// xp_regread reads the registry of the instance's machine: text values,
// DWORDs, and a NULL Data for a missing key or value.
TEST_F(ProceduresTest, RegreadReadsTheMachinesRegistry) {
    namespace Reg = Platform::Registry;
    std::string machine = m_dir + "/machine";
    ::mkdir(machine.c_str(), 0700);
    const char* old = std::getenv("VANTREL_MACHINE_ROOT");
    std::string saved = old ? old : "";
    setenv("VANTREL_MACHINE_ROOT", machine.c_str(), 1);
    Reg::HKEY key = nullptr;
    ASSERT_EQ(Reg::RegCreateKeyExW(Reg::HKEY_LOCAL_MACHINE, Wide("SOFTWARE\\Microsoft\\MSSQLServer\\Setup").c_str(), 0,
                                   nullptr, 0, Reg::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    std::u16string path = Wide("C:\\Program Files\\Microsoft SQL Server\\MSSQL");
    ASSERT_EQ(Reg::RegSetValueExW(key, Wide("SQLPath").c_str(), 0, Reg::REG_SZ,
                                  reinterpret_cast<const uint8_t*>(path.c_str()),
                                  static_cast<uint32_t>((path.size() + 1) * 2)),
              0);
    uint32_t port = 1433;
    ASSERT_EQ(Reg::RegSetValueExW(key, Wide("Port").c_str(), 0, Reg::REG_DWORD,
                                  reinterpret_cast<const uint8_t*>(&port), 4),
              0);
    Reg::RegCloseKey(key);

    struct Case {
        const char* key;
        const char* value;
        bool null;
        std::string text;
        int64_t number;
    } cases[] = {
        {"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "SQLPath", false, "C:\\Program Files\\Microsoft SQL Server\\MSSQL", 0},
        {"software\\microsoft\\mssqlserver\\setup", "sqlpath", false, "C:\\Program Files\\Microsoft SQL Server\\MSSQL", 0},
        {"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "Port", false, "", 1433},
        {"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "Missing", true, "", 0},
        {"SOFTWARE\\Microsoft\\Microsoft SQL Server\\INST1\\Setup", "SQLPath", true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        Wire::BatchReply out = Run("xp_regread", Args({"HKEY_LOCAL_MACHINE", c.key, c.value}));
        ASSERT_EQ(out.results.size(), 1u);
        const Wire::Result& r = out.results[0];
        EXPECT_EQ(Names(r), (std::vector<std::string>{"Value", "Data"}));
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0][0].bytes, c.value);
        if (c.null) EXPECT_EQ(r.rows[0][1].kind, Wire::ValueKind::Null);
        else if (c.number) EXPECT_EQ(r.rows[0][1].i, c.number);
        else EXPECT_EQ(r.rows[0][1].bytes, c.text);
    }
    ExpectError(Run("xp_regread", Args({"HKEY_LOCAL_MACHINE", "SOFTWARE"})), 22001,
                "Usage: xp_regread [rootkey='HKEY_LOCAL_MACHINE'], [key], [value_name]");
    if (old) setenv("VANTREL_MACHINE_ROOT", saved.c_str(), 1);
    else unsetenv("VANTREL_MACHINE_ROOT");
}

}  // namespace
