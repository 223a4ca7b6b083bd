// The redo direction of the script writer over the log backup of a built
// image served by the SQL Server stand-in: committed changes replayed in
// log order, a table unknown to the dictionary created before its rows,
// aborted transactions never replayed, a row inserted and deleted again
// leaving nothing; and a table's rows loaded from the newest of two full
// database backups with the log after it replayed onto them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptImage.h"
#include "log/SorbexFrame.h"
#include "scripts/rollback.h"

namespace {

using SorbexTesting::ScriptImage;
using SorbexTesting::ScriptText;

const char* kRedoImage = R"(database Redo
vlf size=512KB
time 2026-12-15T09:00:00
table people
column people id int
column people name varchar(20) null
table fresh
column fresh id int
column fresh note varchar(10) null
begin T1
row insert T1 people as=p1 id=1 name=Ann
row insert T1 people as=p2 id=2 name=Bob
commit T1
begin T2
create T2 fresh
commit T2
begin T3
row insert T3 fresh as=f1 id=1 note=new
row update T3 people p1 name=Anne
commit T3
begin T4
row insert T4 people as=p3 id=3 name=Ghost
row update T4 people p2 name=Nobody
abort T4
begin T5
row delete T5 people p2
row insert T5 people as=p4 id=4 name=Dan
row insert T5 people as=p5 id=5 name=Tmp
row delete T5 people p5
commit T5
backup log log.trn
)";

const char* kBackupsImage = R"(database Salvage
vlf size=512KB
time 2026-12-15T09:00:00
table items
column items id int
column items name varchar(10) null
begin T1
row insert T1 items as=i1 id=1 name=a
row insert T1 items as=i2 id=2 name=b
row insert T1 items as=i3 id=3 name=c
commit T1
backup database full1.bak
begin T2
row delete T2 items i2
commit T2
backup database full2.bak
begin T3
row insert T3 items as=i4 id=4 name=d
row update T3 items i1 name=z
commit T3
backup log log.trn
)";

// A clustered table: a row deleted between the full backup and the
// differential, another updated and a third inserted in that time.
const char* kClusteredBackupsImage = R"(database Salvage
vlf size=512KB
time 2026-12-15T09:00:00
table items clustered=id
column items id int
column items name varchar(10) null
begin T1
row insert T1 items as=i1 id=1 name=a
row insert T1 items as=i2 id=2 name=b
row insert T1 items as=i3 id=3 name=c
commit T1
backup database full.bak
begin T2
row delete T2 items i2
row update T2 items i3 name=cc
row insert T2 items as=i5 id=5 name=e
commit T2
backup diff diff.bak
begin T3
row insert T3 items as=i4 id=4 name=d
row update T3 items i1 name=z
commit T3
backup log log.trn
)";

TEST(RollforwardTest, CommittedChangesAreReplayedAfterTheUnknownTablesAreCreated) {
    ScriptImage image;
    std::string err;
    ASSERT_TRUE(image.Build(kRedoImage, &err)) << err;
    struct Case {
        const char* name;
        int createUnknown;
        const char* expected;
    } cases[] = {
        {"the unknown table is created first and its rows replayed", 1, "redo-create.sql"},
        {"without creating unknown tables their rows are not decoded", 0, "redo-known.sql"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(image.Attach({}, &err, {"fresh"})) << err;
        auto writer = image.Writer();
        const std::string path = image.Path("redo.sql");
        ASSERT_EQ(writer->Rollforward(path.c_str(), nullptr, nullptr, nullptr, nullptr, 1, c.createUnknown, nullptr),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript(c.expected));
    }
}

// Rows deleted between two full backups do not come back: only the newest
// full backup is loaded, and the replay starts at its LSN.
TEST(RollforwardTest, RowsComeFromTheNewestFullBackupAndTheLogAfterIt) {
    ScriptImage image;
    std::string err;
    ASSERT_TRUE(image.Build(kBackupsImage, &err)) << err;
    ASSERT_TRUE(image.Attach({}, &err)) << err;
    uint32_t items = 0;
    for (const auto& t : image.Manifest().tables)
        if (t.name == "items") items = t.objectId;
    std::vector<std::u16string> full = image.Backups('D');
    ASSERT_EQ(full.size(), 2u);
    struct Case {
        const char* name;
        std::vector<std::u16string> files;
    } cases[] = {
        {"in backup order", {full[0], full[1]}},
        {"in reverse order", {full[1], full[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image.Filter().AddTableId(static_cast<int32_t>(items));
        auto writer = image.Writer();
        std::vector<const char16_t*> names;
        for (const auto& f : c.files) names.push_back(f.c_str());
        const std::string path = image.Path("salvage.sql");
        ASSERT_EQ(writer->RollforwardFromBackups(path.c_str(), items, names.data(),
                                                 static_cast<uint32_t>(names.size()), nullptr, nullptr),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("redo-backups.sql"));
    }
}

// A differential's page replaces the clustered rows loaded from the same
// page of the full backup: the row deleted between the two backups does
// not come back, whatever order the files are given in.
TEST(RollforwardTest, AClusteredRowDeletedBeforeTheDifferentialStaysDeleted) {
    ScriptImage image;
    std::string err;
    ASSERT_TRUE(image.Build(kClusteredBackupsImage, &err)) << err;
    ASSERT_TRUE(image.Attach({}, &err)) << err;
    uint32_t items = 0;
    for (const auto& t : image.Manifest().tables)
        if (t.name == "items") items = t.objectId;
    const std::vector<std::u16string> full = image.Backups('D'), diff = image.Backups('I');
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(diff.size(), 1u);
    struct Case {
        const char* name;
        std::vector<std::u16string> files;
    } cases[] = {
        {"full backup first", {full[0], diff[0]}},
        {"differential first", {diff[0], full[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image.Filter().AddTableId(static_cast<int32_t>(items));
        auto writer = image.Writer();
        std::vector<const char16_t*> names;
        for (const auto& f : c.files) names.push_back(f.c_str());
        const std::string path = image.Path("clustered.sql");
        ASSERT_EQ(writer->RollforwardFromBackups(path.c_str(), items, names.data(),
                                                 static_cast<uint32_t>(names.size()), nullptr, nullptr),
                  1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("redo-backups-clustered.sql"));
    }
}

// A table created in the range with a clustered index: after its CREATE
// TABLE and CREATE CLUSTERED INDEX its rows are kept by their key, so a
// row that an insert before it pushed to another slot is still the same
// row when it is updated, and a row inserted and deleted leaves nothing.
TEST(RollforwardTest, RowsOfATableClusteredInTheRangeAreKeptByTheirKey) {
    ScriptImage image;
    std::string err;
    ASSERT_TRUE(image.Build(R"(database Redo
vlf size=512KB
time 2026-12-15T09:00:00
table ord clustered=k
column ord k int
column ord v varchar(10) null
begin T1
create T1 ord
commit T1
begin T2
row insert T2 ord as=o2 k=2 v=two
row insert T2 ord as=o1 k=1 v=one
commit T2
begin T3
row update T3 ord o2 v=deux
row delete T3 ord o1
row insert T3 ord as=o3 k=3 v=three
commit T3
backup log log.trn
)",
                            &err))
        << err;
    ASSERT_TRUE(image.Attach({}, &err, {"ord"})) << err;
    auto writer = image.Writer();
    const std::string path = image.Path("clustered.sql");
    ASSERT_EQ(writer->Rollforward(path.c_str(), nullptr, nullptr, nullptr, nullptr, 1, 1, nullptr), 1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("redo-clustered-index.sql"));
}

}  // namespace
