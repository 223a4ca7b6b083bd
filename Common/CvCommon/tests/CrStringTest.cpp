/*
 * Fixes the behaviour of CrBuffer, of the narrow and wide strings kept in such a buffer, of the
 * conversions between them, and of Mutex and the thread id. A buffer has an allocated size and a
 * used length, and the length never passes the size. A string stores its terminating NUL in the
 * buffer, so the buffer's length is one more than the string's, and having no buffer at all is a
 * different state from being empty. The last tests call Linux directly to compare thread ids, one
 * of them through a forked child.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "CodePage.h"
#include "CrString.h"
#include "Mutex.h"

TEST(CrBufferTest, InitialSizeAndLengthLimits) {
    for (int initial : {0, -5}) {
        // Zero and negative sizes both mean no block; only the later setters treat a negative
        // number as an error.
        CrBuffer b(initial);
        EXPECT_EQ(b.Ptr(), nullptr) << initial;
        EXPECT_EQ(b.GetSize(), 0) << initial;
    }
    CrBuffer b(8);
    EXPECT_THROW(b.SetSize(-1, true), CrBuffer::InvalidLength);
    // The length may reach the size but not pass it: 8 is accepted below, 9 is not.
    EXPECT_THROW(b.SetLength(9), CrBuffer::InvalidLength);
    EXPECT_THROW(b.SetLength(-1), CrBuffer::InvalidLength);
    b.SetLength(8);
    EXPECT_EQ(b.GetLength(), 8);
}

TEST(CrBufferTest, SetSizeKeepsDiscardsOrFrees) {
    CrBuffer b;
    b.Memset("abcd", 4);
    b.SetSize(2, false);  // at or below the size: nothing changes
    EXPECT_EQ(b.GetSize(), 4);
    EXPECT_EQ(b.GetLength(), 4);
    b.SetSize(16, true);
    EXPECT_EQ(b.GetSize(), 16);
    EXPECT_EQ(b.GetLength(), 4);
    EXPECT_EQ(std::memcmp(b.Ptr(), "abcd", 4), 0);
    b.SetSize(32, false);  // growth without keeping discards the contents
    EXPECT_EQ(b.GetSize(), 32);
    EXPECT_EQ(b.GetLength(), 0);
    b.Memset("xy", 2);
    b.SetSize(0, true);
    EXPECT_EQ(b.Ptr(), nullptr);
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_EQ(b.GetLength(), 0);
}

TEST(CrBufferTest, CopyTakesWholeBlockAndLength) {
    CrBuffer a(10);
    std::memcpy(a.Ptr(), "0123456789", 10);
    a.SetLength(3);
    CrBuffer b(a);
    EXPECT_EQ(b.GetSize(), 10);
    EXPECT_EQ(b.GetLength(), 3);
    // All ten bytes are compared although the length is 3, because a copy carries the unused part
    // of the block too.
    EXPECT_EQ(std::memcmp(b.Ptr(), "0123456789", 10), 0);
    EXPECT_NE(b.Ptr(), a.Ptr());
    CrBuffer empty;
    b = empty;
    EXPECT_EQ(b.Ptr(), nullptr);
}

TEST(CrBufferTest, AppendGrowsToExactSize) {
    CrBuffer b;
    b.Memcat("ab", 2);
    // A null source adds nothing even with a count of 5, and so does a count of 0.
    b.Memcat(nullptr, 5);
    b.Memcat("cd", 0);
    EXPECT_EQ(b.GetLength(), 2);
    // Makes room behind the used part but leaves the length alone. AddLength must follow once the
    // bytes are written, or they do not count as contents.
    BYTE* p = b.GetAppendPtr(3);
    std::memcpy(p, "cde", 3);
    b.AddLength(3);
    EXPECT_EQ(b.GetSize(), 5);
    EXPECT_EQ(std::memcmp(b.Ptr(), "abcde", 5), 0);
}

// A string is without a buffer (c_str is null), empty, or filled. Assigning "" keeps a buffer, so
// c_str then gives a real empty text.
TEST(CrStringTest, ThreeStates) {
    CrString none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.c_str(), nullptr);
    EXPECT_STREQ(none.safe_c_str(), "");
    EXPECT_EQ(none.GetLength(), 0);

    CrString s("abc");
    EXPECT_EQ(s.GetLength(), 3);
    s = "";
    EXPECT_EQ(s.GetLength(), 0);
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_STREQ(s.c_str(), "");
    s += "x";
    EXPECT_STREQ(s.c_str(), "x");
    EXPECT_EQ(s.GetLength(), 1);
}

TEST(CrStringTest, Substrings) {
    CrString abc("abc");
    struct Case {
        int start, count;
        const char* expect;  // null: no buffer
        int bufferLength;
    } cases[] = {
        {0, 2, "ab", 3}, {1, 10, "bc", 3}, {3, 5, "", 1}, {4, 1, nullptr, 0}, {-1, 2, nullptr, 0},
    };
    for (const Case& c : cases) {
        CrString sub(abc, c.start, c.count);
        // Read through the base class, whose length includes the NUL: "ab" gives 3. Starting right
        // at the end, at 3, leaves a lone NUL and so 1, while 4 or a negative start gives no
        // buffer.
        EXPECT_EQ(static_cast<const CrBuffer&>(sub).GetLength(), c.bufferLength) << c.start;
        if (c.expect) EXPECT_STREQ(sub.c_str(), c.expect) << c.start;
        else EXPECT_EQ(sub.c_str(), nullptr) << c.start;
    }
    CrString empty;
    EXPECT_EQ(CrString(empty, 0, 3).c_str(), nullptr);
}

TEST(CrStringTest, EqualityCountsTheBuffer) {
    // Both strings have length 0, but one buffer holds a NUL and the other does not exist, and
    // that makes them unequal.
    CrString onlyNul = CrString(CrString("abc"), 3, 1);
    CrString none;
    EXPECT_FALSE(onlyNul == none);
    EXPECT_TRUE(CrString("ab") == CrString("ab"));
    EXPECT_FALSE(CrString("ab") == CrString("aB"));
    EXPECT_FALSE(CrString("ab") == CrString("abc"));
}

TEST(CrStringTest, FindBeforeAfter) {
    EXPECT_EQ(CrString("abc").Find("c"), 2);
    // An empty search text counts as not found, unlike std::string, which finds it at 0.
    EXPECT_EQ(CrString("abc").Find(""), -1);
    EXPECT_EQ(CrString("abc").Find(nullptr), -1);
    EXPECT_EQ(CrString().Find("a"), -1);
    EXPECT_EQ(CrString("abc").Find("x"), -1);

    struct Case {
        const char* text;
        const char* sep;
        const char* before;
        const char* after;
    } cases[] = {
        {"a=b", "=", "a", "b"},
        {"ab", "=", "ab", ""},
        {"a::b", "::", "a", "b"},  // the whole separator is skipped
        {"key=>value=>x", "=>", "key", "value=>x"},
        {"a=", "=", "a", ""},
    };
    // Splitting happens at the first separator. If there is none, Before returns the whole text
    // and After nothing.
    for (const Case& c : cases) {
        EXPECT_STREQ(Before(CrString(c.text), c.sep).safe_c_str(), c.before) << c.text;
        EXPECT_STREQ(After(CrString(c.text), c.sep).safe_c_str(), c.after) << c.text;
    }
    EXPECT_EQ(After(CrWString(u"a::b"), u"::") == CrWString(u"b"), true);
    EXPECT_EQ(Before(CrWString(u"a::b"), u"::") == CrWString(u"a"), true);
}

TEST(CrStringTest, AppendAndConcatenate) {
    CrString a("ab");
    a += CrString("cd");
    a += CrString();
    a += static_cast<const char*>(nullptr);
    EXPECT_STREQ(a.c_str(), "abcd");
    EXPECT_STREQ((CrString("x") + CrString("yz")).c_str(), "xyz");
    CrString self("ha");
    // The source points into the string's own buffer. The append has to grow that buffer, so it
    // must not release the old block before the text has been copied from it.
    self += self.c_str();
    EXPECT_STREQ(self.c_str(), "haha");
}

TEST(CrStringTest, FormatUsesTheSystemDialect) {
    CrString s;
    // The format follows Microsoft's rules: lu reads a 32-bit DWORD and I64x a 64-bit number,
    // whatever the width of long on the platform.
    s.Format("%s-%lu-%I64x", "v", static_cast<DWORD>(7), static_cast<ULONGLONG>(0x1234567890ULL));
    EXPECT_STREQ(s.c_str(), "v-7-1234567890");
    s.Format("%s", "");
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_STREQ(s.c_str(), "");
    // Long enough to show that the result is not cut at some fixed buffer size.
    std::string big(100000, 'q');
    s.Format("%s!", big.c_str());
    EXPECT_EQ(s.GetLength(), 100001);

    CrWString w;
    // In the wide form s takes UTF-16 text, and hs is needed for a narrow argument.
    w.Format(u"%s=%d %hs", u"k", 5, "narrow");
    EXPECT_TRUE(w == CrWString(u"k=5 narrow"));
}

TEST(CrStringTest, AppendSysErr) {
    CrString s("Open failed");
    s.AppendSysErr(2);
    EXPECT_STREQ(s.c_str(), "Open failed\nSystem Error:The system cannot find the file specified.\r\n");
    CrString t("x");
    // A code without a text leaves the string untouched, without even the heading.
    t.AppendSysErr(0xDEADBEEF);
    EXPECT_STREQ(t.c_str(), "x");
}

TEST(CrStringTest, WideAndNarrowConversionKeepsMultibyteText) {
    // Each of these characters needs more than one byte in UTF-8.
    const char16_t* wide = u"r\u00E9sum\u00E9 \u65E5\u672C";
    CrString narrow(wide);
    EXPECT_STREQ(narrow.c_str(), "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    CrWString back(narrow);
    EXPECT_TRUE(back == CrWString(wide));
    // Counts UTF-16 units, not bytes: six letters, a blank and two ideographs.
    EXPECT_EQ(back.GetLength(), 9);
    EXPECT_EQ(CrString(CrWString()).c_str(), nullptr);
}

TEST(CrStringTest, CrWcharToCharCutsOnCharacterBoundary) {
    char out[8];
    // The filler makes sure that the NUL after "ab" was written by the function and was not there
    // before.
    std::memset(out, 'z', sizeof out);
    // "ab" + U+00E9 needs 4 bytes; three bytes of room hold only "ab".
    EXPECT_FALSE(CrWcharToChar(out, 3, u"ab\u00E9", 3));
    EXPECT_STREQ(out, "ab");
    EXPECT_TRUE(CrWcharToChar(out, 8, u"ab\u00E9", 3));
    EXPECT_STREQ(out, "ab\xC3\xA9");
    char16_t wide[4] = {0};
    EXPECT_TRUE(CrCharToWchar(wide, "xyz", 3));
    EXPECT_EQ(std::u16string(wide, 3), u"xyz");
}

TEST(CrStringTest, AsciiToHex) {
    char out[8];
    const unsigned char bytes[] = {0x00, 0xAB};
    // The return value points at the new NUL, so a caller can go on writing there. Two bytes need
    // five characters of room, and an empty input still needs one for the NUL.
    char* end = AsciiToHex(out, bytes, 2);
    EXPECT_STREQ(out, "00AB");
    EXPECT_EQ(end, out + 4);
    EXPECT_EQ(*end, '\0');
    char one[1] = {'x'};
    EXPECT_EQ(AsciiToHex(one, bytes, 0), one);
    EXPECT_EQ(one[0], '\0');
}

TEST(MutexTest, RecursiveHoldBlocksOtherThreads) {
    Mutex m;
    m.lock();
    m.lock();
    EXPECT_EQ(m.owner(), GetCurrentThreadId());
    std::atomic<bool> got{false};
    std::thread other([&] {
        MutexHolder hold(m);
        got = true;
    });
    m.unlock();
    // Gives the other thread time to get in wrongly. If it has not even started by then the check
    // still passes, so a slow machine cannot make this test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());  // one hold remains
    m.unlock();
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(m.owner(), 0u);
}

// The id a thread keeps is the kernel's for that thread: asked again it is
// the same, another thread has its own, and a forked child (a new thread
// that inherits the parent's kept id) has the child's.
TEST(ThreadIdTest, IsTheKernelIdOfTheCallingThread) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<DWORD>(syscall(SYS_gettid)));
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD others = 0, kernels = 0;
    std::thread other([&] {
        others = GetCurrentThreadId();
        kernels = static_cast<DWORD>(syscall(SYS_gettid));
    });
    // The join comes before the two ids are read, which is why plain variables are enough.
    other.join();
    EXPECT_EQ(others, kernels);
    EXPECT_NE(others, mine);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const DWORD id = GetCurrentThreadId();
        // The child reports through its exit status, as a failed check inside it would not reach
        // the parent. _exit skips the exit handlers and stream buffers inherited from the test
        // program.
        _exit(id == static_cast<DWORD>(syscall(SYS_gettid)) && id != mine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(GetCurrentThreadId(), mine);
}
