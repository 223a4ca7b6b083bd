// The traces of an instance: the procedures' return codes, filters, the
// delivery of events to files and rowsets, fn_trace_getinfo and stop times.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TraceTestSupport.h"
#include "Traces.h"

namespace SqlStandin {
namespace Trace {
namespace {

using Testing::TempDir;
using Testing::TrcDump;

TraceEvent Permission(int spid, const std::string& database, const std::string& object, int permissions,
                      int objectId = 1000) {
    ClientContext client;
    client.spid = spid;
    client.login = "sa";
    client.application = "app";
    TraceEvent e = ClientEvent(Event::AuditObjectPermission, client);
    e.SetText(Col::DatabaseName, database);
    e.SetText(Col::ObjectName, object);
    e.SetInt(Col::ObjectID, objectId);
    e.SetInt(Col::Permissions, permissions);
    e.SetInt(Col::Success, 1);
    e.SetText(Col::TextData, "SELECT * FROM " + object);
    return e;
}

class TracesTest : public ::testing::Test {
protected:
    TraceServer& Traces() { return TraceServer::For(m_dir.Path()); }
    int32_t FileTrace(const std::string& name, std::vector<uint16_t> columns = {Col::DatabaseName, Col::ObjectName,
                                                                               Col::ObjectID, Col::SPID}) {
        int32_t id = 0;
        EXPECT_EQ(Traces().Create(0, m_dir.Path() + "/" + name, 1, std::nullopt, "HOST", id), Rc::Ok);
        for (uint16_t c : columns) EXPECT_EQ(Traces().SetEvent(id, Event::AuditObjectPermission, c, true), Rc::Ok);
        return id;
    }
    std::string Dump(const std::string& name) {
        int status;
        std::string out = TrcDump(m_dir.Path() + "/" + name + ".trc", status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    TempDir m_dir;
};

TEST_F(TracesTest, ProceduresAnswerSqlServersReturnCodes) {
    int32_t id = 0;
    const std::string file = m_dir.Path() + "/t";
    EXPECT_EQ(Traces().Create(16, file, 5, std::nullopt, "HOST", id), Rc::BadOptions);
    EXPECT_EQ(Traces().Create(kOptionRowset, file, 5, std::nullopt, "HOST", id), Rc::BadOptions);
    EXPECT_EQ(Traces().Create(0, std::nullopt, 5, std::nullopt, "HOST", id), Rc::BadParameters);
    EXPECT_EQ(Traces().Create(0, file, 0, std::nullopt, "HOST", id), Rc::BadParameters);
    TraceTime past;
    ASSERT_TRUE(ParseTime("2001-01-01 00:00:00.000", past));
    EXPECT_EQ(Traces().Create(0, file, 5, past, "HOST", id), Rc::BadStopTime);
    EXPECT_EQ(Traces().Create(0, m_dir.Path() + "/missing/t", 5, std::nullopt, "HOST", id), Rc::FileNotCreated);
    ASSERT_EQ(Traces().Create(0, file, 5, std::nullopt, "HOST", id), Rc::Ok);
    EXPECT_GT(id, 0);
    int32_t second = 0;
    EXPECT_EQ(Traces().Create(0, file, 5, std::nullopt, "HOST", second), Rc::FileNotCreated);

    EXPECT_EQ(Traces().SetEvent(id + 100, 14, 12, true), Rc::BadHandle);
    EXPECT_EQ(Traces().SetEvent(id, 9, 12, true), Rc::BadEvent);
    EXPECT_EQ(Traces().SetEvent(id, 119, 12, true), Rc::BadEvent);
    EXPECT_EQ(Traces().SetEvent(id, 14, 45, true), Rc::BadColumn);
    EXPECT_EQ(Traces().SetStatus(id, kStatusStart), Rc::Unknown);  // no event yet
    EXPECT_EQ(Traces().SetEvent(id, 14, 12, true), Rc::Ok);

    FilterArgument text{FilterArgument::Kind::Text, 0, "pubs"};
    FilterArgument number{FilterArgument::Kind::Integer, 5, ""};
    EXPECT_EQ(Traces().SetFilter(id, Col::DatabaseName, 2, kLike, text), Rc::BadLogical);
    EXPECT_EQ(Traces().SetFilter(id, Col::DatabaseName, kLogicalOr, 8, text), Rc::BadComparison);
    EXPECT_EQ(Traces().SetFilter(id, Col::DatabaseName, kLogicalOr, kGreater, text), Rc::BadComparison);
    EXPECT_EQ(Traces().SetFilter(id, Col::ObjectID, kLogicalOr, kLike, number), Rc::BadComparison);
    EXPECT_EQ(Traces().SetFilter(id, Col::EventClass, kLogicalOr, kEqual, number), Rc::ColumnNotFilterable);
    EXPECT_EQ(Traces().SetFilter(id, 0, kLogicalOr, kEqual, number), Rc::BadColumn);
    EXPECT_EQ(Traces().SetFilter(id, Col::DatabaseName, kLogicalOr, kLike, text), Rc::Ok);

    EXPECT_EQ(Traces().SetStatus(id, 3), Rc::BadStatus);
    EXPECT_EQ(Traces().SetStatus(id, kStatusStart), Rc::Ok);
    EXPECT_EQ(Traces().SetEvent(id, 15, 12, true), Rc::TraceRunning);
    EXPECT_EQ(Traces().SetFilter(id, Col::DatabaseName, kLogicalOr, kLike, text), Rc::TraceRunning);
    EXPECT_EQ(Traces().SetStatus(id, kStatusStop), Rc::Ok);
    EXPECT_EQ(Traces().SetStatus(id, kStatusClose), Rc::Ok);
    EXPECT_EQ(Traces().SetStatus(id, kStatusStart), Rc::BadHandle);
}

TEST_F(TracesTest, DatabaseLikeFiltersPassExactlyTheirDatabases) {
    // Names with '[', '_' and '%', escaped as the caller escapes them.
    int32_t id = FileTrace("like");
    for (const char* pattern : {"a[[]1]", "b[_]x", "c[%]"})
        ASSERT_EQ(Traces().SetFilter(id, Col::DatabaseName, kLogicalOr, kLike,
                                     FilterArgument{FilterArgument::Kind::Text, 0, pattern}),
                  Rc::Ok);
    ASSERT_EQ(Traces().SetStatus(id, kStatusStart), Rc::Ok);
    const char* databases[] = {"a[1]", "a1", "b_x", "bax", "c%", "cx", "c%%"};
    for (const char* db : databases) Traces().Raise(Permission(51, db, "t", 1));
    ASSERT_EQ(Traces().SetStatus(id, kStatusStop), Rc::Ok);
    std::string out = Dump("like");
    EXPECT_NE(out.find("DatabaseName a[1]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DatabaseName b_x\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DatabaseName c%\n"), std::string::npos) << out;
    EXPECT_NE(out.find("end stopped after 3 events"), std::string::npos) << out;
    Traces().SetStatus(id, kStatusClose);
}

TEST_F(TracesTest, FiltersOnDifferentColumnsMustAllHoldAndAbsentColumnsPass) {
    int32_t id = FileTrace("and", {Col::ObjectID, Col::Permissions});
    ASSERT_EQ(Traces().SetEvent(id, Event::AuditChangeAudit, Col::SPID, true), Rc::Ok);
    auto integer = [](int64_t v) { return FilterArgument{FilterArgument::Kind::Integer, v, ""}; };
    ASSERT_EQ(Traces().SetFilter(id, Col::ObjectID, kLogicalAnd, kEqual, integer(1001)), Rc::Ok);
    ASSERT_EQ(Traces().SetFilter(id, Col::Permissions, kLogicalOr, kEqual, integer(1)), Rc::Ok);
    ASSERT_EQ(Traces().SetFilter(id, Col::Permissions, kLogicalOr, kEqual, integer(32)), Rc::Ok);
    ASSERT_EQ(Traces().SetStatus(id, kStatusStart), Rc::Ok);
    Traces().Raise(Permission(51, "db", "t", 1, 1001));   // passes
    Traces().Raise(Permission(51, "db", "t", 32, 1001));  // passes
    Traces().Raise(Permission(51, "db", "t", 8, 1001));   // INSERT: no
    Traces().Raise(Permission(51, "db", "t", 1, 1002));   // another object: no
    ClientContext client;
    client.spid = 51;
    Traces().Raise(ClientEvent(Event::AuditChangeAudit, client));  // no ObjectID, no Permissions: passes
    ASSERT_EQ(Traces().SetStatus(id, kStatusStop), Rc::Ok);
    std::string out = Dump("and");
    EXPECT_NE(out.find("event 1 class 114\n  Permissions 1\n  ObjectID 1001\n"), std::string::npos) << out;
    EXPECT_NE(out.find("event 2 class 114\n  Permissions 32\n"), std::string::npos) << out;
    EXPECT_NE(out.find("event 3 class 117\n  SPID 51\n"), std::string::npos) << out;
    EXPECT_NE(out.find("end stopped after 3 events"), std::string::npos) << out;
    Traces().SetStatus(id, kStatusClose);
}

TEST_F(TracesTest, FullTraceWithoutRolloverGoesAway) {
    int32_t id = FileTrace("full");
    ASSERT_EQ(Traces().SetStatus(id, kStatusStart), Rc::Ok);
    int raised = 0;
    while (Traces().Exists(id) && raised < 100000) Traces().Raise(Permission(51, "db", "t" + std::to_string(raised++), 1));
    EXPECT_FALSE(Traces().Exists(id));
    EXPECT_TRUE(Traces().Info(id).empty());
    std::string out = Dump("full");
    EXPECT_NE(out.find("end full after " + std::to_string(raised - 1) + " events"), std::string::npos)
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

TEST_F(TracesTest, InfoGivesEveryPropertyOfATrace) {
    TraceTime stop;
    ASSERT_TRUE(ParseTime("2999-12-31 23:59:59.000", stop));
    int32_t file = 0, rowset = 0;
    ASSERT_EQ(Traces().Create(kOptionFileRollover, m_dir.Path() + "/info", 3, stop, "HOST", file), Rc::Ok);
    ASSERT_EQ(Traces().Create(kOptionRowset, std::nullopt, std::nullopt, std::nullopt, "HOST", rowset), Rc::Ok);
    std::vector<TraceInfoRow> rows = Traces().Info(file);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].property, Property::Options);
    EXPECT_EQ(rows[0].integer, kOptionFileRollover);
    EXPECT_EQ(rows[1].kind, TraceInfoRow::Kind::Text);
    EXPECT_EQ(rows[1].text, m_dir.Path() + "/info");
    EXPECT_EQ(rows[2].integer, 3);
    EXPECT_EQ(rows[3].kind, TraceInfoRow::Kind::Time);
    EXPECT_EQ(FormatTime(rows[3].time), "2999-12-31 23:59:59.000");
    EXPECT_EQ(rows[4].integer, 0);
    EXPECT_EQ(Traces().Info(0).size(), 10u);
    std::vector<TraceInfoRow> r = Traces().Info(rowset);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].kind, TraceInfoRow::Kind::Null);
    Traces().SetStatus(file, kStatusClose);
    Traces().SetStatus(rowset, kStatusClose);
    EXPECT_TRUE(Traces().Info(0).empty());
}

TEST_F(TracesTest, StopTimeClosesTheTraceWithItsFileWhole) {
    TraceTime soon = Now();
    // Two seconds from now, in the clock's local time.
    soon.second = static_cast<uint16_t>(soon.second + 2);
    std::string text = FormatTime(soon);
    if (soon.second > 59) GTEST_SKIP() << "too close to a minute's end to build the time simply";
    int32_t id = 0;
    ASSERT_EQ(Traces().Create(0, m_dir.Path() + "/stop", 1, soon, "HOST", id), Rc::Ok);
    ASSERT_EQ(Traces().SetEvent(id, Event::AuditObjectPermission, Col::SPID, true), Rc::Ok);
    ASSERT_EQ(Traces().SetStatus(id, kStatusStart), Rc::Ok);
    Traces().Raise(Permission(51, "db", "t", 1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Traces().Exists(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Traces().Exists(id));
    EXPECT_NE(Dump("stop").find("end stopped after 1 events"), std::string::npos);
}

TEST_F(TracesTest, RowsetReaderTakesEventsAndEndsAtStopOrCancel) {
    int32_t id = 0;
    ASSERT_EQ(Traces().Create(kOptionRowset, std::nullopt, std::nullopt, std::nullopt, "HOST", id), Rc::Ok);
    ASSERT_EQ(Traces().SetEvent(id, Event::AuditObjectPermission, Col::ObjectName, true), Rc::Ok);
    ASSERT_EQ(Traces().SetStatus(id, kStatusStart), Rc::Ok);
    TraceServer::Reader reader;
    ASSERT_TRUE(Traces().OpenReader(id, reader));
    std::atomic<bool> cancelled{false};
    Traces().Raise(Permission(51, "db", "orders", 1));
    RowsetItem item;
    ASSERT_TRUE(reader.Next(item, cancelled));
    EXPECT_FALSE(item.stopped);
    ASSERT_NE(item.event.Find(Col::ObjectName), nullptr);
    EXPECT_EQ(item.event.Find(Col::ObjectName)->bytes, "orders");
    EXPECT_EQ(item.event.Find(Col::SPID), nullptr);  // not selected
    // A reader waiting on an empty rowset is ended by a cancel from
    // another thread...
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancelled = true;
    });
    EXPECT_FALSE(reader.Next(item, cancelled));
    canceller.join();
    // ...and by the trace's stop.
    cancelled = false;
    std::thread stopper([&] { Traces().SetStatus(id, kStatusStop); });
    ASSERT_TRUE(reader.Next(item, cancelled));
    EXPECT_TRUE(item.stopped);
    stopper.join();
    Traces().SetStatus(id, kStatusClose);
}

}  // namespace
}  // namespace Trace
}  // namespace SqlStandin
