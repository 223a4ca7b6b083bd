// The log server component: the TCP log server on the address and port
// kept in the instance's registry key, and the log attach, which finds SQL
// Server's own open descriptors of a database's files and builds a pipe or
// TCP log server session over them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Component.h"
#include "CvException.h"
#include "TCPServer.h"

class DB;

namespace ServerComponents {

// The result row of an attach.
struct AttachResults {
    int NumOfLogFiles = 0;
    std::string NamedPipe;  // pipe: its network path; TCP: the port in decimal
    int Internal = 0;
    int Host = 0;  // TCP: the listener's IPv4 address, network order
    int Key = 0;   // the secret the client sends before its first request
};

// SQL Server before 7.0.
class InvalidVersionException : public CvException {
public:
    InvalidVersionException() : CvException("") {}
    CvException* Clone() const override { return new InvalidVersionException(*this); }
};

class LogServerComponent : public Component {
public:
    // How long the destructor waits for the sessions' threads to end.
    static constexpr int kSessionEndWait = 30000;

    explicit LogServerComponent(IComponentContext& context);
    ~LogServerComponent() override;

    const char* GetName() const override { return "LogServer"; }
    // Loads the address and port of the instance and starts the TCP
    // server; the registry's exceptions reach the caller.
    void Start() override;
    void Stop(bool abandon) override;
    void RefreshConfig() override {}
    bool IsRunning() const override { return m_running; }

    // Moves the listener, then stores the pair and saves it in the
    // instance's key.
    void SetAddress(DWORD address, DWORD port);
    void GetTCPInfo(DWORD& address, DWORD& port) const;
    // False after logging the reason; InvalidVersionException before 7.0.
    bool Attach(const char* database, const char* server, const char* login, const char* password, bool tcp,
                AttachResults& results);

    // The descriptor of this process open on the file at path; false when
    // there is none.
    static bool FindHandle(const std::u16string& path, int& handle);
    static bool GetSectorSize(const std::u16string& path, DWORD& size);
    static bool GetSqlVersion(const char* server, const char* login, const char* password, int& version);

    void LoadConfig(const DatabaseInstance& instance);
    void SaveConfig(const DatabaseInstance& instance);

private:
    bool AttachDatabases(DB& db, CLogServer& session, const char* database);
    bool AttachLogs(DB& db, CLogServer& session, int& count);

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_shutdownFlag{false};
    std::unique_ptr<TCPServer> m_server;
    Mutex m_attachLock;  // guards m_attachCount and the wait for m_pipeListening
    int m_attachCount = 0;
    Win32::Event m_pipeListening;
    mutable std::mutex m_lock;  // guards m_address and m_port
    DWORD m_address = 0;        // network order in memory; 0 = all addresses
    DWORD m_port = 0;
};

}  // namespace ServerComponents
