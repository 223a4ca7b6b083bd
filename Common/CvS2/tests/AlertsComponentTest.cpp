// The alerts component on the SQL Server stand-in: a failed login reaches
// the event-data table, the event log of the machine the notification
// names and the SMTP sink; reconfiguring with the same events keeps the
// trace; a trace stopped by an administrator leaves its status row and an
// error mail.
#include <gtest/gtest.h>

#include <set>

#include "AlertListeners.h"
#include "AlertsComponent.h"
#include "ConnectionPool.h"
#include "CvS2Config.h"
#include "CvS2TestSupport.h"
#include "EmailQueue.h"
#include "EventLog.h"
#include "Logger.h"
#include "SmtpSink.h"

namespace {

using namespace CvS2;

class AlertsComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(machine.StartServer(error, true)) << error;
        ASSERT_TRUE(sink.Running());
        machine.SetVar("SMTPServerHostName", "127.0.0.1");
        machine.SetVar("SMTPServerPort", std::to_string(sink.Port()));
        machine.SetVar("SMTPSender", "cvs2@example.com");
        machine.SetVar("OnErrorEmail", "dba@example.com");
        machine.Sql("CREATE TABLE corvAuditCollectNotification (notificationid int, type int, param1 nvarchar(512))");
        machine.Sql("CREATE TABLE corvAuditCollectAlerts (alertid int, notificationid int, databaseid int)");
        machine.Sql("INSERT INTO corvAuditCollectNotification VALUES (1, 1, N'alerts@example.com')");
        machine.Sql("INSERT INTO corvAuditCollectNotification VALUES (2, 2, N'TESTHOST')");
        machine.Sql("INSERT INTO corvAuditCollectAlerts VALUES (11, 1, NULL)");
        machine.Sql("INSERT INTO corvAuditCollectAlerts VALUES (11, 2, NULL)");
        ServerComponents::DatabaseInstance instance(u"(local)");
        pool = std::make_unique<ODBC::ConnectionPool>(instance.GetConnectionString().c_str(), 1, u"SELECT 0");
        Config::Reload(instance, *pool);
        InitAlertsLibrary(TStringToWideString(machine.install()));
        StartEmailSystem();
        manager = std::make_unique<PoolManager>(pool.get());
        alerts = std::make_unique<AlertsComponent>(*manager);
        alerts->SetReconnectWait(200);
    }
    void TearDown() override {
        if (alerts) alerts->Stop(false);
        alerts.reset();
        StopEmailSystem();
        Config::ClearCurrent();
        FreeAlertsLibrary();
        pool.reset();
        machine.StopServer();
    }
    // alerttypeid of each event-data row, in order.
    std::vector<int> AlertTypes() {
        std::vector<int> out;
        try {
            ODBC::Connection c(machine.SaConnection().c_str());
            ODBC::Statement s(c);
            s.ExecDirect("SELECT alerttypeid FROM corvAuditCollectEventData ORDER BY seqnum");
            ODBC::ResultSet rows(s);
            while (rows.Fetch()) {
                SQLINTEGER v = 0;
                SQLLEN ind = 0;
                rows.GetData(1, SQL_C_SLONG, &v, sizeof v, &ind);
                out.push_back(v);
            }
        } catch (const CvException&) {
        }
        return out;
    }
    static bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
    void FailLogin() {
        EXPECT_NE(Refusal([] {
                      ODBC::Connection c("DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=wrong;DATABASE=corvane");
                  }),
                  "");
    }

    S2Machine machine;
    SmtpSink sink;
    std::unique_ptr<ODBC::ConnectionPool> pool;
    std::unique_ptr<PoolManager> manager;
    std::unique_ptr<AlertsComponent> alerts;
};

TEST_F(AlertsComponentTest, FailedLoginReachesTableEventLogAndMail) {
    alerts->Start();
    ASSERT_NE(alerts->GetTraceId(), 0u);
    ASSERT_TRUE(Eventually([&] { return Has(AlertTypes(), 1701); }));
    FailLogin();
    ASSERT_TRUE(Eventually([&] { return Has(AlertTypes(), 1101); })) << AlertTypes().size();
    ASSERT_TRUE(Eventually([&] {
        std::vector<Platform::EventLog::Record> records;
        Platform::EventLog::ReadAll(machine.root(), records);
        for (const auto& r : records)
            if (r.eventId == 0x41000000u + 1101 && r.type == EVENTLOG_AUDIT_FAILURE && r.source == kAlertsEventSource)
                return true;
        return false;
    }));
    ASSERT_TRUE(Eventually([&] { return !sink.Messages().empty(); }));
    SmtpSink::Message mail = sink.Messages()[0];
    EXPECT_EQ(mail.recipients, std::vector<std::string>{"alerts@example.com"});
    EXPECT_EQ(mail.Header("Subject").rfind("Vantrel - (local) - ", 0), 0u) << mail.Header("Subject");

    // The same events: the trace goes on under its id.
    uint32_t id = alerts->GetTraceId();
    alerts->Configure();
    EXPECT_EQ(alerts->GetTraceId(), id);
    alerts->Stop(false);
    EXPECT_TRUE(Eventually([&] { return Has(AlertTypes(), 1702); }));
}

TEST_F(AlertsComponentTest, ReconfiguredFiltersApplyToTheNextEvent) {
    alerts->Start();
    ASSERT_TRUE(Eventually([&] { return Has(AlertTypes(), 1701); }));
    machine.Sql("DELETE FROM corvAuditCollectAlerts WHERE notificationid = 1");
    alerts->Configure();
    FailLogin();
    ASSERT_TRUE(Eventually([&] {
        std::vector<Platform::EventLog::Record> records;
        Platform::EventLog::ReadAll(machine.root(), records);
        return !records.empty();
    }));
    alerts->Stop(false);
    StopEmailSystem();  // sends what is queued
    EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(AlertsComponentTest, TraceStoppedByAnAdministratorLeavesItsRowAndAMail) {
    alerts->Start();
    ASSERT_TRUE(Eventually([&] { return Has(AlertTypes(), 1701); }));
    uint32_t id = alerts->GetTraceId();
    machine.Sql("EXEC sp_trace_setstatus " + std::to_string(id) + ", 0");
    machine.Sql("EXEC sp_trace_setstatus " + std::to_string(id) + ", 2");
    ASSERT_TRUE(Eventually([&] { return Has(AlertTypes(), 1703); })) << AlertTypes().size();
    ASSERT_TRUE(Eventually([&] {
        for (const auto& m : sink.Messages())
            if (m.recipients == std::vector<std::string>{"dba@example.com"} &&
                m.Body().find("stopped a database trace that Vantrel was using") != std::string::npos)
                return true;
        return false;
    }));
}

}  // namespace

namespace {

// The real cvs2, started by the parent's call: a failed login reaches the
// event-data table, the event log and the mail sink.
TEST_F(AlertsComponentTest, RealChildSendsAFailedLoginToTableEventLogAndMail) {
    alerts.reset();  // the child runs its own
    ChildClient child;
    ASSERT_TRUE(child.Start(machine.root() + "/cvs2.log"));
    Corv::RPCMessage start;
    start.addUInt32(Corv::kChildStart);
    start.addString(u"(local)");
    start.addUInt32(0);
    child.Call(start);
    ASSERT_TRUE(Eventually([&] { return Has(AlertTypes(), 1701); })) << child.Log();
    FailLogin();
    ASSERT_TRUE(Eventually([&] { return Has(AlertTypes(), 1101); })) << child.Log();
    ASSERT_TRUE(Eventually([&] {
        std::vector<Platform::EventLog::Record> records;
        Platform::EventLog::ReadAll(machine.root(), records);
        for (const auto& r : records)
            if (r.eventId == 0x41000000u + 1101 && r.type == EVENTLOG_AUDIT_FAILURE) return true;
        return false;
    })) << child.Log();
    ASSERT_TRUE(Eventually([&] {
        for (const auto& m : sink.Messages())
            if (m.Header("Subject").rfind("Vantrel - (local) - ", 0) == 0) return true;
        return false;
    })) << child.Log();
    child.Call(Corv::kChildStop);
    EXPECT_TRUE(Eventually([&] { return Has(AlertTypes(), 1702); })) << child.Log();
    child.Call(Corv::kChildExit);
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace

namespace {

// The reader of a running trace waits in its fetch on the thread's own
// statement; cancelling that statement ends the wait while the trace goes
// on, which is what the component's stop relies on when the thread does not
// end by itself.
TEST_F(AlertsComponentTest, CancellingTheReaderEndsItsWaitWhileTheTraceRuns) {
    const std::u16string connection = Config::GetCurrent()->GetInstance().GetConnectionString();
    ODBC::Connection c(connection.c_str());
    ODBC::Statement statement(c);
    std::unique_ptr<ITrace> trace = CreateTraceObject(statement, false);
    TraceDefinition definition;
    definition.options = 1;
    definition.events = {14};
    definition.columns = AlertsTraceColumns();
    trace->Create(statement, definition);
    trace->Start(statement);
    TraceThread* thread = new TraceThread(u"(local)", connection, *trace, nullptr);
    thread->SetReconnectWait(0);
    thread->Start();
    // A cancel that comes before the fetch has begun finds nothing to
    // cancel: repeat until the thread has ended.
    bool ended = Eventually([&] {
        thread->CancelRead();
        return thread->WaitForExit(200);
    });
    std::string status;
    {
        ODBC::Statement s(c);
        s.ExecDirect(("SELECT value FROM ::fn_trace_getinfo(" + std::to_string(trace->GetTraceId()) +
                      ") WHERE property = 5")
                         .c_str());
        ODBC::ResultSet rows(s);
        if (rows.Fetch()) {
            char buffer[32] = {};
            SQLLEN indicator = 0;
            rows.GetData(1, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            status = buffer;
        }
    }
    trace->Stop(statement);
    trace->Destroy(statement);
    if (ended || thread->WaitForExit(60000)) thread->Release();
    EXPECT_TRUE(ended);
    EXPECT_EQ(status, "1") << "the trace still ran when the reader ended";
}

}  // namespace
