/*
 * Checks the string helpers declared in StringUtil.h: bounded copy, append and formatting, affix
 * tests, version comparison, trimming, splitting, replacing, hex, integer parsing and code pages.
 * Typically a table of cases written in plain char text is run by a loop or a template, which
 * converts the text with W or As<Ch> so the char and char16_t overloads answer to the same
 * expectations. Input copied by ExactCopy and output placed in a Guarded buffer expose reads and
 * writes outside the allowed range. Failures are tested through two helpers that compare the
 * exception's message exactly. The logger and the ANSI code page outlive a single test, so the
 * tests that change them put them back at the end.
 */
#include "StringUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CodePage.h"
#include "CvException.h"
#include "Logger.h"
#include "TestSupport.h"

namespace {

// ASCII test text widened unit by unit, so one case table serves both kinds.
std::u16string W(const std::string& s) {
    // Each byte becomes one unit with the same value; nothing is decoded. Reading through unsigned
    // char matters for bytes from 0x80 up: with a signed char, 0xE9 would widen to 0xFFE9 instead
    // of 0x00E9.
    std::u16string out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// Chooses the element type of the case text at compile time. The general template has no body, so
// a runner used with a type other than char or char16_t does not build until a specialization is
// added.
template <typename Ch>
std::basic_string<Ch> As(const std::string& s);
template <>
std::string As<char>(const std::string& s) {
    return s;
}
template <>
std::u16string As<char16_t>(const std::string& s) {
    return W(s);
}

// A NUL-terminated copy in a heap block of exactly its size, so that the
// sanitizer reports any read past the terminator.
template <typename Ch>
std::unique_ptr<Ch[]> ExactCopy(const std::basic_string<Ch>& s) {
    // The block is sized from size(), not from the first NUL, so embedded NULs are copied as well
    // and the terminator sits in the very last element.
    auto p = std::make_unique<Ch[]>(s.size() + 1);
    std::copy(s.begin(), s.end(), p.get());
    p[s.size()] = 0;
    return p;
}

// A buffer of `capacity` elements followed by guard elements that no bounded
// operation may touch.
constexpr size_t kGuard = 4;
// With capacity 4 the vector has 8 elements, and elements 4 to 7 are the guard. The initial text
// must not be longer than the capacity, or it would overwrite the guard itself.
template <typename Ch>
std::vector<Ch> Guarded(unsigned capacity, const std::string& initial = "") {
    std::vector<Ch> buf(capacity + kGuard, static_cast<Ch>('#'));
    for (size_t i = 0; i < initial.size(); ++i) buf[i] = static_cast<Ch>(initial[i]);
    // Terminates the initial text, so an empty one gives a valid empty string at element 0. A text
    // that fills the capacity gets no NUL, because that would land in the guard.
    if (initial.size() < capacity) buf[initial.size()] = 0;
    return buf;
}

// Takes the same capacity that was given to Guarded. The reported element number counts from the
// start of the buffer, so the first guard element of a buffer with capacity 4 is element 4.
template <typename Ch>
void ExpectGuardIntact(const std::vector<Ch>& buf, unsigned capacity) {
    for (size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], static_cast<Ch>('#')) << "element " << i;
}

// Passes when the operation throws CvAssertException and its message equals the text of the broken
// condition. An exception of another type is not caught here and goes on to the test framework,
// which reports it as a failure.
void ExpectAssertion(const std::function<void()>& operation, const std::string& check) {
    try {
        operation();
        // ADD_FAILURE records the failure without throwing, so the handler below does not run
        // after it.
        ADD_FAILURE() << "no assertion failure, expected \"" << check << "\"";
    } catch (const CvAssertException& e) {
        EXPECT_EQ(std::string(e.GetMessage()), check);
        // The name must contain "StringUtil.cpp", which "StringUtilTest.cpp" does not. An
        // assertion raised in the test source itself would therefore not be accepted.
        EXPECT_TRUE(std::strstr(e.GetFile(), "StringUtil.cpp") != nullptr) << e.GetFile();
        EXPECT_GT(e.GetLine(), 0);
    }
}

// Compares the whole message, not a part of it, so a change in wording or spacing of an error text
// has to be made in the case tables too.
void ExpectAppException(const std::function<void()>& operation, const std::string& message) {
    try {
        operation();
        ADD_FAILURE() << "no CvAppException, expected \"" << message << "\"";
    } catch (const CvAppException& e) {
        EXPECT_EQ(std::string(e.GetMessage()), message);
    }
}

// ------------------------------------------------------------ copy and add

struct CopyCase {
    const char* name;
    // Counts elements including the terminator, so at most capacity - 1 characters of the source
    // can arrive.
    unsigned capacity;
    std::string source;
    std::string expected;
    // Expected return value: true when the complete source and its terminator fit, false when the
    // text was cut.
    bool whole;
};

// In "cut_into_four" four elements hold three characters and the NUL, so "abcdef" becomes "abc"
// and the call returns false. "fits_exactly" is the longest text that still returns true there,
// and a capacity of 1 has room for the NUL alone.
const CopyCase kCopyCases[] = {
    {"cut_into_four", 4, "abcdef", "abc", false},
    {"fits_exactly", 4, "abc", "abc", true},
    {"empty_into_one", 1, "", "", true},
    {"one_char_into_one", 1, "a", "", false},
    {"short_into_large", 8, "ab", "ab", true},
    {"one_too_long", 3, "abc", "ab", false},
};

// Runs each case through the three source forms: terminated pointer, pointer with count, and
// string object. They must agree on result and return value, and each gets a fresh buffer so that
// one form cannot profit from what another wrote.
template <typename Ch>
void RunCopyCases() {
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(c.name);
        const std::basic_string<Ch> source = As<Ch>(c.source);
        const std::basic_string<Ch> expected = As<Ch>(c.expected);
        auto exact = ExactCopy(source);

        auto buf = Guarded<Ch>(c.capacity);
        EXPECT_EQ(StrCopy(buf.data(), c.capacity, exact.get()), c.whole);
        EXPECT_EQ(std::basic_string<Ch>(buf.data()), expected);
        ExpectGuardIntact(buf, c.capacity);

        auto counted = Guarded<Ch>(c.capacity);
        // Here the length is passed in instead of being found by a search for the NUL. The
        // capacity still limits the copy in the same way.
        EXPECT_EQ(StrCopy(counted.data(), c.capacity, source.data(), static_cast<unsigned>(source.size())), c.whole);
        EXPECT_EQ(std::basic_string<Ch>(counted.data()), expected);
        ExpectGuardIntact(counted, c.capacity);

        auto fromString = Guarded<Ch>(c.capacity);
        EXPECT_EQ(StrCopy(fromString.data(), c.capacity, source), c.whole);
        EXPECT_EQ(std::basic_string<Ch>(fromString.data()), expected);
        ExpectGuardIntact(fromString, c.capacity);
    }
}

TEST(StringUtilCopy, NarrowCases) { RunCopyCases<char>(); }
TEST(StringUtilCopy, WideCases) { RunCopyCases<char16_t>(); }

// A count or a string object defines the length, so a NUL inside the source is copied like any
// other character.
TEST(StringUtilCopy, CountedFormCopiesEmbeddedNuls) {
    const char source[] = {'a', '\0', 'b'};
    char buf[5] = {'#', '#', '#', '#', '#'};
    EXPECT_TRUE(StrCopy(buf, 5, source, 3));
    // The length of 4 is given explicitly because a comparison as C text would stop behind the
    // "a". It covers the three copied characters and the terminator; the fifth element must keep
    // its '#', so the unused rest is not padded.
    EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
    EXPECT_EQ(buf[4], '#');

    std::u16string wide(u"x\0y", 3);
    char16_t wbuf[3];
    // Three characters do not fit into three elements: 'x' and the embedded NUL are kept, and the
    // last element takes the terminator instead of 'y'. Two zero units at the end are therefore
    // expected.
    EXPECT_FALSE(StrCopy(wbuf, 3, wide));
    EXPECT_EQ(std::u16string(wbuf, 3), std::u16string(u"x\0\0", 3));
}

struct AddCase {
    const char* name;
    // Size of the whole buffer, including the text already in it, not the room that is left.
    unsigned capacity;
    std::string existing;
    std::string source;
    std::string expected;
    bool whole;
};

// In "cut_behind_existing" the capacity 5 minus the two existing characters and the NUL leaves
// room for two, so "cde" adds "cd" and the call returns false. A full buffer gives false for one
// more character, while an empty source in an equally full buffer gives true.
const AddCase kAddCases[] = {
    {"cut_behind_existing", 5, "ab", "cde", "abcd", false},
    {"fits_exactly", 6, "ab", "cde", "abcde", true},
    {"into_empty", 4, "", "abc", "abc", true},
    {"buffer_already_full", 3, "ab", "c", "ab", false},
    {"empty_source", 3, "ab", "", "ab", true},
};

template <typename Ch>
void RunAddCases() {
    for (const AddCase& c : kAddCases) {
        SCOPED_TRACE(c.name);
        const std::basic_string<Ch> source = As<Ch>(c.source);
        auto exact = ExactCopy(source);

        // The existing text must have its terminator within the capacity, since StrAdd looks for
        // the end there; the assertion cases further down cover a buffer without one.
        auto buf = Guarded<Ch>(c.capacity, c.existing);
        EXPECT_EQ(StrAdd(buf.data(), c.capacity, exact.get()), c.whole);
        EXPECT_EQ(std::basic_string<Ch>(buf.data()), As<Ch>(c.expected));
        ExpectGuardIntact(buf, c.capacity);

        auto fromString = Guarded<Ch>(c.capacity, c.existing);
        EXPECT_EQ(StrAdd(fromString.data(), c.capacity, source), c.whole);
        EXPECT_EQ(std::basic_string<Ch>(fromString.data()), As<Ch>(c.expected));
        ExpectGuardIntact(fromString, c.capacity);
    }
}

TEST(StringUtilAdd, NarrowCases) { RunAddCases<char>(); }
TEST(StringUtilAdd, WideCases) { RunAddCases<char16_t>(); }

// ------------------------------------------------------------ formatting

struct BufferFormatCase {
    const char* name;
    unsigned capacity;
    int value;
    std::string expected;
    // False when the formatted text was cut to fit; the buffer then still holds a terminated
    // beginning of it.
    bool whole;
};

// "12345" needs six elements with its NUL. Capacity 5 keeps "1234" and returns false, capacity 6
// returns true, and capacity 1 leaves the empty string.
const BufferFormatCase kBufferFormatCases[] = {
    {"one_short", 5, 12345, "1234", false},
    {"fits_with_nul", 6, 12345, "12345", true},
    {"much_too_small", 2, 12345, "1", false},
    {"single_element", 1, 7, "", false},
    {"negative", 8, -42, "-42", true},
};

// Uses the same number and capacity for both character kinds, since the capacity counts elements
// and not bytes.
TEST(StringUtilFormat, BufferCases) {
    for (const BufferFormatCase& c : kBufferFormatCases) {
        SCOPED_TRACE(c.name);
        auto buf = Guarded<char>(c.capacity);
        EXPECT_EQ(StrFormat(buf.data(), c.capacity, "%d", c.value), c.whole);
        EXPECT_EQ(std::string(buf.data()), c.expected);
        ExpectGuardIntact(buf, c.capacity);

        auto wbuf = Guarded<char16_t>(c.capacity);
        EXPECT_EQ(StrFormat(wbuf.data(), c.capacity, u"%d", c.value), c.whole);
        EXPECT_EQ(std::u16string(wbuf.data()), W(c.expected));
        ExpectGuardIntact(wbuf, c.capacity);
    }
}

TEST(StringUtilFormat, BufferFormUsesTheSystemDialect) {
    char buf[64];
    // The values are chosen to expose a wrong argument width or sign. Cut to 32 bits the first
    // would print as 34567890, and 4000000000 read as a signed 32-bit number would print as
    // -294967296. The %ls takes wide text inside a narrow format.
    EXPECT_TRUE(StrFormat(buf, sizeof buf, "%I64x/%lu/%ls", ULONGLONG(0x1234567890ULL), DWORD(4000000000u), u"w"));
    EXPECT_STREQ(buf, "1234567890/4000000000/w");
    char16_t wbuf[64];
    // The reverse mix: %hs takes narrow text inside a wide format.
    EXPECT_TRUE(StrFormat(wbuf, 64, u"%hs=%d", "n", 5));
    EXPECT_EQ(std::u16string(wbuf), u"n=5");
}

// Counts the lines of a log file that carry the text.
int CountInFile(const std::string& path, const std::string& text) {
    // Reads the file from the start at each call, so the result is a running total for the whole
    // log. A line with the text in it twice counts once, and a file that cannot be opened gives 0.
    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

struct StringFormatCase {
    const char* name;
    // Length of the generated argument, which is also the full length of the formatted text
    // because the format is a bare %s.
    size_t length;
    bool whole;
    size_t resultLength;
};

// 1024 * 1024 elements. The wide cases use the same number, so the limit counts characters units,
// not bytes.
constexpr size_t kLimit = 1048576;
const char kOverLimitWarning[] = "StrFormat(): formatted string is over 1MB in size.";

// The limit itself is still allowed: 1048576 units come back whole with true. One more unit, or
// two million, gives the first 1048576 units, false and a warning.
const StringFormatCase kStringFormatCases[] = {
    {"empty", 0, true, 0},
    {"first_attempt_full", 2048, true, 2048},
    {"second_attempt", 3000, true, 3000},
    {"third_attempt", 20000, true, 20000},
    {"at_limit", kLimit, true, kLimit},
    {"one_over_limit", kLimit + 1, false, kLimit},
    {"two_million", 2000000, false, kLimit},
};

// Repeats the alphabet, so element 26 is 'a' again. Text that was shifted, or put together wrongly
// from pieces, differs from the pattern unless the offset is a multiple of 26.
template <typename S>
S PatternText(size_t length) {
    S text(length, 0);
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<typename S::value_type>('a' + i % 26);
    return text;
}

// Warnings are counted in a log file of the test's own.
class StringUtilFormatLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The ASSERT forms matter here: a fatal failure in SetUp keeps the test body from running
        // without its log file.
        ASSERT_FALSE(m_dir.path().empty());
        m_path = m_dir / "warnings.log";
        ASSERT_TRUE(logger.OpenLogFile(m_path.c_str(), LogWarning));
    }
    // Runs after a failed test body too, so the shared logger does not go on writing to this file.
    // Fixture members are destroyed after TearDown, which means the log is closed before m_dir
    // goes away.
    void TearDown() override { logger.CloseLogFile(); }
    TempDir m_dir;
    std::string m_path;
};

TEST_F(StringUtilFormatLog, NarrowStringCases) {
    // The log stays open over all cases, so the expected count adds up. It ends at 2, one for each
    // case beyond the limit.
    int warnings = 0;
    for (const StringFormatCase& c : kStringFormatCases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so the message of an earlier case cannot satisfy the check
        // below.
        logger.SetLastErrorMsg("");
        const std::string text = PatternText<std::string>(c.length);
        // The old text must be replaced, not extended. The "empty" case shows this best, as its
        // result has to shrink to length 0.
        std::string result = "previous contents";
        EXPECT_EQ(StrFormat(result, "%s", text.c_str()), c.whole);
        // The size is checked first and fatally. The contents are then compared inside
        // EXPECT_TRUE, so a mismatch does not print strings of a million characters.
        ASSERT_EQ(result.size(), c.resultLength);
        EXPECT_TRUE(result == text.substr(0, c.resultLength));
        if (!c.whole) {
            ++warnings;
            EXPECT_NE(logger.GetLastErrorMsg().find(kOverLimitWarning), std::string::npos);
        }
        // Also checked for the cases that fit, so a needless warning is noticed as well.
        EXPECT_EQ(CountInFile(m_path, kOverLimitWarning), warnings);
    }
}

TEST_F(StringUtilFormatLog, WideStringCases) {
    int warnings = 0;
    for (const StringFormatCase& c : kStringFormatCases) {
        SCOPED_TRACE(c.name);
        const std::u16string text = PatternText<std::u16string>(c.length);
        std::u16string result = u"previous contents";
        // In a wide format %s takes wide text, so the argument is a char16_t pointer.
        EXPECT_EQ(StrFormat(result, u"%s", text.c_str()), c.whole);
        ASSERT_EQ(result.size(), c.resultLength);
        EXPECT_TRUE(result == text.substr(0, c.resultLength));
        if (!c.whole) ++warnings;
        // The wide form is expected to log the same narrow warning text as the narrow form.
        EXPECT_EQ(CountInFile(m_path, kOverLimitWarning), warnings);
    }
}

TEST(StringUtilFormat, EveryAttemptFormatsTheArgumentsFromTheStart) {
    // A text that needs a second attempt, with arguments on both sides of it.
    const std::string middle(5000, 'm');
    std::string result;
    // An argument list can be walked only once, so each new attempt has to begin with a fresh one.
    // If a retry went on from where the first attempt stopped, the 17, the text or the 64-bit
    // number would come out wrong. The full result has 5015 characters.
    EXPECT_TRUE(StrFormat(result, "%d<%s>%I64d", 17, middle.c_str(), LONGLONG(-9000000000LL)));
    EXPECT_EQ(result, "17<" + middle + ">-9000000000");
}

// ------------------------------------------------------ prefix and suffix

struct AffixCase {
    const char* name;
    std::string text;
    std::string affix;
    bool starts;
    bool ends;
};

// An empty affix matches at both ends, even in an empty text. An affix longer than the text
// matches at neither end, and letters of different case are different.
const AffixCase kAffixCases[] = {
    {"empty_affix", "abc", "", true, true},
    {"text_shorter_than_affix", "ab", "abc", false, false},
    {"prefix_only", "abc", "ab", true, false},
    {"suffix_only", "abc", "bc", false, true},
    {"both_empty", "", "", true, true},
    {"whole_text", "abc", "abc", true, true},
    {"differs_in_case", "abc", "ABC", false, false},
    {"empty_text", "", "a", false, false},
};

template <typename Ch>
void RunAffixCases() {
    for (const AffixCase& c : kAffixCases) {
        SCOPED_TRACE(c.name);
        const std::basic_string<Ch> text = As<Ch>(c.text);
        const std::basic_string<Ch> affix = As<Ch>(c.affix);
        // Both operands are exact copies, so comparing "ab" with the longer "abc" has to stop at
        // the terminator instead of reading on.
        auto exactText = ExactCopy(text);
        auto exactAffix = ExactCopy(affix);
        EXPECT_EQ(StrStartsWith(exactText.get(), exactAffix.get()), c.starts);
        EXPECT_EQ(StrStartsWith(text, affix), c.starts);
        EXPECT_EQ(StrEndsWith(exactText.get(), exactAffix.get()), c.ends);
        EXPECT_EQ(StrEndsWith(text, affix), c.ends);
    }
}

TEST(StringUtilAffix, NarrowTextCases) { RunAffixCases<char>(); }
TEST(StringUtilAffix, WideTextCases) { RunAffixCases<char16_t>(); }

struct AffixCharCase {
    const char* name;
    std::string text;
    char c;
    bool starts;
    bool ends;
};

// The terminator does not count as a character: asking for '\0' gives false at both ends, and an
// empty text has no first or last character to match.
const AffixCharCase kAffixCharCases[] = {
    {"first", "abc", 'a', true, false},
    {"last", "abc", 'c', false, true},
    {"middle", "abc", 'b', false, false},
    {"single", "a", 'a', true, true},
    {"empty_text", "", 'a', false, false},
    {"nul_character", "abc", '\0', false, false},
    {"empty_text_nul", "", '\0', false, false},
};

template <typename Ch>
void RunAffixCharCases() {
    for (const AffixCharCase& c : kAffixCharCases) {
        SCOPED_TRACE(c.name);
        const std::basic_string<Ch> text = As<Ch>(c.text);
        auto exactText = ExactCopy(text);
        const Ch ch = static_cast<Ch>(c.c);
        EXPECT_EQ(StrStartsWith(exactText.get(), ch), c.starts);
        EXPECT_EQ(StrStartsWith(text, ch), c.starts);
        EXPECT_EQ(StrEndsWith(exactText.get(), ch), c.ends);
        EXPECT_EQ(StrEndsWith(text, ch), c.ends);
    }
}

TEST(StringUtilAffix, NarrowCharCases) { RunAffixCharCases<char>(); }
TEST(StringUtilAffix, WideCharCases) { RunAffixCharCases<char16_t>(); }

// The string object forms go by size(), so a NUL within the text or the affix takes part in the
// comparison.
TEST(StringUtilAffix, StandardStringFormsSeeEmbeddedNuls) {
    const std::string text("a\0b", 3);
    EXPECT_TRUE(StrStartsWith(text, std::string("a\0", 2)));
    EXPECT_FALSE(StrStartsWith(text, std::string("a\0c", 3)));
    EXPECT_TRUE(StrEndsWith(text, std::string("\0b", 2)));
    EXPECT_TRUE(StrStartsWith(std::string("\0a", 2), '\0'));
    EXPECT_TRUE(StrEndsWith(std::u16string(u"a\0", 2), u'\0'));
    // The counterpart of the check above it: a terminated pointer ends at its NUL and cannot end
    // with one, while a string object can hold one as its last character.
    EXPECT_FALSE(StrEndsWith(u"a", u'\0'));
}

// ------------------------------------------------------------- versions

struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

// Number parts compare by value, not as text: 2 is below 10 in "1.2" and "1.10", and 2039 is above
// 760. When one version runs out first, the longer is greater, as in "1.2" and "1.2.1". Letters
// behind a number make no difference, so "1.2a" equals "1.2b", but "abc" sorts before "abd".
const VersionCase kVersionCases[] = {
    {"2.0", "2.0", 0},
    {"1.2", "1.2.1", -1},
    {"abc", "abd", -1},
    {"1.2", "1.10", -1},
    {"10", "9", 1},
    {"1.2a", "1.2b", 0},
    {"", "", 0},
    {"", "1", -1},
    {"8.00.2039", "8.00.760", 1},
    {"7.00.623", "8.00.194", -1},
    {"1a", "1", 0},
    {"1", "a", -1},
    {"1", ".", 1},
    {"a1", "a1", 0},
    {"1.2.3.4.5", "1.2.3.4.6", -1},
    {"2000", "2000.1", -1},
};

TEST(StringUtilVersions, Cases) {
    for (const VersionCase& c : kVersionCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = ExactCopy(std::string(c.a));
        auto b = ExactCopy(std::string(c.b));
        EXPECT_EQ(StrCompareVersions(a.get(), b.get()), c.expected);
        // Swapping the operands must flip the sign. Since the comparison is for equality, the
        // function has to return exactly -1, 0 or 1.
        EXPECT_EQ(StrCompareVersions(b.get(), a.get()), -c.expected);
    }
}

// --------------------------------------------------------------- trimming

struct TrimCase {
    const char* name;
    std::string text;
    char ch;          // used when set is null
    const char* set;  // the set form when not null
    // Result of StrTrimEnd; the next field is the result of StrTrim, which works on both ends.
    std::string trimmedEnd;
    std::string trimmed;
};

// For "xxabcxx" the end form leaves "xxabc" and the full form "abc"; matching characters in the
// middle stay. An empty set is not the same as a null one: it selects the set form and trims
// nothing, although ch is 'x' in that row.
const TrimCase kTrimCases[] = {
    {"trailing_blanks", "abc   ", ' ', nullptr, "abc", "abc"},
    {"both_sides", "xxabcxx", 'x', nullptr, "xxabc", "abc"},
    {"only_trimmed", "xxxx", 'x', nullptr, "", ""},
    {"nothing_to_trim", "abc", 'x', nullptr, "abc", "abc"},
    {"empty", "", ' ', nullptr, "", ""},
    {"inner_kept", "x a x", 'x', nullptr, "x a ", " a "},
    {"set_blank_tab", " \t a b \t", 'x', " \t", " \t a b", "a b"},
    {"set_only_trimmed", "\t \t", 'x', " \t", "", ""},
    {"empty_set", " a ", 'x', "", " a ", " a "},
};

template <typename Ch>
void RunTrimCases() {
    for (const TrimCase& c : kTrimCases) {
        SCOPED_TRACE(c.name);
        const std::basic_string<Ch> text = As<Ch>(c.text);
        // A null set must not reach As, because building a std::string from a null pointer is
        // undefined. The empty string stands in for it and is not used in that branch.
        const std::basic_string<Ch> set = c.set ? As<Ch>(c.set) : std::basic_string<Ch>();
        const Ch ch = static_cast<Ch>(c.ch);
        // Includes the terminator, which makes it the exact size of the copies: "abc" gives 4. The
        // buffer forms assert that a NUL lies within the capacity.
        const unsigned capacity = static_cast<unsigned>(text.size() + 1);

        // Trimming works in place, so each of the four calls needs its own copy of the text.
        auto end = ExactCopy(text);
        auto both = ExactCopy(text);
        std::basic_string<Ch> endString = text;
        std::basic_string<Ch> bothString = text;
        if (c.set) {
            StrTrimEnd(end.get(), capacity, set.c_str());
            StrTrim(both.get(), capacity, set.c_str());
            StrTrimEnd(endString, set.c_str());
            StrTrim(bothString, set.c_str());
        } else {
            StrTrimEnd(end.get(), capacity, ch);
            StrTrim(both.get(), capacity, ch);
            StrTrimEnd(endString, ch);
            StrTrim(bothString, ch);
        }
        EXPECT_EQ(std::basic_string<Ch>(end.get()), As<Ch>(c.trimmedEnd));
        EXPECT_EQ(std::basic_string<Ch>(both.get()), As<Ch>(c.trimmed));
        EXPECT_EQ(endString, As<Ch>(c.trimmedEnd));
        EXPECT_EQ(bothString, As<Ch>(c.trimmed));
    }
}

TEST(StringUtilTrim, NarrowCases) { RunTrimCases<char>(); }
TEST(StringUtilTrim, WideCases) { RunTrimCases<char16_t>(); }

TEST(StringUtilTrim, BufferFormStopsAtTheFirstNul) {
    // The text ends at the first NUL even when the buffer holds more.
    char buf[8] = {'x', 'a', 'x', '\0', 'x', 'x', 'b', '\0'};
    // The text is "xax", which becomes "a". The characters behind the first NUL are no part of it,
    // so the 'b' at index 6 must survive.
    StrTrim(buf, sizeof buf, 'x');
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(buf[6], 'b');
}

struct SpaceTrimCase {
    const char* name;
    std::string text;
    std::string left;
    std::string right;
    std::string both;
};

// Six characters count as space: blank, tab, vertical tab, form feed, carriage return and line
// feed. The byte 0xA0 does not, and inner blanks are kept.
const SpaceTrimCase kSpaceTrimCases[] = {
    {"blanks_cr_lf", "  a b \r\n", "a b \r\n", "  a b", "a b"},
    {"all_kinds", "\t\v\f\r\n x \t\v\f\r\n", "x \t\v\f\r\n", "\t\v\f\r\n x", "x"},
    {"only_space", " \t ", "", "", ""},
    {"empty", "", "", "", ""},
    {"none", "a  b", "a  b", "a  b", "a  b"},
    {"high_bytes_are_not_space", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
};

TEST(StringUtilTrim, SpaceCases) {
    for (const SpaceTrimCase& c : kSpaceTrimCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimLeft(c.text), c.left);
        EXPECT_EQ(TrimRight(c.text), c.right);
        EXPECT_EQ(TrimString(c.text), c.both);
        // W would turn the byte 0xA0 into U+00A0, the no-break space. The expectation for that row
        // is about the narrow byte, so the wide forms are left out.
        if (c.text.find('\xA0') == std::string::npos) {
            EXPECT_EQ(TrimLeft(W(c.text)), W(c.left));
            EXPECT_EQ(TrimRight(W(c.text)), W(c.right));
            EXPECT_EQ(TrimString(W(c.text)), W(c.both));
        }
    }
}

// ---------------------------------------------------- split and replace

struct SplitCase {
    const char* name;
    std::string text;
    std::string separator;
    std::vector<std::string> items;
};

// A separator ends an item. That is why "a," gives one item and "a,," gives "a" and an empty one,
// while ",a" begins with an empty item. The separator matches as a whole, so ", " does not split
// "a,b". An empty separator still has to advance: "ab" gives two empty items, one for each
// character.
const SplitCase kSplitCases[] = {
    {"empty_item_between", "a,b,,c", ",", {"a", "b", "", "c"}},
    {"trailing_separator", "a,", ",", {"a"}},
    {"leading_separator", ",a", ",", {"", "a"}},
    {"two_char_separator", "a, b", ", ", {"a", "b"}},
    {"empty_text", "", ",", {}},
    {"no_separator", "abc", ",", {"abc"}},
    {"two_trailing", "a,,", ",", {"a", ""}},
    {"only_separator", ",", ",", {""}},
    {"partial_separator_kept", "a,b, c", ", ", {"a,b", "c"}},
    {"quotes_mean_nothing", "\"a,b\"", ",", {"\"a", "b\""}},
    {"empty_separator_moves_on", "ab", "", {"", ""}},
};

TEST(StringUtilSplit, Cases) {
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseString(c.text, c.separator), c.items);
        // The expected items are widened one by one, which keeps empty items and their order.
        std::vector<std::u16string> wideItems;
        for (const std::string& item : c.items) wideItems.push_back(W(item));
        EXPECT_EQ(ParseString(W(c.text), W(c.separator)), wideItems);
    }
}

struct ReplaceCase {
    const char* name;
    std::string text;
    std::string what;
    std::string with;
    std::string expected;
};

// The search goes on behind the inserted text. In "aaa" the first "aa" becomes "a" and the
// remaining "a" no longer matches, giving "aa"; searching again from the start would give "a". An
// empty search text changes nothing.
const ReplaceCase kReplaceCases[] = {
    {"grows", "a-b-c", "-", "+-+", "a+-+b+-+c"},
    {"inserted_text_not_searched", "aaa", "aa", "a", "aa"},
    {"replacement_contains_search", "aXa", "a", "aa", "aaXaa"},
    {"overlapping_after_replace", "abab", "ab", "ba", "baba"},
    {"no_occurrence", "abc", "x", "y", "abc"},
    {"empty_text", "", "a", "b", ""},
    {"removes", "aaa", "a", "", ""},
    {"whole_text", "abc", "abc", "", ""},
    {"empty_search_text", "abc", "", "x", "abc"},
    {"empty_search_and_replacement", "abc", "", "", "abc"},
};

TEST(StringUtilReplace, Cases) {
    for (const ReplaceCase& c : kReplaceCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReplaceString(c.text, c.what, c.with), c.expected);
        EXPECT_EQ(ReplaceString(W(c.text), W(c.what), W(c.with)), W(c.expected));
    }
}

// ------------------------------------------------------------ hexadecimal

TEST(StringUtilHex, BytesToHexAndBack) {
    // The length is given because the first byte is zero; without it the string would be empty.
    const std::string bytes("\x00\xAB\xFF", 3);
    EXPECT_EQ(ConvertBytesToHex(bytes), "00abff");
    EXPECT_EQ(ConvertBytesToHex(bytes.data(), 3), "00abff");
    EXPECT_EQ(ConvertHexToBytes("00ABff"), bytes);
    EXPECT_EQ(ConvertHexToBytes(std::string("00ABff")), bytes);
    // The count of 6 ends before "zz", so the characters that are not hex digits must not be
    // looked at.
    EXPECT_EQ(ConvertHexToBytes("00ABffzz", 6), bytes);
    EXPECT_EQ(ConvertBytesToHex(std::string()), "");
    // A null pointer is accepted together with length 0. With a length above 0 it is a broken
    // precondition, as the assertion cases show.
    EXPECT_EQ(ConvertBytesToHex(nullptr, 0), "");
    EXPECT_EQ(ConvertHexToBytes(""), "");
}

TEST(StringUtilHex, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::string hex = ConvertBytesToHex(all);
    // Two digits for each of the 256 bytes. The fatal check also keeps the substr calls in the
    // loop within the string.
    ASSERT_EQ(hex.size(), 512u);
    for (int i = 0; i < 256; ++i) {
        char expected[3];
        // The expected digits come from snprintf, independent of the helper under test, and fix
        // the output as lower case with a leading zero.
        std::snprintf(expected, sizeof expected, "%02x", i);
        ASSERT_EQ(hex.substr(2 * i, 2), expected) << i;
    }
    EXPECT_EQ(ConvertHexToBytes(hex), all);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ConvertHexToBytes(upper), all);
}

TEST(StringUtilHex, BufferFormWritesNoNul) {
    const unsigned char data[] = {0x12, 0xEF};
    char hex[8];
    std::memset(hex, '#', sizeof hex);
    // The capacity of 4 is exactly two digits for each of two bytes, with no room asked for a
    // terminator. The four '#' behind it must remain.
    ConvertBytesToHex(hex, 4, data, 2);
    EXPECT_EQ(std::string(hex, 8), "12ef####");
}

TEST(StringUtilHex, DigitValues) {
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const char* lower = "0123456789abcdef";
        const char* upper = "0123456789ABCDEF";
        // Stays -1 unless the character is found in one of the two alphabets. The loop ends at 16,
        // so the terminators of the literals are not compared and the NUL character correctly
        // expects -1.
        int expected = -1;
        for (int d = 0; d < 16; ++d)
            if (c == lower[d] || c == upper[d]) expected = d;
        EXPECT_EQ(HexDigitValue(c), expected) << i;
    }
}

TEST(StringUtilHex, NonHexCharactersThrow) {
    // Several of these would pass a lenient number parser: blanks, signs and "0x". The last has a
    // byte above 0x7F, which is negative where char is signed. Each text has two characters, so
    // the assertion on an odd count does not come first.
    const char* const kDamaged[] = {"0g", "g0", "0 ", " 0", "+1", "0x", "-1", "1\xC3"};
    for (const char* text : kDamaged) {
        SCOPED_TRACE(text);
        ExpectAppException([&] { ConvertHexToBytes(text); },
                           "Unable to convert hex value to bytes.  Non-hex character found in string.");
    }
}

TEST(StringUtilHex, EarlierPairsAreKeptWhenAPairFails) {
    unsigned char buf[4] = {0, 0, 0, 0xEE};
    // The pairs 01 and 02 are converted before "zz" throws, and their bytes stay in the buffer.
    // What the third byte holds is not checked; the fourth lies outside the given size of 3 and
    // must keep 0xEE.
    EXPECT_THROW(ConvertHexToBytes(buf, 3, "0102zz", 6), CvAppException);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(buf[3], 0xEE);
}

// ---------------------------------------------------------------- integers

struct UIntCase {
    const char* name;
    std::string text;
    int base;
    // Not looked at when an error is expected.
    unsigned int value;
    const char* error;  // null when the text parses
};

// The complete text must be used up: a leading blank is skipped, a trailing one is an error. A
// minus sign negates modulo 2^32, so "-1" gives 4294967295 and "-4294967295" gives 1, but the
// digits alone must already fit, so "-4294967296" overflows. Base 0 takes the base from the
// prefix: "0x1F" is 31 and "010" is 8.
const UIntCase kUIntCases[] = {
    {"largest", "4294967295", 10, 4294967295u, nullptr},
    {"one_over", "4294967296", 10, 0, "Overflow error."},
    {"far_over", "99999999999999999999999", 10, 0, "Overflow error."},
    {"trailing_letters", "12ab", 10, 0, "Can't parse value 12ab as an integer."},
    {"hex", "ff", 16, 255, nullptr},
    {"hex_prefix_base_16", "0xFF", 16, 255, nullptr},
    {"base_from_prefix", "0x1F", 0, 31, nullptr},
    {"octal_from_prefix", "010", 0, 8, nullptr},
    {"leading_blank", " 7", 10, 7, nullptr},
    {"trailing_blank", "7 ", 10, 0, "Can't parse value 7  as an integer."},
    {"empty", "", 10, 0, "Can't parse value  as an integer."},
    {"only_blank", " ", 10, 0, "Can't parse value   as an integer."},
    {"plus_sign", "+5", 10, 5, nullptr},
    {"minus_negates", "-1", 10, 4294967295u, nullptr},
    {"minus_largest", "-4294967295", 10, 1, nullptr},
    {"minus_over", "-4294967296", 10, 0, "Overflow error."},
    {"sign_then_blank", "- 5", 10, 0, "Can't parse value - 5 as an integer."},
    {"two_signs", "--5", 10, 0, "Can't parse value --5 as an integer."},
    {"prefix_without_digits", "0x", 16, 0, "Can't parse value 0x as an integer."},
    {"zero", "0", 10, 0, nullptr},
    {"invalid_base", "12", 1, 0, "Can't parse value 12 as an integer."},
    {"format_characters_are_data", "%s%n", 10, 0, "Can't parse value %s%n as an integer."},
};

TEST(StringUtilInteger, Cases) {
    for (const UIntCase& c : kUIntCases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            // The message quotes the input unchanged, blanks included. For "%s%n" this shows that
            // the input is not used as a format.
            ExpectAppException([&] { StrToUInt32(c.text, c.base); }, c.error);
        } else {
            EXPECT_EQ(StrToUInt32(c.text, c.base), c.value);
        }
    }
}

TEST(StringUtilInteger, EmbeddedNulIsNotConsumed) {
    // The literal is split because "\03" would be read as one octal escape. The four characters
    // are '1', '2', NUL and '3'; parsing stops at the NUL with text left over, and the message
    // shows just "12".
    ExpectAppException([] { StrToUInt32(std::string("12\0" "3", 4), 10); }, "Can't parse value 12 as an integer.");
}

// ------------------------------------------------------ code-page conversion

struct EncodeCase {
    const char* name;
    unsigned codePage;
    std::u16string wide;
    std::string narrow;
};

// Rows must be reversible, as each is run in both directions. Lengths may differ between the
// sides: U+1F600 is two UTF-16 units but four UTF-8 bytes, while the euro sign is one byte in code
// page 1252 and three in UTF-8.
const EncodeCase kEncodeCases[] = {
    {"utf8_e_acute", CP_UTF8, u"\u00e9", "\xC3\xA9"},
    {"utf8_mixed", CP_UTF8, u"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
    {"utf8_surrogate_pair", CP_UTF8, u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"cp1252_e_acute", 1252, u"\u00e9", "\xE9"},
    {"cp1252_euro", 1252, u"x\u20ac", "x\x80"},
    {"ascii", 20127, u"plain", "plain"},
};

TEST(StringUtilCodePage, EncodeDecodeCases) {
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StrEncode(c.wide, c.codePage), c.narrow);
        EXPECT_EQ(StrEncode(c.wide.data(), static_cast<unsigned>(c.wide.size()), c.codePage), c.narrow);
        EXPECT_EQ(StrDecode(c.narrow, c.codePage), c.wide);
        EXPECT_EQ(StrDecode(c.narrow.data(), static_cast<unsigned>(c.narrow.size()), c.codePage), c.wide);
    }
}

TEST(StringUtilCodePage, LengthLimitsTheConversion) {
    // The length counts units of the input. Two UTF-16 units end before the accented letter, and
    // in the next line four bytes take in both bytes of its UTF-8 form.
    EXPECT_EQ(StrEncode(u"abc\u00e9", 2, CP_UTF8), "ab");
    EXPECT_EQ(StrDecode("ab\xC3\xA9", 4, CP_UTF8), u"ab\u00e9");
    EXPECT_EQ(StrEncode(std::u16string(u"a\0b", 3), CP_UTF8), std::string("a\0b", 3));
}

TEST(StringUtilCodePage, ZeroLengthDoesNotCallTheConverter) {
    // 4711 is no code page; the converter would fail on it.
    EXPECT_EQ(StrEncode(nullptr, 0, 4711), "");
    EXPECT_EQ(StrDecode(nullptr, 0, 4711), u"");
    EXPECT_EQ(StrEncode(std::u16string(), 4711), "");
    EXPECT_EQ(StrDecode(std::string(), 4711), u"");
}

TEST(StringUtilCodePage, FailedConversionThrowsStringException) {
    try {
        StrEncode(u"a", 1, 4711);
        ADD_FAILURE() << "no exception";
    } catch (const CvStringException& e) {
        EXPECT_STREQ(e.GetMessage(), "Failed to convert wide string to multi-byte string.");
        // The clone belongs to the caller, hence the unique_ptr. The dynamic_cast checks that it
        // is still a CvStringException and was not reduced to its base class.
        std::unique_ptr<CvException> copy(e.Clone());
        ASSERT_NE(dynamic_cast<CvStringException*>(copy.get()), nullptr);
        EXPECT_STREQ(copy->GetMessage(), e.GetMessage());
    }
    try {
        StrDecode("a", 1, 4711);
        ADD_FAILURE() << "no exception";
    } catch (const CvStringException& e) {
        EXPECT_STREQ(e.GetMessage(), "Failed to convert 8-bit string to wide string.");
    }
}

TEST(StringUtilCodePage, AnsiFormsUseTheAnsiCodePage) {
    // The code page is kept outside this test, so the old value is put back in the last line.
    // EXPECT failures do not leave the function, so the restoring line is still reached after
    // them.
    const unsigned saved = GetACP();
    SetAnsiCodePage(1252);
    EXPECT_EQ(WideStringToTString(u"\u00e9\u20ac"), "\xE9\x80");
    // A length of 1 means one UTF-16 unit here and one byte in the opposite direction, so just the
    // first letter is converted.
    EXPECT_EQ(WideStringToTString(u"\u00e9\u20ac", 1), "\xE9");
    EXPECT_EQ(WideStringToTString(std::u16string(u"\u20ac")), "\x80");
    EXPECT_EQ(TStringToWideString("\xE9\x80"), u"\u00e9\u20ac");
    EXPECT_EQ(TStringToWideString("\xE9\x80", 1), u"\u00e9");
    EXPECT_EQ(TStringToWideString(std::string("\x80")), u"\u20ac");
    // The same calls must now give UTF-8, which shows that the code page is looked up at the call
    // and not remembered from the first use.
    SetAnsiCodePage(CP_UTF8);
    EXPECT_EQ(WideStringToTString(u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(TStringToWideString("\xC3\xA9"), u"\u00e9");
    EXPECT_EQ(WideStringToTString(u""), "");
    SetAnsiCodePage(saved);
}

// ------------------------------------------------------ broken preconditions

struct AssertCase {
    const char* name;
    std::function<void()> operation;
    // The condition as written in the failing assertion, so renaming a parameter or rewording the
    // condition in StringUtil.cpp means changing the rows here.
    const char* check;
};

TEST(StringUtilAssert, BrokenPreconditions) {
    char buf[4] = {'a', 'b', 'c', 'd'};  // no NUL in its four elements
    char16_t wbuf[2] = {u'a', u'b'};
    char hex[8];
    // Typed null variables let the compiler pick the narrow or wide overload, which a bare nullptr
    // could not settle.
    const char* nullText = nullptr;
    const char16_t* nullWide = nullptr;
    char* nullBuf = nullptr;
    // The lambdas hold references to the buffers above and run later, in the loop. A null source
    // with count 0 is still an error for StrCopy. The check "cchBuf--" belongs to the search for
    // the terminator, which counts the capacity down and fails at zero. Rows that need a valid
    // text to get past other checks make their own.
    const std::vector<AssertCase> cases = {
        {"copy_null_buffer", [&] { StrCopy(nullBuf, 4, "a"); }, "pBuf != NULL"},
        {"copy_zero_capacity", [&] { StrCopy(buf, 0, "a"); }, "cchBuf > 0"},
        {"copy_null_source", [&] { StrCopy(buf, 4, nullText); }, "szSource != NULL"},
        {"counted_null_source", [&] { StrCopy(buf, 4, nullText, 0); }, "pSource != NULL"},
        {"string_copy_zero", [&] { StrCopy(buf, 0, std::string("a")); }, "cchBuf > 0"},
        {"wide_copy_null_source", [&] { StrCopy(wbuf, 2, nullWide); }, "szSource != NULL"},
        {"add_without_nul", [&] { StrAdd(buf, 4, "x"); }, "cchBuf--"},
        {"add_string_without_nul", [&] { StrAdd(buf, 4, std::string("x")); }, "cchBuf--"},
        {"wide_add_without_nul", [&] { StrAdd(wbuf, 2, u"x"); }, "cchBuf--"},
        {"add_null_source", [&] { StrAdd(buf, 4, nullText); }, "szSource != NULL"},
        {"format_null_buffer", [&] { StrFormat(nullBuf, 4, "x"); }, "pBuf != NULL"},
        {"format_zero_capacity", [&] { StrFormat(buf, 0, "x"); }, "cchBuf > 0"},
        {"format_null_format", [&] { StrFormat(buf, 4, nullText); }, "szFormat != NULL"},
        {"string_format_null_format", [&] { std::string s; StrFormat(s, nullText); }, "szFormat != NULL"},
        {"wide_string_format_null", [&] { std::u16string s; StrFormat(s, nullWide); }, "szFormat != NULL"},
        {"starts_null_string", [&] { StrStartsWith(nullText, 'a'); }, "szString != NULL"},
        {"starts_null_prefix", [&] { StrStartsWith("a", nullText); }, "szPrefix != NULL"},
        {"ends_null_string", [&] { StrEndsWith(nullWide, u'a'); }, "szString != NULL"},
        {"ends_null_suffix", [&] { StrEndsWith(u"a", nullWide); }, "szSuffix != NULL"},
        {"trim_null_buffer", [&] { StrTrim(nullBuf, 4, 'x'); }, "szBuf != NULL"},
        {"trim_zero_capacity", [&] { StrTrimEnd(buf, 0, 'x'); }, "cchBuf > 0"},
        {"trim_without_nul", [&] { StrTrimEnd(buf, 4, 'd'); }, "StrLength(szBuf, cchBuf) < cchBuf"},
        {"trim_wide_without_nul", [&] { StrTrim(wbuf, 2, u"a"); }, "StrLength(szBuf, cchBuf) < cchBuf"},
        {"trim_null_set", [&] { char t[2] = "a"; StrTrim(t, 2, nullText); }, "szCharsToTrim != NULL"},
        {"trim_string_null_set", [&] { std::string s = "a"; StrTrimEnd(s, nullText); }, "szCharsToTrim != NULL"},
        {"hex_null_output", [&] { ConvertBytesToHex(nullBuf, 4, "ab", 2); }, "pHex != NULL"},
        {"hex_output_too_small", [&] { ConvertBytesToHex(hex, 3, "ab", 2); }, "cchHex >= 2 * cbData"},
        {"hex_null_data", [&] { ConvertBytesToHex(hex, 8, nullptr, 2); }, "pData != NULL"},
        {"hex_string_null_data", [&] { ConvertBytesToHex(nullptr, 2); }, "pData != NULL"},
        {"bytes_null_buffer", [&] { ConvertHexToBytes(nullptr, 4, "00", 2); }, "pBuffer != NULL"},
        {"bytes_buffer_too_small", [&] { ConvertHexToBytes(hex, 1, "0000", 4); }, "cbBuffer >= cchHex / 2"},
        {"bytes_null_digits", [&] { ConvertHexToBytes(hex, 4, nullText, 2); }, "pachHex != NULL"},
        {"bytes_odd_digits", [&] { ConvertHexToBytes(hex, 4, "000", 3); }, "cchHex % 2 == 0"},
        {"bytes_string_odd_digits", [&] { ConvertHexToBytes(std::string("abc")); }, "cchHex % 2 == 0"},
        {"bytes_text_null", [&] { ConvertHexToBytes(nullText); }, "pachHex != NULL"},
    };
    for (const AssertCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectAssertion(c.operation, c.check);
    }
    // The failed operations left the buffers as they were.
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(std::u16string(wbuf, 2), u"ab");
}

}  // namespace
