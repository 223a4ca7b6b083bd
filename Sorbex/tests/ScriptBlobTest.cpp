// The BLOB work table on the SQL Server stand-in: fragments stored and
// written back as writetext and updatetext batches, compared with the
// expected scripts in scripts/ (kept as UTF-8 text with LF line ends; the
// script files are UTF-16 with CR LF). Two writers on one server keep
// their fragments apart, and no other connection reaches them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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
                                   int32_t index) {
        CScriptFile script;
        std::string path = ScriptPath(file);
        EXPECT_EQ(script.Open(path.c_str()), 1);
        EXPECT_EQ(script.WriteBom(), 1);
        EXPECT_EQ(blob.WriteBlobScript(script, u"[dbo].[pics]", column, xtype, index, u" [dbo].[pics]  where [id] = 1"),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(script.Close(), 1);
        return ScriptText(path);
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
