// The tape-format reader over the real full backup, over every kind of
// backup the SQL Server stand-in writes, and over damaged backups; and the
// local proxies that read backup files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "MemoryFileProxy.h"
#include "log/SorbexFrame.h"
#include "log/MtfFormat.h"
#include "MtfWriter.h"
#include "log/vlogmtf.h"

namespace fs = std::filesystem;
using SqlServerImage::MtfLsn;
using SqlServerImage::MtfSetInfo;
using SqlServerImage::MtfWriter;

namespace {

// A file that can't be opened gives an empty vector rather than an error, so a caller has to check
// the size or search the bytes before relying on them.
std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before a reader opens it. Opening it also truncates, which lets a loop write over the same path.
void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Call this after the last change to the header. With a valid checksum the changed field itself
// reaches the reader's checks; without one the reader refuses the header before it looks at the
// field.
void FixStreamChecksum(std::vector<uint8_t>& b, size_t at) {
    ByteIo::PutU16(&b[at + Mtf::kStreamChecksumOffset], CVlogMtf::MtfChecksum(&b[at], Mtf::kStreamHeaderSize));
}
// The same for a descriptor block, whose checksum covers the longer block header. A header edited
// twice needs this only once, after the second edit.
void FixBlockChecksum(std::vector<uint8_t>& b, size_t at) {
    ByteIo::PutU16(&b[at + Mtf::kBlockChecksumOffset], CVlogMtf::MtfChecksum(&b[at], Mtf::kBlockHeaderSize));
}
// Every VLF that the reader hands out, up to its end flag; false on a failure.
bool ReadAllVlfs(CVlogMtf& reader, std::vector<VLF_ENTRY>& vlfs) {
    for (;;) {
        VLF_ENTRY vlf;
        int end = 0, found = 0;
        if (!reader.NextLogVlf(&vlf, &end, &found)) return false;
        // Nothing found is a good result only together with the end flag. A reader that finds
        // nothing and does not report the end counts as failed here, which also keeps the loop
        // from spinning.
        if (!found) return end == 1;
        // Entries gathered before a later failure stay in the vector, so a caller must check the
        // result before it uses them.
        vlfs.push_back(vlf);
    }
}
// The reader and the writer have LSN types of their own, so the three parts are compared one by
// one. CompareLsn takes two LSN values and does not fit here.
bool SameLsn(const LSN& a, const MtfLsn& b) { return a.vlfNum == b.vlf && a.blockNum == b.block && a.slotNum == b.slot; }

// Log blocks of one VLF: each 512-byte block carries its parity byte and
// its LSN (sequence, block number, slot 1) in the block header.
std::vector<uint8_t> MakeVlfBlocks(uint32_t sequence, uint32_t firstBlock, uint32_t blocks, uint8_t parity) {
    // The buffer starts zeroed, so header bytes that are not set below stay 0.
    std::vector<uint8_t> bytes(blocks * kLogSectorSize, 0);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint8_t* b = &bytes[i * kLogSectorSize];
        // A block of one sector is both the first and the last sector of its block, so both marks
        // are set beside the parity.
        b[0] = static_cast<uint8_t>(parity | kFirstSectorParityBit | kLastSectorParityBit);
        ByteIo::PutU16(b + offsetof(PACKAGE_HDR, NumOfRecs), 1);
        ByteIo::PutU16(b + offsetof(PACKAGE_HDR, offsetToNext), kLogSectorSize);
        // Blocks are one sector long, so their numbers rise by 1: firstBlock 16 with 4 blocks
        // gives 16, 17, 18 and 19.
        ByteIo::PutLsn(b + offsetof(PACKAGE_HDR, lsn), LSN{sequence, firstBlock + i, 1});
        // The fill depends on sequence, block and offset, so bytes read from a wrong place compare
        // unequal. At k = 500, block 0 of VLF 20 holds 520 mod 256 = 8 and block 1 holds 9. Block
        // 0 of VLF 21 holds 9 too; there the LSN in the header tells the two apart.
        for (uint32_t k = kPackageFirstRecordOffset; k < kLogSectorSize; ++k)
            b[k] = static_cast<uint8_t>(sequence + i + k);
    }
    return bytes;
}

// Gives a test an empty directory of its own and a cleared error text, and removes the directory
// afterwards. The test body's writers, readers and proxies are gone by the time TearDown runs.
class VlogMtfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time in
        // several processes out of each other's files.
        m_dir = fs::temp_directory_path() /
                ("vlogmtf-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        // The error text outlives the call that set it, so one left by an earlier test could
        // satisfy or spoil a comparison here.
        SbxSetLastErrorMsg("");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A log backup of "Ledger" with three VLFs, an unused VLF between the
    // second and the third.
    fs::path WriteLogBackup(MtfWriter& writer, const char* name = "log.trn") {
        // The caller passes in the writer and keeps it alive, because the expected positions are
        // read from its manifest after this returns.
        fs::path path = m_dir / name;
        MtfSetInfo info;
        info.backupType = 'L';
        info.databaseName = u"Ledger";
        info.lsnA = {20, 16, 1};
        // This LSN comes back as lastLsn of the VLFs in the set, also of VLFs 20 and 21, although
        // its own sequence number is 22.
        info.lsnB = {22, 40, 7};
        info.lsnC = {21, 96, 2};
        info.writeDate = {2003, 7, 14, 9, 30, 5};
        // GoogleTest's ASSERT macros need a function that returns void. This one returns a path,
        // so it uses EXPECT and runs on after a failure.
        EXPECT_TRUE(writer.Create(path.string()));
        EXPECT_TRUE(writer.BeginSet(info));
        const uint8_t parities[] = {0x40, 0x80, 0x40};
        for (uint32_t v = 0; v < 3; ++v) {
            // Sequence numbers 20, 21 and 22 get 4, 5 and 6 blocks, that is 2048, 2560 and 3072
            // bytes. With different sizes and parities, mixed-up entries show.
            std::vector<uint8_t> blocks = MakeVlfBlocks(20 + v, 16, 4 + v, parities[v]);
            // The log offsets are 8192, 270336 and 532480. The ull suffix makes the product 64
            // bits wide.
            EXPECT_TRUE(writer.AddLogVlf(8192 + 262144ull * v, blocks.data(), blocks.size()));
            if (v == 1) {
                // This descriptor carries no log, so the reader must pass over it: three VLFs come
                // out, not four.
                EXPECT_TRUE(writer.AddEmptyLogDescriptor());
            }
        }
        EXPECT_TRUE(writer.EndSet());
        EXPECT_TRUE(writer.Finish()) << writer.Error();
        return path;
    }

    fs::path m_dir;
};

// The words are little-endian, so bytes 01 02 read as 0x0201. Over 8 bytes the result is 0x0201 ^
// 0x2010 ^ 0x00FF = 0x22EE, and the last word, 0xBBAA, takes no part. Over 4 bytes only the first
// word is left.
TEST(MtfChecksumTest, ExclusiveOrOfTheWordsBeforeTheLast) {
    const uint8_t header[8] = {0x01, 0x02, 0x10, 0x20, 0xFF, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(CVlogMtf::MtfChecksum(header, 8), 0x0201 ^ 0x2010 ^ 0x00FF);
    EXPECT_EQ(CVlogMtf::MtfChecksum(header, 4), 0x0201);
    // This test has no fixture to clear the text. A result of 0 could also be a real checksum, so
    // the text is what proves that the odd length was refused.
    SbxSetLastErrorMsg("");
    EXPECT_EQ(CVlogMtf::MtfChecksum(header, 7), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "size of ntf header structure is not multiple of 2");
}

// The real full backup, walked header by header with the layout and the
// checksum alone, then read through the reader stream by stream.
TEST_F(VlogMtfTest, RealFullBackupReadsToItsEnd) {
    const fs::path path = fs::path(VANTREL_FIXTURES_DIR) / "Entrepot.bak";
    // A checkout without the backup skips the test instead of failing it.
    if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
    const std::vector<uint8_t> file = ReadAll(path);
    ASSERT_EQ(file.size(), 2117120u);

    uint64_t pos = 0;
    std::vector<std::string> blocks;
    // The stream lengths found by this walk are the expected values for the reader further down,
    // so the two ways of reading the file check each other.
    std::vector<uint64_t> mqdaLengths;
    // The distance to the next header when a block gives 0 as its first event offset. It is stored
    // in the media header as a count of units.
    const uint32_t filemark = ByteIo::GetU16(&file[Mtf::kTapeSoftFilemarkOffset]) * Mtf::kSoftFilemarkUnit;
    while (pos + Mtf::kStreamHeaderSize <= file.size()) {
        const std::string type(reinterpret_cast<const char*>(&file[pos]), 4);
        const bool stream =
            CVlogMtf::MtfChecksum(&file[pos], Mtf::kStreamHeaderSize) == ByteIo::GetU16(&file[pos + Mtf::kStreamChecksumOffset]);
        const bool block =
            CVlogMtf::MtfChecksum(&file[pos], Mtf::kBlockHeaderSize) == ByteIo::GetU16(&file[pos + Mtf::kBlockChecksumOffset]);
        // Streams and blocks share no common marker, so the checksums decide. A header that
        // satisfies both counts as a stream, except for the two types named here, which are taken
        // as blocks and must then pass the block checksum.
        if (type == "MSTL" || type == "MSCI" || (!stream && block)) {
            EXPECT_TRUE(block) << type << " at " << pos;
            blocks.push_back(type);
            // The offset is relative to the block itself. Without the fallback for 0 the position
            // would not move and the loop would not end.
            uint16_t step = ByteIo::GetU16(&file[pos + Mtf::kBlockFirstEventOffset]);
            pos += step ? step : filemark;
        } else {
            ASSERT_TRUE(stream) << "no valid header at " << pos;
            if (type == "MQDA") mqdaLengths.push_back(ByteIo::GetU64(&file[pos + Mtf::kStreamLengthOffset]));
            // Stream headers start at multiples of 4, so the end of the data is rounded up: an end
            // at 1146 gives (1146 + 3) & ~3 = 1148, and an end at 1148 stays there.
            pos = (pos + Mtf::kStreamHeaderSize + ByteIo::GetU64(&file[pos + Mtf::kStreamLengthOffset]) + 3) & ~3ull;
        }
    }
    // The loop also stops when fewer bytes than a stream header are left, so only this comparison
    // shows that the steps landed exactly on the end.
    EXPECT_EQ(pos, file.size());
    // Must stop the test when it fails, because the lines below index the first entries directly.
    ASSERT_GE(blocks.size(), 8u);
    EXPECT_EQ(blocks[0], "TAPE");
    EXPECT_EQ(blocks[1], "SFMB");
    EXPECT_EQ(blocks[2], "SSET");
    EXPECT_EQ(blocks[3], "VOLB");
    EXPECT_EQ(blocks[4], "MSCI");
    EXPECT_EQ(blocks[5], "MSDA");
    EXPECT_EQ(blocks.back(), "SFMB");
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), "MSLS"), blocks.end());
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), "ESET"), blocks.end());

    // Two readers use this descriptor in turn and the test closes it. A reader given a descriptor
    // through Open must therefore leave it open, and must not depend on the position where the
    // last reader stopped.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        CVlogMtf reader;
        // The name is spelled in capitals here and in mixed case for the second reader. Both must
        // match the same set.
        ASSERT_EQ(reader.Open("ENTREPOT", fd), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(reader.GetAcceptedSets(), 1u);
        EXPECT_EQ(reader.GetBackupType(), 'D');
        EXPECT_EQ(CompareLsn(reader.GetLsnB(), LSN{236, 347, 1}), 0);
        EXPECT_EQ(reader.GetSoftFilemarkSize(), 512u);
        EXPECT_EQ(reader.GetLogicalBlockSize(), 1024);
        EXPECT_FALSE(reader.IsSchemaFile());
        SYSTEMTIME date = reader.DecodeSetDate();
        EXPECT_GE(date.wYear, 2008);
        EXPECT_LE(date.wMonth, 12);

        std::vector<uint8_t> buffer(65536);
        size_t streams = 0;
        for (;;) {
            int end = 0;
            ASSERT_EQ(reader.FindDataStream(&end), 1) << SbxGetLastErrorMsg();
            if (end) break;
            ASSERT_LT(streams, mqdaLengths.size());
            // Checked before the first read, while the remaining count is still the whole length
            // of the stream.
            EXPECT_EQ(reader.GetRemainingStreamBytes(), mqdaLengths[streams]);
            uint64_t position = reader.GetStreamDataPosition();
            uint64_t total = 0;
            for (;;) {
                uint32_t got = 0;
                // The end comes from a call of its own after the last bytes, so the loop leaves
                // before it compares or counts anything for that call.
                ASSERT_EQ(reader.ReadStreamData(buffer.data(), buffer.size(), &got, &end), 1);
                if (end) break;
                ASSERT_EQ(std::memcmp(buffer.data(), &file[position + total], got), 0);
                total += got;
            }
            EXPECT_EQ(total, mqdaLengths[streams]);
            ++streams;
        }
        // The bound inside the loop catches a stream too many; this catches one too few.
        EXPECT_EQ(streams, mqdaLengths.size());
        EXPECT_TRUE(reader.IsEnd());
    }
    {
        // A database backup holds no VLF for the virtual log.
        CVlogMtf reader;
        ASSERT_EQ(reader.Open("Entrepot", fd), 1);
        VLF_ENTRY vlf;
        // found starts at 1 so that the reader has to clear it. Starting at 0, the check below
        // would pass even if the reader left it alone.
        int end = 0, found = 1;
        ASSERT_EQ(reader.NextLogVlf(&vlf, &end, &found), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(end, 1);
        EXPECT_EQ(found, 0);
    }
    ::close(fd);

    CVlogMtf other;
    int isTape = 0;
    // A tape file without a set of the wanted database is no failure: the call succeeds, isTape is
    // 1, and the reader stands at its end with no accepted set.
    ASSERT_EQ(other.OpenFile(path.u16string(), "Northwind", &isTape), 1);
    EXPECT_EQ(isTape, 1);
    EXPECT_EQ(other.GetAcceptedSets(), 0u);
    EXPECT_TRUE(other.IsEnd());
}

TEST_F(VlogMtfTest, LogBackupYieldsEveryVlfOfTheManifest) {
    MtfWriter writer;
    const fs::path path = WriteLogBackup(writer);
    const auto& set = writer.Manifest().sets.at(0);
    int isTape = 0;
    CVlogMtf reader;
    ASSERT_EQ(reader.OpenFile(path.u16string(), "LEDGER", &isTape), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(isTape, 1);
    EXPECT_EQ(reader.GetBackupType(), 'L');
    SYSTEMTIME date = reader.DecodeSetDate();
    EXPECT_EQ(date.wYear, 2003);
    EXPECT_EQ(date.wMonth, 7);
    EXPECT_EQ(date.wDay, 14);
    EXPECT_EQ(date.wHour, 9);
    EXPECT_EQ(date.wMinute, 30);
    EXPECT_EQ(date.wSecond, 5);

    // The online proxy may be null here, because the loop reads only file 1, which this proxy
    // serves from the backup itself.
    CBackupFileProxy proxy(path.u16string(), nullptr);
    ASSERT_TRUE(proxy.IsValid());
    size_t index = 0;
    for (;;) {
        VLF_ENTRY vlf;
        int end = 0, found = 0;
        ASSERT_EQ(reader.NextLogVlf(&vlf, &end, &found), 1) << SbxGetLastErrorMsg();
        if (!found) {
            EXPECT_EQ(end, 1);
            break;
        }
        // Stops an entry too many before it indexes past the manifest. The count after the loop
        // catches a missing one.
        ASSERT_LT(index, set.vlfs.size());
        const auto& expected = set.vlfs[index];
        SCOPED_TRACE(index);
        // fileOffset is a position in the backup file, not in the log the VLF came from. That is
        // why the read below can pass it straight to the proxy.
        EXPECT_EQ(vlf.fileOffset, expected.payloadPosition);
        EXPECT_EQ(vlf.size, expected.logEnd - expected.logStart);
        EXPECT_TRUE(SameLsn(vlf.vlfLsn, expected.firstLsn));
        EXPECT_EQ(CompareLsn(vlf.firstLsn, vlf.vlfLsn), 0);
        EXPECT_TRUE(SameLsn(vlf.lastLsn, set.info.lsnB));
        EXPECT_EQ(vlf.parity, expected.parity);
        EXPECT_EQ(vlf.firstBlockOffset, 0u);
        EXPECT_EQ(vlf.logicalOffset, 0u);
        EXPECT_TRUE(SameLsn(reader.GetLsn(), set.info.lsnB));
        // The blocks are read through the backup-file proxy at the entry's offset.
        std::vector<uint8_t> blocks(vlf.size);
        uint32_t got = 0;
        ASSERT_EQ(proxy.ReadLogFile(1, vlf.fileOffset, vlf.size, blocks.data(), &got), 1);
        ASSERT_EQ(got, vlf.size);
        // Rebuilds the blocks from the same arguments that WriteLogBackup used, so a change to the
        // sequence, first block or size there must be made here as well.
        EXPECT_EQ(blocks, MakeVlfBlocks(20 + index, 16, 4 + index, expected.parity));
        ++index;
    }
    EXPECT_EQ(index, 3u);
    VLF_ENTRY vlf;
    int end = 0, found = 1;
    EXPECT_EQ(reader.NextLogVlf(&vlf, &end, &found), 1);
    EXPECT_EQ(end, 1) << "the end flag stays set";
    EXPECT_EQ(found, 0);
}

TEST_F(VlogMtfTest, DatabaseBackupsYieldTheirDataStreams) {
    struct Case {
        const char* name;
        char type;
        std::vector<size_t> streams;
        uint16_t nameOffset;
    };
    const Case cases[] = {
        {"full", 'D', {8192 * 3}, 0},
        {"differential with two streams", 'I', {8192, 8192 * 2}, 0},
        {"name behind the fixed record", 'D', {8192}, 300},
        {"empty data stream", 'D', {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_dir / "db.bak";
        MtfWriter writer;
        MtfSetInfo info;
        info.backupType = c.type;
        info.databaseName = u"Ledger";
        info.lsnB = {30, 8, 1};
        info.nameOffset = c.nameOffset;
        ASSERT_TRUE(writer.Create(path.string()));
        ASSERT_TRUE(writer.BeginSet(info));
        std::vector<std::vector<uint8_t>> payloads;
        for (size_t s = 0; s < c.streams.size(); ++s) {
            std::vector<uint8_t> bytes(c.streams[s]);
            // The stream index is part of the fill, so the two streams of the differential case
            // can't be mistaken for one another.
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + s);
            payloads.push_back(bytes);
            ASSERT_TRUE(writer.AddDataStream(bytes.data(), bytes.size()));
        }
        // Finish is called with the set still open; EndSet is left out here, unlike in
        // WriteLogBackup.
        ASSERT_TRUE(writer.Finish());
        const auto& set = writer.Manifest().sets.at(0);

        CVlogMtf reader;
        int isTape = 0;
        ASSERT_EQ(reader.OpenFile(path.u16string(), "ledger", &isTape), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(reader.GetAcceptedSets(), 1u);
        EXPECT_EQ(reader.GetBackupType(), static_cast<uint8_t>(c.type));
        // Smaller than the 8192 bytes of a page, so a stream with data takes at least two reads
        // and the pieces must join without a gap.
        std::vector<uint8_t> buffer(5000);
        size_t found = 0;
        for (;;) {
            int end = 0;
            ASSERT_EQ(reader.FindDataStream(&end), 1) << SbxGetLastErrorMsg();
            if (end) break;
            // Every data stream is followed by the empty stream that closes it.
            const size_t s = found / 2;
            // Streams alternate between data and closing. With two payloads, found runs 0, 1, 2,
            // 3, which gives data 0, closing 0, data 1, closing 1.
            const bool closing = found % 2 == 1;
            ++found;
            ASSERT_LT(s, payloads.size());
            std::vector<uint8_t> data;
            for (;;) {
                uint32_t got = 0;
                ASSERT_EQ(reader.ReadStreamData(buffer.data(), buffer.size(), &got, &end), 1);
                if (end) break;
                data.insert(data.end(), buffer.begin(), buffer.begin() + got);
            }
            if (closing) {
                EXPECT_TRUE(data.empty());
                continue;
            }
            ASSERT_EQ(data.size(), set.data[s].streamLength);
            // The payload starts 2 bytes into the stream, behind the writer's padding, so the
            // comparison skips them.
            EXPECT_TRUE(std::equal(payloads[s].begin(), payloads[s].end(), data.begin() + 2));
        }
        EXPECT_EQ(found, 2 * payloads.size());
    }
}

TEST_F(VlogMtfTest, OnlySetsOfTheWantedDatabaseAreRead) {
    const fs::path path = m_dir / "two.trn";
    MtfWriter writer;
    ASSERT_TRUE(writer.Create(path.string()));
    for (const char16_t* name : {u"Other", u"Ledger"}) {
        MtfSetInfo info;
        info.backupType = 'L';
        info.databaseName = name;
        // The sequence number identifies the database: 90 belongs to Other and 40 to Ledger. A VLF
        // or end LSN taken from the wrong set shows at once.
        info.lsnB = {name[0] == u'O' ? 90u : 40u, 1, 1};
        ASSERT_TRUE(writer.BeginSet(info));
        std::vector<uint8_t> blocks = MakeVlfBlocks(name[0] == u'O' ? 90 : 40, 16, 2, 0x40);
        ASSERT_TRUE(writer.AddLogVlf(8192, blocks.data(), blocks.size()));
        ASSERT_TRUE(writer.EndSet());
    }
    ASSERT_TRUE(writer.Finish());

    struct Case {
        const char* database;
        int vlfs;
        uint32_t sequence;
    };
    // The last two names are one letter shorter and one letter longer than Ledger. They must find
    // nothing, so the whole name has to match, not a common start.
    for (const Case& c : {Case{"Ledger", 1, 40}, Case{"Other", 1, 90}, Case{"Ledge", 0, 0}, Case{"Ledgers", 0, 0}}) {
        SCOPED_TRACE(c.database);
        CVlogMtf reader;
        int isTape = 0;
        ASSERT_EQ(reader.OpenFile(path.u16string(), c.database, &isTape), 1);
        std::vector<VLF_ENTRY> vlfs;
        // Also required for the names that match no set: the read must reach its end without an
        // error and simply give no VLF.
        ASSERT_TRUE(ReadAllVlfs(reader, vlfs)) << SbxGetLastErrorMsg();
        for (const VLF_ENTRY& vlf : vlfs) {
            EXPECT_EQ(vlf.vlfLsn.vlfNum, c.sequence);
            EXPECT_EQ(vlf.lastLsn.vlfNum, c.sequence);
        }
        EXPECT_EQ(static_cast<int>(vlfs.size()), c.vlfs);
    }
}

// SQL Server appends backups to one file: each set is a log backup or not
// by its own configuration record, whatever the sets before it were. A
// database backup holds log too; only the log backups' VLFs count.
TEST_F(VlogMtfTest, EachSetOfAFileIsALogBackupOrNotByItself) {
    struct Set {
        char type;
        uint32_t sequence;
    };
    struct Case {
        const char* name;
        std::vector<Set> sets;
        std::vector<uint32_t> vlfs;  // sequence numbers expected, in order
    };
    const Case cases[] = {
        {"a full then a log backup", {{'D', 30}, {'L', 31}}, {31}},
        {"a log then a full backup", {{'L', 31}, {'D', 32}}, {31}},
        {"several log backups", {{'L', 31}, {'L', 32}, {'L', 33}}, {31, 32, 33}},
        {"log backups around a full one", {{'L', 31}, {'D', 32}, {'L', 33}}, {31, 33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_dir / "appended.bak";
        MtfWriter writer;
        ASSERT_TRUE(writer.Create(path.string()));
        for (const Set& set : c.sets) {
            MtfSetInfo info;
            info.backupType = set.type;
            info.databaseName = u"Ledger";
            info.lsnA = {set.sequence, 16, 1};
            info.lsnB = {set.sequence, 18, 1};
            ASSERT_TRUE(writer.BeginSet(info));
            // Only the database backup gets data pages. The log VLF below is written for both
            // types, so a reader that ignored the set's type would return it for a full backup
            // too.
            if (set.type == 'D') {
                const std::vector<uint8_t> pages(2 * kSqlPageSize, 0x5A);
                ASSERT_TRUE(writer.AddDataStream(pages.data(), pages.size()));
            }
            const std::vector<uint8_t> blocks = MakeVlfBlocks(set.sequence, 16, 2, 0x40);
            ASSERT_TRUE(writer.AddLogVlf(8192, blocks.data(), blocks.size()));
            ASSERT_TRUE(writer.EndSet());
        }
        ASSERT_TRUE(writer.Finish()) << writer.Error();

        CVlogMtf reader;
        int isTape = 0;
        ASSERT_EQ(reader.OpenFile(path.u16string(), "Ledger", &isTape), 1) << SbxGetLastErrorMsg();
        std::vector<VLF_ENTRY> vlfs;
        ASSERT_TRUE(ReadAllVlfs(reader, vlfs)) << SbxGetLastErrorMsg();
        std::vector<uint32_t> got;
        for (const VLF_ENTRY& vlf : vlfs) {
            EXPECT_EQ(vlf.lastLsn.vlfNum, vlf.vlfLsn.vlfNum) << "the end LSN of the VLF's own set";
            got.push_back(vlf.vlfLsn.vlfNum);
        }
        EXPECT_EQ(got, c.vlfs);
        // Sets are accepted by database name, whatever their type. A full backup followed by a log
        // backup counts 2 sets but gives 1 VLF.
        EXPECT_EQ(reader.GetAcceptedSets(), c.sets.size());
    }
}

// A stream of 5 bytes at a multiple of 4 puts the next header 28 bytes on,
// and a 10-byte data stream read with a buffer of 8 gives 8, 2, the end.
TEST_F(VlogMtfTest, StreamAlignmentAndPartialReads) {
    MtfWriter writer;
    const fs::path path = m_dir / "ten.bak";
    MtfSetInfo info;
    info.backupType = 'D';
    info.databaseName = u"Ledger";
    ASSERT_TRUE(writer.Create(path.string()));
    ASSERT_TRUE(writer.BeginSet(info));
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(writer.AddDataStream(eight, sizeof(eight)));  // 10 bytes with the padding
    ASSERT_TRUE(writer.Finish());
    std::vector<uint8_t> file = ReadAll(path);
    // Taken from the manifest, so the edits below follow the writer's layout rather than a fixed
    // offset.
    const uint64_t stream = writer.Manifest().sets[0].data[0].streamPosition;

    // Shorten the data stream to 5 bytes: the empty closing stream moves to
    // stream + 28, where the reader must find it.
    std::vector<uint8_t> five = file;
    ByteIo::PutU64(&five[stream + Mtf::kStreamLengthOffset], 5);
    FixStreamChecksum(five, stream);
    // The header moves because 22 + 10 = 32 becomes 22 + 5 = 27, rounded up to 28. It is copied
    // from the unchanged file, and its checksum stays right since it covers only the header's own
    // bytes. What follows it is no longer in place, so the test goes no further than this stream.
    std::memmove(&five[stream + 28], &file[stream + 32], Mtf::kStreamHeaderSize);
    WriteAll(m_dir / "five.bak", five);
    {
        CVlogMtf reader;
        int isTape = 0, end = 0;
        ASSERT_EQ(reader.OpenFile((m_dir / "five.bak").u16string(), "Ledger", &isTape), 1);
        ASSERT_EQ(reader.FindDataStream(&end), 1);
        EXPECT_EQ(reader.GetRemainingStreamBytes(), 5u);
        // The 5 data bytes have not been read, so this call has to skip them and the alignment
        // byte itself.
        ASSERT_EQ(reader.FindDataStream(&end), 1) << SbxGetLastErrorMsg();
        ASSERT_EQ(end, 0);
        EXPECT_EQ(reader.GetStreamDataPosition(), stream + 28 + Mtf::kStreamHeaderSize);
        EXPECT_EQ(reader.GetRemainingStreamBytes(), 0u);
    }
    CVlogMtf reader;
    int isTape = 0, end = 0;
    ASSERT_EQ(reader.OpenFile(path.u16string(), "Ledger", &isTape), 1);
    ASSERT_EQ(reader.FindDataStream(&end), 1);
    uint8_t buffer[8];
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadStreamData(buffer, 8, &got, &end), 1);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(end, 0);
    // The first read gives the 2 bytes of padding and then 1 to 6. The second gives 7 and 8, so 8
    // lands at index 1.
    EXPECT_EQ(buffer[2], 1);
    ASSERT_EQ(reader.ReadStreamData(buffer, 8, &got, &end), 1);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer[1], 8);
    // The read that empties the stream does not report the end; it takes one more, which gives 0
    // bytes.
    ASSERT_EQ(reader.ReadStreamData(buffer, 8, &got, &end), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(end, 1);
}

// Damaged backups: each is refused with its text, quickly, and reads
// nothing outside the file or the reader's buffers.
TEST_F(VlogMtfTest, DamagedBackupsAreRefused) {
    MtfWriter writer;
    const fs::path good = WriteLogBackup(writer);
    const std::vector<uint8_t> original = ReadAll(good);
    const auto& set = writer.Manifest().sets.at(0);
    const uint64_t mqtl = set.vlfs[0].streamPosition;
    const uint64_t config = set.configStreamPosition;
    // The soft filemark block behind the media header.
    const uint64_t filemark = static_cast<uint64_t>(
        std::search(original.begin(), original.end(), std::begin("SFMB"), std::begin("SFMB") + 4) - original.begin());
    // A search without a hit gives the file's size, which would make the edits below write past
    // the buffer.
    ASSERT_LT(filemark, original.size());

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* database;
        int expectedResult;     // of the whole read: 1 success, 0 refused
        const char* expectedText;  // start of the last error text
        int expectedVlfs;
    };
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t>&) {}, "Ledger", 1, "", 3},
        {"bad stream checksum",
         [&](std::vector<uint8_t>& b) { b[mqtl + Mtf::kStreamLengthOffset] ^= 0x01; }, "Ledger", 0,
         "Unknown MTF block type", 0},
        {"zero skip with zero filemark size",
         [&](std::vector<uint8_t>& b) {
             // Both values must be 0. A block without a first event offset falls back on the
             // filemark size, so with only one of them cleared the reader could still move on.
             // With both, it would stay at the same block for good unless it refuses.
             ByteIo::PutU16(&b[Mtf::kTapeSoftFilemarkOffset], 0);
             FixBlockChecksum(b, 0);
             ByteIo::PutU16(&b[filemark + Mtf::kBlockFirstEventOffset], 0);
             FixBlockChecksum(b, filemark);
         },
         "Ledger", 0, "Invalid MTF file format", 0},
        {"stream length near 2^64",
         [&](std::vector<uint8_t>& b) {
             // The length is 2^64 - 9. Added to a position with the 22-byte header and the
             // rounding it wraps round, and the next header seems to lie 16 bytes on, inside the
             // file. The reader has to notice the overflow instead of following it.
             ByteIo::PutU64(&b[mqtl + Mtf::kStreamLengthOffset], ~0ull - 8);
             FixStreamChecksum(b, mqtl);
         },
         "Ledger", 0, "Invalid MTF file format", 0},
        {"log size beyond its stream",
         [&](std::vector<uint8_t>& b) { ByteIo::PutU64(&b[set.vlfs[0].mstlPosition + Mtf::kMstlEndOffset], 1ull << 40); },
         "Ledger", 0, "Invalid MTF file format", 0},
        {"name offset past the record",
         [&](std::vector<uint8_t>& b) {
             // No checksum is renewed here, because the name offset lies in the stream's data and
             // the stream checksum covers only its header.
             ByteIo::PutU16(&b[config + Mtf::kStreamHeaderSize + Mtf::kConfigNameOffsetOffset], 0xFFF0);
         },
         "Ledger", 0, "Invalid MTF file format", 0},
        {"name length past the record",
         [&](std::vector<uint8_t>& b) {
             ByteIo::PutU16(&b[config + Mtf::kStreamHeaderSize + Mtf::kConfigNameLengthOffset], 0xFFFF);
         },
         "Ledger", 0, "Invalid MTF file format", 0},
        {"file under 512 bytes", [](std::vector<uint8_t>& b) { b.resize(300); }, "Ledger", 0,
         "Media header is not found in the file", 0},
        {"not a tape file", [](std::vector<uint8_t>& b) { std::memcpy(b.data(), "TAPX", 4); }, "Ledger", 0,
         "Media header is not found in the file", 0},
        {"cut inside the first log block",
         [&](std::vector<uint8_t>& b) { b.resize(set.vlfs[0].payloadPosition + 30); }, "Ledger", 0,
         "Invalid MTF file format", 0},
        {"another database's backup", [](std::vector<uint8_t>&) {}, "Payroll", 1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Damage is done to a fresh copy, so the cases don't add up.
        std::vector<uint8_t> bytes = original;
        c.damage(bytes);
        const fs::path path = m_dir / "damaged.trn";
        WriteAll(path, bytes);
        // Runs apart from the test thread so that a reader caught in a loop can be noticed by the
        // time limit. The lambda works on references to the loop's variables, so the result must
        // be fetched before this pass ends.
        auto run = std::async(std::launch::async, [&]() {
            // The text is cleared, set and read in the same thread, which works whether or not it
            // is kept for each thread separately.
            SbxSetLastErrorMsg("");
            int fd = ::open(path.c_str(), O_RDONLY);
            CVlogMtf reader;
            int result = reader.Open(c.database, fd);
            int vlfs = 0;
            while (result) {
                VLF_ENTRY vlf;
                int end = 0, found = 0;
                result = reader.NextLogVlf(&vlf, &end, &found);
                // A failed call ends the loop with result 0, while VLFs counted before it still go
                // into the tuple. A damaged case must therefore also show that none was handed out
                // first.
                if (!result || !found) break;
                ++vlfs;
            }
            ::close(fd);
            return std::make_tuple(result, vlfs, SbxGetLastErrorMsg());
        });
        if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader did not finish";
            // The future from std::async waits for its thread when it is destroyed, so leaving the
            // test normally would hang with the reader. Ending the process is the way out;
            // TearDown does not run then.
            std::_Exit(1);
        }
        auto [result, vlfs, text] = run.get();
        EXPECT_EQ(result, c.expectedResult) << text;
        EXPECT_EQ(vlfs, c.expectedVlfs);
        // rfind with position 0 tests whether the text starts with the expected one. An empty
        // expected text matches whatever is there, so the two successful cases are judged by
        // result and count alone.
        EXPECT_EQ(text.rfind(c.expectedText, 0), 0u) << text;
    }
}

TEST_F(VlogMtfTest, ShortFileIsNoTapeFileAndOpensNothing) {
    const fs::path path = m_dir / "short.bak";
    // One byte short of 512, and with the right type at the start, so the size alone must decide.
    std::vector<uint8_t> bytes(511, 0);
    std::memcpy(bytes.data(), "TAPE", 4);
    WriteAll(path, bytes);
    int isTape = 1;
    ASSERT_EQ(CVlogMtf::IsTapeFile(path.u16string(), &isTape), 1);
    EXPECT_EQ(isTape, 0);
    CVlogMtf reader;
    isTape = 1;
    // OpenFile treats a file that is no tape file as an answer, not an error: it returns 1 with
    // isTape 0. Open on a short file, as in the damaged cases, returns 0 with an error text.
    ASSERT_EQ(reader.OpenFile(path.u16string(), "Ledger", &isTape), 1);
    EXPECT_EQ(isTape, 0);
    EXPECT_FALSE(reader.IsOpened());
    EXPECT_EQ(reader.GetHandle(), -1);

    EXPECT_EQ(CVlogMtf::IsTapeFile((m_dir / "missing.bak").u16string(), &isTape), 0);
    EXPECT_EQ(SbxGetLastErrorMsg().rfind("Failed to open the backup file, ", 0), 0u) << SbxGetLastErrorMsg();
}

// A schema file of the reader's own extractor: vendor "Cv", records of a
// fixed head and a tail.
TEST_F(VlogMtfTest, SchemaFileStreamsAndRecords) {
    std::vector<uint8_t> file(4096, 0);
    // The checksum comes last because it covers the type and the offset written before it.
    auto block = [&](size_t at, const char* type, uint16_t firstEvent) {
        std::memcpy(&file[at], type, 4);
        ByteIo::PutU16(&file[at + Mtf::kBlockFirstEventOffset], firstEvent);
        FixBlockChecksum(file, at);
    };
    // Writes one stream and returns where the next one may start, rounded up to a multiple of 4 as
    // the reader expects it.
    auto stream = [&](size_t at, const char* id, const std::vector<uint8_t>& data) {
        std::memcpy(&file[at], id, 4);
        ByteIo::PutU64(&file[at + Mtf::kStreamLengthOffset], data.size());
        FixStreamChecksum(file, at);
        std::copy(data.begin(), data.end(), file.begin() + at + Mtf::kStreamHeaderSize);
        return (at + Mtf::kStreamHeaderSize + data.size() + 3) & ~size_t{3};
    };
    // The vendor and the filemark size must be in place before block() is called for offset 0, as
    // that call computes the checksum over the header.
    std::memcpy(&file[Mtf::kTapeVendorIdOffset], "Cv", 2);
    ByteIo::PutU16(&file[Mtf::kTapeSoftFilemarkOffset], 1);
    block(0, "TAPE", 512);
    // The first event lies 600 bytes from the block itself, so 512 + 600 = 1112 is where the first
    // stream goes.
    block(512, "SSET", 600);
    // TwSU: head of 4 bytes, tail length at head offset 2.
    const std::vector<uint8_t> users = {7, 0, 3, 0, 'a', 'b', 'c', 9, 0, 1, 0, 'z'};
    size_t next = stream(1112, "TwSU", users);
    // A padding stream between the two schema streams. The second NextSchemaStream must pass over
    // it and return TwSD.
    next = stream(next, "SPAD", {0, 0});
    // TwSD: the head is the tail's length.
    next = stream(next, "TwSD", {2, 0, 'x', 'y', 1});
    block(next, "ESET", 0);
    // Cuts the file 512 bytes after the start of the closing block, so no zero bytes follow that
    // could be taken for another header.
    file.resize(next + 512);
    const fs::path path = m_dir / "schema.cvs";
    WriteAll(path, file);

    CVlogMtf reader;
    int isTape = 0;
    ASSERT_EQ(reader.OpenFile(path.u16string(), "", &isTape), 1) << SbxGetLastErrorMsg();
    EXPECT_TRUE(reader.IsSchemaFile());
    char tag[4];
    int end = 0;
    ASSERT_EQ(reader.NextSchemaStream(tag, &end), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(end, 0);
    EXPECT_EQ(std::string(tag, 4), "TwSU");
    uint8_t record[64];
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadSchemaRecord(record, sizeof(record), &got, &end), 1);
    // The head is 4 bytes and its tail length is 3, which makes 7. The second record has a tail of
    // 1 and comes to 5.
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(std::memcmp(record + 4, "abc", 3), 0);
    // Going back by the size of the record just read puts the reader at the record's start, so the
    // same 7 bytes come again.
    ASSERT_EQ(reader.SeekBack(7), 1);
    ASSERT_EQ(reader.ReadSchemaRecord(record, sizeof(record), &got, &end), 1);
    EXPECT_EQ(got, 7u);
    // The refused read must not use up the record: the next call, with room enough, gets the same
    // 5 bytes from their head on.
    EXPECT_EQ(reader.ReadSchemaRecord(record, 4, &got, &end), 0) << "a record larger than the buffer";
    ASSERT_EQ(reader.ReadSchemaRecord(record, sizeof(record), &got, &end), 1);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(record[4], 'z');
    ASSERT_EQ(reader.ReadSchemaRecord(record, sizeof(record), &got, &end), 1);
    EXPECT_EQ(end, 1);
    // The whole stream holds 12 bytes, so going back 100 would leave it and is refused.
    EXPECT_EQ(reader.SeekBack(100), 0);

    ASSERT_EQ(reader.NextSchemaStream(tag, &end), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(std::string(tag, 4), "TwSD");
    ASSERT_EQ(reader.ReadSchemaRecord(record, sizeof(record), &got, &end), 1);
    // The length 2 is the head and takes 2 bytes itself, so the record is 4 bytes. The fifth byte
    // of the stream stays unread, and the next NextSchemaStream must step over it.
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(record[3], 'y');
    ASSERT_EQ(reader.NextSchemaStream(tag, &end), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(end, 1);
}

TEST_F(VlogMtfTest, BackupFileProxyReadsItsFileAndHandsTheRestToTheOnlineLog) {
    const fs::path path = m_dir / "proxy.bin";
    std::vector<uint8_t> bytes(20000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    WriteAll(path, bytes);
    SorbexTesting::MemoryFileProxy online;
    // Files that end where the forwarded reads start, so nothing is copied
    // into the small buffer; the page request finds its whole page.
    online.files[0].resize(4096);
    // Page 20 is the 21st page when counting from 0, so 21 pages are the least that hold it.
    online.dataFiles[1].resize(21 * kSqlPageSize);
    online.dataFiles[3].resize(kSqlPageSize);
    CBackupFileProxy proxy(path.u16string(), &online);
    ASSERT_TRUE(proxy.IsValid());
    EXPECT_EQ(proxy.GetNumberOfFiles(), 1u);
    EXPECT_GE(proxy.GetHandle(), 0);
    uint8_t buffer[100];
    uint32_t got = 0;
    ASSERT_EQ(proxy.ReadLogFile(1, 19950, 100, buffer, &got), 1);
    // 20000 - 19950 leaves 50 of the 100 bytes asked for. The call still succeeds, so a caller
    // must go by the count.
    EXPECT_EQ(got, 50u) << "a read at the end of the file gives what is there";
    EXPECT_EQ(buffer[0], bytes[19950]);
    ASSERT_EQ(proxy.ReadLogFile(0, 4096, 100, buffer, &got), 1);
    BYTE* page = nullptr;
    EXPECT_EQ(proxy.ReadPage(1, 20, 77, &page), 1);
    EXPECT_EQ(proxy.ReadDataFile(3, 8192, 8192, buffer, &got), 1);
    proxy.SetReadAhead(2);
    proxy.FlushCache();
    // The read of file 1 is missing from the list because the proxy served it itself. The other
    // calls must arrive in this order with their arguments unchanged.
    EXPECT_EQ(online.calls, (std::vector<std::string>{"log 0 4096 100", "page 1 20 77", "data 3 8192 8192",
                                                      "readahead 2", "flush"}));

    CBackupFileProxy missing((m_dir / "missing.trn").u16string(), &online);
    EXPECT_FALSE(missing.IsValid());
    EXPECT_EQ(SbxGetLastErrorMsg().rfind("Failed to open the backup file", 0), 0u);
    // A proxy whose file did not open fails a read of file 1 instead of passing it to the online
    // log.
    EXPECT_EQ(missing.ReadLogFile(1, 0, 10, buffer, &got), 0);
}

TEST_F(VlogMtfTest, LocalFileProxyReadsWholePagesOnly) {
    const fs::path path = m_dir / "pages.bin";
    std::vector<uint8_t> bytes(8192 * 2 + 4096);
    // Bytes carry their page number plus 1: page 0 holds 1, page 1 holds 2, and the half page at
    // the end holds 3.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 8192 + 1);
    WriteAll(path, bytes);
    CLocalFileProxy proxy(path.u16string());
    ASSERT_TRUE(proxy.IsValid());
    std::vector<BYTE> pageBuffer(8192);
    // The proxy fills the buffer that this pointer names, which is why the checks look into
    // pageBuffer.
    BYTE* page = pageBuffer.data();
    ASSERT_EQ(proxy.ReadPage(1, 1, 0, &page), 1);
    EXPECT_EQ(pageBuffer[0], 2);
    EXPECT_EQ(pageBuffer[8191], 2);
    // Page 2 starts at 16384 and the file ends at 20480, so only 4096 of its 8192 bytes exist.
    EXPECT_EQ(proxy.ReadPage(1, 2, 0, &page), 0) << "half a page";
    EXPECT_EQ(proxy.ReadPage(1, 9, 0, &page), 0) << "past the end";
    uint32_t got = 0;
    // This read isn't bound to pages. It crosses from page 0 to page 1 at 8192, so its 4 bytes are
    // 1, 1, 2, 2.
    EXPECT_EQ(proxy.ReadDataFile(1, 8190, 4, pageBuffer.data(), &got), 1);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(pageBuffer[1], 1);
    EXPECT_EQ(pageBuffer[2], 2);
    EXPECT_EQ(proxy.Attach("server", "pipe", 1), 0);

    CLocalFileProxy missing((m_dir / "missing.bak").u16string());
    // Unlike CBackupFileProxy, IsValid says nothing here about the file. A caller learns of a
    // missing file only from a read that returns 0.
    EXPECT_TRUE(missing.IsValid()) << "valid whether or not the file opened";
    EXPECT_EQ(missing.ReadLogFile(1, 0, 4, pageBuffer.data(), &got), 0);
    EXPECT_EQ(missing.ReadPage(1, 0, 0, &page), 0);
}

}  // namespace
