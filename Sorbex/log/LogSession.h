// CLogSession: the lowest part of a session handle, what connecting and
// attaching keep to read the log: the two server connections, the log
// server's proxy, the online log and the attached virtual log. Each layer
// above adds its own part over this one, and the handle (CSorbex) is the
// top part, which connects, attaches and detaches them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Mutex.h"

class CVlog;
class IFileProxy;
class CLogServerProxy;
class IVlogDatabase;
class DB;
struct LOG_ATTACH_RESULT;

class CLogSession {
public:
    CLogSession();
    ~CLogSession();
    CLogSession(const CLogSession&) = delete;
    CLogSession& operator=(const CLogSession&) = delete;

    bool IsAttached() const { return m_pCurrentVlog != nullptr; }
    bool IsServerConnected() const { return m_pDb != nullptr && m_pFileProxy != nullptr; }

    // "\\HOST\INST" gives "HOST\INST": only the leading "\\" goes.
    static std::string StripUncPrefix(const std::string& name);
    // 1 when the online log is read over the named pipe, 0 over TCP.
    int32_t GetTransport() const { return m_transport; }
    const std::string& GetServerName() const { return m_serverName; }
    bool HoldsPassword() const { return !m_password.empty(); }
    IFileProxy* GetFileProxy() { return m_pFileProxy; }
    // The attached database's name.
    const std::string& GetDatabaseName() const { return m_databaseName; }
    // Sbx_SetProtocol: 1 for TCP, else 0 (the named pipe); the attach reads it.
    void SetProtocol(int32_t flag) { m_protocol = flag; }
    int32_t GetProtocol() const { return m_protocol; }
    void SetIgnoreOnlineLog(int32_t flag) { m_ignoreOnlineLog = flag; }
    int32_t GetIgnoreOnlineLog() const { return m_ignoreOnlineLog; }
    CVlog* GetCurrentVlog() { return m_pCurrentVlog; }
    // The first and second server connections.
    DB* GetConnection() { return m_pDb; }
    DB* GetSecondConnection() { return m_pSecondary.get(); }
    Mutex& GetHandleLock() { return m_handleLock; }

protected:
    // Asks the server's log attach procedure for the log server and opens
    // its proxy, over the named pipe first, then over TCP.
    int AttachLogServer(int32_t* flag);
    int CallLogAttach(int tcp, LOG_ATTACH_RESULT* result, int32_t* flag);
    void WipePassword();

    CVlog* m_pCurrentVlog = nullptr;       // set while attached
    IFileProxy* m_pFileProxy = nullptr;  // reads log and data file pages
    DB* m_pDb = nullptr;                   // first server connection

    std::unique_ptr<DB> m_pPrimary;    // every statement of the reader; m_pDb
    std::unique_ptr<DB> m_pSecondary;  // the column-descriptor queries
    std::unique_ptr<IVlogDatabase> m_pVlogDatabase;
    std::unique_ptr<CLogServerProxy> m_pServerProxy;  // m_pFileProxy
    std::unique_ptr<CVlog> m_pOnlineRoot;  // the online log alone; root of the others
    std::string m_serverName;
    std::string m_databaseName;
    std::string m_login;
    std::string m_password;  // for the attach procedure's calls; wiped by Disconnect and the destructor
    std::u16string m_schemaFileName;
    int32_t m_schemaFileMode = 0;
    int32_t m_transport = 0;
    int32_t m_internalValue = 0;
    int32_t m_protocol = 0;
    int32_t m_ignoreOnlineLog = 0;
    Mutex m_handleLock;  // taken by the auditing path around its base-row table
};
