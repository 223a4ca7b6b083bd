#include "AlertsComponent.h"

#include "CodePage.h"
#include "CvException.h"
#include "CvS2Config.h"
#include "EmailQueue.h"
#include "Logger.h"
#include "StringUtil.h"
#include "TraceEvent.h"

namespace CvS2 {

namespace {

constexpr char16_t kEventDataTable[] = u"corvAuditCollectEventData";

TIMESTAMP_STRUCT LocalUtcNow() {
    SYSTEMTIME st;
    GetSystemTime(&st);
    TIMESTAMP_STRUCT t{};
    t.year = static_cast<decltype(t.year)>(st.wYear);
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.fraction = 0;
    return t;
}

}  // namespace

const std::vector<int>& AlertsTraceColumns() {
    static const std::vector<int> columns = {21, 14, 15, 1, 23, 8, 10, 6, 7, 11, 12, 3, 35, 22, 28, 34, 37, 19, 38, 42, 39};
    return columns;
}

// AlertsTraceListener

AlertsTraceListener::AlertsTraceListener(const std::u16string& connectionString)
    : m_connectionString(connectionString) {
    m_connection = std::make_unique<ODBC::Connection>(m_connectionString.c_str());
    m_generator.SetConfiguration(&m_configuration);
    m_generator.SetConnection(m_connection.get());
}

void AlertsTraceListener::CreateTable(const std::u16string& database, const std::u16string& table,
                                      const std::vector<int>& columns) {
    auto created = std::make_unique<TraceTable>(*m_connection, database, table, columns);
    created->Create();
    m_table = std::move(created);
}

TIMESTAMP_STRUCT AlertsTraceListener::ServerTime() {
    try {
        ODBC::Statement statement(*m_connection);
        statement.ExecDirect("SELECT CURRENT_TIMESTAMP");
        ODBC::ResultSet rows(statement);
        if (!rows.Fetch()) throw CvAppException("SELECT CURRENT_TIMESTAMP returned 0 rows");
        TIMESTAMP_STRUCT t{};
        SQLLEN indicator = 0;
        rows.GetData(1, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &indicator);
        return t;
    } catch (const CvException& e) {
        CvError("Error while getting the date and time from the audited server: %s", e.GetMessage());
        return LocalUtcNow();
    }
}

void AlertsTraceListener::OnTraceStart(TraceThread& thread) {
    m_startTime = ServerTime();
    StoreStatusChange(1701);
    m_generator.SetServerKind(thread.GetTrace().GetServerKind());
    m_generator.SetConnection(m_connection.get());
    m_generator.SetConfiguration(&m_configuration);
    m_generator.SetServerName(thread.GetServerName());
}

void AlertsTraceListener::StoreStatusChange(int type) {
    if (!m_table) return;
    try {
        TraceEvent event;
        event.Clear(kStatusChangeEventClass);
        event.AddTimestamp(TRACE_COL_STARTTIME, m_startTime);
        if (type != 1701) event.AddTimestamp(15, ServerTime());
        Alert alert(type);
        m_table->Insert(event, &alert);
    } catch (const CvException& e) {
        CvError("An error occurred while storing a status change event in the corvAuditCollectEventData table: %s",
                e.GetMessage());
    }
}

void AlertsTraceListener::OnTraceStop(TraceThread&, TraceThreadState state, const CvException* error) {
    switch (state) {
    case kTraceStoppedOnRequest:
    case kTraceStoppedByShutdown:
        StoreStatusChange(1702);
        break;
    case kTraceStoppedByAdmin: {
        StoreStatusChange(1703);
        std::u16string instance;
        if (auto config = Config::GetCurrent()) instance = config->GetInstance().GetFullName();
        std::u16string text;
        StrFormat(text,
                  u"An administrator or program on the server %ls\nstopped a database trace that Vantrel was using "
                  u"to audit\nactivity on that server.\n\nThis will result in a gap in the audit trail.  Session "
                  u"data,\nsecurity events, and DDL will not be audited until the next\nserver restart.\n",
                  instance.c_str());
        SendErrorEmail(StrEncode(text, CP_UTF8));
        break;
    }
    case kTraceStoppedOnErrors:
        StoreStatusChange(1704);
        SendErrorEmail(error ? error->GetMessage() : "");
        break;
    default:
        break;
    }
}

void AlertsTraceListener::OnEvent(TraceThread&, const TraceEvent& event) {
    if (event.GetEventClass() == 15) {
        const TraceColumnValue* spid = event.Find(TRACE_COL_SPID);
        const TraceColumnValue* start = event.Find(TRACE_COL_STARTTIME);
        if (!spid || spid->IntegerLow == 0 || !start || start->ByteLength == 0) return;
    }
    Alert alert;
    if (!m_generator.TranslateEvent(event, alert)) return;
    if (m_table) {
        try {
            m_table->Insert(event, &alert);
        } catch (const CvException& e) {
            CvError("An error occurred while storing real-time event data into the corvAuditCollectEventData table.  "
                    "This is a serious error, because audit data has been dropped.\n\nError details: %s",
                    e.GetMessage());
        }
    }
    m_configuration.PostAlert(alert);
}

// AlertsComponent

AlertsComponent::~AlertsComponent() {
    if (m_trace && m_statement) {
        try {
            m_trace->Stop(*m_statement);
        } catch (const CvException& e) {
            CvDebug("~AlertsComponent():  Error stopping alerts trace:  %s", e.GetMessage());
        }
        try {
            m_trace->Destroy(*m_statement);
        } catch (const CvException& e) {
            CvDebug("~AlertsComponent():  Error dropping alerts trace:  %s", e.GetMessage());
        }
    }
    if (m_thread) {
        m_thread->RequestStop();
        if (m_thread->WaitForExit(5000)) m_thread->Release();
        m_thread = nullptr;
    }
    if (m_listener) m_listener->Release();
}

uint32_t AlertsComponent::GetTraceId() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_trace ? m_trace->GetTraceId() : 0;
}

void AlertsComponent::Configure() {
    std::lock_guard<std::mutex> hold(m_lock);
    CvDebug("AlertsComponent::Configure()");
    auto config = Config::GetCurrent();
    if (!config) throw CvAppException("An error occurred while setting or changing configuration for alerts, session "
                                      "data, and DDL:  no configuration has been loaded");
    m_serverName = config->GetInstance().GetFullNameExpanded();
    m_connectionString = config->GetInstance().GetConnectionString();
    try {
        DoConfigure(std::make_unique<AlertConfiguration>());
    } catch (const CvException& e) {
        throw CvAppException(
            std::string("An error occurred while setting or changing configuration for alerts, session data, and DDL:  ") +
            e.GetMessage());
    }
}

void AlertsComponent::DoConfigure(std::unique_ptr<AlertConfiguration> configuration) {
    CvDebug("AlertsComponent::DoConfigure() - begin");
    auto config = Config::GetCurrent();
    auto connection = std::make_unique<ODBC::Connection>(m_connectionString.c_str());
    auto statement = std::make_unique<ODBC::Statement>(*connection);

    CvDebug("* get configuration");
    configuration->Load(*config, *connection);

    CvDebug("* try stealth reconfiguration");
    if (m_listener && m_listener->GetConfiguration().SameEvents(configuration->GetEvents())) {
        m_listener->GetConfiguration().TakeOver(*configuration);
        return;
    }

    CvDebug("* set up new trace");
    std::unique_ptr<ITrace> trace = CreateTraceObject(*statement, false);
    TraceDefinition definition;
    definition.options = 1;
    definition.events = configuration->GetEvents();
    definition.columns = AlertsTraceColumns();
    trace->Create(*statement, definition);
    auto dropNew = [&] {
        try {
            trace->Stop(*statement);
        } catch (const CvException&) {
        }
        try {
            trace->Destroy(*statement);
        } catch (const CvException&) {
        }
    };
    AlertsTraceListener* listener = nullptr;
    TraceThread* thread = nullptr;
    try {
        CvDebug("* start new trace");
        trace->Start(*statement);

        CvDebug("* configure new trace listener");
        listener = new AlertsTraceListener(m_connectionString);
        listener->GetConfiguration().TakeOver(*configuration);
        listener->CreateTable(config->GetDatabaseName(), kEventDataTable, definition.columns);

        thread = new TraceThread(m_serverName, m_connectionString, *trace, listener);
        if (m_reconnectWaitMs >= 0) thread->SetReconnectWait(m_reconnectWaitMs);
    } catch (...) {
        dropNew();
        if (listener) listener->Release();
        throw;
    }

    if (m_trace) {
        CvDebug("* stop previous trace");
        if (m_thread) m_thread->RequestStop();
        try {
            m_trace->Stop(*statement);
            m_trace->Destroy(*statement);
        } catch (const CvException& e) {
            CvError("An error occurred while attempting to stop a SQL Server trace to apply new configuration "
                    "options.  This error did not cause any data to be lost, because another trace had already been "
                    "started.  However, the trace that caused this error (trace id %d) may still be running in SQL "
                    "Server and should be stopped.\n\nError details: While stopping the trace: %s",
                    static_cast<int>(m_trace->GetTraceId()), e.GetMessage());
        }
    }
    // The old thread reads from the old trace object: it must end before
    // that object goes.
    if (m_thread && m_thread->WaitForExit(10000)) {
        m_thread->Release();
    } else if (m_thread) {
        // Still reading through the old trace object: that object is left
        // to the thread rather than freed under it.
        CvError("The previous alerts trace thread did not end in time; it is left to end on its own.");
        (void)m_trace.release();
    }
    m_thread = thread;
    if (m_listener) m_listener->Release();
    m_listener = listener;
    m_trace = std::move(trace);
    m_statement = std::move(statement);
    m_connection = std::move(connection);
    CvDebug("* start new thread");
    m_thread->Start();
}

void AlertsComponent::Stop(bool keepTraces) {
    std::lock_guard<std::mutex> hold(m_lock);
    CvDebug("AlertsComponent::Stop()");
    if (m_thread) m_thread->RequestStop();
    if (m_trace) {
        if (!keepTraces && m_statement) {
            try {
                m_trace->Stop(*m_statement);
                m_trace->Destroy(*m_statement);
            } catch (const CvException& e) {
                CvError("An error occurred while stopping a SQL Server trace: %s", e.GetMessage());
            }
        }
    }
    if (m_thread) {
        bool ended = false;
        try {
            ended = m_thread->WaitForExit(3000);
        } catch (const CvException& e) {
            CvError("An error occurred while shutting down the sessions/alerts/DDL component, while waiting for the "
                    "trace thread to exit: %s",
                    e.GetMessage());
        }
        if (ended) {
            m_thread->Release();
            m_thread = nullptr;
        } else if (!keepTraces) {
            // The reader waits on the thread's own statement, not on ours.
            try {
                m_thread->CancelRead();
            } catch (const CvException&) {
            }
            if (m_thread->WaitForExit(5000)) {
                m_thread->Release();
                m_thread = nullptr;
            }
        }
    }
    if (m_thread) {
        // The thread still reads the trace object: keep both until it ends.
        if (m_thread->WaitForExit(2000)) {
            m_thread->Release();
            m_thread = nullptr;
        }
    }
    if (!m_thread) {
        m_trace.reset();
        m_statement.reset();
        m_connection.reset();
    }
    if (m_listener) {
        m_listener->Release();
        m_listener = nullptr;
    }
}

}  // namespace CvS2
