/*
 * Converts column values between the bytes the server stores and text, in both directions, along
 * with column type names and the code page changes the text needs. Formatting picks a branch by
 * type and appends to the caller's buffer through helpers that share one position and report
 * failure when the text and its terminator do not fit. Numbers, dates and GUIDs are first written
 * as narrow text and widened in place at the end, while character data is converted on its own
 * path. Parsing reads a whole text, checks it against the range of the column's type and emits
 * little-endian bytes. Results are 1 for success and 0 for failure, and output is meaningful only
 * after 1.
 */
#include "rows/format.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "AcpConversion.h"
#include "ByteIo.h"
#include "CodePage.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "rows/WideInt.h"

namespace {

// Size of the digit buffer in FormatDecimalValue(), and so the greatest precision it accepts.
constexpr uint32_t kDecimalDigits = 41;

// snprintf into out at pos; false when it does not fit.
bool Append(char* out, uint32_t outSize, uint32_t* pos, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool Append(char* out, uint32_t outSize, uint32_t* pos, const char* format, ...) {
    if (*pos >= outSize) return false;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out + *pos, outSize - *pos, format, args);
    va_end(args);
    // vsnprintf does not count the terminator, so n equal to the room left already means a cut
    // text. The position stays where it was on failure.
    if (n < 0 || static_cast<uint32_t>(n) >= outSize - *pos) return false;
    *pos += static_cast<uint32_t>(n);
    return true;
}

// "00" "01" .. "99": the two digits of every number below 100.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digits of m at the end of digits[0..end), two at a time; the index of
// the first. Numbers of 32 bits (every int column's) divide in 32 bits.
template <class Unsigned>
uint32_t DecimalDigitsOf(Unsigned m, char* digits, uint32_t end) {
    // 12345 gives the pair 45 and leaves 123, then the pair 23 and leaves 1, which the
    // single-digit branch writes. Zero also ends in that branch and becomes "0".
    while (m >= 100) {
        const Unsigned q = m / 100;
        const uint32_t r = static_cast<uint32_t>(m - q * 100);
        end -= 2;
        std::memcpy(digits + end, kDigitPairs + 2 * r, 2);
        m = q;
    }
    if (m >= 10) {
        end -= 2;
        std::memcpy(digits + end, kDigitPairs + 2 * m, 2);
    } else {
        digits[--end] = static_cast<char>('0' + m);
    }
    return end;
}

// The decimal text of an integer, as "%d" and "%I64d" write it, without
// the printf machinery: every int column of every row comes through here.
bool AppendInteger(char* out, uint32_t outSize, uint32_t* pos, int64_t v) {
    // The largest 64-bit magnitude, 18446744073709551615, has exactly 20 digits; the sign is
    // written straight to out.
    char digits[20];
    // Negating as unsigned gives the right magnitude even for INT64_MIN, whose signed negation
    // would overflow.
    const uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const uint32_t first = m <= UINT32_MAX ? DecimalDigitsOf(static_cast<uint32_t>(m), digits, sizeof digits)
                                           : DecimalDigitsOf(m, digits, sizeof digits);
    const uint32_t n = static_cast<uint32_t>(sizeof digits) - first;
    const uint32_t width = n + (v < 0 ? 1 : 0);
    // Room equal to the width is refused too, because the terminator needs one more byte. Nothing
    // has been written at this point.
    if (*pos >= outSize || outSize - *pos <= width) return false;
    if (v < 0) out[(*pos)++] = '-';
    std::memcpy(out + *pos, digits + first, n);
    *pos += n;
    out[*pos] = '\0';
    return true;
}

// Ends the bytes with two zeros, so that they are terminated both as narrow and as UTF-16 text;
// the position does not count the zeros. The caller keeps *pos at or below outSize, since the room
// is an unsigned difference.
bool AppendBytes(char* out, uint32_t outSize, uint32_t* pos, const uint8_t* bytes, uint32_t count) {
    if (outSize - *pos < static_cast<uint64_t>(count) + 2) return false;
    if (count != 0) std::memcpy(out + *pos, bytes, count);
    *pos += count;
    out[*pos] = 0;
    out[*pos + 1] = 0;
    return true;
}

bool AppendHex(char* out, uint32_t outSize, uint32_t* pos, const uint8_t* bytes, uint32_t count) {
    // Two digits a byte and a terminator, computed in 64 bits so that a large count cannot wrap.
    if (outSize - *pos < 2ull * count + 1) return false;
    *pos = static_cast<uint32_t>(BytesToHex(bytes, out + *pos, count) - out);
    return true;
}

// Narrow text of a code page in the form asked for: UTF-16 (the text from
// out on, two zero bytes behind it), UTF-8, or narrow text of the process
// code page.
bool AppendCodePageText(unsigned codePage, const uint8_t* bytes, uint32_t count, int form, char* out,
                        uint32_t outSize, uint32_t* pos) {
    const unsigned target = form == kValueTextUtf8 ? CP_UTF8 : GetACP();
    // Text already in the target code page is copied byte for byte, so bytes that are invalid in
    // it pass through unchanged.
    if (form != kValueTextWide && (codePage == CP_ACP || codePage == target))
        return AppendBytes(out, outSize, pos, bytes, count);
    std::u16string units;
    if (!MultiByteToUtf16(codePage == CP_ACP ? GetACP() : codePage, reinterpret_cast<const char*>(bytes), count,
                          units))
        return false;
    if (form == kValueTextWide) {
        // Each unit takes two bytes and the terminating unit two more.
        if (outSize - *pos < 2ull * units.size() + 2) return false;
        for (size_t i = 0; i < units.size(); ++i)
            ByteIo::PutU16(reinterpret_cast<uint8_t*>(out) + *pos + 2 * i, units[i]);
        *pos += static_cast<uint32_t>(2 * units.size());
        out[*pos] = out[*pos + 1] = 0;
        return true;
    }
    std::string narrow;
    if (!Utf16ToMultiByte(target, units.data(), units.size(), narrow)) return false;
    return AppendBytes(out, outSize, pos, reinterpret_cast<const uint8_t*>(narrow.data()),
                       static_cast<uint32_t>(narrow.size()));
}

// "%d.%04d" of the whole units and the ten-thousandths ("-0.%04d" below
// one unit), as the printf forms wrote it, without the printf machinery.
void FormatMoney(int64_t v, bool wide64, char* out, uint32_t outSize, uint32_t* pos, bool* ok) {
    // The remainder has the sign of v, so v - r divides exactly: -12345 gives r = -2345 and q =
    // -1, written as "-1.2345".
    const int64_t r = v % 10000;
    const int64_t q = (v - r) / 10000;
    const int ar = static_cast<int>(r < 0 ? -r : r);
    const uint32_t start = *pos;
    *ok = false;
    // A quotient of 0 has lost the sign, so it is written by hand: -5 becomes "-0.0005".
    if (q == 0 && v < 0) {
        if (*pos >= outSize || outSize - *pos <= 1) return;
        out[(*pos)++] = '-';
    }
    // The point and four digits take five bytes and the terminator a sixth. On failure the
    // position goes back to the start, which also takes back a minus sign already counted.
    if (!AppendInteger(out, outSize, pos, wide64 ? q : static_cast<int>(q)) || outSize - *pos <= 5) {
        *pos = start;
        return;
    }
    out[(*pos)++] = '.';
    // Filled from the right, which keeps leading zeros: a rest of 7 becomes "0007".
    for (int i = 3, rest = ar; i >= 0; --i, rest /= 10) out[*pos + static_cast<uint32_t>(i)] = static_cast<char>('0' + rest % 10);
    *pos += 4;
    out[*pos] = '\0';
    *ok = true;
}

}  // namespace

// Gives the declaration of a column type, such as "DECIMAL(9,2)", or "NVARCHAR(50)" for a length
// of 100 bytes. An unknown type or a buffer too small for the whole text leaves an empty string
// and returns 0.
int FormatColumnType(uint8_t xtype, uint16_t length, uint8_t precision, uint8_t scale, char* buffer,
                     uint32_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return 0;
    buffer[0] = '\0';
    const char* fixed = nullptr;
    const char* sized = nullptr;
    switch (xtype) {
    case XType::kImage: fixed = "IMAGE"; break;
    case XType::kText: fixed = "TEXT"; break;
    case XType::kUniqueIdentifier: fixed = "UNIQUEIDENTIFIER"; break;
    case XType::kTinyInt: fixed = "TINYINT"; break;
    case XType::kSmallInt: fixed = "SMALLINT"; break;
    case XType::kInt: fixed = "INT"; break;
    case XType::kSmallDateTime: fixed = "SMALLDATETIME"; break;
    case XType::kReal: fixed = "REAL"; break;
    case XType::kMoney: fixed = "MONEY"; break;
    case XType::kDateTime: fixed = "DATETIME"; break;
    case XType::kFloat: fixed = "FLOAT"; break;
    case XType::kSqlVariant: fixed = "SQL_VARIANT"; break;
    case XType::kNText: fixed = "NTEXT"; break;
    case XType::kBit: fixed = "BIT"; break;
    case XType::kSmallMoney: fixed = "SMALLMONEY"; break;
    case XType::kBigInt: fixed = "BIGINT"; break;
    case XType::kTimestamp: fixed = "TIMESTAMP"; break;
    case XType::kVarBinary: sized = "VARBINARY"; break;
    case XType::kVarChar: sized = "VARCHAR"; break;
    case XType::kBinary: sized = "BINARY"; break;
    case XType::kChar: sized = "CHAR"; break;
    case XType::kNVarChar: sized = "NVARCHAR"; break;
    case XType::kNChar: sized = "NCHAR"; break;
    case XType::kDecimal:
    case XType::kNumeric: {
        const int n = std::snprintf(buffer, bufferSize, "%s(%d,%d)", xtype == XType::kDecimal ? "DECIMAL" : "NUMERIC",
                                    precision, scale);
        if (n < 0 || static_cast<uint32_t>(n) >= bufferSize) buffer[0] = '\0';
        return buffer[0] != '\0';
    }
    default:
        return 0;
    }
    // A column's length is its size in bytes; the Unicode types are declared
    // in characters of two bytes each.
    const int declared = (xtype == XType::kNVarChar || xtype == XType::kNChar) ? length / 2 : length;
    const int n = fixed != nullptr ? std::snprintf(buffer, bufferSize, "%s", fixed)
                                   : std::snprintf(buffer, bufferSize, "%s(%d)", sized, declared);
    // A cut type name could pass for a different declaration, so it is emptied.
    if (n < 0 || static_cast<uint32_t>(n) >= bufferSize) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

// Writes 36 characters and a terminator, so text needs 37 bytes. Returns the address of the
// terminator, from which the caller works out its new position.
char* FormatGuid(const uint8_t bytes[16], char* text) {
    // The first three groups are stored little-endian, so their bytes are taken in reverse; the
    // last eight follow in stored order.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static const char digits[] = "0123456789abcdef";
    char* p = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = digits[bytes[order[i]] >> 4];
        *p++ = digits[bytes[order[i]] & 15];
    }
    *p = '\0';
    return p;
}

// The text needs 2 * count + 1 bytes. The result points at the terminator, and a count of 0 gives
// an empty string.
char* BytesToHex(const uint8_t* bytes, char* text, uint32_t count) {
    static const char digits[] = "0123456789abcdef";
    char* p = text;
    for (uint32_t i = 0; i < count; ++i) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 15];
    }
    *p = '\0';
    return p;
}

namespace {

// Days from 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end of a year.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps the year within the era between 0 and 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. The fraction gives the days before a month: for
    // April (153 * 1 + 2) / 5 = 31, the length of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468,
    // so the subtraction makes that day 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool DaysInMonthHold(int64_t y, unsigned m, unsigned d) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    // The century rule matters here: February 1900 has 28 days, February 2000 has 29.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1u : 0u);
}

// Digits of a text, at most `most`, into *value; false when none.
bool TakeNumber(const std::string& t, size_t* at, size_t most, unsigned* value, size_t* count = nullptr) {
    size_t n = 0;
    *value = 0;
    // Stops after `most` digits even when more follow; the extra digit then fails the caller's
    // check for a separator or for the end of the text.
    while (*at < t.size() && n < most && t[*at] >= '0' && t[*at] <= '9') {
        *value = *value * 10 + static_cast<unsigned>(t[*at] - '0');
        ++*at;
        ++n;
    }
    if (count) *count = n;
    return n != 0;
}

// "YYYY-MM-DD[ HH:MM[:SS[.fff]]]" (or a T between them) as days since
// 1900-01-01 and milliseconds of the day.
bool ParseDateTimeText(const std::string& t, int64_t* days, uint64_t* ms) {
    size_t at = 0;
    unsigned y = 0, m = 0, d = 0, hh = 0, mi = 0, ss = 0, frac = 0;
    size_t digits = 0;
    // The year needs all four digits, while month, day and the time parts may have one or two.
    if (!TakeNumber(t, &at, 4, &y, &digits) || digits != 4 || at >= t.size() || t[at++] != '-') return false;
    if (!TakeNumber(t, &at, 2, &m) || at >= t.size() || t[at++] != '-' || !TakeNumber(t, &at, 2, &d)) return false;
    // Checked before the day count, which would take 30 February as some day in March.
    if (!DaysInMonthHold(y, m, d)) return false;
    // A date alone is complete and means midnight.
    if (at < t.size()) {
        if (t[at] != ' ' && t[at] != 'T') return false;
        ++at;
        if (!TakeNumber(t, &at, 2, &hh) || at >= t.size() || t[at++] != ':' || !TakeNumber(t, &at, 2, &mi))
            return false;
        if (at < t.size()) {
            if (t[at++] != ':' || !TakeNumber(t, &at, 2, &ss)) return false;
            if (at < t.size()) {
                if (t[at++] != '.' || !TakeNumber(t, &at, 3, &frac, &digits)) return false;
                // Scales the fraction to milliseconds by its number of digits: ".5" is 500 and
                // ".05" is 50.
                for (; digits < 3; ++digits) frac *= 10;
            }
        }
        // The first test refuses anything left over behind the time.
        if (at != t.size() || hh > 23 || mi > 59 || ss > 59) return false;
    }
    *days = DaysFromCivil(y, m, d) - DaysFromCivil(1900, 1, 1);
    *ms = ((static_cast<uint64_t>(hh) * 60 + mi) * 60 + ss) * 1000 + frac;
    return true;
}

// An optional sign, digits with at most one point: the digits as one
// integer scaled to `scale` decimals; false when more decimals than that
// are not zeros, or it passes 38 digits.
bool ParseScaled(const std::string& t, unsigned scale, bool* negative, unsigned __int128* magnitude) {
    // "-12.5" at scale 4 collects 125 with one decimal, is padded to 125000, and sets *negative.
    size_t at = 0;
    *negative = false;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) *negative = t[at++] == '-';
    unsigned __int128 v = 0;
    unsigned decimals = 0, digits = 0;
    bool point = false, any = false;
    for (; at < t.size(); ++at) {
        const char c = t[at];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        any = true;
        // Decimals beyond the scale are accepted as long as they are zeros: at scale 1, "1.50"
        // gives 15 and "1.55" is refused, so no value is silently rounded.
        if (point && decimals == scale) {
            if (c != '0') return false;
            continue;
        }
        if (point) ++decimals;
        // Leading zeros do not count towards the limit. Values of up to 38 digits fit in 128 bits,
        // so the multiplication below cannot overflow.
        if (v != 0 || c != '0') ++digits;
        if (digits > 38) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // A lone sign or point has no digits and is no number.
    if (!any) return false;
    // Padding counts towards the 38 digits as well, except for zero, which stays zero at every
    // scale.
    for (; decimals < scale; ++decimals) {
        if (++digits > 38 && v != 0) return false;
        v *= 10;
    }
    *magnitude = v;
    return true;
}

// Appends the low n bytes of v, lowest first. Negative values arrive in two's complement, so
// cutting them to n bytes keeps them right once the range has been checked.
void PutLe(std::vector<uint8_t>* bytes, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bytes->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting this bit turns 'A' to 'F' into lower case, so one range test serves both cases.
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

// Gives the bytes a column would store for a text, the way back from FormatColumnValue(). Blanks
// around the text are ignored. Types without a case, such as BIT and the character types, return
// 0. The bytes may be partly filled after a failure, so use them only when the result is 1.
int ParseValueText(const CColumn& column, const char* text, uint32_t length, std::vector<uint8_t>* bytes) {
    bytes->clear();
    std::string t(text, length);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    if (t.empty()) return 0;
    bool negative = false;
    unsigned __int128 magnitude = 0;
    auto integer = [&](unsigned size, int64_t low, int64_t high) {
        // A magnitude of 2^63 is let through because it is valid with a minus sign; the range test
        // below refuses it without one.
        if (!ParseScaled(t, 0, &negative, &magnitude) || magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1)
            return 0;
        const __int128 v = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
        if (v < low || v > high) return 0;
        PutLe(bytes, static_cast<uint64_t>(static_cast<int64_t>(v)), size);
        return 1;
    };
    switch (column.xtype) {
    case XType::kTinyInt:
        return integer(1, 0, 255);
    case XType::kSmallInt:
        return integer(2, INT16_MIN, INT16_MAX);
    case XType::kInt:
        return integer(4, INT32_MIN, INT32_MAX);
    case XType::kBigInt:
        return integer(8, INT64_MIN, INT64_MAX);
    case XType::kMoney:
    case XType::kSmallMoney: {
        // Money is an integer of ten-thousandths: "12.5" becomes 125000.
        if (!ParseScaled(t, 4, &negative, &magnitude)) return 0;
        const bool small = column.xtype == XType::kSmallMoney;
        // The negative side reaches one unit further, so "-214748.3648" is a valid SMALLMONEY and
        // "214748.3648" is not.
        const unsigned __int128 limit = small ? static_cast<unsigned __int128>(INT32_MAX) + negative
                                              : static_cast<unsigned __int128>(INT64_MAX) + negative;
        if (magnitude > limit) return 0;
        const int64_t v = negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude))
                                   : static_cast<int64_t>(magnitude);
        PutLe(bytes, static_cast<uint64_t>(v), small ? 4 : 8);
        return 1;
    }
    case XType::kReal:
    case XType::kFloat: {
        char* end = nullptr;
        errno = 0;
        const double d = std::strtod(t.c_str(), &end);
        // The number must use up the whole text. Values out of range and NaN, the one value
        // unequal to itself, are refused.
        if (end != t.c_str() + t.size() || errno == ERANGE || d != d) return 0;
        if (column.xtype == XType::kReal) {
            const float f = static_cast<float>(d);
            uint32_t u = 0;
            std::memcpy(&u, &f, 4);
            PutLe(bytes, u, 4);
        } else {
            uint64_t u = 0;
            std::memcpy(&u, &d, 8);
            PutLe(bytes, u, 8);
        }
        return 1;
    }
    case XType::kDecimal:
    case XType::kNumeric: {
        if (!ParseScaled(t, column.xscale, &negative, &magnitude)) return 0;
        // A column with no precision set is held to the greatest one, 38 digits.
        const unsigned precision = column.xprec != 0 ? column.xprec : 38;
        unsigned __int128 limit = 1;
        for (unsigned i = 0; i < precision; ++i) limit *= 10;
        // The scaled integer must have no more digits than the precision: "1234.5" in a
        // DECIMAL(5,2) is 123450, not below 100000, and is refused.
        if (magnitude >= limit) return 0;
        // The precision of the column, not the value, decides the size: one to four words of 32
        // bits, 5 to 17 bytes with the sign byte.
        const unsigned words = precision <= 9 ? 1 : precision <= 19 ? 2 : precision <= 28 ? 3 : 4;
        // The sign byte is 1 for positive and 0 for negative; "-0" is stored as positive.
        bytes->push_back(negative && magnitude != 0 ? 0 : 1);
        for (unsigned i = 0; i < words; ++i) PutLe(bytes, static_cast<uint32_t>(magnitude >> (32 * i)), 4);
        return 1;
    }
    case XType::kDateTime:
    case XType::kSmallDateTime: {
        int64_t days = 0;
        uint64_t ms = 0;
        if (!ParseDateTimeText(t, &days, &ms)) return 0;
        if (column.xtype == XType::kDateTime) {
            // Ticks of 1/300 second, rounded as the server rounds them.
            const uint64_t ticks = (ms * 3 + 5) / 10;
            // The range of DATETIME, 1753-01-01 to 9999-12-31, in days from 1900-01-01.
            if (days < -53690 || days > 2958463) return 0;
            // The time comes first and the day second, the layout SmallDateTimeToSystemTime() also
            // builds.
            PutLe(bytes, ticks, 4);
            PutLe(bytes, static_cast<uint32_t>(static_cast<int32_t>(days)), 4);
        } else {
            // The type holds whole minutes and an unsigned 16-bit day, so a text with seconds is
            // refused instead of being rounded.
            if (ms % 60000 != 0 || days < 0 || days > 65535) return 0;
            PutLe(bytes, ms / 60000, 2);
            PutLe(bytes, static_cast<uint64_t>(days), 2);
        }
        return 1;
    }
    case XType::kUniqueIdentifier: {
        // 8-4-4-4-12 hex digits: the first three groups little-endian.
        if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
        // The braces are gone by now, and the four dashes must stand at their places.
        if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return 0;
        std::vector<uint8_t> b;
        for (size_t i = 0; i < t.size();) {
            if (t[i] == '-') {
                ++i;
                continue;
            }
            const int hi = HexDigit(t[i]), lo = i + 1 < t.size() ? HexDigit(t[i + 1]) : -1;
            if (hi < 0 || lo < 0) return 0;
            b.push_back(static_cast<uint8_t>(hi * 16 + lo));
            i += 2;
        }
        // A dash in any other place leaves fewer than 32 digits, so it ends up here or as a broken
        // pair above.
        if (b.size() != 16) return 0;
        // The same order as in FormatGuid(); swapping these positions twice restores them, so one
        // table serves both directions.
        const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for (uint8_t i : order) bytes->push_back(b[i]);
        return 1;
    }
    case XType::kBinary:
    case XType::kVarBinary: {
        // An odd number of digits is refused. "0x" alone is valid and gives no bytes.
        if (t.size() < 2 || t[0] != '0' || (t[1] | 0x20) != 'x' || t.size() % 2 != 0) return 0;
        for (size_t i = 2; i < t.size(); i += 2) {
            const int hi = HexDigit(t[i]), lo = HexDigit(t[i + 1]);
            if (hi < 0 || lo < 0) return 0;
            bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        return 1;
    }
    default:
        return 0;
    }
}

int CodePageText(unsigned codePage, const uint8_t* bytes, uint32_t count, int form, char* out, uint32_t outSize) {
    uint32_t pos = 0;
    // Even an empty text needs its two zero bytes.
    if (outSize < 2) return 0;
    return AppendCodePageText(codePage, bytes, count, form, out, outSize, &pos) ? 1 : 0;
}

int WideToMultiByte(const char16_t* wide, char* narrow, uint32_t characters, uint32_t narrowSize) {
    // Every ANSI code page keeps U+0000 to U+007F as the same bytes, so a
    // text of those needs no conversion.
    if (narrow != nullptr && wide != nullptr && characters < narrowSize) {
        uint32_t i = 0;
        for (; i < characters && wide[i] < 0x80; ++i) narrow[i] = static_cast<char>(wide[i]);
        // At the first unit of 0x80 or more the loop stops short, and the conversion below starts
        // again from the beginning of the text.
        if (i == characters) {
            narrow[i] = '\0';
            return 1;
        }
    }
    unsigned written = 0;
    if (!ConvertUtf16ToAcp(narrow, narrowSize, &written, wide, characters)) {
        SbxLog(LogError, "WideCharToMultiByte failed\r\n");
        return 0;
    }
    return 1;
}

int MultiByteToWide(const char* narrow, char16_t* wide, uint32_t bytes, uint32_t wideUnits) {
    unsigned written = 0;
    if (!ConvertAcpToUtf16(wide, wideUnits, &written, narrow, bytes)) {
        SbxLog(LogError, "MultiByteToWideChar() failed\r\n");
        return 0;
    }
    return 1;
}

// Turns the zero-terminated narrow text in the buffer into UTF-16 in the same buffer. "abcd" grows
// from 5 bytes to 10, terminator included; 0 is returned when that does not fit.
int WidenInPlace(char* buffer, uint32_t bufferSize) {
    // Through a copy of the whole text, however long it is.
    const size_t n = strnlen(buffer, bufferSize);
    // The wide text is written over the narrow one and is longer, so the source has to be out of
    // the way.
    std::vector<char> copy(buffer, buffer + n);
    unsigned written = 0;
    // A narrow text of n bytes gives at most n units; one more is for the terminator.
    std::vector<char16_t> wide(n + 1);
    if (!ConvertAcpToUtf16(wide.data(), static_cast<unsigned>(wide.size()), &written, copy.data(),
                           static_cast<unsigned>(n)) ||
        (static_cast<uint64_t>(written) + 1) * 2 > bufferSize) {
        SbxLog(LogError, "MultiByteToWideChar() failed");
        return 0;
    }
    // Written bytewise because a char buffer need not be aligned for 16-bit units. The last round
    // writes the terminator.
    for (unsigned i = 0; i <= written; ++i) ByteIo::PutU16(reinterpret_cast<uint8_t*>(buffer) + 2 * i, i < written ? wide[i] : 0);
    return 1;
}

// Bit 10 is bit 2 of byte 1. The caller makes sure that the byte exists.
int GetBitValue(uint32_t bitNumber, const uint8_t* bytes) { return (bytes[bitNumber / 8] >> (bitNumber & 7)) & 1; }

// Replaces the run of zero bytes at the start, which would otherwise end the text before its first
// character; zeros further on stay.
void BlankLeadingZeros(char* text, uint32_t length) {
    for (uint32_t i = 0; i < length && text[i] == '\0'; ++i) text[i] = ' ';
}

void SmallDateTimeToSystemTime(const uint8_t bytes[4], SYSTEMTIME* time) {
    uint8_t dateTime[kSqlDateTimeSize];
    // The first two bytes are minutes of the day, and a minute is 60 * 300 = 18000 ticks of
    // DATETIME. The day number is only widened, so DateTimeToSystemTime() can do the rest.
    ByteIo::PutU32(dateTime, static_cast<uint32_t>(ByteIo::GetU16(bytes)) * 18000u);
    ByteIo::PutU32(dateTime + 4, ByteIo::GetU16(bytes + 2));
    DateTimeToSystemTime(dateTime, time);
}

// Reads a sign byte and little-endian 32-bit words as one integer, splits it into decimal digits
// and sets the point by the scale. The bytes 01 39 30 00 00 are +12345, which is "123.45" at scale
// 2. Returns 0 when the value has more digits than the precision or the text does not fit.
int FormatDecimalValue(uint8_t type, uint8_t precision, uint8_t scale, const uint8_t* value, uint32_t length,
                       char* text, uint32_t textSize) {
    if (type == XType::kSqlVariant) {
        // Inside a sql_variant the value is preceded by its own precision and scale, which replace
        // the arguments.
        if (length < 2) return 0;
        precision = value[0];
        scale = value[1];
        value += 2;
        length -= 2;
    }
    if (length < 1 || textSize == 0) return 0;
    const bool negative = value[0] == 0;
    uint32_t words[CWideInt::kMaxWords] = {};
    uint32_t count = (length - 1) / 4;
    if (count > CWideInt::kMaxWords) return 0;
    for (uint32_t i = 0; i < count; ++i) words[i] = ByteIo::GetU32(value + 1 + 4 * i);
    while (count > 0 && words[count - 1] == 0) --count;
    CWideInt rest(words, count);
    // Four digits a division: 10000 still takes the short division, and the
    // digits are those that division by 10 gives one at a time.
    const CWideInt tenThousand(10000u);
    char digits[kDecimalDigits];
    // Positions never filled stay 0, which differs from the character '0' and lets the output
    // below tell missing leading digits from real zeros.
    std::memset(digits, 0, sizeof digits);
    uint32_t used = 0;
    while (!rest.IsZero()) {
        CWideInt q, r;
        CWideInt::Divide(rest, tenThousand, &q, &r, true);
        // For 120005 the first remainder is 5, stored as 0005, and the quotient 12 then gives just
        // "12".
        uint32_t chunk = r.Word(0);
        // The top chunk has no leading zeros; the others keep all four.
        for (int k = 0; k < 4 && (!q.IsZero() || chunk != 0); ++k) {
            if (used == kDecimalDigits) return 0;
            digits[kDecimalDigits - 1 - used++] = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
        rest = q;
    }
    // Keeps the two start indexes below inside the buffer and in order.
    if (scale > precision || precision > kDecimalDigits) return 0;
    if (used > precision) return 0;
    uint32_t pos = 0;
    text[0] = '\0';
    auto put = [&](char c) {
        // Keeps one byte for the terminator, so text is a complete string after each character.
        if (pos + 1 >= textSize) return false;
        text[pos++] = c;
        text[pos] = '\0';
        return true;
    };
    if (negative && !put('-')) return 0;
    bool wrote = false;
    // The digits sit at the right end of the buffer. With precision 9 and scale 2, positions 32 to
    // 38 are the whole part and 39 and 40 the decimals.
    const uint32_t intStart = kDecimalDigits - precision;
    const uint32_t intEnd = kDecimalDigits - scale;
    for (uint32_t i = intStart; i < intEnd; ++i) {
        if (digits[i] == 0) continue;
        if (!put(digits[i])) return 0;
        wrote = true;
    }
    // A value below one still gets a digit before the point, as in "0.05".
    if (!wrote && !put('0')) return 0;
    if (scale > 0) {
        const uint32_t point = pos;
        if (!put('.')) return 0;
        for (uint32_t i = intEnd; i < kDecimalDigits; ++i)
            if (!put(digits[i] != 0 ? digits[i] : '0')) return 0;
        while (pos > point + 1 && text[pos - 1] == '0') text[--pos] = '\0';
        // With all decimals trimmed away the point goes too: "2.00" ends as "2" and "1.50" as
        // "1.5".
        if (pos == point + 1) text[--pos] = '\0';
    }
    // A zero has no sign.
    if (negative && std::strcmp(text, "-0") == 0) std::memmove(text, text + 1, 2);
    return 1;
}

// Writes one column value as text in the form `wide` asks for. With `raw`, types other than the
// character ones get their stored bytes in front, so an INT of 5 reads "(0x05000000) 5". *type
// receives the type of the value, which for a sql_variant is the one inside it. After a result of
// 0 the buffer may hold part of a text.
int FormatColumnValue(const CColumn& valueColumn, const uint8_t* value, uint32_t length, char* out, uint32_t outSize,
                      int wide, int raw, uint8_t* type) {
    if (out == nullptr || outSize < 4) return 0;
    out[0] = '\0';
    // A sql_variant's text is text of the collation it carries; any other
    // column is read as it is, without a copy.
    std::optional<CColumn> variant;
    if (valueColumn.xtype == XType::kSqlVariant) variant.emplace(VariantValueColumn(valueColumn, value, length));
    const CColumn& column = variant ? *variant : valueColumn;
    uint8_t t = column.xtype;
    if (t == XType::kSqlVariant) {
        if (length < 1) return 0;
        // The first byte of a sql_variant names the type of its value. Skipping the header lets
        // the cases below read the value as in a plain column.
        t = value[0];
        const uint32_t skip = VariantHeaderSize(t);
        if (length < skip) return 0;
        value += skip;
        length -= skip;
    }
    if (type != nullptr) *type = t;
    const bool character = t == XType::kVarChar || t == XType::kChar || t == XType::kNVarChar || t == XType::kNChar;
    uint32_t pos = 0;
    bool ok = true;
    if (raw && !character)
        ok = Append(out, outSize, &pos, "(0x") && AppendHex(out, outSize, &pos, value, length) &&
             Append(out, outSize, &pos, ") ");
    if (!ok) return 0;
    // A value shorter than its type needs fails instead of being read past its end.
    auto need = [&](uint32_t n) { return length >= n; };
    switch (t) {
    case XType::kImage:
    case XType::kText:
    case XType::kNText:
        ok = AppendBytes(out, outSize, &pos, value, length);
        break;
    case XType::kUniqueIdentifier:
        // More than 36 bytes of room, for the GUID and its terminator.
        ok = need(16) && outSize - pos > 36;
        if (ok) pos = static_cast<uint32_t>(FormatGuid(value, out + pos) - out);
        break;
    case XType::kTinyInt:
        ok = need(1) && AppendInteger(out, outSize, &pos, value[0]);
        break;
    case XType::kSmallInt:
        // The signed cast restores negative values: the bytes FF FF are -1, not 65535.
        ok = need(2) && AppendInteger(out, outSize, &pos, static_cast<int16_t>(ByteIo::GetU16(value)));
        break;
    case XType::kInt:
        ok = need(4) && AppendInteger(out, outSize, &pos, static_cast<int32_t>(ByteIo::GetU32(value)));
        break;
    case XType::kBigInt:
        ok = need(8) && AppendInteger(out, outSize, &pos, static_cast<int64_t>(ByteIo::GetU64(value)));
        break;
    case XType::kSmallDateTime: {
        SYSTEMTIME st;
        ok = need(4);
        if (ok) SmallDateTimeToSystemTime(value, &st);
        ok = ok && Append(out, outSize, &pos, "%d-%02d-%02d %02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                          st.wMinute);
        break;
    }
    case XType::kDateTime: {
        SYSTEMTIME st;
        ok = need(8);
        if (ok) DateTimeToSystemTime(value, &st);
        ok = ok && Append(out, outSize, &pos, "%d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay,
                          st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
        break;
    }
    case XType::kReal: {
        float f = 0;
        ok = need(4);
        if (ok) std::memcpy(&f, value, 4);
        // 17 significant digits are enough to read the same double back.
        ok = ok && Append(out, outSize, &pos, "%.17g", static_cast<double>(f));
        break;
    }
    case XType::kFloat: {
        double d = 0;
        ok = need(8);
        if (ok) std::memcpy(&d, value, 8);
        ok = ok && Append(out, outSize, &pos, "%.17g", d);
        break;
    }
    case XType::kMoney:
        ok = need(8);
        if (ok) FormatMoney(static_cast<int64_t>(ByteIo::GetU64(value)), true, out, outSize, &pos, &ok);
        break;
    case XType::kSmallMoney:
        ok = need(4);
        if (ok) FormatMoney(static_cast<int32_t>(ByteIo::GetU32(value)), false, out, outSize, &pos, &ok);
        break;
    case XType::kBit:
        // The bit position can lie beyond the first byte: bit 10 needs a value of at least two
        // bytes.
        ok = need(1) && column.bitpos / 8u < length &&
             Append(out, outSize, &pos, "%d", GetBitValue(column.bitpos, value));
        break;
    case XType::kDecimal:
    case XType::kNumeric:
        // A sql_variant's decimal carries its own precision and scale.
        ok = FormatDecimalValue(column.xtype == XType::kSqlVariant ? XType::kSqlVariant : t, column.xprec,
                                column.xscale, value, length, out + pos, outSize - pos);
        // FormatDecimalValue() starts at out + pos and reports no length, so it is measured here.
        if (ok) pos += static_cast<uint32_t>(std::strlen(out + pos));
        break;
    case XType::kVarBinary:
    case XType::kBinary:
    case XType::kTimestamp:
        ok = Append(out, outSize, &pos, "0x") && AppendHex(out, outSize, &pos, value, length);
        break;
    case XType::kVarChar:
    case XType::kChar:
        // Raw text keeps its stored bytes, without a change of code page.
        if (raw) {
            ok = AppendBytes(out, outSize, &pos, value, length);
            if (ok) BlankLeadingZeros(out, length);
            break;
        }
        // Text of the column's code page, whatever the process's is.
        ok = AppendCodePageText(ColumnCodePage(column), value, length, wide, out, outSize, &pos);
        // The text is UTF-16 already; falling through to WidenInPlace() would widen it a second
        // time.
        if (ok && wide == kValueTextWide) return 1;
        break;
    case XType::kNVarChar:
    case XType::kNChar:
        if (wide == kValueTextUtf8) {
            // Counting in whole units drops an odd last byte.
            std::u16string units(length / 2, u'\0');
            for (uint32_t i = 0; i < length / 2; ++i) units[i] = ByteIo::GetU16(value + 2 * i);
            std::string utf8;
            ok = Utf16ToMultiByte(CP_UTF8, units.data(), units.size(), utf8) &&
                 AppendBytes(out, outSize, &pos, reinterpret_cast<const uint8_t*>(utf8.data()),
                             static_cast<uint32_t>(utf8.size()));
        } else if (wide) {
            // The stored bytes are the UTF-16 text asked for, so they are copied, rounded down to
            // whole units.
            ok = AppendBytes(out, outSize, &pos, value, length & ~1u);
        } else {
            // A value of a row fits the stack; only longer ones take the heap.
            char16_t stackUnits[4096];
            // The vector stays empty when the stack buffer of 4096 units is enough, and that picks
            // the buffer on the next line.
            std::vector<char16_t> heapUnits(length / 2 > std::size(stackUnits) ? length / 2 : 0);
            char16_t* units = heapUnits.empty() ? stackUnits : heapUnits.data();
            for (uint32_t i = 0; i < length / 2; ++i) units[i] = ByteIo::GetU16(value + 2 * i);
            ok = WideToMultiByte(units, out, length / 2, outSize);
            if (ok) pos = static_cast<uint32_t>(strnlen(out, outSize));
        }
        if (ok && raw) BlankLeadingZeros(out, wide == kValueTextWide ? (length & ~1u) : pos);
        // Returns here because each branch above has written the form asked for, and no widening
        // must follow.
        return ok ? 1 : 0;
    default:
        // A type without a case is an error naming the type and the column, unless raw was asked
        // for: then the hex bytes already written are the result.
        if (!raw) {
            char text[160];
            char name[128] = {};
            if (column.name != nullptr) WideCharToAcp(name, sizeof name, column.name);
            std::snprintf(text, sizeof text, "Unknown xtype %d, tab name %s", t, name);
            SbxSetLastErrorMsg(text);
            return 0;
        }
        break;
    }
    if (!ok) return 0;
    // The cases that end here wrote narrow text. The UTF-16 form is made from it in one place, and
    // the other two forms need no further step.
    if (wide == kValueTextWide && !WidenInPlace(out, outSize)) return 0;
    return 1;
}
