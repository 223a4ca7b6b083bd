/*
 * Checks printf-style formatting into narrow text and UTF-16 text, including conversion between
 * the two kinds and the bounded-buffer form. Most cases sit in tables that pair a lambda making
 * one format call with the text it must return, and a loop runs them under a trace that names the
 * case. Conversion depends on the process-wide ANSI code page, so a fixture saves it, sets UTF-8
 * and puts the saved one back afterwards. The bounded form takes a va_list, so small variadic
 * wrappers build one, and marker characters behind the permitted area show any write past it.
 */
#include "CvFormat.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CodePage.h"
#include "CvTypes.h"

namespace {

// Wide expectations are written as narrow ASCII or as UTF-16 literals.
std::u16string W(const std::string& s) {
    std::u16string out;
    // The loop variable is unsigned so that a byte above 0x7F is not sign-extended: E9 becomes
    // 00E9, not FFE9. Nothing is decoded, so the result is right for ASCII only. Going by range
    // also carries a NUL inside the string across, which the expected texts of the bounded cases
    // contain.
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// The texts below assume the default ANSI code page, UTF-8.
class CvFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value has to be read before the change. TearDown also runs when a test stops at
        // a failed assertion, so a test may switch to another code page without restoring it
        // itself.
        m_saved = GetACP();
        SetAnsiCodePage(CP_UTF8);
    }
    void TearDown() override { SetAnsiCodePage(m_saved); }
    unsigned m_saved = CP_UTF8;
};

// One call and the text it must give. Storing the call instead of its result lets it run inside
// the loop, after the trace has named the case, so a failure or an exception there points to the
// right row.
struct NarrowCase {
    const char* name;
    std::function<std::string()> format;
    std::string expected;
};

// The UTF-16 counterpart. It needs its own type because both the function's result and the
// expected text differ.
struct WideCase {
    const char* name;
    std::function<std::u16string()> format;
    std::u16string expected;
};

// Gives the %n case a real int to point at. That case compares the returned text alone and does
// not look at this variable.
int g_pointee;

TEST_F(CvFormatTest, NarrowFormats) {
    // Null text pointers that keep their element type. The lambdas capture them by reference,
    // which holds because the cases run before this function returns.
    const char* nullNarrow = nullptr;
    const char16_t* nullWide = nullptr;
    // In a narrow format %s and %hs read narrow text, while %ls, %ws and %S read UTF-16. I64 means
    // 64 bits but l means 32, so rows with a second conversion prove that the next argument is
    // still found. The h rows cut to 16 bits: 65535 becomes -1 and 65537 becomes 1. Width counts
    // output bytes, so U+00E9 in %4ls gets two spaces before its two bytes. Pointers print as 16
    // uppercase digits without a prefix.
    const std::vector<NarrowCase> cases = {
        {"i64x", [] { return CvFormat("%I64x", ULONGLONG(0x123456789ABCDEF0ULL)); }, "123456789abcdef0"},
        {"i64X_width", [] { return CvFormat("%020I64X", ULONGLONG(0xABCULL)); }, "00000000000000000ABC"},
        {"i64d_min", [] { return CvFormat("%I64d", LONGLONG(INT64_MIN)); }, "-9223372036854775808"},
        {"i64u_max", [] { return CvFormat("%I64u", ULONGLONG(UINT64_MAX)); }, "18446744073709551615"},
        {"i64_then_int", [] { return CvFormat("%I64d %d", LONGLONG(5000000000LL), 7); }, "5000000000 7"},
        {"lu_dword_then_text", [] { return CvFormat("%lu %s", DWORD(4294967295u), "x"); }, "4294967295 x"},
        {"ld_long", [] { return CvFormat("%ld", LONG(-2147483647 - 1)); }, "-2147483648"},
        {"lx_dword", [] { return CvFormat("%08lx", DWORD(0xBEEF)); }, "0000beef"},
        {"lld", [] { return CvFormat("%lld", -5000000000LL); }, "-5000000000"},
        {"size_t", [] { return CvFormat("%Iu %zu", size_t(1) << 40, size_t(3)); }, "1099511627776 3"},
        {"short", [] { return CvFormat("%hd %hu", 65535, 65537); }, "-1 1"},
        {"hs_narrow", [] { return CvFormat("<%hs>", "abc"); }, "<abc>"},
        {"ls_wide", [] { return CvFormat("<%ls>", u"h\u00e9"); }, "<h\xC3\xA9>"},
        {"S_wide", [] { return CvFormat("<%S>", u"\u20ac1"); }, "<\xE2\x82\xAC" "1>"},
        {"ws_wide", [] { return CvFormat("<%ws>", u"w"); }, "<w>"},
        {"s_null", [&] { return CvFormat("<%s>", nullNarrow); }, "<(null)>"},
        {"ls_null", [&] { return CvFormat("<%ls>", nullWide); }, "<(null)>"},
        {"S_null", [&] { return CvFormat("<%S>", nullWide); }, "<(null)>"},
        {"width", [] { return CvFormat("[%5s]", "ab"); }, "[   ab]"},
        {"left_align", [] { return CvFormat("[%-5s]", "ab"); }, "[ab   ]"},
        {"precision", [] { return CvFormat("[%.2s]", "abcdef"); }, "[ab]"},
        {"width_precision", [] { return CvFormat("[%5.2s]", "abcdef"); }, "[   ab]"},
        {"star_width", [] { return CvFormat("[%*s]", 4, "a"); }, "[   a]"},
        {"negative_star_width", [] { return CvFormat("[%*s]", -4, "a"); }, "[a   ]"},
        {"star_precision", [] { return CvFormat("[%.*s]", 3, "abcdef"); }, "[abc]"},
        {"wide_text_width", [] { return CvFormat("[%4ls]", u"\u00e9"); }, "[  \xC3\xA9]"},
        {"text_shorter_than_width", [] { return CvFormat("[%-3s|%3s]", "abcd", "abcd"); }, "[abcd|abcd]"},
        {"zero_pad", [] { return CvFormat("%05d", 42); }, "00042"},
        {"left_number", [] { return CvFormat("[%-5d]", 42); }, "[42   ]"},
        {"plus", [] { return CvFormat("%+d %+d", 5, -5); }, "+5 -5"},
        {"int_precision", [] { return CvFormat("%.3d", 7); }, "007"},
        {"hex_alt", [] { return CvFormat("%#x %X %o", 255, 255, 8); }, "0xff FF 10"},
        {"percent", [] { return CvFormat("100%% %d%%", 5); }, "100% 5%"},
        {"char", [] { return CvFormat("%c%c", 'A', 'z'); }, "Az"},
        {"C_wide_char", [] { return CvFormat("%C", u'\u00e9'); }, "\xC3\xA9"},
        {"lc_wide_char", [] { return CvFormat("%lc", u'x'); }, "x"},
        {"char_width", [] { return CvFormat("[%3c][%-3c]", 'a', 'b'); }, "[  a][b  ]"},
        {"pointer", [] { return CvFormat("%p", reinterpret_cast<void*>(uintptr_t(0x1234ab))); }, "00000000001234AB"},
        {"pointer_null", [] { return CvFormat("%p", static_cast<void*>(nullptr)); }, "0000000000000000"},
        {"fixed", [] { return CvFormat("%.3f", 3.14159); }, "3.142"},
        {"fixed_width", [] { return CvFormat("[%8.3f]", -2.5); }, "[  -2.500]"},
        {"general", [] { return CvFormat("%g %e", 0.5, 1500.0); }, "0.5 1.500000e+03"},
        {"n_writes_nothing", [] { return CvFormat("ab%ncd", &g_pointee); }, "abcd"},
        {"empty_format", [] { return CvFormat(""); }, ""},
        {"text_as_data", [] { return CvFormat("%s", "%d%s%n"); }, "%d%s%n"},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.format(), c.expected);
    }
}

// In a wide format the meanings swap: %s and %c take UTF-16, while %S, %C, %hs and %hc take narrow
// text. Width now counts UTF-16 units after conversion, so the two bytes C3 A9 under %3hs become
// one unit with two spaces before it.
TEST_F(CvFormatTest, WideFormats) {
    const char* nullNarrow = nullptr;
    const char16_t* nullWide = nullptr;
    const std::vector<WideCase> cases = {
        {"s_wide", [] { return CvFormat(u"<%s>", u"h\u00e9"); }, u"<h\u00e9>"},
        {"ls_wide", [] { return CvFormat(u"<%ls>", u"\u20ac"); }, u"<\u20ac>"},
        {"hs_narrow", [] { return CvFormat(u"<%hs>", "h\xC3\xA9"); }, u"<h\u00e9>"},
        {"S_narrow", [] { return CvFormat(u"<%S>", "\xE2\x82\xAC"); }, u"<\u20ac>"},
        {"s_null", [&] { return CvFormat(u"<%s>", nullWide); }, u"<(null)>"},
        {"S_null", [&] { return CvFormat(u"<%S>", nullNarrow); }, u"<(null)>"},
        {"hs_null", [&] { return CvFormat(u"<%hs>", nullNarrow); }, u"<(null)>"},
        {"i64x", [] { return CvFormat(u"%I64x", ULONGLONG(0xFEDCBA9876543210ULL)); }, u"fedcba9876543210"},
        {"i64d", [] { return CvFormat(u"%I64d|%d", LONGLONG(-1), 3); }, u"-1|3"},
        {"lu_dword", [] { return CvFormat(u"%lu|%ls", DWORD(3000000000u), u"x"); }, u"3000000000|x"},
        {"width", [] { return CvFormat(u"[%5s]", u"ab"); }, u"[   ab]"},
        {"left_align", [] { return CvFormat(u"[%-5s]", u"ab"); }, u"[ab   ]"},
        {"precision", [] { return CvFormat(u"[%.2s]", u"abcdef"); }, u"[ab]"},
        {"narrow_text_width", [] { return CvFormat(u"[%3hs]", "\xC3\xA9"); }, u"[  \u00e9]"},
        {"number_width", [] { return CvFormat(u"[%-4d][%04d]", 7, 7); }, u"[7   ][0007]"},
        {"percent", [] { return CvFormat(u"%d%%", 9); }, u"9%"},
        {"char", [] { return CvFormat(u"%c", u'\u00e9'); }, u"\u00e9"},
        {"C_narrow_char", [] { return CvFormat(u"%C", 'A'); }, u"A"},
        {"hc_narrow_char", [] { return CvFormat(u"%hc", 'B'); }, u"B"},
        {"pointer", [] { return CvFormat(u"%p", reinterpret_cast<void*>(uintptr_t(0xFF))); }, u"00000000000000FF"},
        {"fixed", [] { return CvFormat(u"%.3f", 2.0); }, u"2.000"},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.format(), c.expected);
    }
}

// Precision bounds how much of the argument is read; when the argument is of
// the other kind of text, the cut never leaves half a character behind.
TEST_F(CvFormatTest, PrecisionCutsOtherKindOnCharacterBoundary) {
    // A fixed field of five bytes with no terminator: only the precision may
    // be read.
    const char field[5] = {'a', '\xC3', '\xA9', '\xC3', '\xA9'};
    // The precision counts units of the argument, not of the output. Five bytes cover 'a' and both
    // two-byte characters, four end after the second C3, and two end after the first, so the
    // incomplete character is dropped each time.
    EXPECT_EQ(CvFormat(u"[%.*hs]", 5, field), u"[a\u00e9\u00e9]");
    EXPECT_EQ(CvFormat(u"[%.*hs]", 4, field), u"[a\u00e9]");
    EXPECT_EQ(CvFormat(u"[%.*hs]", 2, field), u"[a]");
    // One byte of a three-byte character is no character at all, so the result is empty rather
    // than a replacement mark.
    EXPECT_EQ(CvFormat(u"[%.1S]", "\xE2\x82\xAC"), u"[]");

    // A surrogate pair is one character: it is written whole or not at all.
    const char16_t pair[3] = {u'a', 0xD83D, 0xDE00};
    // Three UTF-16 units are 'a' and both halves of the pair, which become one four-byte UTF-8
    // character. With two units the cut falls between the halves and the high one is dropped.
    EXPECT_EQ(CvFormat("[%.*ls]", 3, pair), "[a\xF0\x9F\x98\x80]");
    EXPECT_EQ(CvFormat("[%.*ls]", 2, pair), "[a]");
    // Here argument and format are both wide and nothing is converted, yet a pair is still not
    // split. Narrow text in a narrow format, checked below, is cut in the middle of a character.
    EXPECT_EQ(CvFormat(u"[%.*s]", 2, pair), u"[a]");
    EXPECT_EQ(CvFormat(u"[%.*s]", 3, pair), u"[a\U0001F600]");

    // Narrow text in a narrow format is cut by bytes, as the C library does.
    EXPECT_EQ(CvFormat("[%.*s]", 2, field), "[a\xC3]");

    // The same rule in a double-byte code page (Shift-JIS: U+3042 is 82 A0)
    // and in a single-byte one.
    SetAnsiCodePage(932);
    const char sjis[3] = {'a', '\x82', '\xA0'};
    EXPECT_EQ(CvFormat(u"[%.*hs]", 3, sjis), u"[a\u3042]");
    // The cut leaves 82, a lead byte without its trail byte, so only 'a' remains.
    EXPECT_EQ(CvFormat(u"[%.*hs]", 2, sjis), u"[a]");
    SetAnsiCodePage(1252);
    // In code page 1252 a byte above 0x7F is a whole character, so a precision of one byte keeps
    // it.
    EXPECT_EQ(CvFormat(u"[%.1hs]", "\xE9\xE9"), u"[\u00e9]");
}

// The MSVC contract of _vsnprintf: returns the count when the text fits in
// `count` elements (without a NUL when it fills them exactly), -1 when it
// needs more; never writes beyond `count`.
struct BoundedCase {
    const char* name;
    // The size passed to the function under test. The real buffer is four elements longer, so a
    // write past the limit lands in memory the test can inspect.
    size_t count;
    std::string text;
    int result;
    std::string written;  // the elements written, NUL included when there is one
};

// "abc" needs four elements with its NUL. Given three it still returns 3 but has no terminator,
// and given two it returns -1 with "ab" left in the buffer. An empty text fits even into zero
// elements. Expected texts ending in NUL are built with an explicit length, because a plain
// literal would stop before it.
const BoundedCase kBoundedCases[] = {
    {"fits_with_nul", 5, "abc", 3, std::string("abc\0", 4)},
    {"fills_exactly", 3, "abc", 3, "abc"},
    {"one_short", 2, "abc", -1, "ab"},
    {"count_zero", 0, "abc", -1, ""},
    {"empty_into_zero", 0, "", 0, ""},
    {"empty_into_one", 1, "", 0, std::string("\0", 1)},
};

// Only a variadic function can start a va_list, so the tests reach CvVsnprintf through this
// wrapper. The result is kept in a variable because va_end must run before the return.
int BoundedNarrow(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = CvVsnprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

// The char16_t parameters select the wide overload of CvVsnprintf.
int BoundedWide(char16_t* buffer, size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = CvVsnprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

TEST_F(CvFormatTest, VsnprintfContract) {
    for (const BoundedCase& c : kBoundedCases) {
        SCOPED_TRACE(c.name);
        // The marker '#' occurs in none of the texts, so an element that still holds it was not
        // written.
        std::string buf(c.count + 4, '#');
        EXPECT_EQ(BoundedNarrow(buf.data(), c.count, "%s", c.text.c_str()), c.result);
        EXPECT_EQ(buf.substr(0, c.written.size()), c.written);
        // Everything after the expected elements must be untouched, inside the limit as well as
        // behind it. For "one_short" the buffer has six elements: "ab" and then four markers.
        EXPECT_EQ(buf.substr(c.written.size()), std::string(buf.size() - c.written.size(), '#'));

        std::u16string wbuf(c.count + 4, u'#');
        const std::u16string wideText = W(c.text);
        EXPECT_EQ(BoundedWide(wbuf.data(), c.count, u"%s", wideText.c_str()), c.result);
        EXPECT_EQ(wbuf.substr(0, c.written.size()), W(c.written));
        // The limit is in elements, not bytes, so the same counts and lengths hold for the wide
        // buffer.
        EXPECT_EQ(wbuf.substr(c.written.size()), std::u16string(wbuf.size() - c.written.size(), u'#'));
    }
}

TEST_F(CvFormatTest, VsnprintfCountsConvertedText) {
    // Two UTF-16 units of input become five UTF-8 bytes of output.
    char buf[8];
    EXPECT_EQ(BoundedNarrow(buf, 4, "%ls", u"\u00e9\u20ac"), -1);
    // U+00E9 takes two bytes and U+20AC three, so a limit of five is filled exactly and no NUL
    // follows. The comparison below therefore gives the length instead of relying on a terminator.
    EXPECT_EQ(BoundedNarrow(buf, 5, "%ls", u"\u00e9\u20ac"), 5);
    EXPECT_EQ(std::string(buf, 5), "\xC3\xA9\xE2\x82\xAC");
}

}  // namespace
