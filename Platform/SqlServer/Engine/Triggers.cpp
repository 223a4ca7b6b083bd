// AFTER (FOR) triggers as SQL Server 2000 runs them: once a write's rows
// have changed, each trigger of its action on its table runs once for the
// statement (also when no row changed), in the statement's transaction,
// with the statement's rows in `inserted` and `deleted`. An INSTEAD OF
// trigger of a table or view runs in place of the statement, which changes
// nothing, with the rows it would have written; and RAISERROR.
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "EngineSql.h"
#include "Errors.h"
#include "LoggedChanges.h"
#include "Session.h"
#include "SystemRows.h"
#include "Text.h"
#include "Tokenizer.h"
#include "Triggers.h"

namespace SqlStandin {
namespace Engine {
namespace {

// Triggers and procedures nest at most this deep together (@@NESTLEVEL),
// as in SQL Server.
constexpr int kMaxTriggerNesting = 32;

bool CharacterType(const std::string& declared) {
    const std::string t = Standin::Lower(declared);
    for (const char* word : {"char", "varchar", "nchar", "nvarchar", "text", "ntext", "sysname"})
        if (t == word || t.rfind(std::string(word) + "(", 0) == 0) return true;
    return false;
}

// A RAISERROR argument as an integer: a number as it is (a real cut to
// its whole part), a text by its leading digits.
long long IntegerOf(const Wire::Value& v) {
    return v.kind == Wire::ValueKind::Int    ? v.i
           : v.kind == Wire::ValueKind::Real ? static_cast<long long>(v.r)
                                             : std::strtoll(v.bytes.c_str(), nullptr, 10);
}

// RAISERROR's message with its arguments in place of the %d, %i, %u, %s,
// %x, %X and %o conversions (flags, width and precision as printf takes
// them); %% is a percent sign. A conversion it does not know stays as it
// is written.
std::string RaiserrorText(const std::string& format, const std::vector<Wire::Value>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < format.size() && std::string("-+ 0#").find(format[j]) != std::string::npos) ++j;
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
        if (j < format.size() && format[j] == '.') {
            ++j;
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
        }
        if (j < format.size() && (format[j] == 'h' || format[j] == 'l')) ++j;
        if (j >= format.size() || std::string("diuxXos").find(format[j]) == std::string::npos) {
            out += format[i];
            continue;
        }
        std::string spec = format.substr(i, j - i);
        spec.erase(std::remove(spec.begin(), spec.end(), 'h'), spec.end());
        spec.erase(std::remove(spec.begin(), spec.end(), 'l'), spec.end());
        const char type = format[j];
        i = j;
        if (next >= args.size()) {
            out += "(null)";
            continue;
        }
        const Wire::Value& v = args[next++];
        char buf[512];
        if (type == 's') {
            const std::string text = v.kind == Wire::ValueKind::Null  ? std::string("(null)")
                                     : v.kind == Wire::ValueKind::Int ? std::to_string(v.i)
                                                                       : v.bytes;
            std::snprintf(buf, sizeof buf, (spec + "s").c_str(), text.c_str());
        } else {
            std::snprintf(buf, sizeof buf, (spec + "ll" + type).c_str(), IntegerOf(v));
        }
        out += buf;
    }
    return out;
}

}  // namespace

bool StoredTrigger(const std::string& stored, TriggerDefinition& def, std::string& text) {
    for (const bool wide : {true, false}) {
        text = ModuleText(stored, wide);
        if (ParseTriggerHeader(text, def)) return true;
    }
    return false;
}

namespace {

// The ids and names of the triggers of a table or view that fire, in id
// order; with `disabledToo` also those DISABLE TRIGGER turned off.
std::vector<std::pair<int32_t, std::string>> TriggersOf(sqlite3* db, const std::string& schema, int32_t parent,
                                                        bool disabledToo = false) {
    std::vector<std::pair<int32_t, std::string>> out;
    if (StmtPtr list = PrepareRaw(db, "SELECT id, name FROM " + QuoteIdent(schema) +
                                          ".sysobjects WHERE parent_obj = ?1 AND xtype = 'TR' AND (?2 OR (status & " +
                                          std::to_string(Image::kTriggerDisabled) + ") = 0) ORDER BY id")) {
        sqlite3_bind_int(list.get(), 1, parent);
        sqlite3_bind_int(list.get(), 2, disabledToo ? 1 : 0);
        while (sqlite3_step(list.get()) == SQLITE_ROW)
            out.emplace_back(sqlite3_column_int(list.get(), 0), ColumnText(list.get(), 1));
    }
    return out;
}

}  // namespace

bool ParseTriggerHeader(const std::string& text, TriggerDefinition& out) {
    out = TriggerDefinition();
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(text, tokens, terr) || tokens.size() < 3) return false;
    if ((!IsWord(tokens[0], "create") && !IsWord(tokens[0], "alter")) || !IsWord(tokens[1], "trigger")) return false;
    size_t i = 2;
    while (i < tokens.size() && !IsWord(tokens[i], "on")) ++i;
    while (i < tokens.size() && !IsWord(tokens[i], "for") && !IsWord(tokens[i], "after") &&
           !IsWord(tokens[i], "instead"))
        ++i;
    out.insteadOf = i < tokens.size() && IsWord(tokens[i], "instead");
    for (++i; i < tokens.size() && !IsWord(tokens[i], "as"); ++i)
        for (const auto& [word, action] : {std::pair{"insert", "INSERT"}, {"update", "UPDATE"}, {"delete", "DELETE"}})
            if (IsWord(tokens[i], word)) out.actions.insert(action);
    if (i >= tokens.size() || out.actions.empty()) return false;
    out.bodyOffset = tokens[i].pos + 2;
    return out.bodyOffset <= text.size();
}

bool Session::ModuleBody(const Translated& st, ProcDefinition& out) {
    out = ProcDefinition();
    Wire::Diag err;
    if (st.tranName == "P") return ParseProcedure(st.moduleText, out, err);
    if (st.tranName == "TR") {
        TriggerDefinition def;
        if (!ParseTriggerHeader(st.moduleText, def)) return false;
        out.bodyOffset = def.bodyOffset;
        return true;
    }
    // A function: its parameters in the parentheses after its name, its
    // body from the BEGIN or RETURN after RETURNS and its options.
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(st.moduleText, tokens, terr)) return false;
    size_t i = 0;
    while (i < tokens.size() && tokens[i].kind != TokKind::LParen) ++i;
    int depth = 0;
    for (; i < tokens.size(); ++i) {
        if (tokens[i].kind == TokKind::LParen) ++depth;
        if (tokens[i].kind == TokKind::RParen && --depth == 0) break;
        if (depth == 1 && tokens[i].kind == TokKind::Variable && i + 1 < tokens.size()) {
            ProcParam p;
            p.name = Standin::Lower(tokens[i].text);
            p.written = "@" + tokens[i].text;
            size_t type = i + 1;
            if (IsWord(tokens[type], "as") && type + 1 < tokens.size()) ++type;
            p.type.typeName = Standin::Lower(tokens[type].text);
            p.type.name = p.name;
            out.params.push_back(std::move(p));
        }
    }
    while (i < tokens.size() && !IsWord(tokens[i], "returns")) ++i;
    for (depth = 0; i < tokens.size() && tokens[i].kind != TokKind::End; ++i) {
        if (tokens[i].kind == TokKind::LParen) ++depth;
        if (tokens[i].kind == TokKind::RParen) --depth;
        if (depth == 0 && (IsWord(tokens[i], "begin") || IsWord(tokens[i], "return"))) {
            out.bodyOffset = tokens[i].pos;
            return true;
        }
    }
    return false;
}

bool Session::ArmTriggerAnalysis(const Translated& st) {
    if (st.dropTargets.empty()) return false;
    const TableRef& t = st.dropTargets.front();
    std::string decls;
    std::vector<std::string> columns;
    if (StmtPtr info = PrepareRaw(m_db, "PRAGMA " + QuoteIdent(t.schema) + ".table_info(" + QuoteString(t.table) + ")"))
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            const std::string name = ColumnText(info.get(), 1), type = ColumnText(info.get(), 2);
            decls += (decls.empty() ? "" : ", ") + QuoteIdent(name) + (type.empty() ? "" : " " + type);
            columns.push_back(name);
        }
    if (columns.empty()) return false;
    TriggerFrame frame;
    const std::string level = std::to_string(m_triggerFrames.size() + 1) + "$read";
    frame.inserted = "standin$inserted$" + level;
    frame.deleted = "standin$deleted$" + level;
    frame.columns = columns;
    frame.procDepth = m_procDepth;
    std::string err;
    DropTriggerTables(frame.inserted, frame.deleted, "");
    if (!ExecSql("CREATE TEMP TABLE " + QuoteIdent(frame.inserted) + " (" + decls + "); CREATE TEMP TABLE " +
                     QuoteIdent(frame.deleted) + " (" + decls + ")",
                 err))
        return false;
    m_triggerFrames.push_back(std::move(frame));
    return true;
}

void Session::DisarmTriggerAnalysis() {
    const TriggerFrame f = m_triggerFrames.back();
    m_triggerFrames.pop_back();
    DropTriggerTables(f.inserted, f.deleted, "");
}

int32_t Session::FirstTrigger(const std::string& schema, int32_t table, const std::string& action, int32_t excluding) {
    StmtPtr list = PrepareRaw(m_db, "SELECT id FROM " + QuoteIdent(schema) +
                                        ".sysobjects WHERE parent_obj = ?1 AND xtype = 'TR' AND id <> ?2 ORDER BY id");
    if (!list) return 0;
    sqlite3_bind_int(list.get(), 1, table);
    sqlite3_bind_int(list.get(), 2, excluding);
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
        const int32_t id = sqlite3_column_int(list.get(), 0);
        TriggerDefinition def;
        std::string text;
        if (StoredTrigger(StoredModuleText(schema, id), def, text) && def.actions.count(action)) return id;
    }
    return 0;
}

bool Session::PseudoTable(const std::string& name, std::string& table) {
    if (m_triggerFrames.empty() || (name != "inserted" && name != "deleted")) return false;
    const TriggerFrame& f = m_triggerFrames.back();
    // A procedure the trigger calls does not see them.
    if (f.procDepth != m_procDepth) return false;
    table = name == "inserted" ? f.inserted : f.deleted;
    return true;
}

void Session::DropTriggerTables(const std::string& inserted, const std::string& deleted, const std::string& fresh) {
    std::string ignored;
    for (const std::string* t : {&inserted, &deleted, &fresh})
        if (!t->empty()) ExecSql("DROP TABLE IF EXISTS temp." + QuoteIdent(*t), ignored);
}

void Session::PlanTriggers(const Translated& st, TriggerPlan& plan) {
    plan = TriggerPlan();
    // After a ROLLBACK in a trigger, the rest of its body fires none.
    if (m_triggersHeld) return;
    if (st.kind != StmtKind::Insert && st.kind != StmtKind::Update && st.kind != StmtKind::Delete) return;
    // WRITETEXT's and UPDATETEXT's own write (an update with no SET list)
    // fires no trigger, as in SQL Server.
    if (st.kind == StmtKind::Update && st.names.empty()) return;
    const TableRef& t = st.target;
    if (t.schema.empty() || t.schema == "temp" || t.globalTemp) return;
    const std::string action = st.kind == StmtKind::Insert ? "INSERT" : st.kind == StmtKind::Update ? "UPDATE" : "DELETE";
    const std::string column = st.kind == StmtKind::Insert ? "instrig" : st.kind == StmtKind::Update ? "updtrig" : "deltrig";
    const std::string q = QuoteIdent(t.schema) + ".";
    // The table's row names its first trigger of the action: none, and
    // the table's own triggers fire none (the one look-up an INSERT into a
    // table without triggers pays).
    int32_t tableId = 0;
    bool hasTriggers = false;
    {
        StmtLease s;
        if (!PrepareReusable("SELECT id, " + column + " FROM " + q +
                                 "sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype = 'U '",
                             s))
            return;
        BindText(s.get(), 1, t.table);
        if (sqlite3_step(s.get()) != SQLITE_ROW) return;
        tableId = sqlite3_column_int(s.get(), 0);
        hasTriggers = sqlite3_column_int(s.get(), 1) != 0;
    }
    plan.action = action;
    // A DELETE or UPDATE also fires the triggers of the tables its
    // cascading keys change.
    if (action != "INSERT") {
        std::set<std::string> changed;
        for (const std::string& n : st.names) changed.insert(Standin::Lower(n));
        PlanCascadedTriggers(t.schema, tableId, action, changed, plan.cascaded);
    }
    if (hasTriggers) plan.triggers = AfterTriggersOf(t.schema, tableId, action);
    if (plan.triggers.empty()) return;
    PlanTriggerRows(t.schema, t.table, tableId, st.names, action, plan);
    CollectTriggerRows(plan);
}

std::vector<TriggerPlan::Trigger> Session::AfterTriggersOf(const std::string& schema, int32_t id,
                                                           const std::string& action) {
    std::vector<TriggerPlan::Trigger> out;
    for (const auto& [trigger, name] : TriggersOf(m_db, schema, id)) {
        // A trigger does not fire itself (RECURSIVE_TRIGGERS is off).
        if (!m_triggerFrames.empty() && m_triggerFrames.back().id == trigger) continue;
        TriggerDefinition def;
        std::string text;
        if (!StoredTrigger(StoredModuleText(schema, trigger), def, text)) continue;
        // (An INSTEAD OF trigger's own write of its table fires the AFTER
        // triggers alone.)
        if (def.actions.count(action) && !def.insteadOf) out.push_back({trigger, name, text.substr(def.bodyOffset)});
    }
    return out;
}

// SQL Server 2000 fires the AFTER triggers of the tables a statement's
// cascading keys changed once all the cascades are done, in the opposite
// order of the cascade: each chain from its deepest table up, one chain's
// triggers all before the next chain's, and the statement's own table
// last. Each table is on one path only (1785), so each fires once with
// all its rows. A cascaded UPDATE sets the key's columns (UPDATE()).
void Session::PlanCascadedTriggers(const std::string& schema, int32_t parent, const std::string& action,
                                   const std::set<std::string>& changed, std::vector<TriggerPlan>& out) {
    for (const CascadingKey& key : CascadingKeysFrom(schema, parent, action)) {
        if (action == "UPDATE" &&
            std::none_of(key.refColumns.begin(), key.refColumns.end(),
                         [&](const std::string& c) { return changed.count(Standin::Lower(c)) != 0; }))
            continue;
        std::set<std::string> set;
        for (const std::string& c : key.columns) set.insert(Standin::Lower(c));
        PlanCascadedTriggers(schema, key.child, action, set, out);
        TriggerPlan plan;
        plan.triggers = AfterTriggersOf(schema, key.child, action);
        if (plan.triggers.empty()) continue;
        PlanTriggerRows(schema, key.table, key.child, std::vector<std::string>(set.begin(), set.end()), action, plan);
        CollectTriggerRows(plan);
        out.push_back(std::move(plan));
    }
}

// The TEMP trigger that keeps the rows a write changes in the plan's
// table.
void Session::CollectTriggerRows(TriggerPlan& plan) {
    std::string cols, olds;
    for (size_t i = 0; i < plan.columns.size(); ++i) {
        cols += ", " + QuoteIdent(plan.columns[i]);
        olds += ", OLD." + QuoteIdent(plan.columns[i]);
    }
    DropTriggerTables(plan.inserted, plan.deleted, plan.fresh);
    const std::string target = QuoteIdent(plan.schema) + "." + QuoteIdent(plan.table);
    plan.collector = "standin$collect$" + plan.inserted.substr(std::string("standin$inserted$").size());
    const std::string collect = "temp." + QuoteIdent(plan.collector);
    std::string sql = "DROP TRIGGER IF EXISTS " + collect + "; CREATE TEMP TABLE " + QuoteIdent(plan.inserted) + " (" +
                      plan.declarations + "); CREATE TEMP TABLE " + QuoteIdent(plan.deleted) + " (" + plan.declarations +
                      "); CREATE TEMP TABLE " + QuoteIdent(plan.fresh) + " (r INTEGER PRIMARY KEY); ";
    // A row's first old values are its deleted row (a timestamp kept by a
    // second update of the row is no change of the statement's), and each
    // new or changed row's id is kept, its values read once the write is
    // done.
    // (A trigger's statements name their tables without a schema.)
    const std::string keepOld = "INSERT OR IGNORE INTO " + QuoteIdent(plan.deleted) + " (" + plan.rowId + cols +
                                ") VALUES (OLD." + plan.rowId + olds + ");";
    const std::string keepNew =
        "INSERT OR IGNORE INTO " + QuoteIdent(plan.fresh) + " (r) VALUES (NEW." + plan.rowId + ");";
    const std::string& action = plan.action;
    sql += "CREATE TEMP TRIGGER " + QuoteIdent(plan.collector) + " AFTER " + action + " ON " + target +
           " FOR EACH ROW BEGIN " + (action == "INSERT" ? keepNew : action == "UPDATE" ? keepOld + " " + keepNew : keepOld) +
           " END";
    if (!ExecSql(sql, plan.error)) {
        // The firing reports it.
        DropTriggerTables(plan.inserted, plan.deleted, plan.fresh);
        return;
    }
    plan.capturing = true;
}

void Session::PlanTriggerRows(const std::string& schema, const std::string& table, int32_t id,
                              const std::vector<std::string>& updated, const std::string& action, TriggerPlan& plan) {
    plan.action = action;
    plan.schema = schema;
    plan.table = table;
    plan.updated = updated;
    plan.level = static_cast<int>(m_triggerFrames.size()) + 1;
    // Named by level and table, as a cascading key's tables fire at one
    // level.
    const std::string suffix = std::to_string(plan.level) + "$" + std::to_string(id);
    plan.inserted = "standin$inserted$" + suffix;
    plan.deleted = "standin$deleted$" + suffix;
    plan.fresh = plan.insteadOf ? std::string() : "standin$fresh$" + suffix;
    if (StmtPtr info = PrepareRaw(m_db, "PRAGMA " + QuoteIdent(plan.schema) + ".table_info(" + QuoteString(plan.table) + ")"))
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            const std::string name = ColumnText(info.get(), 1), type = ColumnText(info.get(), 2);
            plan.columns.push_back(name);
            plan.declarations += (plan.declarations.empty() ? "" : ", ") + QuoteIdent(name) +
                                 (type.empty() ? "" : " " + type) + (CharacterType(type) ? " COLLATE NOCASE" : "");
        }
    plan.rowId = RowIdName(plan.columns);
}

void Session::StopTriggerCapture(TriggerPlan& plan) {
    for (TriggerPlan& c : plan.cascaded) StopTriggerCapture(c);
    if (!plan.capturing) return;
    std::string ignored;
    ExecSql("DROP TRIGGER IF EXISTS temp." + QuoteIdent(plan.collector), ignored);
    plan.capturing = false;
}

void Session::FireTriggers(const Translated& st, TriggerPlan& plan, bool fire, int64_t changes, bool& own,
                           Wire::BatchReply& reply, std::vector<Wire::Diag>& diags) {
    if (!plan.Fires()) return;
    StopTriggerCapture(plan);
    if (m_triggerFrames.empty()) m_batchAborted = false;
    for (TriggerPlan& c : plan.cascaded) {
        // A cascaded table's triggers fire when the cascade changed its
        // rows, with them counted as its statement's.
        int64_t rows = 0;
        if (fire && c.error.empty())
            if (StmtPtr count = PrepareRaw(m_db, "SELECT count(*) FROM temp." +
                                                     QuoteIdent(c.action == "DELETE" ? c.deleted : c.fresh)))
                if (sqlite3_step(count.get()) == SQLITE_ROW) rows = sqlite3_column_int64(count.get(), 0);
        FireTableTriggers(st, c, fire && (rows > 0 || !c.error.empty()), rows, own, reply, diags);
        // A trigger that ended the transaction or the batch ends the firing.
        if (m_batchAborted || !InTransaction()) fire = false;
    }
    FireTableTriggers(st, plan, fire, changes, own, reply, diags);
}

void Session::FireTableTriggers(const Translated& st, TriggerPlan& plan, bool fire, int64_t changes, bool& own,
                                Wire::BatchReply& reply, std::vector<Wire::Diag>& diags) {
    if (plan.triggers.empty()) return;
    std::string err = plan.error;
    if (fire && !err.empty()) {
        diags.push_back(MakeDiag(50000, "HY000", "The triggers of '" + plan.table + "' cannot be given its rows: " + err,
                                 st.line));
        fire = false;
    }
    std::string cols;
    for (size_t i = 0; i < plan.columns.size(); ++i) cols += (i ? ", " : "") + QuoteIdent(plan.columns[i]);
    const std::string target = QuoteIdent(plan.schema) + "." + QuoteIdent(plan.table);
    if (fire && InTransaction() && plan.action != "DELETE" && !plan.insteadOf &&
        !ExecSql("INSERT INTO temp." + QuoteIdent(plan.inserted) + " (" + plan.rowId + (cols.empty() ? "" : ", ") + cols +
                     ") SELECT " + plan.rowId + (cols.empty() ? "" : ", ") + cols + " FROM " + target + " WHERE " +
                     plan.rowId + " IN (SELECT r FROM temp." + QuoteIdent(plan.fresh) + ")",
                 err)) {
        diags.push_back(MakeDiag(50000, "HY000", "The rows of the triggers of '" + plan.table + "' cannot be kept: " + err,
                                 st.line));
        fire = false;
    }
    if (fire && InTransaction()) {
        TriggerFrame frame;
        frame.action = plan.action;
        frame.inserted = plan.inserted;
        frame.deleted = plan.deleted;
        frame.columns = plan.columns;
        if (plan.action == "INSERT")
            for (const std::string& c : plan.columns) frame.updated.insert(Standin::Lower(c));
        if (plan.action == "UPDATE") frame.updated.insert(plan.updated.begin(), plan.updated.end());
        frame.remake = {"CREATE TEMP TABLE IF NOT EXISTS " + QuoteIdent(plan.inserted) + " (" + plan.declarations + ")",
                        "CREATE TEMP TABLE IF NOT EXISTS " + QuoteIdent(plan.deleted) + " (" + plan.declarations + ")"};
        for (auto [table, rows] : {std::pair{&plan.inserted, &frame.insertedRows}, {&plan.deleted, &frame.deletedRows}})
            if (StmtPtr s = PrepareRaw(m_db, "SELECT " + (cols.empty() ? std::string("1") : cols) + " FROM temp." +
                                                 QuoteIdent(*table) + " ORDER BY " + plan.rowId))
                while (sqlite3_step(s.get()) == SQLITE_ROW) {
                    std::vector<Wire::Value> row;
                    for (int c = 0; c < sqlite3_column_count(s.get()); ++c) row.push_back(ColumnValue(s.get(), c));
                    rows->push_back(std::move(row));
                }
        // The body runs in its table's database.
        std::string database = m_currentDb;
        for (const auto& [name, schema] : m_attached)
            if (schema == plan.schema) {
                Catalog::DatabaseEntry entry;
                if (Catalog::FindDatabase(m_dir, name, entry)) database = entry.name;
            }
        const std::string outerDb = m_currentDb;
        // A trigger runs as if a transaction were open (@@TRANCOUNT 1),
        // also for a statement outside one.
        const int trancount = m_trancount;
        if (own && m_trancount == 0) m_trancount = 1;
        for (const TriggerPlan::Trigger& trigger : plan.triggers) {
            if (m_procDepth >= kMaxTriggerNesting) {
                // Too deep: the transaction is rolled back and the batch ends.
                diags.push_back(MakeDiag(217, "42000", "Maximum stored procedure, function, trigger, or view nesting "
                                                       "level exceeded (limit 32).",
                                         st.line));
                Wire::Diag ignored;
                FinishTransaction(false, ignored);
                m_trancount = 0;
                own = false;
                m_batchAborted = true;
                break;
            }
            frame.id = trigger.id;
            frame.procDepth = m_procDepth + 1;
            m_triggerFrames.push_back(frame);
            m_currentDb = database;
            // @@ROWCOUNT at the body's start is the statement's.
            m_rowcount = changes;
            ProcFrame proc;
            proc.name = trigger.name;
            proc.schema = plan.schema;
            proc.id = trigger.id;
            Wire::BatchReply inner;
            ++m_procDepth;
            RunBatch(trigger.body, {}, inner, &proc);
            --m_procDepth;
            m_triggerFrames.pop_back();
            m_currentDb = outerDb;
            AppendInnerBatch(inner, reply);
            if (m_batchAborted) {
                own = false;
                break;
            }
            if (!InTransaction()) {
                // The transaction ended in the trigger (ROLLBACK, or a
                // COMMIT): the statement's and the triggers' changes are
                // as it left them, and the rest of the batch does not run.
                // SQL Server 2000 reports no error for it.
                own = false;
                m_trancount = 0;
                m_batchAborted = true;
                break;
            }
        }
        if (InTransaction() && !m_batchAborted) m_trancount = trancount;
        if (m_triggerFrames.empty()) m_triggersHeld = false;
    }
    DropTriggerTables(plan.inserted, plan.deleted, plan.fresh);
}

bool Session::InsteadOfTrigger(const Translated& st, TriggerPlan& plan) {
    plan = TriggerPlan();
    if (m_triggersHeld) return false;
    if (st.kind != StmtKind::Insert && st.kind != StmtKind::Update && st.kind != StmtKind::Delete) return false;
    if (st.kind == StmtKind::Update && st.names.empty()) return false;
    const TableRef& t = st.target;
    if (t.schema.empty() || t.schema == "temp" || t.globalTemp) return false;
    const std::string action = st.kind == StmtKind::Insert ? "INSERT" : st.kind == StmtKind::Update ? "UPDATE" : "DELETE";
    const std::string column = st.kind == StmtKind::Insert ? "instrig" : st.kind == StmtKind::Update ? "updtrig" : "deltrig";
    const std::string q = QuoteIdent(t.schema) + ".";
    // The object's row names its first trigger of the action: none, and
    // the write runs as written.
    int32_t objectId = 0;
    bool view = false;
    {
        StmtLease s;
        if (!PrepareReusable("SELECT id, " + column + ", xtype FROM " + q +
                                 "sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype IN ('U ', 'V ')",
                             s))
            return false;
        BindText(s.get(), 1, t.table);
        if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int(s.get(), 1) == 0) return false;
        objectId = sqlite3_column_int(s.get(), 0);
        view = ColumnText(s.get(), 2) == "V ";
    }
    const std::vector<std::pair<int32_t, std::string>> objects = TriggersOf(m_db, t.schema, objectId);
    for (const auto& [id, name] : objects) {
        TriggerDefinition def;
        std::string text;
        if (!StoredTrigger(StoredModuleText(t.schema, id), def, text) || !def.insteadOf || !def.actions.count(action))
            continue;
        // Its own write of its table or view is done as if it had none.
        if (!m_triggerFrames.empty() && m_triggerFrames.back().id == id) return false;
        plan.triggers.push_back({id, name, text.substr(def.bodyOffset)});
        break;
    }
    if (plan.triggers.empty()) return false;
    plan.insteadOf = true;
    plan.view = view;
    PlanTriggerRows(t.schema, t.table, objectId, st.names, action, plan);
    return true;
}

bool Session::RunInsteadOf(const Translated& st, const std::vector<Wire::Param>& params, bool limited,
                           TriggerPlan& plan, Wire::BatchReply& reply) {
    Wire::Result r;
    Wire::Diag err;
    auto fail = [&](const Wire::Diag& d) { FailWrite(d, r, reply); };
    bool own = false;
    if (!BeginWrite(own, err)) {
        err.line = st.line;
        fail(err);
        return true;
    }
    // The rows the statement would write go to inserted and deleted, each
    // row in the statement's order: on a table a TEMP trigger before the
    // row's write keeps them and skips the write (so no constraint, index
    // or other trigger sees it); on a view SQLite's INSTEAD OF trigger
    // does the same in place of the write it refuses.
    std::string cols, news, olds;
    for (size_t i = 0; i < plan.columns.size(); ++i) {
        cols += (i ? ", " : "") + QuoteIdent(plan.columns[i]);
        news += (i ? ", NEW." : "NEW.") + QuoteIdent(plan.columns[i]);
        olds += (i ? ", OLD." : "OLD.") + QuoteIdent(plan.columns[i]);
    }
    // (A trigger's statements name their tables without a schema.)
    const std::string keepNew = "INSERT INTO " + QuoteIdent(plan.inserted) + " (" + cols + ") VALUES (" + news + ");";
    const std::string keepOld = "INSERT INTO " + QuoteIdent(plan.deleted) + " (" + cols + ") VALUES (" + olds + ");";
    const std::string capture = "temp." + QuoteIdent("standin$instead$" + std::to_string(plan.level));
    DropTriggerTables(plan.inserted, plan.deleted, "");
    std::string e;
    bool ok = !plan.columns.empty() &&
              ExecSql("DROP TRIGGER IF EXISTS " + capture + "; CREATE TEMP TABLE " + QuoteIdent(plan.inserted) + " (" +
                          plan.declarations + "); CREATE TEMP TABLE " + QuoteIdent(plan.deleted) + " (" +
                          plan.declarations + "); CREATE TEMP TRIGGER " + capture.substr(5) +
                          (plan.view ? " INSTEAD OF " : " BEFORE ") + plan.action + " ON " + QuoteIdent(plan.schema) +
                          "." + QuoteIdent(plan.table) + " FOR EACH ROW BEGIN " +
                          (plan.action == "INSERT"   ? keepNew
                           : plan.action == "UPDATE" ? keepOld + " " + keepNew
                                                     : keepOld) +
                          (plan.view ? "" : " SELECT RAISE(IGNORE);") + " END",
                      e);
    if (!ok) err = MakeDiag(50000, "HY000", "The INSTEAD OF trigger of '" + plan.table + "' cannot be given its rows: " + e,
                            st.line);
    StmtLease stmt;
    if (ok) {
        ok = Prepare(st, params, stmt, err);
        if (ok && limited)
            sqlite3_bind_int64(stmt.get(), sqlite3_bind_parameter_index(stmt.get(), kRowCountParam), m_rowLimit);
        if (ok && sqlite3_step(stmt.get()) != SQLITE_DONE) {
            err = MapError(sqlite3_extended_errcode(m_db), st);
            ok = false;
        }
    }
    stmt.End();
    std::string ignored;
    ExecSql("DROP TRIGGER IF EXISTS " + capture, ignored);
    // The statement's count is of the rows it handed the trigger.
    int64_t changes = 0;
    if (StmtPtr count = PrepareRaw(m_db, "SELECT count(*) FROM temp." +
                                             QuoteIdent(plan.action == "DELETE" ? plan.deleted : plan.inserted)))
        if (ok && sqlite3_step(count.get()) == SQLITE_ROW) changes = sqlite3_column_int64(count.get(), 0);
    if (!ok) {
        DropTriggerTables(plan.inserted, plan.deleted, "");
        Wire::Diag none;
        EndOwn(own, false, none);
        err.line = st.line;
        fail(err);
        return true;
    }
    // On a live image the trigger's changes are the statement's one
    // transaction, named for it.
    if (own) m_logged->StartTransaction(plan.action);
    std::vector<Wire::Diag> diags;
    FireTriggers(st, plan, true, changes, own, reply, diags);
    EndWrite(own, changes, diags, r, reply);
    return true;
}

void Session::FailWrite(const Wire::Diag& d, Wire::Result& r, Wire::BatchReply& reply) {
    m_lastError = d.native;
    r.error = true;
    r.diags.push_back(d);
    reply.results.push_back(std::move(r));
}

void Session::EndWrite(bool own, int64_t changes, std::vector<Wire::Diag>& diags, Wire::Result& r,
                       Wire::BatchReply& reply) {
    Wire::Diag endErr;
    if (!EndOwn(own, true, endErr)) {
        diags.push_back(endErr);
        changes = 0;
    }
    m_rowcount = changes;
    m_lastError = diags.empty() ? 0 : diags.front().native;
    if (!diags.empty()) {
        r.error = true;
        r.diags = std::move(diags);
        r.rowCount = changes;
        reply.results.push_back(std::move(r));
    } else if (!m_nocount) {
        r.rowCount = changes;
        reply.results.push_back(std::move(r));
    }
}

bool Session::CheckTriggerDefinition(const Translated& st, int32_t& parent, std::string& parentName,
                                     std::vector<Wire::Diag>& diags) {
    parent = 0;
    parentName.clear();
    const std::string& schema = st.target.schema;
    const std::string q = QuoteIdent(schema) + ".";
    const bool insteadOf = std::find(st.options.begin(), st.options.end(), "INSTEAD OF") != st.options.end();
    // The trigger's table, or for an INSTEAD OF trigger its table or view,
    // of the same database.
    const TableRef& t = st.dropTargets.front();
    std::string xtype;
    if (t.schema == schema)
        if (StmtPtr s = PrepareRaw(m_db, "SELECT id, name, xtype FROM " + q + "sysobjects WHERE name = ?1 COLLATE NOCASE "
                                         "AND xtype IN ('U ', ?2)")) {
            BindText(s.get(), 1, t.table);
            BindText(s.get(), 2, insteadOf ? "V " : "U ");
            if (sqlite3_step(s.get()) == SQLITE_ROW) {
                parent = sqlite3_column_int(s.get(), 0);
                parentName = ColumnText(s.get(), 1);
                xtype = ColumnText(s.get(), 2);
            }
        }
    if (!parent) {
        diags.push_back(MakeDiag(208, "42S02", "Invalid object name '" + t.written + "'.", st.line));
        return false;
    }
    // One INSTEAD OF trigger an action on a table or view.
    // (ALTER TRIGGER replaces the trigger of its name.)
    if (insteadOf)
        for (const auto& [id, name] : TriggersOf(m_db, schema, parent, true)) {
            TriggerDefinition def;
            std::string text;
            if (strcasecmp(name.c_str(), st.target.table.c_str()) == 0 ||
                !StoredTrigger(StoredModuleText(schema, id), def, text) || !def.insteadOf)
                continue;
            for (const std::string& action : st.names)
                if (def.actions.count(action)) {
                    diags.push_back(MakeDiag(2111, "42000", "Cannot " + st.value + " trigger '" + st.target.table +
                                                                "' on " + (xtype == "V " ? "view" : "table") + " '" +
                                                                parentName + "' because an INSTEAD OF " + action +
                                                                " trigger already exists on this object.",
                                             st.line));
                    return false;
                }
        }
    // Nor on a view WITH CHECK OPTION (its stored text ends so).
    if (insteadOf && xtype == "V ") {
        bool checked = false;
        const std::string stored = StoredModuleText(schema, parent);
        for (const bool wide : {true, false}) {
            std::vector<Token> view;
            TokenizeError terr;
            if (!Tokenize(ModuleText(stored, wide), view, terr)) continue;
            while (!view.empty() && view.back().kind == TokKind::End) view.pop_back();
            checked = checked || (view.size() > 3 && IsWord(view[view.size() - 3], "with") &&
                                  IsWord(view[view.size() - 2], "check") && IsWord(view.back(), "option"));
        }
        if (checked) {
            diags.push_back(MakeDiag(2112, "42000", "Cannot create trigger '" + st.target.table + "' on view '" +
                                                        parentName + "' because the view is defined with CHECK OPTION.",
                                     st.line));
            return false;
        }
    }
    // Nor on a table whose rows a key cascades the action to.
    if (insteadOf && xtype == "U ")
        for (const std::string& action : st.names)
            if ((action == "DELETE" || action == "UPDATE") && HasCascadingKey(schema, parent, action)) {
                diags.push_back(MakeDiag(2113, "42000", "Cannot " + st.value +
                                                            " INSTEAD OF DELETE or INSTEAD OF UPDATE TRIGGER '" +
                                                            st.target.table + "' on table '" + parentName +
                                                            "' because the table has a FOREIGN KEY with cascaded "
                                                            "DELETE or UPDATE.",
                                         st.line));
                return false;
            }
    // A body that writes inserted or deleted is refused.
    ProcDefinition def;
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!ModuleBody(st, def) || !Tokenize(st.moduleText, tokens, terr)) return true;
    struct Analysis {
        Session& s;
        bool armed;
        ~Analysis() {
            if (armed) s.DisarmTriggerAnalysis();
        }
    } analysis{*this, ArmTriggerAnalysis(st)};
    if (!analysis.armed) return true;
    size_t first = 0;
    while (first + 1 < tokens.size() && tokens[first].pos < def.bodyOffset) ++first;
    std::vector<Token> body(tokens.begin() + static_cast<ptrdiff_t>(first), tokens.end());
    std::map<std::string, LocalVariable> outer = std::move(m_variables);
    m_variables.clear();
    bool refused = false;
    std::vector<StatementRange> ranges = SplitBatch(body);
    for (size_t i = 0; i < ranges.size() && !refused; ++i) {
        Translated stmt;
        Wire::Diag err;
        if (TranslateStatement(body, ranges[i], i == 0, this, stmt, err)) {
            if (stmt.kind == StmtKind::Declare) RunDeclare(stmt);
        } else if (err.native == 286) {
            diags.push_back(err);
            refused = true;
        }
    }
    m_variables = std::move(outer);
    return !refused;
}

bool Session::HasInsteadOfTrigger(const std::string& schema, int32_t id, const std::string& action) {
    for (const auto& [trigger, name] : TriggersOf(m_db, schema, id, true)) {
        (void)name;
        TriggerDefinition def;
        std::string text;
        if (StoredTrigger(StoredModuleText(schema, trigger), def, text) && def.insteadOf && def.actions.count(action))
            return true;
    }
    return false;
}

void Session::AfterRollbackInTrigger() {
    m_triggersHeld = true;
    // The rows' tables went back with the transaction; the rest of the
    // body still reads them.
    const TriggerFrame& f = m_triggerFrames.back();
    std::string ignored;
    for (const std::string& sql : f.remake) ExecSql(sql, ignored);
    for (auto [table, rows] : {std::pair{&f.inserted, &f.insertedRows}, {&f.deleted, &f.deletedRows}}) {
        ExecSql("DELETE FROM temp." + QuoteIdent(*table), ignored);
        if (rows->empty() || f.columns.empty()) continue;
        std::string marks;
        for (size_t i = 0; i < f.columns.size(); ++i) marks += (i ? ", ?" : "?") + std::to_string(i + 1);
        StmtPtr ins = PrepareRaw(m_db, "INSERT INTO temp." + QuoteIdent(*table) + " VALUES (" + marks + ")");
        if (!ins) continue;
        for (const std::vector<Wire::Value>& row : *rows) {
            sqlite3_reset(ins.get());
            for (size_t i = 0; i < row.size(); ++i) BindValue(ins.get(), static_cast<int>(i + 1), row[i]);
            sqlite3_step(ins.get());
        }
    }
}

void Session::UpdatedFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* self = static_cast<Session*>(sqlite3_user_data(ctx));
    int updated = 0;
    if (argc == 1 && !self->m_triggerFrames.empty()) {
        const unsigned char* column = sqlite3_value_text(argv[0]);
        const TriggerFrame& f = self->m_triggerFrames.back();
        updated = column && f.updated.count(Standin::Lower(reinterpret_cast<const char*>(column))) ? 1 : 0;
    }
    sqlite3_result_int(ctx, updated);
}

void Session::ColumnsUpdatedFunction(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) {
    auto* self = static_cast<Session*>(sqlite3_user_data(ctx));
    if (self->m_triggerFrames.empty()) {
        sqlite3_result_null(ctx);
        return;
    }
    // A bit a column, in column order: column 1 is the low bit of the
    // first byte.
    const TriggerFrame& f = self->m_triggerFrames.back();
    std::string bits((f.columns.size() + 7) / 8, '\0');
    for (size_t i = 0; i < f.columns.size(); ++i)
        if (f.updated.count(Standin::Lower(f.columns[i]))) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
    sqlite3_result_blob(ctx, bits.data(), static_cast<int>(bits.size()), SQLITE_TRANSIENT);
}

void Session::RegisterTriggerFunctions() {
    sqlite3_create_function(m_db, "standin_updated", 1, SQLITE_UTF8, this, UpdatedFunction, nullptr, nullptr);
    sqlite3_create_function(m_db, "standin_columns_updated", 0, SQLITE_UTF8, this, ColumnsUpdatedFunction, nullptr,
                            nullptr);
}

bool Session::RunRaiserror(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    StmtLease stmt;
    Wire::Diag err;
    if (!Prepare(st, params, stmt, err) || sqlite3_step(stmt.get()) != SQLITE_ROW) {
        if (err.native == 0) err = MapError(sqlite3_extended_errcode(m_db), st);
        m_lastError = AddErrorResult(err, st.line, reply);
        return true;
    }
    std::vector<Wire::Value> values;
    for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c) values.push_back(ColumnValue(stmt.get(), c));
    stmt.End();
    auto number = [&](size_t i) { return static_cast<int32_t>(IntegerOf(values[i])); };
    const int32_t severity = std::clamp(number(1), 0, 25);
    const int32_t state = std::clamp(number(2), 1, 127);
    Wire::Diag d;
    if (values[0].kind == Wire::ValueKind::Int) {
        // A message number: this server keeps no user messages.
        d = MakeDiag(2758, "42000", "RAISERROR could not locate entry for error " + std::to_string(values[0].i) +
                                        " in sysmessages.",
                     st.line);
    } else {
        d = MakeDiag(50000, severity > 10 ? "42000" : "01000",
                     RaiserrorText(values[0].bytes, std::vector<Wire::Value>(values.begin() + 3, values.end())),
                     st.line);
        d.severity = severity;
        d.state = state;
    }
    if (d.severity <= 10) {
        reply.diags.push_back(std::move(d));
        return true;
    }
    m_lastError = AddErrorResult(std::move(d), st.line, reply);
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
