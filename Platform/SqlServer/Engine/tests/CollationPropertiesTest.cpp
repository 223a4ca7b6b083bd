// The collations a client reads: SERVERPROPERTY('Collation') gives the
// server's, DATABASEPROPERTYEX(name, 'Collation') a database's (the one it
// was created with, else the server's), and syscolumns.collation holds the
// database's collation for its catalogue's names and for new character
// columns; a comparison under COLLATE with that name then treats case as the
// database does.
#include "EngineFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinCollation : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_config.collation = "Latin1_General_CI_AS";
        std::string err;
        ASSERT_TRUE(Catalog::SaveInstanceConfig(m_dir, m_config, err)) << err;
        Wire::Diag d;
        ASSERT_TRUE(Catalog::CreateDatabase(m_dir, "Sales", 0, 0, d)) << d.message;
        ASSERT_TRUE(Catalog::CreateDatabase(m_dir, "Exact", 0, 0, d, "Latin1_General_BIN")) << d.message;
        m_session = NewSession("master");
        ASSERT_TRUE(m_session->Ok()) << m_session->OpenError();
    }
    std::vector<std::string> Rows(const std::string& sql) {
        return Lines(Ok(sql));
    }
};

TEST_F(SqlStandinCollation, ServerPropertyGivesTheServersCollation) {
    EXPECT_EQ(Rows("SELECT SERVERPROPERTY('Collation')"), (std::vector<std::string>{"Latin1_General_CI_AS"}));
    EXPECT_EQ(Rows("select serverproperty(N'collation')"), (std::vector<std::string>{"Latin1_General_CI_AS"}));
    EXPECT_EQ(Rows("SELECT SERVERPROPERTY('NoSuchProperty')"), (std::vector<std::string>{"NULL"}));
}

TEST_F(SqlStandinCollation, DatabasePropertyExPerDatabaseAndRow) {
    EXPECT_EQ(Rows("SELECT name, DATABASEPROPERTYEX(name, 'Collation') FROM master..sysdatabases WHERE name IN "
                   "('Sales', 'Exact', 'audited') ORDER BY name"),
              (std::vector<std::string>{"audited,SQL_Latin1_General_CP1_CI_AS", "Exact,Latin1_General_BIN",
                                        "Sales,Latin1_General_CI_AS"}));
    EXPECT_EQ(Rows("SELECT DATABASEPROPERTYEX('sales', 'Collation')"), (std::vector<std::string>{"Latin1_General_CI_AS"}));
    EXPECT_EQ(Rows("SELECT DATABASEPROPERTYEX('Missing', 'Collation')"), (std::vector<std::string>{"NULL"}));
    EXPECT_EQ(Rows("SELECT DATABASEPROPERTYEX('Sales', 'Status')"), (std::vector<std::string>{"NULL"}));
}

TEST_F(SqlStandinCollation, SyscolumnsHoldsTheDatabasesCollation) {
    const char* catalogue = "SELECT C.collation FROM %s..syscolumns C, %s..sysobjects Obj WHERE C.id = Obj.id AND "
                            "Obj.name = N'sysobjects' AND C.name = N'name'";
    auto query = [&](const char* db) {
        char sql[512];
        std::snprintf(sql, sizeof sql, catalogue, db, db);
        return Rows(sql);
    };
    EXPECT_EQ(query("Exact"), (std::vector<std::string>{"Latin1_General_BIN"}));
    EXPECT_EQ(query("Sales"), (std::vector<std::string>{"Latin1_General_CI_AS"}));
    Ok("use Exact create table Orders (id int, note nvarchar(20) NULL) use master");
    EXPECT_EQ(Rows("SELECT C.name, C.collation FROM Exact..syscolumns C, Exact..sysobjects O WHERE C.id = O.id AND "
                   "O.name = 'Orders' ORDER BY C.colid"),
              (std::vector<std::string>{"id,NULL", "note,Latin1_General_BIN"}));
}

TEST_F(SqlStandinCollation, JoinUnderTheCatalogueCollation) {
    Ok("use Exact create table ORDERS (id int) use Sales create table ORDERS (id int) use master");
    Ok("create table names (db sysname, tablename nvarchar(255))");
    Ok("insert into names values (N'Exact', N'dbo.Orders')");
    Ok("insert into names values (N'Sales', N'dbo.Orders')");
    // dbo.Orders names ORDERS in the case-insensitive database only.
    EXPECT_EQ(Rows("SELECT T.db FROM Sales..sysobjects Obj LEFT JOIN Sales..sysusers U ON Obj.uid = U.uid, names T "
                   "WHERE T.db = 'Sales' AND T.tablename COLLATE Latin1_General_CI_AS = (U.name + '.' + Obj.name) "
                   "COLLATE Latin1_General_CI_AS"),
              (std::vector<std::string>{"Sales"}));
    EXPECT_EQ(Rows("SELECT T.db FROM Exact..sysobjects Obj LEFT JOIN Exact..sysusers U ON Obj.uid = U.uid, names T "
                   "WHERE T.db = 'Exact' AND T.tablename COLLATE Latin1_General_BIN = (U.name + '.' + Obj.name) "
                   "COLLATE Latin1_General_BIN"),
              (std::vector<std::string>{}));
}

TEST_F(SqlStandinCollation, BadCollationNamesAreRefused) {
    Wire::Diag d;
    EXPECT_FALSE(Catalog::CreateDatabase(m_dir, "Odd", 0, 0, d, "Latin1_General; drop"));
    EXPECT_EQ(d.native, 448);
    for (const char* bad : {"", "Latin1_General", "x y_CI_AS", "Latin1'_CI_AS"})
        EXPECT_FALSE(Catalog::ValidCollationName(bad)) << bad;
    for (const char* good : {"Latin1_General_BIN", "SQL_Latin1_General_CP1_CS_AS", "Japanese_CI_AS_KS_WS"})
        EXPECT_TRUE(Catalog::ValidCollationName(good)) << good;
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
