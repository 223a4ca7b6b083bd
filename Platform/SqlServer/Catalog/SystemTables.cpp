#include "SystemTables.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "CatalogSql.h"
#include "Instance.h"

namespace SqlStandin {
namespace Catalog {
namespace {

using Sql::Quote;
using Sql::Statement;

// User objects are numbered from here up, like SQL Server's large ids.
constexpr int64_t kFirstUserObjectId = 1977058079;

bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A declared type whose SQLite affinity suits the column: integers keep
// SQL Server's integer names, the others add the affinity as a second word
// where SQL Server's name alone would give NUMERIC affinity.
std::string DeclaredType(const SystemColumn& c) {
    std::string type = c.typeName;
    switch (c.type) {
    case ValueType::Int: return type;
    case ValueType::Binary: return type + " blob";
    case ValueType::Text:
    case ValueType::FixedText:
        if (type == "sysname" || type == "uniqueidentifier") return type + " text";
        return type + "(" + std::to_string(c.size) + ")";
    case ValueType::DateTime:
    case ValueType::Decimal: return type + " text";
    }
    return type;
}

std::string DefaultClause(const SystemColumn& c) {
    if (c.nullable) return "";
    switch (c.type) {
    case ValueType::Int: return " DEFAULT 0";
    case ValueType::Binary: return " DEFAULT x''";
    case ValueType::Text: return " DEFAULT ''";
    case ValueType::FixedText: return " DEFAULT '" + std::string(c.size, ' ') + "'";
    case ValueType::DateTime: return std::string(" DEFAULT (") + Sql::kNow + ")";
    case ValueType::Decimal: return " DEFAULT '0'";
    }
    return "";
}

const char* Collation(const SystemColumn& c) {
    if (c.type == ValueType::FixedText) return " COLLATE RTRIM";
    if (c.type == ValueType::Text) return " COLLATE NOCASE";
    return "";
}

// Lookup indexes (not unique: the readers of these tables are written to
// cope with duplicates, and tests need to make them).
struct IndexSpec {
    const char* table;
    const char* name;
    const char* columns;
};
const IndexSpec kIndexes[] = {
    {"sysobjects", "sysobjects_id", "id"},
    {"sysobjects", "sysobjects_name", "name, uid"},
    {"syscolumns", "syscolumns_id", "id, colid"},
    {"sysindexes", "sysindexes_id", "id, indid"},
    {"sysindexkeys", "sysindexkeys_id", "id, indid"},
    {"sysdepends", "sysdepends_id", "id"},
    {"sysusers", "sysusers_uid", "uid"},
    {"sysdatabases", "sysdatabases_name", "name"},
    {"syslogins", "syslogins_name", "name"},
    {"backupset", "backupset_database", "database_name"},
};

bool BelongsIn(const SystemTable& t, DatabaseKind kind) {
    return t.where == DatabaseKind::Every || t.where == kind;
}

struct FileNames {
    const char* database;
    const char* dataName;
    const char* dataFile;
    const char* logName;
    const char* logFile;
};
const FileNames kSystemFiles[] = {
    {"master", "master", "master.mdf", "mastlog", "mastlog.ldf"},
    {"tempdb", "tempdev", "tempdb.mdf", "templog", "templog.ldf"},
    {"model", "modeldev", "model.mdf", "modellog", "modellog.ldf"},
    {"msdb", "MSDBData", "msdbdata.mdf", "MSDBLog", "msdblog.ldf"},
};

struct FixedUser {
    int uid;
    const char* name;
    int version;  // 0 = both
    bool role;
};
const FixedUser kFixedUsers[] = {
    {0, "public", 0, true},
    {1, "dbo", 0, false},
    {2, "guest", 0, false},
    {3, "INFORMATION_SCHEMA", 0, false},
    {4, "system_function_schema", 8, false},
    {16384, "db_owner", 0, true},
    {16385, "db_accessadmin", 0, true},
    {16386, "db_securityadmin", 0, true},
    {16387, "db_ddladmin", 0, true},
    {16389, "db_backupoperator", 0, true},
    {16390, "db_datareader", 0, true},
    {16391, "db_datawriter", 0, true},
    {16392, "db_denydatareader", 0, true},
    {16393, "db_denydatawriter", 0, true},
};

bool InsertBaseRows(sqlite3* db, const std::string& schema, DatabaseKind kind, const std::string& database,
                    int version, std::string& err) {
    for (const SystemTable& t : SystemTables()) {
        if (!BelongsIn(t, kind)) continue;
        Statement find(db, "SELECT 1 FROM " + Sql::Table(schema, "sysobjects") + " WHERE name = ?");
        if (!find.Ok()) return err = find.Error(), false;
        find.Bind(1, std::string(t.name));
        int rc = find.Step();
        if (rc == SQLITE_ROW) continue;
        if (rc != SQLITE_DONE) return err = find.Error(), false;
        Statement add(db, "INSERT INTO " + Sql::Table(schema, "sysobjects") +
                              " (name, id, xtype, type, uid, sysstat, crdate, refdate) VALUES (?, ?, 'S ', 'S ', 1, "
                              "113, " + Sql::kNow + ", " + Sql::kNow + ")");
        if (!add.Ok()) return err = add.Error(), false;
        add.Bind(1, std::string(t.name));
        add.Bind(2, static_cast<int64_t>(t.objectId));
        if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
        // Its columns may have stayed while a description replaced sysobjects.
        Statement described(db, "SELECT 1 FROM " + Sql::Table(schema, "syscolumns") + " WHERE id = ?");
        if (!described.Ok()) return err = described.Error(), false;
        described.Bind(1, static_cast<int64_t>(t.objectId));
        rc = described.Step();
        if (rc == SQLITE_ROW) continue;
        if (rc != SQLITE_DONE) return err = described.Error(), false;
        std::vector<ColumnDefinition> cols;
        for (const SystemColumn& c : t.columns) {
            ColumnDefinition d;
            d.name = c.name;
            d.typeName = c.typeName;
            d.length = static_cast<int32_t>(c.size);
            d.precision = c.type == ValueType::Decimal ? static_cast<uint8_t>(c.size) : 0;
            d.nullable = c.nullable;
            if (d.typeName == "uniqueidentifier" || d.typeName == "sysname") d.length = 0;
            cols.push_back(d);
        }
        if (!RegisterColumns(db, schema, t.objectId, cols, err)) return false;
    }
    for (const FixedUser& u : kFixedUsers) {
        if (u.version != 0 && u.version != version) continue;
        Statement find(db, "SELECT 1 FROM " + Sql::Table(schema, "sysusers") + " WHERE uid = ?");
        if (!find.Ok()) return err = find.Error(), false;
        find.Bind(1, static_cast<int64_t>(u.uid));
        int rc = find.Step();
        if (rc == SQLITE_ROW) continue;
        if (rc != SQLITE_DONE) return err = find.Error(), false;
        Statement add(db, "INSERT INTO " + Sql::Table(schema, "sysusers") +
                              " (uid, status, name, sid, gid, hasdbaccess, islogin, issqluser, issqlrole)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!add.Ok()) return err = add.Error(), false;
        add.Bind(1, static_cast<int64_t>(u.uid));
        add.Bind(2, static_cast<int64_t>(u.role ? 0 : 2));
        add.Bind(3, std::string(u.name));
        if (u.uid == 1) add.BindBlob(4, std::string("\x01", 1));
        else if (u.role) add.BindNull(4);
        else add.BindBlob(4, std::string("\x00", 1));
        add.Bind(5, static_cast<int64_t>(u.role ? u.uid : 0));
        add.Bind(6, static_cast<int64_t>(u.uid == 1 ? 1 : 0));
        add.Bind(7, static_cast<int64_t>(u.role ? 0 : 1));
        add.Bind(8, static_cast<int64_t>(u.role ? 0 : 1));
        add.Bind(9, static_cast<int64_t>(u.role ? 1 : 0));
        if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
    }
    {
        Statement find(db, "SELECT 1 FROM " + Sql::Table(schema, "sysfilegroups") + " WHERE groupid = 1");
        if (!find.Ok()) return err = find.Error(), false;
        int rc = find.Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err = find.Error(), false;
        if (rc == SQLITE_DONE &&
            !Sql::Exec(db, "INSERT INTO " + Sql::Table(schema, "sysfilegroups") +
                               " (groupid, allocpolicy, status, groupname) VALUES (1, 0, 16, 'PRIMARY')", err))
            return false;
    }
    Statement count(db, "SELECT count(*) FROM " + Sql::Table(schema, "sysfiles"));
    if (!count.Ok() || count.Step() != SQLITE_ROW) return err = count.Error(), false;
    if (count.Int(0) != 0) return true;
    std::string dataName = database, dataFile = database + ".mdf", logName = database + "_log",
                logFile = database + "_log.LDF";
    for (const FileNames& f : kSystemFiles) {
        if (EqualNoCase(database, f.database)) {
            dataName = f.dataName;
            dataFile = f.dataFile;
            logName = f.logName;
            logFile = f.logFile;
        }
    }
    const std::string dir = version == 7 ? "C:\\MSSQL7\\data\\" : "C:\\Program Files\\Microsoft SQL Server\\MSSQL\\data\\";
    const SystemColumn* nameCol = FindColumn(*FindSystemTable("sysfiles"), "name");
    const SystemColumn* fileCol = FindColumn(*FindSystemTable("sysfiles"), "filename");
    Statement add(db, "INSERT INTO " + Sql::Table(schema, "sysfiles") +
                          " (fileid, groupid, size, maxsize, growth, status, perf, name, filename)"
                          " VALUES (?, ?, ?, -1, 10, ?, 0, ?, ?)");
    if (!add.Ok()) return err = add.Error(), false;
    struct Row {
        int fileid, groupid, size, status;
        std::string name, file;
    };
    // Status: 0x2 disk file, 0x40 log file, 0x100000 growth in percent.
    const Row rows[] = {{1, 1, 96, 0x100002, dataName, dir + dataFile}, {2, 0, 63, 0x100042, logName, dir + logFile}};
    for (const Row& r : rows) {
        add.Reset();
        add.Bind(1, static_cast<int64_t>(r.fileid));
        add.Bind(2, static_cast<int64_t>(r.groupid));
        add.Bind(3, static_cast<int64_t>(r.size));
        add.Bind(4, static_cast<int64_t>(r.status));
        add.Bind(5, PadFixed(*nameCol, r.name));
        add.Bind(6, PadFixed(*fileCol, r.file));
        if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
    }
    return true;
}

struct TypeInfo {
    const char* name;
    uint8_t xtype;
    int16_t length;    // fixed storage length, 0 = from the declared length
    bool variable;     // stored in the variable part of the row
    uint8_t prec, scale;
};
const TypeInfo kTypes[] = {
    {"image", 34, 16, true, 0, 0},         {"text", 35, 16, true, 0, 0},
    {"uniqueidentifier", 36, 16, false, 0, 0}, {"tinyint", 48, 1, false, 3, 0},
    {"smallint", 52, 2, false, 5, 0},      {"int", 56, 4, false, 10, 0},
    {"smalldatetime", 58, 4, false, 16, 0}, {"real", 59, 4, false, 24, 0},
    {"money", 60, 8, false, 19, 4},        {"datetime", 61, 8, false, 23, 3},
    {"float", 62, 8, false, 53, 0},        {"ntext", 99, 16, true, 0, 0},
    {"bit", 104, 1, false, 1, 0},          {"decimal", 106, 0, false, 0, 0},
    {"numeric", 108, 0, false, 0, 0},      {"smallmoney", 122, 4, false, 10, 4},
    {"bigint", 127, 8, false, 19, 0},      {"varbinary", 165, 0, true, 0, 0},
    {"varchar", 167, 0, true, 0, 0},       {"binary", 173, 0, false, 0, 0},
    {"char", 175, 0, false, 0, 0},         {"timestamp", 189, 8, false, 0, 0},
    {"nvarchar", 231, 0, true, 0, 0},      {"sysname", 231, 256, true, 0, 0},
    {"nchar", 239, 0, false, 0, 0},        {"sql_variant", 98, 8016, true, 0, 0},
};

const TypeInfo* FindType(const std::string& name) {
    for (const TypeInfo& t : kTypes)
        if (EqualNoCase(name, t.name)) return &t;
    return nullptr;
}

uint8_t DecimalPrecision(const ColumnDefinition& c) { return c.precision == 0 ? 18 : c.precision; }

int16_t DecimalLength(uint8_t precision) {
    if (precision <= 9) return 5;
    if (precision <= 19) return 9;
    if (precision <= 28) return 13;
    return 17;
}

}  // namespace

bool IsCharacterType(const std::string& type) {
    const std::string base = type.substr(0, type.find('('));
    return EqualNoCase(base, "char") || EqualNoCase(base, "varchar") || EqualNoCase(base, "nchar") ||
           EqualNoCase(base, "nvarchar") || EqualNoCase(base, "text") || EqualNoCase(base, "ntext") ||
           EqualNoCase(base, "sysname");
}

bool IsExactNumericType(const std::string& type) {
    const std::string base = type.substr(0, type.find('('));
    return EqualNoCase(base, "decimal") || EqualNoCase(base, "numeric") || EqualNoCase(base, "money") ||
           EqualNoCase(base, "smallmoney");
}

// SQLite's type name takes its size last: the word goes before it
// ("decimal BLOB(38,4)", "money BLOB").
namespace {
constexpr const char kExactAffinity[] = " BLOB";
}

std::string StoredDeclaration(const std::string& type) {
    if (!IsExactNumericType(type)) return type;
    const size_t open = std::min(type.find('('), type.size());
    return type.substr(0, open) + kExactAffinity + type.substr(open);
}

std::string ServerTypeOf(const std::string& declared) {
    const size_t n = sizeof kExactAffinity - 1;
    const size_t open = std::min(declared.find('('), declared.size());
    if (open > n && EqualNoCase(declared.substr(open - n, n), kExactAffinity) &&
        IsExactNumericType(declared.substr(0, open - n)))
        return declared.substr(0, open - n) + declared.substr(open);
    return declared;
}

Wire::Value ExactStoredValue(const std::string& plain) {
    Wire::Value v;
    v.kind = Wire::ValueKind::Text;
    v.bytes = plain;
    size_t p = plain.empty() || plain[0] != '-' ? 0 : 1;
    const bool negative = p == 1;
    const size_t point = plain.find('.', p);
    std::string whole = plain.substr(p, point == std::string::npos ? std::string::npos : point - p);
    std::string fraction = point == std::string::npos ? std::string() : plain.substr(point + 1);
    if (whole.empty() && fraction.empty()) return v;
    for (const std::string* part : {&whole, &fraction})
        for (char ch : *part)
            if (ch < '0' || ch > '9') return v;
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
    fraction.erase(fraction.find_last_not_of('0') + 1);
    const bool zero = whole.empty() && fraction.empty();
    const std::string text = std::string(negative && !zero ? "-" : "") + (whole.empty() ? "0" : whole) +
                             (fraction.empty() ? "" : "." + fraction);
    if (fraction.empty()) {
        errno = 0;
        char* end = nullptr;
        const long long i = std::strtoll(text.c_str(), &end, 10);
        if (errno == 0 && *end == 0) {
            v.kind = Wire::ValueKind::Int;
            v.i = i;
            v.bytes.clear();
            return v;
        }
    }
    std::string significant = whole + fraction;
    significant.erase(0, std::min(significant.find_first_not_of('0'), significant.size()));
    if (significant.size() <= 15) {
        v.kind = Wire::ValueKind::Real;
        v.r = std::strtod(text.c_str(), nullptr);
        v.bytes.clear();
        return v;
    }
    v.bytes = text;
    return v;
}

sqlite3* OpenDatabaseFile(const std::string& path, bool create, std::string& err) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        err = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_create_collation(db, "standin_ci", SQLITE_UTF8, nullptr, CompareServerText);
    std::string why;
    if (!Sql::Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF", why)) {
        err = "cannot open " + path + ": " + why;
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

int CompareServerText(void*, int la, const void* a, int lb, const void* b) {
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

std::string SystemTableDdl(const SystemTable& table, const std::string& schema) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + Quote(schema) + "." + table.name + " (";
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const SystemColumn& c = table.columns[i];
        if (i) sql += ", ";
        sql += Quote(c.name) + " " + DeclaredType(c) + (c.nullable ? "" : " NOT NULL") + DefaultClause(c) +
               Collation(c);
    }
    return sql + ")";
}

std::string DatabaseCollation(sqlite3* db, const std::string& schema) {
    Statement find(db, "SELECT c.collation FROM " + Sql::Table(schema, "syscolumns") + " c JOIN " +
                           Sql::Table(schema, "sysobjects") +
                           " o ON o.id = c.id WHERE o.name = 'sysobjects' AND c.name = 'name' AND c.collation IS NOT NULL");
    if (find.Ok() && find.Step() == SQLITE_ROW) return find.Text(0);
    return kDefaultCollation;
}

bool SetDatabaseCollation(sqlite3* db, const std::string& schema, const std::string& collation, std::string& err) {
    Statement set(db, "UPDATE " + Sql::Table(schema, "syscolumns") + " SET collation = ? WHERE collation IS NOT NULL");
    if (!set.Ok()) return err = set.Error(), false;
    set.Bind(1, collation);
    if (set.Step() != SQLITE_DONE) return err = set.Error(), false;
    return true;
}

bool EnsureSystemTables(sqlite3* db, const std::string& schema, DatabaseKind kind, const std::string& database,
                        int version, std::string& err) {
    for (const SystemTable& t : SystemTables()) {
        if (!BelongsIn(t, kind)) continue;
        if (!Sql::Exec(db, SystemTableDdl(t, schema), err)) return false;
        for (const IndexSpec& ix : kIndexes) {
            if (std::string(ix.table) != t.name) continue;
            if (!Sql::Exec(db, "CREATE INDEX IF NOT EXISTS " + Quote(schema) + "." + ix.name + " ON " + t.name + " (" +
                                   ix.columns + ")", err))
                return false;
        }
    }
    // sysconstraints is a view of sysobjects, as SQL Server 2000 keeps it:
    // a row a constraint, its status the kind (1 PRIMARY KEY, 2 UNIQUE, 3
    // FOREIGN KEY, 4 CHECK, 5 DEFAULT) plus 16 for a column's constraint
    // or 32 for a table's.
    if (!Sql::Exec(db, "CREATE VIEW IF NOT EXISTS " + Quote(schema) +
                           ".sysconstraints AS SELECT id AS constid, parent_obj AS id, info AS colid, 0 AS spare1, "
                           "CASE rtrim(xtype) WHEN 'PK' THEN 1 WHEN 'UQ' THEN 2 WHEN 'F' THEN 3 WHEN 'C' THEN 4 ELSE 5 "
                           "END + CASE WHEN info <> 0 THEN 16 ELSE 32 END AS status, 0 AS actions, 0 AS error FROM "
                           "sysobjects WHERE rtrim(xtype) IN ('PK', 'UQ', 'F', 'C', 'D') AND parent_obj <> 0",
                   err))
        return false;
    return InsertBaseRows(db, schema, kind, database, version, err);
}

std::string PadFixed(const SystemColumn& column, const std::string& text) {
    if (column.type != ValueType::FixedText) return text;
    size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars >= column.size ? text : text + std::string(column.size - chars, ' ');
}

bool ColumnTypeCode(const ColumnDefinition& column, uint8_t& xtype, int16_t& length) {
    const TypeInfo* t = FindType(column.typeName);
    if (!t) return false;
    xtype = t->xtype;
    if (t->length != 0) {
        length = t->length;
    } else if (t->xtype == 106 || t->xtype == 108) {
        length = DecimalLength(DecimalPrecision(column));
    } else {
        int32_t n = column.length > 0 ? column.length : 1;
        bool wide = t->xtype == 231 || t->xtype == 239;
        if (n > (wide ? 4000 : 8000)) return false;
        length = static_cast<int16_t>(wide ? 2 * n : n);
    }
    return true;
}

int32_t RegisterObject(sqlite3* db, const std::string& schema, const std::string& name, const std::string& type,
                       int16_t uid, int32_t parent, std::string& err) {
    if (name.empty() || type.empty() || type.size() > 2) {
        err = "invalid object name or type";
        return 0;
    }
    Statement dup(db, "SELECT 1 FROM " + Sql::Table(schema, "sysobjects") + " WHERE name = ? AND uid = ?");
    if (!dup.Ok()) return err = dup.Error(), 0;
    dup.Bind(1, name);
    dup.Bind(2, static_cast<int64_t>(uid));
    int rc = dup.Step();
    if (rc == SQLITE_ROW) {
        err = "There is already an object named '" + name + "' in the database.";
        return 0;
    }
    if (rc != SQLITE_DONE) return err = dup.Error(), 0;
    Statement top(db, "SELECT max(id) FROM " + Sql::Table(schema, "sysobjects"));
    if (!top.Ok() || top.Step() != SQLITE_ROW) return err = top.Error(), 0;
    int64_t id = top.IsNull(0) ? kFirstUserObjectId : top.Int(0) + 1;
    if (id < kFirstUserObjectId) id = kFirstUserObjectId;
    if (id > INT32_MAX) {
        err = "no free object id";
        return 0;
    }
    // "K" alone is taken as a primary key, whose xtype is PK.
    std::string xtype = type == "K" ? "PK" : type;
    std::string shortType = (xtype == "PK" || xtype == "UQ") ? "K" : xtype;
    int sysstat = type == "U" ? 3 : type == "S" ? 1 : type == "V" ? 2 : type == "P" ? 4 : type == "D" ? 6 : type == "TR" ? 8 : 0;
    const SystemColumn* typeCol = FindColumn(*FindSystemTable("sysobjects"), "type");
    Statement add(db, "INSERT INTO " + Sql::Table(schema, "sysobjects") +
                          " (name, id, xtype, type, uid, parent_obj, sysstat, crdate, refdate) VALUES (?, ?, ?, ?, ?, ?, ?, " +
                          Sql::kNow + ", " + Sql::kNow + ")");
    if (!add.Ok()) return err = add.Error(), 0;
    add.Bind(1, name);
    add.Bind(2, id);
    add.Bind(3, PadFixed(*typeCol, xtype));
    add.Bind(4, PadFixed(*typeCol, shortType));
    add.Bind(5, static_cast<int64_t>(uid));
    add.Bind(6, static_cast<int64_t>(parent));
    add.Bind(7, static_cast<int64_t>(sysstat));
    if (add.Step() != SQLITE_DONE) return err = add.Error(), 0;
    if (type == "U") {
        Statement heap(db, "INSERT INTO " + Sql::Table(schema, "sysindexes") +
                               " (id, indid, name, status, groupid, first, root, FirstIAM) VALUES (?, 0, ?, 0, 1, ?, ?, ?)");
        if (!heap.Ok()) return err = heap.Error(), 0;
        heap.Bind(1, id);
        heap.Bind(2, name);
        std::string zero(6, '\0');
        heap.BindBlob(3, zero);
        heap.BindBlob(4, zero);
        heap.BindBlob(5, zero);
        if (heap.Step() != SQLITE_DONE) return err = heap.Error(), 0;
    }
    return static_cast<int32_t>(id);
}

namespace {

// Where a table's next syscolumns row goes: its colid, the next fixed
// offset, the variable columns so far and the bit byte being filled.
struct ColumnPlace {
    int colid = 1;
    int offset = 4;    // after the status bytes and the fixed-length word
    int variable = 0;  // variable-length columns so far
    int bitsLeft = 0;  // free bits in the last bit byte
    int bitOffset = 0, nextBit = 0;
};

bool InsertColumns(sqlite3* db, const std::string& schema, int32_t id, const std::vector<ColumnDefinition>& columns,
                   ColumnPlace place, std::string& err) {
    Statement add(db, "INSERT INTO " + Sql::Table(schema, "syscolumns") +
                          " (name, id, xtype, xusertype, length, xprec, xscale, colid, xoffset, bitpos, colstat,"
                          " colorder, offset, status, prec, scale, iscomputed, isoutparam, isnullable, collation,"
                          " collationid, autoval) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?, ?)");
    if (!add.Ok()) return err = add.Error(), false;
    const std::string collation = DatabaseCollation(db, schema);
    int offset = place.offset;
    int variable = place.variable;
    int bitsLeft = place.bitsLeft;
    int bitOffset = place.bitOffset, nextBit = place.nextBit;
    bool hasText = false;
    for (size_t i = 0; i < columns.size(); ++i) {
        const ColumnDefinition& c = columns[i];
        uint8_t xtype;
        int16_t length;
        const TypeInfo* t = FindType(c.typeName);
        if (!t) {
            err = "Column or parameter #" + std::to_string(i + 1) + ": Cannot find data type " + c.typeName + ".";
            return false;
        }
        if (!ColumnTypeCode(c, xtype, length)) {
            err = "The size (" + std::to_string(c.length) + ") given to the column '" + c.name +
                  "' exceeds the maximum allowed for any data type (8000).";
            return false;
        }
        int xoffset, bitpos = 0;
        if (t->variable) {
            xoffset = -(++variable);
        } else if (xtype == 104) {
            if (bitsLeft == 0) {
                bitOffset = offset;
                offset += 1;
                bitsLeft = 8;
                nextBit = 0;
            }
            xoffset = bitOffset;
            bitpos = nextBit++;
            --bitsLeft;
        } else {
            xoffset = offset;
            offset += length;
        }
        if (xtype == 34 || xtype == 35 || xtype == 99) hasText = true;
        uint8_t prec = t->prec, scale = t->scale;
        if (xtype == 106 || xtype == 108) {
            prec = DecimalPrecision(c);
            scale = c.scale;
        }
        int64_t usertype = xtype == 231 && EqualNoCase(c.typeName, "sysname") ? 256 : xtype == 189 ? 80 : xtype;
        int status = (c.nullable ? 0x08 : 0) | (c.identity ? 0x80 : 0);
        add.Reset();
        add.Bind(1, c.name);
        add.Bind(2, static_cast<int64_t>(id));
        add.Bind(3, static_cast<int64_t>(xtype));
        add.Bind(4, usertype);
        add.Bind(5, static_cast<int64_t>(length));
        add.Bind(6, static_cast<int64_t>(prec));
        add.Bind(7, static_cast<int64_t>(scale));
        add.Bind(8, static_cast<int64_t>(place.colid + static_cast<int>(i)));
        add.Bind(9, static_cast<int64_t>(xoffset));
        add.Bind(10, static_cast<int64_t>(bitpos));
        // colstat: 0x1 identity, 0x2 ROWGUIDCOL, 0x8 NOT FOR REPLICATION.
        add.Bind(11, static_cast<int64_t>((c.identity ? 0x1 : 0) | (c.rowGuid ? 0x2 : 0) | (c.notForReplication ? 0x8 : 0)));
        add.Bind(12, static_cast<int64_t>(place.colid + static_cast<int>(i)));
        add.Bind(13, static_cast<int64_t>(xoffset));
        add.Bind(14, static_cast<int64_t>(status));
        add.Bind(15, static_cast<int64_t>(prec));
        add.Bind(16, static_cast<int64_t>(scale));
        add.Bind(17, static_cast<int64_t>(c.nullable ? 1 : 0));
        if (IsCharacterType(c.typeName)) {
            add.Bind(18, collation);
            add.Bind(19, static_cast<int64_t>(872468488));
        } else {
            add.BindNull(18);
            add.BindNull(19);
        }
        // autoval of an integer identity column: the last value, the seed
        // and the increment in the column's width, then a zero byte (a
        // decimal one has none).
        if (c.identity && xtype != 106 && xtype != 108) {
            std::string autoval;
            for (int64_t v : {c.seed, c.seed, c.increment})
                for (int16_t b = 0; b < length; ++b) autoval += static_cast<char>(static_cast<uint64_t>(v) >> (8 * b));
            autoval += '\0';
            add.BindBlob(20, autoval);
        } else {
            add.BindNull(20);
        }
        if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
    }
    if (hasText && place.colid > 1) {
        // A table that had a text column has its indid 255 row already.
        Statement has(db, "SELECT 1 FROM " + Sql::Table(schema, "sysindexes") + " WHERE id = ? AND indid = 255");
        if (!has.Ok()) return err = has.Error(), false;
        has.Bind(1, static_cast<int64_t>(id));
        hasText = has.Step() != SQLITE_ROW;
    }
    if (hasText) {
        Statement name(db, "SELECT name FROM " + Sql::Table(schema, "sysobjects") + " WHERE id = ?");
        if (!name.Ok()) return err = name.Error(), false;
        name.Bind(1, static_cast<int64_t>(id));
        if (name.Step() != SQLITE_ROW) return err = "no object " + std::to_string(id), false;
        Statement text(db, "INSERT INTO " + Sql::Table(schema, "sysindexes") +
                               " (id, indid, name, status, groupid) VALUES (?, 255, ?, 0, 1)");
        if (!text.Ok()) return err = text.Error(), false;
        text.Bind(1, static_cast<int64_t>(id));
        text.Bind(2, "t" + name.Text(0));
        if (text.Step() != SQLITE_DONE) return err = text.Error(), false;
    }
    return true;
}

}  // namespace

bool RegisterColumns(sqlite3* db, const std::string& schema, int32_t id, const std::vector<ColumnDefinition>& columns,
                     std::string& err) {
    return InsertColumns(db, schema, id, columns, ColumnPlace(), err);
}

bool AddColumns(sqlite3* db, const std::string& schema, int32_t id, const std::vector<ColumnDefinition>& columns,
                std::string& err) {
    ColumnPlace place;
    Statement rows(db, "SELECT colid, xtype, length, xoffset, bitpos FROM " + Sql::Table(schema, "syscolumns") +
                           " WHERE id = ? ORDER BY colid");
    if (!rows.Ok()) return err = rows.Error(), false;
    rows.Bind(1, static_cast<int64_t>(id));
    int lastBit = -1;
    while (rows.Step() == SQLITE_ROW) {
        const int colid = static_cast<int>(rows.Int(0)), xtype = static_cast<int>(rows.Int(1));
        const int length = static_cast<int>(rows.Int(2)), xoffset = static_cast<int>(rows.Int(3));
        place.colid = std::max(place.colid, colid + 1);
        if (xoffset < 0) {
            place.variable = std::max(place.variable, -xoffset);
        } else if (xtype == 104) {
            place.offset = std::max(place.offset, xoffset + 1);
            if (xoffset > place.bitOffset || (xoffset == place.bitOffset && static_cast<int>(rows.Int(4)) > lastBit)) {
                place.bitOffset = xoffset;
                lastBit = static_cast<int>(rows.Int(4));
            }
        } else {
            place.offset = std::max(place.offset, xoffset + length);
        }
    }
    // A bit column goes into the last bit byte while it has room.
    if (lastBit >= 0 && lastBit < 7) {
        place.nextBit = lastBit + 1;
        place.bitsLeft = 7 - lastBit;
    }
    // A dropped column's colid is not given again: sysobjects.info has
    // counted it.
    Statement info(db, "SELECT info FROM " + Sql::Table(schema, "sysobjects") + " WHERE id = ?");
    if (!info.Ok()) return err = info.Error(), false;
    info.Bind(1, static_cast<int64_t>(id));
    if (info.Step() == SQLITE_ROW) place.colid = std::max(place.colid, static_cast<int>(info.Int(0)) + 1);
    if (!InsertColumns(db, schema, id, columns, place, err)) return false;
    // sysobjects.info counts the columns (the highest colid given), and the
    // schema version moves on a step (16) for each, as the log of a live
    // image changes them.
    const std::string steps = std::to_string(16 * columns.size());
    return Sql::Exec(db, "UPDATE " + Sql::Table(schema, "sysobjects") + " SET info = " +
                             std::to_string(place.colid + static_cast<int>(columns.size()) - 1) +
                             ", schema_ver = schema_ver + " + steps + ", base_schema_ver = base_schema_ver + " + steps +
                             " WHERE id = " + std::to_string(id),
                     err);
}

bool RegisterIndex(sqlite3* db, const std::string& schema, int32_t id, int16_t indid, const std::string& name,
                   int32_t status, const std::vector<int16_t>& colids, std::string& err) {
    if (indid < 1 || indid > 250) {
        err = "index id out of range";
        return false;
    }
    if (indid == 1 &&
        !Sql::Exec(db, "DELETE FROM " + Sql::Table(schema, "sysindexes") + " WHERE indid = 0 AND id = " +
                           std::to_string(id), err))
        return false;
    Statement add(db, "INSERT INTO " + Sql::Table(schema, "sysindexes") +
                          " (id, indid, name, status, keycnt, groupid, OrigFillFactor) VALUES (?, ?, ?, ?, ?, 1, 0)");
    if (!add.Ok()) return err = add.Error(), false;
    add.Bind(1, static_cast<int64_t>(id));
    add.Bind(2, static_cast<int64_t>(indid));
    add.Bind(3, name);
    add.Bind(4, static_cast<int64_t>(status));
    add.Bind(5, static_cast<int64_t>(colids.size()));
    if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
    Statement key(db, "INSERT INTO " + Sql::Table(schema, "sysindexkeys") + " (id, indid, colid, keyno) VALUES (?, ?, ?, ?)");
    if (!key.Ok()) return err = key.Error(), false;
    for (size_t i = 0; i < colids.size(); ++i) {
        key.Reset();
        key.Bind(1, static_cast<int64_t>(id));
        key.Bind(2, static_cast<int64_t>(indid));
        key.Bind(3, static_cast<int64_t>(colids[i]));
        key.Bind(4, static_cast<int64_t>(i + 1));
        if (key.Step() != SQLITE_DONE) return err = key.Error(), false;
    }
    return true;
}

bool UnregisterObject(sqlite3* db, const std::string& schema, int32_t id, std::string& err) {
    std::string n = std::to_string(id);
    return Sql::Exec(db,
                     "DELETE FROM " + Sql::Table(schema, "syscolumns") + " WHERE id = " + n + ";" +
                         "DELETE FROM " + Sql::Table(schema, "sysindexkeys") + " WHERE id = " + n + ";" +
                         "DELETE FROM " + Sql::Table(schema, "sysindexes") + " WHERE id = " + n + ";" +
                         // The child objects' texts (a CHECK's, a DEFAULT's, a trigger's) go with them.
                         "DELETE FROM " + Sql::Table(schema, "syscomments") + " WHERE id IN (SELECT id FROM " +
                         Sql::Table(schema, "sysobjects") + " WHERE parent_obj = " + n + ");" +
                         "DELETE FROM " + Sql::Table(schema, "sysobjects") + " WHERE id = " + n +
                         " OR parent_obj = " + n,
                     err);
}

bool SplitObjectName(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    std::string part;
    size_t i = 0;
    bool any = false;
    while (i <= name.size()) {
        if (i == name.size() || name[i] == '.') {
            parts.push_back(part);
            part.clear();
            if (i == name.size()) break;
            ++i;
            continue;
        }
        char c = name[i];
        if (c == '[' || c == '"') {
            char close = c == '[' ? ']' : '"';
            ++i;
            bool closed = false;
            while (i < name.size()) {
                if (name[i] == close) {
                    if (i + 1 < name.size() && name[i + 1] == close) {
                        part += close;
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                part += name[i++];
            }
            if (!closed) return false;
            if (i < name.size() && name[i] != '.') return false;
            any = true;
            continue;
        }
        part += c;
        any = true;
        ++i;
    }
    if (!any || parts.size() > 3 || parts.back().empty()) return false;
    // Only the owner part may be skipped ("db..name").
    if (parts.size() == 3 && parts[0].empty()) return false;
    if (parts.size() == 2 && parts[0].empty()) return false;
    for (std::string& p : parts) {
        size_t first = p.find_first_not_of(' ');
        size_t last = p.find_last_not_of(' ');
        p = first == std::string::npos ? std::string() : p.substr(first, last - first + 1);
    }
    return !parts.back().empty();
}

int32_t UserId(sqlite3* db, const std::string& schema, const std::string& user) {
    Statement find(db, "SELECT uid FROM " + Sql::Table(schema, "sysusers") + " WHERE name = ? ORDER BY uid LIMIT 1");
    if (!find.Ok()) return -1;
    find.Bind(1, user);
    return find.Step() == SQLITE_ROW ? static_cast<int32_t>(find.Int(0)) : -1;
}

int32_t ObjectId(sqlite3* db, const std::string& name, const std::string& schema) {
    std::vector<std::string> parts;
    if (!SplitObjectName(name, parts)) return 0;
    const std::string& object = parts.back();
    std::string owner = parts.size() >= 2 ? parts[parts.size() - 2] : std::string();
    std::string sql = "SELECT id FROM " + Sql::Table(schema, "sysobjects") + " WHERE name = ?";
    if (!owner.empty()) {
        int32_t uid = UserId(db, schema, owner);
        if (uid < 0) return 0;
        sql += " AND uid = " + std::to_string(uid);
    } else {
        sql += " ORDER BY uid <> 1, uid";  // dbo's object first
    }
    Statement find(db, sql + " LIMIT 1");
    if (!find.Ok()) return 0;
    find.Bind(1, object);
    return find.Step() == SQLITE_ROW ? static_cast<int32_t>(find.Int(0)) : 0;
}

int16_t ColumnId(sqlite3* db, const std::string& schema, int32_t id, const std::string& name, std::string* spelled) {
    Statement find(db, "SELECT colid, name FROM " + Sql::Table(schema, "syscolumns") +
                           " WHERE id = ? AND name = ? COLLATE NOCASE");
    if (!find.Ok()) return 0;
    find.Bind(1, static_cast<int64_t>(id));
    find.Bind(2, name);
    if (find.Step() != SQLITE_ROW) return 0;
    if (spelled) *spelled = find.Text(1);
    return static_cast<int16_t>(find.Int(0));
}

}  // namespace Catalog
}  // namespace SqlStandin
