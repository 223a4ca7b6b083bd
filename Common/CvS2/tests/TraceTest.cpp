// The trace library: version kinds, the server calls that create a trace of
// either version (recorded by subclasses that stand in for the server's
// trace procedures, which the SQL Server stand-in does not have yet), the
// 2000 rowset reader on scripted fields, the 7.0 event form, and the trace
// thread's stop causes and error counting against the stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "CvS2TestSupport.h"
#include "Trace.h"
#include "TraceColumns.h"
#include "TraceThread.h"

namespace {

using namespace CvS2;

TEST(TraceVersionTest, VersionTextsGiveKindsAndOnlySevenAndTwoThousandMakeTraces) {
    struct Case {
        const char* text;
        ServerVersionKind kind;
    };
    const Case cases[] = {
        {"Microsoft SQL Server  2000 - 8.00.194 (Intel X86)", kSqlServer2000},
        {"Microsoft SQL Server  7.00 - 7.00.623 (Intel X86)", kSqlServer70},
        {"Microsoft SQL Server  6.50 - 6.50.201 (Intel X86)", kOtherSqlServer},
        {"Sybase SQL Server 11.0.3", kNotSqlServer},
        {"", kNotSqlServer},
    };
    for (const Case& c : cases) EXPECT_EQ(ServerVersionKindOf(c.text), c.kind) << c.text;

    auto refusal = [](ServerVersionKind kind, bool require) {
        try {
            CreateTraceObjectForKind(kind, require);
        } catch (const CvAppException& e) {
            return std::string(e.GetMessage());
        }
        return std::string();
    };
    EXPECT_EQ(refusal(kOtherSqlServer, false), "CreateTraceObject(): server isn't SQL Server 7.0 or 2000");
    EXPECT_EQ(refusal(kNotSqlServer, false), "CreateTraceObject(): server isn't SQL Server 7.0 or 2000");
    EXPECT_EQ(refusal(kSqlServer70, true), "CreateTraceObject(): server isn't SQL Server 2000");
    EXPECT_EQ(CreateTraceObjectForKind(kSqlServer70, false)->GetServerKind(), kSqlServer70);
    EXPECT_EQ(CreateTraceObjectForKind(kSqlServer2000, true)->GetServerKind(), kSqlServer2000);
}

// One stand-in server for the tests that need a statement or a connection.
class TraceServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine = new S2Machine;
        std::string error;
        if (!machine->StartServer(error)) ADD_FAILURE() << error;
    }
    static void TearDownTestSuite() {
        machine->StopServer();
        delete machine;
        machine = nullptr;
    }
    void SetUp() override {
        connection = std::make_unique<ODBC::Connection>(machine->SaConnection().c_str());
        statement = std::make_unique<ODBC::Statement>(*connection);
    }
    static std::u16string ConnectionString() { return TStringToWideString(machine->SaConnection()); }

    static S2Machine* machine;
    std::unique_ptr<ODBC::Connection> connection;
    std::unique_ptr<ODBC::Statement> statement;
};
S2Machine* TraceServerTest::machine = nullptr;

TEST_F(TraceServerTest, VersionOfTheStandInIsTwoThousand) {
    EXPECT_EQ(GetServerVersionKind(*statement), kSqlServer2000);
    EXPECT_EQ(CreateTraceObject(*statement, true)->GetServerKind(), kSqlServer2000);
}

// Records the calls; the setevent call numbered failAt returns 11.
class RecordingSql80Trace : public Sql80Trace {
public:
    int failAt = 0;
    int createStatus = 0;
    std::vector<std::string> calls;

protected:
    int CallCreate(ODBC::Statement&, const TraceDefinition&, int& traceId) override {
        calls.push_back("create");
        traceId = 7;
        return createStatus;
    }
    int CallSetEvent(ODBC::Statement&, int traceId, int event, int column) override {
        calls.push_back("setevent " + std::to_string(traceId) + " " + std::to_string(event) + " " +
                        std::to_string(column));
        return ++setEvents == failAt ? 11 : 0;
    }
    int CallSetFilter(ODBC::Statement&, int, const TraceFilter& filter) override {
        calls.push_back("setfilter " + std::to_string(filter.value.GetColumn()));
        return 0;
    }
    int CallSetStatus(ODBC::Statement&, int traceId, int status) override {
        calls.push_back("setstatus " + std::to_string(traceId) + " " + std::to_string(status));
        return 0;
    }

private:
    int setEvents = 0;
};

TraceDefinition FiveByThirteen() {
    TraceDefinition d;
    d.events = {14, 15, 20, 102, 103};
    d.columns = {1, 3, 6, 7, 8, 10, 11, 12, 14, 21, 23, 27, 35};
    return d;
}

size_t Count(const std::vector<std::string>& calls, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(TraceServerTest, TwoThousandTraceSetsEveryEventColumnAndDropsAHalfMadeTrace) {
    RecordingSql80Trace whole;
    TraceDefinition definition = FiveByThirteen();
    TraceFilter filter;
    filter.value.SetWString(10, u"Corvane Server Components");
    filter.comparisonOperator = 7;
    definition.filters = {filter};
    whole.Create(*statement, definition);
    EXPECT_EQ(Count(whole.calls, "setevent 7 "), 65u);
    EXPECT_EQ(whole.calls[1], "setevent 7 14 1");
    EXPECT_EQ(whole.calls[65], "setevent 7 103 35");
    // Then the filters; the trace is left stopped.
    EXPECT_EQ(whole.calls.back(), "setfilter 10");
    EXPECT_EQ(Count(whole.calls, "setstatus"), 0u);
    EXPECT_EQ(whole.GetTraceId(), 7u);

    RecordingSql80Trace half;
    half.failAt = 40;
    try {
        half.Create(*statement, FiveByThirteen());
        FAIL() << "the 40th call failed, yet the trace was made";
    } catch (const CvAppException& e) {
        // The 40th pair: event 102 (the fourth), column 1 (the first).
        EXPECT_STREQ(e.GetMessage(), "Error setting up trace in SQL Server 2000: sp_trace_setevent(7, 102, 1, 1) returned 11");
    }
    EXPECT_EQ(Count(half.calls, "setevent"), 40u);
    EXPECT_EQ(half.calls.back(), "setstatus 7 2");  // dropped

    RecordingSql80Trace refused;
    refused.createStatus = 12;
    EXPECT_THROW(refused.Create(*statement, FiveByThirteen()), CvAppException);
    EXPECT_EQ(refused.calls, std::vector<std::string>{"create"});
}

class RecordingSql70Trace : public Sql70Trace {
public:
    bool failEvents = false;
    bool nullHandle = false;
    std::vector<std::string> calls;
    DWORD mask = 0;

protected:
    int CallAddQueue(ODBC::Statement&, DWORD columnMask, std::optional<int>& handle) override {
        mask = columnMask;
        calls.push_back("addnewqueue");
        if (!nullHandle) handle = 5;
        return 0;
    }
    int CallSetEventRequired(ODBC::Statement&, int handle, int event) override {
        calls.push_back("seteventclassrequired " + std::to_string(handle) + " " + std::to_string(event));
        return failEvents ? 3 : 0;
    }
    int CallQueue(ODBC::Statement&, const char16_t* word, int handle) override {
        calls.push_back(WideStringToTString(word) + " " + std::to_string(handle));
        return 0;
    }
};

TEST_F(TraceServerTest, SevenQueueTakesEventsUpTo86AndIsLeftPaused) {
    RecordingSql70Trace trace;
    TraceDefinition d;
    d.events = {14, 15, 114};
    d.columns = {1, 11, 12};
    trace.Create(*statement, d);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"addnewqueue", "seteventclassrequired 5 14",
                                                     "seteventclassrequired 5 15", "pause 5"}));
    DWORD expected = GetTraceColumnInfo(27)->Sql70Bit | GetTraceColumnInfo(1)->Sql70Bit |
                     GetTraceColumnInfo(11)->Sql70Bit | GetTraceColumnInfo(12)->Sql70Bit;
    EXPECT_EQ(trace.mask, expected);
    EXPECT_EQ(trace.GetTraceId(), 5u);

    RecordingSql70Trace failing;
    failing.failEvents = true;
    try {
        failing.Create(*statement, d);
        FAIL();
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(),
                     "Error creating trace for SQL Server 7.0:  return code 3 from xp_trace_seteventclassrequired(5, 14, 1)");
    }
    EXPECT_EQ(failing.calls.back(), "destroy 5");

    RecordingSql70Trace nothing;
    nothing.nullHandle = true;
    EXPECT_THROW(nothing.Create(*statement, d), CvAssertException);
}

// Rows of sp_trace_getdata, scripted.
class ScriptedRowset : public Sql80TraceMonitorBase {
public:
    std::deque<TraceField> fields;
    void Add(int64_t column, const std::string& bytes, int64_t length = -1) {
        TraceField f;
        f.columnId = column;
        f.bytes = bytes;
        f.length = length < 0 ? static_cast<int64_t>(bytes.size()) : length;
        fields.push_back(f);
    }
    void AddU32(int64_t column, uint32_t v) { Add(column, std::string(reinterpret_cast<const char*>(&v), 4)); }

protected:
    bool NextField(TraceField& field) override {
        if (fields.empty()) return false;
        field = fields.front();
        fields.pop_front();
        return true;
    }
};

std::string Utf16(const std::u16string& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

TEST(Sql80RowsetTest, EventBeginCarriesClassAndFieldCount) {
    ScriptedRowset rows;
    rows.Add(0xFFF2, "");
    rows.AddU32(0xFFFA, 0);
    rows.AddU32(12, 55);  // stray: skipped with a warning
    rows.AddU32(kTraceEventBegin, (13u << 16) | 40u);
    for (int i = 0; i < 12; ++i) rows.AddU32(12, 100 + i);
    rows.Add(1, Utf16(u"select 1"));
    rows.AddU32(kTraceEventBegin, (1u << 16) | 14u);
    rows.Add(2, std::string("\x01\x02", 2));
    rows.AddU32(0xFFF9, 0);
    rows.AddU32(kTraceEventBegin, (1u << 16) | 15u);

    TraceEvent event;
    ASSERT_TRUE(rows.ReadEvent(event));
    EXPECT_EQ(event.GetEventClass(), 40);
    EXPECT_EQ(event.Values().size(), 13u);
    EXPECT_EQ(event.GetWString(1), u"select 1");
    ASSERT_TRUE(rows.ReadEvent(event));
    EXPECT_EQ(event.GetEventClass(), 14);
    ASSERT_NE(event.Find(2), nullptr);
    EXPECT_EQ(event.Find(2)->ByteLength, 2);
    EXPECT_FALSE(rows.ReadEvent(event));  // the trace stopped (0xFFF9)
}

TEST(Sql80RowsetTest, DamagedRowsetsAreRefused) {
    struct Case {
        const char* what;
        std::function<void(ScriptedRowset&)> fill;
        const char* error;
    };
    const Case cases[] = {
        {"signal inside an event",
         [](ScriptedRowset& r) {
             r.AddU32(kTraceEventBegin, (3u << 16) | 14u);
             r.AddU32(12, 1);
             r.AddU32(kTraceEventBegin, (1u << 16) | 14u);
         },
         "Sql80TraceMonitor::ReadEvent():  Unexpected signal field in the middle of an event rowset; bailing out"},
        {"short integer", [](ScriptedRowset& r) {
             r.AddU32(kTraceEventBegin, (1u << 16) | 14u);
             r.Add(12, "abc");
         },
         "UINT32 column #12 (SPID) contains 3 bytes of data; expected 4"},
        {"column beyond 16 bits", [](ScriptedRowset& r) { r.AddU32(70000, 1); },
         "Column id 70000 (0x00011170) does not fit in 16 bits"},
        {"negative column", [](ScriptedRowset& r) { r.AddU32(-1, 1); },
         "Column id -1 (0xffffffff) does not fit in 16 bits"},
    };
    for (const Case& c : cases) {
        ScriptedRowset rows;
        c.fill(rows);
        TraceEvent event;
        try {
            rows.ReadEvent(event);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const CvAppException& e) {
            EXPECT_STREQ(e.GetMessage(), c.error) << c.what;
        }
    }
    // An event that promises more fields than the rows hold ends with them.
    ScriptedRowset rows;
    rows.AddU32(kTraceEventBegin, (5u << 16) | 20u);
    rows.AddU32(12, 9);
    TraceEvent event;
    ASSERT_TRUE(rows.ReadEvent(event));
    EXPECT_EQ(event.Values().size(), 1u);
}

TEST(Sql70EventTest, ObjectEventsTakeTheTwoThousandForm) {
    TraceEvent table;
    table.Clear(46);
    table.AddUInt32(TRACE_COL_EVENTSUBCLASS, 8277);
    table.AddWString(TRACE_COL_TEXTDATA, u"orders");
    NormalizeSql70Event(table);
    ASSERT_NE(table.Find(28), nullptr);
    EXPECT_EQ(table.Find(28)->IntegerLow, 17u);
    EXPECT_EQ(table.GetWString(TRACE_COL_OBJECTNAME), u"orders");
    EXPECT_EQ(table.Find(TRACE_COL_TEXTDATA), nullptr);
    EXPECT_EQ(table.Find(TRACE_COL_DATABASENAME), nullptr);

    TraceEvent database;
    database.Clear(47);
    database.AddUInt32(TRACE_COL_EVENTSUBCLASS, 1);
    database.AddWString(TRACE_COL_TEXTDATA, u"sales");
    NormalizeSql70Event(database);
    EXPECT_EQ(database.Find(28)->IntegerLow, 2u);
    EXPECT_EQ(database.GetWString(TRACE_COL_DATABASENAME), u"sales");

    TraceEvent login;
    login.Clear(14);
    login.AddWString(TRACE_COL_NTUSERNAME, u"ann");
    login.AddWString(7, u"CORP");
    NormalizeSql70Event(login);
    EXPECT_EQ(login.GetWString(TRACE_COL_LOGINNAME), u"CORP\\ann");
    TraceEvent sqlLogin;
    sqlLogin.Clear(14);
    sqlLogin.AddWString(TRACE_COL_LOGINNAME, u"sa");
    sqlLogin.AddWString(TRACE_COL_NTUSERNAME, u"ann");
    sqlLogin.AddWString(7, u"CORP");
    NormalizeSql70Event(sqlLogin);
    EXPECT_EQ(sqlLogin.GetWString(TRACE_COL_LOGINNAME), u"sa");
}

// A trace whose events come from a script: each step sets the test's clock
// and gives an event (class 99: the listener fails on it), the end of the
// trace, or a reading error.
struct Step {
    int64_t time;
    int eventClass;  // 0: the trace ends; -1: reading fails
};

class ScriptedTrace : public ITrace {
public:
    std::vector<Step> steps;
    int64_t* clock = nullptr;
    std::atomic<bool>* release = nullptr;  // when set, the end waits for it

    int GetServerKind() const override { return kSqlServer2000; }
    uint32_t GetTraceId() const override { return 1; }
    void SetTraceId(uint32_t) override {}
    void Create(ODBC::Statement&, const TraceDefinition&) override {}
    void Destroy(ODBC::Statement&) override {}
    void Start(ODBC::Statement&) override {}
    void Stop(ODBC::Statement&) override {}
    std::unique_ptr<ITraceMonitor> CreateMonitor(ODBC::Statement&) override {
        struct Monitor : ITraceMonitor {
            ScriptedTrace& t;
            size_t next = 0;
            explicit Monitor(ScriptedTrace& trace) : t(trace) {}
            bool ReadEvent(TraceEvent& event) override {
                if (next >= t.steps.size()) return false;
                const Step& s = t.steps[next++];
                *t.clock = s.time;
                if (s.eventClass == -1) throw CvAppException("the rowset broke");
                if (s.eventClass == 0) {
                    while (t.release && !*t.release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return false;
                }
                event.Clear(static_cast<WORD>(s.eventClass));
                return true;
            }
        };
        return std::make_unique<Monitor>(*this);
    }
};

class RecordingListener : public ITraceListener {
public:
    void AddRef() override { ++references; }
    void Release() override { --references; }
    void OnTraceStart(TraceThread&) override { ++starts; }
    void OnTraceStop(TraceThread&, TraceThreadState state, const CvException* error) override {
        std::lock_guard<std::mutex> hold(lock);
        stops.push_back({state, error ? error->GetMessage() : ""});
    }
    void OnEvent(TraceThread&, const TraceEvent& event) override {
        ++events;
        if (event.GetEventClass() == 99) throw CvAppException("cannot store the event");
    }
    std::atomic<int> references{1};
    std::atomic<int> starts{0}, events{0};
    std::mutex lock;
    std::vector<std::pair<TraceThreadState, std::string>> stops;
};

class TraceThreadTest : public TraceServerTest {
protected:
    // Runs the script on a trace thread and waits for the thread to end.
    TraceThreadState RunScript(const std::vector<Step>& steps, std::atomic<bool>* release = nullptr,
                               const std::function<void(TraceThread&)>& whileRunning = nullptr) {
        trace.steps = steps;
        trace.clock = &now;
        trace.release = release;
        TraceThread* thread = new TraceThread(u"SRV", ConnectionString(), trace, &listener);
        thread->SetClock([this] { return now; });
        thread->SetReconnectWait(100);
        thread->Start();
        if (whileRunning) whileRunning(*thread);
        EXPECT_TRUE(thread->WaitForExit(120000));
        TraceThreadState state = thread->GetState();
        thread->Release();
        return state;
    }

    int64_t now = 0;
    ScriptedTrace trace;
    RecordingListener listener;
};

TEST_F(TraceThreadTest, ErrorsSpreadOutGoOnThreeWithinFifteenSecondsStop) {
    TraceThreadState state =
        RunScript({{0, 99}, {1, 14}, {20, 99}, {21, 14}, {25, 99}, {26, 14}, {30, 99}, {31, 14}, {40, 0}});
    EXPECT_EQ(state, kTraceStoppedOnErrors);
    EXPECT_EQ(listener.events, 7);  // the event after the fourth error is not read
    ASSERT_EQ(listener.stops.size(), 1u);
    EXPECT_EQ(listener.stops[0].second,
              "3 errors occurred within 15 seconds.  Monitoring will stop for the server 'SRV'.  The last of the 3 "
              "errors was:  cannot store the event");
    EXPECT_EQ(listener.starts, 1);
    EXPECT_EQ(listener.references, 1);  // the thread gave its reference back
}

TEST_F(TraceThreadTest, ThreeErrorsInARowStopWhateverTheirSpacing) {
    TraceThreadState state = RunScript({{0, 99}, {100, 99}, {200, 99}, {300, 14}});
    EXPECT_EQ(state, kTraceStoppedOnErrors);
    ASSERT_EQ(listener.stops.size(), 1u);
    EXPECT_EQ(listener.stops[0].second,
              "3 consecutive errors occurred, and monitoring will stop for the server 'SRV'.  The last of the 3 errors "
              "was:  cannot store the event");
}

TEST_F(TraceThreadTest, ReadingErrorStopsWithItsText) {
    EXPECT_EQ(RunScript({{0, 14}, {1, -1}}), kTraceStoppedOnErrors);
    ASSERT_EQ(listener.stops.size(), 1u);
    EXPECT_EQ(listener.stops[0].second,
              "An error occurred and monitoring will stop for the server 'SRV': the rowset broke");
}

TEST_F(TraceThreadTest, TraceEndedWhileTheServerAnswersWasStoppedByAnAdministrator) {
    EXPECT_EQ(RunScript({{0, 14}, {1, 0}}), kTraceStoppedByAdmin);
    ASSERT_EQ(listener.stops.size(), 1u);
    EXPECT_EQ(listener.stops[0].first, kTraceStoppedByAdmin);
    EXPECT_EQ(listener.stops[0].second, "");
}

TEST_F(TraceThreadTest, RequestedStopEndsWithStateTwo) {
    std::atomic<bool> release{false};
    TraceThreadState state = RunScript({{0, 14}, {1, 0}}, &release, [&](TraceThread& t) {
        t.RequestStop();
        release = true;
    });
    EXPECT_EQ(state, kTraceStoppedOnRequest);
    ASSERT_EQ(listener.stops.size(), 1u);
    EXPECT_EQ(listener.stops[0].first, kTraceStoppedOnRequest);
}

// Last: it stops the suite's server.
TEST_F(TraceThreadTest, TraceEndedWithTheServerDownWasAShutdown) {
    std::atomic<bool> release{false};
    TraceThreadState state = RunScript({{0, 14}, {1, 0}}, &release, [&](TraceThread&) {
        machine->StopServer();
        release = true;
    });
    EXPECT_EQ(state, kTraceStoppedByShutdown);
}

}  // namespace
