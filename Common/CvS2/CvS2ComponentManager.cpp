#include "CvS2ComponentManager.h"

#include "Alert.h"
#include "ConnectionPool.h"
#include "CvException.h"
#include "CvFormat.h"
#include "CvS2Config.h"
#include "CvS2Main.h"
#include "EmailQueue.h"
#include "Logger.h"
#include "ODBC.h"
#include "StringUtil.h"

namespace CvS2 {

namespace {

std::unique_ptr<ComponentManager> g_manager;

// Binds one wide input parameter of column size 255.
void BindText(ODBC::Parameters& params, SQLUSMALLINT number, std::u16string& value, SQLLEN& indicator) {
    indicator = static_cast<SQLLEN>(value.size() * sizeof(char16_t));
    params.Bind(number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 255, 0, value.data(), indicator, &indicator);
}

}  // namespace

ComponentManager* GetComponentManager() { return g_manager.get(); }

void SetComponentManager(std::unique_ptr<ComponentManager> manager) { g_manager = std::move(manager); }

ComponentManager::ComponentManager() = default;

ComponentManager::~ComponentManager() = default;

void ComponentManager::SetComponents(Component* alerts, Component* selects) {
    m_alerts = alerts;
    m_selects = selects;
}

void ComponentManager::Start(const std::u16string& instanceFullName, bool failOnComponentError) {
    CvDebug("Corvane Server Components: Starting components");
    if (m_started) throw CvAppException("CvServer has already been initialized.");

    CvDebug("ComponentManager::Start - Initializing Alerts library...");
    // The install directory read at process start (empty when the registry
    // had none).
    InitAlertsLibrary(GetProcessInfo().installDirectory);

    ServerComponents::DatabaseInstance instance(instanceFullName);
    m_pool.reset();
    m_pool = std::make_unique<ODBC::ConnectionPool>(instance.GetConnectionString().c_str(), 1, u"SELECT 0");

    CvDebug("ComponentManager::Start - Loading global config...");
    Config::Reload(instance, *m_pool);
    m_lock.SetLease(Config::GetCurrent()->GetCollectionLockLease());
    m_started = true;

    std::string failures;
    // The e-mail system is one component among the others: when it does not
    // start, auditing goes on without alert mail.
    CvDebug("ComponentManager::Start - Starting e-mail system...");
    try {
        StartEmailSystem();
    } catch (const CvException& e) {
        failures += CvFormat("\nThe e-mail system failed to start:\n    %s.\n", e.GetMessage());
    }
    CvDebug("ComponentManager::Start - Starting trace for alerts, DDL, and session data...");
    if (m_alerts) {
        try {
            m_alerts->Start();
        } catch (const CvException& e) {
            failures += CvFormat("\nThe server component for Alerts, DDL, and Session data failed to start:\n    %s.\n",
                                 e.GetMessage());
        }
    }
    CvDebug("ComponentManager::Start - Starting SELECTs auditing...");
    if (m_selects) {
        try {
            m_selects->Start();
        } catch (const CvException& e) {
            failures +=
                CvFormat("\nThe server component for extended auditing failed to start:\n    %s.\n", e.GetMessage());
        }
    }
    if (failures.empty()) {
        CvDebug("CvS2 - ComponentManager::Start - Success.");
    } else if (failOnComponentError) {
        std::string text =
            CvFormat("During Corvane %s initialization, one or more components failed to start:", "Server Components") +
            failures;
        CvError("%s", text.c_str());
        CvDebug("CvS2 - ComponentManager::Start - exiting with exception.");
        throw CvAppException(text);
    } else {
        CvError(
            "During Corvane %s initialization, one or more components did not start (see below).  Auditing will "
            "proceed for the other components.\n%s",
            "Server Components", failures.c_str());
    }
    CvDebug("CvS2 - ComponentManager::Start - exiting.");
}

bool ComponentManager::Stop(bool keepTraces) {
    CvDebug("CvS2::ComponentManager::Stop() - CvS2 is shutting down.");
    bool ok = true;
    try {
        StopEmailSystem();
    } catch (const CvException& e) {
        CvError("Error while shutting down e-mail system:  %s", e.GetMessage());
        ok = false;
    } catch (...) {
        CvError("An unexpected error occurred while shutting down the e-mail system.");
        ok = false;
    }
    if (m_alerts) {
        try {
            m_alerts->Stop(keepTraces);
        } catch (const CvException& e) {
            CvError("Error while shutting down Alerts, DDL, and Session auditing:  %s", e.GetMessage());
            ok = false;
        } catch (...) {
            CvError("An unexpected error occurred while shutting down Alerts, DDL, and Session auditing.");
            ok = false;
        }
    }
    if (m_selects) {
        try {
            m_selects->Stop(keepTraces);
        } catch (const CvException& e) {
            CvError("Error while shutting down Selects auditing:  %s", e.GetMessage());
            ok = false;
        } catch (...) {
            CvError("An unexpected error occurred while shutting down Selects auditing.");
            ok = false;
        }
    }
    m_started = false;
    return ok;
}

void ComponentManager::RefreshConfig() {
    auto current = Config::GetCurrent();
    if (!current || !m_pool)
        throw CvAppException("The server components have not been started; there is no configuration to refresh.");
    Config::Reload(current->GetInstance(), *m_pool);
    m_lock.SetLease(Config::GetCurrent()->GetCollectionLockLease());
    if (m_alerts) m_alerts->Configure();
    if (m_selects) m_selects->Configure();
}

void ComponentManager::SetDataFileShare(const std::u16string& share, const std::u16string& directory) {
    m_lock.LockExclusive();
    try {
        auto config = Config::GetCurrent();
        if (!config || !m_pool)
            throw CvAppException(
                "Could not change the data file directory:  the server components have not been started.");
        // The files move and the trace switches first; the configuration
        // names the new place only once something is there. When the rows
        // cannot be written, the files go back.
        Path from = config->GetDataFileDirectory();
        Path to(directory);
        if (m_selects) m_selects->ChangeDataDirectory(from, to);
        try {
            ODBC::Connection* connection = m_pool->GetConnection();
            try {
                ODBC::Transaction transaction(*connection);
                std::u16string table = ODBC::QuoteIdentifier(config->GetDatabaseName()) + u"..corvAuditCollectConfigVars";
                {
                    ODBC::Statement statement(*connection);
                    statement.ExecDirect(
                        (u"DELETE FROM " + table + u" WHERE optionname IN (N'DataFileShare', N'DataFileDirectory')")
                            .c_str());
                }
                struct Row {
                    const char16_t* name;
                    std::u16string value;
                } rows[] = {{u"DataFileShare", share}, {u"DataFileDirectory", directory}};
                for (Row& row : rows) {
                    ODBC::Statement statement(*connection);
                    SQLLEN indicator = 0;
                    ODBC::Parameters params(statement);
                    BindText(params, 1, row.value, indicator);
                    statement.ExecDirect(
                        (u"INSERT INTO " + table + u"(optionname, value) VALUES(N'" + row.name + u"', ?)").c_str());
                }
                transaction.Commit();
            } catch (...) {
                m_pool->ReleaseConnection(connection);
                throw;
            }
            m_pool->ReleaseConnection(connection);
        } catch (...) {
            if (m_selects) {
                try {
                    m_selects->ChangeDataDirectory(to, from);
                } catch (const CvException& e) {
                    CvError("The data files could not be moved back to \"%s\" after a failed change of the data file "
                            "directory:  %s",
                            std::string(from).c_str(), e.GetMessage());
                }
            }
            throw;
        }
    } catch (...) {
        m_lock.UnlockExclusive();
        throw;
    }
    m_lock.UnlockExclusive();
}

void ComponentManager::PackageTraceData() {
    CvDebug(
        "CvServer has been invoked to package trace data (that is, to prepare Selects audit data for collection).  "
        "This normally happens during collection.");
    if (m_selects) m_selects->PackageTraceData();
}

}  // namespace CvS2
