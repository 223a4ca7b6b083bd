// The alerts component: one SQL Server trace on the audited instance that
// captures logins, logouts, schema and permission changes and other
// security events. Every event the alert generator keeps is stored in the
// event-data table and its alert delivered to the listeners of the alert
// configuration; changes of the trace's status leave rows of their own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "AlertConfiguration.h"
#include "AlertGenerator.h"
#include "CvS2Component.h"
#include "ODBC.h"
#include "SqlTypes.h"
#include "Trace.h"
#include "TraceTable.h"
#include "TraceThread.h"

namespace CvS2 {

// The trace columns of the alerts trace, in the order of its table.
const std::vector<int>& AlertsTraceColumns();

class AlertsTraceListener : public ITraceListener {
public:
    explicit AlertsTraceListener(const std::u16string& connectionString);

    void AddRef() override { ++m_references; }
    void Release() override {
        if (--m_references == 0) delete this;
    }
    void OnTraceStart(TraceThread& thread) override;
    void OnTraceStop(TraceThread& thread, TraceThreadState state, const CvException* error) override;
    void OnEvent(TraceThread& thread, const TraceEvent& event) override;

    AlertConfiguration& GetConfiguration() { return m_configuration; }
    // Creates the event-data table object (and the table when missing).
    void CreateTable(const std::u16string& database, const std::u16string& table, const std::vector<int>& columns);
    // Stores a status change (1701 to 1704).
    void StoreStatusChange(int type);

private:
    ~AlertsTraceListener() override = default;
    TIMESTAMP_STRUCT ServerTime();

    std::atomic<int> m_references{1};
    AlertConfiguration m_configuration;
    AlertGenerator m_generator;
    std::u16string m_connectionString;
    std::unique_ptr<ODBC::Connection> m_connection;
    std::unique_ptr<TraceTable> m_table;
    TIMESTAMP_STRUCT m_startTime{};
};

class AlertsComponent : public Component {
public:
    explicit AlertsComponent(IComponentManager& manager) : Component(manager) {}
    ~AlertsComponent() override;

    const char16_t* GetName() const override { return u"Alerts"; }
    void Start() override { Configure(); }
    void Stop(bool keepTraces) override;
    void Configure() override;

    // For tests: the running trace's id (0 without one).
    uint32_t GetTraceId();
    // For tests: the reconnection wait of new trace threads.
    void SetReconnectWait(int milliseconds) { m_reconnectWaitMs = milliseconds; }

private:
    void DoConfigure(std::unique_ptr<AlertConfiguration> configuration);

    std::mutex m_lock;
    std::u16string m_serverName;
    std::u16string m_connectionString;
    std::unique_ptr<ODBC::Connection> m_connection;
    std::unique_ptr<ODBC::Statement> m_statement;
    std::unique_ptr<ITrace> m_trace;
    TraceThread* m_thread = nullptr;
    AlertsTraceListener* m_listener = nullptr;
    int m_reconnectWaitMs = -1;
};

}  // namespace CvS2
