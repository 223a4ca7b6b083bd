// GRANT, DENY and REVOKE with their options (WITH GRANT OPTION, GRANT
// OPTION FOR, CASCADE, AS) and REVOKE ALL of statement permissions: the
// rows of syspermissions and sysprotects as SQL Server 2000 keeps them, on
// a live image (logged through the builder, whose manifest holds the
// statement) and on a database of the catalogue alone.
#include "LiveImageFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

const char* const kScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n";

class SqlStandinLoggedPermission : public LiveImageTest {
protected:
    SqlStandinLoggedPermission() : LiveImageTest(kScript, 57) {}
    // A database without an image, with the table "orders".
    std::unique_ptr<Session> Plain() {
        Ok("CREATE DATABASE plain");
        std::unique_ptr<Session> s = NewSession("plain");
        EXPECT_TRUE(s->Ok()) << s->OpenError();
        return s;
    }
    // The texts of a query's rows (of one varchar column), joined by commas.
    std::string Texts(const std::string& sql, Session* s) {
        Wire::BatchReply r = Ok(sql, {}, s);
        auto sets = RowSets(r);
        std::string out;
        if (sets.empty()) return "(no rows)";
        for (const auto& row : sets[0]->rows) out += (out.empty() ? "" : ",") + row.at(0).bytes;
        return out;
    }
};

const char* const kOrders = "(SELECT id FROM sysobjects WHERE name = 'orders')";

struct PermissionCase {
    const char* what;
    std::string setup;
    std::string sql;
    std::string id;           // the object's id (a query), or "0" for statement permissions
    std::string permissions;  // public's syspermissions rows: grantor:actadd:actmod
    std::string protects;     // public's sysprotects rows: action:protecttype:grantor
    std::string text;         // the statement the manifest keeps on a live image
};

TEST_F(SqlStandinLoggedPermission, OptionsWriteTheRowsSqlServerKeeps) {
    const std::string create = "CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(20) NULL)";
    const std::string wgo = "; GRANT SELECT ON orders TO public WITH GRANT OPTION";
    const std::string role = "; EXEC sp_addrole 'clerks'; GRANT SELECT ON orders TO clerks WITH GRANT OPTION";
    const PermissionCase cases[] = {
        {"a grant with the grant option sets actadd and actmod", "", "GRANT SELECT, INSERT ON orders TO public WITH GRANT OPTION",
         kOrders, "1:9:9", "193:204:1,195:204:1", "GRANT SELECT, INSERT ON orders TO [public] WITH GRANT OPTION"},
        {"the grant option revoked keeps the grant", wgo, "REVOKE GRANT OPTION FOR SELECT ON orders FROM public CASCADE",
         kOrders, "1:1:0", "193:205:1", "REVOKE GRANT OPTION FOR SELECT ON orders FROM [public] CASCADE"},
        {"a grantable permission revoked with CASCADE", wgo, "REVOKE SELECT ON orders FROM public CASCADE", kOrders, "",
         "", "REVOKE SELECT ON orders FROM [public] CASCADE"},
        {"a grantable permission denied with CASCADE", wgo, "DENY SELECT ON orders TO public CASCADE", kOrders, "1:0:1",
         "193:206:1", "DENY SELECT ON orders TO [public] CASCADE"},
        {"GRANT OPTION FOR of a plain grant revokes it", "; GRANT SELECT ON orders TO public",
         "REVOKE GRANT OPTION FOR SELECT ON orders FROM public", kOrders, "", "",
         "REVOKE GRANT OPTION FOR SELECT ON orders FROM [public]"},
        {"a plain grant keeps a grantable permission grantable", wgo, "GRANT SELECT, INSERT ON orders TO public", kOrders,
         "1:9:1", "193:204:1,195:205:1", "GRANT INSERT ON orders TO [public]"},
        {"a grant after a deny", "; DENY SELECT ON orders TO public", "GRANT SELECT ON orders TO public", kOrders,
         "1:1:0", "193:205:1", "GRANT SELECT ON orders TO [public]"},
        {"AS a role that holds the grant option", role, "GRANT SELECT ON orders TO public AS clerks", kOrders,
         "16400:1:0", "193:205:16400", "GRANT SELECT ON orders TO [public] AS [clerks]"},
        {"REVOKE ALL takes every statement permission", "; GRANT CREATE TABLE, CREATE VIEW, BACKUP LOG TO public",
         "REVOKE ALL FROM public", "0", "", "", "REVOKE CREATE TABLE, CREATE VIEW, BACKUP LOG FROM [public]"},
    };
    for (bool live : {true, false}) {
        for (const PermissionCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (live ? " (live image)" : " (catalogue alone)"));
            TearDown();
            SetUp();
            std::unique_ptr<Session> plain = live ? nullptr : Plain();
            Session* s = live ? m_shop.get() : plain.get();
            Ok(create + c.setup, {}, s);
            const size_t ddlBefore = live ? Manifest().ddl.size() : 0;
            Ok(c.sql, {}, s);
            EXPECT_EQ(Texts("SELECT CONVERT(varchar(6), grantor) + ':' + CONVERT(varchar(6), actadd) + ':' + "
                                "CONVERT(varchar(6), actmod) FROM syspermissions WHERE grantee = 0 AND id = " + c.id +
                                " ORDER BY grantor",
                            s),
                      c.permissions);
            EXPECT_EQ(Texts("SELECT CONVERT(varchar(6), action) + ':' + CONVERT(varchar(6), protecttype) + ':' + "
                                "CONVERT(varchar(6), grantor) FROM sysprotects WHERE uid = 0 AND id = " + c.id +
                                " ORDER BY action",
                            s),
                      c.protects);
            if (!live) continue;
            const Image::ImageManifest& m = Manifest();
            ASSERT_EQ(m.ddl.size(), ddlBefore + 1);
            EXPECT_EQ(m.ddl.back().text, c.text);
        }
    }
}

// A grantable permission is revoked or denied only with CASCADE (4611), a
// grant AS a role needs the role's grant option (4613), and the grant
// option is of object permissions only: each refusal changes nothing.
TEST_F(SqlStandinLoggedPermission, RefusedOptionsChangeNothing) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY); EXEC sp_addrole 'clerks'");
    Shop("GRANT SELECT ON orders TO public WITH GRANT OPTION; GRANT SELECT ON orders TO clerks");
    // public passes its permission on to a role of its own granting.
    Shop("EXEC sp_addrole 'auditors'; GRANT SELECT ON orders TO auditors AS public");
    const std::string rows = "SELECT count(*) FROM syspermissions WHERE grantee = 0 AND actadd = 1 AND actmod = 1";
    struct Refused {
        const char* what;
        std::string sql;
        int32_t native;
    } cases[] = {
        {"a revoke without CASCADE", "REVOKE SELECT ON orders FROM public", 4611},
        {"the grant option revoked without CASCADE", "REVOKE GRANT OPTION FOR SELECT ON orders FROM public", 4611},
        {"a deny without CASCADE", "DENY SELECT ON orders TO public", 4611},
        {"AS a role without the grant option", "GRANT SELECT ON orders TO public AS clerks", 4613},
        {"the grant option of a statement permission", "GRANT CREATE TABLE TO public WITH GRANT OPTION", 102},
        {"a cascade that would reach what public granted on", "REVOKE SELECT ON orders FROM public CASCADE", 50000},
        {"a deny cascading likewise", "DENY SELECT ON orders TO public CASCADE", 50000},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.sql, c.native);
        EXPECT_EQ(Count(rows, m_shop.get()), 1);
        EXPECT_EQ(Count("SELECT count(*) FROM sysprotects WHERE uid = 0 AND protecttype = 204", m_shop.get()), 1);
        EXPECT_EQ(Count("SELECT count(*) FROM syspermissions WHERE grantor = 0 AND actadd = 1", m_shop.get()), 1);
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
