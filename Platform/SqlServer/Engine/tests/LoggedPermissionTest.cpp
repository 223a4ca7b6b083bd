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

const char* const kLoggedPermissionScript = kShopNotesImage;

class SqlStandinLoggedPermission : public LiveImageTest {
protected:
    SqlStandinLoggedPermission() : LiveImageTest(kLoggedPermissionScript, 57) {}
    // A database without an image, with the table "orders".
    std::unique_ptr<Session> Plain() {
        Ok("CREATE DATABASE plain");
        std::unique_ptr<Session> s = NewSession("plain");
        EXPECT_TRUE(s->Ok()) << s->OpenError();
        return s;
    }
    // A fresh database for a case: the live image, or a database without
    // one (kept in `plain`), after `setup`; its session.
    Session* Fresh(bool live, const std::string& setup, std::unique_ptr<Session>& plain) {
        TearDown();
        SetUp();
        plain = live ? nullptr : Plain();
        Session* s = live ? m_shop.get() : plain.get();
        Ok(setup, {}, s);
        return s;
    }
    // The manifest's DDL entries after the first `before`: their texts.
    void ExpectDdlTexts(size_t before, const std::vector<std::string>& texts) {
        const Image::ImageManifest& m = Manifest();
        ASSERT_EQ(m.ddl.size(), before + texts.size());
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(m.ddl[before + i].text, texts[i]);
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
    // A query's rows, each its values (ShowValue) joined by colons, the
    // rows by commas.
    std::string Cells(const std::string& sql, Session* s) {
        Wire::BatchReply r = Ok(sql, {}, s);
        auto sets = RowSets(r);
        std::string out;
        if (sets.empty()) return "(no rows)";
        for (const auto& row : sets[0]->rows) {
            std::string line;
            for (const Wire::Value& v : row) line += (line.empty() ? "" : ":") + ShowValue(v);
            out += (out.empty() ? "" : ",") + line;
        }
        return out;
    }
    // The syspermissions rows of the object (grantee:grantor:actadd:actmod
    // and the six bitmaps) and its sysprotects rows
    // (uid:action:protecttype:grantor:columns).
    std::string PermissionRows(const std::string& id, Session* s) {
        return Cells("SELECT grantee, grantor, actadd, actmod, seladd, selmod, updadd, updmod, refadd, refmod FROM "
                     "syspermissions WHERE id = " + id + " ORDER BY grantee, grantor",
                     s);
    }
    std::string ProtectRows(const std::string& id, Session* s) {
        return Cells("SELECT uid, action, protecttype, grantor, columns FROM sysprotects WHERE id = " + id +
                         " ORDER BY uid, action, protecttype, grantor",
                     s);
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
            std::unique_ptr<Session> plain;
            Session* s = Fresh(live, create + c.setup, plain);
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
            if (live) ExpectDdlTexts(ddlBefore, {c.text});
        }
    }
}

// A grantable permission is revoked or denied only with CASCADE (4611), a
// grant AS a role needs the role's grant option (4613), and the grant
// option is of object permissions only: each refusal changes nothing. With
// CASCADE the deny also takes what the grantee granted on.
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
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.sql, c.native);
        EXPECT_EQ(Count(rows, m_shop.get()), 1);
        EXPECT_EQ(Count("SELECT count(*) FROM sysprotects WHERE uid = 0 AND protecttype = 204", m_shop.get()), 1);
        EXPECT_EQ(Count("SELECT count(*) FROM syspermissions WHERE grantor = 0 AND actadd = 1", m_shop.get()), 1);
    }
    // With CASCADE the deny reaches what public granted on: auditors' row
    // from public goes, clerks' own grant from dbo stays.
    const size_t ddlBefore = Manifest().ddl.size();
    Shop("DENY SELECT ON orders TO public CASCADE");
    EXPECT_EQ(Count("SELECT count(*) FROM syspermissions WHERE grantor = 0", m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM syspermissions WHERE grantee = 0 AND actadd = 0 AND actmod = 1", m_shop.get()), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM sysprotects WHERE grantor = 0", m_shop.get()), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM syspermissions WHERE grantee = 16400 AND actadd = 1", m_shop.get()), 1);
    ExpectDdlTexts(ddlBefore, {"DENY SELECT ON orders TO [public] CASCADE", "REVOKE SELECT ON orders FROM [auditors] AS [public]"});
}

// GRANT, DENY and REVOKE of columns keep, beside the whole object's
// actadd and actmod, syspermissions' bitmaps of SELECT, UPDATE and
// REFERENCES (bit 0 the state of the columns the bitmap does not name,
// bit n of colid n the other one), and a sysprotects row an action and
// protecttype with its columns (bit 0 set: every column but those of the
// further bits; SELECT and UPDATE of the whole table 0x01).
TEST_F(SqlStandinLoggedPermission, ColumnListsKeepTheirColumns) {
    // id, item and price: colids 1, 2 and 3 (bits 0x02, 0x04, 0x08).
    const std::string create = "CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(20) NULL, price money NULL)";
    const struct {
        const char* what;
        std::string setup, sql;
        std::string permissions;  // grantee:grantor:actadd:actmod:seladd:selmod:updadd:updmod:refadd:refmod
        std::string protects;     // uid:action:protecttype:grantor:columns
        std::string text;
    } cases[] = {
        {"a column list before ON", "", "GRANT SELECT (item, price) ON orders TO public",
         "0:1:0:0:0x0c:0x00:NULL:NULL:NULL:NULL", "0:193:205:1:0x0c", "GRANT SELECT ON orders (item, price) TO [public]"},
        {"a column list after the object", "", "GRANT UPDATE ON orders (item) TO public",
         "0:1:0:0:NULL:NULL:0x04:0x00:NULL:NULL", "0:197:205:1:0x04", "GRANT UPDATE ON orders (item) TO [public]"},
        {"a column revoked from a grant of the whole table leaves the others granted",
         "; GRANT SELECT ON orders TO public", "REVOKE SELECT (price) ON orders FROM public",
         "0:1:1:0:0x09:0x00:NULL:NULL:NULL:NULL", "0:193:205:1:0x09", "REVOKE SELECT ON orders (price) FROM [public]"},
        {"a column denied beside a grant of the whole table", "; GRANT SELECT ON orders TO public",
         "DENY SELECT (item) ON orders TO public", "0:1:1:0:0x05:0x04:NULL:NULL:NULL:NULL",
         "0:193:205:1:0x05,0:193:206:1:0x04", "DENY SELECT ON orders (item) TO [public]"},
        {"a grant of the whole table takes the column's place", "; GRANT SELECT (item) ON orders TO public",
         "GRANT SELECT ON orders TO public", "0:1:1:0:NULL:NULL:NULL:NULL:NULL:NULL", "0:193:205:1:0x01",
         "GRANT SELECT ON orders TO [public]"},
        {"the last column revoked takes the rows", "; GRANT SELECT (item) ON orders TO public",
         "REVOKE SELECT ON orders (item) FROM public", "", "",
         "REVOKE SELECT ON orders (item) FROM [public]"},
        {"columns with the grant option", "", "GRANT SELECT, UPDATE (item) ON orders TO public WITH GRANT OPTION",
         "0:1:0:0:0x04:0x04:0x04:0x04:NULL:NULL", "0:193:204:1:0x04,0:197:204:1:0x04",
         "GRANT SELECT, UPDATE ON orders (item) TO [public] WITH GRANT OPTION"},
        {"ALL of columns is SELECT, UPDATE and REFERENCES", "", "GRANT ALL (id) ON orders TO public",
         "0:1:0:0:0x02:0x00:0x02:0x00:0x02:0x00", "0:26:205:1:0x02,0:193:205:1:0x02,0:197:205:1:0x02",
         "GRANT SELECT, UPDATE, REFERENCES ON orders (id) TO [public]"},
        {"permissions of no columns hold NULL", "", "GRANT INSERT, SELECT, REFERENCES ON orders TO public",
         "0:1:13:0:NULL:NULL:NULL:NULL:NULL:NULL", "0:26:205:1:NULL,0:193:205:1:0x01,0:195:205:1:NULL",
         "GRANT SELECT, REFERENCES, INSERT ON orders TO [public]"},
    };
    for (bool live : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (live ? " (live image)" : " (catalogue alone)"));
            std::unique_ptr<Session> plain;
            Session* s = Fresh(live, create + c.setup, plain);
            const size_t ddlBefore = live ? Manifest().ddl.size() : 0;
            Ok(c.sql, {}, s);
            EXPECT_EQ(PermissionRows(kOrders, s), c.permissions);
            EXPECT_EQ(ProtectRows(kOrders, s), c.protects);
            if (live) ExpectDdlTexts(ddlBefore, {c.text});
        }
    }
}

// An unknown column gives 207, a column list of a permission that has no
// columns 4606, and a column of a grantable permission revoked without
// CASCADE 4611; none changes a row.
TEST_F(SqlStandinLoggedPermission, RefusedColumnListsChangeNothing) {
    Shop("CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(20) NULL)");
    Shop("GRANT SELECT (item) ON orders TO public WITH GRANT OPTION");
    const std::string permissions = PermissionRows(kOrders, m_shop.get());
    const std::string protects = ProtectRows(kOrders, m_shop.get());
    ASSERT_EQ(protects, "0:193:204:1:0x04");
    const struct {
        const char* what;
        std::string sql;
        int32_t native;
    } cases[] = {
        {"an unknown column", "GRANT SELECT (item, nosuch) ON orders TO public", 207},
        {"INSERT of columns", "GRANT INSERT (item) ON orders TO public", 4606},
        {"DELETE of columns after the object", "DENY SELECT, DELETE ON orders (item) TO public", 4606},
        {"a grantable column revoked without CASCADE", "REVOKE SELECT ON orders (item) FROM public", 4611},
        {"a statement permission with columns", "GRANT CREATE TABLE (item) TO public", 102},
        {"two column lists", "GRANT SELECT (item) ON orders (id) TO public", 102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefused(c.sql, c.native);
        EXPECT_EQ(PermissionRows(kOrders, m_shop.get()), permissions);
        EXPECT_EQ(ProtectRows(kOrders, m_shop.get()), protects);
    }
}

// REVOKE or DENY ... CASCADE takes the permission from the grantee and
// from everyone the grantee granted it to (their rows' grantor), in turn:
// clerks got SELECT WITH GRANT OPTION from dbo, passed it on to leads
// (AS clerks), who passed it on to bob (AS leads). bob's own grant from
// dbo is a second row of the same permission that differs only in its
// grantor, and stays.
TEST_F(SqlStandinLoggedPermission, CascadeFollowsTheChainOfGrants) {
    const std::string setup =
        "CREATE TABLE orders (id int NOT NULL PRIMARY KEY); EXEC sp_addrole 'clerks'; EXEC sp_addrole 'leads'; "
        "EXEC sp_addlogin 'bob'; EXEC sp_adduser 'bob'; "
        "GRANT SELECT ON orders TO clerks WITH GRANT OPTION; GRANT SELECT ON orders TO leads WITH GRANT OPTION AS clerks; "
        "GRANT SELECT ON orders TO bob AS leads; GRANT SELECT ON orders TO bob";
    // bob is uid 5, clerks 16400 and leads 16401.
    const std::string chain = "5:1:1:0:NULL:NULL:NULL:NULL:NULL:NULL,5:16401:1:0:NULL:NULL:NULL:NULL:NULL:NULL,"
                              "16400:1:1:1:NULL:NULL:NULL:NULL:NULL:NULL,16401:16400:1:1:NULL:NULL:NULL:NULL:NULL:NULL";
    const std::string bobFromDbo = "5:1:1:0:NULL:NULL:NULL:NULL:NULL:NULL";
    const struct {
        const char* what;
        std::string sql;
        std::string permissions, protects;
        std::vector<std::string> texts;  // the manifest's entries, in order
    } cases[] = {
        {"REVOKE ... CASCADE takes the chain", "REVOKE SELECT ON orders FROM clerks CASCADE", bobFromDbo,
         "5:193:205:1:0x01",
         {"REVOKE SELECT ON orders FROM [clerks] CASCADE", "REVOKE SELECT ON orders FROM [leads] CASCADE AS [clerks]",
          "REVOKE SELECT ON orders FROM [bob] AS [leads]"}},
        {"DENY ... CASCADE denies the grantee and revokes the chain", "DENY SELECT ON orders TO clerks CASCADE",
         bobFromDbo + ",16400:1:0:1:NULL:NULL:NULL:NULL:NULL:NULL", "5:193:205:1:0x01,16400:193:206:1:0x01",
         {"DENY SELECT ON orders TO [clerks] CASCADE", "REVOKE SELECT ON orders FROM [leads] CASCADE AS [clerks]",
          "REVOKE SELECT ON orders FROM [bob] AS [leads]"}},
        {"the grant option revoked with CASCADE keeps the grant and takes the chain",
         "REVOKE GRANT OPTION FOR SELECT ON orders FROM clerks CASCADE",
         bobFromDbo + ",16400:1:1:0:NULL:NULL:NULL:NULL:NULL:NULL", "5:193:205:1:0x01,16400:193:205:1:0x01",
         {"REVOKE GRANT OPTION FOR SELECT ON orders FROM [clerks] CASCADE",
          "REVOKE SELECT ON orders FROM [leads] CASCADE AS [clerks]", "REVOKE SELECT ON orders FROM [bob] AS [leads]"}},
        {"a cascade from the middle of the chain", "REVOKE SELECT ON orders FROM leads CASCADE AS clerks",
         bobFromDbo + ",16400:1:1:1:NULL:NULL:NULL:NULL:NULL:NULL", "5:193:205:1:0x01,16400:193:204:1:0x01",
         {"REVOKE SELECT ON orders FROM [leads] CASCADE AS [clerks]", "REVOKE SELECT ON orders FROM [bob] AS [leads]"}},
    };
    for (bool live : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (live ? " (live image)" : " (catalogue alone)"));
            std::unique_ptr<Session> plain;
            Session* s = Fresh(live, setup, plain);
            ASSERT_EQ(PermissionRows(kOrders, s), chain);
            // Two rows of bob's SELECT that differ only in their grantor.
            ASSERT_EQ(Texts("SELECT CONVERT(varchar(6), grantor) FROM sysprotects WHERE uid = 5 ORDER BY grantor", s),
                      "1,16401");
            const size_t ddlBefore = live ? Manifest().ddl.size() : 0;
            Ok(c.sql, {}, s);
            EXPECT_EQ(PermissionRows(kOrders, s), c.permissions);
            EXPECT_EQ(ProtectRows(kOrders, s), c.protects);
            if (live) ExpectDdlTexts(ddlBefore, c.texts);
        }
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
