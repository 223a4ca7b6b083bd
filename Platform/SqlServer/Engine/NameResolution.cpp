// Name resolution: where a database's tables live on the session's
// connection (attached on demand, detached between batches), which tables
// and columns exist, the @@ variables, and the ODBC description of a
// statement's result columns.
#include <strings.h>

#include <map>

#include "EngineSql.h"
#include "LoggedChanges.h"
#include "Session.h"
#include "SystemTables.h"
#include "Text.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace {

using Standin::Lower;

// The schema an attached database gets: its name, marked so it never
// collides with "main" or "temp".
std::string AttachSchema(const std::string& db) { return std::string("$") + Lower(db); }

}  // namespace

void Session::DetachOthers() {
    if (!m_db || InTransaction()) return;
    for (auto it = m_attached.begin(); it != m_attached.end();) {
        std::string ignored;
        if (it->first == Lower(m_currentDb)) {
            ++it;
            continue;
        }
        m_catalogLookUps.clear();
        if (ExecSql("DETACH DATABASE " + QuoteIdent(it->second), ignored))
            it = m_attached.erase(it);
        else
            ++it;
    }
}

bool Session::Schema(const std::string& db, std::string& schema, Wire::Diag& error) {
    std::string name = db.empty() ? m_currentDb : db;
    auto it = m_attached.find(Lower(name));
    if (it != m_attached.end()) {
        schema = it->second;
        return true;
    }
    Catalog::DatabaseEntry entry;
    if (!Catalog::FindDatabase(m_dir, name, entry)) {
        error = MakeDiag(911, "08004", "Could not locate entry in sysdatabases for database '" + name +
                                           "'. No entry found with that name. Make sure that the name is entered "
                                           "correctly.");
        return false;
    }
    it = m_attached.find(Lower(entry.name));
    if (it != m_attached.end()) {
        schema = it->second;
        return true;
    }
    std::string alias = AttachSchema(entry.name);
    m_catalogLookUps.clear();
    StmtPtr s = PrepareRaw(m_db, "ATTACH DATABASE ?1 AS " + QuoteIdent(alias));
    if (!s) {
        error = MakeDiag(945, "42000", "Database '" + entry.name + "' cannot be opened: " + sqlite3_errmsg(m_db));
        return false;
    }
    BindText(s.get(), 1, entry.path);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        error = MakeDiag(945, "42000", "Database '" + entry.name + "' cannot be opened: " + sqlite3_errmsg(m_db));
        return false;
    }
    std::string ignored;
    ExecSql("PRAGMA " + QuoteIdent(alias) + ".synchronous=FULL", ignored);
    m_attached[Lower(entry.name)] = alias;
    schema = alias;
    HoldDatabaseFiles(m_db, alias);
    // A live image's tables are there before any statement names them.
    LiveFor(alias, error);
    EnsureSpecialColumns(alias);
    return true;
}

// A table a database description made is a plain SQLite table; its
// syscolumns rows tell which column is its identity (status 0x80; autoval
// holds the last value, the seed and the increment, each in the column's
// width, then one byte) and which its timestamp (xtype 189). Each gets the
// counter and triggers CREATE TABLE gives it, once: the identity goes on
// after the highest value the table holds, and the database's row
// versions after its highest timestamp. The triggers fill the columns
// after the row is in, so a NOT NULL of theirs is taken off first (the
// table made again with its rows, row ids, indexes and triggers: the
// indexes its keys were given are what a statement by key searches).
void Session::EnsureSpecialColumns(const std::string& schema) {
    struct Special {
        std::string column;
        bool identity;
        std::string autoval;
    };
    std::map<std::string, std::vector<Special>> byTable;
    const std::string q = QuoteIdent(schema) + ".";
    {
        StmtPtr s = PrepareRaw(m_db, "SELECT o.name, c.name, c.status, c.autoval FROM " + q + "sysobjects o JOIN " + q +
                                         "syscolumns c ON c.id = o.id WHERE rtrim(o.xtype) = 'U' AND "
                                         "((c.status & 128) <> 0 OR c.xtype = 189)");
        while (s && sqlite3_step(s.get()) == SQLITE_ROW)
            byTable[ColumnText(s.get(), 0)].push_back(
                {ColumnText(s.get(), 1), (sqlite3_column_int(s.get(), 2) & 128) != 0, ColumnValue(s.get(), 3).bytes});
    }
    auto triggerExists = [&](const std::string& name) {
        StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + "sqlite_master WHERE type = 'trigger' AND name = ?1");
        if (!s) return true;
        BindText(s.get(), 1, name);
        return sqlite3_step(s.get()) == SQLITE_ROW;
    };
    for (auto& [tableName, all] : byTable) {
        if (!TableExists(schema, tableName)) continue;
        std::vector<std::string> names;
        std::vector<Special> specials;
        std::vector<ColumnInfo> columns = Columns(schema, tableName);
        for (const ColumnInfo& c : columns) names.push_back(c.name);
        for (Special& sp : all)
            for (const ColumnInfo& c : columns)
                if (strcasecmp(c.name.c_str(), sp.column.c_str()) == 0 &&
                    !triggerExists((sp.identity ? "standin$ident$" : "standin$tsu$") + tableName)) {
                    sp.column = c.name;
                    specials.push_back(sp);
                }
        if (specials.empty()) continue;
        const std::string rowId = RowIdName(names);
        const std::string table = q + QuoteIdent(tableName);
        std::string err;
        if (!ExecSql("SAVEPOINT standin_special", err)) continue;
        bool ok = EnsureMetadata(schema, err);
        // The NOT NULL of the columns the triggers fill: the table made
        // again with its rows, row ids, key indexes and triggers.
        ok = ok && RemakeTable(m_db, schema, tableName, [&](std::string& ddl, std::string&) {
            for (const Special& sp : specials)
                for (const ColumnInfo& c : columns) {
                    if (strcasecmp(c.name.c_str(), sp.column.c_str()) != 0) continue;
                    const std::string strict = QuoteIdent(c.name) + " " + c.typeName + " NOT NULL";
                    const size_t at = Lower(ddl).find(Lower(strict));
                    if (at == std::string::npos) continue;
                    ddl.erase(at + strict.size() - 9, 9);
                }
            return true;
        }, err);
        for (const Special& sp : specials) {
            if (!ok) break;
            if (sp.identity) {
                int64_t seed = 1, inc = 1;
                const size_t width = sp.autoval.size() >= 4 ? (sp.autoval.size() - 1) / 3 : 0;
                if (width >= 1 && width <= 8) {
                    auto field = [&](size_t at) {
                        uint64_t v = 0;
                        for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(sp.autoval[at + i]);
                        // Sign-extended from the column's width.
                        if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~uint64_t{0} << (8 * width);
                        return static_cast<int64_t>(v);
                    };
                    seed = field(width);
                    inc = field(2 * width);
                    if (inc == 0) inc = 1;
                }
                StmtPtr s = PrepareRaw(m_db, "INSERT OR REPLACE INTO " + q +
                                                 "\"standin$identity\" SELECT ?1, ?2, ?3, ?4, coalesce(CASE WHEN ?4 > 0 "
                                                 "THEN max(" + QuoteIdent(sp.column) + ") ELSE min(" +
                                                 QuoteIdent(sp.column) + ") END, ?3 - ?4) FROM " + table);
                ok = s != nullptr;
                if (s) {
                    BindText(s.get(), 1, tableName);
                    BindText(s.get(), 2, sp.column);
                    sqlite3_bind_int64(s.get(), 3, seed);
                    sqlite3_bind_int64(s.get(), 4, inc);
                    ok = sqlite3_step(s.get()) == SQLITE_DONE;
                }
                ok = ok && ExecSql(IdentityTriggers(schema, tableName, sp.column, rowId), err);
            } else {
                // Row versions are big-endian counters: the highest stored
                // one is where the database's counter goes on from.
                StmtPtr s = PrepareRaw(m_db, "SELECT max(" + QuoteIdent(sp.column) + ") FROM " + table);
                uint64_t highest = 0;
                if (s && sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_type(s.get(), 0) == SQLITE_BLOB)
                    for (unsigned char c : ColumnValue(s.get(), 0).bytes) highest = highest << 8 | c;
                StmtPtr up = PrepareRaw(m_db, "UPDATE " + q + "\"standin$dbts\" SET v = max(v, ?1)");
                ok = up != nullptr;
                if (up) {
                    sqlite3_bind_int64(up.get(), 1, static_cast<int64_t>(highest & 0x7FFFFFFFFFFFFFFFull));
                    ok = sqlite3_step(up.get()) == SQLITE_DONE;
                }
                ok = ok && ExecSql(StampTriggers(schema, tableName, sp.column, rowId), err);
            }
        }
        std::string ignored;
        if (!ok) ExecSql("ROLLBACK TO standin_special", ignored);
        ExecSql("RELEASE standin_special", ignored);
        m_logged->ForgetColumns(schema, tableName);
    }
}

bool Session::TableExists(const std::string& schema, const std::string& table) {
    StmtLease s;
    if (!PrepareCatalogLookUp("SELECT 1 FROM " + QuoteIdent(schema) +
                                  ".sqlite_master WHERE type IN ('table','view') AND name = ?1 COLLATE NOCASE",
                              s))
        return false;
    BindText(s.get(), 1, table);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

std::string Session::IdentityColumn(const std::string& schema, const std::string& table) {
    // While an array runs no DDL does, so a table's answer holds for every set.
    IdentityMemo& memo = m_identityMemo;
    if (m_reusing && memo.known && memo.schema == schema && memo.table == table) return memo.column;
    std::string column = LookUpIdentityColumn(schema, table);
    if (m_reusing) memo = IdentityMemo{schema, table, column, true};
    return column;
}

std::string Session::LookUpIdentityColumn(const std::string& schema, const std::string& table) {
    StmtLease s;
    if (!PrepareCatalogLookUp("SELECT col FROM " + QuoteIdent(schema) + ".\"standin$identity\" WHERE tbl = ?1", s))
        return "";
    BindText(s.get(), 1, table);
    return sqlite3_step(s.get()) == SQLITE_ROW ? ColumnText(s.get(), 0) : "";
}

std::vector<ColumnInfo> Session::Columns(const std::string& schema, const std::string& table) {
    std::vector<ColumnInfo> out;
    StmtPtr s = PrepareRaw(m_db, "PRAGMA " + QuoteIdent(schema) + ".table_info(" + QuoteString(table) + ")");
    if (!s) return out;
    const Catalog::SystemTable* sys = Catalog::FindSystemTable(table);
    std::string identity = IdentityColumn(schema, table);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        ColumnInfo c;
        c.name = ColumnText(s.get(), 1);
        c.typeName = Lower(Catalog::ServerTypeOf(ColumnText(s.get(), 2)));
        if (sys) {
            const Catalog::SystemColumn* col = Catalog::FindColumn(*sys, c.name);
            c.hidden = col && col->hidden;
        }
        c.identity = !identity.empty() && strcasecmp(identity.c_str(), c.name.c_str()) == 0;
        out.push_back(c);
    }
    return out;
}

bool Session::SystemVariable(const std::string& name, Wire::Value& v) {
    v = Wire::Value();
    auto text = [&](const std::string& s) {
        v.kind = Wire::ValueKind::Text;
        v.bytes = s;
    };
    auto integer = [&](int64_t i) {
        v.kind = Wire::ValueKind::Int;
        v.i = i;
    };
    if (name == "SPID") integer(m_spid);
    else if (name == "VERSION") text(Catalog::VersionString(m_config));
    else if (name == "SERVICENAME") text(Catalog::ServiceName(m_config));
    else if (name == "SERVERNAME") text(Catalog::ServerName(m_config));
    else if (name == "IDENTITY") v = m_identity;
    else if (name == "ROWCOUNT") integer(m_rowcount);
    else if (name == "TRANCOUNT") integer(m_trancount);
    else if (name == "LOCK_TIMEOUT") integer(m_lockTimeout);
    else if (name == "ERROR") integer(m_lastError);
    else if (name == "FETCH_STATUS") integer(m_fetchStatus);
    else if (name == "LANGUAGE") text("us_english");
    else if (name == "LANGID") integer(0);
    else if (name == "MAX_PRECISION") integer(38);
    else if (name == "NESTLEVEL") integer(m_procDepth);
    else if (name == "PROCID") integer(0);
    else if (name == "DBTS") {
        v.kind = Wire::ValueKind::Blob;
        const uint64_t ts = DatabaseTimestamp();
        for (int k = 7; k >= 0; --k) v.bytes += static_cast<char>(ts >> (8 * k) & 0xFF);
    }
    else return false;
    return true;
}

// The current database's last timestamp: on a live image the one its
// builder handed out last (rows and text pages take them there, and they
// go on after a rollback, as SQL Server's do), else the highest the
// timestamp triggers handed out (Timestamps.cpp), also past a rollback.
uint64_t Session::DatabaseTimestamp() {
    std::string schema;
    Wire::Diag ignored;
    if (!Schema("", schema, ignored)) return 0;
    if (std::shared_ptr<LiveDatabase> live = LiveFor(schema, ignored)) {
        std::lock_guard<std::mutex> hold(live->mutex);
        return live->image->Timestamp();
    }
    // A database without the counter has handed out no timestamp yet.
    StmtPtr s = PrepareRaw(m_db, LastTimestampSql(QuoteIdent(schema) + ".\"standin$dbts\""));
    return static_cast<uint64_t>(s && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0)
                                                                          : kFirstRowVersion);
}

void Session::DescribeColumns(sqlite3_stmt* stmt, std::vector<Wire::Column>& columns) {
    int n = sqlite3_column_count(stmt);
    columns.clear();
    std::map<std::string, std::string> identities;  // schema\ttable -> identity column
    for (int i = 0; i < n; ++i) {
        Wire::Column c;
        const char* name = sqlite3_column_name(stmt, i);
        c.name = name ? name : "";
        const char* origin = sqlite3_column_origin_name(stmt, i);
        const char* table = sqlite3_column_table_name(stmt, i);
        const char* schema = sqlite3_column_database_name(stmt, i);
        bool done = false;
        if (origin && table && schema) {
            c.table = table;
            const Catalog::SystemTable* sys = Catalog::FindSystemTable(table);
            const Catalog::SystemColumn* col = sys ? Catalog::FindColumn(*sys, origin) : nullptr;
            if (col) {
                std::string alias = c.name;
                c = Catalog::DescribeColumn(*sys, *col);
                c.name = alias;
                done = true;
            } else {
                const char* decl = sqlite3_column_decltype(stmt, i);
                if (decl && DescribeDeclaredType(decl, c)) {
                    int notNull = 0, pk = 0, autoinc = 0;
                    sqlite3_table_column_metadata(m_db, schema, table, origin, nullptr, nullptr, &notNull, &pk,
                                                  &autoinc);
                    c.nullable = !notNull;
                    std::string key = SchemaKey(schema, table);
                    if (!identities.count(key)) identities[key] = IdentityColumn(schema, table);
                    if (strcasecmp(identities[key].c_str(), origin) == 0) {
                        c.autoIncrement = true;
                        c.nullable = false;
                    }
                    if (c.typeName == "timestamp") c.nullable = false;
                    done = true;
                }
            }
        }
        if (!done) {
            c.table.clear();
            DescribeValueType(Wire::ValueKind::Null, 255, c);
            c.size = 0;  // typed from the values once they are known
        }
        columns.push_back(c);
    }
}

}  // namespace Engine
}  // namespace SqlStandin
