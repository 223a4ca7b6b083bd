/*
 * Drives bulk inserts through ODBC::blkStatement into a SQLite file and checks the outcome with
 * RunSqlite3, which opens the file by its path and so sees what has been committed. The order of
 * calls is fixed: create the table, open the connection, build the statement with a batch size,
 * Bind variables to columns, then change the variables and call Execute for each row, and end with
 * Done. Bind keeps addresses, not values, so the bound variables must outlive the last Execute.
 * Failures arrive as exceptions, from Bind for an unknown column and from Execute for a rejected
 * batch.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ODBC.h"
#include "BulkCopy.h"
#include "StringUtil.h"
#include "OdbcTestSupport.h"

namespace {

// A length-prefixed cell as the import binds them: a 4-byte length (-1 for
// NULL) followed by the data.
struct Cell {
    // Must stay directly before data, since the binds pass the address of the whole cell with a
    // prefix size of 4. A cell that was never set counts as NULL.
    int32_t length = -1;
    unsigned char data[256] = {};
    // The text must fit in the 256 bytes of data. An empty string gives length 0, which is an
    // empty value and not NULL.
    void Set(const std::string& s) {
        length = static_cast<int32_t>(s.size());
        std::memcpy(data, s.data(), s.size());
    }
    void SetWide(const std::u16string& s) {
        // The length counts bytes, not characters: five UTF-16 units give 10.
        length = static_cast<int32_t>(s.size() * 2);
        std::memcpy(data, s.data(), s.size() * 2);
    }
};

struct BulkCopyFixture : ::testing::Test {
    SqliteDatabase file;
    // Success means that the command printed nothing. A failing ASSERT leaves Create but not the
    // test that called it.
    void Create(const std::string& sql) { ASSERT_EQ(RunSqlite3(file.path, sql), ""); }
    std::string Query(const std::string& sql) { return RunSqlite3(file.path, sql); }
};

}  // namespace

TEST_F(BulkCopyFixture, HundredThousandRowsInBatchesOf500LandExactly) {
    // EMPTY is never bound below, and the last query expects NULL in it.
    Create("create table corvrows (ID integer, NAME text, SMALL integer, DATA blob, NOTE text, EMPTY text);");
    ODBC::blkConnection connection(file.ConnectionString().c_str());
    ODBC::blkStatement copy(connection, "main", "corvrows", 500);
    int32_t id = 0;
    int16_t small = 0;
    Cell name, data, note;
    copy.Bind("ID", SQLINT4, &id, 4, 0, nullptr, 0);
    // The prefix size of 4 makes the copy take each row's length from the front of the cell.
    // Fixed-width columns have prefix 0 and give their size instead.
    copy.Bind("NAME", SQLCHARACTER, &name, SQL_VARLEN_DATA, 4, nullptr, 0);
    copy.Bind("SMALL", SQLINT2, &small, 2, 0, nullptr, 0);
    copy.Bind("DATA", SQLIMAGE, &data, SQL_VARLEN_DATA, 4, nullptr, 0);
    copy.Bind(u"NOTE", SQLNTEXT, &note, SQL_VARLEN_DATA, 4, nullptr, 0);
    const int kRows = 100000;
    for (int i = 1; i <= kRows; ++i) {
        id = i;
        // Runs from -15000 to 14999, which fits 16 bits and covers both signs: row 30000 gives
        // -15000.
        small = static_cast<int16_t>(i % 30000 - 15000);
        name.Set("row " + std::to_string(i));
        // Row 7 is NULL, while row 13 has 13 % 13 = 0 bytes and is an empty value, so the two
        // cases are told apart.
        if (i % 7 == 0) data.length = -1;  // NULL
        else data.Set(std::string(static_cast<size_t>(i % 13), static_cast<char>(i % 256)));
        note.SetWide(u"\u00e9t\u00e9 " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
        copy.Execute();
        // Batches are committed as they fill; nothing else is in the table.
        if (i == 500 || i == 999) {
            EXPECT_EQ(Query("select count(*) from corvrows;"), "500") << i;
        } else if (i == 1000) {
            EXPECT_EQ(Query("select count(*) from corvrows;"), "1000");
        }
    }
    // 100000 rows make exactly 200 batches of 500, so no partial batch is left here.
    copy.Done();

    long long sumId = 0, sumSmall = 0, dataBytes = 0, nulls = 0;
    for (int i = 1; i <= kRows; ++i) {
        sumId += i;
        sumSmall += i % 30000 - 15000;
        // SQL's sum skips NULL, so these rows add to the NULL count and not to the byte total.
        if (i % 7 == 0) ++nulls;
        else dataBytes += i % 13;
    }
    std::string expected = std::to_string(kRows) + "|" + std::to_string(sumId) + "|" + std::to_string(sumSmall) + "|" +
                           std::to_string(dataBytes) + "|" + std::to_string(nulls) + "|" + std::to_string(kRows);
    EXPECT_EQ(Query("select count(*), sum(ID), sum(SMALL), sum(length(DATA)), sum(DATA is null), "
                    "count(distinct ID) from corvrows;"),
              expected);
    std::string hex;
    // 12345 % 13 is 8, so the blob is eight bytes of 0x39. Row 12345 is not a multiple of 7 and so
    // is not NULL.
    for (int k = 0; k < 12345 % 13; ++k) hex += "39";  // 12345 % 256 = 0x39
    EXPECT_EQ(Query("select NAME, hex(DATA), NOTE, EMPTY is null from corvrows where ID = 12345;"),
              "row 12345|" + hex + "|\xc3\xa9t\xc3\xa9 " + std::string(1, static_cast<char>('a' + 12345 % 26)) + "|1");
}

TEST_F(BulkCopyFixture, FailedBatchLosesOnlyItsRowsAndSaysSo) {
    Create("create table t (ID integer unique, V text);");
    ODBC::blkConnection connection(file.ConnectionString().c_str());
    ODBC::blkStatement copy(connection, u"main", u"t", 500);
    int32_t id = 0;
    Cell v;
    copy.Bind("ID", SQLINT4, &id, 4, 0, nullptr, 0);
    copy.Bind("V", SQLCHARACTER, &v, SQL_VARLEN_DATA, 4, nullptr, 0);
    int failures = 0;
    for (int i = 1; i <= 2000; ++i) {
        id = i == 1234 ? 7 : i;  // row 1234 repeats a key of the first batch
        v.Set("v" + std::to_string(i));
        try {
            copy.Execute();
        } catch (const ODBC::Exception& e) {
            ++failures;
            // The repeated key is in row 1234, but the error appears when the batch of rows 1001
            // to 1500 is sent, which the Execute for row 1500 does.
            EXPECT_EQ(i, 1500);
            std::string message = e.GetMessage();
            EXPECT_TRUE(StrStartsWith(message, "ODBC error in bcp_batch\n\t")) << message;
            EXPECT_NE(message.find("UNIQUE"), std::string::npos) << message;
            EXPECT_NE(message.find("Batch of 500 rows not copied into [t]"), std::string::npos) << message;
            EXPECT_NE(message.find("rows of earlier batches stay committed"), std::string::npos) << message;
            EXPECT_EQ(e.GetReturnCode(), -1);
        }
    }
    copy.Done();
    EXPECT_EQ(failures, 1);
    // Of 2000 rows the failed 500 are missing. Rows 1501 to 2000 went in through the same
    // statement after the exception, so the maximum is 2000.
    EXPECT_EQ(Query("select count(*), min(ID), max(ID), sum(ID between 1001 and 1500) from t;"), "1500|1|2000|0");
}

TEST_F(BulkCopyFixture, UnknownColumnFailsBeforeAnyRowIsSent) {
    Create("create table t (ID integer);");
    ODBC::blkConnection connection(file.ConnectionString().c_str());
    ODBC::blkStatement copy(connection, "main", "t", 10);
    int32_t id = 1;
    copy.Bind("ID", SQLINT4, &id, 4, 0, nullptr, 0);
    try {
        copy.Bind("NOSUCH", SQLINT4, &id, 4, 0, nullptr, 0);
        FAIL() << "no exception";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "Column not found in m_colmap");
    }
    EXPECT_EQ(Query("select count(*) from t;"), "0");
    // A bad ordinal reaching the bulk-copy library is refused there as well.
    EXPECT_EQ(bcp_bind(connection.GetHandle(), reinterpret_cast<BYTE*>(&id), 0, 4, nullptr, 0, SQLINT4, 2), FAIL);
    // An SQLSTATE has five characters, and the sixth place is for the terminator.
    SQLWCHAR state[6];
    SQLWCHAR text[256];
    SQLINTEGER native = 0;
    ASSERT_EQ(bcp_getdiagrecW(connection.GetHandle(), 1, state, &native, text, 256, nullptr), SQL_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"[Vantrel][BulkCopy]Column 2 does not exist in [t] (it has 1 columns)");
}

TEST_F(BulkCopyFixture, ColumnNamedInAnotherCaseBindsAndNamesAreQuoted) {
    Create("create table [Order Lines] (ActivityId integer, [Line Note] text); create table keep (v integer);");
    ODBC::blkConnection connection(file.ConnectionString().c_str());
    ODBC::blkStatement copy(connection, u"main", u"Order Lines", 2);
    int32_t id = 0;
    Cell v;
    copy.Bind("ACTIVITYID", SQLINT4, &id, 4, 0, nullptr, 0);
    copy.Bind("line note", SQLCHARACTER, &v, SQL_VARLEN_DATA, 4, nullptr, 0);
    id = 42;
    v.Set("x");
    copy.Execute();
    copy.Done();
    EXPECT_EQ(Query("select ActivityId, [Line Note] from [Order Lines];"), "42|x");

    // A "]" in a name stays inside the quoted name. (SQLite has no way to
    // write "]" inside [], so here such a name is simply refused.)
    EXPECT_THROW(ODBC::blkStatement(connection, u"main", u"keep] where 0; drop table keep; --", 1), ODBC::Exception);
    EXPECT_EQ(Query("select count(*) from sqlite_master where name = 'keep';"), "1");
}

TEST_F(BulkCopyFixture, BatchSizeDecidesWhenRowsAreCommitted) {
    Create("create table three (ID integer); create table each (ID integer);");
    ODBC::blkConnection connection(file.ConnectionString().c_str());
    {
        ODBC::blkStatement copy(connection, "main", "three", 3);
        int32_t id = 0;
        copy.Bind("ID", SQLINT4, &id, 4, 0, nullptr, 0);
        // Expected counts after each row: the third row fills the batch and commits all three, and
        // the fourth waits.
        const char* seen[] = {"0", "0", "3", "3"};
        for (int i = 0; i < 4; ++i) {
            id = i;
            copy.Execute();
            EXPECT_EQ(Query("select count(*) from three;"), seen[i]) << i;
        }
        copy.Done();  // the fourth row goes with bcp_done
        EXPECT_EQ(Query("select count(*) from three;"), "4");
    }
    ODBC::blkStatement copy(connection, "main", "each", 0);
    int32_t id = 5;
    copy.Bind("ID", SQLINT4, &id, 4, 0, nullptr, 0);
    copy.Execute();
    // With batch size 0 the row is visible right after Execute, before Batch or Done is called.
    EXPECT_EQ(Query("select count(*) from each;"), "1");
    copy.Batch();  // an empty batch commits nothing and fails nothing
    copy.Done();
    EXPECT_EQ(Query("select count(*) from each;"), "1");
}
