// Stored modules: what a view or procedure references, as sysdepends
// records it, the text a module was stored with, and the run of a
// procedure that CREATE PROCEDURE stored.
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

// Procedures calling procedures nest at most this deep, as in SQL Server.
constexpr int kMaxNesting = 32;

// What the statements of a view or procedure reference, as SQLite's
// authorizer reports it while they are prepared: for each table of the
// object's database (by SQLite name, lower case) the columns read and
// changed ("" for the table itself), and whether it was read through *.
struct References {
    struct Use {
        bool read = false, changed = false, all = false;
    };
    std::string schema;
    std::map<std::string, std::map<std::string, Use>> tables;  // table -> column -> use
    bool star = false;  // the statement being prepared selects *
    std::string insertInto;  // an INSERT's table, whose columns its text names
};

int Authorize(void* data, int action, const char* a, const char* b, const char* db, const char* inner) {
    auto* refs = static_cast<References*>(data);
    if (!db || refs->schema != db) return SQLITE_OK;
    auto use = [&](const char* table, const char* column) -> References::Use& {
        return refs->tables[Standin::Lower(table ? table : "")][Standin::Lower(column ? column : "")];
    };
    // What a view does inside is its own: the statement reads the view.
    // The stand-in's own triggers (named standin$...) are no reference.
    if (inner) {
        if (action == SQLITE_READ && std::string(inner).rfind("standin$", 0) != 0) {
            References::Use& u = use(inner, "");
            u.read = true;
            u.all = u.all || refs->star;
        }
        return SQLITE_OK;
    }
    switch (action) {
    case SQLITE_READ: {
        References::Use& u = use(a, b);
        u.read = true;
        u.all = u.all || refs->star;
        break;
    }
    case SQLITE_UPDATE: use(a, b).changed = true; break;
    case SQLITE_DELETE: use(a, "").changed = true; break;
    case SQLITE_INSERT: refs->insertInto = a ? a : ""; break;
    default: break;
    }
    return SQLITE_OK;
}

// Whether a statement's select list holds * (q.* included), not count(*).
bool SelectsStar(const std::vector<Token>& tokens, size_t begin, size_t end) {
    for (size_t i = begin + 1; i < end; ++i) {
        if (tokens[i].kind != TokKind::Op || tokens[i].text != "*") continue;
        if (tokens[i - 1].kind == TokKind::LParen) continue;
        const Token& next = tokens[i + 1 < end ? i + 1 : end];
        if (i + 1 >= end || next.kind == TokKind::Comma || IsWord(next, "from")) return true;
    }
    return false;
}

// The quoted column names of an INSERT's SQLite text: its column list
// after the table, none when it has no list.
std::vector<std::string> InsertColumns(const std::string& sql) {
    std::vector<std::string> out;
    size_t open = sql.find('(');
    size_t values = sql.find(" VALUES");
    size_t select = sql.find(" SELECT");
    size_t stop = std::min(values, select);
    if (open == std::string::npos || open > stop) return out;
    std::string name;
    bool quoted = false;
    for (size_t i = open + 1; i < sql.size() && (quoted || sql[i] != ')'); ++i) {
        if (sql[i] == '"') {
            if (quoted && i + 1 < sql.size() && sql[i + 1] == '"') {
                name += '"';
                ++i;
            } else if (quoted) {
                out.push_back(Standin::Lower(name));
                name.clear();
                quoted = false;
            } else {
                quoted = true;
            }
        } else if (quoted) {
            name += sql[i];
        }
    }
    return out;
}

}  // namespace

std::string ModuleText(const std::string& stored, bool wide) {
    if (!wide) return stored;
    std::u16string units(stored.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(stored[2 * i]) |
                                         static_cast<unsigned char>(stored[2 * i + 1]) << 8);
    return Platform::Machine::Utf16ToUtf8(units);
}

std::string Session::StoredModuleText(const std::string& schema, int32_t id, int32_t number) {
    // The scrambled bytes are put back per row as WITH ENCRYPTION
    // scrambled them.
    std::string stored;
    if (StmtPtr text = PrepareRaw(m_db, "SELECT ctext, status FROM " + QuoteIdent(schema) +
                                            ".syscomments WHERE id = ?1 AND (?2 = 0 OR number = ?2) ORDER BY number, "
                                            "colid")) {
        sqlite3_bind_int(text.get(), 1, id);
        sqlite3_bind_int(text.get(), 2, number);
        while (sqlite3_step(text.get()) == SQLITE_ROW) {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(text.get(), 0));
            std::string part(reinterpret_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(text.get(), 0)));
            if (sqlite3_column_int(text.get(), 1) & 1) {
                for (size_t i = 0; i < part.size(); ++i)
                    part[i] = static_cast<char>(static_cast<uint8_t>(part[i]) ^ static_cast<uint8_t>(0xA5 + i) ^ 0x80);
            }
            stored += part;
        }
    }
    return stored;
}

bool Session::DependencyRows(const Translated& st, std::vector<DependencyRow>& out) {
    out.clear();
    const bool view = st.tranName == "V";
    const std::string& schema = st.target.schema;
    const std::string q = QuoteIdent(schema) + ".";
    References refs;
    refs.schema = schema;
    std::set<std::string> procedures;  // the procedures the body calls
    auto analyse = [&](const Translated& t) {
        StmtPtr prepared;
        sqlite3_set_authorizer(m_db, Authorize, &refs);
        refs.insertInto.clear();
        prepared = PrepareRaw(m_db, t.sql);
        sqlite3_set_authorizer(m_db, nullptr, nullptr);
        if (prepared && !refs.insertInto.empty()) {
            // The columns an INSERT fills: its list, or every column.
            std::vector<std::string> columns = InsertColumns(t.sql);
            if (columns.empty())
                for (const ColumnInfo& c : Columns(schema, refs.insertInto)) columns.push_back(Standin::Lower(c.name));
            for (const std::string& c : columns) refs.tables[Standin::Lower(refs.insertInto)][c].changed = true;
        }
    };
    std::vector<Token> tokens;
    TokenizeError terr;
    if (!Tokenize(st.moduleText, tokens, terr)) return false;
    if (view) {
        refs.star = SelectsStar(tokens, 0, tokens.size() - 1);
        analyse(st);
    } else {
        ProcDefinition def;
        Wire::Diag err;
        if (!ModuleBody(st, def)) return false;
        // A trigger's body reads inserted and deleted, which are no
        // references of its own.
        struct Analysis {
            Session& s;
            bool armed;
            ~Analysis() {
                if (armed) s.DisarmTriggerAnalysis();
            }
        } analysis{*this, st.tranName == "TR" && ArmTriggerAnalysis(st)};
        // Each statement of the body translated with the parameters and
        // the variables declared before it; a statement naming an object
        // that does not exist yet is left out, as SQL Server defers it.
        std::map<std::string, LocalVariable> outer = std::move(m_variables);
        m_variables.clear();
        for (const ProcParam& p : def.params) m_variables[p.name] = LocalVariable{p.type, Wire::Value()};
        size_t first = 0;
        while (first + 1 < tokens.size() && tokens[first].pos < def.bodyOffset) ++first;
        std::vector<Token> body(tokens.begin() + static_cast<ptrdiff_t>(first), tokens.end());
        std::vector<StatementRange> ranges = SplitBatch(body);
        for (size_t i = 0; i < ranges.size(); ++i) {
            Translated t;
            if (!TranslateStatement(body, ranges[i], i == 0, this, t, err)) continue;
            if (t.kind == StmtKind::Declare) RunDeclare(t);
            if (t.kind == StmtKind::Exec && t.database.empty()) procedures.insert(t.procName);
            // A function's RETURN gives its value (or its table's rows).
            if (t.sql.empty() || (t.kind == StmtKind::Return && st.tranName == "P")) continue;
            refs.star = (t.kind == StmtKind::Select || t.kind == StmtKind::SelectAssign ||
                         t.kind == StmtKind::DeclareCursor || t.kind == StmtKind::Insert) &&
                        SelectsStar(body, ranges[i].begin, ranges[i].end);
            analyse(t);
        }
        m_variables = std::move(outer);
    }
    // The rows: each referenced table or view of sysobjects, by column.
    std::vector<DependencyRow>& rows = out;
    StmtPtr object = PrepareRaw(m_db, "SELECT id FROM " + q + "sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype IN ('U ', 'V ', 'S ')");
    StmtPtr column = PrepareRaw(m_db, "SELECT colid FROM " + q + "syscolumns WHERE id = ?1 AND name = ?2 COLLATE NOCASE");
    StmtPtr proc = PrepareRaw(m_db, "SELECT id FROM " + q + "sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype = 'P '");
    if (!object || !column || !proc) return false;
    for (const auto& [table, columns] : refs.tables) {
        sqlite3_reset(object.get());
        BindText(object.get(), 1, table);
        if (sqlite3_step(object.get()) != SQLITE_ROW) continue;
        const int32_t id = sqlite3_column_int(object.get(), 0);
        References::Use whole;
        bool anyColumn = false;
        for (const auto& [name, use] : columns) {
            int32_t colid = 0;
            if (!name.empty()) {
                sqlite3_reset(column.get());
                sqlite3_bind_int(column.get(), 1, id);
                BindText(column.get(), 2, name);
                if (sqlite3_step(column.get()) == SQLITE_ROW) colid = sqlite3_column_int(column.get(), 0);
            }
            if (colid == 0) {
                whole.read = whole.read || use.read;
                whole.changed = whole.changed || use.changed;
                continue;
            }
            anyColumn = true;
            rows.push_back({id, colid, use.read, use.changed, use.all});
        }
        if (!anyColumn || whole.changed) rows.push_back({id, 0, whole.read, whole.changed, whole.all});
    }
    for (const std::string& name : procedures) {
        sqlite3_reset(proc.get());
        BindText(proc.get(), 1, name);
        if (sqlite3_step(proc.get()) != SQLITE_ROW) continue;
        rows.push_back({sqlite3_column_int(proc.get(), 0), 1, false, false, false});
    }
    return true;
}

bool Session::RecordDependencies(const Translated& st, std::vector<Wire::Diag>& diags) {
    const std::string& schema = st.target.schema;
    const std::string q = QuoteIdent(schema) + ".";
    // A live image's rows were logged with the statement (RunCreateModule).
    if (schema != "temp") {
        bool known = false;
        std::shared_ptr<LiveDatabase> live = m_logged->Cached(schema, known);
        Wire::Diag ignored;
        if (!known) live = LiveFor(schema, ignored);
        if (live) return true;
    }
    std::vector<DependencyRow> rows;
    if (!DependencyRows(st, rows)) return true;
    int32_t id = 0;
    if (StmtPtr self = PrepareRaw(m_db, "SELECT id FROM " + q + "sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype = ?2")) {
        BindText(self.get(), 1, st.target.table);
        BindText(self.get(), 2, (st.tranName + " ").substr(0, 2));
        if (sqlite3_step(self.get()) == SQLITE_ROW) id = sqlite3_column_int(self.get(), 0);
    }
    if (!id) return true;
    DdlStep step;
    Wire::Diag err;
    std::string e;
    if (!BeginDdl(step, st, diags, e)) return false;
    bool ok = step.savepoint;
    StmtPtr del = PrepareRaw(m_db, "DELETE FROM " + q + "sysdepends WHERE id = ?1");
    StmtPtr ins = PrepareRaw(m_db, "INSERT INTO " + q +
                                       "sysdepends (id, depid, number, depnumber, status, deptype, depdbid, depsiteid, "
                                       "selall, resultobj, readobj) VALUES (?1, ?2, ?3, ?4, ?5 * 2 + ?6 * 4 + ?7 * 8, 0, 0, 0, ?5, ?6, ?7)");
    ok = ok && del && ins;
    if (ok) {
        sqlite3_bind_int(del.get(), 1, id);
        ok = sqlite3_step(del.get()) == SQLITE_DONE;
    }
    for (size_t i = 0; ok && i < rows.size(); ++i) {
        sqlite3_reset(ins.get());
        sqlite3_bind_int(ins.get(), 1, id);
        sqlite3_bind_int(ins.get(), 2, rows[i].depid);
        // A procedure's rows carry its number in its group; a view's, a
        // trigger's and a function's 0.
        sqlite3_bind_int(ins.get(), 3, st.tranName == "P" ? 1 : 0);
        sqlite3_bind_int(ins.get(), 4, rows[i].depnumber);
        sqlite3_bind_int(ins.get(), 5, rows[i].all ? 1 : 0);
        sqlite3_bind_int(ins.get(), 6, rows[i].changed ? 1 : 0);
        sqlite3_bind_int(ins.get(), 7, rows[i].read ? 1 : 0);
        ok = sqlite3_step(ins.get()) == SQLITE_DONE;
    }
    if (!ok) {
        e = sqlite3_errmsg(m_db);
        AbandonDdl(step);
        diags.push_back(MakeDiag(50000, "HY000", "Could not record what '" + st.target.table + "' references: " + e, st.line));
        return false;
    }
    if (!CommitDdl(step, err)) {
        diags.push_back(err);
        return false;
    }
    return true;
}

void Session::ForgetDependencies(const std::string& schema) {
    // Runs after the DROP, in the session's transaction when one is open.
    const std::string q = QuoteIdent(schema) + ".";
    std::string ignored;
    ExecSql("DELETE FROM " + q + "sysdepends WHERE id NOT IN (SELECT id FROM " + q + "sysobjects) OR depid NOT IN "
            "(SELECT id FROM " + q + "sysobjects)", ignored);
}

bool Session::RunStoredProcedure(const Translated& st, const std::vector<Wire::Param>& params,
                                 Wire::BatchReply& reply, int32_t& status) {
    auto fail = [&](Wire::Diag d) {
        m_lastError = AddErrorResult(std::move(d), st.line, reply);
        return true;
    };
    std::string schema;
    Wire::Diag err;
    if (!Schema(st.database, schema, err)) return fail(err);
    const std::string q = QuoteIdent(schema) + ".";
    int32_t id = 0;
    std::string name;
    {
        std::string sql = "SELECT o.id, o.name FROM " + q + "sysobjects o WHERE o.name = ?1 COLLATE NOCASE AND o.xtype = 'P '";
        if (!st.procOwner.empty())
            sql += " AND o.uid IN (SELECT uid FROM " + q + "sysusers WHERE name = ?2 COLLATE NOCASE)";
        StmtPtr find = PrepareRaw(m_db, sql);
        if (!find) return fail(MapError(sqlite3_extended_errcode(m_db), st));
        BindText(find.get(), 1, st.procName);
        if (!st.procOwner.empty()) BindText(find.get(), 2, st.procOwner);
        if (sqlite3_step(find.get()) != SQLITE_ROW) return false;
        id = sqlite3_column_int(find.get(), 0);
        name = ColumnText(find.get(), 1);
    }
    // EXEC p is EXEC p;1; a number the group lacks is no procedure.
    const int32_t number = st.procNumber > 0 ? st.procNumber : 1;
    const std::string stored = StoredModuleText(schema, id, number);
    if (stored.empty())
        return fail(MakeDiag(2812, "42000", "Could not find stored procedure '" + st.procWritten + "'."));
    ProcDefinition def;
    std::string body = ModuleText(stored, true);
    if (!ParseProcedure(body, def, err)) {
        body = ModuleText(stored, false);
        if (!ParseProcedure(body, def, err)) return fail(err);
    }
    // The arguments go to the parameters by place, then by name.
    ProcFrame frame;
    frame.name = name;
    frame.schema = schema;
    frame.id = id;
    std::vector<int> bound(def.params.size(), -1);  // the argument each parameter takes
    bool named = false;
    for (size_t i = 0; i < st.args.size(); ++i) {
        const ExecArg& a = st.args[i];
        size_t at = def.params.size();
        if (a.name.empty()) {
            if (named)
                return fail(MakeDiag(119, "42000", "Must pass parameter number " + std::to_string(i + 1) +
                                                       " and subsequent parameters as '@name = value'. After the "
                                                       "form '@name = value' has been used, all subsequent "
                                                       "parameters must be passed in the form '@name = value'."));
            if (i >= def.params.size())
                return fail(MakeDiag(8144, "42000", "Procedure or function " + name + " has too many arguments specified."));
            at = i;
        } else {
            named = true;
            const std::string key = Standin::Lower(a.name);
            for (size_t k = 0; k < def.params.size(); ++k)
                if (def.params[k].name == key) at = k;
            if (at == def.params.size())
                return fail(MakeDiag(8145, "42000", "@" + a.name + " is not a parameter for procedure " + name + "."));
            if (bound[at] >= 0)
                return fail(MakeDiag(8143, "42000", "Parameter '@" + a.name + "' was supplied multiple times."));
        }
        bound[at] = static_cast<int>(i);
    }
    for (size_t k = 0; k < def.params.size(); ++k) {
        const ProcParam& p = def.params[k];
        const ExecArg* a = bound[k] >= 0 ? &st.args[static_cast<size_t>(bound[k])] : nullptr;
        if ((!a || a->useDefault) && !p.hasDefault)
            return fail(MakeDiag(201, "42000", "Procedure '" + name + "' expects parameter '" + p.written +
                                                   "', which was not supplied."));
        Wire::Value v = p.defaultValue;
        // A string (a default's, an argument's), a character variable or a
        // parameter bound as character text is text; a datetime one is held.
        bool text = v.kind == Wire::ValueKind::Text;
        if (a && !a->useDefault) {
            v = a->value;
            text = v.kind == Wire::ValueKind::Text;
            if (auto var = m_variables.find(a->variable); !a->variable.empty() && var != m_variables.end())
                text = IsCharacterType(var->second.type.typeName);
            if (a->param >= 0 && static_cast<size_t>(a->param) < params.size()) {
                v = params[static_cast<size_t>(a->param)].value;
                text = IsCharacterSqlType(params[static_cast<size_t>(a->param)].sqlType);
            }
        }
        frame.variables[p.name] = LocalVariable{p.type, AsVariable(p.type, v, text)};
    }
    if (m_procDepth >= kMaxNesting)
        return fail(MakeDiag(217, "42000", "Maximum stored procedure, function, trigger, or view nesting level "
                                           "exceeded (limit 32)."));
    // The body runs in the procedure's own database.
    const std::string outer = m_currentDb;
    if (!st.database.empty()) {
        Catalog::DatabaseEntry entry;
        if (Catalog::FindDatabase(m_dir, st.database, entry)) m_currentDb = entry.name;
    }
    Wire::BatchReply inner;
    ++m_procDepth;
    RunBatch(body.substr(def.bodyOffset), {}, inner, &frame);
    --m_procDepth;
    m_currentDb = outer;
    AppendInnerBatch(inner, reply);
    // OUTPUT parameters passed as OUTPUT take the values the body left.
    for (size_t k = 0; k < def.params.size(); ++k) {
        if (bound[k] < 0 || !def.params[k].output) continue;
        const ExecArg& a = st.args[static_cast<size_t>(bound[k])];
        // A parameter marker is OUTPUT when the client bound it for output.
        const bool marker = a.param >= 0 && static_cast<size_t>(a.param) < params.size();
        if (!a.output && !(marker && params[static_cast<size_t>(a.param)].output)) continue;
        const Wire::Value& v = frame.variables[def.params[k].name].value;
        if (!a.variable.empty()) {
            auto it = m_variables.find(a.variable);
            if (it != m_variables.end()) it->second.value = AsVariable(it->second.type, v);
        } else if (marker) {
            reply.outputs[static_cast<uint32_t>(a.param) + 1] = v;
        }
    }
    status = frame.status;
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
