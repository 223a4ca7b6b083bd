// The dictionary and the column descriptors against the SQL Server
// stand-in: an imaged database whose system tables describe the builder's
// tables (with a computed column, two collations, a heap, a non-unique and
// two unique clustered keys, a table owned by another user), served by the
// stand-in and read over ODBC; the version probe of versions 7 and 8; the
// table sizes of sp_spaceused; names with "]" and "'" in statements; and
// the same descriptors through a schema file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "DB.h"
#include "log/FileProxy.h"
#include "ImageBuilder.h"
#include "RowSlices.h"
#include "SchemaFileWriter.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "rows/page.h"

namespace fs = std::filesystem;

namespace {

using SqlStandin::Image::ImageManifest;
using SqlStandin::Image::ManifestTable;

// Each byte becomes one char16_t with no decoding, so this fits ASCII names only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Keeps the low byte of each code unit, so text beyond Latin-1 loses information. A null pointer
// gives an empty string, which lets a lookup that found nothing fail its comparison instead of
// crashing the test.
std::string Narrow(const char16_t* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

// One field of a database description, escaped as its format says.
std::string Field(const std::string& s) {
    // The marker has to leave here untouched: escaped like other text, its backslash would be
    // doubled and the field would hold two ordinary characters instead of a null.
    if (s == "\\N") return s;  // NULL
    std::string out;
    for (char c : s) {
        // A tab ends a field and a backslash starts an escape, so neither may appear raw. A line
        // break is not escaped, so no field may contain one.
        if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    return out;
}

// Builds one tab-separated line: the fields "a" and "b" give "row", tab, "a", tab, "b" and a line
// end. Fields are matched by position, so they must follow the column list of the "table" line
// above them.
std::string Row(const std::vector<std::string>& fields) {
    std::string line = "row";
    for (const std::string& f : fields) line.append("\t").append(Field(f));
    return line + "\n";
}

// The keys of amounts and codes are inserted out of order on purpose of the key test: on the page
// they must lie as -7, -5, -0.01, 0, 3, 12.5 and as 0x0001, 0x0100, 0x01FF, 0x02, 0xFF. The two
// entries rows share booked=5, which only a non-unique key allows, and accounts names no clustered
// column, so it stays a heap.
const char kImageScript[] =
    "database Ledger\n"
    "vlf size=256KB\n"
    "table accounts\n"
    "column accounts id int\n"
    "column accounts name varchar(30) null collation=SQL_Latin1_General_Pref_CP1_CI_AS\n"
    "column accounts kana nvarchar(20) null collation=Japanese_BIN\n"
    "column accounts open bit\n"
    "table entries clustered=booked unique=0\n"
    "column entries booked int\n"
    "column entries note varchar(20) null\n"
    "table amounts clustered=amount\n"
    "column amounts amount decimal(10,2)\n"
    "column amounts label varchar(10) null\n"
    "table codes clustered=code\n"
    "column codes code varbinary(8)\n"
    "begin T\n"
    "row insert T accounts id=1 name=Alice kana=x open=1\n"
    "row insert T entries booked=5 note=a\n"
    "row insert T entries booked=5 note=b\n"
    "row insert T amounts amount=3\n"
    "row insert T amounts amount=-5\n"
    "row insert T amounts amount=-7\n"
    "row insert T amounts amount=0\n"
    "row insert T amounts amount=12.5\n"
    "row insert T amounts amount=-0.01\n"
    "row insert T codes code=0x02\n"
    "row insert T codes code=0x0100\n"
    "row insert T codes code=0xFF\n"
    "row insert T codes code=0x0001\n"
    "row insert T codes code=0x01FF\n"
    "commit T\n";

// Ties the sysobjects rows of notes and tally to the sysusers row named clerk. All three must
// carry the same uid, or the owner name cannot be resolved.
constexpr uint32_t kClerkUid = 5;
// No row added here uses this id. It gets its columns only through the alias set in
// ColumnDescriptorsFromTheServer.
constexpr uint32_t kDroppedId = 99999;
// Objects only the catalogue holds: a table of the user clerk, and a table
// whose sysindexes row counts 128 data pages and 2 more used (1024 KB of
// data and 16 KB of index for sp_spaceused).
constexpr uint32_t kNotesId = 4000, kSizedId = 4001;
// A procedure of clerk's: not a table, so not in the dictionary's map.
constexpr uint32_t kTallyId = 4002;

// What the builder's description lacks, added to it: a computed column
// after the accounts table's last, the user clerk with a table of his own,
// and the sized table.
std::string SystemRows(const ManifestTable& accounts) {
    // The twelve fields of each syscolumns row below follow this order. In the "total" row the
    // eleventh field, iscomputed, is 1, and its colid is one past the last column of accounts, so
    // it collides with no stored column.
    const std::string columns =
        "table\tsyscolumns\tname,id,xtype,length,xprec,xscale,colid,xoffset,bitpos,colstat,iscomputed,collation\n";
    return "table\tsysobjects\tname,id,xtype,uid,type\n" +
           Row({"notes", std::to_string(kNotesId), "U", std::to_string(kClerkUid), "U"}) +
           Row({"sized", std::to_string(kSizedId), "U", "1", "U"}) +
           Row({"tally", std::to_string(kTallyId), "P", std::to_string(kClerkUid), "P"}) + columns +
           Row({"total", std::to_string(accounts.objectId), "56", "4", "10", "0",
                std::to_string(accounts.columns.size() + 1), "0", "0", "0", "1", "\\N"}) +
           Row({"text", std::to_string(kNotesId), "167", "80", "0", "0", "1", "-1", "0", "0", "0", "\\N"}) +
           Row({"n", std::to_string(kSizedId), "56", "4", "10", "0", "1", "4", "0", "0", "0", "\\N"}) +
           "table\tsysindexes\tid,indid,name,status,dpages,used,reserved\n" +
           Row({std::to_string(kSizedId), "0", "sized", "0", "128", "130", "136"}) +
           "table\tsysusers\tuid,status,name,isntgroup,issqlrole,isapprole\n" +
           Row({std::to_string(kClerkUid), "2", "clerk", "0", "0", "0"});
}

// The image and the server are built once and shared by all tests through the static members,
// while each test opens its own connections. Tests must therefore leave the served databases as
// they found them; the one table created below is a temporary one.
class DictionaryTest : public ::testing::Test {
protected:
    // The steps depend on each other: the image gives the manifest, the manifest gives the
    // description path and the object id of accounts, and both descriptions must be complete
    // before the server starts with the script that names them. A failure is kept in s_error,
    // which SetUp checks before every test.
    static void SetUpTestSuite() {
        s_dir = new SqlStandin::Testing::TempDir;
        const std::string dir = s_dir->Path();
        fs::create_directories(dir + "/machine");
        fs::create_directories(dir + "/image");
        SqlStandin::Image::BuildOptions options;
        options.outputDir = dir + "/image";
        s_manifest = new ImageManifest;
        std::string err;
        // Returning here leaves s_server null. That is harmless later, because SetUp stops each
        // test before it connects and deleting a null pointer does nothing.
        if (!SqlStandin::Image::BuildImage(kImageScript, options, *s_manifest, err)) {
            s_error = "image: " + err;
            return;
        }
        // The extra rows need the object id of accounts, which is known only after the build.
        // Append mode keeps what the builder wrote, and the temporary stream closes at the end of
        // the statement, so the text is in the file before the server reads it.
        for (const ManifestTable& t : s_manifest->tables)
            if (t.name == "accounts") std::ofstream(s_manifest->descriptionPath, std::ios::app) << SystemRows(t);
        // A second database whose name and table name need quoting.
        const std::string quoted = dir + "/quoted.desc";
        // The table has 2 data pages and 2 used pages, so no index pages: 2 * 8 KB = 16384 bytes,
        // the size NamesWithBracketsAndQuotes expects.
        std::ofstream(quoted) << "database\tLe]d'ger\t9\t8\nbase\n"
                              << "table\tsysobjects\tname,id,xtype,uid,type\n"
                              << Row({"o]'t", "4242", "U", "1", "U"})
                              << "table\tsyscolumns\tname,id,xtype,length,xprec,xscale,colid,xoffset,bitpos,colstat,"
                                 "iscomputed,collation\n"
                              << Row({"c]'1", "4242", "56", "4", "10", "0", "1", "4", "0", "0", "0", "\\N"})
                              << "table\tsysindexes\tid,indid,name,status,dpages,used,reserved\n"
                              << Row({"4242", "0", "o]'t", "0", "2", "2", "2"});
        // One instance serves both databases. The version given here is the 8 that the version
        // tests expect, and the login is the one Connect uses.
        const std::string script = dir + "/init.txt";
        SqlStandin::Testing::WriteFile(script, "version 8\nlogin sa secret master\ndescription " +
                                                   s_manifest->descriptionPath + "\ndescription " + quoted + "\n");
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        ::setenv("VANTREL_MACHINE_ROOT", (dir + "/machine").c_str(), 1);
        // The environment variables are set before this point because both the server's start and
        // the later ODBC connections depend on them.
        s_server = new SqlStandin::Testing::StandinProcess;
        if (!s_server->Start(dir + "/inst", dir + "/machine", script)) s_error = "server: " + s_server->Error();
    }
    // The server goes first, since it was started on files that lie under s_dir.
    static void TearDownTestSuite() {
        delete s_server;
        delete s_manifest;
        delete s_dir;
        s_server = nullptr;
        s_manifest = nullptr;
        s_dir = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null s_server
    // or an empty manifest. The product name is set anew each time because it is global state that
    // the trace-name lists depend on.
    void SetUp() override {
        ASSERT_TRUE(s_error.empty()) << s_error;
        g_SorbexSettings.product = "VANTREL";
    }

    // A connection whose current database is master, so every statement
    // that names the audited database must qualify what it reads.
    static std::unique_ptr<DB> Connect(const char* database = "master") {
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is
        // only recorded and the object is still returned to the caller.
        auto db = std::make_unique<DB>("(local)", database, "sa", "secret", nullptr);
        EXPECT_TRUE(db->isObjectReady()) << db->GetSTMTError();
        return db;
    }
    // Returns a reference into the manifest, valid until the suite is torn down.
    static const ManifestTable& Table(const std::string& name) {
        for (const ManifestTable& t : s_manifest->tables)
            if (t.name == name) return t;
        // A reference must be returned even for an unknown name. The failure is recorded and the
        // first table stands in, which requires a manifest with at least one table.
        ADD_FAILURE() << "no table " << name;
        return s_manifest->tables.front();
    }
    // One text value of the connection's first statement's first row.
    static std::string Scalar(DB& db, const char* sql) {
        // Runs on the connection's own statement handle. If an earlier call had left a cursor open
        // there, SQLExecDirect would fail and the result would be "(failed)", so the checks that
        // use Scalar also cover how the handle was left.
        SQLHSTMT h = db.hstmt[1];
        // The buffer starts zeroed and ODBC does not write it for a null value, so a null comes
        // back as an empty string and not as "(failed)".
        char text[256] = {};
        SQLLEN length = 0;
        std::string out = "(failed)";
        if (db.SQLSuccess(SQLExecDirect(h, SqlText(sql), SQL_NTS), h) &&
            db.SQLSuccess(SQLBindCol(h, 1, SQL_C_CHAR, text, sizeof text, &length), h) &&
            db.SQLSuccess(SQLFetch(h), h))
            out = text;
        // Both calls run after a failure too. Closing frees the handle for the next statement, and
        // unbinding removes the pointer to the local buffer, which a later fetch would otherwise
        // write to after this function has returned.
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        return out;
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite; the tests only borrow these
    // objects.
    static SqlStandin::Testing::TempDir* s_dir;
    static ImageManifest* s_manifest;
    static SqlStandin::Testing::StandinProcess* s_server;
    // Empty means that the setup succeeded.
    static std::string s_error;
};

SqlStandin::Testing::TempDir* DictionaryTest::s_dir = nullptr;
ImageManifest* DictionaryTest::s_manifest = nullptr;
SqlStandin::Testing::StandinProcess* DictionaryTest::s_server = nullptr;
std::string DictionaryTest::s_error;

TEST_F(DictionaryTest, VersionOfTheServer) {
    auto db = Connect();
    EXPECT_EQ(GetInstanceMajorVer(db.get()), 8);
    EXPECT_EQ(GetInstanceMajorVer(nullptr), 0);
    // The statement handle is left closed: the next statement runs on it.
    EXPECT_EQ(Scalar(*db, "select db_name()"), "master");

    // A SQL Server 7.0 instance: version 7, and every character column
    // compares as bytes since its syscolumns has no collations to ask for.
    SqlStandin::Testing::TempDir dir;
    // The second instance gets a machine root of its own, apart from the one the suite's server is
    // using.
    fs::create_directories(dir.Path() + "/machine");
    SqlStandin::Testing::WriteFile(dir.Path() + "/init.txt", "name SEVEN\nversion 7\nlogin sa secret master\n"
                                                              "description " + s_manifest->descriptionPath + "\n");
    // Declared after dir and so destroyed before it: the server object is gone by the time the
    // directory object is.
    SqlStandin::Testing::StandinProcess seven;
    ASSERT_TRUE(seven.Start(dir.Path() + "/inst", dir.Path() + "/machine", dir.Path() + "/init.txt"))
        << seven.Error();
    // The instance is found through its machine root; the suite's comes
    // back however the block ends.
    struct MachineRoot {
        explicit MachineRoot(const std::string& root) { ::setenv("VANTREL_MACHINE_ROOT", root.c_str(), 1); }
        // An ASSERT that fails inside the block returns from the whole test, and this destructor
        // still runs. Without it the tests that follow would look for the suite's server under the
        // wrong root.
        ~MachineRoot() { ::setenv("VANTREL_MACHINE_ROOT", (s_dir->Path() + "/machine").c_str(), 1); }
    };
    {
        // Declared before the connection, so the connection is closed while this root is still in
        // force.
        const MachineRoot root(dir.Path() + "/machine");
        DB old("(local)\\SEVEN", "master", "sa", "secret", nullptr);
        ASSERT_TRUE(old.isObjectReady()) << old.GetSTMTError();
        EXPECT_EQ(GetInstanceMajorVer(&old), 7);
        // No dictionary is passed: descriptors load without one, since it is optional here.
        CColDescHash hash(&old, "Ledger", nullptr);
        EXPECT_EQ(hash.GetServerVersion(), 7);
        CColumnDesc* desc = nullptr;
        ASSERT_EQ(hash.GetColumnDesc(Table("accounts").objectId, &desc), 1) << SbxGetLastErrorMsg();
        // The description also holds the computed column "total" as a fifth, which must be left
        // out on version 7 as well.
        ASSERT_EQ(desc->GetColCnt(), 4u);
        for (uint32_t i = 0; i < desc->GetColCnt(); ++i) {
            // The same table read from the version 8 server gives binary 0 and locale 0x409 for
            // its name column, so the result depends on the server's version and not on the table.
            EXPECT_EQ(desc->GetColumn(i).binary, 1u);
            EXPECT_EQ(desc->GetColumn(i).locale, 0u);
        }
    }
    seven.Stop();
}

// The connection stays in master throughout, so a statement that forgot to name Ledger would read
// master's system tables and miss these objects.
TEST_F(DictionaryTest, DictionaryOfTheAuditedDatabase) {
    auto db = Connect();
    CDBObject dictionary(db.get());
    ASSERT_EQ(dictionary.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(dictionary.GetDatabaseName(), "Ledger");
    for (const ManifestTable& t : s_manifest->tables) {
        SCOPED_TRACE(t.name);
        int found = 0;
        char type = 0;
        EXPECT_EQ(Narrow(dictionary.GetObjectName(t.objectId, &type, &found)), t.owner + "." + t.name);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(type, 'U');
        uint32_t id = 0;
        char idType = 0;
        // The name resolves in the audited database, not in master.
        EXPECT_EQ(dictionary.GetObjectIdByName("Ledger", Wide(t.owner + "." + t.name).c_str(), &id, &idType), 1)
            << SbxGetLastErrorMsg();
        EXPECT_EQ(id, t.objectId);
        // In sysindexes the table's own row has indid 1 when it is clustered and 0 when it is a
        // heap. The expected name is read from the server, so the test does not depend on how the
        // builder names its indexes.
        const std::string indid = t.clustered ? "1" : "0";
        EXPECT_EQ(Narrow(dictionary.GetIndexName(t.objectId, static_cast<uint16_t>(t.clustered ? 1 : 0))),
                  Scalar(*db, ("select name from Ledger..sysindexes where id = " + std::to_string(t.objectId) +
                               " and indid = " + indid)
                                  .c_str()));
    }
    // Owners come from the audited database's sysusers: clerk is unknown
    // to master's, and the name resolves only in the audited database.
    int found = 0;
    char type = 0;
    EXPECT_EQ(Narrow(dictionary.GetObjectName(kNotesId, &type, &found)), "clerk.notes");
    uint32_t id = 0;
    EXPECT_EQ(dictionary.GetObjectIdByName("Ledger", u"[clerk].[notes]", &id, nullptr), 1);
    EXPECT_EQ(id, kNotesId);
    // A table called notes exists, but it belongs to clerk. The owner part must count, not just
    // the table name.
    EXPECT_EQ(dictionary.GetObjectIdByName("Ledger", u"dbo.notes", &id, nullptr), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Invalid table name");
    // The database argument decides where the name is looked up, even though the dictionary was
    // loaded for Ledger.
    EXPECT_EQ(dictionary.GetObjectIdByName("master", u"clerk.notes", &id, nullptr), 0);

    // System tables are known as well, under their dbo. name and without it.
    EXPECT_EQ(dictionary.FindObjectIdByName(u"syscolumns", &id), 1);
    EXPECT_EQ(Narrow(dictionary.GetObjectName(id, &type, &found)), "dbo.syscolumns");
    EXPECT_EQ(type, 'S');

    EXPECT_EQ(Narrow(dictionary.GetUidName(kClerkUid)), "clerk");
    EXPECT_EQ(dictionary.IsGroupOrRole(16384), 1);
    EXPECT_EQ(dictionary.IsGroupOrRole(kClerkUid), 0);
    // An unknown uid comes back as its own digits, so callers always have a text to show in this
    // case; the login lookup below answers an empty SID with null instead.
    EXPECT_EQ(Narrow(dictionary.GetUidName(77)), "77");
    const uint8_t saSid[1] = {0x01};
    EXPECT_EQ(Narrow(dictionary.FindLoginBySid(saSid, 1)), "sa") << "the stand-in gives sa the SID 0x01";
    EXPECT_EQ(dictionary.FindLoginBySid(saSid, 0), nullptr);

    // An object the map lacks (a procedure) is asked of the server by id.
    EXPECT_EQ(dictionary.IsKnownObject(kTallyId), 0);
    std::u16string name;
    std::string typeText;
    EXPECT_EQ(dictionary.GetObjectInfo(kTallyId, &name, &typeText), 1);
    // This call returns the name in brackets, while GetObjectName returns it as plain owner.name.
    // The two forms must not be mixed when names are compared.
    EXPECT_EQ(Narrow(name.c_str()), "[clerk].[tally]");
    // The type column of sysobjects is two characters wide, so a one-letter type keeps its
    // trailing blank.
    EXPECT_EQ(typeText, "P ");
    EXPECT_EQ(dictionary.GetObjectInfo(kNotesId, &name, &typeText), 1);
    EXPECT_EQ(Narrow(name.c_str()), "[clerk].[notes]");
    EXPECT_EQ(typeText, "U ");
    EXPECT_EQ(dictionary.GetObjectInfo(424242, &name, &typeText), 0);

    // With the product name Vantrel the trace-name lists stay empty.
    const char16_t* next = nullptr;
    int end = 0;
    dictionary.ListNTNames();
    // An empty list is not an error: the call returns 1 and reports the end through its second
    // argument.
    EXPECT_EQ(dictionary.GetNextNTName(&next, &end), 1);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(Scalar(*db, "select db_name()"), "master");
}

// The list is walked by repeated calls that end with null, and one more call after the end must
// give null again. Only the presence of the five names is checked, so their order and further
// databases do not matter.
TEST_F(DictionaryTest, DatabasesOfTheServer) {
    auto db = Connect();
    CDBList list;
    ASSERT_EQ(list.Load(db.get()), 1);
    std::vector<std::string> names;
    while (const char16_t* n = list.GetNextDBName()) names.push_back(Narrow(n));
    for (const char* expected : {"master", "tempdb", "msdb", "Ledger", "Le]d'ger"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    EXPECT_EQ(list.GetNextDBName(), nullptr);
    EXPECT_EQ(list.Load(nullptr), 0);
}

// sp_spaceused texts of 1024 KB and 16 KB give 1,064,960 bytes; a temporary
// table is measured in tempdb and the connection returns to its database,
// also after a failure.
TEST_F(DictionaryTest, TableSpaceUsed) {
    // GetTableSpaceUsed takes no database name, so an ordinary table is measured in the
    // connection's current database, which has to be Ledger here.
    auto db = Connect("Ledger");
    // 1024 KB of data is 1048576 bytes and 16 KB of index is 16384, together 1064960. The 6 pages
    // that are reserved but not used are not counted.
    EXPECT_EQ(GetTableSpaceUsed(db.get(), u"sized"), 1064960u);
    EXPECT_EQ(GetTableSpaceUsed(db.get(), u"missing"), 0u);
    EXPECT_EQ(Scalar(*db, "select db_name()"), "Ledger");

    SQLHSTMT h = db->hstmt[1];
    // A # table is visible only to the connection that created it, so the measurement below must
    // use this same connection.
    ASSERT_TRUE(db->SQLSuccess(SQLExecDirect(h, SqlText("create table #work (a int, b varchar(100))"), SQL_NTS), h));
    SQLFreeStmt(h, SQL_CLOSE);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(db->SQLSuccess(
            SQLExecDirect(h, SqlText(("insert into #work values (1, '" + std::string(100, 'x') + "')").c_str()), SQL_NTS), h));
        SQLFreeStmt(h, SQL_CLOSE);
    }
    // The exact size is up to the server, so only its shape is checked: fifty rows of over 100
    // bytes take some space, and sizes reported in KB give a multiple of 1024.
    const uint64_t temporary = GetTableSpaceUsed(db.get(), u"#work");
    EXPECT_GT(temporary, 0u);
    EXPECT_EQ(temporary % 1024, 0u);
    EXPECT_EQ(Scalar(*db, "select db_name()"), "Ledger");
    EXPECT_EQ(GetTableSpaceUsed(db.get(), u"#absent"), 0u);
    EXPECT_EQ(Scalar(*db, "select db_name()"), "Ledger") << "back after a failure";

    struct Case {
        const char* text;
        uint64_t bytes;
    };
    // The number before the unit is multiplied by 1024, so "16 KB" gives 16384. Empty text and a
    // null pointer both count as 0.
    for (const Case& c : {Case{"1024 KB", 1048576}, Case{"16 KB", 16384}, Case{"0 KB", 0}, Case{"", 0}})
        EXPECT_EQ(SpaceUsedBytes(c.text), c.bytes) << c.text;
    EXPECT_EQ(SpaceUsedBytes(nullptr), 0u);
}

// Names that hold "]" and "'" go into statements quoted.
TEST_F(DictionaryTest, NamesWithBracketsAndQuotes) {
    auto db = Connect();
    CDBObject dictionary(db.get());
    ASSERT_EQ(dictionary.Load("Le]d'ger"), 1) << SbxGetLastErrorMsg();
    int found = 0;
    char type = 0;
    // The map holds the plain name. Doubling of "]" belongs only to the bracketed form and that of
    // "'" only to string literals.
    EXPECT_EQ(Narrow(dictionary.GetObjectName(4242, &type, &found)), "dbo.o]'t");
    uint32_t id = 0;
    // Inside brackets "]]" stands for one "]", so [o]]'t] means o]'t. The quote stays single here
    // because this is a name and not yet a literal.
    EXPECT_EQ(dictionary.GetObjectIdByName("Le]d'ger", u"dbo.[o]]'t]", &id, nullptr), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(id, 4242u);
    CColDescHash hash(db.get(), "Le]d'ger", &dictionary);
    CColumnDesc* desc = nullptr;
    ASSERT_EQ(hash.GetColumnDesc(4242, &desc), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(desc->GetColCnt(), 1u);
    EXPECT_EQ(Narrow(desc->GetColumn(0).name), "c]'1");

    auto inside = Connect("Le]d'ger");
    EXPECT_EQ(GetTableSpaceUsed(inside.get(), u"o]'t"), 16384u);
    // The quote in this text must not end the literal it is placed in. Taken whole, it is merely
    // the name of a table that does not exist, so the size is 0.
    EXPECT_EQ(GetTableSpaceUsed(inside.get(), u"x'; drop table o; --"), 0u);
    EXPECT_EQ(Scalar(*inside, "select count(*) from sysobjects where name = 'o]''t'"), "1");
}

// Column descriptors from the server's syscolumns: a heap, a non-unique
// clustered key, computed columns absent, collations, an unknown id.
TEST_F(DictionaryTest, ColumnDescriptorsFromTheServer) {
    auto db = Connect();
    CDBObject dictionary(db.get());
    ASSERT_EQ(dictionary.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    CColDescHash hash(db.get(), "Ledger", &dictionary);
    EXPECT_EQ(hash.GetServerVersion(), 8);

    CColumnDesc* heap = nullptr;
    ASSERT_EQ(hash.GetColumnDesc(Table("accounts").objectId, &heap), 1) << SbxGetLastErrorMsg();
    // Of the four columns left, name and kana are the two variable ones and open is the single bit
    // column counted below.
    ASSERT_EQ(heap->GetColCnt(), 4u) << "the computed column is not part of the row";
    EXPECT_EQ(heap->GetKeyColCnt(), 0u);
    EXPECT_EQ(heap->GetKeyDesc(), nullptr);
    EXPECT_EQ(heap->GetVarColCnt(), 2u);
    EXPECT_EQ(heap->GetBitColumns().size(), 1u);
    // The expected length comes from the builder's manifest, so two separately computed layouts
    // are compared.
    EXPECT_EQ(heap->GetFixedDataLength(), Table("accounts").fixedLength);
    const CColumn& name = heap->GetColumn(1);
    EXPECT_EQ(Narrow(name.name), "name");
    // 0x409 is the locale id of US English and 0x411 that of Japanese. The CI and AS in the
    // collation's name give case sensitivity 0 and accent sensitivity 1, and the BIN of kana's
    // collation gives binary 1.
    EXPECT_EQ(name.locale, 0x409u);
    EXPECT_EQ(name.caseSensitive, 0u);
    EXPECT_EQ(name.accentSensitive, 1u);
    EXPECT_EQ(name.binary, 0u);
    const CColumn& kana = heap->GetColumn(2);
    EXPECT_EQ(kana.locale, 0x411u);
    EXPECT_EQ(kana.binary, 1u);
    EXPECT_EQ(heap->GetColumn(0).binary, 1u) << "an int has no collation";
    CColumnDesc* again = nullptr;
    ASSERT_EQ(hash.GetColumnDesc(Table("accounts").objectId, &again), 1);
    // The same pointer must come back. The hash keeps the descriptors it hands out, and the tests
    // never delete them.
    EXPECT_EQ(again, heap) << "served from the cache";

    CColumnDesc* entries = nullptr;
    ASSERT_EQ(hash.GetColumnDesc(Table("entries").objectId, &entries), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(entries->GetKeyColCnt(), 1u);
    EXPECT_EQ(entries->IsUniqueKey(), 0);
    ASSERT_NE(entries->GetKeyDesc(), nullptr);
    EXPECT_EQ(entries->GetKeyDesc()->IsUniqueKey(), 0);
    EXPECT_EQ(Narrow(entries->GetKeyDesc()->GetColumn(0).name), "booked");
    // The key descriptor has a layout of its own: in an index row the fixed columns start after a
    // single status byte, whereas in a data row they start at offset 4.
    EXPECT_EQ(entries->GetKeyDesc()->GetColumn(0).xoffset, 1);

    CColumnDesc* amounts = nullptr;
    ASSERT_EQ(hash.GetColumnDesc(Table("amounts").objectId, &amounts), 1);
    EXPECT_EQ(amounts->IsUniqueKey(), 1);

    // An unknown object id fails and is not cached.
    const size_t cached = hash.GetCount();
    CColumnDesc* none = nullptr;
    EXPECT_EQ(hash.GetColumnDesc(123456, &none), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "no columns found in syscolumns for this table id");
    EXPECT_EQ(hash.GetCount(), cached);
    // Clearing the message proves that the second failure sets it again; otherwise the text left
    // from the first call would satisfy the check.
    SbxSetLastErrorMsg("");
    EXPECT_EQ(hash.GetColumnDesc(123456, &none), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "no columns found in syscolumns for this table id") << "asked again";

    // A dropped table aliased to the id whose schema decodes it: loaded
    // with the alias, stored under the id asked for.
    dictionary.SetObjectAlias(kDroppedId, Table("amounts").objectId);
    CColumnDesc* dropped = nullptr;
    ASSERT_EQ(hash.GetColumnDesc(kDroppedId, &dropped), 1);
    // The amounts descriptor is already cached, yet the alias yields a second object with the same
    // columns, and the count grows by one.
    EXPECT_NE(dropped, amounts);
    EXPECT_EQ(dropped->GetColCnt(), amounts->GetColCnt());
    EXPECT_EQ(hash.GetCount(), cached + 1);
}

// The rows of the clustered tables lie on their page in key order; the key
// descriptor loaded from the server compares each with the next as
// smaller: negative decimals below positive ones, varbinary byte by byte.
TEST_F(DictionaryTest, KeysOfThePagesInTheServersOrder) {
    auto db = Connect();
    CColDescHash hash(db.get(), "Ledger", nullptr);
    // Reads the image's data file directly, so the keys compared are the bytes stored on the pages
    // and not values converted by the server.
    CLocalFileProxy proxy(fs::path(s_manifest->dataPath).u16string());
    // Only tables with distinct keys fit this test: accounts has no key, and the two equal keys of
    // entries could not compare as smaller.
    for (const char* tableName : {"amounts", "codes"}) {
        SCOPED_TRACE(tableName);
        const ManifestTable& t = Table(tableName);
        CColumnDesc* desc = nullptr;
        ASSERT_EQ(hash.GetColumnDesc(t.objectId, &desc), 1) << SbxGetLastErrorMsg();
        ASSERT_EQ(desc->GetKeyColCnt(), 1u);
        const CColumn& key = desc->GetKeyDesc()->GetColumn(0);
        // The key column comes from the key descriptor, but the row is sliced with the table's
        // descriptor. keyIndex is the key column's position in the latter.
        const uint32_t keyIndex = key.keyIndex;
        std::vector<std::vector<uint8_t>> keys;
        for (const auto& p : s_manifest->rowPages) {
            // Page type 1 is a data page; pages of other types, such as index pages, hold no full
            // rows.
            if (p.objectId != t.objectId || p.type != 1) continue;
            std::vector<BYTE> buffer(8192);
            BYTE* page = buffer.data();
            // The pointer is passed by address, so rows are read through page afterwards and not
            // through buffer.
            ASSERT_EQ(proxy.ReadPage(1, p.page, t.objectId, &page), 1);
            // Done before any row is taken, because torn-page protection uses bits inside the
            // page's sectors that may belong to row data.
            CheckTornPage(page);
            for (const auto& s : p.slots) {
                const BYTE* row = nullptr;
                ASSERT_EQ(GetRowFromPage(page, s.slot, &row), 1);
                ASSERT_NE(row, nullptr);
                // The length passed is the distance from the row to the end of the 8192-byte page,
                // which bounds the slice: a row at offset 96 has 8096 bytes.
                const auto slice =
                    SorbexTesting::SliceColumn(row, static_cast<uint32_t>(page + 8192 - row), *desc, keyIndex);
                ASSERT_TRUE(slice.ok);
                // The value is copied because the page buffer lives only for this turn of the
                // loop.
                keys.emplace_back(slice.value, slice.value + slice.length);
            }
        }
        // Six amounts and five codes were inserted. Without this check a table whose rows were not
        // found would pass, as the loop below would have nothing to compare.
        ASSERT_GE(keys.size(), 5u);
        for (size_t i = 0; i + 1 < keys.size(); ++i) {
            // Each pair is compared both ways, so a comparison that always gave -1 would fail. For
            // amounts -7 comes before -5, where comparing magnitudes alone would reverse them; for
            // codes 0x01FF comes before the shorter 0x02, since the first byte decides.
            EXPECT_EQ(CompareKeyValue(keys[i].data(), static_cast<uint32_t>(keys[i].size()), keys[i + 1].data(),
                                      static_cast<uint32_t>(keys[i + 1].size()), key),
                      -1)
                << "slot " << i;
            EXPECT_EQ(CompareKeyValue(keys[i + 1].data(), static_cast<uint32_t>(keys[i + 1].size()), keys[i].data(),
                                      static_cast<uint32_t>(keys[i].size()), key),
                      1)
                << "slot " << i;
        }
    }
}

// The descriptors written to a schema file as the extract writes them and
// read back: the same columns, keys, layouts and collations.
TEST_F(DictionaryTest, SchemaFileGivesTheServersDescriptors) {
    auto db = Connect();
    CDBObject dictionary(db.get());
    ASSERT_EQ(dictionary.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    CColDescHash server(db.get(), "Ledger", &dictionary);
    SorbexTesting::SchemaFileWriter w;
    w.Database(u"Ledger");
    for (const ManifestTable& t : s_manifest->tables) w.Object(t.objectId, 'U', Wide(t.owner + "." + t.name));
    // Notes is written as an object without columns, so the file's dictionary knows its name while
    // the descriptor count below stays at the number of the builder's tables.
    w.Object(kNotesId, 'U', u"clerk.notes");
    for (const ManifestTable& t : s_manifest->tables)
        if (t.clustered) w.Index(t.objectId, 1, Wide("ix_" + t.name));
    w.User(kClerkUid, u"clerk");
    // Holds pointers to descriptors that belong to the server hash, which stays alive until the
    // end of the test.
    std::map<uint32_t, CColumnDesc*> loaded;
    for (const ManifestTable& t : s_manifest->tables) {
        CColumnDesc* desc = nullptr;
        ASSERT_EQ(server.GetColumnDesc(t.objectId, &desc), 1) << SbxGetLastErrorMsg();
        loaded[t.objectId] = desc;
        for (uint32_t i = 0; i < desc->GetColCnt(); ++i) {
            const CColumn& c = desc->GetColumn(i);
            // Each column record carries the table id and the table's unique flag, so the reader
            // can rebuild both the grouping and the key from these records.
            w.Column(c, t.objectId, static_cast<uint32_t>(desc->IsUniqueKey()), c.name);
        }
    }
    const std::string path = s_dir->Path() + "/Ledger.schema";
    w.Write(path);

    CDBObject fileDictionary(fs::path(path).u16string());
    ASSERT_EQ(fileDictionary.Load("Ledger"), 1) << SbxGetLastErrorMsg();
    CColDescHash file(fs::path(path).u16string(), "Ledger", &fileDictionary);
    ASSERT_TRUE(file.IsLoaded()) << SbxGetLastErrorMsg();
    // The count is complete before any descriptor has been asked for: a hash built on a file loads
    // all tables at once, while one on a connection loads each table when it is first requested.
    EXPECT_EQ(file.GetCount(), s_manifest->tables.size());
    auto same = [](const CColumnDesc& a, const CColumnDesc& b) {
        // The loop below indexes both descriptors by the columns of the first, so the counts must
        // agree. A failure here leaves only this lambda, and the test goes on with the next
        // comparison.
        ASSERT_EQ(a.GetColCnt(), b.GetColCnt());
        EXPECT_EQ(a.GetKeyColCnt(), b.GetKeyColCnt());
        EXPECT_EQ(a.IsUniqueKey(), b.IsUniqueKey());
        EXPECT_EQ(a.GetFixedDataLength(), b.GetFixedDataLength());
        EXPECT_EQ(a.GetVarColCnt(), b.GetVarColCnt());
        EXPECT_EQ(a.GetBitBytes().size(), b.GetBitBytes().size());
        for (uint32_t i = 0; i < a.GetColCnt(); ++i) {
            const CColumn &x = a.GetColumn(i), &y = b.GetColumn(i);
            SCOPED_TRACE(Narrow(x.name));
            EXPECT_EQ(Narrow(x.name), Narrow(y.name));
            EXPECT_EQ(x.colid, y.colid);
            EXPECT_EQ(x.xoffset, y.xoffset);
            EXPECT_EQ(x.keyno, y.keyno);
            EXPECT_EQ(x.keyIndex, y.keyIndex);
            EXPECT_EQ(x.xtype, y.xtype);
            EXPECT_EQ(x.locale, y.locale);
            EXPECT_EQ(x.caseSensitive, y.caseSensitive);
            EXPECT_EQ(x.accentSensitive, y.accentSensitive);
            EXPECT_EQ(x.binary, y.binary);
        }
    };
    for (const auto& [id, desc] : loaded) {
        SCOPED_TRACE(id);
        CColumnDesc* fromFile = nullptr;
        ASSERT_EQ(file.GetColumnDesc(id, &fromFile), 1);
        same(*desc, *fromFile);
        // For the heap both key descriptors must be null. If only one were null, the line below
        // would dereference it, so the test stops here.
        ASSERT_EQ(desc->GetKeyDesc() == nullptr, fromFile->GetKeyDesc() == nullptr);
        if (desc->GetKeyDesc() != nullptr) same(*desc->GetKeyDesc(), *fromFile->GetKeyDesc());
    }
    int found = 0;
    char type = 0;
    EXPECT_EQ(Narrow(fileDictionary.GetObjectName(kNotesId, &type, &found)), "clerk.notes");
    EXPECT_EQ(Narrow(fileDictionary.GetUidName(kClerkUid)), "clerk");
}

}  // namespace
