#include "rows/format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AcpConversion.h"
#include "ByteIo.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "rows/WideInt.h"

namespace {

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
    if (n < 0 || static_cast<uint32_t>(n) >= outSize - *pos) return false;
    *pos += static_cast<uint32_t>(n);
    return true;
}

// The decimal text of an integer, as "%d" and "%I64d" write it, without
// the printf machinery: every int column of every row comes through here.
bool AppendInteger(char* out, uint32_t outSize, uint32_t* pos, int64_t v) {
    char digits[20];
    uint32_t n = 0;
    uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    const uint32_t width = n + (v < 0 ? 1 : 0);
    if (*pos >= outSize || outSize - *pos <= width) return false;
    if (v < 0) out[(*pos)++] = '-';
    while (n > 0) out[(*pos)++] = digits[--n];
    out[*pos] = '\0';
    return true;
}

bool AppendBytes(char* out, uint32_t outSize, uint32_t* pos, const uint8_t* bytes, uint32_t count) {
    if (outSize - *pos < static_cast<uint64_t>(count) + 2) return false;
    if (count != 0) std::memcpy(out + *pos, bytes, count);
    *pos += count;
    out[*pos] = 0;
    out[*pos + 1] = 0;
    return true;
}

bool AppendHex(char* out, uint32_t outSize, uint32_t* pos, const uint8_t* bytes, uint32_t count) {
    if (outSize - *pos < 2ull * count + 1) return false;
    *pos = static_cast<uint32_t>(BytesToHex(bytes, out + *pos, count) - out);
    return true;
}

void FormatMoney(int64_t v, bool wide64, char* out, uint32_t outSize, uint32_t* pos, bool* ok) {
    const int64_t r = v % 10000;
    const int64_t q = (v - r) / 10000;
    const int64_t ar = r < 0 ? -r : r;
    if (wide64)
        *ok = q == 0 && v < 0 ? Append(out, outSize, pos, "-%" PRId64 ".%04d", q, static_cast<int>(ar))
                              : Append(out, outSize, pos, "%" PRId64 ".%04d", q, static_cast<int>(ar));
    else
        *ok = q == 0 && v < 0 ? Append(out, outSize, pos, "-%d.%04d", static_cast<int>(q), static_cast<int>(ar))
                              : Append(out, outSize, pos, "%d.%04d", static_cast<int>(q), static_cast<int>(ar));
}

}  // namespace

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
    if (n < 0 || static_cast<uint32_t>(n) >= bufferSize) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

char* FormatGuid(const uint8_t bytes[16], char* text) {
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

int WideToMultiByte(const char16_t* wide, char* narrow, uint32_t characters, uint32_t narrowSize) {
    // Every ANSI code page keeps U+0000 to U+007F as the same bytes, so a
    // text of those needs no conversion.
    if (narrow != nullptr && wide != nullptr && characters < narrowSize) {
        uint32_t i = 0;
        for (; i < characters && wide[i] < 0x80; ++i) narrow[i] = static_cast<char>(wide[i]);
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

int WidenInPlace(char* buffer, uint32_t bufferSize) {
    // Through a copy of the whole text, however long it is.
    const size_t n = strnlen(buffer, bufferSize);
    std::vector<char> copy(buffer, buffer + n);
    unsigned written = 0;
    std::vector<char16_t> wide(n + 1);
    if (!ConvertAcpToUtf16(wide.data(), static_cast<unsigned>(wide.size()), &written, copy.data(),
                           static_cast<unsigned>(n)) ||
        (static_cast<uint64_t>(written) + 1) * 2 > bufferSize) {
        SbxLog(LogError, "MultiByteToWideChar() failed");
        return 0;
    }
    for (unsigned i = 0; i <= written; ++i) ByteIo::PutU16(reinterpret_cast<uint8_t*>(buffer) + 2 * i, i < written ? wide[i] : 0);
    return 1;
}

int GetBitValue(uint32_t bitNumber, const uint8_t* bytes) { return (bytes[bitNumber / 8] >> (bitNumber & 7)) & 1; }

void BlankLeadingZeros(char* text, uint32_t length) {
    for (uint32_t i = 0; i < length && text[i] == '\0'; ++i) text[i] = ' ';
}

void SmallDateTimeToSystemTime(const uint8_t bytes[4], SYSTEMTIME* time) {
    uint8_t dateTime[kSqlDateTimeSize];
    ByteIo::PutU32(dateTime, static_cast<uint32_t>(ByteIo::GetU16(bytes)) * 18000u);
    ByteIo::PutU32(dateTime + 4, ByteIo::GetU16(bytes + 2));
    DateTimeToSystemTime(dateTime, time);
}

int FormatDecimalValue(uint8_t type, uint8_t precision, uint8_t scale, const uint8_t* value, uint32_t length,
                       char* text, uint32_t textSize) {
    if (type == XType::kSqlVariant) {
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
    std::memset(digits, 0, sizeof digits);
    uint32_t used = 0;
    while (!rest.IsZero()) {
        CWideInt q, r;
        CWideInt::Divide(rest, tenThousand, &q, &r, true);
        uint32_t chunk = r.Word(0);
        // The top chunk has no leading zeros; the others keep all four.
        for (int k = 0; k < 4 && (!q.IsZero() || chunk != 0); ++k) {
            if (used == kDecimalDigits) return 0;
            digits[kDecimalDigits - 1 - used++] = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
        }
        rest = q;
    }
    if (scale > precision || precision > kDecimalDigits) return 0;
    if (used > precision) return 0;
    uint32_t pos = 0;
    text[0] = '\0';
    auto put = [&](char c) {
        if (pos + 1 >= textSize) return false;
        text[pos++] = c;
        text[pos] = '\0';
        return true;
    };
    if (negative && !put('-')) return 0;
    bool wrote = false;
    const uint32_t intStart = kDecimalDigits - precision;
    const uint32_t intEnd = kDecimalDigits - scale;
    for (uint32_t i = intStart; i < intEnd; ++i) {
        if (digits[i] == 0) continue;
        if (!put(digits[i])) return 0;
        wrote = true;
    }
    if (!wrote && !put('0')) return 0;
    if (scale > 0) {
        const uint32_t point = pos;
        if (!put('.')) return 0;
        for (uint32_t i = intEnd; i < kDecimalDigits; ++i)
            if (!put(digits[i] != 0 ? digits[i] : '0')) return 0;
        while (pos > point + 1 && text[pos - 1] == '0') text[--pos] = '\0';
        if (pos == point + 1) text[--pos] = '\0';
    }
    // A zero has no sign.
    if (negative && std::strcmp(text, "-0") == 0) std::memmove(text, text + 1, 2);
    return 1;
}

int FormatColumnValue(const CColumn& column, const uint8_t* value, uint32_t length, char* out, uint32_t outSize,
                      int wide, int raw, uint8_t* type) {
    if (out == nullptr || outSize < 4) return 0;
    out[0] = '\0';
    uint8_t t = column.xtype;
    if (t == XType::kSqlVariant) {
        if (length < 1) return 0;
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
    auto need = [&](uint32_t n) { return length >= n; };
    switch (t) {
    case XType::kImage:
    case XType::kText:
    case XType::kNText:
        ok = AppendBytes(out, outSize, &pos, value, length);
        break;
    case XType::kUniqueIdentifier:
        ok = need(16) && outSize - pos > 36;
        if (ok) pos = static_cast<uint32_t>(FormatGuid(value, out + pos) - out);
        break;
    case XType::kTinyInt:
        ok = need(1) && AppendInteger(out, outSize, &pos, value[0]);
        break;
    case XType::kSmallInt:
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
        ok = need(1) && column.bitpos / 8u < length &&
             Append(out, outSize, &pos, "%d", GetBitValue(column.bitpos, value));
        break;
    case XType::kDecimal:
    case XType::kNumeric:
        // A sql_variant's decimal carries its own precision and scale.
        ok = FormatDecimalValue(column.xtype == XType::kSqlVariant ? XType::kSqlVariant : t, column.xprec,
                                column.xscale, value, length, out + pos, outSize - pos);
        if (ok) pos += static_cast<uint32_t>(std::strlen(out + pos));
        break;
    case XType::kVarBinary:
    case XType::kBinary:
    case XType::kTimestamp:
        ok = Append(out, outSize, &pos, "0x") && AppendHex(out, outSize, &pos, value, length);
        break;
    case XType::kVarChar:
    case XType::kChar:
        ok = AppendBytes(out, outSize, &pos, value, length);
        if (ok && raw) BlankLeadingZeros(out, length);
        break;
    case XType::kNVarChar:
    case XType::kNChar:
        if (wide) {
            ok = AppendBytes(out, outSize, &pos, value, length & ~1u);
        } else {
            // A value of a row fits the stack; only longer ones take the heap.
            char16_t stackUnits[4096];
            std::vector<char16_t> heapUnits(length / 2 > std::size(stackUnits) ? length / 2 : 0);
            char16_t* units = heapUnits.empty() ? stackUnits : heapUnits.data();
            for (uint32_t i = 0; i < length / 2; ++i) units[i] = ByteIo::GetU16(value + 2 * i);
            ok = WideToMultiByte(units, out, length / 2, outSize);
            if (ok) pos = static_cast<uint32_t>(strnlen(out, outSize));
        }
        if (ok && raw) BlankLeadingZeros(out, wide ? (length & ~1u) : pos);
        return ok ? 1 : 0;
    default:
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
    if (wide && !WidenInPlace(out, outSize)) return 0;
    return 1;
}
