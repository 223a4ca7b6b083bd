// A log that wraps: once the log before a truncation point is inactive
// (backed up, or truncated by a checkpoint under trunc. log on chkpt.), the
// builder writes over its VLFs when the log reaches them again, with the
// next sequence number and the other parity, so the log file stops
// growing; a log backup keeps the bytes it was taken with; the log whose
// oldest VLF is still active is full.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

// A resumable build driven one transaction at a time, as a live image
// drives it, with the script it has run kept beside it. A run that finds
// the log full is run again in a new build of the script with one more VLF
// in front of it, as a log file set to grow does.
class WrapBuild {
public:
    // `keptLog`: the file the written-over uses' kept bytes go to.
    explicit WrapBuild(const std::filesystem::path& dir, std::string keptLog = "") : m_dir(dir), m_keptLog(std::move(keptLog)) {
        Fresh();
    }

    bool Run(const std::string& lines) {
        if (m_build->Run(lines, m_err)) {
            m_script += lines;
            return true;
        }
        if (m_err.find("the log is full") == std::string::npos) return false;
        Fresh();
        m_script += "vlf size=16KB\n";
        ++m_grown;
        if (!m_build->Run(m_script + lines, m_err)) return false;
        m_script += lines;
        return true;
    }
    // `count` committed transactions of one insert each.
    bool Transactions(int count, size_t bodyBytes = 700) {
        std::string s;
        for (int i = 0; i < count; ++i, ++m_next) {
            const std::string t = "T" + std::to_string(m_next);
            s += "begin " + t + "\ninsert " + t + " body=" + std::string(bodyBytes * 2, "0123456789abcdef"[m_next % 16]) +
                 "\ncommit " + t + "\n";
        }
        return Run(s);
    }
    // A checkpoint, then the log truncated at it (its transactions all
    // ended), with a log backup between them when `backup` names one.
    bool CheckpointAndTruncate(const std::string& backup = "") {
        if (!Run("checkpoint\n" + (backup.empty() ? std::string() : "backup log " + backup + "\n"))) return false;
        return Run("truncate-log " + LsnText(Manifest().lastCheckpointLsn) + "\n");
    }
    // The VLF (index from 1) the last block went to.
    uint32_t CurrentVlf() const { return Manifest().blocks.empty() ? 0 : Manifest().blocks.back().vlfIndex; }

    const ImageManifest& Manifest() const { return m_build->Manifest(); }
    const std::string& Script() const { return m_script; }
    const std::string& Error() const { return m_err; }
    int Grown() const { return m_grown; }
    uint64_t KeptLogBytes() const { return m_build->KeptLogBytes(); }

private:
    void Fresh() {
        BuildOptions options;
        options.outputDir = m_dir.string();
        options.keptLogPath = m_keptLog;
        m_build = std::make_unique<ResumableBuild>(options);
    }
    std::filesystem::path m_dir;
    std::string m_keptLog;
    std::unique_ptr<ResumableBuild> m_build;
    std::string m_script, m_err;
    int m_next = 1, m_grown = 0;
};

// The records the log file still holds: those of the VLFs' present uses.
std::vector<ManifestRecord> InTheLog(const ImageManifest& m) {
    std::set<uint32_t> seqs;
    for (const ManifestVlf& v : m.vlfs)
        if (v.seq) seqs.insert(v.seq);
    std::vector<ManifestRecord> out;
    for (const ManifestRecord& r : m.records)
        if (seqs.count(r.lsn.seq)) out.push_back(r);
    return out;
}

// How many uses each VLF (by index) has had: the sequence numbers of its blocks.
std::map<uint32_t, std::set<uint32_t>> UsesOf(const ImageManifest& m) {
    std::map<uint32_t, std::set<uint32_t>> uses;
    for (const ManifestBlock& b : m.blocks) uses[b.vlfIndex].insert(b.lsn.seq);
    return uses;
}

class SqlServerImageBuilderLogWrapTest : public ImageFixture {};

// Full recovery: each round's changes, a checkpoint, BACKUP LOG and the
// truncation it allows. The log wraps twice through its four VLFs without
// growing; each backup's file stays byte for byte as it was written; the
// backups chain and, with the online log, hold every record once.
TEST_F(SqlServerImageBuilderLogWrapTest, BackedUpLogIsWrittenOverAndTheBackupsKeepIt) {
    const std::string keptLog = (m_dir / "W.keptlog").string();
    WrapBuild b(m_dir / "live", keptLog);
    ASSERT_TRUE(b.Run("database W dbid=9\nvlf size=16KB count=4\ntime 2026-12-16T03:00:00\n")) << b.Error();
    std::map<std::string, std::vector<uint8_t>> taken;  // each backup's bytes just after it was taken
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(b.Transactions(5)) << b.Error();
        const std::string name = "b" + std::to_string(round) + ".trn";
        ASSERT_TRUE(b.CheckpointAndTruncate(name)) << b.Error();
        taken[name] = ReadAll((m_dir / "live" / name).string());
        // The backups taken before stay as they were.
        for (const auto& [n, bytes] : taken) EXPECT_EQ(ReadAll((m_dir / "live" / n).string()), bytes) << n;
    }
    const ImageManifest& m = b.Manifest();
    EXPECT_EQ(b.Grown(), 0);
    ASSERT_EQ(m.vlfs.size(), 4u);
    EXPECT_EQ(m.logSize, L::kFirstVlfOffset + 4 * 16384u);
    // The uses written over that backups hold are kept in the file named,
    // not in the builder's memory: it holds each one's blocks, at most the
    // 8 KB of blocks a VLF holds, once.
    EXPECT_GT(b.KeptLogBytes(), 0u);
    EXPECT_EQ(std::filesystem::file_size(keptLog), b.KeptLogBytes());
    EXPECT_EQ(b.KeptLogBytes() % L::kSectorSize, 0u);
    size_t overwritten = 0;
    for (const auto& [index, s] : UsesOf(b.Manifest())) overwritten += s.size() - 1;
    EXPECT_LE(b.KeptLogBytes(), overwritten * (16384u - L::kVlfHeaderArea));
    const std::vector<uint8_t> log = ReadAll(m.logPath);
    EXPECT_EQ(log.size(), m.logSize) << "the log file did not grow";

    // Each VLF's parity is its uses' count: 0x40 on the first, flipped on
    // each reuse; its sequence number that of its last use.
    const auto uses = UsesOf(m);
    size_t most = 0;
    const Lsn truncation = m.lastCheckpointLsn;
    for (const ManifestVlf& v : m.vlfs) {
        SCOPED_TRACE(v.index);
        ASSERT_TRUE(uses.count(v.index));
        const std::set<uint32_t>& s = uses.at(v.index);
        most = std::max(most, s.size());
        EXPECT_EQ(v.seq, *s.rbegin());
        EXPECT_EQ(v.parity, s.size() % 2 ? L::kParityFirstUse : L::kParityReuse);
        EXPECT_EQ(v.status, v.seq < truncation.seq ? L::kVlfStatusUnused : L::kVlfStatusUsed);
    }
    EXPECT_GE(most, 3u) << "a VLF used three times has its first parity again";

    // The log file read as a reader reads it, in sequence order, stopping
    // at the sectors of a VLF's earlier use: the records of the present uses.
    const LogWalk walk = WalkLogFile(log);
    ASSERT_EQ(walk.error, "");
    const std::vector<ManifestRecord> online = InTheLog(m);
    ASSERT_EQ(walk.records.size(), online.size());
    for (size_t i = 0; i < online.size(); ++i) EXPECT_EQ(walk.records[i].lsn, online[i].lsn);

    // The chain of backups: each starts at the previous one's end; their
    // blocks walk on their own; with the online log's records after the
    // last one, every record once, in LSN order.
    ASSERT_EQ(m.backups.size(), 12u);
    size_t next = 0;
    std::set<uint32_t> reusedInBackups;
    for (size_t k = 0; k < m.backups.size(); ++k) {
        const ManifestBackup& bk = m.backups[k];
        SCOPED_TRACE(bk.path);
        if (k) {
            EXPECT_EQ(bk.first, m.backups[k - 1].last);
        }
        const std::vector<uint8_t> file = ReadAll(bk.path);
        ASSERT_EQ(bk.mtf.sets.size(), 1u);
        const SqlServerImage::MtfManifestSet& set = bk.mtf.sets[0];
        ASSERT_EQ(set.vlfs.size(), bk.vlfs.size());
        LogWalk stored;
        for (size_t v = 0; v < bk.vlfs.size(); ++v) {
            const SqlServerImage::MtfManifestVlf& mv = set.vlfs[v];
            const size_t n = mv.logEnd - mv.logStart;
            ASSERT_LE(mv.payloadPosition + n, file.size());
            const uint32_t seq = bk.vlfs[v].seq;
            uint32_t index = 0;
            for (const auto& [i, s] : uses)
                if (s.count(seq)) index = i;
            ASSERT_NE(index, 0u);
            const ManifestVlf& vlf = m.vlfs[index - 1];
            // The parity of that use: the VLF's uses counted up to it.
            const auto& s = uses.at(index);
            const size_t nth = static_cast<size_t>(std::distance(s.begin(), s.find(seq))) + 1;
            if (nth > 1) reusedInBackups.insert(seq);
            EXPECT_EQ(mv.parity, nth % 2 ? L::kParityFirstUse : L::kParityReuse);
            ASSERT_TRUE(WalkBlocks(file.data() + mv.payloadPosition, n, mv.logStart, seq, mv.parity,
                                   static_cast<uint32_t>((mv.logStart - vlf.fileOffset) / L::kSectorSize), -1, false,
                                   stored))
                << stored.error;
        }
        for (const WalkedRecord& r : stored.records) {
            ASSERT_LT(next, m.records.size());
            EXPECT_EQ(r.lsn, m.records[next].lsn);
            ++next;
        }
    }
    EXPECT_FALSE(reusedInBackups.empty()) << "later backups hold reused VLFs";
    for (const WalkedRecord& r : walk.records)
        if (CompareLsn(r.lsn, m.backups.back().last) >= 0) {
            ASSERT_LT(next, m.records.size());
            EXPECT_EQ(r.lsn, m.records[next].lsn);
            ++next;
        }
    EXPECT_EQ(next, m.records.size());

    // The kept script built again whole writes the same log and the same
    // backups, though their VLFs were written over before it finished.
    ImageManifest whole;
    ASSERT_TRUE(Build(b.Script(), whole, "whole")) << m_err;
    EXPECT_EQ(ReadAll(whole.logPath), log);
    for (const auto& [n, bytes] : taken) EXPECT_EQ(ReadAll((m_dir / "whole" / n).string()), bytes) << n;
}

// trunc. log on chkpt.: each checkpoint truncates the log, which wraps
// without a backup. An open transaction keeps its VLF active: the
// truncation stops at its first record, and a log that reaches it is full.
TEST_F(SqlServerImageBuilderLogWrapTest, CheckpointsTruncateAndAnOpenTransactionHoldsTheLog) {
    WrapBuild b(m_dir / "simple");
    ASSERT_TRUE(b.Run("database S\nvlf size=16KB count=3\n")) << b.Error();
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(b.Transactions(4)) << b.Error();
        ASSERT_TRUE(b.CheckpointAndTruncate()) << b.Error();
    }
    EXPECT_EQ(b.Grown(), 0);
    EXPECT_EQ(b.Manifest().vlfs.size(), 3u);
    EXPECT_TRUE(b.Manifest().backups.empty());
    EXPECT_EQ(b.KeptLogBytes(), 0u) << "no backup holds the uses written over: nothing is kept";
    size_t reused = 0;
    for (const auto& [index, s] : UsesOf(b.Manifest())) reused += s.size() - 1;
    EXPECT_GE(reused, 3u);
    LogWalk walk = WalkLogFile(ReadAll(b.Manifest().logPath));
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.records.size(), InTheLog(b.Manifest()).size());

    // An open transaction: a truncation past its BEGIN_XACT is refused, one
    // at it leaves its VLF active.
    ASSERT_TRUE(b.Run("begin open\ninsert open body=00\nflush\ncheckpoint\n")) << b.Error();
    const Lsn begin = b.Manifest().records[b.Manifest().records.size() - 5].lsn;
    ASSERT_EQ(b.Manifest().records[b.Manifest().records.size() - 5].op, L::kOpBeginXact);
    {
        BuildOptions options;
        options.outputDir = (m_dir / "probe").string();
        ResumableBuild probe(options);
        std::string err;
        EXPECT_FALSE(probe.Run(b.Script() + "truncate-log " + LsnText(b.Manifest().lastCheckpointLsn) + "\n", err));
        EXPECT_NE(err.find("lies past the start of open transaction open"), std::string::npos) << err;
    }
    ASSERT_TRUE(b.Run("truncate-log " + LsnText(begin) + "\n")) << b.Error();
    uint32_t held = 0;
    for (const ManifestVlf& v : b.Manifest().vlfs)
        if (v.seq == begin.seq) held = v.index;
    ASSERT_NE(held, 0u);
    // The log runs round to the open transaction's VLF and grows there.
    for (int i = 0; i < 40 && b.Grown() == 0; ++i) ASSERT_TRUE(b.Transactions(1)) << b.Error();
    ASSERT_EQ(b.Grown(), 1);
    const ImageManifest& m = b.Manifest();
    ASSERT_EQ(m.vlfs.size(), 4u);
    EXPECT_EQ(m.vlfs[held - 1].seq, begin.seq) << "the open transaction's VLF is kept";
    EXPECT_EQ(m.vlfs[held - 1].status, L::kVlfStatusUsed);
    EXPECT_EQ(b.CurrentVlf(), 4u) << "the log went on in the new VLF";
}

// After a growth the log takes the new VLF, then the VLF of the lowest
// sequence number, not the file's first: the log is a ring in sequence
// order, with the new VLFs put in where the log was when it grew.
TEST_F(SqlServerImageBuilderLogWrapTest, AfterAGrowthTheOldestVlfComesNext) {
    WrapBuild b(m_dir / "grow");
    ASSERT_TRUE(b.Run("database G\nvlf size=16KB count=3\n")) << b.Error();
    // An open transaction that begins in the second VLF.
    while (b.CurrentVlf() < 2) ASSERT_TRUE(b.Transactions(1)) << b.Error();
    ASSERT_TRUE(b.Run("begin open\ninsert open body=00\nflush\n")) << b.Error();
    const Lsn begin = b.Manifest().records[b.Manifest().records.size() - 2].lsn;
    ASSERT_TRUE(b.Run("checkpoint\ntruncate-log " + LsnText(begin) + "\n")) << b.Error();
    // The third VLF, the first again (reused), then the log is full: the
    // second is the open transaction's. It grows by a fourth, which names
    // the log's last record before the growth as its CreateLSN.
    Lsn end;
    while (b.Grown() == 0) {
        end = b.Manifest().records.back().lsn;
        ASSERT_TRUE(b.Transactions(1)) << b.Error();
    }
    ASSERT_EQ(b.CurrentVlf(), 4u);
    ASSERT_EQ(b.Manifest().vlfs.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(b.Manifest().vlfs[i].createLsn.IsNull()) << i;
    EXPECT_EQ(b.Manifest().vlfs[3].createLsn, end);
    {
        const std::vector<uint8_t> log = ReadAll(b.Manifest().logPath);
        const uint8_t* h = log.data() + b.Manifest().vlfs[3].fileOffset + L::kVlfCreateLsn;
        EXPECT_EQ(LsnAt(h), end) << "the VLF header holds it";
        const uint8_t* first = log.data() + b.Manifest().vlfs[0].fileOffset + L::kVlfCreateLsn;
        EXPECT_TRUE(LsnAt(first).IsNull());
    }
    const uint32_t firstAgain = b.Manifest().vlfs[0].seq;
    EXPECT_GT(firstAgain, b.Manifest().vlfs[2].seq);
    ASSERT_TRUE(b.Run("commit open\n")) << b.Error();
    ASSERT_TRUE(b.CheckpointAndTruncate()) << b.Error();
    while (b.CurrentVlf() == 4) ASSERT_TRUE(b.Transactions(1)) << b.Error();
    const ImageManifest& m = b.Manifest();
    EXPECT_EQ(b.Grown(), 1);
    EXPECT_EQ(b.CurrentVlf(), 2u) << "the oldest VLF, not the file's first";
    EXPECT_EQ(m.vlfs[1].seq, m.vlfs[3].seq + 1);
    EXPECT_EQ(m.vlfs[1].parity, L::kParityReuse);
    EXPECT_EQ(m.vlfs[0].seq, firstAgain);
    const LogWalk walk = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(walk.error, "");
    const std::vector<ManifestRecord> online = InTheLog(m);
    ASSERT_EQ(walk.records.size(), online.size());
    for (size_t i = 0; i < online.size(); ++i) EXPECT_EQ(walk.records[i].lsn, online[i].lsn);
}

}  // namespace
