// The upgrade of a deployed agent and of everything it serves: the agent's
// files and registered version (rolled back when the agent itself cannot be
// upgraded), then every audited server (collection agent) or repository
// server and its repositories (repository agent) named under the agent's
// servers subkey. Server failures are warnings.
#pragma once

#include <cstdint>
#include <string>

#include "CErrorMsg.h"

class CKnRegistry;
class CKtFiles;
class CKtInstallDir;
class CKtLog;
class CKtServerUpgrade;
class CKtServices;

// KtUpdateAgent's results.
inline constexpr uint32_t kAgentUpgraded = 0;
inline constexpr uint32_t kAgentUpgradedWithWarnings = 0x80008001u;
inline constexpr uint32_t kAgentUpgradeFailed = 0xC0008001u;

class CKtAgentUpgrade {
public:
    CKtAgentUpgrade(CErrorMsg& recorder, CKtInstallDir& context, CKtLog& log, CKtFiles& files,
                    CKtServices& services, CKtServerUpgrade& servers)
        : m_recorder(recorder), m_context(context), m_log(log), m_files(files), m_services(services),
          m_servers(servers) {}

    int32_t KtPrepareForUpgrade(const char* installDir, const char* sourceDir, const char* logPath,
                                const char* iniPath);
    int32_t KtPrepareForAgentUpgrade(ProgressCallback callback, uint32_t context, int32_t* steps);
    uint32_t KtUpdateAgent(int32_t kind, const char* machine);
    // The end of an upgrade: KtUpdateAgent needs KtPrepareForUpgrade again.
    void Finish() { m_prepared = false; }

    // True when the agent needs no upgrade or was upgraded.
    bool UpgradeAgentInstall(int kind, const std::string& machine);
    // Marks every online server of the agent for upgrade (status 0 to 2),
    // or brings the marked ones back online (rollback).
    bool MarkServersForUpgrade(int kind, const std::string& machine, bool rollback);

private:
    bool GetAgentInstallDir(const std::string& machine, std::string& folder);
    // The login, password and configuration database of a server subkey;
    // false with `missing` naming the value that is not there.
    bool ReadServerSettings(CKnRegistry& key, std::string& login, std::string& password, std::string& database,
                            std::string& missing);

    CErrorMsg& m_recorder;
    CKtInstallDir& m_context;
    CKtLog& m_log;
    CKtFiles& m_files;
    CKtServices& m_services;
    CKtServerUpgrade& m_servers;
    bool m_prepared = false;
};
