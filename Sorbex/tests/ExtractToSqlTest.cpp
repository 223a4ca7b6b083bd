// The extract of the decoded log into five SQL tables of the stand-in: the
// tables are made with their marker column, one main row a record of the
// attached range, its columns and keys in the detail tables; a base name of
// an ordinary table is refused before anything is made; a second extract
// appends after the record of the last row's LSN; with reconstruct updates
// an update's details are whole values rebuilt from its row's revisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CSorbex.h"
#include "DB.h"
#include "SalvageServed.h"
#include "ScriptImage.h"
#include "ServedDatabase.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"
#include "scripts/extract.h"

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
    "table keyed clustered=k\n"
    "column keyed k int notnull\n"
    "column keyed v varchar(20) null\n"
    "column keyed n int null\n"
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
    // A query's rows as ScriptImage::Rows gives them, sorted.
    std::string SortedRows(const std::string& query) {
        return Sorted(SorbexTesting::ScriptImage::Rows(*m_master, query));
    }
    static std::string Sorted(const std::string& rows) {
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = rows.find(';', at)) != std::string::npos; at = end + 1)
            lines.push_back(rows.substr(at, end + 1 - at));
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string& l : lines) out += l;
        return out;
    }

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
    // Every appended record comes after the last one the earlier runs took.
    EXPECT_EQ(Count("select count(*) from ext where tid > " + std::to_string(before) +
                    " and Lsn <= (select max(Lsn) from ext where tid <= " + std::to_string(before) + ")"),
              0)
        << SorbexTesting::ScriptImage::Rows(*m_master, "select tid, Lsn from ext");

    // Not appending empties the tables first.
    ASSERT_EQ(Extract(handle, "ext", 0, &count), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Count("select count(*) from ext"), count);
    EXPECT_EQ(Count("select min(tid) from ext"), 1);
    handle.DetachLog();
    handle.Disconnect();
}

// The five tables have the columns, in order and with the sizes, that the
// extract's inserts fill, each ending in the marker column, and an idx1
// index each; the main table's is unique on tid.
TEST_F(ExtractToSqlTest, TheFiveTablesHaveTheirColumnsAndIndexes) {
    Run("insert into docs values (1, 'one')");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    int32_t count = -1;
    ASSERT_EQ(Extract(handle, "ext", 0, &count), 1) << SbxGetLastErrorMsg();
    struct Case {
        const char* table;
        const char* columns;  // name,length; in colid order
    };
    const Case cases[] = {
        {"ext",
         "tid,4;SessionId,4;time,30;Duration,4;TransId,13;OpCode,20;Context,20;TableName,128;IndexName,128;Uid,128;"
         "spid,4;Description,128;PageFile,4;PageNum,4;Slot,4;Lsn,22;Status,22;$$##,4;"},
        {"ext_details", "tid,4;colname,256;val1,3000;val2,3000;$$##,4;"},
        {"ext_keys", "tid,4;colname,256;val,4000;$$##,4;"},
        {"ext_login",
         "SessionId,4;spid,4;StartTime,8;NTUserName,512;NTDomainName,512;ClientHostName,512;AppName,512;"
         "LoginName,512;$$##,4;"},
        {"ext_ddl", "tid,4;ddlCommand,8000;$$##,4;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SorbexTesting::ScriptImage::Rows(*m_master, std::string("select name, length from syscolumns where "
                                                                          "id = object_id('") +
                                                                  c.table + "') order by colid"),
                  c.columns)
            << c.table;
        EXPECT_EQ(Count(std::string("select count(*) from sysindexes where id = object_id('") + c.table +
                        "') and name = 'idx1'"),
                  1)
            << c.table;
    }
    EXPECT_FALSE(ServedDatabase::Run(*m_master, "insert into ext (tid, SessionId) values (1, 0)"))
        << "the main table's tid is unique";
    handle.DetachLog();
    handle.Disconnect();
}

// A base name that one of the five names makes the name of an ordinary
// table is refused with the message before any table is made.
TEST_F(ExtractToSqlTest, ABaseNameOfAnOrdinaryTableIsRefused) {
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    struct Case {
        const char* base;
        const char* existing;
    };
    const Case cases[] = {{"plain", "plain"}, {"other", "other_keys"}, {"third", "third_ddl"}, {"fourth", "fourth_login"}};
    for (const Case& c : cases) {
        Run(*m_master, std::string("create table ") + c.existing + " (a int)");
        int32_t count = -1;
        EXPECT_EQ(Extract(handle, c.base, 0, &count), 0) << c.base;
        EXPECT_EQ(std::string(SbxGetLastErrorMsg()),
                  "You selected an existing table in your database.\r\nPlease choose another name.")
            << c.base;
        EXPECT_EQ(count, 0) << c.base;
        EXPECT_EQ(Count(std::string("select count(*) from sysobjects where name like '") + c.base + "%'"), 1)
            << c.base << ": only the ordinary table is there";
        EXPECT_EQ(Count(std::string("select count(*) from ") + c.existing), 0) << c.base;
    }
    handle.DetachLog();
    handle.Disconnect();
}

// A CREATE TABLE and a GRANT in the range each give an [N_ddl] row with the
// statement, under the tid of the record that completes the event. Without
// reconstruct updates an in-place update is decoded from its record alone:
// its detail row holds the bytes the record changed ('a' of "alpha" to 'b'). With it and
// stop on error clear, every record still gets its own tid (a record whose
// details fail keeps its main row), the records after it written.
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

// With reconstruct updates and stop on error set, every update of a heap
// and of a clustered row is decoded on its row's revisions: each detail row
// names a column the update changed with its whole value before and after
// it, as the image's manifest has them, also when later updates changed the
// row again (the walk undoes them first); a clustered row's key rows give
// its key. The record alone would give only the changed bytes.
TEST_F(ExtractToSqlTest, ReconstructedUpdatesCarryTheWholeValuesBeforeAndAfter) {
    Run("insert into docs values (1, 'alpha')");
    Run("insert into docs values (2, 'beta')");
    Run("insert into keyed values (1, 'one', 10)");
    Run("insert into keyed values (2, 'two', NULL)");
    const char* const statements[] = {
        "update docs set body = 'alphb' where id = 1",
        "update docs set body = 'alphabet soup' where id = 1",
        "update docs set body = NULL where id = 2",
        "update keyed set v = 'uno' where k = 1",
        "update keyed set v = 'eins', n = 11 where k = 1",
        "update keyed set n = 20 where k = 2",
        "update docs set body = 'al' where id = 1",
        "insert into docs values (3, 'gone')",
        "update docs set body = 'went' where id = 3",
        "insert into keyed values (3, 'gone', 30)",
        "update keyed set v = 'went' where k = 3",
    };
    for (const char* u : statements) Run(u);
    // Rows deleted after their updates: the present image is the deleted row in the log.
    Run("delete from docs where id = 3");
    Run("delete from keyed where k = 3");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    int32_t count = -1;
    ASSERT_EQ(Extract(handle, "ext", 0, &count, 1, 1), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Count("select count(*) from ext"), count);

    const SqlStandin::Image::ImageManifest manifest = m_served.Rebuilt();
    size_t checked = 0;
    for (const auto& op : manifest.rowOps) {
        if (op.op != "update" || (op.table != "docs" && op.table != "keyed")) continue;
        const SqlStandin::Image::ManifestTable* table = nullptr;
        for (const auto& t : manifest.tables)
            if (t.name == op.table && !t.dropped) table = &t;
        ASSERT_NE(table, nullptr) << op.table;
        // The manifest's row before and after the update, column by column:
        // the columns it changed, in column order, with both values.
        std::string want, key;
        for (const auto& v : op.values) {
            std::string name;
            for (const auto& c : table->columns)
                if (c.colid == v.colid) name = c.name;
            ASSERT_TRUE(v.hasBefore && v.hasAfter) << op.table << " line " << op.line;
            if (v.before != v.after) want += name + "," + v.before + "," + v.after + ";";
            for (const std::string& k : table->key)
                if (k == name) key += name + "," + v.before + ";";
        }
        std::string lsns;
        for (const auto& l : op.lsns) lsns += std::string(lsns.empty() ? "'" : ", '") + SqlStandin::Image::LsnText(l) + "'";
        const std::string modify = "from ext where OpCode in ('MODIFY_ROW', 'MODIFY_COLUMNS') and Lsn in (" + lsns + ")";
        ASSERT_EQ(Count("select count(*) " + modify), 1)
            << op.table << " line " << op.line << " " << op.shape << ": "
            << SorbexTesting::ScriptImage::Rows(*m_master, "select tid, OpCode, Lsn from ext");
        const long long tid = Count("select tid " + modify);
        const std::string at = " where tid = " + std::to_string(tid);
        EXPECT_EQ(SortedRows("select colname, val1, val2 from ext_details" + at), Sorted(want))
            << op.table << " line " << op.line;
        EXPECT_EQ(SortedRows("select colname, val from ext_keys" + at), Sorted(key))
            << op.table << " line " << op.line;
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<size_t>(std::count_if(std::begin(statements), std::end(statements), [](const char* u) {
                  return std::string(u).rfind("update", 0) == 0;
              })));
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
