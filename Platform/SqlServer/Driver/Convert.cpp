#include "Convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Machine.h"

namespace SqlStandin {
namespace Driver {

namespace {

using Wire::Value;
using Wire::ValueKind;

bool IsBinaryType(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }

bool IsWideType(SQLSMALLINT t) { return t == SQL_WCHAR || t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR; }

bool IsDateType(SQLSMALLINT t) {
    return t == SQL_TYPE_TIMESTAMP || t == SQL_TIMESTAMP || t == SQL_TYPE_DATE || t == SQL_DATE ||
           t == SQL_TYPE_TIME || t == SQL_TIME;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A number written as text: an integer when it has no fraction or exponent.
bool ParseNumber(const std::string& text, bool& isInt, int64_t& i, double& r) {
    std::string t = Trim(text);
    if (t.empty()) return false;
    const char* b = t.c_str();
    char* end = nullptr;
    errno = 0;
    long long ll = std::strtoll(b, &end, 10);
    if (*end == 0 && errno == 0) {
        isInt = true;
        i = ll;
        r = static_cast<double>(ll);
        return true;
    }
    errno = 0;
    double d = std::strtod(b, &end);
    if (*end != 0 || end == b) return false;
    // strtod accepts "inf" and "nan", which are no SQL numbers.
    if (!std::isfinite(d)) return false;
    isInt = false;
    r = d;
    i = 0;
    return true;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string RealText(double r, SQLSMALLINT sqlType) {
    char buf[64];
    std::to_chars_result res = sqlType == SQL_REAL
                                   ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(r))
                                   : std::to_chars(buf, buf + sizeof buf, r);
    return std::string(buf, res.ptr);
}

struct Timestamp {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t fraction = 0;  // nanoseconds
};

bool ParseTimestamp(const std::string& text, Timestamp& t) {
    std::string s = Trim(text);
    int n = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &t.year, &t.month, &t.day, &n) != 3) {
        // A time without a date.
        t = Timestamp{};
        t.year = 1900;
        t.month = 1;
        t.day = 1;
        n = 0;
        if (std::sscanf(s.c_str(), "%2d:%2d:%2d%n", &t.hour, &t.minute, &t.second, &n) != 3) return false;
    } else if (static_cast<size_t>(n) < s.size()) {
        int m = 0;
        if (std::sscanf(s.c_str() + n, " %2d:%2d%n", &t.hour, &t.minute, &m) != 2) return false;
        n += m;
        if (static_cast<size_t>(n) < s.size() && s[static_cast<size_t>(n)] == ':') {
            m = 0;
            if (std::sscanf(s.c_str() + n, ":%2d%n", &t.second, &m) != 1) return false;
            n += m;
        }
    }
    if (static_cast<size_t>(n) < s.size() && s[static_cast<size_t>(n)] == '.') {
        ++n;
        uint32_t scale = 100000000;
        while (static_cast<size_t>(n) < s.size() && s[static_cast<size_t>(n)] >= '0' && s[static_cast<size_t>(n)] <= '9') {
            t.fraction += static_cast<uint32_t>(s[static_cast<size_t>(n)] - '0') * scale;
            scale /= 10;
            ++n;
        }
    }
    if (static_cast<size_t>(n) != s.size()) return false;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
        return false;
    return true;
}

std::string TimestampText(int year, int month, int day, int hour, int minute, int second, uint32_t fraction) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", year, month, day, hour, minute, second,
                  fraction / 1000000u);
    return buf;
}

// Copies a whole representation (text or bytes) from `pos` on, the way
// SQLGetData gives variable-length data: NUL-terminated text, the length
// still available in the indicator, 01004 while some is left.
SQLRETURN PutPieces(const std::string& data, bool text, size_t unit, SQLPOINTER target, SQLLEN bufferLength,
                    SQLLEN* indicator, ReadPosition& pos, DiagArea& diag) {
    if (pos.done) return SQL_NO_DATA;
    size_t remaining = data.size() - std::min(pos.offset, data.size());
    if (indicator) *indicator = static_cast<SQLLEN>(remaining);
    size_t terminator = text ? unit : 0;
    size_t room = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
    if (room < terminator) room = 0;
    else room -= terminator;
    if (unit > 1) room -= room % unit;
    size_t take = std::min(room, remaining);
    if (take < remaining && text && unit == 1) {
        // Narrow text is cut on a character boundary, never inside one.
        size_t cut = take;
        while (cut > 0 && (static_cast<unsigned char>(data[pos.offset + cut]) & 0xC0) == 0x80) --cut;
        if (cut > 0) take = cut;
    }
    if (target) {
        if (take > 0) std::memcpy(target, data.data() + pos.offset, take);
        if (text && bufferLength >= static_cast<SQLLEN>(terminator))
            std::memset(static_cast<char*>(target) + take, 0, terminator);
    }
    if (take < remaining) {
        if (target) pos.offset += take;
        diag.Add("01004", "String data, right truncation");
        return SQL_SUCCESS_WITH_INFO;
    }
    pos.done = true;
    pos.offset = data.size();
    return SQL_SUCCESS;
}

// The number a value holds, as an integer (isInt) or a real: integers and
// reals as they are, text parsed as a number. A date, text that is no number
// or any other kind is refused with its diagnostic (07006 or 22018).
bool NumberOf(const Value& v, const Wire::Column& column, DiagArea& diag, bool& isInt, int64_t& i, double& r) {
    switch (v.kind) {
    case ValueKind::Int: isInt = true; i = v.i; return true;
    case ValueKind::Real: isInt = false; r = v.r; return true;
    case ValueKind::Text:
        if (IsDateType(column.sqlType)) break;
        if (ParseNumber(v.bytes, isInt, i, r)) return true;
        diag.Add("22018", "Invalid character value for cast specification");
        return false;
    default: break;
    }
    diag.Add("07006", "Restricted data type attribute violation");
    return false;
}

template <typename T>
SQLRETURN PutInteger(const Value& v, const Wire::Column& column, SQLPOINTER target, SQLLEN* indicator,
                     DiagArea& diag) {
    int64_t i = 0;
    double r = 0;
    bool isInt = true;
    if (!NumberOf(v, column, diag, isInt, i, r)) return SQL_ERROR;
    bool fraction = false;
    T out;
    if (isInt) {
        bool range;
        if constexpr (std::is_same_v<T, uint64_t>) range = i >= 0;
        else if constexpr (std::is_same_v<T, int64_t>) range = true;
        else range = i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                     i <= static_cast<int64_t>(std::numeric_limits<T>::max());
        if (!range) {
            diag.Add("22003", "Numeric value out of range");
            return SQL_ERROR;
        }
        out = static_cast<T>(i);
    } else {
        double t = std::trunc(r);
        // The upper bound max + 1 is exact in a double for every width.
        if (t < static_cast<double>(std::numeric_limits<T>::min()) ||
            t >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
            diag.Add("22003", "Numeric value out of range");
            return SQL_ERROR;
        }
        fraction = t != r;
        out = static_cast<T>(t);
    }
    if (target) std::memcpy(target, &out, sizeof out);
    if (indicator) *indicator = sizeof(T);
    if (fraction) {
        diag.Add("01S07", "Fractional truncation");
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

template <typename T>
SQLRETURN PutReal(const Value& v, const Wire::Column& column, SQLPOINTER target, SQLLEN* indicator, DiagArea& diag) {
    double r = 0;
    bool isInt = true;
    int64_t i = 0;
    if (!NumberOf(v, column, diag, isInt, i, r)) return SQL_ERROR;
    if (isInt) r = static_cast<double>(i);
    if (sizeof(T) == sizeof(float) && std::fabs(r) > std::numeric_limits<float>::max()) {
        diag.Add("22003", "Numeric value out of range");
        return SQL_ERROR;
    }
    T out = static_cast<T>(r);
    if (target) std::memcpy(target, &out, sizeof out);
    if (indicator) *indicator = sizeof(T);
    return SQL_SUCCESS;
}

SQLRETURN PutBit(const Value& v, const Wire::Column& column, SQLPOINTER target, SQLLEN* indicator, DiagArea& diag) {
    double r = 0;
    if (v.kind == ValueKind::Int) {
        r = static_cast<double>(v.i);
    } else if (v.kind == ValueKind::Real) {
        r = v.r;
    } else if (v.kind == ValueKind::Text && !IsDateType(column.sqlType)) {
        bool isInt;
        int64_t i;
        if (!ParseNumber(v.bytes, isInt, i, r)) {
            diag.Add("22018", "Invalid character value for cast specification");
            return SQL_ERROR;
        }
    } else {
        diag.Add("07006", "Restricted data type attribute violation");
        return SQL_ERROR;
    }
    if (r < 0 || r >= 2) {
        diag.Add("22003", "Numeric value out of range");
        return SQL_ERROR;
    }
    unsigned char b = r >= 1 ? 1 : 0;
    if (target) std::memcpy(target, &b, 1);
    if (indicator) *indicator = 1;
    if (r != 0 && r != 1) {
        diag.Add("01S07", "Fractional truncation");
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

SQLRETURN PutDate(const Value& v, SQLSMALLINT cType, SQLPOINTER target, SQLLEN* indicator, DiagArea& diag) {
    if (v.kind != ValueKind::Text) {
        diag.Add("07006", "Restricted data type attribute violation");
        return SQL_ERROR;
    }
    Timestamp t;
    if (!ParseTimestamp(v.bytes, t)) {
        diag.Add("22018", "Invalid character value for cast specification");
        return SQL_ERROR;
    }
    if (cType == SQL_C_TYPE_TIMESTAMP || cType == SQL_C_TIMESTAMP) {
        SQL_TIMESTAMP_STRUCT s{};
        s.year = static_cast<SQLSMALLINT>(t.year);
        s.month = static_cast<SQLUSMALLINT>(t.month);
        s.day = static_cast<SQLUSMALLINT>(t.day);
        s.hour = static_cast<SQLUSMALLINT>(t.hour);
        s.minute = static_cast<SQLUSMALLINT>(t.minute);
        s.second = static_cast<SQLUSMALLINT>(t.second);
        s.fraction = t.fraction;
        if (target) std::memcpy(target, &s, sizeof s);
        if (indicator) *indicator = sizeof s;
    } else if (cType == SQL_C_TYPE_DATE || cType == SQL_C_DATE) {
        SQL_DATE_STRUCT s{};
        s.year = static_cast<SQLSMALLINT>(t.year);
        s.month = static_cast<SQLUSMALLINT>(t.month);
        s.day = static_cast<SQLUSMALLINT>(t.day);
        if (target) std::memcpy(target, &s, sizeof s);
        if (indicator) *indicator = sizeof s;
    } else {
        SQL_TIME_STRUCT s{};
        s.hour = static_cast<SQLUSMALLINT>(t.hour);
        s.minute = static_cast<SQLUSMALLINT>(t.minute);
        s.second = static_cast<SQLUSMALLINT>(t.second);
        if (target) std::memcpy(target, &s, sizeof s);
        if (indicator) *indicator = sizeof s;
    }
    return SQL_SUCCESS;
}

// The bytes SQL_C_BINARY gives for a value: a number as its bytes in the
// column's own width, text as its bytes.
std::string BinaryOf(const Value& v, const Wire::Column& column) {
    switch (v.kind) {
    case ValueKind::Int: {
        size_t width = column.sqlType == SQL_INTEGER ? 4
                       : column.sqlType == SQL_SMALLINT ? 2
                       : (column.sqlType == SQL_TINYINT || column.sqlType == SQL_BIT) ? 1
                                                                                       : 8;
        std::string out(width, '\0');
        for (size_t k = 0; k < width; ++k) out[k] = static_cast<char>((static_cast<uint64_t>(v.i) >> (8 * k)) & 0xff);
        return out;
    }
    case ValueKind::Real: {
        if (column.sqlType == SQL_REAL) {
            float f = static_cast<float>(v.r);
            return std::string(reinterpret_cast<const char*>(&f), sizeof f);
        }
        return std::string(reinterpret_cast<const char*>(&v.r), sizeof v.r);
    }
    default:
        return v.bytes;
    }
}

}  // namespace

SQLSMALLINT DefaultCType(SQLSMALLINT sqlType) {
    switch (sqlType) {
    case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR: return SQL_C_WCHAR;
    case SQL_INTEGER: return SQL_C_SLONG;
    case SQL_SMALLINT: return SQL_C_SSHORT;
    case SQL_TINYINT: return SQL_C_UTINYINT;
    case SQL_BIT: return SQL_C_BIT;
    case SQL_BIGINT: return SQL_C_SBIGINT;
    case SQL_REAL: return SQL_C_FLOAT;
    case SQL_FLOAT: case SQL_DOUBLE: return SQL_C_DOUBLE;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: return SQL_C_BINARY;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    case SQL_TYPE_DATE: case SQL_DATE: return SQL_C_TYPE_DATE;
    case SQL_TYPE_TIME: case SQL_TIME: return SQL_C_TYPE_TIME;
    default: return SQL_C_CHAR;
    }
}

bool IsKnownCType(SQLSMALLINT c) {
    switch (c) {
    case SQL_C_CHAR: case SQL_C_WCHAR: case SQL_C_BINARY: case SQL_C_DEFAULT:
    case SQL_C_SLONG: case SQL_C_LONG: case SQL_C_ULONG:
    case SQL_C_SSHORT: case SQL_C_SHORT: case SQL_C_USHORT:
    case SQL_C_STINYINT: case SQL_C_TINYINT: case SQL_C_UTINYINT: case SQL_C_BIT:
    case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_FLOAT: case SQL_C_DOUBLE:
    case SQL_C_TYPE_TIMESTAMP: case SQL_C_TIMESTAMP: case SQL_C_TYPE_DATE: case SQL_C_DATE:
    case SQL_C_TYPE_TIME: case SQL_C_TIME:
        return true;
    default:
        return false;
    }
}

bool IsVariableCType(SQLSMALLINT c) { return c == SQL_C_CHAR || c == SQL_C_WCHAR || c == SQL_C_BINARY; }

bool IsUnsignedType(SQLSMALLINT t) { return t == SQL_TINYINT || t == SQL_BIT; }

bool IsCharacterType(SQLSMALLINT t) {
    return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || IsWideType(t);
}

SQLLEN DisplaySize(const Wire::Column& c) {
    switch (c.sqlType) {
    case SQL_BIT: return 1;
    case SQL_TINYINT: return 3;
    case SQL_SMALLINT: return 6;
    case SQL_INTEGER: return 11;
    case SQL_BIGINT: return 20;
    case SQL_REAL: return 14;
    case SQL_FLOAT: case SQL_DOUBLE: return 24;
    case SQL_DECIMAL: case SQL_NUMERIC: return static_cast<SQLLEN>(c.size) + 2;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: return c.size ? static_cast<SQLLEN>(c.size) : 23;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
        return c.size >= 0x3fffffffu ? 2147483647 : static_cast<SQLLEN>(c.size) * 2;
    case SQL_GUID: return 36;
    default: return c.size >= 0x7fffffffu ? 2147483647 : static_cast<SQLLEN>(c.size);
    }
}

SQLLEN OctetLength(const Wire::Column& c) {
    switch (c.sqlType) {
    case SQL_BIT: case SQL_TINYINT: return 1;
    case SQL_SMALLINT: return 2;
    case SQL_INTEGER: case SQL_REAL: return 4;
    case SQL_BIGINT: case SQL_FLOAT: case SQL_DOUBLE: return 8;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: return 16;
    case SQL_DECIMAL: case SQL_NUMERIC: return static_cast<SQLLEN>(c.size) + 2;
    case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR:
        return c.size >= 0x3fffffffu ? 2147483647 : static_cast<SQLLEN>(c.size) * 2;
    default: return c.size >= 0x7fffffffu ? 2147483647 : static_cast<SQLLEN>(c.size);
    }
}

std::string ValueText(const Value& v, const Wire::Column& column) {
    switch (v.kind) {
    case ValueKind::Null: return std::string();
    case ValueKind::Int: return std::to_string(v.i);
    case ValueKind::Real: return RealText(v.r, column.sqlType);
    case ValueKind::Text: return v.bytes;
    case ValueKind::Blob: return Hex(v.bytes);
    }
    return std::string();
}

SQLRETURN ConvertOut(const Value& value, const Wire::Column& column, SQLSMALLINT cType, SQLPOINTER target,
                     SQLLEN bufferLength, SQLLEN* indicator, ReadPosition& pos, DiagArea& diag) {
    if (cType == SQL_C_DEFAULT) cType = DefaultCType(column.sqlType);
    if (pos.done) return SQL_NO_DATA;
    if (value.kind == ValueKind::Null) {
        if (!indicator) {
            diag.Add("22002", "Indicator variable required but not supplied");
            return SQL_ERROR;
        }
        *indicator = SQL_NULL_DATA;
        pos.done = true;
        return SQL_SUCCESS;
    }
    SQLRETURN rc;
    switch (cType) {
    case SQL_C_CHAR:
        return PutPieces(ValueText(value, column), true, 1, target, bufferLength, indicator, pos, diag);
    case SQL_C_WCHAR: {
        std::string text = ValueText(value, column);
        std::u16string wide = Platform::Machine::Utf8ToUtf16(text);
        std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
        return PutPieces(bytes, true, 2, target, bufferLength, indicator, pos, diag);
    }
    case SQL_C_BINARY:
        if (IsDateType(column.sqlType)) {
            diag.Add("07006", "Restricted data type attribute violation");
            return SQL_ERROR;
        }
        return PutPieces(BinaryOf(value, column), false, 1, target, bufferLength, indicator, pos, diag);
    case SQL_C_SLONG: case SQL_C_LONG: rc = PutInteger<int32_t>(value, column, target, indicator, diag); break;
    case SQL_C_ULONG: rc = PutInteger<uint32_t>(value, column, target, indicator, diag); break;
    case SQL_C_SSHORT: case SQL_C_SHORT: rc = PutInteger<int16_t>(value, column, target, indicator, diag); break;
    case SQL_C_USHORT: rc = PutInteger<uint16_t>(value, column, target, indicator, diag); break;
    case SQL_C_STINYINT: case SQL_C_TINYINT: rc = PutInteger<int8_t>(value, column, target, indicator, diag); break;
    case SQL_C_UTINYINT: rc = PutInteger<uint8_t>(value, column, target, indicator, diag); break;
    case SQL_C_SBIGINT: rc = PutInteger<int64_t>(value, column, target, indicator, diag); break;
    case SQL_C_UBIGINT: rc = PutInteger<uint64_t>(value, column, target, indicator, diag); break;
    case SQL_C_BIT: rc = PutBit(value, column, target, indicator, diag); break;
    case SQL_C_FLOAT: rc = PutReal<float>(value, column, target, indicator, diag); break;
    case SQL_C_DOUBLE: rc = PutReal<double>(value, column, target, indicator, diag); break;
    case SQL_C_TYPE_TIMESTAMP: case SQL_C_TIMESTAMP: case SQL_C_TYPE_DATE: case SQL_C_DATE:
    case SQL_C_TYPE_TIME: case SQL_C_TIME:
        rc = PutDate(value, cType, target, indicator, diag);
        break;
    default:
        diag.Add("07006", "Restricted data type attribute violation");
        return SQL_ERROR;
    }
    if (rc != SQL_ERROR) pos.done = true;
    return rc;
}

SQLRETURN ConvertIn(const ParamBinding& p, const char* data, const SQLLEN* indicator, Wire::Param& out,
                    DiagArea& diag) {
    // Every field is set afresh; the value's byte buffer keeps its room
    // for a caller that converts into the same parameter again.
    out.value.kind = ValueKind::Null;
    out.value.i = 0;
    out.value.r = 0;
    out.value.bytes.clear();
    out.sqlType = p.sqlType;
    out.output = p.ioType == SQL_PARAM_OUTPUT || p.ioType == SQL_PARAM_INPUT_OUTPUT;
    if (p.ioType == SQL_PARAM_OUTPUT) return SQL_SUCCESS;  // nothing goes in
    SQLLEN length = indicator ? *indicator : SQL_NTS;
    if (length == SQL_NULL_DATA) return SQL_SUCCESS;
    if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
        diag.Add("HYC00", "Optional feature not implemented");
        return SQL_ERROR;
    }
    if (!data) {
        diag.Add("HY009", "Invalid use of null pointer");
        return SQL_ERROR;
    }
    SQLSMALLINT cType = p.cType == SQL_C_DEFAULT ? DefaultCType(p.sqlType) : p.cType;
    auto setInt = [&](int64_t v) {
        out.value.kind = ValueKind::Int;
        out.value.i = v;
    };
    auto setReal = [&](double v) {
        out.value.kind = ValueKind::Real;
        out.value.r = v;
    };
    switch (cType) {
    case SQL_C_CHAR: {
        size_t n = length == SQL_NTS ? std::strlen(data) : static_cast<size_t>(length < 0 ? 0 : length);
        out.value.kind = IsBinaryType(p.sqlType) ? ValueKind::Blob : ValueKind::Text;
        out.value.bytes.assign(data, n);
        if (IsBinaryType(p.sqlType)) {
            // Character data for a binary parameter is hexadecimal text.
            std::string bytes;
            for (size_t k = 0; k + 1 < n; k += 2) {
                char pair[3] = {data[k], data[k + 1], 0};
                char* end = nullptr;
                long b = std::strtol(pair, &end, 16);
                if (*end) {
                    diag.Add("22018", "Invalid character value for cast specification");
                    return SQL_ERROR;
                }
                bytes.push_back(static_cast<char>(b));
            }
            if (n % 2) {
                diag.Add("22018", "Invalid character value for cast specification");
                return SQL_ERROR;
            }
            out.value.bytes = bytes;
        }
        return SQL_SUCCESS;
    }
    case SQL_C_WCHAR: {
        const char16_t* w = reinterpret_cast<const char16_t*>(data);
        size_t n = 0;
        if (length == SQL_NTS) {
            while (w[n]) ++n;
        } else {
            n = static_cast<size_t>(length < 0 ? 0 : length) / 2;
        }
        out.value.kind = ValueKind::Text;
        out.value.bytes = Platform::Machine::Utf16ToUtf8(w, n);
        return SQL_SUCCESS;
    }
    case SQL_C_BINARY: {
        SQLLEN n = length == SQL_NTS ? p.bufferLength : length;
        out.value.kind = ValueKind::Blob;
        out.value.bytes.assign(data, static_cast<size_t>(n < 0 ? 0 : n));
        return SQL_SUCCESS;
    }
    case SQL_C_SLONG: case SQL_C_LONG: { int32_t v; std::memcpy(&v, data, sizeof v); setInt(v); return SQL_SUCCESS; }
    case SQL_C_ULONG: { uint32_t v; std::memcpy(&v, data, sizeof v); setInt(v); return SQL_SUCCESS; }
    case SQL_C_SSHORT: case SQL_C_SHORT: { int16_t v; std::memcpy(&v, data, sizeof v); setInt(v); return SQL_SUCCESS; }
    case SQL_C_USHORT: { uint16_t v; std::memcpy(&v, data, sizeof v); setInt(v); return SQL_SUCCESS; }
    case SQL_C_STINYINT: case SQL_C_TINYINT: { int8_t v; std::memcpy(&v, data, 1); setInt(v); return SQL_SUCCESS; }
    case SQL_C_UTINYINT: case SQL_C_BIT: { uint8_t v; std::memcpy(&v, data, 1); setInt(v); return SQL_SUCCESS; }
    case SQL_C_SBIGINT: { int64_t v; std::memcpy(&v, data, sizeof v); setInt(v); return SQL_SUCCESS; }
    case SQL_C_UBIGINT: {
        uint64_t v;
        std::memcpy(&v, data, sizeof v);
        if (v > static_cast<uint64_t>(INT64_MAX)) {
            diag.Add("22003", "Numeric value out of range");
            return SQL_ERROR;
        }
        setInt(static_cast<int64_t>(v));
        return SQL_SUCCESS;
    }
    case SQL_C_FLOAT: { float v; std::memcpy(&v, data, sizeof v); setReal(v); return SQL_SUCCESS; }
    case SQL_C_DOUBLE: { double v; std::memcpy(&v, data, sizeof v); setReal(v); return SQL_SUCCESS; }
    case SQL_C_TYPE_TIMESTAMP: case SQL_C_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT s;
        std::memcpy(&s, data, sizeof s);
        if (s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 || s.hour > 23 || s.minute > 59 ||
            s.second > 61 || s.fraction > 999999999u) {
            diag.Add("22008", "Datetime field overflow");
            return SQL_ERROR;
        }
        out.value.kind = ValueKind::Text;
        out.value.bytes = TimestampText(s.year, s.month, s.day, s.hour, s.minute, s.second, s.fraction);
        return SQL_SUCCESS;
    }
    case SQL_C_TYPE_DATE: case SQL_C_DATE: {
        SQL_DATE_STRUCT s;
        std::memcpy(&s, data, sizeof s);
        if (s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31) {
            diag.Add("22008", "Datetime field overflow");
            return SQL_ERROR;
        }
        out.value.kind = ValueKind::Text;
        out.value.bytes = TimestampText(s.year, s.month, s.day, 0, 0, 0, 0);
        return SQL_SUCCESS;
    }
    case SQL_C_TYPE_TIME: case SQL_C_TIME: {
        SQL_TIME_STRUCT s;
        std::memcpy(&s, data, sizeof s);
        if (s.hour > 23 || s.minute > 59 || s.second > 61) {
            diag.Add("22008", "Datetime field overflow");
            return SQL_ERROR;
        }
        out.value.kind = ValueKind::Text;
        out.value.bytes = TimestampText(1900, 1, 1, s.hour, s.minute, s.second, 0);
        return SQL_SUCCESS;
    }
    default:
        diag.Add("HY003", "Program type out of range");
        return SQL_ERROR;
    }
}

}  // namespace Driver
}  // namespace SqlStandin
