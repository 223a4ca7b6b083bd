// The schema of a table dropped in the log, taken from its DROP TABLE record
// on a handle whose dictionary does not know the table: its columns and
// clustered key go into the column cache, and the table's earlier records
// are selected by the filter and decode to the values the builder wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "DdlEventImage.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "records/browse.h"
#include "rows/column.h"
#include "records/filter.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

const char kDropScript[] =
    "database Drops\n"
    "vlf size=1MB\n"
    "table keep\ncolumn keep k int\n"
    "table old clustered=x\ncolumn old x int\ncolumn old y varchar(10) null\n"
    "begin B\ncreate B keep\ncreate B old\ncommit B\n"
    "begin I\nrow insert I old x=1 y=one\nrow insert I old x=2 y=two\nrow insert I keep k=7\ncommit I\n"
    "begin D\ndrop D old\ncommit D\n"
    "backup log drops.trn\n";

class DroppedTableFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("droppedfilter-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        Image::BuildOptions options;
        options.outputDir = (m_dir / "img").string();
        std::string err;
        ASSERT_TRUE(Image::BuildImage(kDropScript, options, m_manifest, err)) << err;
        // The reader's dictionary is the schema as it stands after the drop:
        // the dropped table is not in it.
        Image::ImageManifest after = m_manifest;
        for (auto it = after.tables.begin(); it != after.tables.end(); ++it)
            if (it->name == "old") {
                m_old = *it;
                after.tables.erase(it);
                break;
            }
        ASSERT_NE(m_old.objectId, 0u);
        const fs::path schema = m_dir / "drops.cvs";
        ASSERT_TRUE(SorbexTesting::WriteEventSchema(after, {{1, "dbo"}}, schema, &err)) << err;
        const std::u16string file = fs::path(SorbexTesting::LogBackupOf(m_manifest)).u16string();
        const char16_t* names[] = {file.c_str()};
        int32_t internal = 0, flag = 0, complete = 0;
        ASSERT_TRUE(m_handle.DictionaryConnect(schema.u16string().c_str())) << SbxGetLastErrorMsg();
        ASSERT_TRUE(m_handle.AttachVirtualLog(m_manifest.database.c_str(), 0, 0, 1, names, &internal, &flag,
                                              &complete))
            << SbxGetLastErrorMsg();
    }
    void TearDown() override {
        m_handle.Disconnect();
        fs::remove_all(m_dir);
    }

    const Image::ManifestDdl& Drop() const {
        for (const Image::ManifestDdl& d : m_manifest.ddl)
            if (d.kind == "drop-table" && d.object == "old") return d;
        ADD_FAILURE() << "no drop of old in the manifest";
        static const Image::ManifestDdl none;
        return none;
    }

    fs::path m_dir;
    Image::ImageManifest m_manifest;
    Image::ManifestTable m_old;
    CSorbex m_handle;
};

// Every record of the drop is tried: only the one the DROP TABLE event
// takes as its trigger gives the table's id; the others change nothing.
TEST_F(DroppedTableFilterTest, TheDropRecordGivesTheTableSchemaAndFiltersItsRecords) {
    ASSERT_EQ(m_handle.FilterTableName(u"old"), 0);  // not in the dictionary
    const Image::ManifestDdl& drop = Drop();
    ASSERT_FALSE(drop.lsns.empty());
    int found = 0;
    for (const Image::Lsn& at : drop.lsns) {
        const LSN lsn{at.seq, at.block, at.slot};
        int32_t id = -1;
        ASSERT_EQ(m_handle.FilterDroppedTableSchema(u"old", &id, lsn), 1) << SbxGetLastErrorMsg();
        if (id == 0) continue;
        ++found;
        EXPECT_EQ(static_cast<uint32_t>(id), m_old.objectId);
    }
    ASSERT_EQ(found, 1);

    // The descriptor holds the table's columns and its clustered key.
    CColumnDesc* desc = nullptr;
    ASSERT_EQ(m_handle.GetColumnCache()->GetColumnDesc(m_old.objectId, &desc), 1) << SbxGetLastErrorMsg();
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(desc->GetColCnt(), m_old.columns.size());
    for (uint32_t i = 0; i < desc->GetColCnt(); ++i) {
        const CColumn& c = desc->GetColumn(i);
        EXPECT_EQ(WideStringToTString(c.name), m_old.columns[i].name);
        EXPECT_EQ(c.xtype, m_old.columns[i].xtype);
        EXPECT_EQ(c.length, m_old.columns[i].length);
    }
    EXPECT_EQ(desc->GetKeyColCnt(), 1u);
    uint32_t id = 0;
    char type = 0;
    ASSERT_EQ(m_handle.GetDictionary()->GetObjectIdByName(m_manifest.database.c_str(), u"old", &id, &type), 1);
    EXPECT_EQ(id, m_old.objectId);

    // The walk now gives the dropped table's two inserts, decoded, and no
    // record of the table that stays.
    ASSERT_EQ(m_handle.GetCurrentVlog()->Rewind(), 1);
    std::vector<std::string> values;
    for (int guard = 0; guard < 10000; ++guard) {
        LOGREC_HDR record{};
        int eof = 0;
        ASSERT_EQ(m_handle.GetNextLogRecord(&record, 0, &eof), 1) << SbxGetLastErrorMsg();
        if (eof) break;
        if (record.opcode != LOP_INSERT_ROWS) continue;
        const uint32_t object = ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset);
        if (object != m_old.objectId) {
            ADD_FAILURE() << "an insert of object " << object << " passed the filter";
            continue;
        }
        ASSERT_EQ(m_handle.GetDecoding().DecodeData(record, 0), 1) << SbxGetLastErrorMsg();
        std::string row;
        for (;;) {
            const char16_t* n = nullptr;
            const char* v = nullptr;
            int32_t end = 0;
            ASSERT_EQ(m_handle.GetDecoding().GetNextColumnData(m_handle.GetNoReconstructBlobs(), &n, &v, &end), 1);
            if (end) break;
            row += WideStringToTString(n) + "=" + v + " ";
        }
        values.push_back(row);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"x=1 y=one ", "x=2 y=two "}));
}

// A record that is not a DROP TABLE leaves the filter and dictionary as
// they were; an LSN outside the log fails.
TEST_F(DroppedTableFilterTest, OtherRecordsChangeNothing) {
    const Image::ManifestDdl& drop = Drop();
    ASSERT_FALSE(drop.lsns.empty());
    for (const Image::ManifestDdl& d : m_manifest.ddl) {
        if (d.kind != "create-table") continue;
        for (const Image::Lsn& at : d.lsns) {
            int32_t id = -1;
            EXPECT_EQ(m_handle.FilterDroppedTableSchema(u"old", &id, LSN{at.seq, at.block, at.slot}), 1)
                << SbxGetLastErrorMsg();
            EXPECT_EQ(id, 0);
        }
    }
    // The table is still unknown and the cache holds no descriptor for it.
    EXPECT_EQ(m_handle.FilterTableName(u"old"), 0);
    CColumnDesc* desc = nullptr;
    EXPECT_EQ(m_handle.GetColumnCache()->GetColumnDesc(m_old.objectId, &desc), 0);
    int32_t id = -1;
    EXPECT_EQ(m_handle.FilterDroppedTableSchema(u"old", &id, LSN{0x7fff, 1, 1}), 0);
    EXPECT_EQ(id, 0);
}

}  // namespace
