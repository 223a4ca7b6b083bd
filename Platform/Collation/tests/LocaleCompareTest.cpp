/*
 * Compares pairs of UTF-16 texts through CompareStrings and checks the order it reports for a
 * given locale and flag set. Most of the checking is driven by one table, whose rows are each run
 * in both argument orders. The remaining tests cover what a table row cannot express: terminated
 * against counted lengths, failures with their error codes, and several threads comparing under
 * two locales at once. A comparison that succeeds returns kLessThan, kEqual or kGreaterThan, while
 * 0 is the result of a failed call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LocaleCompare.h"

using namespace Platform::Collation;

namespace {

// Leaves kIgnoreNonSpace out, so accents still decide: "résumé" sorts after "resume" under this
// set but equals it once kCiAi adds that flag.
constexpr uint32_t kCiAs = kIgnoreCase | kIgnoreKanaType | kIgnoreWidth;
constexpr uint32_t kCiAi = kCiAs | kIgnoreNonSpace;
// Without kIgnoreCase, "Resume" still sorts after "resume", although "résumé" and "resume" are
// equal.
constexpr uint32_t kCsAi = kIgnoreNonSpace | kIgnoreKanaType | kIgnoreWidth;
constexpr uint32_t kCsAs = kIgnoreKanaType | kIgnoreWidth;

// The expected value holds for a against b in that order; the test derives the value for the
// swapped order from it, so a row needs no mirrored twin.
struct CompareCase {
    const char* what;
    uint32_t locale;
    uint32_t flags;
    // The string carries its own length, so an empty text reaches CompareStrings as a count of 0
    // and not as a terminated string.
    std::u16string a;
    std::u16string b;
    int expected;
};

// Several rows repeat a text pair with only the locale or a flag changed, which pins the
// difference on that one input. For example, a-ring against a under kCiAi is greater in 0x40B but
// equal in 0x409, and "chico" against "czar" is greater in 0x40A but less in 0xC0A. When adding a
// rule, add its counterpart row too.
const CompareCase kCases[] = {
    {"case counts without flags", 0x409, 0, u"abc", u"ABC", kLessThan},
    {"ignore case", 0x409, kIgnoreCase, u"ABC", u"abc", kEqual},
    {"letters order before case", 0x409, 0, u"abd", u"ABC", kGreaterThan},
    {"CI_AS keeps accents", 0x409, kCiAs, u"r\u00E9sum\u00E9", u"resume", kGreaterThan},
    {"CI_AS folds accented case", 0x409, kCiAs, u"R\u00C9SUM\u00C9", u"r\u00E9sum\u00E9", kEqual},
    {"CI_AI ignores accents and case", 0x409, kCiAi, u"r\u00E9sum\u00E9", u"RESUME", kEqual},
    {"CS_AI ignores accents", 0x409, kCsAi, u"r\u00E9sum\u00E9", u"resume", kEqual},
    {"CS_AI keeps case", 0x409, kCsAi, u"Resume", u"resume", kGreaterThan},
    {"CS_AS keeps case", 0x409, kCsAs, u"abc", u"Abc", kLessThan},
    {"width ignored", 0x409, kCiAs, u"\uFF21\uFF22\uFF23", u"abc", kEqual},
    {"width counts", 0x409, kIgnoreCase | kIgnoreKanaType, u"\uFF21\uFF22\uFF23", u"abc", kGreaterThan},
    {"ideographic space is a wide blank", 0x409, kCiAs, u"a\u3000b", u"a b", kEqual},
    {"kana type ignored", 0x411, kCiAs, u"\u3042\u3044\u3046", u"\u30A2\u30A4\u30A6", kEqual},
    {"kana type counts", 0x411, kIgnoreCase | kIgnoreWidth, u"\u3042\u3044\u3046", u"\u30A2\u30A4\u30A6", kLessThan},
    {"Japanese width counts", 0x411, kIgnoreCase | kIgnoreKanaType, u"\uFF21", u"A", kGreaterThan},
    {"half-width katakana with voiced mark", 0x411, kCiAs, u"\uFF76\uFF9E", u"\u304C", kEqual},
    {"voiced mark is an accent", 0x411, kCiAs, u"\u304B", u"\u304C", kLessThan},
    {"voiced mark ignored as accent", 0x411, kCiAi, u"\u304B", u"\u304C", kEqual},
    {"accents ignored, width still counts", 0x411, kIgnoreCase | kIgnoreNonSpace | kIgnoreKanaType, u"\uFF21",
     u"a", kGreaterThan},
    {"accents ignored, width counts, no width difference", 0x409, kIgnoreCase | kIgnoreNonSpace | kIgnoreKanaType,
     u"\u00C1b", u"ab", kEqual},
    {"Finnish a-ring is a letter of its own", 0x40B, kCiAi, u"\u00E5", u"a", kGreaterThan},
    {"Finnish a-ring sorts after z", 0x40B, kCiAs, u"\u00E5", u"z", kGreaterThan},
    {"English a-ring is an accented a", 0x409, kCiAi, u"\u00E5", u"a", kEqual},
    {"German phone book: a-umlaut is ae", 0x10407, kCiAi, u"\u00C4rger", u"Aerger", kEqual},
    {"traditional Spanish: ch after cz", 0x40A, kCiAs, u"chico", u"czar", kGreaterThan},
    {"modern Spanish: ch inside c", 0xC0A, kCiAs, u"chico", u"czar", kLessThan},
    {"Turkish dotless i is no case of i", 0x41F, kCiAs, u"I", u"i", kLessThan},
    {"Turkish dotted capital I is i", 0x41F, kCiAs, u"\u0130", u"i", kEqual},
    {"Turkish case folding keeps its i pairs", 0x41F, kIgnoreCase | kIgnoreKanaType, u"\u0130", u"i", kEqual},
    {"English capital I is i", 0x409, kCiAs, u"I", u"i", kEqual},
    {"Czech ch after h", 0x405, kCiAs, u"ch", u"h", kGreaterThan},
    {"empty texts", 0x409, kCiAs, u"", u"", kEqual},
    {"empty first", 0x409, kCiAs, u"", u"a", kLessThan},
    {"prefix first", 0x409, kCiAs, u"ab", u"abc", kLessThan},
};

TEST(LocaleCompareTest, CasesOfFlagsAndLocales) {
    for (const CompareCase& c : kCases) {
        uint32_t error = 0;
        int result = CompareStrings(c.locale, c.flags, c.a.data(), static_cast<int>(c.a.size()), c.b.data(),
                                    static_cast<int>(c.b.size()), &error);
        EXPECT_EQ(result, c.expected) << c.what;
        // Swapped arguments give the mirrored result.
        int swapped = CompareStrings(c.locale, c.flags, c.b.data(), static_cast<int>(c.b.size()), c.a.data(),
                                     static_cast<int>(c.a.size()), &error);
        // Mirroring by subtraction needs kEqual to be 2 and the other two results to add up to 4;
        // an equal pair then stays 4 - 2 = 2.
        EXPECT_EQ(swapped, 4 - c.expected) << c.what << " (swapped)";
    }
}

TEST(LocaleCompareTest, NulTerminatedAndCountedLengths) {
    // A count of 2 takes only "ab" from "abc", while -1 measures up to the terminator, so the two
    // texts are equal here and differ in the next check.
    EXPECT_EQ(CompareStrings(0x409, 0, u"abc", 2, u"ab", -1), kEqual);
    EXPECT_EQ(CompareStrings(0x409, 0, u"abc", -1, u"ab", -1), kGreaterThan);
    // A null text is accepted when its length is 0 and equals an empty one; the failure test below
    // covers null with a length of 3.
    EXPECT_EQ(CompareStrings(0x409, 0, nullptr, 0, u"", -1), kEqual);
}

// Each row spoils one input of an otherwise valid call. The second text is a valid "a" in every
// call, so the error has to come from the fields of the row.
TEST(LocaleCompareTest, FailuresCarryWin32Codes) {
    struct Failure {
        const char* what;
        uint32_t locale;
        uint32_t flags;
        const char16_t* a;
        int aLength;
        uint32_t expectedError;
    } failures[] = {
        {"unknown locale", 0x1234, 0, u"a", 1, kErrorInvalidParameter},
        {"unknown flag", 0x409, 0x4, u"a", 1, kErrorInvalidFlags},
        {"null text with a length", 0x409, 0, nullptr, 3, kErrorInvalidParameter},
    };
    for (const Failure& f : failures) {
        // Reset for each row, so a code left by the previous failure cannot satisfy the check.
        uint32_t error = 0;
        EXPECT_EQ(CompareStrings(f.locale, f.flags, f.a, f.aLength, u"a", 1, &error), 0) << f.what;
        EXPECT_EQ(error, f.expectedError) << f.what;
    }
    // An unknown locale yields a null name, and a locale with its own sort order yields a name
    // with a collation keyword.
    EXPECT_EQ(IcuLocaleName(0x1234), nullptr);
    EXPECT_STREQ(IcuLocaleName(0x20804), "zh@collation=stroke");
}

TEST(LocaleCompareTest, ThreadsShareCollators) {
    // Threads only count mismatches here, and the single expectation runs on the main thread after
    // they have finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 500; ++i) {
                // Odd threads use 0x409 and even ones 0x40B, so two threads share each locale
                // while the other pair works in the other one. Both expected results hold in
                // either locale.
                uint32_t locale = (t % 2) ? 0x409 : 0x40B;
                if (CompareStrings(locale, kCiAs, u"ABC", -1, u"abc", -1) != kEqual) ++wrong;
                if (CompareStrings(locale, kCiAi, u"b", -1, u"a", -1) != kGreaterThan) ++wrong;
            }
        });
    }
    // Joining must come before the count is read, and before the vector goes away, since
    // destroying a joinable std::thread terminates the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
