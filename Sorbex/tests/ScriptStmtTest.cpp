// Statement texts of scripts from the image builder's row images: literals
// by type, quoting, the DEFAULT VALUES form, the key and all-column WHERE
// clauses, one-row limits, and what an UPDATE sets.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "LogWalk.h"
#include "ManifestDesc.h"
#include "log/SorbexFrame.h"
#include "rows/TextFormat.h"
#include "records/browse.h"
#include "rows/column.h"
#include "rows/page.h"
#include "scripts/scriptblob.h"
#include "scripts/scriptstmt.h"
#include "scripts/winfile.h"
#include "log/vlog.h"

namespace {

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

std::string Narrow(const char16_t* text) {
    std::string s;
    for (; text != nullptr && *text; ++text) {
        char16_t c = *text;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            s += "\\u" + std::to_string(static_cast<unsigned>(c));
        }
    }
    return s;
}

const char* kStatementsScript = R"(database Stmts
vlf size=512KB
table people
column people id int
column people name varchar(20) null
column people wname nvarchar(20) null
column people note text null
table ids
column ids id int identity=1
table stamped
column stamped id int
column stamped ts timestamp
table keyed clustered=k
column keyed k int
column keyed v varchar(10) null
table dup clustered=k unique=0
column dup k int
column dup v varchar(10) null
table blobs
column blobs body text null
column blobs pic image null
table odd
column odd we]ird int
column odd v sql_variant null
column odd when datetime null
column odd b varbinary(4) null
begin T1
row insert T1 people as=obrien id=1 name=O'Brien wname=O'Brien
row insert T1 people as=lower id=2 name=abc
row insert T1 people as=upper id=2 name=ABC
row insert T1 people as=nulls id=4
row insert T1 people as=noted id=5 note=hello
row insert T1 ids as=i1
row insert T1 stamped as=s1 id=1
row insert T1 stamped as=s2 id=2
row insert T1 keyed as=k1 k=1 v=a
row insert T1 dup as=d1 k=7 v=a
row insert T1 blobs as=b1 body=x pic=0x01
row insert T1 odd as=o1 we]ird=1 v=int:5 when="2001-02-03 04:05:06.007" b=0x0a0b
row insert T1 odd as=o2 we]ird=2 v=varchar(10):it's
commit T1
)";

class ScriptStmtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = fs::temp_directory_path() / ("sbx-scriptstmt-" + std::to_string(::getpid()));
        fs::remove_all(s_dir);
        fs::create_directories(s_dir);
        s_fixture = new Fixture;
        Image::BuildOptions options;
        options.outputDir = s_dir.string();
        std::string err;
        Fixture& f = *s_fixture;
        f.built = Image::BuildImage(std::string(kStatementsScript) + "backup log log.trn\n", options, f.manifest, err);
        if (!f.built) {
            f.error = err;
            return;
        }
        CVlog vlog;
        std::u16string name;
        for (const auto& b : f.manifest.backups)
            if (b.type == 'L') name = fs::path(b.path).u16string();
        const char16_t* names[] = {name.c_str()};
        if (vlog.AttachBackups(f.manifest.database.c_str(), 1, names) != 1 || vlog.Rewind() != 1) {
            f.built = false;
            f.error = SbxGetLastErrorMsg();
            return;
        }
        const SorbexTesting::Walked walked = SorbexTesting::Walk(vlog, true);
        vlog.ReleaseBackupProxies();
        for (const auto& r : walked.records) f.records[LsnToString(r.lsn)] = r.bytes;
        for (const auto& t : f.manifest.tables) f.tables[t.name] = SorbexTesting::DescribeManifestTable(t);
    }
    static void TearDownTestSuite() {
        delete s_fixture;
        s_fixture = nullptr;
        fs::remove_all(s_dir);
    }
    void SetUp() override { ASSERT_TRUE(s_fixture->built) << s_fixture->error; }

    // The row image of the insert named `as`.
    static std::vector<uint8_t> Row(const std::string& as) {
        // The script names the rows; the manifest counts them by table.
        std::string table;
        size_t nth = 0;
        std::map<std::string, size_t> counts;
        std::istringstream lines(kStatementsScript);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string row, insert, xact, t, name;
            if (!(words >> row >> insert >> xact >> t >> name) || row != "row" || insert != "insert") continue;
            if (name == "as=" + as) {
                table = t;
                nth = counts[t];
                break;
            }
            ++counts[t];
        }
        for (const auto& o : s_fixture->manifest.rowOps) {
            if (o.op != "insert" || o.table != table || nth-- != 0) continue;
            auto it = s_fixture->records.find(LsnToString(LSN{o.lsns.back().seq, o.lsns.back().block, o.lsns.back().slot}));
            if (it == s_fixture->records.end()) break;
            LOGREC_HDR h{};
            BuildLogRecord(LSN{o.lsns.back().seq, o.lsns.back().block, o.lsns.back().slot}, it->second.data(), &h,
                           nullptr);
            uint16_t length = 0;
            const uint8_t* row = GetLogRecordRow(h, &length);
            if (row != nullptr) return std::vector<uint8_t>(row, row + length);
        }
        ADD_FAILURE() << "no inserted row " << as;
        return {};
    }
    static const CColumnDesc& Desc(const std::string& table) { return *s_fixture->tables.at(table)->desc; }
    static std::u16string Name(const std::string& table) { return u"[dbo].[" + std::u16string(table.begin(), table.end()) + u"]"; }

    struct Fixture {
        bool built = false;
        std::string error;
        Image::ImageManifest manifest;
        std::map<std::string, std::vector<uint8_t>> records;
        std::map<std::string, std::unique_ptr<SorbexTesting::DescribedTable>> tables;
    };
    static fs::path s_dir;
    static Fixture* s_fixture;
};

fs::path ScriptStmtTest::s_dir;

// A script file in a folder of its own.
struct TempScript {
    TempScript() {
        path = (fs::temp_directory_path() / ("sbx-scriptstmt-" + std::to_string(::getpid()) + ".sql")).string();
        EXPECT_EQ(file.Open(path.c_str()), 1);
    }
    ~TempScript() {
        file.Close();
        fs::remove(path);
    }
    std::string path;
    CScriptFile file;
};
ScriptStmtTest::Fixture* ScriptStmtTest::s_fixture = nullptr;

TEST_F(ScriptStmtTest, InsertsWriteEachTypesLiteral) {
    struct Case {
        const char* table;
        const char* row;
        int identity;
        const char* text;
    };
    const Case cases[] = {
        {"people", "obrien", 0, "insert into [dbo].[people] ([id], [name], [wname], [note]) values (1, 'O''Brien', "
                                "N'O''Brien', NULL)"},
        // A stored NULL is NULL; the text NULL is a value like any other.
        {"people", "nulls", 0, "insert into [dbo].[people] ([id], [name], [wname], [note]) values (4, NULL, NULL, NULL)"},
        // Without a BLOB source a BLOB value is its placeholder.
        {"people", "noted", 0, "insert into [dbo].[people] ([id], [name], [wname], [note]) values (5, NULL, NULL, '')"},
        {"ids", "i1", 0, "insert into [dbo].[ids] DEFAULT VALUES"},
        {"ids", "i1", 1, "insert into [dbo].[ids] ([id]) values (1)"},
        {"stamped", "s1", 0, "insert into [dbo].[stamped] ([id], [ts]) values (1, NULL)"},
        {"odd", "o1", 0, "insert into [dbo].[odd] ([we]]ird], [v], [when], [b]) values (1, 5, '2001-02-03 04:05:06.007', "
                         "0x0a0b)"},
        {"odd", "o2", 0, "insert into [dbo].[odd] ([we]]ird], [v], [when], [b]) values (2, 'it''s', NULL, NULL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.row);
        std::vector<uint8_t> row = Row(c.row);
        CScriptStmt stmt(row.data(), static_cast<uint32_t>(row.size()), &Desc(c.table));
        const char16_t* text = nullptr;
        ASSERT_EQ(stmt.BuildInsert(nullptr, Name(c.table).c_str(), c.identity, &text), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(Narrow(text), c.text);
        EXPECT_FALSE(stmt.BlobValuesPending());
    }
}

// Control characters in a value are written as CHAR(n) (NCHAR(n) in a
// national literal) joined with "+": a value that holds line breaks and
// "GO" cannot end the statement's line or start a batch of its own.
TEST_F(ScriptStmtTest, LineBreaksInValuesAreWrittenAsCharCodes) {
    std::vector<uint8_t> row = Row("obrien");
    const std::string narrow = "O'Brien";
    const auto at = std::search(row.begin(), row.end(), narrow.begin(), narrow.end());
    ASSERT_NE(at, row.end());
    const std::string hostile = "\r\nGO\t'\n";
    std::copy(hostile.begin(), hostile.end(), at);
    std::vector<uint8_t> wide;
    for (char c : narrow) {
        wide.push_back(static_cast<uint8_t>(c));
        wide.push_back(0);
    }
    const auto wideAt = std::search(row.begin(), row.end(), wide.begin(), wide.end());
    ASSERT_NE(wideAt, row.end());
    const std::string wideHostile = "a\nb\r\r'c";
    for (size_t i = 0; i < wideHostile.size(); ++i)
        wideAt[2 * static_cast<std::ptrdiff_t>(i)] = static_cast<uint8_t>(wideHostile[i]);
    CScriptStmt stmt(row.data(), static_cast<uint32_t>(row.size()), &Desc("people"));
    const char16_t* text = nullptr;
    ASSERT_EQ(stmt.BuildInsert(nullptr, Name("people").c_str(), 0, &text), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Narrow(text),
              "insert into [dbo].[people] ([id], [name], [wname], [note]) values (1, CHAR(13) + CHAR(10) + 'GO' + "
              "CHAR(9) + '''' + CHAR(10), N'a' + NCHAR(10) + N'b' + NCHAR(13) + NCHAR(13) + N'''c', NULL)");
    EXPECT_EQ(Narrow(text).find_first_of("\r\n\t"), std::string::npos);
}

// A column name with a line break cannot be bracketed safely: a line of
// its own reading "GO" still ends the batch for the tools that run
// scripts. Such a name is refused, for every statement, with an error that
// shows it; a table name likewise.
TEST_F(ScriptStmtTest, NamesWithLineBreaksAreRefused) {
    std::vector<uint8_t> row = Row("obrien");
    const Image::ManifestTable* people = nullptr;
    for (const auto& t : s_fixture->manifest.tables)
        if (t.name == "people") people = &t;
    ASSERT_NE(people, nullptr);
    for (const char* name : {"na\nGO\nme", "na\rme", "na\x01me"}) {
        SCOPED_TRACE(name);
        Image::ManifestTable hostile = *people;
        hostile.columns[1].name = name;
        auto described = SorbexTesting::DescribeManifestTable(hostile);
        ASSERT_NE(described, nullptr);
        CScriptStmt stmt(row.data(), static_cast<uint32_t>(row.size()), described->desc.get());
        const char16_t* text = nullptr;
        EXPECT_EQ(stmt.BuildInsert(nullptr, Name("people").c_str(), 0, &text), 0);
        EXPECT_NE(SbxGetLastErrorMsg().find("The name of column na"), std::string::npos) << SbxGetLastErrorMsg();
        EXPECT_EQ(SbxGetLastErrorMsg().find_first_of("\r\n\x01"), std::string::npos) << "the error shows it escaped";
        EXPECT_EQ(stmt.BuildDelete(Name("people").c_str(), &text), 0);
    }
    EXPECT_EQ(CheckScriptName(u"plain name]", "table"), 1);
    EXPECT_EQ(CheckScriptName(u"x\nGO\ny", "table"), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(),
              "The name of table x\\nGO\\ny holds a line break or another control character, which a script cannot "
              "write");
}

TEST_F(ScriptStmtTest, DeletesByKeyOrByEveryColumnInOneRow) {
    struct Case {
        const char* table;
        const char* row;
        const char* text;
    };
    const Case cases[] = {
        // A unique clustered key finds one row.
        {"keyed", "k1", "delete [dbo].[keyed]  where [k] = 1"},
        // A heap and a non-unique key may hold identical rows: one of them.
        {"people", "obrien",
         "SET ROWCOUNT 1\r\ndelete [dbo].[people]  where [id] = 1 AND [name] = 'O''Brien' AND [wname] = N'O''Brien'"
         "\r\nSET ROWCOUNT 0"},
        {"people", "nulls",
         "SET ROWCOUNT 1\r\ndelete [dbo].[people]  where [id] = 4 AND [name] is NULL AND [wname] is NULL\r\nSET ROWCOUNT 0"},
        {"dup", "d1", "SET ROWCOUNT 1\r\ndelete [dbo].[dup]  where [k] = 7 AND [v] = 'a'\r\nSET ROWCOUNT 0"},
        // Nothing but BLOB columns: nothing identifies the row.
        {"blobs", "b1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.row);
        std::vector<uint8_t> row = Row(c.row);
        CScriptStmt stmt(row.data(), static_cast<uint32_t>(row.size()), &Desc(c.table));
        const char16_t* text = nullptr;
        ASSERT_EQ(stmt.BuildDelete(Name(c.table).c_str(), &text), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(Narrow(text), c.text);
    }
    std::vector<uint8_t> row = Row("obrien");
    CScriptStmt stmt(row.data(), static_cast<uint32_t>(row.size()), &Desc("people"));
    const char16_t* text = nullptr;
    ASSERT_EQ(stmt.BuildDelete(u"[dbo].[people]", &text, false), 1);
    EXPECT_EQ(Narrow(text), "delete [dbo].[people]  where [id] = 1 AND [name] = 'O''Brien' AND [wname] = N'O''Brien'");
}

TEST_F(ScriptStmtTest, UpdatesSetWhatChangedExactly) {
    struct Case {
        const char* name;
        const char* table;
        const char* base;
        const char* expected;
        const char* newer;
        int merge;
        const char* text;
    };
    const Case cases[] = {
        {"only letter case changes", "people", "upper", "upper", "lower", 0,
         "SET ROWCOUNT 1\r\nUPDATE [dbo].[people] set [name] = 'abc' where [id] = 2 AND [name] = 'ABC' AND [wname] is "
         "NULL\r\nSET ROWCOUNT 0"},
        {"a value to NULL", "people", "lower", "lower", "nulls", 0,
         "SET ROWCOUNT 1\r\nUPDATE [dbo].[people] set [id] = 4, [name] = NULL where [id] = 2 AND [name] = 'abc' AND "
         "[wname] is NULL\r\nSET ROWCOUNT 0"},
        {"nothing changes", "people", "lower", "lower", "lower", 0, ""},
        // The BLOB column differs, but is never SET.
        {"only a BLOB differs", "people", "nulls", "nulls", "noted", 0,
         "SET ROWCOUNT 1\r\nUPDATE [dbo].[people] set [id] = 5 where [id] = 4 AND [name] is NULL AND [wname] is NULL"
         "\r\nSET ROWCOUNT 0"},
        // The timestamp differs, but is never SET.
        {"timestamp", "stamped", "s1", "s1", "s2", 0, nullptr},
        // The row's name is no longer the expected one: merge leaves it.
        {"merge leaves a column changed since", "people", "upper", "lower", "nulls", 1, nullptr},
        {"unique key: no row limit", "keyed", "k1", "k1", "k1", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> base = Row(c.base), expected = Row(c.expected), newer = Row(c.newer);
        CScriptStmt stmt(base.data(), static_cast<uint32_t>(base.size()), &Desc(c.table));
        const char16_t* text = nullptr;
        ASSERT_EQ(stmt.BuildUpdate(Name(c.table).c_str(), expected.data(), static_cast<uint32_t>(expected.size()),
                                   newer.data(), static_cast<uint32_t>(newer.size()), c.merge, &text),
                  1)
            << SbxGetLastErrorMsg();
        std::string got = Narrow(text);
        if (c.text != nullptr) {
            EXPECT_EQ(got, c.text);
        } else if (std::string(c.table) == "stamped") {
            EXPECT_EQ(got.find("[ts] ="), got.rfind("[ts] =")) << "ts only in the WHERE clause: " << got;
            EXPECT_NE(got.find("set [id] = 2 where [id] = 1 AND [ts] = 0x"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, "SET ROWCOUNT 1\r\nUPDATE [dbo].[people] set [id] = 4 where [id] = 2 AND [name] = 'ABC' AND "
                           "[wname] is NULL\r\nSET ROWCOUNT 0");
        }
    }
}

// A BLOB value of an INSERT comes from BLOB statements found by the row's
// WHERE clause; a row of BLOB columns alone has none and is refused after
// its INSERT line.
TEST_F(ScriptStmtTest, AnInsertOfBlobColumnsAloneIsRefused) {
    TempScript script;
    std::vector<uint8_t> row = Row("b1");
    CScriptStmt stmt(row.data(), static_cast<uint32_t>(row.size()), &Desc("blobs"));
    CScriptBlob source(nullptr, "#Corvane_Rollback_Blob");
    const char16_t* text = nullptr;
    ASSERT_EQ(stmt.BuildInsert(&source, u"[dbo].[blobs]", 0, &text), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(Narrow(text), "insert into [dbo].[blobs] ([body], [pic]) values ('', 0x0)");
    ASSERT_TRUE(stmt.BlobValuesPending());
    EXPECT_EQ(stmt.BlobColumns(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(stmt.WriteInsertWithBlobs(script.file, text, u"[dbo].[blobs]", &source), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), kAllBlobTable);
}

}  // namespace
