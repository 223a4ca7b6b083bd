// The file objects of the schema file and the scripts: what reaches the disk
// and when, positions through the buffer, and failures of a full disk.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "Win32Error.h"
#include "scripts/winfile.h"

namespace {

using SqlStandin::Testing::ReadFile;
using SqlStandin::Testing::TempDir;

// Sees just the bytes that have reached the file, so a test can tell buffered bytes from written
// ones. A file that cannot be examined gives UINT64_MAX, which no expected size or upper bound
// here accepts, so a missing file does not pass for an empty one.
uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

// CREATE_ALWAYS empties a file left at the path. Read access is asked for as well because some
// tests read back through the same handle.
int OpenForWriting(CWinFile& file, const std::string& path) {
    return file.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE);
}

TEST(WinFileTest, WriteReadSeekTellOnThePlainFile) {
    TempDir dir;
    std::string path = dir.Path() + "/plain.bin";
    CWinFile file;
    // Starts nonzero so that the zero expected below must have been stored by a Write call.
    DWORD done = 7;
    EXPECT_EQ(file.Write("x", 1, &done), 0) << "no file open";
    EXPECT_EQ(file.Close(), -1);
    ASSERT_EQ(OpenForWriting(file, path), 1);
    // A null buffer counts as a successful write of nothing, even with a length of 5; the position
    // of 6 after the next write confirms that no bytes were added.
    EXPECT_EQ(file.Write(nullptr, 5, &done), 1);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(file.Write("abcdef", 6, &done), 1);
    EXPECT_EQ(done, 6u);
    uint64_t at = 0;
    ASSERT_EQ(file.Tell(&at), 1);
    EXPECT_EQ(at, 6u);
    ASSERT_EQ(file.Seek(2, 0, FILE_BEGIN), 1);
    char got[8] = {};
    // Eight bytes are asked for at offset 2 of a 6-byte file: four arrive, yet the result is 0, so
    // a caller has to look at the count.
    EXPECT_EQ(file.Read(got, 8, &done), 0) << "the count is the only outcome";
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(got, 4), "cdef");
    // The distance comes as a low and a high half; the high half of -1 carries the sign. From the
    // end at 6, -3 leads to 3.
    ASSERT_EQ(file.Seek(-3, -1, FILE_END), 1) << "a 64-bit negative distance";
    ASSERT_EQ(file.Tell(&at), 1);
    EXPECT_EQ(at, 3u);
    EXPECT_EQ(file.Seek(-10, -1, FILE_BEGIN), 0);
    EXPECT_EQ(file.Close(), 1);
    EXPECT_FALSE(file.IsOpen());

    CWinFile missing;
    EXPECT_EQ(missing.Open((dir.Path() + "/none").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL),
              0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CWinFile existing;
    // The path still holds the file written above, which is what CREATE_NEW must refuse.
    EXPECT_EQ(existing.Open(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST(WinFileTest, BufferFillsToItsCapacityAndFlushesBeforeTheByteMore) {
    TempDir dir;
    std::string path = dir.Path() + "/buffered.bin";
    CBufferedWinFile file(8);
    ASSERT_EQ(file.Capacity(), 8u);
    ASSERT_EQ(OpenForWriting(file, path), 1);
    DWORD done = 0;
    ASSERT_EQ(file.Write("abc", 3, &done), 1);
    // 3 + 5 bytes fill the capacity of 8 exactly, and a full buffer alone does not cause a flush.
    ASSERT_EQ(file.Write("defgh", 5, &done), 1) << "exactly the free space";
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(FileSize(path), 0u) << "the full buffer is not yet written";
    EXPECT_EQ(file.Used(), 8u);
    ASSERT_EQ(file.Write("i", 1, &done), 1);
    EXPECT_EQ(FileSize(path), 8u) << "one byte more flushes first";
    EXPECT_EQ(file.Used(), 1u);
    uint64_t at = 0;
    // Tell empties the buffer to get its answer: 8 bytes already in the file plus the 1 flushed
    // now make 9.
    ASSERT_EQ(file.Tell(&at), 1);
    EXPECT_EQ(at, 9u) << "the position counts the buffered write";
    EXPECT_EQ(file.Used(), 0u);
    ASSERT_EQ(file.Write("jk", 2, &done), 1);
    // The two buffered bytes must go out before these 16, which then bypass the buffer; the final
    // comparison of the contents would show a wrong order.
    ASSERT_EQ(file.Write("0123456789ABCDEF", 16, &done), 1) << "larger than the buffer";
    EXPECT_EQ(done, 16u);
    EXPECT_EQ(file.Used(), 0u);
    ASSERT_EQ(file.Write("z", 1, &done), 1);
    EXPECT_EQ(file.Close(), 1);
    EXPECT_EQ(ReadFile(path), "abcdefghijk0123456789ABCDEFz");
    EXPECT_EQ(file.Close(), 1) << "a closed file closes quietly";
}

TEST(WinFileTest, SeekFlushesAndWritesAtTheNewPosition) {
    TempDir dir;
    std::string path = dir.Path() + "/stream.bin";
    CBufferedWinFile file(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_ARCHIVE, 64);
    ASSERT_TRUE(file.IsOpen());
    DWORD done = 0;
    // A stream header written with length 0, the data, then the header again.
    ASSERT_EQ(file.Write("H0", 2, &done), 1);
    ASSERT_EQ(file.Write("data", 4, &done), 1);
    // Seek has to write out the six buffered bytes before it moves, or they would land at the new
    // position instead of the old one.
    ASSERT_EQ(file.Seek(0, 0, FILE_BEGIN), 1);
    ASSERT_EQ(file.Write("H4", 2, &done), 1);
    ASSERT_EQ(file.Seek(0, 0, FILE_END), 1);
    ASSERT_EQ(file.Write("!", 1, &done), 1);
    char got[16] = {};
    ASSERT_EQ(file.Seek(0, 0, FILE_BEGIN), 1);
    // The result is left unchecked because 16 bytes are asked of a 7-byte file; the count in done
    // bounds the comparison.
    file.FlushAndRead(got, sizeof got, &done);
    EXPECT_EQ(std::string(got, done), "H4data!");
    EXPECT_EQ(file.Close(), 1);
    EXPECT_EQ(ReadFile(path), "H4data!");
}

TEST(WinFileTest, WithoutBufferEveryWriteGoesToTheFile) {
    TempDir dir;
    std::string path = dir.Path() + "/direct.bin";
    CBufferedWinFile file;
    EXPECT_EQ(file.Capacity(), 0u);
    ASSERT_EQ(OpenForWriting(file, path), 1);
    DWORD done = 0;
    ASSERT_EQ(file.Write("ab", 2, &done), 1);
    EXPECT_EQ(FileSize(path), 2u);
    EXPECT_EQ(file.Close(), 1);
}

// /dev/full takes the open and refuses every write with ENOSPC.
TEST(WinFileTest, AFullDiskFailsTheFlushAndEveryOperationThatFlushes) {
    CBufferedWinFile file(16);
    ASSERT_EQ(file.Open("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL), 1);
    DWORD done = 0;
    ASSERT_EQ(file.Write("abcd", 4, &done), 1) << "buffered, not yet written";
    EXPECT_EQ(file.Flush(), 0);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(file.Used(), 4u) << "the bytes stay buffered";
    EXPECT_EQ(file.Seek(0, 0, FILE_BEGIN), 0);
    uint64_t at = 99;
    EXPECT_EQ(file.Tell(&at), 0);
    // A failed Tell leaves the caller's variable untouched.
    EXPECT_EQ(at, 99u);
    // 4 buffered + 16 new bytes exceed the capacity of 16, so a flush comes first. When it fails,
    // none of the new bytes are taken and the old four stay.
    EXPECT_EQ(file.Write("0123456789abcdef", 16, &done), 0) << "the flush that makes room fails";
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file.Used(), 4u);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_FALSE(file.IsOpen()) << "the handle is closed all the same";
}

// A file size limit makes the write past it fail with EFBIG, as a full
// file system would with ENOSPC, on a real file.
TEST(WinFileTest, CloseReportsTheFlushThatRunsIntoTheSizeLimit) {
    TempDir dir;
    std::string path = dir.Path() + "/limited.bin";
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
    // an error instead.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Just the soft limit is lowered, so the old value can be restored without privileges. The
    // limit holds for the whole process, hence the plain if below: an ASSERT that returned early
    // would leave it in force.
    limited.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int closed = 0;
    {
        CBufferedWinFile file(32);
        if (OpenForWriting(file, path) == 1) {
            DWORD done = 0;
            file.Write("0123456789", 10, &done);
            closed = file.Close();
        }
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(closed, 0);
    // Part of the ten bytes may be written up to the limit. If the open had failed without
    // creating a file, closed would also be 0, but the size of UINT64_MAX would fail here.
    EXPECT_LE(FileSize(path), 4u);
}

TEST(WinFileTest, WritersOnSeveralThreadsKeepEachWriteWhole) {
    TempDir dir;
    std::string path = dir.Path() + "/shared.bin";
    CBufferedWinFile file(100);
    ASSERT_EQ(OpenForWriting(file, path), 1);
    // 14 records take 98 of the 100 bytes, so the 15th does not fit and forces a flush. All
    // threads together write 4 * 500 * 7 = 14000 bytes.
    constexpr int kThreads = 4, kWrites = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&file, t] {
            // Records of 7 bytes of one letter do not divide the buffer, so
            // flushes fall between the writes of other threads.
            std::string record(7, static_cast<char>('a' + t));
            DWORD done = 0;
            for (int i = 0; i < kWrites; ++i) file.Write(record.data(), 7, &done);
        });
    // All writers must be finished before Close flushes what is left in the shared buffer.
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(file.Close(), 1);
    std::string all = ReadFile(path);
    ASSERT_EQ(all.size(), size_t{kThreads} * kWrites * 7);
    std::vector<int> counts(kThreads);
    // Threads may interleave in any order, but each 7-byte step must hold a single letter.
    for (size_t i = 0; i < all.size(); i += 7) {
        ASSERT_EQ(all.substr(i, 7), std::string(7, all[i])) << "a write was split at " << i;
        ++counts[all[i] - 'a'];
    }
    for (int count : counts) EXPECT_EQ(count, kWrites);
}

TEST(ScriptFileTest, TextIsLittleEndianUtf16AfterTheMarkWithCrLfLineEnds) {
    TempDir dir;
    std::string path = dir.Path() + "/script.sql";
    {
        CScriptFile empty;
        ASSERT_EQ(empty.Open(path.c_str()), 1);
        ASSERT_EQ(empty.WriteBom(), 1);
        ASSERT_EQ(empty.Close(), 1);
        EXPECT_EQ(ReadFile(path), std::string("\xFF\xFE", 2)) << "an empty script is the mark alone";
    }
    CScriptFile script;
    ASSERT_EQ(script.Open(path.c_str()), 1);
    ASSERT_EQ(script.WriteBom(), 1);
    ASSERT_EQ(script.WriteLine(u"GO\u00e9"), 1);
    ASSERT_EQ(script.Close(), 1);
    // The length is given because the text contains zero bytes: 2 for the mark, 6 for three
    // characters, 4 for CR LF.
    EXPECT_EQ(ReadFile(path), std::string("\xFF\xFEG\0O\0\xE9\0\r\0\n\0", 12));
    EXPECT_EQ(script.Close(), -1);
}

TEST(ScriptFileTest, OpenAndWriteFailuresCarryTheirTexts) {
    TempDir dir;
    CScriptFile script;
    // The folder itself does not exist, so the file cannot be created. The same object is then
    // opened again below.
    EXPECT_EQ(script.Open((dir.Path() + "/missing/script.sql").c_str()), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Failed to open the output file, No such file or directory");
    // The stream buffers the bytes, so the full disk shows at the close.
    ASSERT_EQ(script.Open("/dev/full"), 1);
    ASSERT_EQ(script.WriteBom(), 1);
    EXPECT_EQ(script.Close(), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Failed to write to the output file, No space left on device");
}

}  // namespace
