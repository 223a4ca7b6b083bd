/*
 * Turns SQL Server column types and values between text and the bytes of stored rows, and builds
 * data and index rows from them. A declaration becomes a ColumnType, AddColumn gives the column
 * its place in the row, and ParseValue turns text into bytes that are already in stored order. The
 * row encoders therefore copy value bytes without converting them, and ValueText and the
 * comparisons read the same bytes back. Columns must be added before rows are encoded, because the
 * offsets and counters that AddColumn keeps in the table decide the row layout. Whether the table
 * has a uniqueifier must be settled before its first variable column is added.
 */
#include "TableModel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "Bytes.h"
#include "CodePages.h"
#include "ImageBuilder.h"
#include "RowLayout.h"
#include "Text.h"
#include "Utf.h"

namespace SqlStandin {
namespace Image {

namespace R = RowLayout;

namespace {

using U128 = unsigned __int128;

// One entry of the type table, which is read both ways: ParseColumnType searches it by name,
// ColumnTypeText by xtype.
struct TypeName {
    const char* name;
    uint8_t xtype;
    uint16_t length;  // 0: sized by the declaration
};

// Names must be in lower case, since ParseColumnType lowers its input before comparing. The 16 of
// text, ntext and image is the size of the pointer kept in the row, so ParseValue does not hold
// their values against it.
const TypeName kTypes[] = {
    {"bigint", R::kXBigInt, 8},       {"int", R::kXInt, 4},
    {"smallint", R::kXSmallInt, 2},   {"tinyint", R::kXTinyInt, 1},
    {"bit", R::kXBit, 1},             {"decimal", R::kXDecimal, 0},
    {"numeric", R::kXNumeric, 0},     {"money", R::kXMoney, 8},
    {"smallmoney", R::kXSmallMoney, 4}, {"real", R::kXReal, 4},
    {"float", R::kXFloat, 8},         {"datetime", R::kXDateTime, 8},
    {"smalldatetime", R::kXSmallDateTime, 4}, {"char", R::kXChar, 0},
    {"varchar", R::kXVarChar, 0},     {"nchar", R::kXNChar, 0},
    {"nvarchar", R::kXNVarChar, 0},   {"binary", R::kXBinary, 0},
    {"varbinary", R::kXVarBinary, 0}, {"uniqueidentifier", R::kXUniqueIdentifier, 16},
    {"timestamp", R::kXTimestamp, 8}, {"text", R::kXText, 16},
    {"ntext", R::kXNText, 16},        {"image", R::kXImage, 16},
    {"sql_variant", R::kXVariant, 8016},
};


// Reads a whole decimal integer within lo and hi, both included. On failure out keeps its old
// value.
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // errno catches numbers beyond 64 bits, which strtoll clamps to the limit and which would
    // otherwise pass the bigint range. The test of *end refuses text behind the number as well as
    // text without any digit.
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A decimal text as a signed magnitude scaled by 10^scale; false when it
// is malformed, has more fraction digits than the scale or more than
// `digits` digits in all.
// A number written with an exponent ("1.5e+3") in plain digits ("1500");
// any other text as it is.
std::string PlainDecimal(const std::string& text) {
    const size_t e = text.find_first_of("eE");
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e), sign;
    if (!mantissa.empty() && (mantissa[0] == '-' || mantissa[0] == '+')) {
        // A plus sign is dropped and a minus is put back in front of the finished text, so that
        // the steps between see digits and a point alone.
        sign = mantissa[0] == '-' ? "-" : "";
        mantissa.erase(0, 1);
    }
    char* end = nullptr;
    errno = 0;
    const long exponent = std::strtol(text.c_str() + e + 1, &end, 10);
    // Text that cannot be converted goes back unchanged; ParseScaled then refuses it at the letter
    // e. The limit of 400 bounds how many zeros the padding below can add.
    if (e + 1 >= text.size() || *end || errno || exponent > 400 || exponent < -400) return text;
    const size_t point = mantissa.find('.');
    std::string digits = mantissa;
    // From here on, at is the index in digits before which the point belongs. For "1.5e+3" it
    // starts at 1 and the exponent moves it to 4.
    long at = static_cast<long>(point == std::string::npos ? mantissa.size() : point);
    if (point != std::string::npos) digits.erase(point, 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return text;
    at += exponent;
    // A point in front of the first digit needs leading zeros. "1.5e-3" has the digits "15" and at
    // = -2, so three zeros make "00015", and with at = 1 the result is "0.0015".
    if (at <= 0) digits.insert(0, static_cast<size_t>(-at) + 1, '0'), at = 1;
    // A point behind the last digit needs trailing zeros: "15" with at = 4 becomes "1500".
    if (static_cast<size_t>(at) > digits.size()) digits.append(static_cast<size_t>(at) - digits.size(), '0');
    const std::string whole = digits.substr(0, static_cast<size_t>(at)), frac = digits.substr(static_cast<size_t>(at));
    return sign + whole + (frac.empty() ? "" : "." + frac);
}

// A decimal number of at most `scale` digits behind the point and `digits`
// in all, written plainly or with an exponent.
bool ParseScaled(const std::string& given, unsigned scale, unsigned digits, bool& negative, U128& magnitude) {
    std::string text = PlainDecimal(given);
    // Zeros an exponent left behind the point are no digits.
    if (text.find('.') != std::string::npos && text != given) {
        while (text.back() == '0') text.pop_back();
        // The loop above stops at the point at the latest, and a point left bare goes too.
        // "1.50e1" becomes "15.0" and then "15", which a column of scale 0 accepts.
        if (text.back() == '.') text.pop_back();
    }
    size_t i = 0;
    negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    U128 v = 0;
    unsigned intDigits = 0, fracDigits = 0;
    bool point = false, any = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        any = true;
        if (point) {
            // Surplus fraction digits are refused, not rounded, even when they are zeros in a
            // plainly written number.
            if (++fracDigits > scale) return false;
        } else if (intDigits > 0 || c != '0') {
            // Leading zeros do not count towards the precision, so "007" uses one digit.
            ++intDigits;
        }
        v = v * 10 + static_cast<U128>(c - '0');
        // The whole part may use what the scale leaves: decimal(5,2) takes three digits before the
        // point. The scale must not exceed digits, or this unsigned difference wraps. Checking
        // inside the loop also stops long input early; 38 digits still fit in 128 bits.
        if (intDigits > digits - scale) return false;
    }
    if (!any) return false;
    // Missing fraction digits are made up so that the magnitude has the full scale: "1.5" at scale
    // 4 goes from 15 to 15000.
    for (; fracDigits < scale; ++fracDigits) v *= 10;
    magnitude = v;
    // Zero has no negative form. CompareValue looks at the sign before the magnitude and would put
    // -0 below 0, and the money conversion relies on a negative magnitude being at least 1.
    if (v == 0) negative = false;
    return true;
}

// Decimal digits of a 128-bit number, which std::to_string has no overload for. The division
// yields the last digit first, hence the reversal.
std::string U128Text(U128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

}  // namespace

// The types whose bytes are in a code page and bounded by a declared length. The text type is not
// among them, so callers that mean it too must name it.
bool IsCharacter(uint8_t x) { return x == R::kXChar || x == R::kXVarChar; }
bool IsWide(uint8_t x) { return x == R::kXNChar || x == R::kXNVarChar; }

// Writes the bytes in memory order, the form ParseHexBytes reads. No bytes at all give "0x".
std::string HexText(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s = "0x";
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

namespace {

// Gives -1 for a character that is no hex digit; the caller must test for it before combining two
// nibbles.
int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Needs the 0x prefix and an even number of digits; "0x" alone is a valid empty value. When a
// later digit is bad, out already holds the bytes before it, so it is of use only on success.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() % 2) return false;
    out.clear();
    for (size_t i = 2; i < text.size(); i += 2) {
        const int hi = Nibble(text[i]), lo = Nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

namespace {

// Appends the low n bytes of v, lowest first. A negative number cast to uint64_t keeps its two's
// complement form, so -2 in two bytes is FE FF. It is a template because both ValueBytes and plain
// byte vectors are filled with it.
template <class Bytes>
void PutLE(Bytes& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// "-0.5000" for a negative value above -1; four decimals always.
std::string MoneyText(int64_t v) {
    // The remainder takes the sign of v, so the quotient is cut towards zero: -15000 gives r =
    // -5000 and q = -1, printed as "-1.5000".
    const int64_t r = v % 10000;
    const int64_t q = (v - r) / 10000;
    // A quotient of zero has lost the sign. For -5000 q is 0, and the minus must be written here.
    std::string text(q == 0 && v < 0 ? "-" : "");
    text += std::to_string(q);
    text += ".0000";
    unsigned frac = static_cast<unsigned>(r < 0 ? -r : r);
    // Overwrites the four zeros from the right, so that a fraction of 50 comes out as "0050".
    for (size_t at = text.size(); frac; frac /= 10) text[--at] = static_cast<char>('0' + frac % 10);
    return text;
}

// Completes shortened forms by their length: ten characters are a date and get midnight, sixteen
// are a date with hour and minute and get zero seconds. Text of other lengths goes to
// ParseDateTime as it is.
bool ParseDateText(std::string text, SqlDateTime& out) {
    if (text.size() == 10) text += " 00:00:00";
    else if (text.size() == 16) text += ":00";
    return ParseDateTime(text, out);
}

// Puts a blank between date and time by overwriting the character behind the ten of the date.
// DateTimeText must therefore return at least eleven characters.
std::string DateText(const SqlDateTime& t) {
    std::string s = DateTimeText(t);
    s[10] = ' ';
    return s;
}

}  // namespace

namespace {
// Decodes UTF-8 one code point at a time and appends UTF-16 units, low byte first. On bad input it
// returns false and leaves the units written so far in out.
template <class Bytes>
bool Utf8ToUtf16Into(const std::string& text, Bytes& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
        else return false;
        // Must come before the loop below, which reads n - 1 further bytes without checking the
        // end of the text.
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Surrogate values are not characters of their own; letting them through would produce
        // unpaired halves in the stored value.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
        auto unit = [&](uint16_t u) {
            out.push_back(static_cast<uint8_t>(u));
            out.push_back(static_cast<uint8_t>(u >> 8));
        };
        if (cp >= 0x10000) {
            // Code points from 0x10000 up take two units holding ten bits each. U+1F600 leaves
            // 0xF600, which splits into 0xD83D and 0xDE00.
            cp -= 0x10000;
            unit(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            unit(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            unit(static_cast<uint16_t>(cp));
        }
    }
    return true;
}
}  // namespace

bool Utf8ToUtf16Bytes(const std::string& text, std::vector<uint8_t>& out) { return Utf8ToUtf16Into(text, out); }

// An odd last byte is ignored. A surrogate without its partner is passed on to AppendUtf8 as a
// code point by itself, since this function has no way to report failure.
std::string Utf16BytesToUtf8(const uint8_t* p, size_t bytes) {
    std::string out;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t cp = Standin::GetU16(p + i);
        // A high half is joined only when two more bytes follow and they hold a low half; the
        // extra step of i then skips that second unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes) {
            const uint32_t lo = Standin::GetU16(p + i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        Standin::AppendUtf8(out, cp);
    }
    return out;
}

// Decides on which side of the row a column lives: fixed types get a byte offset in AddColumn, the
// others a slot number. A type not listed here counts as fixed, so a new variable type must be
// added to the list.
bool IsFixedType(uint8_t x) {
    switch (x) {
        case R::kXVarChar: case R::kXNVarChar: case R::kXVarBinary: case R::kXText: case R::kXNText:
        case R::kXImage: case R::kXVariant:
            return false;
        default:
            return true;
    }
}

bool IsBlobType(uint8_t x) { return x == R::kXText || x == R::kXNText || x == R::kXImage; }

// Splits the text into a name and the numbers in parentheses, finds the name in the table and then
// applies the size rules of that type. A failure sets err. After a failed size rule out is already
// partly filled, so use it only on success.
bool ParseColumnType(const std::string& text, ColumnType& out, std::string& err) {
    const std::string t = Standin::Lower(text);
    const size_t paren = t.find('(');
    const std::string name = t.substr(0, paren);
    std::vector<int64_t> args;
    if (paren != std::string::npos) {
        if (t.back() != ')') {
            err = "bad type " + text;
            return false;
        }
        // The part between the parentheses. The check above makes sure the last character is the
        // closing one, so the length cannot go below zero.
        std::string inner = t.substr(paren + 1, t.size() - paren - 2);
        size_t start = 0;
        while (true) {
            const size_t comma = inner.find(',', start);
            int64_t v = 0;
            // Empty arguments fail here, which rejects "varchar()" and "decimal(10,)". Without a
            // further comma the count is huge and substr takes the rest.
            if (!ParseInt(inner.substr(start, comma - start), 0, 65535, v)) {
                err = "bad type " + text;
                return false;
            }
            args.push_back(v);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    const TypeName* found = nullptr;
    for (const TypeName& k : kTypes)
        if (name == k.name) found = &k;
    if (!found) {
        err = "unknown type " + text;
        return false;
    }
    // Clears what the caller had in out, so precision, scale and code page start from their
    // defaults.
    out = ColumnType();
    out.xtype = found->xtype;
    out.length = found->length;
    auto bad = [&](const char* why) {
        err = std::string(why) + ": " + text;
        return false;
    };
    switch (found->xtype) {
        case R::kXDecimal:
        case R::kXNumeric: {
            // A decimal without arguments is decimal(18,0); one argument sets the precision and
            // leaves the scale at 0.
            const int64_t p = args.empty() ? 18 : args[0], s = args.size() > 1 ? args[1] : 0;
            if (args.size() > 2 || p < 1 || p > 38 || s > p) return bad("precision must be 1 to 38, scale at most the precision");
            out.precision = static_cast<uint8_t>(p);
            out.scale = static_cast<uint8_t>(s);
            // The length covers the sign byte and the 32-bit words of the magnitude. ParseValue
            // works out its number of words from it.
            out.length = static_cast<uint16_t>(R::DecimalBytes(static_cast<unsigned>(p)));
            return true;
        }
        case R::kXFloat:
            if (args.size() > 1 || (!args.empty() && (args[0] < 1 || args[0] > 53))) return bad("float takes 1 to 53");
            // Up to 24 bits of precision float is stored as a 4-byte real, so float(24) later
            // prints as "real". From 25 on it takes the 8-byte form.
            if (!args.empty() && args[0] <= 24) {
                out.xtype = R::kXReal;
                out.length = 4;
                out.precision = 24;
            } else {
                out.precision = 53;
            }
            return true;
        case R::kXChar: case R::kXVarChar: case R::kXBinary: case R::kXVarBinary: case R::kXNChar:
        case R::kXNVarChar: {
            const int64_t n = args.empty() ? 1 : args[0];
            const int64_t max = IsWide(found->xtype) ? 4000 : 8000;
            if (args.size() > 1 || n < 1 || n > max) return bad("length out of range");
            // The length is held in bytes: nvarchar(10) has length 20. That is why the wide types
            // stop at 4000 characters where the others go to 8000, and why ColumnTypeText halves
            // it again.
            out.length = static_cast<uint16_t>(IsWide(found->xtype) ? 2 * n : n);
            return true;
        }
        default:
            if (!args.empty()) return bad("the type takes no size");
            if (found->xtype == R::kXReal) out.precision = 24;
            return true;
    }
}

// Gives a declaration that ParseColumnType accepts. A float prints without its argument, which
// reads back as the same 8-byte type.
std::string ColumnTypeText(const ColumnType& type) {
    std::string name;
    for (const TypeName& k : kTypes)
        if (k.xtype == type.xtype) {
            name = k.name;
            break;
        }
    switch (type.xtype) {
        case R::kXDecimal: case R::kXNumeric:
            return name + "(" + std::to_string(type.precision) + "," + std::to_string(type.scale) + ")";
        case R::kXChar: case R::kXVarChar: case R::kXBinary: case R::kXVarBinary:
            return name + "(" + std::to_string(type.length) + ")";
        case R::kXNChar: case R::kXNVarChar:
            return name + "(" + std::to_string(type.length / 2) + ")";
        default:
            return name;
    }
}

// Converts text to the exact bytes the row will hold. Failure returns false with err set, and out
// may then hold part of a value.
bool ParseValue(const ColumnType& type, const std::string& text, Value& out, std::string& err, bool literal) {
    out = Value();
    // Without literal, the word null in any case means a NULL; with it, the same word is ordinary
    // text for a character column. A default Value counts as NULL, so nothing more needs setting.
    if (!literal && Standin::Lower(text) == "null") return true;
    out.null = false;
    ValueBytes& b = out.bytes;
    auto bad = [&]() {
        err = "bad " + ColumnTypeText(type) + " value " + text;
        return false;
    };
    int64_t v = 0;
    switch (type.xtype) {
        case R::kXTinyInt:
            if (!ParseInt(text, 0, 255, v)) return bad();
            PutLE(b, static_cast<uint64_t>(v), 1);
            return true;
        case R::kXSmallInt:
            if (!ParseInt(text, INT16_MIN, INT16_MAX, v)) return bad();
            PutLE(b, static_cast<uint64_t>(v), 2);
            return true;
        case R::kXInt:
            if (!ParseInt(text, INT32_MIN, INT32_MAX, v)) return bad();
            PutLE(b, static_cast<uint64_t>(v), 4);
            return true;
        case R::kXBigInt:
            if (!ParseInt(text, INT64_MIN, INT64_MAX, v)) return bad();
            PutLE(b, static_cast<uint64_t>(v), 8);
            return true;
        case R::kXBit:
            if (text != "0" && text != "1") return bad();
            b.push_back(text == "1" ? 1 : 0);
            return true;
        case R::kXMoney:
        case R::kXSmallMoney: {
            bool negative = false;
            U128 m = 0;
            const bool small = type.xtype == R::kXSmallMoney;
            // The magnitude of the lowest value, one more than the highest. The test below
            // therefore lets a negative number reach the limit and a positive one stop short of
            // it.
            const U128 limit = small ? U128(2147483648u) : U128(9223372036854775808ull);
            // Four of the 10 or 19 digits belong to the fraction, which leaves six whole digits
            // for smallmoney (up to 214748.3647) and fifteen for money.
            if (!ParseScaled(text, 4, small ? 10 : 19, negative, m) || m > limit || (!negative && m == limit))
                return bad();
            // Negates without overflow: a magnitude of 2^63 does not fit int64_t, but m - 1 does,
            // and its negation less one is the lowest value. ParseScaled never reports a negative
            // zero, so m - 1 cannot wrap.
            const int64_t x = negative ? -static_cast<int64_t>(m - 1) - 1 : static_cast<int64_t>(m);
            PutLE(b, static_cast<uint64_t>(x), small ? 4 : 8);
            return true;
        }
        case R::kXDecimal:
        case R::kXNumeric: {
            bool negative = false;
            U128 m = 0;
            if (!ParseScaled(text, type.scale, type.precision, negative, m)) return bad();
            // The sign byte comes first, 1 for zero and positive numbers, 0 for negative ones.
            b.push_back(negative ? 0 : 1);
            // The magnitude follows in 32-bit words, lowest word first. A length of 9 means two
            // words; the cast keeps the low 64 bits of the shifted number, and the mask cuts them
            // to one word.
            for (size_t w = 0; w < (type.length - 1u) / 4; ++w) PutLE(b, static_cast<uint64_t>(m >> (32 * w)) & 0xFFFFFFFFu, 4);
            return true;
        }
        case R::kXReal:
        case R::kXFloat: {
            errno = 0;
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            // strtod also reads "inf" and "nan", which the isfinite test turns away; errno refuses
            // numbers too large for a double.
            if (text.empty() || *end || errno || !std::isfinite(d)) return bad();
            if (type.xtype == R::kXReal) {
                const float f = static_cast<float>(d);
                // A number may fit a double and still be too large for a real: 1e39 becomes
                // infinite as a float.
                if (!std::isfinite(f)) return bad();
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                PutLE(b, bits, 4);
            } else {
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                PutLE(b, bits, 8);
            }
            return true;
        }
        case R::kXDateTime: {
            SqlDateTime t;
            if (!ParseDateText(text, t)) return bad();
            // The time comes before the date in the stored form, in ticks of 1/300 second; the day
            // count may be negative. CompareValue and ValueText depend on this order.
            PutLE(b, t.ticks, 4);
            PutLE(b, static_cast<uint32_t>(t.days), 4);
            return true;
        }
        case R::kXSmallDateTime: {
            SqlDateTime t;
            // One minute has 300 * 60 = 18000 ticks. A time that is not on a whole minute is
            // refused, not rounded, and the days must fit 16 unsigned bits.
            if (!ParseDateText(text, t) || t.days < 0 || t.days > 65535 || t.ticks % (300 * 60)) return bad();
            PutLE(b, t.ticks / (300 * 60), 2);
            PutLE(b, static_cast<uint32_t>(t.days), 2);
            return true;
        }
        case R::kXChar:
        case R::kXVarChar:
        case R::kXText: {
            // The page holds the collation's code page.
            std::string bytes;
            // The length is checked after conversion, because it limits bytes of the code page and
            // not characters or UTF-8 bytes. A text value has no such limit.
            if (!Standin::Utf8ToCodePage(type.codePage, text, bytes) || (type.xtype != R::kXText && bytes.size() > type.length))
                return bad();
            b.assign(bytes.begin(), bytes.end());
            // A char value fills its full width with blanks. CompareValue leaves them out again,
            // so padding does not affect the key order.
            if (type.xtype == R::kXChar) b.resize(type.length, ' ');
            return true;
        }
        case R::kXNChar:
        case R::kXNVarChar:
        case R::kXNText:
            // Both sizes are in bytes. The nchar padding below adds one two-byte blank at a time
            // and ends exactly on the length, since both are even.
            if (!Utf8ToUtf16Into(text, b) || (type.xtype != R::kXNText && b.size() > type.length)) return bad();
            while (type.xtype == R::kXNChar && b.size() < type.length) PutLE(b, ' ', 2);
            return true;
        case R::kXBinary:
        case R::kXVarBinary:
        case R::kXImage:
        case R::kXTimestamp:
            // The bytes go through a vector of their own because ParseHexBytes fills a std::vector
            // and not a ValueBytes.
            if (std::vector<uint8_t> raw; ParseHexBytes(text, raw)) b = raw;
            else return bad();
            if (type.xtype == R::kXTimestamp && b.size() != 8) return bad();
            if ((type.xtype == R::kXBinary || type.xtype == R::kXVarBinary) && b.size() > type.length) return bad();
            // Shorter binary values are filled up with zero bytes, while varbinary keeps the
            // length given.
            if (type.xtype == R::kXBinary) b.resize(type.length, 0);
            return true;
        case R::kXUniqueIdentifier: {
            static const int kGroups[] = {8, 4, 4, 4, 12};
            std::string hex;
            size_t pos = 0;
            for (int g = 0; g < 5; ++g) {
                if (pos + kGroups[g] > text.size()) return bad();
                hex += text.substr(pos, kGroups[g]);
                pos += kGroups[g];
                // Steps over the dash behind the first four groups; a missing or different
                // character fails the value.
                if (g < 4 && (pos >= text.size() || text[pos++] != '-')) return bad();
            }
            std::vector<uint8_t> raw;
            if (pos != text.size() || !ParseHexBytes("0x" + hex, raw)) return bad();
            // The first three groups are stored as little-endian numbers and the last two as plain
            // bytes. "00112233-4455-6677-..." is stored as 33 22 11 00 55 44 77 66, and ValueText
            // undoes the swap.
            const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
            for (uint8_t i : order) b.push_back(raw[i]);
            return true;
        }
        case R::kXVariant: {
            // TYPE:VALUE; the type ends at the first ':' behind its parentheses.
            size_t colon = text.find(':', text.find(')') == std::string::npos ? 0 : text.find(')'));
            if (colon == std::string::npos) return bad();
            // A character type may name the value's own collation
            // ("varchar(10) collate Cyrillic_General_CI_AS"); without one
            // it is the server's default.
            std::string typeText = text.substr(0, colon);
            std::string collation = "SQL_Latin1_General_CP1_CI_AS";
            if (const size_t at = Standin::Lower(typeText).find(" collate "); at != std::string::npos) {
                collation = typeText.substr(at + 9);
                // Cuts the collation off so that ParseColumnType sees the bare declaration.
                typeText.resize(at);
                if (collation.empty() || collation.find(' ') != std::string::npos) return bad();
            }
            ColumnType base;
            Value inner;
            if (!ParseColumnType(typeText, base, err)) return false;
            if (base.xtype == R::kXVariant || IsBlobType(base.xtype) || base.xtype == R::kXTimestamp) return bad();
            // A collation other than the default makes sense just for character values, so it is
            // refused on the rest.
            if (collation != "SQL_Latin1_General_CP1_CI_AS" && !IsCharacter(base.xtype) && !IsWide(base.xtype)) return bad();
            base.codePage = static_cast<uint16_t>(Standin::CollationCodePage(collation));
            // A NULL has no place inside a variant and gets an error of its own. When the inner
            // value is malformed, the message of the inner call is kept.
            if (!ParseValue(base, text.substr(colon + 1), inner, err) || inner.null) return inner.null ? bad() : false;
            // The stored form is the base type, a version byte, the properties of that type and
            // then the value bytes. ValueText finds the value by the same properties, so the two
            // must change together. "int:5" gives the two header bytes and 05 00 00 00.
            b.push_back(base.xtype);
            b.push_back(R::kVariantVersionValue);
            if (base.xtype == R::kXVarBinary) {
                PutLE(b, base.length, 2);
            } else if (IsCharacter(base.xtype) || IsWide(base.xtype)) {
                PutLE(b, base.length, 2);
                PutLE(b, Standin::CollationBytes(collation), 4);
            } else if (base.xtype == R::kXDecimal || base.xtype == R::kXNumeric) {
                b.push_back(base.precision);
                b.push_back(base.scale);
            }
            b.insert(b.end(), inner.bytes.begin(), inner.bytes.end());
            return true;
        }
        default:
            return bad();
    }
}

// The reverse of ParseValue. It reads the bytes at fixed positions without checking their number,
// so the value must have the size ParseValue gives that type.
std::string ValueText(const ColumnType& type, const Value& value) {
    if (value.null) return "NULL";
    const uint8_t* p = value.bytes.data();
    const size_t n = value.bytes.size();
    char text[64];
    switch (type.xtype) {
        case R::kXTinyInt: return std::to_string(p[0]);
        case R::kXSmallInt: return std::to_string(static_cast<int16_t>(Standin::GetU16(p)));
        case R::kXInt: return std::to_string(static_cast<int32_t>(Standin::GetU32(p)));
        case R::kXBigInt: return std::to_string(static_cast<int64_t>(Standin::GetU64(p)));
        case R::kXBit: return p[0] ? "1" : "0";
        case R::kXMoney: return MoneyText(static_cast<int64_t>(Standin::GetU64(p)));
        case R::kXSmallMoney: return MoneyText(static_cast<int32_t>(Standin::GetU32(p)));
        case R::kXDecimal:
        case R::kXNumeric: {
            U128 m = 0;
            // Puts the words together from the highest down; the sign byte at p[0] is left out,
            // hence the offset of 1.
            for (size_t w = (n - 1) / 4; w > 0; --w) m = m << 32 | Standin::GetU32(p + 1 + 4 * (w - 1));
            std::string digits = U128Text(m);
            // Makes sure a digit stands before the point. At scale 4 a magnitude of 5 becomes
            // "00005", which splits into "0" and "0005". Trailing zeros of the fraction are
            // dropped afterwards, so 1.50 prints as 1.5.
            if (digits.size() <= type.scale) digits.insert(0, type.scale + 1 - digits.size(), '0');
            std::string whole = digits.substr(0, digits.size() - type.scale);
            std::string frac = digits.substr(digits.size() - type.scale);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            return (p[0] == 0 ? "-" : "") + whole + (frac.empty() ? "" : "." + frac);
        }
        case R::kXReal: {
            float f;
            std::memcpy(&f, p, 4);
            // Seventeen digits are enough to read the same double back. A real is widened first
            // and shows its true stored value: 0.1 prints as 0.10000000149011612.
            std::snprintf(text, sizeof(text), "%.17g", static_cast<double>(f));
            return text;
        }
        case R::kXFloat: {
            double d;
            std::memcpy(&d, p, 8);
            std::snprintf(text, sizeof(text), "%.17g", d);
            return text;
        }
        case R::kXDateTime: return DateText({Standin::GetU32(p), static_cast<int32_t>(Standin::GetU32(p + 4))});
        case R::kXSmallDateTime:
            // Minutes go back to ticks for DateText. The cut at 16 characters drops the seconds,
            // which are zero here and which ParseDateText adds again on reading.
            return DateText({Standin::GetU16(p) * 300u * 60u, static_cast<int32_t>(Standin::GetU16(p + 2))}).substr(0, 16);
        case R::kXChar: case R::kXVarChar: case R::kXText:
            return Standin::CodePageToUtf8(type.codePage, std::string(value.bytes.begin(), value.bytes.end()));
        case R::kXNChar: case R::kXNVarChar: case R::kXNText:
            return Utf16BytesToUtf8(p, n);
        case R::kXUniqueIdentifier:
            std::snprintf(text, sizeof(text),
                          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", p[3], p[2], p[1],
                          p[0], p[5], p[4], p[7], p[6], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
            return text;
        case R::kXVariant: {
            ColumnType base;
            base.xtype = p[R::kVariantBaseType];
            // The header size depends on the base type; what lies behind it is the value itself.
            size_t header = R::kVariantHeaderOther;
            if (base.xtype == R::kXVarBinary) header = R::kVariantHeaderBinary;
            else if (IsCharacter(base.xtype) || IsWide(base.xtype)) header = R::kVariantHeaderCharacter;
            // Character values are text of the value's own collation.
            if (IsCharacter(base.xtype) && n >= R::kVariantHeaderCharacter)
                base.codePage = static_cast<uint16_t>(Standin::LocaleCodePage(Standin::GetU32(p + R::kVariantCollation)));
            // Precision and scale are two more header bytes. Without the scale the digits could
            // not be split at the point.
            if (base.xtype == R::kXDecimal || base.xtype == R::kXNumeric) {
                base.precision = p[header];
                base.scale = p[header + 1];
                header += 2;
            }
            Value inner;
            inner.null = false;
            // The inner value is printed by a second call. The base type needs no length, since
            // ValueText does not read it, and ParseValue refuses a variant inside a variant, so
            // this goes one level deep.
            inner.bytes.assign(value.bytes.begin() + static_cast<ptrdiff_t>(header), value.bytes.end());
            return ValueText(base, inner);
        }
        default:  // binary, varbinary, image, timestamp
            return HexText(p, n);
    }
}

// Gives the column its number, counted from 1, and its place in the row. Offsets follow from the
// order of the calls, so adding the same columns in another order changes the layout.
void Table::AddColumn(Column column) {
    column.colid = static_cast<uint16_t>(columns.size() + 1);
    if (column.type.xtype == R::kXBit) {
        // Up to eight bit columns share a byte, even with other columns between them. For bit,
        // int, bit the two bits lie in the first fixed byte as positions 0 and 1 and the int
        // starts one byte later; a ninth bit opens a new byte.
        if (openBitByte < 0 || bitsInOpenByte == 8) {
            openBitByte = static_cast<int>(R::kFixedStart + fixedLength);
            bitsInOpenByte = 0;
            ++fixedLength;
        }
        column.xoffset = static_cast<int16_t>(openBitByte);
        column.bitpos = bitsInOpenByte++;
    } else if (IsFixedType(column.type.xtype)) {
        column.xoffset = static_cast<int16_t>(R::kFixedStart + fixedLength);
        fixedLength = static_cast<uint16_t>(fixedLength + column.type.length);
    } else {
        // The uniqueifier owns the first variable slot. With it the first variable column gets
        // offset -2, without it -1.
        if (varColumns == 0 && HasUniqueifier()) varColumns = 1;
        // A negative offset is the slot number with its sign turned, which is how the encoders
        // tell variable columns from fixed ones.
        column.xoffset = static_cast<int16_t>(-(++varColumns));
    }
    columns.push_back(std::move(column));
}

// Compares without regard to case and passes over dropped columns, so a name can be used again.
// The result is an index into columns, one less than the colid, or -1.
int Table::FindColumn(const std::string& name) const {
    const std::string want = Standin::Lower(name);
    for (size_t i = 0; i < columns.size(); ++i)
        if (!columns[i].dropped && Standin::Lower(columns[i].name) == want) return static_cast<int>(i);
    return -1;
}

// Lays out a data row as status bytes, end of the fixed part, fixed columns, column count, null
// bitmap and, when a slot is stored, the slot count, the end offsets and the variable data. A row
// with fewer values than the table has columns is taken as NULL in the rest. outOfRow marks the
// columns whose bytes are a pointer to data held elsewhere.
std::vector<uint8_t> EncodeDataRow(const Table& table, const RowValues& row, uint8_t rowType,
                                   const std::vector<bool>& outOfRow) {
    const size_t count = table.columns.size();
    const size_t fixedEnd = R::kFixedStart + table.fixedLength;
    // One bit for each column, rounded up to whole bytes: nine columns need two.
    const size_t bitmap = (count + 7) / 8;
    // The variable slots: the uniqueifier first, then the variable columns;
    // trailing empty slots (NULL columns, a zero uniqueifier) are not stored.
    // A non-unique clustered table has the uniqueifier's slot even when it
    // has no variable column of its own.
    const size_t slotCount = std::max<size_t>(table.varColumns, table.HasUniqueifier() ? 1 : 0);
    // The slot lists of a row with few variable columns stay on the stack.
    struct Slot {
        const ValueBytes* bytes = nullptr;
        bool pointer = false;
    };
    Slot few[16];
    std::vector<Slot> many;
    if (slotCount > std::size(few)) many.resize(slotCount);
    Slot* slot = many.empty() ? few : many.data();
    ValueBytes uniq;
    // A uniqueifier of zero is not written. Its slot stays empty and takes no data bytes.
    if (table.HasUniqueifier() && row.uniqueifier) {
        PutLE(uniq, row.uniqueifier, 4);
        slot[0].bytes = &uniq;
    }
    for (size_t i = 0; i < count; ++i) {
        const Column& c = table.columns[i];
        if (c.xoffset < 0 && i < row.values.size() && !row.values[i].null) {
            // Offset -1 is slot 0. The slot keeps a pointer into row, so nothing is copied before
            // the final size is known.
            slot[static_cast<size_t>(-c.xoffset - 1)] = {&row.values[i].bytes, i < outOfRow.size() && outOfRow[i]};
        }
    }
    // An empty slot has no bytes pointer. An empty string that is not NULL has one, so it keeps
    // its slot even at the end of the row.
    size_t stored = slotCount;
    while (stored > 0 && !slot[stored - 1].bytes) --stored;
    size_t varBytes = 0;
    for (size_t k = 0; k < stored; ++k) varBytes += slot[k].bytes ? slot[k].bytes->size() : 0;
    const size_t varStart = fixedEnd + R::kColumnCountSize + bitmap + (stored ? R::kVarCountSize + stored * R::kVarEntrySize : 0);
    // The buffer starts as zeros, and the code below counts on it: NULL fixed columns are left
    // untouched, and bits are set with an OR.
    std::vector<uint8_t> out(varStart + varBytes, 0);
    out[R::kStatusA] = static_cast<uint8_t>(R::StatusOfType(rowType) | R::kStatusNullBitmap |
                                            (stored ? R::kStatusVariable : 0));
    Standin::PutU16(&out[R::kFixedEnd], static_cast<uint16_t>(fixedEnd));
    Standin::PutU16(&out[fixedEnd], static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Column& c = table.columns[i];
        const bool null = i >= row.values.size() || row.values[i].null;
        if (null) {
            // A set bit means NULL. Fixed columns still occupy their bytes, so the offsets of the
            // others hold for each row.
            out[fixedEnd + R::kColumnCountSize + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            continue;
        }
        if (c.xoffset < 0) continue;
        const ValueBytes& v = row.values[i].bytes;
        if (c.type.xtype == R::kXBit) {
            if (v[0]) out[static_cast<size_t>(c.xoffset)] |= static_cast<uint8_t>(1u << c.bitpos);
        } else {
            // Never copies more than the column's width, which would run into the next column; a
            // shorter value leaves zeros behind it.
            std::memcpy(&out[static_cast<size_t>(c.xoffset)], v.data(), std::min<size_t>(v.size(), c.type.length));
        }
    }
    if (stored) {
        size_t at = fixedEnd + R::kColumnCountSize + bitmap;
        Standin::PutU16(&out[at], static_cast<uint16_t>(stored));
        size_t end = varStart;
        for (size_t k = 0; k < stored; ++k) {
            // An empty slot before a stored one repeats the previous end and so has length zero.
            // With data starting at 15 and values of 3 bytes, NULL and 2 bytes the ends are 18, 18
            // and 20; the null bitmap tells the NULL from an empty string.
            if (const ValueBytes* b = slot[k].bytes) {
                if (!b->empty()) std::memcpy(&out[end], b->data(), b->size());
                end += b->size();
            }
            // End offsets count from the start of the row. The out-of-row mark shares the same 16
            // bits, so an offset must leave that bit free.
            Standin::PutU16(&out[at + R::kVarCountSize + k * R::kVarEntrySize],
                            static_cast<uint16_t>(end | (slot[k].pointer ? R::kVarOutOfRow : 0)));
        }
    }
    return out;
}

// Builds an index-type row from the key columns alone, in key order, with a null bitmap in any
// case. The row must hold a value for each key column.
std::vector<uint8_t> EncodeKeyRow(const Table& table, const RowValues& row) {
    std::vector<uint8_t> fixed, var;
    std::vector<uint16_t> ends;
    std::vector<bool> nulls;
    for (size_t k : table.key) {
        const Column& c = table.columns[k];
        const Value& v = row.values[k];
        nulls.push_back(v.null);
        if (IsFixedType(c.type.xtype)) {
            // A NULL fixed key column still takes its width in zeros, so the columns behind it
            // keep their positions.
            std::vector<uint8_t> bytes = v.null ? std::vector<uint8_t>(c.type.length, 0) : std::vector<uint8_t>(v.bytes);
            // In a key a bit column has a byte to itself; the sharing done by AddColumn applies to
            // data rows.
            if (c.type.xtype == R::kXBit) bytes.resize(1);
            fixed.insert(fixed.end(), bytes.begin(), bytes.end());
        } else {
            if (!v.null) var.insert(var.end(), v.bytes.begin(), v.bytes.end());
            // For now the ends count from the start of the variable data. They become row offsets
            // below, once the number of entries is known.
            ends.push_back(static_cast<uint16_t>(var.size()));
        }
    }
    if (table.HasUniqueifier()) {
        // The uniqueifier counts as a last key column that is never NULL, even when it is zero and
        // has no bytes.
        nulls.push_back(false);
        if (row.uniqueifier) PutLE(var, row.uniqueifier, 4);
        ends.push_back(static_cast<uint16_t>(var.size()));
    }
    while (!ends.empty() && (ends.size() == 1 ? ends.back() == 0 : ends.back() == ends[ends.size() - 2])) ends.pop_back();
    const size_t count = nulls.size();
    const size_t bitmap = (count + 7) / 8;
    std::vector<uint8_t> out(1 + fixed.size());
    out.reserve(out.size() + R::kColumnCountSize + bitmap + R::kVarCountSize + R::kVarEntrySize * ends.size() +
                var.size());
    out[R::kStatusA] = static_cast<uint8_t>(R::StatusOfType(R::kTypeIndex) | R::kStatusNullBitmap |
                                            (ends.empty() ? 0 : R::kStatusVariable));
    if (!fixed.empty()) std::memcpy(&out[R::kIndexFixedStart], fixed.data(), fixed.size());
    PutLE(out, count, 2);
    const size_t bitmapAt = out.size();
    out.resize(out.size() + bitmap, 0);
    for (size_t i = 0; i < count; ++i)
        if (nulls[i]) out[bitmapAt + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    if (!ends.empty()) {
        PutLE(out, ends.size(), 2);
        // The variable data starts behind the end offsets, so their own size is part of the base
        // added to each end.
        const size_t base = out.size() + ends.size() * R::kVarEntrySize;
        for (uint16_t e : ends) PutLE(out, base + e, 2);
        out.insert(out.end(), var.begin(), var.begin() + ends.back());
    }
    return out;
}

// Width of the fixed key columns without the status byte, which the caller adds itself.
size_t KeyFixedLength(const Table& table) {
    size_t n = 0;
    for (size_t k : table.key) {
        const Column& c = table.columns[k];
        if (IsFixedType(c.type.xtype)) n += c.type.xtype == R::kXBit ? 1 : c.type.length;
    }
    return n;
}

namespace {

// The end of an index row: its status byte (an index record, with a null
// bitmap when one was written) and the variable part of `data` by the
// columns' end offsets, trailing empty columns left out.
void FinishIndexRow(std::vector<uint8_t>& out, const std::vector<uint8_t>& data, std::vector<uint16_t>& ends,
                    bool nullable) {
    while (!ends.empty() && ends.back() == (ends.size() == 1 ? 0 : ends[ends.size() - 2])) ends.pop_back();
    // The status byte is written last, because only now is it known whether a variable part
    // remains.
    out[R::kStatusA] = static_cast<uint8_t>(R::StatusOfType(R::kTypeIndex) | (nullable ? R::kStatusNullBitmap : 0) |
                                            (ends.empty() ? 0 : R::kStatusVariable));
    if (!ends.empty()) {
        PutLE(out, ends.size(), 2);
        const size_t base = out.size() + ends.size() * R::kVarEntrySize;
        for (uint16_t e : ends) PutLE(out, base + e, 2);
        out.insert(out.end(), data.begin(), data.begin() + ends.back());
    }
}

}  // namespace

// Builds an entry of an upper index level: the key, the page it leads to and, where needed, a null
// bitmap and the variable columns. The lowest entry has no key of its own; its fixed columns stay
// zero and its variable ones empty.
std::vector<uint8_t> EncodeIndexRow(const Table& table, const RowValues& row, uint32_t childPage, bool lowest) {
    std::vector<uint8_t> out(1 + KeyFixedLength(table), 0);
    // The lowest entry carries a null bitmap even when no key column is nullable, with its bits
    // left at zero.
    bool nullable = lowest;
    std::vector<const Value*> var;
    size_t at = R::kIndexFixedStart;
    for (size_t k : table.key) {
        const Column& c = table.columns[k];
        nullable = nullable || c.nullable;
        const Value& v = row.values[k];
        if (!IsFixedType(c.type.xtype)) {
            // The null pointer stands for an empty column, so that the loop over var still adds an
            // end offset for it.
            var.push_back(lowest ? nullptr : &v);
            continue;
        }
        const size_t width = c.type.xtype == R::kXBit ? 1 : c.type.length;
        if (!lowest && !v.null) std::memcpy(&out[at], v.bytes.data(), std::min(width, v.bytes.size()));
        at += width;
    }
    PutLE(out, childPage, 4);
    // The second half of the child's address is its file number, here a constant 1.
    PutLE(out, 1, 2);
    const size_t count = table.key.size() + (table.HasUniqueifier() ? 1 : 0);
    if (nullable) {
        PutLE(out, count, 2);
        const size_t bitmap = out.size();
        out.resize(out.size() + (count + 7) / 8, 0);
        if (!lowest)
            for (size_t i = 0; i < table.key.size(); ++i)
                if (row.values[table.key[i]].null) out[bitmap + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    std::vector<uint8_t> data;
    std::vector<uint16_t> ends;
    for (const Value* v : var) {
        if (v && !v->null) data.insert(data.end(), v->bytes.begin(), v->bytes.end());
        ends.push_back(static_cast<uint16_t>(data.size()));
    }
    if (table.HasUniqueifier()) {
        if (!lowest && row.uniqueifier) PutLE(data, row.uniqueifier, 4);
        ends.push_back(static_cast<uint16_t>(data.size()));
    }
    FinishIndexRow(out, data, ends, nullable);
    return out;
}

namespace {

// A bit column takes a whole byte in index rows.
size_t FixedWidth(const Column& c) { return c.type.xtype == R::kXBit ? 1 : c.type.length; }

// Lets rows be shorter than the table by treating missing columns as NULL. The shared constant
// lives as long as the program, so returning a reference to it is fine.
const Value& ValueOf(const RowValues& row, size_t column) {
    static const Value kNull;
    return column < row.values.size() ? row.values[column] : kNull;
}

}  // namespace

// Unlike KeyFixedLength this includes the status byte. A row locator adds 8 bytes (page 4, file 2,
// slot 2) and a child page 6 (page 4, file 2).
size_t NonclusteredFixedLength(const Table& table, const std::vector<size_t>& columns, bool rid, bool child) {
    size_t n = R::kIndexFixedStart;
    for (size_t k : columns)
        if (IsFixedType(table.columns[k].type.xtype)) n += FixedWidth(table.columns[k]);
    return n + (rid ? 8 : 0) + (child ? 6 : 0);
}

// Builds a nonclustered index row. The two pointers are options: rid adds the address of the row
// in the table, childPage the page an upper-level entry leads to, and a null pointer leaves the
// part out. Key columns come first, then the locator, then the child page.
std::vector<uint8_t> EncodeNonclusteredRow(const Table& table, const std::vector<size_t>& columns, bool uniqueifier,
                                           const RowValues& row, const RowLocator* rid, const uint32_t* childPage) {
    std::vector<uint8_t> out(NonclusteredFixedLength(table, columns, rid != nullptr, childPage != nullptr), 0);
    size_t at = R::kIndexFixedStart;
    bool nullable = false;
    std::vector<const Value*> var;
    for (size_t k : columns) {
        const Column& c = table.columns[k];
        const Value& v = ValueOf(row, k);
        nullable = nullable || c.nullable;
        if (!IsFixedType(c.type.xtype)) {
            var.push_back(&v);
            continue;
        }
        // A NULL fixed column keeps zero bytes.
        if (!v.null) std::memcpy(&out[at], v.bytes.data(), std::min(FixedWidth(c), v.bytes.size()));
        // Moves on for a NULL too, or the columns behind it would slide forward.
        at += FixedWidth(c);
    }
    if (rid) {
        Standin::PutU32(&out[at], rid->page);
        Standin::PutU16(&out[at + 4], rid->file);
        Standin::PutU16(&out[at + 6], rid->slot);
        at += 8;
    }
    if (childPage) {
        Standin::PutU32(&out[at], *childPage);
        Standin::PutU16(&out[at + 4], 1);
    }
    if (nullable) {
        // The count includes the uniqueifier and takes the row locator as a single column. Their
        // bits lie behind those of the key columns and stay zero, as neither can be NULL.
        const size_t count = columns.size() + (uniqueifier ? 1 : 0) + (rid ? 1 : 0);
        PutLE(out, count, 2);
        const size_t bitmap = out.size();
        out.resize(out.size() + (count + 7) / 8, 0);
        for (size_t i = 0; i < columns.size(); ++i)
            if (ValueOf(row, columns[i]).null) out[bitmap + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    std::vector<uint8_t> data;
    std::vector<uint16_t> ends;
    for (const Value* v : var) {
        if (!v->null) data.insert(data.end(), v->bytes.begin(), v->bytes.end());
        ends.push_back(static_cast<uint16_t>(data.size()));
    }
    if (uniqueifier) {
        // A zero uniqueifier adds no bytes but still gets an end offset, which FinishIndexRow
        // drops again when it is the last and empty.
        if (row.uniqueifier) PutLE(data, row.uniqueifier, 4);
        ends.push_back(static_cast<uint16_t>(data.size()));
    }
    FinishIndexRow(out, data, ends, nullable);
    return out;
}

namespace {

int Sign(int64_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Gives -1, 0 or 1 for two values of the same column type. NULL sorts before other values, and two
// NULLs are equal. The bytes must have the type's full size.
int CompareValue(const ColumnType& t, const Value& a, const Value& b) {
    if (a.null || b.null) return a.null == b.null ? 0 : a.null ? -1 : 1;
    const uint8_t* p = a.bytes.data();
    const uint8_t* q = b.bytes.data();
    switch (t.xtype) {
        case R::kXTinyInt: case R::kXBit: return Sign(int64_t(p[0]) - int64_t(q[0]));
        case R::kXSmallInt: return Sign(int64_t(int16_t(Standin::GetU16(p))) - int16_t(Standin::GetU16(q)));
        case R::kXInt: case R::kXSmallMoney:
            return Sign(int64_t(int32_t(Standin::GetU32(p))) - int32_t(Standin::GetU32(q)));
        // Compared directly, because the difference of two 64-bit numbers can overflow; the
        // narrower types are widened first and may subtract.
        case R::kXBigInt: case R::kXMoney: {
            const int64_t x = int64_t(Standin::GetU64(p)), y = int64_t(Standin::GetU64(q));
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case R::kXDateTime: {
            // The days lie behind the ticks but weigh more, so they are compared first, and as
            // signed numbers because of dates before the base day.
            const int64_t dx = int32_t(Standin::GetU32(p + 4)), dy = int32_t(Standin::GetU32(q + 4));
            if (dx != dy) return dx < dy ? -1 : 1;
            return Sign(int64_t(Standin::GetU32(p)) - int64_t(Standin::GetU32(q)));
        }
        case R::kXSmallDateTime: {
            // Days above minutes in a single number sort by date first and then by time.
            const int64_t x = int64_t(Standin::GetU16(p + 2)) << 16 | Standin::GetU16(p);
            const int64_t y = int64_t(Standin::GetU16(q + 2)) << 16 | Standin::GetU16(q);
            return Sign(x - y);
        }
        case R::kXReal: case R::kXFloat: {
            double x, y;
            if (t.xtype == R::kXReal) {
                float f, g;
                std::memcpy(&f, p, 4);
                std::memcpy(&g, q, 4);
                x = f;
                y = g;
            } else {
                std::memcpy(&x, p, 8);
                std::memcpy(&y, q, 8);
            }
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case R::kXDecimal: case R::kXNumeric: {
            auto mag = [](const ValueBytes& v) {
                U128 m = 0;
                for (size_t w = (v.size() - 1) / 4; w > 0; --w) m = m << 32 | Standin::GetU32(&v[1 + 4 * (w - 1)]);
                return m;
            };
            const U128 x = mag(a.bytes), y = mag(b.bytes);
            const bool nx = a.bytes[0] == 0, ny = b.bytes[0] == 0;
            if (nx != ny) return nx ? -1 : 1;
            const int c = x < y ? -1 : x > y ? 1 : 0;
            // Among negative numbers the larger magnitude is the smaller value: for -2 and -1 the
            // magnitudes compare as 1, which is turned into -1. The magnitudes can be compared as
            // they are because both values share the column's scale.
            return nx ? -c : c;
        }
        default: {
            // Character and binary keys in byte order; trailing blanks of
            // character values do not count.
            size_t nx = a.bytes.size(), ny = b.bytes.size();
            if (IsCharacter(t.xtype)) {
                while (nx && a.bytes[nx - 1] == ' ') --nx;
                while (ny && b.bytes[ny - 1] == ' ') --ny;
            }
            const uint8_t* x = a.bytes.data();
            const uint8_t* y = b.bytes.data();
            // Bytes compare as unsigned numbers, and a value that is the beginning of a longer one
            // sorts before it.
            if (std::lexicographical_compare(x, x + nx, y, y + ny)) return -1;
            return std::lexicographical_compare(y, y + ny, x, x + nx) ? 1 : 0;
        }
    }
}

}  // namespace

// The first key column that differs decides. Both rows must hold a value for each key column, as
// the access is not checked here.
int CompareKeyValues(const Table& table, const RowValues& a, const RowValues& b) {
    for (size_t k : table.key)
        if (int c = CompareValue(table.columns[k].type, a.values[k], b.values[k])) return c;
    return 0;
}

// Does the same for a given list of columns, but goes through ValueOf, so a short row compares as
// NULL in its missing columns.
int CompareColumns(const Table& table, const std::vector<size_t>& columns, const RowValues& a, const RowValues& b) {
    for (size_t k : columns)
        if (int c = CompareValue(table.columns[k].type, ValueOf(a, k), ValueOf(b, k))) return c;
    return 0;
}

// Rows with equal key values are ordered by their uniqueifier, which gives duplicates in a
// non-unique clustered table a fixed order.
int CompareKey(const Table& table, const RowValues& a, const RowValues& b) {
    if (int c = CompareKeyValues(table, a, b)) return c;
    return a.uniqueifier < b.uniqueifier ? -1 : a.uniqueifier > b.uniqueifier ? 1 : 0;
}

std::string KeyText(const Table& table, const RowValues& row) {
    std::string out;
    for (size_t k : table.key) out += ValueText(table.columns[k].type, row.values[k]);
    // The number at the end is the uniqueifier, or 0 for a table without one.
    return out + std::to_string(table.HasUniqueifier() ? row.uniqueifier : 0);
}

}  // namespace Image
}  // namespace SqlStandin
