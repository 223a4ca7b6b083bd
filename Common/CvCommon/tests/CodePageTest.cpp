/*
 * Pins the conversions between UTF-16 and byte code pages, the ANSI code page setting, and the
 * translation of errno values into Win32 and Winsock codes. The conversion and error tests run
 * tables of cases, so a new code page or error code is covered by adding a row. Two tests write
 * state that outlives the call: the ANSI code page, which is put back to 65001 at the end, and the
 * last error of the calling thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "CodePage.h"
#include "Win32Error.h"

TEST(CodePageTest, RoundTripsThroughCodePages) {
    struct Case {
        unsigned codePage;
        std::u16string wide;
        std::string narrow;
    } cases[] = {
        {65001, u"\u00E9", "\xC3\xA9"},
        {65001, u"A\U0001F600", "A\xF0\x9F\x98\x80"},  // a surrogate pair
        {1252, u"caf\u00E9 \u20AC", "caf\xE9 \x80"},
        {28591, u"\u00FF", "\xFF"},
        {936, u"\u4E2D", "\xD6\xD0"},
        {65001, u"", ""},
    };
    for (const Case& c : cases) {
        std::string narrow;
        ASSERT_TRUE(Utf16ToMultiByte(c.codePage, c.wide.data(), c.wide.size(), narrow)) << c.codePage;
        EXPECT_EQ(narrow, c.narrow) << c.codePage;
        // Starts from the bytes of the row, not from the result above, so that two matching errors
        // in the converters cannot cancel out.
        std::u16string wide;
        ASSERT_TRUE(MultiByteToUtf16(c.codePage, c.narrow.data(), c.narrow.size(), wide)) << c.codePage;
        EXPECT_EQ(wide, c.wide) << c.codePage;
    }
}

TEST(CodePageTest, InvalidInputIsReplacedNotDropped) {
    struct Case {
        unsigned codePage;
        std::string bytes;
        std::u16string expect;
    } cases[] = {
        {65001, "a\xFF" "b", u"a\uFFFDb"},
        {65001, "\xC3", u"\uFFFD"},              // cut sequence
        {65001, "\xC0\xAF", u"\uFFFD\uFFFD"},    // overlong slash
        {65001, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
    };
    // Malformed UTF-8 gives one U+FFFD for each rejected byte in these rows, so ED A0 80 becomes
    // three of them, and a good byte next to a bad one survives.
    for (const Case& c : cases) {
        std::u16string wide;
        ASSERT_TRUE(MultiByteToUtf16(c.codePage, c.bytes.data(), c.bytes.size(), wide));
        EXPECT_EQ(wide, c.expect) << c.bytes;
    }
    // In the other direction the substitute depends on the target: 1252 has no U+4E2D and gets a
    // question mark, while UTF-8 writes U+FFFD as EF BF BD.
    std::string narrow;
    std::u16string chinese = u"x\u4E2Dy";
    ASSERT_TRUE(Utf16ToMultiByte(1252, chinese.data(), chinese.size(), narrow));
    EXPECT_EQ(narrow, "x?y");
    // The literal is split because the b would otherwise be read as a further hex digit of the
    // escape.
    std::u16string lone = u"a\xD800" u"b";
    // The output string still holds "x?y" here, so the expected text also shows that the converter
    // replaces its contents.
    ASSERT_TRUE(Utf16ToMultiByte(65001, lone.data(), lone.size(), narrow));
    EXPECT_EQ(narrow, "a\xEF\xBF\xBD" "b");
}

TEST(CodePageTest, UnknownCodePageFails) {
    std::u16string wide;
    EXPECT_FALSE(MultiByteToUtf16(4242, "x", 1, wide));
    std::string narrow;
    EXPECT_FALSE(Utf16ToMultiByte(4242, u"x", 1, narrow));
    EXPECT_EQ(CodePageCharset(4242), nullptr);
}

TEST(CodePageTest, AnsiCodePageIsASetting) {
    // Holds only while earlier tests in the process leave the setting at 65001, which is why the
    // test restores it below.
    EXPECT_EQ(GetACP(), 65001u);
    SetAnsiCodePage(1252);
    EXPECT_EQ(Utf16ToAnsi(u"\u00E9"), "\xE9");
    SetAnsiCodePage(4242);  // unknown: ignored
    EXPECT_EQ(GetACP(), 1252u);
    SetAnsiCodePage(65001);
    EXPECT_EQ(Utf16ToAnsi(u"\u00E9"), "\xC3\xA9");
}

TEST(Win32ErrorTest, ErrnoMapsToWin32Codes) {
    struct Case {
        int err;
        DWORD file;
        DWORD socket;
    } cases[] = {
        {0, ERROR_SUCCESS, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
        {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
        {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
        {ECONNRESET, ERROR_GEN_FAILURE, WSAECONNRESET},
        {EAGAIN, ERROR_NO_DATA, WSAEWOULDBLOCK},
        {ETIMEDOUT, ERROR_TIMEOUT, WSAETIMEDOUT},
        {EADDRINUSE, ERROR_GEN_FAILURE, WSAEADDRINUSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Win32ErrorFromErrno(c.err), c.file) << c.err;
        EXPECT_EQ(WSAErrorFromErrno(c.err), c.socket) << c.err;
    }
}

TEST(Win32ErrorTest, EveryCodeTheSystemUsesHasAText) {
    const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                           ERROR_NOT_ENOUGH_MEMORY, ERROR_DISK_FULL, ERROR_ALREADY_EXISTS, ERROR_INVALID_PARAMETER,
                           ERROR_BROKEN_PIPE, ERROR_NO_MORE_ITEMS, ERROR_TIMEOUT, ERROR_SERVICE_DOES_NOT_EXIST,
                           RPC_S_SERVER_UNAVAILABLE, WSAEWOULDBLOCK, WSAECONNRESET, WSAECONNREFUSED, WSAETIMEDOUT,
                           WSAEADDRINUSE, WSAHOST_NOT_FOUND};
    for (DWORD code : codes) {
        const char* text = SystemErrorText(code);
        // Has to be fatal, since building a std::string from a null pointer is undefined.
        ASSERT_NE(text, nullptr) << code;
        EXPECT_GT(std::string(text).size(), 3u) << code;
    }
    // 2102 has a text among the network errors only, and the system lookup must answer null for
    // it.
    EXPECT_NE(NetworkErrorText(2102), nullptr);
    EXPECT_EQ(SystemErrorText(2102), nullptr);
}

TEST(Win32ErrorTest, LastErrorIsPerThread) {
    SetLastError(87);
    std::thread other([] {
        // A new thread starts at 0 whatever its creator has set, and the 5 stored here must not
        // replace the 87 outside.
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(5);
    });
    other.join();
    EXPECT_EQ(GetLastError(), 87u);
    errno = ENOENT;
    EXPECT_EQ(SetLastErrorFromErrno(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
