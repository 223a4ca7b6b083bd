/*
 * Pins down the bytes RPCMessage puts on a pipe and how it refuses bad input. A frame is a
 * four-byte big-endian body length and then the body, where an integer takes four big-endian bytes
 * and a string is a byte count followed by UTF-8 text. BytesOf captures what a message writes and
 * ReadFromPieces feeds chosen bytes to a reader, so the tests can compare hex text, scanned values
 * and exception texts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ChildProtocol.h"
#include "CvException.h"
#include "RPCMessage.h"

using Corv::RPCMessage;

namespace {

std::string BytesOf(RPCMessage& m) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Nothing reads the pipe during this write, so the frame has to fit in the pipe's buffer.
    m.writeToHandle(fds[1]);
    // With the write end closed, read returns 0 after the last byte instead of blocking.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

// A message read from the given bytes, written to a pipe in the pieces given.
void ReadFromPieces(RPCMessage& m, const std::vector<std::string>& pieces) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writing from a second thread lets the reader block between pieces; the pauses make it likely
    // that each piece arrives in a read of its own.
    std::thread writer([&] {
        for (const std::string& p : pieces) {
            EXPECT_EQ(write(fds[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        close(fds[1]);
    });
    try {
        m.readFromHandle(fds[0]);
    } catch (...) {
        // The thread must be joined before the exception leaves, since destroying a joinable
        // std::thread ends the program. Closing the read end after the join also keeps the writer
        // from meeting a pipe without a reader.
        writer.join();
        close(fds[0]);
        throw;
    }
    writer.join();
    close(fds[0]);
}

std::string Hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xc3 gives d[12]
    // and d[3], "c3".
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The length leaves out its own four bytes: 4 for the function, 4 for the count, 9 for the text
// and 4 for the last integer make 21, or 0x15.
TEST(RPCMessage, RequestGoldenBytes) {
    RPCMessage m;
    m.addUInt32(Corv::kChildStart);
    m.addString(u"HOST\\INST");
    m.addUInt32(0);
    EXPECT_EQ(Hex(BytesOf(m)),
              "00000015"  // body length 21
              "00000001"  // function 1
              "00000009"
              "484f53545c494e5354"  // "HOST\INST"
              "00000000");
}

// The count is in UTF-8 bytes, not characters: one accented letter counts 2. The body is 4 + 4 + 2
// + 4 = 14 bytes, the last 4 being the zero count of the empty string.
TEST(RPCMessage, NonAsciiTextGoesAsUtf8) {
    RPCMessage m;
    m.addUInt32(Corv::kChildSetDataFileShare);
    m.addString(u"\u00e9");
    m.addString(u"");
    EXPECT_EQ(Hex(BytesOf(m)),
              "0000000e"
              "00000004"
              "00000002c3a9"
              "00000000");
}

TEST(RPCMessage, NotFoundReplyGoldenBytesAndScan) {
    RPCMessage m;
    m.addUInt32(Corv::kChildReplyNotFound);
    m.addString(u"Function #7 not found");
    std::string bytes = BytesOf(m);
    EXPECT_EQ(Hex(bytes),
              "0000001d"
              "00000002"
              "00000015" +
                  Hex("Function #7 not found"));

    RPCMessage back;
    ReadFromPieces(back, {bytes});
    // getErrorCode looks at the first integer without moving the read position, so the scan after
    // it still returns the same 2.
    EXPECT_EQ(back.getErrorCode(), 2u);
    EXPECT_EQ(back.scanUInt32(), 2u);
    EXPECT_FALSE(back.isAtEnd());
    EXPECT_EQ(back.scanString(), u"Function #7 not found");
    EXPECT_TRUE(back.isAtEnd());
}

TEST(RPCMessage, BodyInThreePiecesIsReadWhole) {
    RPCMessage m;
    m.addUInt32(0);
    m.addString(u"a reply long enough to be cut");
    std::string bytes = BytesOf(m);
    RPCMessage back;
    // The first cut falls inside the length field and the second, at byte 11, inside the string's
    // count, so both the length and the body must be gathered over several reads.
    ReadFromPieces(back, {bytes.substr(0, 2), bytes.substr(2, 9), bytes.substr(11)});
    EXPECT_EQ(back.scanUInt32(), 0u);
    EXPECT_EQ(back.scanString(), u"a reply long enough to be cut");
    EXPECT_TRUE(back.isAtEnd());
}

TEST(RPCMessage, DamagedInputIsRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // start of the exception's text
    };
    // The third case announces 8 bytes and delivers 4. The fourth is refused on its length alone:
    // 0x00100001 is 1048577, one above the limit, and no body follows.
    const Case cases[] = {
        {"nothing", "", "read RPC message from handle (expected 4 bytes)"},
        {"half a length field", std::string("\0\0", 2), "read RPC message from handle (expected 4 bytes)"},
        {"body cut short", std::string("\0\0\0\x08\0\0\0\x01", 8),
         "read RPC message body from handle (the input ended before the whole body arrived)"},
        {"body above the limit", std::string("\x00\x10\x00\x01", 4),
         "read RPC message from handle (a body of 1048577 bytes is above the limit of 1048576)"},
    };
    for (const Case& c : cases) {
        RPCMessage m;
        try {
            ReadFromPieces(m, {c.bytes});
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CvException& e) {
            EXPECT_EQ(std::string(e.GetMessage()).rfind(c.message, 0), 0u) << c.name << ": " << e.GetMessage();
        }
    }
}

TEST(RPCMessage, ScanningPastTheBodyThrows) {
    const std::string noInt = "Could not read a 32-bit integer from the RPC message.  Already at end of message.";
    const std::string noString =
        "Could not read a string from the RPC message.  Already at end of message, or the message doesn't actually "
        "contain a string here.";
    struct Case {
        const char* name;
        std::string body;
        bool string;
        const std::string& message;
    };
    // Explicit sizes keep the embedded zero bytes, and the split literals stop the hex escape from
    // taking in the letters after it. A count of 0xffffffff would wrap if it were added to a
    // 32-bit position, so it must be refused like the plain overrun of 5 against 4 bytes.
    const Case cases[] = {
        {"integer from an empty body", "", false, noInt},
        {"integer from 3 bytes", std::string("\0\0\1", 3), false, noInt},
        {"string without its count", std::string("\0\0", 2), true, noString},
        {"string count running past the body",
         std::string("\0\0\0\x05"
                     "abcd",
                     8),
         true, noString},
        {"string count near 2^32",
         std::string("\xff\xff\xff\xff"
                     "a",
                     5),
         true, noString},
    };
    for (const Case& c : cases) {
        // The length field is built by hand; one low byte is enough because the longest body here
        // has 8 bytes.
        std::string bytes = std::string(1, '\0') + std::string(1, '\0') + std::string(1, '\0') +
                            std::string(1, static_cast<char>(c.body.size())) + c.body;
        RPCMessage m;
        ReadFromPieces(m, {bytes});
        try {
            if (c.string)
                m.scanString();
            else
                m.scanUInt32();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CvAppException& e) {
            EXPECT_EQ(e.GetMessage(), c.message) << c.name;
        }
    }
}

TEST(RPCMessage, WriteToAClosedPipeFailsWithoutEndingTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process; the
    // write must turn this into an exception.
    close(fds[0]);
    RPCMessage m;
    m.addUInt32(1);
    try {
        m.writeToHandle(fds[1]);
        ADD_FAILURE() << "written";
    } catch (const CvException& e) {
        EXPECT_EQ(std::string(e.GetMessage()).rfind("write RPC message to handle: ", 0), 0u) << e.GetMessage();
    }
    close(fds[1]);
}

TEST(RPCMessage, CopyKeepsBytesAndReadPosition) {
    RPCMessage m;
    m.addUInt32(5);
    m.addUInt32(6);
    RPCMessage back;
    ReadFromPieces(back, {BytesOf(m)});
    // Moving past the 5 first shows that the copy takes over the position too: it goes on with 6.
    back.scanUInt32();
    RPCMessage copy(back);
    EXPECT_EQ(copy.scanUInt32(), 6u);
    EXPECT_TRUE(copy.isAtEnd());
}

}  // namespace
