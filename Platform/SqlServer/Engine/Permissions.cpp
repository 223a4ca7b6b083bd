// Object permissions: SELECT, INSERT, UPDATE and DELETE of tables and views
// and EXECUTE of procedures, checked as SQL Server 2000 checks them before
// a statement runs, from the syspermissions rows that GRANT, DENY and
// REVOKE keep (LoggedDdl.cpp).
//
// A login is a user of a database by its sid (sysusers.sid), dbo when it
// owns the database; sysadmin, dbo and the members of db_owner are not
// checked at all. A login that is no user of the database has public's
// rights alone. Objects reached through a procedure, trigger or view of
// the same owner are not checked (the ownership chain); EXEC ('...') runs
// under the caller's own rights.
#include <cstring>
#include <strings.h>

#include "Session.h"
#include "EngineSql.h"
#include "Errors.h"
#include "Instance.h"
#include "Text.h"

namespace SqlStandin {
namespace Engine {
namespace {

using Standin::Lower;

constexpr int32_t kSelect = 0x1, kUpdate = 0x2, kInsert = 0x8, kDelete = 0x10, kExecute = 0x20;
// The fixed database roles the check knows by uid.
constexpr int32_t kDbOwner = 16384, kDataReader = 16390, kDataWriter = 16391, kDenyDataReader = 16392,
                  kDenyDataWriter = 16393;

const char* PermissionWord(int32_t permission) {
    switch (permission) {
    case kSelect: return "SELECT";
    case kUpdate: return "UPDATE";
    case kInsert: return "INSERT";
    case kDelete: return "DELETE";
    default: return "EXECUTE";
    }
}

std::string TrimmedType(std::string type) {
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type;
}

bool Contains(const std::vector<int32_t>& v, int32_t x) {
    for (int32_t y : v)
        if (y == x) return true;
    return false;
}

}  // namespace

const Catalog::LoginInfo& Session::SessionLogin() {
    if (!m_loginInfo) {
        Catalog::LoginInfo info;
        // A login master no longer holds (dropped while connected) has no sid
        // and no role: public's rights alone.
        if (!Catalog::FindLogin(m_dir, m_login, info)) info = Catalog::LoginInfo{};
        m_loginInfo = info;
    }
    return *m_loginInfo;
}

bool Session::UserOf(const std::string& schema, DatabaseUser& user) {
    user = DatabaseUser{};
    const Catalog::LoginInfo& login = SessionLogin();
    if (login.sysadmin) {
        user.uid = 1;
        user.bypass = true;
        return true;
    }
    std::string database;
    int32_t dbid = 0;
    if (!DatabaseOfSchema(schema, database, dbid)) return false;
    const std::string key = Lower(database);
    auto owner = m_ownerSids.find(key);
    if (owner == m_ownerSids.end()) {
        std::string sid;
        if (!Catalog::DatabaseOwnerSid(m_dir, database, sid)) return false;
        owner = m_ownerSids.emplace(key, sid).first;
    }
    if (!login.sid.empty() && owner->second == login.sid) {
        user.uid = 1;
        user.bypass = true;
        return true;
    }
    const std::string q = QuoteIdent(schema) + ".";
    // The user of the login's sid; a user a database description gave no
    // sid is the login of its name.
    if (!login.sid.empty())
        if (StmtPtr s = PrepareRaw(m_db, "SELECT uid FROM " + q + "sysusers WHERE sid = ?1 AND issqlrole = 0 AND "
                                         "isapprole = 0 ORDER BY uid LIMIT 1")) {
            sqlite3_bind_blob(s.get(), 1, login.sid.data(), static_cast<int>(login.sid.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(s.get()) == SQLITE_ROW) user.uid = sqlite3_column_int(s.get(), 0);
        }
    if (user.uid < 0)
        if (StmtPtr s = PrepareRaw(m_db, "SELECT uid FROM " + q + "sysusers WHERE name = ?1 COLLATE NOCASE AND "
                                         "(sid IS NULL OR length(sid) = 0) AND issqlrole = 0 AND isapprole = 0 LIMIT 1")) {
            BindText(s.get(), 1, m_login);
            if (sqlite3_step(s.get()) == SQLITE_ROW) user.uid = sqlite3_column_int(s.get(), 0);
        }
    // The user's roles, and the roles those are members of in turn.
    if (user.uid >= 0) {
        StmtPtr s = PrepareRaw(m_db, "WITH RECURSIVE r(uid) AS (SELECT ?1 UNION SELECT m.groupuid FROM " + q +
                                         "sysmembers m JOIN r ON m.memberuid = r.uid) SELECT uid FROM r");
        if (!s) return false;
        sqlite3_bind_int(s.get(), 1, user.uid);
        while (sqlite3_step(s.get()) == SQLITE_ROW) user.principals.push_back(sqlite3_column_int(s.get(), 0));
    }
    if (!Contains(user.principals, 0)) user.principals.push_back(0);
    user.bypass = user.uid == 1 || Contains(user.principals, kDbOwner);
    return true;
}

bool Session::Holds(const DatabaseUser& user, const TracedObject& o, int32_t permission) {
    if (user.bypass || (user.uid >= 0 && o.uid == user.uid)) return true;
    const std::string type = TrimmedType(o.type);
    const bool data = type == "U" || type == "V";
    const bool reads = permission == kSelect;
    const bool writes = permission == kInsert || permission == kUpdate || permission == kDelete;
    if (data && ((reads && Contains(user.principals, kDenyDataReader)) ||
                 (writes && Contains(user.principals, kDenyDataWriter))))
        return false;
    bool granted = false, denied = false;
    std::string inList;
    for (int32_t p : user.principals) {
        if (!inList.empty()) inList += ',';
        inList += std::to_string(p);
    }
    std::string sql = "SELECT actadd, actmod FROM ";
    sql.append(QuoteIdent(o.schema)).append(".syspermissions WHERE id = ?1 AND grantee IN (").append(inList).append(")");
    StmtPtr s = PrepareRaw(m_db, sql);
    if (!s) return false;
    sqlite3_bind_int(s.get(), 1, o.id);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        const int32_t add = sqlite3_column_int(s.get(), 0), mod = sqlite3_column_int(s.get(), 1);
        // actadd alone: GRANT; actmod alone: DENY; both: GRANT WITH GRANT OPTION.
        if (add & permission) granted = true;
        else if (mod & permission) denied = true;
    }
    if (denied) return false;
    if (granted) return true;
    if (data && ((reads && Contains(user.principals, kDataReader)) || (writes && Contains(user.principals, kDataWriter))))
        return true;
    // public reads the system tables of every database.
    return type == "S" && reads;
}

std::vector<Session::ObjectAccess> Session::ObjectAccesses(const Translated& st) {
    std::vector<ObjectAccess> out;
    // sysadmin's statements are not checked: their objects are looked up
    // for the trace's events alone.
    if (SessionLogin().sysadmin && !Traces().Wants(Trace::Event::AuditObjectPermission)) return out;
    // The statements that read, write or run objects; DDL names its objects
    // without a permission check of this kind.
    switch (st.kind) {
    case StmtKind::Select:
    case StmtKind::SelectAssign:
    case StmtKind::Insert:
    case StmtKind::Update:
    case StmtKind::Delete:
    case StmtKind::Exec:
    case StmtKind::If:
    case StmtKind::DeclareCursor: break;
    default: return out;
    }
    const bool writes = st.kind == StmtKind::Insert || st.kind == StmtKind::Update || st.kind == StmtKind::Delete;
    const int32_t write = st.kind == StmtKind::Insert ? kInsert : st.kind == StmtKind::Update ? kUpdate : kDelete;
    auto same = [](const TableRef& a, const TableRef& b) {
        return a.schema == b.schema && strcasecmp(a.table.c_str(), b.table.c_str()) == 0;
    };
    auto add = [&](const TableRef& r, int32_t permission, int32_t throughOwner) {
        if (r.schema == "temp" || r.schema == "main" || r.globalTemp || r.table.empty()) return;
        for (const ObjectAccess& a : out)
            if (a.object.schema == r.schema && strcasecmp(a.object.name.c_str(), r.table.c_str()) == 0) return;
        ObjectAccess a;
        if (!LookUpObject(r.schema, r.table, a.object)) return;  // not an object of the catalogue
        a.permission = permission;
        a.throughOwner = throughOwner;
        out.push_back(std::move(a));
    };
    if (writes) {
        const bool viaView = !st.throughView.table.empty();
        add(viaView ? st.throughView : st.target, write, -1);
        if (viaView && !out.empty()) add(st.target, write, out.back().object.uid);
    }
    for (const TableRef& r : m_referenced) {
        // The table under a view written through is the view's to reach.
        if (writes && (same(r, st.target) || same(r, st.throughView))) continue;
        add(r, kSelect, -1);
    }
    if (st.kind == StmtKind::Exec) {
        std::string schema;
        Wire::Diag ignored;
        ObjectAccess a;
        // A procedure's check is on a procedure the database holds; the
        // system procedures are the server's own.
        if (Schema(st.database, schema, ignored) && schema != "temp" && schema != "main" &&
            LookUpObject(schema, st.procName, a.object) && TrimmedType(a.object.type) == "P") {
            a.permission = kExecute;
            out.push_back(std::move(a));
        }
    }
    return out;
}

bool Session::CheckObjectPermissions(const std::vector<ObjectAccess>& accesses, const ProcFrame* frame,
                                     size_t& allowed, Wire::Diag& denied) {
    allowed = 0;
    if (accesses.empty() || SessionLogin().sysadmin) {
        allowed = accesses.size();
        return true;
    }
    // The owner of the procedure or trigger the statement belongs to.
    int32_t moduleOwner = -1;
    if (frame && frame->id)
        if (StmtPtr s = PrepareRaw(m_db, "SELECT uid FROM " + QuoteIdent(frame->schema) + ".sysobjects WHERE id = ?1")) {
            sqlite3_bind_int(s.get(), 1, frame->id);
            if (sqlite3_step(s.get()) == SQLITE_ROW) moduleOwner = sqlite3_column_int(s.get(), 0);
        }
    std::map<std::string, DatabaseUser> users;  // by schema
    for (const ObjectAccess& a : accesses) {
        const TracedObject& o = a.object;
        const bool chained = (a.throughOwner >= 0 && a.throughOwner == o.uid) ||
                             (moduleOwner >= 0 && frame->schema == o.schema && moduleOwner == o.uid);
        if (!chained) {
            auto u = users.find(o.schema);
            if (u == users.end()) {
                DatabaseUser user;
                if (!UserOf(o.schema, user)) user = DatabaseUser{-1, {0}, false};
                u = users.emplace(o.schema, std::move(user)).first;
            }
            if (!Holds(u->second, o, a.permission)) {
                std::string database = o.schema;
                int32_t dbid = 0;
                DatabaseOfSchema(o.schema, database, dbid);
                denied = MakeDiag(229, "42000", std::string(PermissionWord(a.permission)) +
                                                    " permission denied on object '" + o.name + "', database '" +
                                                    database + "', owner '" + o.owner + "'.");
                denied.severity = 14;
                return false;
            }
        }
        ++allowed;
    }
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin
