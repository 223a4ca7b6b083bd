// CWideInt: the signed integer of up to eight 32-bit words with which the
// log reader compares DECIMAL and NUMERIC magnitudes and turns them into
// decimal digits. The magnitude is held apart from the sign; after every
// operation the value is trimmed (the top word in use is nonzero, zero has
// no words and no sign).
#pragma once

#include <cstdint>

class CWideInt {
public:
    static constexpr uint32_t kMaxWords = 8;

    CWideInt() = default;
    // The positive value of count words, least significant first, not
    // trimmed; a count above kMaxWords keeps the first kMaxWords words.
    CWideInt(const uint32_t* words, uint32_t count);
    explicit CWideInt(uint32_t value);
    explicit CWideInt(int32_t value);

    // Negative, 0 or positive as a is below, equal to or above b. A zero
    // with a sign differs from one without.
    static int Compare(const CWideInt& a, const CWideInt& b);
    // Quotient sign: the exclusive or of the signs; remainder sign: a's. A
    // divisor without words prints "Zero divide.\n" to standard output and
    // leaves both results as they were.
    static void Divide(const CWideInt& a, const CWideInt& b, CWideInt* quotient, CWideInt* remainder,
                       bool remainderWanted);

    uint32_t WordCount() const { return m_count; }
    uint32_t Word(uint32_t i) const { return i < m_count ? m_words[i] : 0; }
    bool IsNegative() const { return m_sign != 0; }
    bool IsZero() const { return m_count == 0; }
    void SetNegative(bool negative) { m_sign = negative && m_count != 0 ? 1 : 0; }

private:
    void SetCount(uint32_t n);
    void Trim();
    static int CompareMagnitude(const CWideInt& a, const CWideInt& b);

    uint32_t m_words[kMaxWords] = {};
    uint32_t m_count = 0;
    uint32_t m_sign = 0;  // nonzero: negative
};
