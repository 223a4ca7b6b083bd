// The events the server raises into its traces as sessions work, and the
// trace procedures of SQL Server 2000 (sp_trace_*) and 7.0 (xp_trace_*).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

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

// A column of a result set the trace procedures give.
Wire::Column ResultColumn(const std::string& name, int16_t sqlType, uint32_t size, const char* typeName) {
    Wire::Column c;
    c.name = name;
    c.sqlType = sqlType;
    c.size = size;
    c.nullable = true;
    c.typeName = typeName;
    return c;
}

// The databases of each instance by lower-case name, as sysdatabases
// names them: an event of every statement names its database, and master
// need not be opened for each (the stand-in drops no database, and a new
// one is found on its first use).
bool FindDatabaseCached(const std::string& dir, const std::string& name, Catalog::DatabaseEntry& entry) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, Catalog::DatabaseEntry> known;  // guarded by mutex
    const auto key = std::make_pair(dir, Lower(name));
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = known.find(key);
        if (it != known.end()) {
            entry = it->second;
            return true;
        }
    }
    if (!Catalog::FindDatabase(dir, name, entry)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    known[key] = entry;
    return true;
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

bool Session::TakeStreamingTrace(T::TraceServer::Reader& reader, uint32_t& version7Mask) {
    const int32_t id = m_streamTrace;
    m_streamTrace = 0;
    version7Mask = m_config.version == 7 ? Traces().QueueMask(id) : 0;
    return id != 0 && Traces().OpenReader(id, reader);
}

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
        if (!FindDatabaseCached(m_dir, lower, entry)) return false;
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
    if (FindDatabaseCached(m_dir, m_currentDb, entry)) e.SetInt(T::Col::DatabaseID, entry.dbid);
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

void Session::TraceObjectAccess(const std::vector<ObjectAccess>& accesses, size_t allowed) {
    if (!Traces().Wants(T::Event::AuditObjectPermission)) return;
    for (size_t i = 0; i < accesses.size() && i <= allowed; ++i) {
        T::TraceEvent e = SessionEvent(T::Event::AuditObjectPermission);
        SetObjectColumns(e, accesses[i].object);
        e.SetInt(T::Col::Permissions, accesses[i].permission);
        e.SetInt(T::Col::Success, i < allowed ? 1 : 0);
        e.SetInt(T::Col::EventSubClass, 1);
        e.SetText(T::Col::TextData, m_statementText);
        e.SetInt(T::Col::NestLevel, m_procDepth + 1);
        Traces().Raise(e);
    }
}

bool Session::LookUpObject(const std::string& schema, const std::string& name, TracedObject& out) {
    StmtPtr find = PrepareRaw(m_db, "SELECT o.id, o.type, u.name, o.name, o.uid FROM " + QuoteIdent(schema) +
                                        ".sysobjects o LEFT JOIN " + QuoteIdent(schema) +
                                        ".sysusers u ON u.uid = o.uid WHERE o.name = ?1 COLLATE NOCASE "
                                        "ORDER BY o.uid <> 1, o.uid LIMIT 1");
    if (!find) return false;
    BindText(find.get(), 1, name);
    if (sqlite3_step(find.get()) != SQLITE_ROW) return false;
    out.schema = schema;
    out.id = sqlite3_column_int(find.get(), 0);
    out.type = ColumnText(find.get(), 1);
    out.owner = ColumnText(find.get(), 2);
    out.name = ColumnText(find.get(), 3);
    out.uid = sqlite3_column_int(find.get(), 4);
    return true;
}

void Session::Version7ObjectColumns(T::TraceEvent& e) const {
    // SQL Server 7.0 has neither ObjectType nor ObjectName: an object event
    // gives the object's sysobjects type (its two characters as a number)
    // as its subclass and the object's name as its text.
    if (m_config.version != 7) return;
    static const std::pair<int32_t, int32_t> kSubclasses[] = {
        {1, 0}, {2, 1}, {8, 8272}, {17, 8277}, {18, 8278}, {19, 8280}, {13, 21076}};
    const T::TraceValue* type = e.Find(T::Col::ObjectType);
    if (type)
        for (const auto& [objectType, subclass] : kSubclasses)
            if (type->integer == objectType) e.SetInt(T::Col::EventSubClass, subclass);
    if (const T::TraceValue* name = e.Find(T::Col::ObjectName)) e.SetText(T::Col::TextData, name->bytes);
}

void Session::SetObjectColumns(T::TraceEvent& e, const TracedObject& o) {
    std::string database;
    int32_t dbid = 0;
    if (DatabaseOfSchema(o.schema, database, dbid)) {
        e.SetInt(T::Col::DatabaseID, dbid);
        e.SetText(T::Col::DatabaseName, database);
    }
    if (o.id) e.SetInt(T::Col::ObjectID, o.id);
    if (int32_t objectType = ObjectTypeOf(o.type)) e.SetInt(T::Col::ObjectType, objectType);
    if (!o.owner.empty()) e.SetText(T::Col::ObjectOwner, o.owner);
    e.SetText(T::Col::ObjectName, o.name);
}

std::vector<Session::TracedObject> Session::ObjectsToDrop(const Translated& st) {
    std::vector<TracedObject> out;
    if ((st.kind != StmtKind::DropTable && st.kind != StmtKind::DropModule) ||
        !Traces().Wants(T::Event::ObjectDeleted))
        return out;
    for (const TableRef& t : st.dropTargets) {
        TracedObject o;
        if (LookUpObject(t.schema, t.table, o)) out.push_back(o);
    }
    return out;
}

void Session::TraceChanges(const Translated& st, bool succeeded, const std::vector<TracedObject>& dropped) {
    if (succeeded && (st.kind == StmtKind::DropTable || st.kind == StmtKind::DropModule)) {
        for (const TracedObject& o : dropped) {
            T::TraceEvent e = SessionEvent(T::Event::ObjectDeleted);
            SetObjectColumns(e, o);
            Version7ObjectColumns(e);
            Traces().Raise(e);
        }
        return;
    }
    if (succeeded && Traces().Wants(T::Event::ObjectCreated)) {
        TracedObject o;
        if ((st.kind == StmtKind::CreateTable || (st.kind == StmtKind::CreateModule && st.value == "CREATE")) &&
            LookUpObject(st.target.schema, st.target.table, o)) {
            T::TraceEvent e = SessionEvent(T::Event::ObjectCreated);
            SetObjectColumns(e, o);
            Version7ObjectColumns(e);
            Traces().Raise(e);
        } else if (st.kind == StmtKind::CreateIndex && !st.indexes.empty() &&
                   LookUpObject(st.target.schema, st.target.table, o)) {
            // An index is named within its table, whose id it carries.
            T::TraceEvent e = SessionEvent(T::Event::ObjectCreated);
            SetObjectColumns(e, o);
            e.SetInt(T::Col::ObjectType, 1);
            e.SetText(T::Col::ObjectName, st.indexes.front().name);
            Version7ObjectColumns(e);
            Traces().Raise(e);
        } else if (st.kind == StmtKind::CreateDatabase) {
            T::TraceEvent e = SessionEvent(T::Event::ObjectCreated);
            Catalog::DatabaseEntry entry;
            if (Catalog::FindDatabase(m_dir, st.database, entry)) e.SetInt(T::Col::DatabaseID, entry.dbid);
            e.SetInt(T::Col::ObjectType, 2);
            e.SetText(T::Col::ObjectName, st.database);
            e.SetText(T::Col::DatabaseName, st.database);
            Version7ObjectColumns(e);
            Traces().Raise(e);
        }
    }
    if (st.kind != StmtKind::Permission) return;
    // GRANT (1), REVOKE (2) and DENY (3) of statement (102) or object
    // (103) permissions, one event for each grantee.
    const bool object = !st.target.table.empty();
    const uint16_t eventClass = object ? T::Event::AuditObjectGdr : T::Event::AuditStatementGdr;
    if (!Traces().Wants(eventClass)) return;
    static const std::pair<const char*, int32_t> kObjectBits[] = {
        {"SELECT", 1}, {"UPDATE", 2}, {"REFERENCES", 4}, {"INSERT", 8}, {"DELETE", 16}, {"EXECUTE", 32}, {"ALL", 63}};
    static const std::pair<const char*, int32_t> kStatementBits[] = {
        {"CREATE DATABASE", 1}, {"CREATE TABLE", 2}, {"CREATE PROCEDURE", 4}, {"CREATE VIEW", 8},
        {"CREATE RULE", 16}, {"CREATE DEFAULT", 32}, {"BACKUP DATABASE", 64}, {"BACKUP LOG", 128},
        {"CREATE FUNCTION", 512}, {"ALL", 1023}};
    int32_t permissions = 0;
    for (const std::string& p : st.options) {
        if (object) {
            for (const auto& [name, bit] : kObjectBits)
                if (p == name) permissions |= bit;
        } else {
            for (const auto& [name, bit] : kStatementBits)
                if (p == name) permissions |= bit;
        }
    }
    const int32_t subclass = st.value == "GRANT" ? 1 : st.value == "REVOKE" ? 2 : 3;
    TracedObject o;
    const bool found = object && LookUpObject(st.target.schema, st.target.table, o);
    for (const std::string& grantee : st.names) {
        T::TraceEvent e = SessionEvent(eventClass);
        if (found) SetObjectColumns(e, o);
        e.SetInt(T::Col::EventSubClass, subclass);
        e.SetInt(T::Col::Permissions, permissions);
        e.SetInt(T::Col::Success, succeeded ? 1 : 0);
        e.SetText(T::Col::TextData, m_statementText);
        e.SetText(T::Col::TargetUserName, grantee);
        if (!object) e.SetText(T::Col::DatabaseName, m_currentDb);
        Traces().Raise(e);
    }
}

void Session::TraceSecurityProcedure(const std::string& name, const std::vector<Wire::Param>& args,
                                     bool succeeded) {
    // The audit event of each security procedure, its subclass and the
    // columns its arguments fill.
    struct Audit {
        const char* procedure;
        uint16_t eventClass;
        int32_t subclass;
        uint16_t first, second;  // the columns of its first two arguments (0: none)
    };
    static const Audit kAudits[] = {
        {"sp_addlogin", T::Event::AuditAddLogin, 1, T::Col::TargetLoginName, 0},
        {"sp_droplogin", T::Event::AuditAddLogin, 2, T::Col::TargetLoginName, 0},
        {"sp_adduser", T::Event::AuditAddDbUser, 3, T::Col::TargetLoginName, T::Col::TargetUserName},
        {"sp_grantdbaccess", T::Event::AuditAddDbUser, 3, T::Col::TargetLoginName, T::Col::TargetUserName},
        {"sp_dropuser", T::Event::AuditAddDbUser, 4, T::Col::TargetUserName, 0},
        {"sp_revokedbaccess", T::Event::AuditAddDbUser, 4, T::Col::TargetUserName, 0},
        {"sp_addrole", T::Event::AuditAddRole, 1, T::Col::TargetRoleName, 0},
        {"sp_droprole", T::Event::AuditAddRole, 2, T::Col::TargetRoleName, 0},
        {"sp_addapprole", T::Event::AuditAddRole, 1, T::Col::TargetRoleName, 0},
        {"sp_dropapprole", T::Event::AuditAddRole, 2, T::Col::TargetRoleName, 0},
        {"sp_addrolemember", T::Event::AuditAddMemberToDbRole, 1, T::Col::TargetRoleName, T::Col::TargetUserName},
    };
    const Audit* audit = nullptr;
    for (const Audit& a : kAudits)
        if (name == a.procedure) audit = &a;
    if (!audit || !Traces().Wants(audit->eventClass)) return;
    auto arg = [&](size_t i) {
        return i < args.size() && args[i].value.kind == Wire::ValueKind::Text ? args[i].value.bytes : std::string();
    };
    T::TraceEvent e = SessionEvent(audit->eventClass);
    e.SetInt(T::Col::EventSubClass, audit->subclass);
    e.SetInt(T::Col::Success, succeeded ? 1 : 0);
    e.SetText(T::Col::TextData, m_statementText);
    if (audit->first) e.SetText(audit->first, arg(0));
    // A user added without a name of its own takes the login's.
    if (audit->second) e.SetText(audit->second, arg(1).empty() && audit->second == T::Col::TargetUserName ? arg(0) : arg(1));
    if (audit->eventClass != T::Event::AuditAddLogin) e.SetText(T::Col::DatabaseName, m_currentDb);
    Traces().Raise(e);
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
        {"sp_trace_getdata", {"@traceid", "@records"}, 1},
    };
    auto fail = [&](int32_t native, const std::string& text) {
        m_lastError = AddErrorResult(MakeDiag(native, "42000", text), st.line, reply);
        status = 1;
        return true;
    };
    if (st.procName == "sp_standin_trace_event") {
        // The stand-in's own: raises an event of any class into the running
        // traces, for the events no statement of the stand-in produces
        // (deadlocks, the error log, DBCC, backups, login property and
        // password changes, server roles, existing connections,
        // transactions, derived permissions). Arguments: the class, then
        // pairs of a column id and its value; the connection's columns are
        // filled unless given.
        if (!Catalog::IsSysadmin(m_dir, m_login)) {
            m_lastError = AddErrorResult(MakeDiag(229, "42000",
                                                  "EXECUTE permission denied on object 'sp_standin_trace_event', "
                                                  "database 'master', owner 'dbo'."),
                                         st.line, reply);
            status = 1;
            return true;
        }
        auto arg = [&](size_t k) {
            const ExecArg& a = st.args[k];
            if (a.param >= 0 && static_cast<size_t>(a.param) < params.size()) return params[static_cast<size_t>(a.param)].value;
            return a.value;
        };
        int64_t eventClass = 0;
        status = 1;
        if (st.args.empty() || st.args.size() % 2 == 0 || !IntegerOf(arg(0), eventClass) || eventClass < 0 ||
            eventClass > 0xFFFF)
            return fail(50000, "sp_standin_trace_event takes an event class and pairs of a column id and a value.");
        T::TraceEvent e = SessionEvent(static_cast<uint16_t>(eventClass));
        e.SetInt(T::Col::EventClass, eventClass);
        for (size_t k = 1; k + 1 < st.args.size(); k += 2) {
            int64_t column = 0;
            if (!IntegerOf(arg(k), column) || T::TypeOf(static_cast<uint16_t>(column < 0 || column > 0xFFFF ? 0 : column)) ==
                                                   T::ColumnType::None)
                return fail(50000, "sp_standin_trace_event: argument " + std::to_string(k + 1) +
                                       " is no trace column id.");
            const uint16_t c = static_cast<uint16_t>(column);
            Wire::Value v = arg(k + 1);
            int64_t number = 0;
            T::TraceTime time;
            switch (T::TypeOf(c)) {
            case T::ColumnType::Int:
            case T::ColumnType::BigInt:
                if (!IntegerOf(v, number)) return fail(50000, "sp_standin_trace_event: column " + std::to_string(c) + " takes a number.");
                e.SetInt(c, number);
                break;
            case T::ColumnType::Time:
                if (v.kind != Wire::ValueKind::Text || !T::ParseTime(v.bytes, time))
                    return fail(50000, "sp_standin_trace_event: column " + std::to_string(c) + " takes a time.");
                e.SetTime(c, time);
                break;
            case T::ColumnType::Text:
                if (v.kind == Wire::ValueKind::Null) e.columns.erase(c);
                else e.SetText(c, v.kind == Wire::ValueKind::Int ? std::to_string(v.i) : v.bytes);
                break;
            default: e.SetBytes(c, v.bytes); break;
            }
        }
        Traces().Raise(e);
        status = 0;
        return true;
    }
    if (m_config.version == 7) return RunQueueProcedure(st, params, reply, status);
    if (m_config.version != 8) return false;
    const Signature* sig = nullptr;
    for (const Signature& s : kVersion8)
        if (st.procName == s.name) sig = &s;
    if (!sig) return false;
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
    } else if (st.procName == "sp_trace_getdata") {
        // The rowset of a running rowset trace, a row per field; the rows
        // stream as the trace delivers them, until the trace stops, is
        // closed, the client cancels or the server shuts down.
        T::TraceServer::Reader probe;
        if (!Traces().OpenReader(traceId, probe)) {
            status = T::Rc::BadHandle;
            return true;
        }
        Wire::Result r;
        r.hasRows = true;
        r.columns = {ResultColumn("columnid", 4, 10, "int"), ResultColumn("length", 4, 10, "int"),
                     ResultColumn("data", -4, 2147483647, "image")};
        reply.results.push_back(std::move(r));
        reply.streaming = true;
        m_streamTrace = traceId;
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

bool Session::RunQueueProcedure(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply,
                                int32_t& status) {
    static const char* const kNames[] = {"xp_trace_addnewqueue", "xp_trace_seteventclassrequired",
                                         "xp_trace_pausequeue",  "xp_trace_restartqueue",
                                         "xp_trace_destroyqueue", "xp_trace_getevents"};
    if (std::none_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return st.procName == n; }))
        return false;
    if (!Catalog::IsSysadmin(m_dir, m_login)) {
        m_lastError = AddErrorResult(MakeDiag(229, "42000",
                                              "EXECUTE permission denied on object '" + st.procName +
                                                  "', database 'master', owner 'dbo'."),
                                     st.line, reply);
        status = 1;
        return true;
    }
    auto value = [&](size_t k) {
        if (k >= st.args.size()) return Wire::Value();
        const ExecArg& a = st.args[k];
        if (a.param >= 0 && static_cast<size_t>(a.param) < params.size()) return params[static_cast<size_t>(a.param)].value;
        return a.value;
    };
    auto integer = [&](size_t k) {
        int64_t v = 0;
        return IntegerOf(value(k), v) ? v : int64_t{-1};
    };
    // The extended procedures answer 0 for success and 1 for a failure.
    status = 1;
    if (st.procName == "xp_trace_addnewqueue") {
        // (max items, timeout, cpu, wait, column mask, @handle OUTPUT)
        if (st.args.size() < 6) return true;
        const uint32_t mask = static_cast<uint32_t>(integer(4)) | T::Version7Bit(T::Col::EventClass);
        int32_t id = 0;
        if (Traces().Create(T::kOptionRowset, std::nullopt, std::nullopt, std::nullopt, Catalog::ServerName(m_config),
                            id) != T::Rc::Ok)
            return true;
        Traces().SetQueueMask(id, mask);
        const ExecArg& out = st.args[5];
        Wire::Value v = Wire::IntValue(id);
        if (!out.variable.empty()) {
            auto it = m_variables.find(out.variable);
            if (it != m_variables.end()) it->second.value = AsVariable(it->second.type, v);
        } else if (out.param >= 0 && static_cast<size_t>(out.param) < params.size()) {
            reply.outputs[static_cast<uint32_t>(out.param) + 1] = v;
        }
        status = 0;
        return true;
    }
    const int32_t handle = static_cast<int32_t>(integer(0));
    if (!Traces().Exists(handle)) return true;
    if (st.procName == "xp_trace_seteventclassrequired") {
        const int64_t eventClass = integer(1);
        const bool on = integer(2) != 0;
        const uint32_t mask = Traces().QueueMask(handle);
        for (uint16_t c = 1; c <= T::kMaxColumn; ++c) {
            if (!(T::Version7Bit(c) & mask)) continue;
            if (Traces().SetEvent(handle, static_cast<int32_t>(eventClass), c, on, true) != T::Rc::Ok) return true;
        }
        status = 0;
        return true;
    }
    if (st.procName == "xp_trace_getevents") {
        // A row per event: its class, then the queue's columns in 7.0's
        // order; the rows stream as the queue delivers them.
        T::TraceServer::Reader probe;
        if (!Traces().OpenReader(handle, probe)) return true;
        const uint32_t mask = Traces().QueueMask(handle);
        Wire::Result r;
        r.hasRows = true;
        static const char* const kColumnNames[T::kMaxColumn + 1] = {
            "", "TextData", "BinaryData", "DatabaseID", "TransactionID", "ConnectionID", "NTUserName",
            "NTDomainName", "ClientHostName", "ClientProcessID", "ApplicationName", "SQLSecurityLoginName", "SPID",
            "Duration", "StartTime", "EndTime", "Reads", "Writes", "CPU", "Permissions", "Severity",
            "EventSubClass", "ObjectID", "Success", "IndexID", "IntegerData", "ServerName", "EventClass"};
        r.columns.push_back(ResultColumn("EventClass", 4, 10, "int"));
        for (uint16_t c : T::kVersion7ColumnOrder) {
            if (!(T::Version7Bit(c) & mask)) continue;
            switch (T::TypeOf(c)) {
            case T::ColumnType::Int: r.columns.push_back(ResultColumn(kColumnNames[c], 4, 10, "int")); break;
            case T::ColumnType::BigInt: r.columns.push_back(ResultColumn(kColumnNames[c], -2, 8, "binary")); break;
            case T::ColumnType::Time: r.columns.push_back(ResultColumn(kColumnNames[c], 93, 23, "datetime")); break;
            case T::ColumnType::Text: r.columns.push_back(ResultColumn(kColumnNames[c], -9, 4000, "nvarchar")); break;
            default: r.columns.push_back(ResultColumn(kColumnNames[c], -4, 2147483647, "image")); break;
            }
        }
        reply.results.push_back(std::move(r));
        reply.streaming = true;
        m_streamTrace = handle;
        status = 0;
        return true;
    }
    const int32_t newStatus = st.procName == "xp_trace_pausequeue"     ? T::kStatusStop
                              : st.procName == "xp_trace_restartqueue" ? T::kStatusStart
                                                                       : T::kStatusClose;
    // A queue with no event class yet has nothing to restart.
    const int32_t rc = Traces().SetStatus(handle, newStatus);
    status = rc == T::Rc::Ok || (rc == T::Rc::Unknown && newStatus == T::kStatusStart) ? 0 : 1;
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
