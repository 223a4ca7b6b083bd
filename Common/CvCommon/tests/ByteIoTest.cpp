/*
 * Tests helpers that store integers in little-endian order and move whole byte ranges through file
 * descriptors. The field tests compare the raw bytes as well as the value read back. The file
 * tests start from a fresh 100-byte file with known content, and the pipe tests put the other end
 * on a second thread, because a pipe blocks until its peer acts. One contract runs through the
 * reads: the exact calls succeed when the whole range arrived, and otherwise errno tells a system
 * error from an early end, which is 0, while done counts the bytes delivered.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "ByteIo.h"
#include "TestSupport.h"

namespace {

// Compilers usually pad this struct to 12 bytes, while the stored form is 10, so the fields have
// to be written one by one and not copied as a block.
struct TestLsn {
    uint32_t vlfNum;
    uint32_t blockNum;
    uint16_t slotNum;
};

std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
    std::vector<unsigned char> out;
    // The cast keeps the low byte, so values above 127 can be listed as plain ints.
    for (int v : values) out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Every width with its top bit set, so a sign extension or a lost high byte
// shows in the stored bytes as well as in the value read back.
TEST(ByteIoFields, StoredLittleEndianAndReadBack) {
    struct Case {
        const char* name;
        size_t width;
        uint64_t value;
        std::vector<unsigned char> stored;
    };
    const std::vector<Case> cases = {
        {"u16", 2, 0x8142, Bytes({0x42, 0x81})},
        {"u16 all ones", 2, 0xFFFF, Bytes({0xFF, 0xFF})},
        {"u32", 4, 0x81223344, Bytes({0x44, 0x33, 0x22, 0x81})},
        {"u32 high byte only", 4, 0xFF000000, Bytes({0, 0, 0, 0xFF})},
        {"u64", 8, 0x8877665544332211ull, Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"u64 high half only", 8, 0xFFFFFFFF00000000ull, Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One guard byte either side catches a put that writes too wide.
        std::vector<unsigned char> buffer(c.width + 2, 0xA5);
        // Starting one byte in leaves room for the front guard and also makes the field unaligned,
        // so the helpers must cope with any address.
        unsigned char* field = buffer.data() + 1;
        uint64_t back = 0;
        if (c.width == 2) {
            ByteIo::PutU16(field, static_cast<uint16_t>(c.value));
            back = ByteIo::GetU16(field);
        } else if (c.width == 4) {
            ByteIo::PutU32(field, static_cast<uint32_t>(c.value));
            back = ByteIo::GetU32(field);
        } else {
            ByteIo::PutU64(field, c.value);
            back = ByteIo::GetU64(field);
        }
        EXPECT_EQ(std::vector<unsigned char>(field, field + c.width), c.stored);
        EXPECT_EQ(buffer.front(), 0xA5);
        EXPECT_EQ(buffer.back(), 0xA5);
        EXPECT_EQ(back, c.value);
    }
}

TEST(ByteIoFields, LsnIsVlfBlockSlotInTenBytes) {
    static_assert(ByteIo::kLsnBytes == 10);
    std::vector<unsigned char> buffer(ByteIo::kLsnBytes + 1, 0xA5);
    const TestLsn lsn{0x80000011u, 0x00FF0022u, 0x8033};
    ByteIo::PutLsn(buffer.data(), lsn);
    // The fields start at bytes 0, 4 and 8, low byte first: slot 0x8033 is stored as 33 80. The
    // eleventh byte is a guard that must survive.
    EXPECT_EQ(buffer, Bytes({0x11, 0, 0, 0x80, 0x22, 0, 0xFF, 0, 0x33, 0x80, 0xA5}));

    TestLsn back = ByteIo::GetLsn<TestLsn>(buffer.data());
    EXPECT_EQ(back.vlfNum, lsn.vlfNum);
    EXPECT_EQ(back.blockNum, lsn.blockNum);
    EXPECT_EQ(back.slotNum, lsn.slotNum);
}

class ByteIoFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        fd = open((dir / "data").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 7 has no common factor with 256, so the 100 bytes all differ and a read from a wrong
        // offset cannot match by chance.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 1);
        ASSERT_TRUE(ByteIo::WriteAll(fd, content.data(), content.size()));
    }
    void TearDown() override {
        // gtest calls TearDown even when an ASSERT ended SetUp early, and fd may then still be -1.
        if (fd >= 0) close(fd);
    }

    TempDir dir;
    int fd = -1;
    std::string content = std::string(100, '\0');
};

TEST_F(ByteIoFileTest, ReadExactAtWithinTheFile) {
    char data[30] = {};
    size_t done = 99;
    // 70 + 30 is exactly 100, so the range ends at the last byte of the file and must still count
    // as complete.
    ASSERT_TRUE(ByteIo::ReadExactAt(fd, data, sizeof data, 70, &done));
    EXPECT_EQ(done, sizeof data);
    EXPECT_EQ(std::string(data, sizeof data), content.substr(70));
}

// A file that ends before the bytes asked for is a failure, with errno 0
// (no system error) and the bytes it did have counted and delivered.
TEST_F(ByteIoFileTest, ShortFileIsAFailureWithDoneSet) {
    struct Case {
        const char* name;
        uint64_t offset;
        size_t length;
        size_t done;
    };
    const std::vector<Case> cases = {
        {"ends inside the range", 80, 50, 20},
        {"one byte short", 0, 101, 100},
        {"starts at the end", 100, 1, 0},
        {"starts beyond the end", 4096, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> data(c.length, '\x5A');
        size_t done = 12345;
        // A stale error is planted so that the 0 expected below must have been set by the call
        // itself.
        errno = EBADF;
        EXPECT_FALSE(ByteIo::ReadExactAt(fd, data.data(), data.size(), c.offset, &done));
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(done, c.done);
        // substr throws for a start beyond the string, so offset 4096 is capped to 100, where an
        // empty result is valid.
        EXPECT_EQ(std::string(data.data(), c.done), content.substr(std::min<size_t>(c.offset, 100), c.done));
        // ReadAt treats the same short range as a normal result and returns the count, 20 in the
        // first case.
        EXPECT_EQ(ByteIo::ReadAt(fd, data.data(), data.size(), c.offset), static_cast<ptrdiff_t>(c.done));
    }
}

TEST_F(ByteIoFileTest, SystemErrorLeavesErrno) {
    char data[8];
    size_t done = 7;
    EXPECT_FALSE(ByteIo::ReadExactAt(-1, data, sizeof data, 0, &done));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(ByteIo::ReadExact(-1, data, sizeof data));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(ByteIo::WriteAllAt(-1, data, sizeof data, 0));
    EXPECT_EQ(errno, EBADF);
}

// Offsets whose range off_t cannot address are refused before any system
// call, instead of wrapping to a negative position.
TEST_F(ByteIoFileTest, OffsetOverflowIsRefused) {
    EXPECT_TRUE(ByteIo::FitsOffset(INT64_MAX, 0));
    EXPECT_TRUE(ByteIo::FitsOffset(0, static_cast<size_t>(INT64_MAX)));
    // The end of the range may equal INT64_MAX but not pass it: 8 more bytes just fit, and 9 do
    // not.
    EXPECT_TRUE(ByteIo::FitsOffset(INT64_MAX - 8, 8));
    EXPECT_FALSE(ByteIo::FitsOffset(INT64_MAX - 8, 9));
    EXPECT_FALSE(ByteIo::FitsOffset(static_cast<uint64_t>(INT64_MAX) + 1, 0));
    EXPECT_FALSE(ByteIo::FitsOffset(UINT64_MAX, 1));

    char data[16] = {};
    // The first offset is valid by itself, but 16 more bytes cross the limit. The last would wrap
    // in 64 bits to an end of 11, which a plain comparison of the sum would accept.
    const uint64_t offsets[] = {INT64_MAX - 8, static_cast<uint64_t>(INT64_MAX) + 1, UINT64_MAX - 4};
    for (uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        errno = 0;
        EXPECT_EQ(ByteIo::ReadAt(fd, data, sizeof data, offset), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        size_t done = 3;
        EXPECT_FALSE(ByteIo::ReadExactAt(fd, data, sizeof data, offset, &done));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(done, 0u);
        errno = 0;
        EXPECT_FALSE(ByteIo::WriteAllAt(fd, data, sizeof data, offset));
        EXPECT_EQ(errno, EINVAL);
    }
    // The refused writes must not have touched the file.
    EXPECT_EQ(ReadWholeFile(dir / "data"), content);
}

TEST_F(ByteIoFileTest, WriteAllAtBeyondTheEndLeavesZeros) {
    const std::string tail = "tail";
    ASSERT_TRUE(ByteIo::WriteAllAt(fd, tail.data(), tail.size(), 200));
    // The gap from byte 100 to byte 200 was never written, and POSIX defines it to read as zeros.
    std::string expected = content + std::string(100, '\0') + tail;
    EXPECT_EQ(ReadWholeFile(dir / "data"), expected);
}

// A scattered read fills its parts in order (empty parts included) and
// stops at the end of the file like ReadAt.
TEST_F(ByteIoFileTest, ReadAtVFillsPartsInOrder) {
    char a[10], b[1], c[50], d[60];
    std::memset(d, '\x5A', sizeof d);
    // The parts ask for 120 bytes and the file has 100: a takes 10, b none, c 50 and d the
    // remaining 40.
    const struct iovec parts[] = {{a, sizeof a}, {b, 0}, {c, sizeof c}, {d, sizeof d}};
    ASSERT_EQ(ByteIo::ReadAtV(fd, parts, 4, 0), 100);
    EXPECT_EQ(std::string(a, 10) + std::string(c, 50) + std::string(d, 40), content);
    EXPECT_EQ(d[40], '\x5A') << "nothing is stored beyond the file's end";

    ASSERT_EQ(ByteIo::ReadAtV(fd, parts, 4, 95), 5);
    EXPECT_EQ(std::string(a, 5), content.substr(95));
    // Reading at the end of the file gives 0, not -1, so it is not an error.
    EXPECT_EQ(ByteIo::ReadAtV(fd, parts, 4, 100), 0);

    errno = 0;
    // The parts are empty, so it is their number alone that gets the call refused.
    const struct iovec many[ByteIo::kMaxParts + 1] = {};
    EXPECT_EQ(ByteIo::ReadAtV(fd, many, ByteIo::kMaxParts + 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The overflow check uses the total of the parts: 120 bytes do not fit into the 50 left below
    // the limit.
    EXPECT_EQ(ByteIo::ReadAtV(fd, parts, 4, INT64_MAX - 50), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A pipe hands its bytes over in the pieces the writer wrote: ReadExact
// joins them, and a writer that closes early makes it fail with the count.
TEST(ByteIoPipe, ReadExactJoinsPiecesAndFailsOnAnEarlyEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([out = fds[1]] {
        const char first[] = "0123";
        const char second[] = "456789";
        EXPECT_TRUE(ByteIo::WriteAll(out, first, 4));
        // The pause makes it likely that the reader gets the first four bytes alone and has to
        // read again. The expectations hold whatever the timing.
        usleep(20000);
        EXPECT_TRUE(ByteIo::WriteAll(out, second, 6));
        usleep(20000);
        // Closing the write end is what ends the stream. Without it the second ReadExact would
        // wait forever for its missing bytes.
        close(out);
    });
    char data[16] = {};
    size_t done = 0;
    // Joins 0123 with 456 from the second piece and leaves 789 in the pipe for the next read.
    EXPECT_TRUE(ByteIo::ReadExact(fds[0], data, 7, &done));
    EXPECT_EQ(done, 7u);
    EXPECT_EQ(std::string(data, 7), "0123456");

    errno = EBADF;
    EXPECT_FALSE(ByteIo::ReadExact(fds[0], data, 8, &done));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::string(data, 3), "789");
    writer.join();
    close(fds[0]);
}

// More than a pipe holds: write() takes it in parts, WriteAll goes on until
// every byte is through.
TEST(ByteIoPipe, WriteAllPassesMoreThanThePipeHolds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131) >> 3);
    // One byte more than is sent, so the reader goes on to the end of the stream and would notice
    // a surplus byte. ReadExact therefore has to return false even though everything arrived.
    std::string received(sent.size() + 1, '\0');
    size_t done = 0;
    bool readOk = true;
    // The reader must run beside the writer: once the pipe is full, write() blocks until someone
    // drains it.
    std::thread reader([&] { readOk = ByteIo::ReadExact(fds[0], received.data(), received.size(), &done); });
    EXPECT_TRUE(ByteIo::WriteAll(fds[1], sent.data(), sent.size()));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_FALSE(readOk);
    ASSERT_EQ(done, sent.size());
    received.resize(done);
    EXPECT_TRUE(received == sent);
}

// A gathered write larger than the pipe holds is taken in parts that end
// inside a part: every byte still arrives once, in order.
TEST(ByteIoPipe, WriteAllVPassesEveryPartInOrder) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string first(300001, '\0'), last(500000, '\0');
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < last.size(); ++i) last[i] = static_cast<char>(i * 13 + 1);
    const std::string sent = first + "x" + last;
    // The empty part with a null address must be passed over without ending the write early, and
    // the one-byte part must not be lost between its large neighbours.
    const struct iovec parts[] = {
        {first.data(), first.size()}, {nullptr, 0}, {const_cast<char*>("x"), 1}, {last.data(), last.size()}};
    std::string received(sent.size() + 1, '\0');
    size_t done = 0;
    std::thread reader([&] { ByteIo::ReadExact(fds[0], received.data(), received.size(), &done); });
    EXPECT_TRUE(ByteIo::WriteAllV(fds[1], parts, 4));
    // Must come before the join, because the reader asks for one byte too many and returns only at
    // the end of the stream.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_EQ(done, sent.size());
    received.resize(done);
    EXPECT_TRUE(received == sent);
}

}  // namespace
