// The events the server raises into its traces as sessions work, and the
// trace procedures of SQL Server 2000 (sp_trace_*) and 7.0 (xp_trace_*).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "EngineSql.h"
#include "Errors.h"
#include "Instance.h"
#include "Session.h"
#include "SystemTables.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {

using Standin::Lower;
namespace T = Trace;

namespace {

constexpr char kTraceInfoTable[] = "standin$traceinfo";

// SQL Server 2000's ObjectType of a sysobjects type.
int32_t ObjectTypeOf(const std::string& type) {
    static const std::pair<const char*, int32_t> kTypes[] = {
        {"U", 17}, {"S", 17}, {"V", 18}, {"P", 8}, {"X", 19}, {"TR", 13}, {"D", 5}, {"R", 10},
        {"FN", 9}, {"TF", 14}, {"IF", 14}};
    std::string t = type;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    for (const auto& [name, value] : kTypes)
        if (t == name) return value;
    return 0;
}

// A value of a call as text in the form SQL Server shows an RPC's text.
std::string CallLiteral(const Wire::Value& v) {
    switch (v.kind) {
    case Wire::ValueKind::Null: return "NULL";
    case Wire::ValueKind::Int: return std::to_string(v.i);
    case Wire::ValueKind::Real: {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", v.r);
        return buffer;
    }
    case Wire::ValueKind::Text: {
        std::string out = "N'";
        for (char c : v.bytes) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    case Wire::ValueKind::Blob: {
        static const char* hex = "0123456789ABCDEF";
        std::string out = "0x";
        for (unsigned char c : v.bytes) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        return out;
    }
    }
    return "NULL";
}

bool IntegerOf(const Wire::Value& v, int64_t& out) {
    switch (v.kind) {
    case Wire::ValueKind::Int: out = v.i; return true;
    case Wire::ValueKind::Real: out = static_cast<int64_t>(v.r); return true;
    case Wire::ValueKind::Text: {
        if (v.bytes.empty()) return false;
        char* end = nullptr;
        long long n = std::strtoll(v.bytes.c_str(), &end, 10);
        while (end && *end == ' ') ++end;
        if (!end || *end) return false;
        out = n;
        return true;
    }
    default: return false;
    }
}

}  // namespace

void Session::SetClient(const Trace::ClientContext& client) {
    m_client = client;
    m_client.spid = m_spid;
    m_client.login = m_login;
    if (m_client.serverName.empty()) m_client.serverName = Catalog::ServerName(m_config);
}

bool Session::DatabaseOfSchema(const std::string& schema, std::string& name, int32_t& dbid) {
    for (const auto& [lower, attached] : m_attached) {
        if (attached != schema) continue;
        Catalog::DatabaseEntry entry;
        if (!Catalog::FindDatabase(m_dir, lower, entry)) return false;
        name = entry.name;
        dbid = entry.dbid;
        return true;
    }
    return false;
}

Trace::TraceEvent Session::SessionEvent(uint16_t eventClass) const {
    T::ClientContext client = m_client;
    client.spid = m_spid;
    client.login = m_login;
    if (client.serverName.empty()) client.serverName = Catalog::ServerName(m_config);
    T::TraceEvent e = T::ClientEvent(eventClass, client);
    Catalog::DatabaseEntry entry;
    if (Catalog::FindDatabase(m_dir, m_currentDb, entry)) e.SetInt(T::Col::DatabaseID, entry.dbid);
    return e;
}

void Session::Referenced(const TableRef& ref) {
    if (ref.schema == "temp") return;
    for (const TableRef& r : m_referenced)
        if (r.schema == ref.schema && Lower(r.table) == Lower(ref.table)) return;
    m_referenced.push_back(ref);
}

void Session::TraceStatementStarting(const std::string& text, const ProcFrame* frame) {
    const uint16_t eventClass = frame ? T::Event::SpStmtStarting : T::Event::SqlStmtStarting;
    if (!Traces().Wants(eventClass)) return;
    T::TraceEvent e = SessionEvent(eventClass);
    e.SetText(T::Col::TextData, text);
    e.SetInt(T::Col::NestLevel, m_procDepth + 1);
    if (frame) {
        std::string schema;
        Wire::Diag ignored;
        if (Schema("", schema, ignored)) {
            int32_t id = Catalog::ObjectId(m_db, frame->name, schema);
            if (id) e.SetInt(T::Col::ObjectID, id);
        }
    }
    Traces().Raise(e);
}

void Session::TraceObjectAccess(const Translated& st, bool succeeded) {
    if (!Traces().Wants(T::Event::AuditObjectPermission)) return;
    struct Access {
        std::string schema, name;
        int32_t permission;
    };
    std::vector<Access> accesses;
    const bool writes = st.kind == StmtKind::Insert || st.kind == StmtKind::Update || st.kind == StmtKind::Delete;
    for (const TableRef& r : m_referenced) {
        int32_t permission = 1;  // SELECT
        if (writes && r.schema == st.target.schema && Lower(r.table) == Lower(st.target.table))
            permission = st.kind == StmtKind::Insert ? 8 : st.kind == StmtKind::Update ? 2 : 16;
        accesses.push_back({r.schema, r.table, permission});
    }
    if (st.kind == StmtKind::Exec) {
        std::string schema;
        Wire::Diag ignored;
        if (Schema(st.database, schema, ignored)) accesses.push_back({schema, st.procName, 32});  // EXECUTE
    }
    for (const Access& a : accesses) {
        StmtPtr find = PrepareRaw(m_db, "SELECT o.id, o.type, u.name, o.name FROM " + QuoteIdent(a.schema) +
                                            ".sysobjects o LEFT JOIN " + QuoteIdent(a.schema) +
                                            ".sysusers u ON u.uid = o.uid WHERE o.name = ?1 COLLATE NOCASE "
                                            "ORDER BY o.uid <> 1, o.uid LIMIT 1");
        if (!find) continue;
        BindText(find.get(), 1, a.name);
        if (sqlite3_step(find.get()) != SQLITE_ROW) continue;  // not an object of the catalogue
        const std::string type = ColumnText(find.get(), 1);
        // A procedure's check is on a procedure the database holds; the
        // system procedures are the server's own.
        if (a.permission == 32 && ObjectTypeOf(type) != 8) continue;
        T::TraceEvent e = SessionEvent(T::Event::AuditObjectPermission);
        std::string database;
        int32_t dbid = 0;
        if (DatabaseOfSchema(a.schema, database, dbid)) {
            e.SetInt(T::Col::DatabaseID, dbid);
            e.SetText(T::Col::DatabaseName, database);
        }
        e.SetInt(T::Col::ObjectID, sqlite3_column_int(find.get(), 0));
        if (int32_t objectType = ObjectTypeOf(type)) e.SetInt(T::Col::ObjectType, objectType);
        e.SetText(T::Col::ObjectOwner, ColumnText(find.get(), 2));
        e.SetText(T::Col::ObjectName, ColumnText(find.get(), 3));
        e.SetInt(T::Col::Permissions, a.permission);
        e.SetInt(T::Col::Success, succeeded ? 1 : 0);
        e.SetInt(T::Col::EventSubClass, 1);
        e.SetText(T::Col::TextData, m_statementText);
        e.SetInt(T::Col::NestLevel, m_procDepth + 1);
        Traces().Raise(e);
    }
}

void Session::TraceExceptions(const Wire::BatchReply& reply, size_t firstResult) {
    if (!Traces().Wants(T::Event::Exception)) return;
    for (size_t i = firstResult; i < reply.results.size(); ++i) {
        for (const Wire::Diag& d : reply.results[i].diags) {
            if (d.severity < 11) continue;
            T::TraceEvent e = SessionEvent(T::Event::Exception);
            e.SetInt(T::Col::Error, d.native);
            e.SetInt(T::Col::Severity, d.severity);
            e.SetInt(T::Col::State, d.state);
            Traces().Raise(e);
        }
    }
}

void Session::RefreshTraceInfo() {
    std::string err;
    ExecSql(std::string("CREATE TEMP TABLE IF NOT EXISTS \"") + kTraceInfoTable +
                "\" (traceid INT, property INT, value); DELETE FROM temp.\"" + kTraceInfoTable + "\"",
            err);
    StmtPtr insert = PrepareRaw(m_db, std::string("INSERT INTO temp.\"") + kTraceInfoTable + "\" VALUES (?1, ?2, ?3)");
    if (!insert) return;
    for (const T::TraceInfoRow& row : Traces().Info(0)) {
        sqlite3_reset(insert.get());
        sqlite3_bind_int(insert.get(), 1, row.traceId);
        sqlite3_bind_int(insert.get(), 2, row.property);
        switch (row.kind) {
        case T::TraceInfoRow::Kind::Null: sqlite3_bind_null(insert.get(), 3); break;
        case T::TraceInfoRow::Kind::Integer:
        case T::TraceInfoRow::Kind::BigInt: sqlite3_bind_int64(insert.get(), 3, row.integer); break;
        case T::TraceInfoRow::Kind::Text: BindText(insert.get(), 3, row.text); break;
        case T::TraceInfoRow::Kind::Time: BindText(insert.get(), 3, T::FormatTime(row.time)); break;
        }
        sqlite3_step(insert.get());
    }
}

bool Session::RunTraceProcedure(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply,
                                int32_t& status) {
    struct Signature {
        const char* name;
        std::vector<const char*> parameters;
        size_t required;
    };
    static const Signature kVersion8[] = {
        {"sp_trace_create", {"@traceid", "@options", "@tracefile", "@maxfilesize", "@stoptime"}, 2},
        {"sp_trace_setevent", {"@traceid", "@eventid", "@columnid", "@on"}, 4},
        {"sp_trace_setfilter", {"@traceid", "@columnid", "@logical_operator", "@comparison_operator", "@value"}, 5},
        {"sp_trace_setstatus", {"@traceid", "@status"}, 2},
    };
    if (m_config.version != 8) return false;
    const Signature* sig = nullptr;
    for (const Signature& s : kVersion8)
        if (st.procName == s.name) sig = &s;
    if (!sig) return false;
    auto fail = [&](int32_t native, const std::string& text) {
        m_lastError = AddErrorResult(MakeDiag(native, "42000", text), st.line, reply);
        status = 1;
        return true;
    };
    std::string upper = st.procName;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!Catalog::IsSysadmin(m_dir, m_login)) return fail(8189, "You do not have permission to run '" + upper + "'.");
    // The arguments by position, or by name.
    std::vector<const ExecArg*> bound(sig->parameters.size(), nullptr);
    size_t position = 0;
    for (const ExecArg& a : st.args) {
        size_t k = position;
        if (!a.name.empty()) {
            k = sig->parameters.size();
            for (size_t j = 0; j < sig->parameters.size(); ++j)
                if (Lower(a.name) == sig->parameters[j]) k = j;
            if (k == sig->parameters.size())
                return fail(8145, "'" + a.name + "' is not a parameter for procedure '" + st.procName + "'.");
        } else {
            ++position;
        }
        if (k >= bound.size()) return fail(8144, "Procedure or function " + st.procName + " has too many arguments specified.");
        bound[k] = &a;
    }
    auto value = [&](size_t k) {
        const ExecArg* a = bound[k];
        if (!a || a->useDefault) return Wire::Value();
        if (a->param >= 0 && static_cast<size_t>(a->param) < params.size()) return params[static_cast<size_t>(a->param)].value;
        return a->value;
    };
    for (size_t k = 0; k < sig->required; ++k) {
        // sp_trace_create's @traceid is an output: it needs a place, not a value.
        if (!bound[k] || (k > 0 && value(k).kind == Wire::ValueKind::Null && st.procName != "sp_trace_setfilter"))
            return fail(214, "Procedure expects parameter '" + std::string(sig->parameters[k]) + "' of type '" +
                                 (k == 2 && st.procName == "sp_trace_create" ? "nvarchar(245)" : "int") + "'.");
    }
    auto integer = [&](size_t k, int64_t& out) { return IntegerOf(value(k), out); };
    int64_t id = 0;
    if (st.procName != "sp_trace_create" && !integer(0, id))
        return fail(214, "Procedure expects parameter '@traceid' of type 'int'.");
    const int32_t traceId = static_cast<int32_t>(id);
    int32_t rc = T::Rc::Ok;
    if (st.procName == "sp_trace_create") {
        int64_t options = 0;
        if (!integer(1, options)) return fail(214, "Procedure expects parameter '@options' of type 'int'.");
        std::optional<std::string> file;
        if (Wire::Value f = value(2); f.kind == Wire::ValueKind::Text) file = f.bytes;
        std::optional<int64_t> maxMb;
        if (int64_t mb; value(3).kind != Wire::ValueKind::Null) {
            if (!integer(3, mb)) return fail(214, "Procedure expects parameter '@maxfilesize' of type 'bigint'.");
            maxMb = mb;
        }
        std::optional<T::TraceTime> stop;
        if (Wire::Value s = value(4); s.kind != Wire::ValueKind::Null) {
            T::TraceTime t;
            if (s.kind != Wire::ValueKind::Text || !T::ParseTime(s.bytes, t))
                return fail(214, "Procedure expects parameter '@stoptime' of type 'datetime'.");
            stop = t;
        }
        int32_t created = 0;
        rc = Traces().Create(static_cast<int32_t>(options), file, maxMb, stop, Catalog::ServerName(m_config), created);
        // The new trace's id goes to the output argument.
        const ExecArg& out = *bound[0];
        Wire::Value v = Wire::IntValue(created);
        if (!out.variable.empty()) {
            auto it = m_variables.find(out.variable);
            if (it != m_variables.end()) it->second.value = AsVariable(it->second.type, v);
        } else if (out.param >= 0 && static_cast<size_t>(out.param) < params.size()) {
            reply.outputs[static_cast<uint32_t>(out.param) + 1] = v;
        }
    } else if (st.procName == "sp_trace_setevent") {
        int64_t event = 0, column = 0, on = 0;
        if (!integer(1, event) || !integer(2, column) || !integer(3, on))
            return fail(214, "Procedure expects parameter '@eventid' of type 'int'.");
        rc = Traces().SetEvent(traceId, static_cast<int32_t>(event), static_cast<int32_t>(column), on != 0);
    } else if (st.procName == "sp_trace_setfilter") {
        int64_t column = 0, logical = 0, comparison = 0;
        if (!integer(1, column) || !integer(2, logical) || !integer(3, comparison))
            return fail(214, "Procedure expects parameter '@columnid' of type 'int'.");
        T::FilterArgument arg;
        Wire::Value v = value(4);
        const T::ColumnType type = T::TypeOf(static_cast<uint16_t>(column < 0 || column > 0xFFFF ? 0 : column));
        if (v.kind == Wire::ValueKind::Int ||
            (v.kind != Wire::ValueKind::Null && type != T::ColumnType::Text && type != T::ColumnType::Time &&
             IntegerOf(v, arg.integer))) {
            arg.kind = T::FilterArgument::Kind::Integer;
            IntegerOf(v, arg.integer);
        } else if (v.kind == Wire::ValueKind::Text) {
            arg.kind = T::FilterArgument::Kind::Text;
            arg.text = v.bytes;
        }
        rc = Traces().SetFilter(traceId, static_cast<int32_t>(column), static_cast<int32_t>(logical),
                                static_cast<int32_t>(comparison), arg);
    } else {
        int64_t newStatus = 0;
        if (!integer(1, newStatus)) return fail(214, "Procedure expects parameter '@status' of type 'int'.");
        // Audit Change Audit: a trace stopped records its own stop, and a
        // trace started its own start, as every other running trace does.
        T::TraceEvent change = SessionEvent(T::Event::AuditChangeAudit);
        change.columns.erase(T::Col::DatabaseID);
        std::string text = m_statementText;
        if (!m_statementText.empty() && m_statementText[0] == '{') {
            // A call through ODBC's escape comes as an RPC: its text is the
            // EXEC with the values in place.
            text = "exec " + st.procWritten;
            for (size_t k = 0; k < bound.size(); ++k) text += (k ? ", " : " ") + CallLiteral(value(k));
        }
        change.SetText(T::Col::TextData, text);
        change.SetInt(T::Col::Success, 1);
        const bool running = Traces().IsRunning(traceId);
        if (running && (newStatus == T::kStatusStop || newStatus == T::kStatusClose)) {
            change.SetInt(T::Col::EventSubClass, 2);
            Traces().Raise(change);
        }
        rc = Traces().SetStatus(traceId, static_cast<int32_t>(newStatus));
        if (rc == T::Rc::Ok && !running && newStatus == T::kStatusStart) {
            change.SetInt(T::Col::EventSubClass, 1);
            Traces().Raise(change);
        }
    }
    status = rc;
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
