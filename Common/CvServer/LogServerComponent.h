// The log server component: the TCP address and port of the instance's
// log server, kept in the instance's registry key. The log server itself
// (pipe and TCP sessions over SQL Server's open files) and the attach are
// built on this component.
#pragma once

#include <atomic>
#include <mutex>

#include "Component.h"

namespace ServerComponents {

class LogServerComponent : public Component {
public:
    explicit LogServerComponent(IComponentContext& context) : Component(context) {}

    const char* GetName() const override { return "LogServer"; }
    // Loads the address and port of the instance; the registry's
    // exceptions reach the caller.
    void Start() override;
    void Stop(bool abandon) override;
    void RefreshConfig() override {}
    bool IsRunning() const override { return m_running; }

    // Stores the pair and saves it in the instance's key.
    void SetAddress(DWORD address, DWORD port);
    void GetTCPInfo(DWORD& address, DWORD& port) const;
    // Throws CvAppException: no log server is built into this library yet.
    bool Attach(const char* database, const char* server, const char* login, const char* password, bool tcp);

    void LoadConfig(const DatabaseInstance& instance);
    void SaveConfig(const DatabaseInstance& instance);

private:
    std::atomic<bool> m_running{false};
    mutable std::mutex m_lock;  // guards m_address and m_port
    DWORD m_address = 0;        // network order in memory; 0 = all addresses
    DWORD m_port = 0;
};

}  // namespace ServerComponents
