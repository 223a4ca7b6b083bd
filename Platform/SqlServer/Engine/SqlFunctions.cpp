// The SQL functions and the collation a session registers on its SQLite
// connection: SQL Server's semantics where SQLite's own differ (+ on
// strings, datalength, object_id, datetime conversions, timestamp values,
// the default case-insensitive sort order).
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <memory>
#include <vector>

#include "Dates.h"
#include "Instance.h"
#include "Session.h"
#include "SystemRows.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {
namespace {

using Standin::Lower;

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

// What reading a text as a date gave: a date, a text that is no date (SQL
// Server's 241 or 295), or a date whose parts do not make one or lie
// outside the type's range (242 or 296: February 30, month 13, 1600).
enum class DateRead { Ok, NotADate, OutOfRange };

// The parts of a date text: one run of digits, of letters, or one
// separator (blanks only part them).
struct DatePiece {
    char kind;  // '9' digits, 'a' letters, else the separator itself
    std::string text;
};

std::vector<DatePiece> DatePieces(const std::string& in) {
    std::vector<DatePiece> out;
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        char kind = static_cast<char>(c);
        if (std::isdigit(c)) {
            kind = '9';
            while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) ++j;
        } else if (std::isalpha(c)) {
            kind = 'a';
            while (j < in.size() && std::isalpha(static_cast<unsigned char>(in[j]))) ++j;
        }
        out.push_back({kind, in.substr(i, j - i)});
        i = j;
    }
    return out;
}

// The month an English month name or its first three letters or more
// names (Jan, Janu, January), 0 for another word.
int MonthOfName(const std::string& word) {
    static const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                          "july",    "august",   "september", "october", "november", "december"};
    const std::string w = Lower(word);
    if (w.size() < 3) return 0;
    for (int m = 0; m < 12; ++m)
        if (std::strncmp(kMonths[m], w.c_str(), w.size()) == 0 && w.size() <= std::strlen(kMonths[m])) return m + 1;
    return 0;
}

// A year as SQL Server reads it: two digits are 1950-2049 (its two digit
// year cutoff, 2049), four as they stand; -1 for another count of digits.
int YearOf(const std::string& digits) {
    if (digits.size() != 2 && digits.size() != 4) return -1;
    const int v = std::atoi(digits.c_str());
    if (digits.size() == 2) return v < 50 ? 2000 + v : 1900 + v;
    return v;
}

struct DateParts {
    int y = 1900, mo = 1, d = 1, h = 0, mi = 0, s = 0, ms = 0;
    bool iso = false;  // the date and time parted by T (ISO 8601)
};

// Reads the time among `p` (hh:mi[:ss[:mmm|.fff]][AM|PM], or hh AM|PM)
// and takes its pieces out. NotADate for a malformed time, OutOfRange for
// parts past their range (25:00, 13:00PM).
DateRead TakeTime(std::vector<DatePiece>& p, DateParts& f) {
    size_t at = 0;
    auto isMeridian = [](const DatePiece& x) {
        return x.kind == 'a' && (Lower(x.text) == "am" || Lower(x.text) == "pm");
    };
    for (; at < p.size(); ++at)
        if (p[at].kind == '9' && at + 1 < p.size() && (p[at + 1].kind == ':' || isMeridian(p[at + 1]))) break;
    if (at == p.size()) {
        for (const DatePiece& x : p)
            if (x.kind == ':' || isMeridian(x)) return DateRead::NotADate;
        return DateRead::Ok;
    }
    size_t q = at;
    auto number = [&](int& v, size_t maxDigits) {
        if (q >= p.size() || p[q].kind != '9' || p[q].text.size() > maxDigits) return false;
        v = std::atoi(p[q++].text.c_str());
        return true;
    };
    auto sep = [&](char c) {
        if (q + 1 >= p.size() || p[q].kind != c || p[q + 1].kind != '9') return false;
        ++q;
        return true;
    };
    if (!number(f.h, 2)) return DateRead::NotADate;
    bool minutes = false;
    if (sep(':')) {
        if (!number(f.mi, 2)) return DateRead::NotADate;
        minutes = true;
        if (sep(':')) {
            if (!number(f.s, 2)) return DateRead::NotADate;
            if (sep(':')) {
                // After a colon, milliseconds as a number (:5 is .005).
                if (!number(f.ms, 3)) return DateRead::NotADate;
            } else if (sep('.')) {
                // After a point, a fraction (.5 is .500); digits past the
                // third do not count.
                const std::string& digits = p[q++].text;
                f.ms = 0;
                for (size_t i = 0; i < 3; ++i) f.ms = f.ms * 10 + (i < digits.size() ? digits[i] - '0' : 0);
            }
        }
    }
    bool meridian = false, pm = false;
    if (q < p.size() && isMeridian(p[q])) {
        meridian = true;
        pm = Lower(p[q].text) == "pm";
        ++q;
    } else if (!minutes) {
        return DateRead::NotADate;
    }
    p.erase(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(q));
    // The T of 2024-01-02T10:00:00 parts the date from its time.
    if (at > 0 && at <= p.size() && p[at - 1].kind == 'a' && Lower(p[at - 1].text) == "t") {
        p.erase(p.begin() + static_cast<std::ptrdiff_t>(at - 1));
        f.iso = true;
    }
    if (meridian) {
        if (f.h > 12) return DateRead::OutOfRange;
        if (f.h == 12) f.h = 0;
        if (pm) f.h += 12;
    }
    if (f.h > 23 || f.mi > 59 || f.s > 59) return DateRead::OutOfRange;
    return DateRead::Ok;
}

// The date of three numbers parted by '/', '-' or '.', as SQL Server reads
// one: a number of four digits is the year wherever it stands, and the
// other two are the month and the day in the order SET DATEFORMAT (`order`,
// "mdy", "dmy", "ymd", "ydm", "myd" or "dym") gives those two (with dmy
// 2024-02-01 is January 2); without one every part stands where the order
// puts it, the year of one or two digits (two digit year cutoff 2049).
DateRead NumericDate(const std::array<const std::string*, 3>& parts, const std::string& order, DateParts& f) {
    size_t yearAt = 3;
    for (size_t i = 0; i < 3; ++i) {
        const size_t n = parts[i]->size();
        if (n == 4 && yearAt == 3) yearAt = i;
        else if (n > 2) return DateRead::NotADate;
    }
    if (yearAt == 3) yearAt = std::min<size_t>(order.find('y'), 2);
    const bool monthFirst = order.find('m') < order.find('d');
    size_t others[2], n = 0;
    for (size_t i = 0; i < 3; ++i)
        if (i != yearAt) others[n++] = i;
    const std::string& year = *parts[yearAt];
    f.y = YearOf(year.size() == 1 ? "0" + year : year);
    if (f.y < 0) return DateRead::NotADate;
    f.mo = std::atoi(parts[monthFirst ? others[0] : others[1]]->c_str());
    f.d = std::atoi(parts[monthFirst ? others[1] : others[0]]->c_str());
    return DateRead::Ok;
}

// "YYYY-MM-DD hh:mm:ss.fff": the form a datetime is held and sent in.
bool IsStoredDateTime(const std::string& text) {
    static const char kForm[] = "9999-99-99 99:99:99.999";
    if (text.size() != sizeof kForm - 1) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (kForm[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kForm[i]) return false;
    return true;
}

// Reads the date of `p` (the time taken out): three numbers parted by
// '/', '-' or '.' (NumericDate); yyyymmdd, yymmdd and yyyy alone; and the
// alphabetic forms with a month name before, between or after the day and
// year (Jan 2 2024, January 2, 2024, 2 Jan 2024, 2024 Jan 2; a day left
// out is the first). `order` is SET DATEFORMAT's.
DateRead TakeDate(const std::vector<DatePiece>& p, DateParts& f, const std::string& order) {
    int month = 0;
    std::vector<const DatePiece*> numbers;
    for (const DatePiece& x : p) {
        if (x.kind == 'a') {
            if (month || !(month = MonthOfName(x.text))) return DateRead::NotADate;
        } else if (x.kind == '9') {
            numbers.push_back(&x);
        }
    }
    if (month) {
        for (const DatePiece& x : p)
            if (x.kind != 'a' && x.kind != '9' && x.kind != ',') return DateRead::NotADate;
        f.mo = month;
        const DatePiece* day = nullptr;
        const DatePiece* year = nullptr;
        if (numbers.size() == 1) {
            year = numbers[0];
        } else if (numbers.size() == 2) {
            // The year is the number of four digits; with none, the day
            // comes first.
            const bool firstLong = numbers[0]->text.size() > 2, secondLong = numbers[1]->text.size() > 2;
            if (firstLong && secondLong) return DateRead::NotADate;
            day = firstLong ? numbers[1] : numbers[0];
            year = firstLong ? numbers[0] : numbers[1];
        } else {
            return DateRead::NotADate;
        }
        if ((day && day->text.size() > 2) || (!day && year->text.size() != 4)) return DateRead::NotADate;
        f.y = YearOf(year->text);
        if (f.y < 0) return DateRead::NotADate;
        f.d = day ? std::atoi(day->text.c_str()) : 1;
        return DateRead::Ok;
    }
    if (p.empty()) return DateRead::Ok;  // a time alone: 1900-01-01
    if (p.size() == 1 && p[0].kind == '9') {
        const std::string& t = p[0].text;
        if (t.size() == 8 || t.size() == 6) {
            const size_t yl = t.size() - 4;
            f.y = YearOf(t.substr(0, yl));
            f.mo = std::atoi(t.substr(yl, 2).c_str());
            f.d = std::atoi(t.substr(yl + 2, 2).c_str());
            return DateRead::Ok;
        }
        if (t.size() == 4) {
            f.y = YearOf(t);
            return DateRead::Ok;
        }
        return DateRead::NotADate;
    }
    if (p.size() != 5 || numbers.size() != 3 || p[1].kind != p[3].kind ||
        (p[1].kind != '-' && p[1].kind != '/' && p[1].kind != '.'))
        return DateRead::NotADate;
    return NumericDate({&p[0].text, &p[2].text, &p[4].text}, f.iso ? std::string("ymd") : order, f);
}

// Reads a datetime text (a date with or without a time, a time alone on
// 1900-01-01) into "YYYY-MM-DD hh:mm:ss.fff", the time rounded to the
// 1/300 second a datetime counts in. `order` is SET DATEFORMAT's. A value
// the stand-in holds (a datetime column's, variable's or parameter's) is
// in that form and is year, month and day whatever the order; character
// text a statement gave (`text`: a string, a character column or
// variable) is read in the order even in that form, as SQL Server reads
// it.
DateRead NormalizeDateTime(const std::string& in, std::string& out, const std::string& order, bool text = false) {
    std::vector<DatePiece> pieces = DatePieces(in);
    if (pieces.empty()) return DateRead::NotADate;
    DateParts f;
    DateRead r = TakeTime(pieces, f);
    if (r == DateRead::Ok) r = TakeDate(pieces, f, !text && IsStoredDateTime(in) ? std::string("ymd") : order);
    if (r != DateRead::Ok) return r;
    if (f.mo < 1 || f.mo > 12 || f.d < 1 || f.y < 1753 || f.y > 9999) return DateRead::OutOfRange;
    int64_t days = DaysFromCivil(f.y, f.mo, f.d);
    int cy, cm, cd;
    CivilFromDays(days, cy, cm, cd);
    if (cy != f.y || cm != f.mo || cd != f.d) return DateRead::OutOfRange;  // no such day (February 30)
    // A datetime counts time in 1/300 seconds: the milliseconds round to
    // the nearest tick (.002 is .003, .999 the next second) and the tick
    // shows as the nearest millisecond (.000, .003, .007).
    int64_t msOfDay = ((f.h * 60 + f.mi) * 60 + f.s) * 1000 + f.ms;
    int64_t ticks = (msOfDay * 3 + 5) / 10;
    msOfDay = (ticks * 10 + 1) / 3;
    if (msOfDay >= kMsPerDay) {
        msOfDay -= kMsPerDay;
        CivilFromDays(++days, cy, cm, cd);
        if (cy > 9999) return DateRead::OutOfRange;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", cy, cm, cd,
                  static_cast<int>(msOfDay / 3600000), static_cast<int>(msOfDay / 60000 % 60),
                  static_cast<int>(msOfDay / 1000 % 60), static_cast<int>(msOfDay % 1000));
    out = buf;
    return DateRead::Ok;
}

// "YYYY-MM-DD hh:mm:ss.fff" of a datetime text; empty when it is none.
std::string NormalizeDateTime(const std::string& in) {
    std::string out;
    return NormalizeDateTime(in, out, "mdy") == DateRead::Ok ? out : std::string();
}

// A datetime text as milliseconds from 1970-01-01; a time alone
// ("01:00:00.000") is that time on 1900-01-01, SQL Server's day zero, as
// its conversion of a string to datetime makes it.
DateRead DateTimeMs(const std::string& text, int64_t& ms, const std::string& order, bool character = false) {
    std::string canonical;
    const DateRead r = NormalizeDateTime(text, canonical, order, character);
    if (r != DateRead::Ok) return r;
    int y, mo, d, h, mi, sec, milli;
    if (std::sscanf(canonical.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &milli) != 7)
        return DateRead::NotADate;
    ms = DaysFromCivil(y, mo, d) * kMsPerDay + ((h * 60 + mi) * 60 + sec) * 1000 + milli;
    return DateRead::Ok;
}

constexpr const char* kDateTimeRange =
    "The conversion of a char data type to a datetime data type resulted in an out-of-range datetime value.";
constexpr const char* kSmallDateTimeRange =
    "The conversion of char data type to smalldatetime data type resulted in an out-of-range smalldatetime value.";

// The text of a datetime ("YYYY-MM-DD hh:mm:ss.fff") in a CONVERT style
// as SQL Server writes it: 0/100 "Jan  2 2024 10:00AM" (the day and the
// hour padded with a blank), 9/109 "Jan  2 2024 10:00:00:000AM", 13/113
// "02 Jan 2024 10:00:00:000", 1-7, 10-12 and 101-107, 110-112 the date
// alone (without and with the century), 8/108 and 14/114 the time alone,
// 20/120, 21/121 and 126 the ODBC and ISO forms. Another style gives the
// canonical text.
std::string DateStyleText(const std::string& dt, int style) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int y, mo, d, h, mi, s, ms;
    if (std::sscanf(dt.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms) != 7 || mo < 1 || mo > 12)
        return dt;
    const char* mon = kMonths[mo - 1];
    const int h12 = h % 12 == 0 ? 12 : h % 12;
    const char* ampm = h < 12 ? "AM" : "PM";
    const bool century = style >= 100;
    const int yy = century ? y : y % 100;
    const int yw = century ? 4 : 2;
    char buf[64];
    switch (style) {
    case 0: case 100: std::snprintf(buf, sizeof buf, "%s %2d %04d %2d:%02d%s", mon, d, y, h12, mi, ampm); break;
    case 9: case 109:
        std::snprintf(buf, sizeof buf, "%s %2d %04d %2d:%02d:%02d:%03d%s", mon, d, y, h12, mi, s, ms, ampm);
        break;
    case 13: case 113: std::snprintf(buf, sizeof buf, "%02d %s %04d %02d:%02d:%02d:%03d", d, mon, y, h, mi, s, ms); break;
    case 1: case 101: std::snprintf(buf, sizeof buf, "%02d/%02d/%0*d", mo, d, yw, yy); break;
    case 2: case 102: std::snprintf(buf, sizeof buf, "%0*d.%02d.%02d", yw, yy, mo, d); break;
    case 3: case 103: std::snprintf(buf, sizeof buf, "%02d/%02d/%0*d", d, mo, yw, yy); break;
    case 4: case 104: std::snprintf(buf, sizeof buf, "%02d.%02d.%0*d", d, mo, yw, yy); break;
    case 5: case 105: std::snprintf(buf, sizeof buf, "%02d-%02d-%0*d", d, mo, yw, yy); break;
    case 6: case 106: std::snprintf(buf, sizeof buf, "%02d %s %0*d", d, mon, yw, yy); break;
    case 7: case 107: std::snprintf(buf, sizeof buf, "%s %02d, %0*d", mon, d, yw, yy); break;
    case 10: case 110: std::snprintf(buf, sizeof buf, "%02d-%02d-%0*d", mo, d, yw, yy); break;
    case 11: case 111: std::snprintf(buf, sizeof buf, "%0*d/%02d/%02d", yw, yy, mo, d); break;
    case 12: case 112: std::snprintf(buf, sizeof buf, "%0*d%02d%02d", yw, yy, mo, d); break;
    case 8: case 108: std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s); break;
    case 14: case 114: std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03d", h, mi, s, ms); break;
    case 20: case 120: return dt.substr(0, 19);
    case 126: return dt.substr(0, 10) + "T" + dt.substr(11);
    default: return dt;
    }
    return buf;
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
    const std::string& order = *static_cast<const std::string*>(sqlite3_user_data(ctx));
    int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
    if (ta == SQLITE_NULL || tb == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    int64_t left = 0;
    // A text on the left that spells a number ('7' - 2, '2024' - 1) is that
    // number, not a date.
    if (ta == SQLITE_TEXT && sqlite3_value_numeric_type(argv[0]) == SQLITE_TEXT &&
        DateTimeMs(ValueText(argv[0]), left, order) == DateRead::Ok) {
        int64_t right = 0;
        const int64_t dayZero = DaysFromCivil(1900, 1, 1) * kMsPerDay;
        bool ok = true;
        if (tb == SQLITE_TEXT) {
            ok = DateTimeMs(ValueText(argv[1]), right, order) == DateRead::Ok;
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

// A smalldatetime text as the type holds it, to the minute: 29.998
// seconds or less round down, 29.999 or more up; 1900-01-01 to 2079-06-06
// 23:59.
DateRead SmallDateTimeText(const std::string& text, std::string& out, const std::string& order,
                           bool character = false) {
    int64_t ms = 0;
    const DateRead r = DateTimeMs(text, ms, order, character);
    if (r != DateRead::Ok) return r;
    // Minutes rounded to the nearest, also before 1970 (ms below zero).
    const int64_t half = ms + 30000;
    const int64_t minutes = half / 60000 - (half % 60000 < 0 ? 1 : 0);
    if (minutes < DaysFromCivil(1900, 1, 1) * 1440 || minutes >= DaysFromCivil(2079, 6, 7) * 1440)
        return DateRead::OutOfRange;
    out = DateTimeText(minutes * 60000);
    return DateRead::Ok;
}

// standin_smalldatetime(value[, text]): a smalldatetime as SQL Server
// stores one (SmallDateTimeText); `text` 1 for character text a statement
// gave. A value that is no text (NULL, a number) passes as it is.
void SmallDateTimeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    std::string out;
    switch (SmallDateTimeText(ValueText(argv[0]), out, *static_cast<const std::string*>(sqlite3_user_data(ctx)),
                              argc > 1 && sqlite3_value_int(argv[1]) != 0)) {
    case DateRead::Ok: sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT); break;
    case DateRead::NotADate:
        sqlite3_result_error(ctx, "Syntax error converting character string to smalldatetime data type.", -1);
        break;
    case DateRead::OutOfRange: sqlite3_result_error(ctx, kSmallDateTimeRange, -1); break;
    }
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

// The characters of a UTF-8 text in the server's single-byte code page:
// one a character (a character the code page lacks is stored as one '?').
size_t CodePageCharacters(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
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

// A number in decimal digits: its sign, the digits before the point
// (no leading zeros) and after it.
struct ExactNumber {
    bool negative = false;
    std::string whole, fraction;
};

// Reads "[+|-]digits[.digits][e[+|-]digits]" (blanks around it), false
// for anything else or an exponent past what any type holds.
bool ParseExactNumber(const std::string& text, ExactNumber& n) {
    size_t p = text.find_first_not_of(" \t"), z = text.find_last_not_of(" \t");
    if (p == std::string::npos) return false;
    n = ExactNumber();
    if (text[p] == '+' || text[p] == '-') n.negative = text[p++] == '-';
    std::string digits;
    long point = -1;
    for (; p <= z && (std::isdigit(static_cast<unsigned char>(text[p])) || text[p] == '.'); ++p) {
        if (text[p] == '.') {
            if (point >= 0) return false;
            point = static_cast<long>(digits.size());
        } else {
            digits += text[p];
        }
    }
    if (digits.empty()) return false;
    if (point < 0) point = static_cast<long>(digits.size());
    if (p <= z) {
        if (text[p] != 'e' && text[p] != 'E') return false;
        ++p;
        bool minus = false;
        if (p <= z && (text[p] == '+' || text[p] == '-')) minus = text[p++] == '-';
        if (p > z) return false;
        long exponent = 0;
        for (; p <= z; ++p) {
            if (!std::isdigit(static_cast<unsigned char>(text[p])) || exponent > 1000) return false;
            exponent = exponent * 10 + (text[p] - '0');
        }
        point += minus ? -exponent : exponent;
    }
    if (point < 0) digits.insert(0, static_cast<size_t>(-point), '0'), point = 0;
    if (point > static_cast<long>(digits.size())) digits.append(static_cast<size_t>(point) - digits.size(), '0');
    n.whole = digits.substr(0, static_cast<size_t>(point));
    n.fraction = digits.substr(static_cast<size_t>(point));
    n.whole.erase(0, std::min(n.whole.find_first_not_of('0'), n.whole.size()));
    return true;
}

// Rounds to `scale` digits after the point, half away from zero, as SQL
// Server rounds a value into a decimal or money column.
void RoundExactNumber(ExactNumber& n, int scale) {
    const size_t keep = static_cast<size_t>(std::max(scale, 0));
    if (n.fraction.size() <= keep) {
        n.fraction.append(keep - n.fraction.size(), '0');
        return;
    }
    const bool up = n.fraction[keep] >= '5';
    n.fraction.resize(keep);
    if (!up) return;
    std::string all = n.whole + n.fraction;
    size_t k = all.size();
    while (k > 0 && all[k - 1] == '9') all[--k] = '0';
    if (k == 0) all.insert(0, 1, '1');
    else ++all[k - 1];
    n.whole = all.substr(0, all.size() - keep);
    n.fraction = all.substr(all.size() - keep);
}

// The value as an exact-number column keeps it (ExactStoredValue).
void StoreExactNumber(sqlite3_context* ctx, const ExactNumber& n) {
    const Wire::Value v = Catalog::ExactStoredValue((n.negative ? "-" : "") + (n.whole.empty() ? "0" : n.whole) +
                                                    (n.fraction.empty() ? "" : "." + n.fraction));
    if (v.kind == Wire::ValueKind::Int) sqlite3_result_int64(ctx, v.i);
    else if (v.kind == Wire::ValueKind::Real) sqlite3_result_double(ctx, v.r);
    else sqlite3_result_text(ctx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
}

// The shortest text that reads back as the same double.
std::string ShortestText(double d) {
    char text[40];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, d);
        if (std::strtod(text, nullptr) == d) break;
    }
    return text;
}

// standin_number(value, type): a value as a column of the numeric type
// (bit, tinyint .. bigint, decimal(p,s), numeric, money, smallmoney) stores
// it, as SQL Server converts it: a bit is 1 for any value but 0 (and for
// 'true'), an integer type truncates a fraction, decimal and money round
// to their scale; a value past the type's range is refused with SQL
// Server's arithmetic overflow (220 for tinyint and smallint, 8115 for the
// others), text that is no number with 245. NULL and binary values pass
// as they are; an integer stays exact.
void NumberFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    int kind = sqlite3_value_type(argv[0]);
    if (kind == SQLITE_NULL || kind == SQLITE_BLOB) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const std::string type = ValueText(argv[1]);
    const size_t open = type.find('(');
    const std::string base = type.substr(0, open);
    int64_t i = 0;
    double d = 0;
    if (kind == SQLITE_TEXT) {
        std::string text = ValueText(argv[0]);
        const size_t a = text.find_first_not_of(" \t"), z = text.find_last_not_of(" \t");
        text = a == std::string::npos ? "" : text.substr(a, z - a + 1);
        char* end = nullptr;
        if (base == "bit" && (strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "false") == 0)) {
            sqlite3_result_int(ctx, strcasecmp(text.c_str(), "true") == 0);
            return;
        }
        errno = 0;
        const long long n = std::strtoll(text.c_str(), &end, 10);
        if (!text.empty() && *end == 0 && errno == 0) {
            i = n;
            kind = SQLITE_INTEGER;
        } else {
            d = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != 0) {
                const std::string msg = "Syntax error converting the varchar value '" + text +
                                        "' to a column of data type " + base + ".";
                sqlite3_result_error(ctx, msg.c_str(), -1);
                return;
            }
            kind = SQLITE_FLOAT;
        }
    } else if (kind == SQLITE_INTEGER) {
        i = sqlite3_value_int64(argv[0]);
    } else {
        d = sqlite3_value_double(argv[0]);
    }
    if (base == "bit") {
        sqlite3_result_int(ctx, kind == SQLITE_INTEGER ? i != 0 : d != 0);
        return;
    }
    struct Range {
        const char* name;
        int64_t lo, hi;
    };
    static const Range kIntegers[] = {{"tinyint", 0, 255},
                                      {"smallint", INT16_MIN, INT16_MAX},
                                      {"int", INT32_MIN, INT32_MAX},
                                      {"bigint", INT64_MIN, INT64_MAX}};
    for (const Range& r : kIntegers) {
        if (base != r.name) continue;
        bool fits = true;
        if (kind == SQLITE_FLOAT) {
            const double t = std::trunc(d);
            fits = base == "bigint" ? t >= -9223372036854775808.0 && t < 9223372036854775808.0
                                    : t >= static_cast<double>(r.lo) && t <= static_cast<double>(r.hi);
            if (fits) i = static_cast<int64_t>(t);
        } else {
            fits = i >= r.lo && i <= r.hi;
        }
        if (!fits) {
            const std::string shown = kind == SQLITE_FLOAT ? ValueText(argv[0]) : std::to_string(i);
            const std::string msg = base == "tinyint" || base == "smallint"
                                        ? "Arithmetic overflow error for data type " + base + ", value = " + shown + "."
                                        : "Arithmetic overflow error converting expression to data type " + base + ".";
            sqlite3_result_error(ctx, msg.c_str(), -1);
            return;
        }
        sqlite3_result_int64(ctx, i);
        return;
    }
    // decimal, numeric, money, smallmoney: the digits before the point that
    // the type holds, and its scale. The value is worked in decimal digits,
    // never through a double, so every digit the statement gave is kept.
    int precision = 18, scale = 0;
    if (base == "money") precision = 19, scale = 4;
    else if (base == "smallmoney") precision = 10, scale = 4;
    else if (open != std::string::npos) {
        precision = std::atoi(type.c_str() + open + 1);
        const size_t comma = type.find(',', open);
        scale = comma == std::string::npos ? 0 : std::atoi(type.c_str() + comma + 1);
    }
    const bool money = base == "money" || base == "smallmoney";
    const std::string overflow = money ? "Arithmetic overflow error converting expression to data type " + base + "."
                                       : "Arithmetic overflow error converting numeric to data type numeric.";
    std::string text;
    if (kind == SQLITE_INTEGER) text = std::to_string(i);
    else if (sqlite3_value_type(argv[0]) == SQLITE_TEXT) text = ValueText(argv[0]);
    else text = ShortestText(d);
    ExactNumber n;
    if (!ParseExactNumber(text, n)) {
        const std::string msg = sqlite3_value_type(argv[0]) == SQLITE_TEXT
                                    ? "Syntax error converting the varchar value '" + text +
                                          "' to a column of data type " + base + "."
                                    : overflow;
        sqlite3_result_error(ctx, msg.c_str(), -1);
        return;
    }
    RoundExactNumber(n, scale);
    bool fits = n.whole.size() <= static_cast<size_t>(precision - scale);
    if (money) {
        // money is a 64-bit count of ten-thousandths, smallmoney a 32-bit one.
        const std::string limit = base == "money" ? (n.negative ? "9223372036854775808" : "9223372036854775807")
                                                  : (n.negative ? "2147483648" : "2147483647");
        const std::string units = n.whole + n.fraction;
        const std::string digits = units.substr(std::min(units.find_first_not_of('0'), units.size()));
        fits = digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
    }
    if (!fits) {
        sqlite3_result_error(ctx, overflow.c_str(), -1);
        return;
    }
    StoreExactNumber(ctx, n);
}

// standin_len(value): LEN, the characters of a value without its trailing
// blanks (UTF-16 units, as CharacterCount counts them; bytes of binary);
// NULL for NULL.
void LenFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    if (type == SQLITE_BLOB) {
        sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
        return;
    }
    std::string text = ValueText(argv[0]);
    text.erase(text.find_last_not_of(' ') + 1);
    sqlite3_result_int64(ctx, static_cast<int64_t>(CharacterCount(text)));
}

}  // namespace

void Session::RegisterFunctions() {
    const int flags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
    sqlite3_create_function(m_db, "standin_xor", -1, flags | SQLITE_DETERMINISTIC, this, XorFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_add", 2, flags | SQLITE_DETERMINISTIC, this, AddFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_sub", 2, flags | SQLITE_DETERMINISTIC, &m_dateFormat, SubtractFunction,
                            nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_getdate", 0, flags, this, GetDateFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_datalength", 2, flags | SQLITE_DETERMINISTIC, this, DataLengthFunction,
                            nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_number", 2, flags | SQLITE_DETERMINISTIC, nullptr, NumberFunction, nullptr,
                            nullptr);
    sqlite3_create_function(m_db, "standin_len", 1, flags | SQLITE_DETERMINISTIC, nullptr, LenFunction, nullptr,
                            nullptr);
    sqlite3_create_function(m_db, "standin_object_id", 1, flags, this, ObjectIdFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_is_srvrolemember", 1, flags, this, IsSrvRoleMemberFunction, nullptr,
                            nullptr);
    sqlite3_create_function(m_db, "standin_objectproperty", 2, flags, this, ObjectPropertyFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_serverproperty", 1, flags, this, ServerPropertyFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_databasepropertyex", 2, flags, this, DatabasePropertyExFunction, nullptr,
                            nullptr);
    sqlite3_create_function(m_db, "standin_rowversion", 1, flags | SQLITE_DETERMINISTIC, this, RowVersionFunction,
                            nullptr, nullptr);
    for (int args = 1; args <= 2; ++args) {
        sqlite3_create_function(m_db, "standin_datetime", args, flags | SQLITE_DETERMINISTIC, this, DateTimeFunction,
                                nullptr, nullptr);
        sqlite3_create_function(m_db, "standin_smalldatetime", args, flags | SQLITE_DETERMINISTIC, &m_dateFormat,
                                SmallDateTimeFunction, nullptr, nullptr);
    }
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
    sqlite3_create_collation(m_db, "standin_ci", SQLITE_UTF8, nullptr, Catalog::CompareServerText);
    sqlite3_create_collation(m_db, "standin_cs", SQLITE_UTF8, nullptr, CompareCaseSensitive);
}
// SQL Server's +: concatenation when either side is a character string
// or both are binary, arithmetic otherwise; NULL on either side gives
// NULL. A binary value with a number is the integer its bytes spell
// (big-endian, the last eight), as SQL Server converts binary to the
// number's type.
void Session::AddFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
    if (ta == SQLITE_NULL || tb == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    if ((ta == SQLITE_BLOB) != (tb == SQLITE_BLOB) && ta != SQLITE_TEXT && tb != SQLITE_TEXT) {
        sqlite3_value* binary = argv[ta == SQLITE_BLOB ? 0 : 1];
        sqlite3_value* number = argv[ta == SQLITE_BLOB ? 1 : 0];
        const unsigned char* p = static_cast<const unsigned char*>(sqlite3_value_blob(binary));
        uint64_t bits = 0;
        for (int i = 0, n = sqlite3_value_bytes(binary); p && i < n; ++i) bits = bits << 8 | p[i];
        const int64_t value = static_cast<int64_t>(bits);
        int64_t r;
        if (sqlite3_value_type(number) != SQLITE_INTEGER)
            sqlite3_result_double(ctx, static_cast<double>(value) + sqlite3_value_double(number));
        else if (!__builtin_add_overflow(value, sqlite3_value_int64(number), &r))
            sqlite3_result_int64(ctx, r);
        else
            sqlite3_result_error(ctx, "Arithmetic overflow error converting expression to data type int.", -1);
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
    // A datetime, to its 1/300 second.
    const std::string now = NormalizeDateTime(buf);
    sqlite3_result_text(ctx, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
}

// standin_datalength(value, bytes): DATALENGTH, the bytes a value holds
// as SQL Server stores it; NULL for NULL. `bytes` is what the translator
// knows of the value's type (TypeBytes): its fixed size; -2 for a
// national type, two bytes a UTF-16 unit; -1 for the value's own: a
// character of the server's single-byte code page one byte, binary its
// bytes, an integer 4 and a float 8.
void Session::DataLengthFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    const int64_t bytes = sqlite3_value_int64(argv[1]);
    if (type == SQLITE_NULL) sqlite3_result_null(ctx);
    else if (bytes > 0) sqlite3_result_int64(ctx, bytes);
    else if (type == SQLITE_BLOB) sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
    else if (bytes == -2) sqlite3_result_int64(ctx, 2 * static_cast<int64_t>(CharacterCount(ValueText(argv[0]))));
    else if (type == SQLITE_INTEGER) sqlite3_result_int(ctx, 4);
    else if (type == SQLITE_FLOAT) sqlite3_result_int(ctx, 8);
    else sqlite3_result_int64(ctx, static_cast<int64_t>(CodePageCharacters(ValueText(argv[0]))));
}


// IS_SRVROLEMEMBER('role') for the session's login: 1 or 0 for sysadmin
// (the role the catalogue records: syslogins.sysadmin), NULL for a name that
// is no fixed server role. The other fixed roles are not played: asking for
// one is an error rather than an answer the stand-in cannot back.
void Session::IsSrvRoleMemberFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Session* self = static_cast<Session*>(sqlite3_user_data(ctx));
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string role = Lower(ValueText(argv[0]));
    if (role == "sysadmin") {
        sqlite3_result_int(ctx, Catalog::IsSysadmin(self->m_dir, self->m_login) ? 1 : 0);
        return;
    }
    static const char* const kOtherRoles[] = {"serveradmin", "setupadmin", "securityadmin", "processadmin",
                                              "dbcreator",   "diskadmin",  "bulkadmin"};
    for (const char* other : kOtherRoles) {
        if (role == other) {
            sqlite3_result_error(ctx, "IS_SRVROLEMEMBER is played for the sysadmin role only.", -1);
            return;
        }
    }
    sqlite3_result_null(ctx);
}

// object_id('name'): the sysobjects id, NULL when there is no such object.
namespace {

bool IsProperty(sqlite3_value* v, const char* name) {
    return sqlite3_value_type(v) != SQLITE_NULL && strcasecmp(ValueText(v).c_str(), name) == 0;
}

}  // namespace

void Session::ServerPropertyFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Session* self = static_cast<Session*>(sqlite3_user_data(ctx));
    if (!IsProperty(argv[0], "Collation")) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_text(ctx, self->m_config.collation.c_str(), -1, SQLITE_TRANSIENT);
}

void Session::DatabasePropertyExFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Session* self = static_cast<Session*>(sqlite3_user_data(ctx));
    std::string collation;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || !IsProperty(argv[1], "Collation") ||
        !Catalog::FindDatabaseCollation(self->m_dir, ValueText(argv[0]), collation)) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_text(ctx, collation.c_str(), -1, SQLITE_TRANSIENT);
}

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

// OBJECTPROPERTY(id, property), as SQL Server 2000 answers it from the
// object's catalogue rows. A property of one kind of object (a table's
// Table..., a constraint's Cnst..., a trigger's Exec...Trigger) is NULL
// for an object of another kind, as for an unknown id or property.
bool Session::ObjectProperty(int32_t id, const std::string& property, int64_t& value) {
    std::string schema;
    Wire::Diag ignored;
    if (!Schema("", schema, ignored)) return false;
    const std::string q = QuoteIdent(schema) + ".";
    // The first column of the query's first row (?1 the id), 0 without one.
    auto first = [&](const std::string& sql) -> int64_t {
        StmtPtr s = PrepareRaw(m_db, sql);
        if (!s) return 0;
        sqlite3_bind_int(s.get(), 1, id);
        return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
    };
    StmtPtr object = PrepareRaw(m_db, "SELECT rtrim(xtype), status, parent_obj, uid, instrig, updtrig, deltrig FROM " +
                                          q + "sysobjects WHERE id = ?1");
    if (!object) return false;
    sqlite3_bind_int(object.get(), 1, id);
    if (sqlite3_step(object.get()) != SQLITE_ROW) return false;
    const std::string xtype = ColumnText(object.get(), 0);
    const uint32_t status = static_cast<uint32_t>(sqlite3_column_int64(object.get(), 1));
    const int32_t parent = sqlite3_column_int(object.get(), 2);
    const bool table = xtype == "U" || xtype == "S";
    const bool constraint =
        xtype == "C" || xtype == "F" || xtype == "PK" || xtype == "UQ" || (xtype == "D" && parent != 0);
    const bool trigger = xtype == "TR";
    const std::string p = Lower(property);
    // Of any object: its kind, its owner, its text.
    static const std::map<std::string, std::vector<std::string>> kKinds = {
        {"istable", {"U", "S"}},  {"isusertable", {"U"}},     {"issystemtable", {"S"}},  {"isview", {"V"}},
        {"isprocedure", {"P"}},   {"isextendedproc", {"X"}},  {"istrigger", {"TR"}},     {"isrule", {"R"}},
        {"isscalarfunction", {"FN"}}, {"isinlinefunction", {"IF"}}, {"istablefunction", {"TF"}},
        {"isprimarykey", {"PK"}}, {"isforeignkey", {"F"}},    {"ischeckcnst", {"C"}},    {"isuniquecnst", {"UQ"}},
        {"ismsshipped", {"S"}}};
    if (auto k = kKinds.find(p); k != kKinds.end()) {
        value = std::find(k->second.begin(), k->second.end(), xtype) != k->second.end();
        return true;
    }
    if (p == "isconstraint" || p == "isdefaultcnst" || p == "isdefault") {
        // A DEFAULT of a column is a constraint; one made by CREATE DEFAULT
        // (no table) is a default.
        value = p == "isconstraint" ? constraint : xtype == "D" && (parent != 0) == (p == "isdefaultcnst");
        return true;
    }
    if (p == "ownerid") return value = sqlite3_column_int(object.get(), 3), true;
    if (p == "isencrypted") {
        value = first("SELECT 1 FROM " + q + "syscomments WHERE id = ?1 AND (status & 1) <> 0") != 0;
        return true;
    }
    if (trigger && p.rfind("exec", 0) == 0) {
        TriggerDefinition def;
        std::string text;
        const bool read = StoredTrigger(StoredModuleText(schema, id), def, text);
        if (p == "execistriggerdisabled") return value = (status & Image::kTriggerDisabled) != 0, true;
        if (p == "execisinsteadoftrigger" || p == "execisaftertrigger") {
            value = ((status & Image::kTriggerInsteadOf) != 0) == (p == "execisinsteadoftrigger");
            return true;
        }
        for (const auto& [name, action] : {std::pair{"execisinserttrigger", "INSERT"},
                                           {"execisupdatetrigger", "UPDATE"}, {"execisdeletetrigger", "DELETE"}})
            if (p == name) return value = read && def.actions.count(action), true;
        return false;
    }
    if (table && p.rfind("table", 0) == 0) {
        auto has = [&](const std::string& sql) { return value = first(sql) != 0, true; };
        auto child = [&](const char* kind) {
            return has("SELECT 1 FROM " + q + "sysobjects WHERE parent_obj = ?1 AND rtrim(xtype) = '" + kind + "'");
        };
        if (p == "tablehasprimarykey") return child("PK");
        if (p == "tablehasforeignkey") return child("F");
        if (p == "tablehascheckcnst") return child("C");
        if (p == "tablehasdefaultcnst") return child("D");
        if (p == "tablehasuniquecnst") return child("UQ");
        if (p == "tablehasforeignref") return has("SELECT 1 FROM " + q + "sysreferences WHERE rkeyid = ?1");
        const std::string columns = "SELECT 1 FROM " + q + "syscolumns WHERE id = ?1 AND ";
        if (p == "tablehasidentity") return has(columns + "(colstat & 1) <> 0");
        if (p == "tablehasrowguidcol") return has(columns + "(colstat & 2) <> 0");
        if (p == "tablehastimestamp") return has(columns + "xtype = 189");
        if (p == "tablehastextimage") return has(columns + "xtype IN (34, 35, 99)");
        // Indexes, not statistics (status 0x40) nor a heap's or text's row.
        const std::string indexes =
            "SELECT 1 FROM " + q + "sysindexes WHERE id = ?1 AND (status & 64) = 0 AND indid ";
        if (p == "tablehasclustindex") return has(indexes + "= 1");
        if (p == "tablehasnonclustindex") return has(indexes + "BETWEEN 2 AND 250");
        if (p == "tablehasindex") return has(indexes + "BETWEEN 1 AND 250");
        for (const auto& [name, column] : {std::pair{"insert", 4}, {"update", 5}, {"delete", 6}}) {
            const int32_t firstId = sqlite3_column_int(object.get(), column);
            if (p == std::string("tablehas") + name + "trigger") return value = firstId != 0, true;
            if (p == std::string("table") + name + "trigger") return value = firstId, true;
        }
        return false;
    }
    if (constraint && p.rfind("cnst", 0) == 0) {
        const bool switched = xtype == "C" || xtype == "F";
        if (p == "cnstisdisabled") return value = switched && (status & Image::kConstraintDisabled), true;
        if (p == "cnstisnottrusted") return value = switched && (status & Image::kConstraintNotTrusted), true;
        if (p == "cnstisdeletecascade") return value = xtype == "F" && (status & Image::kDeleteCascade), true;
        if (p == "cnstisupdatecascade") return value = xtype == "F" && (status & Image::kUpdateCascade), true;
        if (p == "cnstisclustkey" || p == "cnstisnonclustkey") {
            // A key's index has the key's name.
            StmtPtr s = PrepareRaw(m_db, "SELECT i.indid FROM " + q + "sysindexes i JOIN " + q +
                                             "sysobjects o ON o.parent_obj = i.id AND o.name = i.name WHERE o.id = ?1");
            int indid = 0;
            if (s) {
                sqlite3_bind_int(s.get(), 1, id);
                if (sqlite3_step(s.get()) == SQLITE_ROW) indid = sqlite3_column_int(s.get(), 0);
            }
            value = (xtype == "PK" || xtype == "UQ") && (p == "cnstisclustkey" ? indid == 1 : indid > 1);
            return true;
        }
    }
    return false;
}

void Session::ObjectPropertyFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Session* self = static_cast<Session*>(sqlite3_user_data(ctx));
    int64_t value = 0;
    if (sqlite3_value_type(argv[0]) != SQLITE_NULL && sqlite3_value_type(argv[1]) != SQLITE_NULL &&
        self->ObjectProperty(sqlite3_value_int(argv[0]), ValueText(argv[1]), value))
        sqlite3_result_int64(ctx, value);
    else
        sqlite3_result_null(ctx);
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

bool StoredDateTime(const std::string& type, const std::string& text, std::string& out, const std::string& order,
                    bool character) {
    if (type == "datetime") return NormalizeDateTime(text, out, order, character) == DateRead::Ok;
    return type == "smalldatetime" && SmallDateTimeText(text, out, order, character) == DateRead::Ok;
}

bool Session::SetDateFormat(const std::string& value, int line, std::vector<Wire::Diag>& diags) {
    std::string order = Lower(value);
    if (order.size() >= 2 && order.front() == '\'' && order.back() == '\'') order = order.substr(1, order.size() - 2);
    static const char* const kOrders[] = {"mdy", "dmy", "ymd", "ydm", "myd", "dym"};
    for (const char* o : kOrders)
        if (order == o) {
            m_dateFormat = order;
            return true;
        }
    diags.push_back(MakeDiag(2741, "42000", "SET DATEFORMAT date order '" + order + "' is invalid.", line));
    return false;
}

// standin_datetime(value[, text]): a datetime as SQL Server stores one
// (NormalizeDateTime); `text` 1 for character text a statement gave.
void Session::DateTimeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    std::string out;
    switch (NormalizeDateTime(ValueText(argv[0]), out, static_cast<Session*>(sqlite3_user_data(ctx))->m_dateFormat,
                              argc > 1 && sqlite3_value_int(argv[1]) != 0)) {
    case DateRead::Ok: sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT); break;
    case DateRead::NotADate:
        sqlite3_result_error(ctx, "Syntax error converting datetime from character string.", -1);
        break;
    case DateRead::OutOfRange: sqlite3_result_error(ctx, kDateTimeRange, -1); break;
    }
}

// convert(varchar, datetime, style): the text of a datetime in one of
// SQL Server's styles (DateStyleText); a value that is no date passes.
void Session::DateStyleFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    std::string in = ValueText(argv[0]);
    std::string dt;
    if (NormalizeDateTime(in, dt, static_cast<Session*>(sqlite3_user_data(ctx))->m_dateFormat) != DateRead::Ok) {
        sqlite3_result_text(ctx, in.data(), static_cast<int>(in.size()), SQLITE_TRANSIENT);
        return;
    }
    const std::string out = DateStyleText(dt, sqlite3_value_int(argv[1]));
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace Engine
}  // namespace SqlStandin
