// The undo scan of the script writer over the log backup of a built image
// served by the SQL Server stand-in: the committed changes of a time range
// turned into the script that puts the rows back, compared with the
// expected scripts in scripts/, and run through the stand-in, after which
// every table holds the rows the manifest had before the range.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CSorbex.h"
#include "log/LogFormat.h"
#include "ScriptImage.h"
#include "log/StatusCallback.h"
#include "rows/column.h"
#include "history/rowrev.h"
#include "ServedDatabase.h"
#include "log/SorbexFrame.h"
#include "scripts/rollback.h"

namespace {

using SorbexTesting::ScriptImage;
using SorbexTesting::ScriptText;
using SorbexTesting::Time;

const char* kUndoImage = R"(database Undo
vlf size=512KB
time 2026-12-15T09:00:00
table people
column people id int
column people name varchar(20) null
table counters
column counters id int identity=1
column counters v int
table tags
column tags id int identity=1
column tags t varchar(10)
table dups
column dups a int
column dups b varchar(10) null
table keyed clustered=k
column keyed k int
column keyed v varchar(10) null
begin T1
row insert T1 people as=p1 id=1 name=Ann
row insert T1 people as=p2 id=2 name=O'Brien
row insert T1 dups as=d1 a=1 b=x
row insert T1 counters as=c1 v=10
row insert T1 counters as=c2 v=20
row insert T1 tags as=t1 t=y
row insert T1 keyed as=k1 k=1 v=one
commit T1
checkpoint
time 2026-12-15T10:00:00
begin T2
row update T2 people p1 name=Bob
row insert T2 people as=p9 id=9 name=Nine
row update T2 keyed k1 v=uno
commit T2
time 2026-12-15T10:15:00
begin T3
row update T3 people p1 name=Carl
row insert T3 dups as=d2 a=1 b=x
row delete T3 counters c1
row delete T3 tags t1
row delete T3 counters c2
row delete T3 people p2
commit T3
time 2026-12-15T10:20:00
begin T5
row delete T5 people p9
commit T5
time 2026-12-15T11:00:00
begin T4
row update T4 people p1 name=Zed
abort T4
backup log log.trn
)";

const char* const kTables[] = {"people", "counters", "tags", "dups", "keyed"};

class RollbackScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_image = new ScriptImage;
        std::string err;
        if (!s_image->Build(kUndoImage, &err) || !s_image->Attach({}, &err)) s_error = err;
    }
    static void TearDownTestSuite() {
        delete s_image;
        s_image = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_error.empty()) << s_error;
        SbxSetLastErrorMsg("");
    }
    // The undo script of the range from `start` to the end of the log.
    static std::string Undo(const SYSTEMTIME& start, const char* name) {
        s_image->Filter().SetTimeRange(start, SYSTEMTIME{});
        auto writer = s_image->Writer();
        const std::string path = s_image->Path(name);
        EXPECT_EQ(writer->Rollback(path.c_str(), nullptr), 1) << SbxGetLastErrorMsg();
        return path;
    }
    static ScriptImage* s_image;
    static std::string s_error;
};

ScriptImage* RollbackScanTest::s_image = nullptr;
std::string RollbackScanTest::s_error;

TEST_F(RollbackScanTest, ARangeWithoutCommittedChangesGivesTheMarkAlone) {
    struct Case {
        const char* name;
        SYSTEMTIME start;
    } cases[] = {
        {"only the aborted transaction", Time(10, 30)},
        {"after every change", Time(12, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Undo(c.start, "empty.sql");
        EXPECT_EQ(SqlStandin::Testing::ReadFile(path), std::string("\xFF\xFE", 2));
    }
}

// Two updates of one row give one UPDATE back to the first values; the
// deletes of an identity table's rows are INSERTs under identity_insert,
// switched off before another identity table's is switched on; the insert
// of a heap row that has a duplicate is a one-row DELETE.
TEST_F(RollbackScanTest, TheRangeIsUndoneByTheExpectedScript) {
    const std::string path = Undo(Time(9, 30), "range.sql");
    EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("undo-range.sql"));
}

TEST_F(RollbackScanTest, TheUndoScriptRunOnTheServerPutsTheRowsBack) {
    const std::string path = Undo(Time(9, 30), "run.sql");
    auto db = ScriptImage::Connect();
    ASSERT_EQ(ScriptImage::RunScript(*db, "use [Undo]"), "");
    const int before = SorbexTesting::ScriptLine(kUndoImage, "time 2026-12-15T10:00:00");
    for (const char* table : kTables)
        EXPECT_NE(ScriptImage::ServerRows(*db, "Undo", table), s_image->ManifestRows(table, before))
            << table << ": the range changed it";
    EXPECT_EQ(ScriptImage::RunScript(*db, ScriptText(path)), "");
    for (const char* table : kTables)
        EXPECT_EQ(ScriptImage::ServerRows(*db, "Undo", table), s_image->ManifestRows(table, before)) << table;
}

// The key hash sums the key text's 8-byte groups, the k-th shifted by k
// bits: texts whose groups trade one for two of the next share a hash,
// which the lookups then tell apart by the texts.
TEST(KeyTextHashTest, GroupsAreSummedShiftedByTheirIndex) {
    struct Case {
        const char* text;
        uint64_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0x61},
        {"abcdefgh", 0x6867666564636261},
        {"AAAAAAAAB", 0x4141414141414141 + (0x42ull << 1)},
        {"CAAAAAAAA", 0x4141414141414143 + (0x41ull << 1)},
        {"AAAAAAAABBBBBBBBC", 0x4141414141414141 + (0x4242424242424242ull << 1) + (0x43ull << 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KeyTextHash(c.text), c.hash);
    }
    EXPECT_EQ(KeyTextHash("AAAAAAAAB"), KeyTextHash("CAAAAAAAA"));
    WorkRowLocator l;
    HashToLocator(0x1122334455667788ull, &l);
    EXPECT_EQ(static_cast<uint32_t>(l.page), 0x55667788u);
    EXPECT_EQ(static_cast<uint16_t>(l.file), 0x3344u);
    EXPECT_EQ(static_cast<uint16_t>(l.slot), 0x1122u);
}

TEST_F(RollbackScanTest, AFullDiskFailsTheRun) {
    s_image->Filter().SetTimeRange(Time(9, 30), SYSTEMTIME{});
    auto writer = s_image->Writer();
    EXPECT_EQ(writer->Rollback("/dev/full", nullptr), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Failed to write to the output file, No space left on device");
}

// An end time in the middle of the log ends the range there: the changes
// committed after it stay as they are, and a row inserted before it and
// deleted after it gets no statement. An end time after every timed
// record ends the range at the end of the log.
TEST_F(RollbackScanTest, AnEndTimeUndoesOnlyTheChangesBeforeIt) {
    struct Case {
        const char* name;
        SYSTEMTIME end;
        const char* expected;
    } cases[] = {
        {"between two transactions", Time(10, 10), "undo-end-time.sql"},
        {"after the last timed record", Time(12, 0), "undo-range.sql"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_image->Filter().SetTimeRange(Time(9, 30), c.end);
        auto writer = s_image->Writer();
        const std::string path = s_image->Path("end.sql");
        ASSERT_EQ(writer->Rollback(path.c_str(), nullptr), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript(c.expected));
    }
}

// The log records the manifest lists for the script line that starts with
// `text`.
std::vector<SqlStandin::Image::ManifestRecord> RecordsOfLine(const SqlStandin::Image::ImageManifest& manifest,
                                                             const std::string& text) {
    const int line = SorbexTesting::ScriptLine(kUndoImage, text);
    std::vector<SqlStandin::Image::ManifestRecord> out;
    for (const auto& r : manifest.records)
        if (r.line == line) out.push_back(r);
    return out;
}

LSN ToLsn(const SqlStandin::Image::Lsn& l) { return LSN{l.seq, l.block, l.slot}; }

// One transaction undone, its begin LSN given or searched from the range
// start; a transaction that did not commit is refused.
TEST_F(RollbackScanTest, OneTransactionIsUndoneAlone) {
    const auto begin = RecordsOfLine(s_image->Manifest(), "begin T3");
    ASSERT_EQ(begin.size(), 1u);
    const auto aborted = RecordsOfLine(s_image->Manifest(), "begin T4");
    ASSERT_EQ(aborted.size(), 1u);
    struct Case {
        const char* name;
        SqlStandin::Image::ManifestRecord record;
        bool searched;
        const char* expected;  // the expected script, or null: refused
    } cases[] = {
        {"the begin LSN searched", begin[0], true, "undo-trans.sql"},
        {"the begin LSN given", begin[0], false, "undo-trans.sql"},
        {"an aborted transaction", aborted[0], false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_image->Filter().SetTimeRange(SYSTEMTIME{}, SYSTEMTIME{});
        auto writer = s_image->Writer();
        LOGREC_HDR transaction{};
        transaction.xactId = XactId{c.record.xact.low, c.record.xact.high};
        if (!c.searched) transaction.lsn = ToLsn(c.record.lsn);
        const std::string path = s_image->Path("trans.sql");
        if (c.expected == nullptr) {
            EXPECT_EQ(writer->Rollback(path.c_str(), &transaction), 0);
            EXPECT_EQ(SbxGetLastErrorMsg(), kNotCommitted);
            continue;
        }
        ASSERT_EQ(writer->Rollback(path.c_str(), &transaction), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript(c.expected));
    }
}

// One row back to one of its revisions: the row's chain, set up at its
// last committed update, walked back to the revision's LSN.
TEST_F(RollbackScanTest, OneRowGoesBackToTheImageBeforeARevision) {
    const auto first = RecordsOfLine(s_image->Manifest(), "row update T2 people p1");
    const auto second = RecordsOfLine(s_image->Manifest(), "row update T3 people p1");
    const auto other = RecordsOfLine(s_image->Manifest(), "row update T2 keyed k1");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    uint32_t people = 0;
    for (const auto& t : s_image->Manifest().tables)
        if (t.name == "people") people = t.objectId;
    struct Case {
        const char* name;
        LSN revision;
        const char* expected;  // null: no such revision of the row
    } cases[] = {
        {"the first update: back to the inserted values", ToLsn(first[0].lsn), "undo-row-first.sql"},
        {"the second update: back to the first update's values", ToLsn(second[0].lsn), "undo-row-second.sql"},
        {"another row's revision", ToLsn(other[0].lsn), nullptr},
    };
    auto db = ScriptImage::Connect();
    CLocalFileProxy pages(std::filesystem::path(s_image->Manifest().dataPath).u16string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CColumnDesc* desc = nullptr;
        ASSERT_TRUE(s_image->Columns().GetColumnDesc(people, &desc) && desc != nullptr);
        std::unique_ptr<CRowRev> chain(new CRowRev(db.get(), "Undo", u"[people]", people, &pages));
        CVlog& log = s_image->MainLog();
        ASSERT_EQ(chain->Initialize(nullptr, &log, desc, 1), 1) << SbxGetLastErrorMsg();
        const uint8_t* raw = nullptr;
        LSN at{};
        ASSERT_TRUE(log.SetPosition(ToLsn(second[0].lsn)) && log.GetNextRecord(&raw, &at) && raw != nullptr);
        LOGREC_HDR record;
        BuildLogRecord(at, raw, &record, &s_image->Dictionary());
        ASSERT_EQ(chain->SetBase(record, 1, 1), 1) << SbxGetLastErrorMsg();
        auto writer = s_image->Writer();
        const std::string path = s_image->Path("row.sql");
        if (c.expected == nullptr) {
            EXPECT_EQ(writer->RollbackRow(chain.get(), c.revision, path.c_str()), 0);
            EXPECT_EQ(SbxGetLastErrorMsg(), "Revision row is not found");
            continue;
        }
        ASSERT_EQ(writer->RollbackRow(chain.get(), c.revision, path.c_str()), 1) << SbxGetLastErrorMsg();
        EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript(c.expected));
    }
}

// The status callback of the cancel test: every report reaches it (the
// clock moves two seconds a call), and it asks to stop at the first report
// of the scan (kind 0) or of the script pass (kind 3).
uint32_t g_cancelKind = 0;
time_t g_clock = 0;
int32_t CancelAtKind(STATUS* status) { return status->kind == g_cancelKind ? 0 : 1; }
time_t TwoSecondsACall() { return g_clock += 2; }

struct CancellingCallback {
    explicit CancellingCallback(uint32_t kind) {
        g_cancelKind = kind;
        g_StatusCallback.SetClock(&TwoSecondsACall);
        g_StatusCallback.Set(&CancelAtKind);
    }
    ~CancellingCallback() {
        g_StatusCallback.Set(nullptr);
        g_StatusCallback.SetClock(nullptr);
        g_StatusCallback.Reset();
    }
};

// A cancelled run fails with the cancel text: cancelled in the scan its
// script holds the byte-order mark alone, cancelled in the script pass the
// whole statements written before the stop, never the full script.
TEST_F(RollbackScanTest, ACancelledRunFailsAndLeavesNoFullScript) {
    const std::string full = SorbexTesting::ExpectedScript("undo-range.sql");
    struct Case {
        const char* name;
        bool redo;
        uint32_t kind;
    } cases[] = {
        {"undo, in the scan", false, kStatusReadProgress},
        {"undo, in the script pass", false, 3},
        {"redo, in the scan", true, kStatusReadProgress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_image->Filter().SetTimeRange(Time(9, 30), SYSTEMTIME{});
        auto writer = s_image->Writer();
        const std::string path = s_image->Path("cancelled.sql");
        int ok = 0;
        {
            CancellingCallback cancel(c.kind);
            const SYSTEMTIME start = Time(9, 30);
            ok = c.redo ? writer->Rollforward(path.c_str(), &start, nullptr, nullptr, nullptr, 1, 0, nullptr)
                        : writer->Rollback(path.c_str(), nullptr);
        }
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(SbxGetLastErrorMsg(), kCancelled);
        writer.reset();  // closes the script
        const std::string text = ScriptText(path);
        if (c.kind == kStatusReadProgress) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_LT(text.size(), full.size());
        EXPECT_EQ(full.compare(0, text.size(), text), 0) << text;
        EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    }
}

// A row's text value captured during the scan, with the log as the BLOB
// source: the redo of an insert of a row with a text value writes the
// row's INSERT and then its writetext batch with the value its insert's
// records carry.
TEST(RollbackBlobScanTest, ARowsTextValueComesFromTheLogDuringTheScan) {
    ScriptImage image;
    std::string err;
    ASSERT_TRUE(image.Build(R"(database Notes
vlf size=512KB
time 2026-12-15T09:00:00
table notes
column notes id int
column notes body text null
begin T1
row insert T1 notes as=n1 id=1 body=gone
row insert T1 notes as=n2 id=2 body=it's_kept
commit T1
begin T2
row delete T2 notes n1
commit T2
backup log log.trn
)",
                            &err))
        << err;
    ASSERT_TRUE(image.Attach({}, &err)) << err;
    auto writer = image.Writer();
    const std::string path = image.Path("redo-blob.sql");
    ASSERT_EQ(writer->Rollforward(path.c_str(), nullptr, nullptr, nullptr, nullptr, 1, 0, nullptr), 1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("redo-blob.sql"));
}

// Changes run through the stand-in on a live image, read from the online
// log through the handle's logs, connections and dictionary as the export
// gives them to the writer: the undo puts the rows back as they were
// before the range, the redo of the range then makes them as it left them.
const char* const kLiveImage =
    "database Shop dbid=7\n"
    "datafile pages=64\n"
    "vlf size=64KB count=4\n"
    "time 2026-12-15T09:00:00\n"
    "table people\n"
    "column people id int notnull\n"
    "column people name varchar(30) null\n"
    "table counters\n"
    "column counters id int identity=1\n"
    "column counters v int\n"
    "table dups\n"
    "column dups a int\n"
    "column dups b varchar(10) null\n"
    "begin T0 name=Setup uid=1 spid=51\n"
    "row insert T0 people id=100 name=Seed\n"
    "commit T0\n";

// The time of the named transaction's BEGIN_XACT in the manifest.
SYSTEMTIME BeginTime(const SqlStandin::Image::ImageManifest& m, const std::string& name, int* line) {
    using namespace std::chrono;
    for (const auto& r : m.records) {
        if (r.op != LOP_BEGIN_XACT || r.name != name) continue;
        *line = r.line;
        const sys_days day = sys_days(year(1900) / January / 1) + days(r.time.days);
        const year_month_day ymd(day);
        const uint64_t ms = uint64_t{r.time.ticks} * 10 / 3;
        SYSTEMTIME t{};
        t.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
        t.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
        t.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
        t.wHour = static_cast<WORD>(ms / 3600000);
        t.wMinute = static_cast<WORD>(ms / 60000 % 60);
        t.wSecond = static_cast<WORD>(ms / 1000 % 60);
        t.wMilliseconds = static_cast<WORD>(ms % 1000);
        return t;
    }
    ADD_FAILURE() << "no transaction " << name;
    return SYSTEMTIME{};
}

// A handle connected to the served server and attached to Shop's online log.
void Attach(CSorbex& h) {
    ASSERT_EQ(h.Connect("(local)", SorbexTesting::ServedDatabase::kLogin, SorbexTesting::ServedDatabase::kPassword),
              1)
        << SbxGetLastErrorMsg();
    int32_t internal = 0, flag = 0, complete = 0;
    ASSERT_EQ(h.AttachVirtualLog("Shop", 1, 0, 0, nullptr, &internal, &flag, &complete), 1) << SbxGetLastErrorMsg();
}

// The undo script of the handle's range, written as the export has it
// written, with the rows it undoes; and the redo script from the range's
// start.
void WriteUndo(CSorbex& h, const std::string& path, uint32_t rows) {
    CRollback writer(h.GetFileProxy(), h.GetConnection(), h.GetSecondConnection(), h.GetDatabaseName().c_str(),
                     h.GetDictionary(), h.GetContextVlog(0), h.GetContextVlog(1), h.GetVlog3());
    ASSERT_EQ(writer.Initialize(h.GetFilter(), h.GetColumnCache(), 1, 1, 1, 0), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(writer.Rollback(path.c_str(), nullptr), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(writer.GetRowsWritten(), rows) << ScriptText(path);
}

void WriteRedo(CSorbex& h, const std::string& path) {
    CRollback writer(h.GetFileProxy(), h.GetConnection(), h.GetSecondConnection(), h.GetDatabaseName().c_str(),
                     h.GetDictionary(), h.GetContextVlog(0), h.GetContextVlog(1), h.GetVlog3());
    ASSERT_EQ(writer.Initialize(h.GetFilter(), h.GetColumnCache(), 1, 1, 1, 0), 1) << SbxGetLastErrorMsg();
    const SYSTEMTIME start = h.GetFilter()->GetStartTime();
    ASSERT_EQ(writer.Rollforward(path.c_str(), &start, nullptr, nullptr, nullptr, 1, 0, nullptr), 1)
        << SbxGetLastErrorMsg();
}

TEST(RollbackLiveTest, TheUndoOfChangesThroughTheServerPutsTheRowsBack) {
    SorbexTesting::ServedDatabase served;
    ASSERT_NO_FATAL_FAILURE(served.Serve(kLiveImage));
    DB shop("(local)", "Shop", SorbexTesting::ServedDatabase::kLogin, SorbexTesting::ServedDatabase::kPassword,
            nullptr);
    ASSERT_TRUE(shop.isObjectReady()) << shop.GetSTMTError();
    auto run = [&](const std::string& statement) {
        EXPECT_TRUE(SorbexTesting::ServedDatabase::Run(shop, statement)) << statement << ": " << shop.GetSTMTError();
    };
    for (const char* s : {"insert people values (1, 'Ann')", "insert people values (2, 'O''Brien')",
                          "insert counters (v) values (10)", "insert counters (v) values (20)",
                          "insert dups values (1, 'x')"})
        run(s);
    // The range starts after the setup's last commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    run("begin tran Range1 update people set name = 'Bob' where id = 1 commit");
    run("begin tran Range2 update people set name = 'Carl' where id = 1 insert dups values (1, 'x') "
        "delete counters where v = 10 delete people where id = 2 commit");
    run("begin tran Oops update people set name = 'Zed' where id = 1 rollback");

    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Attach(h));
    const SqlStandin::Image::ImageManifest rebuilt = served.Rebuilt();
    int rangeLine = 0;
    h.GetFilter()->SetTimeRange(BeginTime(rebuilt, "Range1", &rangeLine), SYSTEMTIME{});
    const std::string path = served.Dir() + "/live.sql";
    ASSERT_NO_FATAL_FAILURE(WriteUndo(h, path, 4));
    EXPECT_EQ(ScriptText(path), SorbexTesting::ExpectedScript("undo-live.sql"));
    EXPECT_EQ(ScriptImage::RunScript(shop, ScriptText(path)), "");
    for (const char* table : {"people", "counters", "dups"})
        EXPECT_EQ(ScriptImage::ServerRows(shop, "Shop", table), SorbexTesting::ManifestRows(rebuilt, table, rangeLine))
            << table;
    // The redo of the same range, run on the rows put back, gives the rows
    // the range left.
    const std::string redo = served.Dir() + "/live-redo.sql";
    ASSERT_NO_FATAL_FAILURE(WriteRedo(h, redo));
    EXPECT_EQ(ScriptText(redo), SorbexTesting::ExpectedScript("redo-live.sql"));
    EXPECT_EQ(ScriptImage::RunScript(shop, ScriptText(redo)), "");
    for (const char* table : {"people", "counters", "dups"})
        EXPECT_EQ(ScriptImage::ServerRows(shop, "Shop", table), SorbexTesting::ManifestRows(rebuilt, table, 1 << 30))
            << table;
    h.DetachLog();
    h.Disconnect();
    EXPECT_EQ(served.Stop(), 0) << served.ServerLog();
}

// A clustered key added through the server to a table with rows, at the
// start of the range: the build logs the table's new pages, not its rows,
// so the undo of the range undoes only the rows' own changes after it, on
// the rows where it put them, and leaves the moved rows alone; the redo of
// the range, on the rows put back, inserts none of them again.
TEST(RollbackLiveTest, AClusteredIndexBuildInTheRangeLeavesTheMovedRowsAlone) {
    SorbexTesting::ServedDatabase served;
    ASSERT_NO_FATAL_FAILURE(served.Serve(kLiveImage));
    DB shop("(local)", "Shop", SorbexTesting::ServedDatabase::kLogin, SorbexTesting::ServedDatabase::kPassword,
            nullptr);
    ASSERT_TRUE(shop.isObjectReady()) << shop.GetSTMTError();
    auto run = [&](const std::string& statement) {
        EXPECT_TRUE(SorbexTesting::ServedDatabase::Run(shop, statement)) << statement << ": " << shop.GetSTMTError();
    };
    for (const char* s : {"insert people values (3, 'Cy')", "insert people values (1, 'Ann')",
                          "insert people values (2, 'Bo')"})
        run(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    run("begin tran Range1 alter table people add constraint pk_people primary key clustered (id) commit");
    run("begin tran Range2 update people set name = 'Bob' where id = 2 delete people where id = 3 "
        "insert people values (4, 'Di') commit");
    const std::string after = ScriptImage::ServerRows(shop, "Shop", "people");

    CSorbex h;
    ASSERT_NO_FATAL_FAILURE(Attach(h));
    const SqlStandin::Image::ImageManifest rebuilt = served.Rebuilt();
    int rangeLine = 0;
    h.GetFilter()->SetTimeRange(BeginTime(rebuilt, "Range1", &rangeLine), SYSTEMTIME{});
    const std::string path = served.Dir() + "/built.sql";
    ASSERT_NO_FATAL_FAILURE(WriteUndo(h, path, 3));
    EXPECT_EQ(ScriptImage::RunScript(shop, ScriptText(path)), "");
    EXPECT_EQ(ScriptImage::ServerRows(shop, "Shop", "people"), "1,Ann;100,Seed;2,Bo;3,Cy;");
    EXPECT_EQ(ScriptImage::ServerRows(shop, "Shop", "people"), SorbexTesting::ManifestRows(rebuilt, "people", rangeLine));
    const std::string redo = served.Dir() + "/built-redo.sql";
    ASSERT_NO_FATAL_FAILURE(WriteRedo(h, redo));
    // The redo makes the index again (the undo leaves the table's DDL as
    // it is) and inserts only the row the range inserted.
    const std::string redone = ScriptText(redo);
    EXPECT_NE(redone.find("CREATE UNIQUE CLUSTERED INDEX [pk_people]"), std::string::npos) << redone;
    size_t inserts = 0;
    for (size_t at = redone.find("insert into"); at != std::string::npos; at = redone.find("insert into", at + 1))
        ++inserts;
    EXPECT_EQ(inserts, 1u) << redone;
    run("alter table people drop constraint pk_people");
    EXPECT_EQ(ScriptImage::RunScript(shop, redone), "") << redone;
    EXPECT_EQ(ScriptImage::ServerRows(shop, "Shop", "people"), after);
    EXPECT_EQ(after, "1,Ann;100,Seed;2,Bob;4,Di;");
    h.DetachLog();
    h.Disconnect();
    EXPECT_EQ(served.Stop(), 0) << served.ServerLog();
}

}  // namespace
