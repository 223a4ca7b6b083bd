// CHECK and DEFAULT constraints: CREATE TABLE's (of a column, or a CHECK
// of the table) and ALTER TABLE ADD CONSTRAINT's. SQL Server 2000 keeps
// each as a sysobjects row (xtype C or D, the table in parent_obj, the
// column's colid in info, 0 for a table's CHECK) with its expression's
// text in syscomments, and a DEFAULT's object id in its column's
// syscolumns.cdefault. A DEFAULT is SQLite's DEFAULT of the column; a
// CHECK is checked here by triggers on the table that end an INSERT or
// UPDATE whose row makes the condition false (NULL passes) with SQL
// Server's 547 text, which MapError turns into 547.
#include <strings.h>

#include <algorithm>
#include <functional>

#include "EngineSql.h"
#include "Errors.h"
#include "LoggedDdl.h"
#include "Session.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {

namespace {

// The text of a trigger's RAISE that is SQL Server's 547 (ConflictMessage).
constexpr const char kConflict[] = "standin$547:";

std::string Prefix(const CheckDefaultDef& d) { return d.check ? "CK" : "DF"; }

// The column definitions of a table's SQLite text "(...)": [begin, end)
// of each item between its commas, outside quotes and parentheses.
std::vector<std::pair<size_t, size_t>> Items(const std::string& columns) {
    std::vector<std::pair<size_t, size_t>> items;
    int depth = 0;
    char quote = 0;
    size_t start = 1;
    for (size_t i = 0; i < columns.size(); ++i) {
        const char c = columns[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`' || c == '[') quote = c == '[' ? ']' : c;
        else if (c == '(' && ++depth == 1) start = i + 1;
        else if (c == ')' && --depth == 0) items.emplace_back(start, i);
        else if (c == ',' && depth == 1) {
            items.emplace_back(start, i);
            start = i + 1;
        }
    }
    return items;
}

// `columns` with column `column`'s DEFAULT made `sql` (none when empty).
bool ChangeDefault(std::string& columns, const std::string& column, const std::string& sql, std::string& err) {
    const std::string quoted = QuoteIdent(column);
    for (const auto& [begin, end] : Items(columns)) {
        size_t at = begin;
        while (at < end && columns[at] == ' ') ++at;
        if (strncasecmp(columns.c_str() + at, quoted.c_str(), quoted.size()) != 0) continue;
        std::string item = columns.substr(begin, end - begin);
        // The DEFAULT this server writes is " DEFAULT (...)".
        const std::string lower = Standin::Lower(item);
        const size_t d = lower.find(" default (");
        if (d != std::string::npos) {
            int depth = 0;
            size_t close = d + 9;
            char quote = 0;
            for (; close < item.size(); ++close) {
                const char c = item[close];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')' && --depth == 0) {
                    break;
                }
            }
            item.erase(d, close + 1 - d);
        }
        if (!sql.empty()) item += " DEFAULT (" + sql + ")";
        columns.replace(begin, end - begin, item);
        return true;
    }
    err = "the table's definition has no column " + column;
    return false;
}

}  // namespace

std::set<int32_t> Session::CheckDefaultIds(const std::string& schema, int32_t table) {
    std::set<int32_t> ids;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT id FROM " + QuoteIdent(schema) +
                                         ".sysobjects WHERE parent_obj = ?1 AND xtype IN ('C ', 'D ')")) {
        sqlite3_bind_int(s.get(), 1, table);
        while (sqlite3_step(s.get()) == SQLITE_ROW) ids.insert(sqlite3_column_int(s.get(), 0));
    }
    return ids;
}

// The catalogue rows of a database not served from an image (on a live
// image the builder's rows take their place): each constraint's sysobjects
// row (its name made up from its id when it has none), its syscomments
// text, a DEFAULT's cdefault. Constraints with a name fill it in `defs`.
bool Session::RegisterCheckDefaults(const TableRef& target, std::vector<CheckDefaultDef>& defs, std::string& err) {
    const std::string& schema = target.schema;
    if (schema == "temp" || defs.empty()) return true;
    const std::string q = QuoteIdent(schema) + ".";
    const int32_t table = Catalog::ObjectId(m_db, target.table, schema);
    for (CheckDefaultDef& d : defs) {
        int16_t colid = 0;
        if (!d.column.empty()) colid = Catalog::ColumnId(m_db, schema, table, d.column, &d.column);
        const std::string provisional = d.name.empty() ? "standin$constraint" : d.name;
        const int32_t id = Catalog::RegisterObject(m_db, schema, provisional, d.check ? "C" : "D", 1, table, err);
        if (!id) return false;
        if (d.name.empty()) d.name = Image::ConstraintName(Prefix(d), target.table, d.column, static_cast<uint32_t>(id));
        std::vector<std::vector<uint8_t>> chunks;
        if (!Image::CommentChunks(d.text, true, false, chunks)) return err = "the constraint's text is not UTF-8", false;
        StmtPtr name = PrepareRaw(m_db, "UPDATE " + q + "sysobjects SET name = ?1, info = ?2, sysstat = ?3 WHERE id = ?4");
        StmtPtr text = PrepareRaw(m_db, "INSERT INTO " + q + "syscomments (id, number, colid, status, ctext) VALUES "
                                        "(?1, 0, ?2, 0, ?3)");
        StmtPtr column = PrepareRaw(m_db, "UPDATE " + q + "syscolumns SET cdefault = ?1 WHERE id = ?2 AND colid = ?3");
        if (!name || !text || !column) return err = sqlite3_errmsg(m_db), false;
        BindText(name.get(), 1, d.name);
        sqlite3_bind_int(name.get(), 2, colid);
        sqlite3_bind_int(name.get(), 3, d.check ? 7 : 6);
        sqlite3_bind_int(name.get(), 4, id);
        bool ok = sqlite3_step(name.get()) == SQLITE_DONE;
        for (size_t i = 0; ok && i < chunks.size(); ++i) {
            sqlite3_reset(text.get());
            sqlite3_bind_int(text.get(), 1, id);
            sqlite3_bind_int(text.get(), 2, static_cast<int>(i + 1));
            sqlite3_bind_blob(text.get(), 3, chunks[i].data(), static_cast<int>(chunks[i].size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(text.get()) == SQLITE_DONE;
        }
        if (ok && !d.check) {
            sqlite3_bind_int(column.get(), 1, id);
            sqlite3_bind_int(column.get(), 2, table);
            sqlite3_bind_int(column.get(), 3, colid);
            ok = sqlite3_step(column.get()) == SQLITE_DONE;
        }
        if (!ok) return err = sqlite3_errmsg(m_db), false;
    }
    return true;
}

// SQL Server's 547 text of a CHECK of `table` for `statement` (INSERT,
// UPDATE, ALTER TABLE).
std::string Session::CheckConflict(const std::string& statement, const CheckDefaultDef& d, const std::string& table) {
    return statement + " statement conflicted with " + (d.column.empty() ? "TABLE" : "COLUMN") + " CHECK constraint '" +
           d.name + "'. The conflict occurred in database '" + CurrentDatabaseName() + "', table '" + table + "'" +
           (d.column.empty() ? "." : ", column '" + d.column + "'.");
}

// The rows of the table that a CHECK refuses: 547 for ALTER TABLE when one
// is there.
bool Session::RowsPassCheck(const TableRef& target, const CheckDefaultDef& d, std::vector<Wire::Diag>& diags, int line) {
    StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + QuoteIdent(target.schema) + "." + QuoteIdent(target.table) +
                                     " WHERE NOT (" + d.sql + ") LIMIT 1");
    if (!s) {
        diags.push_back(MakeDiag(50000, "HY000", "Could not create constraint '" + d.name + "': " + sqlite3_errmsg(m_db), line));
        return false;
    }
    if (sqlite3_step(s.get()) != SQLITE_ROW) return true;
    diags.push_back(MakeDiag(547, "23000", CheckConflict("ALTER TABLE", d, target.table), line));
    return false;
}

// The constraints' names as the catalogue now has them (the rows of the
// table's C and D objects that are not in `before`, in the order of their
// ids, which is the order they were made in), and the triggers of each
// CHECK.
bool Session::EnforceCheckDefaults(const TableRef& target, std::vector<CheckDefaultDef>& defs, const std::set<int32_t>& before,
                                   std::vector<Wire::Diag>& diags, int line) {
    const std::string& schema = target.schema;
    const std::string q = QuoteIdent(schema) + ".";
    if (schema != "temp") {
        const int32_t table = Catalog::ObjectId(m_db, target.table, schema);
        std::vector<std::string> names;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT id, name FROM " + q + "sysobjects WHERE parent_obj = ?1 AND xtype IN "
                                         "('C ', 'D ') ORDER BY id")) {
            sqlite3_bind_int(s.get(), 1, table);
            while (sqlite3_step(s.get()) == SQLITE_ROW)
                if (!before.count(sqlite3_column_int(s.get(), 0))) names.push_back(ColumnText(s.get(), 1));
        }
        if (names.size() != defs.size()) {
            diags.push_back(MakeDiag(50000, "HY000", "The constraints of table '" + target.table +
                                                         "' are not in the catalogue as they were made.", line));
            return false;
        }
        for (size_t i = 0; i < defs.size(); ++i) {
            defs[i].name = names[i];
            if (!defs[i].column.empty()) Catalog::ColumnId(m_db, schema, table, defs[i].column, &defs[i].column);
        }
    }
    std::vector<ColumnInfo> columns = Columns(schema, target.table);
    std::string e;
    for (CheckDefaultDef& d : defs) {
        if (!d.check) continue;
        // A #table's constraint has no object id: its name takes the
        // table's count of checks in its place.
        if (d.name.empty()) d.name = Image::ConstraintName(Prefix(d), target.table, d.column, static_cast<uint32_t>(&d - defs.data()));
        // The condition over the new row: its columns that the condition
        // names, under their own names.
        // An UPDATE is checked when it sets one of them, as SQL Server
        // checks a constraint of the columns an UPDATE changes.
        std::string row, of;
        for (const ColumnInfo& c : columns)
            if (d.sql.find(QuoteIdent(c.name)) != std::string::npos) {
                row += (row.empty() ? "" : ", ") + std::string("NEW.") + QuoteIdent(c.name) + " AS " + QuoteIdent(c.name);
                of += (of.empty() ? " OF " : ", ") + QuoteIdent(c.name);
            }
        const std::string when = "(SELECT NOT (" + d.sql + ") FROM (SELECT " + (row.empty() ? "1" : row) + "))";
        std::string sql;
        for (const char* statement : {"INSERT", "UPDATE"})
            sql += "CREATE TRIGGER " + q + QuoteIdent(std::string("standin$ck") + (statement[0] == 'I' ? "i$" : "u$") + d.name) +
                   " BEFORE " + statement + (statement[0] == 'U' ? of : std::string()) + " ON " + QuoteIdent(target.table) +
                   " FOR EACH ROW WHEN " + when +
                   " BEGIN SELECT RAISE(ABORT, " + QuoteString(kConflict + CheckConflict(statement, d, target.table)) +
                   "); END;";
        if (!ExecSql(sql, e)) {
            diags.push_back(MakeDiag(50000, "HY000", "Could not create constraint '" + d.name + "': " + e, line));
            return false;
        }
    }
    return true;
}

// A CHECK's triggers, a DEFAULT's SQLite DEFAULT, and the catalogue rows
// of a database not served from an image.
bool Session::DropCheckDefault(const TableRef& target, const std::string& name, int32_t id, bool isDefault, std::string& err) {
    const std::string& schema = target.schema;
    const std::string q = QuoteIdent(schema) + ".";
    if (!isDefault)
        return ExecSql("DROP TRIGGER IF EXISTS " + q + QuoteIdent("standin$cki$" + name) + "; DROP TRIGGER IF EXISTS " + q +
                           QuoteIdent("standin$cku$" + name) + "; DELETE FROM " + q + "sysobjects WHERE id = " +
                           std::to_string(id) + "; DELETE FROM " + q + "syscomments WHERE id = " + std::to_string(id),
                       err);
    std::string column;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT c.name FROM " + q + "syscolumns c JOIN " + q + "sysobjects o ON o.parent_obj "
                                     "= c.id AND o.info = c.colid WHERE o.id = ?1")) {
        sqlite3_bind_int(s.get(), 1, id);
        if (sqlite3_step(s.get()) == SQLITE_ROW) column = ColumnText(s.get(), 0);
    }
    if (column.empty()) return err = "the default '" + name + "' names no column", false;
    return RemakeTable(m_db, schema, target.table,
                       [&](std::string& columns, std::string& e) { return ChangeDefault(columns, column, "", e); }, err) &&
           ExecSql("UPDATE " + q + "syscolumns SET cdefault = 0 WHERE cdefault = " + std::to_string(id) + "; DELETE FROM " +
                       q + "sysobjects WHERE id = " + std::to_string(id) + "; DELETE FROM " + q +
                       "syscomments WHERE id = " + std::to_string(id),
                   err);
}

// The C and D objects on a column (5074 for each): DROP COLUMN leaves it.
bool Session::ColumnHasCheckDefaults(const std::string& schema, int32_t table, const std::string& column,
                                     std::vector<Wire::Diag>& diags, int line) {
    const std::string q = QuoteIdent(schema) + ".";
    bool any = false;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT o.name FROM " + q + "sysobjects o JOIN " + q + "syscolumns c ON c.id = "
                                     "o.parent_obj AND c.colid = o.info WHERE o.parent_obj = ?1 AND o.xtype IN ('C ', "
                                     "'D ') AND c.name = ?2 COLLATE NOCASE ORDER BY o.id")) {
        sqlite3_bind_int(s.get(), 1, table);
        BindText(s.get(), 2, column);
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            any = true;
            diags.push_back(MakeDiag(5074, "42000", "The object '" + ColumnText(s.get(), 0) + "' is dependent on column '" +
                                                        column + "'.", line));
        }
    }
    return any;
}

// ALTER TABLE [WITH CHECK|NOCHECK] ADD [CONSTRAINT name] CHECK (...), or
// ADD [CONSTRAINT name] DEFAULT expr FOR column: the constraint in one
// step, a CHECK first checked against the rows there unless WITH NOCHECK
// (547); on a live image logged in a transaction named ALTER TABLE. A name
// some object has gives 2714, a column that is not there 1911, a column
// with a DEFAULT 1781, an identity or timestamp column's DEFAULT 1752,
// each with 1750.
bool Session::RunAddCheckDefault(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string& table = st.target.table;
    if (!TableExists(schema, table)) {
        diags.push_back(MakeDiag(4902, "42S02", "Cannot alter table '" + st.target.written +
                                                    "' because this table does not exist in database '" +
                                                    CurrentDatabaseName() + "'.", st.line));
        return false;
    }
    std::vector<CheckDefaultDef> defs = st.checkDefaults;
    CheckDefaultDef& d = defs.front();
    auto refuse = [&](int native, const std::string& text) {
        diags.push_back(MakeDiag(native, "42000", text, st.line));
        diags.push_back(MakeDiag(1750, "42000", "Could not create constraint. See previous errors.", st.line));
        return false;
    };
    const int32_t tableId = schema == "temp" ? 0 : Catalog::ObjectId(m_db, table, schema);
    if (!d.name.empty() && schema != "temp" && Catalog::ObjectId(m_db, d.name, schema))
        return refuse(2714, "There is already an object named '" + d.name + "' in the database.");
    if (!d.check) {
        const std::vector<ColumnInfo> columns = Columns(schema, table);
        auto c = std::find_if(columns.begin(), columns.end(),
                              [&](const ColumnInfo& i) { return strcasecmp(i.name.c_str(), d.column.c_str()) == 0; });
        if (c == columns.end()) return refuse(1911, "Column name '" + d.column + "' does not exist in the target table.");
        d.column = c->name;
        if (c->identity || c->typeName == "timestamp")
            return refuse(1752, "Column '" + d.column + "' in table '" + table + "' is invalid for creating a default constraint.");
        bool has = false;
        if (StmtPtr s = PrepareRaw(m_db, "SELECT dflt_value IS NOT NULL FROM pragma_table_info(?1, ?2) WHERE name = ?3")) {
            BindText(s.get(), 1, table);
            BindText(s.get(), 2, schema);
            BindText(s.get(), 3, d.column);
            has = sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0);
        }
        if (has) return refuse(1781, "Column already has a DEFAULT bound to it.");
    }
    const std::set<int32_t> before = schema == "temp" ? std::set<int32_t>() : CheckDefaultIds(schema, tableId);
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    auto fail = [&](const std::string& why) {
        AbandonDdl(step);
        if (!why.empty()) diags.push_back(MakeDiag(50000, "HY000", "Could not create constraint: " + why, st.line));
        return false;
    };
    if (!step.savepoint || !RegisterCheckDefaults(st.target, defs, e)) return fail(e.empty() ? "no savepoint" : e);
    if (d.check && !st.noCheck && !RowsPassCheck(st.target, d, diags, st.line)) return fail("");
    if (!d.check && !RemakeTable(m_db, schema, table,
                                 [&](std::string& columns, std::string& why) { return ChangeDefault(columns, d.column, d.sql, why); },
                                 e))
        return fail(e);
    // The builder makes up the names the catalogue made up (its object id
    // is in them).
    std::vector<CheckDefaultDef> logged = defs;
    logged.front().name = st.checkDefaults.front().name;
    if (schema != "temp" && !st.target.globalTemp && !LogCheckDefaults(st.target, logged, step.own, st.line, err)) {
        diags.push_back(err);
        return fail("");
    }
    if (!EnforceCheckDefaults(st.target, defs, before, diags, st.line)) return fail("");
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

// ALTER TABLE ADD of columns with a DEFAULT or a CHECK: the constraints,
// after the columns, in the statement's step (on a live image its
// transaction), the DEFAULTs first, as SQL Server makes a column's DEFAULT
// object with the column. On a live image the ADD's own log made the
// DEFAULTs' rows (the column's cdefault names them); elsewhere they are
// made here. The rows there, which the new column reaches with NULL or its
// DEFAULT, must pass a CHECK (547). `before`: the table's C and D objects
// before the statement.
bool Session::AddColumnCheckDefaults(const Translated& st, bool own, const std::set<int32_t>& before,
                                     std::vector<Wire::Diag>& diags) {
    std::vector<CheckDefaultDef> defs;
    for (const bool check : {false, true})
        for (const CheckDefaultDef& d : st.checkDefaults)
            if (d.check == check) defs.push_back(d);
    if (defs.empty()) return true;
    const std::string& schema = st.target.schema;
    const int32_t table = schema == "temp" ? 0 : Catalog::ObjectId(m_db, st.target.table, schema);
    std::vector<CheckDefaultDef> fresh, checks, written;
    for (const CheckDefaultDef& d : defs) {
        if (d.check) {
            checks.push_back(d);
            written.push_back(d);
            continue;
        }
        bool made = false;
        if (table) {
            const int16_t colid = Catalog::ColumnId(m_db, schema, table, d.column, nullptr);
            if (StmtPtr s = PrepareRaw(m_db, "SELECT cdefault FROM " + QuoteIdent(schema) +
                                             ".syscolumns WHERE id = ?1 AND colid = ?2")) {
                sqlite3_bind_int(s.get(), 1, table);
                sqlite3_bind_int(s.get(), 2, colid);
                made = sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) != 0;
            }
        }
        if (!made) fresh.push_back(d);
    }
    std::string e;
    if (!RegisterCheckDefaults(st.target, fresh, e) || !RegisterCheckDefaults(st.target, checks, e)) {
        diags.push_back(MakeDiag(50000, "HY000", "Could not create constraint: " + e, st.line));
        return false;
    }
    for (const CheckDefaultDef& d : checks)
        if (!RowsPassCheck(st.target, d, diags, st.line)) return false;
    Wire::Diag err;
    if (!checks.empty() && schema != "temp" && !st.target.globalTemp &&
        !LogCheckDefaults(st.target, written, own, st.line, err)) {
        diags.push_back(err);
        return false;
    }
    return EnforceCheckDefaults(st.target, defs, before, diags, st.line);
}

}  // namespace Engine
}  // namespace SqlStandin
