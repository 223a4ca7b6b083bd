// Damaged images for the readers' tests: each kind of damage changes what
// it names in the block (or VLF header) it names and nothing else, in the
// log file and, unless kept out of them, in the backups.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

// Block 2 has five sectors and records placed so that the last record's
// fields do not start a sector; block 3 is small.
const std::string kBase =
    "database Dmg\nvlf size=64KB count=2\n"
    "begin T1\ninsert T1 body=" + std::string(2400, '5') + "\ncommit T1\n"
    "begin T2\ninsert T2 body=" + std::string(200, '6') + "\ninsert T2 body=" + std::string(4000, '7') +
    "\ninsert T2 body=00112233\ncommit T2\n"
    "begin T3\ncommit T3\n"
    "backup log d.trn\n";

struct DamageCase {
    const char* name;
    const char* line;
    uint32_t block;  // 0: a VLF header damage
    // Checks the damaged bytes: raw block as in the file, the block with
    // its stuffed bytes put back, the manifest's block, the VLF parity.
    std::function<void(const std::vector<uint8_t>& raw, const std::vector<uint8_t>& restored, const ManifestBlock& b,
                       uint8_t parity)>
        check;
};

uint16_t LastRecordOffset(const std::vector<uint8_t>& restored, const ManifestBlock& b) {
    return U16(&restored[b.slotArray - 2 * b.records]);
}

const DamageCase kCases[] = {
    {"ParityFirstSector", "damage block 2 kind=parity sector=first", 2,
     [](const auto& raw, const auto&, const ManifestBlock& b, uint8_t) {
         EXPECT_EQ(raw[0] & L::kSectorFirstBit, 0);
         EXPECT_NE(raw[0], raw[b.size - 1]);
     }},
    {"ParityMiddleSector", "damage block 2 kind=parity sector=middle", 2,
     [](const auto& raw, const auto&, const ManifestBlock& b, uint8_t parity) {
         const size_t s = b.sectors / 2;
         ASSERT_GT(s, 0u);
         ASSERT_LT(s, b.sectors - 1u);
         EXPECT_EQ(raw[s * L::kSectorSize] & parity, 0);
         EXPECT_NE(raw[s * L::kSectorSize], raw[b.size - 1 - s]);
     }},
    {"ParityLastSector", "damage block 2 kind=parity sector=last", 2,
     [](const auto& raw, const auto&, const ManifestBlock& b, uint8_t parity) {
         const size_t s = b.sectors - 1u;
         EXPECT_EQ(raw[s * L::kSectorSize] & L::kSectorLastBit, 0);
         EXPECT_NE(raw[s * L::kSectorSize] & parity, 0);
         EXPECT_NE(raw[s * L::kSectorSize], raw[b.size - 1 - s]);
     }},
    {"VersionZero", "damage block 3 kind=version0", 3,
     [](const auto& raw, const auto&, const ManifestBlock&, uint8_t) { EXPECT_EQ(U16(&raw[0]), 0); }},
    {"RecordCount2457", "damage block 2 kind=count", 2,
     [](const auto& raw, const auto&, const ManifestBlock&, uint8_t) { EXPECT_EQ(U16(&raw[2]), 2457); }},
    {"NextOffsetNotOn512", "damage block 2 kind=next-offset", 2,
     [](const auto& raw, const auto&, const ManifestBlock&, uint8_t) {
         EXPECT_NE(U16(&raw[L::kBlockNext]) % L::kSectorSize, 0u);
         EXPECT_LE(U16(&raw[L::kBlockNext]), L::kMaxBlockSize);
     }},
    {"WrongVlfNumber", "damage block 3 kind=wrong-vlf", 3,
     [](const auto& raw, const auto&, const ManifestBlock& b, uint8_t) {
         EXPECT_NE(U32(&raw[L::kBlockLsn]), b.lsn.seq);
     }},
    {"SlotEntryOutsideTheBlock", "damage block 2 kind=slot-outside", 2,
     [](const auto&, const auto& restored, const ManifestBlock& b, uint8_t) {
         EXPECT_GE(LastRecordOffset(restored, b), b.size);
     }},
    {"SlotArrayOutsideTheBlock", "damage block 3 kind=slot-array-outside", 3,
     [](const auto& raw, const auto&, const ManifestBlock& b, uint8_t) {
         EXPECT_GT(U16(&raw[L::kBlockSlotArray]), b.size);
         EXPECT_LT(U16(&raw[L::kBlockSlotArray]), L::kMaxBlockSize);
     }},
    {"RecordRunsPastItsBlock", "damage block 2 kind=record-past-block", 2,
     [](const auto&, const auto& restored, const ManifestBlock& b, uint8_t) {
         const uint16_t at = LastRecordOffset(restored, b);
         EXPECT_GT(at + U16(&restored[at + L::kRecLength]), b.size);
     }},
    {"BlockStatus", "damage block 3 kind=status", 3,
     [](const auto& raw, const auto&, const ManifestBlock&, uint8_t) { EXPECT_EQ(U16(&raw[L::kBlockStatus]), 2); }},
    // Bytes are placed as the reader sees them: a sector's first byte in
    // the stuffed bytes, the parity byte left alone.
    {"BytesAtASectorStart", "damage block 2 kind=bytes at=1023 hex=abcdef", 2,
     [](const auto& raw, const auto& restored, const ManifestBlock&, uint8_t parity) {
         EXPECT_EQ(restored[1023], 0xab);
         EXPECT_EQ(restored[1024], 0xcd);
         EXPECT_EQ(restored[1025], 0xef);
         EXPECT_EQ(raw[1024], parity);
     }},
    {"BadVlfParity", "damage vlf 1 kind=parity", 0, nullptr},
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.line; }

class SqlServerImageBuilderDamageTest : public ImageFixture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SqlServerImageBuilderDamageTest, DamagesOnlyWhatItNames) {
    const DamageCase& c = GetParam();
    ImageManifest clean, damaged;
    ASSERT_TRUE(Build(kBase, clean, "clean")) << m_err;
    ASSERT_TRUE(Build(kBase + c.line + "\n", damaged, "damaged")) << m_err;
    ASSERT_GE(clean.blocks.size(), 3u);
    ASSERT_GE(clean.blocks[1].sectors, 5u);
    const std::vector<uint8_t> a = ReadAll(clean.logPath), b = ReadAll(damaged.logPath);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(damaged.damages.size(), 1u);
    uint64_t from, to;
    if (c.block == 0) {
        from = clean.vlfs[0].fileOffset;
        to = from + L::kVlfHeaderBytes;
        EXPECT_EQ(b[from + L::kVlfParity], clean.vlfs[0].parity ^ L::kParityMask);
        EXPECT_EQ(b[from + L::kVlfMagic], L::kVlfMagicByte);
    } else {
        const ManifestBlock& mb = clean.blocks[c.block - 1];
        from = mb.fileOffset;
        to = from + mb.size;
        std::vector<uint8_t> raw(b.begin() + from, b.begin() + to), restored = raw;
        for (uint32_t i = 0; i < mb.sectors; ++i) restored[i * L::kSectorSize] = raw[mb.size - 1 - i];
        c.check(raw, restored, mb, clean.vlfs[mb.vlfIndex - 1].parity);
        EXPECT_GE(damaged.damages[0].fileOffset, from);
        EXPECT_LT(damaged.damages[0].fileOffset, to);
        // The backup holding the block carries the damage too.
        const ManifestBackupVlf& bv = damaged.backups.at(0).vlfs.at(0);
        const SqlServerImage::MtfManifestVlf& mv = damaged.backups[0].mtf.sets.at(0).vlfs.at(0);
        ASSERT_LE(bv.logStart, from);
        ASSERT_GE(bv.logEnd, to);
        const std::vector<uint8_t> bak = ReadAll(damaged.backups[0].path);
        EXPECT_EQ(std::vector<uint8_t>(bak.begin() + mv.payloadPosition + (from - bv.logStart),
                                       bak.begin() + mv.payloadPosition + (to - bv.logStart)),
                  raw);
    }
    EXPECT_NE(std::vector<uint8_t>(a.begin() + from, a.begin() + to),
              std::vector<uint8_t>(b.begin() + from, b.begin() + to));
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + from, b.begin()));
    EXPECT_TRUE(std::equal(a.begin() + to, a.end(), b.begin() + to));
    // The strict reader refuses the damaged log (a change inside a record's
    // bytes leaves its frame intact); the clean one walks.
    EXPECT_EQ(WalkLogFile(a).error, "");
    EXPECT_EQ(WalkLogFile(b).error == "", std::string(c.name) == "BytesAtASectorStart");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SqlServerImageBuilderDamageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

class SqlServerImageBuilderDamageScopeTest : public ImageFixture {};

// in=log leaves the backups whole; in=backup leaves the log file whole.
TEST_F(SqlServerImageBuilderDamageScopeTest, DamageKeptToTheLogOrToTheBackups) {
    ImageManifest clean, logOnly, backupOnly;
    ASSERT_TRUE(Build(kBase, clean, "clean")) << m_err;
    ASSERT_TRUE(Build(kBase + "damage block 2 kind=count in=log\n", logOnly, "log")) << m_err;
    ASSERT_TRUE(Build(kBase + "damage block 2 kind=count in=backup\n", backupOnly, "backup")) << m_err;
    EXPECT_EQ(ReadAll(clean.backups[0].path), ReadAll(logOnly.backups[0].path));
    EXPECT_NE(ReadAll(clean.logPath), ReadAll(logOnly.logPath));
    EXPECT_EQ(ReadAll(clean.logPath), ReadAll(backupOnly.logPath));
    EXPECT_NE(ReadAll(clean.backups[0].path), ReadAll(backupOnly.backups[0].path));
}

}  // namespace
