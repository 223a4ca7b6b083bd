#include "Instance.h"

#include <fstream>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>

#include "CatalogTestUtil.h"
#include "SystemTables.h"

using namespace SqlStandin;
using namespace SqlStandin::Catalog;
using CatalogTest::InstanceFixture;
using CatalogTest::TempDir;

namespace {

using DbHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

DbHandle Open(const std::string& path) {
    std::string err;
    DbHandle db(OpenDatabaseFile(path, false, err));
    EXPECT_TRUE(db) << err;
    return db;
}

using CatalogTest::Query;

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

}  // namespace

TEST(InstanceConfig, SavesAndLoadsEveryKey) {
    TempDir tmp;
    InstanceConfig c;
    c.name = "AUDIT2";
    c.serverName = "HOST1\\AUDIT2";
    c.version = 7;
    c.port = 14330;
    c.faultRefuseLogins = true;
    c.faultDropAfter = 3;
    c.faultFailFamilies = {"select", "exec"};
    c.windows98 = true;
    std::string err;
    ASSERT_TRUE(SaveInstanceConfig(tmp.Path(), c, err)) << err;
    struct stat st;
    ASSERT_EQ(stat(InstanceConfigPath(tmp.Path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    InstanceConfig back;
    ASSERT_TRUE(LoadInstanceConfig(tmp.Path(), back, err)) << err;
    EXPECT_EQ(back.name, "AUDIT2");
    EXPECT_EQ(back.serverName, "HOST1\\AUDIT2");
    EXPECT_EQ(back.version, 7);
    EXPECT_EQ(back.port, 14330);
    EXPECT_TRUE(back.faultRefuseLogins);
    EXPECT_EQ(back.faultDropAfter, 3);
    EXPECT_EQ(back.faultFailFamilies, (std::vector<std::string>{"select", "exec"}));
    EXPECT_TRUE(back.windows98);
}

TEST(InstanceConfig, RefusesBadLinesWithTheirNumber) {
    struct Case {
        const char* text;
        const char* expect;
    };
    const Case cases[] = {
        {"name=A\nversion=9\n", "line 2: version must be 7 or 8"},
        {"# comment\n\nport=70000\n", "line 3: port must be 0 to 65535"},
        {"port=-1\n", "line 1: port"},
        {"name=../../etc\n", "line 1: instance name"},
        {"name=\n", "line 1: instance name"},
        {"colour=blue\n", "line 1: unknown key 'colour'"},
        {"version\n", "line 1: expected key=value"},
        {"fault.refuse_logins=yes\n", "line 1: fault.refuse_logins"},
        {"fault.drop_after=x\n", "line 1: fault.drop_after"},
        {"os=linux\n", "line 1: os must be nt or win98"},
        // SQL Server 6.5 ran on Windows NT only.
        {"version=6\nos=win98\n", "SQL Server 6.5 does not run on Windows 98"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        WriteText(InstanceConfigPath(tmp.Path()), c.text);
        InstanceConfig config;
        std::string err;
        EXPECT_FALSE(LoadInstanceConfig(tmp.Path(), config, err)) << c.text;
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.text << " -> " << err;
    }
    TempDir empty;
    InstanceConfig config;
    std::string err;
    EXPECT_FALSE(LoadInstanceConfig(empty.Path(), config, err));
    EXPECT_NE(err.find("instance.conf"), std::string::npos);
}

TEST(Versions, SevenAndEightAsTheServerReportsThem) {
    struct Case {
        int version;
        const char* atVersionStart;
        const char* product;
        const char* dbms;
    };
    const Case cases[] = {
        {7, "Microsoft SQL Server  7.00 - 7.00.623 (Intel X86) \n\t", "7.00.623", "07.00.0623"},
        {8, "Microsoft SQL Server  2000 - 8.00.194 (Intel X86) \n\t", "8.00.194", "08.00.0194"},
    };
    for (const Case& c : cases) {
        InstanceConfig config;
        config.version = c.version;
        std::string v = VersionString(config);
        EXPECT_EQ(v.rfind(c.atVersionStart, 0), 0u) << v;
        EXPECT_NE(v.find("Copyright (c) 1988-"), std::string::npos);
        EXPECT_NE(v.find(" Microsoft Corporation\n\t"), std::string::npos);
        EXPECT_EQ(ProductVersion(config), c.product);
        EXPECT_EQ(DbmsVersion(config), c.dbms);
        // The version probe takes the first character of ProductVersion.
        EXPECT_EQ(ProductVersion(config)[0] - '0', c.version);
        // On Windows NT and 2000 the text names "Windows NT"; on Windows 98
        // (the Desktop and Personal Editions) it does not.
        EXPECT_NE(v.find(" on Windows NT "), std::string::npos) << v;
        config.windows98 = true;
        std::string desktop = VersionString(config);
        EXPECT_EQ(desktop.rfind(c.atVersionStart, 0), 0u) << desktop;
        EXPECT_NE(desktop.find(" on Windows 4.10 (Build "), std::string::npos) << desktop;
        EXPECT_EQ(desktop.find("Windows NT"), std::string::npos) << desktop;
    }
}

// SQL Server 6.5 with Service Pack 5a: its text has no edition and no
// Windows line, and its version's first digit is below 7.
TEST(Versions, SixAsSqlServer65ReportsIt) {
    InstanceConfig config;
    config.version = 6;
    EXPECT_EQ(VersionString(config),
              "Microsoft SQL Server  6.50 - 6.50.416 (Intel X86) \n\tJan 23 1999 14:10:24 \n\t"
              "Copyright (c) 1988-1997 Microsoft Corporation\n");
    EXPECT_EQ(ProductVersion(config), "6.50.416");
    EXPECT_EQ(DbmsVersion(config), "06.50.0416");

    TempDir tmp;
    std::string err;
    ASSERT_TRUE(SaveInstanceConfig(tmp.Path(), config, err)) << err;
    InstanceConfig back;
    ASSERT_TRUE(LoadInstanceConfig(tmp.Path(), back, err)) << err;
    EXPECT_EQ(back.version, 6);
    config.windows98 = true;
    EXPECT_FALSE(SaveInstanceConfig(tmp.Path(), config, err));
    EXPECT_NE(err.find("SQL Server 6.5 does not run on Windows 98"), std::string::npos) << err;
}

TEST(Versions, ServerAndServiceNames) {
    setenv("VANTREL_MACHINE_NAME", "auditbox", 1);
    InstanceConfig c;
    EXPECT_EQ(ServerName(c), "AUDITBOX");
    EXPECT_EQ(ServiceName(c), "MSSQLSERVER");
    c.name = "SECOND";
    EXPECT_EQ(ServerName(c), "AUDITBOX\\SECOND");
    EXPECT_EQ(ServiceName(c), "SECOND");
    c.serverName = "OTHER\\X";
    EXPECT_EQ(ServerName(c), "OTHER\\X");
    unsetenv("VANTREL_MACHINE_NAME");
}

TEST_F(InstanceFixture, CreatesTheSystemDatabasesWithTheirTables) {
    std::vector<DatabaseEntry> dbs;
    std::string err;
    ASSERT_TRUE(ListDatabases(m_dir, dbs, err)) << err;
    ASSERT_EQ(dbs.size(), 4u);
    const char* names[] = {"master", "tempdb", "model", "msdb"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dbs[i].name, names[i]);
        EXPECT_EQ(dbs[i].dbid, static_cast<int32_t>(i + 1));
        EXPECT_EQ(DatabaseFile(m_dir, names[i]), m_dir + "/data/" + names[i] + ".sqlite");
        DbHandle db = Open(dbs[i].path);
        // Every database has the per-database tables, described in sysobjects.
        EXPECT_EQ(Query(db.get(), "select count(*) from sysobjects where type = 'S' and name in ('sysobjects',"
                                  " 'syscolumns', 'sysindexes', 'sysindexkeys', 'sysusers', 'sysfiles', 'sysfilegroups')"),
                  std::vector<std::string>{"7"});
        EXPECT_EQ(Query(db.get(), "select uid, name from sysusers where uid < 3 order by uid"),
                  (std::vector<std::string>{"0|public", "1|dbo", "2|guest"}));
        EXPECT_EQ(Query(db.get(), "select groupname from sysfilegroups"), std::vector<std::string>{"PRIMARY"});
        EXPECT_EQ(Query(db.get(), "select count(*) from sysfiles where (status & 0x40) <> 0"),
                  std::vector<std::string>{"1"});
    }
    DbHandle master = Open(dbs[0].path);
    EXPECT_EQ(Query(master.get(), "select count(*) from sysobjects where name in ('syslogins', 'sysdatabases')"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(Query(master.get(), "select rtrim(name), rtrim(filename) from sysfiles order by fileid"),
              (std::vector<std::string>{
                  "master|C:\\Program Files\\Microsoft SQL Server\\MSSQL\\data\\master.mdf",
                  "mastlog|C:\\Program Files\\Microsoft SQL Server\\MSSQL\\data\\mastlog.ldf"}));
    DbHandle msdb = Open(dbs[3].path);
    EXPECT_EQ(Query(msdb.get(), "select count(*) from backupset"), std::vector<std::string>{"0"});
    // master's own tables stay out of the other databases.
    DbHandle model = Open(dbs[2].path);
    EXPECT_EQ(Query(model.get(), "select count(*) from sqlite_master where name in ('syslogins', 'backupset')"),
              std::vector<std::string>{"0"});
}

TEST_F(InstanceFixture, RecreatingKeepsDatabasesAndLogins) {
    Wire::Diag diag;
    ASSERT_TRUE(CreateDatabase(m_dir, "pubs", diag)) << diag.message;
    std::string err;
    ASSERT_TRUE(AddLogin(m_dir, "auditor", "s3cret!", "pubs", err)) << err;
    InstanceConfig config;
    config.version = 7;
    ASSERT_TRUE(CreateInstance(m_dir, config, err)) << err;
    LoginInfo info;
    EXPECT_TRUE(VerifyLogin(m_dir, "auditor", "s3cret!", info));
    EXPECT_NE(DatabaseFile(m_dir, "pubs"), "");
    InstanceConfig back;
    ASSERT_TRUE(LoadInstanceConfig(m_dir, back, err)) << err;
    EXPECT_EQ(back.version, 7);
    std::vector<DatabaseEntry> dbs;
    ASSERT_TRUE(ListDatabases(m_dir, dbs, err));
    EXPECT_EQ(dbs.size(), 5u);
}

TEST_F(InstanceFixture, CreatesDatabasesWithFreeIdsAndRefusesDuplicates) {
    Wire::Diag diag;
    ASSERT_TRUE(CreateDatabase(m_dir, "Pubs", diag)) << diag.message;
    ASSERT_TRUE(CreateDatabase(m_dir, "Audit Config", diag)) << diag.message;
    DatabaseEntry e;
    ASSERT_TRUE(FindDatabase(m_dir, "PUBS", e));
    EXPECT_EQ(e.name, "Pubs");
    EXPECT_EQ(e.dbid, 5);
    ASSERT_TRUE(FindDatabase(m_dir, "audit config", e));
    EXPECT_EQ(e.dbid, 6);
    DbHandle db = Open(e.path);
    EXPECT_EQ(Query(db.get(), "select rtrim(name) from sysfiles order by fileid"),
              (std::vector<std::string>{"Audit Config", "Audit Config_log"}));
    for (const char* again : {"Pubs", "pubs", "PUBS"}) {
        Wire::Diag dup;
        EXPECT_FALSE(CreateDatabase(m_dir, again, dup));
        EXPECT_EQ(dup.native, 1801);
        EXPECT_EQ(dup.message, std::string("Database '") + again + "' already exists.");
    }
    EXPECT_EQ(DatabaseFile(m_dir, "nosuch"), "");
}

TEST_F(InstanceFixture, DatabaseNamesNeverLeaveTheDataDirectory) {
    const char* names[] = {"../../escape", "a/b", "..", "x\\y", "name with ' quote"};
    for (const char* name : names) {
        Wire::Diag diag;
        ASSERT_TRUE(CreateDatabase(m_dir, name, diag)) << name << ": " << diag.message;
        std::string path = DatabaseFile(m_dir, name);
        ASSERT_NE(path, "") << name;
        std::string dataDir = m_dir + "/data/";
        EXPECT_EQ(path.rfind(dataDir, 0), 0u) << path;
        EXPECT_EQ(path.find('/', dataDir.size()), std::string::npos) << path;
    }
    const std::string bad[] = {"", "tab\there", "new\nline", std::string(129, 'x')};
    for (const std::string& name : bad) {
        Wire::Diag diag;
        EXPECT_FALSE(CreateDatabase(m_dir, name, diag)) << name;
        EXPECT_EQ(diag.native, 102);
    }
}

TEST_F(InstanceFixture, LoginsCheckSaltedHashes) {
    std::string err;
    ASSERT_TRUE(AddLogin(m_dir, "auditor", "Pa55 word", "", err)) << err;
    ASSERT_TRUE(AddLogin(m_dir, "second", "Pa55 word", "master", err)) << err;
    ASSERT_TRUE(AddLogin(m_dir, "nopass", "", "", err)) << err;
    ASSERT_TRUE(AddWindowsLogin(m_dir, "osuser", "", err)) << err;
    struct Case {
        const char* name;
        const char* password;
        bool ok;
    };
    const Case cases[] = {
        {"auditor", "Pa55 word", true},
        {"AUDITOR", "Pa55 word", true},  // login names compare without regard to case
        {"auditor", "pa55 word", false},  // passwords do not
        {"auditor", "Pa55 word ", false},
        {"auditor", "", false},
        {"second", "Pa55 word", true},
        {"nopass", "", true},
        {"nopass", "x", false},
        {"nobody", "Pa55 word", false},
        {"osuser", "", false},  // a Windows login has no password to give
    };
    for (const Case& c : cases) {
        LoginInfo info;
        EXPECT_EQ(VerifyLogin(m_dir, c.name, c.password, info), c.ok) << c.name << "/" << c.password;
        if (c.ok) {
            EXPECT_EQ(info.defaultDatabase, "master");
        }
    }
    std::string a = StoredPasswordRecord(m_dir, "auditor");
    std::string b = StoredPasswordRecord(m_dir, "second");
    ASSERT_EQ(a.size(), 53u);
    EXPECT_NE(a, b);  // the same password under two salts
    EXPECT_EQ(a.find("Pa55"), std::string::npos);
    // Nowhere in master's file (nor its WAL) is the password in clear.
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(DatabaseFile(m_dir, "master") + suffix, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("Pa55 word"), std::string::npos) << suffix;
    }
    LoginInfo info;
    ASSERT_TRUE(FindLogin(m_dir, "OSUSER", info));
    EXPECT_TRUE(info.windows);
    EXPECT_EQ(info.name, "osuser");
}

TEST_F(InstanceFixture, LoginRefusals) {
    std::string err;
    ASSERT_TRUE(AddLogin(m_dir, "auditor", "one", "", err)) << err;
    EXPECT_FALSE(AddLogin(m_dir, "Auditor", "two", "", err));
    EXPECT_EQ(err, "The login 'Auditor' already exists.");
    EXPECT_FALSE(AddLogin(m_dir, "other", "x", "nosuchdb", err));
    EXPECT_EQ(err, "The database 'nosuchdb' does not exist.");
    EXPECT_FALSE(AddLogin(m_dir, "", "x", "", err));
    EXPECT_FALSE(AddLogin(m_dir, "ctl\x01", "x", "", err));
    EXPECT_FALSE(AddLogin(m_dir, "long", std::string(129, 'p'), "", err));
    // The password of the first login did not change.
    LoginInfo info;
    EXPECT_TRUE(VerifyLogin(m_dir, "auditor", "one", info));
    EXPECT_FALSE(VerifyLogin(m_dir, "auditor", "two", info));
    Wire::Diag diag;
    ASSERT_TRUE(CreateDatabase(m_dir, "pubs", diag));
    ASSERT_TRUE(AddLogin(m_dir, "sa", "admin", "PUBS", err)) << err;
    ASSERT_TRUE(VerifyLogin(m_dir, "sa", "admin", info));
    EXPECT_EQ(info.defaultDatabase, "pubs");
    DbHandle master = Open(DatabaseFile(m_dir, "master"));
    EXPECT_EQ(Query(master.get(), "select hex(sid), sysadmin from syslogins where name = 'sa'"),
              std::vector<std::string>{"01|1"});
}

TEST_F(InstanceFixture, DescriptionCreatesAndRefreshesADatabase) {
    DatabaseDescription d;
    d.name = "Sales";
    d.dbid = 9;
    d.version = 8;
    TableRows objects{"sysobjects", {"name", "id", "xtype", "type", "uid"}, {}};
    objects.rows.push_back({CatalogTest::TextValue("orders"), CatalogTest::IntValue(1977058079),
                            CatalogTest::TextValue("U"), CatalogTest::TextValue("U"), CatalogTest::IntValue(1)});
    TableRows files{"sysfiles", {"fileid", "groupid", "size", "status", "name", "filename"}, {}};
    files.rows.push_back({CatalogTest::IntValue(1), CatalogTest::IntValue(1), CatalogTest::IntValue(128),
                          CatalogTest::IntValue(2), CatalogTest::TextValue("Sales_Data"),
                          CatalogTest::TextValue("/images/sales.mdf")});
    files.rows.push_back({CatalogTest::IntValue(2), CatalogTest::IntValue(0), CatalogTest::IntValue(64),
                          CatalogTest::IntValue(0x42), CatalogTest::TextValue("Sales_Log"),
                          CatalogTest::TextValue("/images/sales.ldf")});
    TableRows dbrow{"sysdatabases", {"name", "status"}, {{CatalogTest::TextValue("Sales"), CatalogTest::IntValue(8)}}};
    TableRows logins{"syslogins", {"name", "isntname"}, {{CatalogTest::TextValue("CORP\\alice"), CatalogTest::IntValue(1)}}};
    TableRows backups{"backupset", {"backup_set_uuid", "media_set_id", "type", "backup_finish_date"}, {}};
    backups.rows.push_back({CatalogTest::TextValue("00000000-0000-0000-0000-000000000001"), CatalogTest::IntValue(1),
                            CatalogTest::TextValue("D"), CatalogTest::TextValue("2001-05-01 10:00:00.000")});
    backups.rows.push_back({CatalogTest::TextValue("00000000-0000-0000-0000-000000000002"), CatalogTest::IntValue(2),
                            CatalogTest::TextValue("L"), CatalogTest::TextValue("2001-05-02 10:00:00.000")});
    backups.rows.push_back({CatalogTest::TextValue("00000000-0000-0000-0000-000000000003"), CatalogTest::IntValue(3),
                            CatalogTest::TextValue("D"), CatalogTest::TextValue("2001-05-03 11:30:00.000")});
    // A second block of a table adds to the first.
    TableRows moreObjects{"sysobjects", {"name", "id", "type"}, {}};
    moreObjects.rows.push_back({CatalogTest::TextValue("sysobjects"), CatalogTest::IntValue(1), CatalogTest::TextValue("S")});
    d.tables = {objects, files, dbrow, logins, backups, moreObjects};
    std::string path = m_tmp.Path() + "/sales.desc", err;
    ASSERT_TRUE(WriteDescription(path, d, err)) << err;
    Wire::Diag diag;
    for (int pass = 0; pass < 2; ++pass) {  // loading twice refreshes, never duplicates
        ASSERT_TRUE(LoadDescription(m_dir, path, diag)) << diag.message;
        DatabaseEntry e;
        ASSERT_TRUE(FindDatabase(m_dir, "sales", e));
        EXPECT_EQ(e.dbid, 9);
        DbHandle db = Open(e.path);
        // The description's rows replace the base rows of the tables it names ...
        EXPECT_EQ(Query(db.get(), "select name, id from sysobjects order by id"),
                  (std::vector<std::string>{"sysobjects|1", "orders|1977058079"}));
        EXPECT_EQ(Query(db.get(), "select id, type from sysobjects where type = 'U'"),
                  std::vector<std::string>{"1977058079|U "});
        EXPECT_EQ(Query(db.get(), "select fileid, rtrim(filename), length(filename) from sysfiles"
                                  " where (status & 0x40) <> 0 order by fileid"),
                  std::vector<std::string>{"2|/images/sales.ldf|260"});
        // ... and leave the others.
        EXPECT_EQ(Query(db.get(), "select name from sysusers where uid = 1"), std::vector<std::string>{"dbo"});
        DbHandle master = Open(DatabaseFile(m_dir, "master"));
        EXPECT_EQ(Query(master.get(), "select status, cmptlevel from sysdatabases where name = 'sales'"),
                  std::vector<std::string>{"8|80"});
        EXPECT_EQ(Query(master.get(), "select name, isntname, password is null from syslogins"),
                  std::vector<std::string>{"CORP\\alice|1|1"});
        DbHandle msdb = Open(DatabaseFile(m_dir, "msdb"));
        EXPECT_EQ(Query(msdb.get(), "select backup_finish_date from backupset where database_name = 'SALES' and"
                                    " type = 'D' order by backup_finish_date desc"),
                  (std::vector<std::string>{"2001-05-03 11:30:00.000", "2001-05-01 10:00:00.000"}));
    }
}

TEST_F(InstanceFixture, DescriptionLoadsUserTablesAndKeepsTheBaseRows) {
    using CatalogTest::IntValue;
    using CatalogTest::TextValue;
    DatabaseDescription d;
    d.name = "shop";
    d.dbid = 12;
    d.keepBaseRows = true;
    d.tables.push_back({"sysobjects", {"name", "id", "xtype", "type", "uid"},
                        {{TextValue("orders"), IntValue(1977058079), TextValue("U"), TextValue("U"), IntValue(1)}}});
    d.tables.push_back({"sysmembers", {"memberuid", "groupuid"}, {{IntValue(5), IntValue(16400)}}});
    d.tables.push_back({"sysxlogins", {"name", "sid", "xstatus", "dbid"},
                        {{TextValue("bob"), CatalogTest::BlobValue("\x01\x02"), IntValue(0), IntValue(12)}}});
    UserTable orders;
    orders.name = "orders";
    orders.columns = {{"id", "int", false}, {"item", "varchar(30)", true}, {"price", "money", true},
                      {"sold", "datetime", true}, {"code", "binary(2)", true}};
    orders.rows.push_back({IntValue(1), TextValue("Pen"), TextValue("19.9900"), TextValue("2000-01-02 03:04:05.678"),
                           CatalogTest::BlobValue("\xab\xcd")});
    orders.rows.push_back({IntValue(2), Wire::Value(), TextValue("-1.2500"), Wire::Value(), Wire::Value()});
    d.userTables.push_back(orders);
    Wire::Diag diag;
    for (int pass = 0; pass < 2; ++pass) {  // a second load makes the user table anew
        ASSERT_TRUE(LoadDescription(m_dir, d, diag)) << diag.message;
        DatabaseEntry e;
        ASSERT_TRUE(FindDatabase(m_dir, "shop", e));
        DbHandle db = Open(e.path);
        EXPECT_EQ(Query(db.get(), "select id, item, price, sold, hex(code), code is null from orders order by id"),
                  (std::vector<std::string>{"1|Pen|19.99|2000-01-02 03:04:05.678|ABCD|0", "2|NULL|-1.25|NULL||1"}));
        EXPECT_EQ(Query(db.get(), "select count(*) from orders where item = 'PEN'"), std::vector<std::string>{"1"})
            << "character columns compare without regard to case";
        // The description's rows and the base rows of every database.
        EXPECT_EQ(Query(db.get(), "select name from sysobjects where id in (1, 6, 1977058079) order by id"),
                  (std::vector<std::string>{"sysobjects", "syscomments", "orders"}));
        EXPECT_EQ(Query(db.get(), "select name from sysusers where uid = 1"), std::vector<std::string>{"dbo"});
        EXPECT_EQ(Query(db.get(), "select memberuid, groupuid from sysmembers"), std::vector<std::string>{"5|16400"});
        EXPECT_EQ(Query(db.get(), "select count(*) from syscolumns where id = 9"), std::vector<std::string>{"11"})
            << "syspermissions' columns";
        DbHandle master = Open(DatabaseFile(m_dir, "master"));
        EXPECT_EQ(Query(master.get(), "select name, hex(sid), dbid from sysxlogins"),
                  std::vector<std::string>{"bob|0102|12"});
    }
    // A user table the description no longer names stays; one it names
    // again with fewer rows holds only those.
    d.userTables[0].rows.pop_back();
    d.userTables[0].name = "ORDERS";
    ASSERT_TRUE(LoadDescription(m_dir, d, diag)) << diag.message;
    DatabaseEntry e;
    ASSERT_TRUE(FindDatabase(m_dir, "shop", e));
    DbHandle db = Open(e.path);
    EXPECT_EQ(Query(db.get(), "select id from orders"), std::vector<std::string>{"1"});
}

TEST_F(InstanceFixture, DescriptionRefusalsChangeNothing) {
    Wire::Diag diag;
    ASSERT_TRUE(CreateDatabase(m_dir, "pubs", diag));  // dbid 5
    struct Case {
        const char* what;
        DatabaseDescription d;
        const char* expect;
    };
    auto base = [](const std::string& name, int32_t dbid) {
        DatabaseDescription d;
        d.name = name;
        d.dbid = dbid;
        return d;
    };
    std::vector<Case> cases;
    cases.push_back({"dbid of another database", base("sales", 5), "dbid 5 is in use"});
    cases.push_back({"existing database, other dbid", base("pubs", 6), "exists with dbid 5"});
    cases.push_back({"system dbid", base("sales", 2), "belongs to a system database"});
    Case other{"backup of another database", base("sales", 7), "backupset row of another database 'pubs'"};
    other.d.tables.push_back({"backupset", {"backup_set_uuid", "media_set_id", "database_name"},
                              {{CatalogTest::TextValue("x"), CatalogTest::IntValue(1), CatalogTest::TextValue("pubs")}}});
    cases.push_back(other);
    Case rename{"renaming master", base("sales", 7), "sysdatabases row names another database"};
    rename.d.tables.push_back({"sysdatabases", {"name", "status"},
                               {{CatalogTest::TextValue("master"), CatalogTest::IntValue(0)}}});
    cases.push_back(rename);
    for (const Case& c : cases) {
        Wire::Diag why;
        EXPECT_FALSE(LoadDescription(m_dir, c.d, why)) << c.what;
        EXPECT_NE(why.message.find(c.expect), std::string::npos) << c.what << ": " << why.message;
    }
    std::vector<DatabaseEntry> dbs;
    std::string err;
    ASSERT_TRUE(ListDatabases(m_dir, dbs, err));
    EXPECT_EQ(dbs.size(), 5u);
    DbHandle master = Open(DatabaseFile(m_dir, "master"));
    EXPECT_EQ(Query(master.get(), "select dbid from sysdatabases where name = 'master'"), std::vector<std::string>{"1"});
    Wire::Diag missing;
    EXPECT_FALSE(LoadDescription(m_dir, m_tmp.Path() + "/none.desc", missing));
    EXPECT_NE(missing.message.find("none.desc"), std::string::npos);
}

// The system's own catalogue queries, with the three-part names and
// (nolock) hints the engine removes, run against the tables as they stand:
// every column they read exists where they read it.
TEST_F(InstanceFixture, TheSystemsCatalogQueriesFindTheirColumns) {
    Wire::Diag diag;
    ASSERT_TRUE(CreateDatabase(m_dir, "pubs", diag));
    struct Case {
        const char* database;
        const char* sql;
    };
    const Case cases[] = {
        {"pubs", "select fileid, filename from sysfiles where (status & 0x40) <> 0 order by fileid"},
        {"pubs", "select name, colid, length, xoffset, xprec, xscale, xtype, bitpos, colstat from syscolumns"
                 " where id = 1 AND iscomputed = 0 order by colid"},
        {"pubs", "select name, colid, length, xoffset, xprec, xscale, xtype, bitpos, colstat, collation from syscolumns"
                 " where id = 1 AND iscomputed = 0 order by colid"},
        {"pubs", "select status from sysindexes where id = 1 and indid = 1"},
        {"pubs", "select colid, keyno from sysindexkeys where id = 1 and indid = 1"},
        {"pubs", "select uid,name,type from sysobjects where id = 1"},
        {"pubs", "select o.id, o.type from sysobjects o, sysusers u where o.uid = u.uid AND (o.type = 'S' or o.type = 'U')"},
        {"pubs", "select id, indid, name from sysindexes where indid < 255"},
        {"pubs", "select uid, name, isntgroup, issqlrole, isapprole from sysusers"},
        {"pubs", "select filename from sysfiles f, sysfilegroups g where f.groupid = g.groupid and"
                 " g.groupname = 'PRIMARY' order by fileid"},
        {"master", "select name from sysdatabases"},
        {"master", "select sid, name from syslogins"},
        {"master", "select name,isntname,isntgroup from syslogins"},
        {"master", "select [loginname],[isntname],[isntgroup] from [syslogins] as sl"},
        {"msdb", "select backup_finish_date from backupset where database_name = 'pubs' and type = 'D'"
                 " order by backup_finish_date desc"},
    };
    for (const Case& c : cases) {
        DbHandle db = Open(DatabaseFile(m_dir, c.database));
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), c.sql, -1, &stmt, nullptr), SQLITE_OK) << c.sql << ": "
                                                                                      << sqlite3_errmsg(db.get());
        sqlite3_finalize(stmt);
    }
    // The system tables describe themselves: syscolumns of sysobjects.
    DbHandle db = Open(DatabaseFile(m_dir, "pubs"));
    EXPECT_EQ(Query(db.get(), "select name, xtype, length from syscolumns where id = 1 and colid <= 3 order by colid"),
              (std::vector<std::string>{"name|231|256", "id|56|4", "xtype|175|2"}));
}
