// The SQL functions and the collation a session registers on its SQLite
// connection: SQL Server's semantics where SQLite's own differ (+ on
// strings, datalength, object_id, datetime conversions, timestamp values,
// the default case-insensitive sort order).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "Session.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {
namespace {

using Standin::Lower;

// A value as text, as SQLite converts it.
std::string ValueText(sqlite3_value* v) {
    const unsigned char* p = sqlite3_value_text(v);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)))
             : std::string();
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

constexpr int64_t kMsPerDay = 86400000;

// "YYYY-MM-DD hh:mm:ss.fff" from the text forms SQL Server accepts for a
// datetime ("YYYY-MM-DD", "YYYYMMDD", with or without a time); empty when
// the text is not one of them.
std::string NormalizeDateTime(const std::string& in) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    const char* p = in.c_str();
    while (*p == ' ') ++p;
    int n = 0;
    if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 || std::sscanf(p, "%4d/%2d/%2d%n", &y, &mo, &d, &n) == 3) {
        p += n;
    } else if (std::strlen(p) >= 8 && std::isdigit(static_cast<unsigned char>(p[7])) &&
               std::sscanf(p, "%4d%2d%2d%n", &y, &mo, &d, &n) == 3) {
        p += n;
    } else {
        return "";
    }
    if (*p == ' ' || *p == 'T') {
        ++p;
        n = 0;
        if (std::sscanf(p, "%2d:%2d%n", &h, &mi, &n) == 2) {
            p += n;
            if (*p == ':') {
                ++p;
                n = 0;
                if (std::sscanf(p, "%2d%n", &s, &n) == 1) p += n;
                if (*p == '.') {
                    ++p;
                    int digits = 0;
                    ms = 0;
                    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 3) {
                        ms = ms * 10 + (*p - '0');
                        ++p;
                        ++digits;
                    }
                    while (digits++ < 3) ms *= 10;
                    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
                }
            }
        }
    }
    while (*p == ' ') ++p;
    if (*p || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return "";
    int64_t days = DaysFromCivil(y, mo, d);
    int cy, cm, cd;
    CivilFromDays(days, cy, cm, cd);
    if (cy != y || cm != mo || cd != d) return "";  // no such day (February 30)
    // A datetime counts time in 1/300 seconds: the milliseconds round to
    // the nearest tick (.002 is .003, .999 the next second) and the tick
    // shows as the nearest millisecond (.000, .003, .007).
    int64_t msOfDay = ((h * 60 + mi) * 60 + s) * 1000 + ms;
    int64_t ticks = (msOfDay * 3 + 5) / 10;
    msOfDay = (ticks * 10 + 1) / 3;
    if (msOfDay >= kMsPerDay) {
        msOfDay -= kMsPerDay;
        CivilFromDays(days + 1, y, mo, d);
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, static_cast<int>(msOfDay / 3600000),
                  static_cast<int>(msOfDay / 60000 % 60), static_cast<int>(msOfDay / 1000 % 60),
                  static_cast<int>(msOfDay % 1000));
    return buf;
}

// A datetime text as milliseconds from 1970-01-01; a time alone
// ("01:00:00.000") is that time on 1900-01-01, SQL Server's day zero, as
// its conversion of a string to datetime makes it.
bool DateTimeMs(const std::string& text, bool timeAlone, int64_t& ms) {
    std::string canonical = NormalizeDateTime(text);
    if (canonical.empty() && timeAlone) canonical = NormalizeDateTime("1900-01-01 " + text);
    int y, mo, d, h, mi, sec, milli;
    if (canonical.empty() ||
        std::sscanf(canonical.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &milli) != 7)
        return false;
    ms = DaysFromCivil(y, mo, d) * kMsPerDay + ((h * 60 + mi) * 60 + sec) * 1000 + milli;
    return true;
}

std::string DateTimeText(int64_t ms) {
    int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
    int64_t rest = ms - days * kMsPerDay;
    int y, mo, d;
    CivilFromDays(days, y, mo, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, static_cast<int>(rest / 3600000),
                  static_cast<int>(rest / 60000 % 60), static_cast<int>(rest / 1000 % 60),
                  static_cast<int>(rest % 1000));
    return buf;
}

// SQL Server's -: on a datetime, the other side is a datetime (a string
// converted to one; the result is the difference from day zero, itself a
// datetime) or a number of days, and the result is a datetime; otherwise
// arithmetic, integers staying integers.
void SubtractFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
    if (ta == SQLITE_NULL || tb == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    int64_t left = 0;
    if (ta == SQLITE_TEXT && DateTimeMs(ValueText(argv[0]), false, left)) {
        int64_t right = 0;
        const int64_t dayZero = DaysFromCivil(1900, 1, 1) * kMsPerDay;
        bool ok = true;
        if (tb == SQLITE_TEXT) {
            ok = DateTimeMs(ValueText(argv[1]), true, right);
            right -= dayZero;
        } else if (tb == SQLITE_INTEGER) {
            right = sqlite3_value_int64(argv[1]) * kMsPerDay;
        } else {
            right = static_cast<int64_t>(sqlite3_value_double(argv[1]) * kMsPerDay);
        }
        if (!ok) {
            sqlite3_result_error(ctx, "Syntax error converting datetime from character string.", -1);
            return;
        }
        std::string out = DateTimeText(left - right);
        sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
        return;
    }
    ta = sqlite3_value_numeric_type(argv[0]);
    tb = sqlite3_value_numeric_type(argv[1]);
    if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER) {
        int64_t r;
        if (!__builtin_sub_overflow(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]), &r)) {
            sqlite3_result_int64(ctx, r);
            return;
        }
        sqlite3_result_error(ctx, "Arithmetic overflow error converting expression to data type int.", -1);
        return;
    }
    sqlite3_result_double(ctx, sqlite3_value_double(argv[0]) - sqlite3_value_double(argv[1]));
}

// A case-sensitive collation (the _CS_ and binary ones): bytes compare as
// they are, and trailing blanks do not count, as SQL Server pads.
int CompareCaseSensitive(void*, int la, const void* a, int lb, const void* b) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    while (la > 0 && pa[la - 1] == ' ') --la;
    while (lb > 0 && pb[lb - 1] == ' ') --lb;
    int c = std::memcmp(pa, pb, static_cast<size_t>(la < lb ? la : lb));
    if (c != 0) return c < 0 ? -1 : 1;
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

// standin_textptr(key, rowid, value): the text pointer of a row's text,
// ntext or image value (TEXTPTR); NULL for a NULL value, which has none.
void TextPtrFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[2]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string p = MakeTextPointer(static_cast<uint32_t>(sqlite3_value_int64(argv[0])),
                                          sqlite3_value_int64(argv[1]));
    sqlite3_result_blob(ctx, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
}

// standin_textptr_key(pointer) and standin_textptr_row(pointer): what a
// text pointer names (TEXTVALID); NULL for what is no pointer.
bool PointerArgument(sqlite3_value* v, uint32_t& key, int64_t& row) {
    if (sqlite3_value_type(v) != SQLITE_BLOB) return false;
    const void* p = sqlite3_value_blob(v);
    std::string bytes(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_value_bytes(v)));
    return ReadTextPointer(bytes, key, row);
}

void TextPtrKeyFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    uint32_t key = 0;
    int64_t row = 0;
    if (PointerArgument(argv[0], key, row)) sqlite3_result_int64(ctx, key);
    else sqlite3_result_null(ctx);
}

void TextPtrRowFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    uint32_t key = 0;
    int64_t row = 0;
    if (PointerArgument(argv[0], key, row)) sqlite3_result_int64(ctx, row);
    else sqlite3_result_null(ctx);
}

// standin_smalldatetime(value): a smalldatetime as SQL Server stores one,
// to the minute: 29.998 seconds or less round down, 29.999 or more up. A
// value that is no text (NULL, a number) passes as it is.
void SmallDateTimeFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    int64_t ms = 0;
    if (!DateTimeMs(ValueText(argv[0]), false, ms)) {
        sqlite3_result_error(ctx, "Syntax error converting character string to smalldatetime data type.", -1);
        return;
    }
    const std::string out = DateTimeText((ms + 30000) / 60000 * 60000);
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The characters of a UTF-8 text as SQL Server counts them: one a
// character of the code page or a UTF-16 unit (two for a character beyond
// the Basic Multilingual Plane).
size_t CharacterCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

// The first `count` characters of a UTF-8 text (CharacterCount's way).
std::string FirstCharacters(const std::string& s, size_t count) {
    size_t n = 0, i = 0;
    for (; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            const size_t width = c >= 0xF0 ? 2 : 1;
            if (n + width > count) break;
            n += width;
        }
    }
    return s.substr(0, i);
}

// standin_fit(value, kind, length): a value as a character or binary
// column of `length` stores it. kind 'c' (char, nchar) pads a text with
// blanks, 'b' (binary) pads bytes with zeros, 'v' (varchar, nvarchar) and
// 'x' (varbinary) keep the value as it is. A value longer than the column
// is refused with SQL Server's error 8152, except that blanks past a
// character column's length are dropped, as SQL Server drops them. An
// integer going to a character column is its decimal text first; NULL and
// other values pass as they are.
void FitFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    const std::string kind = ValueText(argv[1]);
    const size_t length = static_cast<size_t>(sqlite3_value_int64(argv[2]));
    const bool binary = kind == "b" || kind == "x";
    if (kind.empty() || (binary ? type != SQLITE_BLOB : type != SQLITE_TEXT && type != SQLITE_INTEGER)) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    constexpr const char* kTruncated = "String or binary data would be truncated.";
    if (binary) {
        const void* p = sqlite3_value_blob(argv[0]);
        std::string bytes(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
        if (bytes.size() > length) {
            sqlite3_result_error(ctx, kTruncated, -1);
            return;
        }
        if (kind == "b") bytes.resize(length, '\0');
        sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return;
    }
    std::string text = ValueText(argv[0]);
    size_t count = CharacterCount(text);
    if (count > length) {
        const std::string kept = FirstCharacters(text, length);
        if (text.find_first_not_of(' ', kept.size()) != std::string::npos) {
            sqlite3_result_error(ctx, kTruncated, -1);
            return;
        }
        text = kept;
        count = CharacterCount(text);
    }
    if (kind == "c" && count < length) text.append(length - count, ' ');
    sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

void Session::RegisterFunctions() {
    const int flags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
    sqlite3_create_function(m_db, "standin_xor", -1, flags | SQLITE_DETERMINISTIC, this, XorFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_add", 2, flags | SQLITE_DETERMINISTIC, this, AddFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_sub", 2, flags | SQLITE_DETERMINISTIC, this, SubtractFunction, nullptr,
                            nullptr);
    sqlite3_create_function(m_db, "standin_getdate", 0, flags, this, GetDateFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_datalength", 1, flags | SQLITE_DETERMINISTIC, this, DataLengthFunction,
                            nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_object_id", 1, flags, this, ObjectIdFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_rowversion", 1, flags | SQLITE_DETERMINISTIC, this, RowVersionFunction,
                            nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_datetime", 1, flags | SQLITE_DETERMINISTIC, this, DateTimeFunction,
                            nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_smalldatetime", 1, flags | SQLITE_DETERMINISTIC, nullptr,
                            SmallDateTimeFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_fit", 3, flags | SQLITE_DETERMINISTIC, nullptr, FitFunction, nullptr,
                            nullptr);
    sqlite3_create_function(m_db, "standin_datestyle", 2, flags | SQLITE_DETERMINISTIC, this, DateStyleFunction,
                            nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_dupignored", 0, flags, this, DupIgnoredFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_stamping", 0, flags, this, StampingFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_rowlocked", 3, flags, this, RowLockedFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_textptr", 3, flags | SQLITE_DETERMINISTIC, this, TextPtrFunction, nullptr,
                            nullptr);
    sqlite3_create_function(m_db, "standin_textptr_key", 1, flags | SQLITE_DETERMINISTIC, this, TextPtrKeyFunction,
                            nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_textptr_row", 1, flags | SQLITE_DETERMINISTIC, this, TextPtrRowFunction,
                            nullptr, nullptr);
    sqlite3_create_collation(m_db, "standin_ci", SQLITE_UTF8, nullptr, CompareCaseInsensitive);
    sqlite3_create_collation(m_db, "standin_cs", SQLITE_UTF8, nullptr, CompareCaseSensitive);
}
// SQL Server's +: concatenation when either side is a character string,
// arithmetic otherwise; NULL on either side gives NULL.
void Session::AddFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
    if (ta == SQLITE_NULL || tb == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    if (ta == SQLITE_TEXT || tb == SQLITE_TEXT) {
        std::string s(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                      static_cast<size_t>(sqlite3_value_bytes(argv[0])));
        s.append(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])),
                 static_cast<size_t>(sqlite3_value_bytes(argv[1])));
        sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return;
    }
    if (ta == SQLITE_BLOB && tb == SQLITE_BLOB) {
        std::string s;
        if (const void* p = sqlite3_value_blob(argv[0]))
            s.append(static_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(argv[0])));
        if (const void* p = sqlite3_value_blob(argv[1]))
            s.append(static_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(argv[1])));
        sqlite3_result_blob(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return;
    }
    if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER) {
        int64_t r;
        if (!__builtin_add_overflow(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]), &r)) {
            sqlite3_result_int64(ctx, r);
            return;
        }
        sqlite3_result_error(ctx, "Arithmetic overflow error converting expression to data type int.", -1);
        return;
    }
    sqlite3_result_double(ctx, sqlite3_value_double(argv[0]) + sqlite3_value_double(argv[1]));
}

// SQL Server's ^ over a run of operands, ((a ^ b) ^ c) ...: the bitwise
// exclusive or of integers; NULL anywhere gives NULL. Other values are taken
// as integers, as SQLite's own bitwise operators take them.
void Session::XorFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    int64_t result = 0;
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
        result ^= sqlite3_value_int64(argv[i]);
    }
    sqlite3_result_int64(ctx, result);
}

void Session::GetDateFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
}

// datalength(): the bytes a value holds; NULL for NULL.
void Session::DataLengthFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL: sqlite3_result_null(ctx); break;
    case SQLITE_INTEGER: sqlite3_result_int(ctx, 4); break;
    case SQLITE_FLOAT: sqlite3_result_int(ctx, 8); break;
    default: sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0])); break;
    }
}

// object_id('name'): the sysobjects id, NULL when there is no such object.
void Session::ObjectIdFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Session* self = static_cast<Session*>(sqlite3_user_data(ctx));
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string name = ValueText(argv[0]);
    std::vector<std::string> parts;
    if (!Catalog::SplitObjectName(name, parts) || parts.empty()) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string db = parts.size() == 3 ? parts[0] : "";
    if (parts.back().rfind("##", 0) == 0) db = "tempdb";
    std::string objectName = parts.size() >= 2 && !parts[parts.size() - 2].empty()
                                 ? parts[parts.size() - 2] + "." + parts.back()
                                 : parts.back();
    std::string schema;
    int32_t id = 0;
    if (db.empty() || Lower(db) == Lower(self->m_currentDb)) {
        Wire::Diag ignored;
        if (self->Schema("", schema, ignored)) id = Catalog::ObjectId(self->m_db, objectName, schema);
    } else {
        // Nothing can be attached while a statement runs: a database not
        // attached already is looked into through a connection of its own.
        Catalog::DatabaseEntry entry;
        if (Catalog::FindDatabase(self->m_dir, db, entry)) {
            auto it = self->m_attached.find(Lower(entry.name));
            if (it != self->m_attached.end()) {
                id = Catalog::ObjectId(self->m_db, objectName, it->second);
            } else {
                std::string err;
                std::unique_ptr<sqlite3, Catalog::DatabaseCloser> other(
                    Catalog::OpenDatabaseFile(entry.path, false, err));
                if (other) id = Catalog::ObjectId(other.get(), objectName, "main");
            }
        }
    }
    if (id) sqlite3_result_int(ctx, id);
    else sqlite3_result_null(ctx);
}

// Counts a row the IGNORE_DUP_KEY trigger leaves out.
void Session::DupIgnoredFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* self = static_cast<Session*>(sqlite3_user_data(ctx));
    ++self->m_dupsIgnored;
    sqlite3_result_null(ctx);
}

// A timestamp column's value: the database's row version as 8 bytes, most
// significant first, as SQL Server shows it.
void Session::StampingFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_int(ctx, static_cast<Session*>(sqlite3_user_data(ctx))->m_stamping ? 1 : 0);
}

void Session::RowVersionFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    uint64_t v = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
    unsigned char b[8];
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    sqlite3_result_blob(ctx, b, 8, SQLITE_TRANSIENT);
}

void Session::DateTimeFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    std::string in = ValueText(argv[0]);
    std::string out = NormalizeDateTime(in);
    if (out.empty()) {
        sqlite3_result_error(ctx, "Syntax error converting datetime from character string.", -1);
        return;
    }
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// convert(varchar, datetime, style) for the styles 120/20 (ODBC
// canonical), 121/21/126 (with milliseconds), 112 (yyyymmdd), 108
// (hh:mi:ss), 101 (mm/dd/yyyy) and 103 (dd/mm/yyyy); other values pass.
void Session::DateStyleFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    std::string in = ValueText(argv[0]);
    std::string dt = NormalizeDateTime(in);
    if (dt.empty()) {
        sqlite3_result_text(ctx, in.data(), static_cast<int>(in.size()), SQLITE_TRANSIENT);
        return;
    }
    int style = sqlite3_value_int(argv[1]);
    std::string out;
    switch (style) {
    case 20: case 120: out = dt.substr(0, 19); break;
    case 21: case 121: out = dt; break;
    case 126: out = dt.substr(0, 10) + "T" + dt.substr(11); break;
    case 112: out = dt.substr(0, 4) + dt.substr(5, 2) + dt.substr(8, 2); break;
    case 108: case 8: out = dt.substr(11, 8); break;
    case 101: out = dt.substr(5, 2) + "/" + dt.substr(8, 2) + "/" + dt.substr(0, 4); break;
    case 103: out = dt.substr(8, 2) + "/" + dt.substr(5, 2) + "/" + dt.substr(0, 4); break;
    default: out = dt; break;
    }
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The server's default sort order: letters compare without regard to case
// and trailing blanks do not count ('U' = 'u ').
int Session::CompareCaseInsensitive(void*, int la, const void* a, int lb, const void* b) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    while (la > 0 && pa[la - 1] == ' ') --la;
    while (lb > 0 && pb[lb - 1] == ' ') --lb;
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        int ca = std::tolower(pa[i]), cb = std::tolower(pb[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}
}  // namespace Engine
}  // namespace SqlStandin
