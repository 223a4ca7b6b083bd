#include "SystemTables.h"

#include <memory>

#include "CatalogTestUtil.h"

using namespace SqlStandin;
using namespace SqlStandin::Catalog;

namespace {

using DbHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

using CatalogTest::Query;

class SystemTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        m_db.reset(OpenDatabaseFile(m_tmp.Path() + "/db.sqlite", true, err));
        ASSERT_TRUE(m_db) << err;
        ASSERT_TRUE(EnsureSystemTables(m_db.get(), "main", DatabaseKind::Every, "pubs", 8, err)) << err;
    }
    CatalogTest::TempDir m_tmp;
    DbHandle m_db;
};

ColumnDefinition Col(const char* name, const char* type, int32_t length = 0, bool nullable = true) {
    ColumnDefinition c;
    c.name = name;
    c.typeName = type;
    c.length = length;
    c.nullable = nullable;
    return c;
}

}  // namespace

TEST_F(SystemTablesTest, RegistersATableAsSqlServerDescribesIt) {
    std::string err;
    int32_t id = RegisterObject(m_db.get(), "main", "orders", "U", 1, 0, err);
    ASSERT_GT(id, 100) << err;
    ColumnDefinition ident = Col("id", "int", 0, false);
    ident.identity = true;
    ColumnDefinition amount = Col("amount", "decimal");
    amount.precision = 10;
    amount.scale = 2;
    std::vector<ColumnDefinition> cols = {ident,
                                          Col("name", "varchar", 20),
                                          Col("flag1", "bit"),
                                          Col("flag2", "bit"),
                                          Col("code", "nchar", 10),
                                          Col("notes", "text"),
                                          Col("ts", "timestamp"),
                                          amount,
                                          Col("uname", "nvarchar", 5)};
    ASSERT_TRUE(RegisterColumns(m_db.get(), "main", id, cols, err)) << err;
    // Fixed-length columns from offset 4 on, bits sharing a byte, variable
    // ones numbered -1, -2, ...; identity in colstat bit 0.
    EXPECT_EQ(Query(m_db.get(), "select colid, name, xtype, length, xoffset, bitpos, colstat, xprec, xscale,"
                               " isnullable from syscolumns where id = " + std::to_string(id) + " order by colid"),
              (std::vector<std::string>{
                  "1|id|56|4|4|0|1|10|0|0",
                  "2|name|167|20|-1|0|0|0|0|1",
                  "3|flag1|104|1|8|0|0|1|0|1",
                  "4|flag2|104|1|8|1|0|1|0|1",
                  "5|code|239|20|9|0|0|0|0|1",
                  "6|notes|35|16|-2|0|0|0|0|1",
                  "7|ts|189|8|29|0|0|0|0|1",
                  "8|amount|106|9|37|0|0|10|2|1",
                  "9|uname|231|10|-3|0|0|0|0|1",
              }));
    EXPECT_EQ(Query(m_db.get(), "select count(*) from syscolumns where id = " + std::to_string(id) +
                                   " and collation = 'SQL_Latin1_General_CP1_CI_AS'"),
              std::vector<std::string>{"4"});
    // A heap row, and the text row of a table with a text column.
    EXPECT_EQ(Query(m_db.get(), "select indid, name from sysindexes where id = " + std::to_string(id) + " order by indid"),
              (std::vector<std::string>{"0|orders", "255|torders"}));
    // A clustered primary key replaces the heap row.
    ASSERT_TRUE(RegisterIndex(m_db.get(), "main", id, 1, "PK_orders", 0x800 | 0x10 | 0x2, {1}, err)) << err;
    ASSERT_TRUE(RegisterIndex(m_db.get(), "main", id, 2, "ix_name", 0, {2, 5}, err)) << err;
    EXPECT_EQ(Query(m_db.get(), "select indid, name, status, keycnt from sysindexes where id = " + std::to_string(id) +
                                   " order by indid"),
              (std::vector<std::string>{"1|PK_orders|2066|1", "2|ix_name|0|2", "255|torders|0|0"}));
    EXPECT_EQ(Query(m_db.get(), "select indid, colid, keyno from sysindexkeys where id = " + std::to_string(id) +
                                   " order by indid, keyno"),
              (std::vector<std::string>{"1|1|1", "2|2|1", "2|5|2"}));
    EXPECT_EQ(Query(m_db.get(), "select xtype, type from sysobjects where id = " + std::to_string(id)),
              std::vector<std::string>{"U |U "});
    // Constraint objects: "K" and "PK" are primary keys, UQ unique constraints; both of type K.
    struct Kind {
        const char* name;
        const char* given;
        const char* row;
    };
    const Kind kinds[] = {{"PK_a", "K", "PK|K "}, {"PK_b", "PK", "PK|K "}, {"UQ_c", "UQ", "UQ|K "}, {"DF_d", "D", "D |D "}};
    for (const Kind& k : kinds) {
        int32_t kid = RegisterObject(m_db.get(), "main", k.name, k.given, 1, id, err);
        ASSERT_NE(kid, 0) << err;
        EXPECT_EQ(Query(m_db.get(), "select xtype, type from sysobjects where id = " + std::to_string(kid)),
                  std::vector<std::string>{k.row})
            << k.given;
    }
    // Unknown column types and sizes beyond SQL Server's are refused.
    EXPECT_FALSE(RegisterColumns(m_db.get(), "main", id, {Col("x", "hugeint")}, err));
    EXPECT_EQ(err, "Column or parameter #1: Cannot find data type hugeint.");
    EXPECT_FALSE(RegisterColumns(m_db.get(), "main", id, {Col("y", "varchar", 8001)}, err));
    EXPECT_EQ(err, "The size (8001) given to the column 'y' exceeds the maximum allowed for any data type (8000).");
    EXPECT_FALSE(RegisterColumns(m_db.get(), "main", id, {Col("z", "nvarchar", 4001)}, err));
}

// colstat: 0x1 identity, 0x2 ROWGUIDCOL, 0x8 NOT FOR REPLICATION; an
// integer identity column's autoval holds its last value, seed and
// increment in its own width and a zero byte; sql_variant is xtype and
// xusertype 98, 8016 bytes, in the variable part of the row.
TEST_F(SystemTablesTest, ColumnFlagsIdentityValuesAndSqlVariant) {
    std::string err;
    const int32_t id = RegisterObject(m_db.get(), "main", "flags", "U", 1, 0, err);
    ASSERT_NE(id, 0) << err;
    ColumnDefinition small = Col("n", "smallint", 0, false);
    small.identity = true;
    small.seed = -5;
    small.increment = 3;
    small.notForReplication = true;
    ColumnDefinition guid = Col("g", "uniqueidentifier");
    guid.rowGuid = true;
    ColumnDefinition big = Col("b", "bigint", 0, false);
    big.identity = true;
    big.seed = 1000;
    ColumnDefinition dec = Col("d", "decimal", 0, false);
    dec.identity = true;
    ASSERT_TRUE(RegisterColumns(m_db.get(), "main", id, {small, guid, Col("v", "sql_variant"), big, dec}, err)) << err;
    EXPECT_EQ(Query(m_db.get(), "select name, colstat, status & 128, quote(autoval), xtype, xusertype, length, xoffset "
                               "from syscolumns where id = " + std::to_string(id) + " order by colid"),
              (std::vector<std::string>{
                  "n|9|128|X'FBFFFBFF030000'|52|52|2|4",
                  "g|2|0|NULL|36|36|16|6",
                  "v|0|0|NULL|98|98|8016|-1",
                  "b|1|128|X'E803000000000000E803000000000000010000000000000000'|127|127|8|22",
                  "d|1|128|NULL|106|106|9|30",
              }));
}

TEST_F(SystemTablesTest, ObjectIdsResolveNamesAsObjectIdDoes) {
    std::string err;
    int32_t orders = RegisterObject(m_db.get(), "main", "Orders", "U", 1, 0, err);
    ASSERT_NE(orders, 0) << err;
    int32_t guests = RegisterObject(m_db.get(), "main", "Orders", "U", 2, 0, err);  // guest's table of that name
    ASSERT_NE(guests, 0) << err;
    EXPECT_NE(guests, orders);
    int32_t pk = RegisterObject(m_db.get(), "main", "PK_Orders", "PK", 1, orders, err);
    ASSERT_NE(pk, 0) << err;
    EXPECT_EQ(Query(m_db.get(), "select xtype, type, parent_obj from sysobjects where id = " + std::to_string(pk)),
              std::vector<std::string>{"PK|K |" + std::to_string(orders)});
    struct Case {
        const char* name;
        int32_t expect;
    };
    const Case cases[] = {
        {"orders", orders},        {"dbo.orders", orders},      {"[dbo].[Orders]", orders},
        {"pubs.dbo.orders", orders}, {"pubs..orders", orders},  {"[pubs]..[orders]", orders},
        {"guest.orders", guests},  {"\"guest\".\"orders\"", guests}, {"sysobjects", 1},
        {"dbo.sysobjects", 1},     {"nosuch", 0},               {"nobody.orders", 0},
        {"", 0},                   {"a.b.c.d", 0},              {"[orders", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ObjectId(m_db.get(), c.name), c.expect) << c.name;
    EXPECT_EQ(RegisterObject(m_db.get(), "main", "ORDERS", "U", 1, 0, err), 0);
    EXPECT_EQ(err, "There is already an object named 'ORDERS' in the database.");
    ASSERT_TRUE(UnregisterObject(m_db.get(), "main", orders, err)) << err;
    EXPECT_EQ(ObjectId(m_db.get(), "dbo.orders"), 0);
    EXPECT_EQ(ObjectId(m_db.get(), "PK_Orders"), 0);  // its constraint went with it
    EXPECT_EQ(ObjectId(m_db.get(), "guest.orders"), guests);
    EXPECT_EQ(Query(m_db.get(), "select count(*) from sysindexes where id = " + std::to_string(orders)),
              std::vector<std::string>{"0"});
}

TEST(SplitObjectName, PartsOfAName) {
    struct Case {
        const char* name;
        bool ok;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"t", true, {"t"}},
        {"dbo.t", true, {"dbo", "t"}},
        {"db..t", true, {"db", "", "t"}},
        {"[my db].[dbo].[t]", true, {"my db", "dbo", "t"}},
        {"[a]]b].t", true, {"a]b", "t"}},
        {"[a.b]", true, {"a.b"}},
        {"#temp", true, {"#temp"}},
        {"", false, {}},
        {".t", false, {}},
        {"..t", false, {}},
        {"t.", false, {}},
        {"a.b.c.d", false, {}},
        {"[unclosed", false, {}},
        {"[a]x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parts;
        EXPECT_EQ(SplitObjectName(c.name, parts), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(parts, c.parts) << c.name;
        }
    }
}

TEST_F(SystemTablesTest, FixedTextIsPaddedAndComparesWithoutTrailingBlanks) {
    const SystemTable* files = FindSystemTable("SYSFILES");
    ASSERT_NE(files, nullptr);
    const SystemColumn* filename = FindColumn(*files, "FileName");
    ASSERT_NE(filename, nullptr);
    EXPECT_EQ(PadFixed(*filename, "c:\\x.mdf").size(), 260u);
    EXPECT_EQ(PadFixed(*filename, std::string(300, 'a')).size(), 300u);  // never cut
    EXPECT_EQ(PadFixed(*FindColumn(*files, "fileid"), "7"), "7");
    // Two-byte characters count once.
    EXPECT_EQ(PadFixed(*filename, "\xC3\xA9").size(), 2u + 259u);
    std::string err;
    ASSERT_NE(RegisterObject(m_db.get(), "main", "t", "U", 1, 0, err), 0) << err;
    EXPECT_EQ(Query(m_db.get(), "select count(*) from sysobjects where type = 'U' and xtype = 'U'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(Query(m_db.get(), "select count(*) from sysobjects where name = 'T'"), std::vector<std::string>{"1"});
}

TEST(SystemTableSchema, DescribesColumnsForResultMetadata) {
    struct Case {
        const char* table;
        const char* column;
        int16_t sqlType;
        uint32_t size;
        const char* typeName;
    };
    const Case cases[] = {
        {"sysobjects", "id", 4, 10, "int"},
        {"sysobjects", "name", -9, 128, "sysname"},
        {"sysobjects", "type", 1, 2, "char"},
        {"sysfiles", "filename", -8, 260, "nchar"},
        {"syslogins", "sid", -3, 85, "varbinary"},
        {"backupset", "backup_finish_date", 93, 23, "datetime"},
        {"backupset", "first_lsn", 2, 25, "numeric"},
        {"sysindexes", "rowcnt", -5, 19, "bigint"},
    };
    for (const Case& c : cases) {
        const SystemTable* t = FindSystemTable(c.table);
        ASSERT_NE(t, nullptr) << c.table;
        const SystemColumn* col = FindColumn(*t, c.column);
        ASSERT_NE(col, nullptr) << c.column;
        Wire::Column w = DescribeColumn(*t, *col);
        EXPECT_EQ(w.sqlType, c.sqlType) << c.column;
        EXPECT_EQ(w.size, c.size) << c.column;
        EXPECT_EQ(w.typeName, c.typeName) << c.column;
        EXPECT_EQ(w.table, c.table);
    }
    EXPECT_TRUE(FindColumn(*FindSystemTable("syslogins"), "password")->hidden);
    EXPECT_EQ(FindSystemTable("sysfoo"), nullptr);
}
