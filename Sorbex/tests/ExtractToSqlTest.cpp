// The extract of the decoded log into five SQL tables of the stand-in: the
// tables are made with their marker column, one main row a record of the
// attached range, its columns and keys in the detail tables; a base name of
// an ordinary table is refused before anything is made; a second extract
// appends after the record of the last row's LSN.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "CSorbex.h"
#include "DB.h"
#include "SalvageServed.h"
#include "ScriptImage.h"
#include "ServedDatabase.h"
#include "Sorbex.h"
#include "SorbexFrame.h"
#include "extract.h"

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
    int32_t Extract(CSorbex& handle, const char* base, int append, int32_t* count, int reconstruct = 0,
                    int stopOnError = 1) {
        return Sbx_ExtractToSql("(local)", "master", ServedDatabase::kLogin, ServedDatabase::kPassword, base, 1, append,
                                stopOnError, reconstruct, 0, count, &handle);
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

// A CREATE TABLE and a GRANT in the range each give an [N_ddl] row with the
// statement, under the tid of the record that completes the event. Without
// reconstruct updates an in-place update is decoded from its record alone:
// its detail row holds the bytes the record changed ('a' of "alpha" to 'b'). With it and
// stop on error clear, a modify record that cannot be decoded from its
// row's revisions keeps its main row, and every record still gets its own
// tid, the records after it written.
TEST_F(ExtractToSqlTest, DdlRowsAndReconstructedUpdates) {
    Run("insert into docs values (1, 'alpha')");
    Run("CREATE TABLE made (a int NOT NULL, b varchar(10) NULL)");
    Run("GRANT SELECT ON docs TO public");
    Run("update docs set body = 'alphb' where id = 1");
    Run("insert into docs values (2, 'beta')");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    int32_t count = -1;
    ASSERT_EQ(Extract(handle, "ext", 0, &count), 1) << SbxGetLastErrorMsg();
    ASSERT_GT(count, 0);
    const std::string ddl = SorbexTesting::ScriptImage::Rows(*m_master, "select tid, ddlCommand from ext_ddl");
    EXPECT_EQ(Count("select count(*) from ext_ddl where ddlCommand like 'CREATE TABLE %made%'"), 1) << ddl;
    EXPECT_EQ(Count("select count(*) from ext_ddl where ddlCommand like 'GRANT SELECT ON %docs% TO %public%'"), 1) << ddl;
    EXPECT_EQ(Count("select count(*) from ext_ddl"), 2) << ddl;
    EXPECT_EQ(Count("select count(*) from ext_ddl d join ext e on e.tid = d.tid"), 2);
    const char* const update =
        "select count(*) from ext_details d join ext e on e.tid = d.tid where e.OpCode = 'MODIFY_ROW' and "
        "e.TableName in ('docs', 'dbo.docs') and d.val1 = '0x61' and d.val2 = '0x62'";
    EXPECT_EQ(Count(update), 1) << SorbexTesting::ScriptImage::Rows(
        *m_master, "select e.TableName, d.colname, d.val1, d.val2 from ext_details d join ext e on e.tid = d.tid "
                   "where e.OpCode = 'MODIFY_ROW'");
    const int32_t plain = count;

    int32_t passed = -1;
    ASSERT_EQ(Extract(handle, "ext", 0, &passed, 1, 0), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(passed, plain);
    EXPECT_EQ(Count("select count(*) from ext"), plain);
    EXPECT_EQ(Count("select max(tid) from ext"), plain);
    EXPECT_EQ(Count("select count(*) from ext_details where colname = 'body' and val1 = 'beta'"), 1)
        << "the records after a failed one are written";
    handle.DetachLog();
    handle.Disconnect();
}

// An appending run takes the sessions earlier runs wrote: each login row's
// number under the key the run gives the same login, and the next number
// after the highest, so a login seen before keeps its row.
TEST_F(ExtractToSqlTest, AnAppendingRunKeepsTheSessionsOfEarlierRuns) {
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    int32_t count = -1;
    ASSERT_EQ(Extract(handle, "ext", 0, &count), 1) << SbxGetLastErrorMsg();
    Run(*m_master, "insert into ext_login values (4, 53, '2026-12-14 09:00:01.250', N'u', N'd', N'h', N'a', N'l', NULL)");
    Run(*m_master, "insert into ext_login values (7, 60, '2026-12-14 10:30:00.000', N'u', N'd', N'h', N'a', N'l', NULL)");
    Run(*m_master, "insert into ext_login values (2, 61, NULL, N'u', N'd', N'h', N'a', N'l', NULL)");
    std::map<std::string, int32_t> sessions;
    int32_t next = 0;
    ASSERT_EQ(LoadExtractSessions(*m_master, "[ext_login]", &sessions, &next), 1);
    EXPECT_EQ(next, 8);
    SYSTEMTIME first{};
    first.wYear = 2026;
    first.wMonth = 12;
    first.wDay = 14;
    first.wHour = 9;
    first.wSecond = 1;
    first.wMilliseconds = 250;
    SYSTEMTIME second = first;
    second.wHour = 10;
    second.wMinute = 30;
    second.wSecond = 0;
    const std::map<std::string, int32_t> want = {{ExtractSessionKey(53, first), 4}, {ExtractSessionKey(60, second), 7}};
    EXPECT_EQ(sessions, want);
    // An empty table starts the numbers at 1.
    Run(*m_master, "truncate table ext_login");
    ASSERT_EQ(LoadExtractSessions(*m_master, "[ext_login]", &sessions, &next), 1);
    EXPECT_EQ(next, 1);
    EXPECT_TRUE(sessions.empty());
    handle.DetachLog();
    handle.Disconnect();
}

}  // namespace
