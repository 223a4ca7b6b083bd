// The base of the components that the component manager runs (alerts,
// SELECT auditing), and the manager's side that they reach it through.
#pragma once

#include "Path.h"

namespace ODBC {
class ConnectionPool;
}

namespace CvS2 {

class IComponentManager {
public:
    virtual ~IComponentManager() = default;
    virtual ODBC::ConnectionPool* GetConnectionPool() = 0;
};

class Component {
public:
    explicit Component(IComponentManager& manager) : m_manager(manager) {}
    virtual ~Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    virtual const char16_t* GetName() const = 0;
    virtual void Start() = 0;
    // keepTraces: leave the server-side traces running.
    virtual void Stop(bool keepTraces) = 0;
    // Applies the current configuration.
    virtual void Configure() = 0;
    // Moves the component's files from one data-file directory to the other
    // and goes on in the new one. Only the SELECT auditing component keeps
    // files there; the others have nothing to move.
    virtual void ChangeDataDirectory(const Path& from, const Path& to) {
        (void)from;
        (void)to;
    }
    // Rolls the running trace over and packages the finished trace files.
    virtual void PackageTraceData() {}

    ODBC::ConnectionPool* GetConnectionPool() { return m_manager.GetConnectionPool(); }

private:
    IComponentManager& m_manager;
};

}  // namespace CvS2
