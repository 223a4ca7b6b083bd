// Reading a virtual log: records forward and backward across blocks, chunks,
// VLFs and log backups; positioning by LSN and by byte offset; block search
// at arbitrary offsets; times; save and restore of the read context; damaged
// blocks; single-block reading; and the cross-check on a real log file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "LogWalk.h"
#include "MemoryFileProxy.h"
#include "MtfWriter.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "log/StatusCallback.h"
#include "VlfAttach.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace fs = std::filesystem;

// LSNs compare and print in the expectations (internal to this file; the
// global namespace, where LSN lives, so that the test macros find them).
static bool operator==(const LSN& a, const LSN& b) { return CompareLsn(a, b) == 0; }
static std::ostream& operator<<(std::ostream& os, const LSN& l) {
    return os << l.vlfNum << ":" << l.blockNum << ":" << l.slotNum;
}
using SqlServerImage::MtfLsn;
using SqlServerImage::MtfSetInfo;
using SqlServerImage::MtfWriter;

namespace {

constexpr char kMissing[] =
    "Required transactions are missing from the virtual log. You may need to attach to the on-line log, and/or "
    "additional log backup files.";
constexpr char kParityText[] = "Bad Package! Parity failure or corrupted stuffed bytes.";


// A deterministic generator for the made-up logs.
struct Rng {
    uint32_t state;
    uint32_t Next(uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    }
};

// The SQL Server datetime of day `days` after 1900-01-01 at `ticks` / 300 s.
std::vector<uint8_t> DateTime(uint32_t ticks, int32_t days) {
    std::vector<uint8_t> b(kSqlDateTimeSize);
    ByteIo::PutU32(&b[0], ticks);
    ByteIo::PutU32(&b[4], static_cast<uint32_t>(days));
    return b;
}

// One record as the readers see it once its block is restored.
using Record = SorbexTesting::WalkedRecord;
using SorbexTesting::Walk;
using SorbexTesting::Walked;

// A record of `length` bytes (at least 24): length, previous LSN, operation,
// transaction id, and a time where the operation carries one.
std::vector<uint8_t> MakeRecord(uint8_t opcode, uint32_t xact, uint32_t length, const LSN& prev, uint32_t seed) {
    std::vector<uint8_t> r(length);
    for (uint32_t i = 0; i < length; ++i) r[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    ByteIo::PutU16(&r[0], 0);
    ByteIo::PutU16(&r[kLogRecordLengthOffset], static_cast<uint16_t>(length));
    ByteIo::PutLsn(&r[kLogRecordPrevLsnOffset], prev);
    r[kLogRecordOpcodeOffset] = opcode;
    r[kLogRecordContextOffset] = 1;
    ByteIo::PutU32(&r[kLogRecordXactOffset], xact);
    ByteIo::PutU16(&r[kLogRecordXactHighOffset], 0);
    const std::vector<uint8_t> when = DateTime(seed * 300u, 37815);
    if (opcode == LOP_BEGIN_XACT && length >= kBeginXactTimeOffset + kSqlDateTimeSize)
        std::copy(when.begin(), when.end(), r.begin() + kBeginXactTimeOffset);
    if ((opcode == LOP_COMMIT_XACT || opcode == LOP_ABORT_XACT || opcode == LOP_END_CKPT) &&
        length >= kLogRecordTimeOffset + kSqlDateTimeSize)
        std::copy(when.begin(), when.end(), r.begin() + kLogRecordTimeOffset);
    return r;
}

// A log block as the server writes it: header, records one after the other,
// the slot array, and the first byte of every sector moved to the block's
// end under a parity byte. At least `minSectors` sectors.
std::vector<uint8_t> MakeBlock(uint32_t seq, uint32_t blockNum, uint16_t offsetToPrev, uint8_t parity,
                               const std::vector<std::vector<uint8_t>>& records, uint32_t minSectors = 1) {
    uint32_t used = kPackageFirstRecordOffset;
    for (const auto& r : records) used += static_cast<uint32_t>(r.size());
    const uint32_t slotEnd = used + kSlotEntrySize * static_cast<uint32_t>(records.size());
    uint32_t sectors = minSectors;
    while (sectors * kLogSectorSize < slotEnd + sectors) ++sectors;
    const uint32_t size = sectors * kLogSectorSize;
    std::vector<uint8_t> b(size, 0);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, version)], 0x0004);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, NumOfRecs)], static_cast<uint16_t>(records.size()));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToSlotArray)], static_cast<uint16_t>(slotEnd));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToNext)], static_cast<uint16_t>(size));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, status)], 1);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToPrev)], offsetToPrev);
    ByteIo::PutLsn(&b[offsetof(PACKAGE_HDR, lsn)], LSN{seq, blockNum, 1});
    uint32_t at = kPackageFirstRecordOffset;
    for (size_t n = 0; n < records.size(); ++n) {
        std::copy(records[n].begin(), records[n].end(), b.begin() + at);
        ByteIo::PutU16(&b[slotEnd - kSlotEntrySize * static_cast<uint32_t>(n + 1)], static_cast<uint16_t>(at));
        at += static_cast<uint32_t>(records[n].size());
    }
    for (uint32_t i = 0; i < sectors; ++i) {
        b[size - 1 - i] = b[i * kLogSectorSize];
        uint8_t p = parity;
        if (i == 0) p |= kFirstSectorParityBit;
        if (i == sectors - 1) p |= kLastSectorParityBit;
        b[i * kLogSectorSize] = p;
    }
    return b;
}

struct Block {
    uint32_t blockNum;
    uint32_t offset;  // from the VLF's start
    std::vector<uint8_t> raw;
    std::vector<Record> records;
};

// One VLF of a made-up log: blocks from block 16 (kOnlineFirstBlockOffset) on.
struct MadeVlf {
    uint32_t seq;
    uint8_t parity;
    uint32_t size;  // bytes of the VLF in an online file
    std::vector<Block> blocks;
};

// The records of a made-up log are transactions: BEGIN_XACT, row records,
// COMMIT_XACT, with now and then a block of many records that runs over
// the 64 KB chunks. Each VLF holds `blocks` blocks.
class LogMaker {
public:
    explicit LogMaker(uint32_t seed) : m_rng{seed} {}

    // With `fill`, a VLF that its blocks do not fill ends with a block that
    // reaches its end.
    MadeVlf MakeVlf(uint32_t seq, uint8_t parity, uint32_t blocks, uint32_t vlfSize, bool fill = true) {
        MadeVlf vlf{seq, parity, vlfSize, {}};
        uint32_t offset = kOnlineFirstBlockOffset;
        uint16_t previousSize = 0;
        for (uint32_t i = 0; i < blocks; ++i) {
            const uint32_t blockNum = offset / kLogSectorSize;
            const bool big = m_rng.Next(7) == 0;
            const uint32_t count = big ? 60 + m_rng.Next(60) : 1 + m_rng.Next(12);
            std::vector<std::vector<uint8_t>> raws;
            Block block{blockNum, offset, {}, {}};
            for (uint32_t n = 1; n <= count; ++n) {
                const LSN lsn{seq, blockNum, static_cast<uint16_t>(n)};
                uint8_t opcode = 2;
                uint32_t length = 24 + 4 * m_rng.Next(big ? 110 : 60);
                if (m_inXact == 0) {
                    opcode = LOP_BEGIN_XACT;
                    m_inXact = 1 + m_rng.Next(6);
                    ++m_xact;
                    length = 64;
                } else if (--m_inXact == 0) {
                    opcode = LOP_COMMIT_XACT;
                    length = 48;
                }
                raws.push_back(MakeRecord(opcode, m_xact, length, m_last, ++m_seed));
                block.records.push_back({lsn, raws.back()});
                m_last = lsn;
            }
            block.raw = MakeBlock(seq, blockNum, previousSize, parity, raws, 1 + m_rng.Next(big ? 2 : 4));
            if (offset + block.raw.size() > vlfSize) {
                // The server fills a VLF to its end: the last block takes
                // what is left.
                const uint32_t left = vlfSize - offset;
                if (left < kLogSectorSize || !fill) break;
                block.records.resize(1);
                raws.resize(1);
                block.raw = MakeBlock(seq, blockNum, previousSize, parity, raws, left / kLogSectorSize);
                m_last = block.records[0].lsn;
                vlf.blocks.push_back(std::move(block));
                break;
            }
            previousSize = static_cast<uint16_t>(block.raw.size());
            offset += static_cast<uint32_t>(block.raw.size());
            vlf.blocks.push_back(std::move(block));
        }
        return vlf;
    }

private:
    Rng m_rng;
    uint32_t m_xact = 0x1000;
    uint32_t m_inXact = 0;
    uint32_t m_seed = 0;
    LSN m_last{};
};

// The VLF as an online file holds it: its header, then its blocks.
std::vector<uint8_t> OnlineVlfBytes(const MadeVlf& vlf) {
    std::vector<uint8_t> b(vlf.size, 0);
    b[kVlfHeaderMarkOffset] = kVlfHeaderMark;
    b[kVlfHeaderParityOffset] = vlf.parity;
    ByteIo::PutU16(&b[kVlfHeaderVersionOffset], 2);
    ByteIo::PutU32(&b[kVlfHeaderSeqOffset], vlf.seq);
    ByteIo::PutU32(&b[kVlfHeaderSizeOffset], vlf.size);
    for (const Block& block : vlf.blocks) std::copy(block.raw.begin(), block.raw.end(), b.begin() + block.offset);
    return b;
}

// The bytes of blocks [first, end) of a VLF, as a backup stores them.
std::vector<uint8_t> BackupVlfBytes(const MadeVlf& vlf, size_t first, size_t end) {
    std::vector<uint8_t> b;
    for (size_t i = first; i < end; ++i) b.insert(b.end(), vlf.blocks[i].raw.begin(), vlf.blocks[i].raw.end());
    return b;
}

// An online log file: the file header page, then the VLFs in the order
// given; `offsets` gets where each VLF starts, by sequence number.
std::vector<uint8_t> OnlineLogFile(const std::vector<MadeVlf>& vlfs, std::map<uint32_t, uint64_t>* offsets = nullptr) {
    std::vector<uint8_t> file(kFirstVlfOffset, 0);
    file[0] = kFileHeaderPageBytes[0];
    file[1] = kFileHeaderPageBytes[1];
    for (const MadeVlf& vlf : vlfs) {
        if (offsets != nullptr) (*offsets)[vlf.seq] = file.size();
        const std::vector<uint8_t> bytes = OnlineVlfBytes(vlf);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    return file;
}

// A VLF of blocks made to measure: for each block its records (operation,
// transaction, length) and its least number of sectors.
struct BlockPlan {
    std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> records;
    uint32_t sectors;
};
MadeVlf VlfFromPlans(uint32_t seq, uint8_t parity, uint32_t size, const std::vector<BlockPlan>& plans) {
    MadeVlf vlf{seq, parity, size, {}};
    uint32_t offset = kOnlineFirstBlockOffset;
    uint16_t previous = 0;
    uint32_t seed = 500;
    LSN last{};
    for (const BlockPlan& plan : plans) {
        Block block{offset / kLogSectorSize, offset, {}, {}};
        std::vector<std::vector<uint8_t>> raws;
        for (const auto& [opcode, xact, length] : plan.records) {
            const LSN lsn{seq, block.blockNum, static_cast<uint16_t>(raws.size() + 1)};
            raws.push_back(MakeRecord(opcode, xact, length, last, ++seed));
            block.records.push_back({lsn, raws.back()});
            last = lsn;
        }
        block.raw = MakeBlock(seq, block.blockNum, previous, parity, raws, plan.sectors);
        previous = static_cast<uint16_t>(block.raw.size());
        offset += static_cast<uint32_t>(block.raw.size());
        vlf.blocks.push_back(std::move(block));
    }
    return vlf;
}

std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> Rows(uint32_t count, uint32_t xact, uint32_t length) {
    return std::vector<std::tuple<uint8_t, uint32_t, uint32_t>>(count, {2, xact, length});
}

using SorbexTesting::MemoryFileProxy;

// A boot page with the three LSNs where the reader looks for them.
std::vector<uint8_t> BootPageFile(const LSN& lastBackup, const LSN& lastDBBackup, const LSN& lastCkpt) {
    std::vector<uint8_t> file(kBootPageOffset + kSqlPageSize, 0);
    ByteIo::PutLsn(&file[kBootPageOffset + kBootLastBackupLsnOffset], lastBackup);
    ByteIo::PutLsn(&file[kBootPageOffset + kBootLastDBBackupLsnOffset], lastDBBackup);
    ByteIo::PutLsn(&file[kBootPageOffset + kBootLastCkptLsnOffset], lastCkpt);
    return file;
}

std::vector<Record> AllRecords(const std::vector<MadeVlf>& vlfs) {
    std::vector<Record> all;
    for (const MadeVlf& vlf : vlfs)
        for (const Block& block : vlf.blocks) all.insert(all.end(), block.records.begin(), block.records.end());
    return all;
}

// Compares a walk with the expected records, LSN and bytes.
void ExpectRecords(const std::vector<Record>& expected, const std::vector<Record>& got) {
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(expected[i].lsn, got[i].lsn) << "record " << i;
        ASSERT_EQ(expected[i].bytes, got[i].bytes) << "record " << i << " at " << got[i].lsn;
    }
}

std::vector<Record> Reversed(std::vector<Record> records) {
    std::reverse(records.begin(), records.end());
    return records;
}

// Four VLFs (30 to 33) in three log backups; VLFs 31 and 33 are split
// between two backups at a block, and each backup ends at the LSN where the
// next one starts.
class BackupChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("vlogread-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        LogMaker maker(7);
        const uint32_t sizes[] = {160 * 1024, 200 * 1024, 96 * 1024, 180 * 1024};
        for (uint32_t i = 0; i < 4; ++i)
            m_vlfs.push_back(maker.MakeVlf(30 + i, i % 2 ? 0x80 : 0x40, 400, sizes[i]));
        const size_t split31 = m_vlfs[1].blocks.size() / 2;
        const size_t split33 = m_vlfs[3].blocks.size() / 3;
        const LSN end31{31, m_vlfs[1].blocks[split31].blockNum, 1};
        const LSN end33{33, m_vlfs[3].blocks[split33].blockNum, 1};
        const Block& lastBlock = m_vlfs[3].blocks.back();
        const LSN endAll{33, lastBlock.blockNum + static_cast<uint32_t>(lastBlock.raw.size() / kLogSectorSize), 1};
        m_paths.push_back(WriteBackup("a.trn", {30, 16, 1}, end31,
                                      {{0, 0, m_vlfs[0].blocks.size()}, {1, 0, split31}}));
        m_paths.push_back(WriteBackup("b.trn", end31, end33,
                                      {{1, split31, m_vlfs[1].blocks.size()}, {2, 0, m_vlfs[2].blocks.size()},
                                       {3, 0, split33}}));
        m_paths.push_back(WriteBackup("c.trn", end33, endAll, {{3, split33, m_vlfs[3].blocks.size()}}));
        SbxSetLastErrorMsg("");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    struct Stretch {
        size_t vlf, first, end;
    };
    std::u16string WriteBackup(const char* name, LSN first, LSN end, const std::vector<Stretch>& stretches) {
        const fs::path path = m_dir / name;
        MtfWriter writer;
        MtfSetInfo info;
        info.backupType = 'L';
        info.databaseName = u"Ledger";
        info.lsnA = MtfLsn{first.vlfNum, first.blockNum, first.slotNum};
        info.lsnB = MtfLsn{end.vlfNum, end.blockNum, end.slotNum};
        info.lsnC = info.lsnA;
        EXPECT_TRUE(writer.Create(path.string()));
        EXPECT_TRUE(writer.BeginSet(info));
        for (const Stretch& part : stretches) {
            const std::vector<uint8_t> bytes = BackupVlfBytes(m_vlfs[part.vlf], part.first, part.end);
            EXPECT_TRUE(writer.AddLogVlf(262144ull * m_vlfs[part.vlf].seq, bytes.data(), bytes.size()));
        }
        EXPECT_TRUE(writer.EndSet());
        EXPECT_TRUE(writer.Finish()) << writer.Error();
        return path.u16string();
    }

    int Attach(CVlog& vlog, const std::vector<int>& order) {
        std::vector<const char16_t*> names;
        for (int i : order) names.push_back(m_paths[i].c_str());
        return vlog.AttachBackups("Ledger", static_cast<uint32_t>(names.size()), names.data());
    }

    fs::path m_dir;
    std::vector<MadeVlf> m_vlfs;
    std::vector<std::u16string> m_paths;
};

TEST_F(BackupChainTest, ForwardWalkIsTheLogAndBackwardWalkItsExactReverse) {
    const std::vector<Record> expected = AllRecords(m_vlfs);
    ASSERT_GT(expected.size(), 1000u);
    for (const std::vector<int>& order : {std::vector<int>{0, 1, 2}, std::vector<int>{2, 0, 1}}) {
        SCOPED_TRACE(order[0]);
        CVlog vlog;
        ASSERT_EQ(Attach(vlog, order), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(vlog.IsContiguous(), 1);
        ASSERT_EQ(vlog.GetVlfCount(), 6u) << "VLFs 31 and 33 are each in two backups";
        EXPECT_EQ(vlog.GetFirstLogLsn(), expected.front().lsn);
        EXPECT_EQ(vlog.GetStartLogLsn(), expected.front().lsn);
        // The end of the log is the last timed record, in the last block.
        const Block& last = m_vlfs.back().blocks.back();
        EXPECT_EQ(vlog.GetLastCkptLsn().blockNum, last.blockNum);

        ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(vlog.IsCurrentVlfOnline(), 0);
        Walked forward = Walk(vlog, true);
        ASSERT_TRUE(forward.ok) << SbxGetLastErrorMsg();
        ExpectRecords(expected, forward.records);
        // At the end the read succeeds without a record, again and again.
        const uint8_t* record = nullptr;
        LSN lsn{};
        EXPECT_EQ(vlog.GetNextRecord(&record, &lsn), 1);
        EXPECT_EQ(record, nullptr);

        ASSERT_EQ(vlog.PositionAtEnd(), 1) << SbxGetLastErrorMsg();
        Walked backward = Walk(vlog, false);
        ASSERT_TRUE(backward.ok) << SbxGetLastErrorMsg();
        ExpectRecords(Reversed(expected), backward.records);
        EXPECT_EQ(vlog.GetPrevRecord(&record, &lsn), 1);
        EXPECT_EQ(record, nullptr);
        vlog.ReleaseBackupProxies();
    }
}

TEST_F(BackupChainTest, BackwardWalkFromNoPositionStartsAtTheLastRecord) {
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 1, 2}), 1) << SbxGetLastErrorMsg();
    vlog.SetCurrentVlf(-1);
    const std::vector<Record> expected = AllRecords(m_vlfs);
    Walked backward = Walk(vlog, false, 50);
    ASSERT_TRUE(backward.ok) << SbxGetLastErrorMsg();
    ExpectRecords(std::vector<Record>(expected.rbegin(), expected.rbegin() + 50), backward.records);
    vlog.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, SetPositionPlacesBothDirectionsAtTheRecord) {
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 1, 2}), 1) << SbxGetLastErrorMsg();
    const std::vector<Record> all = AllRecords(m_vlfs);
    // Every 97th record, and the first and the last of the log.
    std::vector<size_t> picks = {0, all.size() - 1};
    for (size_t i = 1; i < all.size(); i += 97) picks.push_back(i);
    for (size_t i : picks) {
        SCOPED_TRACE(i);
        ASSERT_EQ(vlog.SetPosition(all[i].lsn), 1) << SbxGetLastErrorMsg();
        Walked next = Walk(vlog, true, 3);
        ASSERT_TRUE(next.ok);
        ExpectRecords(std::vector<Record>(all.begin() + i, all.begin() + std::min(i + 3, all.size())), next.records);
        ASSERT_EQ(vlog.SetPosition(all[i].lsn), 1) << SbxGetLastErrorMsg();
        Walked prev = Walk(vlog, false, 3);
        ASSERT_TRUE(prev.ok);
        std::vector<Record> before;
        for (size_t k = 0; k < 3 && k <= i; ++k) before.push_back(all[i - k]);
        ExpectRecords(before, prev.records);
    }
    vlog.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, RefusedPositionsKeepThePositionThereWas) {
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 1, 2}), 1) << SbxGetLastErrorMsg();
    const std::vector<Record> all = AllRecords(m_vlfs);
    const Block& multi = [&]() -> const Block& {
        for (const Block& b : m_vlfs[2].blocks)
            if (b.raw.size() >= 3 * kLogSectorSize) return b;
        return m_vlfs[2].blocks.front();
    }();
    ASSERT_GE(multi.raw.size(), 3 * kLogSectorSize);
    struct Case {
        const char* name;
        LSN lsn;
        const char* error;
    };
    const Case cases[] = {
        {"before the range start", {29, 200, 1}, kMissing},
        {"beyond the last VLF", {34, 16, 1}, kMissing},
        {"in no VLF of the table", {31, 8, 1}, kMissing},
        {"slot 0", {32, multi.blockNum, 0}, "Invalid lsn for package"},
        {"slot beyond the block's records",
         {32, multi.blockNum, static_cast<uint16_t>(multi.records.size() + 1)},
         "Invalid lsn for package"},
        {"a sector inside a block", {32, multi.blockNum + 1, 1}, nullptr},
        {"past the VLF's stored blocks", {32, 4000, 1}, kMissing},
    };
    const size_t at = all.size() / 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vlog.SetPosition(all[at].lsn), 1);
        Walked one = Walk(vlog, true, 1);
        ASSERT_EQ(one.records.size(), 1u);
        SbxSetLastErrorMsg("");
        EXPECT_EQ(vlog.SetPosition(c.lsn), 0);
        if (c.error != nullptr) {
            EXPECT_EQ(SbxGetLastErrorMsg(), c.error);
        }
        EXPECT_FALSE(SbxGetLastErrorMsg().empty());
        // The next read goes on where the last one stopped.
        Walked next = Walk(vlog, true, 2);
        ASSERT_TRUE(next.ok) << SbxGetLastErrorMsg();
        ExpectRecords({all[at + 1], all[at + 2]}, next.records);
    }
    vlog.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, SaveAndRestoreOfTheReadContext) {
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 1, 2}), 1) << SbxGetLastErrorMsg();
    const std::vector<Record> all = AllRecords(m_vlfs);
    EXPECT_EQ(vlog.RestoreReadContext(), 0) << "nothing saved";
    ASSERT_EQ(vlog.SetPosition(all[100].lsn), 1);
    Walk(vlog, true, 5);
    ASSERT_EQ(vlog.SaveReadContext(), 1);
    // Far on, over chunks and VLFs, then a second save that is refused.
    Walk(vlog, true, 900);
    EXPECT_EQ(vlog.SaveReadContext(), 0);
    Walk(vlog, true, 10);
    ASSERT_EQ(vlog.RestoreReadContext(), 1);
    Walked next = Walk(vlog, true, 3);
    ExpectRecords({all[105], all[106], all[107]}, next.records);
    EXPECT_EQ(vlog.RestoreReadContext(), 0) << "restored once";
    // Backward from a restored context as well.
    ASSERT_EQ(vlog.SetPosition(all[700].lsn), 1);
    ASSERT_EQ(vlog.SaveReadContext(), 1);
    Walk(vlog, false, 400);
    Walk(vlog, true, 900);
    ASSERT_EQ(vlog.RestoreReadContext(), 1);
    Walked prev = Walk(vlog, false, 2);
    ExpectRecords({all[700], all[699]}, prev.records);
    vlog.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, ClonesReadOnTheirOwnPositions) {
    CVlog root;
    ASSERT_EQ(Attach(root, {0, 1, 2}), 1) << SbxGetLastErrorMsg();
    CVlog clone(nullptr, &root);
    ASSERT_EQ(clone.Clone(root), 1);
    const std::vector<Record> all = AllRecords(m_vlfs);
    ASSERT_EQ(root.Rewind(), 1);
    ASSERT_EQ(clone.SetPosition(all[500].lsn), 1);
    for (size_t i = 0; i < 300; ++i) {
        Walked a = Walk(root, true, 1);
        Walked b = Walk(clone, true, 1);
        ASSERT_EQ(a.records.size(), 1u);
        ASSERT_EQ(b.records.size(), 1u);
        ASSERT_EQ(a.records[0].lsn, all[i].lsn);
        ASSERT_EQ(b.records[0].lsn, all[500 + i].lsn);
    }
    EXPECT_EQ(CompareLsn(clone.GetStartLogLsn(), root.GetStartLogLsn()), 0);
    EXPECT_EQ(CompareLsn(clone.GetLastCkptLsn(), root.GetLastCkptLsn()), 0);
    root.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, PositionAtOffsetFindsTheBlockThere) {
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 1, 2}), 1) << SbxGetLastErrorMsg();
    const MadeVlf& vlf = m_vlfs[2];
    for (size_t i : {size_t{0}, vlf.blocks.size() / 2, vlf.blocks.size() - 1}) {
        SCOPED_TRACE(i);
        const Block& block = vlf.blocks[i];
        const uint64_t offset = vlog.LsnToOffset(block.records[0].lsn);
        // The block's own start, and a byte inside its first sector.
        for (uint64_t at : {offset, offset + 100}) {
            ASSERT_EQ(vlog.PositionAtOffset(at), 1) << SbxGetLastErrorMsg();
            Walked one = Walk(vlog, true, 1);
            ASSERT_EQ(one.records.size(), 1u);
            EXPECT_EQ(one.records[0].lsn, block.records[0].lsn);
        }
    }
    // Inside a block of several sectors: the block after it.
    for (size_t i = 0; i + 1 < vlf.blocks.size(); ++i) {
        if (vlf.blocks[i].raw.size() < 2 * kLogSectorSize) continue;
        const uint64_t offset = vlog.LsnToOffset(vlf.blocks[i].records[0].lsn) + kLogSectorSize;
        ASSERT_EQ(vlog.PositionAtOffset(offset), 1);
        Walked one = Walk(vlog, true, 1);
        ASSERT_EQ(one.records.size(), 1u);
        EXPECT_EQ(one.records[0].lsn, vlf.blocks[i + 1].records[0].lsn);
        break;
    }
    // Beyond the end of the log: at the end.
    ASSERT_EQ(vlog.PositionAtOffset(vlog.GetTotalBytes() + 4096), 1);
    vlog.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, SchemaFileFormAttachesBackupsWithoutServer) {
    CVlog missing{std::u16string()};
    const char16_t* names[] = {m_paths[0].c_str()};
    EXPECT_EQ(missing.AttachBackups("Ledger", 1, names), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "CVlog read buffer is invalid");

    CVlog none{std::u16string(u"C:\\schema\\ledger.cvs")};
    EXPECT_EQ(none.IsSchemaFile(), 1);
    EXPECT_EQ(none.AttachBackups("Ledger", 0, nullptr), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "At least one backup file must be specified when connecting to schema file");

    CVlog vlog{std::u16string(u"C:\\schema\\ledger.cvs")};
    // Boot LSNs set before are not taken: a schema file has no database.
    vlog.SetBootLsns({31, 40, 1}, {30, 20, 1}, {31, 60, 1});
    ASSERT_EQ(Attach(vlog, {1, 2, 0}), 1) << SbxGetLastErrorMsg();
    EXPECT_TRUE(IsNullLsn(vlog.GetLastBackupLsn()));
    EXPECT_TRUE(IsNullLsn(vlog.GetLastDBBackupLsn()));
    EXPECT_EQ(vlog.GetSchemaFileName(), u"C:\\schema\\ledger.cvs");
    const std::vector<Record> all = AllRecords(m_vlfs);
    EXPECT_EQ(vlog.GetStartLogLsn(), all.front().lsn);
    vlog.ResetStart(0);
    EXPECT_EQ(vlog.GetStartAtBackupLsn(), 1) << "with backups the start is the first record";
    EXPECT_EQ(vlog.GetStartLogLsn(), all.front().lsn);
    ASSERT_EQ(vlog.Rewind(), 1);
    Walked forward = Walk(vlog, true);
    ASSERT_TRUE(forward.ok) << SbxGetLastErrorMsg();
    ExpectRecords(all, forward.records);
    // The times of the first and of the last timed record (day 37815 is 2003-07-15).
    EXPECT_EQ(vlog.GetFirstTime().wYear, 2003);
    EXPECT_EQ(vlog.GetFirstTime().wMonth, 7);
    EXPECT_EQ(vlog.GetFirstTime().wDay, 15);
    // The end time is that of the last timed record of the last block, or
    // 9999-09-09 when that block has none.
    bool lastBlockTimed = false;
    for (const Record& r : m_vlfs.back().blocks.back().records)
        lastBlockTimed |= r.bytes[kLogRecordOpcodeOffset] == LOP_BEGIN_XACT || r.bytes[kLogRecordOpcodeOffset] == LOP_COMMIT_XACT;
    EXPECT_EQ(vlog.GetEndTime().wYear, lastBlockTimed ? 2003 : 9999);
    EXPECT_EQ(vlog.GetEndTime().wMonth, lastBlockTimed ? 7 : 9);
    vlog.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, GapAndMissingBackupStopTheReadAtTheGap) {
    // Backups a and c: the records of b are missing; reading on from a's
    // last record goes straight to c's first.
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 2}), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(vlog.IsContiguous(), 0);
    ASSERT_EQ(vlog.GetGaps().size(), 1u);
    const std::vector<Record> all = AllRecords(m_vlfs);
    size_t lastOfA = 0;
    for (const Block& b : m_vlfs[0].blocks) lastOfA += b.records.size();
    for (size_t i = 0; i < m_vlfs[1].blocks.size() / 2; ++i) lastOfA += m_vlfs[1].blocks[i].records.size();
    ASSERT_EQ(vlog.SetPosition(all[lastOfA - 1].lsn), 1);
    Walked two = Walk(vlog, true, 2);
    ASSERT_EQ(two.records.size(), 2u);
    EXPECT_EQ(two.records[0].lsn, all[lastOfA - 1].lsn);
    EXPECT_EQ(two.records[1].lsn.vlfNum, 33u);
    // A record of the missing backup cannot be reached.
    EXPECT_EQ(vlog.SetPosition(all[lastOfA + 5].lsn), 0);
    vlog.ReleaseBackupProxies();
}

TEST_F(BackupChainTest, BackupsWithoutAnyRecordGiveNoLogRecordsFound) {
    // A log backup whose blocks hold no records.
    const MadeVlf empty = VlfFromPlans(30, 0x40, 8192 + 8192, {{{}, 1}, {{}, 2}, {{}, 1}});
    const fs::path path = m_dir / "empty.trn";
    MtfWriter writer;
    MtfSetInfo info;
    info.backupType = 'L';
    info.databaseName = u"Ledger";
    info.lsnA = MtfLsn{30, 16, 1};
    info.lsnB = MtfLsn{30, 20, 1};
    info.lsnC = info.lsnA;
    ASSERT_TRUE(writer.Create(path.string()));
    ASSERT_TRUE(writer.BeginSet(info));
    const std::vector<uint8_t> bytes = BackupVlfBytes(empty, 0, empty.blocks.size());
    ASSERT_TRUE(writer.AddLogVlf(8192, bytes.data(), bytes.size()));
    ASSERT_TRUE(writer.EndSet());
    ASSERT_TRUE(writer.Finish()) << writer.Error();
    const std::u16string name = path.u16string();
    const char16_t* names[] = {name.c_str()};
    CVlog vlog;
    EXPECT_EQ(vlog.AttachBackups("Ledger", 1, names), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "No log records found");
    vlog.ReleaseBackupProxies();
}

// Reads the online file's VLFs as the online attach does.
int AttachOnline(CVlog& vlog, const LSN& dbBackup = {}, int startAtBackup = 0) {
    return SorbexTesting::AttachOnlineLog(vlog, u"C:\\data\\ledger_log.ldf", dbBackup, startAtBackup);
}

// An online log file of three VLFs in use (43, 41, 42 in file order) and one
// never used; the last checkpoint lies in a middle block of VLF 43, behind
// which more blocks are written.
class OnlineLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogMaker maker(11);
        m_vlfs.push_back(maker.MakeVlf(41, 0x80, 300, 131072));
        m_vlfs.push_back(maker.MakeVlf(42, 0x40, 300, 98304));
        m_vlfs.push_back(maker.MakeVlf(43, 0x80, 60, 131072, false));
        MadeVlf unused = maker.MakeVlf(40, 0, 0, 65536);
        m_file = OnlineLogFile({m_vlfs[2], unused, m_vlfs[0], m_vlfs[1]}, &m_offsets);
        const Block& ckptBlock = m_vlfs[2].blocks[m_vlfs[2].blocks.size() / 2];
        m_ckpt = ckptBlock.records.back().lsn;
        m_proxy.files[1] = m_file;
        m_proxy.files[0] = BootPageFile({}, {}, m_ckpt);
        SbxSetLastErrorMsg("");
    }

    int Attach(CVlog& vlog, const LSN& dbBackup = {}, int startAtBackup = 0) {
        return AttachOnline(vlog, dbBackup, startAtBackup);
    }

    // The records up to the end of the block that holds the checkpoint.
    std::vector<Record> Readable() const {
        std::vector<Record> all;
        for (const MadeVlf& vlf : m_vlfs) {
            for (const Block& block : vlf.blocks) {
                all.insert(all.end(), block.records.begin(), block.records.end());
                if (vlf.seq == m_ckpt.vlfNum && block.blockNum == m_ckpt.blockNum) return all;
            }
        }
        return all;
    }

    // Where a block of a VLF lies in the online file.
    uint64_t FileOffset(const MadeVlf& vlf, const Block& block) const { return m_offsets.at(vlf.seq) + block.offset; }

    std::vector<MadeVlf> m_vlfs;
    std::vector<uint8_t> m_file;
    std::map<uint32_t, uint64_t> m_offsets;
    LSN m_ckpt{};
    MemoryFileProxy m_proxy;
};


TEST_F(OnlineLogTest, ScanFindsTheUsedVlfsAndTheWalkStopsAtTheCheckpointBlock) {
    CVlog vlog(&m_proxy);
    ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(vlog.GetVlfCount(), 3u) << "the VLF of parity 0 is skipped";
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vlog.GetVLF(i)->vlfLsn, (LSN{41 + i, 16, 1}));
        EXPECT_EQ(vlog.GetVLF(i)->firstBlockOffset, kOnlineFirstBlockOffset);
    }
    EXPECT_EQ(vlog.GetVLF(2)->lastLsn, m_ckpt) << "the checkpoint's VLF ends at it";
    EXPECT_EQ(vlog.GetLastCkptLsn(), m_ckpt);
    const std::vector<Record> readable = Readable();
    ASSERT_EQ(vlog.Rewind(), 1);
    Walked forward = Walk(vlog, true);
    ASSERT_TRUE(forward.ok) << SbxGetLastErrorMsg();
    ExpectRecords(readable, forward.records);
    ASSERT_EQ(vlog.PositionAtEnd(), 1);
    Walked backward = Walk(vlog, false);
    ASSERT_TRUE(backward.ok) << SbxGetLastErrorMsg();
    ExpectRecords(Reversed(readable), backward.records);
    EXPECT_EQ(vlog.IsCurrentVlfOnline(), 1);
}

TEST_F(OnlineLogTest, RangeStartAtTheDatabaseBackup) {
    const std::vector<Record> readable = Readable();
    const size_t start = readable.size() / 3;
    CVlog vlog(&m_proxy);
    ASSERT_EQ(Attach(vlog, readable[start].lsn, 1), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(vlog.GetFirstLogLsn(), readable.front().lsn);
    EXPECT_EQ(vlog.GetStartLogLsn(), readable[start].lsn);

    // Before the start: refused, the position stays.
    ASSERT_EQ(vlog.SetPosition(readable[start + 10].lsn), 1);
    EXPECT_EQ(vlog.SetPosition(readable[start - 1].lsn), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), kMissing);
    Walked one = Walk(vlog, true, 1);
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(one.records[0].lsn, readable[start + 10].lsn);
    int before = 0;
    EXPECT_EQ(vlog.SetPositionChecked(readable[start - 1].lsn, &before), 1);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(vlog.SetPositionChecked(readable[start].lsn, &before), 1);
    EXPECT_EQ(before, 0);

    // At the start the backward read returns the start record, then nothing.
    ASSERT_EQ(vlog.SetPosition(readable[start].lsn), 1);
    Walked back = Walk(vlog, false);
    ASSERT_TRUE(back.ok);
    ExpectRecords({readable[start]}, back.records);
    EXPECT_EQ(vlog.GetBeforeRange(), 1);

    // The backward walk from the end stops at the start record.
    ASSERT_EQ(vlog.PositionAtEnd(), 1);
    Walked all = Walk(vlog, false);
    ASSERT_TRUE(all.ok) << SbxGetLastErrorMsg();
    ExpectRecords(Reversed(std::vector<Record>(readable.begin() + start, readable.end())), all.records);
    ASSERT_EQ(vlog.Rewind(), 1);
    Walked forward = Walk(vlog, true);
    ExpectRecords(std::vector<Record>(readable.begin() + start, readable.end()), forward.records);
}

TEST_F(OnlineLogTest, ResetStartChoosesTheRangeStart) {
    const std::vector<Record> readable = Readable();
    const LSN lastBackup = readable[readable.size() / 2].lsn;
    const LSN dbBackup = readable[10].lsn;
    struct Case {
        const char* name;
        LSN dbBackupLsn;
        int trunc;
        int flag;
        int expectedFlag;
        LSN expectedStart;
    };
    const Case cases[] = {
        {"asked to skip what was backed up", dbBackup, 0, 1, 1, lastBackup},
        {"asked to start at the first record", dbBackup, 0, 0, 0, readable.front().lsn},
        {"no database backup", {}, 0, 1, 0, readable.front().lsn},
        {"trunc. log on chkpt.", dbBackup, 1, 1, 0, readable.front().lsn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVlog vlog(&m_proxy);
        ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
        vlog.SetBootLsns(lastBackup, c.dbBackupLsn, m_ckpt);
        vlog.SetOnlineState(1, c.trunc, 0);
        vlog.ResetStart(c.flag);
        EXPECT_EQ(vlog.GetStartAtBackupLsn(), c.expectedFlag);
        EXPECT_EQ(vlog.GetStartLogLsn(), c.expectedStart);
        ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        Walked one = Walk(vlog, true, 1);
        ASSERT_EQ(one.records.size(), 1u);
        EXPECT_EQ(one.records[0].lsn, c.expectedStart);
    }
}

// The forward read decides once for a block that it lies after the range
// start: a start moved while the block is current, or while a read context
// is saved, still counts for the next record.
TEST_F(OnlineLogTest, ARangeStartMovedUnderTheCurrentBlockCountsForTheNextRecord) {
    const std::vector<Record> readable = Readable();
    // A record in the middle of the log whose next two are in its block.
    size_t at = readable.size() / 3;
    while (at + 2 < readable.size() && readable[at + 2].lsn.blockNum != readable[at].lsn.blockNum) ++at;
    ASSERT_LT(at + 2, readable.size());
    size_t later = at + 1;
    while (later < readable.size() && readable[later].lsn.blockNum == readable[at].lsn.blockNum) ++later;
    ASSERT_LT(later, readable.size());
    const LSN laterStart = readable[later].lsn;
    const LSN dbBackup = readable[1].lsn;

    CVlog vlog(&m_proxy);
    ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(vlog.SetPosition(readable[at].lsn), 1);
    ASSERT_EQ(Walk(vlog, true, 1).records.size(), 1u);
    const auto moveStart = [&](int toTheLaterRecord) {
        vlog.SetBootLsns(laterStart, dbBackup, m_ckpt);
        vlog.SetOnlineState(1, 0, 0);
        vlog.ResetStart(toTheLaterRecord);
    };
    const uint8_t* record = nullptr;
    LSN lsn{};

    // The block's next record now lies before the start: no record.
    moveStart(1);
    ASSERT_EQ(vlog.GetStartLogLsn(), laterStart);
    ASSERT_EQ(vlog.GetNextRecord(&record, &lsn), 1);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(vlog.GetBeforeRange(), 1);

    // Back at the first record, the read goes on where it was.
    moveStart(0);
    ASSERT_EQ(vlog.GetStartLogLsn(), readable.front().lsn);
    ASSERT_EQ(vlog.GetNextRecord(&record, &lsn), 1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(lsn, readable[at + 1].lsn);
    EXPECT_EQ(vlog.GetBeforeRange(), 0);

    // A context saved before the start moves comes back under the new start.
    ASSERT_EQ(vlog.SaveReadContext(), 1);
    moveStart(1);
    ASSERT_EQ(vlog.RestoreReadContext(), 1);
    ASSERT_EQ(vlog.GetNextRecord(&record, &lsn), 1);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(vlog.GetBeforeRange(), 1);
}

TEST_F(OnlineLogTest, SetPositionAtTheCurrentRecordReadsNothing) {
    CVlog vlog(&m_proxy);
    ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
    const std::vector<Record> readable = Readable();
    ASSERT_EQ(vlog.SetPosition(readable[40].lsn), 1);
    const uint32_t reads = m_proxy.reads;
    ASSERT_EQ(vlog.SetPosition(readable[40].lsn), 1);
    // A record of another block of the same chunk needs no read either.
    ASSERT_EQ(vlog.SetPosition(readable[60].lsn), 1);
    ASSERT_EQ(vlog.SetPosition(readable[41].lsn), 1);
    EXPECT_EQ(m_proxy.reads, reads);
    Walked one = Walk(vlog, true, 1);
    ExpectRecords({readable[41]}, one.records);
    // After the last record of a block, the position at it returns it again.
    ASSERT_EQ(vlog.SetPosition(m_ckpt), 1);
    Walked last = Walk(vlog, true);
    ASSERT_EQ(last.records.size(), 1u);
    ASSERT_EQ(vlog.RepositionAtPrevious(), 1);
    Walked again = Walk(vlog, true);
    ASSERT_EQ(again.records.size(), 1u);
    EXPECT_EQ(again.records[0].lsn, m_ckpt);
}

// A VLF made to measure (VLF 50, parity 0x40): a transaction, records
// without a transaction, a block of 60 sectors, one of 110 sectors behind
// it, and small blocks; the rest of the VLF is never written.
class CraftedLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<BlockPlan> plans;
        plans.push_back({{{LOP_BEGIN_XACT, 0x2001, 64}, {2, 0x2001, 40}}, 1});
        std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> loose(5, {5, 0, 100});
        loose.push_back({LOP_COMMIT_XACT, 0x2001, 48});
        plans.push_back({loose, 3});
        plans.push_back({Rows(30, 0x2002, 1000), 60});
        plans.push_back({Rows(50, 0x2002, 1100), 110});
        plans.push_back({Rows(3, 0x2002, 200), 2});
        plans.push_back({{{LOP_COMMIT_XACT, 0x2002, 48}}, 1});
        m_vlf = VlfFromPlans(50, 0x40, 8192 + 180 * 1024, plans);
        m_proxy.files[1] = OnlineLogFile({m_vlf}, &m_offsets);
        m_proxy.files[0] = BootPageFile({}, {}, m_vlf.blocks.back().records.back().lsn);
        SbxSetLastErrorMsg("");
    }
    std::vector<Record> Records() const { return AllRecords({m_vlf}); }

    MadeVlf m_vlf;
    std::map<uint32_t, uint64_t> m_offsets;
    MemoryFileProxy m_proxy;
};

TEST_F(CraftedLogTest, AlignFindsTheFirstBlockAtOrAfterAnOffset) {
    CVlog vlog(&m_proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    const std::vector<Block>& b = m_vlf.blocks;
    const uint32_t written = b.back().offset + static_cast<uint32_t>(b.back().raw.size());
    struct Case {
        const char* name;
        uint64_t offset;
        int block;  // index of the block found; -1: none (eof)
        int result;
    };
    const Case cases[] = {
        {"the VLF's header", 0, 0, 1},
        {"the first block offset", 8192, 0, 1},
        {"a block's first sector", b[1].offset, 1, 1},
        {"inside a block's first sector", b[1].offset + 300, 1, 1},
        {"a later sector of a block", b[1].offset + kLogSectorSize, 2, 1},
        // The chunk read from here ends inside block 3: it is read again.
        {"a chunk that ends inside the block found", b[3].offset - 20 * kLogSectorSize, 3, 1},
        {"the never-written part", written + kLogSectorSize, -1, 0},
        {"the VLF's last sector", m_vlf.size - kLogSectorSize, -1, 0},
        {"past the VLF", m_vlf.size + kLogSectorSize, -1, 1},
    };
    ASSERT_GT(b[3].offset + b[3].raw.size(), b[3].offset - 20 * kLogSectorSize + LOG_CHUNK_SIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int eof = 0;
        SbxSetLastErrorMsg("");
        ASSERT_EQ(vlog.Align(0, c.offset, &eof), c.result) << SbxGetLastErrorMsg();
        if (c.result == 0) {
            EXPECT_EQ(SbxGetLastErrorMsg(), "Parity failure on new chunk.\n");
            continue;
        }
        EXPECT_EQ(eof, c.block < 0 ? 1 : 0);
        if (c.block < 0) continue;
        // The read goes on from the block found, restored.
        std::vector<Record> expected;
        for (size_t i = c.block; i < b.size(); ++i) expected.insert(expected.end(), b[i].records.begin(), b[i].records.end());
        Walked walked = Walk(vlog, true);
        ASSERT_TRUE(walked.ok) << SbxGetLastErrorMsg();
        ExpectRecords(expected, walked.records);
    }
}

TEST_F(CraftedLogTest, AlignPassesOverASectorThatOnlyLooksLikeABlock) {
    // Block 1's header still names the VLF and its own sector, but its
    // record count is too high: the search goes on to block 2.
    std::vector<uint8_t>& file = m_proxy.files[1];
    const uint64_t at = m_offsets.at(50) + m_vlf.blocks[1].offset;
    file[at + 2] = 0x99;
    file[at + 3] = 0x09;
    CVlog vlog(&m_proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    int eof = 0;
    ASSERT_EQ(vlog.Align(0, m_vlf.blocks[0].offset + kLogSectorSize, &eof), 1);
    EXPECT_EQ(eof, 0);
    Walked one = Walk(vlog, true, 1);
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(one.records[0].lsn, m_vlf.blocks[2].records[0].lsn);
}

// A sector inside block 3 made to look like a block that runs past the
// chunk: its header passes, but read again whole its slot entry points
// outside it. The search passes it over and finds block 4 behind it in the
// same chunk.
TEST_F(CraftedLogTest, AlignPassesOverACandidateThatFailsOnceReadWhole) {
    const Block& b3 = m_vlf.blocks[3];
    const Block& b4 = m_vlf.blocks[4];
    const uint64_t searchFrom = b3.offset + kLogSectorSize;
    const uint32_t fakeOffset = b3.offset + 101 * kLogSectorSize;
    const uint16_t fakeLength = 60 * kLogSectorSize;
    ASSERT_LT(fakeOffset, b4.offset);
    ASSERT_LT(b4.offset + b4.raw.size(), searchFrom + LOG_CHUNK_SIZE) << "block 4 lies whole in the first chunk";
    ASSERT_GT(fakeOffset + fakeLength, searchFrom + LOG_CHUNK_SIZE) << "the candidate runs past the chunk";
    uint8_t* fake = &m_proxy.files[1][m_offsets.at(50) + fakeOffset];
    std::memset(fake, 0, 128);
    ByteIo::PutU16(fake + offsetof(PACKAGE_HDR, version), 0x0051);
    ByteIo::PutU16(fake + offsetof(PACKAGE_HDR, NumOfRecs), 1);
    ByteIo::PutU16(fake + offsetof(PACKAGE_HDR, offsetToSlotArray), 100);
    ByteIo::PutU16(fake + offsetof(PACKAGE_HDR, offsetToNext), fakeLength);
    ByteIo::PutU16(fake + offsetof(PACKAGE_HDR, status), 1);
    ByteIo::PutLsn(fake + offsetof(PACKAGE_HDR, lsn), LSN{50, fakeOffset / kLogSectorSize, 1});
    ByteIo::PutU16(fake + 100 - kSlotEntrySize, 0xF000);
    ASSERT_EQ(PackageRuleBroken(fake, 128, 50), nullptr) << "the header alone passes";

    CVlog vlog(&m_proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    int eof = 1;
    ASSERT_EQ(vlog.Align(0, searchFrom, &eof), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(eof, 0);
    Walked one = Walk(vlog, true, 1);
    ASSERT_EQ(one.records.size(), 1u) << SbxGetLastErrorMsg();
    EXPECT_EQ(one.records[0].lsn, b4.records[0].lsn);
    EXPECT_EQ(one.records[0].bytes, b4.records[0].bytes);
}

// The block that a positioning reads at an LSN's block offset must carry
// that block number: block 1 with the number of its second sector in its
// header is refused, and the position stays where it was.
TEST_F(CraftedLogTest, ABlockWithAnotherBlockNumberIsNoPositionForTheLsn) {
    const Block& b1 = m_vlf.blocks[1];
    ByteIo::PutU32(&m_proxy.files[1][m_offsets.at(50) + b1.offset + offsetof(PACKAGE_HDR, lsn) + offsetof(LSN, blockNum)],
                   b1.blockNum + 1);
    CVlog vlog(&m_proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    const Block& b2 = m_vlf.blocks[2];
    ASSERT_EQ(vlog.SetPosition(b2.records[1].lsn), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(vlog.SetPosition(b1.records[0].lsn), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid lsn for package");
    EXPECT_EQ(vlog.SetPosition(LSN{50, b1.blockNum + 1, 1}), 0) << "nor is its second sector a block";
    Walked next = Walk(vlog, true, 1);
    ASSERT_EQ(next.records.size(), 1u) << SbxGetLastErrorMsg();
    EXPECT_EQ(next.records[0].lsn, b2.records[1].lsn);
}

TEST_F(CraftedLogTest, AFileThatEndsAtABlockEndsTheVlfThere) {
    // The online file ends behind block 2: the chunk read there gets no
    // bytes, which ends the VLF (and the log) without a parity test.
    m_proxy.files[1].resize(m_offsets.at(50) + m_vlf.blocks[3].offset);
    CVlog vlog(&m_proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(vlog.Rewind(), 1);
    Walked walked = Walk(vlog, true);
    ASSERT_TRUE(walked.ok) << SbxGetLastErrorMsg();
    std::vector<Record> expected;
    for (size_t i = 0; i < 3; ++i)
        expected.insert(expected.end(), m_vlf.blocks[i].records.begin(), m_vlf.blocks[i].records.end());
    ExpectRecords(expected, walked.records);
}

TEST_F(CraftedLogTest, GetNextRecordTimeAndItsLimit) {
    CVlog vlog(&m_proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    const std::vector<Record> all = Records();
    // The first and start times come from the BEGIN_XACT at the start.
    SYSTEMTIME begin;
    DateTimeToSystemTime(all[0].bytes.data() + 40, &begin);
    EXPECT_EQ(0, std::memcmp(&vlog.GetFirstTime(), &begin, sizeof(begin)));
    EXPECT_EQ(0, std::memcmp(&vlog.GetStartTime(), &begin, sizeof(begin)));
    struct Case {
        const char* name;
        size_t from;      // record positioned at
        uint32_t limit;
        size_t expected;  // record whose LSN comes back
        bool timed;       // the time is that record's
    };
    // Records 2 to 6 have no transaction, record 7 is the COMMIT_XACT.
    const Case cases[] = {
        {"a BEGIN_XACT gives its own time", 0, 0, 0, true},
        {"rows then the COMMIT_XACT", 1, 0, 7, true},
        {"no limit over records without a transaction", 2, 0, 7, true},
        {"a limit the records stay within", 2, 5, 7, true},
        {"a limit the records exceed", 2, 4, 2, false},
        {"rows of one transaction are not counted", 8, 1, all.size() - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vlog.SetPosition(all[c.from].lsn), 1);
        SYSTEMTIME time{};
        time.wYear = 1234;
        LSN lsn{};
        ASSERT_EQ(vlog.GetNextRecordTime(&time, &lsn, c.limit), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(lsn, all[c.expected].lsn);
        SYSTEMTIME expected{};
        expected.wYear = 1234;
        if (c.timed)
            DateTimeToSystemTime(all[c.expected].bytes.data() + (all[c.expected].bytes[kLogRecordOpcodeOffset] == LOP_BEGIN_XACT ? kBeginXactTimeOffset : kLogRecordTimeOffset),
                                 &expected);
        EXPECT_EQ(0, std::memcmp(&time, &expected, sizeof(time)));
    }
    // No timed record before the end of the log.
    ASSERT_EQ(vlog.PositionAtEnd(), 1);
    Walk(vlog, true);
    SYSTEMTIME time{};
    LSN lsn{};
    EXPECT_EQ(vlog.GetNextRecordTime(&time, &lsn, 0), 0);
}

TEST(PrevVlfSearchTest, AVlfWhoseEndWasNeverWrittenIsReachedByThePredecessorLsn) {
    // VLF 60 holds a few blocks and a block without records, then 400 KB
    // that were never written: the block search from its end fails five
    // times, and the read goes back by the LSN that VLF 61's first record
    // names as its predecessor.
    std::vector<BlockPlan> first;
    for (uint32_t i = 0; i < 5; ++i) first.push_back({Rows(3 + i, 0x3000 + i, 120), 1 + i % 3});
    first.push_back({{}, 1});
    MadeVlf vlf60 = VlfFromPlans(60, 0x80, 8192 + 460 * 1024, first);
    std::vector<BlockPlan> second;
    for (uint32_t i = 0; i < 4; ++i) second.push_back({Rows(2 + i, 0x4000 + i, 200), 2});
    MadeVlf vlf61 = VlfFromPlans(61, 0x40, 8192 + 64 * 1024, second);
    // The first record of VLF 61 names the last record of VLF 60.
    const LSN predecessor = vlf60.blocks[4].records.back().lsn;
    ByteIo::PutLsn(&vlf61.blocks[0].raw[kPackageFirstRecordOffset + kLogRecordPrevLsnOffset], predecessor);
    ByteIo::PutLsn(&vlf61.blocks[0].records[0].bytes[kLogRecordPrevLsnOffset], predecessor);
    MemoryFileProxy proxy;
    proxy.files[1] = OnlineLogFile({vlf60, vlf61});
    proxy.files[0] = BootPageFile({}, {}, vlf61.blocks.back().records.back().lsn);
    CVlog vlog(&proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    const std::vector<Record> all = AllRecords({vlf60, vlf61});
    ASSERT_EQ(vlog.Rewind(), 1);
    Walked forward = Walk(vlog, true);
    ASSERT_TRUE(forward.ok) << SbxGetLastErrorMsg();
    ExpectRecords(all, forward.records);
    ASSERT_EQ(vlog.PositionAtEnd(), 1);
    Walked backward = Walk(vlog, false);
    ASSERT_TRUE(backward.ok) << SbxGetLastErrorMsg();
    ExpectRecords(Reversed(all), backward.records);
    EXPECT_EQ(0u, SbxGetLastErrorMsg().rfind("Possible log reading performance degradation for database '", 0))
        << SbxGetLastErrorMsg();
    EXPECT_NE(std::string::npos, SbxGetLastErrorMsg().find("' at VLF 60"));
}

uint32_t g_reports = 0;
STATUS g_lastReport{};
int32_t KeepReport(STATUS* status) {
    ++g_reports;
    g_lastReport = *status;
    return 1;
}
int32_t StopReading(STATUS*) { return 0; }

TEST_F(OnlineLogTest, ReadProgressReachesTheCallbackAndCancelStopsTheRead) {
    CVlog vlog(&m_proxy);
    ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
    const std::vector<Record> readable = Readable();
    size_t begin = 0;
    while (readable[begin].bytes[kLogRecordOpcodeOffset] != LOP_BEGIN_XACT) ++begin;
    g_StatusCallback.Reset();
    g_StatusCallback.Set(&KeepReport);
    static time_t now = 0;
    g_StatusCallback.SetClock([]() { return now += 2; });
    g_reports = 0;
    ASSERT_EQ(vlog.SetPosition(readable[begin].lsn), 1);
    Walked one = Walk(vlog, true, 1);
    ASSERT_EQ(one.records.size(), 1u);
    EXPECT_EQ(g_reports, 1u);
    EXPECT_EQ(g_lastReport.kind, kStatusReadProgress);
    EXPECT_EQ(g_lastReport.lsn, readable[begin].lsn);
    const uint32_t xact = ByteIo::GetU32(&readable[begin].bytes[kLogRecordXactOffset]);
    const uint32_t reported = g_lastReport.xactId.low;
    EXPECT_EQ(reported, xact);
    EXPECT_EQ(g_lastReport.time.wYear, 2003);
    EXPECT_EQ(g_lastReport.reportCount, 1u);

    g_StatusCallback.Set(&StopReading);
    Walk(vlog, true, 1);
    Walked stopped = Walk(vlog, true, 1);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Operation was cancelled.");
    g_StatusCallback.Set(nullptr);
    g_StatusCallback.SetClock(nullptr);
    g_StatusCallback.Reset();
}

TEST_F(OnlineLogTest, SinglePackageModeReadsOneBlockAtATime) {
    CVlog vlog(&m_proxy);
    ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
    const MadeVlf& last = m_vlfs[2];
    const size_t ckptIndex = last.blocks.size() / 2;
    ASSERT_LT(ckptIndex + 3, last.blocks.size());
    // From the checkpoint block on, the blocks behind it, read one by one.
    const LSN ckpt = last.blocks[ckptIndex].records.back().lsn;
    std::vector<Record> expected = {last.blocks[ckptIndex].records.back()};
    for (size_t i = ckptIndex + 1; i < ckptIndex + 4; ++i)
        expected.insert(expected.end(), last.blocks[i].records.begin(), last.blocks[i].records.end());
    ASSERT_EQ(vlog.SetPosition(ckpt), 1);
    vlog.SetSinglePackageMode(1);
    const uint32_t reads = m_proxy.reads;
    Walked tail = Walk(vlog, true, expected.size());
    ASSERT_TRUE(tail.ok) << SbxGetLastErrorMsg();
    ExpectRecords(expected, tail.records);
    EXPECT_GE(m_proxy.reads - reads, 3u) << "a read per block at least";

    // A block that fails the block check ends the log, and so does a first
    // sector without the VLF's parity: at the tail of a growing log that
    // sector is not written yet.
    const uint64_t after = FileOffset(last, last.blocks[ckptIndex + 1]);
    for (bool parity : {false, true}) {
        SCOPED_TRACE(parity ? "parity" : "block check");
        std::vector<uint8_t>& file = m_proxy.files[1];
        const std::vector<uint8_t> kept = file;
        // Positioned first: the chunk read there would meet the damage too.
        vlog.SetSinglePackageMode(0);
        ASSERT_EQ(vlog.SetPosition(ckpt), 1) << SbxGetLastErrorMsg();
        if (parity) {
            file[after] = 0x18;
        } else {
            file[after + 2] = 0x99;
            file[after + 3] = 0x09;
        }
        vlog.SetSinglePackageMode(1);
        Walked cut = Walk(vlog, true);
        EXPECT_TRUE(cut.ok) << cut.error;
        ASSERT_EQ(cut.records.size(), 1u);
        EXPECT_EQ(cut.records[0].lsn, ckpt);
        file = kept;
    }
    vlog.SetSinglePackageMode(0);
}

// Where the forward read starts its 64 KB chunks in a VLF read from its
// first block: each block that does not lie whole in the chunk before it.
std::set<uint32_t> ChunkStarts(const MadeVlf& vlf) {
    std::set<uint32_t> starts;
    uint32_t start = vlf.blocks.front().offset;
    starts.insert(start);
    for (const Block& b : vlf.blocks) {
        if (b.offset + b.raw.size() > start + LOG_CHUNK_SIZE) {
            start = b.offset;
            starts.insert(start);
        }
    }
    return starts;
}

// Single-block reading ends the log at a block whose length runs past its
// VLF, though the file goes on with the next VLF's bytes.
TEST(SinglePackageTest, ABlockRunningPastItsVlfEndsTheLog) {
    std::vector<BlockPlan> plans;
    plans.push_back({{{LOP_BEGIN_XACT, 0x3001, 64}, {2, 0x3001, 40}}, 1});
    plans.push_back({Rows(4, 0x3001, 200), 2});
    plans.push_back({{{LOP_COMMIT_XACT, 0x3001, 48}}, 1});
    MadeVlf first = VlfFromPlans(70, 0x40, 0, plans);
    const Block& last = first.blocks.back();
    first.size = last.offset + static_cast<uint32_t>(last.raw.size());
    const MadeVlf second = VlfFromPlans(71, 0x80, kOnlineFirstBlockOffset + kLogSectorSize, {{Rows(1, 0x3002, 40), 1}});
    std::map<uint32_t, uint64_t> offsets;
    MemoryFileProxy proxy;
    proxy.files[1] = OnlineLogFile({first, second}, &offsets);
    proxy.files[0] = BootPageFile({}, {}, second.blocks.back().records.back().lsn);
    // The last block of VLF 70 claims two more sectors: those of VLF 71's header.
    ByteIo::PutU16(&proxy.files[1][offsets.at(70) + last.offset + offsetof(PACKAGE_HDR, offsetToNext)],
                   static_cast<uint16_t>(last.raw.size() + 2 * kLogSectorSize));

    CVlog vlog(&proxy);
    ASSERT_EQ(AttachOnline(vlog), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(vlog.SetPosition(first.blocks[0].records[0].lsn), 1) << SbxGetLastErrorMsg();
    vlog.SetSinglePackageMode(1);
    Walked walked = Walk(vlog, true);
    ASSERT_TRUE(walked.ok) << SbxGetLastErrorMsg();
    std::vector<Record> expected;
    for (size_t i = 0; i + 1 < first.blocks.size(); ++i)
        expected.insert(expected.end(), first.blocks[i].records.begin(), first.blocks[i].records.end());
    ExpectRecords(expected, walked.records);
}

TEST_F(OnlineLogTest, DamagedBlocksFailTheWalkWithTheirText) {
    // A block of VLF 41 of three sectors or more, beyond its first chunk and
    // not at the start of a chunk, whose first slot entry and last record's
    // length lie away from the sectors' first bytes.
    const MadeVlf& made = m_vlfs[0];
    const std::set<uint32_t> starts = ChunkStarts(made);
    const auto offSector = [](uint32_t at) { return at % kLogSectorSize != 0 && (at + 1) % kLogSectorSize != 0; };
    const Block* victim = nullptr;
    size_t victimIndex = 0;
    for (size_t i = 1; i < made.blocks.size() && victim == nullptr; ++i) {
        const Block& b = made.blocks[i];
        if (b.raw.size() < 3 * kLogSectorSize || b.offset < 65536 + 8192 || starts.count(b.offset)) continue;
        const uint16_t slotEnd = ByteIo::GetU16(b.raw.data() + 4);
        const uint16_t last = ByteIo::GetU16(b.raw.data() + slotEnd - 2 * b.records.size());
        if (!offSector(slotEnd - 2) || !offSector(last + 2)) continue;
        victim = &b;
        victimIndex = i;
    }
    ASSERT_NE(victim, nullptr);
    const uint64_t base = FileOffset(made, *victim);
    const uint32_t sectors = static_cast<uint32_t>(victim->raw.size() / kLogSectorSize);
    const uint16_t slotEnd = ByteIo::GetU16(victim->raw.data() + 4);
    const uint16_t lastRecord = ByteIo::GetU16(victim->raw.data() + slotEnd - 2 * victim->records.size());
    const auto sectorByte = [&](uint32_t sector, uint8_t value) {
        return [=](std::vector<uint8_t>& f) {
            f[base + sector * kLogSectorSize] = value;
            ASSERT_NE(f[base + victim->raw.size() - 1 - sector], value) << "the parity byte must differ from its stuffed byte";
        };
    };
    const auto u16At = [&](uint32_t offset, uint16_t value) {
        return [=](std::vector<uint8_t>& f) { ByteIo::PutU16(&f[base + offset], value); };
    };
    // The first chunk start after the damaged block's chunk.
    const Block* chunkStart = nullptr;
    for (const Block& b : made.blocks)
        if (chunkStart == nullptr && b.offset > victim->offset && starts.count(b.offset)) chunkStart = &b;
    ASSERT_NE(chunkStart, nullptr);
    const char* const kBad = "Bad Package!\nPackage Dump:\n";
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* text;
    };
    const Case cases[] = {
        {"parity failure in the first sector", sectorByte(0, 0x80 | kLastSectorParityBit | 0x01), kParityText},
        {"parity failure in a middle sector",
         sectorByte(sectors / 2, kFirstSectorParityBit | kLastSectorParityBit | 0x01), kParityText},
        {"parity failure in the last sector", sectorByte(sectors - 1, 0x80 | kFirstSectorParityBit | 0x01),
         kParityText},
        {"block version 0", u16At(offsetof(PACKAGE_HDR, version), 0), kBad},
        {"a record count of 2457", u16At(offsetof(PACKAGE_HDR, NumOfRecs), kPackageMaxRecords), kBad},
        {"a next-block offset not on 512",
         u16At(offsetof(PACKAGE_HDR, offsetToNext), static_cast<uint16_t>(victim->raw.size() - 100)), kBad},
        {"another VLF's number", u16At(offsetof(PACKAGE_HDR, lsn), 42), kBad},
        {"a slot entry outside the block", u16At(slotEnd - kSlotEntrySize, 0xF000), kBad},
        {"a record running past its block", u16At(lastRecord + kLogRecordLengthOffset, 0xF000), kBad},
        // The block check passes it, so the chunk's restoring walk restores
        // it; the move to it refuses it.
        {"a block number not above the previous block's",
         [&](std::vector<uint8_t>& f) {
             ByteIo::PutU32(&f[base + offsetof(PACKAGE_HDR, lsn) + offsetof(LSN, blockNum)],
                            made.blocks[victimIndex - 1].blockNum);
         },
         kBad},
        {"a chunk whose first byte lacks the VLF parity",
         [&](std::vector<uint8_t>& f) { f[FileOffset(made, *chunkStart)] = 0x18; }, "CVlog::ReadNextChunk(), parity failure, "},
    };
    std::vector<Record> before;
    for (size_t i = 0; i < victimIndex; ++i)
        before.insert(before.end(), made.blocks[i].records.begin(), made.blocks[i].records.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFileProxy proxy;
        proxy.files = m_proxy.files;
        c.damage(proxy.files[1]);
        CVlog vlog(&proxy);
        ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
        ASSERT_EQ(vlog.SetPosition(made.blocks[0].records[0].lsn), 1);
        SbxSetLastErrorMsg("");
        Walked walked = Walk(vlog, true);
        EXPECT_FALSE(walked.ok);
        EXPECT_EQ(0u, SbxGetLastErrorMsg().rfind(c.text, 0)) << SbxGetLastErrorMsg();
        // The records before the damaged block came out intact; a parity
        // failure stops the read at the chunk that holds the block.
        if (c.text[0] == 'C') {
            // The records before that chunk came out.
            before.clear();
            for (const Block& b : made.blocks) {
                if (&b == chunkStart) break;
                before.insert(before.end(), b.records.begin(), b.records.end());
            }
            EXPECT_EQ(walked.records.size(), before.size());
        }
        ASSERT_LE(walked.records.size(), before.size());
        ExpectRecords(std::vector<Record>(before.begin(), before.begin() + walked.records.size()), walked.records);
        if (c.text == kBad) {
            EXPECT_EQ(walked.records.size(), before.size());
        }
        // Backward from the end the read fails at the same block.
        ASSERT_EQ(vlog.SetPosition(m_vlfs[1].blocks[0].records[0].lsn), 1);
        Walked back = Walk(vlog, false);
        EXPECT_FALSE(back.ok);
    }
}

TEST_F(OnlineLogTest, ABadBlockInTheBufferLeavesThePositionAtTheValidOne) {
    const MadeVlf& made = m_vlfs[0];
    // Blocks 1 and 2 of VLF 41 lie in its first chunk.
    ASSERT_LT(made.blocks[2].offset + made.blocks[2].raw.size(), made.blocks[0].offset + LOG_CHUNK_SIZE);
    MemoryFileProxy proxy;
    proxy.files = m_proxy.files;
    proxy.files[1][FileOffset(made, made.blocks[2]) + 12] = 42;  // the next block names VLF 42
    CVlog vlog(&proxy);
    ASSERT_EQ(Attach(vlog), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(vlog.SetPosition(made.blocks[1].records[0].lsn), 1);
    Walked walked = Walk(vlog, true);
    EXPECT_FALSE(walked.ok);
    EXPECT_EQ(0u, SbxGetLastErrorMsg().rfind("Bad Package!\nPackage Dump:\n", 0)) << SbxGetLastErrorMsg();
    ExpectRecords(made.blocks[1].records, walked.records);
    EXPECT_EQ(vlog.GetPosition(), made.blocks[1].records.back().lsn);
    // The block before the bad one is still current: back from there.
    ASSERT_EQ(vlog.RepositionAtPrevious(), 1) << SbxGetLastErrorMsg();
    Walked back = Walk(vlog, false, made.blocks[1].records.size() + 1);
    ASSERT_TRUE(back.ok) << SbxGetLastErrorMsg();
    std::vector<Record> expected = Reversed(made.blocks[1].records);
    expected.push_back(made.blocks[0].records.back());
    ExpectRecords(expected, back.records);
}

TEST_F(OnlineLogTest, ScanRefusalsOfTheOnlineFile) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        int result;
        uint32_t vlfs;
    };
    const Case cases[] = {
        {"a VLF header without its mark", [](std::vector<uint8_t>& f) { f[kFirstVlfOffset] = 0xAC; }, 0, 0},
        {"a VLF header of version 3",
         [](std::vector<uint8_t>& f) { f[kFirstVlfOffset + kVlfHeaderVersionOffset] = 3; }, 0, 0},
        {"a VLF of size 0",
         [](std::vector<uint8_t>& f) { std::memset(&f[kFirstVlfOffset + kVlfHeaderSizeOffset], 0, 4); }, 0, 0},
        {"an empty file", [](std::vector<uint8_t>& f) { f.clear(); }, 0, 0},
        {"no file header page", [](std::vector<uint8_t>& f) { f[1] = 0x0E; }, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFileProxy proxy;
        proxy.files = m_proxy.files;
        c.change(proxy.files[1]);
        CVlog vlog(&proxy);
        vlog.AddOnlineFiles(1, {u"C:\\data\\ledger_log.ldf"});
        SbxSetLastErrorMsg("");
        EXPECT_EQ(vlog.ScanLogFiles(true), c.result);
        EXPECT_EQ(vlog.GetVlfCount(), c.vlfs);
        if (c.result == 0) {
            EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid or corrupt online log file, C:\\data\\ledger_log.ldf");
        }
    }
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NORTHWND.LDF was written by a later version: its VLF headers carry
// version 4, which the scan refuses. With the version words set to 2 the
// scan and the block walk find every VLF and every log block, restored.
TEST(RealLogTest, NorthwindVlfsAndBlocksThroughTheReader) {
    const std::string dir = VANTREL_FIXTURES_DIR;
    std::vector<uint8_t> log = ReadWholeFile(dir + "/NORTHWND.LDF");
    std::vector<uint8_t> data = ReadWholeFile(dir + "/NORTHWND.MDF");
    if (log.empty() || data.empty()) GTEST_SKIP() << "NORTHWND files not present";

    MemoryFileProxy asWritten;
    asWritten.files[1] = log;
    asWritten.files[0] = data;
    {
        CVlog vlog(&asWritten);
        vlog.AddOnlineFiles(1, {u"NORTHWND.LDF"});
        EXPECT_EQ(vlog.ScanLogFiles(true), 0);
        EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid or corrupt online log file, NORTHWND.LDF");
    }

    // The independent view: every VLF header, and every block restored by
    // hand with its records by the slot array.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<std::vector<uint8_t>>> blocks;
    uint32_t vlfCount = 0;
    std::vector<uint8_t> patched = log;
    for (uint64_t off = kFirstVlfOffset; off + kLogSectorSize <= log.size() && log[off] == kVlfHeaderMark;) {
        const uint32_t seq = ByteIo::GetU32(&log[off + kVlfHeaderSeqOffset]);
        const uint32_t size = ByteIo::GetU32(&log[off + kVlfHeaderSizeOffset]);
        patched[off + kVlfHeaderVersionOffset] = 2;
        ++vlfCount;
        for (uint64_t at = off + kOnlineFirstBlockOffset; at + sizeof(PACKAGE_HDR) <= off + size;) {
            PACKAGE_HDR hdr;
            std::memcpy(&hdr, &log[at], sizeof(hdr));
            if (hdr.version == 0 || hdr.lsn.vlfNum != seq) break;
            std::vector<uint8_t> b(log.begin() + at, log.begin() + at + hdr.offsetToNext);
            for (uint32_t i = 0; i < hdr.offsetToNext / kLogSectorSize; ++i) b[i * kLogSectorSize] = b[b.size() - 1 - i];
            std::vector<std::vector<uint8_t>> records;
            for (uint32_t n = 1; n <= hdr.NumOfRecs; ++n) {
                const uint16_t start = ByteIo::GetU16(&b[hdr.offsetToSlotArray - 2 * n]);
                records.emplace_back(b.begin() + start, b.begin() + start + ByteIo::GetU16(&b[start + 2]));
            }
            blocks[{seq, hdr.lsn.blockNum}] = records;
            at += hdr.offsetToNext;
        }
        off += size;
    }
    ASSERT_EQ(vlfCount, 13u);
    ASSERT_EQ(blocks.size(), 5655u);
    // One block has no records: the last of VLF 38. The walk sees the others
    // by their records.
    size_t withRecords = 0;
    for (const auto& [key, records] : blocks) withRecords += records.empty() ? 0 : 1;
    ASSERT_EQ(withRecords, 5654u);
    ASSERT_TRUE(blocks.at({38, 507}).empty());

    MemoryFileProxy proxy;
    proxy.files[1] = patched;
    proxy.files[0] = data;
    CVlog vlog(&proxy);
    vlog.AddOnlineFiles(1, {u"NORTHWND.LDF"});
    ASSERT_EQ(vlog.ReadBootPage(), 1);
    EXPECT_EQ(vlog.GetLastCkptLsn(), (LSN{50, 212, 2}));
    vlog.SetOnlineState(1, 0, 0);
    ASSERT_EQ(vlog.ScanLogFiles(true), 1) << SbxGetLastErrorMsg();
    vlog.ComputeLogicalOffsets();
    ASSERT_EQ(vlog.GetVlfCount(), 13u);
    for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(vlog.GetVLF(i)->vlfLsn.vlfNum, 38u + i);
    ASSERT_EQ(vlog.DetermineRange(), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(vlog.GetFirstLogLsn(), (LSN{38, 16, 1}));

    // Forward: every block up to the one of the last checkpoint, every
    // record as restored by hand.
    const auto walkAll = [&](std::set<std::pair<uint32_t, uint32_t>>& seen, std::vector<LSN>& order) {
        ASSERT_EQ(vlog.Rewind(), 1) << SbxGetLastErrorMsg();
        Walked forward = Walk(vlog, true);
        ASSERT_TRUE(forward.ok) << SbxGetLastErrorMsg();
        for (const Record& r : forward.records) {
            const auto key = std::make_pair(r.lsn.vlfNum, r.lsn.blockNum);
            seen.insert(key);
            order.push_back(r.lsn);
            const auto& records = blocks.at(key);
            ASSERT_LE(r.lsn.slotNum, records.size());
            ASSERT_EQ(records[r.lsn.slotNum - 1], r.bytes) << r.lsn;
        }
    };
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::vector<LSN> order;
    walkAll(seen, order);
    EXPECT_EQ(seen.size(), withRecords - 1) << "all but the block after the checkpoint's";
    EXPECT_EQ(seen.count({50, 213}), 0u);
    EXPECT_EQ(seen.count({50, 212}), 1u);

    // Backward from the end: the same records in reverse.
    ASSERT_EQ(vlog.PositionAtEnd(), 1) << SbxGetLastErrorMsg();
    Walked backward = Walk(vlog, false);
    ASSERT_TRUE(backward.ok) << SbxGetLastErrorMsg();
    ASSERT_EQ(backward.records.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(backward.records[i].lsn, order[order.size() - 1 - i]) << i;

    // With the end of the log at its last block every block is read.
    vlog.SetBootLsns({}, {}, {50, 213, 1});
    seen.clear();
    order.clear();
    walkAll(seen, order);
    EXPECT_EQ(seen.size(), withRecords);
}

}  // namespace
