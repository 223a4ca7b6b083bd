#include "DatabaseDescription.h"

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <strings.h>
#include <sstream>
#include <unistd.h>

#include "Bytes.h"
#include "SystemTableSchema.h"

namespace SqlStandin {
namespace Catalog {
namespace {

constexpr const char* kNullField = "\\N";

void AppendEscaped(std::string& out, const std::string& s) {
    for (char c : s) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
}

std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    AppendEscaped(out, s);
    return out;
}

bool Unescape(const std::string& field, std::string& out, std::string& err) {
    out.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= field.size()) {
            err = "backslash at the end of a field";
            return false;
        }
        char e = field[++i];
        switch (e) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            err = std::string("unknown escape \\") + e;
            return false;
        }
    }
    return true;
}

// Number of characters of valid UTF-8 text, or -1 when it is not valid UTF-8.
int64_t Utf8Length(const std::string& s) {
    int64_t count = 0;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) { extra = 0; cp = c; }
        else if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return -1;
        if (i + extra >= s.size()) return -1;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (n & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        i += extra + 1;
        ++count;
    }
    return count;
}

bool ParseInteger(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i >= s.size()) return false;
    uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        unsigned digit = static_cast<unsigned>(s[i] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        v = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        v = static_cast<int64_t>(magnitude);
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool TwoDigits(const std::string& s, size_t at, int& v) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "YYYY-MM-DD hh:mm:ss" with an optional fraction of 1 to 3 digits, a real
// date of SQL Server's datetime range; normalised to three fraction digits.
bool ParseDateTime(const std::string& s, std::string& normal) {
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    int y1, y2, mo, d, h, mi, se;
    if (!TwoDigits(s, 0, y1) || !TwoDigits(s, 2, y2) || !TwoDigits(s, 5, mo) || !TwoDigits(s, 8, d) ||
        !TwoDigits(s, 11, h) || !TwoDigits(s, 14, mi) || !TwoDigits(s, 17, se))
        return false;
    int year = y1 * 100 + y2;
    if (year < 1753 || mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (d < 1 || d > days) return false;
    std::string fraction;
    if (s.size() > 19) {
        if (s[19] != '.' || s.size() < 21 || s.size() > 23) return false;
        fraction = s.substr(20);
        for (char c : fraction)
            if (c < '0' || c > '9') return false;
    }
    fraction.resize(3, '0');
    normal = s.substr(0, 19) + "." + fraction;
    return true;
}

// The value of one field for a column; err says why it does not fit.
bool ParseValue(const SystemColumn& col, const std::string& field, Wire::Value& v, std::string& err) {
    v = Wire::Value();
    if (field == kNullField) {
        if (!col.nullable) {
            err = std::string("column ") + col.name + " cannot be NULL";
            return false;
        }
        return true;
    }
    std::string text;
    if (!Unescape(field, text, err)) return false;
    switch (col.type) {
    case ValueType::Int: {
        int64_t n;
        if (!ParseInteger(text, n) || !IntegerInRange(col, n)) {
            err = "'" + text + "' is not a " + col.typeName + " for column " + col.name;
            return false;
        }
        v.kind = Wire::ValueKind::Int;
        v.i = n;
        return true;
    }
    case ValueType::Binary: {
        if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() % 2 != 0) {
            err = "'" + text + "' is not 0x and hex digits for column " + col.name;
            return false;
        }
        std::string bytes;
        for (size_t i = 2; i < text.size(); i += 2) {
            int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
            if (hi < 0 || lo < 0) {
                err = "'" + text + "' is not 0x and hex digits for column " + col.name;
                return false;
            }
            bytes += static_cast<char>(hi * 16 + lo);
        }
        if (col.size != 0 && bytes.size() > col.size) {
            err = "value longer than " + std::to_string(col.size) + " bytes for column " + col.name;
            return false;
        }
        v.kind = Wire::ValueKind::Blob;
        v.bytes = std::move(bytes);
        return true;
    }
    case ValueType::DateTime: {
        std::string normal;
        if (!ParseDateTime(text, normal)) {
            err = "'" + text + "' is not a date 'YYYY-MM-DD hh:mm:ss.fff' for column " + col.name;
            return false;
        }
        v.kind = Wire::ValueKind::Text;
        v.bytes = std::move(normal);
        return true;
    }
    case ValueType::Decimal: {
        size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
        bool ok = text.size() > start && text.size() - start <= col.size;
        for (size_t i = start; ok && i < text.size(); ++i) ok = text[i] >= '0' && text[i] <= '9';
        if (!ok) {
            err = "'" + text + "' is not a " + col.typeName + "(" + std::to_string(col.size) + ",0) for column " +
                  col.name;
            return false;
        }
        v.kind = Wire::ValueKind::Text;
        v.bytes = std::move(text);
        return true;
    }
    case ValueType::Text:
    case ValueType::FixedText: {
        int64_t length = Utf8Length(text);
        if (length < 0) {
            err = std::string("text that is not UTF-8 for column ") + col.name;
            return false;
        }
        if (col.size != 0 && static_cast<uint64_t>(length) > col.size) {
            err = "text longer than " + std::to_string(col.size) + " characters for column " + col.name;
            return false;
        }
        v.kind = Wire::ValueKind::Text;
        v.bytes = std::move(text);
        return true;
    }
    }
    err = "unknown column type";
    return false;
}

// FormatValue's text, put behind `out`.
void AppendValue(std::string& out, const Wire::Value& v) {
    switch (v.kind) {
    case Wire::ValueKind::Int: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v.i).ptr;
        out.append(digits, static_cast<size_t>(end - digits));
        return;
    }
    case Wire::ValueKind::Blob: {
        static const char kHex[] = "0123456789ABCDEF";
        out += "0x";
        for (unsigned char c : v.bytes) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        return;
    }
    case Wire::ValueKind::Text: AppendEscaped(out, v.bytes); return;
    case Wire::ValueKind::Null: out += kNullField; return;
    case Wire::ValueKind::Real: return;
    }
}

std::string FormatValue(const Wire::Value& v) {
    std::string out;
    AppendValue(out, v);
    return out;
}

bool KindFits(const SystemColumn& col, Wire::ValueKind kind) {
    if (kind == Wire::ValueKind::Null) return true;
    switch (col.type) {
    case ValueType::Int: return kind == Wire::ValueKind::Int;
    case ValueType::Binary: return kind == Wire::ValueKind::Blob;
    default: return kind == Wire::ValueKind::Text;
    }
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

bool CheckDatabaseName(const std::string& name, std::string& err) {
    int64_t length = Utf8Length(name);
    if (name.empty() || length < 0 || length > 128) {
        err = "database name must be 1 to 128 characters of UTF-8";
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20) {
            err = "database name holds a control character";
            return false;
        }
    }
    return true;
}

// Resolves a `table` record's column list against the schema.
bool ResolveColumns(const std::string& tableName, const std::vector<std::string>& names, const SystemTable*& table,
                    std::vector<const SystemColumn*>& cols, std::string& err) {
    table = FindSystemTable(tableName);
    if (!table) {
        err = "unknown system table '" + tableName + "'";
        return false;
    }
    if (names.empty()) {
        err = "table " + tableName + " names no columns";
        return false;
    }
    cols.clear();
    for (const std::string& n : names) {
        const SystemColumn* c = FindColumn(*table, n);
        if (!c || c->hidden) {
            err = "unknown column '" + n + "' of " + table->name;
            return false;
        }
        for (const SystemColumn* seen : cols) {
            if (seen == c) {
                err = "column '" + n + "' of " + table->name + " named twice";
                return false;
            }
        }
        cols.push_back(c);
    }
    return true;
}

// A user table's or column's name: 1 to 128 characters of UTF-8, no
// control characters.
bool CheckObjectName(const char* what, const std::string& name, std::string& err) {
    int64_t length = Utf8Length(name);
    bool ok = !name.empty() && length > 0 && length <= 128;
    for (unsigned char c : name) ok = ok && c >= 0x20;
    if (!ok) err = std::string(what) + " name '" + name + "' must be 1 to 128 characters of UTF-8";
    return ok;
}

bool CheckUserColumn(const UserTable& t, size_t index, std::string& err) {
    const UserColumn& c = t.columns[index];
    if (!CheckObjectName("column", c.name, err)) return false;
    for (size_t i = 0; i < index; ++i)
        if (strcasecmp(t.columns[i].name.c_str(), c.name.c_str()) == 0) {
            err = "column '" + c.name + "' of " + t.name + " named twice";
            return false;
        }
    Wire::ValueKind kind;
    if (!UserValueKind(c.type, kind)) {
        err = "column '" + c.name + "' of " + t.name + " has no SQL Server type '" + c.type + "'";
        return false;
    }
    return true;
}

// A user table's value: the kind its column holds; text valid UTF-8.
bool CheckUserValue(const UserTable& t, size_t column, Wire::ValueKind kind, const Wire::Value& v, std::string& err) {
    const UserColumn& c = t.columns[column];
    if (v.kind == Wire::ValueKind::Null) {
        if (c.nullable) return true;
        err = "column " + c.name + " of " + t.name + " cannot be NULL";
        return false;
    }
    if (v.kind != kind) {
        err = "value of the wrong kind for column " + c.name + " of " + t.name;
        return false;
    }
    if (kind == Wire::ValueKind::Text && Utf8Length(v.bytes) < 0) {
        err = "text that is not UTF-8 for column " + c.name + " of " + t.name;
        return false;
    }
    return true;
}

// The field of a user table's value, read by its column's kind.
bool ParseUserValue(const UserTable& t, size_t column, const std::string& field, Wire::Value& v, std::string& err) {
    v = Wire::Value();
    if (field != kNullField) {
        Wire::ValueKind kind = Wire::ValueKind::Text;
        UserValueKind(t.columns[column].type, kind);
        SystemColumn as{t.columns[column].name.c_str(), "bigint", 0, ValueType::Text, true, false};
        if (kind == Wire::ValueKind::Int) as.type = ValueType::Int;
        else if (kind == Wire::ValueKind::Blob) as.type = ValueType::Binary;
        if (!ParseValue(as, field, v, err)) return false;
    }
    Wire::ValueKind kind = Wire::ValueKind::Text;
    UserValueKind(t.columns[column].type, kind);
    return CheckUserValue(t, column, kind, v, err);
}

std::string Join(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

bool UserValueKind(const std::string& type, Wire::ValueKind& kind) {
    static const std::pair<const char*, Wire::ValueKind> kTypes[] = {
        {"bigint", Wire::ValueKind::Int},        {"int", Wire::ValueKind::Int},
        {"smallint", Wire::ValueKind::Int},      {"tinyint", Wire::ValueKind::Int},
        {"bit", Wire::ValueKind::Int},           {"binary", Wire::ValueKind::Blob},
        {"varbinary", Wire::ValueKind::Blob},    {"image", Wire::ValueKind::Blob},
        {"timestamp", Wire::ValueKind::Blob},    {"decimal", Wire::ValueKind::Text},
        {"numeric", Wire::ValueKind::Text},      {"money", Wire::ValueKind::Text},
        {"smallmoney", Wire::ValueKind::Text},   {"real", Wire::ValueKind::Text},
        {"float", Wire::ValueKind::Text},        {"datetime", Wire::ValueKind::Text},
        {"smalldatetime", Wire::ValueKind::Text}, {"char", Wire::ValueKind::Text},
        {"varchar", Wire::ValueKind::Text},      {"nchar", Wire::ValueKind::Text},
        {"nvarchar", Wire::ValueKind::Text},     {"text", Wire::ValueKind::Text},
        {"ntext", Wire::ValueKind::Text},        {"uniqueidentifier", Wire::ValueKind::Text},
        {"sql_variant", Wire::ValueKind::Text},  {"sysname", Wire::ValueKind::Text},
    };
    const size_t paren = type.find('(');
    const std::string base = type.substr(0, paren);
    if (paren != std::string::npos) {
        // "(N)" or "(P,S)": digits, at most one comma, the closing parenthesis last.
        const std::string args = type.substr(paren + 1);
        bool ok = args.size() >= 2 && args.back() == ')' && args[0] != ',';
        int commas = 0;
        for (size_t i = 0; ok && i + 1 < args.size(); ++i) {
            if (args[i] == ',') ok = ++commas == 1 && args[i + 1] != ')';
            else ok = args[i] >= '0' && args[i] <= '9';
        }
        if (!ok) return false;
    }
    for (const auto& [name, k] : kTypes)
        if (base == name) {
            kind = k;
            return true;
        }
    return false;
}

bool FormatDescription(const DatabaseDescription& d, std::string& text, std::string& err) {
    text.clear();
    if (!CheckDatabaseName(d.name, err)) return false;
    if (d.dbid < 1 || d.dbid > 32767) {
        err = "dbid " + std::to_string(d.dbid) + " is out of range 1..32767";
        return false;
    }
    if (d.version != 7 && d.version != 8) {
        err = "version must be 7 or 8";
        return false;
    }
    std::string out = "database\t" + Escape(d.name) + "\t" + std::to_string(d.dbid) + "\t" +
                      std::to_string(d.version) + "\n";
    for (const TableRows& t : d.tables) {
        const SystemTable* table;
        std::vector<const SystemColumn*> cols;
        if (!ResolveColumns(t.table, t.columns, table, cols, err)) return false;
        std::vector<std::string> names;
        for (const SystemColumn* c : cols) names.push_back(c->name);
        out += std::string("table\t") + table->name + "\t" + Join(names, ',') + "\n";
        for (size_t r = 0; r < t.rows.size(); ++r) {
            const std::vector<Wire::Value>& row = t.rows[r];
            std::string where = std::string(table->name) + " row " + std::to_string(r + 1) + ": ";
            if (row.size() != cols.size()) {
                err = where + std::to_string(row.size()) + " values for " + std::to_string(cols.size()) + " columns";
                return false;
            }
            out += "row";
            for (size_t i = 0; i < row.size(); ++i) {
                if (!KindFits(*cols[i], row[i].kind)) {
                    err = where + "value of the wrong kind for column " + cols[i]->name;
                    return false;
                }
                std::string field = FormatValue(row[i]);
                Wire::Value check;
                std::string why;
                if (!ParseValue(*cols[i], field, check, why)) {
                    err = where + why;
                    return false;
                }
                out += '\t';
                out += field;
            }
            out += '\n';
        }
    }
    if (d.keepBaseRows) out += "base\n";
    for (const UserTable& t : d.userTables) {
        if (!CheckObjectName("user table", t.name, err)) return false;
        out += "usertable\t" + Escape(t.name) + "\n";
        for (size_t c = 0; c < t.columns.size(); ++c) {
            if (!CheckUserColumn(t, c, err)) return false;
            out += "column\t" + Escape(t.columns[c].name) + "\t" + t.columns[c].type + "\t" +
                   (t.columns[c].nullable ? "null" : "notnull") + "\n";
        }
        std::vector<Wire::ValueKind> kinds(t.columns.size(), Wire::ValueKind::Text);
        for (size_t c = 0; c < t.columns.size(); ++c) UserValueKind(t.columns[c].type, kinds[c]);
        auto format = [&](const std::vector<Wire::Value>& row, size_t r) {
            if (row.size() != t.columns.size()) {
                err = t.name + " row " + std::to_string(r + 1) + ": " + std::to_string(row.size()) + " values for " +
                      std::to_string(t.columns.size()) + " columns";
                return false;
            }
            out += "row";
            for (size_t i = 0; i < row.size(); ++i) {
                if (!CheckUserValue(t, i, kinds[i], row[i], err)) {
                    err = t.name + " row " + std::to_string(r + 1) + ": " + err;
                    return false;
                }
                out += '\t';
                AppendValue(out, row[i]);
            }
            out += '\n';
            return true;
        };
        for (size_t r = 0; r < t.rows.size(); ++r)
            if (!format(t.rows[r], r)) return false;
        if (t.moreRows) {
            std::vector<Wire::Value> row;
            for (size_t r = t.rows.size(); t.moreRows(row); ++r)
                if (!format(row, r)) return false;
        }
    }
    text = std::move(out);
    return true;
}

bool ParseDescription(const std::string& text, DatabaseDescription& d, std::string& err) {
    d = DatabaseDescription();
    bool haveDatabase = false;
    const SystemTable* table = nullptr;
    UserTable* user = nullptr;  // the user table the next column and row records belong to
    std::vector<const SystemColumn*> cols;
    size_t lineNo = 0;
    size_t pos = 0;
    auto fail = [&](const std::string& why) {
        err = "line " + std::to_string(lineNo) + ": " + why;
        d = DatabaseDescription();
        return false;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (line.empty()) continue;
        std::vector<std::string> f = SplitFields(line);
        const std::string& kind = f[0];
        if (kind == "database") {
            if (haveDatabase) return fail("a second database record");
            if (f.size() != 4) return fail("database needs name, dbid and version");
            std::string why;
            if (!Unescape(f[1], d.name, why)) return fail(why);
            if (!CheckDatabaseName(d.name, why)) return fail(why);
            int64_t n;
            if (!ParseInteger(f[2], n) || n < 1 || n > 32767) return fail("dbid '" + f[2] + "' is not 1..32767");
            d.dbid = static_cast<int32_t>(n);
            if (f[3] != "7" && f[3] != "8") return fail("version '" + f[3] + "' is not 7 or 8");
            d.version = f[3][0] - '0';
            haveDatabase = true;
        } else if (kind == "table") {
            if (!haveDatabase) return fail("table before the database record");
            if (f.size() != 3) return fail("table needs a name and a column list");
            std::vector<std::string> names;
            if (!f[2].empty()) {
                size_t start = 0;
                for (;;) {
                    size_t comma = f[2].find(',', start);
                    names.push_back(f[2].substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
            std::string why;
            if (!ResolveColumns(f[1], names, table, cols, why)) return fail(why);
            TableRows rows;
            rows.table = table->name;
            for (const SystemColumn* c : cols) rows.columns.push_back(c->name);
            d.tables.push_back(std::move(rows));
            user = nullptr;
        } else if (kind == "base") {
            if (!haveDatabase) return fail("base before the database record");
            if (f.size() != 1) return fail("base takes no fields");
            d.keepBaseRows = true;
        } else if (kind == "usertable") {
            if (!haveDatabase) return fail("usertable before the database record");
            if (f.size() != 2) return fail("usertable needs a name");
            UserTable t;
            std::string why;
            if (!Unescape(f[1], t.name, why) || !CheckObjectName("user table", t.name, why)) return fail(why);
            for (const UserTable& other : d.userTables)
                if (strcasecmp(other.name.c_str(), t.name.c_str()) == 0) return fail("user table " + t.name + " given twice");
            d.userTables.push_back(std::move(t));
            user = &d.userTables.back();
            table = nullptr;
        } else if (kind == "column") {
            if (!user) return fail("column outside a user table");
            if (!user->rows.empty()) return fail("column after the rows of " + user->name);
            if (f.size() != 4 || (f[3] != "null" && f[3] != "notnull"))
                return fail("column needs a name, a type and null or notnull");
            UserColumn c;
            std::string why;
            if (!Unescape(f[1], c.name, why)) return fail(why);
            c.type = f[2];
            c.nullable = f[3] == "null";
            user->columns.push_back(std::move(c));
            if (!CheckUserColumn(*user, user->columns.size() - 1, why)) return fail(why);
        } else if (kind == "row" && user) {
            if (user->columns.empty()) return fail("row of " + user->name + " before its columns");
            if (f.size() - 1 != user->columns.size())
                return fail(std::to_string(f.size() - 1) + " values for " + std::to_string(user->columns.size()) +
                            " columns of " + user->name);
            std::vector<Wire::Value> row(user->columns.size());
            for (size_t i = 0; i < row.size(); ++i) {
                std::string why;
                if (!ParseUserValue(*user, i, f[i + 1], row[i], why)) return fail(why);
            }
            user->rows.push_back(std::move(row));
        } else if (kind == "row") {
            if (!table) return fail("row before any table record");
            if (f.size() - 1 != cols.size())
                return fail(std::to_string(f.size() - 1) + " values for " + std::to_string(cols.size()) +
                            " columns of " + table->name);
            std::vector<Wire::Value> row(cols.size());
            for (size_t i = 0; i < cols.size(); ++i) {
                std::string why;
                if (!ParseValue(*cols[i], f[i + 1], row[i], why)) return fail(why);
            }
            d.tables.back().rows.push_back(std::move(row));
        } else {
            return fail("unknown record '" + kind + "'");
        }
    }
    if (!haveDatabase) {
        lineNo = lineNo == 0 ? 1 : lineNo;
        return fail("no database record");
    }
    return true;
}

bool WriteDescription(const std::string& path, const DatabaseDescription& d, std::string& err) {
    std::string text;
    if (!FormatDescription(d, text, err)) return false;
    return Standin::ReplaceFile(path, text, 0644, err);
}

bool ReadDescription(const std::string& path, DatabaseDescription& d, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        err = "cannot read " + path;
        return false;
    }
    if (!ParseDescription(buffer.str(), d, err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

}  // namespace Catalog
}  // namespace SqlStandin
