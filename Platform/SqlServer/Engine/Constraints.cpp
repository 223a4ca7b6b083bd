// FOREIGN KEY constraints: CREATE TABLE's (of a column or of the table)
// and ALTER TABLE ADD CONSTRAINT's. SQL Server 2000 keeps a key as a
// sysobjects row (xtype F, the table in parent_obj) and a sysreferences row
// (its colids and the referenced table's unique index), and checks it on
// every INSERT, UPDATE and DELETE of either table with error 547. SQLite
// checks it here through triggers on both tables that end the statement
// with SQL Server's text, which MapError turns into 547. A key ON DELETE
// CASCADE or ON UPDATE CASCADE has, in place of the referenced table's
// check, a trigger that deletes or updates the referencing rows in the
// statement, so they are its changes (and a live image logs them in its
// transaction), and a failure anywhere takes the whole cascade back.
//
// UNIQUE keys and unique indexes hold one NULL, as SQL Server's do (Guard-
// UniqueNulls), where SQLite's let any number of them through.
#include <strings.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "EngineSql.h"
#include "Errors.h"
#include "Session.h"
#include "SystemRows.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {

namespace {

// The text of a trigger's RAISE that is SQL Server's 547.
constexpr const char kConflict[] = "standin$547:";
// The text of a trigger's RAISE for a unique key's second NULL: the
// columns follow as SQLite names them for a duplicate ("t.a, t.b").
constexpr const char kNullDuplicate[] = "standin$dupnull:";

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

bool NullDuplicateMessage(std::string& message) {
    if (message.rfind(kNullDuplicate, 0) != 0) return false;
    message = "UNIQUE constraint failed: " + message.substr(sizeof(kNullDuplicate) - 1);
    return true;
}

void Session::RegisterSelfKeyFunctions() {
    sqlite3_create_function(m_db, "standin_selfkey", -1, SQLITE_UTF8, this, SelfKeyFunction, nullptr, nullptr);
}

// standin_selfkey(conflict, table, referencing, referenced, key...): a row
// of a table's own key to check at its statement's end. Outside a write
// statement that checks them the row is refused at once.
void Session::SelfKeyFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* self = static_cast<Session*>(sqlite3_user_data(ctx));
    if (argc < 5) {
        sqlite3_result_error(ctx, "standin_selfkey: too few arguments", -1);
        return;
    }
    auto text = [&](int i) { return ValueText(argv[i]); };
    if (!self->m_selfKeyMarks) {
        const std::string raised = kConflict + text(0);
        sqlite3_result_error(ctx, raised.c_str(), -1);
        return;
    }
    SelfKeyMark mark{text(0), text(1), text(2), text(3), {}};
    for (int i = 4; i < argc; ++i) {
        mark.key.emplace_back(sqlite3_value_dup(argv[i]));
        if (!mark.key.back()) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    self->m_selfKeyMarks->push_back(std::move(mark));
    sqlite3_result_null(ctx);
}

bool Session::HasSelfKeys(const std::string& schema) {
    // Prepared once for the sets of a parameter array (whose statements
    // change no trigger).
    StmtLease s;
    return PrepareReusable("SELECT 1 FROM " + QuoteIdent(schema) + ".sqlite_master WHERE type = 'trigger' AND "
                           "name LIKE 'standin$fk%' AND instr(sql, 'standin_selfkey(') > 0 LIMIT 1",
                           s) &&
           sqlite3_step(s.get()) == SQLITE_ROW;
}

// A mark breaks its key when rows referencing its key values are left and
// the row they reference is not: the first such mark's conflict is the
// statement's. Rows no mark names (let in while the key was off, or WITH
// NOCHECK) are not looked at, as SQL Server checks only the statement's.
bool Session::SelfKeysHold(const std::string& schema, const std::vector<SelfKeyMark>& marks, int line,
                           Wire::Diag& error) {
    std::map<std::string, StmtPtr> checks;
    for (const SelfKeyMark& m : marks) {
        const std::string t = QuoteIdent(schema) + "." + QuoteIdent(m.table);
        const std::string sql = "SELECT 1 WHERE EXISTS (SELECT 1 FROM " + t + " WHERE " + m.referencing +
                                ") AND NOT EXISTS (SELECT 1 FROM " + t + " WHERE " + m.referenced + ")";
        auto it = checks.find(sql);
        if (it == checks.end()) it = checks.emplace(sql, PrepareRaw(m_db, sql)).first;
        sqlite3_stmt* s = it->second.get();
        if (!s) {
            error = MakeDiag(50000, "HY000", std::string("Could not check constraint: ") + sqlite3_errmsg(m_db), line);
            return false;
        }
        sqlite3_reset(s);
        for (size_t i = 0; i < m.key.size(); ++i) sqlite3_bind_value(s, static_cast<int>(i + 1), m.key[i].get());
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc == SQLITE_ROW) {
            error = MakeDiag(547, "23000", m.message, line);
            return false;
        }
        if (rc != SQLITE_DONE) {
            error = MakeDiag(50000, "HY000", std::string("Could not check constraint: ") + sqlite3_errmsg(m_db), line);
            return false;
        }
    }
    return true;
}

// SQL Server refuses a cascading key that would give a table two cascade
// paths from another, or a cycle (a table's own key among them): 1785.
// The keys of each action already there, with the new one, must leave at
// most one path from any table to any other.
bool Session::CascadePathsFit(const TableRef& target, const ForeignKeyDef& fk, const ForeignKeyRefs& refs,
                              std::vector<Wire::Diag>& diags, int line) {
    if ((!fk.deleteCascade && !fk.updateCascade) || target.schema == "temp") return true;
    const std::string q = QuoteIdent(target.schema) + ".";
    for (const auto& [cascade, bit] : {std::pair{fk.deleteCascade, Image::kDeleteCascade}, {fk.updateCascade, Image::kUpdateCascade}}) {
        if (!cascade) continue;
        std::map<int32_t, std::vector<int32_t>> children;  // referenced table -> referencing tables
        children[refs.parent].push_back(refs.child);
        if (StmtPtr s = PrepareRaw(m_db, "SELECT r.rkeyid, r.fkeyid FROM " + q + "sysreferences r JOIN " + q +
                                             "sysobjects o ON o.id = r.constid WHERE (o.status & ?1) <> 0")) {
            sqlite3_bind_int(s.get(), 1, bit);
            while (sqlite3_step(s.get()) == SQLITE_ROW)
                children[sqlite3_column_int(s.get(), 0)].push_back(sqlite3_column_int(s.get(), 1));
        }
        for (const auto& [root, ignored] : children) {
            (void)ignored;
            std::set<int32_t> seen{root};
            std::vector<int32_t> todo{root};
            while (!todo.empty()) {
                const int32_t t = todo.back();
                todo.pop_back();
                auto it = children.find(t);
                if (it == children.end()) continue;
                for (int32_t c : it->second) {
                    if (!seen.insert(c).second) {
                        diags.push_back(MakeDiag(1785, "42000", "Introducing FOREIGN KEY constraint '" + fk.name +
                                                                    "' on table '" + target.table +
                                                                    "' may cause cycles or multiple cascade paths. "
                                                                    "Specify ON DELETE NO ACTION or ON UPDATE NO "
                                                                    "ACTION, or modify other FOREIGN KEY constraints.",
                                                 line));
                        diags.push_back(MakeDiag(1750, "42000", "Could not create constraint. See previous errors.", line));
                        return false;
                    }
                    todo.push_back(c);
                }
            }
        }
    }
    return true;
}

// The checks of a unique index `sqlname` on `columns` that SQLite's index
// does not make: a row with a NULL in its key duplicates a row with NULLs
// in the same columns and equal values in the others (under the index's
// collation, as SQLite's index compares them), and an INSERT or UPDATE that would make one fails as a duplicate of the
// index (MapError: 2627 for a key constraint, 2601 for an index). Rows
// already there that break it are a `duplicate`, as for CREATE UNIQUE
// INDEX (1505).
bool Session::GuardUniqueNulls(const std::string& schema, const std::string& table, const std::string& sqlname,
                               const std::vector<std::string>& columns, bool& duplicate, std::string& err) {
    duplicate = false;
    if (columns.empty()) return true;
    const std::string q = QuoteIdent(schema) + ".", t = QuoteIdent(table);
    std::map<std::string, std::string> collations;  // by lowercase column name
    if (StmtPtr info = PrepareRaw(m_db, "PRAGMA " + q + "index_xinfo(" + QuoteString(sqlname) + ")"))
        while (sqlite3_step(info.get()) == SQLITE_ROW)
            if (sqlite3_column_int(info.get(), 5) != 0 && sqlite3_column_int(info.get(), 1) >= 0)
                collations[Standin::Lower(ColumnText(info.get(), 2))] = ColumnText(info.get(), 4);
    std::string anyNull, same, list, grouped, named;
    for (const std::string& c : columns) {
        const std::string col = QuoteIdent(c);
        const auto collation = collations.find(Standin::Lower(c));
        const std::string collate = collation == collations.end() ? "" : " COLLATE " + QuoteIdent(collation->second);
        anyNull += (anyNull.empty() ? "" : " OR ") + std::string("NEW.") + col + " IS NULL";
        same += (same.empty() ? "" : " AND ") + col + " IS NEW." + col + collate;
        list += (list.empty() ? "" : ", ") + col;
        grouped += (grouped.empty() ? "" : ", ") + col + collate;
        named += (named.empty() ? "" : ", ") + table + "." + c;
    }
    {
        std::string held;
        for (const std::string& c : columns) held += (held.empty() ? "" : " OR ") + QuoteIdent(c) + " IS NULL";
        StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + t + " WHERE " + held + " GROUP BY " + grouped +
                                         " HAVING count(*) > 1 LIMIT 1");
        if (!s) return err = sqlite3_errmsg(m_db), false;
        if (sqlite3_step(s.get()) == SQLITE_ROW) return duplicate = true, false;
    }
    std::vector<std::string> names;
    if (StmtPtr info = PrepareRaw(m_db, "PRAGMA " + q + "table_info(" + QuoteString(table) + ")"))
        while (sqlite3_step(info.get()) == SQLITE_ROW) names.push_back(ColumnText(info.get(), 1));
    const std::string rowId = RowIdName(names);
    const std::string raise = " BEGIN SELECT RAISE(ABORT, " + QuoteString(kNullDuplicate + named) + "); END";
    return ExecSql("CREATE TRIGGER " + q + QuoteIdent("standin$nuli$" + sqlname) + " BEFORE INSERT ON " + t +
                       " FOR EACH ROW WHEN (" + anyNull + ") AND EXISTS (SELECT 1 FROM " + t + " WHERE " + same + ")" +
                       raise + ";CREATE TRIGGER " + q + QuoteIdent("standin$nulu$" + sqlname) + " BEFORE UPDATE OF " +
                       list + " ON " + t + " FOR EACH ROW WHEN (" + anyNull + ") AND EXISTS (SELECT 1 FROM " + t +
                       " WHERE " + same + " AND " + rowId + " IS NOT OLD." + rowId + ")" + raise,
                   err);
}

bool Session::DropUniqueNullGuard(const std::string& schema, const std::string& sqlname, std::string& err) {
    const std::string q = QuoteIdent(schema) + ".";
    return ExecSql("DROP TRIGGER IF EXISTS " + q + QuoteIdent("standin$nuli$" + sqlname) + ";DROP TRIGGER IF EXISTS " +
                       q + QuoteIdent("standin$nulu$" + sqlname),
                   err);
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
    // A table's rows a key cascades to are not changed in place of by an
    // INSTEAD OF trigger of that action.
    if (target.schema != "temp" && ((fk.deleteCascade && HasInsteadOfTrigger(target.schema, refs.child, "DELETE")) ||
                                    (fk.updateCascade && HasInsteadOfTrigger(target.schema, refs.child, "UPDATE"))))
        return refuse(1787, "Cannot define foreign key constraint '" + fk.name +
                                "' with cascaded DELETE or UPDATE on table '" + target.table +
                                "' because the table has an INSTEAD OF DELETE or UPDATE TRIGGER defined on it.");
    return CascadePathsFit(target, fk, refs, diags, line);
}

bool Session::HasCascadingKey(const std::string& schema, int32_t id, const std::string& action) {
    const std::string q = QuoteIdent(schema) + ".";
    StmtPtr s = PrepareRaw(m_db, "SELECT 1 FROM " + q + "sysreferences r JOIN " + q +
                                     "sysobjects o ON o.id = r.constid WHERE r.fkeyid = ?1 AND (o.status & ?2) <> 0 LIMIT 1");
    if (!s) return false;
    sqlite3_bind_int(s.get(), 1, id);
    sqlite3_bind_int(s.get(), 2, action == "DELETE" ? Image::kDeleteCascade : Image::kUpdateCascade);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

// Each key cascading `action` to another table from `parent`, in the order
// the keys were made, with its referencing table and the key's columns on
// either side. (A table's own cascading key is refused, 1785, so none
// leads back to `parent`.)
std::vector<Session::CascadingKey> Session::CascadingKeysFrom(const std::string& schema, int32_t parent,
                                                               const std::string& action) {
    std::vector<CascadingKey> keys;
    const std::string q = QuoteIdent(schema) + ".";
    std::string colids;
    for (int i = 1; i <= 16; ++i) colids += ", r.fkey" + std::to_string(i) + ", r.rkey" + std::to_string(i);
    StmtLease s;
    if (!PrepareReusable("SELECT r.fkeyid, t.name, r.keycnt" + colids + " FROM " + q + "sysreferences r JOIN " + q +
                             "sysobjects o ON o.id = r.constid JOIN " + q + "sysobjects t ON t.id = r.fkeyid WHERE "
                             "r.rkeyid = ?1 AND r.fkeyid <> ?1 AND (o.status & ?2) <> 0 ORDER BY r.constid",
                         s))
        return keys;
    sqlite3_bind_int(s.get(), 1, parent);
    sqlite3_bind_int(s.get(), 2, action == "DELETE" ? Image::kDeleteCascade : Image::kUpdateCascade);
    std::vector<std::pair<CascadingKey, std::vector<std::pair<int16_t, int16_t>>>> found;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        CascadingKey k;
        k.child = sqlite3_column_int(s.get(), 0);
        k.table = ColumnText(s.get(), 1);
        const int count = std::clamp(sqlite3_column_int(s.get(), 2), 0, 16);
        std::vector<std::pair<int16_t, int16_t>> ids;
        for (int i = 0; i < count; ++i)
            ids.emplace_back(static_cast<int16_t>(sqlite3_column_int(s.get(), 3 + 2 * i)),
                             static_cast<int16_t>(sqlite3_column_int(s.get(), 4 + 2 * i)));
        found.emplace_back(std::move(k), std::move(ids));
    }
    s.End();
    StmtPtr name = PrepareRaw(m_db, "SELECT name FROM " + q + "syscolumns WHERE id = ?1 AND colid = ?2");
    auto columnName = [&](int32_t id, int16_t colid) {
        std::string out;
        if (!name) return out;
        sqlite3_reset(name.get());
        sqlite3_bind_int(name.get(), 1, id);
        sqlite3_bind_int(name.get(), 2, colid);
        if (sqlite3_step(name.get()) == SQLITE_ROW) out = ColumnText(name.get(), 0);
        return out;
    };
    for (auto& [k, ids] : found) {
        for (const auto& [own, referenced] : ids) {
            k.columns.push_back(columnName(k.child, own));
            k.refColumns.push_back(columnName(parent, referenced));
        }
        keys.push_back(std::move(k));
    }
    return keys;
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
    // A key referencing its own table (NO ACTION: a cascading one is
    // refused, 1785) is named so in its conflicts, and a row may be its
    // own referenced row.
    const bool self = strcasecmp(target.table.c_str(), fk.references.table.c_str()) == 0;
    auto foreign = [&](const std::string& statement) {
        return statement + " statement conflicted with " + (single ? "COLUMN" : "TABLE") + " FOREIGN KEY " +
               (self ? "SAME TABLE " : "") + "constraint '" +
               fk.name + "'. The conflict occurred in database '" + db + "', table '" + fk.references.table + "'" +
               (single ? ", column '" + fk.refColumns[0] + "'." : ".");
    };
    auto reference = [&](const std::string& statement) {
        return statement + " statement conflicted with " + (single ? "COLUMN" : "TABLE") +
               (self ? " SAME TABLE" : "") + " REFERENCE constraint '" +
               fk.name + "'. The conflict occurred in database '" + db + "', table '" + target.table + "'" +
               (single ? ", column '" + fk.columns[0] + "'." : ".");
    };
    // A character column of the key compares as the referenced key's index
    // keeps it (the server's default collation): a referenced row is found
    // as SQL Server finds it ('abc ' references 'ABC'), and through that
    // index.
    std::vector<std::string> collate(fk.refColumns.size());
    const std::vector<ColumnInfo> parentColumns = Columns(target.schema, fk.references.table);
    for (size_t i = 0; i < fk.refColumns.size(); ++i)
        for (const ColumnInfo& c : parentColumns)
            if (strcasecmp(c.name.c_str(), fk.refColumns[i].c_str()) == 0 && Catalog::IsCharacterType(c.typeName))
                collate[i] = " COLLATE standin_ci";
    // A row of `row` (NEW or OLD) of `from` matched in `in` on the key.
    auto matched = [&](const std::vector<std::string>& own, const std::vector<std::string>& other, const std::string& row) {
        std::string w;
        for (size_t i = 0; i < own.size(); ++i)
            w += (i ? " AND " : "") + QuoteIdent(own[i]) + " = " + row + "." + QuoteIdent(other[i]) + collate[i];
        return w;
    };
    std::string given, changed, ownRow, otherRow;
    for (size_t i = 0; i < fk.columns.size(); ++i) {
        given += (i ? " AND " : "") + std::string("NEW.") + QuoteIdent(fk.columns[i]) + " IS NOT NULL";
        changed += (i ? " OR " : "") + std::string("NEW.") + QuoteIdent(fk.refColumns[i]) + " IS NOT OLD." +
                   QuoteIdent(fk.refColumns[i]);
        ownRow += (i ? " AND " : "") + std::string("NEW.") + QuoteIdent(fk.refColumns[i]) + " IS NEW." +
                  QuoteIdent(fk.columns[i]);
        otherRow += (i ? " AND " : "") + QuoteIdent(fk.refColumns[i]) + " IS OLD." + QuoteIdent(fk.refColumns[i]);
    }
    // (The row written references itself; a row deleted references only
    // itself.)
    if (self) given += " AND NOT (" + ownRow + ")";
    const std::string others = self ? " AND NOT (" + otherRow + ")" : std::string();
    auto raise = [&](const std::string& text) { return " BEGIN SELECT RAISE(ABORT, " + QuoteString(kConflict + text) + "); END"; };
    // A table's own key is held at the statement's end, as SQL Server holds
    // it (a row and the row it references may come, go or change in one
    // statement): the row's key values are marked for SelfKeysHold, with
    // the conflict to give and the key's matches of the referencing and the
    // referenced rows. Another key refuses at the row.
    std::string referencing, referenced;
    for (size_t i = 0; i < fk.columns.size(); ++i) {
        referencing += (i ? " AND " : "") + QuoteIdent(fk.columns[i]) + " = ?" + std::to_string(i + 1) + collate[i];
        referenced += (i ? " AND " : "") + QuoteIdent(fk.refColumns[i]) + " = ?" + std::to_string(i + 1) + collate[i];
    }
    auto refuse = [&](const std::string& text, const char* row, const std::vector<std::string>& key) {
        if (!self) return raise(text);
        std::string args = QuoteString(text) + ", " + QuoteString(target.table) + ", " + QuoteString(referencing) + ", " +
                           QuoteString(referenced);
        for (const std::string& c : key) args += std::string(", ") + row + "." + QuoteIdent(c);
        return " BEGIN SELECT standin_selfkey(" + args + "); END";
    };
    const std::string parentRow = "SELECT 1 FROM " + parent + " WHERE " + matched(fk.refColumns, fk.columns, "NEW");
    const std::string childRow = "SELECT 1 FROM " + child + " WHERE " + matched(fk.columns, fk.refColumns, "OLD");
    const std::string otherChildRow = childRow + others;
    // A cascading key's referencing rows follow each referenced row once
    // it is deleted or its key changed (the rows' own keys cascading on in
    // turn); NO ACTION refuses the change while they are there.
    std::string setKey;
    for (size_t i = 0; i < fk.columns.size(); ++i)
        setKey += (i ? ", " : "") + QuoteIdent(fk.columns[i]) + " = NEW." + QuoteIdent(fk.refColumns[i]);
    const std::string onDelete =
        fk.deleteCascade ? " AFTER DELETE ON " + parent + " FOR EACH ROW BEGIN DELETE FROM " + child + " WHERE " +
                               matched(fk.columns, fk.refColumns, "OLD") + "; END"
                         : " BEFORE DELETE ON " + parent + " FOR EACH ROW WHEN EXISTS (" + otherChildRow + ")" +
                               refuse(reference("DELETE"), "OLD", fk.refColumns);
    const std::string onUpdate =
        fk.updateCascade ? " AFTER UPDATE OF " + Joined(fk.refColumns, ", ") + " ON " + parent + " FOR EACH ROW WHEN (" +
                               changed + ") BEGIN UPDATE " + child + " SET " + setKey + " WHERE " +
                               matched(fk.columns, fk.refColumns, "OLD") + "; END"
                         : " BEFORE UPDATE OF " + Joined(fk.refColumns, ", ") + " ON " + parent + " FOR EACH ROW WHEN (" +
                               changed + ") AND EXISTS (" + childRow + ")" + refuse(reference("UPDATE"), "OLD", fk.refColumns);
    std::string e;
    bool ok = ExecSql("CREATE TRIGGER " + q + QuoteIdent("standin$fki$" + fk.name) + " BEFORE INSERT ON " + child +
                          " FOR EACH ROW WHEN " + given + " AND NOT EXISTS (" + parentRow + ")" + refuse(foreign("INSERT"), "NEW", fk.columns) +
                          ";CREATE TRIGGER " + q + QuoteIdent("standin$fku$" + fk.name) + " BEFORE UPDATE OF " +
                          Joined(fk.columns, ", ") + " ON " + child + " FOR EACH ROW WHEN " + given + " AND NOT EXISTS (" +
                          parentRow + ")" + refuse(foreign("UPDATE"), "NEW", fk.columns) + ";CREATE TRIGGER " + q +
                          QuoteIdent("standin$fkd$" + fk.name) + onDelete + ";CREATE TRIGGER " + q +
                          QuoteIdent("standin$fkr$" + fk.name) + onUpdate,
                      e);
    if (ok && existing) {
        std::string notNull, joined;
        for (size_t i = 0; i < fk.columns.size(); ++i) {
            notNull += (i ? " AND " : "") + std::string("c.") + QuoteIdent(fk.columns[i]) + " IS NOT NULL";
            joined += (i ? " AND " : "") + std::string("p.") + QuoteIdent(fk.refColumns[i]) + " = c." +
                      QuoteIdent(fk.columns[i]) + collate[i];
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
        const int32_t status = (fk.deleteCascade ? Image::kDeleteCascade : 0) | (fk.updateCascade ? Image::kUpdateCascade : 0);
        ok = id != 0 && ExecSql("UPDATE " + q + "sysobjects SET info = " + std::to_string(single ? refs.columns[0] : 0) +
                                    ", status = coalesce(status, 0) | " + std::to_string(status) + " WHERE id = " + std::to_string(id),
                                e);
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

namespace {

// A disabled constraint's triggers (every one of its checks and cascades),
// put aside with their text, to be made again as they were.
constexpr const char kOffTriggers[] = "\"standin$offtrigger\"";

// The triggers of a FOREIGN KEY (fki, fku: its table's rows; fkd, fkr:
// the referenced table's) and of a CHECK (cki, cku), by the constraint's
// name.
std::string ConstraintTriggerNames(const std::string& name) {
    std::string list;
    for (const char* kind : {"fki", "fku", "fkd", "fkr", "cki", "cku"})
        list += (list.empty() ? "" : ", ") + QuoteString(std::string("standin$") + kind + "$" + name);
    return "(" + list + ")";
}

}  // namespace

// NOCHECK CONSTRAINT (`off`) of constraint `name` of `table`: its triggers
// go, their texts (with their schema) kept; CHECK CONSTRAINT makes them
// again. A constraint already so is left as it is. The rows let in while it
// was off are not checked, as SQL Server does not check them.
bool Session::SwitchConstraint(const std::string& schema, const std::string& table, const std::string& name, bool off,
                               std::string& err) {
    const std::string q = QuoteIdent(schema) + ".";
    const std::string kept = q + kOffTriggers;
    if (!ExecSql("CREATE TABLE IF NOT EXISTS " + kept + " (trigger TEXT PRIMARY KEY, name TEXT, tbl TEXT, sql TEXT)", err))
        return false;
    std::vector<std::pair<std::string, std::string>> live;  // trigger, its text
    if (StmtPtr s = PrepareRaw(m_db, "SELECT name, sql FROM " + q + "sqlite_master WHERE type = 'trigger' AND name IN " +
                                         ConstraintTriggerNames(name))) {
        while (sqlite3_step(s.get()) == SQLITE_ROW) live.emplace_back(ColumnText(s.get(), 0), ColumnText(s.get(), 1));
    } else {
        return err = sqlite3_errmsg(m_db), false;
    }
    if (!off) {
        // Triggers there: the constraint is on (its kept texts, if any, are
        // of an older constraint of the name).
        std::string sql;
        if (live.empty())
            if (StmtPtr s = PrepareRaw(m_db, "SELECT sql FROM " + kept + " WHERE name = ?1 ORDER BY rowid")) {
                BindText(s.get(), 1, name);
                while (sqlite3_step(s.get()) == SQLITE_ROW) sql += ColumnText(s.get(), 0) + ";";
            }
        return ExecSql(sql + "DELETE FROM " + kept + " WHERE name = " + QuoteString(name), err);
    }
    if (live.empty()) return true;
    std::string sql = "DELETE FROM " + kept + " WHERE name = " + QuoteString(name) + ";";
    for (auto& [trigger, text] : live) {
        // SQLite keeps CREATE TRIGGER's text without its schema.
        const size_t at = Standin::Lower(text).find(" trigger ");
        if (at == std::string::npos) return err = "cannot keep trigger " + trigger, false;
        const size_t from = at + 9;
        if (text.compare(from, q.size(), q) != 0) text.insert(from, q);
        sql += "INSERT INTO " + kept + " (trigger, name, tbl, sql) VALUES (" + QuoteString(trigger) + ", " +
               QuoteString(name) + ", " + QuoteString(table) + ", " + QuoteString(text) + ");DROP TRIGGER " + q +
               QuoteIdent(trigger) + ";";
    }
    return ExecSql(sql, err);
}

// ALTER TABLE t {CHECK|NOCHECK} CONSTRAINT {ALL | name [, ...]}: the
// table's FOREIGN KEY and CHECK constraints (ALL: every one of them) held
// again or no more, in one step. NOCHECK sets kConstraintDisabled and
// kConstraintNotTrusted in the constraint's sysobjects status, CHECK clears
// kConstraintDisabled; on a live image each change is logged as its
// sysobjects row's, in a transaction named ALTER TABLE. A name that is not
// a FOREIGN KEY or CHECK of the table gives 4917 with 4916, and nothing
// changes.
bool Session::RunConstraintSwitch(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string q = QuoteIdent(schema) + ".";
    const bool off = st.value == "NOCHECK";
    if (!TableExists(schema, st.target.table)) {
        diags.push_back(MakeDiag(4902, "42S02", "Cannot alter table '" + st.target.written +
                                                    "' because this table does not exist in database '" +
                                                    CurrentDatabaseName() + "'.", st.line));
        return false;
    }
    // The table's FOREIGN KEY and CHECK constraints, by name: its
    // sysobjects rows, or for a #table (which has none) its triggers and
    // those put aside.
    struct Switched {
        std::string name;
        int32_t id = 0;
        bool off = false;  // disabled now
    };
    std::vector<Switched> constraints;
    if (schema != "temp") {
        if (StmtPtr s = PrepareRaw(m_db, "SELECT name, id, status FROM " + q + "sysobjects WHERE parent_obj = ?1 AND "
                                         "xtype IN ('F ', 'C ') ORDER BY id")) {
            sqlite3_bind_int(s.get(), 1, Catalog::ObjectId(m_db, st.target.table, schema));
            while (sqlite3_step(s.get()) == SQLITE_ROW)
                constraints.push_back({ColumnText(s.get(), 0), sqlite3_column_int(s.get(), 1),
                                       (sqlite3_column_int64(s.get(), 2) & Image::kConstraintDisabled) != 0});
        }
    } else {
        std::string sql = "SELECT substr(name, 13) FROM temp.sqlite_master WHERE type = 'trigger' AND tbl_name = ?1 "
                          "COLLATE NOCASE AND (name LIKE 'standin$fki$%' OR name LIKE 'standin$cki$%')";
        if (TableExists("temp", "standin$offtrigger"))
            sql += " UNION SELECT name FROM temp." + std::string(kOffTriggers) + " WHERE tbl = ?1 COLLATE NOCASE AND "
                   "(trigger LIKE 'standin$fki$%' OR trigger LIKE 'standin$cki$%')";
        if (StmtPtr s = PrepareRaw(m_db, sql)) {
            BindText(s.get(), 1, st.target.table);
            while (sqlite3_step(s.get()) == SQLITE_ROW) constraints.push_back({ColumnText(s.get(), 0)});
        }
    }
    std::vector<Switched> chosen;
    if (st.names.empty()) chosen = constraints;
    for (const std::string& name : st.names) {
        auto it = std::find_if(constraints.begin(), constraints.end(),
                               [&](const Switched& c) { return strcasecmp(c.name.c_str(), name.c_str()) == 0; });
        if (it == constraints.end()) {
            diags.push_back(MakeDiag(4917, "42000", "Constraint '" + name + "' does not exist.", st.line));
            diags.push_back(MakeDiag(4916, "42000", "Could not enable or disable the constraint. See previous errors.",
                                     st.line));
            return false;
        }
        chosen.push_back(*it);
    }
    // A constraint already as the statement would make it is left as it
    // is: its row does not change.
    if (schema != "temp")
        chosen.erase(std::remove_if(chosen.begin(), chosen.end(), [&](const Switched& c) { return c.off == off; }),
                     chosen.end());
    DdlStep step;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint;
    const std::string status = off ? "status | " + std::to_string(Image::kConstraintDisabled | Image::kConstraintNotTrusted)
                                   : "status & ~" + std::to_string(Image::kConstraintDisabled);
    for (size_t i = 0; ok && i < chosen.size(); ++i)
        ok = SwitchConstraint(schema, st.target.table, chosen[i].name, off, e) &&
             (schema == "temp" || ExecSql("UPDATE " + q + "sysobjects SET status = " + status + " WHERE id = " +
                                              std::to_string(chosen[i].id),
                                          e));
    Wire::Diag err;
    if (ok && schema != "temp" && !st.target.globalTemp && !chosen.empty()) {
        std::vector<std::string> names;
        for (const Switched& c : chosen) names.push_back(c.name);
        ok = LogConstraintSwitch(st.target, names, off, step.own, st.line, err);
    }
    if (!ok) {
        AbandonDdl(step);
        if (err.native) diags.push_back(err);
        else diags.push_back(MakeDiag(50000, "HY000", "Could not alter table '" + st.target.table + "': " +
                                                          (e.empty() ? "no savepoint" : e), st.line));
        return false;
    }
    return CommitDdl(step, err) || (diags.push_back(err), false);
}

}  // namespace Engine
}  // namespace SqlStandin
