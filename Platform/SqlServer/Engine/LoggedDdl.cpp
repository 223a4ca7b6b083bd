// Logged DDL and security statements: on a live image, CREATE TABLE, DROP
// TABLE, TRUNCATE TABLE, GRANT, DENY and REVOKE become the image builder's
// DDL lines, which write the system-table rows SQL Server logs for them
// (and the page releases of DROP and TRUNCATE); the catalogue then takes the system tables' rows of the
// image as the builder left them, so a SELECT on it agrees with the pages.
#include <strings.h>

#include <algorithm>
#include <optional>
#include <set>

#include "EngineSql.h"
#include "Errors.h"
#include "Instance.h"
#include "LoggedChanges.h"
#include "LoggedDdl.h"
#include "Procedures.h"
#include "Session.h"
#include "SystemRows.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {

namespace {

// The system tables a DDL or security statement changes.
const std::vector<std::string> kDdlTables = {"sysobjects",     "syscolumns",  "sysindexes", "sysindexkeys",
                                             "syscomments",    "sysusers",    "sysmembers", "syspermissions",
                                             "sysprotects",    "sysdepends",  "sysreferences"};

// A name the builder's script can carry as one word. A # begins a comment
// only where a word begins, so it may stand inside a name (the [$$##]
// column of the log reader's extract tables).
bool ScriptWord(const std::string& name) {
    if (name.empty() || name[0] == '#') return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '=' || c == ',' || c == '\\') return false;
    return true;
}

// The builder's foreign key line of `table`'s key `k` after its
// transaction's label; false when a name cannot go into the script.
bool ForeignKeyWords(const std::string& table, const ForeignKeyDef& k, std::string& words) {
    bool ok = ScriptWord(table) && ScriptWord(k.name) && ScriptWord(k.references.table);
    std::string cols, refs;
    for (const std::string& c : k.columns) ok = ok && ScriptWord(c), cols += (cols.empty() ? "" : ",") + c;
    for (const std::string& c : k.refColumns) ok = ok && ScriptWord(c), refs += (refs.empty() ? "" : ",") + c;
    words = " " + table + " " + k.name + " references=" + k.references.table + " columns=" + cols + " refcolumns=" + refs;
    if (k.deleteCascade) words += " delete=cascade";
    if (k.updateCascade) words += " update=cascade";
    return ok;
}

// A column's type as the builder's column line names it.
std::string BuilderType(const ColumnDef& c) {
    const std::string& t = c.typeName;
    if (t == "sysname") return "nvarchar(128)";
    if (t == "char" || t == "varchar" || t == "nchar" || t == "nvarchar" || t == "binary" || t == "varbinary")
        return t + "(" + std::to_string(std::max<uint32_t>(c.size, 1)) + ")";
    if (t == "decimal" || t == "numeric")
        return t + "(" + std::to_string(c.size ? c.size : 18) + "," + std::to_string(c.scale) + ")";
    if (t == "float" && c.size) return t + "(" + std::to_string(c.size) + ")";
    return t;
}

// A permission of GRANT, DENY or REVOKE as the builder names it, with its
// bit in syspermissions' actadd and actmod.
struct PermissionName {
    const char* sql;
    const char* builder;
    uint16_t bit;
    bool statement;
};
const PermissionName kPermissions[] = {
    {"SELECT", "select", 0x1, false},           {"UPDATE", "update", 0x2, false},
    {"REFERENCES", "references", 0x4, false},   {"INSERT", "insert", 0x8, false},
    {"DELETE", "delete", 0x10, false},          {"EXECUTE", "execute", 0x20, false},
    {"CREATE DATABASE", "create-database", 0x1, true}, {"CREATE TABLE", "create-table", 0x2, true},
    {"CREATE PROCEDURE", "create-procedure", 0x4, true}, {"CREATE VIEW", "create-view", 0x8, true},
    {"CREATE RULE", "create-rule", 0x10, true}, {"CREATE DEFAULT", "create-default", 0x20, true},
    {"BACKUP DATABASE", "backup-database", 0x40, true}, {"BACKUP LOG", "backup-log", 0x80, true},
    {"CREATE FUNCTION", "create-function", 0x200, true},
};
// sysprotects.action of each permission bit, as SQL Server numbers them.
int ProtectAction(const PermissionName& p) {
    static const std::pair<const char*, int> kActions[] = {
        {"select", 193}, {"update", 197}, {"references", 26}, {"insert", 195}, {"delete", 196}, {"execute", 224},
        {"create-database", 203}, {"create-table", 198}, {"create-procedure", 222}, {"create-view", 207},
        {"create-rule", 236}, {"create-default", 233}, {"backup-database", 228}, {"backup-log", 235},
        {"create-function", 178}};
    for (const auto& [name, action] : kActions)
        if (std::string(name) == p.builder) return action;
    return 0;
}

// What a statement does where LiveFor found no live database: nothing
// (true) when the database has no live image, the error (false) when its
// log is not available.
bool NoLiveImage(Wire::Diag err, int line, Wire::Diag& error) {
    if (err.native == 0) return true;
    err.line = line;
    error = err;
    return false;
}

// A statement on the catalogue of a database not served from an image,
// with its values (an empty value binds NULL).
struct CatalogueChange {
    std::string sql;
    std::vector<Wire::Value> values;
};
Wire::Value TextValue(const std::string& text, Wire::ValueKind kind = Wire::ValueKind::Text) {
    Wire::Value v;
    v.kind = text.empty() ? Wire::ValueKind::Null : kind;
    v.bytes = text;
    return v;
}
bool RunCatalogueChange(sqlite3* db, const CatalogueChange& c, std::string& err) {
    StmtPtr s = PrepareRaw(db, c.sql);
    if (!s) return err = sqlite3_errmsg(db), false;
    for (size_t i = 0; i < c.values.size(); ++i) BindValue(s.get(), static_cast<int>(i + 1), c.values[i]);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return err = sqlite3_errmsg(db), false;
    return true;
}
// The uid SQL Server gives a new user (after 4) or role (after 16399): one
// more than the lowest uid from there whose next is free.
std::string FreeUidSql(const std::string& q, int from) {
    const std::string f = std::to_string(from);
    return "SELECT min(u.uid) + 1 FROM (SELECT " + f + " AS uid UNION SELECT uid FROM " + q + "sysusers WHERE uid >= " +
           f + ") u WHERE NOT EXISTS (SELECT 1 FROM " + q + "sysusers n WHERE n.uid = u.uid + 1)";
}

// The name a table of a live image has there, or empty.
std::string ImageTableName(LiveDatabase& live, const std::string& table) {
    std::lock_guard<std::mutex> hold(live.mutex);
    std::string name;
    for (const Image::ManifestTable& m : live.image->Manifest().tables)
        if (!m.dropped && strcasecmp(m.name.c_str(), table.c_str()) == 0) name = m.name;
    return name;
}

// Why a name cannot go into the builder's script: `whose` holds one of
// the characters its words are split on.
std::string HoldsABlank(const std::string& whose) {
    return whose + " holds a blank or one of \" = , \\ or begins with #.";
}

// The 9001 of a statement the log of a live image cannot record: `what`
// names the object ("table 't'"), `why` says why.
Wire::Diag CannotRecord(const LiveDatabase& live, const std::string& what, const std::string& why, int line) {
    return MakeDiag(9001, "HY000", "The log for database '" + live.name + "' cannot record " + what + ": " + why, line);
}

}  // namespace

std::optional<bool> Session::LiveTableOf(const TableRef& t, int line, std::shared_ptr<LiveDatabase>& live,
                                         std::string& table, Wire::Diag& error) {
    Wire::Diag err;
    live = LiveFor(t.schema, err);
    if (!live) return NoLiveImage(err, line, error);
    table = ImageTableName(*live, t.table);
    // A table the image does not hold has nothing in its log.
    if (table.empty()) return true;
    return std::nullopt;
}

std::shared_ptr<LiveDatabase> Session::KnownLive(const std::string& schema) {
    bool known = false;
    std::shared_ptr<LiveDatabase> live = m_logged->Cached(schema, known);
    Wire::Diag ignored;
    if (!known) live = LiveFor(schema, ignored);
    return live;
}

std::string Session::LiveBeginLine(const std::string& label, bool own, const std::string& statement,
                                   const std::string& schema) {
    std::string name = m_logged->TransactionName(), time = m_logged->TransactionTime();
    if (own) {
        name = statement;
        time = LoggedChanges::Now();
    } else {
        if (name.empty()) name = m_implicit ? "implicit_transaction" : "user_transaction";
        if (time.empty()) time = LoggedChanges::Now();
    }
    return "begin " + label + " spid=" + std::to_string(m_spid) + " uid=" + std::to_string(LiveUid(schema)) +
           " time=" + time + " name=\"" + name + "\"";
}

bool Session::LogDdl(const std::string& schema, const std::string& statement,
                     const std::function<std::vector<std::string>(const std::string& label)>& body, bool own, int line,
                     Wire::Diag& error) {
    Wire::Diag err;
    std::shared_ptr<LiveDatabase> live = LiveFor(schema, err);
    if (!live) return NoLiveImage(err, line, error);
    auto fail = [&](const std::string& why) {
        error = MakeDiag(9001, "HY000", "The log for database '" + live->name + "' is not available. " + why, line);
        return false;
    };
    std::lock_guard<std::mutex> hold(live->mutex);
    auto open = m_logged->Xacts().find(live.get());
    const std::string begun = open == m_logged->Xacts().end() ? std::string() : open->second.label;
    const std::string label = begun.empty() ? "x" + std::to_string(live->nextXact) : begun;
    std::vector<std::string> lines;
    if (begun.empty()) lines.push_back(LiveBeginLine(label, own, statement, schema));
    for (std::string& l : body(label)) lines.push_back(std::move(l));
    // The commit follows SQLite's (FinishTransaction).
    lines.push_back("flush");
    std::string why;
    if (!live->image->Apply(lines, {}, why)) return fail(why);
    if (begun.empty()) ++live->nextXact;
    live->openXacts.insert(label);
    LoggedChanges::OpenXact& x = m_logged->Xacts()[live.get()];
    x.live = live;
    x.schema = schema;
    x.label = label;
    live->tables.clear();
    for (const Image::ManifestTable& t : live->image->Manifest().tables)
        if (!t.dropped) live->tables.insert(Standin::Lower(t.name));
    for (auto it = live->labels.begin(); it != live->labels.end();)
        it = live->tables.count(it->first) ? std::next(it) : live->labels.erase(it);
    // The catalogue follows the image: its DDL tables take the rows the
    // builder's description gives, the base rows of every database beside.
    Catalog::DatabaseDescription d;
    if (!Catalog::ReadDescription(live->image->BuiltDescriptionPath(), d, why) ||
        !Catalog::ReplaceSystemRows(m_db, schema, d, kDdlTables, why) ||
        !Catalog::EnsureSystemTables(m_db, schema, Catalog::DatabaseKind::Every, live->name, m_config.version, why))
        return fail("Its catalogue cannot be brought up to date: " + why);
    return true;
}

bool Session::LogCreateTable(const Translated& st, bool own, Wire::Diag& error, const std::vector<ForeignKeyDef>& keys) {
    const std::string& table = st.target.table;
    bool ok = ScriptWord(table);
    std::vector<std::string> foreign;
    for (const ForeignKeyDef& k : keys) ok = ForeignKeyWords(table, k, foreign.emplace_back()) && ok;
    for (const ColumnDef& c : st.columns) ok = ok && ScriptWord(c.name);
    for (const IndexDef& i : st.indexes) ok = ok && (i.name.empty() || ScriptWord(i.name));
    std::vector<std::string> checks;
    ok = CheckDefaultLines(table, st.checkDefaults, "", checks) && ok;
    std::vector<std::string> defs;
    std::string clustered;
    for (const IndexDef& i : st.indexes) {
        std::string cols;
        for (const std::string& c : i.columns) cols += (cols.empty() ? "" : ",") + c;
        if (i.clustered && clustered.empty()) {
            // The clustered index is the table's key constraint.
            clustered = cols + " key=" + (i.primaryKey ? "PK" : "UQ") + " keyname=" +
                        (!i.name.empty() ? i.name : (i.primaryKey ? "PK_" : "UQ_") + table);
            continue;
        }
        const std::string name = !i.name.empty() ? i.name : (i.primaryKey ? "PK_" : "UQ_") + table;
        // A key of CREATE TABLE is a constraint, with its sysobjects row.
        defs.push_back("index " + table + " " + name + " columns=" + cols + " unique=1 constraint=" +
                       (i.primaryKey ? "PK" : "UQ"));
    }
    std::vector<std::string> columns;
    for (const ColumnDef& c : st.columns) {
        std::string line = "column " + table + " " + c.name + " " + BuilderType(c);
        line += c.nullable && !c.identity && !c.timestamp ? " null" : " notnull";
        if (c.identity) line += " identity=" + std::to_string(c.seed) + "," + std::to_string(c.increment);
        columns.push_back(line);
    }
    if (!ok) {
        // Only a live database gets this far with something to log.
        std::shared_ptr<LiveDatabase> live = KnownLive(st.target.schema);
        if (!live) return true;
        error = CannotRecord(*live, "table '" + table + "'", HoldsABlank("its name or a column's"), st.line);
        return false;
    }
    m_logged->ForgetColumns(st.target.schema, table);
    return LogDdl(st.target.schema, "CREATE TABLE",
                  [&](const std::string& label) {
                      std::vector<std::string> lines = {"table " + table + (clustered.empty() ? "" : " clustered=" + clustered)};
                      lines.insert(lines.end(), columns.begin(), columns.end());
                      lines.insert(lines.end(), defs.begin(), defs.end());
                      lines.insert(lines.end(), checks.begin(), checks.end());
                      lines.push_back("create " + label + " " + table);
                      for (const std::string& k : foreign) lines.push_back("foreignkey " + label + k);
                      return lines;
                  },
                  own, st.line, error);
}

bool Session::LogDropTable(const TableRef& t, bool own, int line, Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string name;
    if (std::optional<bool> done = LiveTableOf(t, line, live, name, error)) return *done;
    m_logged->ForgetColumns(t.schema, t.table);
    return LogDdl(t.schema, "DROPOBJ", [&](const std::string& label) { return std::vector<std::string>{"drop " + label + " " + name}; },
                  own, line, error);
}

// ALTER TABLE ... DROP COLUMN of a table of the image: a transaction named
// ALTER TABLE with each column's syscolumns delete (the builder's alter
// drop); rows already on the pages keep the column's bytes.
bool Session::LogDropColumn(const TableRef& t, const std::vector<std::string>& columns, bool own, int line,
                            Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(t, line, live, table, error)) return *done;
    for (const std::string& c : columns)
        if (!ScriptWord(c) || !ScriptWord(table)) {
            error = CannotRecord(*live, "column '" + c + "'", HoldsABlank("its name or its table's"), line);
            return false;
        }
    m_logged->ForgetColumns(t.schema, t.table);
    return LogDdl(t.schema, "ALTER TABLE",
                  [&](const std::string& label) {
                      std::vector<std::string> lines;
                      for (const std::string& c : columns) lines.push_back("alter " + table + " drop " + c + " in=" + label);
                      return lines;
                  },
                  own, line, error);
}

// ALTER TABLE ... DROP CONSTRAINT of a table of the image, in a
// transaction named ALTER TABLE: a key's through the builder's drop of its
// index (`key`), a FOREIGN KEY, CHECK or DEFAULT constraint's through the
// builder's drop of its rows.
bool Session::LogDropConstraint(const TableRef& t, const std::string& name, bool key, bool own, int line,
                                Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(t, line, live, table, error)) return *done;
    if (!ScriptWord(table) || !ScriptWord(name)) {
        error = CannotRecord(*live, "constraint '" + name + "'", HoldsABlank("its name or its table's"), line);
        return false;
    }
    if (key) m_logged->ForgetColumns(t.schema, t.table);
    const std::string word = key ? "dropindex " : "dropconstraint ";
    return LogDdl(t.schema, "ALTER TABLE",
                  [&](const std::string& label) { return std::vector<std::string>{word + label + " " + table + " " + name}; },
                  own, line, error);
}

// DROP INDEX of an index of a table of the image, in a transaction named
// DROP INDEX: the builder's drop of the index (its sysindexes and
// sysindexkeys rows deleted, its pages given back). A clustered index's
// drop makes the table a heap again: the builder rebuilds its rows there.
bool Session::LogDropIndex(const TableRef& t, const std::string& name, bool own, int line, Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(t, line, live, table, error)) return *done;
    if (!ScriptWord(table) || !ScriptWord(name)) {
        error = CannotRecord(*live, "index '" + name + "'", HoldsABlank("its name or its table's"), line);
        return false;
    }
    m_logged->ForgetColumns(t.schema, t.table);
    return LogDdl(t.schema, "DROP INDEX",
                  [&](const std::string& label) { return std::vector<std::string>{"dropindex " + label + " " + table + " " + name}; },
                  own, line, error);
}

// ALTER TABLE ... CHECK|NOCHECK CONSTRAINT: the builder's constraintstatus
// of each constraint (its sysobjects row's status changed) in a
// transaction named ALTER TABLE.
bool Session::LogConstraintSwitch(const TableRef& t, const std::vector<std::string>& names, bool off, bool own, int line,
                                  Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(t, line, live, table, error)) return *done;
    for (const std::string& name : names)
        if (!ScriptWord(name)) {
            error = CannotRecord(*live, "constraint '" + name + "'", HoldsABlank("its name"), line);
            return false;
        }
    return LogDdl(t.schema, "ALTER TABLE",
                  [&](const std::string& label) {
                      std::vector<std::string> lines;
                      for (const std::string& name : names)
                          lines.push_back("constraintstatus " + label + " " + table + " " + name +
                                          " disabled=" + (off ? "1" : "0"));
                      return lines;
                  },
                  own, line, error);
}

// ALTER TABLE ... ADD CONSTRAINT ... FOREIGN KEY: the builder's foreign
// key line in a transaction named ALTER TABLE.
bool Session::LogForeignKey(const Translated& st, const ForeignKeyDef& fk, bool own, Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(st.target, st.line, live, table, error)) return *done;
    std::string words;
    if (!ForeignKeyWords(table, fk, words)) {
        error = CannotRecord(*live, "constraint '" + fk.name + "'", HoldsABlank("a name"), st.line);
        return false;
    }
    return LogDdl(st.target.schema, "ALTER TABLE",
                  [&](const std::string& label) {
                      return std::vector<std::string>{"foreignkey " + label + words};
                  },
                  own, st.line, error);
}

// The builder's constraint lines of CHECK and DEFAULT constraints of
// `table`, declared with it (`in` empty) or added in that transaction;
// false when a name cannot go into the script.
bool Session::CheckDefaultLines(const std::string& table, const std::vector<CheckDefaultDef>& defs, const std::string& in,
                                std::vector<std::string>& lines) {
    bool ok = ScriptWord(table);
    for (const CheckDefaultDef& d : defs) {
        ok = ok && (d.name.empty() || ScriptWord(d.name)) && (d.column.empty() || ScriptWord(d.column));
        lines.push_back(Image::ConstraintLine(table, d.check ? "C" : "D", d.name, d.column, d.text, in));
    }
    return ok;
}

// ALTER TABLE ... ADD CONSTRAINT of a CHECK or DEFAULT: the builder's
// constraint line in a transaction named ALTER TABLE (an unnamed
// constraint's name the builder makes up from its object id).
bool Session::LogCheckDefaults(const TableRef& t, const std::vector<CheckDefaultDef>& defs, bool own, int line,
                               Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(t, line, live, table, error)) return *done;
    std::vector<std::string> lines;
    if (!CheckDefaultLines(table, defs, "", lines)) {
        error = CannotRecord(*live, "constraint '" + defs.front().name + "'", HoldsABlank("a name"), line);
        return false;
    }
    return LogDdl(t.schema, "ALTER TABLE",
                  [&](const std::string& label) {
                      lines.clear();
                      CheckDefaultLines(table, defs, label, lines);
                      return lines;
                  },
                  own, line, error);
}

// CREATE INDEX, or ALTER TABLE ADD CONSTRAINT of a key: its sysindexes
// and sysindexkeys rows (and a key's sysobjects row). A clustered index
// turns the heap into the index: the builder rebuilds the table's rows
// there, with the nonclustered indexes over the rows' new locators.
bool Session::LogCreateIndex(const Translated& st, bool own, Wire::Diag& error) {
    const IndexDef& idx = st.indexes.front();
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(st.target, st.line, live, table, error)) return *done;
    auto refuse = [&](const std::string& why) {
        return error = CannotRecord(*live, "index '" + idx.name + "'", why, st.line), false;
    };
    const bool constraint = st.value == "CONSTRAINT";
    std::string cols;
    for (const std::string& c : idx.columns) {
        if (!ScriptWord(c)) return refuse(HoldsABlank("a column's name"));
        cols += (cols.empty() ? "" : ",") + c;
    }
    if (!ScriptWord(idx.name)) return refuse(HoldsABlank("its name"));
    // ADD CONSTRAINT: the key's index in a transaction named ALTER TABLE.
    return LogDdl(st.target.schema, constraint ? "ALTER TABLE" : "CREATE INDEX",
                  [&](const std::string& label) {
                      return std::vector<std::string>{"index " + table + " " + idx.name + " columns=" + cols +
                                                      " unique=" + (idx.unique ? "1" : "0") +
                                                      (!constraint ? "" : idx.primaryKey ? " constraint=PK" : " constraint=UQ") +
                                                      (idx.clustered ? " clustered=1" : "") + " in=" + label};
                  },
                  own, st.line, error);
}

// TRUNCATE TABLE of a table of the image: a transaction named TRUNCTAB
// (or the statement's part of the session's transaction) that gives the
// table's pages back and empties its sysindexes rows, with no row deletes
// (the builder's truncate). Its rows leave the labels the log knows them
// by; inside a transaction each label's note goes into the script, so a
// rollback (or the recovery of a transaction a killed server left open)
// gives the rows their labels back as the builder gives them their pages.
bool Session::LogTruncate(const Translated& st, bool own, Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(st.target, st.line, live, table, error)) return *done;
    if (!ScriptWord(table)) {
        error = CannotRecord(*live, "table '" + table + "'", HoldsABlank("its name"), st.line);
        return false;
    }
    const std::string key = Standin::Lower(table);
    std::vector<std::string> notes;
    if (!LogDdl(st.target.schema, "TRUNCTAB",
                [&](const std::string& label) {
                    std::vector<std::string> lines = {"truncate " + label + " " + table};
                    // (LogDdl holds the live database's lock.)
                    auto it = live->labels.find(key);
                    if (!own && it != live->labels.end())
                        for (const auto& [rowid, row] : it->second)
                            notes.push_back(RowLabelNote(label, key, rowid, -1, row));
                    lines.insert(lines.end(), notes.begin(), notes.end());
                    return lines;
                },
                own, st.line, error))
        return false;
    std::lock_guard<std::mutex> hold(live->mutex);
    live->labels.erase(key);
    if (!own) {
        LoggedChanges::OpenXact& x = m_logged->Xacts()[live.get()];
        for (const std::string& n : notes) x.undoNotes.push_back(ReverseRowLabelNote(n));
    }
    return true;
}

// CREATE and ALTER of a procedure or view, CREATE TRIGGER and CREATE
// FUNCTION: its sysobjects row and its text in syscomments (UTF-16, 4,000
// characters a row, scrambled WITH ENCRYPTION), for a trigger its table's
// sysobjects row, logged on a live image in a transaction of the
// statement's name; a view is also made in SQLite, so it can be selected
// from. A procedure is kept, not run; a trigger is kept and does not fire;
// a function is kept and cannot be called.
bool Session::RunCreateModule(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& name = st.target.table;
    const bool view = st.tranName == "V", alter = st.value == "ALTER", trigger = st.tranName == "TR";
    const bool encrypted = std::find(st.options.begin(), st.options.end(), "ENCRYPTION") != st.options.end();
    const bool insteadOf = trigger && std::find(st.options.begin(), st.options.end(), "INSTEAD OF") != st.options.end();
    const std::string kind = st.tranName;
    const std::string q = QuoteIdent(schema) + ".";
    // A trigger's table (or view) of the same database (Triggers.cpp).
    int32_t parent = 0;
    std::string parentName;
    if (trigger && !CheckTriggerDefinition(st, parent, parentName, diags)) return false;
    int32_t id = 0;
    std::string xtype;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT id, xtype FROM " + q + "sysobjects WHERE name = ?1 COLLATE NOCASE")) {
        BindText(s.get(), 1, name);
        if (sqlite3_step(s.get()) == SQLITE_ROW) {
            id = sqlite3_column_int(s.get(), 0);
            xtype = ColumnText(s.get(), 1);
        }
    }
    while (!xtype.empty() && xtype.back() == ' ') xtype.pop_back();
    // A numbered procedure (p;2) joins the group of its name: one
    // sysobjects row, its text under its number in syscomments.
    const int number = kind == "P" && st.procNumber > 0 ? st.procNumber : 1;
    bool numberExists = false;
    if (id && kind == "P" && xtype == "P") {
        if (StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + "syscomments WHERE id = ?1 AND number = ?2")) {
            sqlite3_bind_int(s.get(), 1, id);
            sqlite3_bind_int(s.get(), 2, number);
            numberExists = sqlite3_step(s.get()) == SQLITE_ROW;
        }
    }
    const bool joinsGroup = !alter && id && kind == "P" && xtype == "P" && !numberExists;
    if (!alter && id && kind == "P" && xtype == "P" && numberExists && number > 1) {
        diags.push_back(MakeDiag(2729, "42000", "Procedure '" + name + "' group number " + std::to_string(number) +
                                                    " already exists in the database. Choose another procedure name.",
                                 st.line));
        return false;
    }
    if (!alter && id && !joinsGroup) {
        diags.push_back(MakeDiag(2714, "42S01", "There is already an object named '" + name + "' in the database.", st.line));
        return false;
    }
    if (alter && (!id || xtype != kind)) {
        diags.push_back(MakeDiag(208, "42S02", "Invalid object name '" + st.target.written + "'.", st.line));
        return false;
    }
    if (view && alter && !ViewCheckOptionFits(st, id, diags)) return false;
    std::vector<std::vector<uint8_t>> chunks;
    if (!Image::CommentChunks(st.moduleText, true, encrypted, chunks)) {
        diags.push_back(MakeDiag(50000, "HY000", "The text of '" + name + "' is not UTF-8.", st.line));
        return false;
    }
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint;
    if (ok && view) {
        if (alter) ok = ExecSql("DROP VIEW IF EXISTS " + q + QuoteIdent(name), e);
        ok = ok && ExecSql("CREATE VIEW " + q + QuoteIdent(name) + " AS " + st.sql, e);
    }
    if (ok && !alter && !joinsGroup) {
        id = Catalog::RegisterObject(m_db, schema, name, kind, 1, parent, e);
        ok = id != 0;
    }
    // A trigger's row names its table in deltrig too; the table's
    // instrig, updtrig and deltrig name its first trigger of each action,
    // and its schema version moves on (a live image's catalogue takes the
    // builder's rows instead).
    if (ok && trigger) {
        auto has = [&](const char* action) { return std::find(st.names.begin(), st.names.end(), action) != st.names.end(); };
        std::string set = "schema_ver = schema_ver + 16, base_schema_ver = base_schema_ver + 16";
        for (const auto& [column, action] : {std::pair<const char*, const char*>{"deltrig", "DELETE"},
                                             {"instrig", "INSERT"}, {"updtrig", "UPDATE"}}) {
            if (has(action))
                set += std::string(", ") + column + " = CASE WHEN " + column + " = 0 THEN ?2 ELSE " + column + " END";
            // ALTER TRIGGER without an action it had hands that action's
            // column to the table's next trigger of it.
            else if (alter)
                set += std::string(", ") + column + " = CASE WHEN " + column + " = ?2 THEN " +
                       std::to_string(FirstTrigger(schema, parent, action, id)) + " ELSE " + column + " END";
        }
        // Its status says whether it is an INSTEAD OF trigger, through an
        // ALTER too.
        StmtPtr own = PrepareRaw(m_db, "UPDATE " + q + "sysobjects SET deltrig = ?1, status = (status & ~" +
                                           std::to_string(Image::kTriggerInsteadOf) + ") | " +
                                           std::to_string(insteadOf ? Image::kTriggerInsteadOf : 0) + " WHERE id = ?2");
        StmtPtr table = PrepareRaw(m_db, "UPDATE " + q + "sysobjects SET " + set + " WHERE id = ?1");
        ok = own && table;
        if (ok) {
            sqlite3_bind_int(own.get(), 1, parent);
            sqlite3_bind_int(own.get(), 2, id);
            sqlite3_bind_int(table.get(), 1, parent);
            sqlite3_bind_int(table.get(), 2, id);
            ok = sqlite3_step(own.get()) == SQLITE_DONE && sqlite3_step(table.get()) == SQLITE_DONE;
        }
        if (!ok) e = sqlite3_errmsg(m_db);
    }
    if (ok) {
        StmtPtr del = PrepareRaw(m_db, "DELETE FROM " + q + "syscomments WHERE id = ?1 AND number = ?2");
        StmtPtr ins = PrepareRaw(m_db, "INSERT INTO " + q + "syscomments (id, number, colid, status, ctext) VALUES (?1, " +
                                           std::to_string(number) + ", ?2, ?3, ?4)");
        ok = del && ins;
        if (ok) {
            sqlite3_bind_int(del.get(), 1, id);
            sqlite3_bind_int(del.get(), 2, number);
            ok = sqlite3_step(del.get()) == SQLITE_DONE;
        }
        for (size_t i = 0; ok && i < chunks.size(); ++i) {
            sqlite3_reset(ins.get());
            sqlite3_bind_int(ins.get(), 1, id);
            sqlite3_bind_int(ins.get(), 2, static_cast<int>(i + 1));
            sqlite3_bind_int(ins.get(), 3, encrypted ? 1 : 0);
            sqlite3_bind_blob(ins.get(), 4, chunks[i].data(), static_cast<int>(chunks[i].size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(ins.get()) == SQLITE_DONE;
        }
        // An altered object keeps its id; its schema version moves on, as
        // the image's does.
        if (ok && alter) {
            StmtPtr version = PrepareRaw(m_db, "UPDATE " + q + "sysobjects SET schema_ver = schema_ver + 16, "
                                               "base_schema_ver = base_schema_ver + 16 WHERE id = ?1");
            ok = version != nullptr;
            if (ok) {
                sqlite3_bind_int(version.get(), 1, id);
                ok = sqlite3_step(version.get()) == SQLITE_DONE;
            }
        }
        if (!ok) e = sqlite3_errmsg(m_db);
    }
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(50000, "HY000", "Could not create '" + name + "': " + e, st.line));
        return false;
    }
    if (schema != "temp") {
        Wire::Diag logErr;
        std::shared_ptr<LiveDatabase> live = KnownLive(schema);
        if (live && number > 1) {
            AbandonDdl(step);
            diags.push_back(CannotRecord(*live, "'" + name + ";" + std::to_string(number) + "'",
                                         "a numbered procedure", st.line));
            return false;
        }
        if (live && (!ScriptWord(name) || (trigger && !ScriptWord(parentName)))) {
            AbandonDdl(step);
            diags.push_back(CannotRecord(*live, "'" + name + "'", HoldsABlank("its name"), st.line));
            return false;
        }
        static const char kHex[] = "0123456789abcdef";
        std::string hex = "0x";
        for (unsigned char c : st.moduleText) {
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        const std::string statement = st.value + (view      ? " VIEW"
                                                  : trigger ? " TRIGGER"
                                                  : kind == "P" ? " PROCEDURE"
                                                                : " FUNCTION");
        std::string actions;
        for (const std::string& a : st.names) actions += (actions.empty() ? "" : ",") + Standin::Lower(a);
        // Its sysdepends rows follow its text, in its transaction.
        std::vector<DependencyRow> depends;
        if (live) DependencyRows(st, depends);
        if (!LogDdl(schema, statement,
                    [&](const std::string& label) {
                        std::vector<std::string> lines = {"procedure " + label + " " + name + " kind=" + kind +
                                                          (trigger ? " parent=" + parentName + " actions=" + actions +
                                                                         (insteadOf ? " insteadof=1" : "")
                                                                   : std::string()) +
                                                          " texthex=" + hex + " unicode=1" +
                                                          (encrypted ? " encrypted=1" : "") + (alter ? " replace=1" : "")};
                        for (const DependencyRow& r : depends)
                            lines.push_back("depend " + label + " " + name + " depid=" + std::to_string(r.depid) +
                                            " number=" + (kind == "P" ? "1" : "0") + " depnumber=" + std::to_string(r.depnumber) +
                                            " selall=" + (r.all ? "1" : "0") + " resultobj=" + (r.changed ? "1" : "0") +
                                            " readobj=" + (r.read ? "1" : "0"));
                        return lines;
                    },
                    step.own, st.line, logErr)) {
            AbandonDdl(step);
            diags.push_back(logErr);
            return false;
        }
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

bool Session::FunctionExists(const std::string& schema, const std::string& name) {
    StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + QuoteIdent(schema) +
                                     ".sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype IN ('FN', 'IF', 'TF')");
    if (!s) return false;
    BindText(s.get(), 1, name);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

// DROP PROCEDURE, VIEW, TRIGGER and FUNCTION: the object's sysobjects and
// syscomments rows, logged on a live image as the builder's drop of the
// object. A function is any of the three kinds (scalar, inline, table).
bool Session::RunDropModule(const Translated& st, std::vector<Wire::Diag>& diags) {
    const bool view = st.tranName == "V";
    const char* const word = view ? "view" : st.tranName == "TR" ? "trigger" : st.tranName == "FN" ? "function" : "procedure";
    const std::string kinds = view                    ? "('V ')"
                              : st.tranName == "TR"   ? "('TR')"
                              : st.tranName == "FN"   ? "('FN', 'IF', 'TF')"
                                                      : "('P ')";
    bool all = true;
    for (const TableRef& t : st.dropTargets) {
        const std::string q = QuoteIdent(t.schema) + ".";
        int32_t id = 0, parent = 0;
        std::string name = t.table;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT id, name, parent_obj FROM " + q +
                                             "sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype IN " + kinds)) {
            BindText(s.get(), 1, t.table);
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                id = sqlite3_column_int(s.get(), 0);
                name = ColumnText(s.get(), 1);
                parent = st.tranName == "TR" ? sqlite3_column_int(s.get(), 2) : 0;
            }
        }
        if (!id) {
            diags.push_back(MakeDiag(3701, "42S02", std::string("Cannot drop the ") + word + " '" +
                                                        t.written + "', because it does not exist in the system catalog.",
                                     st.line));
            all = false;
            continue;
        }
        DdlStep step;
        Wire::Diag err;
        std::string e;
        if (!BeginDdl(step, st, diags, e)) return false;
        bool ok = step.savepoint && Catalog::UnregisterObject(m_db, t.schema, id, e);
        if (ok) {
            StmtPtr del = PrepareRaw(m_db, "DELETE FROM " + q + "syscomments WHERE id = ?1");
            ok = del != nullptr;
            if (ok) {
                sqlite3_bind_int(del.get(), 1, id);
                ok = sqlite3_step(del.get()) == SQLITE_DONE;
            }
            if (!ok) e = sqlite3_errmsg(m_db);
        }
        if (ok && view) ok = ExecSql("DROP VIEW IF EXISTS " + q + QuoteIdent(name), e);
        // A dropped trigger's table no longer names it, and its schema
        // version moves on.
        if (ok && parent) {
            // Each column naming it goes to the table's next trigger of
            // that action, or 0.
            std::string set = "schema_ver = schema_ver + 16, base_schema_ver = base_schema_ver + 16";
            for (const auto& [column, action] : {std::pair<const char*, const char*>{"deltrig", "DELETE"},
                                                 {"instrig", "INSERT"}, {"updtrig", "UPDATE"}})
                set += std::string(", ") + column + " = CASE WHEN " + column + " = ?2 THEN " +
                       std::to_string(FirstTrigger(t.schema, parent, action, id)) + " ELSE " + column + " END";
            StmtPtr table = PrepareRaw(m_db, "UPDATE " + q + "sysobjects SET " + set + " WHERE id = ?1");
            ok = table != nullptr;
            if (ok) {
                sqlite3_bind_int(table.get(), 1, parent);
                sqlite3_bind_int(table.get(), 2, id);
                ok = sqlite3_step(table.get()) == SQLITE_DONE;
            }
            if (!ok) e = sqlite3_errmsg(m_db);
        }
        Wire::Diag logErr;
        if (!ok || (t.schema != "temp" && ScriptWord(name) &&
                    !LogDdl(t.schema, "DROPOBJ",
                            [&](const std::string& label) { return std::vector<std::string>{"drop " + label + " " + name}; },
                            step.own, st.line, logErr))) {
            AbandonDdl(step);
            diags.push_back(ok ? logErr
                               : MakeDiag(3701, "42S02", "Cannot drop '" + t.written + "': " + e, st.line));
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

// GRANT, DENY and REVOKE of object permissions (ON an object) or of
// statement permissions, to users and roles of the database.
bool Session::RunPermission(const Translated& st, std::vector<Wire::Diag>& diags) {
    const bool object = !st.target.table.empty();
    std::string schema = st.target.schema;
    Wire::Diag err;
    if (!object && !Schema("", schema, err)) {
        err.line = st.line;
        diags.push_back(err);
        return false;
    }
    int32_t id = 0;
    if (object) {
        id = Catalog::ObjectId(m_db, st.target.table, schema);
        if (!id) {
            diags.push_back(MakeDiag(208, "42S02", "Invalid object name '" + st.target.written + "'.", st.line));
            return false;
        }
    }
    // A column list is of SELECT, UPDATE and REFERENCES, which ALL then
    // stands for.
    const bool columnList = !st.permissionColumns.empty();
    std::vector<const PermissionName*> chosen;
    uint16_t bits = 0;
    for (const std::string& p : st.options) {
        bool found = false;
        for (const PermissionName& q : kPermissions) {
            if (q.statement == object) continue;
            if (p == "ALL" ? q.bit != 0x20 || !object : p == q.sql) {
                if (p == "ALL" && columnList && (q.bit & 0x7) == 0) continue;
                if (columnList && (q.bit & 0x7) == 0) {
                    diags.push_back(MakeDiag(4606, "42000",
                                             "Granted or revoked privilege " + p + " is not compatible with object.",
                                             st.line));
                    return false;
                }
                chosen.push_back(&q);
                bits = static_cast<uint16_t>(bits | q.bit);
                found = true;
            }
        }
        if (!found) {
            diags.push_back(MakeDiag(object ? 4613 : 165, "42000",
                                     object ? "Grantor does not have GRANT permission."
                                            : "Privilege " + p + " may not be granted or revoked.",
                                     st.line));
            return false;
        }
    }
    const std::string q = QuoteIdent(schema) + ".";
    // The columns of the list, by colid.
    std::vector<uint16_t> colids;
    std::string columnsOption;
    for (const std::string& c : st.permissionColumns) {
        const int16_t colid = Catalog::ColumnId(m_db, schema, id, c);
        if (colid <= 0) {
            diags.push_back(MakeDiag(207, "42S22", "Invalid column name '" + c + "'.", st.line));
            return false;
        }
        colids.push_back(static_cast<uint16_t>(colid));
        columnsOption += (columnsOption.empty() ? " columns=" : ",") + c;
    }
    std::vector<std::pair<std::string, int32_t>> grantees;
    for (const std::string& g : st.names) {
        const int32_t uid = Catalog::UserId(m_db, schema, g);
        if (uid < 0) {
            diags.push_back(MakeDiag(4604, "42000", "There is no such user or group '" + g + "'.", st.line));
            return false;
        }
        grantees.emplace_back(g, uid);
    }
    // The object's syspermissions rows, by grantee and grantor.
    auto load = [&](Image::PermissionRows& rows) {
        rows.clear();
        StmtPtr s = PrepareRaw(m_db, "SELECT grantee, grantor, actadd, actmod, seladd, selmod, updadd, updmod, refadd, "
                                     "refmod FROM " + q + "syspermissions WHERE id = ?1");
        if (!s) return false;
        sqlite3_bind_int(s.get(), 1, id);
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            Image::PermissionRow p;
            p.whole.actadd = static_cast<uint16_t>(sqlite3_column_int(s.get(), 2));
            p.whole.actmod = static_cast<uint16_t>(sqlite3_column_int(s.get(), 3));
            for (int i = 0; i < 6; ++i) {
                const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 4 + i));
                std::vector<uint8_t>& to = i % 2 ? p.mod[i / 2] : p.add[i / 2];
                to.assign(b, b + sqlite3_column_bytes(s.get(), 4 + i));
            }
            rows[{sqlite3_column_int(s.get(), 0), sqlite3_column_int(s.get(), 1)}] = p;
        }
        return true;
    };
    // AS role: the statement runs under the authority of a role or group,
    // which must hold the permissions WITH GRANT OPTION; it is their grantor.
    int32_t grantor = 1;
    if (!st.grantor.empty()) {
        grantor = Catalog::UserId(m_db, schema, st.grantor);
        if (grantor < 0) {
            diags.push_back(MakeDiag(4604, "42000", "There is no such user or group '" + st.grantor + "'.", st.line));
            return false;
        }
        // From whichever grantor it has them.
        Image::PermissionRows rows;
        load(rows);
        for (const PermissionName* p : chosen) {
            bool holds = true;
            for (uint16_t c : colids.empty() ? std::vector<uint16_t>{0} : colids) {
                bool any = false;
                for (const auto& [key, g] : rows) {
                    const Image::PermissionBits b = Image::ColumnState(g, p->bit, c);
                    any = any || (key.first == grantor && (b.actadd & b.actmod & p->bit));
                }
                holds = holds && any;
            }
            if (!holds) {
                diags.push_back(MakeDiag(4613, "42000", "Grantor does not have GRANT permission.", st.line));
                return false;
            }
        }
    }
    const std::string verb = Standin::Lower(st.value);
    std::string options = columnsOption;
    if (st.grantOption) options += " grant-option=1";
    if (st.cascade) options += " cascade=1";
    if (grantor != 1) options += " grantor=" + st.grantor;
    DdlStep step;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    // The grantees whose permissions change: SQL Server writes nothing for
    // a grant of what is granted already.
    std::vector<std::string> lines;
    bool ok = step.savepoint;
    auto run = [&](const std::string& sql, std::initializer_list<int> values, const std::vector<uint8_t>* blob = nullptr,
                   int blobAt = 0) {
        StmtPtr s = PrepareRaw(m_db, sql);
        int i = 0;
        if (s)
            for (int v : values) sqlite3_bind_int(s.get(), ++i, v);
        if (s && blob && !blob->empty())
            sqlite3_bind_blob(s.get(), blobAt, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
        if (!s || sqlite3_step(s.get()) != SQLITE_DONE) {
            e = sqlite3_errmsg(m_db);
            ok = false;
        }
    };
    std::string perms;
    for (const PermissionName* p : chosen) perms += (perms.empty() ? "" : ",") + std::string(p->builder);
    for (const auto& [name, uid] : grantees) {
        // The grantee's row from the grantor, and with CASCADE those of
        // whom the grantee passed the permissions on to, in turn.
        Image::PermissionRows rows;
        std::vector<Image::PermissionChange> changes;
        if (!load(rows)) {
            AbandonDdl(step);
            diags.push_back(MakeDiag(50000, "HY000", "Could not read the permissions: " + std::string(sqlite3_errmsg(m_db)),
                                     st.line));
            return false;
        }
        if (!Image::PlanPermissionChange(verb, bits, colids, st.grantOption, st.cascade, uid, grantor, rows, changes)) {
            AbandonDdl(step);
            diags.push_back(MakeDiag(4611, "42000", "To revoke or deny grantable privileges, specify the CASCADE option.",
                                     st.line));
            return false;
        }
        if (changes.empty()) continue;
        lines.push_back(verb + " {x} " + perms + (object ? " object=" + st.target.table : std::string()) +
                        " user=" + name + options);
        // The catalogue of a database without a live image (one with an
        // image takes the builder's rows after): each changed
        // syspermissions row, and its sysprotects rows.
        for (const Image::PermissionChange& c : changes) {
            run("DELETE FROM " + q + "syspermissions WHERE id = ?1 AND grantee = ?2 AND grantor = ?3",
                {id, c.grantee, c.grantor});
            if (!c.after.Empty()) {
                run("INSERT INTO " + q + "syspermissions (id, grantee, grantor, actadd, actmod) VALUES (?1, ?2, ?3, ?4, ?5)",
                    {id, c.grantee, c.grantor, static_cast<int16_t>(c.after.whole.actadd),
                     static_cast<int16_t>(c.after.whole.actmod)});
                for (int i = 0; i < 6; ++i) {
                    const std::vector<uint8_t>& b = i % 2 ? c.after.mod[i / 2] : c.after.add[i / 2];
                    if (b.empty()) continue;
                    run("UPDATE " + q + "syspermissions SET " + Image::kPermissionBitmapColumns[i / 2][i % 2] +
                            " = ?4 WHERE id = ?1 AND grantee = ?2 AND grantor = ?3",
                        {id, c.grantee, c.grantor}, &b, 4);
                }
            }
            run("DELETE FROM " + q + "sysprotects WHERE id = ?1 AND uid = ?2 AND grantor = ?3", {id, c.grantee, c.grantor});
            for (const Image::ProtectRow& p : Image::ProtectRows(c.after, object)) {
                int action = 0;
                for (const PermissionName& k : kPermissions)
                    if (k.statement != object && k.bit == p.bit) action = ProtectAction(k);
                run("INSERT INTO " + q + "sysprotects (id, uid, action, protecttype, grantor, columns) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {id, c.grantee, action, p.protecttype, c.grantor}, &p.columns, 6);
            }
        }
    }
    if (!ok) {
        AbandonDdl(step);
        diags.push_back(MakeDiag(50000, "HY000", "Could not change the permissions: " + e, st.line));
        return false;
    }
    Wire::Diag logErr;
    if (!lines.empty() &&
        !LogDdl(schema, st.value,
                [&](const std::string& label) {
                    std::vector<std::string> out = lines;
                    for (std::string& l : out) l.replace(l.find("{x}"), 3, label);
                    return out;
                },
                step.own, st.line, logErr)) {
        AbandonDdl(step);
        diags.push_back(logErr);
        return false;
    }
    if (!CommitDdl(step, err)) {
        diags.push_back(err);
        return false;
    }
    return true;
}

// The security procedures: logins in master (not logged: master has no
// live image), users, roles, application roles and role members in the
// current database, logged on its live image and answered from its
// catalogue; a database not served from an image keeps them in its
// catalogue alone. False when `name` is none of them.
bool Session::RunSecurityProcedure(const std::string& name, const std::vector<Wire::Param>& args, int line,
                                   Wire::BatchReply& out, int32_t& status) {
    static const char* const kNames[] = {"sp_addlogin",   "sp_droplogin",  "sp_addrole",       "sp_droprole",
                                         "sp_addapprole", "sp_dropapprole", "sp_adduser",      "sp_grantdbaccess",
                                         "sp_dropuser",   "sp_revokedbaccess", "sp_addrolemember"};
    if (std::none_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; })) return false;
    auto arg = [&](size_t i) {
        return i < args.size() && args[i].value.kind != Wire::ValueKind::Null ? args[i].value.bytes : std::string();
    };
    auto fail = [&](int32_t native, const std::string& text) {
        m_lastError = AddErrorResult(MakeDiag(native, "42000", text), line, out);
        status = 1;
        return true;
    };
    status = 0;
    // Each procedure's first parameter, as SQL Server 2000 names it.
    const char* first = name == "sp_addlogin" || name == "sp_droplogin" || name == "sp_adduser" ||
                                name == "sp_grantdbaccess"
                            ? "@loginame"
                        : name == "sp_dropuser" || name == "sp_revokedbaccess" ? "@name_in_db"
                                                                               : "@rolename";
    auto notSupplied = [&](const char* parameter) {
        return fail(201, "Procedure '" + name + "' expects parameter '" + parameter + "', which was not supplied.");
    };
    if (arg(0).empty()) return notSupplied(first);
    // An application role's password has no default.
    if (name == "sp_addapprole" && arg(1).empty()) return notSupplied("@password");
    // SQL Server's procedures refuse to run in a user's transaction; the
    // transaction goes on.
    if (m_trancount > 0) return fail(15002, "The procedure '" + name + "' cannot be executed within a transaction.");
    std::string err;
    if (name == "sp_addlogin") {
        if (!Catalog::AddLogin(m_dir, arg(0), arg(1), arg(2), err)) return fail(15025, err);
        return true;
    }
    if (name == "sp_droplogin") {
        if (!Catalog::DropLogin(m_dir, arg(0), err))
            return fail(15007, "'" + arg(0) + "' is not a valid login or you do not have permission.");
        return true;
    }
    std::string schema;
    Wire::Diag d;
    if (!Schema("", schema, d)) return fail(d.native, d.message);
    Wire::Diag liveErr;
    std::shared_ptr<LiveDatabase> live = LiveFor(schema, liveErr);
    if (!live && liveErr.native) return fail(liveErr.native, liveErr.message);
    // A database not served from an image keeps its users and roles in its
    // catalogue alone: `plain` holds the statements that change it.
    const bool served = live != nullptr;
    std::vector<CatalogueChange> plain;
    if (served)
        for (size_t i = 0; i < 3; ++i)
            if (!arg(i).empty() && !ScriptWord(arg(i)))
                return fail(15006, "'" + arg(i) + "' is not a valid name because it contains invalid characters.");
    const std::string who = arg(0);
    const int32_t uid = Catalog::UserId(m_db, schema, who);
    const std::string q = QuoteIdent(schema) + ".";
    std::vector<std::string> lines;
    if (name == "sp_addrole" || name == "sp_addapprole") {
        if (uid >= 0) return fail(15023, "User or role '" + who + "' already exists in the current database.");
        std::string owner = name == "sp_addrole" && !arg(1).empty() ? arg(1) : "dbo";
        if (Catalog::UserId(m_db, schema, owner) < 0)
            return fail(15008, "User '" + owner + "' does not exist in the current database.");
        lines.push_back("addrole {x} " + who + (name == "sp_addapprole" ? " approle=1" : " owner=" + owner));
        const bool approle = name == "sp_addapprole";
        plain.push_back({"INSERT INTO " + q + "sysusers (uid, status, name, createdate, updatedate, altuid, gid, "
                         "hasdbaccess, islogin, isntname, isntgroup, isntuser, issqluser, isaliased, issqlrole, isapprole) "
                         "VALUES ((" + FreeUidSql(q, 16399) + "), ?1, ?2, standin_getdate(), standin_getdate(), ?3, 0, 0, 0, 0, "
                         "0, 0, 0, 0, ?4, ?5)",
                         {TextValue(approle ? "32" : "0"), TextValue(who),
                          TextValue(approle ? std::string() : std::to_string(Catalog::UserId(m_db, schema, owner))),
                          TextValue(approle ? "0" : "1"), TextValue(approle ? "1" : "0")}});
    } else if (name == "sp_droprole" || name == "sp_dropapprole") {
        int64_t kind = -1;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT status FROM " + q + "sysusers WHERE uid = ?1")) {
            sqlite3_bind_int(s.get(), 1, uid);
            if (sqlite3_step(s.get()) == SQLITE_ROW) kind = sqlite3_column_int64(s.get(), 0);
        }
        if (uid < 0 || kind != (name == "sp_dropapprole" ? 32 : 0))
            return fail(15014, "The role '" + who + "' does not exist in the current database.");
        // public (uid 0) and the fixed database roles (16384-16393) stay.
        if (uid == 0 || (uid >= 16384 && uid <= 16393)) return fail(15142, "Cannot drop the role '" + who + "'.");
        if (name == "sp_droprole")
            if (StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + "sysmembers WHERE groupuid = ?1")) {
                sqlite3_bind_int(s.get(), 1, uid);
                if (sqlite3_step(s.get()) == SQLITE_ROW)
                    return fail(15144, "The role has members. It must be empty before it can be dropped.");
            }
        lines.push_back("droprole {x} " + who);
        for (const char* table : {"sysmembers WHERE memberuid", "syspermissions WHERE grantee", "sysprotects WHERE uid",
                                  "sysusers WHERE uid"})
            plain.push_back({"DELETE FROM " + q + table + " = ?1", {TextValue(std::to_string(uid))}});
    } else if (name == "sp_adduser" || name == "sp_grantdbaccess") {
        const std::string user = arg(1).empty() ? who : arg(1);
        if (Catalog::UserId(m_db, schema, user) >= 0)
            return fail(15023, "User or role '" + user + "' already exists in the current database.");
        std::string sid, sidBytes, master;
        if (Schema("master", master, d))
            if (StmtPtr s = PrepareRaw(m_db, "SELECT sid FROM " + QuoteIdent(master) + ".syslogins WHERE name = ?1")) {
                BindText(s.get(), 1, who);
                if (sqlite3_step(s.get()) == SQLITE_ROW) {
                    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 0));
                    if (p) sidBytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
                    static const char kHex[] = "0123456789ABCDEF";
                    sid = "0x";
                    for (int i = 0; i < sqlite3_column_bytes(s.get(), 0); ++i) {
                        sid += kHex[p[i] >> 4];
                        sid += kHex[p[i] & 15];
                    }
                }
            }
        if (sid.empty()) return fail(15007, "'" + who + "' is not a valid login or you do not have permission.");
        lines.push_back("adduser {x} " + user + " login=" + who + " sid=" + sid);
        plain.push_back({"INSERT INTO " + q + "sysusers (uid, status, name, sid, createdate, updatedate, gid, hasdbaccess, "
                         "islogin, isntname, isntgroup, isntuser, issqluser, isaliased, issqlrole, isapprole) "
                         "VALUES ((" + FreeUidSql(q, 4) + "), 2, ?1, ?2, standin_getdate(), standin_getdate(), 0, 1, 1, 0, 0, "
                         "0, 1, 0, 0, 0)",
                         {TextValue(user), TextValue(sidBytes, Wire::ValueKind::Blob)}});
        const std::string role = name == "sp_adduser" ? arg(2) : std::string();
        if (!role.empty()) {
            const int32_t roleUid = Catalog::UserId(m_db, schema, role);
            if (roleUid < 0)
                return fail(15014, "The role '" + role + "' does not exist in the current database.");
            lines.push_back("addmember {x} " + role + " " + user);
            plain.push_back({"INSERT INTO " + q + "sysmembers (memberuid, groupuid) SELECT uid, ?2 FROM " + q +
                             "sysusers WHERE name = ?1", {TextValue(user), TextValue(std::to_string(roleUid))}});
        }
    } else if (name == "sp_dropuser" || name == "sp_revokedbaccess") {
        if (uid < 0) return fail(15008, "User '" + who + "' does not exist in the current database.");
        lines.push_back("dropuser {x} " + who);
        for (const char* table : {"sysmembers WHERE memberuid", "syspermissions WHERE grantee", "sysprotects WHERE uid",
                                  "sysusers WHERE uid"})
            plain.push_back({"DELETE FROM " + q + table + " = ?1", {TextValue(std::to_string(uid))}});
    } else {  // sp_addrolemember
        if (uid < 0) return fail(15014, "The role '" + who + "' does not exist in the current database.");
        if (arg(1).empty()) return fail(201, "Procedure 'sp_addrolemember' expects parameter '@membername', which was not supplied.");
        const int32_t member = Catalog::UserId(m_db, schema, arg(1));
        if (member < 0)
            return fail(15410, "User or role '" + arg(1) + "' does not exist in this database.");
        lines.push_back("addmember {x} " + who + " " + arg(1));
        plain.push_back({"INSERT INTO " + q + "sysmembers (memberuid, groupuid) SELECT ?1, ?2 WHERE NOT EXISTS "
                         "(SELECT 1 FROM " + q + "sysmembers WHERE memberuid = ?1 AND groupuid = ?2)",
                         {TextValue(std::to_string(member)), TextValue(std::to_string(uid))}});
    }
    DdlStep step;
    std::string e;
    if (!BeginDdl(step, d, e)) return fail(d.native, d.message);
    if (!served) {
        bool ok = step.savepoint;
        for (size_t i = 0; ok && i < plain.size(); ++i) ok = RunCatalogueChange(m_db, plain[i], e);
        if (!ok) {
            AbandonDdl(step);
            return fail(50000, e);
        }
        if (!CommitDdl(step, d)) return fail(d.native, d.message);
        return true;
    }
    if (!step.savepoint ||
        !LogDdl(schema, "user_transaction",
                [&](const std::string& label) {
                    std::vector<std::string> outLines = lines;
                    for (std::string& l : outLines) l.replace(l.find("{x}"), 3, label);
                    return outLines;
                },
                step.own, line, d)) {
        AbandonDdl(step);
        return fail(d.native ? d.native : 50000, d.native ? d.message : e);
    }
    if (!CommitDdl(step, d)) return fail(d.native, d.message);
    return true;
}

// ALTER TABLE ... ADD of a table of the image: a transaction named ALTER
// TABLE with, for each column, the table's sysobjects row counting it in
// info and its syscolumns insert (the builder's alter add; a DEFAULT's id
// in its cdefault, the DEFAULT's sysobjects and syscomments rows after
// it). A column that
// is not NULL in the rows there (a NOT NULL DEFAULT, WITH VALUES, an
// IDENTITY or timestamp column) has every row rewritten after those, one
// update of the row each, in the order the rows lie: the builder gives
// the identity and timestamp values, and SQLite takes them from its rows.
bool Session::LogAddColumn(const Translated& st, bool rows, bool own, Wire::Diag& error) {
    std::shared_ptr<LiveDatabase> live;
    std::string table;
    if (std::optional<bool> done = LiveTableOf(st.target, st.line, live, table, error)) return *done;
    const std::string q = QuoteIdent(st.target.schema) + ".";
    std::vector<std::string> lines;
    for (const ColumnDef& c : st.columns) {
        auto refuse = [&](const std::string& why) {
            return error = CannotRecord(*live, "column '" + c.name + "'", why, st.line), false;
        };
        if (!ScriptWord(c.name) || !ScriptWord(table)) return refuse(HoldsABlank("its name or its table's"));
        std::string line = "alter " + table + " add " + c.name + " " + BuilderType(c) +
                           (c.nullable && !c.identity && !c.timestamp ? " null" : " notnull");
        if (c.identity) line += " identity=" + std::to_string(c.seed) + "," + std::to_string(c.increment);
        // The column's DEFAULT: its D object in the same transaction, its id
        // in the column's syscolumns row.
        for (const CheckDefaultDef& d : st.checkDefaults) {
            if (d.check || strcasecmp(d.column.c_str(), c.name.c_str()) != 0) continue;
            if (!d.name.empty() && !ScriptWord(d.name))
                return refuse(HoldsABlank("its DEFAULT's name"));
            line += " defaulthex=" + Image::TextHex(d.text) + (d.name.empty() ? "" : " defaultname=" + d.name);
        }
        // The value SQLite's rows took from the DEFAULT is the one the
        // pages' rows get.
        if (rows && !c.identity && !c.timestamp && !c.defaultSql.empty() && (!c.nullable || c.withValues)) {
            StmtPtr s = PrepareRaw(m_db, "SELECT " + QuoteIdent(c.name) + " FROM " + q + QuoteIdent(st.target.table) +
                                             " LIMIT 1");
            std::string value;
            if (!s || sqlite3_step(s.get()) != SQLITE_ROW || !ScriptValue(sqlite3_column_value(s.get(), 0), value))
                return refuse("its DEFAULT gives a value the log cannot hold (the text NULL).");
            line += " default=" + value;
        }
        lines.push_back(line);
    }
    m_logged->ForgetColumns(st.target.schema, st.target.table);
    const size_t opsBefore = live->image->Manifest().rowOps.size();
    if (!LogDdl(st.target.schema, "ALTER TABLE",
                [&](const std::string& label) {
                    std::vector<std::string> out;
                    for (const std::string& l : lines) out.push_back(l + " in=" + label);
                    return out;
                },
                own, st.line, error))
        return false;
    if (!rows) return true;
    // The identity and timestamp values the builder gave the rows, by its
    // row labels, go into the SQLite rows those labels name.
    std::lock_guard<std::mutex> hold(live->mutex);
    const Image::ImageManifest& m = live->image->Manifest();
    const Image::ManifestTable* t = nullptr;
    for (const Image::ManifestTable& mt : m.tables)
        if (!mt.dropped && mt.name == table) t = &mt;
    std::map<std::string, int64_t> byLabel;
    for (const auto& [rowid, label] : live->labels[Standin::Lower(table)]) byLabel[label] = rowid;
    std::vector<std::string> names;
    for (const ColumnInfo& c : Columns(st.target.schema, st.target.table)) names.push_back(c.name);
    const std::string rowId = RowIdName(names);
    // One UPDATE for each added identity or timestamp column, by colid.
    std::map<size_t, StmtPtr> updates;
    for (size_t c = 0; t && c < t->columns.size(); ++c) {
        const Image::ManifestColumn& col = t->columns[c];
        if (!col.identity && col.xtype != 189) continue;
        for (const ColumnDef& d : st.columns)
            if (strcasecmp(d.name.c_str(), col.name.c_str()) == 0)
                updates[c + 1] = PrepareRaw(m_db, "UPDATE " + q + QuoteIdent(st.target.table) + " SET " +
                                                      QuoteIdent(col.name) + " = ?1 WHERE " + rowId + " = ?2");
    }
    uint64_t highest = 0;
    for (size_t i = opsBefore; t && i < m.rowOps.size(); ++i) {
        const Image::ManifestRowOp& op = m.rowOps[i];
        auto row = byLabel.find(op.row);
        if (op.row.empty() || op.table != table || row == byLabel.end()) continue;
        for (const Image::ManifestValue& v : op.values) {
            auto update = v.hasAfter ? updates.find(v.colid) : updates.end();
            if (update == updates.end() || !update->second) continue;
            const Image::ManifestColumn& col = t->columns[v.colid - 1u];
            const bool stamp = col.xtype == 189 && v.after.size() == 18 && v.after.compare(0, 2, "0x") == 0;
            if (!stamp && !col.identity) continue;
            sqlite3_stmt* s = update->second.get();
            sqlite3_reset(s);
            if (stamp) {
                std::string bytes;
                uint64_t n = 0;
                for (size_t h = 2; h + 1 < v.after.size(); h += 2) {
                    bytes += static_cast<char>(std::strtoul(v.after.substr(h, 2).c_str(), nullptr, 16));
                    n = n << 8 | static_cast<unsigned char>(bytes.back());
                }
                highest = std::max(highest, n);
                sqlite3_bind_blob(s, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(s, 1, std::strtoll(v.after.c_str(), nullptr, 10));
            }
            sqlite3_bind_int64(s, 2, row->second);
            m_stamping = false;
            sqlite3_step(s);
            m_stamping = true;
        }
    }
    // @@DBTS goes on from the rows' timestamps.
    std::string ignored;
    if (highest)
        ExecSql("UPDATE " + q + "\"standin$dbts\" SET v = max(v, " +
                    std::to_string(static_cast<int64_t>(highest & 0x7FFFFFFFFFFFFFFFull)) + ")",
                ignored);
    return true;
}

// A table's pages as the image's allocation holds them, in SQL Server's
// sysindexes terms: reserved, every page its IAM pages name (the mixed
// pages one by one, the extents whole) and the IAM pages themselves; used,
// its pages the PFS marks allocated and its IAM pages; data, its data
// pages and its text (indid 255) pages with their IAM pages.
void Session::ImagePageCounts(Catalog::ProcContext& ctx) {
    Wire::Diag ignored;
    std::shared_ptr<LiveDatabase> live = LiveFor(ctx.schema, ignored);
    if (!live) return;
    std::lock_guard<std::mutex> hold(live->mutex);
    const Image::ImageManifest& m = live->image->Manifest();
    std::set<uint32_t> free;  // pages the PFS does not mark allocated
    for (const Image::ManifestPfs& p : m.pfs)
        if (!(p.value & 0x40)) free.insert(p.page);
    std::set<uint32_t> tables;
    for (const Image::ManifestTable& t : m.tables)
        if (!t.dropped) tables.insert(t.objectId);
    for (const Image::ManifestIam& iam : m.iams) {
        if (!tables.count(iam.objectId)) continue;
        Catalog::ImagePages& p = ctx.imagePages[static_cast<int32_t>(iam.objectId)];
        p.reserved += 1 + static_cast<int64_t>(iam.singlePages.size()) + 8 * static_cast<int64_t>(iam.extents.size());
        ++p.used;
        if (iam.indexId == 255) ++p.data;
    }
    for (const Image::ManifestDataPage& pg : m.rowPages) {
        if (!tables.count(pg.objectId) || free.count(pg.page)) continue;
        Catalog::ImagePages& p = ctx.imagePages[static_cast<int32_t>(pg.objectId)];
        ++p.used;
        if ((pg.indexId < 2 && pg.type == 1) || pg.indexId == 255) ++p.data;
    }
}


// ALTER TABLE t {ENABLE|DISABLE} TRIGGER {ALL | name, ...}: each trigger's
// sysobjects row takes or loses kTriggerDisabled in status, so it fires
// again or no more; on a live image the builder's triggerstatus of each,
// in the statement's transaction. A trigger not there gives 4920, one of
// another table 4921.
bool Session::RunTriggerSwitch(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string q = QuoteIdent(schema) + ".";
    const int32_t table = schema == "temp" ? 0 : Catalog::ObjectId(m_db, st.target.table, schema);
    if (!table || !TableExists(schema, st.target.table)) {
        diags.push_back(NoTableToAlter(st, CurrentDatabaseName()));
        return false;
    }
    std::vector<std::pair<int32_t, std::string>> triggers;
    if (st.names.empty()) {
        if (StmtPtr s = PrepareRaw(m_db, "SELECT id, name FROM " + q + "sysobjects WHERE parent_obj = ?1 AND "
                                         "xtype = 'TR' ORDER BY id")) {
            sqlite3_bind_int(s.get(), 1, table);
            while (sqlite3_step(s.get()) == SQLITE_ROW) triggers.emplace_back(sqlite3_column_int(s.get(), 0), ColumnText(s.get(), 1));
        }
    }
    for (const std::string& name : st.names) {
        StmtPtr s = PrepareRaw(m_db, "SELECT id, name, parent_obj FROM " + q + "sysobjects WHERE name = ?1 COLLATE "
                                     "NOCASE AND xtype = 'TR'");
        if (!s) return false;
        BindText(s.get(), 1, name);
        if (sqlite3_step(s.get()) != SQLITE_ROW) {
            diags.push_back(MakeDiag(4920, "42000", "ALTER TABLE failed because trigger '" + name + "' on table '" +
                                                        st.target.table + "' does not exist.", st.line));
            return false;
        }
        if (sqlite3_column_int(s.get(), 2) != table) {
            diags.push_back(MakeDiag(4921, "42000", "ALTER TABLE failed because trigger '" + name +
                                                        "' does not belong to table '" + st.target.table + "'.",
                                     st.line));
            return false;
        }
        triggers.emplace_back(sqlite3_column_int(s.get(), 0), ColumnText(s.get(), 1));
    }
    const bool disable = st.value == "DISABLE";
    if (schema != "temp") {
        std::shared_ptr<LiveDatabase> live = KnownLive(schema);
        for (const auto& [id, name] : triggers)
            if (live && !ScriptWord(name)) {
                diags.push_back(CannotRecord(*live, "'" + name + "'", HoldsABlank("its name"), st.line));
                return false;
            }
    }
    DdlStep step;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint;
    StmtPtr set = PrepareRaw(m_db, "UPDATE " + q + "sysobjects SET status = " +
                                       (disable ? "status | " + std::to_string(Image::kTriggerDisabled)
                                                : "status & ~" + std::to_string(Image::kTriggerDisabled)) +
                                       " WHERE id = ?1");
    ok = ok && set;
    for (size_t i = 0; ok && i < triggers.size(); ++i) {
        sqlite3_reset(set.get());
        sqlite3_bind_int(set.get(), 1, triggers[i].first);
        ok = sqlite3_step(set.get()) == SQLITE_DONE;
    }
    if (!ok) {
        if (e.empty()) e = sqlite3_errmsg(m_db);
        AbandonDdl(step);
        diags.push_back(MakeDiag(50000, "HY000", "Could not alter table '" + st.target.table + "': " + e, st.line));
        return false;
    }
    Wire::Diag logErr;
    if (schema != "temp" && !triggers.empty() &&
        !LogDdl(schema, "ALTER TABLE",
                [&](const std::string& label) {
                    std::vector<std::string> lines;
                    for (const auto& [id, name] : triggers)
                        lines.push_back("triggerstatus " + label + " " + name + " disabled=" + (disable ? "1" : "0"));
                    return lines;
                },
                step.own, st.line, logErr)) {
        AbandonDdl(step);
        diags.push_back(logErr);
        return false;
    }
    Wire::Diag err;
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

}  // namespace Engine
}  // namespace SqlStandin
