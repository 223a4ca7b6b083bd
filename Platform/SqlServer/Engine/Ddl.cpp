// DDL: CREATE TABLE (with its identity and timestamp triggers and its
// catalogue rows), CREATE INDEX, DROP TABLE and DROP INDEX, ALTER TABLE's
// columns and constraints, TRUNCATE TABLE, each one statement that takes
// effect whole or not at all.
#include <strings.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "CatalogSql.h"
#include "EngineSql.h"
#include "Errors.h"
#include "LoggedChanges.h"
#include "Machine.h"
#include "Session.h"
#include "SystemTables.h"
#include "Text.h"
#include "Tokenizer.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace {

// A column of CREATE TABLE or ALTER TABLE ADD as SQLite declares it: its
// name and type (character types compare without case).
std::string SqliteColumn(const ColumnDef& c) {
    std::string type = c.typeName;
    bool text = type == "char" || type == "varchar" || type == "nchar" || type == "nvarchar" || type == "text" ||
                type == "ntext" || type == "sysname";
    if (type == "char" || type == "varchar" || type == "nchar" || type == "nvarchar" || type == "binary" ||
        type == "varbinary")
        type += '(' + std::to_string(c.size) + ')';
    else if (type == "decimal" || type == "numeric")
        type += '(' + std::to_string(c.size) + ',' + std::to_string(c.scale) + ')';
    // A sql_variant keeps the value it is given, of whatever type: SQLite's
    // BLOB affinity (the declared name still reads as sql_variant).
    else if (type == "sql_variant")
        type += " BLOB";
    return QuoteIdent(c.name) + " " + Catalog::StoredDeclaration(type) + (text ? " COLLATE NOCASE" : "");
}

// Whether a declared type ("nvarchar(4000)") is one that compares by a
// collation: the character types.
bool CharacterType(const std::string& declared) {
    const std::string type = declared.substr(0, declared.find('('));
    return type == "char" || type == "varchar" || type == "nchar" || type == "nvarchar" || type == "sysname";
}

// The collation of a character column in an index or key: the server's
// default sort order, which its comparisons name, so that a look-up by its
// value searches the index as SQL Server's does; and by which, as SQL
// Server's, a unique key finds its duplicates ('abc' and 'ABC ' are one
// key).
std::string KeyCollation() { return " COLLATE standin_ci"; }

// A column as the catalogue's syscolumns rows take it.
Catalog::ColumnDefinition CatalogColumn(const ColumnDef& c) {
    Catalog::ColumnDefinition d;
    d.name = c.name;
    d.typeName = c.typeName;
    if (c.typeName == "decimal" || c.typeName == "numeric") {
        d.precision = static_cast<uint8_t>(c.size);
        d.scale = static_cast<uint8_t>(c.scale);
    } else if (c.typeName != "float") {
        d.length = static_cast<int32_t>(c.size);
    }
    d.nullable = c.nullable;
    d.identity = c.identity;
    d.seed = c.seed;
    d.increment = c.increment;
    d.rowGuid = c.rowGuid;
    d.notForReplication = c.notForReplication;
    return d;
}

}  // namespace

// SQLite changes neither a column's NOT NULL nor a table's key in place:
// the table is made again from its definition as `change` rewrites it
// (the text from the column list's parenthesis on), its rows copied with
// their rowids (which the log's row labels name) through a table of the
// connection's temp schema, and its indexes and triggers made again as
// they were. It keeps its name throughout, so views on it stay valid; a
// definition `change` leaves as it was leaves the table alone.
bool RemakeTable(sqlite3* db, const std::string& schema, const std::string& table,
                 const std::function<bool(std::string& columns, std::string& err)>& change, std::string& err) {
    const std::string q = QuoteIdent(schema) + ".";
    std::string ddl;
    std::vector<std::string> others;
    {
        StmtPtr s = PrepareRaw(db, "SELECT type, sql FROM " + q + "sqlite_master WHERE tbl_name = ?1 COLLATE NOCASE "
                                   "AND sql IS NOT NULL AND type IN ('table', 'index', 'trigger') "
                                   "ORDER BY type = 'trigger', rowid");
        if (!s) return err = sqlite3_errmsg(db), false;
        BindText(s.get(), 1, table);
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            (ColumnText(s.get(), 0) == "table" ? ddl : others.emplace_back()) = ColumnText(s.get(), 1);
    }
    const size_t paren = ddl.find('(');
    if (paren == std::string::npos) return err = "the table's definition has no column list", false;
    std::string columns = ddl.substr(paren);
    if (!change(columns, err)) return false;
    if (columns == ddl.substr(paren)) return true;
    std::string names;
    std::vector<std::string> columnNames;
    if (StmtPtr s = PrepareRaw(db, "SELECT name FROM pragma_table_info(?1, ?2)")) {
        BindText(s.get(), 1, table);
        BindText(s.get(), 2, schema);
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            columnNames.push_back(ColumnText(s.get(), 0));
            names += ", " + QuoteIdent(columnNames.back());
        }
    }
    // The row id by a name no column takes.
    const std::string rowId = RowIdName(columnNames);
    const std::string t = q + QuoteIdent(table), held = "temp." + QuoteIdent("standin$remake");
    std::string sql = "CREATE TABLE " + held + " AS SELECT " + rowId + " AS \"standin$rowid\"" + names + " FROM " + t +
                      "; DROP TABLE " + t + "; CREATE TABLE " + t + " " + columns + "; INSERT INTO " + t + " (" + rowId +
                      names + ") SELECT \"standin$rowid\"" + names + " FROM " + held + "; DROP TABLE " + held + ";";
    for (const std::string& o : others) {
        // CREATE [UNIQUE] INDEX name / CREATE TRIGGER name: SQLite keeps the
        // text without its schema, so it goes back in after the kind's word.
        const std::string lower = Standin::Lower(o);
        const bool trigger = lower.rfind("create trigger ", 0) == 0;
        const size_t kw = lower.find(trigger ? " trigger " : " index ");
        if (kw == std::string::npos) return err = "cannot make again: " + o, false;
        const size_t from = kw + (trigger ? 9 : 7);
        sql += o.substr(0, from) + (o.compare(from, q.size(), q) == 0 ? "" : q) + o.substr(from) + ";";
    }
    return Catalog::Sql::Exec(db, sql, err);
}

namespace {

// The INSERT of the heap's sysindexes row (indid 0, no pages) of the table
// `id` in the database whose quoted schema and dot are `q`: the table is a
// heap again once its clustered index went.
std::string HeapIndexRowSql(const std::string& q, int32_t id) {
    return "INSERT INTO " + q + "sysindexes (id, indid, name, status, groupid, first, root, FirstIAM) "
           "SELECT id, 0, name, 0, 1, zeroblob(6), zeroblob(6), zeroblob(6) FROM " + q + "sysobjects WHERE id = " +
           std::to_string(id);
}

}  // namespace

bool Session::BeginDdl(DdlStep& step, Wire::Diag& error, std::string& err) {
    step = DdlStep();
    if (!BeginWrite(step.own, error)) return false;
    step.savepoint = ExecSql("SAVEPOINT standin_ddl", err);
    return true;
}

bool Session::BeginDdl(DdlStep& step, const Translated& st, std::vector<Wire::Diag>& diags, std::string& err) {
    Wire::Diag error;
    if (BeginDdl(step, error, err)) return true;
    error.line = st.line;
    diags.push_back(error);
    return false;
}

void Session::AbandonDdl(const DdlStep& step) {
    std::string ignoredErr;
    if (step.savepoint) ExecSql("ROLLBACK TO standin_ddl; RELEASE standin_ddl", ignoredErr);
    Wire::Diag ignored;
    EndOwn(step.own, false, ignored);
}

bool Session::CommitDdl(const DdlStep& step, Wire::Diag& error) {
    std::string ignoredErr;
    if (step.savepoint) ExecSql("RELEASE standin_ddl", ignoredErr);
    return EndOwn(step.own, true, error);
}

bool Session::EnsureMetadata(const std::string& schema, std::string& err) {
    std::string s = QuoteIdent(schema) + ".";
    // The timestamp counter's k is the database's key (Timestamps.cpp); a
    // counter made before it had one gets it.
    if (!ExecSql("CREATE TABLE IF NOT EXISTS " + s +
                     "\"standin$identity\"(tbl TEXT PRIMARY KEY COLLATE NOCASE, col TEXT, seed INTEGER, "
                     "inc INTEGER, cur INTEGER);"
                     "CREATE TABLE IF NOT EXISTS " + s + "\"standin$dbts\"(v INTEGER, k INTEGER);"
                     "CREATE TABLE IF NOT EXISTS " + s +
                     "\"standin$index\"(tbl TEXT COLLATE NOCASE, sqlname TEXT, name TEXT COLLATE NOCASE, "
                     "kind TEXT, ignoredup INTEGER);",
                 err))
        return false;
    if (!PrepareRaw(m_db, "SELECT k FROM " + s + "\"standin$dbts\"") &&
        !ExecSql("ALTER TABLE " + s + "\"standin$dbts\" ADD COLUMN k INTEGER", err))
        return false;
    return ExecSql("INSERT INTO " + s + "\"standin$dbts\"(v, k) SELECT " + std::to_string(kFirstRowVersion) +
                       ", random() WHERE NOT EXISTS (SELECT 1 FROM " + s + "\"standin$dbts\");"
                       "UPDATE " + s + "\"standin$dbts\" SET k = random() WHERE k IS NULL",
                   err);
}

std::string Session::IdentityTriggers(const std::string& schema, const std::string& table, const std::string& column,
                                      const std::string& rowId) {
    const std::string q = QuoteIdent(schema) + ".";
    const std::string tbl = QuoteString(table);
    const std::string col = QuoteIdent(column);
    return "CREATE TRIGGER " + q + QuoteIdent("standin$ident$" + table) + " AFTER INSERT ON " + QuoteIdent(table) +
           " FOR EACH ROW WHEN NEW." + col +
           " IS NULL BEGIN UPDATE \"standin$identity\" SET cur = cur + inc WHERE tbl = " + tbl + "; UPDATE " +
           QuoteIdent(table) + " SET " + col + " = (SELECT cur FROM \"standin$identity\" WHERE tbl = " + tbl +
           ") WHERE " + rowId + " = NEW." + rowId + "; END;"
           "CREATE TRIGGER " + q + QuoteIdent("standin$identx$" + table) + " AFTER INSERT ON " + QuoteIdent(table) +
           " FOR EACH ROW WHEN NEW." + col + " IS NOT NULL BEGIN UPDATE \"standin$identity\" SET cur = NEW." + col +
           " WHERE tbl = " + tbl + " AND ((inc > 0 AND NEW." + col + " > cur) OR (inc < 0 AND NEW." + col +
           " < cur)); END";
}

std::string Session::StampTriggers(const std::string& schema, const std::string& table, const std::string& column,
                                   const std::string& rowId, const std::string& identity) {
    const std::string q = QuoteIdent(schema) + ".";
    // standin_stamping() is 0 while a live image's own timestamps are put
    // back (LoggedChanges.cpp).
    const std::string body = " BEGIN " + NextTimestampSql("\"standin$dbts\"") + "; UPDATE " + QuoteIdent(table) +
                             " SET " + QuoteIdent(column) +
                             " = standin_rowversion((SELECT v FROM \"standin$dbts\")) WHERE " + rowId + " = NEW." +
                             rowId + "; END";
    // A row change takes one timestamp: the triggers' own fills of the new
    // row (its timestamp, its identity value) are no update of it.
    std::string update = " FOR EACH ROW WHEN standin_stamping() AND NEW." + QuoteIdent(column) + " IS OLD." +
                         QuoteIdent(column);
    if (!identity.empty()) update += " AND NEW." + QuoteIdent(identity) + " IS OLD." + QuoteIdent(identity);
    return "CREATE TRIGGER " + q + QuoteIdent("standin$tsi$" + table) + " AFTER INSERT ON " + QuoteIdent(table) +
           " FOR EACH ROW WHEN standin_stamping()" + body + ";CREATE TRIGGER " + q +
           QuoteIdent("standin$tsu$" + table) + " AFTER UPDATE ON " + QuoteIdent(table) + update + body;
}

bool Session::RunCreateTable(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    std::string q = QuoteIdent(schema) + ".";
    std::string ddl = "CREATE TABLE " + q + QuoteIdent(table) + " (";
    std::string identity, stamp;
    int64_t seed = 1, inc = 1;
    for (size_t i = 0; i < st.columns.size(); ++i) {
        const ColumnDef& c = st.columns[i];
        if (i) ddl += ", ";
        ddl += SqliteColumn(c);
        // The identity and timestamp columns are filled by triggers just
        // after the row is in, so SQLite must accept the row without them.
        if (c.identity) {
            identity = c.name;
            seed = c.seed;
            inc = c.increment;
        } else if (c.timestamp) {
            stamp = c.name;
        } else if (!c.nullable) {
            ddl += " NOT NULL";
        }
        if (!c.defaultSql.empty()) ddl += " DEFAULT (" + c.defaultSql + ")";
    }
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, const IndexDef*>> unique;  // each UNIQUE key's SQLite index
    // Each key's SQLite index by the key's place (empty: the table's own
    // PRIMARY KEY), by which a duplicate is told to be the key's.
    std::vector<std::string> sqlnames;
    for (const IndexDef& idx : st.indexes) {
        std::string cols;
        for (const std::string& c : idx.columns) {
            cols += (cols.empty() ? "" : ", ") + QuoteIdent(c);
            for (const ColumnDef& d : st.columns)
                if (strcasecmp(d.name.c_str(), c.c_str()) == 0 && CharacterType(d.typeName)) cols += KeyCollation();
        }
        if (idx.primaryKey) {
            ddl += ", PRIMARY KEY (" + cols + ")";
            sqlnames.emplace_back();
        } else {
            std::string name = idx.name.empty() ? "UQ_" + table + "_" + std::to_string(extra.size() + 1) : idx.name;
            extra.push_back("CREATE UNIQUE INDEX " + q + QuoteIdent(table + "$" + name) + " ON " + QuoteIdent(table) +
                            " (" + cols + ")");
            unique.emplace_back(table + "$" + name, &idx);
            sqlnames.push_back(table + "$" + name);
        }
    }
    ddl += ")";
    // The table, its triggers and its catalogue rows go together or not at
    // all.
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint && EnsureMetadata(schema, e) && ExecSql(ddl, e);
    for (size_t i = 0; ok && i < extra.size(); ++i) ok = ExecSql(extra[i], e);
    for (const auto& [sqlname, idx] : unique) {
        bool duplicate = false;
        ok = ok && GuardUniqueNulls(schema, table, sqlname, idx->columns, duplicate, e);
    }
    std::string tbl = QuoteString(table);
    for (size_t i = 0; ok && i < st.indexes.size(); ++i) {
        const IndexDef& idx = st.indexes[i];
        // The key's name as the catalogue has it (below).
        std::string name = idx.name.empty() ? (idx.primaryKey ? "PK_" + table : "UQ_" + table) : idx.name;
        StmtPtr s = PrepareRaw(m_db, "INSERT INTO " + q + "\"standin$index\" VALUES (?1, ?2, ?3, ?4, 0)");
        if (!s) { ok = false; e = sqlite3_errmsg(m_db); break; }
        BindText(s.get(), 1, table);
        BindText(s.get(), 2, sqlnames[i]);
        BindText(s.get(), 3, name);
        BindText(s.get(), 4, idx.primaryKey ? "pk" : "uq");
        if (sqlite3_step(s.get()) != SQLITE_DONE) { ok = false; e = sqlite3_errmsg(m_db); }
    }
    std::vector<std::string> names;
    for (const ColumnDef& c : st.columns) names.push_back(c.name);
    // The triggers find the new row by its row id.
    const std::string rowId = RowIdName(names);
    if (ok && !identity.empty()) {
        StmtPtr s = PrepareRaw(m_db, "INSERT INTO " + q + "\"standin$identity\" VALUES (?1, ?2, ?3, ?4, ?5)");
        if (s) {
            BindText(s.get(), 1, table);
            BindText(s.get(), 2, identity);
            sqlite3_bind_int64(s.get(), 3, seed);
            sqlite3_bind_int64(s.get(), 4, inc);
            sqlite3_bind_int64(s.get(), 5, seed - inc);
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
        } else {
            ok = false;
        }
        if (!ok) e = sqlite3_errmsg(m_db);
        ok = ok && ExecSql(IdentityTriggers(schema, table, identity, rowId), e);
    }
    if (ok && !stamp.empty()) ok = ExecSql(StampTriggers(schema, table, stamp, rowId, identity), e);
    // The catalogue rows: sysobjects, syscolumns, sysindexes (not for the
    // connection's own #tables, which no catalogue lists).
    if (ok && schema != "temp") {
        int32_t id = Catalog::RegisterObject(m_db, schema, table, "U", 1, 0, e);
        ok = id != 0;
        std::vector<Catalog::ColumnDefinition> defs;
        for (const ColumnDef& c : st.columns) defs.push_back(CatalogColumn(c));
        ok = ok && Catalog::RegisterColumns(m_db, schema, id, defs, e);
        int16_t nextIndid = 2;
        for (const IndexDef& idx : st.indexes) {
            if (!ok) break;
            std::string name = idx.name.empty() ? (idx.primaryKey ? "PK_" + table : "UQ_" + table) : idx.name;
            int32_t kid = Catalog::RegisterObject(m_db, schema, name, idx.primaryKey ? "K" : "UQ", 1, id, e);
            std::vector<int16_t> colids;
            for (const std::string& c : idx.columns)
                for (size_t i = 0; i < st.columns.size(); ++i)
                    if (strcasecmp(st.columns[i].name.c_str(), c.c_str()) == 0)
                        colids.push_back(static_cast<int16_t>(i + 1));
            int32_t status = 0x2 | (idx.primaryKey ? 0x800 : 0x1000) | (idx.clustered ? 0x10 : 0);
            int16_t indid = idx.clustered ? 1 : nextIndid++;
            ok = kid != 0 && Catalog::RegisterIndex(m_db, schema, id, indid, name, status, colids, e);
        }
    }
    std::vector<CheckDefaultDef> checks = st.checkDefaults;
    ok = ok && RegisterCheckDefaults(st.target, checks, e);
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(50000, "HY000", "Could not create table '" + table + "': " + e, st.line));
        return false;
    }
    // The table's FOREIGN KEYs, once it is there (a key may reference it).
    std::vector<ForeignKeyDef> keys = schema == "temp" ? std::vector<ForeignKeyDef>() : st.foreignKeys;
    for (size_t i = 0; i < keys.size(); ++i) {
        ForeignKeyRefs refs;
        if (!ResolveForeignKey(st.target, i, keys[i], refs, diags, st.line) ||
            !MakeForeignKey(st.target, keys[i], refs, false, diags, st.line)) {
            AbandonDdl(step);
            return false;
        }
    }
    if (schema != "temp" && !st.target.globalTemp && !LogCreateTable(st, step.own, err, keys)) {
        AbandonDdl(step);
        diags.push_back(err);
        return false;
    }
    if (!EnforceCheckDefaults(st.target, checks, {}, diags, st.line)) {
        AbandonDdl(step);
        return false;
    }
    if (!CommitDdl(step, err)) {
        diags.push_back(err);
        return false;
    }
    if (st.target.globalTemp) m_globalTemps.push_back(table);
    return true;
}

// SQL Server's error for an ALTER TABLE of a table the database does not
// hold.
Wire::Diag NoTableToAlter(const Translated& st, const std::string& database) {
    return MakeDiag(4902, "42S02", "Cannot alter table '" + st.target.written +
                                       "' because this table does not exist in database '" + database + "'.", st.line);
}

// Whether ALTER TABLE ... ADD CONSTRAINT's key fits its table: one primary
// key (1779), one clustered index (1902), a primary key on columns that
// take no NULL (8111), each with 1750. The table exists.
bool Session::KeyConstraintFits(const Translated& st, std::vector<Wire::Diag>& diags) {
    const IndexDef& idx = st.indexes.front();
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    const std::string q = QuoteIdent(schema) + ".";
    auto refuse = [&](int native, const std::string& text) {
        diags.push_back(MakeDiag(native, "42000", text, st.line));
        diags.push_back(MakeDiag(1750, "42000", "Could not create constraint. See previous errors.", st.line));
        return false;
    };
    bool primary = false;
    std::string clustered;
    if (schema == "temp") {
        if (StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + "\"standin$index\" WHERE tbl = ?1 AND kind = 'pk'")) {
            BindText(s.get(), 1, table);
            primary = sqlite3_step(s.get()) == SQLITE_ROW;
        }
    } else if (StmtPtr s = PrepareRaw(m_db, "SELECT name, indid, status FROM " + q + "sysindexes WHERE id = ?1 AND "
                                            "indid BETWEEN 1 AND 250")) {
        sqlite3_bind_int(s.get(), 1, Catalog::ObjectId(m_db, table, schema));
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            if (sqlite3_column_int(s.get(), 1) == 1) clustered = ColumnText(s.get(), 0);
            primary = primary || (sqlite3_column_int64(s.get(), 2) & 0x800);
        }
    }
    if (idx.primaryKey && primary) return refuse(1779, "Table '" + table + "' already has a primary key defined on it.");
    if (idx.clustered && !clustered.empty())
        return refuse(1902, "Cannot create more than one clustered index on table '" + table +
                                "'. Drop the existing clustered index '" + clustered + "' before creating another.");
    if (!idx.primaryKey) return true;
    // A column's NULL as the catalogue has it (an identity or timestamp
    // column takes none), or SQLite's for a #table.
    for (const std::string& c : idx.columns) {
        bool nullable = false;
        if (schema == "temp") {
            if (StmtPtr s = PrepareRaw(m_db, "SELECT \"notnull\" FROM pragma_table_info(?1, 'temp') WHERE name = ?2 "
                                             "COLLATE NOCASE")) {
                BindText(s.get(), 1, table);
                BindText(s.get(), 2, c);
                nullable = sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) == 0;
            }
        } else if (StmtPtr s = PrepareRaw(m_db, "SELECT isnullable FROM " + q + "syscolumns WHERE id = ?1 AND "
                                                "name = ?2 COLLATE NOCASE")) {
            sqlite3_bind_int(s.get(), 1, Catalog::ObjectId(m_db, table, schema));
            BindText(s.get(), 2, c);
            nullable = sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) != 0;
        }
        if (nullable) return refuse(8111, "Cannot define PRIMARY KEY constraint on nullable column in table '" + table + "'.");
    }
    return true;
}

// CREATE INDEX, and ALTER TABLE ... ADD CONSTRAINT of a PRIMARY KEY or
// UNIQUE key (value "CONSTRAINT"): its index, with the constraint's
// sysobjects row (xtype PK or UQ, the table in parent_obj) and the index's
// 0x800 or 0x1000 status bit; a clustered key makes the heap its clustered
// index (indid 1). A name that some object has gives 2714 and 1750,
// duplicate values 1505 and 1750, a second primary key 1779, a second
// clustered index 1902, a primary key on a nullable column 8111 (each
// with 1750).
bool Session::RunCreateIndex(const Translated& st, std::vector<Wire::Diag>& diags) {
    if (!st.foreignKeys.empty()) return RunAddForeignKey(st, diags);
    if (!st.checkDefaults.empty()) return RunAddCheckDefault(st, diags);
    const IndexDef& idx = st.indexes.front();
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    std::string q = QuoteIdent(schema) + ".";
    const bool constraint = st.value == "CONSTRAINT";
    if (constraint) {
        if (!TableExists(schema, table)) {
            diags.push_back(NoTableToAlter(st, CurrentDatabaseName()));
            return false;
        }
        if (!KeyConstraintFits(st, diags)) return false;
        if (schema != "temp" && Catalog::ObjectId(m_db, idx.name, schema)) {
            diags.push_back(MakeDiag(2714, "42S01", "There is already an object named '" + idx.name + "' in the database.",
                                     st.line));
            diags.push_back(MakeDiag(1750, "42000", "Could not create constraint. See previous errors.", st.line));
            return false;
        }
    }
    // CREATE CLUSTERED INDEX on a table that has one (a key's or not).
    if (!constraint && idx.clustered && schema != "temp")
        if (StmtPtr s = PrepareRaw(m_db, "SELECT name FROM " + q + "sysindexes WHERE id = ?1 AND indid = 1")) {
            sqlite3_bind_int(s.get(), 1, Catalog::ObjectId(m_db, table, schema));
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                diags.push_back(MakeDiag(1902, "42000", "Cannot create more than one clustered index on table '" + table +
                                                            "'. Drop the existing clustered index '" +
                                                            ColumnText(s.get(), 0) + "' before creating another.",
                                         st.line));
                return false;
            }
        }
    std::vector<ColumnInfo> tableCols = Columns(schema, table);
    std::string cols;
    std::vector<int16_t> colids;
    // A column's colid is its syscolumns row's: after a DROP COLUMN the
    // columns behind it keep theirs, so it is not always its place.
    StmtPtr colid = PrepareRaw(m_db, "SELECT colid FROM " + q + "syscolumns WHERE id = ?1 AND name = ?2 COLLATE NOCASE");
    const int32_t tableId = schema == "temp" ? 0 : Catalog::ObjectId(m_db, table, schema);
    for (const std::string& c : idx.columns) {
        bool found = false;
        std::string collation;
        for (size_t i = 0; i < tableCols.size(); ++i)
            if (strcasecmp(tableCols[i].name.c_str(), c.c_str()) == 0) {
                found = true;
                if (CharacterType(tableCols[i].typeName)) collation = KeyCollation();
                int16_t id = static_cast<int16_t>(i + 1);
                if (colid && tableId) {
                    sqlite3_reset(colid.get());
                    sqlite3_bind_int(colid.get(), 1, tableId);
                    BindText(colid.get(), 2, tableCols[i].name);
                    if (sqlite3_step(colid.get()) == SQLITE_ROW) id = static_cast<int16_t>(sqlite3_column_int(colid.get(), 0));
                }
                colids.push_back(id);
            }
        if (!found) {
            diags.push_back(MakeDiag(1911, "42000", "Column name '" + c + "' does not exist in the target table.",
                                     st.line));
            return false;
        }
        cols += (cols.empty() ? "" : ", ") + QuoteIdent(c) + collation;
    }
    std::string sqlname = table + "$" + idx.name;
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint && EnsureMetadata(schema, e);
    {
        StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + "sqlite_master WHERE type = 'index' AND name = ?1 COLLATE NOCASE");
        if (s) {
            BindText(s.get(), 1, sqlname);
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                AbandonDdl(step);
                diags.push_back(MakeDiag(1913, "42S11", "There is already an index on table '" + table +
                                                            "' named '" + idx.name + "'.", st.line));
                return false;
            }
        }
    }
    ok = ok && ExecSql(std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + q + QuoteIdent(sqlname) +
                           " ON " + QuoteIdent(table) + " (" + cols + ")",
                       e);
    bool duplicate = !ok && (sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_UNIQUE);
    if (ok && idx.unique && !idx.primaryKey) ok = GuardUniqueNulls(schema, table, sqlname, idx.columns, duplicate, e);
    if (ok) {
        StmtPtr s = PrepareRaw(m_db, "INSERT INTO " + q + "\"standin$index\" VALUES (?1, ?2, ?3, ?5, ?4)");
        ok = s != nullptr;
        if (s) {
            BindText(s.get(), 1, table);
            BindText(s.get(), 2, sqlname);
            BindText(s.get(), 3, idx.name);
            sqlite3_bind_int(s.get(), 4, idx.ignoreDupKey ? 1 : 0);
            BindText(s.get(), 5, !constraint ? "ix" : idx.primaryKey ? "pk" : "uq");
            ok = sqlite3_step(s.get()) == SQLITE_DONE;
        }
        if (!ok) e = sqlite3_errmsg(m_db);
    }
    if (ok && schema != "temp") {
        int32_t id = Catalog::ObjectId(m_db, table, schema);
        int16_t indid = 1;
        if (!idx.clustered) {
            StmtPtr s = PrepareRaw(m_db, "SELECT coalesce(max(indid), 1) + 1 FROM " + q +
                                            "sysindexes WHERE id = ?1 AND indid BETWEEN 2 AND 250");
            if (s) {
                sqlite3_bind_int(s.get(), 1, id);
                if (sqlite3_step(s.get()) == SQLITE_ROW) indid = static_cast<int16_t>(sqlite3_column_int(s.get(), 0));
            }
        }
        int32_t status = (idx.unique ? 0x2 : 0) | (idx.clustered ? 0x10 : 0) | (idx.ignoreDupKey ? 0x1 : 0) |
                         (!constraint ? 0 : idx.primaryKey ? 0x800 : 0x1000);
        if (id) ok = Catalog::RegisterIndex(m_db, schema, id, indid, idx.name, status, colids, e);
        if (ok && id && constraint)
            ok = Catalog::RegisterObject(m_db, schema, idx.name, idx.primaryKey ? "K" : "UQ", 1, id, e) != 0;
    }
    Wire::Diag logErr;
    if (ok && schema != "temp" && !LogCreateIndex(st, step.own, logErr)) {
        AbandonDdl(step);
        diags.push_back(logErr);
        return false;
    }
    if (!ok) {
        AbandonDdl(step);
        if (duplicate) {
            diags.push_back(MakeDiag(1505, "23000", "CREATE UNIQUE INDEX terminated because a duplicate key was found "
                                                    "for index '" + idx.name + "'.", st.line));
            if (constraint)
                diags.push_back(MakeDiag(1750, "42000", "Could not create constraint. See previous errors.", st.line));
        } else
            diags.push_back(MakeDiag(50000, "HY000", "Could not create index '" + idx.name + "': " + e, st.line));
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

bool Session::RunDropTable(const Translated& st, std::vector<Wire::Diag>& diags) {
    bool all = true;
    for (const TableRef& t : st.dropTargets) {
        if (!TableExists(t.schema, t.table)) {
            diags.push_back(MakeDiag(3701, "42S02", "Cannot drop the table '" + t.written +
                                                        "', because it does not exist in the system catalog.",
                                     st.line));
            all = false;
            continue;
        }
        DdlStep step;
        Wire::Diag err;
        std::string e, q = QuoteIdent(t.schema) + ".";
        if (!BeginDdl(step, err, e)) {
            diags.push_back(err);
            return false;
        }
        bool ok = step.savepoint;
        if (ok && !ForeignKeysOfDroppedTable(t, diags, st.line)) {
            AbandonDdl(step);
            all = false;
            continue;
        }
        if (ok && t.schema != "temp") {
            int32_t id = Catalog::ObjectId(m_db, t.table, t.schema);
            if (id) ok = Catalog::UnregisterObject(m_db, t.schema, id, e);
        }
        if (ok && TableExists(t.schema, "standin$identity")) {
            StmtPtr a = PrepareRaw(m_db, "DELETE FROM " + q + "\"standin$identity\" WHERE tbl = ?1");
            StmtPtr b = PrepareRaw(m_db, "DELETE FROM " + q + "\"standin$index\" WHERE tbl = ?1");
            for (sqlite3_stmt* s : {a.get(), b.get()}) {
                if (!s) continue;
                BindText(s, 1, t.table);
                sqlite3_step(s);
            }
        }
        ok = ok && ExecSql("DROP TABLE " + q + QuoteIdent(t.table), e);
        if (!ok) {
            AbandonDdl(step);
            diags.push_back(MakeDiag(3701, "42S02", "Cannot drop the table '" + t.written + "': " + e, st.line));
            all = false;
            continue;
        }
        if (t.schema != "temp" && !t.globalTemp && !LogDropTable(t, step.own, st.line, err)) {
            AbandonDdl(step);
            diags.push_back(err);
            all = false;
            continue;
        }
        if (!CommitDdl(step, err)) {
            diags.push_back(err);
            all = false;
        }
    }
    return all;
}

bool Session::RunDropIndex(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    const std::string& name = st.indexes.front().name;
    std::string q = QuoteIdent(schema) + ".";
    std::string sqlname = table + "$" + name;
    // The index of a PRIMARY KEY or UNIQUE constraint goes only with its
    // constraint (ALTER TABLE ... DROP CONSTRAINT).
    if (StmtPtr k = PrepareRaw(m_db, "SELECT xtype FROM " + q +
                                         "sysobjects WHERE parent_obj = ?1 AND name = ?2 AND xtype IN ('PK', 'UQ')")) {
        sqlite3_bind_int(k.get(), 1, Catalog::ObjectId(m_db, table, schema));
        BindText(k.get(), 2, name);
        if (sqlite3_step(k.get()) == SQLITE_ROW) {
            const bool primary = ColumnText(k.get(), 0) == "PK";
            diags.push_back(MakeDiag(3723, "42000", "An explicit DROP INDEX is not allowed on index '" + table + "." + name +
                                                        "'. It is being used for " +
                                                        (primary ? "PRIMARY KEY" : "UNIQUE KEY") +
                                                        " constraint enforcement.",
                                     st.line));
            return false;
        }
    }
    StmtPtr s = PrepareRaw(m_db, "SELECT name FROM " + q + "sqlite_master WHERE type = 'index' AND name = ?1 COLLATE NOCASE");
    bool exists = false;
    if (s) {
        BindText(s.get(), 1, sqlname);
        if (sqlite3_step(s.get()) == SQLITE_ROW) {
            exists = true;
            sqlname = ColumnText(s.get(), 0);
        }
    }
    s.reset();
    if (!exists) {
        diags.push_back(MakeDiag(3703, "42S12", "Cannot drop the index '" + table + "." + name +
                                                    "', because it does not exist in the system catalog.", st.line));
        return false;
    }
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    int32_t indid = 0;
    if (schema != "temp")
        if (StmtPtr i = PrepareRaw(m_db, "SELECT indid FROM " + q + "sysindexes WHERE id = ?1 AND name = ?2")) {
            sqlite3_bind_int(i.get(), 1, Catalog::ObjectId(m_db, table, schema));
            BindText(i.get(), 2, name);
            if (sqlite3_step(i.get()) == SQLITE_ROW) indid = sqlite3_column_int(i.get(), 0);
        }
    bool ok = ExecSql("DROP INDEX " + q + QuoteIdent(sqlname), e) && DropUniqueNullGuard(schema, sqlname, e);
    if (ok) {
        StmtPtr d = PrepareRaw(m_db, "DELETE FROM " + q + "\"standin$index\" WHERE sqlname = ?1");
        if (d) {
            BindText(d.get(), 1, sqlname);
            sqlite3_step(d.get());
        }
        if (schema != "temp") {
            int32_t id = Catalog::ObjectId(m_db, table, schema);
            StmtPtr k = PrepareRaw(m_db, "DELETE FROM " + q + "sysindexkeys WHERE id = ?1 AND indid IN (SELECT indid FROM " +
                                            q + "sysindexes WHERE id = ?1 AND name = ?2)");
            StmtPtr x = PrepareRaw(m_db, "DELETE FROM " + q + "sysindexes WHERE id = ?1 AND name = ?2");
            for (sqlite3_stmt* p : {k.get(), x.get()}) {
                if (!p) continue;
                sqlite3_bind_int(p, 1, id);
                BindText(p, 2, name);
                sqlite3_step(p);
            }
            // The table is a heap again: its sysindexes row is indid 0.
            if (indid == 1) ok = ExecSql(HeapIndexRowSql(q, id), e);
        }
    }
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(3703, "42S12", "Cannot drop the index '" + table + "." + name + "': " + e, st.line));
        return false;
    }
    if (schema != "temp" && !st.target.globalTemp && !LogDropIndex(st.target, name, step.own, st.line, err)) {
        AbandonDdl(step);
        diags.push_back(err);
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

// ALTER TABLE ... DROP COLUMN: the columns leave the table and their
// syscolumns rows go; the other columns keep their colids, as SQL Server
// keeps them. A column an index or key is built on stays (5074 for each,
// then 4922), and a table keeps at least one column (4923). On a live
// image the syscolumns deletes are logged; the rows already on its pages
// keep the dropped columns' bytes.
bool Session::RunDropColumn(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    const std::string q = QuoteIdent(schema) + ".";
    if (!TableExists(schema, table)) {
        diags.push_back(NoTableToAlter(st, CurrentDatabaseName()));
        return false;
    }
    if (st.value == "CONSTRAINT") return RunDropConstraint(st, diags);
    const std::vector<ColumnInfo> columns = Columns(schema, table);
    std::vector<std::string> dropped;  // as the table names them
    for (const std::string& name : st.names) {
        auto c = std::find_if(columns.begin(), columns.end(),
                              [&](const ColumnInfo& i) { return strcasecmp(i.name.c_str(), name.c_str()) == 0; });
        if (c == columns.end()) {
            diags.push_back(MakeDiag(4924, "42000", "ALTER TABLE DROP COLUMN failed because column '" + name +
                                                        "' does not exist in table '" + table + "'.", st.line));
            return false;
        }
        if (std::find(dropped.begin(), dropped.end(), c->name) == dropped.end()) dropped.push_back(c->name);
    }
    if (dropped.size() >= columns.size()) {
        diags.push_back(MakeDiag(4923, "42000", "ALTER TABLE DROP COLUMN failed because '" + dropped.back() +
                                                    "' is the only data column in table '" + table +
                                                    "'. A table must have at least one data column.", st.line));
        return false;
    }
    const int32_t id = schema == "temp" ? 0 : Catalog::ObjectId(m_db, table, schema);
    // The indexes and keys built on each column, as sysindexkeys names them.
    for (const std::string& name : dropped) {
        bool used = false;
        StmtPtr s = PrepareRaw(m_db, "SELECT i.name, EXISTS (SELECT 1 FROM " + q + "sysobjects o WHERE o.name = i.name "
                                     "AND o.parent_obj = i.id AND o.xtype IN ('PK', 'UQ')) FROM " + q + "sysindexes i JOIN " + q +
                                     "sysindexkeys k ON k.id = i.id AND k.indid = i.indid JOIN " + q +
                                     "syscolumns c ON c.id = k.id AND c.colid = k.colid WHERE i.id = ?1 AND "
                                     "c.name = ?2 COLLATE NOCASE ORDER BY i.indid");
        if (s && id) {
            sqlite3_bind_int(s.get(), 1, id);
            BindText(s.get(), 2, name);
            while (sqlite3_step(s.get()) == SQLITE_ROW) {
                used = true;
                diags.push_back(MakeDiag(5074, "42000", std::string("The ") + (sqlite3_column_int(s.get(), 1) ? "object" : "index") +
                                                            " '" + ColumnText(s.get(), 0) + "' is dependent on column '" +
                                                            name + "'.", st.line));
            }
        }
        if (id) used = ColumnHasCheckDefaults(schema, id, name, diags, st.line) || used;
        if (used) {
            diags.push_back(MakeDiag(4922, "42000", "ALTER TABLE DROP COLUMN " + name +
                                                        " failed because one or more objects access this column.", st.line));
            return false;
        }
    }
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint;
    const std::string identity = IdentityColumn(schema, table);
    for (const std::string& name : dropped) {
        if (!ok) break;
        // The identity and timestamp triggers name their column.
        const auto c = std::find_if(columns.begin(), columns.end(), [&](const ColumnInfo& i) { return i.name == name; });
        if (strcasecmp(identity.c_str(), name.c_str()) == 0) {
            ok = ExecSql("DROP TRIGGER IF EXISTS " + q + QuoteIdent("standin$ident$" + table) + "; DROP TRIGGER IF EXISTS " +
                             q + QuoteIdent("standin$identx$" + table) + "; DELETE FROM " + q +
                             "\"standin$identity\" WHERE tbl = " + QuoteString(table),
                         e);
            m_identityMemo.known = false;
        } else if (c != columns.end() && c->typeName == "timestamp") {
            ok = ExecSql("DROP TRIGGER IF EXISTS " + q + QuoteIdent("standin$tsi$" + table) + "; DROP TRIGGER IF EXISTS " +
                             q + QuoteIdent("standin$tsu$" + table),
                         e);
        }
        // The indexes an imaged table's keys were given in SQLite (they
        // enforce nothing) go with a column they name.
        std::vector<std::string> keyIndexes;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT m.name FROM " + q + "sqlite_master m WHERE m.type = 'index' AND "
                                         "m.tbl_name = ?1 COLLATE NOCASE AND m.name LIKE 'standin$key%' AND EXISTS "
                                         "(SELECT 1 FROM pragma_index_info(m.name, ?3) i WHERE i.name = ?2 COLLATE NOCASE)")) {
            BindText(s.get(), 1, table);
            BindText(s.get(), 2, name);
            BindText(s.get(), 3, schema);
            while (sqlite3_step(s.get()) == SQLITE_ROW) keyIndexes.push_back(ColumnText(s.get(), 0));
        }
        for (const std::string& k : keyIndexes) ok = ok && ExecSql("DROP INDEX " + q + QuoteIdent(k), e);
        ok = ok && ExecSql("ALTER TABLE " + q + QuoteIdent(table) + " DROP COLUMN " + QuoteIdent(name), e);
        if (ok && id) {
            StmtPtr del = PrepareRaw(m_db, "DELETE FROM " + q + "syscolumns WHERE id = ?1 AND name = ?2 COLLATE NOCASE");
            ok = del != nullptr;
            if (ok) {
                sqlite3_bind_int(del.get(), 1, id);
                BindText(del.get(), 2, name);
                ok = sqlite3_step(del.get()) == SQLITE_DONE;
            }
            if (!ok) e = sqlite3_errmsg(m_db);
        }
    }
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(4922, "42000", "ALTER TABLE DROP COLUMN " + dropped.front() +
                                                    " failed because one or more objects access this column: " + e,
                                 st.line));
        return false;
    }
    if (schema != "temp" && !st.target.globalTemp && !LogDropColumn(st.target, dropped, step.own, st.line, err)) {
        AbandonDdl(step);
        diags.push_back(err);
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

// ALTER TABLE ... DROP CONSTRAINT: a UNIQUE constraint goes with the index
// that enforces it (its sysobjects, sysindexes and sysindexkeys rows; on a
// live image logged in a transaction named ALTER TABLE, its index pages
// given back). A constraint is found by its sysobjects row or, on a live
// image whose table came before the log, by its index's key bits (0x800
// primary key, 0x1000 unique). A name that is no constraint of the table
// gives 3728, then 3727. A primary key is part of the table's SQLite
// definition, which this server does not take apart: its drop is refused.
// (RunDropColumn has found the table.)
bool Session::RunDropConstraint(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    const std::string q = QuoteIdent(schema) + ".";
    const int32_t id = schema == "temp" ? 0 : Catalog::ObjectId(m_db, table, schema);
    struct Key {
        std::string name, kind;
        int32_t object = 0;
        int indid = 0;
    };
    std::vector<Key> keys;
    for (const std::string& name : st.names) {
        Key k;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT name, xtype, id FROM " + q + "sysobjects WHERE name = ?1 COLLATE NOCASE "
                                         "AND parent_obj = ?2 AND xtype IN ('PK', 'UQ', 'F ', 'C ', 'D ')")) {
            BindText(s.get(), 1, name);
            sqlite3_bind_int(s.get(), 2, id);
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                k.name = ColumnText(s.get(), 0);
                k.kind = ColumnText(s.get(), 1);
                k.object = sqlite3_column_int(s.get(), 2);
            }
        }
        if (StmtPtr s = PrepareRaw(m_db, "SELECT name, indid, status FROM " + q + "sysindexes WHERE id = ?2 AND "
                                         "name = ?1 COLLATE NOCASE AND indid BETWEEN 1 AND 250")) {
            BindText(s.get(), 1, name);
            sqlite3_bind_int(s.get(), 2, id);
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                const int64_t status = sqlite3_column_int64(s.get(), 2);
                if (k.kind.empty() && (status & 0x1800)) {
                    k.name = ColumnText(s.get(), 0);
                    k.kind = status & 0x800 ? "PK" : "UQ";
                }
                if (!k.kind.empty()) k.indid = sqlite3_column_int(s.get(), 1);
            }
        }
        if (k.kind.empty() || !id) {
            diags.push_back(MakeDiag(3728, "42000", "'" + name + "' is not a constraint.", st.line));
            diags.push_back(MakeDiag(3727, "42000", "Could not drop constraint. See previous errors.", st.line));
            return false;
        }
        // A key a FOREIGN KEY references stays (3725, 3727).
        if ((k.kind == "PK" || k.kind == "UQ") && schema != "temp" && TableExists(schema, "sysreferences"))
            if (StmtPtr s = PrepareRaw(m_db, "SELECT o.name, c.name FROM " + q + "sysreferences r JOIN " + q +
                                             "sysobjects o ON o.id = r.fkeyid JOIN " + q + "sysobjects c ON c.id = "
                                             "r.constid WHERE r.rkeyid = ?1 AND r.rkeyindid = ?2")) {
                sqlite3_bind_int(s.get(), 1, id);
                sqlite3_bind_int(s.get(), 2, k.indid);
                if (sqlite3_step(s.get()) == SQLITE_ROW) {
                    diags.push_back(MakeDiag(3725, "42000", "The constraint '" + k.name + "' is being referenced by table '" +
                                                                ColumnText(s.get(), 0) + "', foreign key constraint '" +
                                                                ColumnText(s.get(), 1) + "'.", st.line));
                    diags.push_back(MakeDiag(3727, "42000", "Could not drop constraint. See previous errors.", st.line));
                    return false;
                }
            }
        keys.push_back(k);
    }
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint;
    for (const Key& k : keys) {
        if (!ok) break;
        if (k.kind == "F " || k.kind == "C " || k.kind == "D ") {
            ok = k.kind == "F " ? DropForeignKey(schema, k.name, k.object, e)
                                : DropCheckDefault(st.target, k.name, k.object, k.kind == "D ", e);
            if (ok && schema != "temp" && !st.target.globalTemp &&
                !LogDropConstraint(st.target, k.name, false, step.own, st.line, err)) {
                AbandonDdl(step);
                diags.push_back(err);
                return false;
            }
            continue;
        }
        std::string sqlname;
        bool listed = false;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT sqlname FROM " + q + "\"standin$index\" WHERE tbl = ?1 COLLATE NOCASE AND "
                                         "name = ?2 COLLATE NOCASE")) {
            BindText(s.get(), 1, table);
            BindText(s.get(), 2, k.name);
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                sqlname = ColumnText(s.get(), 0);
                listed = true;
            }
        }
        // A primary key of CREATE TABLE is part of SQLite's table.
        const bool inTable = k.kind == "PK" && listed && sqlname.empty();
        if (sqlname.empty()) sqlname = table + "$" + k.name;
        ok = (!TableExists(schema, "standin$index") ||
              ExecSql("DELETE FROM " + q + "\"standin$index\" WHERE tbl = " + QuoteString(table) + " AND name = " +
                          QuoteString(k.name) + " COLLATE NOCASE",
                      e)) &&
             (!inTable || RebuildWithoutPrimaryKey(schema, table, e)) &&
             (k.indid != 1 || schema == "temp" ||
              ExecSql(HeapIndexRowSql(q, id), e)) &&
             DropUniqueNullGuard(schema, sqlname, e) &&
             ExecSql("DROP INDEX IF EXISTS " + q + QuoteIdent(sqlname) + "; DELETE FROM " + q +
                         "sysindexkeys WHERE id = " + std::to_string(id) + " AND indid = " + std::to_string(k.indid) +
                         "; DELETE FROM " + q + "sysindexes WHERE id = " + std::to_string(id) + " AND indid = " +
                         std::to_string(k.indid) + "; DELETE FROM " + q + "sysobjects WHERE id = " + std::to_string(k.object),
                     e);
        if (ok && schema != "temp" && !st.target.globalTemp && !LogDropConstraint(st.target, k.name, true, step.own, st.line, err)) {
            AbandonDdl(step);
            diags.push_back(err);
            return false;
        }
    }
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(3727, "42000", "Could not drop constraint: " + e, st.line));
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

// ALTER TABLE ... ADD of a column with a PRIMARY KEY or UNIQUE constraint:
// the column, then its key (ALTER TABLE ADD CONSTRAINT's), as one
// statement, on a live image in one transaction named ALTER TABLE. What
// SQL Server refuses is found before anything is written: a name taken
// (2714), a second primary key (1779) or clustered index (1902), each with
// 1750; duplicate keys (1505, 1750), as every row already there takes the
// new column's one value (its DEFAULT, or NULL, which a key holds once);
// a clustered key on a live image's table with rows (not supported).
bool Session::RunAddColumnWithKeys(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    Translated columns = st;
    columns.indexes.clear();
    std::vector<Translated> keys;
    for (const IndexDef& idx : st.indexes) {
        Translated k;
        k.kind = StmtKind::CreateIndex;
        k.family = st.family;
        k.line = st.line;
        k.target = st.target;
        k.value = "CONSTRAINT";
        IndexDef i = idx;
        if (i.name.empty()) i.name = i.primaryKey ? "PK_" + table : "UQ_" + table + "_" + i.columns.front();
        k.indexes.push_back(i);
        keys.push_back(std::move(k));
    }
    auto refuse = [&](int native, const std::string& sqlState, const std::string& text) {
        diags.push_back(MakeDiag(native, sqlState, text, st.line));
        diags.push_back(MakeDiag(1750, "42000", "Could not create constraint. See previous errors.", st.line));
        return false;
    };
    int64_t rows = 0;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT count(*) FROM " + QuoteIdent(schema) + "." + QuoteIdent(table)))
        if (sqlite3_step(s.get()) == SQLITE_ROW) rows = sqlite3_column_int64(s.get(), 0);
    for (const Translated& k : keys) {
        const IndexDef& idx = k.indexes.front();
        if (schema != "temp" && Catalog::ObjectId(m_db, idx.name, schema))
            return refuse(2714, "42S01", "There is already an object named '" + idx.name + "' in the database.");
        if (!KeyConstraintFits(k, diags)) return false;
        bool distinct = false;
        for (const ColumnDef& c : st.columns)
            for (const std::string& n : idx.columns)
                if (strcasecmp(c.name.c_str(), n.c_str()) == 0 && c.identity) distinct = true;
        if (rows > 1 && !distinct)
            return refuse(1505, "23000", "CREATE UNIQUE INDEX terminated because a duplicate key was found for index '" +
                                             idx.name + "'.");
    }
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    // The column's and the key's changes are one transaction of the log.
    if (step.own) m_logged->StartTransaction("ALTER TABLE");
    bool ok = step.savepoint && RunAddColumn(columns, diags);
    for (size_t i = 0; ok && i < keys.size(); ++i) ok = RunCreateIndex(keys[i], diags);
    if (!ok) {
        AbandonDdl(step);
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

// DROP CONSTRAINT of a primary key that CREATE TABLE made: SQLite holds it
// in the table's own definition, so the table is made again without it.
bool Session::RebuildWithoutPrimaryKey(const std::string& schema, const std::string& table, std::string& err) {
    return RemakeTable(m_db, schema, table, [&](std::string& columns, std::string& why) {
        const size_t key = columns.rfind(", PRIMARY KEY (");
        const size_t close = key == std::string::npos ? key : columns.find(')', key);
        if (close == std::string::npos) return why = "table " + table + " has no key to drop", false;
        columns.erase(key, close + 1 - key);
        return true;
    }, err);
}

// TRUNCATE TABLE: every row goes and the identity counter starts again
// from its seed, in one step that an open transaction can roll back. Like
// SQL Server it reports no row count.
bool Session::RunTruncate(const Translated& st, Wire::BatchReply& reply) {
    const std::string q = QuoteIdent(st.target.schema) + ".";
    DdlStep step;
    Wire::Diag err;
    std::string e;
    auto fail = [&](Wire::Diag d) {
        m_lastError = AddErrorResult(std::move(d), st.line, reply);
        return true;
    };
    if (!BeginDdl(step, err, e)) return fail(err);
    bool ok = step.savepoint && ExecSql("DELETE FROM " + q + QuoteIdent(st.target.table), e);
    if (ok && TableExists(st.target.schema, "standin$identity")) {
        StmtPtr reset = PrepareRaw(m_db, "UPDATE " + q + "\"standin$identity\" SET cur = seed - inc WHERE tbl = ?1");
        ok = reset != nullptr;
        if (ok) {
            BindText(reset.get(), 1, st.target.table);
            ok = sqlite3_step(reset.get()) == SQLITE_DONE;
        }
        if (!ok) e = sqlite3_errmsg(m_db);
    }
    if (!ok) {
        AbandonDdl(step);
        return fail(MakeDiag(4701, "42000", "Cannot truncate table '" + st.target.written + "': " + e));
    }
    if (st.target.schema != "temp" && !st.target.globalTemp && !LogTruncate(st, step.own, err)) {
        AbandonDdl(step);
        return fail(err);
    }
    if (!CommitDdl(step, err)) return fail(err);
    m_rowcount = 0;
    return true;
}

namespace {

// The rows of a table in the order SQL Server keeps them: a clustered
// index's key order (its sysindexes indid 1 row), else the heap's, which
// is the order they went in.
std::vector<int64_t> StorageOrder(sqlite3* db, const std::string& schema, const std::string& table,
                                  const std::string& rowId) {
    const std::string q = QuoteIdent(schema) + ".";
    std::string order;
    if (StmtPtr k = PrepareRaw(db, "SELECT c.name FROM " + q + "sysindexkeys k JOIN " + q +
                                       "syscolumns c ON c.id = k.id AND c.colid = k.colid WHERE k.id = (SELECT id FROM " +
                                       q + "sysobjects WHERE name = ?1) AND k.indid = 1 ORDER BY k.keyno")) {
        BindText(k.get(), 1, table);
        while (sqlite3_step(k.get()) == SQLITE_ROW) order += QuoteIdent(ColumnText(k.get(), 0)) + ", ";
    }
    std::vector<int64_t> rows;
    if (StmtPtr s = PrepareRaw(db, "SELECT " + rowId + " FROM " + q + QuoteIdent(table) + " ORDER BY " + order + rowId))
        while (sqlite3_step(s.get()) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(s.get(), 0));
    return rows;
}

// SQLite adds no NOT NULL column without a DEFAULT; SQL Server does to a
// table without rows. The empty table is made again with the columns'
// NOT NULL (`added`: each as its ADD COLUMN wrote it).
bool MakeColumnsStrict(sqlite3* db, const std::string& schema, const std::string& table,
                       const std::vector<std::string>& added, std::string& err) {
    return RemakeTable(db, schema, table, [&](std::string& columns, std::string& why) {
        for (const std::string& text : added) {
            const size_t at = columns.rfind(text);
            if (at == std::string::npos) return why = "the column " + text + " is not in the table's definition", false;
            columns.insert(at + text.size(), " NOT NULL");
        }
        return true;
    }, err);
}

}  // namespace

// ALTER TABLE ... ADD: the columns go after the table's last, their
// syscolumns rows after its highest colid; sysobjects.info counts them.
// As SQL Server 2000 does, the rows already in the table hold NULL in a
// nullable column (also in one with a DEFAULT, which only later inserts
// take, unless WITH VALUES gives it them too) and the DEFAULT in a NOT
// NULL one; an IDENTITY column gives them its seed, seed + increment, ...
// in the order they lie in the table, a timestamp column the database's
// next timestamps (@@DBTS moves on). A NOT NULL column without a DEFAULT
// goes into no table with rows (4901), into an empty one as it is. A name
// the table or the statement has already gives 2705, a second identity
// column 2744, a second timestamp column 2738. On a live image the change
// is logged in a transaction named ALTER TABLE; the rows on its pages
// keep their bytes where the new columns are NULL in them, and are
// rewritten where they are not.
bool Session::RunAddColumn(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    const std::string q = QuoteIdent(schema) + ".";
    if (!TableExists(schema, table)) {
        diags.push_back(MakeDiag(4902, "42S02", "Cannot alter table '" + st.target.written +
                                                    "' because this table does not exist in database '" +
                                                    CurrentDatabaseName() + "'.", st.line));
        return false;
    }
    std::vector<std::string> names;
    bool identity = false, stamp = false;
    for (const ColumnInfo& c : Columns(schema, table)) {
        names.push_back(c.name);
        identity = identity || c.identity;
        stamp = stamp || Standin::Lower(c.typeName) == "timestamp";
    }
    for (const ColumnDef& c : st.columns) {
        for (const std::string& n : names)
            if (strcasecmp(n.c_str(), c.name.c_str()) == 0) {
                diags.push_back(MakeDiag(2705, "42S21", "Column names in each table must be unique. Column name '" +
                                                            c.name + "' in table '" + table +
                                                            "' is specified more than once.", st.line));
                return false;
            }
        names.push_back(c.name);
        if (c.identity && identity) {
            diags.push_back(MakeDiag(2744, "42000", "Multiple identity columns specified for table '" + table +
                                                        "'. Only one identity column per table is allowed.", st.line));
            return false;
        }
        if (c.timestamp && stamp) {
            diags.push_back(MakeDiag(2738, "42000", "A table can only have one timestamp column. Because table '" +
                                                        table + "' already has one, the column '" + c.name +
                                                        "' cannot be added.", st.line));
            return false;
        }
        identity = identity || c.identity;
        stamp = stamp || c.timestamp;
    }
    if (!st.indexes.empty()) return RunAddColumnWithKeys(st, diags);
    bool rows = false;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + QuoteIdent(table) + " LIMIT 1"))
        rows = sqlite3_step(s.get()) == SQLITE_ROW;
    std::vector<std::string> strict;  // NOT NULL columns without a DEFAULT, into the empty table
    for (const ColumnDef& c : st.columns) {
        if (c.nullable || c.identity || c.timestamp || !c.defaultSql.empty()) continue;
        if (!rows) {
            strict.push_back(SqliteColumn(c));
            continue;
        }
        diags.push_back(MakeDiag(4901, "42000", "ALTER TABLE only allows columns to be added that can contain nulls "
                                                "or have a DEFAULT definition specified. Column '" + c.name +
                                                    "' cannot be added to table '" + table +
                                                    "' because it does not allow nulls and does not specify a DEFAULT "
                                                    "definition.", st.line));
        return false;
    }
    // The table's CHECK and DEFAULT objects before the columns' own.
    const std::set<int32_t> constraints =
        schema == "temp" ? std::set<int32_t>() : CheckDefaultIds(schema, Catalog::ObjectId(m_db, table, schema));
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint && EnsureMetadata(schema, e);
    const std::string rowId = RowIdName(names);
    // The rows' own timestamps stay: this is no update of theirs.
    m_stamping = false;
    for (const ColumnDef& c : st.columns) {
        if (!ok) break;
        // The identity and timestamp columns are filled by triggers, as
        // CREATE TABLE makes them.
        const bool filled = c.identity || c.timestamp;
        ok = ExecSql("ALTER TABLE " + q + QuoteIdent(table) + " ADD COLUMN " + SqliteColumn(c) +
                         (c.nullable || filled || c.defaultSql.empty() ? "" : " NOT NULL") +
                         (c.defaultSql.empty() ? "" : " DEFAULT (" + c.defaultSql + ")"),
                     e);
        // SQLite reads a DEFAULT into the rows that lack the column; SQL
        // Server's rows hold NULL in a nullable one without WITH VALUES.
        if (ok && rows && c.nullable && !c.defaultSql.empty() && !c.withValues)
            ok = ExecSql("UPDATE " + q + QuoteIdent(table) + " SET " + QuoteIdent(c.name) + " = NULL", e);
        if (!ok || !filled) continue;
        const std::vector<int64_t> order = rows ? StorageOrder(m_db, schema, table, rowId) : std::vector<int64_t>();
        if (c.identity) {
            StmtPtr s = PrepareRaw(m_db, "INSERT OR REPLACE INTO " + q + "\"standin$identity\" VALUES (?1, ?2, ?3, ?4, ?5)");
            ok = s != nullptr;
            if (s) {
                BindText(s.get(), 1, table);
                BindText(s.get(), 2, c.name);
                sqlite3_bind_int64(s.get(), 3, c.seed);
                sqlite3_bind_int64(s.get(), 4, c.increment);
                sqlite3_bind_int64(s.get(), 5, c.seed + (static_cast<int64_t>(order.size()) - 1) * c.increment);
                ok = sqlite3_step(s.get()) == SQLITE_DONE;
            }
            StmtPtr set = PrepareRaw(m_db, "UPDATE " + q + QuoteIdent(table) + " SET " + QuoteIdent(c.name) + " = ?1 WHERE " +
                                               rowId + " = ?2");
            ok = ok && set != nullptr;
            for (size_t i = 0; ok && i < order.size(); ++i) {
                sqlite3_reset(set.get());
                sqlite3_bind_int64(set.get(), 1, c.seed + static_cast<int64_t>(i) * c.increment);
                sqlite3_bind_int64(set.get(), 2, order[i]);
                ok = sqlite3_step(set.get()) == SQLITE_DONE;
            }
            if (!ok) e = sqlite3_errmsg(m_db);
            ok = ok && ExecSql(IdentityTriggers(schema, table, c.name, rowId), e);
            // A timestamp column there takes no timestamp for the identity
            // trigger's fill of a new row.
            std::string stampColumn;
            for (const ColumnInfo& ci : Columns(schema, table))
                if (Standin::Lower(ci.typeName) == "timestamp") stampColumn = ci.name;
            if (ok && !stampColumn.empty())
                ok = ExecSql("DROP TRIGGER IF EXISTS " + q + QuoteIdent("standin$tsi$" + table) + "; DROP TRIGGER IF EXISTS " +
                                 q + QuoteIdent("standin$tsu$" + table) + ";" +
                                 StampTriggers(schema, table, stampColumn, rowId, c.name),
                             e);
        } else {
            StmtPtr set = PrepareRaw(m_db, NextTimestampSql(q + "\"standin$dbts\""));
            StmtPtr put = PrepareRaw(m_db, "UPDATE " + q + QuoteIdent(table) + " SET " + QuoteIdent(c.name) +
                                               " = standin_rowversion((SELECT v FROM " + q + "\"standin$dbts\")) WHERE " +
                                               rowId + " = ?1");
            ok = set && put;
            for (size_t i = 0; ok && i < order.size(); ++i) {
                sqlite3_reset(set.get());
                sqlite3_reset(put.get());
                sqlite3_bind_int64(put.get(), 1, order[i]);
                ok = sqlite3_step(set.get()) == SQLITE_DONE && sqlite3_step(put.get()) == SQLITE_DONE;
            }
            if (!ok) e = sqlite3_errmsg(m_db);
            ok = ok && ExecSql(StampTriggers(schema, table, c.name, rowId, IdentityColumn(schema, table)), e);
        }
    }
    m_stamping = true;
    if (ok && !strict.empty()) ok = MakeColumnsStrict(m_db, schema, table, strict, e);
    if (ok && schema != "temp") {
        std::vector<Catalog::ColumnDefinition> defs;
        for (const ColumnDef& c : st.columns) defs.push_back(CatalogColumn(c));
        ok = Catalog::AddColumns(m_db, schema, Catalog::ObjectId(m_db, table, schema), defs, e);
    }
    m_logged->ForgetColumns(schema, table);
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(50000, "HY000", "Could not alter table '" + table + "': " + e, st.line));
        return false;
    }
    if (schema != "temp" && !st.target.globalTemp && !LogAddColumn(st, rows, step.own, err)) {
        AbandonDdl(step);
        diags.push_back(err);
        return false;
    }
    if (!AddColumnCheckDefaults(st, step.own, constraints, diags)) {
        AbandonDdl(step);
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

}  // namespace Engine
}  // namespace SqlStandin
