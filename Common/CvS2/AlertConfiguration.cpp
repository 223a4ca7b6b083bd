#include "AlertConfiguration.h"

#include <algorithm>
#include <optional>

#include "AlertListeners.h"
#include "CodePage.h"
#include "CvException.h"
#include "CvS2Config.h"
#include "DB.h"
#include "Logger.h"
#include "ODBC.h"
#include "RuntimeHelpers.h"
#include "StringUtil.h"
#include "TraceEvent.h"

namespace CvS2 {

namespace {

bool LessNoCase(const std::u16string& a, const std::u16string& b) { return WCStricmp()(a, b); }
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    return !LessNoCase(a, b) && !LessNoCase(b, a);
}

// A wide text column of at most maxChars characters; false for NULL.
bool ReadText(ODBC::ResultSet& rows, SQLUSMALLINT column, size_t maxChars, std::u16string& out) {
    std::u16string buffer(maxChars + 1, u'\0');
    SQLLEN indicator = 0;
    rows.GetData(column, SQL_C_WCHAR, buffer.data(), static_cast<SQLLEN>(buffer.size() * sizeof(char16_t)),
                 &indicator);
    if (indicator == SQL_NULL_DATA) return false;
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    out = buffer;
    return true;
}
bool ReadInt(ODBC::ResultSet& rows, SQLUSMALLINT column, int& out) {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    rows.GetData(column, SQL_C_SLONG, &value, sizeof value, &indicator);
    if (indicator == SQL_NULL_DATA) return false;
    out = value;
    return true;
}

// The classes whose events carry a database context, sorted.
constexpr int kDatabaseClasses[] = {25, 46, 47, 50, 102, 103, 109, 110, 111, 112, 113, 114, 115, 118};

std::optional<int64_t> IntColumn(const TraceEvent& event, WORD column) {
    const TraceColumnValue* v = event.Find(column);
    if (!v) return std::nullopt;
    return static_cast<int64_t>(static_cast<int32_t>(v->IntegerLow));
}

constexpr WORD kObjectTypeColumn = 28;

}  // namespace

// DatabaseMap

void DatabaseMap::Add(int configId, const std::u16string& name, int sqlId) {
    auto entry = std::make_unique<Entry>(Entry{configId, name, sqlId});
    if (sqlId != -1) m_byId[sqlId] = entry.get();
    m_entries.push_back(std::move(entry));
}

void DatabaseMap::Sort() {
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const auto& a, const auto& b) { return LessNoCase(a->name, b->name); });
}

const DatabaseMap::Entry* DatabaseMap::FindById(int sqlId) const {
    auto it = m_byId.find(sqlId);
    return it == m_byId.end() ? nullptr : it->second;
}

DatabaseMap::Entry* DatabaseMap::FindMutable(const std::u16string& name) {
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), name,
                               [](const auto& e, const std::u16string& n) { return LessNoCase(e->name, n); });
    if (it == m_entries.end() || !EqualNoCase((*it)->name, name)) return nullptr;
    return it->get();
}

const DatabaseMap::Entry* DatabaseMap::FindByName(const std::u16string& name) const {
    return const_cast<DatabaseMap*>(this)->FindMutable(name);
}

void DatabaseMap::Index(Entry* entry) { m_byId[entry->sqlId] = entry; }

void DatabaseMap::Created(int sqlId, const std::u16string& name) {
    Entry* entry = FindMutable(name);
    if (!entry) return;
    if (entry->sqlId != -1 && entry->sqlId != sqlId) {
        CvDebug(u"Warning: CvServer has determined that the SQL Server database ID for the database \"%ls\" is %d.  "
                u"Previously, the database ID was thought to be %d.  No DROP/CREATE DATABASE event was detected that "
                u"would account for this discrepency.",
                name.c_str(), sqlId, entry->sqlId);
        m_byId.erase(entry->sqlId);
    }
    // A stale index entry of another database under the new id goes too.
    m_byId.erase(sqlId);
    entry->sqlId = sqlId;
    entry->name = name;
    Index(entry);
}

void DatabaseMap::Dropped(int sqlId) {
    auto it = m_byId.find(sqlId);
    if (it == m_byId.end()) return;
    it->second->sqlId = -1;
    m_byId.erase(it);
}

const DatabaseMap::Entry* DatabaseMap::Resolve(int sqlId, const std::u16string* name) {
    auto it = m_byId.find(sqlId);
    if (it != m_byId.end()) {
        if (!name || *name == it->second->name) return it->second;
        CvDebug(u"Warning: CvServer has determined that the SQL Server ID for the database \"%ls\" is %d.  "
                u"Previously, the database \"%ls\" had that ID number.  No DROP/CREATE DATABASE event was detected "
                u"to account for this discrepency.",
                name->c_str(), sqlId, it->second->name.c_str());
        Dropped(sqlId);
    }
    if (!name) return nullptr;
    Entry* entry = FindMutable(*name);
    if (!entry) return nullptr;
    std::u16string before = u"unknown";
    if (entry->sqlId != -1) StrFormat(before, u"thought to be %d", entry->sqlId);
    CvDebug(u"Warning: CvServer has determined that the SQL Server database ID for the database \"%ls\" is %d.  "
            u"Previously, the database ID for \"%ls\" was %ls.  No DROP/CREATE DATABASE event was detected that would "
            u"account for this discrepency.",
            name->c_str(), sqlId, entry->name.c_str(), before.c_str());
    if (entry->sqlId != -1) m_byId.erase(entry->sqlId);
    entry->sqlId = sqlId;
    Index(entry);
    return entry;
}

void DatabaseMap::ResolveEvent(const TraceEvent& event, int& id, std::u16string& name) {
    id = -1;
    name.clear();
    int eventClass = event.GetEventClass();
    if (!std::binary_search(std::begin(kDatabaseClasses), std::end(kDatabaseClasses), eventClass)) return;
    auto databaseId = IntColumn(event, TRACE_COL_DATABASEID);
    if (!databaseId) return;
    if ((eventClass == 46 || eventClass == 47) && IntColumn(event, kObjectTypeColumn) == 2) {
        if (eventClass == 46)
            Created(static_cast<int>(*databaseId), event.GetWString(TRACE_COL_DATABASENAME));
        else
            Dropped(static_cast<int>(*databaseId));
        return;
    }
    std::u16string eventName = event.GetWString(TRACE_COL_DATABASENAME);
    const Entry* entry = Resolve(static_cast<int>(*databaseId), eventName.empty() ? nullptr : &eventName);
    if (!entry) {
        id = -2;
        return;
    }
    id = entry->sqlId;
    name = entry->name;
}

// AlertConfiguration

const std::vector<int>& AlertConfiguration::TraceEvents() {
    static const std::vector<int> events = {14,  15,  17,  20,  46,  47,  21,  102, 103, 104, 105,
                                            106, 107, 108, 109, 110, 111, 112, 113, 115, 116, 118};
    return events;
}

AlertConfiguration::~AlertConfiguration() = default;

void AlertConfiguration::Load(const Config& config, ODBC::Connection& connection) {
    std::string database = QuoteName(StrEncode(config.GetDatabaseName(), CP_UTF8));
    Contents contents;
    ODBC::Statement statement(connection);

    // 1. The audited databases.
    {
        std::string sql = "SELECT db.dbid sqlid, db.name sqlname,\n       corvdb.databaseid corvid, corvdb.databasename name\n"
                          "    FROM " + database + ".." + "corvAuditCollectDatabases" +
                          " corvdb\n        LEFT JOIN master.dbo.sysdatabases db\n        ON corvdb.databasename = "
                          "db.name\n    WHERE corvdb.auditon <> 0\n";
        statement.ExecDirect(sql.c_str());
        ODBC::ResultSet rows(statement);
        while (rows.Fetch()) {
            int sqlId = -1, configId = -1;
            std::u16string sqlName, name;
            if (!ReadInt(rows, 1, sqlId)) sqlId = -1;
            bool hasSqlName = ReadText(rows, 2, 511, sqlName);
            if (!ReadInt(rows, 3, configId)) configId = -1;
            ReadText(rows, 4, 511, name);
            contents.databases.Add(configId, hasSqlName ? sqlName : name, sqlId);
        }
        contents.databases.Sort();
    }

    // 2. The notifications.
    {
        std::string sql = "SELECT notificationid, type, param1 FROM " + database + "..corvAuditCollectNotification";
        statement.ExecDirect(sql.c_str());
        ODBC::ResultSet rows(statement);
        while (rows.Fetch()) {
            int id = 0, type = 0;
            std::u16string param;
            ReadInt(rows, 1, id);
            ReadInt(rows, 2, type);
            bool hasParam = ReadText(rows, 3, 512, param);
            const char* prefix =
                "An error occurred while reading alert notification preferences from the configuration database:  ";
            if (type == 1) {
                if (!hasParam) {
                    CvError("%sNull e-mail address in corvAuditNotification.param1", prefix);
                } else if (!config.IsEmailConfigured()) {
                    CvError("%sNo e-mail alerts can be sent; one or more ConfigVars is missing or incorrect", prefix);
                } else {
                    contents.listeners[id] =
                        std::make_unique<EmailAlertListener>(config.GetSmtpSender(), StrEncode(param, CP_ACP));
                    CvDebug("* -- New email listener created");
                }
            } else if (type == 2) {
                if (!hasParam) {
                    CvError("%sNull event log machine name in corvAuditNotification.param1", prefix);
                } else {
                    try {
                        contents.listeners[id] = std::make_unique<EventLogAlertListener>(param);
                        CvDebug("* -- New event log listener created");
                    } catch (const CvWin32Exception& e) {
                        CvError(u"An error occurred while connecting to the event log on computer '%ls': %hs",
                                param.c_str(), e.GetMessage());
                    }
                }
            } else {
                CvWarning("Error:  Unrecognized value in corvAuditNotification.type.  The row will be ignored.");
            }
        }
    }

    // 3. The filters.
    {
        std::string sql = "SELECT\n\tfilter.alertid,\n\tfilter.notificationid,\n\tcorvdb.databaseid,\n\tsqldb.name,\n\t"
                          "sqldb.dbid\nFROM\n\t" + database + ".." + "corvAuditCollectAlerts" +
                          " filter\n\tLEFT JOIN " + database + ".." + "corvAuditCollectDatabases" +
                          " corvdb\n\t\tON filter.databaseid = corvdb.databaseid\n\tLEFT JOIN master..sysdatabases "
                          "sqldb\n\t\tON LOWER(corvdb.databasename) = LOWER(sqldb.name)\n";
        statement.ExecDirect(sql.c_str());
        ODBC::ResultSet rows(statement);
        while (rows.Fetch()) {
            AlertFilter filter;
            int notification = 0, configId = 0;
            ReadInt(rows, 1, filter.alertId);
            bool hasNotification = ReadInt(rows, 2, notification);
            if (ReadInt(rows, 3, configId)) {
                filter.restricted = true;
                filter.configDatabaseId = configId;
                ReadText(rows, 4, 511, filter.databaseName);
            }
            if (hasNotification) {
                auto it = contents.listeners.find(notification);
                if (it != contents.listeners.end()) filter.listener = it->second.get();
            }
            contents.filters.push_back(std::move(filter));
        }
    }

    // 6. The options.
    contents.ignoreDbcc = GetBoolConfigVar(statement, config.GetDatabaseName().c_str(), u"IgnoreDBCC", false);
    contents.ignoreUpdateStats =
        GetBoolConfigVar(statement, config.GetDatabaseName().c_str(), u"IgnoreUpdateStats", false);
    Install(std::move(contents));
}

void AlertConfiguration::Install(Contents contents) {
    std::stable_sort(contents.filters.begin(), contents.filters.end(),
                     [](const AlertFilter& a, const AlertFilter& b) { return a.alertId < b.alertId; });
    std::vector<std::unique_ptr<AlertListener>> listeners;
    for (auto& [id, listener] : contents.listeners) listeners.push_back(std::move(listener));
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::swap(m_databases, contents.databases);
        std::swap(m_filters, contents.filters);
        std::swap(m_listeners, listeners);
        m_events = &TraceEvents();
        m_ignoreDbcc = contents.ignoreDbcc;
        m_ignoreUpdateStats = contents.ignoreUpdateStats;
        m_loaded = true;
    }
    // The replaced listeners go here, outside the lock.
}

void AlertConfiguration::PostAlert(const Alert& alert) {
    std::lock_guard<std::mutex> hold(m_lock);
    int kind = alert.GetType() / 100;
    auto it = std::lower_bound(m_filters.begin(), m_filters.end(), kind,
                               [](const AlertFilter& f, int k) { return f.alertId < k; });
    std::u16string database = alert.GetDatabaseName();
    for (; it != m_filters.end() && it->alertId == kind; ++it) {
        if (it->restricted && it->databaseName != database) continue;
        if (!it->listener) continue;
        CvDebug("Posting alert...");
        try {
            it->listener->OnAlert(alert);
        } catch (const CvException& e) {
            CvError("An error occurred while delivering alert notification: %s", e.GetMessage());
        }
    }
}

void AlertConfiguration::TakeOver(AlertConfiguration& other) {
    if (&other == this) return;
    std::scoped_lock hold(m_lock, other.m_lock);
    std::swap(m_loaded, other.m_loaded);
    std::swap(m_databases, other.m_databases);
    std::swap(m_filters, other.m_filters);
    std::swap(m_listeners, other.m_listeners);
    std::swap(m_events, other.m_events);
    std::swap(m_ignoreDbcc, other.m_ignoreDbcc);
    std::swap(m_ignoreUpdateStats, other.m_ignoreUpdateStats);
}

bool AlertConfiguration::SameEvents(const std::vector<int>& events) const { return events == *m_events; }

void AlertConfiguration::ResolveEvent(const TraceEvent& event, int& id, std::u16string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_databases.ResolveEvent(event, id, name);
}

}  // namespace CvS2
