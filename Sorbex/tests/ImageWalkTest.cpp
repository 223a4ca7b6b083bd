// The reader against the SQL Server stand-in's image builder: images built
// from scripts, their log backups attached to a virtual log, and every
// record the reader walks compared with the builder's manifest, forward and
// backward, over chains of backups in any order; damaged images; gaps and
// duplicate VLFs; positioning and record times at the manifest's LSNs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CodePage.h"
#include "FileDescriptor.h"
#include "log/FileProxy.h"
#include "LogWalk.h"
#include "MemoryFileProxy.h"
#include "VlfAttach.h"
#include "ImageBuilder.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "StringUtil.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

static bool operator==(const LSN& a, const LSN& b) { return CompareLsn(a, b) == 0; }
static std::ostream& operator<<(std::ostream& os, const LSN& l) {
    return os << std::hex << l.vlfNum << ":" << l.blockNum << ":" << l.slotNum << std::dec;
}

namespace {

constexpr char kParityText[] = "Bad Package! Parity failure or corrupted stuffed bytes.";
constexpr char kMissing[] =
    "Required transactions are missing from the virtual log. You may need to attach to the on-line log, and/or "
    "additional log backup files.";

// Where the readers take a BEGIN_XACT record's fields from.
constexpr uint32_t kBeginUid = 24;
constexpr uint32_t kBeginSpid = 28;
constexpr uint32_t kBeginTime = 40;
constexpr uint32_t kBeginNamePresent = 48;
constexpr uint32_t kBeginNameLength = 50;
constexpr uint32_t kBeginName = 52;

LSN ToLsn(const Image::Lsn& l) { return LSN{l.seq, l.block, l.slot}; }


// The reader's time as the builder prints its datetimes.
std::string TimeText(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

using Read = SorbexTesting::WalkedRecord;
using SorbexTesting::Walk;
using SorbexTesting::Walked;

// One record as the reader returned it against the manifest's record.
void ExpectRecord(const Image::ManifestRecord& m, const Read& r) {
    SCOPED_TRACE(Image::LsnText(m.lsn) + " (script line " + std::to_string(m.line) + ")");
    ASSERT_EQ(r.lsn, ToLsn(m.lsn));
    ASSERT_GE(r.bytes.size(), kLogRecordHeaderSize);
    EXPECT_EQ(RecordLength(r.bytes.data()), m.length);
    EXPECT_EQ(RecordOpcode(r.bytes.data()), m.op);
    EXPECT_EQ(r.bytes[15], m.context);
    const XactId xact = RecordXactId(r.bytes.data());
    EXPECT_EQ(xact.low, m.xact.low);
    EXPECT_EQ(xact.high, m.xact.high);
    EXPECT_EQ(RecordPrevLsn(r.bytes.data()), ToLsn(m.prev));
    if (m.op == LOP_BEGIN_XACT) {
        ASSERT_GE(r.bytes.size(), kBeginName);
        EXPECT_EQ(ByteIo::GetU16(&r.bytes[kBeginUid]), m.uid);
        EXPECT_EQ(ByteIo::GetU32(&r.bytes[kBeginSpid]), m.spid);
        SYSTEMTIME t{};
        DateTimeToSystemTime(&r.bytes[kBeginTime], &t);
        EXPECT_EQ(TimeText(t), Image::DateTimeText(m.time));
        std::u16string name;
        if (ByteIo::GetU16(&r.bytes[kBeginNamePresent]) != 0) {
            const uint16_t bytes = ByteIo::GetU16(&r.bytes[kBeginNameLength]);
            ASSERT_LE(kBeginName + bytes, r.bytes.size());
            for (uint16_t i = 0; i + 1 < bytes; i += 2) name += static_cast<char16_t>(ByteIo::GetU16(&r.bytes[kBeginName + i]));
        }
        EXPECT_EQ(StrEncode(name, CP_UTF8), m.name);
    } else if (m.timed && (m.op == LOP_COMMIT_XACT || m.op == LOP_ABORT_XACT || m.op == LOP_BEGIN_CKPT ||
                           m.op == LOP_END_CKPT)) {
        uint8_t dateTime[8];
        ASSERT_TRUE(RecordDateTime(r.bytes.data(), kLogRecordTimeOffset, dateTime));
        SYSTEMTIME t{};
        DateTimeToSystemTime(dateTime, &t);
        EXPECT_EQ(TimeText(t), Image::DateTimeText(m.time));
    }
}

void ExpectWalk(const std::vector<Image::ManifestRecord>& expected, const std::vector<Read>& got) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ExpectRecord(expected[i], got[i]);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The manifest's records that lie in the log its backups hold: before the
// last backup's end.
std::vector<Image::ManifestRecord> BackedUp(const Image::ImageManifest& m, size_t firstBackup = 0,
                                            size_t endBackup = SIZE_MAX) {
    std::vector<Image::ManifestRecord> out;
    std::vector<const Image::ManifestBackup*> logs;
    for (const Image::ManifestBackup& b : m.backups)
        if (b.type == 'L') logs.push_back(&b);
    endBackup = std::min(endBackup, logs.size());
    if (logs.empty() || firstBackup >= endBackup) return out;
    const Image::Lsn from = logs[firstBackup]->first, to = logs[endBackup - 1]->last;
    for (const Image::ManifestRecord& r : m.records)
        if (Image::CompareLsn(r.lsn, from) >= 0 && Image::CompareLsn(r.lsn, to) < 0) out.push_back(r);
    return out;
}

std::vector<Image::ManifestRecord> Reversed(std::vector<Image::ManifestRecord> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

using SorbexTesting::ImageFileProxy;

// Attaches the image's online log file as the online attach does.
int AttachOnline(CVlog& vlog) { return SorbexTesting::AttachOnlineLog(vlog, u"image_log.ldf"); }

class ImageWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        m_dir = fs::temp_directory_path() / ("image-walk-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        SbxSetLastErrorMsg("");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    Image::ImageManifest Build(const std::string& script, const std::string& sub = "out") {
        Image::BuildOptions options;
        options.outputDir = (m_dir / sub).string();
        Image::ImageManifest manifest;
        std::string err;
        EXPECT_TRUE(Image::BuildImage(script, options, manifest, err)) << err << "\n" << script;
        return manifest;
    }

    // Attaches the log backups at the given positions of the manifest's list.
    static int Attach(CVlog& vlog, const std::vector<std::string>& paths, const std::vector<size_t>& order) {
        std::vector<std::u16string> names;
        for (size_t i : order) names.push_back(fs::path(paths.at(i)).u16string());
        std::vector<const char16_t*> pointers;
        for (const std::u16string& n : names) pointers.push_back(n.c_str());
        return vlog.AttachBackups("Ledger", static_cast<uint32_t>(pointers.size()), pointers.data());
    }
    static std::vector<std::string> LogBackups(const Image::ImageManifest& m) {
        std::vector<std::string> paths;
        for (const Image::ManifestBackup& b : m.backups)
            if (b.type == 'L') paths.push_back(b.path);
        return paths;
    }

    fs::path m_dir;
};

// A row record's body: the row locator (page, file, slot, object, index)
// and `extra` more bytes.
std::string RowBody(uint32_t page, uint16_t slot, uint32_t object, size_t extra) {
    std::string hex;
    char b[3];
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            std::snprintf(b, sizeof(b), "%02x", i < 8 ? static_cast<unsigned>((v >> (8 * i)) & 0xFF) : 0u);
            hex += b;
        }
    };
    put(page, 4);
    put(1, 2);
    put(slot, 2);
    put(object, 4);
    put(0, 10);
    put(0, 2);
    for (size_t i = 0; i < extra; ++i) put((i * 13 + slot) & 0xFF, 1);
    return hex;
}

// `count` transactions, the k-th with (k % rowsMod) + 1 inserts of growing
// bodies; every abortEvery-th is aborted (0: none); names with a character
// outside ASCII now and then.
std::string Transactions(int first, int count, int rowsMod, int abortEvery, size_t bodyBase) {
    std::string s;
    for (int k = first; k < first + count; ++k) {
        const std::string t = "t" + std::to_string(k);
        s += "begin " + t + " name=\"" + (k % 5 == 0 ? std::string("\xc3\x9c" "berweisung ") : std::string("xact ")) +
             std::to_string(k) + "\" uid=" + std::to_string(1 + k % 7) + " spid=" + std::to_string(51 + k % 13) + "\n";
        for (int r = 0; r <= k % rowsMod; ++r)
            s += "insert " + t + " body=" +
                 RowBody(100 + k, static_cast<uint16_t>(r), 0x4E000001u + k % 3, bodyBase + (k * 37 + r * 11) % 900) +
                 "\n";
        s += (abortEvery != 0 && k % abortEvery == 0 ? "abort " : "commit ") + t + "\n";
    }
    return s;
}

struct ImageCase {
    const char* name;
    std::string script;
    size_t minRecords;
    size_t minVlfs;  // VLFs the reader's table must hold
};

std::vector<ImageCase> ImageCases() {
    std::vector<ImageCase> cases;
    cases.push_back({"OneTransaction",
                     "database Ledger firstseq=7\nvlf size=64KB count=2\ntime 2026-03-01T10:00:00\n"
                     "begin t1 name=\"pay run\" uid=5 spid=57\ninsert t1 body=" +
                         RowBody(120, 0, 0x4E000001, 40) + "\ninsert t1 body=" + RowBody(120, 1, 0x4E000001, 40) +
                         "\ncommit t1\nbackup log a.trn\n",
                     4, 1});
    cases.push_back({"ManyTransactionsOverSeveralVlfsAndBackups",
                     "database Ledger\nvlf size=64KB count=8\ntime 2026-03-01T10:00:00\n" + Transactions(1, 30, 9, 0, 200) +
                         "backup log a.trn\n" + Transactions(31, 25, 9, 0, 400) + "backup log b.trn\n" +
                         Transactions(56, 40, 9, 0, 100) + "backup log c.trn\n",
                     300, 5});
    cases.push_back({"AbortedTransactions",
                     "database Ledger\nvlf size=48KB count=6\ntime 2026-03-01T10:00:00\n" + Transactions(1, 40, 4, 3, 64) +
                         "backup log a.trn\n" + Transactions(41, 30, 4, 2, 64) + "backup log b.trn\n",
                     200, 3});
    {
        std::string s = "database Ledger\nvlf size=64KB count=6\ntime 2026-03-01T10:00:00\n";
        s += "begin a name=long uid=3 spid=60\ninsert a body=" + RowBody(7, 0, 0x4E000002, 100) + "\n";
        s += "begin b name=other uid=4 spid=61\ninsert b body=" + RowBody(8, 0, 0x4E000002, 100) + "\n";
        s += "checkpoint\n" + Transactions(1, 10, 3, 4, 300);
        s += "insert a body=" + RowBody(7, 1, 0x4E000002, 500) + "\ncommit b\ncheckpoint\nbackup log a.trn\n";
        s += Transactions(11, 15, 3, 0, 300) + "insert a body=" + RowBody(7, 2, 0x4E000002, 60) +
             "\ncheckpoint\nabort a\ncheckpoint\nbackup log b.trn\n";
        cases.push_back({"CheckpointsWithOpenTransactions", s, 100, 2});
    }
    {
        // The log backed up ends inside a transaction: its last blocks hold
        // row records only, no record with a time.
        std::string s = "database Ledger\nvlf size=32KB count=4\ntime 2026-03-01T10:00:00\n" +
                        Transactions(1, 6, 3, 0, 200) + "begin open name=tail uid=2 spid=70\n";
        for (int i = 0; i < 12; ++i)
            s += "insert open body=" + RowBody(40, static_cast<uint16_t>(i), 0x4E000003, 1500) + "\nflush\n";
        s += "backup log a.trn\n";
        cases.push_back({"LogEndsInsideATransaction", s, 30, 2});
    }
    cases.push_back({"VlfsOfBothParities",
                     "database Ledger\nvlf size=40KB count=2 parity=0x40\nvlf size=40KB count=2 parity=0x80\n"
                     "vlf size=40KB parity=0x40\nvlf size=40KB count=2 parity=0x80\ntime 2026-03-01T10:00:00\n" +
                         Transactions(1, 30, 5, 7, 300) + "backup log a.trn\n" + Transactions(31, 20, 5, 0, 300) +
                         "backup log b.trn\n",
                     150, 5});
    cases.push_back({"BulkOfManyVlfs",
                     "database Ledger\nvlf size=128KB count=24\ntime 2026-03-01T10:00:00\n"
                     "bulk until=1200KB rows=7 bodysize=180\nbackup log a.trn\n"
                     "bulk transactions=300 rows=30 bodysize=60\nbackup log b.trn\n",
                     5000, 12});
    return cases;
}

class ImageWalkCases : public ImageWalkTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageWalkCases, WalksEqualTheManifestInEveryOrderOfTheBackups) {
    const ImageCase& c = GetParam();
    // The checkpoint that the server takes when the reader attaches its
    // online log ends that log; no backup holds it.
    const Image::ImageManifest m = Build(c.script + "checkpoint\n");
    ASSERT_FALSE(HasFailure());
    const std::vector<Image::ManifestRecord> expected = BackedUp(m);
    ASSERT_GE(expected.size(), c.minRecords);
    const std::vector<std::string> paths = LogBackups(m);
    std::vector<std::vector<size_t>> orders;
    std::vector<size_t> order(paths.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    orders.push_back(order);
    if (order.size() > 1) {
        std::reverse(order.begin(), order.end());
        orders.push_back(order);
        std::rotate(order.begin(), order.begin() + 1, order.end());
        orders.push_back(order);
    }
    for (const std::vector<size_t>& o : orders) {
        std::string text;
        for (size_t i : o) text += std::to_string(i) + " ";
        SCOPED_TRACE("backups in the order " + text);
        CVlog vlog;
        ASSERT_EQ(Attach(vlog, paths, o), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(vlog.IsContiguous(), 1) << (vlog.GetGaps().empty() ? "" : vlog.GetGaps()[0]);
        EXPECT_GE(vlog.GetVlfCount(), c.minVlfs);
        EXPECT_EQ(vlog.GetFirstLogLsn(), ToLsn(expected.front().lsn));
        // Every VLF the reader holds is one the builder wrote, with its parity.
        for (uint32_t i = 0; i < vlog.GetVlfCount(); ++i) {
            const VLF_ENTRY* v = vlog.GetVLF(i);
            auto it = std::find_if(m.vlfs.begin(), m.vlfs.end(),
                                   [&](const Image::ManifestVlf& mv) { return mv.seq == v->vlfLsn.vlfNum; });
            ASSERT_NE(it, m.vlfs.end()) << v->vlfLsn;
            EXPECT_EQ(v->parity, it->parity) << v->vlfLsn;
        }

        ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        const Walked forward = Walk(vlog, true);
        ASSERT_TRUE(forward.ok) << forward.error;
        ExpectWalk(expected, forward.records);
        if (HasFatalFailure()) return;

        ASSERT_EQ(vlog.PositionAtEnd(), 1) << SbxGetLastErrorMsg();
        const Walked backward = Walk(vlog, false);
        ASSERT_TRUE(backward.ok) << backward.error;
        ExpectWalk(Reversed(expected), backward.records);
        if (HasFatalFailure()) return;
        vlog.ReleaseBackupProxies();
    }

    // The online log file: the same records and the final checkpoint, up to
    // the block of the boot page's last checkpoint in its VLF (the log's end
    // while it is online).
    ImageFileProxy proxy(m.dataPath, m.logPath);
    ASSERT_TRUE(proxy.IsValid());
    CVlog online(&proxy);
    ASSERT_EQ(AttachOnline(online), 1) << SbxGetLastErrorMsg();
    uint32_t used = 0;
    for (const Image::ManifestVlf& v : m.vlfs) used += v.seq != 0 ? 1 : 0;
    ASSERT_EQ(online.GetVlfCount(), used);
    for (uint32_t i = 0; i < online.GetVlfCount(); ++i) {
        auto it = std::find_if(m.vlfs.begin(), m.vlfs.end(), [&](const Image::ManifestVlf& mv) {
            return mv.seq == online.GetVLF(i)->vlfLsn.vlfNum;
        });
        ASSERT_NE(it, m.vlfs.end());
        EXPECT_EQ(online.GetVLF(i)->parity, it->parity);
        EXPECT_EQ(online.GetVLF(i)->fileOffset, it->fileOffset);
        EXPECT_EQ(online.GetVLF(i)->size, it->size);
    }
    const Image::Lsn ckpt = m.lastCheckpointLsn;
    std::vector<Image::ManifestRecord> readable;
    for (const Image::ManifestRecord& rec : m.records)
        if (ckpt.IsNull() || rec.lsn.seq != ckpt.seq || rec.lsn.block <= ckpt.block) readable.push_back(rec);
    ASSERT_EQ(online.Rewind(), 1) << SbxGetLastErrorMsg();
    const Walked walked = Walk(online, true);
    ASSERT_TRUE(walked.ok) << walked.error;
    ExpectWalk(readable, walked.records);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageWalkCases, ::testing::ValuesIn(ImageCases()),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

struct DamageCase {
    const char* name;
    const char* damage;  // the damage line, %u the block's ordinal
    bool parity;         // refused for its sector parity, else for its header
};

const DamageCase kDamageCases[] = {
    {"ParityFirstSector", "damage block %u kind=parity sector=first", true},
    {"ParityMiddleSector", "damage block %u kind=parity sector=middle", true},
    {"ParityLastSector", "damage block %u kind=parity sector=last", true},
    {"VersionZero", "damage block %u kind=version0", false},
    {"RecordCount2457", "damage block %u kind=count", false},
    {"NextOffsetNotOn512", "damage block %u kind=next-offset", false},
    {"WrongVlfNumber", "damage block %u kind=wrong-vlf", false},
    {"SlotEntryOutsideTheBlock", "damage block %u kind=slot-outside", false},
    {"RecordRunsPastItsBlock", "damage block %u kind=record-past-block", false},
};

// Two VLFs of transactions: the first VLF fills one read chunk, so that the
// range is found before the damage; the damaged block lies in the second.
std::string DamageBase() {
    return "database Ledger\nvlf size=64KB count=6\ntime 2026-03-01T10:00:00\n" + Transactions(1, 40, 6, 0, 700) +
           "backup log a.trn\n";
}

// The block of the second VLF that the damage goes to: not its first (whose
// first byte gives a backup's VLF its parity), with records, and with three
// sectors or more.
uint32_t DamageTarget(const Image::ImageManifest& m) {
    bool first = true;
    for (const Image::ManifestBlock& b : m.blocks) {
        if (b.vlfIndex != 2) continue;
        if (first) {
            first = false;
            continue;
        }
        if (b.records >= 2 && b.sectors >= 3) return b.ordinal;
    }
    return 0;
}

class ImageDamage : public ImageWalkTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ImageDamage, TheWalkFailsAtTheDamagedBlockWithItsText) {
    const DamageCase& c = GetParam();
    const Image::ImageManifest clean = Build(DamageBase(), "clean");
    ASSERT_FALSE(HasFailure());
    const uint32_t target = DamageTarget(clean);
    ASSERT_NE(target, 0u);
    char line[128];
    std::snprintf(line, sizeof(line), c.damage, target);
    const Image::ImageManifest m = Build(DamageBase() + line + "\n", "damaged");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(m.damages.size(), 1u);
    // A refused header is named with the damaged block's header as it lies
    // in the file.
    std::string text = kParityText;
    if (!c.parity) {
        const Image::ManifestBlock& b = m.blocks.at(target - 1);
        PACKAGE_HDR h{};
        const FileDescriptor log(::open(m.logPath.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(ByteIo::ReadExactAt(log.get(), &h, sizeof(h), b.fileOffset));
        char dump[256];
        std::snprintf(dump, sizeof(dump), "Package Dump:\n------------\n%02x,%02x,%02x,%02x,%02x,%02x,%x,%x,%x\n",
                      unsigned{h.version}, unsigned{h.NumOfRecs}, unsigned{h.offsetToSlotArray},
                      unsigned{h.offsetToNext}, unsigned{h.status}, unsigned{h.offsetToPrev}, h.lsn.vlfNum,
                      h.lsn.blockNum, unsigned{h.lsn.slotNum});
        text = std::string("Bad Package!\n") + dump;
    }
    // The records before the damaged block are all the walk may return.
    std::vector<Image::ManifestRecord> before;
    for (const Image::ManifestRecord& r : m.records)
        if (r.block < target) before.push_back(r);

    for (const bool online : {false, true}) {
        SCOPED_TRACE(online ? "online log" : "log backup");
        ImageFileProxy proxy(m.dataPath, m.logPath);
        ASSERT_TRUE(proxy.IsValid());
        CVlog vlog(online ? &proxy : nullptr);
        if (online) {
            ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
        } else {
            ASSERT_EQ(Attach(vlog, LogBackups(m), {0}), 1) << SbxGetLastErrorMsg();
        }
        ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        const Walked w = Walk(vlog, true);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.error, text);
        ASSERT_LE(w.records.size(), before.size());
        for (size_t i = 0; i < w.records.size() && !HasFatalFailure(); ++i) ExpectRecord(before[i], w.records[i]);
        // The records of the block before the damaged one lie in the same
        // chunk; a parity failure refuses the chunk, a refused header only
        // the block.
        if (!c.parity) {
            EXPECT_EQ(w.records.size(), before.size());
        }
        vlog.ReleaseBackupProxies();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageDamage, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(ImageWalkTest, ABadVlfParityFailsTheReadOfThatVlf) {
    const Image::ImageManifest m = Build(DamageBase() + "damage vlf 2 kind=parity\n");
    ASSERT_FALSE(HasFailure());
    ImageFileProxy proxy(m.dataPath, m.logPath);
    CVlog vlog(&proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    ASSERT_GE(vlog.GetVlfCount(), 2u);
    EXPECT_EQ(vlog.GetVLF(1)->parity, m.vlfs[1].parity ^ 0xC0);
    ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
    const Walked w = Walk(vlog, true);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error.rfind("CVlog::ReadNextChunk(), parity failure, ", 0), 0u) << w.error;
    // Every record of the first VLF came, none of the second.
    size_t inFirst = 0;
    for (const Image::ManifestRecord& r : m.records) inFirst += r.lsn.seq == m.vlfs[0].seq ? 1 : 0;
    ASSERT_EQ(w.records.size(), inFirst);
    for (size_t i = 0; i < inFirst && !HasFatalFailure(); ++i) ExpectRecord(m.records[i], w.records[i]);
}

std::string ThreeBackups() {
    return "database Ledger\nvlf size=64KB count=8\ntime 2026-03-01T10:00:00\n" + Transactions(1, 30, 9, 0, 200) +
           "backup log a.trn\n" + Transactions(31, 25, 9, 0, 400) + "backup log b.trn\n" +
           Transactions(56, 40, 9, 0, 100) + "backup log c.trn\n";
}

TEST_F(ImageWalkTest, BackupsOneAndThreeWithoutTwoLeaveAGap) {
    const Image::ImageManifest m = Build(ThreeBackups());
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> paths = LogBackups(m);
    ASSERT_EQ(paths.size(), 3u);
    const Image::ManifestBackup& a = m.backups[0];
    const Image::ManifestBackup& c = m.backups[2];
    char gap[1024];
    std::snprintf(gap, sizeof(gap), "%x:%x:%hx(%s) - %x:%x:%hx(%s)", a.last.seq, a.last.block, a.last.slot,
                  a.path.c_str(), c.vlfs.at(0).firstLsn.seq, c.vlfs[0].firstLsn.block, c.vlfs[0].firstLsn.slot,
                  c.path.c_str());
    std::vector<Image::ManifestRecord> expected = BackedUp(m, 0, 1);
    const std::vector<Image::ManifestRecord> third = BackedUp(m, 2, 3);
    const std::vector<Image::ManifestRecord> second = BackedUp(m, 1, 2);
    ASSERT_FALSE(second.empty());
    expected.insert(expected.end(), third.begin(), third.end());
    for (const std::vector<size_t>& order : {std::vector<size_t>{0, 2}, std::vector<size_t>{2, 0}}) {
        CVlog vlog;
        ASSERT_EQ(Attach(vlog, paths, order), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(vlog.IsContiguous(), 0);
        ASSERT_EQ(vlog.GetGaps().size(), 1u);
        EXPECT_EQ(vlog.GetGaps()[0], gap);
        // The walk goes from the last record of one backup to the first of
        // the other, both ways; a record of the missing backup is not there.
        ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        const Walked forward = Walk(vlog, true);
        ASSERT_TRUE(forward.ok) << forward.error;
        ExpectWalk(expected, forward.records);
        ASSERT_EQ(vlog.PositionAtEnd(), 1);
        const Walked backward = Walk(vlog, false);
        ASSERT_TRUE(backward.ok) << backward.error;
        ExpectWalk(Reversed(expected), backward.records);
        EXPECT_EQ(vlog.SetPosition(ToLsn(second[second.size() / 2].lsn)), 0);
        EXPECT_EQ(SbxGetLastErrorMsg(), kMissing);
        vlog.ReleaseBackupProxies();
    }
    // The whole chain has none.
    CVlog all;
    ASSERT_EQ(Attach(all, paths, {2, 1, 0}), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(all.IsContiguous(), 1);
    EXPECT_TRUE(all.GetGaps().empty());
    all.ReleaseBackupProxies();
}

// The same script prefix gives the same log bytes: a backup of the prefix
// and a backup of more hold the same VLFs with different end LSNs.
TEST_F(ImageWalkTest, DuplicateVlfsKeepTheCopyWithTheGreaterLastLsn) {
    const std::string prefix = "database Ledger\nvlf size=48KB count=8\ntime 2026-03-01T10:00:00\n" +
                               Transactions(1, 30, 5, 4, 300);
    const Image::ImageManifest shorter = Build(prefix + "backup log a.trn\n", "short");
    const Image::ImageManifest longer = Build(prefix + Transactions(31, 30, 5, 4, 300) + "backup log a.trn\n", "long");
    ASSERT_FALSE(HasFailure());
    ASSERT_LT(Image::CompareLsn(shorter.backups[0].last, longer.backups[0].last), 0);
    const std::vector<std::string> paths = {shorter.backups[0].path, longer.backups[0].path};
    const std::vector<Image::ManifestRecord> expected = BackedUp(longer);
    for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
        CVlog vlog;
        ASSERT_EQ(Attach(vlog, paths, order), 1) << SbxGetLastErrorMsg();
        const int32_t longFile = order[0] == 1 ? 0 : 1;
        CVlog alone;
        ASSERT_EQ(Attach(alone, paths, {1}), 1);
        ASSERT_EQ(vlog.GetVlfCount(), alone.GetVlfCount());
        for (uint32_t i = 0; i < vlog.GetVlfCount(); ++i) {
            EXPECT_EQ(vlog.GetVLF(i)->file, longFile) << vlog.GetVLF(i)->firstLsn;
            EXPECT_EQ(vlog.GetVLF(i)->lastLsn, ToLsn(longer.backups[0].last));
        }
        EXPECT_EQ(vlog.IsContiguous(), 1);
        ASSERT_EQ(vlog.Rewind(), 1);
        const Walked forward = Walk(vlog, true);
        ASSERT_TRUE(forward.ok) << forward.error;
        ExpectWalk(expected, forward.records);
        vlog.ReleaseBackupProxies();
        alone.ReleaseBackupProxies();
    }
}

// Where a backup splits a VLF, the builder writes the blocks before the cut
// into one backup and those from it on into the next: no block twice. A
// backup taken later without cutting the log (or one of another chain)
// holds blocks that the next backup of the chain holds too: the block at
// the split, several blocks, or all of the other backup's blocks. The same
// script prefix gives the same log bytes, so such backups are built from
// two scripts: x with backups at the end of `head` and at the end, y with
// one backup after `head` and `q` (and, to hold all of z2, `q2`); z with
// backups after head and after q.
struct OverlapCase {
    const char* name;
    int qTransactions;  // one transaction is one block
    bool contained;     // attach y1 with z2 (held whole by y1) instead of x2
};

const OverlapCase kOverlapCases[] = {
    {"TheBlockAtTheSplit", 1, false},
    {"ManyBlocks", 12, false},
    {"ACopyHeldWholeByAnother", 6, true},
};

class ImageOverlap : public ImageWalkTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(ImageOverlap, BackupsThatBothHoldBlocksOfAVlfGiveEachRecordOnce) {
    const OverlapCase& c = GetParam();
    const std::string head = "database Ledger\nvlf size=128KB count=6\ntime 2026-03-01T10:00:00\n" +
                             Transactions(1, 12, 4, 0, 300);
    const std::string reset = "time 2026-03-01T11:00:00\n";
    const std::string q = Transactions(13, c.qTransactions, 4, 5, 300);
    const std::string q2 = "time 2026-03-01T12:00:00\n" + Transactions(40, 8, 4, 0, 300);
    const std::string r = Transactions(60, 60, 6, 0, 500);
    const Image::ImageManifest x =
        Build(head + "backup log x1.trn\n" + reset + q + r + "backup log x2.trn\n", "x");
    const Image::ImageManifest y = Build(head + reset + q + (c.contained ? q2 : "") + "backup log y1.trn\n", "y");
    const Image::ImageManifest z = Build(head + "backup log z1.trn\n" + reset + q + "backup log z2.trn\n", "z");
    ASSERT_FALSE(HasFailure());
    // The split lies inside a VLF, and the logs agree as far as y's holds q.
    const Image::ManifestBackup& x2 = x.backups.at(1);
    ASSERT_EQ(x2.vlfs.at(0).seq, x.backups[0].vlfs.back().seq);
    ASSERT_NE(x2.vlfs[0].firstLsn.block, 16u);
    const Image::ManifestBackup& later = c.contained ? z.backups.at(1) : x2;
    const Image::ImageManifest& whole = c.contained ? y : x;
    const std::vector<Image::ManifestRecord> shared = c.contained ? BackedUp(z, 1, 2) : BackedUp(x, 1, 2);
    const std::vector<Image::ManifestRecord> expected = BackedUp(whole);
    for (const Image::ManifestRecord& rec : BackedUp(z)) {
        auto it = std::find_if(y.records.begin(), y.records.end(),
                               [&](const Image::ManifestRecord& o) { return o.lsn == rec.lsn; });
        ASSERT_NE(it, y.records.end());
        ASSERT_EQ(it->length, rec.length);
    }
    // y's backup holds blocks that the later backup holds too.
    ASSERT_LT(Image::CompareLsn(later.vlfs[0].firstLsn, y.backups[0].last), 0);

    // The log held once, by the backups of one chain, and its logical size.
    uint64_t wholeBytes = 0;
    {
        const std::vector<std::string> chain = LogBackups(whole);
        std::vector<size_t> all;
        for (size_t i = 0; i < chain.size(); ++i) all.push_back(i);
        CVlog vlog;
        ASSERT_EQ(Attach(vlog, chain, all), 1) << SbxGetLastErrorMsg();
        wholeBytes = vlog.GetTotalBytes();
        vlog.ReleaseBackupProxies();
    }
    const std::vector<std::string> both = {y.backups[0].path, later.path};
    for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
        SCOPED_TRACE(order[0] == 0 ? "y1 first" : "y1 second");
        CVlog vlog;
        ASSERT_EQ(Attach(vlog, both, order), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(vlog.IsContiguous(), 1) << (vlog.GetGaps().empty() ? "" : vlog.GetGaps()[0]);
        // Blocks held by both copies count once.
        EXPECT_EQ(vlog.GetTotalBytes(), wholeBytes);
        ASSERT_EQ(vlog.Rewind(), 1);
        const Walked forward = Walk(vlog, true);
        ASSERT_TRUE(forward.ok) << forward.error;
        ExpectWalk(expected, forward.records);
        ASSERT_EQ(vlog.PositionAtEnd(), 1);
        const Walked backward = Walk(vlog, false);
        ASSERT_TRUE(backward.ok) << backward.error;
        ExpectWalk(Reversed(expected), backward.records);
        // Every record of the doubly held stretch is reached by its LSN, and
        // reading on goes to the next record once, in both directions.
        for (size_t i = 0; i < shared.size(); ++i) {
            auto at = std::find_if(expected.begin(), expected.end(),
                                   [&](const Image::ManifestRecord& o) { return o.lsn == shared[i].lsn; });
            ASSERT_NE(at, expected.end());
            const size_t k = static_cast<size_t>(at - expected.begin());
            ASSERT_EQ(vlog.SetPosition(ToLsn(shared[i].lsn)), 1) << SbxGetLastErrorMsg();
            const Walked next = Walk(vlog, true, 2);
            ASSERT_TRUE(next.ok && next.records.size() == (k + 1 < expected.size() ? 2u : 1u)) << next.error;
            EXPECT_EQ(next.records[0].lsn, ToLsn(expected[k].lsn));
            if (k + 1 < expected.size()) {
                EXPECT_EQ(next.records[1].lsn, ToLsn(expected[k + 1].lsn));
            }
            ASSERT_EQ(vlog.SetPosition(ToLsn(shared[i].lsn)), 1);
            const Walked prev = Walk(vlog, false, 2);
            ASSERT_TRUE(prev.ok && prev.records.size() == 2u) << prev.error;
            EXPECT_EQ(prev.records[1].lsn, ToLsn(expected[k - 1].lsn));
        }
        vlog.ReleaseBackupProxies();
    }

    // The builder's own chain holds each block once.
    const std::vector<std::string> xs = LogBackups(x);
    for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
        CVlog vlog;
        ASSERT_EQ(Attach(vlog, xs, order), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(vlog.IsContiguous(), 1);
        ASSERT_EQ(vlog.Rewind(), 1);
        const Walked forward = Walk(vlog, true);
        ASSERT_TRUE(forward.ok) << forward.error;
        ExpectWalk(BackedUp(x), forward.records);
        vlog.ReleaseBackupProxies();
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ImageOverlap, ::testing::ValuesIn(kOverlapCases),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

std::string CheckpointImage() {
    std::string s = "database Ledger\nvlf size=48KB count=8\ntime 2026-03-01T10:00:00\n";
    s += "begin a name=long uid=3 spid=60\ninsert a body=" + RowBody(7, 0, 0x4E000002, 100) + "\n";
    s += "checkpoint\n" + Transactions(1, 12, 3, 4, 300);
    s += "begin b name=other uid=4 spid=61\n";
    for (int i = 0; i < 6; ++i)
        s += "insert a body=" + RowBody(7, static_cast<uint16_t>(i + 1), 0x4E000002, 200) + "\ninsert b body=" +
             RowBody(8, static_cast<uint16_t>(i), 0x4E000002, 200) + "\n";
    s += "commit b\ncheckpoint\nbackup log a.trn\n" + Transactions(13, 20, 3, 3, 300) + "commit a\nbackup log b.trn\n";
    return s;
}

bool ReaderTimed(uint8_t op) {
    return op == LOP_BEGIN_XACT || op == LOP_COMMIT_XACT || op == LOP_BEGIN_CKPT || op == LOP_END_CKPT;
}

TEST_F(ImageWalkTest, SetPositionAndRecordTimesAtTheManifestLsns) {
    const Image::ImageManifest m = Build(CheckpointImage());
    ASSERT_FALSE(HasFailure());
    const std::vector<Image::ManifestRecord> all = BackedUp(m);
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, LogBackups(m), {1, 0}), 1) << SbxGetLastErrorMsg();
    for (size_t i = 0; i < all.size(); ++i) {
        const LSN at = ToLsn(all[i].lsn);
        SCOPED_TRACE(Image::LsnText(all[i].lsn));
        // Both directions start at the record positioned at.
        ASSERT_EQ(vlog.SetPosition(at), 1) << SbxGetLastErrorMsg();
        Walked next = Walk(vlog, true, 2);
        ASSERT_TRUE(next.ok) << next.error;
        ASSERT_GE(next.records.size(), 1u);
        ExpectRecord(all[i], next.records[0]);
        if (i + 1 < all.size()) {
            ASSERT_EQ(next.records.size(), 2u);
            EXPECT_EQ(next.records[1].lsn, ToLsn(all[i + 1].lsn));
        }
        ASSERT_EQ(vlog.SetPosition(at), 1);
        Walked prev = Walk(vlog, false, 2);
        ASSERT_TRUE(prev.ok) << prev.error;
        ASSERT_EQ(prev.records.size(), i == 0 ? 1u : 2u);
        EXPECT_EQ(prev.records[0].lsn, at);
        if (i > 0) {
            EXPECT_EQ(prev.records[1].lsn, ToLsn(all[i - 1].lsn));
        }

        // The time of the next record that carries one, as the reader takes
        // them (an ABORT_XACT's time is not among them).
        size_t j = i;
        while (j < all.size() && !ReaderTimed(all[j].op)) ++j;
        ASSERT_EQ(vlog.SetPosition(at), 1);
        SYSTEMTIME time{};
        LSN found{};
        if (j == all.size()) {
            EXPECT_EQ(vlog.GetNextRecordTime(&time, &found, 0), 0);
        } else {
            ASSERT_EQ(vlog.GetNextRecordTime(&time, &found, 0), 1) << SbxGetLastErrorMsg();
            EXPECT_EQ(found, ToLsn(all[j].lsn));
            EXPECT_EQ(TimeText(time), Image::DateTimeText(all[j].time));
        }

        // With a limit of one record of other transactions (or of none).
        size_t counted = 0, k = i;
        bool fixed = false, limited = false;
        Image::XactId first{};
        for (; k < all.size(); ++k) {
            if (!fixed && !all[k].xact.IsNull()) {
                fixed = true;
                first = all[k].xact;
            }
            if (ReaderTimed(all[k].op)) break;
            if (!fixed || !(all[k].xact == first)) ++counted;
            if (counted > 1) {
                limited = true;
                break;
            }
        }
        ASSERT_EQ(vlog.SetPosition(at), 1);
        SYSTEMTIME untouched{};
        untouched.wYear = 1234;
        time = untouched;
        found = LSN{};
        const int got = vlog.GetNextRecordTime(&time, &found, 1);
        if (limited) {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(found, at);
            EXPECT_EQ(time.wYear, 1234);
        } else if (k < all.size()) {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(found, ToLsn(all[k].lsn));
            EXPECT_EQ(TimeText(time), Image::DateTimeText(all[k].time));
        } else {
            EXPECT_EQ(got, 0);
        }
        if (HasFatalFailure()) break;
    }
    // The range's times are those of its first timed records.
    size_t firstTimed = 0;
    while (!ReaderTimed(all[firstTimed].op)) ++firstTimed;
    EXPECT_EQ(TimeText(vlog.GetFirstTime()), Image::DateTimeText(all[firstTimed].time));
    vlog.ReleaseBackupProxies();
}

}  // namespace

// The data file's boot page names a checkpoint taken before the last backup;
// the backups are still read to their end, not to that checkpoint.
TEST_F(ImageWalkTest, BackupsAfterTheBootCheckpointAreReadToTheirEnd) {
    const std::string script = "database Ledger\nvlf size=64KB count=4\ntime 2026-03-01T10:00:00\n" +
                               Transactions(1, 5, 9, 0, 100) + "checkpoint\nbackup log a.trn\n" +
                               Transactions(6, 6, 9, 0, 100) + "backup log b.trn\n";
    const Image::ImageManifest m = Build(script);
    ASSERT_FALSE(HasFailure());
    const std::vector<Image::ManifestRecord> expected = BackedUp(m, 0, 2);
    ASSERT_FALSE(expected.empty());
    CLocalFileProxy data(fs::path(m.dataPath).u16string());
    CVlog vlog(&data);
    ASSERT_EQ(vlog.ReadBootPage(), 1) << SbxGetLastErrorMsg();
    ASSERT_FALSE(IsNullLsn(vlog.GetLastCkptLsn()));
    ASSERT_LT(CompareLsn(vlog.GetLastCkptLsn(), ToLsn(expected.back().lsn)), 0);
    ASSERT_EQ(Attach(vlog, LogBackups(m), {0, 1}), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
    const Walked forward = Walk(vlog, true);
    ASSERT_TRUE(forward.ok) << forward.error;
    ExpectWalk(expected, forward.records);
    ASSERT_EQ(vlog.PositionAtEnd(), 1);
    const Walked backward = Walk(vlog, false);
    ASSERT_TRUE(backward.ok) << backward.error;
    ExpectWalk(Reversed(expected), backward.records);
    vlog.ReleaseBackupProxies();
}
