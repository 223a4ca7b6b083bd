// The multi-precision integer of DECIMAL values: digits, division with
// signs, the normalisation of long division, comparison and zero divide.
#include <gtest/gtest.h>

#include <string>

#include "rows/WideInt.h"

namespace {

// The decimal digits of a magnitude by repeated division by 10.
std::string Digits(CWideInt value) {
    std::string out;
    const CWideInt ten(10u);
    while (CWideInt::Compare(value, CWideInt(0u)) != 0) {
        CWideInt q, r;
        CWideInt::Divide(value, ten, &q, &r, true);
        out.insert(out.begin(), static_cast<char>('0' + r.Word(0)));
        value = q;
    }
    return out.empty() ? "0" : out;
}

TEST(WideIntTest, ThirtyEightDigitsComeOutLastFirst) {
    // 10^38 - 1 and 12345678901234567890123456789012345678.
    const uint32_t nines[4] = {0xFFFFFFFF, 0x098A223F, 0x5A86C47A, 0x4B3B4CA8};
    EXPECT_EQ(Digits(CWideInt(nines, 4)), std::string(38, '9'));
    const uint32_t mixed[4] = {0xDE38F34E, 0xC4499050, 0xF0023313, 0x0949B0F6};
    EXPECT_EQ(Digits(CWideInt(mixed, 4)), "12345678901234567890123456789012345678");
}

TEST(WideIntTest, SignsOfQuotientAndRemainder) {
    struct Case {
        int32_t a, b, q, r;
    };
    const Case cases[] = {{-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1}, {1, 5, 0, 1}, {-4, 2, -2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
        CWideInt q, r;
        CWideInt::Divide(CWideInt(c.a), CWideInt(c.b), &q, &r, true);
        EXPECT_EQ(CWideInt::Compare(q, CWideInt(c.q)), 0);
        EXPECT_EQ(CWideInt::Compare(r, CWideInt(c.r)), 0);
    }
}

// A divisor whose top word after normalisation lies below the word beneath
// it; the quotient and remainder are still exact.
TEST(WideIntTest, LongDivisionWithNormalisationIsExact) {
    const uint32_t divisorWords[2] = {4294967295u, 2147483648u};
    const CWideInt divisor(divisorWords, 2);
    // dividend = divisor * 0x1234567890ABCDEF + 0x7FFFFFFF12345678.
    const unsigned __int128 d = (static_cast<unsigned __int128>(2147483648u) << 32) | 4294967295u;
    const unsigned __int128 q = 0x1234567890ABCDEFull;
    const unsigned __int128 r = 0x7FFFFFFF12345678ull;
    const unsigned __int128 n = d * q + r;
    const uint32_t words[4] = {static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32),
                               static_cast<uint32_t>(n >> 64), static_cast<uint32_t>(n >> 96)};
    uint32_t count = 4;
    while (count > 0 && words[count - 1] == 0) --count;
    CWideInt quotient, remainder;
    CWideInt::Divide(CWideInt(words, count), divisor, &quotient, &remainder, true);
    const uint32_t qWords[2] = {static_cast<uint32_t>(q), static_cast<uint32_t>(q >> 32)};
    const uint32_t rWords[2] = {static_cast<uint32_t>(r), static_cast<uint32_t>(r >> 32)};
    EXPECT_EQ(CWideInt::Compare(quotient, CWideInt(qWords, 2)), 0);
    EXPECT_EQ(CWideInt::Compare(remainder, CWideInt(rWords, 2)), 0);
}

TEST(WideIntTest, ComparesBySignThenMagnitude) {
    EXPECT_GT(CWideInt::Compare(CWideInt(5), CWideInt(-7)), 0);
    EXPECT_GT(CWideInt::Compare(CWideInt(-5), CWideInt(-7)), 0);
    EXPECT_LT(CWideInt::Compare(CWideInt(-7), CWideInt(-5)), 0);
    EXPECT_LT(CWideInt::Compare(CWideInt(3), CWideInt(5)), 0);
    const uint32_t big[2] = {0, 1};
    EXPECT_GT(CWideInt::Compare(CWideInt(big, 2), CWideInt(0xFFFFFFFFu)), 0);
    EXPECT_EQ(CWideInt::Compare(CWideInt(0u), CWideInt(0)), 0);
}

TEST(WideIntTest, ZeroDivideLeavesTheResults) {
    CWideInt q(11u), r(12u);
    testing::internal::CaptureStdout();
    CWideInt::Divide(CWideInt(7u), CWideInt(0u), &q, &r, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Zero divide.\n");
    EXPECT_EQ(CWideInt::Compare(q, CWideInt(11u)), 0);
    EXPECT_EQ(CWideInt::Compare(r, CWideInt(12u)), 0);
}

}  // namespace
