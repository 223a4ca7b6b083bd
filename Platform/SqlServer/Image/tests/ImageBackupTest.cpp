// Log backups: each holds the log between the previous backup's cut and
// its own, byte for byte as the log file holds it, at the places the
// tape-format writer's manifest names; the chain's LSNs join up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"
#include "MtfLayout.h"

using namespace SqlStandin::Image;
using namespace ImageTest;
namespace M = SqlServerImage::MtfLayout;

namespace {

class SqlServerImageBuilderBackupTest : public ImageFixture {};

std::string Transactions(int from, int count, size_t bodyBytes) {
    std::string s;
    for (int t = from; t < from + count; ++t) {
        const std::string label = "T" + std::to_string(t);
        s += "begin " + label + " name=n" + std::to_string(t) + "\n";
        s += "insert " + label + " body=" + std::string(bodyBytes * 2, static_cast<char>('a' + t % 6)) + "\n";
        s += "commit " + label + "\n";
    }
    return s;
}

TEST_F(SqlServerImageBuilderBackupTest, ChainOfLogBackupsHoldsTheLogBetweenTheirCuts) {
    const std::string script = "database Chain dbid=9\nvlf size=16KB count=12\n" + Transactions(0, 4, 700) +
                               "backup log one.trn time=2026-12-01T12:00:00\n" + Transactions(4, 9, 900) +
                               "checkpoint\nbackup log two.trn\n" + Transactions(13, 2, 300) +
                               "backup log three.trn\n" + Transactions(15, 1, 100);
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const std::vector<uint8_t> log = ReadAll(m.logPath);
    ASSERT_EQ(WalkLogFile(log).error, "");
    ASSERT_EQ(m.backups.size(), 3u);
    size_t nextRecord = 0;
    for (size_t k = 0; k < m.backups.size(); ++k) {
        const ManifestBackup& b = m.backups[k];
        SCOPED_TRACE(b.path);
        const std::vector<uint8_t> file = ReadAll(b.path);
        ASSERT_EQ(file.size(), b.mtf.fileSize);
        ASSERT_EQ(b.mtf.sets.size(), 1u);
        const SqlServerImage::MtfManifestSet& set = b.mtf.sets[0];
        // The configuration record names the database and the set's LSNs.
        const uint8_t* config = file.data() + set.configStreamPosition + M::kStreamHeaderSize;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(config), 4), "SCIN");
        EXPECT_EQ(config[M::kConfigBackupType], 'L');
        EXPECT_EQ(LsnAt(config + M::kConfigLsnA), b.first);
        EXPECT_EQ(LsnAt(config + M::kConfigLsnB), b.last);
        // The chain: each backup starts at the previous one's end.
        const Lsn chainStart = k == 0 ? Lsn{m.vlfs[0].seq, L::kVlfFirstBlock, 1} : m.backups[k - 1].last;
        EXPECT_EQ(b.first, chainStart);
        ASSERT_EQ(set.vlfs.size(), b.vlfs.size());
        ASSERT_FALSE(b.vlfs.empty());
        EXPECT_EQ(b.vlfs[0].firstLsn, b.first);
        LogWalk walk;
        for (size_t v = 0; v < b.vlfs.size(); ++v) {
            const SqlServerImage::MtfManifestVlf& mv = set.vlfs[v];
            EXPECT_EQ(mv.logStart, b.vlfs[v].logStart);
            EXPECT_EQ(mv.logEnd, b.vlfs[v].logEnd);
            const size_t n = mv.logEnd - mv.logStart;
            ASSERT_LE(mv.payloadPosition + n, file.size());
            EXPECT_EQ(std::vector<uint8_t>(file.begin() + mv.payloadPosition, file.begin() + mv.payloadPosition + n),
                      std::vector<uint8_t>(log.begin() + mv.logStart, log.begin() + mv.logEnd));
            EXPECT_EQ((Lsn{mv.firstLsn.vlf, mv.firstLsn.block, mv.firstLsn.slot}), b.vlfs[v].firstLsn);
            // The stored blocks walk on their own, from the first stored one.
            const ManifestVlf* vlf = nullptr;
            for (const ManifestVlf& x : m.vlfs)
                if (x.seq == b.vlfs[v].seq) vlf = &x;
            ASSERT_NE(vlf, nullptr);
            EXPECT_EQ(mv.parity, vlf->parity);
            ASSERT_TRUE(WalkBlocks(file.data() + mv.payloadPosition, n, mv.logStart, vlf->seq, vlf->parity,
                                   static_cast<uint32_t>((mv.logStart - vlf->fileOffset) / L::kSectorSize), -1,
                                   false, walk))
                << walk.error;
        }
        // Exactly the records from LSN A up to LSN B, in order.
        ASSERT_FALSE(walk.records.empty());
        for (const WalkedRecord& r : walk.records) {
            ASSERT_LT(nextRecord, m.records.size());
            EXPECT_EQ(r.lsn, m.records[nextRecord].lsn);
            EXPECT_LE(CompareLsn(b.first, r.lsn), 0);
            EXPECT_LT(CompareLsn(r.lsn, b.last), 0);
            ++nextRecord;
        }
        // LSN B is the next block's: the next record's, or a block without
        // records that closes the VLF there.
        if (nextRecord < m.records.size() && m.records[nextRecord].lsn != b.last) {
            bool closing = false;
            for (const ManifestBlock& x : m.blocks) closing = closing || (x.lsn == b.last && x.records == 0);
            EXPECT_TRUE(closing) << LsnText(b.last);
        }
    }
    EXPECT_LT(nextRecord, m.records.size()) << "records after the last backup stay in the log only";
    EXPECT_EQ(m.lastBackupLsn, m.backups.back().last);
    // The second backup spans several VLFs.
    EXPECT_GE(m.backups[1].vlfs.size(), 3u);
}

// A backup at the very end of the log names the place the next block
// would take; a backup with nothing new holds no log data.
TEST_F(SqlServerImageBuilderBackupTest, BackupsAtTheEndAndWithoutNewLog) {
    ImageManifest m;
    ASSERT_TRUE(Build("database E\nvlf size=16KB count=2\nbegin T\ninsert T body=00\ncommit T\n"
                      "backup log a.trn\nbackup log b.trn\nbackup database full.bak\n",
                      m))
        << m_err;
    ASSERT_EQ(m.backups.size(), 3u);
    const ManifestBlock& last = m.blocks.back();
    const Lsn next{last.lsn.seq, last.lsn.block + last.sectors, 1};
    EXPECT_EQ(m.backups[0].last, next);
    EXPECT_EQ(m.backups[1].first, next);
    EXPECT_EQ(m.backups[1].last, next);
    EXPECT_TRUE(m.backups[1].vlfs.empty());
    EXPECT_TRUE(m.backups[1].mtf.sets.at(0).vlfs.empty());
    // The full backup carries the data file and sets the database backup LSN.
    const ManifestBackup& full = m.backups[2];
    EXPECT_EQ(full.type, 'D');
    ASSERT_EQ(full.mtf.sets.at(0).data.size(), 1u);
    const std::vector<uint8_t> bak = ReadAll(full.path);
    const std::vector<uint8_t> data = ReadAll(m.dataPath);
    const SqlServerImage::MtfManifestData& d = full.mtf.sets[0].data[0];
    ASSERT_EQ(d.payloadLength, data.size());
    EXPECT_EQ(std::vector<uint8_t>(bak.begin() + d.payloadPosition, bak.begin() + d.payloadPosition + data.size()),
              data);
    EXPECT_EQ(m.lastDbBackupLsn, next);
    EXPECT_EQ(m.lastBackupLsn, next);
}

}  // namespace
