// The component base of the server components and the context through
// which a component reaches its manager.
#pragma once

#include "Config.h"

namespace ODBC {
class ConnectionPool;
}
namespace Win32 {
class Event;
}

namespace ServerComponents {

class IComponentContext {
public:
    virtual ~IComponentContext() = default;
    virtual const Config& GetConfig() const = 0;
    virtual ODBC::ConnectionPool* GetConnectionPool() = 0;
    // Set while the components stop; threads that wait on it end.
    virtual Win32::Event& GetShutdownEvent() = 0;
};

class Component {
public:
    explicit Component(IComponentContext& context) : m_context(context) {}
    virtual ~Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    virtual const char* GetName() const = 0;
    virtual void Start() = 0;
    // abandon: the library is being unloaded.
    virtual void Stop(bool abandon) = 0;
    virtual void RefreshConfig() = 0;
    // Whether the component runs (started, not starting or stopping).
    virtual bool IsRunning() const = 0;

    const Config& GetConfig() const { return m_context.GetConfig(); }
    ODBC::ConnectionPool* GetConnectionPool() { return m_context.GetConnectionPool(); }
    Win32::Event& GetShutdownEvent() { return m_context.GetShutdownEvent(); }

private:
    IComponentContext& m_context;
};

}  // namespace ServerComponents
