/*
 * Checks the string, path, pointer and processor-mask helpers against tables of inputs and the
 * results they must give. A test walks its table and calls the helper with a freshly made buffer
 * or value, then compares the return value and the output, naming the failing row where a label or
 * input is streamed. Buffers take exactly the size passed to the helper, so the rows sit on the
 * borders where a result just fits or is one byte short. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "CodePage.h"
#include "RuntimeHelpers.h"

namespace {

// An empty item gets no quotes but keeps its comma, so "a;;b" gives 'a',,'b', while a semicolon at
// the very end adds nothing: "a;b;" gives the same list as "a;b".
TEST(RuntimeHelpersTest, SemicolonListsBecomeQuotedCommaLists) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a;b;c", "'a','b','c'"}, {"abc", "'abc'"}, {"a;;b", "'a',,'b'"}, {"", ""},
        {"a;b;", "'a','b'"},      {";a", ",,'a'"},  {";", ","},           {"it's;x", "'it's','x'"},
    };
    for (const Case& c : cases) EXPECT_EQ(SemicolonSepToCommaSep(c.in), c.out) << c.in;
}

TEST(RuntimeHelpersTest, CountedCopiesReportTruncation) {
    struct Case {
        const char* source;
        unsigned maxChars;
        const char* copied;
        bool truncated;
    } cases[] = {
        {"abcdef", 3, "abc", true},
        {"ab", 3, "ab", false},
        {"abc", 3, "abc", false},
        {"", 3, "", false},
        {"abc", 0, "", true},
        {"a\xC3\xA9", 2, "a", true},  // never half a character
        {"a\xC3\xA9", 3, "a\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        // The limit counts characters without the terminator, so the buffer holds one more. With
        // no spare room behind it, a copy that goes too far leaves the allocation, where a memory
        // checker can see it.
        auto dest = std::make_unique<char[]>(c.maxChars + 1);
        // Starts as the opposite of the expected flag, so the call must set it in both directions
        // and not just when it cuts.
        bool truncated = !c.truncated;
        unsigned n = StrCopyC(dest.get(), c.source, c.maxChars, truncated);
        EXPECT_STREQ(dest.get(), c.copied) << c.source << "/" << c.maxChars;
        // The return value counts the bytes kept, not the limit: "a\xC3\xA9" with a limit of 2
        // drops the whole two-byte character and returns 1.
        EXPECT_EQ(n, std::strlen(c.copied));
        EXPECT_EQ(truncated, c.truncated) << c.source << "/" << c.maxChars;
    }

    // Here the limit counts UTF-16 units. U+1F600 takes two of them, so "a" and the emoji need 3;
    // with a limit of 2 one unit stays unused and the call returns 1.
    struct WideCase {
        std::u16string source;
        unsigned maxChars;
        std::u16string copied;
        bool truncated;
    } wide[] = {
        {u"abcdef", 3, u"abc", true},
        {u"ab", 3, u"ab", false},
        {u"a\U0001F600", 2, u"a", true},  // never half a surrogate pair
        {u"a\U0001F600", 3, u"a\U0001F600", false},
    };
    for (const WideCase& c : wide) {
        auto dest = std::make_unique<char16_t[]>(c.maxChars + 1);
        bool truncated = !c.truncated;
        unsigned n = WStrCopyC(dest.get(), c.source.c_str(), c.maxChars, truncated);
        EXPECT_EQ(std::u16string(dest.get()), c.copied);
        EXPECT_EQ(n, c.copied.size());
        EXPECT_EQ(truncated, c.truncated);
    }
}

TEST(RuntimeHelpersTest, LowerCaseCopyTouchesOnlyUpperCaseLetters) {
    // The characters @ and [ stand directly before A and after Z in ASCII, so a range test that is
    // off by one would change them. The bytes C3 89 are a capital letter in UTF-8 and must come
    // through unchanged, as the mapping covers ASCII letters alone.
    const char* source = "ABC xyz [Z]@ \xC3\x89";
    auto dest = std::make_unique<char[]>(std::strlen(source) + 1);
    StrCopyLC(source, dest.get());
    EXPECT_STREQ(dest.get(), "abc xyz [z]@ \xC3\x89");
    // One byte is all an empty source may write, its terminator. The source comes first here,
    // whereas StrCopyC takes the destination first.
    char empty[1] = {'x'};
    StrCopyLC("", empty);
    EXPECT_EQ(empty[0], '\0');
}

// The last separator ends the directory, which keeps it, and the last dot after that starts the
// extension, which loses it. Sizes include the terminator: "C:\d\" has 5 characters, so 6 fits and
// 5 fails. The parts are filled in order, directory, name, extension, and a failure leaves those
// already written in place and the rest empty.
TEST(RuntimeHelpersTest, ParsesPaths) {
    struct Case {
        const char* what;
        const char* path;
        DWORD dirSize, nameSize, extSize;
        int result;
        const char *dir, *name, *ext;
    } cases[] = {
        {"two dots", "C:\\dir\\file.tar.gz", 64, 64, 64, 1, "C:\\dir\\", "file.tar", "gz"},
        {"no extension", "C:\\dir\\README", 64, 64, 64, 1, "C:\\dir\\", "README", ""},
        {"no separator", "file.txt", 64, 64, 64, 0, "", "", ""},
        {"forward slashes", "/var/log/agent.log", 64, 64, 64, 1, "/var/log/", "agent", "log"},
        {"mixed separators", "C:\\dir/sub\\x.y", 64, 64, 64, 1, "C:\\dir/sub\\", "x", "y"},
        {"dot in a directory", "C:\\a.b\\file", 64, 64, 64, 1, "C:\\a.b\\", "file", ""},
        {"trailing separator", "C:\\dir\\", 64, 64, 64, 1, "C:\\dir\\", "", ""},
        {"directory just fits", "C:\\d\\f.e", 6, 64, 64, 1, "C:\\d\\", "f", "e"},
        {"directory too long", "C:\\d\\f.e", 5, 64, 64, 0, "", "", ""},
        {"name too long keeps the directory", "C:\\d\\file.e", 64, 4, 64, 0, "C:\\d\\", "", ""},
        {"extension too long keeps the rest", "C:\\d\\f.ext", 64, 64, 3, 0, "C:\\d\\", "f", ""},
    };
    for (const Case& c : cases) {
        auto dir = std::make_unique<char[]>(c.dirSize);
        auto name = std::make_unique<char[]>(c.nameSize);
        auto ext = std::make_unique<char[]>(c.extSize);
        // Fresh arrays from make_unique are zeroed and would look like empty strings. Filling them
        // with x means a part expected to be empty must be terminated by the call itself, on
        // failure too.
        std::memset(dir.get(), 'x', c.dirSize);
        std::memset(name.get(), 'x', c.nameSize);
        std::memset(ext.get(), 'x', c.extSize);
        EXPECT_EQ(ParsePath(c.path, dir.get(), c.dirSize, name.get(), c.nameSize, ext.get(), c.extSize), c.result)
            << c.what;
        EXPECT_STREQ(dir.get(), c.dir) << c.what;
        EXPECT_STREQ(name.get(), c.name) << c.what;
        EXPECT_STREQ(ext.get(), c.ext) << c.what;
    }
    EXPECT_EQ(ParsePath(nullptr, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    char name[16];
    // A null output with size 0 means that part is not wanted and does not count as too small, so
    // the call still returns 1.
    EXPECT_EQ(ParsePath("C:\\dir\\file.txt", nullptr, 0, name, sizeof name, nullptr, 0), 1);
    EXPECT_STREQ(name, "file");
}

// The size includes the terminator: \\srv\D\logs has 12 characters, so 13 is enough and 12 is not.
// The administrative form adds a $ after the drive and needs 14. A failure leaves an empty string,
// not a partial name. The part before the colon may have 15 characters but not 16.
TEST(RuntimeHelpersTest, MakesUncNamesWithinTheirBuffer) {
    struct Case {
        const char* what;
        const char* path;
        bool admin;
        DWORD outSize;
        int result;
        const char* out;
    } cases[] = {
        {"share", "D:\\logs", false, 64, 1, "\\\\srv\\D\\logs"},
        {"administrative share", "D:\\logs", true, 64, 1, "\\\\srv\\D$\\logs"},
        {"no colon", "D\\logs", false, 64, 0, ""},
        {"exact fit", "D:\\logs", false, 13, 1, "\\\\srv\\D\\logs"},
        {"one short", "D:\\logs", false, 12, 0, ""},
        {"administrative one short", "D:\\logs", true, 13, 0, ""},
        {"drive of 15 characters", "ABCDEFGHIJKLMNO:\\x", false, 64, 1, "\\\\srv\\ABCDEFGHIJKLMNO\\x"},
        {"drive of 16 characters", "ABCDEFGHIJKLMNOP:\\x", false, 64, 0, ""},
        {"only the first colon splits", "D:\\a:b", false, 64, 1, "\\\\srv\\D\\a:b"},
    };
    for (const Case& c : cases) {
        auto out = std::make_unique<char[]>(c.outSize);
        std::memset(out.get(), 'x', c.outSize);
        EXPECT_EQ(MakeUNC(c.path, "srv", out.get(), c.outSize, c.admin), c.result) << c.what;
        EXPECT_STREQ(out.get(), c.out) << c.what;
    }
}

// The size must cover the doubled quotes and the terminator: "it's" grows to 5 characters and
// needs 6 bytes. When the result does not fit, the output is emptied, so a caller gets no
// shortened text.
TEST(RuntimeHelpersTest, EscapesQuotesWithinTheBuffer) {
    struct Case {
        const char* source;
        DWORD destSize;
        int result;
        const char* out;
    } cases[] = {
        {"it's", 16, 1, "it''s"},
        {"it's", 6, 1, "it''s"},
        {"it's", 5, 0, ""},
        {"it'", 4, 0, ""},  // a doubled quote is never split
        {"''", 5, 1, "''''"},
        {"", 1, 1, ""},
        {"plain", 6, 1, "plain"},
        {"plain", 5, 0, ""},
    };
    for (const Case& c : cases) {
        auto dest = std::make_unique<char[]>(c.destSize);
        std::memset(dest.get(), 'x', c.destSize);
        EXPECT_EQ(EscapeQuotes(dest.get(), c.destSize, c.source), c.result) << c.source << "/" << c.destSize;
        EXPECT_STREQ(dest.get(), c.out) << c.source << "/" << c.destSize;
    }
}

TEST(RuntimeHelpersTest, CountsActiveProcessors) {
    struct Case {
        uint64_t mask;
        DWORD count;
    } cases[] = {{0xB, 3}, {0, 0}, {0xFFFFFFFF, 32}, {0x100000001ull, 1}, {0x80000000, 1}};
    for (const Case& c : cases) {
        // The other fields stay zero, so the expected count can come from the mask alone. Just the
        // low 32 bits are counted: 0xB has three bits set and gives 3, while 0x100000001 gives 1.
        SYSTEM_INFO info{};
        info.dwActiveProcessorMask = c.mask;
        EXPECT_EQ(GetActiveProcessors(info), c.count) << std::hex << c.mask;
    }
    // The real values differ between machines, so these checks hold relations: at least one active
    // processor, and no more active ones than the machine reports.
    SYSTEM_INFO machine;
    GetSystemInfo(&machine);
    EXPECT_GE(GetActiveProcessors(machine), 1u);
    EXPECT_GE(machine.dwNumberOfProcessors, GetActiveProcessors(machine));
    EXPECT_GT(machine.dwPageSize, 0u);
}

// Rounding goes up to the next multiple and leaves an aligned address alone: 0x1004 becomes 0x1008
// for 8 but stays for 4. Alignments 0 and 1 accept an odd address as it is. Null is reported as
// not aligned to 8, yet rounding keeps it null.
TEST(RuntimeHelpersTest, AlignsPointers) {
    struct Case {
        uintptr_t pointer;
        unsigned short alignment;
        int aligned;
        uintptr_t rounded;
    } cases[] = {
        {0x1001, 8, 0, 0x1008}, {0x1008, 8, 1, 0x1008}, {0x1004, 8, 0, 0x1008}, {0x1004, 4, 1, 0x1004},
        {0x1001, 1, 1, 0x1001}, {0x1001, 0, 1, 0x1001}, {0x0, 8, 0, 0x0},       {0xFFF, 4096, 0, 0x1000},
    };
    for (const Case& c : cases) {
        // The addresses are plain numbers and point to no object, so they may be computed with but
        // not read through.
        void* p = reinterpret_cast<void*>(c.pointer);
        EXPECT_EQ(IsPointerAligned(p, c.alignment), c.aligned) << std::hex << c.pointer << "/" << c.alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(AlignPointer(p, c.alignment)), c.rounded)
            << std::hex << c.pointer << "/" << c.alignment;
    }
}

TEST(RuntimeHelpersTest, NegativeTestTakesTheAbsoluteValueIn16Bits) {
    // The counter is an int because a short could not pass 32767 to end the loop. The one odd
    // value is -32768: its absolute value, 32768, does not fit in 16 bits and wraps back to
    // -32768, so the expected answer there is 0.
    for (int v = -32768; v <= 32767; ++v) {
        int expected = (v < 0 && v != -32768) ? 1 : 0;
        ASSERT_EQ(IsNegative(static_cast<short>(v)), expected) << v;
    }
}

// The row "_" before "a" fixes the folding: _ is 0x5F, below a (0x61) but above A (0x41), so
// folding to upper case would reverse it. The row with C3 A9 needs bytes compared as unsigned,
// since as signed values they would sort before z.
TEST(RuntimeHelpersTest, ComparatorsIgnoreCase) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"abc", "ABD", true}, {"ABD", "abc", false}, {"abc", "ABC", false}, {"ABC", "abc", false},
        {"ab", "abc", true},  {"", "a", true},       {"Z", "a", false},     {"_", "a", true},  // lower-case order
        {"\xC3\xA9", "z", false},
    };
    CStricmp narrow;
    WCStricmp wide;
    for (const Case& c : cases) {
        EXPECT_EQ(narrow(c.a, c.b), c.less) << c.a << " < " << c.b;
        EXPECT_EQ(narrow(std::string(c.a), std::string(c.b)), c.less) << c.a << " < " << c.b;
        std::u16string wa = AnsiToUtf16(c.a), wb = AnsiToUtf16(c.b);
        EXPECT_EQ(wide(wa.c_str(), wb.c_str()), c.less) << c.a << " < " << c.b;
        EXPECT_EQ(wide(wa, wb), c.less) << c.a << " < " << c.b;
    }
    // A null pointer sorts as an empty string: equal to "" and before "a".
    EXPECT_FALSE(narrow(nullptr, ""));
    EXPECT_TRUE(narrow(nullptr, "a"));
    EXPECT_FALSE(wide(u"a", nullptr));

    // Keys that differ in case alone are equivalent to the map, so "srva" overwrites the value
    // stored under "SrvA". The size is checked before the last lookup because operator[] would add
    // an entry for a key it did not find.
    std::map<std::string, int, CStricmp> servers;
    servers["SrvA"] = 1;
    servers["srva"] = 2;
    servers["SRVB"] = 3;
    EXPECT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers["SRVA"], 2);
}

}  // namespace
