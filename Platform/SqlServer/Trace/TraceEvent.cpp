#include "TraceEvent.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <vector>

#include "Bytes.h"
#include "Utf.h"

namespace SqlStandin {
namespace Trace {

namespace {

constexpr ColumnType kTypes[kMaxColumn + 1] = {
    ColumnType::None,
    ColumnType::Text,    // 1 TextData
    ColumnType::Bytes,   // 2 BinaryData
    ColumnType::Int,     // 3 DatabaseID
    ColumnType::BigInt,  // 4 TransactionID
    ColumnType::Int,     // 5 ConnectionID
    ColumnType::Text,    // 6 NTUserName
    ColumnType::Text,    // 7 NTDomainName
    ColumnType::Text,    // 8 ClientHostName
    ColumnType::Int,     // 9 ClientProcessID
    ColumnType::Text,    // 10 ApplicationName
    ColumnType::Text,    // 11 SQLSecurityLoginName
    ColumnType::Int,     // 12 SPID
    ColumnType::BigInt,  // 13 Duration
    ColumnType::Time,    // 14 StartTime
    ColumnType::Time,    // 15 EndTime
    ColumnType::BigInt,  // 16 Reads
    ColumnType::BigInt,  // 17 Writes
    ColumnType::Int,     // 18 CPU
    ColumnType::Int,     // 19 Permissions
    ColumnType::Int,     // 20 Severity
    ColumnType::Int,     // 21 EventSubClass
    ColumnType::Int,     // 22 ObjectID
    ColumnType::Int,     // 23 Success
    ColumnType::Int,     // 24 IndexID
    ColumnType::Int,     // 25 IntegerData
    ColumnType::Text,    // 26 ServerName
    ColumnType::Int,     // 27 EventClass
    ColumnType::Int,     // 28 ObjectType
    ColumnType::Int,     // 29 NestLevel
    ColumnType::Int,     // 30 State
    ColumnType::Int,     // 31 Error
    ColumnType::Int,     // 32 Mode
    ColumnType::Int,     // 33 Handle
    ColumnType::Text,    // 34 ObjectName
    ColumnType::Text,    // 35 DatabaseName
    ColumnType::Text,    // 36 Filename
    ColumnType::Text,    // 37 ObjectOwner
    ColumnType::Text,    // 38 TargetRoleName
    ColumnType::Text,    // 39 TargetUserName
    ColumnType::Text,    // 40 DatabaseUserName
    ColumnType::Bytes,   // 41 LoginSID
    ColumnType::Text,    // 42 TargetLoginName
    ColumnType::Bytes,   // 43 TargetLoginSID
    ColumnType::Int,     // 44 ColumnPermissionsSet
};

// One Unicode character of UTF-8 text at `i` (advanced past it).
uint32_t NextChar(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    uint32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0xFFFD;
    return cp;
}

std::vector<uint32_t> Chars(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) out.push_back(NextChar(s, i));
    return out;
}

uint32_t Fold(uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

ColumnType TypeOf(uint16_t id) { return id <= kMaxColumn ? kTypes[id] : ColumnType::None; }

uint32_t Version7Bit(uint16_t id) {
    // 7.0 traces the columns 1 to 18 and 20 to 27 but for 23 (Success).
    if (id == 0 || id > 27 || id == Col::Permissions || id == Col::Success) return 0;
    return 1u << (id - 1);
}

TraceTime Now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    TraceTime t;
    t.year = static_cast<uint16_t>(local.tm_year + 1900);
    t.month = static_cast<uint16_t>(local.tm_mon + 1);
    t.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
    t.day = static_cast<uint16_t>(local.tm_mday);
    t.hour = static_cast<uint16_t>(local.tm_hour);
    t.minute = static_cast<uint16_t>(local.tm_min);
    t.second = static_cast<uint16_t>(local.tm_sec);
    t.milliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
    return t;
}

bool ParseTime(const std::string& text, TraceTime& out) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char tail = 0;
    int n = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u.%3u%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail);
    if (n < 3 || n == 8 || y < 1753 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
        return false;
    tm when{};
    when.tm_year = static_cast<int>(y) - 1900;
    when.tm_mon = static_cast<int>(mo) - 1;
    when.tm_mday = static_cast<int>(d);
    when.tm_hour = 12;
    timegm(&when);  // fills tm_wday
    out = TraceTime{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(when.tm_wday),
                    static_cast<uint16_t>(d), static_cast<uint16_t>(h), static_cast<uint16_t>(mi),
                    static_cast<uint16_t>(s), static_cast<uint16_t>(ms)};
    return true;
}

std::string FormatTime(const TraceTime& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.milliseconds);
    return buffer;
}

int CompareTime(const TraceTime& a, const TraceTime& b) {
    const uint16_t av[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.milliseconds};
    const uint16_t bv[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.milliseconds};
    for (size_t i = 0; i < 7; ++i)
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    return 0;
}

void TraceEvent::SetInt(uint16_t column, int64_t value) {
    ColumnType t = TypeOf(column);
    if (t != ColumnType::Int && t != ColumnType::BigInt) return;
    TraceValue v;
    v.type = t;
    v.integer = value;
    columns[column] = v;
}

void TraceEvent::SetText(uint16_t column, const std::string& utf8) {
    if (TypeOf(column) != ColumnType::Text) return;
    TraceValue v;
    v.type = ColumnType::Text;
    v.bytes = utf8;
    columns[column] = std::move(v);
}

void TraceEvent::SetBytes(uint16_t column, const std::string& bytes) {
    if (TypeOf(column) != ColumnType::Bytes) return;
    TraceValue v;
    v.type = ColumnType::Bytes;
    v.bytes = bytes;
    columns[column] = std::move(v);
}

void TraceEvent::SetTime(uint16_t column, const TraceTime& time) {
    if (TypeOf(column) != ColumnType::Time) return;
    TraceValue v;
    v.type = ColumnType::Time;
    v.time = time;
    columns[column] = v;
}

const TraceValue* TraceEvent::Find(uint16_t column) const {
    auto it = columns.find(column);
    return it == columns.end() ? nullptr : &it->second;
}

std::string EncodeValue(const TraceValue& value) {
    std::string out;
    switch (value.type) {
    case ColumnType::Int:
        out.resize(kIntBytes);
        Standin::PutU32(out.data(), static_cast<uint32_t>(value.integer));
        break;
    case ColumnType::BigInt:
        out.resize(kBigIntBytes);
        Standin::PutU64(out.data(), static_cast<uint64_t>(value.integer));
        break;
    case ColumnType::Text: out = Utf8ToUtf16Le(value.bytes); break;
    case ColumnType::Bytes: out = value.bytes; break;
    case ColumnType::Time: {
        out.resize(kTimeBytes);
        const TraceTime& t = value.time;
        const uint16_t fields[] = {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds};
        for (size_t i = 0; i < 8; ++i) Standin::PutU16(out.data() + 2 * i, fields[i]);
        break;
    }
    case ColumnType::None: break;
    }
    return out;
}

std::string Utf8ToUtf16Le(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size() * 2);
    auto put = [&](uint32_t unit) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    };
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = NextChar(utf8, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

std::string Utf16LeToUtf8(const std::string& utf16) {
    std::string out;
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
        uint32_t unit = Standin::GetU16(utf16.data() + i);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < utf16.size()) {
            uint32_t low = Standin::GetU16(utf16.data() + i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                Standin::AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        Standin::AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    std::vector<uint32_t> x = Chars(a), y = Chars(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (Fold(x[i]) != Fold(y[i])) return false;
    return true;
}

bool Like(const std::string& text, const std::string& pattern) {
    // The pattern as a list of items, each matching one character (or, for
    // '%', any run); then a dynamic programme over text and items.
    struct Item {
        enum Kind { Any, One, Char, Set } kind = Char;
        uint32_t c = 0;
        bool negated = false;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    };
    std::vector<uint32_t> p = Chars(pattern), t = Chars(text);
    std::vector<Item> items;
    auto make = [](Item::Kind kind) {
        Item item;
        item.kind = kind;
        return item;
    };
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%') {
            if (items.empty() || items.back().kind != Item::Any) items.push_back(make(Item::Any));
        } else if (p[i] == '_') {
            items.push_back(make(Item::One));
        } else if (p[i] == '[') {
            size_t close = i + 1;
            // A ']' right after '[' (or "[^") is a member, not the end.
            if (close < p.size() && p[close] == '^') ++close;
            if (close < p.size() && p[close] == ']') ++close;
            while (close < p.size() && p[close] != ']') ++close;
            if (close >= p.size()) {
                // No closing bracket: SQL Server then matches nothing.
                return false;
            }
            Item set = make(Item::Set);
            size_t k = i + 1;
            if (p[k] == '^' && k + 1 < close) {
                set.negated = true;
                ++k;
            }
            for (; k < close; ++k) {
                if (k + 2 < close && p[k + 1] == '-') {
                    set.ranges.push_back({Fold(p[k]), Fold(p[k + 2])});
                    k += 2;
                } else {
                    set.ranges.push_back({Fold(p[k]), Fold(p[k])});
                }
            }
            items.push_back(std::move(set));
            i = close;
        } else {
            Item c = make(Item::Char);
            c.c = Fold(p[i]);
            items.push_back(c);
        }
    }
    auto matches = [](const Item& item, uint32_t ch) {
        ch = Fold(ch);
        switch (item.kind) {
        case Item::One: return true;
        case Item::Char: return item.c == ch;
        case Item::Set: {
            bool in = false;
            for (const auto& [lo, hi] : item.ranges) in = in || (ch >= lo && ch <= hi);
            return in != item.negated;
        }
        case Item::Any: return true;
        }
        return false;
    };
    // reach[j]: the items before j match the text read so far.
    std::vector<char> reach(items.size() + 1, 0), next(items.size() + 1, 0);
    reach[0] = 1;
    for (size_t j = 0; j < items.size() && items[j].kind == Item::Any; ++j) reach[j + 1] = 1;
    for (uint32_t ch : t) {
        std::fill(next.begin(), next.end(), 0);
        for (size_t j = 0; j < items.size(); ++j) {
            if (!reach[j]) continue;
            if (items[j].kind == Item::Any) next[j] = 1;
            else if (matches(items[j], ch)) next[j + 1] = 1;
        }
        for (size_t j = 0; j < items.size(); ++j)
            if (next[j] && items[j].kind == Item::Any) next[j + 1] = 1;
        reach.swap(next);
    }
    // SQL Server ignores trailing blanks of the text in a comparison with
    // LIKE only for char columns; trace columns are nvarchar, so none.
    return reach[items.size()] != 0;
}

}  // namespace Trace
}  // namespace SqlStandin
