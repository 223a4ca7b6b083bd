// Security lines of a script: logins, users, roles and permissions, as
// the system tables' rows and the log records SQL Server writes for them.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

namespace {

// Object permission bits of syspermissions.actadd/actmod, and the action
// codes of sysprotects.
struct Permission {
    const char* name;
    uint16_t bit;
    // Written as decimal text to sysprotects.action, while bit is what syspermissions and the
    // change planning work with.
    uint8_t action;
};
// DoSecurity walks this table in order when it writes sysprotects, so the order here is also the
// order of those rows. The first three bits, mask 0x7, are the ones that accept a column list.
const Permission kObjectPermissions[] = {
    {"select", 0x1, 193}, {"update", 0x2, 197}, {"references", 0x4, 26},
    {"insert", 0x8, 195}, {"delete", 0x10, 196}, {"execute", 0x20, 224},
};
const Permission kStatementPermissions[] = {
    {"create-database", 0x1, 203}, {"create-table", 0x2, 198}, {"create-procedure", 0x4, 222},
    {"create-view", 0x8, 207},     {"create-rule", 0x10, 236}, {"create-default", 0x20, 233},
    {"backup-database", 0x40, 228}, {"backup-log", 0x80, 235}, {"create-function", 0x200, 178},
};
// Indexed by bit number, not by position in kStatementPermissions: CREATE FUNCTION sits at index 9
// because its bit is 1 << 9 = 0x200. A new name must go to the index of its bit.
const char* const kStatementNames[] = {"CREATE DATABASE", "CREATE TABLE", "CREATE PROCEDURE", "CREATE VIEW",
                                       "CREATE RULE", "CREATE DEFAULT", "BACKUP DATABASE", "BACKUP LOG",
                                       "", "CREATE FUNCTION"};

// The permission list of the changed bits, as the log reader names them.
std::string PermissionListText(uint16_t bits, bool statement) {
    // EXECUTE is left out of the test, so both 0x1F and 0x3F read as ALL.
    if (!statement && (bits & 0x1F) == 0x1F) return "ALL";
    if (statement && (bits & 0x5FF) == 0x5FF) return "ALL";
    static const char* const kObjectNames[] = {"SELECT", "UPDATE", "REFERENCES", "INSERT", "DELETE", "EXECUTE"};
    std::string s;
    // Names come out in bit order, whatever order the script used: insert,select gives 0x9 and the
    // text "SELECT, INSERT".
    for (unsigned i = 0; i < (statement ? 10u : 6u); ++i) {
        if (!(bits & (1u << i))) continue;
        const char* n = statement ? kStatementNames[i] : kObjectNames[i];
        if (!*n) continue;
        s += (s.empty() ? "" : ", ") + std::string(n);
    }
    return s;
}

}  // namespace

// Security: users, roles, members, logins and permissions.
bool Builder::DoSecurity(const std::string& verb) {
    const auto& w = m_line->words;
    // Guards the uses of w[1], the transaction label, and w[2], the name or permission list. The
    // branches check their exact word count later.
    if (w.size() < 3) return Fail("usage: " + verb + " T NAME ...");
    Xact* x = nullptr;
    if (!LogLabel(w[1], x)) return false;
    // Read once per line, so that the created and updated dates of a new row are equal.
    const std::string now = DateTimeText(TakeClock());
    // A negative result means that the name is unknown; the checks below rely on that.
    auto uidOf = [&](const std::string& name) { return UserUid(name); };
    if (verb == "adduser" || verb == "addrole") {
        if (!Words(3, (verb + " T NAME ...").c_str())) return false;
        const std::string& name = w[2];
        if (uidOf(name) >= 0) return Fail("user or role " + name + " exists");
        const bool role = verb == "addrole";
        // The counter moves on even when uid= then replaces the value, because the option is read
        // afterwards.
        uint64_t uid = role ? m_nextRoleUid++ : m_nextUserUid++;
        // An application role is a role of status 32 that has no owner.
        uint64_t approle = 0;
        // 32767 is the largest signed 16-bit value. The approle option is read for addrole only,
        // so approle stays 0 for a user.
        if (!OptNumber("uid", 32767, uid) || (role && !OptNumber("approle", 1, approle))) return false;
        std::string login = name, sid;
        if (const std::string* l = Opt("login")) login = *l;
        std::string owner = "dbo";
        if (role) {
            if (const std::string* o = Opt("owner")) owner = *o;
            if (uidOf(owner) < 0) return Fail("no owner " + owner);
        } else {
            // The sid is chosen in this order: sid= of the line, the sid of the matching
            // sysxlogins row, and last one made from the uid. A user can therefore be added
            // without its login existing.
            auto logins = SysRows("sysxlogins", {{"name", login}});
            if (const std::string* s = Opt("sid")) sid = *s;
            else if (!logins.empty()) sid = SysText("sysxlogins", *logins[0], "sid");
            else sid = MadeSid(uid);
        }
        BeginDdl(approle ? "add-approle" : role ? "add-role" : "add-user", name, 0, *x);
        std::map<std::string, std::string> row = {{"uid", std::to_string(uid)}, {"status", approle ? "32" : role ? "0" : "2"},
                                                  {"name", name}, {"createdate", now}, {"updatedate", now},
                                                  {"gid", "0"}, {"hasdbaccess", role ? "0" : "1"},
                                                  {"islogin", role ? "0" : "1"}, {"issqluser", role ? "0" : "1"},
                                                  {"issqlrole", role && !approle ? "1" : "0"},
                                                  {"isapprole", approle ? "1" : "0"}};
        // An ordinary role records its owner's uid in altuid and a user records its sid. An
        // application role gets neither column.
        if (role && !approle) row["altuid"] = std::to_string(uidOf(owner));
        else if (!role) row["sid"] = sid;
        if (!SysInsert(*x, "sysusers", row)) return false;
        const std::string add = approle ? "SP_ADDAPPROLE '" + name + "'"
                                : role  ? "SP_ADDROLE '" + name + "', '" + owner + "'"
                                        : "SP_GRANTDBACCESS '" + login + "', '" + name + "'";
        EndDdl(add, add);
        return true;
    }
    if (verb == "dropuser" || verb == "droprole") {
        if (!Words(3, (verb + " T NAME").c_str())) return false;
        const int uid = uidOf(w[2]);
        if (uid < 0) return Fail("no user or role " + w[2]);
        // The status must be read before the deletes below, since it decides the kind of DDL entry
        // and its text, and the row is gone afterwards.
        auto dropped = SysRows("sysusers", {{"uid", std::to_string(uid)}});
        const bool approle = !dropped.empty() && SysText("sysusers", *dropped[0], "status") == "32";
        BeginDdl(approle ? "drop-approle" : verb == "droprole" ? "drop-role" : "drop-user", w[2], 0, *x);
        // Memberships go before the sysusers row, in both directions: those where the uid is the
        // member and those where it is the group.
        if (!SysDelete(*x, "sysmembers", {{"memberuid", std::to_string(uid)}}) ||
            !SysDelete(*x, "sysmembers", {{"groupuid", std::to_string(uid)}}) ||
            !SysDelete(*x, "sysusers", {{"uid", std::to_string(uid)}}))
            return false;
        const std::string drop =
            (approle ? "SP_DROPAPPROLE '" : verb == "droprole" ? "SP_DROPROLE '" : "SP_REVOKEDBACCESS '") + w[2] + "'";
        EndDdl(drop, drop);
        return true;
    }
    if (verb == "addmember") {
        if (!Words(4, "addmember T ROLE MEMBER")) return false;
        const int role = uidOf(w[2]), member = uidOf(w[3]);
        if (role < 0 || member < 0) return Fail("no role " + w[2] + " or member " + w[3]);
        BeginDdl("add-member", w[2], 0, *x);
        if (!SysInsert(*x, "sysmembers", {{"memberuid", std::to_string(member)}, {"groupuid", std::to_string(role)}}))
            return false;
        EndDdl("SP_ADDROLEMEMBER '" + w[2] + "', '" + w[3] + "'", "SP_ADDROLEMEMBER '" + w[2] + "', '" + w[3] + "'");
        return true;
    }
    if (verb == "addlogin") {
        if (!Words(3, "addlogin T NAME [sid=0x..]")) return false;
        std::string sid;
        // Without sid= the seed is 0x100 plus the number of DDL entries in the manifest so far:
        // with 3 entries it is 0x103.
        if (const std::string* s = Opt("sid")) sid = *s;
        else sid = MadeSid(0x100 + m_manifest.ddl.size());
        BeginDdl("add-login", w[2], 0, *x);
        if (!SysInsert(*x, "sysxlogins",
                       {{"srvid", "NULL"}, {"sid", sid}, {"xstatus", "0"}, {"xdate1", now}, {"xdate2", now},
                        {"name", w[2]}, {"dbid", "1"}, {"language", "us_english"}}))
            return false;
        EndDdl("SP_ADDLOGIN '" + w[2] + "'", "SP_ADDLOGIN '" + w[2] + "'");
        return true;
    }
    // grant|deny|revoke T PERMS [object=NAME] user=NAME [columns=C,..]
    // [grant-option=1] [cascade=1] [grantor=NAME]: grant-option is WITH
    // GRANT OPTION of a grant and GRANT OPTION FOR of a revoke; grantor the
    // role of AS; columns the column list of SELECT, UPDATE and REFERENCES.
    // cascade=1 of a revoke or deny also revokes what the grantee granted
    // on to others, and what they granted on in turn: one DDL entry a row.
    if (!Words(3, (verb + " T PERMS [object=NAME] user=NAME [columns=C,..] [grant-option=1] [cascade=1] [grantor=NAME]")
                      .c_str()))
        return false;
    const std::string* object = Opt("object");
    const std::string* user = Opt("user");
    if (!user) return Fail(verb + " needs user=NAME");
    const int grantee = uidOf(*user);
    if (grantee < 0) return Fail("no user or role " + *user);
    // Only the presence of the option counts, here and for cascade; its value is not read.
    const bool grantOption = Opt("grant-option") != nullptr;
    const bool cascade = Opt("cascade") != nullptr;
    // Uid 1 is dbo, the grantor when the line names none. The statement text leaves out AS for it.
    int grantor = 1;
    if (const std::string* g = Opt("grantor")) {
        grantor = uidOf(*g);
        if (grantor < 0) return Fail("no user or role " + *g);
    }
    // Stays 0 for statement permissions, which belong to no object; the same value is then used as
    // the id in syspermissions and sysprotects.
    std::string objectId = "0";
    std::string objectName;
    if (object) {
        auto it = m_tables.find(Standin::Lower(*object));
        auto obj = SysRows("sysobjects", {{"name", *object}});
        // A sysobjects row wins over the builder's own table list. The list is the fallback for a
        // table that has no such row yet, and system tables are not accepted from it.
        if (!obj.empty())
            objectId = SysText("sysobjects", *obj[0], "id");
        else if (it != m_tables.end() && !it->second.system)
            objectId = std::to_string(it->second.table.objectId);
        else
            return Fail("no object " + *object);
        objectName = *object;
    }
    uint16_t bits = 0;
    // The permissions of an object, or the statement permissions.
    const Permission* const permBegin = object ? std::begin(kObjectPermissions) : std::begin(kStatementPermissions);
    const Permission* const permEnd = object ? std::end(kObjectPermissions) : std::end(kStatementPermissions);
    // The list is lowercased as a whole, so SELECT and select both match the table names.
    for (const std::string& p : SplitList(Standin::Lower(w[2]))) {
        bool found = false;
        if (p == "all") {
            // On an object, all leaves out execute (0x20) and gives 0x1F, which PermissionListText
            // turns back into ALL. For statements it takes every entry of the table.
            for (const Permission* q = permBegin; q != permEnd; ++q)
                if (!object || q->bit != 0x20) bits = static_cast<uint16_t>(bits | q->bit);
            found = true;
        }
        for (const Permission* q = permBegin; q != permEnd && !found; ++q)
            if (p == q->name) {
                bits = static_cast<uint16_t>(bits | q->bit);
                found = true;
            }
        if (!found) return Fail("unknown permission " + p);
    }
    // The column list: colids of the object's columns.
    std::vector<uint16_t> colids;
    std::string columnList;
    if (const std::string* cols = Opt("columns")) {
        if (!object) return Fail("columns= needs object=");
        // Any bit above the first three is refused: select,insert is 0x9 and leaves 0x8, and all
        // on an object leaves 0x18.
        if (bits & ~0x7) return Fail("columns= is of select, update and references only");
        auto it = m_tables.find(Standin::Lower(*object));
        const std::vector<std::string> names = SplitList(*cols);
        for (const std::string& name : names) {
            int colid = -1;
            // Tables the builder holds are searched in memory, where a dropped column counts as
            // absent. Other objects are looked up in syscolumns.
            if (it != m_tables.end()) {
                const int c = it->second.table.FindColumn(name);
                if (c >= 0 && !it->second.table.columns[static_cast<size_t>(c)].dropped)
                    colid = it->second.table.columns[static_cast<size_t>(c)].colid;
            } else if (auto rows = SysRows("syscolumns", {{"id", objectId}, {"name", name}}); !rows.empty()) {
                colid = std::stoi(SysText("syscolumns", *rows[0], "colid"));
            }
            // Catches a name that was not found, for which colid is still -1.
            if (colid <= 0) return Fail("no column " + name + " in " + *object);
            colids.push_back(static_cast<uint16_t>(colid));
        }
        columnList = JoinList(names);
    }
    // The object's syspermissions rows, as the statement finds them.
    PermissionRows rows;
    // Rows of all grantees and grantors are loaded, not just the pair of this statement, because a
    // cascade has to follow what the grantee granted on.
    for (LiveRow* r : SysRows("syspermissions", {{"id", objectId}})) {
        PermissionRow p;
        // The column text is signed, so the cast brings the bit mask back: -32768 becomes 0x8000.
        // The write below casts the other way.
        p.whole.actadd = static_cast<uint16_t>(std::stoi(SysText("syspermissions", *r, "actadd")));
        p.whole.actmod = static_cast<uint16_t>(std::stoi(SysText("syspermissions", *r, "actmod")));
        for (int i = 0; i < 3; ++i) {
            const std::string add = SysText("syspermissions", *r, kPermissionBitmapColumns[i][0]);
            const std::string mod = SysText("syspermissions", *r, kPermissionBitmapColumns[i][1]);
            // A NULL bitmap is not parsed and leaves its vector empty, which bitmapText later
            // writes as NULL again.
            if ((add != "NULL" && !ParseHexBytes(add, p.add[i])) || (mod != "NULL" && !ParseHexBytes(mod, p.mod[i])))
                return Fail("a syspermissions bitmap that is not hex");
        }
        rows[{std::stoi(SysText("syspermissions", *r, "grantee")), std::stoi(SysText("syspermissions", *r, "grantor"))}] = p;
    }
    std::vector<PermissionChange> changes;
    // The whole change is planned from the loaded rows before anything is written, so a refusal
    // here leaves the tables untouched.
    if (!PlanPermissionChange(verb, bits, colids, grantOption, cascade, grantee, grantor, rows, changes))
        return Fail(verb + " of a grantable permission needs cascade=1");
    if (changes.empty()) return Fail(verb + " changes no permission");
    // Public and dbo are answered without a lookup; a uid that has no sysusers row is shown as its
    // number.
    auto nameOf = [&](int uid) {
        if (uid == 0) return std::string("public");
        if (uid == 1) return std::string("dbo");
        auto u = SysRows("sysusers", {{"uid", std::to_string(uid)}});
        return u.empty() ? std::to_string(uid) : SysText("sysusers", *u[0], "name");
    };
    auto bitmapText = [](const std::vector<uint8_t>& b) { return b.empty() ? std::string("NULL") : HexText(b.data(), b.size()); };
    for (const PermissionChange& c : changes) {
        // Changes that follow from a cascade are logged as a revoke, even when the statement
        // itself is a deny.
        const std::string kind = c.cascaded ? "revoke" : verb;
        BeginDdl(kind.c_str(), objectName, static_cast<uint32_t>(std::stoul(objectId)), *x);
        const std::map<std::string, std::string> key = {
            {"id", objectId}, {"grantee", std::to_string(c.grantee)}, {"grantor", std::to_string(c.grantor)}};
        std::map<std::string, std::string> values = {
            {"actadd", std::to_string(static_cast<int16_t>(c.after.whole.actadd))},
            {"actmod", std::to_string(static_cast<int16_t>(c.after.whole.actmod))}};
        for (int i = 0; i < 3; ++i) {
            // An existing row gets only the bitmaps that differ. When there was nothing before,
            // all six are filled in, so that an inserted row has a value for each.
            if (c.after.add[i] != c.before.add[i] || c.before.Empty())
                values[kPermissionBitmapColumns[i][0]] = bitmapText(c.after.add[i]);
            if (c.after.mod[i] != c.before.mod[i] || c.before.Empty())
                values[kPermissionBitmapColumns[i][1]] = bitmapText(c.after.mod[i]);
        }
        // The row is looked up afresh for each change. No row means insert, nothing left
        // afterwards means delete, and otherwise the row is updated in place.
        auto found = SysRows("syspermissions", key);
        if (found.empty()) {
            std::map<std::string, std::string> row = key;
            row.insert(values.begin(), values.end());
            if (!SysInsert(*x, "syspermissions", row)) return false;
        } else if (c.after.Empty()) {
            if (!SysDelete(*x, "syspermissions", key)) return false;
        } else if (!SysUpdate(*x, "syspermissions", *found[0], values)) {
            return false;
        }
        // sysprotects: one row an action, protecttype and grantor, with
        // the columns it holds for.
        const std::vector<ProtectRow> before = ProtectRows(c.before, object != nullptr);
        const std::vector<ProtectRow> after = ProtectRows(c.after, object != nullptr);
        for (const Permission* q = permBegin; q != permEnd; ++q) {
            // Finds the row of the current action and the given protecttype, or null when there is
            // none.
            auto of = [&](const std::vector<ProtectRow>& list, int type) -> const ProtectRow* {
                for (const ProtectRow& p : list)
                    if (p.bit == q->bit && p.protecttype == type) return &p;
                return nullptr;
            };
            // Two passes per action, so that deletes come before inserts. If an action moves from
            // type 205 to 204, the 205 row is deleted in pass 0 and the 204 row added in pass 1,
            // although 204 comes first in the inner loop.
            for (int pass = 0; pass < 2; ++pass) {
                for (int type : {204, 205, 206}) {
                    const ProtectRow* was = of(before, type);
                    // Hides the outer now, which is the time text.
                    const ProtectRow* now = of(after, type);
                    // The columns value is kept out of the key, so a row whose column list alone
                    // changes is found and updated instead of replaced.
                    const std::map<std::string, std::string> pk = {
                        {"id", objectId}, {"uid", std::to_string(c.grantee)}, {"action", std::to_string(q->action)},
                        {"protecttype", std::to_string(type)}, {"grantor", std::to_string(c.grantor)}};
                    const std::string columns = now && now->hasColumns ? bitmapText(now->columns) : "NULL";
                    // The rows that go first, then the changed and new ones.
                    if (pass == 0 && was && !now && !SysDelete(*x, "sysprotects", pk)) return false;
                    if (pass == 1 && was && now && was->columns != now->columns) {
                        auto r = SysRows("sysprotects", pk);
                        if (r.empty() || !SysUpdate(*x, "sysprotects", *r[0], {{"columns", columns}})) return false;
                    }
                    if (pass == 1 && !was && now) {
                        std::map<std::string, std::string> row = pk;
                        row["columns"] = columns;
                        if (!SysInsert(*x, "sysprotects", row)) return false;
                    }
                }
            }
        }
        // The text names the bits that differ between the two states, not the ones typed in the
        // script.
        const uint16_t changed = ChangedPermissionBits(c.before, c.after);
        std::string text = kind == "grant" ? "GRANT" : kind == "deny" ? "DENY" : "REVOKE";
        // The parts are added in statement order, for example: REVOKE GRANT OPTION FOR SELECT ON t
        // (a) FROM [u] CASCADE AS [r].
        if (!c.cascaded && verb == "revoke" && grantOption && object) text += " GRANT OPTION FOR";
        text += " " + PermissionListText(changed, !object);
        if (object) text += " ON " + objectName;
        if (!columnList.empty()) text += " (" + columnList + ")";
        text += (kind == "revoke" ? " FROM [" : " TO [") + nameOf(c.grantee) + "]";
        if (kind == "grant" && grantOption && object) text += " WITH GRANT OPTION";
        // A cascaded entry goes by its own grantable flag; the statement's own entry goes by the
        // cascade option.
        if (object && (c.cascaded ? c.grantable : cascade)) text += " CASCADE";
        if (c.grantor != 1) text += " AS [" + nameOf(c.grantor) + "]";
        EndDdl(kind == "grant" ? "GRANT" : kind == "deny" ? "DENY" : "REVOKE", text);
    }
    return true;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
