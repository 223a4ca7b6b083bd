// FOREIGN KEY constraints: CREATE TABLE's (of a column or of the table)
// and ALTER TABLE ADD CONSTRAINT's. SQL Server 2000 keeps a key as a
// sysobjects row (xtype F, the table in parent_obj) and a sysreferences row
// (its colids and the referenced table's unique index), and checks it on
// every INSERT, UPDATE and DELETE of either table with error 547. SQLite
// checks it here through triggers on both tables that end the statement
// with SQL Server's text, which MapError turns into 547.
#include <strings.h>

#include <algorithm>

#include "EngineSql.h"
#include "Errors.h"
#include "Session.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {

namespace {

// The text of a trigger's RAISE that is SQL Server's 547.
constexpr const char kConflict[] = "standin$547:";

std::string Joined(const std::vector<std::string>& names, const std::string& sep) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : sep) + QuoteIdent(n);
    return out;
}

}  // namespace

bool ConflictMessage(const std::string& raised, std::string& text) {
    if (raised.rfind(kConflict, 0) != 0) return false;
    text = raised.substr(sizeof(kConflict) - 1);
    return true;
}

// The key as SQL Server takes it, its names as the tables have them: the
// referenced table of the same database (1763) that exists (1767), the
// referenced columns (none written: its primary key's, 1773) as many as the
// key's (8139) and there (1770), the key's columns there (1769), a primary
// key or unique index of the referenced table on exactly those columns
// (1776), each with 1750. An unnamed key is named after its two tables.
bool Session::ResolveForeignKey(const TableRef& target, size_t ordinal, ForeignKeyDef& fk, ForeignKeyRefs& refs,
                                std::vector<Wire::Diag>& diags, int line) {
    const std::string q = QuoteIdent(target.schema) + ".";
    if (fk.name.empty())
        fk.name = "FK_" + target.table + "_" + fk.references.table + (ordinal ? "_" + std::to_string(ordinal + 1) : "");
    auto refuse = [&](int native, const std::string& text) {
        diags.push_back(MakeDiag(native, "42000", text, line));
        diags.push_back(MakeDiag(1750, "42000", "Could not create constraint. See previous errors.", line));
        return false;
    };
    if (fk.references.schema != target.schema) return refuse(1763, "Cross-database foreign key references are not supported. Foreign key '" + fk.references.written + "'.");
    refs.child = Catalog::ObjectId(m_db, target.table, target.schema);
    refs.parent = TableExists(target.schema, fk.references.table) ? Catalog::ObjectId(m_db, fk.references.table, target.schema) : 0;
    if (!refs.parent) return refuse(1767, "Foreign key '" + fk.name + "' references invalid table '" + fk.references.written + "'.");
    // The referenced table's unique indexes, each with its columns by keyno.
    struct Key {
        int indid = 0;
        bool primary = false;
        std::vector<std::string> columns;
    };
    std::vector<Key> keys;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT i.indid, i.status, c.name FROM " + q + "sysindexes i JOIN " + q +
                                     "sysindexkeys k ON k.id = i.id AND k.indid = i.indid JOIN " + q +
                                     "syscolumns c ON c.id = k.id AND c.colid = k.colid WHERE i.id = ?1 AND i.indid "
                                     "BETWEEN 1 AND 250 AND (i.status & 2) <> 0 ORDER BY i.indid, k.keyno")) {
        sqlite3_bind_int(s.get(), 1, refs.parent);
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            const int indid = sqlite3_column_int(s.get(), 0);
            if (keys.empty() || keys.back().indid != indid) {
                keys.push_back({indid, (sqlite3_column_int64(s.get(), 1) & 0x800) != 0, {}});
            }
            keys.back().columns.push_back(ColumnText(s.get(), 2));
        }
    }
    if (fk.refColumns.empty()) {
        auto pk = std::find_if(keys.begin(), keys.end(), [](const Key& k) { return k.primary; });
        if (pk == keys.end())
            return refuse(1773, "Foreign key '" + fk.name + "' has implicit reference to object '" + fk.references.table +
                                    "' which does not have a primary key defined on it.");
        fk.refColumns = pk->columns;
    }
    if (fk.refColumns.size() != fk.columns.size())
        return refuse(8139, "Number of referencing columns in foreign key differs from number of referenced columns, "
                            "table '" + target.table + "'.");
    refs.columns.clear();
    refs.refColumns.clear();
    for (std::string& c : fk.columns) {
        const int16_t colid = Catalog::ColumnId(m_db, target.schema, refs.child, c, &c);
        if (!colid)
            return refuse(1769, "Foreign key '" + fk.name + "' references invalid column '" + c + "' in referencing table '" +
                                    target.table + "'.");
        refs.columns.push_back(colid);
    }
    for (std::string& c : fk.refColumns) {
        const int16_t colid = Catalog::ColumnId(m_db, target.schema, refs.parent, c, &c);
        if (!colid)
            return refuse(1770, "Foreign key '" + fk.name + "' references invalid column '" + c + "' in referenced table '" +
                                    fk.references.table + "'.");
        refs.refColumns.push_back(colid);
    }
    refs.indid = 0;
    for (const Key& k : keys) {
        if (k.columns.size() != fk.refColumns.size()) continue;
        bool all = true;
        for (const std::string& c : fk.refColumns)
            all = all && std::any_of(k.columns.begin(), k.columns.end(),
                                     [&](const std::string& n) { return strcasecmp(n.c_str(), c.c_str()) == 0; });
        if (all) {
            refs.indid = k.indid;
            break;
        }
    }
    if (!refs.indid)
        return refuse(1776, "There are no primary or candidate keys in the referenced table '" + fk.references.table +
                                "' that match the referencing column list in the foreign key '" + fk.name + "'.");
    if (target.schema != "temp" && Catalog::ObjectId(m_db, fk.name, target.schema))
        return refuse(2714, "There is already an object named '" + fk.name + "' in the database.");
    return true;
}

// The key's triggers, its catalogue rows (sysobjects, with the column's
// colid in info for a key of one column; sysreferences) and, for ALTER
// TABLE (`existing`), the check of the rows already there (547).
bool Session::MakeForeignKey(const TableRef& target, const ForeignKeyDef& fk, const ForeignKeyRefs& refs, bool existing,
                             std::vector<Wire::Diag>& diags, int line) {
    const std::string q = QuoteIdent(target.schema) + ".";
    const std::string child = QuoteIdent(target.table), parent = QuoteIdent(fk.references.table);
    const bool single = fk.columns.size() == 1;
    const std::string db = CurrentDatabaseName();
    auto foreign = [&](const std::string& statement) {
        return statement + " statement conflicted with " + (single ? "COLUMN" : "TABLE") + " FOREIGN KEY constraint '" +
               fk.name + "'. The conflict occurred in database '" + db + "', table '" + fk.references.table + "'" +
               (single ? ", column '" + fk.refColumns[0] + "'." : ".");
    };
    auto reference = [&](const std::string& statement) {
        return statement + " statement conflicted with " + (single ? "COLUMN" : "TABLE") + " REFERENCE constraint '" +
               fk.name + "'. The conflict occurred in database '" + db + "', table '" + target.table + "'" +
               (single ? ", column '" + fk.columns[0] + "'." : ".");
    };
    // A row of `row` (NEW or OLD) of `from` matched in `in` on the key.
    auto matched = [&](const std::vector<std::string>& own, const std::vector<std::string>& other, const std::string& row) {
        std::string w;
        for (size_t i = 0; i < own.size(); ++i)
            w += (i ? " AND " : "") + QuoteIdent(own[i]) + " = " + row + "." + QuoteIdent(other[i]);
        return w;
    };
    std::string given, changed;
    for (size_t i = 0; i < fk.columns.size(); ++i) {
        given += (i ? " AND " : "") + std::string("NEW.") + QuoteIdent(fk.columns[i]) + " IS NOT NULL";
        changed += (i ? " OR " : "") + std::string("NEW.") + QuoteIdent(fk.refColumns[i]) + " IS NOT OLD." +
                   QuoteIdent(fk.refColumns[i]);
    }
    auto raise = [&](const std::string& text) { return " BEGIN SELECT RAISE(ABORT, " + QuoteString(kConflict + text) + "); END"; };
    const std::string parentRow = "SELECT 1 FROM " + parent + " WHERE " + matched(fk.refColumns, fk.columns, "NEW");
    const std::string childRow = "SELECT 1 FROM " + child + " WHERE " + matched(fk.columns, fk.refColumns, "OLD");
    std::string e;
    bool ok = ExecSql("CREATE TRIGGER " + q + QuoteIdent("standin$fki$" + fk.name) + " BEFORE INSERT ON " + child +
                          " FOR EACH ROW WHEN " + given + " AND NOT EXISTS (" + parentRow + ")" + raise(foreign("INSERT")) +
                          ";CREATE TRIGGER " + q + QuoteIdent("standin$fku$" + fk.name) + " BEFORE UPDATE OF " +
                          Joined(fk.columns, ", ") + " ON " + child + " FOR EACH ROW WHEN " + given + " AND NOT EXISTS (" +
                          parentRow + ")" + raise(foreign("UPDATE")) + ";CREATE TRIGGER " + q +
                          QuoteIdent("standin$fkd$" + fk.name) + " BEFORE DELETE ON " + parent +
                          " FOR EACH ROW WHEN EXISTS (" + childRow + ")" + raise(reference("DELETE")) +
                          ";CREATE TRIGGER " + q + QuoteIdent("standin$fkr$" + fk.name) + " BEFORE UPDATE OF " +
                          Joined(fk.refColumns, ", ") + " ON " + parent + " FOR EACH ROW WHEN (" + changed +
                          ") AND EXISTS (" + childRow + ")" + raise(reference("UPDATE")),
                      e);
    if (ok && existing) {
        std::string notNull, joined;
        for (size_t i = 0; i < fk.columns.size(); ++i) {
            notNull += (i ? " AND " : "") + std::string("c.") + QuoteIdent(fk.columns[i]) + " IS NOT NULL";
            joined += (i ? " AND " : "") + std::string("p.") + QuoteIdent(fk.refColumns[i]) + " = c." + QuoteIdent(fk.columns[i]);
        }
        StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + child + " c WHERE " + notNull + " AND NOT EXISTS (SELECT 1 FROM " +
                                         q + parent + " p WHERE " + joined + ") LIMIT 1");
        if (s && sqlite3_step(s.get()) == SQLITE_ROW) {
            diags.push_back(MakeDiag(547, "23000", foreign("ALTER TABLE"), line));
            return false;
        }
    }
    if (ok && target.schema != "temp") {
        const int32_t id = Catalog::RegisterObject(m_db, target.schema, fk.name, "F", 1, refs.child, e);
        ok = id != 0 && ExecSql("UPDATE " + q + "sysobjects SET info = " + std::to_string(single ? refs.columns[0] : 0) +
                                    " WHERE id = " + std::to_string(id), e);
        if (ok) {
            std::string names = "constid, fkeyid, rkeyid, rkeyindid, keycnt, forkeys, refkeys, fkeydbid, rkeydbid";
            std::string values = std::to_string(id) + ", " + std::to_string(refs.child) + ", " + std::to_string(refs.parent) +
                                 ", " + std::to_string(refs.indid) + ", " + std::to_string(refs.columns.size());
            std::string forkeys, refkeys;
            for (size_t i = 0; i < refs.columns.size(); ++i) {
                for (const auto& [hex, colid] : {std::make_pair(&forkeys, refs.columns[i]), std::make_pair(&refkeys, refs.refColumns[i])}) {
                    char b[5];
                    std::snprintf(b, sizeof b, "%02X%02X", colid & 0xFF, (colid >> 8) & 0xFF);
                    *hex += b;
                }
            }
            values += ", X'" + forkeys + "', X'" + refkeys + "', 0, 0";
            for (size_t i = 0; i < 16; ++i) {
                names += ", fkey" + std::to_string(i + 1) + ", rkey" + std::to_string(i + 1);
                values += ", " + std::to_string(i < refs.columns.size() ? refs.columns[i] : 0) + ", " +
                          std::to_string(i < refs.refColumns.size() ? refs.refColumns[i] : 0);
            }
            ok = ExecSql("INSERT INTO " + q + "sysreferences (" + names + ") VALUES (" + values + ")", e);
        }
    }
    if (!ok) diags.push_back(MakeDiag(50000, "HY000", "Could not create constraint '" + fk.name + "': " + e, line));
    return ok;
}

// A FOREIGN KEY's triggers and catalogue rows go.
bool Session::DropForeignKey(const std::string& schema, const std::string& name, int32_t id, std::string& err) {
    const std::string q = QuoteIdent(schema) + ".";
    std::string sql;
    for (const char* kind : {"fki", "fku", "fkd", "fkr"})
        sql += "DROP TRIGGER IF EXISTS " + q + QuoteIdent(std::string("standin$") + kind + "$" + name) + ";";
    if (schema != "temp")
        sql += "DELETE FROM " + q + "sysreferences WHERE constid = " + std::to_string(id) + ";DELETE FROM " + q +
               "sysobjects WHERE id = " + std::to_string(id);
    return ExecSql(sql, err);
}

// DROP TABLE of a table another table's FOREIGN KEY references gives 3726;
// a table's own keys go with it, with the triggers they put on the tables
// they reference.
bool Session::ForeignKeysOfDroppedTable(const TableRef& t, std::vector<Wire::Diag>& diags, int line) {
    if (t.schema == "temp") return true;
    const std::string q = QuoteIdent(t.schema) + ".";
    const int32_t id = Catalog::ObjectId(m_db, t.table, t.schema);
    if (!id || !TableExists(t.schema, "sysreferences")) return true;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + "sysreferences WHERE rkeyid = ?1 AND fkeyid <> ?1")) {
        sqlite3_bind_int(s.get(), 1, id);
        if (sqlite3_step(s.get()) == SQLITE_ROW) {
            diags.push_back(MakeDiag(3726, "42000", "Could not drop object '" + t.written +
                                                        "' because it is referenced by a FOREIGN KEY constraint.", line));
            return false;
        }
    }
    std::vector<std::pair<std::string, int32_t>> own;
    if (StmtPtr s = PrepareRaw(m_db, "SELECT name, id FROM " + q + "sysobjects WHERE parent_obj = ?1 AND xtype = 'F '")) {
        sqlite3_bind_int(s.get(), 1, id);
        while (sqlite3_step(s.get()) == SQLITE_ROW) own.emplace_back(ColumnText(s.get(), 0), sqlite3_column_int(s.get(), 1));
    }
    std::string e;
    for (const auto& [name, constid] : own)
        if (!DropForeignKey(t.schema, name, constid, e)) {
            diags.push_back(MakeDiag(3701, "42S02", "Cannot drop the table '" + t.written + "': " + e, line));
            return false;
        }
    return true;
}

// ALTER TABLE ... ADD CONSTRAINT ... FOREIGN KEY: the key, checked against
// the rows there, in one step; on a live image logged in a transaction
// named ALTER TABLE.
bool Session::RunAddForeignKey(const Translated& st, std::vector<Wire::Diag>& diags) {
    if (!TableExists(st.target.schema, st.target.table)) {
        diags.push_back(MakeDiag(4902, "42S02", "Cannot alter table '" + st.target.written +
                                                    "' because this table does not exist in database '" +
                                                    CurrentDatabaseName() + "'.", st.line));
        return false;
    }
    ForeignKeyDef fk = st.foreignKeys.front();
    ForeignKeyRefs refs;
    if (!ResolveForeignKey(st.target, 0, fk, refs, diags, st.line)) return false;
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    if (!step.savepoint || !MakeForeignKey(st.target, fk, refs, true, diags, st.line) ||
        (st.target.schema != "temp" && !st.target.globalTemp && !LogForeignKey(st, fk, step.own, err))) {
        if (err.native) diags.push_back(err);
        AbandonDdl(step);
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

}  // namespace Engine
}  // namespace SqlStandin
