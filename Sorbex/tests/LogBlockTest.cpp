// Log blocks: header and layout checks, sector parity and stuffed bytes, on
// small made-up blocks, on damaged copies of a real block, and across every
// block of the real logs; the block header laid over a block's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/SorbexFrame.h"
#include "log/logblock.h"

namespace {

constexpr char kParityText[] = "Bad Package! Parity failure or corrupted stuffed bytes.";

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FixturePath(const char* name) { return std::string(VANTREL_FIXTURES_DIR) + "/" + name; }

// A block of `sectors` sectors in VLF 7 with two records of 24 bytes, its
// sector bytes displaced as the server writes them: sector i's first byte is
// moved to the block's end and replaced by `parity[i]`.
std::vector<uint8_t> MakeBlock(uint32_t sectors, const std::vector<uint8_t>& parity) {
    const uint32_t size = sectors * kLogSectorSize;
    std::vector<uint8_t> b(size, 0);
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, version)], 0x0051);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, NumOfRecs)], 2);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToSlotArray)], 80);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToNext)], static_cast<uint16_t>(size));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, status)], 1);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToPrev)], 0);
    ByteIo::PutLsn(&b[offsetof(PACKAGE_HDR, lsn)], LSN{7, 16, 1});
    ByteIo::PutU16(&b[kPackageFirstRecordOffset + kLogRecordLengthOffset], 24);       // record 1 at 24
    ByteIo::PutU16(&b[kPackageFirstRecordOffset + 24 + kLogRecordLengthOffset], 24);  // record 2 at 48, ends at 72
    ByteIo::PutU16(&b[80 - kSlotEntrySize], 24);      // slot of record 1
    ByteIo::PutU16(&b[80 - 2 * kSlotEntrySize], 48);  // slot of record 2
    for (uint32_t i = 0; i < sectors; ++i) {
        b[size - 1 - i] = b[i * kLogSectorSize];
        b[i * kLogSectorSize] = parity[i];
    }
    return b;
}

TEST(LogBlockTest, SectorParityRulesOfMadeBlocks) {
    struct Case {
        const char* name;
        uint32_t sectors;
        std::vector<uint8_t> parity;  // first byte written over each sector
        bool restored;
    };
    const Case cases[] = {
        {"one sector needs first, last and vlf bits", 1, {0x40 | 0x10 | 0x08}, true},
        {"one sector without the last-sector bit", 1, {0x40 | 0x10}, false},
        {"one sector without the first-sector bit", 1, {0x40 | 0x08}, false},
        {"one sector without a vlf parity bit", 1, {0x80 | 0x10 | 0x08}, false},
        {"three sectors, sound", 3, {0x50, 0x40, 0x48}, true},
        {"first sector lacks its bit", 3, {0x40, 0x40, 0x48}, false},
        {"middle sector lacks the vlf bit", 3, {0x50, 0x01, 0x48}, false},
        {"last sector lacks its bit", 3, {0x50, 0x40, 0x40}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = MakeBlock(c.sectors, c.parity);
        const std::vector<uint8_t> original = MakeBlock(c.sectors, std::vector<uint8_t>(c.sectors, 0));
        EXPECT_EQ(c.restored, ReplaceSectorBytes(b.data(), b.size(), 0x40));
        if (c.restored) {
            for (uint32_t i = 0; i < c.sectors; ++i)
                EXPECT_EQ(original[b.size() - 1 - i], b[i * kLogSectorSize]) << "sector " << i;
        }
    }
}

TEST(LogBlockTest, SectorEqualToItsStuffedBytePassesWhateverItsBits) {
    std::vector<uint8_t> b = MakeBlock(3, {0x50, 0x40, 0x48});
    // The middle sector's byte is its own stuffed byte and has no parity bit.
    b[kLogSectorSize] = 0x01;
    b[b.size() - 2] = 0x01;
    EXPECT_TRUE(ReplaceSectorBytes(b.data(), b.size(), 0x40));
}

TEST(LogBlockTest, BlockWithoutRecordsIsNotRestored) {
    std::vector<uint8_t> b = MakeBlock(2, {0x00, 0x00});
    b[0] = 0x51;  // the version must stay non-zero; no parity bits at all
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, NumOfRecs)], 0);
    const std::vector<uint8_t> before = b;
    EXPECT_TRUE(ReplaceSectorBytes(b.data(), b.size(), 0x40));
    EXPECT_EQ(before, b);
}

TEST(LogBlockTest, BlockNotWholeInBufferIsNeitherRestoredNorLoaded) {
    std::vector<uint8_t> b = MakeBlock(2, {0x50, 0x48});
    EXPECT_FALSE(ReplaceSectorBytes(b.data(), kLogSectorSize, 0x40));
    EXPECT_TRUE(ValidatePackage(b.data(), kLogSectorSize, 7));  // header and slot array are sound
    SbxSetLastErrorMsg("");
    EXPECT_FALSE(LoadPackage(b.data(), kLogSectorSize, 7, 0x40));
    EXPECT_EQ(0u, SbxGetLastErrorMsg().rfind("Package length 1024 exceeds buffer size 512.\nPackage Dump:\n", 0))
        << SbxGetLastErrorMsg();
}


// A slot array over a sector start: the entry's byte there is read from its
// stuffed copy before the block is restored, and in place after.
TEST(LogBlockTest, SlotEntryOverASectorStartIsReadWithItsDisplacedByte) {
    std::vector<uint8_t> b = MakeBlock(2, {0x50, 0x48});
    // Slot 1 (record at 24) at bytes 511-512, slot 2 (record at 48) at 509-510;
    // byte 512, the high byte of slot 1, is sector 1's first byte, kept at
    // the block's end under the parity byte 0x48.
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToSlotArray)], 513);
    ByteIo::PutU16(&b[509], 48);
    b[511] = 24;
    b[b.size() - 2] = 0x00;
    ASSERT_EQ(0x48, b[kLogSectorSize]);
    EXPECT_EQ(nullptr, PackageRuleBroken(b.data(), b.size(), 7));

    // With another byte in the stuffed copy, slot 1 points past the records.
    std::vector<uint8_t> damaged = b;
    damaged[b.size() - 2] = 0x10;
    EXPECT_STREQ("slot entry outside of package", PackageRuleBroken(damaged.data(), damaged.size(), 7));

    ASSERT_TRUE(ReplaceSectorBytes(b.data(), b.size(), 0x40));
    EXPECT_EQ(24, ByteIo::GetU16(&b[511]));
    EXPECT_EQ(nullptr, PackageRuleBroken(b.data(), b.size(), 7));
    EXPECT_EQ(b.data() + 24, PackageRecord(b.data(), 1));
    EXPECT_EQ(b.data() + 48, PackageRecord(b.data(), 2));
}
// A block of two sectors in VLF 7 with `count` records of 40 bytes from
// offset 24 on and its slot array right after them, its sector bytes
// displaced as the server writes them. No record's length field and no slot
// entry lies on a sector start, unless `straddle`: then record 13 starts at
// 509, so that the high byte of its length is sector 1's first byte.
std::vector<uint8_t> MakeBlockOfRecords(uint32_t count, bool straddle = false) {
    constexpr uint32_t kSize = 2 * kLogSectorSize;
    std::vector<uint8_t> b(kSize, 0);
    for (uint32_t i = 0; i < kSize; ++i) b[i] = static_cast<uint8_t>(i * 5 + 1);
    uint32_t at = kPackageFirstRecordOffset;
    std::vector<uint32_t> starts;
    for (uint32_t n = 1; n <= count; ++n) {
        const uint32_t length = straddle && n == 12 ? 45 : 40;
        starts.push_back(at);
        ByteIo::PutU16(&b[at + kLogRecordLengthOffset], static_cast<uint16_t>(length));
        at += length;
    }
    const uint32_t slotArrayEnd = at + kSlotEntrySize * count;
    for (uint32_t n = 1; n <= count; ++n)
        ByteIo::PutU16(&b[slotArrayEnd - kSlotEntrySize * n], static_cast<uint16_t>(starts[n - 1]));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, version)], 0x0051);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, NumOfRecs)], static_cast<uint16_t>(count));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToSlotArray)], static_cast<uint16_t>(slotArrayEnd));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToNext)], static_cast<uint16_t>(kSize));
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, status)], 1);
    ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToPrev)], 0);
    ByteIo::PutLsn(&b[offsetof(PACKAGE_HDR, lsn)], LSN{7, 16, 1});
    const uint8_t parity[2] = {0x50, 0x48};
    for (uint32_t i = 0; i < 2; ++i) {
        b[kSize - 1 - i] = b[i * kLogSectorSize];
        b[i * kLogSectorSize] = parity[i];
    }
    return b;
}

// Every slot of blocks of several record counts (below, at and above
// multiples of 8, which the check takes together) damaged one at a time:
// the rule named is the one of that damage, wherever the slot lies, and the
// edge cases just inside pass.
TEST(LogBlockTest, EachSlotOfABlockIsCheckedWhereverItLies) {
    enum Damage { kFarOutside, kInHeader, kTooNearSlots, kShort, kOnePastSlots, kUpToSlots };
    struct Kind {
        const char* name;
        Damage damage;
        const char* rule;  // nullptr: the block passes
    };
    const Kind kinds[] = {
        {"slot entry far outside", kFarOutside, "slot entry outside of package"},
        {"slot entry inside the header", kInHeader, "slot entry outside of package"},
        {"slot entry too near the slot array", kTooNearSlots, "slot entry outside of package"},
        {"record shorter than its header", kShort, "record shorter than its header"},
        {"record one byte into the slot array", kOnePastSlots, "record runs past package"},
        {"record up to the slot array", kUpToSlots, nullptr},
    };
    for (uint32_t count : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 19u}) {
        const std::vector<uint8_t> sound = MakeBlockOfRecords(count);
        ASSERT_EQ(nullptr, PackageRuleBroken(sound.data(), sound.size(), 7)) << count;
        const uint32_t slotArrayEnd = ByteIo::GetU16(&sound[offsetof(PACKAGE_HDR, offsetToSlotArray)]);
        const uint32_t slotArrayStart = slotArrayEnd - kSlotEntrySize * count;
        for (uint32_t n = 1; n <= count; ++n) {
            const uint32_t entry = slotArrayEnd - kSlotEntrySize * n;
            const uint32_t start = ByteIo::GetU16(&sound[entry]);
            for (const Kind& kind : kinds) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(count) + " records, slot " +
                             std::to_string(n));
                std::vector<uint8_t> b = sound;
                switch (kind.damage) {
                    case kFarOutside: ByteIo::PutU16(&b[entry], 0xF000); break;
                    case kInHeader: ByteIo::PutU16(&b[entry], 4); break;
                    case kTooNearSlots:
                        ByteIo::PutU16(&b[entry], static_cast<uint16_t>(slotArrayStart - kLogRecordHeaderSize + 1));
                        break;
                    case kShort: ByteIo::PutU16(&b[start + kLogRecordLengthOffset], kLogRecordHeaderSize - 1); break;
                    case kOnePastSlots:
                        ByteIo::PutU16(&b[start + kLogRecordLengthOffset], static_cast<uint16_t>(slotArrayStart - start + 1));
                        break;
                    case kUpToSlots:
                        ByteIo::PutU16(&b[start + kLogRecordLengthOffset], static_cast<uint16_t>(slotArrayStart - start));
                        break;
                }
                EXPECT_STREQ(kind.rule, PackageRuleBroken(b.data(), b.size(), 7));
            }
        }
    }
}

// A record whose length field holds a sector's first byte is read with the
// displaced byte, among records whose fields lie plainly.
TEST(LogBlockTest, RecordLengthOverASectorStartIsReadWithItsDisplacedByte) {
    std::vector<uint8_t> b = MakeBlockOfRecords(19, true);
    ASSERT_EQ(509, ByteIo::GetU16(&b[ByteIo::GetU16(&b[offsetof(PACKAGE_HDR, offsetToSlotArray)]) - 2 * 13]));
    // The length of record 13 is 40: its high byte 0 is kept at the block's
    // end, under the parity byte 0x48.
    ASSERT_EQ(0x48, b[kLogSectorSize]);
    ASSERT_EQ(0x00, b[b.size() - 2]);
    EXPECT_EQ(nullptr, PackageRuleBroken(b.data(), b.size(), 7));
    // With another high byte in the stuffed copy, the record runs past.
    std::vector<uint8_t> damaged = b;
    damaged[b.size() - 2] = 0x01;
    EXPECT_STREQ("record runs past package", PackageRuleBroken(damaged.data(), damaged.size(), 7));
    ASSERT_TRUE(ReplaceSectorBytes(b.data(), b.size(), 0x40));
    EXPECT_EQ(40, RecordLength(b.data() + 509));
    EXPECT_EQ(nullptr, PackageRuleBroken(b.data(), b.size(), 7));
}

TEST(LogBlockTest, HeaderShorterThanTheBufferIsRefused) {
    std::vector<uint8_t> b(sizeof(PACKAGE_HDR) - 1, 0x51);
    EXPECT_NE(nullptr, PackageRuleBroken(b.data(), b.size(), 7));
    EXPECT_NE(nullptr, PackageRuleBroken(nullptr, 0, 7));
    SbxSetLastErrorMsg("");
    EXPECT_FALSE(LoadPackage(b.data(), b.size(), 7, 0x40));
    EXPECT_EQ(0u, SbxGetLastErrorMsg().rfind("Bad Package!\n", 0));
}

// One VLF found by a plain scan of an online log file.
struct ScannedVlf {
    uint64_t offset;
    uint32_t size;
    uint32_t seq;
    uint8_t parity;
};

// VLF headers: from kFirstVlfOffset on, one at the start of every VLF;
// parity 0: never used.
std::vector<ScannedVlf> ScanVlfs(const std::vector<uint8_t>& file) {
    std::vector<ScannedVlf> vlfs;
    if (file.size() < kLogSectorSize || file[0] != kFileHeaderPageBytes[0] || file[1] != kFileHeaderPageBytes[1])
        return vlfs;
    uint64_t offset = kFirstVlfOffset;
    while (offset + kLogSectorSize <= file.size()) {
        if (file[offset + kVlfHeaderMarkOffset] != kVlfHeaderMark) break;
        const uint32_t size = ByteIo::GetU32(&file[offset + kVlfHeaderSizeOffset]);
        if (size == 0 || offset + size > file.size()) break;
        const uint8_t parity = file[offset + kVlfHeaderParityOffset];
        if (parity != 0) vlfs.push_back({offset, size, ByteIo::GetU32(&file[offset + kVlfHeaderSeqOffset]), parity});
        offset += size;
    }
    return vlfs;
}

struct WalkResult {
    size_t vlfs = 0;
    size_t blocks = 0;
    size_t records = 0;
};

// Walks the blocks of every VLF from its first block (byte 8192 of the VLF)
// along offsetToNext, until the written part of the VLF ends: a block of
// another (older) use of the VLF, an empty header, or a block number that
// does not grow. `check` gets each block found, with the VLF it belongs to.
template <typename Check>
WalkResult WalkRealLog(std::vector<uint8_t>& file, Check check) {
    WalkResult result;
    for (const ScannedVlf& vlf : ScanVlfs(file)) {
        ++result.vlfs;
        uint64_t at = vlf.offset + 8192;
        uint32_t lastBlock = 0;
        while (at + sizeof(PACKAGE_HDR) <= vlf.offset + vlf.size) {
            const uint16_t version = ByteIo::GetU16(&file[at + offsetof(PACKAGE_HDR, version)]);
            const uint16_t next = ByteIo::GetU16(&file[at + offsetof(PACKAGE_HDR, offsetToNext)]);
            const uint32_t seq = ByteIo::GetU32(&file[at + offsetof(PACKAGE_HDR, lsn) + offsetof(LSN, vlfNum)]);
            const uint32_t blockNum = ByteIo::GetU32(&file[at + offsetof(PACKAGE_HDR, lsn) + offsetof(LSN, blockNum)]);
            if (version == 0 || seq != vlf.seq || next == 0 || blockNum <= lastBlock) break;
            // The block number counts 512-byte units from the VLF's start.
            EXPECT_EQ(at - vlf.offset, uint64_t{blockNum} * kLogSectorSize);
            ++result.blocks;
            result.records += ByteIo::GetU16(&file[at + offsetof(PACKAGE_HDR, NumOfRecs)]);
            check(vlf, file.data() + at, static_cast<size_t>(vlf.offset + vlf.size - at));
            lastBlock = blockNum;
            at += next;
        }
    }
    return result;
}

TEST(LogBlockTest, EveryBlockOfTheRealNorthwindLogLoads) {
    std::vector<uint8_t> file = ReadWholeFile(FixturePath("NORTHWND.LDF"));
    if (file.empty()) GTEST_SKIP() << "NORTHWND.LDF not present";
    const WalkResult walk = WalkRealLog(file, [](const ScannedVlf& vlf, uint8_t* block, size_t bytes) {
        const size_t avail = bytes < LOG_CHUNK_SIZE ? bytes : LOG_CHUNK_SIZE;
        ASSERT_TRUE(LoadPackage(block, avail, vlf.seq, vlf.parity)) << SbxGetLastErrorMsg();
        PACKAGE_HDR hdr;
        std::memcpy(&hdr, block, sizeof(hdr));
        // Restored: every sector starts with the byte it had before parity.
        for (uint32_t i = 0; i < hdr.offsetToNext / kLogSectorSize && hdr.NumOfRecs != 0; ++i)
            ASSERT_EQ(block[hdr.offsetToNext - 1 - i], block[i * kLogSectorSize]);
        for (uint32_t n = 1; n <= hdr.NumOfRecs; ++n) {
            const uint8_t* record = PackageRecord(block, n);
            ASSERT_NE(nullptr, record);
            ASSERT_GE(record, block + kPackageFirstRecordOffset);
            ASSERT_LE(record + RecordLength(record), block + hdr.offsetToSlotArray - 2 * hdr.NumOfRecs);
        }
        EXPECT_EQ(nullptr, PackageRecord(block, hdr.NumOfRecs + 1u));
    });
    EXPECT_EQ(13u, walk.vlfs);
    // About 5,600 blocks by the file's description.
    EXPECT_GT(walk.blocks, 5500u);
    EXPECT_LT(walk.blocks, 5700u);
    EXPECT_GT(walk.records, walk.blocks);
}

TEST(LogBlockTest, RealPubsLogBlocksRestoreButCarryALaterStatus) {
    std::vector<uint8_t> file = ReadWholeFile(FixturePath("pubs_log.ldf"));
    if (file.empty()) GTEST_SKIP() << "pubs_log.ldf not present";
    size_t laterStatus = 0;
    const WalkResult walk = WalkRealLog(file, [&](const ScannedVlf& vlf, uint8_t* block, size_t bytes) {
        const size_t avail = bytes < LOG_CHUNK_SIZE ? bytes : LOG_CHUNK_SIZE;
        const char* rule = PackageRuleBroken(block, avail, vlf.seq);
        if (rule != nullptr) {
            // The later versions set status bits beyond 0 and 1; the rule holds.
            EXPECT_STREQ("pPack->status > 1", rule);
            ++laterStatus;
        }
        EXPECT_TRUE(ReplaceSectorBytes(block, avail, vlf.parity));
    });
    // One VLF in use (the second was never used) of the file's two.
    EXPECT_EQ(1u, walk.vlfs);
    EXPECT_EQ(21u, walk.blocks);
    EXPECT_EQ(walk.blocks, laterStatus);
}

// A real block of several sectors and records, as it lies in the file.
struct RealBlock {
    std::vector<uint8_t> bytes;
    uint32_t seq = 0;
    uint8_t parity = 0;
};

RealBlock FindRealBlock() {
    RealBlock found;
    std::vector<uint8_t> file = ReadWholeFile(FixturePath("NORTHWND.LDF"));
    if (file.empty()) return found;
    const std::vector<uint8_t> pristine = file;
    WalkRealLog(file, [&](const ScannedVlf& vlf, uint8_t* block, size_t) {
        const size_t at = static_cast<size_t>(block - file.data());
        const uint16_t records = ByteIo::GetU16(&pristine[at + offsetof(PACKAGE_HDR, NumOfRecs)]);
        const uint16_t next = ByteIo::GetU16(&pristine[at + offsetof(PACKAGE_HDR, offsetToNext)]);
        if (!found.bytes.empty() || next < 3 * kLogSectorSize || records < 2) return;
        // Every sector's parity byte differs from its stuffed byte, so each
        // sector's parity check is exercised.
        for (uint32_t i = 0; i < next / kLogSectorSize; ++i)
            if (pristine[at + i * kLogSectorSize] == pristine[at + next - 1 - i]) return;
        found.bytes.assign(pristine.begin() + static_cast<std::ptrdiff_t>(at),
                           pristine.begin() + static_cast<std::ptrdiff_t>(at + next));
        found.seq = vlf.seq;
        found.parity = vlf.parity;
    });
    return found;
}

TEST(LogBlockTest, DamagedCopiesOfARealBlockAreRefused) {
    const RealBlock real = FindRealBlock();
    if (real.bytes.empty()) GTEST_SKIP() << "NORTHWND.LDF not present";
    const std::vector<uint8_t>& b0 = real.bytes;
    const uint32_t sectors = static_cast<uint32_t>(b0.size() / kLogSectorSize);
    const uint16_t records = ByteIo::GetU16(&b0[offsetof(PACKAGE_HDR, NumOfRecs)]);
    const uint16_t slotEnd = ByteIo::GetU16(&b0[offsetof(PACKAGE_HDR, offsetToSlotArray)]);
    const size_t slotStart = slotEnd - 2u * records;
    // Slot entries and length fields are changed where no sector starts, so
    // the change is not undone by restoring the stuffed bytes.
    const auto offSectorStart = [](size_t at) { return at % kLogSectorSize != 0 && (at + 1) % kLogSectorSize != 0; };
    const size_t slot1 = slotEnd - 2u;
    ASSERT_TRUE(offSectorStart(slot1));
    const size_t lastRecord = ByteIo::GetU16(&b0[slotEnd - kSlotEntrySize * records]);
    ASSERT_TRUE(offSectorStart(lastRecord + 2));
    const uint8_t p = real.parity;

    // The parity byte written over a sector must differ from its stuffed
    // byte, or the sector would pass whatever its bits.
    const auto parityFailure = [](uint32_t sector, uint8_t value) {
        return [sector, value](std::vector<uint8_t>& b) {
            b[sector * kLogSectorSize] = value;
            ASSERT_NE(b[b.size() - 1 - sector], value);
        };
    };
    const char* const kBad = "Bad Package!\nPackage Dump:\n";
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* rule;       // broken rule, nullptr for a parity failure
        const char* textStart;  // start of the last error text
    };
    const Case cases[] = {
        {"parity failure in the first sector", parityFailure(0, static_cast<uint8_t>(p | kLastSectorParityBit | 0x01)),
         nullptr, kParityText},
        {"parity failure in a middle sector",
         parityFailure(sectors / 2, static_cast<uint8_t>(kFirstSectorParityBit | kLastSectorParityBit | 0x01)), nullptr,
         kParityText},
        {"parity failure in the last sector",
         parityFailure(sectors - 1, static_cast<uint8_t>(p | kFirstSectorParityBit | 0x01)), nullptr, kParityText},
        {"block version 0", [](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, version)], 0); }, "pPack->version == 0", kBad},
        {"record count of 2457", [](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, NumOfRecs)], kPackageMaxRecords); }, "pPack->NumOfRecs >= 2457", kBad},
        {"next-block offset not on 512",
         [](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToNext)], static_cast<uint16_t>(b.size() - 256)); },
         "pPack->offsetToNext > MAX_PACKAGE_SIZE || pPack->offsetToNext % 512", kBad},
        {"wrong VLF number", [](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, lsn)], static_cast<uint16_t>(ByteIo::GetU16(&b[offsetof(PACKAGE_HDR, lsn)]) + 1)); },
         "pPack->lsn.vlfNum != vlfnum", kBad},
        {"slot array over the stuffed bytes",
         [](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToSlotArray)], static_cast<uint16_t>(b.size() - 1)); },
         "slot array outside of package", kBad},
        {"slot array overlapping the header",
         [](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[offsetof(PACKAGE_HDR, offsetToSlotArray)], static_cast<uint16_t>(kPackageFirstRecordOffset + 2)); },
         "slot array outside of package", kBad},
        {"slot entry outside the block", [slot1](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[slot1], 0xF000); },
         "slot entry outside of package", kBad},
        {"slot entry inside the header", [slot1](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[slot1], 4); },
         "slot entry outside of package", kBad},
        {"record running past its block", [lastRecord](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[lastRecord + kLogRecordLengthOffset], 0xFFF0); },
         "record runs past package", kBad},
        {"record shorter than its fixed part", [lastRecord](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[lastRecord + kLogRecordLengthOffset], 23); },
         "record shorter than its header", kBad},
        {"slot entry too near the slot array for a record's fixed part",
         [slot1, slotStart](std::vector<uint8_t>& b) { ByteIo::PutU16(&b[slot1], static_cast<uint16_t>(slotStart - 20)); },
         "slot entry outside of package", kBad},
        {"record running one byte into the slot array",
         [lastRecord, slotStart](std::vector<uint8_t>& b) {
             ByteIo::PutU16(&b[lastRecord + kLogRecordLengthOffset], static_cast<uint16_t>(slotStart - lastRecord + 1));
         },
         "record runs past package", kBad},
    };

    {
        // The undamaged copy loads; it and the edge just inside are sound.
        std::vector<uint8_t> b = b0;
        EXPECT_TRUE(LoadPackage(b.data(), b.size(), real.seq, p)) << SbxGetLastErrorMsg();
        std::vector<uint8_t> edge = b0;
        ByteIo::PutU16(&edge[lastRecord + kLogRecordLengthOffset], static_cast<uint16_t>(slotStart - lastRecord));
        EXPECT_EQ(nullptr, PackageRuleBroken(edge.data(), edge.size(), real.seq));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the block's bytes on the heap: a read past them is an
        // AddressSanitizer report.
        std::vector<uint8_t> b = b0;
        c.damage(b);
        if (c.rule != nullptr) {
            EXPECT_STREQ(c.rule, PackageRuleBroken(b.data(), b.size(), real.seq));
            EXPECT_FALSE(ValidatePackage(b.data(), b.size(), real.seq));
        }
        SbxSetLastErrorMsg("");
        EXPECT_FALSE(LoadPackage(b.data(), b.size(), real.seq, p));
        const std::string text = SbxGetLastErrorMsg();
        EXPECT_EQ(0u, text.rfind(c.textStart, 0)) << text;
    }
}

// A log block header laid over the bytes of a block reads each field at
// the offset the log file holds it.
TEST(LogBlockTest, PackageHeaderReadsTheBytesOfABlock) {
    const unsigned char block[24] = {0x50, 0x00, 0x03, 0x00, 0xF0, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00,
                                     0xEC, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    PACKAGE_HDR hdr;
    std::memcpy(&hdr, block, sizeof(hdr));
    EXPECT_EQ(hdr.version, 0x50);
    EXPECT_EQ(hdr.NumOfRecs, 3);
    EXPECT_EQ(hdr.offsetToSlotArray, 0x1F0);
    EXPECT_EQ(hdr.offsetToNext, 512);
    EXPECT_EQ(hdr.status, 1);
    EXPECT_EQ(hdr.offsetToPrev, 0);
    EXPECT_EQ(CompareLsn(hdr.lsn, LSN{236, 250, 1}), 0);
}

} // namespace
