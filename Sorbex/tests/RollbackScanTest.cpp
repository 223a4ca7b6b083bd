// The undo scan of the script writer over the log backup of a built image
// served by the SQL Server stand-in: the committed changes of a time range
// turned into the script that puts the rows back, compared with the
// expected scripts in scripts/, and run through the stand-in, after which
// every table holds the rows the manifest had before the range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptImage.h"
#include "SorbexFrame.h"
#include "rollback.h"

namespace {

using SorbexTesting::ScriptImage;
using SorbexTesting::ScriptText;
using SorbexTesting::Time;

const char* kUndoImage = R"(database Undo
vlf size=512KB
time 2026-12-15T09:00:00
table people
column people id int
column people name varchar(20) null
table counters
column counters id int identity=1
column counters v int
table tags
column tags id int identity=1
column tags t varchar(10)
table dups
column dups a int
column dups b varchar(10) null
table keyed clustered=k
column keyed k int
column keyed v varchar(10) null
begin T1
row insert T1 people as=p1 id=1 name=Ann
row insert T1 people as=p2 id=2 name=O'Brien
row insert T1 dups as=d1 a=1 b=x
row insert T1 counters as=c1 v=10
row insert T1 counters as=c2 v=20
row insert T1 tags as=t1 t=y
row insert T1 keyed as=k1 k=1 v=one
commit T1
checkpoint
time 2026-12-15T10:00:00
begin T2
row update T2 people p1 name=Bob
row update T2 keyed k1 v=uno
commit T2
begin T3
row update T3 people p1 name=Carl
row insert T3 dups as=d2 a=1 b=x
row delete T3 counters c1
row delete T3 tags t1
row delete T3 counters c2
row delete T3 people p2
commit T3
time 2026-12-15T11:00:00
begin T4
row update T4 people p1 name=Zed
abort T4
backup log log.trn
)";

const char* const kTables[] = {"people", "counters", "tags", "dups", "keyed"};

class RollbackScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_image = new ScriptImage;
        std::string err;
        if (!s_image->Build(kUndoImage, &err) || !s_image->Attach({}, &err)) s_error = err;
    }
    static void TearDownTestSuite() {
        delete s_image;
        s_image = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_error.empty()) << s_error;
        SbxSetLastErrorMsg("");
    }
    // The undo script of the range from `start` to the end of the log.
    static std::string Undo(const SYSTEMTIME& start, const char* name) {
        s_image->Filter().SetTimeRange(start, SYSTEMTIME{});
        auto writer = s_image->Writer();
        const std::string path = s_image->Path(name);
        EXPECT_EQ(writer->Rollback(path.c_str(), nullptr), 1) << SbxGetLastErrorMsg();
        return path;
    }
    static ScriptImage* s_image;
    static std::string s_error;
};

ScriptImage* RollbackScanTest::s_image = nullptr;
std::string RollbackScanTest::s_error;

TEST_F(RollbackScanTest, ARangeWithoutCommittedChangesGivesTheMarkAlone) {
    struct Case {
        const char* name;
        SYSTEMTIME start;
    } cases[] = {
        {"only the aborted transaction", Time(10, 30)},
        {"after every change", Time(12, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Undo(c.start, "empty.sql");
        EXPECT_EQ(SqlStandin::Testing::ReadFile(path), std::string("\xFF\xFE", 2));
    }
}

// Two updates of one row give one UPDATE back to the first values; the
// deletes of an identity table's rows are INSERTs under identity_insert,
// switched off before another identity table's is switched on; the insert
// of a heap row that has a duplicate is a one-row DELETE.
TEST_F(RollbackScanTest, TheRangeIsUndoneByTheExpectedScript) {
    const std::string path = Undo(Time(9, 30), "range.sql");
    EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("undo-range.sql"));
}

TEST_F(RollbackScanTest, TheUndoScriptRunOnTheServerPutsTheRowsBack) {
    const std::string path = Undo(Time(9, 30), "run.sql");
    auto db = ScriptImage::Connect();
    ASSERT_EQ(ScriptImage::RunScript(*db, "use [Undo]"), "");
    const int before = SorbexTesting::ScriptLine(kUndoImage, "time 2026-12-15T10:00:00");
    for (const char* table : kTables)
        EXPECT_NE(ScriptImage::ServerRows(*db, "Undo", table), s_image->ManifestRows(table, before))
            << table << ": the range changed it";
    EXPECT_EQ(ScriptImage::RunScript(*db, ScriptText(path)), "");
    for (const char* table : kTables)
        EXPECT_EQ(ScriptImage::ServerRows(*db, "Undo", table), s_image->ManifestRows(table, before)) << table;
}

}  // namespace
