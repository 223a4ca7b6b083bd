// What the server components process runs for one SQL Server instance: the
// connection pool, the collection lock, the e-mail system and the trace
// components (alerts, SELECT auditing), started and stopped in a fixed
// order.
#pragma once

#include <memory>
#include <string>

#include "CollectionLock.h"
#include "CvS2Component.h"

namespace ODBC {
class ConnectionPool;
}

namespace CvS2 {

class ComponentManager : public IComponentManager {
public:
    ComponentManager();
    ~ComponentManager() override;

    // The trace components, owned by the caller; either may be absent. The
    // alerts component starts before the SELECT auditing one.
    void SetComponents(Component* alerts, Component* selects);

    void Start(const std::u16string& instanceFullName, bool failOnComponentError);
    bool Stop(bool keepTraces);
    void RefreshConfig();
    void SetDataFileShare(const std::u16string& share, const std::u16string& directory);
    void PackageTraceData();

    void LockShared() { m_lock.LockShared(); }
    void UnlockShared() { m_lock.UnlockShared(); }
    CollectionLock& GetCollectionLock() { return m_lock; }

    ODBC::ConnectionPool* GetConnectionPool() override { return m_pool.get(); }
    bool IsStarted() const { return m_started; }

private:
    bool m_started = false;
    std::unique_ptr<ODBC::ConnectionPool> m_pool;
    CollectionLock m_lock;
    Component* m_alerts = nullptr;
    Component* m_selects = nullptr;
};

// The process's manager (created by main).
ComponentManager* GetComponentManager();
void SetComponentManager(std::unique_ptr<ComponentManager> manager);

}  // namespace CvS2
