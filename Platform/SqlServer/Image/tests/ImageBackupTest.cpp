// Log backups: each holds the log between the previous backup's cut and
// its own, byte for byte as the log file holds it, at the places the
// tape-format writer's manifest names; the chain's LSNs join up, unless a
// truncation dropped log no backup held. A database backup's file is
// written again only when what it is made of changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// A database backup's file is made once and left as it is by the runs
// after it: it holds the data file as it was at the backup, so a later
// checkpoint or backup (the boot page) and later rows change nothing in
// it; a set added to the file writes it again. Each run leaves it as the
// whole script builds it.
TEST_F(SqlServerImageBuilderBackupTest, ADatabaseBackupIsWrittenOnceUntilWhatItIsMadeOfChanges) {
    struct Run {
        std::string lines;
        bool rewritten;  // full.bak among the files the run wrote
    };
    std::string rows;
    for (int i = 2; i < 6; ++i) rows += "row insert B t id=" + std::to_string(i) + " pad=r" + std::to_string(i) + "\n";
    const std::vector<Run> runs = {
        {"database D dbid=9\ndatafile pages=64\nvlf size=64KB count=4\ntable t\ncolumn t id int\n"
         "column t pad char(100) null\nbegin C\ncreate C t\ncommit C\nbegin A\nrow insert A t as=r1 id=1 pad=x\ncommit A\n"
         "checkpoint\nbackup database full.bak\n",
         true},
        {"begin B\n" + rows + "commit B\n", false},
        {"begin E\nrow update E t r1 pad=y\ncommit E\n", false},
        {"checkpoint\n", false},
        {"begin F\nrow delete F t r1\ncommit F\n", false},
        {"backup log l.trn\n", false},
        {"backup log full.bak append=1\n", true},
        {"begin G\nrow insert G t id=9 pad=z\ncommit G\n", false},
    };
    BuildOptions options;
    options.outputDir = (m_dir / "parts").string();
    ResumableBuild build(options);
    std::string whole, err;
    const std::string full = (m_dir / "parts" / "full.bak").string();
    std::vector<uint8_t> before;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(build.Run(runs[i].lines, err)) << err;
        whole += runs[i].lines;
        ASSERT_FALSE(build.EndedOpenBlock());
        const std::vector<std::string>& wrote = build.WrittenBackupFiles();
        EXPECT_EQ(std::count(wrote.begin(), wrote.end(), full), runs[i].rewritten ? 1 : 0);
        const std::vector<uint8_t> now = ReadAll(full);
        if (!runs[i].rewritten) {
            EXPECT_TRUE(now == before) << "left as it was";
        } else if (!before.empty()) {
            ASSERT_GT(now.size(), before.size());
            EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin())) << "the sets there stay as they were";
        }
        ImageManifest m;
        ASSERT_TRUE(Build(whole, m, "whole" + std::to_string(i))) << m_err;
        EXPECT_TRUE(now == ReadAll((m_dir / ("whole" + std::to_string(i)) / "full.bak").string()))
            << "as the whole script builds it";
        before = now;
    }
}

// A truncation of the log (a checkpoint under trunc. log on chkpt.) that
// drops records no backup holds breaks the chain: the next log backup
// starts at the truncation point's block, and the database backup taken
// before it is no longer current until another one is taken. A truncation
// at or before the last backup's cut (BACKUP LOG in full recovery) keeps
// the chain. "@truncate" stands for a checkpoint and the truncation at it.
struct ChainCase {
    const char* name;
    const char* lines;   // after the database and VLF lines; "@truncate" once
    bool broken;         // logChainBroken at the end
    bool fromTruncation; // the last log backup starts at the truncation; else where the one before ended
};

class SqlServerImageBuilderChainTest : public ImageFixture, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(SqlServerImageBuilderChainTest, ATruncationPastTheBackupsBreaksTheChain) {
    const ChainCase& c = GetParam();
    BuildOptions options;
    options.outputDir = (m_dir / "out").string();
    ResumableBuild build(options);
    std::string err, lines = c.lines;
    const size_t at = lines.find("@truncate\n");
    ASSERT_NE(at, std::string::npos);
    auto tx = [](std::string text, int& n) {
        for (size_t p; (p = text.find("@tx\n")) != std::string::npos; n += 3) text.replace(p, 4, Transactions(n, 3, 600));
        return text;
    };
    int n = 0;
    const std::string before = "database C dbid=9\nvlf size=16KB count=8\n" + tx(lines.substr(0, at), n) + "checkpoint\n";
    const std::string after = tx(lines.substr(at + 10), n);
    ASSERT_TRUE(build.Run(before, err)) << err;
    const Lsn point = build.Manifest().lastCheckpointLsn;
    ASSERT_TRUE(build.Run("truncate-log " + LsnText(point) + "\n" + after, err)) << err;
    const ImageManifest& m = build.Manifest();
    EXPECT_EQ(m.logChainBroken, c.broken);
    std::vector<const ManifestBackup*> logs;
    for (const ManifestBackup& b : m.backups)
        if (b.type == 'L') logs.push_back(&b);
    ASSERT_FALSE(logs.empty());
    const ManifestBackup& last = *logs.back();
    if (c.fromTruncation) {
        const Lsn block{point.seq, point.block, L::kFirstSlot};
        EXPECT_EQ(last.first, block);
        ASSERT_FALSE(last.vlfs.empty());
        EXPECT_EQ(last.vlfs[0].firstLsn, block) << "the set's log starts with the truncation point's block";
        if (logs.size() > 1) {
            EXPECT_GT(CompareLsn(last.first, logs[logs.size() - 2]->last), 0) << "a gap";
        }
        // Its records are those from the truncation point's block on.
        size_t first = 0;
        while (first < m.records.size() && m.records[first].lsn.seq != point.seq) ++first;
        while (first < m.records.size() && m.records[first].lsn.block < point.block) ++first;
        ASSERT_LT(first, m.records.size());
        EXPECT_EQ(m.records[first].lsn, block);
    } else {
        ASSERT_GE(logs.size(), 2u);
        EXPECT_EQ(last.first, logs[logs.size() - 2]->last);
    }
    // The whole script builds the same backups.
    ImageManifest whole;
    ASSERT_TRUE(Build(before + "truncate-log " + LsnText(point) + "\n" + after, whole, "whole")) << m_err;
    EXPECT_EQ(whole.logChainBroken, c.broken);
    for (const ManifestBackup* b : logs) {
        const std::vector<uint8_t> parts = ReadAll(b->path),
                                   one = ReadAll((m_dir / "whole" / std::filesystem::path(b->path).filename()).string());
        size_t differ = 0;
        while (differ < parts.size() && differ < one.size() && parts[differ] == one[differ]) ++differ;
        EXPECT_TRUE(parts == one) << b->path << " differs at byte " << differ << " of " << parts.size() << "/" << one.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlServerImageBuilderChainTest,
    ::testing::Values(
        ChainCase{"AtTheLogBackup", "backup database full.bak\n@tx\nbackup log a.trn\n@truncate\n@tx\nbackup log b.trn\n",
                  false, false},
        ChainCase{"PastTheLogBackup", "backup database full.bak\n@tx\nbackup log a.trn\n@tx\n@truncate\n@tx\nbackup log b.trn\n",
                  true, true},
        ChainCase{"PastTheLogBackupThenADatabaseBackup",
                  "backup database full.bak\n@tx\nbackup log a.trn\n@tx\n@truncate\nbackup database full2.bak\n@tx\n"
                  "backup log b.trn\n",
                  false, true},
        ChainCase{"PastADatabaseBackupAlone", "@tx\nbackup database full.bak\n@tx\n@truncate\n@tx\nbackup log b.trn\n",
                  true, true},
        ChainCase{"WithoutBackups", "@tx\n@truncate\n@tx\nbackup log b.trn\n", true, true},
        ChainCase{"BrokenThenChainedAgain",
                  "backup database full.bak\n@tx\nbackup log a.trn\n@tx\n@truncate\n@tx\nbackup log b.trn\n@tx\n"
                  "backup database full2.bak\n@tx\nbackup log c.trn\n",
                  false, false}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace
