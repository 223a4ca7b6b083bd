// The alerts path of CvS2 on the SQL Server stand-in: failed logins from
// many connections at once, each an event of the alerts trace that the
// component reads, turns into alert 1101, stores in the event-data table
// and hands to the e-mail and event-log listeners. The reference is the
// stand-in's bare insert of the same rows into the same table from as many
// connections, in the same run: quote the storm's events per second against
// the inserts per second. The last figure is the delay from one failed
// login to both its mail in the SMTP sink and its event-log record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Sets up one server, mail sink and alerts component for the whole program and runs three
// benchmarks against them. Each benchmark takes the shared rig and skips itself unless the setup
// reached its end. The two throughput benchmarks spread 200 operations per round over eight
// threads, while the third times one login at a time. The event-data table and the event log are
// not emptied between rounds, so progress is measured as growth over a count taken just before the
// logins.
constexpr int kConnections = 8;
constexpr int kLoginsPerConnection = 25;
constexpr int kEventsPerRound = kConnections * kLoginsPerConnection;

// Holds everything the benchmarks share. The constructor writes settings and notification rows
// before it loads the configuration and starts the alerts, and an early return leaves ok false.
// The destructor stops the alerts before it ends the mail system and the library and drops the
// pool, with the server last.
struct Rig {
    S2Machine machine;
    SmtpSink sink;
    std::unique_ptr<ODBC::ConnectionPool> pool;
    std::unique_ptr<PoolManager> manager;
    std::unique_ptr<AlertsComponent> alerts;
    bool ok = false;

    Rig() {
        // Standard output carries the benchmark report, so log lines are kept off it.
        logger.SetStdoutThreshold(LogOff);
        logger.SetStderrThreshold(LogError);
        std::string error;
        if (!machine.StartServer(error, true) || !sink.Running()) return;
        machine.SetVar("SMTPServerHostName", "127.0.0.1");
        machine.SetVar("SMTPServerPort", std::to_string(sink.Port()));
        machine.SetVar("SMTPSender", "cvs2@example.com");
        machine.Sql("CREATE TABLE corvAuditCollectNotification (notificationid int, type int, param1 nvarchar(512))");
        machine.Sql("CREATE TABLE corvAuditCollectAlerts (alertid int, notificationid int, databaseid int)");
        machine.Sql("INSERT INTO corvAuditCollectNotification VALUES (1, 1, N'alerts@example.com')");
        machine.Sql("INSERT INTO corvAuditCollectNotification VALUES (2, 2, N'TESTHOST')");
        // Both rows carry alertid 11, which ties one alert to notification 1, the mail address,
        // and to notification 2, the host.
        machine.Sql("INSERT INTO corvAuditCollectAlerts VALUES (11, 1, NULL)");
        machine.Sql("INSERT INTO corvAuditCollectAlerts VALUES (11, 2, NULL)");
        ServerComponents::DatabaseInstance instance(u"(local)");
        pool = std::make_unique<ODBC::ConnectionPool>(instance.GetConnectionString().c_str(), 1, u"SELECT 0");
        Config::Reload(instance, *pool);
        InitAlertsLibrary(TStringToWideString(machine.install()));
        StartEmailSystem();
        manager = std::make_unique<PoolManager>(pool.get());
        alerts = std::make_unique<AlertsComponent>(*manager);
        alerts->Start();
        // Start returning is not taken as proof of a working trace: the rig counts as ready once a
        // row of type 1701 has reached the table.
        ok = Eventually([&] { return Count("alerttypeid = 1701") > 0; });
    }
    ~Rig() {
        if (alerts) alerts->Stop(false);
        alerts.reset();
        StopEmailSystem();
        Config::ClearCurrent();
        FreeAlertsLibrary();
        pool.reset();
        machine.StopServer();
    }
    // Opens a connection of its own for each call. A failed query gives -1, which a poll for a
    // positive count reads as not there yet.
    long Count(const std::string& where) {
        try {
            ODBC::Connection c(machine.SaConnection().c_str());
            ODBC::Statement s(c);
            s.ExecDirect(("SELECT COUNT(*) FROM corvAuditCollectEventData WHERE " + where).c_str());
            ODBC::ResultSet rows(s);
            SQLINTEGER n = 0;
            SQLLEN ind = 0;
            if (rows.Fetch()) rows.GetData(1, SQL_C_SLONG, &n, 0, &ind);
            return n;
        } catch (const CvException&) {
            return -1;
        }
    }
    // Reads the whole event log again on each call and compares the full identifier, 0x41000000 +
    // 1101 = 0x4100044D.
    size_t EventLogRecords() {
        std::vector<Platform::EventLog::Record> records;
        Platform::EventLog::ReadAll(machine.root(), records);
        size_t n = 0;
        for (const auto& r : records) n += r.eventId == 0x41000000u + 1101;
        return n;
    }
};

// The rig is built on the first call, which each benchmark makes ahead of its timed loop, and
// lives until the program exits.
Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The wrong password makes the constructor throw, so the exception is the expected outcome and is
// dropped.
void FailLogin() {
    try {
        ODBC::Connection c("DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=wrong;DATABASE=corvane");
    } catch (const CvException&) {
    }
}

// Runs body(connection index) on kConnections threads at once.
void OnEveryConnection(const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) threads.emplace_back(body, i);
    // Joining here keeps the caller's captured references valid while the threads use them.
    for (std::thread& t : threads) t.join();
}

void BM_AlertsLoginStorm(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) {
        state.SkipWithError("the stand-in or the alerts trace did not start");
        return;
    }
    for (auto _ : state) {
        // Rows of earlier runs stay in the table. After five rounds of the bare insert it holds
        // 1000 such rows, so the first storm round waits for 1200.
        long before = rig.Count("alerttypeid = 1101");
        OnEveryConnection([](int) {
            for (int i = 0; i < kLoginsPerConnection; ++i) FailLogin();
        });
        // Sustained: the round ends when every event is stored.
        if (!Eventually([&] { return rig.Count("alerttypeid = 1101") >= before + kEventsPerRound; }, 600)) {
            state.SkipWithError("the alerts did not all reach the event-data table");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}

void BM_BareEventDataInsert(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) {
        state.SkipWithError("the stand-in did not start");
        return;
    }
    // One connection per thread, opened before the loop, so that connecting is not part of the
    // reference time.
    std::vector<std::unique_ptr<ODBC::Connection>> connections;
    for (int i = 0; i < kConnections; ++i)
        connections.push_back(std::make_unique<ODBC::Connection>(rig.machine.SaConnection().c_str()));
    for (auto _ : state) {
        OnEveryConnection([&](int c) {
            for (int i = 0; i < kLoginsPerConnection; ++i) {
                ODBC::Statement s(*connections[c]);
                s.ExecDirect("INSERT INTO corvAuditCollectEventData (eventtime, eventclass, alerttypeid, starttime, "
                             "spid, applicationname, sqlsecurityloginname) VALUES ('2026-12-17 08:00:00', 20, 1101, "
                             "'2026-12-17 08:00:00', 0, N'bench', N'sa')");
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}

void BM_FailedLoginToMailAndEventLog(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) {
        state.SkipWithError("the stand-in or the alerts trace did not start");
        return;
    }
    for (auto _ : state) {
        // Both counts must precede the login, or a quick delivery would be counted in them and the
        // wait would miss it.
        size_t mails = rig.sink.Messages().size();
        size_t records = rig.EventLogRecords();
        auto start = std::chrono::steady_clock::now();
        FailLogin();
        // The event log is read only once the mail is there, and the delay ends with the later of
        // the two, plus any polling lag.
        bool arrived = Eventually(
            [&] { return rig.sink.Messages().size() > mails && rig.EventLogRecords() > records; }, 600);
        auto end = std::chrono::steady_clock::now();
        if (!arrived) {
            state.SkipWithError("the mail or the event-log record did not arrive");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// Real time is used because the work happens on other threads, which the main thread's processor
// time would not show.
BENCHMARK(BM_BareEventDataInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AlertsLoginStorm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FailedLoginToMailAndEventLog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
