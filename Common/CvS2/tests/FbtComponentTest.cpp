// SELECT auditing on the SQL Server stand-in with the console's
// configuration database and the real trace packager: a read of an audited
// table by a login reaches a trace file, the file is rolled over and
// packaged into the audit data files that the collection task reads, and
// traces left behind are recovered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>

#include "ConnectionPool.h"
#include "CvS2Config.h"
#include "CvS2TestSupport.h"
#include "FbtComponent.h"
#include "FbtConfig.h"
#include "OperationFilter.h"
#include "PkgTraceTestSupport.h"
#include "TraceColumns.h"
#include "TimeUtil.h"
#include "TraceFileReader.h"

namespace {

using namespace CvS2;
namespace fs = std::filesystem;

constexpr int64_t kMB = 1048576;
constexpr char kReader[] = "DRIVER={SQL Server};SERVER=(local);UID=reader;PWD=Rd-Pw-1;DATABASE=Sales";

class FbtStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(machine.StartServer(error, true,
                                        "login reader Rd-Pw-1 Sales\ndatabase Sales\ndatabase a_b[c]\ndatabase aXbc\n",
                                        VANTREL_CONFIG_SCRIPT))
            << error;
        // The packager under its installed name, behind a wrapper that
        // notes each argument vector.
        const std::string wrapper = machine.install() + "/CvPkgTrace.exe";
        std::ofstream(wrapper) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" << calls()
                               << "'; done\necho >> '" << calls() << "'\nexec '" << VANTREL_BIN_DIR
                               << "/cvpkgtrace' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        admin = std::make_unique<ODBC::Connection>(
            (std::string("DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=") + S2Machine::kSaPassword).c_str());
        Exec("create table Sales..Orders (id int) insert Sales..Orders values (1)");
        Exec("create table Sales..Other (id int)");
        // The untrusted login is a user of Sales that may read Orders.
        Exec("use Sales exec sp_grantdbaccess N'reader' grant select on Orders to reader use master");
        Exec("create table [a_b[c]]]..T (id int) create table aXbc..T (id int)");
        Exec("insert into corvane..corvAuditCollectDatabases (databasename, auditon) values (N'Sales', '1')");
        Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (1, N'dbo.Orders', "
             "N'UPDATE;SELECT')");
        SetVar("DataFileDirectory", data());
        SetVar("DataFileShare", data());
        SetVar("DataFileMax", "100");
        instance = std::make_unique<ServerComponents::DatabaseInstance>(u"(local)");
        pool = std::make_unique<ODBC::ConnectionPool>(instance->GetConnectionString().c_str(), 1, u"SELECT 0");
        Reload();
        manager = std::make_unique<PoolManager>(pool.get());
        selects = std::make_unique<FbtComponent>(*manager);
    }
    void TearDown() override {
        if (selects) selects->Stop(false);
        selects.reset();
        Config::ClearCurrent();
        pool.reset();
        admin.reset();
        machine.StopServer();
    }
    void Exec(const std::string& sql) {
        try {
            ODBC::Statement statement(*admin);
            statement.ExecDirect(sql.c_str());
        } catch (const CvException& e) {
            ADD_FAILURE() << sql << ": " << e.GetMessage();
        }
    }
    std::vector<std::string> Query(const std::string& sql) {
        try {
            return QueryRows(*admin, sql);
        } catch (const CvException& e) {
            ADD_FAILURE() << sql << ": " << e.GetMessage();
            return {};
        }
    }
    void SetVar(const std::string& name, const std::string& value) {
        Exec("delete corvane..corvAuditCollectConfigVars where optionname = N'" + name + "'");
        Exec("insert corvane..corvAuditCollectConfigVars (optionname, value) values (N'" + name + "', N'" + value +
             "')");
    }
    void Reload() { Config::Reload(*instance, *pool); }
    std::string File() { return static_cast<std::string>(selects->GetTraceFile()); }
    std::string data() const { return machine.root() + "/data"; }
    std::string calls() const { return machine.root() + "/packager-calls.txt"; }
    // The argument vectors the packager was run with, one per run.
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        std::ifstream in(calls());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // A read by the untrusted login; its session id.
    std::string ReadOrders() {
        ODBC::Connection reader(kReader);
        std::string spid = QueryRows(reader, "select @@SPID").at(0);
        EXPECT_EQ(QueryRows(reader, "select id from Orders"), std::vector<std::string>{"1"});
        return spid;
    }
    std::vector<std::string> VadFiles(const std::string& directory) const {
        std::vector<std::string> out;
        if (!fs::exists(directory)) return out;
        for (const auto& entry : fs::directory_iterator(directory))
            if (entry.path().extension() == ".vad") out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string TraceRows() {
        std::string out;
        for (const std::string& r : Query("select filename, status from corvane..corvAuditCollectTraceFiles"))
            out += r + ";";
        return out;
    }

    // The file the component's disk check is told has `size` bytes (every
    // other file has none). The component's monitor thread asks while the
    // test changes it, and until TearDown stops the component: the state is
    // the fixture's, not the test body's.
    void ProbeFileSize(const std::string& file, int64_t size) {
        std::lock_guard<std::mutex> hold(probeLock);
        probedFile = file;
        probedSize = size;
    }
    void ProbeFileSize(int64_t size) {
        std::lock_guard<std::mutex> hold(probeLock);
        probedSize = size;
    }
    void UseTheProbe() {
        selects->SetFileSizeProbe([this](const Path& file) -> int64_t {
            std::lock_guard<std::mutex> hold(probeLock);
            return static_cast<std::string>(file) == probedFile ? probedSize : 0;
        });
    }

    S2Machine machine;
    std::mutex probeLock;
    std::string probedFile;
    int64_t probedSize = 0;
    std::atomic<int64_t> now{1000000000};
    std::unique_ptr<ODBC::Connection> admin;
    std::unique_ptr<ServerComponents::DatabaseInstance> instance;
    std::unique_ptr<ODBC::ConnectionPool> pool;
    std::unique_ptr<PoolManager> manager;
    std::unique_ptr<FbtComponent> selects;
};

TEST_F(FbtStandinTest, AReadOfAnAuditedTableIsPackagedForTheCollection) {
    selects->Start();
    ASSERT_NE(selects->GetTraceId(), 0u);
    const std::string first = File();
    EXPECT_EQ(LocalDiskPath(TStringToWideString(first)), data() + "/TraceFiles/-local--0001.trc");
    EXPECT_TRUE(fs::exists(LocalDiskPath(TStringToWideString(first))));
    EXPECT_EQ(TraceRows(), first + "|2;");

    SYSTEMTIME before{}, after{};
    GetLocalTime(&before);
    const std::string spid = ReadOrders();
    GetLocalTime(&after);
    selects->PackageTraceData();

    // The finished file and its row are gone; the next trace runs.
    EXPECT_FALSE(fs::exists(LocalDiskPath(TStringToWideString(first))));
    const std::string second = File();
    EXPECT_NE(second, first);
    EXPECT_EQ(TraceRows(), second + "|2;");
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].rfind("-i|(local)|-f|" + first + "|-s|" + std::to_string(selects->GetTraceId()) + "|-x|", 0),
              0u)
        << Calls()[0];

    // The audit data file is where the collection task looks for it.
    ASSERT_EQ(VadFiles(data() + "/Selects"), std::vector<std::string>{"Vantrel-(local)-Sales-0001.vad"})
        << ::testing::PrintToString(Query("select filename from corvane..corvAuditCollectDataFiles"));
    EXPECT_EQ(Query("select filename, dbid, status from corvane..corvAuditCollectDataFiles"),
              std::vector<std::string>{"Selects\\Vantrel-(local)-Sales-0001.vad|1|1"});
    VadContents vad = ReadVad(data() + "/Selects/Vantrel-(local)-Sales-0001.vad");
    ASSERT_TRUE(vad.ok);
    EXPECT_EQ(vad.database, "Sales");
    std::vector<VadRow> reads;
    for (const VadRow& row : vad.rows)
        if (row.type == 13) reads.push_back(row);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(std::to_string(RowU32(reads[0].bytes, 0)), spid) << "the reader's session, which names its login";
    EXPECT_EQ(RowText(reads[0].bytes), "select id from Orders");
    EXPECT_EQ(RowObjects(reads[0].bytes),
              std::vector<uint32_t>{static_cast<uint32_t>(
                  std::stoul(Query("select id from Sales..sysobjects where name = 'Orders'").at(0)))});
    SYSTEMTIME when{};
    std::memcpy(&when, reads[0].bytes.data() + 4, sizeof when);
    EXPECT_LE(SYSTEMTIMEToTicks(before), SYSTEMTIMEToTicks(when));
    EXPECT_LE(SYSTEMTIMEToTicks(when), SYSTEMTIMEToTicks(after));
}

TEST_F(FbtStandinTest, AFilterInLowerCaseIsTracedAndPackaged) {
    // The console's filter text in another letter case: the trace watches
    // the table and the packager writes its read.
    Exec("update corvane..corvAuditCollectTables set opfilter = N'insert;select'");
    Reload();
    selects->Start();
    ASSERT_NE(selects->GetTraceId(), 0u);
    const std::string spid = ReadOrders();
    selects->PackageTraceData();
    VadContents vad = ReadVad(data() + "/Selects/Vantrel-(local)-Sales-0001.vad");
    ASSERT_TRUE(vad.ok) << ::testing::PrintToString(Query("select filename from corvane..corvAuditCollectDataFiles"));
    std::vector<std::string> reads;
    for (const VadRow& row : vad.rows)
        if (row.type == 13) reads.push_back(std::to_string(RowU32(row.bytes, 0)) + " " + RowText(row.bytes));
    EXPECT_EQ(reads, std::vector<std::string>{spid + " select id from Orders"});
}

TEST_F(FbtStandinTest, TheRealCvs2PackagesOnFunctionFive) {
    selects.reset();
    ChildClient child;
    ASSERT_TRUE(child.Start(machine.root() + "/cvs2.log"));
    Corv::RPCMessage start;
    start.addUInt32(Corv::kChildStart);
    start.addString(u"(local)");
    start.addUInt32(1);
    ASSERT_EQ(Decode(child.Call(start)).status, 0u) << child.Log();
    ASSERT_TRUE(Eventually([&] { return TraceRows().find("|2;") != std::string::npos; })) << child.Log();
    const std::string spid = ReadOrders();
    Reply packaged = Decode(child.Call(Corv::kChildPackageTraceData));
    EXPECT_EQ(packaged.status, 0u) << packaged.text;
    VadContents vad = ReadVad(data() + "/Selects/Vantrel-(local)-Sales-0001.vad");
    ASSERT_TRUE(vad.ok) << child.Log();
    bool found = false;
    for (const VadRow& row : vad.rows)
        found = found || (row.type == 13 && std::to_string(RowU32(row.bytes, 0)) == spid);
    EXPECT_TRUE(found);
    EXPECT_EQ(Query("select status from corvane..corvAuditCollectDataFiles"), std::vector<std::string>{"1"});
    EXPECT_EQ(Decode(child.Call(Corv::kChildStop)).status, 0u);
    // Stopped: the trace is gone from the server and its file waits as 4.
    EXPECT_TRUE(Query("select traceid from ::fn_trace_getinfo(DEFAULT) where property = 2").empty());
    EXPECT_NE(TraceRows().find("|4;"), std::string::npos) << TraceRows();
    child.Call(Corv::kChildExit);
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(FbtStandinTest, RecoverPackagesAFileLeftByAKeptTrace) {
    struct Case {
        const char* name;
        bool stillRunning;  // the kept trace still writes its file at the next start
    } cases[] = {{"still running: packaged with its successor", true},
                 {"closed meanwhile (a server restart): packaged without one", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(calls());
        Exec("delete corvane..corvAuditCollectDataFiles");
        fs::remove_all(data() + "/Selects");
        selects->Start();
        const uint32_t kept = selects->GetTraceId();
        const std::string file = LocalDiskPath(TStringToWideString(File()));
        selects->Stop(true);
        // Left running across the stop: the read still lands in its file.
        EXPECT_EQ(Query("select count(*) from ::fn_trace_getinfo(" + std::to_string(kept) + ")").at(0), "5");
        const std::string spid = ReadOrders();
        if (!c.stillRunning) {
            Exec("exec sp_trace_setstatus " + std::to_string(kept) + ", 0");
            Exec("exec sp_trace_setstatus " + std::to_string(kept) + ", 2");
        }
        selects = std::make_unique<FbtComponent>(*manager);
        selects->Start();
        ASSERT_NE(selects->GetTraceId(), 0u);
        EXPECT_EQ(Query("select count(*) from ::fn_trace_getinfo(" + std::to_string(kept) + ")").at(0), "0")
            << "the kept trace is stopped";
        EXPECT_FALSE(fs::exists(file));
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(Calls()[0].find("|-s|" + std::to_string(selects->GetTraceId()) + "|") != std::string::npos,
                  c.stillRunning)
            << Calls()[0];
        std::vector<std::string> vads = VadFiles(data() + "/Selects");
        ASSERT_EQ(vads.size(), 1u);
        VadContents vad = ReadVad(data() + "/Selects/" + vads[0]);
        bool found = false;
        for (const VadRow& row : vad.rows)
            found = found || (row.type == 13 && std::to_string(RowU32(row.bytes, 0)) == spid);
        EXPECT_TRUE(found);
        selects->Stop(false);
        fs::remove_all(data() + "/TraceFiles");
        Exec("delete corvane..corvAuditCollectTraceFiles");
    }
}

TEST_F(FbtStandinTest, TheDiskCheckRollsOverAtAQuarterOfTheBudgetLessTheHeadroom) {
    selects->SetClock([this] { return now.load(); });
    UseTheProbe();
    selects->Start();
    const std::string first = File();
    ProbeFileSize(first, 0);
    const uint32_t id = selects->GetTraceId();
    // Long after the start, so the growth rate stays at its floor.
    now += 1000000;
    const int64_t limit = 25 * kMB - RolloverSampler::kHeadroomMs * RolloverSampler::kStartRate;
    ProbeFileSize(limit - 1);
    selects->CheckDiskUsage();
    EXPECT_EQ(selects->GetTraceId(), id);
    EXPECT_EQ(File(), first);
    // At the limit the monitor thread rolls the trace over by itself.
    ProbeFileSize(limit);
    ASSERT_TRUE(Eventually([&] { return File() != first; }));
    EXPECT_NE(selects->GetTraceId(), id);
    EXPECT_FALSE(fs::exists(first)) << "the full file was packaged";
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(FbtStandinTest, DataFileMaxIsRaisedToTheMinimumAndZeroIsRefused) {
    SetVar("DataFileMax", "1");
    Reload();
    selects->Start();
    ASSERT_NE(selects->GetTraceId(), 0u);
    EXPECT_EQ(Query("select value from ::fn_trace_getinfo(" + std::to_string(selects->GetTraceId()) +
                    ") where property = 3"),
              std::vector<std::string>{std::to_string(kMinDataFileMax)});
    selects->Stop(false);
    SetVar("DataFileMax", "0");
    Reload();
    EXPECT_NE(Refusal([&] { selects->Start(); }).find("DataFileMax"), std::string::npos);
    EXPECT_EQ(selects->GetTraceId(), 0u);
    EXPECT_EQ(Query("select count(*) from corvane..corvAuditCollectTraceFiles where status <> 4").at(0), "0");
}

TEST_F(FbtStandinTest, ATraceStoppedByAnAdministratorIsPackagedWithoutTruncated) {
    selects->Start();
    const std::string id = std::to_string(selects->GetTraceId());
    Exec("exec sp_trace_setstatus " + id + ", 0");
    Exec("exec sp_trace_setstatus " + id + ", 2");
    selects->Rollover();
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].find("--truncated"), std::string::npos) << Calls()[0];
    // One that ended at its maximum size is packaged as truncated, whether
    // the next check or the rollover notices it first.
    const std::string full = File();
    const std::string second = std::to_string(selects->GetTraceId());
    Exec("exec sp_trace_setstatus " + second + ", 0");
    Exec("exec sp_trace_setstatus " + second + ", 2");
    ProbeFileSize(full, 100 * kMB);
    UseTheProbe();
    selects->Rollover();
    std::vector<std::string> runs = Calls();
    auto it = std::find_if(runs.begin(), runs.end(),
                           [&](const std::string& r) { return r.find("|-f|" + full + "|") != std::string::npos; });
    ASSERT_NE(it, runs.end());
    EXPECT_NE(it->find("|--truncated|"), std::string::npos) << *it;
}

TEST_F(FbtStandinTest, NamesWithPatternCharactersAreAuditedExactly) {
    // '[', '_' and ']' in a database name: only that database's reads are
    // in the trace, not those of a database the unescaped pattern matches.
    Exec("insert into corvane..corvAuditCollectDatabases (databasename, auditon) values (N'a_b[c]', '1')");
    Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (2, N'dbo.T', "
         "N'SELECT')");
    Reload();
    selects->Start();
    Exec("select * from [a_b[c]]]..T");
    Exec("select * from aXbc..T");
    selects->Stop(false);
    const std::string file = Query("select filename from corvane..corvAuditCollectTraceFiles").at(0);
    PkgTraceFileReader reader(Path(file), 0, std::nullopt, false);
    std::vector<std::string> databases;
    while (const TraceFileEvent* e = reader.ReadEvent())
        if (e->EventClass == 114 && e->HasDatabaseName) databases.push_back(WideStringToTString(e->DatabaseName));
    EXPECT_EQ(databases, std::vector<std::string>{"a_b[c]"});
}

TEST_F(FbtStandinTest, AReadInADatabaseNamedWithPatternCharactersIsPackagedUnderThatName) {
    Exec("insert into corvane..corvAuditCollectDatabases (databasename, auditon) values (N'a_b[c]', '1')");
    Exec("insert into corvane..corvAuditCollectTables (databaseid, tablename, opfilter) values (2, N'dbo.T', "
         "N'SELECT')");
    Reload();
    selects->Start();
    Exec("select * from [a_b[c]]]..T");
    Exec("select * from aXbc..T");
    selects->PackageTraceData();
    // Every read the audit data files hold, with the database of its file.
    std::vector<std::string> reads;
    for (const std::string& name : VadFiles(data() + "/Selects")) {
        VadContents vad = ReadVad(data() + "/Selects/" + name);
        ASSERT_TRUE(vad.ok) << name;
        for (const VadRow& row : vad.rows)
            if (row.type == 13) reads.push_back(vad.database + ": " + RowText(row.bytes));
    }
    EXPECT_EQ(reads, std::vector<std::string>{"a_b[c]: select * from [a_b[c]]]..T"})
        << ::testing::PrintToString(VadFiles(data() + "/Selects"));
    EXPECT_EQ(Query("select dbid, status from corvane..corvAuditCollectDataFiles"), std::vector<std::string>{"2|1"});
}

TEST_F(FbtStandinTest, RowsNamingFilesOutsideTheDirectoriesAreNotTouched) {
    const std::string outside = machine.root() + "/outside.trc";
    std::ofstream(outside) << "keep";
    Exec("insert corvane..corvAuditCollectTraceFiles (filename, status) values (N'" + data() +
         "/TraceFiles/../../outside.trc', 4)");
    const std::string vad = machine.root() + "/outside.vad";
    std::ofstream(vad) << "keep";
    Exec("insert corvane..corvAuditCollectDataFiles (filename, dbid, status) values (N'Selects\\..\\..\\outside.vad', "
         "1, 1)");
    selects->Start();
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(Calls().empty());
    selects->ChangeDataDirectory(Path(data()), Path(machine.root() + "/moved"));
    EXPECT_TRUE(fs::exists(vad));
    EXPECT_FALSE(fs::exists(machine.root() + "/moved/Selects/outside.vad"));
}

TEST_F(FbtStandinTest, ChangeOfDirectoryMovesTheAuditDataFilesAndTheTrace) {
    selects->Start();
    ReadOrders();
    selects->PackageTraceData();
    ASSERT_EQ(VadFiles(data() + "/Selects").size(), 1u);
    const std::string moved = machine.root() + "/moved";
    selects->ChangeDataDirectory(Path(data()), Path(moved));
    EXPECT_TRUE(VadFiles(data() + "/Selects").empty());
    EXPECT_EQ(VadFiles(moved + "/Selects"), std::vector<std::string>{"Vantrel-(local)-Sales-0001.vad"});
    EXPECT_EQ(LocalDiskPath(TStringToWideString(File())).rfind(moved + "/TraceFiles/", 0), 0u);
    // The file the trace wrote before the move was packaged.
    EXPECT_EQ(Calls().size(), 2u);
    EXPECT_EQ(TraceRows(), File() + "|2;");
}

// The configuration that decides what the trace watches.
TEST_F(FbtStandinTest, ConfigurationGivesTheFiltersOfTheTrace) {
    struct Case {
        const char* name;
        const char* extendedAudit;
        const char* opfilter;
        bool enabled;
        std::vector<std::u16string> objects;
    } cases[] = {
        {"owner and SELECT in lower case", "0", "INSERT;select", true, {u"Orders"}},
        {"SELECTS is no SELECT", "0", "SELECTS", false, {}},
        {"nothing but extended auditing", "1", "UPDATE", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetVar("ExtendedAudit", c.extendedAudit);
        Exec(std::string("update corvane..corvAuditCollectTables set opfilter = N'") + c.opfilter + "'");
        Reload();
        const FbtConfig& fbt = Config::GetCurrent()->GetFbtConfig();
        EXPECT_EQ(fbt.IsEnabled(), c.enabled);
        EXPECT_EQ(std::vector<std::u16string>(fbt.GetObjects().begin(), fbt.GetObjects().end()), c.objects);
        TraceDefinition d = fbt.BuildDefinition(Path(u"/x/a.trc"), 100, false);
        EXPECT_EQ(d.fileName, std::optional<std::u16string>(u"/x/a"));
        EXPECT_EQ(d.filters.size(), c.enabled ? 2 * c.objects.size() + 2 : 0u);
    }
    // Off: no trace.
    SetVar("ExtendedAudit", "0");
    Exec("update corvane..corvAuditCollectTables set opfilter = N'SELECTS'");
    Reload();
    selects->Start();
    EXPECT_EQ(selects->GetTraceId(), 0u);
}

TEST(FbtNamesTest, PatternsFileNamesAndArguments) {
    EXPECT_EQ(TraceLikeLiteral(u"a_b[c]%d"), u"a[_]b[[]c][%]d");
    EXPECT_EQ(TraceLikeLiteral(u"Sales"), u"Sales");
    EXPECT_TRUE(OperationFilterHasSelect(u"INSERT;select"));
    EXPECT_TRUE(OperationFilterHasSelect(u"SeLeCt"));
    EXPECT_FALSE(OperationFilterHasSelect(u"SELECTS"));
    EXPECT_FALSE(OperationFilterHasSelect(u"SELECT,UPDATE"));
    EXPECT_FALSE(OperationFilterHasSelect(u""));
    EXPECT_EQ(TableNamePart(u"dbo.Orders"), u"Orders");
    EXPECT_EQ(TableNamePart(u"Orders"), u"Orders");
    EXPECT_EQ(TraceFileBaseName(u"SRV\\INST_1"), u"SRV-INST-1.trc");
    EXPECT_EQ(TraceFileBaseName(u"(local)"), u"-local-.trc");
    struct Inside {
        const char* path;
        bool inside;
    } paths[] = {{"/d/TraceFiles/a.trc", true},
                 {"/d/TraceFiles/../a.trc", false},
                 {"/d/TraceFiles/x/../a.trc", true},
                 {"/d/TraceFiles", false},
                 {"/d/TraceFilesX/a.trc", false},
                 {"\\d\\TraceFiles\\..\\..\\etc\\passwd", false},
                 {"relative/a.trc", false}};
    for (const Inside& p : paths) EXPECT_EQ(PathIsInside(Path(p.path), Path("/d/TraceFiles")), p.inside) << p.path;
    SYSTEMTIME t{};
    t.wYear = 2026, t.wMonth = 12, t.wDay = 17, t.wHour = 8, t.wMinute = 5, t.wSecond = 9, t.wMilliseconds = 7;
    EXPECT_EQ(FbtComponent::PackagerArguments(u"S\\I", Path("/d/f.trc"), TraceSuccessor{12, t}, true),
              (std::vector<std::u16string>{u"-i", u"S\\I", u"-f", u"/d/f.trc", u"-s", u"12", u"-x",
                                           u"2026-12-17 08:05:09.007", u"--truncated"}));
    EXPECT_EQ(FbtComponent::PackagerArguments(u"S", Path("/d/f.trc"), std::nullopt, false),
              (std::vector<std::u16string>{u"-i", u"S", u"-f", u"/d/f.trc"}));
    EXPECT_NE(Refusal([&] { FbtComponent::PackagerArguments(u"S", Path("/f.trc"), TraceSuccessor{0, t}, false); }),
              "");
}

}  // namespace
