// The undo scan over a range in which a row with a text value of two
// fragments is deleted: the value is read back from the fragments'
// records of the deleting transaction (the delete took them off their
// text page), so the undo script gives the row's INSERT followed by a
// writetext and an updatetext batch, and run through the SQL Server
// stand-in it puts the row back as the manifest had it before the range.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "CSorbex.h"
#include "ScriptImage.h"
#include "log/StatusCallback.h"
#include "scripts/rollback.h"

namespace {

using SorbexTesting::ScriptImage;
using SorbexTesting::ScriptText;
using SorbexTesting::Time;

const char* kTextDeleteImage = R"(database Notes
vlf size=512KB
time 2026-12-15T09:00:00
table notes textfragment=8
column notes id int
column notes body text null
begin T1
row insert T1 notes as=n1 id=1 body=it's_two_parts
row insert T1 notes as=n2 id=2 body=kept
commit T1
checkpoint
time 2026-12-15T10:00:00
begin T2
row delete T2 notes n1
commit T2
backup log log.trn
)";

// Runs a script batch by batch, each batch the text up to its GO line, as
// a query tool sends it; the first failure's batch and error.
std::string RunBatches(DB& db, const std::string& text) {
    std::istringstream lines(text);
    std::string batch;
    for (std::string line; std::getline(lines, line);) {
        if (line != "GO") {
            batch += line + "\n";
            continue;
        }
        SQLHSTMT h = db.hstmt[2];
        const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(batch.c_str()), SQL_NTS), h);
        SQLFreeStmt(h, SQL_CLOSE);
        if (!ok) return batch + ": " + db.GetSTMTError();
        batch.clear();
    }
    return batch.empty() ? "" : batch + ": no GO at the end";
}

TEST(RollbackTextDeleteTest, ADeletedRowsTwoFragmentTextIsPutBackFromTheDeletingTransaction) {
    ScriptImage image;
    std::string err;
    ASSERT_TRUE(image.Build(kTextDeleteImage, &err)) << err;
    // The deleted row's value lay in a large root over two data fragments,
    // which its delete took off the text page.
    const SqlStandin::Image::ManifestBlob* blob = nullptr;
    for (const auto& b : image.Served().blobs)
        if (b.row == "n1") blob = &b;
    ASSERT_NE(blob, nullptr);
    ASSERT_EQ(blob->fragments.size(), 3u);
    EXPECT_TRUE(blob->gone);
    EXPECT_EQ(blob->deletes.size(), 3u);
    ASSERT_TRUE(image.Attach({}, &err)) << err;

    image.Filter().SetTimeRange(Time(9, 30), SYSTEMTIME{});
    const std::string path = image.Path("undo-text-delete.sql");
    {
        auto writer = image.Writer();
        ASSERT_EQ(writer->Rollback(path.c_str(), nullptr), 1) << SbxGetLastErrorMsg();
    }
    EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("undo-text-delete.sql"));

    auto db = ScriptImage::Connect();
    ASSERT_EQ(ScriptImage::RunScript(*db, "use [Notes]"), "");
    const int before = SorbexTesting::ScriptLine(kTextDeleteImage, "time 2026-12-15T10:00:00");
    const std::string rows = image.ManifestRows("notes", before);
    EXPECT_NE(ScriptImage::ServerRows(*db, "Notes", "notes"), rows) << "the range deleted a row";
    EXPECT_EQ(RunBatches(*db, ScriptText(path)), "");
    EXPECT_EQ(ScriptImage::ServerRows(*db, "Notes", "notes"), rows);
}

}  // namespace
