// The undo script writer on the SQL Server stand-in, with the image
// builder's records and rows: one operation undone by one statement, and
// the script pass over the work table (identity_insert switching, DELETE
// and INSERT for identity tables, one-row statements for heaps), compared
// with the expected scripts in scripts/ (UTF-8 with LF; the scripts are
// UTF-16 with CR LF after the byte-order mark). Two writers on one server
// write independent scripts, and a full disk fails the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DB.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "LogWalk.h"
#include "ManifestDesc.h"
#include "ScriptFiles.h"
#include "ScriptImage.h"
#include "log/SorbexFrame.h"
#include "StandinProcess.h"
#include "rows/TextFormat.h"
#include "records/browse.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "rows/page.h"
#include "scripts/rollback.h"
#include "log/vlog.h"

namespace {

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;
using SqlStandin::Testing::ReadFile;

const char* kUndoScript = R"(database Undo
vlf size=512KB
table people
column people id int
column people name varchar(20) null
table counters
column counters id int identity=1
column counters v int
table tags
column tags id int identity=1
column tags t varchar(10)
begin T1
row insert T1 people as=obrien id=1 name=O'Brien
row insert T1 people as=upper id=2 name=ABC
row insert T1 people as=lower id=2 name=abc
row insert T1 counters as=c1 v=10
row insert T1 counters as=c2 v=20
row insert T1 tags as=t1 t=x
commit T1
begin T2
row delete T2 counters c1
commit T2
)";

using SorbexTesting::ScriptText;

std::string Expected(const char* name) { return SorbexTesting::ExpectedScript(name); }

class ScriptRollbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_state = new State;
        State& s = *s_state;
        const std::string dir = s.dir.Path();
        fs::create_directories(dir + "/machine");
        fs::create_directories(dir + "/image");
        Image::BuildOptions options;
        options.outputDir = dir + "/image";
        std::string err;
        if (!Image::BuildImage(std::string(kUndoScript) + "backup log log.trn\n", options, s.manifest, err)) {
            s.error = "image: " + err;
            return;
        }
        CVlog vlog;
        std::u16string name;
        for (const auto& b : s.manifest.backups)
            if (b.type == 'L') name = fs::path(b.path).u16string();
        const char16_t* names[] = {name.c_str()};
        if (vlog.AttachBackups(s.manifest.database.c_str(), 1, names) != 1 || vlog.Rewind() != 1) {
            s.error = SbxGetLastErrorMsg();
            return;
        }
        const SorbexTesting::Walked walked = SorbexTesting::Walk(vlog, true);
        vlog.ReleaseBackupProxies();
        for (const auto& r : walked.records) s.records[LsnToString(r.lsn)] = r.bytes;
        SqlStandin::Testing::WriteFile(dir + "/init.txt", "version 8\nlogin sa secret master\ndescription " +
                                                              s.manifest.descriptionPath + "\n");
        ::setenv("ODBCSYSINI", VANTREL_ETC_DIR, 1);
        ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        ::setenv("VANTREL_MACHINE_ROOT", (dir + "/machine").c_str(), 1);
        if (!s.server.Start(dir + "/inst", dir + "/machine", dir + "/init.txt")) s.error = "server: " + s.server.Error();
    }
    static void TearDownTestSuite() {
        delete s_state;
        s_state = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_state->error.empty()) << s_state->error;
        m_db = Connect();
        m_second = Connect();
        m_dictionary = std::make_unique<CDBObject>(nullptr);
        m_columns = std::make_unique<CColDescHash>(nullptr, "Undo", m_dictionary.get());
        for (const auto& t : s_state->manifest.tables) {
            std::u16string owned = u"dbo." + std::u16string(t.name.begin(), t.name.end());
            ASSERT_EQ(m_dictionary->AddObject(owned.c_str(), t.objectId), 1);
            CColumnDesc* desc = nullptr;
            ASSERT_EQ(m_columns->AddColumnDesc(t.objectId, &desc), 1);
            ASSERT_EQ(SorbexTesting::FillManifestDesc(t, *desc, m_names[t.objectId]), 1);
            m_ids[t.name] = t.objectId;
        }
    }

    static std::unique_ptr<DB> Connect() {
        auto db = std::make_unique<DB>("(local)", "master", "sa", "secret", nullptr);
        EXPECT_TRUE(db->isObjectReady()) << db->GetSTMTError();
        return db;
    }
    std::unique_ptr<CRollback> Writer(DB* main, DB* second) {
        auto writer = std::make_unique<CRollback>(nullptr, main, second, "Undo", m_dictionary.get(), nullptr, nullptr,
                                                  nullptr);
        EXPECT_EQ(writer->Initialize(nullptr, m_columns.get(), 1, 1, 1, 0), 1) << SbxGetLastErrorMsg();
        return writer;
    }
    std::string Path(const char* name) const { return s_state->dir.Path() + "/" + name; }

    // The record of the nth operation `op` of a table.
    static LOGREC_HDR Record(const std::string& table, const std::string& op, size_t nth = 0) {
        LOGREC_HDR h{};
        for (const auto& o : s_state->manifest.rowOps) {
            if (o.table != table || o.op != op || nth-- != 0) continue;
            const LSN lsn{o.lsns.back().seq, o.lsns.back().block, o.lsns.back().slot};
            auto it = s_state->records.find(LsnToString(lsn));
            if (it != s_state->records.end()) BuildLogRecord(lsn, it->second.data(), &h, nullptr);
            return h;
        }
        ADD_FAILURE() << "no " << op << " of " << table;
        return h;
    }
    static std::vector<uint8_t> Row(const std::string& table, size_t nth) {
        LOGREC_HDR h = Record(table, "insert", nth);
        uint16_t length = 0;
        const uint8_t* row = GetLogRecordRow(h, &length);
        return row != nullptr ? std::vector<uint8_t>(row, row + length) : std::vector<uint8_t>();
    }
    WorkRowLocator At(const std::string& table, int16_t slot) const {
        WorkRowLocator l;
        l.objectId = static_cast<int32_t>(m_ids.at(table));
        l.page = 100;
        l.file = 1;
        l.slot = slot;
        return l;
    }
    // The work rows of the script-pass case, in their order.
    void AddPassRows(CRollback& writer) {
        std::vector<uint8_t> c1 = Row("counters", 0), c2 = Row("counters", 1), t1 = Row("tags", 0);
        std::vector<uint8_t> obrien = Row("people", 0), upper = Row("people", 1), lower = Row("people", 2);
        ASSERT_EQ(writer.AddWorkRow('I', At("counters", 0), c1.data(), c1.size(), nullptr, 0, nullptr, 0), 1)
            << SbxGetLastErrorMsg();
        ASSERT_EQ(writer.AddWorkRow('I', At("counters", 1), c2.data(), c2.size(), nullptr, 0, nullptr, 0), 1);
        ASSERT_EQ(writer.AddWorkRow('I', At("tags", 0), t1.data(), t1.size(), nullptr, 0, nullptr, 0), 1);
        ASSERT_EQ(writer.AddWorkRow('D', At("people", 0), obrien.data(), obrien.size(), nullptr, 0, nullptr, 0), 1);
        // Back to the first values of a row updated twice: the base is the
        // row now, the data the row before the first update.
        ASSERT_EQ(writer.AddWorkRow('I', At("people", 1), lower.data(), lower.size(), upper.data(), upper.size(),
                                    nullptr, 0),
                  1);
        // An identity table's changed row: DELETE, then INSERT under the
        // identity_insert switch.
        ASSERT_EQ(writer.AddWorkRow('I', At("counters", 2), c1.data(), c1.size(), c2.data(), c2.size(), nullptr, 0), 1);
    }

    struct State {
        SqlStandin::Testing::TempDir dir;
        SqlStandin::Testing::StandinProcess server;
        Image::ImageManifest manifest;
        std::map<std::string, std::vector<uint8_t>> records;
        std::string error;
    };
    static State* s_state;

    std::unique_ptr<DB> m_db, m_second;
    std::unique_ptr<CDBObject> m_dictionary;
    std::unique_ptr<CColDescHash> m_columns;
    std::map<uint32_t, std::vector<std::u16string>> m_names;
    std::map<std::string, uint32_t> m_ids;
};

ScriptRollbackTest::State* ScriptRollbackTest::s_state = nullptr;

TEST_F(ScriptRollbackTest, OneOperationIsUndoneByOneStatement) {
    struct Case {
        const char* name;
        const char* table;
        const char* op;
        const char* expected;
    };
    const Case cases[] = {
        {"an insert is undone by a one-row DELETE", "people", "insert", "undo-insert.sql"},
        {"a delete of an identity row by an INSERT under identity_insert", "counters", "delete", "undo-delete.sql"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = Writer(m_db.get(), m_second.get());
        std::string path = Path("operation.sql");
        ASSERT_EQ(writer->RollbackOperation(Record(c.table, c.op), path.c_str()), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(ScriptText(path), Expected(c.expected));
    }
    // Any other operation leaves the mark alone.
    auto writer = Writer(m_db.get(), m_second.get());
    LOGREC_HDR other = Record("people", "insert");
    other.opcode = LOP_BEGIN_XACT;
    std::string path = Path("other.sql");
    ASSERT_EQ(writer->RollbackOperation(other, path.c_str()), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ReadFile(path), std::string("\xFF\xFE", 2));
}

TEST_F(ScriptRollbackTest, ScriptPassWritesTheWorkRowsInOrder) {
    auto writer = Writer(m_db.get(), m_second.get());
    std::string empty = Path("empty.sql");
    ASSERT_EQ(writer->OpenScript(empty.c_str()), 1);
    ASSERT_EQ(writer->ScriptPass(1), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(writer->CloseScript(), 1);
    EXPECT_EQ(ReadFile(empty), std::string("\xFF\xFE", 2)) << "an empty range is the mark alone";

    AddPassRows(*writer);
    std::string path = Path("pass.sql");
    ASSERT_EQ(writer->OpenScript(path.c_str()), 1);
    ASSERT_EQ(writer->ScriptPass(1), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(writer->CloseScript(), 1);
    EXPECT_EQ(ScriptText(path), Expected("undo-pass.sql"));
    EXPECT_EQ(writer->GetRowsWritten(), 6u);
}

// Both writers use the same work-table names on one server at once: each
// has its own tables, and each script holds its own rows only.
TEST_F(ScriptRollbackTest, TwoWritersAtOnceWriteIndependentScripts) {
    auto otherDb = Connect(), otherSecond = Connect();
    auto first = Writer(m_db.get(), m_second.get());
    auto second = Writer(otherDb.get(), otherSecond.get());
    EXPECT_EQ(first->GetWorkTableName(), second->GetWorkTableName());
    AddPassRows(*first);
    std::vector<uint8_t> t1 = Row("tags", 0);
    ASSERT_EQ(second->AddWorkRow('D', At("tags", 0), t1.data(), t1.size(), nullptr, 0, nullptr, 0), 1);
    std::string a = Path("a.sql"), b = Path("b.sql");
    ASSERT_EQ(second->OpenScript(b.c_str()), 1);
    ASSERT_EQ(first->OpenScript(a.c_str()), 1);
    ASSERT_EQ(first->ScriptPass(1), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(second->ScriptPass(1), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(first->CloseScript(), 1);
    ASSERT_EQ(second->CloseScript(), 1);
    EXPECT_EQ(ScriptText(a), Expected("undo-pass.sql"));
    EXPECT_EQ(ScriptText(b), "SET ROWCOUNT 1\ndelete [dbo].[tags]  where [id] = 1 AND [t] = 'x'\nSET ROWCOUNT 0\n");
}

TEST_F(ScriptRollbackTest, AFullDiskFailsTheRun) {
    auto writer = Writer(m_db.get(), m_second.get());
    AddPassRows(*writer);
    ASSERT_EQ(writer->OpenScript("/dev/full"), 1);
    EXPECT_EQ(writer->ScriptPass(1) && writer->CloseScript(), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Failed to write to the output file, No space left on device");
    LOGREC_HDR insert = Record("people", "insert");
    EXPECT_EQ(writer->RollbackOperation(insert, "/dev/full"), 0);
}

using SorbexTesting::ScriptImage;

std::string RunScript(DB& db, const std::string& text) { return ScriptImage::RunScript(db, text); }
std::string Rows(DB& db, const std::string& select) { return ScriptImage::Rows(db, select); }

// The undo scripts of the range's delete and insert, run through the
// stand-in, put the table rows back as the image had them before.
// The dictionary's name of the table goes into every statement of the
// script; one with a line break would add a line "GO" of its own, so the
// undo of its rows is refused with that reason, and the script holds no
// statement.
TEST_F(ScriptRollbackTest, ATableNameWithALineBreakIsRefused) {
    CDBObject hostile(nullptr);
    for (const auto& t : s_state->manifest.tables) {
        const std::u16string owned =
            t.name == "people" ? u"dbo.pay\nGO\nroll" : u"dbo." + std::u16string(t.name.begin(), t.name.end());
        ASSERT_EQ(hostile.AddObject(owned.c_str(), t.objectId), 1);
    }
    auto writer = std::make_unique<CRollback>(nullptr, m_db.get(), m_second.get(), "Undo", &hostile, nullptr, nullptr,
                                              nullptr);
    ASSERT_EQ(writer->Initialize(nullptr, m_columns.get(), 1, 1, 1, 0), 1) << SbxGetLastErrorMsg();
    const std::string path = Path("undo-refused.sql");
    fs::remove(path);
    EXPECT_EQ(writer->RollbackOperation(Record("people", "insert"), path.c_str()), 0);
    EXPECT_EQ(std::string(SbxGetLastErrorMsg()),
              "The name of table dbo.pay\\nGO\\nroll holds a line break or another control character, which a "
              "script cannot write");
    if (fs::exists(path)) {
        EXPECT_EQ(ScriptText(path).find("GO"), std::string::npos) << ScriptText(path);
    }
}

TEST_F(ScriptRollbackTest, UndoScriptsRunOnTheServerPutTheRowsBack) {
    auto run = Connect();
    ASSERT_TRUE(RunScript(*run, "use [Undo]").empty());
    EXPECT_EQ(Rows(*run, "select id, v from counters order by id"), "2,20;") << "the image ends after the delete";
    auto writer = Writer(m_db.get(), m_second.get());
    std::string path = Path("undo-delete-run.sql");
    ASSERT_EQ(writer->RollbackOperation(Record("counters", "delete"), path.c_str()), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(RunScript(*run, ScriptText(path)), "");
    EXPECT_EQ(Rows(*run, "select id, v from counters order by id"), "1,10;2,20;");

    EXPECT_EQ(Rows(*run, "select id, name from people where id = 1"), "1,O'Brien;");
    path = Path("undo-insert-run.sql");
    ASSERT_EQ(writer->RollbackOperation(Record("people", "insert"), path.c_str()), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(RunScript(*run, ScriptText(path)), "");
    EXPECT_EQ(Rows(*run, "select id, name from people where id = 1"), "") << "the insert is undone";
}

}  // namespace
