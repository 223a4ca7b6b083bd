// CHECK and DEFAULT constraints, on a database of the instance and on a
// live image alike: each is a sysobjects row (xtype C or D, the table in
// parent_obj, the column's colid in info) with its expression's text in
// syscomments, a DEFAULT's id is its column's syscolumns.cdefault; a CHECK
// refuses a row that makes its condition false with 547 and changes
// nothing, a DEFAULT fills a column left out; ALTER TABLE adds them (WITH
// NOCHECK leaving the rows there unchecked) and drops them, also inside a
// transaction that is rolled back. On the live image the rows are the
// builder's, logged with the statement.
#include <cstdio>

#include "Bytes.h"
#include "LiveImageFixture.h"
#include "LogLayout.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

namespace L = Image::LogLayout;

const char* const kScript = kShopNotesImage;

// System tables' object ids in the log's row records.
constexpr uint32_t kSysobjects = 1, kSyscolumns = 3, kSyscomments = 6;

// syscomments.ctext of an ASCII text: UTF-16LE, as 0x and hex.
std::string Utf16Hex(const std::string& text) {
    std::string out = "0x";
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
        out += "00";
    }
    return out;
}

std::string Hex8(int64_t id) {
    char b[9];
    std::snprintf(b, sizeof b, "%08X", static_cast<uint32_t>(id));
    return b;
}

struct CatalogueCase {
    const char* what;
    std::string create;
    std::string table;
    // Each constraint: xtype, name ("%s" for its id in hex), info, its text.
    struct Row {
        const char* xtype;
        std::string name;
        int64_t info;
        std::string text;
    };
    std::vector<Row> rows;
    std::vector<std::string> cdefaults;  // each column and its default's name ("%s" the id)
};

class SqlStandinCheckDefault : public PlainAndLiveTest {
protected:
    SqlStandinCheckDefault() : PlainAndLiveTest(kScript, 57) {}
    std::string DbName() const { return Live() ? "shop" : "audited"; }
    std::vector<std::string> Query(const std::string& sql) { return Lines(Run(sql)); }
    // A statement refused with `native` and `message` (when given); on the
    // live image the log is left as it was.
    // `logged`: the statement's work is written and taken back.
    void Refused(const std::string& sql, int32_t native, const std::string& message = "", bool logged = false) {
        SCOPED_TRACE(sql);
        const size_t records = Live() ? Manifest().records.size() : 0;
        Wire::BatchReply r = Exec(sql, {}, Db());
        const Wire::Diag* e = FirstError(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, native) << e->message;
        if (!message.empty()) {
            EXPECT_EQ(e->message.substr(0, message.size()), message);
        }
        if (Live() && !logged) {
            EXPECT_EQ(Manifest().records.size(), records);
        }
    }
    // The table's C and D objects: xtype, name, info, the text's ctext.
    std::vector<std::string> Constraints(const std::string& table) {
        return Query("SELECT o.xtype, o.name, o.info, c.ctext FROM sysobjects o LEFT JOIN syscomments c ON c.id = o.id "
                     "WHERE o.parent_obj = object_id('" + table + "') AND o.xtype IN ('C', 'D') ORDER BY o.id");
    }
    std::vector<std::string> Cdefaults(const std::string& table) {
        return Query("SELECT c.name, coalesce(o.name, '-') FROM syscolumns c LEFT JOIN sysobjects o ON o.id = c.cdefault "
                     "WHERE c.id = object_id('" + table + "') ORDER BY c.colid");
    }
    int64_t Id(const std::string& name) { return Count("SELECT object_id('" + name + "')", Db()); }
    // The system table of each row record of the live image's last DDL.
    std::vector<uint32_t> LastDdlTables() {
        std::vector<uint32_t> tables;
        const Image::ManifestDdl d = Manifest().ddl.back();
        for (const Image::Lsn& lsn : d.lsns) {
            const std::vector<uint8_t> bytes = RecordBytes(lsn);
            tables.push_back(bytes.size() >= L::kRowObjectId + 4 ? Standin::GetU32(bytes.data() + L::kRowObjectId) : 0);
        }
        return tables;
    }

    // The catalogue holds the case's constraints and cdefaults.
    void ExpectCatalogue(const CatalogueCase& c) {
        const std::vector<std::string> ids =
            Query("SELECT id FROM sysobjects WHERE parent_obj = object_id('" + c.table + "') AND xtype IN ('C', 'D') ORDER BY id");
        ASSERT_EQ(ids.size(), c.rows.size());
        std::vector<std::string> want;
        std::map<std::string, std::string> named;  // the name pattern's name
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const CatalogueCase::Row& r = c.rows[i];
            std::string name = r.name;
            const size_t at = name.find("%s");
            if (at != std::string::npos) name.replace(at, 2, Hex8(std::stoll(ids[i])));
            named[r.name] = name;
            want.push_back(std::string(r.xtype) + "," + name + "," + std::to_string(r.info) + "," + Utf16Hex(r.text));
        }
        EXPECT_EQ(Constraints(c.table), want);
        std::vector<std::string> cdefaults;
        for (const std::string& d : c.cdefaults) {
            const size_t comma = d.find(',');
            const std::string pattern = d.substr(comma + 1);
            cdefaults.push_back(d.substr(0, comma + 1) + (named.count(pattern) ? named[pattern] : pattern));
        }
        EXPECT_EQ(Cdefaults(c.table), cdefaults);
    }
    // The system table of each row record of the live image's DDL entries
    // from `first` on, each entry's kind first (as 0).
    std::vector<std::pair<std::string, std::vector<uint32_t>>> DdlTables(size_t first) {
        std::vector<std::pair<std::string, std::vector<uint32_t>>> out;
        const std::vector<Image::ManifestDdl> ddl = Manifest().ddl;
        for (size_t i = first; i < ddl.size(); ++i) {
            std::vector<uint32_t> tables;
            for (const Image::Lsn& lsn : ddl[i].lsns) {
                const std::vector<uint8_t> bytes = RecordBytes(lsn);
                tables.push_back(bytes.size() >= L::kRowObjectId + 4 ? Standin::GetU32(bytes.data() + L::kRowObjectId) : 0);
            }
            out.emplace_back(ddl[i].kind, tables);
        }
        return out;
    }
};

// CREATE TABLE's constraints: their sysobjects rows with the names SQL
// Server makes up (9 characters of the table, 5 of the column, the id in
// hex), the column's colid in info (0 for a CHECK of several columns),
// the text as SQL Server 2000 writes it back, cdefault naming the default.
TEST_P(SqlStandinCheckDefault, CreateTableKeepsItsConstraintsInTheCatalogue) {
    const std::vector<CatalogueCase> cases = {
        {"a column's DEFAULT without a name", "CREATE TABLE d1 (a int NOT NULL, b int NULL DEFAULT 5)", "d1",
         {{"D ", "DF__d1__b__%s", 2, "(5)"}}, {"a,-", "b,DF__d1__b__%s"}},
        {"a named DEFAULT of a function, in its parentheses",
         "CREATE TABLE d2 (a int, stamp datetime CONSTRAINT df_stamp DEFAULT (getdate()))", "d2",
         {{"D ", "df_stamp", 2, "(getdate())"}}, {"a,-", "stamp,df_stamp"}},
        {"a column's CHECK", "CREATE TABLE c1 (qty int NULL CHECK (qty > 0))", "c1",
         {{"C ", "CK__c1__qty__%s", 1, "([qty] > 0)"}}, {"qty,-"}},
        {"a named CHECK of the table over two columns",
         "CREATE TABLE c2 (lo int, hi int, CONSTRAINT ck_range CHECK (lo <= hi AND hi < 100))", "c2",
         {{"C ", "ck_range", 0, "([lo] <= [hi] and [hi] < 100)"}}, {"lo,-", "hi,-"}},
        {"a CHECK of the table that reads one column is the column's",
         "CREATE TABLE c3 (k char(1), n int, CHECK (k IN ('a', 'b', 'c')))", "c3",
         {{"C ", "CK__c3__k__%s", 1, "([k] = 'c' or ([k] = 'b' or ([k] = 'a')))"}}, {"k,-", "n,-"}},
        {"a DEFAULT of a conversion and a CHECK of a function, in lower case",
         "CREATE TABLE f1 (code varchar(8) NULL CHECK (LEN(code) >= 2), d varchar(10) DEFAULT CONVERT(VARCHAR(10), GETDATE(), 101))",
         "f1", {{"C ", "CK__f1__code__%s", 1, "(len([code]) >= 2)"}, {"D ", "DF__f1__d__%s", 2, "(convert(varchar(10),getdate(),101))"}},
         {"code,-", "d,DF__f1__d__%s"}},
        {"long names cut to 9 and 5 characters, a CHECK and a DEFAULT on one column",
         "CREATE TABLE customer_orders (delivery_date int DEFAULT -1 CHECK (delivery_date <> 0))", "customer_orders",
         {{"D ", "DF__customer___deliv__%s", 1, "(-1)"}, {"C ", "CK__customer___deliv__%s", 1, "([delivery_date] <> 0)"}},
         {"delivery_date,DF__customer___deliv__%s"}},
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t ddl = Live() ? Manifest().ddl.size() : 0;
        Run(c.create);
        ExpectCatalogue(c);
        if (!Live()) continue;
        // The log: one CREATE TABLE with the constraints' sysobjects and
        // syscomments rows after the table's.
        ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
        const std::vector<uint32_t> tables = LastDdlTables();
        EXPECT_EQ(std::count(tables.begin(), tables.end(), kSysobjects), static_cast<long>(1 + c.rows.size()));
        EXPECT_EQ(std::count(tables.begin(), tables.end(), kSyscomments), static_cast<long>(c.rows.size()));
        ASSERT_FALSE(tables.empty());
        EXPECT_EQ(tables.back(), kSyscomments);
    }
}

struct RowCase {
    const char* what;
    std::string sql;
    int32_t native;        // 0: runs
    std::string message;   // of the error, "%s" for the column CHECK's id in hex
};

// A CHECK refuses what makes its condition false (NULL passes), an INSERT
// or UPDATE whole, with SQL Server 2000's text naming the constraint, the
// database, the table and a column CHECK's column; a DEFAULT fills a
// column left out and DEFAULT VALUES.
TEST_P(SqlStandinCheckDefault, ChecksRefuseRowsAndDefaultsFillThem) {
    Run("CREATE TABLE e (id int NOT NULL, qty int NULL CHECK (qty > 0), lo int NULL, hi int NULL, "
        "note varchar(10) NULL DEFAULT 'none', CONSTRAINT ck_e CHECK (lo <= hi))");
    Run("CREATE TABLE dv (a int NULL DEFAULT 7, b varchar(5) NULL CONSTRAINT df_b DEFAULT ('x'))");
    const std::string column = "COLUMN CHECK constraint 'CK__e__qty__%s'. The conflict occurred in database '" + DbName() +
                               "', table 'e', column 'qty'.";
    const std::string table = "TABLE CHECK constraint 'ck_e'. The conflict occurred in database '" + DbName() + "', table 'e'.";
    const std::vector<RowCase> cases = {
        {"a row that passes", "INSERT INTO e (id, qty) VALUES (1, 5)", 0, ""},
        {"a column CHECK's refusal", "INSERT INTO e (id, qty) VALUES (2, 0)", 547, "INSERT statement conflicted with " + column},
        {"NULL passes", "INSERT INTO e (id, qty, lo) VALUES (3, NULL, 4)", 0, ""},
        {"a table CHECK's refusal", "INSERT INTO e (id, lo, hi) VALUES (4, 5, 1)", 547, "INSERT statement conflicted with " + table},
        {"an UPDATE's refusal", "UPDATE e SET qty = -1 WHERE id = 1", 547, "UPDATE statement conflicted with " + column},
        {"a refused row takes the others of its statement back",
         "INSERT INTO e (id, qty) SELECT 10, 1 UNION ALL SELECT 11, -1", 547, "INSERT statement conflicted with " + column},
        {"an UPDATE of rows one of which fails", "UPDATE e SET hi = 4 - id", 547, "UPDATE statement conflicted with " + table},
        {"DEFAULT VALUES", "INSERT INTO dv DEFAULT VALUES", 0, ""},
        {"a column left out", "INSERT INTO dv (a) VALUES (1)", 0, ""},
    };
    const std::string qty = Hex8(Count("SELECT id FROM sysobjects WHERE parent_obj = object_id('e') AND xtype = 'C' AND info = 2", Db()));
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.native) {
            Run(c.sql);
            continue;
        }
        std::string message = c.message;
        if (const size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, qty);
        Refused(c.sql, c.native, message);
    }
    EXPECT_EQ(Query("SELECT id, qty, lo, hi, note FROM e ORDER BY id"),
              (std::vector<std::string>{"1,5,NULL,NULL,none", "3,NULL,4,NULL,none"}));
    EXPECT_EQ(Query("SELECT a, b FROM dv ORDER BY a"), (std::vector<std::string>{"1,x", "7,x"}));
}

// ALTER TABLE ADD CONSTRAINT: a CHECK is checked against the rows there
// (547, nothing written) unless WITH NOCHECK, then holds for new rows; a
// DEFAULT FOR a column fills it from then on, a second one is refused;
// DROP CONSTRAINT takes either away with its rows, and a column they are
// on cannot be dropped while they are.
TEST_P(SqlStandinCheckDefault, AlterTableAddsAndDropsThem) {
    Run("CREATE TABLE a (id int NOT NULL, qty int NULL)");
    Run("INSERT INTO a VALUES (1, 5) INSERT INTO a VALUES (2, -3)");
    const std::string db = DbName();
    Refused("ALTER TABLE a ADD CONSTRAINT ck_qty CHECK (qty > 0)", 547,
            "ALTER TABLE statement conflicted with COLUMN CHECK constraint 'ck_qty'. The conflict occurred in database '" + db +
                "', table 'a', column 'qty'.");
    Refused("ALTER TABLE a WITH CHECK ADD CONSTRAINT ck_qty CHECK (qty > 0)", 547);
    EXPECT_EQ(Constraints("a"), std::vector<std::string>{});
    const size_t ddl = Live() ? Manifest().ddl.size() : 0;
    Run("ALTER TABLE a WITH NOCHECK ADD CONSTRAINT ck_qty CHECK (qty > 0)");
    if (Live()) {
        ASSERT_EQ(Manifest().ddl.size(), ddl + 1);
        EXPECT_EQ(Manifest().ddl.back().kind, "create-constraint");
        EXPECT_EQ(LastDdlTables(), (std::vector<uint32_t>{kSysobjects, kSyscomments}));
    }
    EXPECT_EQ(Constraints("a"), std::vector<std::string>{"C ,ck_qty,2," + Utf16Hex("([qty] > 0)")});
    Refused("INSERT INTO a VALUES (3, -1)", 547);
    // The row there that the CHECK was not held against keeps its value
    // through an UPDATE of another column; an UPDATE of its column is
    // checked.
    Run("UPDATE a SET id = 20 WHERE id = 2");
    Refused("UPDATE a SET qty = qty WHERE id = 20", 547);
    Run("UPDATE a SET id = 2 WHERE id = 20");
    Run("ALTER TABLE a ADD DEFAULT 9 FOR qty");
    if (Live()) {
        EXPECT_EQ(LastDdlTables(), (std::vector<uint32_t>{kSysobjects, kSyscomments, kSyscolumns}));
    }
    const int64_t df = Count("SELECT id FROM sysobjects WHERE parent_obj = object_id('a') AND xtype = 'D'", Db());
    EXPECT_EQ(Cdefaults("a"), (std::vector<std::string>{"id,-", "qty,DF__a__qty__" + Hex8(df)}));
    Run("INSERT INTO a (id) VALUES (4)");
    Refused("ALTER TABLE a ADD CONSTRAINT df_again DEFAULT 1 FOR qty", 1781);
    Refused("ALTER TABLE a ADD CONSTRAINT ck_qty CHECK (id > 0)", 2714);
    Refused("ALTER TABLE a ADD DEFAULT 1 FOR nosuch", 1911);
    Refused("ALTER TABLE a DROP COLUMN qty", 5074);
    Run("ALTER TABLE a DROP CONSTRAINT ck_qty");
    if (Live()) {
        EXPECT_EQ(Manifest().ddl.back().kind, "drop-constraint");
    }
    Run("INSERT INTO a VALUES (5, -1)");
    Run("ALTER TABLE a DROP CONSTRAINT DF__a__qty__" + Hex8(df));
    if (Live()) {
        EXPECT_EQ(LastDdlTables(), (std::vector<uint32_t>{kSysobjects, kSyscomments, kSyscolumns}));
    }
    EXPECT_EQ(Constraints("a"), std::vector<std::string>{});
    EXPECT_EQ(Cdefaults("a"), (std::vector<std::string>{"id,-", "qty,-"}));
    Run("INSERT INTO a (id) VALUES (6)");
    EXPECT_EQ(Query("SELECT id, qty FROM a ORDER BY id"),
              (std::vector<std::string>{"1,5", "2,-3", "4,9", "5,-1", "6,NULL"}));
    Refused("ALTER TABLE a DROP CONSTRAINT ck_qty", 3728);
    Run("ALTER TABLE a DROP COLUMN qty");
    // A column added with its DEFAULT and CHECK: the rows there take the
    // default, which the CHECK holds against; then new rows.
    // (SQL Server adds the column, finds the rows against the CHECK and
    // takes the statement back.)
    Refused("ALTER TABLE a ADD bad int NOT NULL DEFAULT 0 CHECK (bad > 0)", 547,
            "ALTER TABLE statement conflicted with COLUMN CHECK constraint 'CK__a__bad__", true);
    EXPECT_EQ(Query("SELECT count(*) FROM syscolumns WHERE id = object_id('a') AND name = 'bad'"), std::vector<std::string>{"0"});
    Run("ALTER TABLE a ADD flag int NOT NULL CONSTRAINT df_flag DEFAULT 1 CONSTRAINT ck_flag CHECK (flag IN (0, 1))");
    const std::string colid = Query("SELECT colid FROM syscolumns WHERE id = object_id('a') AND name = 'flag'").at(0);
    EXPECT_EQ(Query("SELECT name, info FROM sysobjects WHERE parent_obj = object_id('a') AND xtype = 'C'"),
              std::vector<std::string>{"ck_flag," + colid});
    Refused("INSERT INTO a (id, flag) VALUES (7, 2)", 547);
    Run("INSERT INTO a (id) VALUES (8)");
    EXPECT_EQ(Query("SELECT count(*) FROM a WHERE flag = 1"), std::vector<std::string>{"6"});
}

struct AddedCase {
    CatalogueCase catalogue;  // create: the ALTER TABLE ADD, on a table (id int NOT NULL) with a row
    // The live log's DDL entries of the statement: kind and the system
    // table of each row record.
    std::vector<std::pair<std::string, std::vector<uint32_t>>> logged;
    std::string rows;         // SELECT * of the table after the ADD and an INSERT of id 2 alone
};

// ALTER TABLE ADD of a column with a DEFAULT makes the DEFAULT's D object
// as CREATE TABLE does (its name made up from 9 characters of the table, 5
// of the column and its id), its text in syscomments, its id in the
// column's cdefault; on a live image in the ADD's own log entry, after the
// column's syscolumns insert (which names it), before the rows there are
// rewritten and before a CHECK of the column. DROP CONSTRAINT takes it
// away, and the column's later rows are NULL.
TEST_P(SqlStandinCheckDefault, AnAddedColumnsDefaultIsItsObject) {
    constexpr uint32_t O = kSysobjects, C = kSyscolumns, T = kSyscomments;
    const std::vector<AddedCase> cases = {
        {{"a nullable column's DEFAULT without a name", "ALTER TABLE n1 ADD price int NULL DEFAULT 5", "n1",
          {{"D ", "DF__n1__price__%s", 2, "(5)"}}, {"id,-", "price,DF__n1__price__%s"}},
         {{"add-column", {O, C, O, T}}}, "1,NULL;2,5;"},
        {{"a named DEFAULT WITH VALUES", "ALTER TABLE n2 ADD tag varchar(6) NULL CONSTRAINT df_tag DEFAULT 'new' WITH VALUES",
          "n2", {{"D ", "df_tag", 2, "('new')"}}, {"id,-", "tag,df_tag"}},
         {{"add-column", {O, C, O, T}}}, "1,new;2,new;"},
        {{"a NOT NULL DEFAULT and a CHECK of the column: the DEFAULT first",
          "ALTER TABLE long_table_name ADD quantity smallint NOT NULL CHECK (quantity > 0) DEFAULT 7", "long_table_name",
          {{"D ", "DF__long_tabl__quant__%s", 2, "(7)"}, {"C ", "CK__long_tabl__quant__%s", 2, "([quantity] > 0)"}},
          {"id,-", "quantity,DF__long_tabl__quant__%s"}},
         {{"add-column", {O, C, O, T}}, {"create-constraint", {O, T}}}, "1,7;2,7;"},
        {{"two columns, one with a DEFAULT", "ALTER TABLE n3 ADD a int NULL, b char(2) NULL DEFAULT 'bb'", "n3",
          {{"D ", "DF__n3__b__%s", 3, "('bb')"}}, {"id,-", "a,-", "b,DF__n3__b__%s"}},
         {{"add-column", {O, C}}, {"add-column", {O, C, O, T}}}, "1,NULL,NULL;2,NULL,bb;"},
    };
    for (const AddedCase& c : cases) {
        const CatalogueCase& k = c.catalogue;
        SCOPED_TRACE(k.what);
        Run("CREATE TABLE " + k.table + " (id int NOT NULL)");
        Run("INSERT INTO " + k.table + " VALUES (1)");
        const size_t ddl = Live() ? Manifest().ddl.size() : 0;
        Run(k.create);
        ExpectCatalogue(k);
        if (Live()) {
            EXPECT_EQ(DdlTables(ddl), c.logged);
        }
        Run("INSERT INTO " + k.table + " (id) VALUES (2)");
        std::string rows;
        for (const std::string& r : Query("SELECT * FROM " + k.table + " ORDER BY id")) rows += r + ";";
        EXPECT_EQ(rows, c.rows);
        // DROP CONSTRAINT of the DEFAULT: its rows go, cdefault is 0 again.
        const std::vector<std::string> named =
            Query("SELECT name FROM sysobjects WHERE parent_obj = object_id('" + k.table + "') AND xtype = 'D'");
        ASSERT_EQ(named.size(), 1u);
        const int64_t id = Id(named[0]);
        Run("ALTER TABLE " + k.table + " DROP CONSTRAINT " + named[0]);
        EXPECT_EQ(Query("SELECT count(*) FROM sysobjects WHERE parent_obj = object_id('" + k.table + "') AND xtype = 'D'"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(Query("SELECT count(*) FROM syscomments WHERE id = " + std::to_string(id)), std::vector<std::string>{"0"});
        EXPECT_EQ(Query("SELECT count(*) FROM syscolumns WHERE id = object_id('" + k.table + "') AND cdefault <> 0"),
                  std::vector<std::string>{"0"});
        if (k.table != "long_table_name") {
            Run("INSERT INTO " + k.table + " (id) VALUES (3)");
            EXPECT_EQ(Query("SELECT count(*) FROM " + k.table + " WHERE id = 3 AND " + k.cdefaults.back().substr(
                                0, k.cdefaults.back().find(',')) + " IS NULL"),
                      std::vector<std::string>{"1"});
        }
    }
    // A rolled-back ADD leaves no D object, text or column behind, and the
    // column can be added again with its DEFAULT.
    Run("CREATE TABLE rb (id int NOT NULL)");
    Run("INSERT INTO rb VALUES (1)");
    const std::vector<std::string> objects = Query("SELECT count(*) FROM sysobjects");
    const std::vector<std::string> texts = Query("SELECT count(*) FROM syscomments");
    Run("BEGIN TRAN; ALTER TABLE rb ADD qty int NOT NULL DEFAULT 4; ROLLBACK TRAN");
    EXPECT_EQ(Query("SELECT count(*) FROM sysobjects"), objects);
    EXPECT_EQ(Query("SELECT count(*) FROM syscomments"), texts);
    EXPECT_EQ(Cdefaults("rb"), std::vector<std::string>{"id,-"});
    Run("ALTER TABLE rb ADD qty int NOT NULL DEFAULT 4");
    const int64_t df = Count("SELECT id FROM sysobjects WHERE parent_obj = object_id('rb') AND xtype = 'D'", Db());
    EXPECT_EQ(Cdefaults("rb"), (std::vector<std::string>{"id,-", "qty,DF__rb__qty__" + Hex8(df)}));
}

// Inside a transaction that is rolled back, an added CHECK and DEFAULT
// leave nothing behind and a dropped one is there again; on a live image
// the constraints and their checks are there after it is opened again
// from its files and kept script.
TEST_P(SqlStandinCheckDefault, RolledBackChangesLeaveTheConstraintsAsTheyWere) {
    Run("CREATE TABLE r (id int NOT NULL, qty int NULL CONSTRAINT ck_r CHECK (qty >= 0))");
    Run("BEGIN TRANSACTION");
    Run("ALTER TABLE r ADD CONSTRAINT ck_id CHECK (id < 100)");
    Run("ALTER TABLE r ADD CONSTRAINT df_qty DEFAULT 3 FOR qty");
    Run("ALTER TABLE r DROP CONSTRAINT ck_r");
    EXPECT_EQ(Query("SELECT name FROM sysobjects WHERE parent_obj = object_id('r') ORDER BY name"),
              (std::vector<std::string>{"ck_id", "df_qty"}));
    Run("ROLLBACK");
    EXPECT_EQ(Query("SELECT name FROM sysobjects WHERE parent_obj = object_id('r') ORDER BY name"),
              std::vector<std::string>{"ck_r"});
    EXPECT_EQ(Cdefaults("r"), (std::vector<std::string>{"id,-", "qty,-"}));
    Run("INSERT INTO r (id) VALUES (200)");
    Refused("INSERT INTO r VALUES (1, -1)", 547);
    EXPECT_EQ(Query("SELECT id, qty FROM r"), std::vector<std::string>{"200,NULL"});
    if (!Live()) return;
    Run("ALTER TABLE r ADD CONSTRAINT df_qty DEFAULT 3 FOR qty");
    const std::vector<std::string> constraints = Constraints("r");
    m_shop.reset();
    m_live.reset();
    ReleaseLiveDatabase(m_dataPath);
    m_shop = NewSession("shop", 57);
    EXPECT_EQ(Constraints("r"), constraints);
    Run("INSERT INTO r (id) VALUES (7)");
    Refused("INSERT INTO r VALUES (8, -1)", 547);
    EXPECT_EQ(Query("SELECT id, qty FROM r ORDER BY id"), (std::vector<std::string>{"7,3", "200,NULL"}));
}

// DROP TABLE takes the table's constraints with it, their texts too, and
// their names are free again.
TEST_P(SqlStandinCheckDefault, DropTableTakesItsConstraints) {
    const std::string create = "CREATE TABLE g (a int NULL CONSTRAINT ck_g CHECK (a > 0), b int NULL CONSTRAINT df_g DEFAULT 1)";
    Run(create);
    const std::vector<std::string> ids = Query("SELECT id FROM sysobjects WHERE parent_obj = object_id('g') ORDER BY id");
    ASSERT_EQ(ids.size(), 2u);
    Run("DROP TABLE g");
    EXPECT_EQ(Query("SELECT count(*) FROM sysobjects WHERE id IN (" + ids[0] + ", " + ids[1] + ")"), std::vector<std::string>{"0"});
    EXPECT_EQ(Query("SELECT count(*) FROM syscomments WHERE id IN (" + ids[0] + ", " + ids[1] + ")"), std::vector<std::string>{"0"});
    Run(create);
    Refused("INSERT INTO g (a) VALUES (0)", 547);
}

INSTANTIATE_TEST_SUITE_P(PlainAndLive, SqlStandinCheckDefault, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "LiveImage" : "PlainDatabase"; });

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
