// The virtual log over log backups: ordering of the VLFs, duplicates, gaps
// between backups, logical offsets, LSN classes, figures, the attached file
// list and clones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "MtfWriter.h"
#include "log/StatusCallback.h"
#include "log/SorbexFrame.h"
#include "log/filelist.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
using SqlServerImage::MtfLsn;
using SqlServerImage::MtfSetInfo;
using SqlServerImage::MtfWriter;

namespace {

// Log blocks of 512 bytes for one VLF, each with its parity, its LSN
// (sequence, block, slot 1) in the block header and one record of 24 bytes
// found through the slot array.
std::vector<uint8_t> MakeBlocks(uint32_t sequence, uint32_t firstBlock, uint32_t blocks, uint8_t parity) {
    constexpr uint32_t kRecordLength = 24;
    constexpr uint32_t kSlotArrayEnd = kPackageFirstRecordOffset + kRecordLength + kSlotEntrySize;
    std::vector<uint8_t> bytes(blocks * kLogSectorSize, 0);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint8_t* b = &bytes[i * kLogSectorSize];
        b[0] = static_cast<uint8_t>(parity | kFirstSectorParityBit | kLastSectorParityBit);
        ByteIo::PutU16(b + offsetof(PACKAGE_HDR, NumOfRecs), 1);
        ByteIo::PutU16(b + offsetof(PACKAGE_HDR, offsetToSlotArray), kSlotArrayEnd);
        ByteIo::PutU16(b + offsetof(PACKAGE_HDR, offsetToNext), kLogSectorSize);
        ByteIo::PutU16(b + offsetof(PACKAGE_HDR, status), 1);
        ByteIo::PutU16(b + offsetof(PACKAGE_HDR, offsetToPrev), i == 0 ? 0 : kLogSectorSize);
        ByteIo::PutLsn(b + offsetof(PACKAGE_HDR, lsn), LSN{sequence, firstBlock + i, 1});
        ByteIo::PutU16(b + kPackageFirstRecordOffset + kLogRecordLengthOffset, kRecordLength);
        ByteIo::PutU16(b + kSlotArrayEnd - kSlotEntrySize, kPackageFirstRecordOffset);
        b[kLogSectorSize - 1] = 0x04;  // the byte that the parity byte displaced
    }
    return bytes;
}

struct VlfPart {
    uint32_t sequence;
    uint32_t firstBlock;
    uint32_t blocks;
};

struct BackupPlan {
    const char* name;
    MtfLsn first;
    MtfLsn end;
    std::vector<VlfPart> vlfs;
};

// A chain of three log backups: each starts at the end LSN of the one before.
const BackupPlan kChain[] = {
    {"log1.trn", {20, 16, 1}, {21, 20, 1}, {{20, 16, 4}, {21, 16, 5}}},
    {"log2.trn", {21, 20, 1}, {22, 18, 1}, {{21, 20, 3}, {22, 16, 3}}},
    {"log3.trn", {22, 18, 1}, {23, 17, 1}, {{22, 18, 3}, {23, 16, 2}}},
};

LSN Lsn(uint32_t v, uint32_t b, uint16_t s) { return LSN{v, b, s}; }

VLF_ENTRY Vlf(int32_t file, uint32_t size, LSN first, LSN last) {
    VLF_ENTRY vlf{};
    vlf.file = file;
    vlf.size = size;
    vlf.vlfLsn = first;
    vlf.firstLsn = first;
    vlf.lastLsn = last;
    vlf.parity = 0x40;
    return vlf;
}

class VlogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("vlog-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        for (const BackupPlan& plan : kChain) m_paths.push_back(WriteBackup(plan));
        SbxSetLastErrorMsg("");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::u16string WriteBackup(const BackupPlan& plan) {
        fs::path path = m_dir / plan.name;
        MtfWriter writer;
        MtfSetInfo info;
        info.backupType = 'L';
        info.databaseName = u"Ledger";
        info.lsnA = plan.first;
        info.lsnB = plan.end;
        info.lsnC = plan.first;
        info.writeDate = {2003, 7, 14, 9, 30, 5};
        EXPECT_TRUE(writer.Create(path.string()));
        EXPECT_TRUE(writer.BeginSet(info));
        for (const VlfPart& part : plan.vlfs) {
            std::vector<uint8_t> blocks = MakeBlocks(part.sequence, part.firstBlock, part.blocks, 0x40);
            EXPECT_TRUE(writer.AddLogVlf(8192 + 262144ull * part.sequence, blocks.data(), blocks.size()));
        }
        EXPECT_TRUE(writer.EndSet());
        EXPECT_TRUE(writer.Finish()) << writer.Error();
        return path.u16string();
    }

    // Attaches the backups with the given indexes of the chain, in that order.
    int Attach(CVlog& vlog, const std::vector<int>& order) {
        std::vector<const char16_t*> names;
        for (int i : order) names.push_back(m_paths[i].c_str());
        return vlog.AttachBackups("Ledger", static_cast<uint32_t>(names.size()), names.data());
    }

    fs::path m_dir;
    std::vector<std::u16string> m_paths;
};

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST_F(VlogTest, ChainInAnyOrderGivesOneOrderedContiguousLog) {
    CVlog ordered;
    ASSERT_EQ(Attach(ordered, {0, 1, 2}), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ordered.IsContiguous(), 1);
    EXPECT_TRUE(ordered.GetGaps().empty());
    ASSERT_EQ(ordered.GetVlfCount(), 6u);
    const uint32_t expectedSeq[] = {20, 21, 21, 22, 22, 23};
    const uint32_t expectedBlock[] = {16, 16, 20, 16, 18, 16};
    const int32_t expectedFile[] = {0, 0, 1, 1, 2, 2};
    // Block 21:20 is stored by log1 and log2, block 22:18 by log2 and log3:
    // each counts once, in the later copy, so VLF 21 of log1 and VLF 22 of
    // log2 count one block less than they store.
    const uint64_t expectedOffset[] = {0, 2048, 4096, 5632, 6656, 8192};
    const uint64_t expectedTotal = 9216;
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const VLF_ENTRY* vlf = ordered.GetVLF(i);
        ASSERT_NE(vlf, nullptr);
        EXPECT_EQ(uint32_t{vlf->firstLsn.vlfNum}, expectedSeq[i]);
        EXPECT_EQ(uint32_t{vlf->firstLsn.blockNum}, expectedBlock[i]);
        EXPECT_EQ(vlf->file, expectedFile[i]);
        EXPECT_EQ(vlf->logicalOffset, expectedOffset[i]);
    }
    EXPECT_EQ(ordered.GetVLF(6), nullptr);
    EXPECT_EQ(ordered.GetTotalBytes(), expectedTotal);
    EXPECT_EQ(ordered.GetBackupBytes(), expectedTotal);
    EXPECT_EQ(ordered.GetLastVlfSeq(), 23u);
    EXPECT_EQ(ordered.GetLastBackupName(), m_paths[2]);

    const std::vector<std::vector<int>> others = {{2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    for (const auto& order : others) {
        CVlog other;
        ASSERT_EQ(Attach(other, order), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(other.IsContiguous(), 1);
        ASSERT_EQ(other.GetVlfCount(), ordered.GetVlfCount());
        for (uint32_t i = 0; i < ordered.GetVlfCount(); ++i) {
            const VLF_ENTRY* a = ordered.GetVLF(i);
            const VLF_ENTRY* b = other.GetVLF(i);
            SCOPED_TRACE(i);
            EXPECT_EQ(CompareLsn(a->firstLsn, b->firstLsn), 0);
            EXPECT_EQ(CompareLsn(a->lastLsn, b->lastLsn), 0);
            EXPECT_EQ(a->size, b->size);
            EXPECT_EQ(a->fileOffset, b->fileOffset);
            EXPECT_EQ(a->logicalOffset, b->logicalOffset);
            // The same backup file, wherever it stood in the list.
            EXPECT_EQ(Narrow(other.GetLogFileName(b->file)), Narrow(ordered.GetLogFileName(a->file)));
        }
        other.ReleaseBackupProxies();
    }
    ordered.ReleaseBackupProxies();
}

TEST_F(VlogTest, MissingMiddleBackupGivesTheGapText) {
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 2}), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(vlog.IsContiguous(), 0);
    ASSERT_EQ(vlog.GetGaps().size(), 1u);
    const std::string expected = "15:14:1(" + Narrow(m_paths[0]) + ") - 16:12:1(" + Narrow(m_paths[2]) + ")";
    EXPECT_EQ(vlog.GetGaps()[0], expected);
    vlog.ReleaseBackupProxies();
}

TEST_F(VlogTest, DuplicateVlfKeepsTheGreaterLastLsn) {
    struct Case {
        LSN firstLast;
        LSN secondLast;
        int32_t keptFile;
    };
    const Case cases[] = {
        {{7, 30, 1}, {7, 40, 1}, 1},  // the later copy reaches further
        {{7, 40, 1}, {7, 30, 1}, 0},  // the earlier copy reaches further
        {{7, 40, 1}, {7, 40, 1}, 0},  // equal: the first stays
        {{7, 40, 1}, {7, 40, 2}, 1},  // greater by the slot only
    };
    for (const Case& c : cases) {
        CVlog vlog;
        ASSERT_EQ(vlog.AddVLF(Vlf(0, 4096, Lsn(7, 16, 1), c.firstLast)), 1);
        ASSERT_EQ(vlog.AddVLF(Vlf(5, 512, Lsn(6, 16, 1), Lsn(6, 16, 1))), 1);
        ASSERT_EQ(vlog.AddVLF(Vlf(1, 8192, Lsn(7, 16, 1), c.secondLast)), 1);
        ASSERT_EQ(vlog.GetVlfCount(), 2u);
        EXPECT_EQ(uint32_t{vlog.GetVLF(0)->firstLsn.vlfNum}, 6u);
        EXPECT_EQ(vlog.GetVLF(1)->file, c.keptFile);
    }
    // A VLF without an LSN only counts its bytes.
    CVlog vlog;
    ASSERT_EQ(vlog.AddVLF(Vlf(0, 777, Lsn(0, 0, 0), Lsn(0, 0, 0))), 1);
    EXPECT_EQ(vlog.GetVlfCount(), 0u);
    EXPECT_EQ(vlog.GetNullLsnBytes(), 777u);
}

TEST_F(VlogTest, SameBackupTwiceKeepsOneCopyAndListsOnlyFilesWithVlfs) {
    CVlog vlog;
    ASSERT_EQ(Attach(vlog, {0, 0}), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(vlog.GetVlfCount(), 2u);
    EXPECT_EQ(vlog.GetFileCount(), 2u);
    EXPECT_TRUE(vlog.GetLogFile(0)->hasVlfs);
    EXPECT_FALSE(vlog.GetLogFile(1)->hasVlfs);
    EXPECT_EQ(vlog.GetLogFile(1)->proxy, nullptr) << "the proxy of a file without VLFs is deleted";
    EXPECT_EQ(CompareLsn(vlog.GetLogFile(0)->firstLsn, Lsn(20, 16, 1)), 0);
    CFileList* list = vlog.GetAttachedFileList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetOnlineFileCount(), 0u);
    ASSERT_EQ(list->GetBackupFileCount(), 1u);
    EXPECT_EQ(std::string(list->GetBackupFileNames()[0]), Narrow(m_paths[0]));
    EXPECT_EQ(list->Release(), 0u);
    vlog.ReleaseBackupProxies();
}

TEST_F(VlogTest, AttachFailures) {
    CVlog vlog;
    EXPECT_EQ(vlog.AttachBackups("", 0, nullptr), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Attach: bad input values");
    EXPECT_EQ(vlog.AttachBackups("Ledger", 1, nullptr), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Attach: bad input values");

    // A file that is no tape file contributes nothing.
    fs::path plain = m_dir / "plain.trn";
    { std::FILE* f = std::fopen(plain.c_str(), "wb"); std::fputs("not a backup", f); std::fclose(f); }
    std::u16string name = plain.u16string();
    const char16_t* names[] = {name.c_str()};
    CVlog empty;
    EXPECT_EQ(empty.AttachBackups("Ledger", 1, names), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "No log data found for this database.");
    empty.ReleaseBackupProxies();

    // A backup of another database has no VLF of this one either.
    CVlog other;
    const char16_t* chain[] = {m_paths[0].c_str()};
    EXPECT_EQ(other.AttachBackups("Payroll", 1, chain), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "No log data found for this database.");
    other.ReleaseBackupProxies();
}

uint32_t g_scanReports = 0;
int32_t StopAtThirdScanReport(STATUS* status) {
    if (status->kind == kStatusScanLogFiles) ++g_scanReports;
    return g_scanReports >= 3 ? 0 : 1;
}

TEST_F(VlogTest, CancelStopsTheScan) {
    g_scanReports = 0;
    g_StatusCallback.Reset();
    g_StatusCallback.Set(&StopAtThirdScanReport);
    // Every report reaches the callback: the clock moves on by two seconds a call.
    static time_t now = 0;
    g_StatusCallback.SetClock([]() { return now += 2; });
    CVlog vlog;
    EXPECT_EQ(Attach(vlog, {0, 1, 2}), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Operation was cancelled.");
    EXPECT_EQ(g_scanReports, 3u);
    EXPECT_EQ(vlog.GetVlfCount(), 2u) << "the VLFs before the stop stay";
    g_StatusCallback.Set(nullptr);
    g_StatusCallback.SetClock(nullptr);
    g_StatusCallback.Reset();
    vlog.ReleaseBackupProxies();
}

TEST_F(VlogTest, UnreadableAndCorruptBackups) {
    // A missing file ends the attach.
    std::u16string missing = (m_dir / "missing.trn").u16string();
    const char16_t* names[] = {missing.c_str()};
    CVlog vlog;
    EXPECT_EQ(vlog.AttachBackups("Ledger", 1, names), 0);
    EXPECT_EQ(SbxGetLastErrorMsg().rfind("Failed to open the backup file, " + Narrow(missing), 0), 0u)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(vlog.GetFileCount(), 0u);
    vlog.ReleaseBackupProxies();

    // A backup cut in its second VLF's data fails the scan with its name.
    fs::path cut = m_dir / "cut.trn";
    fs::copy_file(fs::path(m_paths[0]), cut);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    std::u16string cutName = cut.u16string();
    const char16_t* cutNames[] = {cutName.c_str()};
    CVlog corrupt;
    EXPECT_EQ(corrupt.AttachBackups("Ledger", 1, cutNames), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid or corrupt log backup, " + cut.string());
    corrupt.ReleaseBackupProxies();
}

TEST(VlogOffsetTest, LsnToOffsetBeyondFourGigabytes) {
    CVlog vlog;
    // A backup VLF whose stored blocks run from block 16 to far beyond 4 GB.
    const uint32_t lastBlock = 0x900010;
    ASSERT_EQ(vlog.AddVLF(Vlf(0, 0xFFFFFE00u, Lsn(5, 16, 1), Lsn(5, lastBlock, 1))), 1);
    ASSERT_EQ(vlog.AddVLF(Vlf(0, 4096, Lsn(6, 16, 1), Lsn(6, 23, 1))), 1);
    vlog.ComputeLogicalOffsets();
    const uint64_t firstSize = (static_cast<uint64_t>(lastBlock) - 16 + 1) * 512;
    ASSERT_GT(firstSize, 0x100000000ull);
    EXPECT_EQ(vlog.GetVLF(1)->logicalOffset, firstSize);
    EXPECT_EQ(vlog.GetTotalBytes(), firstSize + 8 * 512);

    struct Case {
        LSN lsn;
        uint64_t offset;
    };
    const Case cases[] = {
        {{5, 16, 1}, 0},
        {{5, 0x900000, 3}, (0x900000ull - 16) * 512},
        {{5, lastBlock, 1}, (static_cast<uint64_t>(lastBlock) - 16) * 512},
        {{6, 16, 1}, firstSize},
        {{6, 20, 1}, firstSize + 4 * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t{c.lsn.blockNum});
        EXPECT_EQ(vlog.LsnToOffset(c.lsn), c.offset);
        vlog.SetCurrentVlf(1);
        EXPECT_EQ(vlog.LsnToOffset(c.lsn), c.offset) << "with a current VLF";
        vlog.SetCurrentVlf(-1);
    }
    SbxSetLastErrorMsg("");
    EXPECT_EQ(vlog.LsnToOffset(Lsn(9, 16, 1)), 0u);
    EXPECT_EQ(SbxGetLastErrorMsg(), "vlf for the specified lsn is not found");
}

TEST_F(VlogTest, ClassifyLsnCases) {
    struct Case {
        bool backups;
        int online;
        int trunc;
        bool dbBackup;
        LSN lsn;
        int expected;
    };
    const LSN lastBackup{30, 100, 1};
    const Case cases[] = {
        {true, 1, 0, true, {30, 99, 5}, kLsnInBackup},
        {true, 1, 0, true, {30, 100, 1}, kLsnInLog},
        {true, 1, 1, false, {31, 16, 1}, kLsnInLog},
        {false, 1, 1, true, {31, 16, 1}, kLsnTruncated},
        {false, 1, 0, false, {31, 16, 1}, kLsnTruncated},
        {false, 1, 0, true, {29, 16, 1}, kLsnTruncated},
        {false, 1, 0, true, {30, 100, 2}, kLsnInLog},
        {true, 0, 0, true, {31, 16, 1}, kLsnInBackup},
        {true, 0, 0, true, {1, 16, 1}, kLsnInBackup},
        {false, 0, 0, true, {31, 16, 1}, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        CVlog vlog;
        if (c.backups) {
            ASSERT_EQ(Attach(vlog, {0}), 1) << SbxGetLastErrorMsg();
        }
        vlog.SetBootLsns(lastBackup, c.dbBackup ? Lsn(25, 16, 1) : Lsn(0, 0, 0), Lsn(31, 40, 1));
        vlog.SetOnlineState(c.online, c.trunc, 0);
        EXPECT_EQ(vlog.ClassifyLsn(c.lsn), c.expected);
        vlog.ReleaseBackupProxies();
    }
}

TEST_F(VlogTest, LogFiguresAndClone) {
    CVlog root;
    ASSERT_EQ(Attach(root, {0, 2}), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(root.AddVLF(Vlf(0, 1000, Lsn(0, 0, 0), Lsn(0, 0, 0))), 1);
    LOG_FIGURES figures;
    root.GetLogFigures(&figures);
    EXPECT_EQ(figures.fileCount, 2u);
    EXPECT_EQ(figures.truncLogOnChkpt, 0);
    EXPECT_EQ(figures.totalBytes, root.GetTotalBytes());
    uint64_t sizes = 0;
    for (uint32_t i = 0; i < root.GetVlfCount(); ++i) sizes += root.GetVLF(i)->size;
    EXPECT_EQ(figures.allBytes, sizes + 1000);
    EXPECT_EQ(figures.activeBytes, 0u) << "no database backup LSN";

    // Active bytes: the VLFs from the last backup's on, the last up to the checkpoint.
    root.SetBootLsns(Lsn(21, 16, 1), Lsn(20, 16, 1), Lsn(23, 17, 1));
    root.GetLogFigures(&figures);
    EXPECT_EQ(figures.activeBytes, root.GetVLF(1)->size + root.GetVLF(2)->size + 17ull * 512);
    EXPECT_EQ(CompareLsn(figures.lastCkptLsn, Lsn(23, 17, 1)), 0);

    CVlog clone(nullptr, &root);
    ASSERT_EQ(clone.Clone(root), 1);
    EXPECT_EQ(clone.GetRoot(), &root);
    CVlog second;
    ASSERT_EQ(second.Clone(clone), 1);
    EXPECT_EQ(second.GetRoot(), &root) << "a clone of a clone has the same root";
    EXPECT_EQ(clone.IsContiguous(), 0);
    EXPECT_EQ(clone.GetGaps(), root.GetGaps());
    ASSERT_EQ(clone.GetVlfCount(), root.GetVlfCount());
    for (uint32_t i = 0; i < root.GetVlfCount(); ++i) {
        EXPECT_EQ(CompareLsn(clone.GetVLF(i)->firstLsn, root.GetVLF(i)->firstLsn), 0);
        EXPECT_EQ(clone.GetVLF(i)->logicalOffset, root.GetVLF(i)->logicalOffset);
    }
    EXPECT_EQ(clone.GetNullLsnBytes(), root.GetNullLsnBytes());
    EXPECT_EQ(clone.GetLogFile(0)->proxy, root.GetLogFile(0)->proxy) << "clones share the proxies";
    EXPECT_EQ(clone.LsnToOffset(Lsn(22, 19, 1)), root.LsnToOffset(Lsn(22, 19, 1)));
    CFileList* list = clone.GetAttachedFileList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetBackupFileCount(), 2u);
    EXPECT_EQ(std::string(list->GetBackupFileNames()[1]), Narrow(m_paths[2]));
    list->Release();
    root.ReleaseBackupProxies();
}

TEST(FileListTest, CountsNamesAndReferences) {
    CFileList* list = new CFileList();
    EXPECT_EQ(list->Release(), 0u) << "at count 0 nothing happens";
    EXPECT_EQ(list->AddRef(), 0u);
    EXPECT_EQ(list->AddRef(), 0u);
    EXPECT_EQ(list->AddFile(1, u"C:\\data\\ledger_log.ldf"), 1);
    EXPECT_EQ(list->AddFile(0, u"D:\\backup\\ledger1.trn"), 1);
    EXPECT_EQ(list->AddFile(0, u"D:\\backup\\ledger2.trn"), 1);
    EXPECT_EQ(list->AddFile(0, nullptr), 0);
    EXPECT_EQ(list->GetOnlineFileCount(), 1u);
    ASSERT_EQ(list->GetBackupFileCount(), 2u);
    EXPECT_STREQ(list->GetOnlineFileNames()[0], "C:\\data\\ledger_log.ldf");
    EXPECT_STREQ(list->GetBackupFileNames()[0], "D:\\backup\\ledger1.trn");
    EXPECT_STREQ(list->GetBackupFileNames()[1], "D:\\backup\\ledger2.trn");
    for (uint32_t i = 1; i < CFileList::kMaxFiles; ++i) ASSERT_EQ(list->AddFile(1, u"x.ldf"), 1) << i;
    EXPECT_EQ(list->AddFile(1, u"one-too-many.ldf"), 0);
    EXPECT_EQ(list->GetOnlineFileCount(), CFileList::kMaxFiles);
    EXPECT_EQ(list->AddFile(0, u"D:\\backup\\ledger3.trn"), 1) << "the other list has room";
    EXPECT_EQ(list->Release(), 1u);
    EXPECT_EQ(list->Release(), 0u);  // deleted
}

}  // namespace
