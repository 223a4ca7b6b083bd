// The reader over a log that wrapped: the image builder's log written over
// its truncated VLFs (the next sequence number, the other parity), read
// online and from the chain of log backups taken while it wrapped. The
// reader orders the VLFs by sequence number, not by their place in the
// file, stops in a reused VLF where its new blocks end, and walks every
// record once, in LSN order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "LogWalk.h"
#include "VlfAttach.h"
#include "log/SorbexFrame.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

LSN ToLsn(const Image::Lsn& l) { return LSN{l.seq, l.block, l.slot}; }

// The script of a log of four 16 KB VLFs that runs round several times:
// rounds of transactions, each ended by a checkpoint, a log backup when
// `backups`, and the truncation at the checkpoint that follows it (the
// builder run on as a live image runs, so that each truncation names its
// checkpoint's LSN). It ends with a checkpoint, as the attach of the
// online log ends it.
std::string WrappingScript(const fs::path& dir, bool backups, std::string& err) {
    Image::BuildOptions options;
    options.outputDir = dir.string();
    Image::ResumableBuild build(options);
    std::string script = "database Ledger dbid=7\nvlf size=16KB count=4\ntime 2026-12-16T03:00:00\n";
    if (!build.Run(script, err)) return "";
    int t = 1;
    for (int round = 0; round < 12; ++round) {
        std::string lines;
        for (int i = 0; i < 5; ++i, ++t) {
            const std::string label = "t" + std::to_string(t);
            lines += "begin " + label + " name=pay uid=1 spid=" + std::to_string(51 + t % 5) + "\ninsert " + label +
                     " object=1977058079 body=" + std::string(1200, "0123456789abcdef"[t % 16]) + "\n" +
                     (t % 4 == 0 ? "abort " : "commit ") + label + "\n";
        }
        lines += "checkpoint\n";
        if (backups) lines += "backup log b" + std::to_string(round) + ".trn\n";
        if (!build.Run(lines, err)) return "";
        script += lines;
        const std::string truncate = "truncate-log " + Image::LsnText(build.Manifest().lastCheckpointLsn) + "\n";
        if (!build.Run(truncate, err)) return "";
        script += truncate;
    }
    return script + "begin last\ninsert last body=00\ncommit last\ncheckpoint\n";
}

using SorbexTesting::ImageFileProxy;

int AttachOnline(CVlog& vlog) { return SorbexTesting::AttachOnlineLog(vlog, u"image_log.ldf"); }

void ExpectLsns(const std::vector<Image::Lsn>& want, const SorbexTesting::Walked& got) {
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(CompareLsn(got.records[i].lsn, ToLsn(want[i])), 0) << Image::LsnText(want[i]);
}

class VlfWrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("vlf-wrap-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        SbxSetLastErrorMsg("");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    Image::ImageManifest Build(bool backups) {
        std::string err;
        const std::string script = WrappingScript(m_dir / "run", backups, err);
        EXPECT_EQ(err, "");
        Image::BuildOptions options;
        options.outputDir = (m_dir / "out").string();
        Image::ImageManifest m;
        EXPECT_TRUE(Image::BuildImage(script, options, m, err)) << err;
        return m;
    }

    // The records the online log holds: those of the VLFs' present uses,
    // in the last checkpoint's VLF up to its block.
    static std::vector<Image::Lsn> Online(const Image::ImageManifest& m) {
        std::set<uint32_t> seqs;
        for (const Image::ManifestVlf& v : m.vlfs) seqs.insert(v.seq);
        const Image::Lsn ckpt = m.lastCheckpointLsn;
        std::vector<Image::Lsn> out;
        for (const Image::ManifestRecord& r : m.records)
            if (seqs.count(r.lsn.seq) && (r.lsn.seq != ckpt.seq || r.lsn.block <= ckpt.block)) out.push_back(r.lsn);
        return out;
    }

    // Walks the online log forward and backward against the manifest.
    static void ExpectOnlineWalk(const Image::ImageManifest& m) {
        ImageFileProxy proxy(m.dataPath, m.logPath);
        ASSERT_TRUE(proxy.IsValid());
        CVlog online(&proxy);
        ASSERT_EQ(AttachOnline(online), 1) << SbxGetLastErrorMsg();
        ASSERT_EQ(online.GetVlfCount(), m.vlfs.size());
        // In sequence order, which after the wrap is not the file's order.
        bool backInTheFile = false;
        for (uint32_t i = 0; i < online.GetVlfCount(); ++i) {
            const VLF_ENTRY* v = online.GetVLF(i);
            auto it = std::find_if(m.vlfs.begin(), m.vlfs.end(),
                                   [&](const Image::ManifestVlf& mv) { return mv.seq == v->vlfLsn.vlfNum; });
            ASSERT_NE(it, m.vlfs.end());
            EXPECT_EQ(v->parity, it->parity);
            EXPECT_EQ(v->fileOffset, it->fileOffset);
            if (i) {
                EXPECT_LT(online.GetVLF(i - 1)->vlfLsn.vlfNum, v->vlfLsn.vlfNum);
                backInTheFile = backInTheFile || online.GetVLF(i - 1)->fileOffset > v->fileOffset;
            }
        }
        EXPECT_TRUE(backInTheFile) << "the log wrapped to the file's start";
        const std::vector<Image::Lsn> want = Online(m);
        ASSERT_EQ(online.Rewind(), 1) << SbxGetLastErrorMsg();
        ExpectLsns(want, SorbexTesting::Walk(online, true));
        ASSERT_EQ(online.PositionAtEnd(), 1) << SbxGetLastErrorMsg();
        ExpectLsns(std::vector<Image::Lsn>(want.rbegin(), want.rend()), SorbexTesting::Walk(online, false));
    }

    fs::path m_dir;
};

// Full recovery: the chain of log backups, in any order, walks every
// record from the first backup's start to the last one's end once, in LSN
// order, though later backups hold reused VLFs at the file offsets of
// earlier ones; the online log holds the rest.
TEST_F(VlfWrapTest, TheChainOfBackupsAndTheOnlineLogWalkEveryRecordOnce) {
    const Image::ImageManifest m = Build(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(m.vlfs.size(), 4u);
    std::vector<std::u16string> names;
    for (const Image::ManifestBackup& b : m.backups) names.push_back(fs::path(b.path).u16string());
    ASSERT_EQ(names.size(), 12u);
    std::map<uint32_t, uint32_t> vlfOf;  // sequence number -> the VLF (index from 1) that use was in
    for (const Image::ManifestBlock& b : m.blocks) vlfOf[b.lsn.seq] = b.vlfIndex;
    std::vector<Image::Lsn> backedUp;
    for (const Image::ManifestRecord& r : m.records)
        if (Image::CompareLsn(r.lsn, m.backups.back().last) < 0) backedUp.push_back(r.lsn);
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "backups last first" : "backups in order");
        std::vector<const char16_t*> pointers;
        for (const std::u16string& n : names) pointers.push_back(n.c_str());
        if (reversed) std::reverse(pointers.begin(), pointers.end());
        CVlog vlog;
        ASSERT_EQ(vlog.AttachBackups("Ledger", static_cast<uint32_t>(pointers.size()), pointers.data()), 1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(vlog.IsContiguous(), 1) << (vlog.GetGaps().empty() ? "" : vlog.GetGaps()[0]);
        EXPECT_EQ(CompareLsn(vlog.GetFirstLogLsn(), ToLsn(m.records.front().lsn)), 0);
        // Several uses of each VLF of the file, ordered by LSN, which goes
        // back to the file's start at each wrap.
        std::map<uint32_t, std::set<uint32_t>> uses;  // VLF (index from 1) -> sequence numbers read
        bool backInTheFile = false;
        uint64_t lastOffset = 0;
        for (uint32_t i = 0; i < vlog.GetVlfCount(); ++i) {
            const VLF_ENTRY* v = vlog.GetVLF(i);
            if (i) {
                EXPECT_LT(CompareLsn(vlog.GetVLF(i - 1)->firstLsn, v->firstLsn), 0);
            }
            const uint32_t index = vlfOf.count(v->vlfLsn.vlfNum) ? vlfOf.at(v->vlfLsn.vlfNum) : 0;
            ASSERT_NE(index, 0u) << v->vlfLsn.vlfNum;
            uses[index].insert(v->vlfLsn.vlfNum);
            const uint64_t offset = m.vlfs[index - 1].fileOffset;
            backInTheFile = backInTheFile || (i && offset < lastOffset);
            lastOffset = offset;
        }
        EXPECT_TRUE(backInTheFile);
        ASSERT_EQ(uses.size(), 4u);
        for (const auto& [index, seqs] : uses) EXPECT_GE(seqs.size(), 2u) << index;
        ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        ExpectLsns(backedUp, SorbexTesting::Walk(vlog, true));
        ASSERT_EQ(vlog.PositionAtEnd(), 1) << SbxGetLastErrorMsg();
        ExpectLsns(std::vector<Image::Lsn>(backedUp.rbegin(), backedUp.rend()), SorbexTesting::Walk(vlog, false));
        vlog.ReleaseBackupProxies();
    }
    // The records after the last backup are all in the online log.
    const std::vector<Image::Lsn> online = Online(m);
    ASSERT_FALSE(online.empty());
    size_t after = 0;
    for (const Image::ManifestRecord& r : m.records)
        if (Image::CompareLsn(r.lsn, m.backups.back().last) >= 0) {
            ++after;
            EXPECT_NE(std::find(online.begin(), online.end(), r.lsn), online.end()) << Image::LsnText(r.lsn);
        }
    EXPECT_GT(after, 0u);
    ExpectOnlineWalk(m);
}

// trunc. log on chkpt.: the log wraps with no backup; the online log holds
// the VLFs' present uses, each read to its new blocks' end.
TEST_F(VlfWrapTest, TheOnlineLogTruncatedByCheckpointsWalksItsPresentUses) {
    const Image::ImageManifest m = Build(false);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(m.backups.empty());
    ASSERT_EQ(m.vlfs.size(), 4u);
    bool reused = false;
    for (const Image::ManifestVlf& v : m.vlfs) reused = reused || v.parity == 0x80;
    EXPECT_TRUE(reused);
    ExpectOnlineWalk(m);
}

}  // namespace
