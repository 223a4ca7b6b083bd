#include <gtest/gtest.h>

#include "PkgTraceTestSupport.h"
#include "SqlStatement.h"

namespace {

class SqlStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.AddDatabase(1, 5, u"Sales", kCaseInsensitive));
        ASSERT_TRUE(config.AddDatabase(2, 6, u"Other", kCaseInsensitive));
        ASSERT_TRUE(config.AddObject(u"Sales", 100, u"dbo", u"t", u"UPDATE"));
        ASSERT_TRUE(config.AddObject(u"Other", 200, u"", u"t2", u"UPDATE"));
    }
    int Classify(const std::u16string& text, const std::u16string& app = u"app", int16_t dbid = 5) {
        record = StatementRecord();
        record.text = text;
        record.applicationName = app;
        record.dbid = dbid;
        return ParseSqlStatement(record, config);
    }
    TestConfig config;
    StatementRecord record;
};

TEST_F(SqlStatementTest, ClassificationTable) {
    struct Case {
        const char16_t* text;
        int kind;
        const char16_t* app;
    } cases[] = {
        {u"", -2, u"app"},
        {u"  -- only a comment\n/* and another */", -2, u"app"},
        {u"42", -1, u"app"},
        {u"(select 1)", -1, u"app"},
        {u"update t set a = 1", -2, u"app"},
        {u"Update t set a = 1", -2, u"app"},
        {u"UPDATE t set a = 1", -2, u"app"},
        {u"DELETE FROM t", -2, u"app"},
        {u"fetch next from c", -2, u"app"},
        {u"[SELECT] 1", -1, u"app"},
        {u"select * from t", 60, u"app"},
        {u"EXEC sp_cursorfetch 180150000, 2, 1, 1", -2, u"app"},
        {u"EXEC sp_cursoropen @c output, N'select 1'", -1, u"app"},
        {u"EXECUTE sp_cursorfetch 1", -1, u"app"},
        {u"SET NO_BROWSETABLE ON", -2, u"app"},
        {u"SET NO_BROWSETABLE ON SELECT 1", -1, u"app"},
        {u"SET NOCOUNT ON", -1, u"app"},
        {u"SET", -1, u"app"},
        {u"SELECT COUNT(*) FROM db.dbo.t (NOLOCK)", -2, u"Vantrel Collector"},
        {u"SELECT COUNT(*) FROM db.dbo.t (NOLOCK) WHERE 1 = 1", -2, u"Corvane Technologies, Inc. Vantrel"},
        {u"SELECT COUNT(*) FROM db.dbo.t (NOLOCK)", 60, u"Other app"},
        {u"SELECT COUNT(*) FROM db.dbo.t (NOLOCK)", 60, u"vantrel lower"},
        {u"SELECT COUNT(*) FROM dbo.t (NOLOCK)", 60, u"Vantrel Collector"},
        {u"ALTER TABLE t ADD c int", -1, u"app"},
        {u"ALTER DATABASE Missing SET READ_ONLY", -3, u"app"},
        {u"RESTORE FILELISTONLY FROM DISK = 'x'", 2003, u"app"},
        {u"RESTORE HEADERONLY FROM DISK = 'x'", 2004, u"app"},
        {u"restore labelonly FROM DISK = 'x'", 2005, u"app"},
        {u"RESTORE VERIFYONLY FROM DISK = 'x'", 2006, u"app"},
        {u"RESTORE DATABASE Sales FROM DISK = 'x'", -2, u"app"},
        {u"RESTORE", -1, u"app"},
        {u"TRUNCATE TABLE t", 281, u"app"},
        {u"TRUNCATE TABLE dbo.T", 281, u"app"},
        {u"TRUNCATE TABLE u", -3, u"app"},
        {u"TRUNCATE TABLE srv.Sales.dbo.t", -3, u"app"},
        {u"TRUNCATE TABLE a.b.c.d.e", -1, u"app"},
        {u"TRUNCATE TABLE Sales.", -1, u"app"},
        {u"TRUNCATE TABLE Other..t2", 281, u"app"},
        {u"TRUNCATE TABLE Nowhere..t2", -3, u"app"},
        {u"TRUNCATE t", -1, u"app"},
        {u"INSERT INTO t VALUES (1)", -1, u"app"},
        {u"DECLARE @a INT", -1, u"app"},
    };
    for (const Case& c : cases) EXPECT_EQ(Classify(c.text, c.app), c.kind) << Narrow(c.text) << " / " << Narrow(c.app);
}

TEST_F(SqlStatementTest, ServerCursorBatchIsIgnoredOnlyWhenWhole) {
    const std::u16string batch =
        u"declare @p1 int set @p1=180150003 declare @p3 int set @p3=8 declare @p4 int set @p4=1 declare @p5 int "
        u"set @p5=2 exec sp_cursoropen @p1 output, N'select * from t', @p3 output, @p4 output, @p5 output "
        u"select @p1, @p3, @p4, @p5";
    EXPECT_EQ(Classify(batch), -2);
    EXPECT_EQ(Classify(batch + u" select 1"), -1);
    EXPECT_EQ(Classify(batch.substr(0, batch.size() - 5)), -1);
}

TEST_F(SqlStatementTest, AlterDatabaseSetsTheRecordsDatabase) {
    EXPECT_EQ(Classify(u"ALTER DATABASE [Sales] SET RECOVERY FULL", u"app", 0), 103);
    EXPECT_EQ(Narrow(record.dbName), "Sales");
    EXPECT_EQ(record.dbid, 5);
}

TEST_F(SqlStatementTest, TruncateFillsTheObject) {
    EXPECT_EQ(Classify(u"TRUNCATE TABLE Other..[t2]", u"app", 5), 281);
    EXPECT_EQ(Narrow(record.dbName), "Other");
    EXPECT_EQ(record.dbid, 6);
    EXPECT_EQ(record.ownerName, u"");
    EXPECT_EQ(Narrow(record.objectName), "t2");
    EXPECT_EQ(record.objectId, 200u);
    // The database the statement ran in when no database is named.
    EXPECT_EQ(Classify(u"TRUNCATE TABLE t", u"app", 6), -3);
    EXPECT_EQ(Classify(u"TRUNCATE TABLE t", u"app", 99), -3) << "a database that is not audited";
}

TEST_F(SqlStatementTest, ContextInfo) {
    EXPECT_EQ(Classify(u"SET CONTEXT_INFO 0x41424300  \r\n"), 3026);
    EXPECT_EQ(Narrow(record.text), "SET CONTEXT_INFO 0x41424300\r\n-- ('ABC')\r\n");
    EXPECT_EQ(record.dbid, 0);
    EXPECT_EQ(Classify(u"SET CONTEXT_INFO 0x0102030405"), 3026);
    EXPECT_EQ(Narrow(record.text), "SET CONTEXT_INFO 0x0102030405");
    EXPECT_EQ(Classify(u"SET CONTEXT_INFO @v"), 3026);
    EXPECT_EQ(Narrow(record.text), "SET CONTEXT_INFO @v");
}

TEST(ContextInfoToText, PrintableShare) {
    struct Case {
        std::string bytes;
        bool ok;
        const char* text;
    } cases[] = {
        {std::string("AB\x01\x02", 4), false, ""},         // 2 of 4: below (12+3)/4 = 3
        {std::string("ABC\x01", 4), true, "ABC."},           // 3 of 4
        {std::string("\0\0\0", 3), false, ""},              // all zero: kept, none printable
        {std::string("A\tB\0\0", 5), true, "A.B"},          // tab counts, is shown as a dot
        {std::string(""), true, ""},
    };
    for (const Case& c : cases) {
        std::u16string text;
        EXPECT_EQ(ContextInfoToText(c.bytes, text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(Narrow(text), c.text);
        }
    }
}

TEST(IsOwnApplication, ExactPrefixes) {
    EXPECT_TRUE(IsOwnApplication(u"Vantrel Collector"));
    EXPECT_TRUE(IsOwnApplication(u"Corvane Technologies, Inc. Vantrel"));
    EXPECT_FALSE(IsOwnApplication(u"Vantrel"));
    EXPECT_FALSE(IsOwnApplication(u"vantrel x"));
    EXPECT_FALSE(IsOwnApplication(u"Corvane Technologies, Inc. Vantrel 2"));
}

}  // namespace
