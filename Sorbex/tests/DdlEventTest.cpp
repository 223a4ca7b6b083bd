// Schema and security events read from the image builder's logs on a
// handle, as Sbx_GetDbEvent gives them: the short text, the statement that
// repeats the change and the one that reverses it, against the texts of the
// builder's manifest. Where the reader writes a name in brackets that the
// manifest leaves bare, the case gives the reader's text.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DdlEventImage.h"
#include "ImageBuilder.h"
#include "records/browse.h"
#include "events/ddlevent.h"
#include "events/logevent.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;
using SorbexTesting::SeenEvent;

namespace {

constexpr const char* kSame = "=";  // the manifest's text

struct EventCase {
    const char* name;
    const char* kind;    // the manifest's change
    const char* object;
    const char* sql;     // kSame: the manifest's summary
    const char* redo;    // kSame: the manifest's text; "(none)": no statement
    const char* undo;
};

class DdlEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("ddlevent-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Builds the image and reads its events.
    bool Read(const std::string& script, const std::vector<std::pair<uint16_t, std::string>>& users,
              const char* filter = nullptr) {
        Image::BuildOptions options;
        options.outputDir = (m_dir / "img").string();
        std::string err;
        if (!Image::BuildImage(script, options, m_manifest, err)) {
            ADD_FAILURE() << err;
            return false;
        }
        const fs::path schema = m_dir / "events.cvs";
        if (!SorbexTesting::WriteEventSchema(m_manifest, users, schema, &err)) {
            ADD_FAILURE() << err;
            return false;
        }
        m_events = SorbexTesting::ReadEvents(schema, m_manifest.database, SorbexTesting::LogBackupOf(m_manifest), &err,
                                             filter);
        if (!err.empty()) ADD_FAILURE() << err;
        return err.empty();
    }
    const Image::ManifestDdl* Ddl(const std::string& kind, const std::string& object) const {
        for (const Image::ManifestDdl& d : m_manifest.ddl)
            if (d.kind == kind && d.object == object) return &d;
        return nullptr;
    }
    // The events whose trigger is one of the change's records.
    std::vector<const SeenEvent*> EventsOf(const Image::ManifestDdl& d) const {
        std::vector<const SeenEvent*> out;
        for (const SeenEvent& e : m_events)
            for (const Image::Lsn& lsn : d.lsns)
                if (Image::LsnText(lsn) == e.lsn) out.push_back(&e);
        return out;
    }
    std::string List() const {
        std::string s;
        for (const SeenEvent& e : m_events)
            s += e.lsn + " " + (e.ok ? e.sql + " | " + e.redo + " | " + e.undo : "failed: " + e.error) + "\n";
        return s;
    }

    // The event of the case among the change's events, with its texts.
    void Check(const EventCase& c) const {
        SCOPED_TRACE(c.name);
        const Image::ManifestDdl* d = Ddl(c.kind, c.object);
        ASSERT_NE(d, nullptr);
        const std::string sql = c.sql == kSame ? d->summary : c.sql;
        const std::string redo = c.redo == kSame ? d->text : c.redo;
        const SeenEvent* found = nullptr;
        for (const SeenEvent* e : EventsOf(*d))
            if (e->ok && e->sql == sql) found = e;
        ASSERT_NE(found, nullptr) << "no event \"" << sql << "\" among\n" << List();
        EXPECT_EQ(found->redo, redo);
        EXPECT_EQ(found->undo, c.undo);
    }

    fs::path m_dir;
    Image::ImageManifest m_manifest;
    std::vector<SeenEvent> m_events;
};

const char kSchemaScript[] =
    "database Events\n"
    "vlf size=1MB\n"
    "table T\ncolumn T a int\ncolumn T b varchar(20) null\ncolumn T c tinyint identity=200,1\n"
    "table old\ncolumn old x int\ncolumn old y varchar(10) null\ncolumn old z money null\n"
    "table wide\ncolumn wide k int\n"
    "table two\ncolumn two k int\n"
    "table gone\ncolumn gone a int\n"
    "table ord clustered=a,b unique=0\ncolumn ord a int\ncolumn ord b int\ncolumn ord v varchar(5) null\n"
    "table uq clustered=k\ncolumn uq k int\n"
    "table o]'t\ncolumn o]'t c]'1 int\n"
    "table bare\ncolumn bare n int\n"
    "begin B\ncreate B old\nrow insert B old x=1\ncommit B\n"
    "begin C\ncreate C T\ncommit C\n"
    "begin D\ndrop D old\ncommit D\n"
    "begin A\nalter wide add p int null in=A\ncommit A\n"
    "begin N\nalter two add p int null in=N\nalter two add q varchar(8) null in=N\ncommit N\n"
    "begin P\nprocedure P secret text=\"select 1\" encrypted=1\ncommit P\n"
    "begin V\nprocedure V shown text=\"create procedure shown as select 2\"\ncommit V\n"
    "begin R\ncreate R gone\nabort R\n"
    "begin I\ncreate I ord\ncommit I\n"
    "begin U\ncreate U uq\ncommit U\n"
    "begin Q\ncreate Q o]'t\nrow insert Q o]'t c]'1=1\ncommit Q\n"
    "begin X\ndrop X o]'t\ncommit X\n"
    "begin E\ncreate E bare\ncommit E\nbegin F\ndrop F bare\ncommit F\n"
    "backup log events.trn\n";


TEST_F(DdlEventTest, SchemaEventsOfTheBuildersLogGiveTheirStatements) {
    ASSERT_TRUE(Read(kSchemaScript, {{1, "dbo"}}));
    const EventCase cases[] = {
        {"create table: columns in colorder, tinyint seed 200", "create-table", "T", kSame, kSame,
         "DROP TABLE [dbo].[T]"},
        {"drop table: the create text as undo", "drop-table", "old", kSame, kSame,
         "CREATE TABLE [dbo].[old] ([x] INT NOT NULL, [y] VARCHAR(10), [z] MONEY)"},
        {"alter table add", "add-column", "wide", "ALTER TABLE [wide] ADD", "ALTER TABLE [wide] ADD [p] INT", "(none)"},
        {"alter table add of two columns: both in log order", "add-column", "two", "ALTER TABLE [two] ADD",
         "ALTER TABLE [two] ADD [p] INT, [q] VARCHAR(8)", "(none)"},
        {"encrypted procedure: no statements", "create-object", "secret",
         "CREATE PROCEDURE [dbo].[secret]  ... [ENCRYPTED] ...", "(none)", "(none)"},
        {"procedure: its source as redo", "create-object", "shown", kSame, kSame, "DROP PROCEDURE [dbo].[shown]"},
        {"non-unique clustered index drops the uniqueifier", "create-table", "ord", "CREATE INDEX [PK_ord] on [ord]",
         "CREATE CLUSTERED INDEX [PK_ord] ON [ord] ([a], [b])", "DROP INDEX [ord].[PK_ord]"},
        {"unique clustered index", "create-table", "uq", "CREATE INDEX [PK_uq] on [uq]",
         "CREATE UNIQUE CLUSTERED INDEX [PK_uq] ON [uq] ([k])", "DROP INDEX [uq].[PK_uq]"},
        {"names with ] and ' in brackets", "create-table", "o]'t", "CREATE TABLE [dbo].[o]]'t]",
         "CREATE TABLE [dbo].[o]]'t] ([c]]'1] INT NOT NULL)", "DROP TABLE [dbo].[o]]'t]"},
        {"dropped name with ] and '", "drop-table", "o]'t", "DROP TABLE [dbo].[o]]'t]", "DROP TABLE [dbo].[o]]'t]",
         "CREATE TABLE [dbo].[o]]'t] ([c]]'1] INT NOT NULL)"},
        {"drop of a table that never had a row", "drop-table", "bare", kSame, kSame,
         "CREATE TABLE [dbo].[bare] ([n] INT NOT NULL)"},
    };
    for (const EventCase& c : cases) Check(c);
    // The tinyint seed prints as 200, not as a negative byte.
    EXPECT_NE(Ddl("create-table", "T")->text.find("[c] TINYINT IDENTITY(200,1) NOT NULL"), std::string::npos);
    // The syscolumns deletes of a dropped table give no DROP COLUMN event.
    for (const char* table : {"old", "o]'t", "bare"})
        EXPECT_EQ(EventsOf(*Ddl("drop-table", table)).size(), 1u) << table << "\n" << List();
    // Each ADD of the transaction gives its event, and each reads the
    // transaction's columns again.
    std::vector<std::string> added;
    for (const Image::ManifestDdl& d : m_manifest.ddl)
        if (d.kind == "add-column" && d.object == "two")
            for (const SeenEvent* e : EventsOf(d))
                if (e->ok && e->sql == "ALTER TABLE [two] ADD") added.push_back(e->redo);
    EXPECT_EQ(added, (std::vector<std::string>(2, "ALTER TABLE [two] ADD [p] INT, [q] VARCHAR(8)"))) << List();
    // The source text's events say so; the table's do not.
    for (const SeenEvent* e : EventsOf(*Ddl("create-object", "shown"))) EXPECT_EQ(e->hasSourceText, 1u);
    for (const SeenEvent* e : EventsOf(*Ddl("create-table", "T"))) EXPECT_EQ(e->hasSourceText, 0u);
}

// SQL Server keeps a procedure's or view's text in syscomments as UTF-16 in
// chunks of 4,000 characters; the builder keeps it so by default, and
// compressed (a byte to a character, status bit 0x2) with unicode=0. The
// source text comes back whole from every form: one chunk, three chunks with
// a surrogate pair cut by the first chunk's end, a view, and compressed.
TEST_F(DdlEventTest, TheSourceTextIsReadWholeFromItsSyscommentsChunks) {
    auto hex = [](const std::string& utf8) {
        static const char kDigits[] = "0123456789abcdef";
        std::string out = "0x";
        for (unsigned char ch : utf8) {
            out += kDigits[ch >> 4];
            out += kDigits[ch & 15];
        }
        return out;
    };
    // U+1F600 is the pair D83D DE00: its first half is the 4,000th unit.
    const std::string head = "create procedure long as select '";
    const std::string longText = head + std::string(3999 - head.size(), 'x') + "\xF0\x9F\x98\x80" +
                                 std::string(4500, 'y') + "\xC3\xA9'";
    std::u16string longWide(head.begin(), head.end());
    longWide += std::u16string(3999 - head.size(), u'x') + u"\xD83D\xDE00" + std::u16string(4500, u'y') + u"\x00E9'";
    ASSERT_GT(longWide.size(), 8000u);
    const std::string script =
        "database Texts\nvlf size=1MB\n"
        "begin P\nprocedure P shown text=\"create procedure shown as select 2\"\ncommit P\n"
        "begin L\nprocedure L long texthex=" + hex(longText) + "\ncommit L\n"
        "begin V\nprocedure V seen kind=V text=\"create view seen as select 3 as n\"\ncommit V\n"
        "begin C\nprocedure C small text=\"create procedure small as select 4\" unicode=0\ncommit C\n"
        "backup log texts.trn\n";
    ASSERT_TRUE(Read(script, {{1, "dbo"}}));
    ASSERT_EQ(Ddl("create-object", "long")->lsns.size(), 4u) << "the sysobjects row and three chunks";
    const EventCase cases[] = {
        {"one UTF-16 chunk", "create-object", "shown", kSame, kSame, "DROP PROCEDURE [dbo].[shown]"},
        {"a view", "create-object", "seen", kSame, kSame, "DROP VIEW [dbo].[seen]"},
        {"compressed", "create-object", "small", kSame, kSame, "DROP PROCEDURE [dbo].[small]"},
    };
    for (const EventCase& c : cases) Check(c);
    const std::vector<const SeenEvent*> events = EventsOf(*Ddl("create-object", "long"));
    ASSERT_EQ(events.size(), 1u) << List();
    ASSERT_TRUE(events[0]->ok) << events[0]->error;
    EXPECT_EQ(events[0]->sql, "CREATE PROCEDURE [dbo].[long] ...");
    EXPECT_TRUE(events[0]->wideRedo == longWide) << "read " << events[0]->wideRedo.size() << " of "
                                                 << longWide.size() << " units";
}

TEST_F(DdlEventTest, ARolledBackCreateGivesNoStatements) {
    ASSERT_TRUE(Read(kSchemaScript, {{1, "dbo"}}));
    const Image::ManifestDdl* d = Ddl("create-table", "gone");
    ASSERT_NE(d, nullptr);
    const std::vector<const SeenEvent*> events = EventsOf(*d);
    ASSERT_EQ(events.size(), 1u) << List();
    EXPECT_FALSE(events[0]->ok);
    EXPECT_EQ(events[0]->error, "Db event analysis failed.  Unable to set the log position to transaction id " +
                                    Image::XactIdText(d->xact) + "\n");
}

TEST_F(DdlEventTest, TheFilterChoosesTheKindsReported) {
    // Create table off: the sysobjects insert of a table is taken by the
    // create-object event, which is not reported for a table.
    char flags[kDbEventFlagCount];
    std::fill(std::begin(flags), std::end(flags), 1);
    flags[kFlagCreateTable] = 0;
    flags[kFlagCreateIndex] = 0;
    ASSERT_TRUE(Read(kSchemaScript, {{1, "dbo"}}, flags));
    for (const SeenEvent& e : m_events) EXPECT_EQ(e.sql.rfind("CREATE TABLE", 0), std::string::npos) << List();
    EXPECT_TRUE(EventsOf(*Ddl("create-table", "T")).empty());
    EXPECT_EQ(EventsOf(*Ddl("drop-table", "old")).size(), 1u);
}

// sorbex-shell events prints each event of the log backup with its texts.
TEST_F(DdlEventTest, TheShellToolPrintsTheEvents) {
    ASSERT_TRUE(Read(kSchemaScript, {{1, "dbo"}}));
    std::string command = std::string("'") + VANTREL_BIN_DIR + "/sorbex-shell' events '" +
                          SorbexTesting::LogBackupOf(m_manifest) + "' Events --schema '" + (m_dir / "events.cvs").string() +
                          "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // The event lines; the reader's diagnostic lines are passed over.
    std::string events;
    for (size_t at = 0; at < output.size();) {
        const size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (line.rfind("event ", 0) == 0 || line.rfind("  redo ", 0) == 0 || line.rfind("  undo ", 0) == 0)
            events += line;
        at = end == std::string::npos ? output.size() : end + 1;
    }
    output = events;
    // The same events, in the same order, as the handle gave them.
    std::string want;
    for (const SeenEvent& e : m_events) {
        if (!e.ok) {
            std::string reason = e.error;
            while (!reason.empty() && reason.back() == '\n') reason.pop_back();
            want += "event " + e.lsn + " failed: " + reason + "\n";
            continue;
        }
        want += "event " + e.lsn + " " + e.sql + "\n  redo " + e.redo + "\n  undo " + e.undo + "\n";
    }
    EXPECT_EQ(output, want);
    const Image::ManifestDdl* t = Ddl("create-table", "T");
    EXPECT_NE(output.find(" CREATE TABLE [dbo].[T]\n  redo " + t->text + "\n  undo DROP TABLE [dbo].[T]\n"),
              std::string::npos)
        << output;
}

// DDL and security statements run through the stand-in on a live image:
// the server writes the system-table rows into the image's files and keeps
// the lines that wrote them; the kept script, built again with a log backup
// at its end, is the log the reader reads.
TEST_F(DdlEventTest, StatementsLoggedByTheStandInGiveTheirEvents) {
    SorbexTesting::LiveDdlServer served;
    std::string err;
    ASSERT_TRUE(served.Start(
        "database Shop dbid=9\ndatafile pages=64\nvlf size=1MB\ntable notes\ncolumn notes id int notnull\n", &err))
        << err;
    {
        DB db("(local)", "Shop", SorbexTesting::LiveDdlServer::kLogin, SorbexTesting::LiveDdlServer::kPassword, nullptr);
        ASSERT_TRUE(db.isObjectReady()) << db.GetSTMTError();
        for (const char* statement :
             {"CREATE TABLE orders (id int NOT NULL PRIMARY KEY, item varchar(30) NULL, n tinyint IDENTITY(200,1))",
              "GRANT SELECT, INSERT ON orders TO public", "GRANT CREATE TABLE TO public",
              "INSERT INTO orders (id, item) VALUES (1, 'a')", "DROP TABLE orders"})
            ASSERT_TRUE(SorbexTesting::LiveDdlServer::Run(db, statement)) << statement << ": " << db.GetSTMTError();
    }
    const std::string kept = served.KeptScript() + "backup log live.trn\n";
    ASSERT_TRUE(Read(kept, {{0, "public"}, {1, "dbo"}}));
    const Image::ManifestDdl* create = Ddl("create-table", "orders");
    ASSERT_NE(create, nullptr) << kept;
    const std::string createText = create->text;
    EXPECT_NE(createText.find("[n] TINYINT IDENTITY(200,1) NOT NULL"), std::string::npos) << createText;
    const EventCase cases[] = {
        {"create table", "create-table", "orders", kSame, kSame, "DROP TABLE [dbo].[orders]"},
        {"object permissions", "grant", "orders", kSame, "GRANT SELECT, INSERT ON [orders] TO [public]", "(none)"},
        {"a statement permission", "grant", "", kSame, kSame, "(none)"},
        {"drop table", "drop-table", "orders", kSame, kSame, createText.c_str()},
    };
    for (const EventCase& c : cases) Check(c);
    EXPECT_EQ(EventsOf(*Ddl("grant", "")).at(0)->redo.find(" ON "), std::string::npos);
    // The drop's other events are its index and its permissions; its
    // syscolumns deletes give no DROP COLUMN event.
    const std::vector<const SeenEvent*> dropped = EventsOf(*Ddl("drop-table", "orders"));
    EXPECT_EQ(dropped.size(), 3u) << List();
    for (const SeenEvent* e : dropped) EXPECT_EQ(e->sql.find("DROP COLUMN"), std::string::npos) << List();
    const std::vector<std::string> kinds = {dropped.at(0)->sql, dropped.at(1)->sql, dropped.at(2)->sql};
    EXPECT_EQ(kinds, (std::vector<std::string>{"DROP TABLE [dbo].[orders]", "DROP INDEX [orders].[PK_orders]", "REVOKE"}));
}

// Triggers, functions, a dropped column and a dropped UNIQUE constraint, run
// through the stand-in: each create gives its object's event with its kind
// and source text, the drop of a trigger its own, DROP COLUMN a drop-column
// event, DROP CONSTRAINT the drop of its index and ADD CONSTRAINT the
// create of its index; the changes of
// a trigger's table row and of the dropped column's table row give no ADD
// COLUMN event, and the column's drop is no DROP TABLE.
TEST_F(DdlEventTest, TriggersFunctionsDroppedColumnsAndKeysLoggedByTheStandInGiveTheirEvents) {
    SorbexTesting::LiveDdlServer served;
    std::string err;
    ASSERT_TRUE(served.Start("database Shop dbid=9\ndatafile pages=64\nvlf size=1MB\ntable notes\n"
                             "column notes id int notnull\ncolumn notes memo varchar(20) null\n",
                             &err))
        << err;
    const std::string trigger = "CREATE TRIGGER trnotes ON notes FOR INSERT, UPDATE AS SELECT 1";
    const std::string scalar = "CREATE FUNCTION dbo.twice (@n int) RETURNS int AS BEGIN RETURN @n * 2 END";
    const std::string inlined = "CREATE FUNCTION memos () RETURNS TABLE AS RETURN (SELECT memo FROM notes)";
    const std::string table = "CREATE FUNCTION ones () RETURNS @t TABLE (n int) AS BEGIN INSERT @t VALUES (1) RETURN END";
    {
        DB db("(local)", "Shop", SorbexTesting::LiveDdlServer::kLogin, SorbexTesting::LiveDdlServer::kPassword, nullptr);
        ASSERT_TRUE(db.isObjectReady()) << db.GetSTMTError();
        for (const std::string& statement :
             {trigger, scalar, inlined, table,
              std::string("CREATE TRIGGER hidden ON notes WITH ENCRYPTION FOR DELETE AS SELECT 2"),
              std::string("DROP TRIGGER trnotes"), std::string("ALTER TABLE notes DROP COLUMN memo"),
              std::string("CREATE TABLE keyed (k int NOT NULL, v int NULL, CONSTRAINT uq_v UNIQUE (v))"),
              std::string("ALTER TABLE keyed DROP CONSTRAINT uq_v"),
              std::string("ALTER TABLE keyed ADD CONSTRAINT uq_k UNIQUE (k)"),
              std::string("CREATE INDEX ix_v ON keyed (v)"), std::string("DROP INDEX keyed.ix_v"),
              std::string("CREATE TABLE moved (k int NOT NULL, v int NULL)"),
              std::string("INSERT INTO moved VALUES (2, 1); INSERT INTO moved VALUES (1, 1)"),
              std::string("ALTER TABLE moved ADD CONSTRAINT pk_moved PRIMARY KEY CLUSTERED (k)"),
              std::string("CREATE TABLE piled (k int NOT NULL)"),
              std::string("INSERT INTO piled VALUES (2); INSERT INTO piled VALUES (1); INSERT INTO piled VALUES (2)"),
              std::string("CREATE CLUSTERED INDEX cx_piled ON piled (k)"), std::string("DROP INDEX piled.cx_piled")})
            ASSERT_TRUE(SorbexTesting::LiveDdlServer::Run(db, statement)) << statement << ": " << db.GetSTMTError();
    }
    const std::string kept = served.KeptScript() + "backup log live.trn\n";
    ASSERT_TRUE(Read(kept, {{0, "public"}, {1, "dbo"}}));
    auto createOf = [&](const char* name) {
        for (const Image::ManifestDdl& d : m_manifest.ddl)
            if (d.kind == "create-object" && d.object == name) return &d;
        return static_cast<const Image::ManifestDdl*>(nullptr);
    };
    ASSERT_NE(createOf("trnotes"), nullptr) << kept;
    const EventCase cases[] = {
        {"a trigger", "create-object", "trnotes", "CREATE TRIGGER [dbo].[trnotes] ...", trigger.c_str(),
         "DROP TRIGGER [dbo].[trnotes]"},
        {"a scalar function", "create-object", "twice", "CREATE /* scalar */ FUNCTION [dbo].[twice] ...", scalar.c_str(),
         "DROP FUNCTION [dbo].[twice]"},
        {"an inline function", "create-object", "memos", "CREATE /* inline */ FUNCTION [dbo].[memos] ...",
         inlined.c_str(), "DROP FUNCTION [dbo].[memos]"},
        {"a multi-statement function", "create-object", "ones", "CREATE /* multi-statement */ FUNCTION [dbo].[ones] ...",
         table.c_str(), "DROP FUNCTION [dbo].[ones]"},
        {"an encrypted trigger", "create-object", "hidden", "CREATE TRIGGER [dbo].[hidden]  ... [ENCRYPTED] ...",
         "(none)", "(none)"},
        {"the drop of a trigger", "drop-object", "trnotes", "DROP TRIGGER [dbo].[trnotes] ...",
         "DROP TRIGGER [dbo].[trnotes]", trigger.c_str()},
        {"a dropped column", "drop-column", "notes", "ALTER TABLE [notes] DROP COLUMN",
         "ALTER TABLE [notes] DROP COLUMN [memo]", "(none)"},
        {"a dropped unique constraint", "drop-index", "uq_v", "DROP INDEX [keyed].[uq_v]", "DROP INDEX [keyed].[uq_v]",
         "CREATE INDEX [uq_v] ON [keyed] ([v])"},
        {"an added unique constraint", "create-index", "uq_k", "CREATE INDEX [uq_k] on [keyed]",
         "CREATE INDEX [uq_k] ON [keyed] ([k])", "DROP INDEX [keyed].[uq_k]"},
        {"a dropped index", "drop-index", "ix_v", "DROP INDEX [keyed].[ix_v]", "DROP INDEX [keyed].[ix_v]",
         "CREATE INDEX [ix_v] ON [keyed] ([v])"},
        // The rows a clustered index's build moves give no event of theirs.
        {"a clustered key added to a table with rows", "create-index", "pk_moved", "CREATE INDEX [pk_moved] on [moved]",
         "CREATE UNIQUE CLUSTERED INDEX [pk_moved] ON [moved] ([k])", "DROP INDEX [moved].[pk_moved]"},
        {"a clustered index of repeated keys", "create-index", "cx_piled", "CREATE INDEX [cx_piled] on [piled]",
         "CREATE CLUSTERED INDEX [cx_piled] ON [piled] ([k])", "DROP INDEX [piled].[cx_piled]"},
        {"its drop", "drop-index", "cx_piled", "DROP INDEX [piled].[cx_piled]", "DROP INDEX [piled].[cx_piled]",
         "CREATE CLUSTERED INDEX [cx_piled] ON [piled] ([k])"},
    };
    for (const EventCase& c : cases) Check(c);
    // Each change gives its one event: the table rows' changes and the
    // syscomments rows give none of their own.
    for (const Image::ManifestDdl& d : m_manifest.ddl) {
        if (d.kind != "create-object" && d.kind != "drop-object" && d.kind != "drop-column" && d.kind != "drop-index" &&
            d.kind != "create-index")
            continue;
        const std::vector<const SeenEvent*> seen = EventsOf(d);
        EXPECT_EQ(seen.size(), 1u) << d.kind << " " << d.object << "\n" << List();
        for (const SeenEvent* e : seen) {
            EXPECT_EQ(e->sql.find("ADD"), std::string::npos) << List();
            EXPECT_EQ(e->sql.find("DROP TABLE"), std::string::npos) << List();
        }
    }
    for (const SeenEvent& e : m_events) EXPECT_EQ(e.sql.find("ALTER TABLE [notes] ADD"), std::string::npos) << List();
}

// ALTER TABLE ... ADD run through the stand-in on a table with a row: each
// column's change of the table's sysobjects row gives an add-column event,
// whose statement reads every column the transaction adds.
// The builder's constraint lines: a FOREIGN KEY of CREATE TABLE and of
// ALTER TABLE (a sysobjects row of xtype F and a sysreferences row), its
// DROP CONSTRAINT, and a clustered primary key added to an empty heap and
// dropped again. A key's sysobjects row is no object the reader reports
// on its own: the transaction gives the events of its table and index
// changes, each once, and none for the FOREIGN KEY's rows.
TEST_F(DdlEventTest, ConstraintsOfTheBuildersLogGiveTheirEvents) {
    const std::string script =
        "database Keys\nvlf size=1MB\n"
        "table cust clustered=id key=PK keyname=pk_cust\ncolumn cust id int\ncolumn cust name varchar(20) null\n"
        "table ord\ncolumn ord n int\ncolumn ord cust int null\n"
        "table heap\ncolumn heap k int\n"
        "begin C name=\"CREATE TABLE\"\ncreate C cust\ncommit C\n"
        "begin O name=\"CREATE TABLE\"\ncreate O ord\nforeignkey O ord fk_ord_cust references=cust columns=cust "
        "refcolumns=id\ncommit O\n"
        "begin H name=\"CREATE TABLE\"\ncreate H heap\ncommit H\n"
        "begin A name=\"ALTER TABLE\"\nforeignkey A ord fk_n references=cust columns=n refcolumns=id\ncommit A\n"
        "begin D name=\"ALTER TABLE\"\ndropconstraint D ord fk_ord_cust\ncommit D\n"
        "begin K name=\"ALTER TABLE\"\nindex heap pk_heap columns=k unique=1 constraint=PK clustered=1 in=K\ncommit K\n"
        "begin X name=\"ALTER TABLE\"\ndropindex X heap pk_heap\ncommit X\n"
        "backup log keys.trn\n";
    ASSERT_TRUE(Read(script, {{0, "public"}, {1, "dbo"}}));
    const Image::ManifestDdl* created = Ddl("create-table", "ord");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(EventsOf(*created).size(), 1u) << List();
    for (const char* name : {"fk_ord_cust", "fk_n"}) {
        const Image::ManifestDdl* key = Ddl("create-constraint", name);
        ASSERT_NE(key, nullptr) << name;
        EXPECT_EQ(key->lsns.size(), 2u);
        EXPECT_TRUE(EventsOf(*key).empty()) << name << "\n" << List();
    }
    const Image::ManifestDdl* dropped = Ddl("drop-constraint", "fk_ord_cust");
    ASSERT_NE(dropped, nullptr);
    EXPECT_TRUE(EventsOf(*dropped).empty()) << List();
    const EventCase cases[] = {
        // The reader names the index as its sysindexes status has it.
        {"a clustered primary key added", "create-index", "pk_heap", "CREATE INDEX [pk_heap] on [heap]",
         "CREATE UNIQUE CLUSTERED INDEX [pk_heap] ON [heap] ([k])", "DROP INDEX [heap].[pk_heap]"},
        {"its drop", "drop-index", "pk_heap", "DROP INDEX [heap].[pk_heap]", "DROP INDEX [heap].[pk_heap]",
         "CREATE UNIQUE CLUSTERED INDEX [pk_heap] ON [heap] ([k])"},
    };
    for (const EventCase& c : cases) Check(c);
    for (const char* kind : {"create-index", "drop-index"}) EXPECT_EQ(EventsOf(*Ddl(kind, "pk_heap")).size(), 1u) << List();
    for (const SeenEvent& e : m_events) EXPECT_EQ(e.sql.find("DROP TABLE"), std::string::npos) << List();
}

// A column added with a DEFAULT: its syscolumns row names the DEFAULT's
// object, so the event rebuilds it with the reader's warning (the column
// without one has none), and the DEFAULT's own rows give no event.
TEST_F(DdlEventTest, ColumnsAddedThroughTheStandInGiveTheirEvents) {
    SorbexTesting::LiveDdlServer served;
    std::string err;
    ASSERT_TRUE(served.Start("database Shop dbid=9\ndatafile pages=64\nvlf size=1MB\ntable notes\n"
                             "column notes id int notnull\n",
                             &err))
        << err;
    {
        DB db("(local)", "Shop", SorbexTesting::LiveDdlServer::kLogin, SorbexTesting::LiveDdlServer::kPassword, nullptr);
        ASSERT_TRUE(db.isObjectReady()) << db.GetSTMTError();
        for (const char* statement : {"INSERT INTO notes VALUES (1)", "ALTER TABLE notes ADD price int NULL, tag varchar(8)",
                                      "INSERT INTO notes VALUES (2, 3, 'x')",
                                      "ALTER TABLE notes ADD cost int NULL DEFAULT 5, memo varchar(8)"})
            ASSERT_TRUE(SorbexTesting::LiveDdlServer::Run(db, statement)) << statement << ": " << db.GetSTMTError();
    }
    const std::string kept = served.KeptScript() + "backup log live.trn\n";
    ASSERT_TRUE(Read(kept, {{0, "public"}, {1, "dbo"}}));
    std::vector<std::string> added;
    for (const Image::ManifestDdl& d : m_manifest.ddl)
        if (d.kind == "add-column" && d.object == "notes")
            for (const SeenEvent* e : EventsOf(d))
                if (e->ok) added.push_back(e->sql + " | " + e->redo);
    std::vector<std::string> want(2, "ALTER TABLE [notes] ADD | ALTER TABLE [notes] ADD [price] INT, [tag] VARCHAR(8)");
    want.insert(want.end(), 2,
                "ALTER TABLE [notes] ADD | ALTER TABLE [notes] ADD [cost] INT /* WARNING: DEFAULT expression not recreated "
                "here! */, [memo] VARCHAR(8)");
    EXPECT_EQ(added, want) << kept << List();
    for (const Image::ManifestDdl& d : m_manifest.ddl) EXPECT_NE(d.kind, "create-constraint") << kept;
}

// CHECK and DEFAULT constraints made and dropped through the stand-in: a
// column's DEFAULT is in its syscolumns row when the CREATE TABLE logs it,
// so the table's event rebuilds the column with the reader's warning; the
// constraints' own sysobjects and syscomments rows give no event of their
// own (the reader has none for xtype C or D), made or dropped.
TEST_F(DdlEventTest, CheckAndDefaultConstraintsThroughTheStandIn) {
    SorbexTesting::LiveDdlServer served;
    std::string err;
    ASSERT_TRUE(served.Start("database Shop dbid=9\ndatafile pages=64\nvlf size=1MB\ntable notes\n"
                             "column notes id int notnull\n",
                             &err))
        << err;
    {
        DB db("(local)", "Shop", SorbexTesting::LiveDdlServer::kLogin, SorbexTesting::LiveDdlServer::kPassword, nullptr);
        ASSERT_TRUE(db.isObjectReady()) << db.GetSTMTError();
        for (const char* statement :
             {"CREATE TABLE prices (id int NOT NULL, amount int NULL DEFAULT 0 CONSTRAINT ck_amount CHECK (amount >= 0))",
              "ALTER TABLE prices ADD CONSTRAINT ck_id CHECK (id > 0)", "ALTER TABLE prices DROP CONSTRAINT ck_id",
              "ALTER TABLE prices DROP CONSTRAINT ck_amount"})
            ASSERT_TRUE(SorbexTesting::LiveDdlServer::Run(db, statement)) << statement << ": " << db.GetSTMTError();
    }
    const std::string kept = served.KeptScript() + "backup log live.trn\n";
    ASSERT_TRUE(Read(kept, {{0, "public"}, {1, "dbo"}}));
    const Image::ManifestDdl* created = Ddl("create-table", "prices");
    ASSERT_NE(created, nullptr);
    const std::vector<const SeenEvent*> events = EventsOf(*created);
    ASSERT_EQ(events.size(), 1u) << List();
    EXPECT_NE(events[0]->redo.find("[amount] INT /* WARNING: DEFAULT expression not recreated here! */"), std::string::npos)
        << events[0]->redo;
    EXPECT_EQ(events[0]->redo.find("[id] INT /* WARNING"), std::string::npos) << events[0]->redo;
    const Image::ManifestDdl* added = Ddl("create-constraint", "ck_id");
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(EventsOf(*added).empty()) << List();
    for (const char* name : {"ck_id", "ck_amount"}) {
        const Image::ManifestDdl* dropped = Ddl("drop-constraint", name);
        ASSERT_NE(dropped, nullptr) << name;
        EXPECT_TRUE(EventsOf(*dropped).empty()) << name << "\n" << List();
    }
}

// The grant option, CASCADE and AS in the builder's permission lines, as
// the stand-in writes them: each change of bob's SELECT on t gives the
// permission event its syspermissions row's actadd and actmod bits name. A
// new or deleted row shows both columns and names its one statement; a
// change of one column (MODIFY_ROW of its bytes alone) leaves the other
// unknown, and the event names both statements that fit, the one run among
// them.
const char kGrantOptionScript[] =
    "database Sec\n"
    "vlf size=1MB\n"
    "table t\ncolumn t a int\n"
    "begin U\nadduser U bob uid=5 sid=0x0a0b0c\ncommit U\n"
    "begin R\naddrole R clerks owner=dbo\ncommit R\n"
    "begin G1\ngrant G1 select object=t user=bob grant-option=1\ncommit G1\n"
    "begin G2\nrevoke G2 select object=t user=bob grant-option=1 cascade=1\ncommit G2\n"
    "begin G3\ngrant G3 select object=t user=bob grant-option=1\ncommit G3\n"
    "begin G4\ndeny G4 select object=t user=bob cascade=1\ncommit G4\n"
    "begin G5\ngrant G5 select object=t user=bob grant-option=1\ncommit G5\n"
    "begin G6\nrevoke G6 select object=t user=bob cascade=1\ncommit G6\n"
    "begin G7\ngrant G7 select object=t user=clerks grant-option=1\ncommit G7\n"
    "begin G8\ngrant G8 select object=t user=bob grantor=clerks\ncommit G8\n"
    "backup log sec.trn\n";

TEST_F(DdlEventTest, GrantOptionsOfTheBuildersLogGiveTheirActions) {
    ASSERT_TRUE(Read(kGrantOptionScript, {{1, "dbo"}, {5, "bob"}, {16400, "clerks"}}));
    const struct {
        const char* what;
        const char* sql;
        const char* redo;
    } cases[] = {
        {"a grant with the grant option (new row)", "GRANT", "GRANT SELECT ON [t] TO [bob] WITH GRANT OPTION"},
        {"the grant option revoked (actmod alone)", "REVOKE OR REVOKE",
         "REVOKE SELECT ON [t] FROM [bob] OR REVOKE GRANT OPTION FOR SELECT ON [t] FROM [bob]"},
        {"the grant option given to a grant (actmod alone)", "DENY OR GRANT",
         "DENY SELECT ON [t] TO [bob] OR GRANT SELECT ON [t] TO [bob] WITH GRANT OPTION"},
        {"a grantable permission denied (actadd alone)", "REVOKE OR DENY",
         "REVOKE SELECT ON [t] FROM [bob] OR DENY SELECT ON [t] TO [bob] CASCADE"},
        {"a deny made grantable (actadd alone)", "GRANT OR GRANT",
         "GRANT SELECT ON [t] TO [bob] OR GRANT SELECT ON [t] TO [bob] WITH GRANT OPTION"},
        {"a grantable permission revoked (row deleted)", "REVOKE", "REVOKE SELECT ON [t] FROM [bob] CASCADE"},
        {"a role's grant option (new row)", "GRANT", "GRANT SELECT ON [t] TO [clerks] WITH GRANT OPTION"},
        // The schema file names users without their kind, so the reader
        // cannot tell the grantor is a role and shows no AS.
        {"a grant AS the role (a row of its grantor)", "GRANT", "GRANT SELECT ON [t] TO [bob]"},
    };
    std::vector<const Image::ManifestDdl*> grants;
    for (const Image::ManifestDdl& d : m_manifest.ddl)
        if (d.kind == "grant" || d.kind == "deny" || d.kind == "revoke") grants.push_back(&d);
    ASSERT_EQ(grants.size(), std::size(cases));
    for (size_t i = 0; i < grants.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::vector<const SeenEvent*> seen;
        for (const SeenEvent* e : EventsOf(*grants[i]))
            if (e->ok && e->redo != "(none)") seen.push_back(e);
        ASSERT_EQ(seen.size(), 1u) << List();
        EXPECT_EQ(seen[0]->sql, cases[i].sql);
        EXPECT_EQ(seen[0]->redo, cases[i].redo);
    }
}

const char kColumnGrantScript[] =
    "database Sec\n"
    "vlf size=1MB\n"
    "table t\ncolumn t a int\ncolumn t b varchar(10) null\n"
    "begin U\nadduser U bob uid=5 sid=0x0a0b0c\ncommit U\n"
    "begin R\naddrole R clerks owner=dbo\ncommit R\n"
    "begin G1\ngrant G1 select object=t user=bob columns=b\ncommit G1\n"
    "begin G2\nrevoke G2 select object=t user=bob columns=b\ncommit G2\n"
    "begin G3\ngrant G3 insert object=t user=clerks grant-option=1\ncommit G3\n"
    "begin G4\ngrant G4 insert object=t user=bob grantor=clerks\ncommit G4\n"
    "begin G5\nrevoke G5 insert object=t user=clerks cascade=1\ncommit G5\n"
    "backup log sec.trn\n";

// A column list is kept in syspermissions' bitmaps, not in actadd and
// actmod: the reader marks the statement with its column list and cannot
// tell its action. A revoke with CASCADE also deletes the row of the one
// the grantee granted on to, an event of its own.
TEST_F(DdlEventTest, ColumnListsAndCascadesOfTheBuildersLogGiveTheirEvents) {
    ASSERT_TRUE(Read(kColumnGrantScript, {{1, "dbo"}, {5, "bob"}, {16400, "clerks"}}));
    const struct {
        const char* what;
        const char* text;  // the manifest's
        const char* sql;
        const char* redo;
    } cases[] = {
        {"a grant of a column (new row)", "GRANT SELECT ON t (b) TO [bob]", "GRANT OR REVOKE OR DENY",
         "GRANT OR REVOKE OR DENY  ON [t] (...) TO [bob]"},
        {"its revoke (row deleted)", "REVOKE SELECT ON t (b) FROM [bob]", "GRANT OR REVOKE OR DENY",
         "GRANT OR REVOKE OR DENY  ON [t] (...) TO [bob]"},
        {"a role's grant option", "GRANT INSERT ON t TO [clerks] WITH GRANT OPTION", "GRANT",
         "GRANT INSERT ON [t] TO [clerks] WITH GRANT OPTION"},
        {"passed on AS the role", "GRANT INSERT ON t TO [bob] AS [clerks]", "GRANT", "GRANT INSERT ON [t] TO [bob]"},
        {"the role's permission revoked with CASCADE", "REVOKE INSERT ON t FROM [clerks] CASCADE", "REVOKE",
         "REVOKE INSERT ON [t] FROM [clerks] CASCADE"},
        {"and what it passed on", "REVOKE INSERT ON t FROM [bob] AS [clerks]", "REVOKE", "REVOKE INSERT ON [t] FROM [bob]"},
    };
    std::vector<const Image::ManifestDdl*> grants;
    for (const Image::ManifestDdl& d : m_manifest.ddl)
        if (d.kind == "grant" || d.kind == "deny" || d.kind == "revoke") grants.push_back(&d);
    ASSERT_EQ(grants.size(), std::size(cases));
    for (size_t i = 0; i < grants.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(grants[i]->text, cases[i].text);
        std::vector<const SeenEvent*> seen;
        for (const SeenEvent* e : EventsOf(*grants[i]))
            if (e->ok && e->redo != "(none)") seen.push_back(e);
        ASSERT_EQ(seen.size(), 1u) << List();
        EXPECT_EQ(seen[0]->sql, cases[i].sql);
        EXPECT_EQ(seen[0]->redo, cases[i].redo);
    }
    // The cascade is one transaction: both rows go in G5.
    EXPECT_EQ(grants[4]->xact.low, grants[5]->xact.low);
}

const char kSecurityScript[] =
    "database Sec\n"
    "vlf size=1MB\n"
    "table t\ncolumn t a int\n"
    "table q]'\ncolumn q]' a int\n"
    "begin U\nadduser U bob uid=5 sid=0x0a0b0c\ncommit U\n"
    "begin G\ngrant G select,update,references,insert,delete object=t user=bob\ncommit G\n"
    "begin S\ngrant S create-table user=bob\ncommit S\n"
    "begin R\naddrole R r'x owner=dbo\ncommit R\n"
    "begin N\nadduser N u]'s uid=7 sid=0x0d0e\ncommit N\n"
    "begin Q\ngrant Q select object=q]' user=u]'s\ncommit Q\n"
    "begin W\ndropuser W u]'s\ncommit W\n"
    "backup log sec.trn\n";

TEST_F(DdlEventTest, SecurityEventsOfTheBuildersLogGiveTheirStatements) {
    ASSERT_TRUE(Read(kSecurityScript, {{1, "dbo"}, {5, "bob"}, {7, "u]'s"}}));
    const EventCase cases[] = {
        {"a SID without a login gives its hex text", "add-user", "bob", "SP_GRANTDBACCESS '0x0a0b0c', 'bob'",
         "SP_GRANTDBACCESS '0x0a0b0c', 'bob'", "SP_REVOKEDBACCESS 'bob'"},
        {"five object bits give ALL", "grant", "t", kSame, "GRANT ALL ON [t] TO [bob]", "(none)"},
        {"a statement permission has no ON", "grant", "", kSame, kSame, "(none)"},
        {"a role with its owner", "add-role", "r'x", "SP_ADDROLE 'r''x', 'dbo'", "SP_ADDROLE 'r''x', 'dbo'",
         "SP_DROPROLE 'r''x'"},
        {"user names with ] and ' quoted", "add-user", "u]'s", "SP_GRANTDBACCESS '0x0d0e', 'u]''s'",
         "SP_GRANTDBACCESS '0x0d0e', 'u]''s'", "SP_REVOKEDBACCESS 'u]''s'"},
        {"object and grantee with ] and '", "grant", "q]'", kSame, "GRANT SELECT ON [q]]'] TO [u]]'s]", "(none)"},
        {"a dropped user", "drop-user", "u]'s", "SP_REVOKEDBACCESS 'u]''s'", "SP_REVOKEDBACCESS 'u]''s'",
         "SP_GRANTDBACCESS '0x0d0e', 'u]''s'"},
    };
    for (const EventCase& c : cases) Check(c);
    const SeenEvent* statement = EventsOf(*Ddl("grant", "")).at(0);
    EXPECT_EQ(statement->redo, "GRANT CREATE TABLE TO [bob]");
    EXPECT_EQ(statement->redo.find(" ON "), std::string::npos);
}

const char kLoadScript[] =
    "database Load\n"
    "vlf size=1MB\n"
    "table a\ncolumn a k int\ntable b\ncolumn b k int\ntable c\ncolumn c k int\n"
    "begin T1 uid=1 time=2001-01-01T10:00:00\n"
    "row insert T1 a k=1\nrow insert T1 a k=2\nrow insert T1 a k=3\n"
    "commit T1 time=2001-01-01T10:00:05\n"
    "begin T2 uid=1 time=2001-01-01T11:00:00\nrow insert T2 b k=1\nrow insert T2 b k=2\n"
    "commit T2 time=2001-01-01T11:00:02\n"
    "begin T3 uid=1 time=2001-01-01T12:00:00\nrow insert T3 c k=1\ncommit T3 time=2001-01-01T12:00:09\n"
    "backup log load.trn\n";

class LoadAnalysisTest : public DdlEventTest {
protected:
    // A handle on the image's log backup over its schema file.
    bool Open(CSorbex& handle) {
        Image::BuildOptions options;
        options.outputDir = (m_dir / "img").string();
        std::string err;
        if (!Image::BuildImage(kLoadScript, options, m_manifest, err) ||
            !SorbexTesting::WriteEventSchema(m_manifest, {{1, "dbo"}}, m_dir / "load.cvs", &err)) {
            ADD_FAILURE() << err;
            return false;
        }
        m_backup = fs::path(SorbexTesting::LogBackupOf(m_manifest)).u16string();
        const char16_t* names[] = {m_backup.c_str()};
        int32_t internal = 0, flag = 0, complete = 0;
        return handle.DictionaryConnect((m_dir / "load.cvs").u16string().c_str()) == 1 &&
               handle.AttachVirtualLog("Load", 0, 0, 1, names, &internal, &flag, &complete) == 1;
    }
    static std::string Name(const char16_t* n) { return n != nullptr ? WideStringToTString(n) : "(null)"; }
    std::u16string m_backup;
};

TEST_F(LoadAnalysisTest, ThreeUserTablesFillThreeEntries) {
    CSorbex handle;
    ASSERT_TRUE(Open(handle)) << SbxGetLastErrorMsg();
    // The record browsing would read next, before and after the analysis.
    LOGREC_HDR first{};
    int eof = 0;
    ASSERT_EQ(handle.GetNextLogRecord(&first, 1, &eof), 1);
    SBX_ANALYSIS a;
    std::memset(&a, 0xAB, sizeof a);
    ASSERT_EQ(handle.LoadAnalysis(&a), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(a.userDataOps, 6u);
    EXPECT_EQ(a.inserts, 6u);
    EXPECT_EQ(a.deletes, 0u);
    EXPECT_EQ(a.modifications, 0u);
    EXPECT_EQ(a.aborts, 0u);
    const struct {
        const char* table;
        uint32_t inserts;
    } tables[] = {{"a", 3}, {"b", 2}, {"c", 1}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Name(a.busiest[i].tableName), tables[i].table);
        EXPECT_EQ(a.busiest[i].inserts, tables[i].inserts);
    }
    for (size_t i = 3; i < kAnalysisEntries; ++i) {
        EXPECT_EQ(a.busiest[i].tableName, nullptr);
        EXPECT_EQ(a.busiest[i].inserts + a.busiest[i].deletes + a.busiest[i].modifications, 0u);
    }
    const uint32_t longest[] = {9000, 5000, 2000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a.longest[i].durationMs, longest[i]);
        EXPECT_EQ(Name(a.longest[i].userName), "dbo");
        EXPECT_EQ(WideStringToTString(a.longest[i].commitLsn).size(), 22u);
    }
    EXPECT_EQ(a.longest[3].durationMs, 0u);
    EXPECT_EQ(a.longest[3].userName, nullptr);
    // The log is where it was: the next record follows the first.
    LOGREC_HDR next{};
    ASSERT_EQ(handle.GetNextLogRecord(&next, 1, &eof), 1);
    EXPECT_GT(CompareLsn(next.lsn, first.lsn), 0);
    CSorbex again;
    ASSERT_TRUE(Open(again));
    LOGREC_HDR one{}, two{};
    ASSERT_EQ(again.GetNextLogRecord(&one, 1, &eof), 1);
    ASSERT_EQ(again.GetNextLogRecord(&two, 1, &eof), 1);
    EXPECT_EQ(CompareLsn(next.lsn, two.lsn), 0);
}

TEST_F(LoadAnalysisTest, AStartOnlyTimeRangeScansToTheEnd) {
    CSorbex handle;
    ASSERT_TRUE(Open(handle)) << SbxGetLastErrorMsg();
    SYSTEMTIME start{};
    start.wYear = 2001;
    start.wMonth = 1;
    start.wDay = 1;
    start.wHour = 11;
    const SYSTEMTIME none{};
    ASSERT_EQ(handle.SetTimeRange(start, none), 1) << SbxGetLastErrorMsg();
    SBX_ANALYSIS a;
    ASSERT_EQ(handle.LoadAnalysis(&a), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(a.inserts, 3u) << "the second and the last transaction";
    EXPECT_EQ(Name(a.busiest[0].tableName), "b");
    EXPECT_EQ(Name(a.busiest[1].tableName), "c");
    EXPECT_EQ(a.busiest[2].tableName, nullptr);
    EXPECT_EQ(a.longest[0].durationMs, 9000u);
    EXPECT_EQ(a.longest[1].durationMs, 2000u);
    EXPECT_EQ(a.longest[2].durationMs, 0u);
}

// The busiest-tables list keeps the five largest totals: a sixth table
// equal to the smallest stays out, a greater one takes its place; the
// list gives the busiest first.
TEST(AnalysisStatisticsTest, TheFiveBusiestTablesAreKept) {
    CTblStatMap map;
    const char16_t* names[] = {u"t1", u"t2", u"t3", u"t4", u"t5", u"t6", u"t7"};
    // Totals 2, 3, 4, 5, 6 for tables 1 to 5; 2 for table 6; 3 for table 7.
    const int totals[] = {2, 3, 4, 5, 6, 2, 3};
    for (uint32_t t = 0; t < 7; ++t)
        for (int n = 0; n < totals[t]; ++n) ASSERT_EQ(map.Add(t + 1, names[t], "IDM"[n % 3]), 1);
    ASSERT_EQ(map.Count(), 7u);
    ASSERT_EQ(map.Walk(), 1);
    std::vector<uint32_t> order;
    std::vector<uint32_t> inserts;
    while (CTblStat* s = map.Busiest().PopTail()) {
        order.push_back(s->m_objectId);
        inserts.push_back(s->m_inserts);
        EXPECT_EQ(s->m_total, s->m_inserts + s->m_deletes + s->m_modifies);
    }
    // Table 7 (3) enters after table 2 (3), of equal total, and comes out
    // before it; table 6 (2) equals the smallest of the full list, table 1
    // (2) is dropped by table 7.
    EXPECT_EQ(order, (std::vector<uint32_t>{5, 4, 3, 7, 2}));
    EXPECT_EQ(inserts, (std::vector<uint32_t>{2, 2, 2, 1, 1}));
    map.Clear();
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(map.Busiest().Count(), 0u);
}

// The longest transactions: one equal to the shortest of a full list is
// dropped, a longer one replaces the shortest; the list gives the longest
// first with its commit LSN as text.
TEST(AnalysisStatisticsTest, TheFiveLongestTransactionsAreKept) {
    CTimeStatList list;
    const uint32_t durations[] = {1000, 5000, 3000, 2000, 4000, 1000, 6000, 2000};
    for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(list.Add(durations[i], LSN{i + 1, 0x20, 3}, u"dbo"), 1);
    ASSERT_EQ(list.Count(), 5u);
    std::vector<uint32_t> kept;
    std::vector<std::string> lsns;
    for (;;) {
        std::unique_ptr<CTimeStat> t(list.PopTail());
        if (!t) break;
        kept.push_back(t->m_durationMs);
        lsns.push_back(WideStringToTString(t->m_commitLsn));
        EXPECT_EQ(WideStringToTString(t->m_userName), "dbo");
    }
    EXPECT_EQ(kept, (std::vector<uint32_t>{6000, 5000, 4000, 3000, 2000}));
    char first[32];
    std::snprintf(first, sizeof first, "%08x:%08x:%04x", 7u, 0x20u, 3u);
    EXPECT_EQ(lsns.front(), first);
    // The 2000 kept is the first one: the later equal one came to a full
    // list whose shortest it equalled.
    char fourth[32];
    std::snprintf(fourth, sizeof fourth, "%08x:%08x:%04x", 4u, 0x20u, 3u);
    EXPECT_EQ(lsns.back(), fourth);
}

}  // namespace
