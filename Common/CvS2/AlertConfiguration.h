// What the alerts component needs to turn trace events into notifications:
// the trace's event classes, the audited databases with their SQL Server
// ids, the notification targets and the filters that say which alert kinds
// reach which target for which database. Loaded from the instance's
// configuration database each time the alerts component is configured.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Alert.h"
#include "CvTypes.h"

class TraceEvent;
namespace ODBC {
class Connection;
}

namespace CvS2 {

class Config;

// A notification target.
class AlertListener {
public:
    virtual ~AlertListener() = default;
    virtual void OnAlert(const Alert& alert) = 0;
};

// The audited databases, by name (without regard to case) and by SQL
// Server database id. Not locked: its owner locks it.
class DatabaseMap {
public:
    struct Entry {
        int configId = -1;  // databaseid of corvAuditCollectDatabases, -1 for NULL
        std::u16string name;
        int sqlId = -1;     // -1: unknown
    };

    // Adds an entry; Sort must follow before any look-up by name.
    void Add(int configId, const std::u16string& name, int sqlId);
    void Sort();

    const Entry* FindById(int sqlId) const;
    const Entry* FindByName(const std::u16string& name) const;
    // A CREATE DATABASE of an audited name teaches its new id.
    void Created(int sqlId, const std::u16string& name);
    void Dropped(int sqlId);
    // The entry of an id (checked against the name when one is given), or
    // of the name, which then learns the id; null when not audited.
    const Entry* Resolve(int sqlId, const std::u16string* name);

    // The database of a trace event: -1 with an empty name for classes
    // without a database context, for events without a DatabaseID and for
    // the creation or drop of a database; -2 for a database that is not
    // audited.
    void ResolveEvent(const TraceEvent& event, int& id, std::u16string& name);

    size_t Size() const { return m_entries.size(); }

private:
    Entry* FindMutable(const std::u16string& name);
    void Index(Entry* entry);

    std::vector<std::unique_ptr<Entry>> m_entries;  // sorted by name without regard to case
    std::map<int, Entry*> m_byId;
};

struct AlertFilter {
    int alertId = 0;           // alert kind: type / 100
    bool restricted = false;
    int configDatabaseId = -1;
    std::u16string databaseName;  // SQL Server's name; empty when it has none
    AlertListener* listener = nullptr;
};

class AlertConfiguration {
public:
    // The trace event classes of the alerts trace.
    static const std::vector<int>& TraceEvents();

    AlertConfiguration() = default;
    virtual ~AlertConfiguration();
    AlertConfiguration(const AlertConfiguration&) = delete;
    AlertConfiguration& operator=(const AlertConfiguration&) = delete;

    // Fills this (fresh) object from the configuration database.
    void Load(const Config& config, ODBC::Connection& connection);
    // Delivers one alert to the listeners its filters select.
    virtual void PostAlert(const Alert& alert);
    // Exchanges all contents with another configuration.
    void TakeOver(AlertConfiguration& other);
    bool SameEvents(const std::vector<int>& events) const;
    void ResolveEvent(const TraceEvent& event, int& id, std::u16string& name);

    bool IsLoaded() const { return m_loaded; }
    bool GetIgnoreDbcc() const { return m_ignoreDbcc; }
    bool GetIgnoreUpdateStats() const { return m_ignoreUpdateStats; }
    const std::vector<int>& GetEvents() const { return *m_events; }

    // The parts of a configuration, for Load and for tests that build one
    // without a database.
    struct Contents {
        DatabaseMap databases;
        std::vector<AlertFilter> filters;
        std::map<int, std::unique_ptr<AlertListener>> listeners;  // by notification id
        bool ignoreDbcc = false;
        bool ignoreUpdateStats = false;
    };
    void Install(Contents contents);

private:
    std::mutex m_lock;
    bool m_loaded = false;
    DatabaseMap m_databases;
    std::vector<AlertFilter> m_filters;  // sorted by alert id
    std::vector<std::unique_ptr<AlertListener>> m_listeners;
    const std::vector<int>* m_events = &TraceEvents();
    bool m_ignoreDbcc = false;
    bool m_ignoreUpdateStats = false;
};

}  // namespace CvS2
