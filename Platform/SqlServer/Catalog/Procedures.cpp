#include "Procedures.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include "CatalogSql.h"
#include "Machine.h"
#include "WinRegistry.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Catalog {
namespace {

using Sql::Statement;
using DbHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

// ODBC SQL types of the result columns.
constexpr int16_t kSqlInteger = 4, kSqlSmallint = 5, kSqlChar = 1, kSqlVarchar = 12, kSqlWVarchar = -9;

Wire::Column MakeColumn(const std::string& name, int16_t sqlType, uint32_t size, const char* typeName,
                        bool nullable = true) {
    Wire::Column c;
    c.name = name;
    c.sqlType = sqlType;
    c.size = size;
    c.typeName = typeName;
    c.nullable = nullable;
    return c;
}

Wire::Value Text(const std::string& s) { return Wire::TextValue(s); }
Wire::Value Int(int64_t i) { return Wire::IntValue(i); }

// Appends an error of a system procedure (severity 16) and sets the
// procedure's failure status.
void Fail(ProcContext& ctx, Wire::BatchReply& out, int32_t native, const std::string& message) {
    Wire::Result r;
    r.error = true;
    Wire::Diag d;
    d.sqlState = "42000";
    d.native = native;
    d.severity = 16;
    d.state = 1;
    d.message = message;
    r.diags.push_back(d);
    out.results.push_back(r);
    ctx.returnStatus = 1;
}

void Message(Wire::BatchReply& out, const std::string& message) {
    Wire::Result r;
    Wire::Diag d;
    d.sqlState = "01000";
    d.native = 0;
    d.severity = 0;
    d.state = 1;
    d.message = message;
    r.diags.push_back(d);
    out.results.push_back(r);
}

// An argument as text; false when it was not given or is NULL (the
// procedure's default then applies).
bool ArgText(const std::vector<Wire::Param>& args, size_t i, std::string& text) {
    if (i >= args.size()) return false;
    const Wire::Value& v = args[i].value;
    switch (v.kind) {
    case Wire::ValueKind::Null: return false;
    case Wire::ValueKind::Int: text = std::to_string(v.i); return true;
    case Wire::ValueKind::Real: text = std::to_string(v.r); return true;
    case Wire::ValueKind::Text:
    case Wire::ValueKind::Blob: text = v.bytes; return true;
    }
    return false;
}

// ---- sp_dboption ----

struct DbOption {
    const char* name;
    bool status2;  // the bit is in sysdatabases.status2, else in status
    int64_t bit;
};
// The options whose sysdatabases bits SQL Server documents, in the order
// sp_dboption lists them.
const DbOption kOptions[] = {
    {"ANSI null default", true, 0x4000},
    {"ANSI nulls", true, 0x4000000},
    {"ANSI warnings", true, 0x10000000},
    {"autoclose", false, 0x1},
    {"autoshrink", false, 0x400000},
    {"concat null yields null", true, 0x10000},
    {"cursor close on commit", true, 0x2000000},
    {"dbo use only", false, 0x800},
    {"default to local cursor", true, 0x100000},
    {"offline", false, 0x200},
    {"quoted identifier", true, 0x800000},
    {"read only", false, 0x400},
    {"recursive triggers", true, 0x20000},
    {"select into/bulkcopy", false, 0x4},
    {"single user", false, 0x1000},
    {"torn page detection", false, 0x10},
    {"trunc. log on chkpt.", false, 0x8},
};

// The option a name means: an exact name, else the one option it begins
// (as SQL Server matches a prefix). ambiguous when several begin with it.
const DbOption* FindOption(const std::string& name, bool& ambiguous) {
    ambiguous = false;
    for (const DbOption& o : kOptions)
        if (strcasecmp(o.name, name.c_str()) == 0) return &o;
    const DbOption* found = nullptr;
    for (const DbOption& o : kOptions) {
        if (!name.empty() && strncasecmp(o.name, name.c_str(), name.size()) == 0) {
            if (found) {
                ambiguous = true;
                return nullptr;
            }
            found = &o;
        }
    }
    return found;
}

using Standin::Lower;

bool SpDboption(ProcContext& ctx, std::vector<Wire::Param>& args, Wire::BatchReply& out) {
    if (args.size() > 3) {
        Fail(ctx, out, 8144, "Procedure sp_dboption has too many arguments specified.");
        return true;
    }
    std::string dbname, optname, value;
    bool haveDb = ArgText(args, 0, dbname), haveOpt = ArgText(args, 1, optname), haveValue = ArgText(args, 2, value);
    if (!haveDb) {
        Wire::Result r;
        r.hasRows = true;
        r.columns.push_back(MakeColumn("Settable database options:", kSqlVarchar, 35, "varchar", false));
        for (const DbOption& o : kOptions) r.rows.push_back({Text(o.name)});
        r.rowCount = static_cast<int64_t>(r.rows.size());
        out.results.push_back(r);
        return true;
    }
    std::string err;
    DbHandle master(OpenDatabaseFile(DatabaseFile(ctx.instanceDir, "master"), false, err));
    if (!master) {
        Fail(ctx, out, 0, err);
        return true;
    }
    auto readStatus = [&](std::string& canonical, int64_t& status, int64_t& status2) {
        Statement find(master.get(), "SELECT name, status, status2 FROM sysdatabases WHERE name = ? ORDER BY dbid LIMIT 1");
        if (!find.Ok()) return false;
        find.Bind(1, dbname);
        if (find.Step() != SQLITE_ROW) return false;
        canonical = find.Text(0);
        status = find.Int(1);
        status2 = find.Int(2);
        return true;
    };
    std::string canonical;
    int64_t status = 0, status2 = 0;
    Sql::Transaction tx(master.get());
    if (haveValue && !tx.Begin(err)) {
        Fail(ctx, out, 0, err);
        return true;
    }
    if (!readStatus(canonical, status, status2)) {
        Fail(ctx, out, 15010,
             "The database '" + dbname + "' does not exist. Use sp_helpdb to show available databases.");
        return true;
    }
    auto isSet = [&](const DbOption& o) { return ((o.status2 ? status2 : status) & o.bit) != 0; };
    if (!haveOpt) {
        Wire::Result r;
        r.hasRows = true;
        r.columns.push_back(MakeColumn("The following options are set:", kSqlVarchar, 35, "varchar", false));
        for (const DbOption& o : kOptions)
            if (isSet(o)) r.rows.push_back({Text(o.name)});
        r.rowCount = static_cast<int64_t>(r.rows.size());
        out.results.push_back(r);
        return true;
    }
    bool ambiguous;
    const DbOption* option = FindOption(optname, ambiguous);
    if (ambiguous) {
        Fail(ctx, out, 15242, "Database option '" + optname + "' is not unique.");
        return true;
    }
    if (!option) {
        Fail(ctx, out, 15011, "Database option '" + optname + "' does not exist. Specify a valid database option.");
        return true;
    }
    if (!haveValue) {
        Wire::Result r;
        r.hasRows = true;
        r.columns.push_back(MakeColumn("OptionName", kSqlVarchar, 35, "varchar", false));
        r.columns.push_back(MakeColumn("CurrentSetting", kSqlVarchar, 3, "varchar", false));
        r.rows.push_back({Text(option->name), Text(isSet(*option) ? "on" : "off")});
        r.rowCount = 1;
        out.results.push_back(r);
        return true;
    }
    std::string v = Lower(value);
    bool on;
    if (v == "true" || v == "on") on = true;
    else if (v == "false" || v == "off") on = false;
    else {
        Fail(ctx, out, 15241, "Usage: sp_dboption [dbname [,optname [,'true' | 'false']]]");
        return true;
    }
    int64_t& word = option->status2 ? status2 : status;
    word = on ? (word | option->bit) : (word & ~option->bit);
    Statement update(master.get(), "UPDATE sysdatabases SET status = ?, status2 = ? WHERE name = ?");
    if (!update.Ok()) {
        Fail(ctx, out, 0, update.Error());
        return true;
    }
    update.Bind(1, status);
    update.Bind(2, status2);
    update.Bind(3, canonical);
    if (update.Step() != SQLITE_DONE || !tx.Commit(err)) {
        Fail(ctx, out, 0, err.empty() ? update.Error() : err);
        return true;
    }
    Message(out, "CHECKPOINTing database that was changed.");
    return true;
}

// ---- sp_spaceused ----

struct Space {
    int64_t rows = 0;
    int64_t reservedKb = 0, dataKb = 0, indexKb = 0, unusedKb = 0;
};

constexpr int64_t kPageKb = 8;

bool SqliteTableExists(sqlite3* db, const std::string& schema, const std::string& table) {
    Statement find(db, "SELECT 1 FROM " + Sql::Quote(schema) + ".sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    if (!find.Ok()) return false;
    find.Bind(1, table);
    return find.Step() == SQLITE_ROW;
}

// ---- sp_spaceused of a table SQLite holds: SQL Server's pages, estimated ----
//
// A table that no image's allocation or sysindexes row accounts for is
// measured as SQL Server 2000 would store its rows, in 8 KB pages:
// - a data row takes 4 bytes (status bytes and the fixed-length word), its
//   fixed-length columns, 2 bytes of column count, a NULL bitmap of a bit a
//   column, and, with variable-length columns, 2 bytes of count, 2 bytes
//   of offset each and their bytes (a character as 1 byte, a national one
//   as 2; text, ntext and image keep a 16-byte pointer in the row); at
//   least 9 bytes; each row also takes its 2-byte slot;
// - rows fill a page's 8096 bytes one after another; text values go to
//   text pages of 8040 bytes, each with a 12-byte fragment header;
// - an index row takes a status byte, its key's bytes and the row locator
//   (an 8-byte RID on a heap, the clustered key otherwise), plus its slot;
//   a level above holds a row of the key and a 6-byte page pointer for
//   each page below, until one page (the root) remains; a clustered
//   index's leaf is the data;
// - each index (the heap or clustered data, every nonclustered index, the
//   text) has an IAM page; its first 8 pages come from mixed extents, one
//   at a time, and the rest from whole extents of 8, which are reserved
//   whole.
// reserved then counts every page allocated, data the data pages and the
// text pages, index_size the other pages used (index pages and the data's
// IAM page), unused what is reserved but not used.
struct StoredColumn {
    std::string name;
    int xtype = 0;     // 0: unknown (a table without syscolumns rows), measured from its values
    int length = 0;
    bool fixed = false;
};

constexpr int64_t kRowSpace = 8096, kTextSpace = 8040, kTextHeader = 12, kPointer = 16;

bool IsBlobXtype(int x) { return x == 34 || x == 35 || x == 99; }
bool IsWideXtype(int x) { return x == 99 || x == 231 || x == 239; }

// The bytes a column's value takes in the row's variable part (or, for a
// text value, on its text pages), as SQL over the table.
std::string VariableBytes(const StoredColumn& c, bool outOfRow) {
    const std::string q = Sql::Quote(c.name);
    if (c.xtype == 0)
        return "(CASE typeof(" + q + ") WHEN 'null' THEN 0 WHEN 'integer' THEN 4 WHEN 'real' THEN 8 ELSE length(CAST(" +
               q + " AS BLOB)) END)";
    if (IsBlobXtype(c.xtype)) {
        if (!outOfRow) return "(CASE WHEN " + q + " IS NULL THEN 0 ELSE " + std::to_string(kPointer) + " END)";
        const std::string bytes = c.xtype == 34   ? "length(CAST(" + q + " AS BLOB))"
                                  : c.xtype == 99 ? "2 * length(" + q + ")"
                                                  : "length(" + q + ")";
        return "(CASE WHEN " + q + " IS NULL THEN 0 ELSE " + std::to_string(kTextHeader) + " + " + bytes + " END)";
    }
    if (c.xtype == 165 || c.xtype == 98) return "coalesce(length(CAST(" + q + " AS BLOB)), 0)";
    return "coalesce(" + std::string(IsWideXtype(c.xtype) ? "2 * " : "") + "length(" + q + "), 0)";
}

// The columns of a table as SQL Server stores them: from its syscolumns
// rows, else (a table only SQLite describes) each measured from its values.
std::vector<StoredColumn> StoredColumns(sqlite3* db, const std::string& where, const std::string& schema, int32_t id,
                                        const std::string& name) {
    std::vector<StoredColumn> out;
    Statement sys(db, "SELECT name, xtype, length, xoffset FROM " + Sql::Table(schema, "syscolumns") +
                          " WHERE id = ? ORDER BY colid");
    if (id != 0 && sys.Ok()) {
        sys.Bind(1, static_cast<int64_t>(id));
        while (sys.Step() == SQLITE_ROW)
            out.push_back({sys.Text(0), static_cast<int>(sys.Int(1)), static_cast<int>(sys.Int(2)), sys.Int(3) >= 0});
    }
    if (!out.empty()) return out;
    Statement info(db, "SELECT name FROM pragma_table_info(?, ?)");
    if (!info.Ok()) return out;
    info.Bind(1, name);
    info.Bind(2, where);
    while (info.Step() == SQLITE_ROW) out.push_back({info.Text(0), 0, 0, false});
    return out;
}

int64_t Ceil(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

// The pages of the levels above `pages` pages of an index whose rows there
// take `entry` bytes each.
int64_t UpperLevels(int64_t pages, int64_t entry) {
    const int64_t perPage = std::max<int64_t>(2, kRowSpace / std::max<int64_t>(entry, 1));
    int64_t total = 0;
    while (pages > 1) {
        pages = Ceil(pages, perPage);
        total += pages;
    }
    return total;
}

// One index's pages with its IAM page: what it uses and what it reserves.
struct Unit {
    int64_t used = 0, reserved = 0;
};
Unit UnitOf(int64_t pages) {
    if (pages <= 0) return {};
    return {pages + 1, std::min<int64_t>(pages, 8) + Ceil(std::max<int64_t>(pages - 8, 0), 8) * 8 + 1};
}

Space EstimatedSpace(sqlite3* db, const std::string& where, const std::string& schema, int32_t id, const std::string& name) {
    Space s;
    const std::vector<StoredColumn> columns = StoredColumns(db, where, schema, id, name);
    if (columns.empty()) return s;
    int64_t fixed = 0, bits = 0, variable = 0;
    std::string varBytes = "0", textBytes = "0";
    std::map<std::string, std::string> byteOf;  // lower-case column name -> its bytes in a row
    for (const StoredColumn& c : columns) {
        std::string bytes;
        if (c.fixed && c.xtype == 104) {
            ++bits;
            bytes = "1";
        } else if (c.fixed) {
            fixed += c.length;
            bytes = std::to_string(c.length);
        } else {
            ++variable;
            bytes = VariableBytes(c, false);
            varBytes += " + " + bytes;
            if (IsBlobXtype(c.xtype)) textBytes += " + " + VariableBytes(c, true);
        }
        byteOf[Standin::Lower(c.name)] = bytes;
    }
    const int64_t overhead = 4 + fixed + Ceil(bits, 8) + 2 + Ceil(static_cast<int64_t>(columns.size()), 8) +
                             (variable ? 2 + 2 * variable : 0);
    const std::string table = Sql::Quote(where) + "." + Sql::Quote(name);
    Statement rows(db, "SELECT count(*), coalesce(sum(max(" + std::to_string(overhead) + " + " + varBytes +
                           ", 9) + 2), 0), coalesce(sum(" + textBytes + "), 0) FROM " + table);
    if (!rows.Ok() || rows.Step() != SQLITE_ROW) return s;
    s.rows = rows.Int(0);
    const int64_t dataPages = Ceil(rows.Int(1), kRowSpace);
    const int64_t textPages = Ceil(rows.Int(2), kTextSpace);
    // The table's indexes: its sysindexes rows with their keys, else the
    // indexes SQLite keeps for it (as nonclustered ones).
    struct Index {
        bool clustered = false;
        std::vector<std::string> keys;
    };
    std::vector<Index> indexes;
    Statement ix(db, "SELECT i.indid, c.name FROM " + Sql::Table(schema, "sysindexes") + " i JOIN " +
                         Sql::Table(schema, "sysindexkeys") + " k ON k.id = i.id AND k.indid = i.indid JOIN " +
                         Sql::Table(schema, "syscolumns") + " c ON c.id = k.id AND c.colid = k.colid " +
                         "WHERE i.id = ? AND i.indid BETWEEN 1 AND 250 ORDER BY i.indid, k.keyno");
    if (id != 0 && ix.Ok()) {
        ix.Bind(1, static_cast<int64_t>(id));
        int64_t last = -1;
        while (ix.Step() == SQLITE_ROW) {
            if (ix.Int(0) != last) indexes.push_back({ix.Int(0) == 1, {}});
            last = ix.Int(0);
            indexes.back().keys.push_back(ix.Text(1));
        }
    }
    if (indexes.empty()) {
        Statement list(db, "SELECT il.name, ii.name FROM pragma_index_list(?, ?) il, pragma_index_info(il.name, ?) ii "
                           "ORDER BY il.seq, ii.seqno");
        if (list.Ok()) {
            list.Bind(1, name);
            list.Bind(2, where);
            list.Bind(3, where);
            std::string last;
            while (list.Step() == SQLITE_ROW) {
                if (indexes.empty() || list.Text(0) != last) indexes.push_back({false, {}});
                last = list.Text(0);
                if (!list.IsNull(1)) indexes.back().keys.push_back(list.Text(1));
            }
        }
    }
    auto keyBytes = [&](const std::vector<std::string>& keys) {
        std::string sum = "0";
        for (const std::string& k : keys) {
            auto it = byteOf.find(Standin::Lower(k));
            sum += " + " + (it == byteOf.end() ? std::string("0") : it->second);
        }
        return sum;
    };
    auto total = [&](const std::string& perRow) -> int64_t {
        Statement t(db, "SELECT coalesce(sum(" + perRow + "), 0) FROM " + table);
        return t.Ok() && t.Step() == SQLITE_ROW ? t.Int(0) : 0;
    };
    std::string locator = "8";
    for (const Index& i : indexes)
        if (i.clustered) locator = keyBytes(i.keys);
    Unit data = UnitOf(dataPages);
    std::vector<Unit> units;
    for (const Index& i : indexes) {
        if (s.rows == 0) break;
        if (i.clustered) {
            const int64_t key = Ceil(total(keyBytes(i.keys)), s.rows);
            data = UnitOf(dataPages + UpperLevels(dataPages, 1 + key + 6 + 2));
            continue;
        }
        const int64_t leafRow = 1 + Ceil(total(keyBytes(i.keys) + " + " + locator), s.rows) + 2;
        const int64_t leaf = Ceil(leafRow * s.rows, kRowSpace);
        units.push_back(UnitOf(leaf + UpperLevels(leaf, leafRow + 6)));
    }
    const Unit text = UnitOf(textPages);
    int64_t used = data.used + text.used, reserved = data.reserved + text.reserved;
    for (const Unit& u : units) {
        used += u.used;
        reserved += u.reserved;
    }
    s.dataKb = (dataPages + text.used) * kPageKb;
    s.indexKb = (used - dataPages - text.used) * kPageKb;
    s.reservedKb = reserved * kPageKb;
    s.unusedKb = (reserved - used) * kPageKb;
    return s;
}

// The space of one object: the pages an image's allocation gives it (a
// live image's table), its sysindexes rows when they account for pages (a
// described database), else SQL Server's pages estimated from the rows
// SQLite holds for it.
Space ObjectSpace(const ProcContext& ctx, int32_t id, const std::string& name) {
    sqlite3* db = ctx.db;
    const std::string& schema = ctx.schema;
    Space s;
    std::string where = schema;
    bool held = SqliteTableExists(db, where, name);
    if (!held && !name.empty() && name[0] == '#' && SqliteTableExists(db, "temp", name)) {
        where = "temp";
        held = true;
    }
    auto image = ctx.imagePages.find(id);
    if (id != 0 && image != ctx.imagePages.end()) {
        const ImagePages& p = image->second;
        if (held) {
            Statement count(db, "SELECT count(*) FROM " + Sql::Quote(where) + "." + Sql::Quote(name));
            if (count.Ok() && count.Step() == SQLITE_ROW) s.rows = count.Int(0);
        }
        s.reservedKb = p.reserved * kPageKb;
        s.dataKb = p.data * kPageKb;
        s.indexKb = std::max<int64_t>(0, p.used - p.data) * kPageKb;
        s.unusedKb = std::max<int64_t>(0, p.reserved - p.used) * kPageKb;
        return s;
    }
    Statement ix(db, "SELECT coalesce(sum(CASE WHEN indid IN (0,1,255) THEN reserved END), 0),"
                     " coalesce(sum(CASE WHEN indid < 2 THEN dpages END), 0) +"
                     " coalesce(sum(CASE WHEN indid = 255 THEN used END), 0),"
                     " coalesce(sum(CASE WHEN indid IN (0,1,255) THEN used END), 0),"
                     " coalesce(max(CASE WHEN indid < 2 THEN rowcnt END), 0)"
                     " FROM " + Sql::Table(schema, "sysindexes") + " WHERE id = ?");
    if (id != 0 && ix.Ok()) {
        ix.Bind(1, static_cast<int64_t>(id));
        if (ix.Step() == SQLITE_ROW && ix.Int(0) > 0) {
            int64_t reserved = ix.Int(0), pages = ix.Int(1), used = ix.Int(2);
            s.rows = ix.Int(3);
            s.reservedKb = reserved * kPageKb;
            s.dataKb = pages * kPageKb;
            s.indexKb = std::max<int64_t>(0, used - pages) * kPageKb;
            s.unusedKb = std::max<int64_t>(0, reserved - used) * kPageKb;
            return s;
        }
    }
    if (!held) return s;
    return EstimatedSpace(db, where, schema, id, name);
}

std::string Kb(int64_t kb) { return std::to_string(kb) + " KB"; }

std::string Mb(int64_t kb) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(kb) / 1024.0);
    return buf;
}

bool SpSpaceused(ProcContext& ctx, std::vector<Wire::Param>& args, Wire::BatchReply& out) {
    if (args.size() > 2) {
        Fail(ctx, out, 8144, "Procedure sp_spaceused has too many arguments specified.");
        return true;
    }
    std::string objname;
    if (ArgText(args, 0, objname)) {
        std::vector<std::string> parts;
        int32_t id = ObjectId(ctx.db, objname, ctx.schema);
        std::string name;
        if (id != 0) {
            Statement find(ctx.db, "SELECT name FROM " + Sql::Table(ctx.schema, "sysobjects") + " WHERE id = ?");
            if (find.Ok()) {
                find.Bind(1, static_cast<int64_t>(id));
                if (find.Step() == SQLITE_ROW) name = find.Text(0);
            }
        } else if (SplitObjectName(objname, parts) &&
                   (SqliteTableExists(ctx.db, ctx.schema, parts.back()) ||
                    (parts.back()[0] == '#' && SqliteTableExists(ctx.db, "temp", parts.back())))) {
            name = parts.back();
        }
        if (name.empty()) {
            Fail(ctx, out, 15009, "The object '" + objname + "' does not exist in database '" + ctx.database + "'.");
            return true;
        }
        Space s = ObjectSpace(ctx, id, name);
        std::string rows = std::to_string(s.rows);
        rows.resize(std::max<size_t>(rows.size(), 11), ' ');  // char(11), as SQL Server converts it
        Wire::Result r;
        r.hasRows = true;
        r.columns = {MakeColumn("name", kSqlWVarchar, 128, "nvarchar"), MakeColumn("rows", kSqlChar, 11, "char"),
                     MakeColumn("reserved", kSqlVarchar, 18, "varchar"), MakeColumn("data", kSqlVarchar, 18, "varchar"),
                     MakeColumn("index_size", kSqlVarchar, 18, "varchar"),
                     MakeColumn("unused", kSqlVarchar, 18, "varchar")};
        r.rows.push_back({Text(name), Text(rows), Text(Kb(s.reservedKb)), Text(Kb(s.dataKb)), Text(Kb(s.indexKb)),
                          Text(Kb(s.unusedKb))});
        r.rowCount = 1;
        out.results.push_back(r);
        return true;
    }
    // The whole database: its files from sysfiles, its objects' space summed.
    int64_t dataPages = 0, logPages = 0;
    Statement files(ctx.db, "SELECT coalesce(sum(CASE WHEN (status & 64) = 0 THEN size END), 0),"
                            " coalesce(sum(CASE WHEN (status & 64) <> 0 THEN size END), 0) FROM " +
                                Sql::Table(ctx.schema, "sysfiles"));
    if (!files.Ok() || files.Step() != SQLITE_ROW) {
        Fail(ctx, out, 0, files.Error());
        return true;
    }
    dataPages = files.Int(0);
    logPages = files.Int(1);
    Space total;
    Statement objects(ctx.db, "SELECT id, name FROM " + Sql::Table(ctx.schema, "sysobjects") +
                                  " WHERE type IN ('U', 'S')");
    if (!objects.Ok()) {
        Fail(ctx, out, 0, objects.Error());
        return true;
    }
    while (objects.Step() == SQLITE_ROW) {
        Space s = ObjectSpace(ctx, static_cast<int32_t>(objects.Int(0)), objects.Text(1));
        total.reservedKb += s.reservedKb;
        total.dataKb += s.dataKb;
        total.indexKb += s.indexKb;
        total.unusedKb += s.unusedKb;
    }
    int64_t dataKb = dataPages * kPageKb, logKb = logPages * kPageKb;
    Wire::Result first;
    first.hasRows = true;
    first.columns = {MakeColumn("database_name", kSqlWVarchar, 128, "nvarchar"),
                     MakeColumn("database_size", kSqlVarchar, 18, "varchar"),
                     MakeColumn("unallocated space", kSqlVarchar, 18, "varchar")};
    first.rows.push_back({Text(ctx.database), Text(Mb(dataKb + logKb)),
                          Text(Mb(std::max<int64_t>(0, dataKb - total.reservedKb)))});
    first.rowCount = 1;
    out.results.push_back(first);
    Wire::Result second;
    second.hasRows = true;
    second.columns = {MakeColumn("reserved", kSqlVarchar, 18, "varchar"), MakeColumn("data", kSqlVarchar, 18, "varchar"),
                      MakeColumn("index_size", kSqlVarchar, 18, "varchar"),
                      MakeColumn("unused", kSqlVarchar, 18, "varchar")};
    second.rows.push_back({Text(Kb(total.reservedKb)), Text(Kb(total.dataKb)), Text(Kb(total.indexKb)),
                           Text(Kb(total.unusedKb))});
    second.rowCount = 1;
    out.results.push_back(second);
    return true;
}

// ---- xp_msver ----

struct MsverRow {
    std::string name;
    Wire::Value internal;
    Wire::Value character;
};

// The rows of SQL Server 6.5 are those of 7.0 with 6.5's own version,
// file version, copyright and build (the build in the upper half of
// SpecialBuild); ProductVersion's number is the major version in the upper
// half and the minor (50) in the lower.
std::vector<MsverRow> MsverRows(const InstanceConfig& config) {
    const bool six = config.version == 6;
    const bool seven = config.version == 7 || six;
    Wire::Value null;
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    int64_t memory = pages > 0 && pageSize > 0 ? static_cast<int64_t>(pages) * pageSize : 0;
    int64_t memoryMb = memory / (1024 * 1024);
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    char mask[16];
    snprintf(mask, sizeof mask, "%08x", cpus >= 32 ? 0xffffffffu : (1u << cpus) - 1);
    return {
        {"ProductName", null, Text("Microsoft SQL Server")},
        {"ProductVersion", Int(six ? 6 << 16 | 50 : seven ? 7 << 16 : 8 << 16), Text(ProductVersion(config))},
        {"Language", Int(1033), Text("English (United States)")},
        {"Platform", null, Text("NT INTEL X86")},
        {"Comments", null, Text("NT INTEL X86")},
        {"CompanyName", null, Text("Microsoft Corporation")},
        {"FileDescription", null, Text("SQL Server Windows NT")},
        {"FileVersion", null, Text(six ? "6.50.416" : seven ? "1998.11.13" : "2000.080.0194.00")},
        {"InternalName", null, Text("SQLSERVR")},
        {"LegalCopyright", null,
         Text(six     ? "Copyright (C) Microsoft Corp. 1988-1997"
              : seven ? "Copyright (C) Microsoft Corp. 1988-1998"
                      : "\xC2\xA9 1988-2000 Microsoft Corp. All rights reserved.")},
        {"LegalTrademarks", null,
         Text("Microsoft\xC2\xAE is a registered trademark of Microsoft Corporation. Windows(TM) is a trademark of "
              "Microsoft Corporation")},
        {"OriginalFilename", null, Text("SQLSERVR.EXE")},
        {"PrivateBuild", null, null},
        {"SpecialBuild", Int(six ? 416 << 16 : seven ? 40828928 : 12714176), null},
        {"WindowsVersion", Int(seven ? 93519876 : 143851525), Text(seven ? "4.0 (1381)" : "5.0 (2195)")},
        {"ProcessorCount", Int(cpus), Text(std::to_string(cpus))},
        {"ProcessorActiveMask", Int(cpus >= 31 ? -1 : (1 << cpus) - 1), Text(mask)},
        {"ProcessorType", Int(586), Text("PROCESSOR_INTEL_PENTIUM")},
        {"PhysicalMemory", Int(memoryMb), Text(std::to_string(memoryMb) + " (" + std::to_string(memory) + ")")},
        {"Product ID", null, null},
    };
}

bool XpMsver(ProcContext& ctx, std::vector<Wire::Param>& args, Wire::BatchReply& out) {
    std::vector<MsverRow> rows = MsverRows(ctx.config);
    std::vector<std::string> wanted;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name;
        if (ArgText(args, i, name)) wanted.push_back(name);
    }
    Wire::Result r;
    r.hasRows = true;
    // SQL Server 6.5 has no Unicode types: its sysname is varchar(30).
    if (ctx.config.version == 6)
        r.columns = {MakeColumn("Index", kSqlSmallint, 5, "smallint"), MakeColumn("Name", kSqlVarchar, 30, "sysname"),
                     MakeColumn("Internal_Value", kSqlInteger, 10, "int"),
                     MakeColumn("Character_Value", kSqlVarchar, 255, "varchar")};
    else
        r.columns = {MakeColumn("Index", kSqlSmallint, 5, "smallint"), MakeColumn("Name", kSqlWVarchar, 128, "sysname"),
                     MakeColumn("Internal_Value", kSqlInteger, 10, "int"),
                     MakeColumn("Character_Value", kSqlWVarchar, 255, "nvarchar")};
    for (size_t i = 0; i < rows.size(); ++i) {
        bool take = wanted.empty();
        for (const std::string& w : wanted) take = take || strcasecmp(w.c_str(), rows[i].name.c_str()) == 0;
        if (!take) continue;
        r.rows.push_back({Int(static_cast<int64_t>(i + 1)), Text(rows[i].name), rows[i].internal, rows[i].character});
    }
    r.rowCount = static_cast<int64_t>(r.rows.size());
    out.results.push_back(r);
    return true;
}

// ---- xp_regread ----

// xp_regread 'HKEY_LOCAL_MACHINE', 'key', 'value': one row (Value, Data)
// read from the registry of the machine the instance runs on. A missing key
// or value gives the row with a NULL Data; REG_SZ and REG_EXPAND_SZ come as
// text, REG_DWORD as its number, other types as NULL.
bool XpRegread(ProcContext& ctx, std::vector<Wire::Param>& args, Wire::BatchReply& out) {
    std::string root, key, value;
    if (!ArgText(args, 0, root) || !ArgText(args, 1, key) || !ArgText(args, 2, value)) {
        Fail(ctx, out, 22001, "Usage: xp_regread [rootkey='HKEY_LOCAL_MACHINE'], [key], [value_name]");
        return true;
    }
    namespace Reg = Platform::Registry;
    Reg::HKEY top = nullptr;
    if (strcasecmp(root.c_str(), "HKEY_LOCAL_MACHINE") == 0) top = Reg::HKEY_LOCAL_MACHINE;
    else if (strcasecmp(root.c_str(), "HKEY_USERS") == 0) top = Reg::HKEY_USERS;
    if (!top) {
        Fail(ctx, out, 22001, "RegOpenKeyEx() returned error 6, 'The handle is invalid.'");
        return true;
    }
    Wire::Value data;
    Reg::HKEY opened = nullptr;
    std::u16string wideKey = Platform::Machine::Utf8ToUtf16(key), wideValue = Platform::Machine::Utf8ToUtf16(value);
    if (Reg::RegOpenKeyExW(top, wideKey.c_str(), 0, Reg::KEY_READ, &opened) == 0) {
        uint32_t type = 0, size = 0;
        if (Reg::RegQueryValueExW(opened, wideValue.c_str(), nullptr, &type, nullptr, &size) == 0) {
            std::vector<uint8_t> bytes(size + 2);
            if (Reg::RegQueryValueExW(opened, wideValue.c_str(), nullptr, &type, bytes.data(), &size) == 0) {
                if (type == Reg::REG_SZ || type == Reg::REG_EXPAND_SZ) {
                    std::u16string text;
                    for (uint32_t i = 0; i + 1 < size; i += 2) {
                        char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
                        if (c == 0) break;
                        text += c;
                    }
                    data = Text(Platform::Machine::Utf16ToUtf8(text));
                } else if (type == Reg::REG_DWORD && size == 4) {
                    data = Int(static_cast<int64_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                                    (static_cast<uint32_t>(bytes[3]) << 24)));
                }
            }
        }
        Reg::RegCloseKey(opened);
    }
    Wire::Result r;
    r.hasRows = true;
    r.columns = {MakeColumn("Value", kSqlWVarchar, 128, "nvarchar"), MakeColumn("Data", kSqlWVarchar, 255, "nvarchar")};
    r.rows.push_back({Text(value), data});
    r.rowCount = 1;
    out.results.push_back(r);
    return true;
}

}  // namespace

bool RunProcedure(ProcContext& ctx, const std::string& name, std::vector<Wire::Param>& args, Wire::BatchReply& out) {
    ctx.returnStatus = 0;
    if (name == "sp_dboption") return SpDboption(ctx, args, out);
    if (name == "sp_spaceused") return SpSpaceused(ctx, args, out);
    if (name == "xp_msver") return XpMsver(ctx, args, out);
    if (name == "xp_regread") return XpRegread(ctx, args, out);
    return false;
}

}  // namespace Catalog
}  // namespace SqlStandin
