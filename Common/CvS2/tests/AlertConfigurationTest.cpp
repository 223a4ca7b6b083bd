// The alert configuration: the database map's learning of ids, the filters
// that select listeners, the load from the configuration database, and the
// event-data table, the last two against the SQL Server stand-in.
#include <gtest/gtest.h>

#include "AlertConfiguration.h"
#include "AlertGenerator.h"
#include "AlertListeners.h"
#include "AlertTestSupport.h"
#include "CvS2Config.h"
#include "CvS2TestSupport.h"
#include "CvServerTestSupport.h"
#include "EventLog.h"
#include "Logger.h"
#include "TraceTable.h"

namespace {

using namespace CvS2;

TEST(DatabaseMapTest, IdsAreLearntCheckedAndForgotten) {
    DatabaseMap map;
    map.Add(1, u"Sales", 7);
    map.Add(2, u"Stock", -1);
    map.Sort();
    // The name of an id that now names another database: the old id goes.
    std::u16string other = u"Other";
    EXPECT_EQ(map.Resolve(7, &other), nullptr);
    EXPECT_EQ(map.FindById(7), nullptr);
    std::u16string sales = u"sales";
    const DatabaseMap::Entry* entry = map.Resolve(8, &sales);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, u"Sales");
    EXPECT_EQ(map.FindById(8), entry);
    // Created under another spelling of an audited name.
    map.Created(20, u"STOCK");
    ASSERT_NE(map.FindById(20), nullptr);
    EXPECT_EQ(map.FindById(20)->configId, 2);
    map.Dropped(20);
    EXPECT_EQ(map.FindById(20), nullptr);
    EXPECT_EQ(map.FindByName(u"stock")->sqlId, -1);
    // A database that is not audited is never learnt.
    map.Created(30, u"Nope");
    EXPECT_EQ(map.FindById(30), nullptr);
}

TEST(DatabaseMapTest, EventsResolveByClass) {
    DatabaseMap map;
    map.Add(1, u"Sales", 7);
    map.Sort();
    int id = 0;
    std::u16string name;
    map.ResolveEvent(MakeEvent(14, {{3, 7}}), id, name);
    EXPECT_EQ(id, -1);
    map.ResolveEvent(MakeEvent(116, {{3, 7}}), id, name);
    EXPECT_EQ(id, -1);
    map.ResolveEvent(MakeEvent(102, {}), id, name);
    EXPECT_EQ(id, -1);
    map.ResolveEvent(MakeEvent(102, {{3, 7}}), id, name);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(name, u"Sales");
    map.ResolveEvent(MakeEvent(102, {{3, 40}, {35, u"Elsewhere"}}), id, name);
    EXPECT_EQ(id, -2);
    EXPECT_EQ(name, u"");
    // A database created under an audited name: the map learns it, the
    // event itself has no database.
    map.ResolveEvent(MakeEvent(47, {{3, 7}, {28, 2}}), id, name);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(map.FindById(7), nullptr);
    map.ResolveEvent(MakeEvent(46, {{3, 9}, {28, 2}, {35, u"SALES"}}), id, name);
    EXPECT_EQ(id, -1);
    ASSERT_NE(map.FindById(9), nullptr);
    map.ResolveEvent(MakeEvent(103, {{3, 9}}), id, name);
    EXPECT_EQ(id, 9);
}

TEST(AlertConfigurationTest, FiltersSelectListenersByKindAndExactDatabaseName) {
    std::vector<std::pair<std::string, int>> log;
    AlertConfiguration configuration;
    AlertConfiguration::Contents contents;
    contents.listeners[1] = std::make_unique<RecordingListener>(&log, "mail");
    contents.listeners[2] = std::make_unique<RecordingListener>(&log, "log");
    AlertListener* mail = contents.listeners[1].get();
    AlertListener* eventLog = contents.listeners[2].get();
    contents.filters.push_back({11, false, -1, u"", mail});
    contents.filters.push_back({3, true, 1, u"Sales", mail});
    contents.filters.push_back({3, false, -1, u"", mail});
    contents.filters.push_back({3, true, 1, u"sales", eventLog});
    contents.filters.push_back({4, false, -1, u"", eventLog});
    contents.filters.push_back({3, false, -1, u"", nullptr});
    configuration.Install(std::move(contents));

    Alert grant(351);
    grant.AddString(u"HOST");
    grant.AddString(u"Sales");
    configuration.PostAlert(grant);
    // Twice to the mail listener; not to the filter of another spelling.
    EXPECT_EQ(log, (std::vector<std::pair<std::string, int>>{{"mail", 351}, {"mail", 351}}));
    log.clear();
    configuration.PostAlert(Alert(1101));
    EXPECT_EQ(log, (std::vector<std::pair<std::string, int>>{{"mail", 1101}}));
    log.clear();
    configuration.PostAlert(Alert(2101));
    EXPECT_TRUE(log.empty());
}

TEST(AlertConfigurationTest, TakeOverExchangesContents) {
    std::vector<std::pair<std::string, int>> log;
    AlertConfiguration running, fresh;
    AlertConfiguration::Contents contents;
    contents.listeners[5] = std::make_unique<RecordingListener>(&log, "new");
    contents.filters.push_back({11, false, -1, u"", contents.listeners[5].get()});
    contents.ignoreDbcc = true;
    fresh.Install(std::move(contents));
    EXPECT_TRUE(running.SameEvents(fresh.GetEvents()));
    running.TakeOver(fresh);
    EXPECT_TRUE(running.GetIgnoreDbcc());
    EXPECT_FALSE(fresh.GetIgnoreDbcc());
    running.PostAlert(Alert(1101));
    fresh.PostAlert(Alert(1101));
    EXPECT_EQ(log, (std::vector<std::pair<std::string, int>>{{"new", 1101}}));
    std::vector<int> fewer = AlertConfiguration::TraceEvents();
    fewer.pop_back();
    EXPECT_FALSE(running.SameEvents(fewer));
}

TEST(EventLogAlertListenerTest, TypesAndIdsOfRecords) {
    EXPECT_EQ(EventLogTypeOf(1101), EVENTLOG_AUDIT_FAILURE);
    EXPECT_EQ(EventLogTypeOf(351), EVENTLOG_AUDIT_FAILURE);
    EXPECT_EQ(EventLogTypeOf(399), EVENTLOG_AUDIT_FAILURE);
    EXPECT_EQ(EventLogTypeOf(1001), EVENTLOG_AUDIT_SUCCESS);
    EXPECT_EQ(EventLogTypeOf(349), EVENTLOG_AUDIT_SUCCESS);

    TempDir dir;
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir.path());
    ScopedEnv name("VANTREL_MACHINE_NAME", "TESTHOST");
    EventLogAlertListener listener(u"TESTHOST");
    Alert alert(1101);
    alert.AddString(u"TESTHOST");
    alert.AddString(u"");
    alert.AddString(u"eve");
    listener.OnAlert(alert);
    std::vector<Platform::EventLog::Record> records;
    ASSERT_TRUE(Platform::EventLog::ReadAll(dir.path(), records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].eventId, 0x41000000u + 1101);
    EXPECT_EQ(records[0].type, EVENTLOG_AUDIT_FAILURE);
    EXPECT_EQ(records[0].source, kAlertsEventSource);
    EXPECT_EQ(records[0].category, 1);
    EXPECT_EQ(records[0].strings, (std::vector<std::string>{"TESTHOST", "", "eve"}));
    EXPECT_NE(Refusal([] { EventLogAlertListener unknown(u"NOSUCHMACHINE"); }).find("RegisterEventSourceW"),
              std::string::npos);
}

// The configuration database on one stand-in for the tests below.
class AlertServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine = new S2Machine;
        std::string error;
        if (!machine->StartServer(error)) ADD_FAILURE() << error;
        machine->Sql("CREATE TABLE corvAuditCollectNotification (notificationid int, type int, param1 nvarchar(512))");
        machine->Sql("CREATE TABLE corvAuditCollectAlerts (alertid int, notificationid int, databaseid int)");
    }
    static void TearDownTestSuite() {
        machine->StopServer();
        delete machine;
        machine = nullptr;
    }
    void SetUp() override {
        connection = std::make_unique<ODBC::Connection>(machine->SaConnection().c_str());
        for (const char* table : {"corvAuditCollectDatabases", "corvAuditCollectNotification", "corvAuditCollectAlerts"})
            machine->Sql(std::string("DELETE FROM ") + table);
    }
    static S2Machine* machine;
    std::unique_ptr<ODBC::Connection> connection;
};
S2Machine* AlertServerTest::machine = nullptr;

TEST_F(AlertServerTest, LoadReadsDatabasesNotificationsAndFilters) {
    machine->Sql("CREATE DATABASE Sales");
    machine->Sql("INSERT INTO corvAuditCollectDatabases VALUES (1, N'sales', 1)");
    machine->Sql("INSERT INTO corvAuditCollectDatabases VALUES (2, N'Gone', 1)");
    machine->Sql("INSERT INTO corvAuditCollectDatabases VALUES (3, N'Off', 0)");
    // E-mail without the mail settings gives no listener; event log of this machine does.
    machine->Sql("INSERT INTO corvAuditCollectNotification VALUES (1, 1, N'admin@example.com')");
    machine->Sql("INSERT INTO corvAuditCollectNotification VALUES (2, 2, N'TESTHOST')");
    machine->Sql("INSERT INTO corvAuditCollectNotification VALUES (3, 7, N'x')");
    machine->Sql("INSERT INTO corvAuditCollectAlerts VALUES (11, 1, NULL)");
    machine->Sql("INSERT INTO corvAuditCollectAlerts VALUES (11, 2, NULL)");
    machine->Sql("INSERT INTO corvAuditCollectAlerts VALUES (3, 2, 1)");
    machine->SetVar("IgnoreDBCC", "1");

    Config config;
    AlertConfiguration configuration;
    configuration.Load(config, *connection);
    EXPECT_TRUE(configuration.IsLoaded());
    EXPECT_TRUE(configuration.GetIgnoreDbcc());
    EXPECT_FALSE(configuration.GetIgnoreUpdateStats());

    // The audited database is known under SQL Server's spelling and id.
    SQLINTEGER salesId = 0;
    {
        ODBC::Statement s(*connection);
        s.ExecDirect("SELECT dbid FROM master.dbo.sysdatabases WHERE name = N'Sales'");
        ODBC::ResultSet rows(s);
        ASSERT_TRUE(rows.Fetch());
        SQLLEN ind = 0;
        rows.GetData(1, SQL_C_SLONG, &salesId, sizeof salesId, &ind);
    }
    int id = 0;
    std::u16string name;
    configuration.ResolveEvent(MakeEvent(102, {{3, salesId}}), id, name);
    EXPECT_EQ(id, salesId);
    EXPECT_EQ(name, u"Sales");
    configuration.ResolveEvent(MakeEvent(102, {{3, 999}, {35, u"Off"}}), id, name);
    EXPECT_EQ(id, -2);

    // Failed logins reach the event log once (the mail row made no listener);
    // a GRANT in Sales reaches it through the restricted filter.
    Alert failed(1101);
    failed.AddString(u"TESTHOST");
    configuration.PostAlert(failed);
    Alert grant(301);
    grant.AddString(u"TESTHOST");
    grant.AddString(u"Sales");
    configuration.PostAlert(grant);
    Alert elsewhere(301);
    elsewhere.AddString(u"TESTHOST");
    elsewhere.AddString(u"sales");
    configuration.PostAlert(elsewhere);
    std::vector<Platform::EventLog::Record> records;
    ASSERT_TRUE(Platform::EventLog::ReadAll(machine->root(), records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].eventId, 0x41000000u + 1101);
    EXPECT_EQ(records[1].eventId, 0x41000000u + 301);
    EXPECT_EQ(records[1].type, EVENTLOG_AUDIT_SUCCESS);
}

TEST_F(AlertServerTest, ObjectNamesAreLookedUpInDatabasesOfAnyName) {
    // A name with "]" stays one name: nothing after it runs as a statement.
    const char* weird = "we[i_r]]d";  // the database we]i_r]d as it stands in brackets
    machine->Sql(std::string("CREATE DATABASE [") + weird + "]");
    machine->Sql(std::string("CREATE TABLE [") + weird + "]..orders (a int)");
    SQLINTEGER objectId = 0;
    {
        ODBC::Statement s(*connection);
        s.ExecDirect((std::string("SELECT id FROM [") + weird + "]..sysobjects WHERE name = N'orders'").c_str());
        ODBC::ResultSet rows(s);
        ASSERT_TRUE(rows.Fetch());
        SQLLEN ind = 0;
        rows.GetData(1, SQL_C_SLONG, &objectId, sizeof objectId, &ind);
    }
    EXPECT_EQ(AlertGenerator::LookUpObjectName(*connection, u"we[i_r]d", objectId), u"orders");
    EXPECT_EQ(AlertGenerator::LookUpObjectName(*connection, u"we[i_r]d", 123456789), u"<name not available>");
    // A name that would close the brackets and go on is only a missing database.
    EXPECT_EQ(AlertGenerator::LookUpObjectName(*connection, u"master]..sysobjects; DROP TABLE corvAuditCollectAlerts; --", 1),
              u"<name not available>");
    ODBC::Statement s(*connection);
    EXPECT_NO_THROW(s.ExecDirect("SELECT COUNT(*) FROM corvAuditCollectAlerts"));
}

std::vector<int> AlertsColumns() {
    return {21, 14, 15, 1, 23, 8, 10, 6, 7, 11, 12, 3, 35, 22, 28, 34, 37, 19, 38, 42, 39};
}

TEST_F(AlertServerTest, EventDataTableIsCreatedOnceAndTakesRows) {
    machine->Sql("IF OBJECT_ID('corvAuditCollectEventData') IS NOT NULL DROP TABLE corvAuditCollectEventData");
    TraceTable table(*connection, u"corvane", u"corvAuditCollectEventData", AlertsColumns());
    EXPECT_EQ(table.GetInsertText().substr(0, 70),
              u"INSERT INTO corvane..corvAuditCollectEventData(eventtime, eventclass, ");
    table.Create();
    table.Create();  // the table exists: nothing happens

    // A login keeps no text; a DBCC keeps its own; a status change has class 65535.
    TraceEvent login = MakeEvent(14, {{1, u"login text"}, {11, u"eve"}, {12, 52}});
    login.AddTimestamp(14, Stamp(2003, 4, 5, 6, 7, 8, 0));
    Alert loginAlert(1001);
    table.Insert(login, &loginAlert);
    TraceEvent perm = MakeEvent(113, {{19, 2}, {28, 99}, {3, 7}});
    Alert permAlert(1803);
    permAlert.SetDatabaseId(7);
    table.Insert(perm, &permAlert);
    TraceEvent status;
    status.Clear(kStatusChangeEventClass);
    status.AddTimestamp(14, Stamp(2003, 4, 5, 6, 0, 0, 0));
    status.AddTimestamp(15, Stamp(2003, 4, 5, 7, 0, 0, 0));
    Alert stopped(1702);
    table.Insert(status, &stopped);
    table.Insert(MakeEvent(21, {{1, u"plain"}}), nullptr);

    ODBC::Statement s(*connection);
    s.ExecDirect("SELECT eventclass, alerttypeid, textdata, objecttype, databaseid, sqlsecurityloginname, "
                 "CONVERT(varchar(30), eventtime, 121), CONVERT(varchar(30), endtime, 121) "
                 "FROM corvane..corvAuditCollectEventData ORDER BY seqnum");
    ODBC::ResultSet rows(s);
    std::vector<std::string> got;
    while (rows.Fetch()) {
        std::string line;
        for (SQLUSMALLINT c = 1; c <= 8; ++c) {
            char text[256] = {};
            SQLLEN ind = 0;
            rows.GetData(c, SQL_C_CHAR, text, sizeof text, &ind);
            line += (ind == SQL_NULL_DATA ? std::string("NULL") : std::string(text)) + "|";
        }
        got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "14|1001|NULL|NULL|NULL|eve|2003-04-05 06:07:08.000|NULL|",
                       "113|1803|NULL|17|7|NULL|NULL|NULL|",
                       "65535|1702|NULL|NULL|NULL|NULL|2003-04-05 07:00:00.000|2003-04-05 07:00:00.000|",
                       "21|0|plain|NULL|NULL|NULL|NULL|NULL|",
                   }));
}

TEST_F(AlertServerTest, AnExistingTableOfTheNameIsUsedUnchanged) {
    machine->Sql("IF OBJECT_ID('corvAuditCollectEventData') IS NOT NULL DROP TABLE corvAuditCollectEventData");
    machine->Sql("CREATE TABLE corvAuditCollectEventData (seqnum int)");
    TraceTable table(*connection, u"corvane", u"corvAuditCollectEventData", AlertsColumns());
    table.Create();
    Alert alert(1001);
    EXPECT_NE(Refusal([&] { table.Insert(MakeEvent(14, {}), &alert); }), "");
}

}  // namespace
