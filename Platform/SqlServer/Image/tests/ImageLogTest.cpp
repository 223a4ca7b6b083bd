// The log file the builder writes, read back by the tests' own strict
// reader: every block and record the manifest names is where it says, with
// the bytes the script asked for, and the checkpoint, boot page and data
// pages carry what the readers expect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"

using namespace SqlStandin::Image;
using namespace ImageTest;
namespace P = SqlStandin::Image::PageLayout;

namespace {

std::string Hex(size_t bytes, unsigned seed) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned v = (i * 31 + seed * 17 + 5) & 0xFF;
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

SqlDateTime Time(const char* text) {
    SqlDateTime t;
    EXPECT_TRUE(ParseDateTime(text, t)) << text;
    return t;
}

std::u16string Utf16At(const uint8_t* p, size_t bytes) {
    std::u16string s;
    for (size_t i = 0; i + 1 < bytes; i += 2) s += static_cast<char16_t>(U16(p + i));
    return s;
}

class SqlServerImageBuilderLogTest : public ImageFixture {};

// The walk of the written log equals the manifest: the same blocks and
// records at the same offsets and LSNs, and each record holds the fields
// the script gave it.
TEST_F(SqlServerImageBuilderLogTest, WalkOfTheLogEqualsTheManifest) {
    const std::string script =
        "database Shop dbid=7 version=8 firstseq=0x21 firstxact=0x3f0\n"
        "vlf size=64KB count=2\n"
        "vlf size=32KB\n"
        "time 2026-12-01T10:00:00\n"
        "begin T1 name=\"Order entry\" uid=5 spid=53 time=2026-12-01T10:00:00.997 word=0x1234 xword=7\n"
        "insert T1 object=2009058193 index=0 rowid=120:1:3 body=" + Hex(40, 1) + "\n"
        "begin T2 name=\xce\x94" "elta uid=1 spid=51\n"
        "modify T1 context=CLUSTERED flags=0x10 body=" + Hex(1500, 2) + "\n"
        "insert T2 body=" + Hex(3, 3) + "\n"
        "record - op=MARK_DDL body=" + Hex(8, 4) + "\n"
        "commit T1\n"
        "delete T2 context=19 body=" + Hex(60, 5) + "\n"
        "abort T2 time=2026-12-01T11:30:00.003\n"
        "begin T3 xact=0001:00000009\n"
        "modify-columns T3 body=" + Hex(3000, 6) + "\n"
        "delete-split T3\n"
        "commit T3\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const LogWalk walk = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(walk.error, "");

    ASSERT_EQ(walk.blocks.size(), m.blocks.size());
    bool multiSector = false;
    for (size_t i = 0; i < m.blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i + 1));
        EXPECT_EQ(walk.blocks[i].fileOffset, m.blocks[i].fileOffset);
        EXPECT_EQ(walk.blocks[i].lsn, m.blocks[i].lsn);
        EXPECT_EQ(walk.blocks[i].size, m.blocks[i].size);
        EXPECT_EQ(walk.blocks[i].records, m.blocks[i].records);
        EXPECT_EQ(walk.blocks[i].prev, m.blocks[i].prev);
        EXPECT_EQ(walk.blocks[i].slotArray, m.blocks[i].slotArray);
        multiSector = multiSector || m.blocks[i].sectors >= 3;
    }
    EXPECT_TRUE(multiSector) << "the script should give a block of three sectors or more";

    ASSERT_EQ(walk.records.size(), m.records.size());
    ASSERT_EQ(m.records.size(), 13u);
    for (size_t i = 0; i < m.records.size(); ++i) {
        const ManifestRecord& r = m.records[i];
        const std::vector<uint8_t>& b = walk.records[i].bytes;
        SCOPED_TRACE("record " + LsnText(r.lsn) + " " + OperationName(r.op));
        EXPECT_EQ(walk.records[i].lsn, r.lsn);
        EXPECT_EQ(walk.records[i].fileOffset, r.fileOffset);
        EXPECT_EQ(U16(&b[L::kRecLength]), r.length);
        EXPECT_EQ(b.size(), r.length);
        EXPECT_EQ(LsnAt(&b[L::kRecPrevLsn]), r.prev);
        EXPECT_EQ(b[L::kRecOperation], r.op);
        EXPECT_EQ(b[L::kRecContext], r.context);
        EXPECT_EQ(U32(&b[L::kRecXactLow]), r.xact.low);
        EXPECT_EQ(U16(&b[L::kRecXactHigh]), r.xact.high);
        EXPECT_EQ(U16(&b[L::kRecFlags]), r.flags);
        if (i > 0) {
            EXPECT_LT(CompareLsn(m.records[i - 1].lsn, r.lsn), 0);
        }
    }
    // The fields as the script gave them.
    const auto& rec = m.records;
    const std::vector<uint8_t>& begin1 = walk.records[0].bytes;
    EXPECT_EQ(rec[0].op, L::kOpBeginXact);
    EXPECT_EQ(rec[0].xact, (XactId{0x3f0, 0}));
    EXPECT_TRUE(rec[0].prev.IsNull());
    EXPECT_EQ(U16(&begin1[L::kBeginUid]), 5);
    EXPECT_EQ(U32(&begin1[L::kBeginSpid]), 53u);
    EXPECT_EQ(U16(&begin1[L::kBeginWord]), 0x1234);
    EXPECT_EQ(U16(&begin1[L::kBeginXactWord]), 7);
    const SqlDateTime t1 = Time("2026-12-01T10:00:00.997");
    EXPECT_EQ(U32(&begin1[L::kBeginTime + L::kDateTimeTicks]), t1.ticks);
    EXPECT_EQ(static_cast<int32_t>(U32(&begin1[L::kBeginTime + L::kDateTimeDays])), t1.days);
    EXPECT_EQ(t1.ticks, 10u * 3600 * 300 + 299);
    EXPECT_EQ(DateTimeText(t1), "2026-12-01T10:00:00.997");
    EXPECT_EQ(U16(&begin1[L::kBeginNamePresent]), 1);
    ASSERT_EQ(U16(&begin1[L::kBeginNameLength]), 22);
    EXPECT_EQ(Utf16At(&begin1[L::kBeginName], 22), u"Order entry");
    EXPECT_EQ(Utf16At(&walk.records[2].bytes[L::kBeginName], U16(&walk.records[2].bytes[L::kBeginNameLength])),
              u"\u0394elta");
    EXPECT_EQ(rec[2].xact, (XactId{0x3f1, 0}));
    // The row operation: locator fields laid over the body.
    const std::vector<uint8_t>& insert1 = walk.records[1].bytes;
    EXPECT_EQ(rec[1].context, L::kContextHeap);
    EXPECT_EQ(U32(&insert1[L::kRowPage]), 120u);
    EXPECT_EQ(U16(&insert1[L::kRowFile]), 1);
    EXPECT_EQ(U16(&insert1[L::kRowSlot]), 3);
    EXPECT_EQ(U32(&insert1[L::kRowObjectId]), 2009058193u);
    std::vector<uint8_t> body(insert1.begin() + L::kRowLocatorEnd, insert1.begin() + L::kRecBody + 40);
    std::vector<uint8_t> given;
    for (size_t i = L::kRowLocatorEnd - L::kRecBody; i < 40; ++i) given.push_back((i * 31 + 17 + 5) & 0xFF);
    EXPECT_EQ(body, given);
    EXPECT_EQ(rec[1].prev, rec[0].lsn);
    EXPECT_EQ(rec[3].prev, rec[1].lsn);
    EXPECT_EQ(rec[3].context, L::kContextClustered);
    EXPECT_EQ(rec[3].flags, 0x10);
    EXPECT_EQ(rec[4].bodyLength, 3);
    EXPECT_EQ(rec[4].length, 28);
    EXPECT_TRUE(rec[5].xact.IsNull());
    EXPECT_EQ(rec[5].op, L::kOpMarkDdl);
    // COMMIT_XACT and ABORT_XACT carry the time and the begin LSN; the
    // transaction's records chain back through their previous LSNs.
    const std::vector<uint8_t>& commit1 = walk.records[6].bytes;
    EXPECT_EQ(rec[6].op, L::kOpCommitXact);
    EXPECT_EQ(LsnAt(&commit1[L::kEndBeginLsn]), rec[0].lsn);
    EXPECT_EQ(rec[6].prev, rec[3].lsn);
    const std::vector<uint8_t>& abort2 = walk.records[8].bytes;
    EXPECT_EQ(rec[8].op, L::kOpAbortXact);
    EXPECT_EQ(LsnAt(&abort2[L::kEndBeginLsn]), rec[2].lsn);
    EXPECT_EQ(rec[8].prev, rec[7].lsn);
    EXPECT_EQ(rec[7].context, 19);
    EXPECT_EQ(U32(&abort2[L::kEndTime]), Time("2026-12-01T11:30:00.003").ticks);
    EXPECT_EQ(rec[9].xact, (XactId{9, 1}));
    EXPECT_EQ(rec[11].op, L::kOpDeleteSplit);
    // A block ends at every commit and abort.
    EXPECT_NE(rec[6].block, rec[7].block);
    EXPECT_NE(rec[8].block, rec[9].block);
}

// VLFs that cannot take the next block are closed with a block without
// records that reaches their end; each VLF's first block has no previous
// block; sequence numbers follow the file order; unused VLFs have parity 0.
// A transaction id names one open transaction at a time: a begin with the id
// of an open one is refused, and the id is taken again once that one ended.
TEST_F(SqlServerImageBuilderLogTest, AnOpenTransactionsIdIsRefusedAndAnEndedOnesIsTaken) {
    const std::string head = "database Shop\nvlf size=64KB count=2\nbegin T0\ncommit T0\n";
    ImageManifest m;
    EXPECT_FALSE(Build(head + "begin T1 xact=0001:00000009\nbegin T2 xact=0001:00000009\n", m));
    EXPECT_NE(m_err.find("transaction id 0001:00000009 is in use by T1"), std::string::npos) << m_err;
    EXPECT_TRUE(Build(head + "begin T1 xact=0001:00000009\ncommit T1\nbegin T2 xact=0001:00000009\ncommit T2\n", m))
        << m_err;
}

TEST_F(SqlServerImageBuilderLogTest, FullVlfsAreClosedAndUnusedOnesCarryNoParity) {
    std::string script = "database Small firstseq=40\nvlf size=12KB count=6 parity=0x80\nvlf size=16KB count=2\n";
    for (int t = 0; t < 5; ++t) {
        script += "begin T" + std::to_string(t) + "\n";
        script += "insert T" + std::to_string(t) + " body=" + Hex(900 + 100 * t, t) + "\n";
        script += "commit T" + std::to_string(t) + "\n";
    }
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const LogWalk walk = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.vlfs.size(), 8u);
    ASSERT_EQ(m.vlfs.size(), 8u);
    size_t used = 0;
    for (size_t i = 0; i < m.vlfs.size(); ++i) {
        SCOPED_TRACE("vlf " + std::to_string(i + 1));
        EXPECT_EQ(walk.vlfs[i].seq, m.vlfs[i].seq);
        EXPECT_EQ(walk.vlfs[i].parity, m.vlfs[i].parity);
        EXPECT_EQ(walk.vlfs[i].size, m.vlfs[i].size);
        if (m.vlfs[i].seq == 0) {
            EXPECT_EQ(walk.vlfs[i].parity, 0);
            EXPECT_EQ(walk.vlfs[i].status, L::kVlfStatusUnused);
            continue;
        }
        EXPECT_EQ(m.vlfs[i].seq, 40 + i);
        EXPECT_EQ(walk.vlfs[i].parity, i < 6 ? 0x80 : 0x40);
        ++used;
    }
    ASSERT_GE(used, 3u);
    ASSERT_LT(used, 8u) << "the last VLF should stay unused";
    // Every used VLF but the last ends exactly at its end.
    for (size_t i = 0; i + 1 < used; ++i) EXPECT_EQ(m.vlfs[i].usedEnd, m.vlfs[i].size) << "vlf " << i + 1;
    bool sawFiller = false;
    for (const ManifestBlock& b : m.blocks) {
        const ManifestVlf& v = m.vlfs[b.vlfIndex - 1];
        if (b.fileOffset == v.fileOffset + L::kVlfHeaderArea) {
            EXPECT_EQ(b.prev, 0) << "block " << b.ordinal;
        }
        if (b.records == 0) {
            sawFiller = true;
            EXPECT_EQ(b.fileOffset + b.size, v.fileOffset + v.size);
        }
    }
    EXPECT_TRUE(sawFiller);
    EXPECT_EQ(walk.records.size(), 15u);
}

// A checkpoint writes BEGIN_CKPT, XACT_CKPT with the open transactions and
// END_CKPT in one block; the boot page names it, and the LSNs of the last
// backups; the data file's header pages are in place.
TEST_F(SqlServerImageBuilderLogTest, CheckpointListsOpenTransactionsAndBootPageNamesIt) {
    const std::string script =
        "database Ck\nvlf size=64KB count=3\n"
        "begin A\ninsert A body=00112233\n"
        "begin B\ninsert B body=44556677\ninsert A body=8899\n"
        "begin C\ncommit C\n"
        "backup log ck1.trn\n"
        "begin D\n"
        "checkpoint time=2026-12-02T08:00:00\n"
        "insert D body=01\n"
        "commit D\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const LogWalk walk = WalkLogFile(ReadAll(m.logPath));
    ASSERT_EQ(walk.error, "");
    size_t begin = 0;
    while (begin < m.records.size() && m.records[begin].op != L::kOpBeginCkpt) ++begin;
    ASSERT_LT(begin + 2, m.records.size());
    const ManifestRecord& bc = m.records[begin];
    const ManifestRecord& xc = m.records[begin + 1];
    const ManifestRecord& ec = m.records[begin + 2];
    ASSERT_EQ(xc.op, L::kOpXactCkpt);
    ASSERT_EQ(ec.op, L::kOpEndCkpt);
    EXPECT_EQ(bc.block, ec.block);
    EXPECT_EQ(ec.prev, bc.lsn);
    EXPECT_TRUE(bc.xact.IsNull() && xc.xact.IsNull() && ec.xact.IsNull());
    const std::vector<uint8_t>& bytes = walk.records[begin + 1].bytes;
    ASSERT_EQ(U16(&bytes[L::kXactCkptCount]), 3);
    // A, B, D are open: first LSN the BEGIN_XACT, last LSN their last record.
    struct Want {
        size_t first, last;
    } want[] = {{0, 4}, {2, 3}, {7, 7}};
    ASSERT_EQ(m.records[7].op, L::kOpBeginXact);
    for (size_t k = 0; k < 3; ++k) {
        const uint8_t* e = &bytes[L::kXactCkptEntries + k * L::kXactCkptEntrySize];
        SCOPED_TRACE("entry " + std::to_string(k));
        EXPECT_EQ(U32(e + L::kXactEntryXactLow), m.records[want[k].first].xact.low);
        EXPECT_EQ(U16(e + L::kXactEntryXactHigh), m.records[want[k].first].xact.high);
        EXPECT_EQ(LsnAt(e + L::kXactEntryFirstLsn), m.records[want[k].first].lsn);
        EXPECT_EQ(LsnAt(e + L::kXactEntryLastLsn), m.records[want[k].last].lsn);
        EXPECT_EQ(xc.open[k].first, m.records[want[k].first].lsn);
    }
    EXPECT_EQ(U32(&walk.records[begin].bytes[L::kCkptTime]), Time("2026-12-02T08:00:00").ticks);
    // The block after the checkpoint's holds the next record.
    EXPECT_NE(m.records[begin + 3].block, ec.block);

    const std::vector<uint8_t> data = ReadAll(m.dataPath);
    ASSERT_EQ(data.size(), m.dataPages * P::kPageSize);
    EXPECT_EQ(data[P::kHeaderVersion], 1);
    EXPECT_EQ(data[P::kType], P::kTypeFileHeader);
    const uint8_t* boot = data.data() + P::kBootPage * P::kPageSize;
    EXPECT_EQ(boot[P::kType], P::kTypeBoot);
    EXPECT_EQ(U32(boot + P::kThisPage), 9u);
    EXPECT_EQ(LsnAt(boot + P::kBootLastCheckpointLsn), bc.lsn);
    EXPECT_EQ(m.lastCheckpointLsn, bc.lsn);
    ASSERT_EQ(m.backups.size(), 1u);
    EXPECT_EQ(LsnAt(boot + P::kBootLastBackupLsn), m.backups[0].last);
    // The cut lies before D's BEGIN_XACT, the first record of the next block.
    EXPECT_EQ(m.backups[0].last, m.records[7].lsn);
    EXPECT_TRUE(LsnAt(boot + P::kBootLastDbBackupLsn).IsNull());
}

TEST_F(SqlServerImageBuilderLogTest, BootCommandOverridesTheBootPageLsns) {
    ImageManifest m;
    ASSERT_TRUE(Build("database B\nvlf size=16KB\nbegin T\ncommit T\ncheckpoint\n"
                      "boot lastdbbackup=7:10:1 lastckpt=0:0:0\n",
                      m))
        << m_err;
    const std::vector<uint8_t> data = ReadAll(m.dataPath);
    EXPECT_EQ(LsnAt(data.data() + P::kBootPage * P::kPageSize + P::kBootLastDbBackupLsn), (Lsn{7, 16, 1}));
    EXPECT_TRUE(LsnAt(data.data() + P::kBootPage * P::kPageSize + P::kBootLastCheckpointLsn).IsNull());
}

// Torn-page bits: sectors 1 to 15 end in the pattern, the torn bits keep
// what the pattern replaced, and putting those bits back gives the page's
// own bytes; a damaged page has one sector with the other pattern.
TEST_F(SqlServerImageBuilderLogTest, DataPagesCarryTornBitsThatRestoreTheirBytes) {
    const size_t fillBytes = P::kPageSize - P::kHeaderSize - 2;
    const std::string fill = Hex(fillBytes, 9);
    ImageManifest m;
    ASSERT_TRUE(Build("database Pg\n"
                      "datafile pages=12\nvlf size=16KB\n"
                      "page 20 object=1977058079 torn=2 fill=" + fill + "\n"
                      "page 21 object=5 type=index torn=off fill=" + fill + "\n"
                      "page 22 object=6\n"
                      "damage page 22 kind=torn\n",
                      m))
        << m_err;
    const std::vector<uint8_t> data = ReadAll(m.dataPath);
    ASSERT_EQ(m.dataPages, 23u);
    ASSERT_EQ(data.size(), 23 * P::kPageSize);
    std::vector<uint8_t> want;
    for (size_t i = 0; i < fillBytes; ++i) want.push_back((i * 31 + 9 * 17 + 5) & 0xFF);
    for (uint32_t number : {20u, 21u, 22u}) {
        SCOPED_TRACE("page " + std::to_string(number));
        std::vector<uint8_t> page(data.begin() + number * P::kPageSize, data.begin() + (number + 1) * P::kPageSize);
        EXPECT_EQ(page[P::kType], number == 21 ? P::kTypeIndex : P::kTypeData);
        EXPECT_EQ(U32(&page[P::kThisPage]), number);
        EXPECT_EQ(U16(&page[P::kThisPage + 4]), 1);
        const uint32_t torn = U32(&page[P::kTornBits]);
        const bool valid = (U16(&page[P::kFlagBits]) & P::kFlagTornBitsValid) != 0;
        EXPECT_EQ(valid, number != 21);
        bool torn22 = false;
        if (valid) {
            const uint32_t p = torn & 3;
            EXPECT_EQ(p, number == 20 ? 2u : 1u);
            for (uint32_t k = 1; k < 16; ++k) {
                uint8_t& last = page[(k + 1) * P::kSectorSize - 1];
                if ((last & 3) != p) torn22 = true;
                last = static_cast<uint8_t>((last & ~3) | ((torn >> (2 * k)) & 3));
            }
        }
        EXPECT_EQ(torn22, number == 22);
        if (number != 22) {
            EXPECT_EQ(std::vector<uint8_t>(page.begin() + P::kHeaderSize, page.begin() + P::kHeaderSize + fillBytes),
                      want);
            EXPECT_EQ(U16(&page[P::kFreeData]), P::kHeaderSize + fillBytes);
        }
    }
    EXPECT_EQ(U32(data.data() + 20 * P::kPageSize + P::kObjectId), 1977058079u);
}

// A log of many VLFs and a large log come from a few lines of script.
TEST_F(SqlServerImageBuilderLogTest, BulkWritesManyVlfsAndLargeLogs) {
    ImageManifest many;
    ASSERT_TRUE(Build("database Many\nvlf size=8704 count=2000\nbulk transactions=2000 rows=1 bodysize=100\n", many,
                      "many"))
        << m_err;
    const LogWalk walk = WalkLogFile(ReadAll(many.logPath));
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.vlfs.size(), 2000u);
    for (size_t i = 0; i < walk.vlfs.size(); ++i) ASSERT_EQ(walk.vlfs[i].seq, 7 + i) << "vlf " << i + 1;
    EXPECT_EQ(walk.records.size(), 3 * 2000u);

    ImageManifest large;
    ASSERT_TRUE(Build("database Large\nvlf size=1MB count=4\nbulk until=3MB rows=20 bodysize=300\n", large, "large"))
        << m_err;
    const LogWalk big = WalkLogFile(ReadAll(large.logPath));
    ASSERT_EQ(big.error, "");
    uint64_t blockBytes = 0;
    for (const ManifestBlock& b : large.blocks) blockBytes += b.size;
    EXPECT_GE(blockBytes, 3u << 20);
    EXPECT_EQ(big.records.size(), large.records.size());
    EXPECT_EQ(large.records.size() % 22, 0u);
}

}  // namespace
