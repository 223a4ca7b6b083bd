// Backups of a live image to a file that holds sets already: without INIT
// the new set goes behind them, in the file's media set, as SQL Server's
// NOINIT default does; WITH INIT writes the file anew; a file of anything
// else is not appended to.
#include <filesystem>
#include <fstream>

#include "LiveImageFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

const char* const kScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n";

class SqlStandinLiveBackup : public LiveImageTest {
protected:
    SqlStandinLiveBackup() : LiveImageTest(kScript, 52) {}
    // (position, media_set_id) of each backupset row of the database.
    std::vector<std::pair<int64_t, int64_t>> History() {
        const Wire::BatchReply reply = Shop("select position, media_set_id from msdb..backupset where database_name = "
                                            "'shop' order by backup_set_id");
        auto sets = RowSets(reply);
        std::vector<std::pair<int64_t, int64_t>> out;
        if (sets.empty()) return out;
        for (const auto& row : sets[0]->rows) out.emplace_back(row[0].i, row[1].i);
        return out;
    }
    // The number of sets a tape-format file holds: its SSET blocks at the
    // places its manifest names.
    static size_t SetsIn(const std::string& bytes, const SqlServerImage::MtfManifest& mtf) {
        size_t n = 0;
        for (const SqlServerImage::MtfManifestSet& s : mtf.sets)
            n += s.ssetPosition + 4 <= bytes.size() && bytes.compare(s.ssetPosition, 4, "SSET") == 0;
        return n;
    }
};

TEST_F(SqlStandinLiveBackup, ASetGoesBehindTheSetsOfItsFileUnlessInit) {
    const std::string file = m_dir + "/shop.bak";
    Shop("backup database shop to disk = '" + file + "'");
    const std::string first = ReadFile(file);
    ASSERT_EQ(first.substr(0, 4), "TAPE");
    Shop("insert notes values (1, 'tea')");
    Shop("backup log shop to disk = '" + file + "'");
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.backups.size(), 2u);
    EXPECT_EQ(m.backups[1].path, file);
    const SqlServerImage::MtfManifest& mtf = m.backups[1].mtf;
    ASSERT_EQ(mtf.sets.size(), 2u);
    EXPECT_EQ(mtf.sets[0].info.backupType, 'D');
    EXPECT_EQ(mtf.sets[1].info.backupType, 'L');
    const std::string both = ReadFile(file);
    EXPECT_EQ(both.size(), mtf.fileSize);
    EXPECT_EQ(SetsIn(both, mtf), 2u);
    // The first set is left as it was: the file grew behind it.
    EXPECT_EQ(mtf.sets[1].ssetPosition, first.size());
    EXPECT_TRUE(both.compare(0, first.size(), first) == 0);
    EXPECT_EQ(both.find("TAPE", 4), std::string::npos) << "one media header";
    // The log set starts where the database backup's data ends, and holds
    // the insert.
    EXPECT_GT(Image::CompareLsn(m.backups[1].last, m.backups[0].last), 0);
    auto history = History();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].first, 1);
    EXPECT_EQ(history[1].first, 2);
    EXPECT_EQ(history[1].second, history[0].second) << "one media set";

    // A server started again appends to the same file.
    m_shop.reset();
    m_live.reset();
    ReleaseLiveDatabase(m_dataPath);
    m_shop = NewSession("shop", 52);
    ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    Shop("insert notes values (2, 'milk')");
    Shop("backup log shop to disk = '" + file + "'");
    EXPECT_EQ(Manifest().backups.back().mtf.sets.size(), 3u);
    EXPECT_TRUE(ReadFile(file).compare(0, both.size(), both) == 0);
    history = History();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[2].first, 3);
    EXPECT_EQ(history[2].second, history[0].second);

    // WITH INIT: the file holds the new set alone, in a new media set.
    Shop("backup log shop to disk = '" + file + "' with init");
    const Image::ImageManifest& after = Manifest();
    const std::string alone = ReadFile(file);
    ASSERT_EQ(after.backups.back().mtf.sets.size(), 1u);
    EXPECT_EQ(alone.size(), after.backups.back().mtf.fileSize);
    EXPECT_LT(alone.size(), both.size());
    EXPECT_EQ(SetsIn(alone, after.backups.back().mtf), 1u);
    history = History();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3].first, 1);
    EXPECT_NE(history[3].second, history[0].second);
}

TEST_F(SqlStandinLiveBackup, AFileOfAnythingElseIsNotAppendedTo) {
    Shop("backup database shop to disk = '" + m_dir + "/full.bak'");
    const std::string other = m_dir + "/other.bak";
    {
        std::ofstream out(other, std::ios::binary);
        out << "not a backup";
    }
    ExpectRefused("backup log shop to disk = '" + other + "'", 3201);
    EXPECT_EQ(ReadFile(other), "not a backup");
    EXPECT_EQ(History().size(), 1u);
    // WITH INIT overwrites it.
    Shop("backup log shop to disk = '" + other + "' with init");
    EXPECT_EQ(ReadFile(other).substr(0, 4), "TAPE");
    EXPECT_EQ(History().size(), 2u);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
