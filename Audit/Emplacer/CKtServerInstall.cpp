#include "CKtServerInstall.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <strings.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtCluster.h"
#include "CKtFiles.h"
#include "CKtInstallDir.h"
#include "CKtServerSql.h"
#include "CKtServices.h"
#include "CKtdbConnect.h"
#include "CVantrelVersion.h"
#include "CvFormat.h"
#include "DebugOutput.h"
#include "Machine.h"
#include "Win32Error.h"

namespace {

constexpr uint32_t kFailure = 0xC0000000;
constexpr uint32_t kWrongType = 13;
constexpr char kVersionKey[] = "1.0";
constexpr char kEventSources[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

void Trace(const std::string& text) { Platform::Debugger::OutputDebugString((text + "\n").c_str()); }

// The computer name for a registry connection: none for this computer.
const char* RegistryComputer(const std::string& node) {
    return IsRemoteMachine(node) ? node.c_str() : nullptr;
}

std::string ComponentsKey() { return CvFormat("SOFTWARE\\%s\\%s\\%s", kComponentsMaker, kComponentsPart, kVersionKey); }

std::string DriverUserEntry() { return CvFormat("used by %s %s", kComponentsMaker, kComponentsPart); }

// The machine and the instance key of a server name: the machine keeps at
// most 15 characters, the instance at most 255; no instance is the default
// one, "MSSQLServer".
void SplitServerName(const char* server, std::string& machine, std::string& instance) {
    CKtServerDirs dirs;
    dirs.SetServer(server);
    machine = dirs.Machine().substr(0, 15);
    instance = dirs.Instance().empty() ? std::string("MSSQLServer") : dirs.Instance().substr(0, 255);
}

}  // namespace

bool CKtServerInstall::ForEachNode(const std::string& machine, std::vector<std::string>& nodes) {
    nodes.clear();
    if (!m_cluster.ClusterNodeList(machine, nodes)) return false;
    std::vector<std::string> named;
    for (const std::string& node : nodes)
        if (!node.empty()) named.push_back(node);
    nodes = named;
    return true;
}

bool CKtServerInstall::MakeAdminSharePath(std::string& path, const std::string& node) {
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
        (path[2] != '\\' && path[2] != '/')) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Path \"%s\" does not begin with a drive letter, such as \"C:\\\"; cannot convert to "
                                 "administrative share",
                                 path.c_str());
        return false;
    }
    if (!IsRemoteMachine(node)) return true;
    path = CvFormat("\\\\%s\\%c$\\%s", node.c_str(), path[0], path.c_str() + 3);
    return true;
}

bool CKtServerInstall::GetServerComponentsDir(const std::string& node, std::string& folder) {
    folder.clear();
    CKnRegistry reg;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, RegistryComputer(node), true)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not connect to the registry on server \"%s\" to determine the Common Files "
                                 "folder.",
                                 node.c_str());
        return false;
    }
    if (!reg.OpenKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", KEY_READ)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not open the Windows\\CurrentVersion key in the registry of the server \"%s\" "
                                 "to determine the Common Files folder.",
                                 node.c_str());
        return false;
    }
    DWORD type = 0, size = 0;
    std::string common;
    if (!reg.QueryValue("CommonFilesDir", &type, &size, nullptr)) {
        if (reg.LastError() != ERROR_FILE_NOT_FOUND) {
            m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                     "Could not get the Common Files folder from the registry of the remote computer "
                                     "\"%s\".",
                                     node.c_str());
            return false;
        }
        common = "C:\\Program Files\\Common Files";
    } else if (type != REG_SZ) {
        m_recorder.RecordMessage(kWrongType, SeverityError,
                                 "Could not get the Common Files folder from the registry of the remote computer "
                                 "\"%s\".  The CommonFilesDir value in the registry was of the wrong type (expected "
                                 "REG_SZ).",
                                 node.c_str());
        return false;
    } else if (!reg.QueryString("CommonFilesDir", common)) {
        m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                 "Could not get the Common Files folder from the registry of the remote computer "
                                 "\"%s\".",
                                 node.c_str());
        return false;
    }
    while (!common.empty() && common.back() == '\\') common.pop_back();
    folder = CvFormat("%s\\%s\\%s", common.c_str(), kComponentsMaker, kComponentsPart);
    return true;
}

uint32_t CKtServerInstall::GetSystemRoot(const std::string& node, std::string& root) {
    root.clear();
    CKnRegistry reg;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, RegistryComputer(node), true) ||
        !reg.OpenKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ)) {
        uint32_t code = static_cast<uint32_t>(reg.LastError());
        m_recorder.RecordMessage(code, SeverityError,
                                 "Could not open Windows CurrentVersion registry key on server(%s) to get the Windows "
                                 "version number.",
                                 node.c_str());
        return code ? code : kFailure;
    }
    if (!reg.QueryString("SystemRoot", root) || root.empty()) {
        uint32_t code = static_cast<uint32_t>(reg.LastError());
        m_recorder.RecordMessage(code, SeverityError,
                                 "Could not read the SystemRoot value of the Windows CurrentVersion registry key on "
                                 "server(%s).",
                                 node.c_str());
        return code ? code : static_cast<uint32_t>(ERROR_FILE_NOT_FOUND);
    }
    return 0;
}

uint32_t CKtServerInstall::CheckDriverUsers(const std::string& node, bool& listPresent, bool& driverPresent) {
    listPresent = driverPresent = false;
    CKnRegistry reg;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, RegistryComputer(node), true)) return static_cast<uint32_t>(reg.LastError());
    if (reg.OpenKey("SOFTWARE\\LOG$READER_INSTALL", KEY_READ)) {
        DWORD type = 0, size = 0;
        listPresent = reg.QueryValue("Servers", &type, &size, nullptr) != 0;
    }
    driverPresent = reg.OpenKey(CvFormat("SYSTEM\\CurrentControlSet\\Services\\%s", kDriverService).c_str(),
                                KEY_READ) != 0;
    return 0;
}

uint32_t CKtServerInstall::KtInstallServer(const char* server, const char* login, const char* password) {
    std::string machine, instance;
    SplitServerName(server, machine, instance);
    std::string source = m_context.SourceDirectory();
    if (!source.empty() && source.back() != '\\' && source.back() != '/') source += "\\";
    std::string library = source + "cvserver.dll";
    CVantrelVersion version;
    if (!version.ReadFromFile(m_recorder, library.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "Failed to determine version of '%s'",
                                 library.c_str());
        return kFailure;
    }
    std::string text = version.ToText();
    if (!InstallCvServerCommon(text.c_str(), machine, nullptr)) return kFailure;
    return InstallCvServerInstance(text.c_str(), machine, instance, server, login, password) ? 0 : kFailure;
}

bool CKtServerInstall::InstallCvServerCommon(const char* version, const std::string& machine, const char* folder) {
    std::vector<std::string> nodes;
    if (!ForEachNode(machine, nodes)) return false;
    for (const std::string& node : nodes) {
        std::string local;
        if (folder) local = folder;
        else if (!GetServerComponentsDir(node, local)) return false;
        std::string share = local;
        if (!MakeAdminSharePath(share, node)) return false;
        if (!m_files.CopyFiles("CvServerCommonFiles", share.c_str(), true, false)) return false;
        if (!m_sql.RegisterAlertsEventSource(kComponentsMaker, kComponentsPart, version, node.c_str(), local.c_str()))
            return false;
        bool listPresent = false, driverPresent = false;
        if (uint32_t error = CheckDriverUsers(node, listPresent, driverPresent)) {
            m_recorder.RecordMessage(error, SeverityError,
                                     "An error occurred while checking for the Krindle driver on the computer \"%s\".",
                                     node.c_str());
            return false;
        }
        if (driverPresent) continue;
        std::string systemRoot;
        if (GetSystemRoot(node, systemRoot)) return false;
        std::string drivers = systemRoot + "\\SYSTEM32\\DRIVERS";
        std::string driverPath = CvFormat("%s\\%s.sys", drivers.c_str(), kDriverService);
        std::string driversShare = drivers;
        if (!MakeAdminSharePath(driversShare, node)) return false;
        if (!m_files.CopyFiles("CvServerDriverFiles", driversShare.c_str(), false, false)) return false;
        const char* target = IsRemoteMachine(node) ? node.c_str() : nullptr;
        uint32_t error = ERROR_SUCCESS;
        if (LoadDriver(kDriverService, kDriverService, target, driverPath.c_str(), nullptr, nullptr, &error)) {
            m_recorder.RecordProgress(1, "Registered and loaded %1 on \"%2\".", {kDriverService, target ? target : ""});
        } else {
            m_recorder.RecordMessage(error, SeverityError,
                                     "Failed to register and load service %s (%s) on \"%s\" using account %s.",
                                     kDriverService, driverPath.c_str(), target ? target : "", "(null)");
            return false;
        }
    }
    return true;
}

bool CKtServerInstall::InstallCvServerInstance(const char* version, const std::string& machine,
                                               const std::string& instance, const char* server, const char* login,
                                               const char* password) {
    CKtdbConnect db(server, "master", login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(kFailure, SeverityError, "Failed to connect to server(%s).\n\n%s", machine.c_str(),
                                 db.GetErrorText().c_str());
        return false;
    }
    bool previous = m_sql.GetInstalledCvServerVersion(server, "master", login, password);
    std::string binn;
    if (!m_sql.CheckSqlServerPlatform(server, login, password, binn)) return false;
    bool notLoaded = true;
    if (!m_sql.UnloadCvServer(db, notLoaded)) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to unload CvServer during InstallCvServerInstance. Server:\"%s\"", server);
        return false;
    }
    std::vector<std::string> nodes;
    if (!ForEachNode(machine, nodes)) return false;
    for (const std::string& node : nodes) {
        std::string nodeBinn;
        if (!GetSQLBinnDir(node, instance, nodeBinn)) {
            m_recorder.RecordMessage(kFailure, SeverityError,
                                     "Failed to determine SQL Server Binn directory on computer \"%s\"", node.c_str());
            return false;
        }
        if (!m_files.CopyFiles("CvServerInstanceFiles", nodeBinn.c_str(), false, false)) return false;
        if (!m_sql.CreateInstanceRegKeys(kComponentsMaker, kComponentsPart, version, node.c_str(), instance.c_str(),
                                         kComponentsProduct, previous)) {
            m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError,
                                     "Failure creating registry keys on server \"%s\".", node.c_str());
            return false;
        }
    }
    if (previous) m_sql.RunIniSqlCommands("ServerSQLUninstall", server, "master", login, password);
    if (!m_sql.RunIniSqlCommands("ServerSQL", server, "master", login, password)) return false;
    db.ResetStatement();
    SQLRETURN rc = db.ExecDirect("EXEC [master]..[xp_CvServer_Init] @@SERVICENAME, 1");
    // Every result is read, so that an error after the first one counts.
    while (OdbcSucceeded(rc)) {
        SQLRETURN next = SQLMoreResults(db.Statement());
        if (next == SQL_NO_DATA) break;
        rc = next;
    }
    if (OdbcSucceeded(rc)) return true;
    m_recorder.RecordMessage(kFailure, SeverityError,
                             "Failed to start Corvane server components via xp_CvServer_Init, server(%s).\nCheck "
                             "registry and database permissions.\n\n%s",
                             machine.c_str(), db.GetErrorText().c_str());
    return false;
}

uint32_t CKtServerInstall::KtUnInstallServer(const char* server, const char* login, const char* password) {
    std::string machine, instance;
    SplitServerName(server, machine, instance);
    {
        CKnRegistry reg;
        if (!reg.Connect(HKEY_LOCAL_MACHINE, RegistryComputer(machine), true)) {
            m_recorder.RecordMessage(kFailure, SeverityError,
                                     "Could not connect to registry on server \"%s\" to initiate uninstall process for "
                                     "%s %s %s",
                                     machine.c_str(), kComponentsMaker, kComponentsPart, kVersionKey);
            return kFailure;
        }
    }
    bool noUserLeft = false;
    if (!m_sql.RemoveUsedByEntry(machine.c_str(), kComponentsMaker, kComponentsPart, instance.c_str(),
                                 kComponentsProduct, noUserLeft))
        return kFailure;
    if (!noUserLeft) return 0;
    bool noInstanceLeft = false;
    if (!UninstallCvServerInstance(machine, instance, server, login, password, noInstanceLeft)) return kFailure;
    if (!noInstanceLeft) return 0;
    return RemoveRegKeys(machine) ? 0 : kFailure;
}

bool CKtServerInstall::UninstallCvServerInstance(const std::string& machine, const std::string& instance,
                                                 const char* server, const char* login, const char* password,
                                                 bool& noInstanceLeft) {
    noInstanceLeft = false;
    CKtdbConnect db(server, "master", login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to connect to master database on server \"%s\" using account \"%s\".\n\n%s",
                                 server ? server : "", login ? login : "", db.GetErrorText().c_str());
        return false;
    }
    std::string binn;
    if (!m_sql.CheckSqlServerPlatform(server, login, password, binn)) return false;
    bool notLoaded = true;
    if (!m_sql.UnloadCvServer(db, notLoaded)) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to unload CvServer during UninstallCvServerInstance(), server '%s'",
                                 server ? server : "");
        return false;
    }
    if (!notLoaded && !m_sql.RunIniSqlCommands("ServerSQLUninstall", server, "master", login, password)) return false;
    std::vector<std::string> nodes;
    if (!ForEachNode(machine, nodes)) return false;
    for (const std::string& node : nodes) {
        std::string nodeBinn;
        if (!GetSQLBinnDir(node, instance, nodeBinn)) {
            m_recorder.RecordMessage(kFailure, SeverityError, "Could not resolve SQL binn directory path for server '%s'",
                                     server ? server : "");
            return false;
        }
        if (!m_files.RemoveFiles("CvServerInstanceFiles", nodeBinn.c_str())) return false;
        if (!m_sql.RemoveInstanceKey(node.c_str(), kComponentsMaker, kComponentsPart, instance.c_str(),
                                     noInstanceLeft))
            return false;
    }
    return true;
}

void CKtServerInstall::RemoveCommonRegKeys(const std::string& node) {
    CKnRegistry reg;
    if (!reg.Connect(HKEY_LOCAL_MACHINE, RegistryComputer(node), true)) {
        Trace(CvFormat("RemoveCommonRegKeys: no registry connection to \"%s\" (%d)", node.c_str(),
                       static_cast<int>(reg.LastError())));
        return;
    }
    auto remove = [&](const std::string& key) {
        if (reg.DeleteKey(key.c_str(), true) || reg.LastError() == ERROR_FILE_NOT_FOUND) return true;
        Trace(CvFormat("RemoveCommonRegKeys: could not delete \"%s\" on \"%s\" (%d)", key.c_str(), node.c_str(),
                       static_cast<int>(reg.LastError())));
        return false;
    };
    // Deletes the key when it has no sub key left.
    auto removeWhenEmpty = [&](const std::string& key) {
        CKnRegistry probe;
        if (!probe.Connect(HKEY_LOCAL_MACHINE, RegistryComputer(node), true) ||
            !probe.OpenKey(key.c_str(), KEY_READ) || !probe.QueryInfo())
            return probe.LastError() == ERROR_FILE_NOT_FOUND;
        if (probe.SubKeyCount() != 0) return false;
        probe.Close();
        return remove(key);
    };
    std::string parent = CvFormat("SOFTWARE\\%s\\%s", kComponentsMaker, kComponentsPart);
    if (remove(std::string(kEventSources) + "Corvane Vantrel Alerts") &&
        remove(std::string(kEventSources) + "Corvane Server Components") && remove(ComponentsKey()) &&
        removeWhenEmpty(parent))
        removeWhenEmpty(CvFormat("SOFTWARE\\%s", kComponentsMaker));
    std::string entry = DriverUserEntry();
    if (!m_sql.RegisterLogReaderServer(node.c_str(), entry.c_str(), false))
        Trace(CvFormat("RemoveCommonRegKeys: could not remove \"%s\" from the driver's users on \"%s\"", entry.c_str(),
                       node.c_str()));
}

bool CKtServerInstall::RemoveRegKeys(const std::string& machine) {
    std::vector<std::string> nodes;
    if (!ForEachNode(machine, nodes)) return false;
    for (const std::string& node : nodes) {
        CKnRegistry reg;
        if (!reg.Connect(HKEY_LOCAL_MACHINE, RegistryComputer(node), true)) {
            m_recorder.RecordMessage(static_cast<uint32_t>(reg.LastError()), SeverityError,
                                     "Could not connect to registry on server \"%s\" to initiate uninstall process for "
                                     "%s %s %s",
                                     node.c_str(), kComponentsMaker, kComponentsPart, kVersionKey);
            return false;
        }
        std::string folder;
        DWORD type = 0, size = 0;
        if (!reg.OpenKey(ComponentsKey().c_str(), KEY_READ) || !reg.QueryValue("InstallDirectory", &type, &size, nullptr) ||
            (type != REG_SZ && type != REG_EXPAND_SZ) || !reg.QueryString("InstallDirectory", folder) ||
            folder.empty() || folder.size() > 260)
            return true;
        reg.Close();
        std::string share = folder;
        if (!MakeAdminSharePath(share, node)) return false;
        if (!m_files.RemoveFiles("CvServerCommonFiles", share.c_str())) return false;
        // Empty folders go upward, the drive itself never.
        std::string disk = DiskPathOf(share);
        std::string driveDisk = DiskPathOf(share.substr(0, IsRemoteMachine(node) ? share.find('$') + 1 : 3));
        while (!disk.empty() && disk.size() > driveDisk.size() && ::rmdir(disk.c_str()) == 0) {
            size_t slash = disk.find_last_of('/');
            if (slash == std::string::npos) break;
            disk.resize(slash);
        }
        RemoveCommonRegKeys(node);
        bool listPresent = false, driverPresent = false;
        if (uint32_t error = CheckDriverUsers(node, listPresent, driverPresent)) {
            m_recorder.RecordMessage(error, SeverityError,
                                     "Failed to connect to server registry on \"%s\" to check LOG$READER_INSTALL key "
                                     "during uninstall.",
                                     node.c_str());
            return false;
        }
        if (!driverPresent || listPresent) continue;
        if (!m_services.KtStopService(kDriverService, node.c_str())) {
            if (m_recorder.ErrorCode() != ERROR_INVALID_SERVICE_CONTROL) return false;
            m_recorder.ClearMessage();
        }
        if (!m_services.KtUnloadService(kDriverService, node.c_str())) return false;
        std::string systemRoot;
        if (GetSystemRoot(node, systemRoot)) return false;
        std::string drivers = systemRoot + "\\SYSTEM32\\DRIVERS";
        if (!MakeAdminSharePath(drivers, node)) return false;
        if (!m_files.RemoveFiles("CvServerDriverFiles", drivers.c_str())) return false;
    }
    return true;
}
