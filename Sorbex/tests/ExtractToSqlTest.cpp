// The extract of the decoded log into five SQL tables of the stand-in: the
// tables are made with their marker column, one main row a record of the
// attached range, its columns and keys in the detail tables; a base name of
// an ordinary table is refused before anything is made; a second extract
// appends after the record of the last row's LSN.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CSorbex.h"
#include "DB.h"
#include "SalvageServed.h"
#include "ServedDatabase.h"
#include "Sorbex.h"
#include "SorbexFrame.h"

namespace {

using SorbexTesting::ServedDatabase;

const char* const kScript =
    "database Shop dbid=9 version=8\n"
    "datafile pages=64\n"
    "vlf size=1MB\n"
    "time 2026-12-14T09:00:00\n"
    "table docs\n"
    "column docs id int notnull\n"
    "column docs body varchar(40) null\n"
    "checkpoint\n";

class ExtractToSqlTest : public SorbexTesting::ServedShopTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Serve(kScript));
        m_master = std::make_unique<DB>("(local)", "master", ServedDatabase::kLogin, ServedDatabase::kPassword, nullptr);
        ASSERT_TRUE(m_master->isObjectReady()) << m_master->GetSTMTError();
    }
    void TearDown() override {
        m_master.reset();
        ServedShopTest::TearDown();
    }
    int32_t Extract(CSorbex& handle, const char* base, int append, int32_t* count) {
        return Sbx_ExtractToSql("(local)", "master", ServedDatabase::kLogin, ServedDatabase::kPassword, base, 1, append,
                                1, 0, 0, count, &handle);
    }
    long long Count(const std::string& query) { return ServedDatabase::Scalar(*m_master, query); }

    std::unique_ptr<DB> m_master;
};

TEST_F(ExtractToSqlTest, TablesAreMadeAndASecondExtractAppends) {
    Run("insert into docs values (1, 'one')");
    Run("insert into docs values (2, 'two')");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));

    // An ordinary table's name is refused before anything is made.
    Run(*m_master, "create table plain (a int)");
    int32_t count = -1;
    EXPECT_EQ(Extract(handle, "plain", 0, &count), 0);
    EXPECT_EQ(std::string(SbxGetLastErrorMsg()),
              "You selected an existing table in your database.\r\nPlease choose another name.");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Count("select count(*) from sysobjects where name = 'plain_details'"), 0);

    ASSERT_EQ(Extract(handle, "ext", 0, &count), 1) << SbxGetLastErrorMsg();
    ASSERT_GT(count, 0);
    for (const char* table : {"ext", "ext_details", "ext_keys", "ext_login", "ext_ddl"})
        EXPECT_EQ(Count(std::string("select count(*) from syscolumns where id = object_id('") + table +
                        "') and name = '$$##'"),
                  1)
            << table;
    EXPECT_EQ(Count("select count(*) from ext"), count);
    EXPECT_EQ(Count("select max(tid) from ext"), count);
    EXPECT_EQ(Count("select count(*) from ext where OpCode = 'INSERT_ROWS' and TableName in ('docs', 'dbo.docs') and Status = "
                    "'Committed'"),
              2);
    EXPECT_EQ(Count("select count(*) from ext_details d join ext e on e.tid = d.tid where e.TableName in ('docs', 'dbo.docs') and "
                    "d.colname = 'body' and d.val1 in ('one', 'two')"),
              2);
    const int32_t first = count;

    // A second extract of the same range into the same tables, appending,
    // goes on after the last row's record: nothing new.
    ASSERT_EQ(Extract(handle, "ext", 1, &count), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Count("select count(*) from ext"), first + count);
    EXPECT_EQ(Count("select count(distinct Lsn) from ext"), first + count);

    // New rows of the database are appended after it, numbered on.
    Run("insert into docs values (3, 'three')");
    ASSERT_EQ(handle.Flush(), 1) << SbxGetLastErrorMsg();
    const long long before = Count("select count(*) from ext");
    ASSERT_EQ(Extract(handle, "ext", 1, &count), 1) << SbxGetLastErrorMsg();
    EXPECT_GT(count, 0);
    EXPECT_EQ(Count("select count(*) from ext"), before + count);
    EXPECT_EQ(Count("select max(tid) from ext"), before + count);
    EXPECT_EQ(Count("select count(distinct Lsn) from ext"), before + count);
    EXPECT_EQ(Count("select count(*) from ext_details where colname = 'body' and val1 = 'three'"), 1);

    // Not appending empties the tables first.
    ASSERT_EQ(Extract(handle, "ext", 0, &count), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Count("select count(*) from ext"), count);
    EXPECT_EQ(Count("select min(tid) from ext"), 1);
    handle.DetachLog();
    handle.Disconnect();
}

}  // namespace
