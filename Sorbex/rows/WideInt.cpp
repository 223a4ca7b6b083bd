#include "rows/WideInt.h"

#include <cstdio>

CWideInt::CWideInt(const uint32_t* words, uint32_t count) {
    if (count > kMaxWords) count = kMaxWords;
    for (uint32_t i = 0; i < count; ++i) m_words[i] = words[i];
    m_count = count;
}

CWideInt::CWideInt(uint32_t value) {
    m_words[0] = value;
    m_count = value != 0 ? 1 : 0;
}

CWideInt::CWideInt(int32_t value) {
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    m_words[0] = magnitude;
    m_count = magnitude != 0 ? 1 : 0;
    m_sign = value < 0 ? 1 : 0;
}

void CWideInt::SetCount(uint32_t n) {
    if (n > kMaxWords) n = kMaxWords;
    for (uint32_t i = m_count; i < n; ++i) m_words[i] = 0;
    m_count = n;
}

void CWideInt::Trim() {
    while (m_count > 0 && m_words[m_count - 1] == 0) --m_count;
    if (m_count == 0) m_sign = 0;
}

int CWideInt::CompareMagnitude(const CWideInt& a, const CWideInt& b) {
    if (a.m_count != b.m_count) return a.m_count > b.m_count ? 1 : -1;
    for (uint32_t i = a.m_count; i-- > 0;)
        if (a.m_words[i] != b.m_words[i]) return a.m_words[i] > b.m_words[i] ? 1 : -1;
    return 0;
}

int CWideInt::Compare(const CWideInt& a, const CWideInt& b) {
    const int signA = a.m_sign != 0 ? 1 : 0;
    const int signB = b.m_sign != 0 ? 1 : 0;
    if (signA != signB) return signB - signA;
    if (a.m_count == 0 || b.m_count == 0) {
        const int d = static_cast<int>(a.m_count) - static_cast<int>(b.m_count);
        return signA ? -d : d;
    }
    const int m = CompareMagnitude(a, b);
    return signA ? -m : m;
}

// Long division of magnitudes in base 2^32 (normalised so that the top bit
// of the divisor is set, each quotient word estimated from the top two words
// of the running remainder and corrected by adding the divisor back).
void CWideInt::Divide(const CWideInt& a, const CWideInt& b, CWideInt* quotient, CWideInt* remainder,
                      bool remainderWanted) {
    if (b.m_count == 0) {
        std::fputs("Zero divide.\n", stdout);
        std::fflush(stdout);
        return;
    }
    const uint32_t quotientSign = (a.m_sign != 0) != (b.m_sign != 0) ? 1 : 0;
    const uint32_t remainderSign = a.m_sign != 0 ? 1 : 0;
    CWideInt q, r;
    if (CompareMagnitude(a, b) < 0) {
        r = a;
    } else if (b.m_count == 1) {
        const uint64_t d = b.m_words[0];
        uint64_t rest = 0;
        q.SetCount(a.m_count);
        for (uint32_t i = a.m_count; i-- > 0;) {
            const uint64_t cur = (rest << 32) | a.m_words[i];
            q.m_words[i] = static_cast<uint32_t>(cur / d);
            rest = cur % d;
        }
        r = CWideInt(static_cast<uint32_t>(rest));
    } else {
        const uint32_t n = b.m_count;
        const uint32_t m = a.m_count - n;
        int shift = 0;
        for (uint32_t top = b.m_words[n - 1]; (top & 0x80000000u) == 0; top <<= 1) ++shift;
        uint32_t v[kMaxWords] = {};
        uint32_t u[kMaxWords + 1] = {};
        for (uint32_t i = n; i-- > 0;)
            v[i] = (b.m_words[i] << shift) | (shift != 0 && i > 0 ? b.m_words[i - 1] >> (32 - shift) : 0);
        u[a.m_count] = shift != 0 ? a.m_words[a.m_count - 1] >> (32 - shift) : 0;
        for (uint32_t i = a.m_count; i-- > 0;)
            u[i] = (a.m_words[i] << shift) | (shift != 0 && i > 0 ? a.m_words[i - 1] >> (32 - shift) : 0);
        q.SetCount(m + 1);
        for (uint32_t j = m + 1; j-- > 0;) {
            const uint64_t top = (static_cast<uint64_t>(u[j + n]) << 32) | u[j + n - 1];
            uint64_t qhat = top / v[n - 1];
            uint64_t rhat = top % v[n - 1];
            while (qhat > 0xFFFFFFFFull ||
                   (rhat <= 0xFFFFFFFFull && qhat * v[n - 2] > ((rhat << 32) | u[j + n - 2]))) {
                --qhat;
                rhat += v[n - 1];
                if (rhat > 0xFFFFFFFFull) break;
            }
            int64_t borrow = 0;
            uint64_t carry = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t p = qhat * v[i] + carry;
                carry = p >> 32;
                const int64_t t = static_cast<int64_t>(u[i + j]) - static_cast<int64_t>(p & 0xFFFFFFFFull) + borrow;
                u[i + j] = static_cast<uint32_t>(t);
                borrow = t >> 32;
            }
            const int64_t t = static_cast<int64_t>(u[j + n]) - static_cast<int64_t>(carry) + borrow;
            u[j + n] = static_cast<uint32_t>(t);
            if (t < 0) {
                --qhat;
                uint64_t c = 0;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint64_t s = static_cast<uint64_t>(u[i + j]) + v[i] + c;
                    u[i + j] = static_cast<uint32_t>(s);
                    c = s >> 32;
                }
                u[j + n] = static_cast<uint32_t>(u[j + n] + c);
            }
            q.m_words[j] = static_cast<uint32_t>(qhat);
        }
        if (remainderWanted) {
            r.SetCount(n);
            for (uint32_t i = 0; i < n; ++i)
                r.m_words[i] = (u[i] >> shift) | (shift != 0 ? u[i + 1] << (32 - shift) : 0);
        }
    }
    q.Trim();
    q.m_sign = q.m_count != 0 ? quotientSign : 0;
    *quotient = q;
    if (remainderWanted && remainder != nullptr) {
        r.Trim();
        r.m_sign = r.m_count != 0 ? remainderSign : 0;
        *remainder = r;
    }
}
