// The BLOB work table on the SQL Server stand-in: fragments stored and
// written back as writetext and updatetext batches, compared with the
// expected scripts in scripts/ (kept as UTF-8 text with LF line ends; the
// script files are UTF-16 with CR LF). Two writers on one server keep
// their fragments apart, and no other connection reaches them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>
#include <string>

#include "CodePage.h"
#include "DB.h"
#include "ScriptFiles.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "rows/column.h"
#include "scripts/scriptblob.h"
#include "scripts/winfile.h"

namespace {

namespace fs = std::filesystem;
using SqlStandin::Testing::ReadFile;

using SorbexTesting::ScriptText;

std::string Expected(const char* name) { return SorbexTesting::ExpectedScript(name); }

class ScriptBlobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new SqlStandin::Testing::TempDir;
        const std::string dir = s_dir->Path();
        fs::create_directories(dir + "/machine");
        SqlStandin::Testing::WriteFile(dir + "/init.txt", "version 8\nlogin sa secret master\n");
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        ::setenv("VANTREL_MACHINE_ROOT", (dir + "/machine").c_str(), 1);
        s_server = new SqlStandin::Testing::StandinProcess;
        if (!s_server->Start(dir + "/inst", dir + "/machine", dir + "/init.txt")) s_error = s_server->Error();
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_dir;
        s_server = nullptr;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_error.empty()) << s_error; }

    static std::unique_ptr<DB> Connect() {
        auto db = std::make_unique<DB>("(local)", "master", "sa", "secret", nullptr);
        EXPECT_TRUE(db->isObjectReady()) << db->GetSTMTError();
        return db;
    }
    static std::string ScriptPath(const char* name) { return s_dir->Path() + "/" + name; }

    // Writes the batches of one column into a script of its own.
    static std::string WriteColumn(CScriptBlob& blob, const char* file, const char16_t* column, uint8_t xtype,
                                   int32_t index, unsigned codePage = 1252) {
        CScriptFile script;
        std::string path = ScriptPath(file);
        EXPECT_EQ(script.Open(path.c_str()), 1);
        EXPECT_EQ(script.WriteBom(), 1);
        EXPECT_EQ(blob.WriteBlobScript(script, u"[dbo].[pics]", column, xtype, codePage, index, u" [dbo].[pics]  where [id] = 1"),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(script.Close(), 1);
        return ScriptText(path);
    }

    // A script file's UTF-16 as UTF-8 with LF line ends, every character
    // kept.
    static std::string Utf8Script(const char* file) {
        const std::string bytes = ReadFile(ScriptPath(file));
        std::u16string units;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                     static_cast<unsigned char>(bytes[i + 1]) << 8);
            if (u != u'\r') units.push_back(u);
        }
        std::string out;
        EXPECT_TRUE(Utf16ToMultiByte(CP_UTF8, units.data(), units.size(), out));
        return out;
    }

    static SqlStandin::Testing::TempDir* s_dir;
    static SqlStandin::Testing::StandinProcess* s_server;
    static std::string s_error;
};

SqlStandin::Testing::TempDir* ScriptBlobTest::s_dir = nullptr;
SqlStandin::Testing::StandinProcess* ScriptBlobTest::s_server = nullptr;
std::string ScriptBlobTest::s_error;

TEST_F(ScriptBlobTest, FragmentsBecomeBatchesOfTheirColumn) {
    auto db = Connect();
    CScriptBlob blob(db.get(), "#Corvane_Rollback_Blob");
    ASSERT_EQ(blob.CreateTable(), 1) << SbxGetLastErrorMsg();
    blob.SetRid(1);
    const uint8_t image[] = {0x01, 0x02, 0x0a};
    blob.SetColumnIndex(1);
    ASSERT_EQ(blob.StoreFragment(image, sizeof image, 0), 1) << SbxGetLastErrorMsg();
    blob.SetColumnIndex(2);
    ASSERT_EQ(blob.StoreFragment(reinterpret_cast<const uint8_t*>("it's "), 5, 0), 1);
    ASSERT_EQ(blob.StoreFragment(reinterpret_cast<const uint8_t*>("done"), 4, 0), 1);
    // A value whose later fragment could not be read: the first, then the mark.
    blob.SetColumnIndex(3);
    const uint8_t first[] = {'f', 0, 'i', 0, 'r', 0, 's', 0, 't', 0};
    ASSERT_EQ(blob.StoreFragment(first, sizeof first, 0), 1);
    ASSERT_EQ(blob.StoreFragment(nullptr, 0, -1), 1);
    // Another row's fragments are not this row's.
    blob.SetRid(2);
    blob.SetColumnIndex(1);
    ASSERT_EQ(blob.StoreFragment(image, 1, 0), 1);
    blob.SetRid(1);

    EXPECT_EQ(WriteColumn(blob, "image.sql", u"img", XType::kImage, 1), Expected("blob-image.sql"));
    EXPECT_EQ(WriteColumn(blob, "text.sql", u"no]te", XType::kText, 2), Expected("blob-two-fragments.sql"));
    EXPECT_EQ(WriteColumn(blob, "ntext.sql", u"body", XType::kNText, 3), Expected("blob-partial.sql"));
    EXPECT_EQ(WriteColumn(blob, "none.sql", u"img", XType::kImage, 4), "") << "no fragment writes nothing";

    // A work row reloaded drops its fragments.
    ASSERT_EQ(blob.DeleteFragments(1), 1);
    EXPECT_EQ(WriteColumn(blob, "deleted.sql", u"img", XType::kImage, 1), "");
    EXPECT_EQ(blob.DropTable(), 1);
}

// A text value's fragments are text of the column's code page, whatever
// the process's is; a fragment with line breaks or other control characters
// goes through a variable set from CHAR(n) concatenations (writetext and
// updatetext take no expression), so that no value adds a batch to the
// script. The script, run on the server, gives the value back.
TEST_F(ScriptBlobTest, TextFragmentsAreWrittenFromTheirCodePageAndKeepTheirLineBreaks) {
    auto db = Connect();
    CScriptBlob blob(db.get(), "#Corvane_Rollback_Blob");
    ASSERT_EQ(blob.CreateTable(), 1) << SbxGetLastErrorMsg();
    blob.SetRid(1);
    blob.SetColumnIndex(5);
    ASSERT_EQ(blob.StoreFragment(reinterpret_cast<const uint8_t*>("\xcf\xf0\xe8 "), 4, 0), 1);
    WriteColumn(blob, "cyrillic.sql", u"body", XType::kText, 5, 1251);
    EXPECT_NE(Utf8Script("cyrillic.sql")
                  .find("writetext [dbo].[pics].[body] @ptr_5 '\xd0\x9f\xd1\x80\xd0\xb8 '\n"),
              std::string::npos)
        << "code page 1251's bytes read as Cyrillic";
    ASSERT_EQ(blob.DeleteFragments(1), 1);

    const std::string hostile = "a\r\nGO\r\ndrop table pics\r\nGO\r\nb'c";
    ASSERT_EQ(blob.StoreFragment(reinterpret_cast<const uint8_t*>("Caf\xe9 "), 5, 0), 1);
    ASSERT_EQ(blob.StoreFragment(reinterpret_cast<const uint8_t*>(hostile.data()), static_cast<uint32_t>(hostile.size()), 0),
              1);
    WriteColumn(blob, "hostile.sql", u"body", XType::kText, 5, 1252);
    const std::string script = Utf8Script("hostile.sql");
    EXPECT_NE(script.find("set @val_5 = 'a' + CHAR(13) + CHAR(10) + 'GO' + CHAR(13) + CHAR(10) + 'drop table pics' + "
                          "CHAR(13) + CHAR(10) + 'GO' + CHAR(13) + CHAR(10) + 'b''c'\n"
                          "updatetext [dbo].[pics].[body] @ptr_5 NULL 0 @val_5\n"),
              std::string::npos)
        << script;
    // Run it: each GO line ends one of the two batches, no more.
    SQLHSTMT h = db->hstmt[0];
    auto run = [&](const std::string& sql) {
        const bool ok = db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h);
        SQLFreeStmt(h, SQL_CLOSE);
        return ok;
    };
    ASSERT_TRUE(run("create table pics (id int, body text null)")) << db->GetSTMTError();
    ASSERT_TRUE(run("insert into pics values (1, '')")) << db->GetSTMTError();
    std::vector<std::string> batches;
    std::string batch, line;
    std::istringstream lines(script);
    while (std::getline(lines, line)) {
        if (line == "GO") batches.push_back(std::exchange(batch, std::string()));
        else batch += line + "\n";
    }
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(batch, "");
    for (const std::string& b : batches) EXPECT_TRUE(run(b)) << b << db->GetSTMTError();
    ASSERT_TRUE(db->SQLSuccess(SQLExecDirect(h, SqlText("select body from pics where id = 1"), SQL_NTS), h));
    ASSERT_TRUE(db->SQLSuccess(SQLFetch(h), h));
    char value[256] = {};
    SQLLEN length = 0;
    ASSERT_TRUE(db->SQLSuccess(SQLGetData(h, 1, SQL_C_CHAR, value, sizeof value, &length), h));
    SQLFreeStmt(h, SQL_CLOSE);
    EXPECT_EQ(std::string(value), "Caf\xc3\xa9 " + hostile);
    EXPECT_TRUE(run("drop table pics"));
    EXPECT_EQ(blob.DropTable(), 1);
}

// A column name with a line break is refused: it would reach the
// statements and the partial-data comment line.
TEST_F(ScriptBlobTest, AColumnNameWithALineBreakIsRefused) {
    auto db = Connect();
    CScriptBlob blob(db.get(), "#Corvane_Rollback_Blob");
    CScriptFile script;
    const std::string path = ScriptPath("name.sql");
    ASSERT_EQ(script.Open(path.c_str()), 1);
    EXPECT_EQ(blob.WriteBlobScript(script, u"[dbo].[pics]", u"x\nGO\ny", XType::kText, 1252, 1,
                                   u" [dbo].[pics]  where [id] = 1"),
              0);
    EXPECT_NE(SbxGetLastErrorMsg().find("The name of column x\\nGO\\ny"), std::string::npos) << SbxGetLastErrorMsg();
    EXPECT_EQ(script.Close(), 1);
}

// Two writers at once on one server, under the same table name: each
// session has a table of its own, and a third connection sees neither.
TEST_F(ScriptBlobTest, TwoWritersOnOneServerKeepTheirFragmentsApart) {
    auto first = Connect();
    auto second = Connect();
    auto other = Connect();
    CScriptBlob a(first.get(), "#Corvane_Rollback_Blob");
    CScriptBlob b(second.get(), "#Corvane_Rollback_Blob");
    ASSERT_EQ(a.CreateTable(), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(b.CreateTable(), 1) << SbxGetLastErrorMsg();
    a.SetRid(1);
    a.SetColumnIndex(1);
    b.SetRid(1);
    b.SetColumnIndex(1);
    const uint8_t mine[] = {0x01, 0x02, 0x0a};
    const uint8_t theirs[] = {0xff};
    ASSERT_EQ(a.StoreFragment(mine, sizeof mine, 0), 1);
    ASSERT_EQ(b.StoreFragment(theirs, sizeof theirs, 0), 1);
    EXPECT_EQ(WriteColumn(a, "a.sql", u"img", XType::kImage, 1), Expected("blob-image.sql"));
    std::string theirScript = WriteColumn(b, "b.sql", u"img", XType::kImage, 1);
    EXPECT_NE(theirScript.find("@ptr_1 0xff\n"), std::string::npos) << theirScript;
    EXPECT_EQ(theirScript.find("0x01020a"), std::string::npos) << theirScript;

    SQLHSTMT h = other->hstmt[0];
    EXPECT_FALSE(other->SQLSuccess(SQLExecDirect(h, SqlText("select count(*) from #Corvane_Rollback_Blob"), SQL_NTS), h))
        << "another session reads the work table";
    SQLFreeStmt(h, SQL_CLOSE);
    EXPECT_EQ(a.DropTable(), 1);
    EXPECT_EQ(b.DropTable(), 1);
}

}  // namespace
