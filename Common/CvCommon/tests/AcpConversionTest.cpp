/*
 * Checks the conversions between UTF-16 and the process ANSI code page in both directions: text
 * too long for the buffer is cut at a whole character and terminated, an empty source succeeds,
 * and a missing one fails with a logged message. The counted forms return success and give the
 * length through a pointer; the terminated forms return the length. The code page belongs to the
 * whole process, so tests that depend on it set it through a scope object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AcpConversion.h"
#include "CodePage.h"
#include "Logger.h"

namespace {

// Keeps the process ANSI code page for the test and puts it back after.
class AnsiCodePageScope {
public:
    // m_old is read in the initializer list, before the body changes the code page; the other
    // order would save the new value.
    explicit AnsiCodePageScope(unsigned codePage) : m_old(GetACP()) { SetAnsiCodePage(codePage); }
    ~AnsiCodePageScope() { SetAnsiCodePage(m_old); }

private:
    unsigned m_old;
};

TEST(AcpConversionTest, CutsTextThatDoesNotFit) {
    // bufferSize counts bytes for the narrow call and UTF-16 units for the wide one, NUL included;
    // fits describes the narrow call. In the UTF-8 character row, size 3 leaves room for two
    // bytes, which would split the two-byte character after the a, so only the a remains.
    struct Case {
        const char* what;
        unsigned codePage;
        std::u16string wide;
        std::string narrow;
        unsigned bufferSize;
        bool fits;
        std::u16string wideCut;
        std::string narrowCut;
    } cases[] = {
        {"ten into five", 65001, u"abcdefghij", "abcdefghij", 5, false, u"abcd", "abcd"},
        {"exact fit", 65001, u"abcd", "abcd", 5, true, u"abcd", "abcd"},
        {"only the NUL fits", 65001, u"ab", "ab", 1, false, u"", ""},
        {"never half a UTF-8 character", 65001, u"a\u00E9b", "a\xC3\xA9" "b", 3, false, u"a\u00E9", "a"},
        {"never half a surrogate pair", 65001, u"a\U0001F600", "a\xF0\x9F\x98\x80", 3, false, u"a", "a"},
        {"single-byte code page", 1252, u"\u00E9t\u00E9", "\xE9t\xE9", 3, false, u"\u00E9t", "\xE9t"},
        {"double-byte code page", 932, u"\u65E5\u672C", "\x93\xFA\x96\x7B", 4, false, u"\u65E5\u672C", "\x93\xFA"},
    };
    for (const Case& c : cases) {
        AnsiCodePageScope scope(c.codePage);
        // Four extra elements filled with x lie behind the size passed on, so narrow[bufferSize]
        // shows whether the conversion wrote too far.
        std::string narrow(c.bufferSize + 4, 'x');
        unsigned outLength = 99;
        EXPECT_EQ(ConvertUtf16ToAcp(narrow.data(), c.bufferSize, &outLength, c.wide.data(),
                                    static_cast<unsigned>(c.wide.size())),
                  c.fits)
            << c.what;
        EXPECT_STREQ(narrow.c_str(), c.narrowCut.c_str()) << c.what;
        EXPECT_EQ(outLength, c.narrowCut.size()) << c.what;
        EXPECT_EQ(narrow[c.bufferSize], 'x') << c.what << ": written past the buffer";

        std::u16string wide(c.bufferSize + 4, u'x');
        outLength = 99;
        // The wide text can fit where the bytes do not: in the code page 932 row, four bytes and a
        // NUL exceed the size of 4, but two units and a NUL do not.
        EXPECT_EQ(ConvertAcpToUtf16(wide.data(), c.bufferSize, &outLength, c.narrow.data(),
                                    static_cast<unsigned>(c.narrow.size())),
                  c.fits || c.wide.size() < c.bufferSize)
            << c.what;
        EXPECT_EQ(std::u16string(wide.c_str()), c.wideCut) << c.what;
        EXPECT_EQ(outLength, c.wideCut.size()) << c.what;
        EXPECT_EQ(wide[c.bufferSize], u'x') << c.what << ": written past the buffer";
    }
}

TEST(AcpConversionTest, EmptySourceNeedsNoConversion) {
    char narrow[4] = {'x', 'x', 'x', 'x'};
    unsigned outLength = 99;
    EXPECT_TRUE(ConvertUtf16ToAcp(narrow, sizeof narrow, &outLength, u"abc", 0));
    EXPECT_EQ(narrow[0], '\0');
    EXPECT_EQ(outLength, 0u);
    char16_t wide[4] = {u'x', u'x', u'x', u'x'};
    outLength = 99;
    EXPECT_TRUE(ConvertAcpToUtf16(wide, 4, &outLength, "abc", 0));
    EXPECT_EQ(wide[0], u'\0');
    EXPECT_EQ(outLength, 0u);
}

TEST(AcpConversionTest, MissingSourceIsLoggedAndEmpty) {
    char narrow[8] = "xxxxxxx";
    unsigned outLength = 99;
    // Unlike a zero length, a null source with length 3 is an error, yet the buffer must still end
    // up terminated.
    EXPECT_FALSE(ConvertUtf16ToAcp(narrow, sizeof narrow, &outLength, nullptr, 3));
    EXPECT_EQ(narrow[0], '\0');
    EXPECT_EQ(outLength, 0u);
    EXPECT_NE(logger.GetLastErrorMsg().find("Error converted character data - unexpected error in WideCharToMultiByte()."),
              std::string::npos)
        << logger.GetLastErrorMsg();

    char16_t wide[8] = {u'x'};
    EXPECT_FALSE(ConvertAcpToUtf16(wide, 8, &outLength, nullptr, 3));
    EXPECT_EQ(wide[0], u'\0');
    EXPECT_NE(
        logger.GetLastErrorMsg().find("Error importing character data - unexpected error in MultiByteToWideChar()."),
        std::string::npos)
        << logger.GetLastErrorMsg();
}

TEST(AcpConversionTest, TerminatedFormsReturnTheLength) {
    AnsiCodePageScope scope(65001);
    char narrow[16];
    EXPECT_EQ(WideCharToAcp(narrow, sizeof narrow, u"caf\u00E9"), 5);
    EXPECT_STREQ(narrow, "caf\xC3\xA9");
    char16_t wide[16];
    EXPECT_EQ(AcpToWideChar(wide, 16, "caf\xC3\xA9"), 4);
    EXPECT_EQ(std::u16string(wide), u"caf\u00E9");
    // The return value is the length written, 3 of 6 characters, so it does not by itself reveal
    // the cut.
    EXPECT_EQ(WideCharToAcp(narrow, 4, u"abcdef"), 3);
    EXPECT_STREQ(narrow, "abc");

    EXPECT_EQ(WideCharToTChar(narrow, sizeof narrow, u"xyz"), 3);
    EXPECT_EQ(TCharToWideChar(wide, 16, "xyz"), 3);
    // Refilled so that a write by the next call would show; the counted forms, in contrast,
    // terminate the buffer on a null source.
    std::memset(narrow, 'q', sizeof narrow);
    EXPECT_EQ(WideCharToTChar(narrow, sizeof narrow, nullptr), 0);
    EXPECT_EQ(narrow[0], 'q') << "a null source touches nothing";
    EXPECT_EQ(WideCharToTChar(nullptr, sizeof narrow, u"abc"), 0);
    wide[0] = u'q';
    EXPECT_EQ(TCharToWideChar(wide, 16, nullptr), 0);
    EXPECT_EQ(wide[0], u'q');
    EXPECT_EQ(TCharToWideChar(nullptr, 16, "abc"), 0);
}

}  // namespace
