#include "Procedures.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include "CatalogSql.h"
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

// Bytes of the pages of one SQLite table or index.
int64_t SqlitePages(sqlite3* db, const std::string& schema, const std::string& name) {
    Statement pages(db, "SELECT coalesce(sum(pgsize), 0) FROM dbstat(?) WHERE name = ? COLLATE NOCASE");
    if (!pages.Ok()) return 0;
    pages.Bind(1, schema);
    pages.Bind(2, name);
    return pages.Step() == SQLITE_ROW ? pages.Int(0) : 0;
}

int64_t KbOf(int64_t bytes) { return (bytes + 1023) / 1024; }

// The space of one object: from its sysindexes rows when they account for
// pages (an imaged table), else measured from the SQLite table that holds it.
Space ObjectSpace(sqlite3* db, const std::string& schema, int32_t id, const std::string& name) {
    Space s;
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
    std::string where = schema;
    if (!SqliteTableExists(db, where, name)) {
        if (!name.empty() && name[0] == '#' && SqliteTableExists(db, "temp", name)) where = "temp";
        else return s;
    }
    Statement count(db, "SELECT count(*) FROM " + Sql::Quote(where) + "." + Sql::Quote(name));
    if (count.Ok() && count.Step() == SQLITE_ROW) s.rows = count.Int(0);
    s.dataKb = KbOf(SqlitePages(db, where, name));
    Statement indexes(db, "SELECT name FROM " + Sql::Quote(where) +
                              ".sqlite_master WHERE type = 'index' AND tbl_name = ? COLLATE NOCASE");
    if (indexes.Ok()) {
        indexes.Bind(1, name);
        while (indexes.Step() == SQLITE_ROW) s.indexKb += KbOf(SqlitePages(db, where, indexes.Text(0)));
    }
    s.reservedKb = s.dataKb + s.indexKb;
    return s;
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
        Space s = ObjectSpace(ctx.db, ctx.schema, id, name);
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
        Space s = ObjectSpace(ctx.db, ctx.schema, static_cast<int32_t>(objects.Int(0)), objects.Text(1));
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

std::vector<MsverRow> MsverRows(const InstanceConfig& config) {
    bool seven = config.version == 7;
    Wire::Value null;
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    int64_t memory = pages > 0 && pageSize > 0 ? static_cast<int64_t>(pages) * pageSize : 0;
    int64_t memoryMb = memory / (1024 * 1024);
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    char mask[16];
    snprintf(mask, sizeof mask, "%08x", cpus >= 32 ? 0xffffffffu : (1u << cpus) - 1);
    return {
        {"ProductName", null, Text("Microsoft SQL Server")},
        {"ProductVersion", Int(seven ? 7 << 16 : 8 << 16), Text(ProductVersion(config))},
        {"Language", Int(1033), Text("English (United States)")},
        {"Platform", null, Text("NT INTEL X86")},
        {"Comments", null, Text("NT INTEL X86")},
        {"CompanyName", null, Text("Microsoft Corporation")},
        {"FileDescription", null, Text("SQL Server Windows NT")},
        {"FileVersion", null, Text(seven ? "1998.11.13" : "2000.080.0194.00")},
        {"InternalName", null, Text("SQLSERVR")},
        {"LegalCopyright", null,
         Text(seven ? "Copyright (C) Microsoft Corp. 1988-1998" : "\xC2\xA9 1988-2000 Microsoft Corp. All rights reserved.")},
        {"LegalTrademarks", null,
         Text("Microsoft\xC2\xAE is a registered trademark of Microsoft Corporation. Windows(TM) is a trademark of "
              "Microsoft Corporation")},
        {"OriginalFilename", null, Text("SQLSERVR.EXE")},
        {"PrivateBuild", null, null},
        {"SpecialBuild", Int(seven ? 40828928 : 12714176), null},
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

}  // namespace

bool RunProcedure(ProcContext& ctx, const std::string& name, std::vector<Wire::Param>& args, Wire::BatchReply& out) {
    ctx.returnStatus = 0;
    if (name == "sp_dboption") return SpDboption(ctx, args, out);
    if (name == "sp_spaceused") return SpSpaceused(ctx, args, out);
    if (name == "xp_msver") return XpMsver(ctx, args, out);
    return false;
}

}  // namespace Catalog
}  // namespace SqlStandin
