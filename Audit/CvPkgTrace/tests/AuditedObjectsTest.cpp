#include <gtest/gtest.h>

#include "PkgTraceTestSupport.h"

namespace {

bool Audited(AuditedObjects& c, int kind, const std::u16string& db, const std::u16string& owner,
             const std::u16string& name, uint32_t* productId = nullptr, uint32_t* objectId = nullptr) {
    uint32_t p = 12345, o = 12345;
    bool result = c.IsObjectAudited(kind, db.data(), db.size(), owner.data(), owner.size(), name.data(), name.size(),
                                    &p, &o);
    if (productId) *productId = p;
    if (objectId) *objectId = o;
    return result;
}

bool ProcAudited(AuditedObjects& c, const std::u16string& db, const std::u16string& proc) {
    return c.IsProcedureAudited(db.data(), db.size(), proc.data(), proc.size());
}

TEST(AuditedObjects, ObjectNamesCompareUnderTheirDatabasesCollation) {
    TestConfig c;
    ASSERT_TRUE(c.AddDatabase(1, 5, u"Sales", kCaseInsensitive));
    ASSERT_TRUE(c.AddDatabase(2, 6, u"Exact", kBinary));
    ASSERT_TRUE(c.AddObject(u"Sales", 100, u"dbo", u"Orders", u"SELECT;UPDATE"));
    ASSERT_TRUE(c.AddObject(u"Exact", 200, u"dbo", u"Orders", u"SELECT"));
    uint32_t p = 0, o = 0;
    EXPECT_TRUE(Audited(c, 1, u"SALES", u"DBO", u"ORDERS", &p, &o));
    EXPECT_EQ(p, 1u);
    EXPECT_EQ(o, 100u);
    // Database names compare under the server's collation, the object under
    // the binary collation of its database.
    EXPECT_TRUE(Audited(c, 1, u"exact", u"dbo", u"Orders", &p, &o));
    EXPECT_EQ(o, 200u);
    EXPECT_FALSE(Audited(c, 1, u"Exact", u"dbo", u"ORDERS", &p, &o));
    EXPECT_EQ(o, 12345u) << "outs stay untouched";
}

TEST(AuditedObjects, EmptyOwnerMatchesAnyOwnerAndTheFirstOwnerWins) {
    TestConfig c;
    ASSERT_TRUE(c.AddDatabase(1, 5, u"Sales", kCaseInsensitive));
    ASSERT_TRUE(c.AddObject(u"Sales", 7, u"zed", u"T", u"SELECT"));
    ASSERT_TRUE(c.AddObject(u"Sales", 8, u"abc", u"T", u"SELECT"));
    uint32_t o = 0;
    EXPECT_TRUE(Audited(c, 1, u"Sales", u"zed", u"T", nullptr, &o));
    EXPECT_EQ(o, 7u);
    EXPECT_TRUE(Audited(c, 1, u"Sales", u"abc", u"T", nullptr, &o));
    EXPECT_EQ(o, 8u);
    EXPECT_TRUE(Audited(c, 2, u"Sales", u"", u"T", nullptr, &o));
    EXPECT_EQ(o, 8u);
    EXPECT_FALSE(Audited(c, 2, u"Sales", u"other", u"T"));
}

TEST(AuditedObjects, SelectLookupsNeedSelectInTheFilter) {
    // The filter is read as the server components' SELECT trace reads it:
    // one ";"-separated item "SELECT" in any letter case, so every table
    // whose reads are traced is packaged too.
    struct Case {
        const char16_t* filter;
        bool select;
    } cases[] = {
        {u"UPDATE;DELETE", false}, {u"select", true},  {u"INSERT;select", true}, {u"SeLeCt;UPDATE", true},
        {u"SELECT", true},         {u"SELECTS", false}, {u"SELECT,UPDATE", false}, {u"", false},
    };
    for (const Case& k : cases) {
        TestConfig c;
        ASSERT_TRUE(c.AddDatabase(1, 5, u"Sales", kCaseInsensitive));
        ASSERT_TRUE(c.AddObject(u"Sales", 1, u"dbo", u"T", k.filter));
        const std::string filter = WideStringToTString(k.filter);
        EXPECT_EQ(Audited(c, 1, u"Sales", u"dbo", u"T"), k.select) << filter;
        EXPECT_TRUE(Audited(c, 2, u"Sales", u"dbo", u"T")) << filter << ": operations are audited in any case";
    }
}

TEST(AuditedObjects, DuplicatesAndUnknownDatabases) {
    TestConfig c;
    ASSERT_TRUE(c.AddDatabase(1, 5, u"Sales", kCaseInsensitive));
    EXPECT_FALSE(c.AddDatabase(1, 9, u"Other", kCaseInsensitive)) << "same product id";
    EXPECT_FALSE(c.AddDatabase(3, 5, u"Other", kCaseInsensitive)) << "same SQL Server id";
    EXPECT_FALSE(c.AddDatabase(3, 9, u"SALES", kCaseInsensitive)) << "same name under the server collation";
    EXPECT_TRUE(c.AddDatabase(3, 9, u"Other", kCaseInsensitive));
    EXPECT_FALSE(c.AddObject(u"Missing", 1, u"dbo", u"T", u"SELECT"));
    EXPECT_FALSE(c.AddProcedure(u"Missing", u"p", true));
    // The same object twice answers with one of them.
    ASSERT_TRUE(c.AddObject(u"Sales", 10, u"dbo", u"T", u"SELECT"));
    ASSERT_TRUE(c.AddObject(u"Sales", 10, u"DBO", u"t", u"SELECT"));
    uint32_t o = 0;
    EXPECT_TRUE(Audited(c, 1, u"Sales", u"dbo", u"T", nullptr, &o));
    EXPECT_EQ(o, 10u);
}

TEST(AuditedObjects, DatabaseLookups) {
    TestConfig c;
    ASSERT_TRUE(c.AddDatabase(40000, 5, u"Sales", kCaseInsensitive));
    ASSERT_TRUE(c.AddDatabase(2, -3, u"Neg", kCaseInsensitive));
    EXPECT_EQ(c.GetVantrelDatabaseId(5), 40000u);
    EXPECT_EQ(c.GetVantrelDatabaseId(6), 0u);
    EXPECT_EQ(c.GetVantrelDatabaseId(-3), 2u);
    EXPECT_EQ(Narrow(c.GetDatabaseName(40000)), "Sales");
    EXPECT_EQ(c.GetDatabaseName(7), u"");
    EXPECT_EQ(Narrow(c.GetDatabaseNameByMssqlId(-3)), "Neg");
    uint32_t id = 99;
    EXPECT_TRUE(c.GetVantrelDatabaseIdByName(u"sales", &id));
    EXPECT_EQ(id, 40000u);
    id = 99;
    EXPECT_FALSE(c.GetVantrelDatabaseIdByName(u"x", &id));
    EXPECT_EQ(id, 99u);
    int16_t dbid = 0;
    EXPECT_TRUE(c.GetMssqlDatabaseId(u"NEG", &dbid));
    EXPECT_EQ(dbid, -3);
}

TEST(AuditedObjects, ProcedureRulesNarrowestFirst) {
    TestConfig c;
    ASSERT_TRUE(c.AddDatabase(1, 5, u"db1", kCaseInsensitive));
    ASSERT_TRUE(c.AddDatabase(2, 6, u"db2", kBinary));
    ASSERT_TRUE(c.AddDatabase(3, 7, u"x", kCaseInsensitive));
    ASSERT_TRUE(c.AddProcedure(u"db1", u"*", true));
    ASSERT_TRUE(c.AddProcedure(u"db1", u"p1", false));
    ASSERT_TRUE(c.AddProcedure(u"*", u"p9", true));
    ASSERT_TRUE(c.AddProcedure(u"db2", u"Exact", true));
    EXPECT_FALSE(ProcAudited(c, u"db1", u"p1")) << "an explicit rule switches a procedure off";
    EXPECT_FALSE(ProcAudited(c, u"DB1", u"P1"));
    EXPECT_TRUE(ProcAudited(c, u"db1", u"p2"));
    EXPECT_TRUE(ProcAudited(c, u"db2", u"p9")) << "a rule of any database holds everywhere";
    EXPECT_TRUE(ProcAudited(c, u"x", u"P9"));
    EXPECT_TRUE(ProcAudited(c, u"db2", u"Exact"));
    EXPECT_FALSE(ProcAudited(c, u"db2", u"EXACT")) << "procedure names compare under the database's collation";
    EXPECT_FALSE(ProcAudited(c, u"x", u"p2"));
    // "*" always means any database, another one-character name is looked up.
    EXPECT_TRUE(c.AddProcedure(u"x", u"only", true));
    EXPECT_TRUE(ProcAudited(c, u"x", u"only"));
}

TEST(AuditedObjects, AnyProcedureOfAnyDatabase) {
    TestConfig c;
    ASSERT_TRUE(c.AddDatabase(1, 5, u"db1", kCaseInsensitive));
    EXPECT_FALSE(ProcAudited(c, u"db1", u"p"));
    ASSERT_TRUE(c.AddProcedure(u"*", u"*", true));
    ASSERT_TRUE(c.AddProcedure(u"db1", u"quiet", false));
    EXPECT_TRUE(ProcAudited(c, u"db1", u"p"));
    EXPECT_TRUE(ProcAudited(c, u"elsewhere", u"p"));
    EXPECT_FALSE(ProcAudited(c, u"db1", u"quiet"));
}

TEST(AuditedObjects, QuoteIdentifier) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"Orders2", u"Orders2"},      {u"my table", u"[my table]"}, {u"a]b", u"[a]]b]"},
        {u"_under", u"[_under]"},      {u"9lives", u"[9lives]"},     {u"a-b", u"[a-b]"},
        {u"", u"[]"},
    };
    for (const Case& k : cases) EXPECT_EQ(Narrow(QuoteIdentifier(k.in)), Narrow(k.out)) << Narrow(k.in);
    EXPECT_EQ(Narrow(QuoteIdentifier(u"a\"b", u'"', u'"')), "\"a\"\"b\"");
}

}  // namespace
