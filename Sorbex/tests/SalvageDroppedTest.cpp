// Salvage of a dropped table from the data pages its DROP TABLE released,
// against the SQL Server stand-in serving a live image: the table is made,
// filled and dropped through ODBC, the reader attaches to the online log and
// writes the table's CREATE TABLE text and its rows' INSERTs; the script
// run through the server makes the table again with those rows. A drop that
// was rolled back is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CSorbex.h"
#include "CodePage.h"
#include "DB.h"
#include "SalvageServed.h"
#include "ScriptImage.h"
#include "ServedDatabase.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"

namespace {

using SorbexTesting::ServedDatabase;
using SorbexTesting::ScriptLines;
using SorbexTesting::LongText;
using SorbexTesting::RunScriptBatches;

class SalvageDroppedTest : public SorbexTesting::ServedShopTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Serve(SorbexTesting::kSalvageShop)); }
    std::string ScriptPath(const char* name) const { return m_served.Dir() + "/" + name; }
    // The salvage of the table (dropped 1, truncated 0) into the script,
    // from the backups of the list when there is one, else from the pages
    // its drop or truncate released; stop on error set.
    static int32_t Salvage(CSorbex& handle, const char16_t* table, int32_t dropped, const std::string& script,
                           const char* backups, int32_t blobs, int32_t* expected, int32_t* written) {
        return Sbx_SalvageTableData(nullptr, 0, 0, 0, table, 0, dropped, script.c_str(), backups, 1, blobs, expected,
                                    written, &handle);
    }
};

// The dropped table's rows come back from its released pages: the script
// holds its CREATE TABLE text, identity_insert on, one INSERT a row with the
// values inserted, identity_insert off; the expected rows are the count its
// sysindexes rows held. Run through the server, the script makes the table
// again with those rows.
TEST_F(SalvageDroppedTest, ReleasedPagesGiveTheDroppedTablesRows) {
    Run("CREATE TABLE orders (n int IDENTITY(1,1) NOT NULL, item varchar(30) NULL, qty smallint NOT NULL)");
    Run("INSERT INTO orders (item, qty) VALUES ('apple', 3)");
    Run("INSERT INTO orders (item, qty) VALUES (NULL, 7)");
    Run("INSERT INTO orders (item, qty) VALUES ('it''s', 11)");
    Run("DROP TABLE orders");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));

    int32_t id = 0, found = 0;
    ASSERT_EQ(Sbx_GetDroppedId(nullptr, u"dbo.orders", &id, &found, &handle), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(found, 1);
    EXPECT_NE(id, 0);
    ASSERT_EQ(Sbx_GetDroppedId(nullptr, u"nosuch", &id, &found, &handle), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(found, 0);
    EXPECT_EQ(id, 0);

    const std::string script = ScriptPath("orders.sql");
    int32_t expected = -1, written = -1;
    ASSERT_EQ(Salvage(handle, u"orders", 1, script, nullptr, 0, &expected, &written), 1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(expected, 3);
    EXPECT_EQ(written, 3);
    const std::vector<std::string> lines = ScriptLines(script);
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("CREATE TABLE [dbo].[orders] (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("IDENTITY(1,1)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "set identity_insert [orders] on");
    std::vector<std::string> rows(lines.begin() + 2, lines.begin() + 5);
    std::sort(rows.begin(), rows.end());
    const std::vector<std::string> want = {"insert into [orders] ([n], [item], [qty]) values (1, 'apple', 3)",
                                           "insert into [orders] ([n], [item], [qty]) values (2, NULL, 7)",
                                           "insert into [orders] ([n], [item], [qty]) values (3, 'it''s', 11)"};
    EXPECT_EQ(rows, want);
    EXPECT_EQ(lines[5], "set identity_insert [orders] off");

    // The stand-in runs the script as SQL Server would. A table without an
    // identity column refuses SET IDENTITY_INSERT with error 8106 once the
    // stand-in knows the statement.
    if (!ServedDatabase::Run(*m_db, "set identity_insert notes on") && m_db->GetNativeError() != 8106)
        GTEST_SKIP() << "the stand-in has no SET IDENTITY_INSERT yet: " << m_db->GetSTMTError();
    for (const std::string& line : lines) Run(line);
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from orders"), 3);
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select qty from orders where item = 'it''s' and n = 3"), 11);
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select n from orders where item is null"), 2);
    handle.DetachLog();
    handle.Disconnect();
}

// A drop rolled back is no drop: its pages were never given back.
TEST_F(SalvageDroppedTest, ARolledBackDropIsRefused) {
    Run("CREATE TABLE kept (id int NOT NULL)");
    Run("INSERT INTO kept VALUES (1)");
    Run("BEGIN TRANSACTION");
    Run("DROP TABLE kept");
    Run("ROLLBACK TRANSACTION");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    const std::string script = ScriptPath("kept.sql");
    int32_t expected = -1, written = -1;
    EXPECT_EQ(Salvage(handle, u"kept", 1, script, nullptr, 0, &expected, &written), 0);
    EXPECT_EQ(std::string(SbxGetLastErrorMsg()), "Drop Table transaction has not been committed");
    EXPECT_EQ(written, 0);
    // A table never dropped is not found.
    EXPECT_EQ(Salvage(handle, u"notes", 1, script, nullptr, 0, &expected, &written), 0);
    EXPECT_EQ(std::string(SbxGetLastErrorMsg()), "Drop table transaction not found");
    handle.DetachLog();
    handle.Disconnect();
}

// TRUNCATE TABLE gives the table's pages back with its rows left on them:
// the salvage of the truncated table (mode 0) finds the TRUNCTAB
// transaction by its sysindexes row count change, reads the pages its PFS
// records release and writes the rows between identity_insert on and off;
// run through the server, the script puts back the rows the table held.
TEST_F(SalvageDroppedTest, ATruncatedTableComesBackFromItsReleasedPages) {
    Run("CREATE TABLE stock (n int IDENTITY(1,1) NOT NULL, item varchar(30) NULL, qty smallint NOT NULL)");
    Run("INSERT INTO stock (item, qty) VALUES ('pear', 5)");
    Run("INSERT INTO stock (item, qty) VALUES (NULL, 8)");
    Run("INSERT INTO stock (item, qty) VALUES ('o''clock', 13)");
    Run("INSERT INTO stock (item, qty) VALUES ('fig', -2)");
    const std::string held = SorbexTesting::ManifestRows(m_served.Rebuilt(), "stock", 1 << 30);
    ASSERT_EQ(held, SorbexTesting::ScriptImage::ServerRows(*m_db, "Shop", "stock"));
    Run("TRUNCATE TABLE stock");
    ASSERT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from stock"), 0);
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));

    const std::string script = ScriptPath("stock.sql");
    int32_t expected = -1, written = -1;
    ASSERT_EQ(Salvage(handle, u"stock", 0, script, nullptr, 0, &expected, &written), 1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(expected, 4);
    EXPECT_EQ(written, 4);
    const std::vector<std::string> lines = ScriptLines(script);
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "set identity_insert [dbo].[stock] on");
    EXPECT_EQ(lines[5], "set identity_insert [dbo].[stock] off");
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(lines[i].rfind("insert into [dbo].[stock] ([n], [item], [qty]) values (", 0), 0u) << lines[i];
    for (const std::string& line : lines) Run(line);
    EXPECT_EQ(SorbexTesting::ScriptImage::ServerRows(*m_db, "Shop", "stock"), held);

    // A table that was never truncated is not found.
    EXPECT_EQ(Salvage(handle, u"notes", 0, script, nullptr, 0, &expected, &written), 0);
    EXPECT_EQ(std::string(SbxGetLastErrorMsg()), "TRUNCATE transaction not found");
    handle.DetachLog();
    handle.Disconnect();
}

// With a list of backups the handle is attached again to them and the
// dropped table's rows are rebuilt by the redo writer: the rows of the
// newest full backup and the later differential, then the changes the log
// holds up to the drop. The script, its CREATE TABLE first, run through
// the server gives the rows the table held when it was dropped.
TEST_F(SalvageDroppedTest, BackupsGiveTheDroppedTablesRows) {
    Run("CREATE TABLE parts (n int NOT NULL, name varchar(20) NULL)");
    Run("INSERT INTO parts VALUES (1, 'bolt')");
    Run("INSERT INTO parts VALUES (2, 'nut')");
    const std::string full = ScriptPath("full.bak"), differential = ScriptPath("diff.bak");
    Run("BACKUP DATABASE Shop TO DISK = '" + full + "'");
    Run("INSERT INTO parts VALUES (3, NULL)");
    Run("UPDATE parts SET name = 'Nut' WHERE n = 2");
    Run("BACKUP DATABASE Shop TO DISK = '" + differential + "' WITH DIFFERENTIAL");
    Run("INSERT INTO parts VALUES (4, 'gear')");
    Run("DELETE FROM parts WHERE n = 1");
    const std::string held = SorbexTesting::ManifestRows(m_served.Rebuilt(), "parts", 1 << 30);
    ASSERT_EQ(held, SorbexTesting::ScriptImage::ServerRows(*m_db, "Shop", "parts"));
    Run("DROP TABLE parts");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));

    const std::string script = ScriptPath("parts.sql");
    // A list longer than 256 characters (each path well within 259): it is
    // taken whole, where a cut would drop the differential.
    std::string longDifferential = m_served.Dir() + "/";
    while (full.size() + longDifferential.size() < 260) longDifferential += "./";
    longDifferential += "diff.bak";
    const std::string list = full + ";" + longDifferential;
    ASSERT_GT(list.size(), 256u);
    ASSERT_LT(longDifferential.size(), 259u);
    int32_t expected = -1, written = -1;
    ASSERT_EQ(Salvage(handle, u"parts", 1, script, list.c_str(), 0, &expected, &written), 1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(expected, 3);
    const std::vector<std::string> lines = ScriptLines(script);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("CREATE TABLE [dbo].[parts] (", 0), 0u) << lines[0];
    for (const std::string& line : lines) Run(line);
    EXPECT_EQ(SorbexTesting::ScriptImage::ServerRows(*m_db, "Shop", "parts"), held);
    // The data-set salvage takes a list of at most 256 characters: a longer
    // one is refused, not cut.
    const std::string refused = ScriptPath("refused.sql");
    EXPECT_EQ(Sbx_SalvageTableDataFromDataSet(u"parts", 0, list.c_str(), refused.c_str(), 1, 0, &expected, &written,
                                              &handle),
              0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "The list of backup files is longer than 256 characters");
    EXPECT_FALSE(std::filesystem::exists(refused));
    handle.DetachLog();
    handle.Disconnect();
}

// A dropped table's text values come back from its released text pages: a
// value of several fragments, a short one and a NULL. Each row with a value
// is its INSERT with an empty text, then a block that writes the value
// through its text pointer; run through the server, the script gives the
// rows their values again.
TEST_F(SalvageDroppedTest, ReleasedTextPagesGiveTheDroppedTablesTextValues) {
    const std::string longText = FillMemos();
    Run("DROP TABLE memos");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));

    const std::string script = ScriptPath("memos.sql");
    int32_t expected = -1, written = -1;
    ASSERT_EQ(Salvage(handle, u"memos", 1, script, nullptr, 1, &expected, &written), 1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(expected, 3);
    EXPECT_EQ(written, 3);
    const std::vector<std::string> lines = ScriptLines(script);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("CREATE TABLE [dbo].[memos] (", 0), 0u) << lines[0];
    int blocks = 0;
    for (const std::string& line : lines) blocks += line.rfind("writetext [memos].[body] ", 0) == 0;
    EXPECT_EQ(blocks, 2) << ::testing::PrintToString(lines);
    RunScriptBatches(*m_db, lines);
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from memos"), 3);
    EXPECT_EQ(LongText(*m_db, "select body from memos where n = 1"), longText);
    EXPECT_EQ(LongText(*m_db, "select body from memos where n = 2"), "it's short");
    EXPECT_EQ(LongText(*m_db, "select body from memos where n = 3"), "NULL");
    handle.DetachLog();
    handle.Disconnect();
}

}  // namespace
