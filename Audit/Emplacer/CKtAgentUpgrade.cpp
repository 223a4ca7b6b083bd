#include "CKtAgentUpgrade.h"

#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>

#include "CKnRegistry.h"
#include "CKtFiles.h"
#include "CKtInstallDir.h"
#include "CKtLog.h"
#include "CKtServerUpgrade.h"
#include "CKtServices.h"
#include "CKtdbConnect.h"
#include "CVantrelVersion.h"
#include "Credentials.h"
#include "Machine.h"
#include "Path.h"
#include "Win32Error.h"

namespace {

constexpr uint32_t kFailure = 0xC0000000;
constexpr char kOpenFailed[] = "Failed to open registry key on Server:\\\\%s\\\\ Key:\\\\%s\\\\.";

struct AgentKind {
    const char* service;
    const char* program;
    const char* files;
    const char* servers;
    const char* title;   // "Collection Agent"
    const char* lower;   // "collection agent"
    const char* serverKind;
};

const AgentKind* KindOf(int kind) {
    static const AgentKind kinds[] = {
        {"CvColAgent", "CvAudit.exe", "CAgentFiles", "TargetServers", "Collection Agent", "collection agent",
         "Audited Server"},
        {"CvRepAgent", "CvRepAgt.exe", "RAgentFiles", "RepositoryServers", "Repository Agent", "repository agent",
         "Repository Server"},
    };
    return kind == 1 || kind == 2 ? &kinds[kind - 1] : nullptr;
}

// No computer name for this computer, else the machine.
const char* Computer(const std::string& machine) {
    return strcasecmp(machine.c_str(), Platform::Machine::ComputerName().c_str()) == 0 ? nullptr : machine.c_str();
}

// A binary or text value deciphered; empty when it is not there.
std::string Deciphered(CKnRegistry& key, const char* name, CredentialKey which) {
    BYTE data[kMaxCredentialBytes + 8] = {};
    DWORD type = 0, size = sizeof data;
    if (!key.QueryValue(name, &type, &size, data) || size == 0 || size > kMaxCredentialBytes) return "";
    uint8_t plain[kMaxCredentialBytes + 8] = {};
    if (ProcessCredential(which, data, static_cast<int32_t>(size), plain, sizeof plain, 0) <= 0) return "";
    std::string text(reinterpret_cast<char*>(plain), strnlen(reinterpret_cast<char*>(plain), size));
    std::memset(plain, 0, sizeof plain);
    return text;
}

}  // namespace

int32_t CKtAgentUpgrade::KtPrepareForUpgrade(const char* installDir, const char* sourceDir, const char* logPath,
                                             const char* iniPath) {
    if (!installDir || !sourceDir || !logPath || !iniPath) {
        m_recorder.RecordMessage(0, SeverityError, "Invalid parameter input to KtPrepareForUpgrade\n");
        return 0;
    }
    m_context.SetupInstallSlave(installDir, sourceDir, "", iniPath);
    m_log.SetFile(logPath);
    m_prepared = *logPath != '\0';
    return -1;
}

int32_t CKtAgentUpgrade::KtPrepareForAgentUpgrade(ProgressCallback callback, uint32_t context, int32_t* steps) {
    m_recorder.StartProgress(callback, context);
    if (steps) *steps = 10;
    return 0;
}

bool CKtAgentUpgrade::ReadServerSettings(CKnRegistry& key, std::string& login, std::string& password,
                                         std::string& database, std::string& missing) {
    login = Deciphered(key, "Data2", CredentialKey::Login);
    password = Deciphered(key, "Data1", CredentialKey::Password);
    std::string platform;
    if (!key.QueryString("ConfigurationDB", database) || database.empty() || database.size() > 128) {
        missing = "ConfigurationDB";
        return false;
    }
    if (!key.QueryString("ServerPlatform", platform)) {
        missing = "ServerPlatform";
        return false;
    }
    return true;
}

bool CKtAgentUpgrade::GetAgentInstallDir(const std::string& machine, std::string& folder) {
    CKnRegistry reg;
    const char* key = "Software\\Corvane\\Vantrel\\1.0\\";
    std::string value;
    bool ok = false;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, Computer(machine), true)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError, kOpenFailed, machine.c_str(),
                                 "HKLM");
    } else if (!reg.OpenKey(key, KEY_READ)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError, kOpenFailed, machine.c_str(),
                                 key);
    } else if (!reg.QueryString("InstallDirectory", value) || value.empty()) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Failed to query registry value on Server:\"%s\" Value:\"%s\".", machine.c_str(),
                                 "InstallDirectory");
    } else if (TargetPath(machine, value, folder) != ERROR_SUCCESS) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Path \"%s\" does not begin with a drive letter, such as \"C:\\\"; cannot convert to "
                                 "administrative share",
                                 value.c_str());
    } else if (folder.size() >= 260) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Internal Error: The install path ('%s') is longer than the output buffer.  Please "
                                 "contact Corvane Technical Support.",
                                 folder.c_str());
    } else {
        ok = true;
    }
    if (!ok) {
        folder.clear();
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "Failed to get Agent Install path for machine '%s'",
                                 machine.c_str());
    }
    return ok;
}

bool CKtAgentUpgrade::MarkServersForUpgrade(int kind, const std::string& machine, bool rollback) {
    const AgentKind* k = KindOf(kind);
    std::string agentKey = CVantrelVersion::AgentKey(kind), serversKey = agentKey + "\\" + k->servers;
    CKnRegistry servers;
    if (!servers.Connect(HKEY_LOCAL_MACHINE, Computer(machine), true) || !servers.OpenKey(serversKey.c_str(), KEY_READ)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(servers.LastError()), SeverityError, kOpenFailed,
                                 machine.c_str(), serversKey.c_str());
        return false;
    }
    for (DWORD index = 0;; ++index) {
        std::string name;
        if (!servers.EnumKeyName(index, name)) {
            if (servers.LastError() == ERROR_NO_MORE_ITEMS) return true;
            m_recorder.RecordMessage(static_cast<uint32_t>(servers.LastError()), SeverityError,
                                     "Failed to enumerate registry key on Server:\"%s\"", machine.c_str());
            return false;
        }
        CKnRegistry key;
        std::string path = serversKey + "\\" + name;
        if (!key.Connect(HKEY_LOCAL_MACHINE, Computer(machine), true) || !key.OpenKey(path.c_str(), KEY_READ)) {
            m_recorder.RecordMessage(static_cast<uint32_t>(key.LastError()), SeverityWarning,
                                     "Failed to mark server '%s' for upgrade. Failed to open instance registry key on "
                                     "'%s'",
                                     name.c_str(), machine.c_str());
            continue;
        }
        std::string login, password, database, missing;
        if (!ReadServerSettings(key, login, password, database, missing)) {
            m_recorder.RecordMessage(0, SeverityWarning,
                                     "Failed to mark server '%s' for upgrade. Failed to query registry value '%s' on "
                                     "'%s'.",
                                     name.c_str(), missing.c_str(), machine.c_str());
            continue;
        }
        std::string server = name;
        if (size_t slash = server.find('/'); slash != std::string::npos) server[slash] = '\\';
        CKtdbConnect db(server.c_str(), database.c_str(), login.c_str(), password.c_str());
        if (!db.IsConnected()) {
            m_recorder.RecordMessage(0, SeverityError,
                                     "Failed to connect to database '%s' on server '%s' using username '%s'. %s",
                                     database.c_str(), server.c_str(), login.c_str(), db.GetErrorText().c_str());
            return false;
        }
        CVantrelVersion schema;
        if (!schema.ReadFromSchema(kind, db, database.c_str())) {
            m_recorder.RecordMessage(0, SeverityError, "Failed to get server version information for machine '%s'",
                                     server.c_str());
            return false;
        }
        if (schema.Major() == 0) continue;
        int status = -1;
        bool read = GetServerStatus(kind, db, database.c_str(), status);
        if (!rollback) {
            if (!read)
                m_recorder.RecordMessage(0, SeverityWarning,
                                         "Failed to mark server '%s' for upgrade. Failed to query server status. %s",
                                         name.c_str(), m_recorder.UserText().c_str());
            else if (status == 0 && !SetServerStatus(kind, db, database.c_str(), 2))
                m_recorder.RecordMessage(0, SeverityWarning,
                                         "Failed to mark server '%s' for upgrade. Failed to set server status. %s",
                                         name.c_str(), m_recorder.UserText().c_str());
            else if (status != 0)
                m_recorder.RecordMessage(0, SeverityInformation,
                                         "Server '%s' does not appear to be online.  Skipping upgrade. \n\nThe server "
                                         "has a status of '%d'.\n",
                                         name.c_str(), status);
        } else {
            if (!read)
                m_recorder.RecordMessage(0, SeverityWarning,
                                         "Failed to rollback '%s' to ONLINE. Failed to read server status. %s.",
                                         name.c_str(), m_recorder.UserText().c_str());
            else if (status == 2 && !SetServerStatus(kind, db, database.c_str(), 0))
                m_recorder.RecordMessage(0, SeverityWarning,
                                         "Failed to rollback '%s' to ONLINE. Failed to set server status. %s.",
                                         name.c_str(), m_recorder.UserText().c_str());
        }
    }
}

bool CKtAgentUpgrade::UpgradeAgentInstall(int kind, const std::string& machine) {
    const AgentKind* k = KindOf(kind);
    std::string folder;
    if (!GetAgentInstallDir(machine, folder)) return false;
    if (!Path(folder).IsDir()) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError,
                                 "Failed to verify Vantrel install directory ('%s') on machine '%s'", folder.c_str(),
                                 machine.c_str());
        return false;
    }
    std::string library = folder + "\\emplacer.dll";
    std::string source = m_context.SourceDirectory();
    if (!source.empty() && source.back() != '\\' && source.back() != '/') source += "\\";
    source += k->program;
    CVantrelVersion libraryVersion, sourceVersion, registered;
    if (!libraryVersion.ReadFromFile(m_recorder, library.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError,
                                 "Failed to determine version of emplacer file '%s'.", library.c_str());
        return false;
    }
    if (!sourceVersion.ReadFromFile(m_recorder, source.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError,
                                 "Failed to determine version of source binary file '%s'.", source.c_str());
        return false;
    }
    if (sourceVersion.CompareWith(2, 3, 1005, 175) < 0 || sourceVersion.Major() != 2 || sourceVersion.Minor() != 3 ||
        sourceVersion.Build() != 1005) {
        std::string s = sourceVersion.ToText(), l = libraryVersion.ToText();
        m_recorder.RecordMessage(kFailure, SeverityError, "Version between '%s' (ver '%s') mismatch with Emplacer.dll (ver '%s')\n.",
                                 source.c_str(), s.c_str(), l.c_str());
        return false;
    }
    if (!registered.ReadFromAgentRegistry(m_recorder, kind, machine.c_str())) registered = CVantrelVersion();
    int order = sourceVersion.Compare(registered);
    if (order < 0) {
        m_recorder.RecordMessage(0, SeverityWarning,
                                 "The %s installed on '%s' is newer than the target upgrade version.  Upgrade will skip "
                                 "this agent.",
                                 k->lower, machine.c_str());
        return true;
    }
    if (order == 0) {
        m_recorder.RecordMessage(0, SeverityInformation, "The %s installed on '%s' is up to date", k->lower,
                                 machine.c_str());
        return true;
    }
    {
        CKnRegistry reg;
        std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + k->service;
        std::string image;
        bool exists = reg.Connect(HKEY_LOCAL_MACHINE, Computer(machine), true) && reg.OpenKey(key.c_str(), KEY_READ) &&
                      reg.QueryString("ImagePath", image) && !image.empty();
        if (exists) m_recorder.RecordProgress(1, "ServiceExists %1 on \"%2\". Path: %3.", {k->service, machine.c_str(), image.c_str()});
        if (!exists) {
            m_recorder.RecordMessage(kFailure, SeverityError, "%s service does not exist on machine '%s'", k->service,
                                     machine.c_str());
            return false;
        }
    }
    if (!m_services.KtStopService(k->service, machine.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "Failed to stop %s service on machine '%s'",
                                 k->service, machine.c_str());
        return false;
    }
    auto startAgain = [&](const char* failure) {
        if (!m_services.KtStartService(k->service, machine.c_str()))
            m_recorder.RecordMessage(0, SeverityWarning, failure, machine.c_str(), m_recorder.SystemText().c_str());
    };
    if (!sourceVersion.WriteToAgentRegistry(m_recorder, kind, machine.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "Failed to update %s configuration version on machine '%s'",
                                 k->title, machine.c_str());
        startAgain("Failed to rollback agent '%s' after upgrade failure.  Failed to start agent service.\n%s");
        return false;
    }
    auto rollBack = [&] {
        if (!MarkServersForUpgrade(kind, machine, true))
            m_recorder.RecordMessage(0, SeverityWarning,
                                     "Failed to rollback agent '%s' after upgrade failure.  Failed to bring child "
                                     "servers back online.\n",
                                     machine.c_str());
        if (!registered.WriteToAgentRegistry(m_recorder, kind, machine.c_str())) {
            std::string text = registered.ToText();
            m_recorder.RecordMessage(0, SeverityWarning,
                                     "Failed to rollback agent '%s' after upgrade failure.  Failed to set agent version "
                                     "back to '%s'.\n",
                                     machine.c_str(), text.c_str());
        }
        if (!m_services.KtStartService(k->service, machine.c_str()))
            m_recorder.RecordMessage(0, SeverityWarning,
                                     "Failed to rollback agent '%s' after upgrade failure.  Failed to start agent "
                                     "service.\n",
                                     machine.c_str());
    };
    if (!MarkServersForUpgrade(kind, machine, false)) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "Failed to mark Agent Server for upgrade on machine '%s'",
                                 machine.c_str());
        rollBack();
        return false;
    }
    if (!m_files.CopyFiles(k->files, folder.c_str(), false, true)) {
        rollBack();
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "File copy to '%s' on machine '%s' failed",
                                 folder.c_str(), machine.c_str());
        return false;
    }
    if (!m_services.KtStartService(k->service, machine.c_str())) {
        std::string cat = m_recorder.CombinedText();
        m_recorder.RecordMessage(0, SeverityWarning, "Vantrel failed to start the '%s' service on machine '%s'.\n  System Error: %s\n",
                                 k->service, machine.c_str(), cat.c_str());
        return true;
    }
    for (int waits = 0;; ++waits) {
        uint32_t state = 0;
        if (!m_services.KtQueryService(k->service, &state, machine.c_str())) {
            std::string cat = m_recorder.CombinedText();
            m_recorder.RecordMessage(0, SeverityWarning,
                                     "Vantrel failed to start the '%s' service on machine '%s'.\n  System Error: %s\n",
                                     k->service, machine.c_str(), cat.c_str());
            return false;
        }
        if (state == 4) return true;
        if (state != 2) {
            const char* text = state >= 1 && state <= 7 ? kServiceStateTexts[state] : "unexpected service status";
            m_recorder.RecordMessage(0, SeverityWarning,
                                     "Vantrel failed to start the '%s' service on machine '%s'.  Invalid status '%s'.\n",
                                     k->service, machine.c_str(), text);
            return false;
        }
        if (waits == 45) {
            m_recorder.RecordMessage(0, SeverityWarning,
                                     "Vantrel failed to start the '%s' service on machine '%s'.  Timeout waiting for "
                                     "start.\n",
                                     k->service, machine.c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

uint32_t CKtAgentUpgrade::KtUpdateAgent(int32_t kind, const char* machineName) {
    std::string machine = machineName ? machineName : "";
    m_recorder.RecordMessage(0, SeverityInformation,
                             kind == 1 ? "###### Upgrading Collection Agent on '%s'. ######"
                                       : "###### Upgrading Repository Agent on '%s'. ######",
                             machine.c_str());
    auto failed = [&] {
        std::string text = m_recorder.UserText();
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "Failed to upgrade agent '%s'. %s\n",
                                 machine.c_str(), text.c_str());
        return kAgentUpgradeFailed;
    };
    const AgentKind* k = KindOf(kind);
    if (!k) {
        m_recorder.RecordMessage(kFailure, SeverityError, "Invalid agent type parameter, %d.", kind);
        return failed();
    }
    if (machine.empty()) {
        m_recorder.RecordMessage(kFailure, SeverityError, "Invalid agent machine parameter.");
        return failed();
    }
    if (m_context.IniPath().empty() || m_context.SourceDirectory().empty() || !m_prepared) {
        m_recorder.RecordMessage(kFailure, SeverityError, "KtPrepareForUpgrade() has not been called");
        return failed();
    }
    std::string agentKey = CVantrelVersion::AgentKey(kind), serversKey = agentKey + "\\" + k->servers;
    {
        CKnRegistry reg;
        if (!reg.Connect(HKEY_LOCAL_MACHINE, Computer(machine), true)) {
            m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityUntagged, kOpenFailed,
                                     machine.c_str(), "HKLM");
            return failed();
        }
        if (!reg.OpenKey(agentKey.c_str(), KEY_READ)) {
            m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityUntagged, kOpenFailed,
                                     machine.c_str(), agentKey.c_str());
            return failed();
        }
        if (!reg.OpenKey(serversKey.c_str(), KEY_READ)) {
            m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError, kOpenFailed,
                                     machine.c_str(), serversKey.c_str());
            return failed();
        }
    }
    if (!UpgradeAgentInstall(kind, machine)) return failed();
    m_recorder.RecordProgress(1, "Agent registry upgraded for '%1'.", {machine.c_str()});
    if (!m_services.KtStopService(k->service, machine.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError,
                                 kind == 1 ? "Failed to stop collection agent service during server upgrade on '%s'"
                                           : "Failed to stop repository agent service during server upgrade on '%s'",
                                 machine.c_str());
        return kAgentUpgradeFailed;
    }
    m_recorder.RecordProgress(1, kind == 1 ? "Stopped Collection Agent service on '%1'."
                                           : "Stopped Repository Agent service on '%1'.",
                              {machine.c_str()});
    int warnings = 0;
    auto serverWarning = [&] {
        std::string text = m_recorder.UserText();
        m_recorder.RecordMessage(0, SeverityWarning, "Failed to upgrade servers managed by agent '%s'. %s\n",
                                 machine.c_str(), text.c_str());
    };
    CKnRegistry servers;
    servers.Connect(HKEY_LOCAL_MACHINE, Computer(machine), true);
    servers.OpenKey(serversKey.c_str(), KEY_READ);
    for (DWORD index = 0;; ++index) {
        std::string name;
        if (!servers.EnumKeyName(index, name)) {
            if (servers.LastError() == ERROR_NO_MORE_ITEMS) break;
            m_recorder.RecordMessage(static_cast<uint32_t>(servers.LastError()), SeverityUntagged,
                                     "Failed to enumerate registry key '%s' on Server:\"%s\"", serversKey.c_str(),
                                     machine.c_str());
            serverWarning();
            return kAgentUpgradeFailed;
        }
        CKnRegistry key;
        std::string path = serversKey + "\\" + name;
        if (!key.Connect(HKEY_LOCAL_MACHINE, Computer(machine), true) || !key.OpenKey(path.c_str(), KEY_ALL_ACCESS))
            continue;
        std::string login, password, database, missing;
        if (!ReadServerSettings(key, login, password, database, missing)) {
            m_recorder.RecordMessage(0, SeverityUntagged,
                                     "Could not find configuration information '%s' for server '%s' in the registry.",
                                     missing.c_str(), name.c_str());
            serverWarning();
            continue;
        }
        std::string server = name;
        if (size_t slash = server.find('/'); slash != std::string::npos) server[slash] = '\\';
        CVantrelVersion schema;
        int status = -1;
        {
            CKtdbConnect db(server.c_str(), database.c_str(), login.c_str(), password.c_str());
            if (!db.IsConnected()) {
                m_recorder.RecordMessage(0, SeverityWarning, "Failed to connect to '%s'. %s", server.c_str(),
                                         db.GetErrorText().c_str());
                ++warnings;
                continue;
            }
            bool schemaRead = schema.ReadFromSchema(kind, db, database.c_str());
            bool statusRead = GetServerStatus(kind, db, database.c_str(), status);
            if (!schemaRead || (!statusRead && schema.Major() != 0)) {
                serverWarning();
                ++warnings;
                continue;
            }
        }
        m_recorder.RecordProgress(1, "Updated server registry on '%1'.", {server.c_str()});
        if (status != 0 && status != 2 && schema.Major() != 0) continue;
        m_recorder.RecordMessage(0, SeverityInformation, " -- Upgrading server '%s' (%s) -- \n", name.c_str(),
                                 k->serverKind);
        bool upToDate = false;
        bool ok = kind == 1 ? m_servers.UpdateServer(server.c_str(), database.c_str(), login.c_str(), password.c_str(), &key)
                            : m_servers.UpdateRepositoryServer(server.c_str(), database.c_str(), login.c_str(),
                                                               password.c_str(), &key, upToDate);
        if (ok) {
            m_recorder.RecordProgress(1, kind == 1 ? "Successfully upgraded audited server instance '%1'."
                                                   : "Successfully upgraded repository server instance '%1'.",
                                      {name.c_str()});
        } else {
            serverWarning();
            ++warnings;
        }
        if (kind == 2 && ok && !upToDate) {
            int repositoryWarnings = 0;
            if (!m_servers.UpgradeRepositories(server.c_str(), database.c_str(), login.c_str(), password.c_str(), schema,
                                               repositoryWarnings) ||
                repositoryWarnings > 0) {
                m_recorder.RecordMessage(0, SeverityWarning, "Failed to upgrade one or more repositories on server '%s'",
                                         server.c_str());
                ++warnings;
            }
        }
    }
    if (!m_services.KtStartService(k->service, machine.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError,
                                 kind == 1 ? "Failed to restart the Vantrel Collection Agent Service on '%s'.\n"
                                           : "Failed to restart the Vantrel Repository Agent Service on '%s'.\n",
                                 machine.c_str());
        m_recorder.RecordMessage(0, SeverityWarning,
                                 "Upgraded %s on '%s'.\nThere were warnings during the upgrade process.  Please review "
                                 "the upgrade log for details.",
                                 k->title, machine.c_str());
        return kAgentUpgradedWithWarnings;
    }
    if (warnings > 0) {
        m_recorder.RecordMessage(0, SeverityWarning,
                                 "Upgraded %s on '%s'.\nThere were warnings during the upgrade process.  Please review "
                                 "the upgrade log for details.",
                                 k->title, machine.c_str());
        return kAgentUpgradedWithWarnings;
    }
    m_recorder.RecordProgress(1, kind == 1 ? "Successfully upgraded Collection Agent on '%1'."
                                           : "Successfully upgraded Repository Agent on '%1'.",
                              {machine.c_str()});
    return kAgentUpgraded;
}
