#include "CKtInstallDir.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include "CKnRegistry.h"
#include "CKtLog.h"
#include "CodePage.h"
#include "CvException.h"
#include "CvFormat.h"
#include "CKtFiles.h"
#include "DebugOutput.h"
#include "Machine.h"
#include "Path.h"
#include "Win32Error.h"

std::string LibraryDirectory() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) && info.dli_fname) {
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved)) {
            std::string path = resolved;
            return path.substr(0, path.find_last_of('/'));
        }
    }
    return "/usr/lib/vantrel";
}

void CKtServerDirs::SetServer(const char* server) {
    m_server.clear();
    m_machine.clear();
    m_instance.clear();
    m_server = server && *server ? server : Platform::Machine::ComputerName();
    if (m_server.size() > kMaxServerName) m_server.resize(kMaxServerName);
    size_t backslash = m_server.find('\\');
    m_machine = m_server.substr(0, backslash);
    if (backslash != std::string::npos) m_instance = m_server.substr(backslash + 1);
}

bool IsRemoteMachine(const std::string& machine) {
    return strcasecmp(machine.c_str(), Platform::Machine::ComputerName().c_str()) != 0 &&
           !Platform::Machine::IsLocal(machine.c_str());
}

uint32_t TargetPath(const std::string& machine, const std::string& path, std::string& result) {
    if (!IsRemoteMachine(machine)) {
        result = path;
        return ERROR_SUCCESS;
    }
    if (path.size() < 2 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':')
        return ERROR_BAD_PATHNAME;
    result = CvFormat("\\\\%s\\%c$%s", machine.c_str(), path[0], path.c_str() + 2);
    Platform::Machine::MachineEntry entry;
    if (!Platform::Machine::FindMachine(machine.c_str(), entry)) return ERROR_BAD_NETPATH;
    return ERROR_SUCCESS;
}

uint32_t CreateTargetDirectory(const std::string& path) {
    // A share of a machine that the machine map does not know is not a
    // local directory of that name.
    if (path.size() > 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        std::string machine = path.substr(2, path.find_first_of("\\/", 2) - 2);
        Platform::Machine::MachineEntry entry;
        if (!Platform::Machine::FindMachine(machine.c_str(), entry)) return ERROR_BAD_NETPATH;
    }
    // Every drive of a simulated machine is there from the start.
    std::string drive;
    if (path.size() >= 2 && path[1] == ':') {
        drive = path.substr(0, 2) + "\\";
    } else if (path.size() > 2 && (path[0] == '\\' || path[0] == '/')) {
        size_t share = path.find_first_of("\\/", 2);
        if (share != std::string::npos && path.size() >= share + 3 && path[share + 2] == '$')
            drive = path.substr(0, share + 3);
    }
    if (!drive.empty()) {
        std::string disk = LocalDiskPath(AnsiToUtf16(drive));
        while (disk.size() > 1 && disk.back() == '/') disk.pop_back();
        if (disk.find("/drives/") != std::string::npos && !Platform::Machine::MakeDirectories(disk, 0755))
            return Win32ErrorFromErrno(errno);
    }
    // A share offered read-only lets no directory be made on it.
    if (!Path(path).IsDir()) {
        if (uint32_t refused = ShareWriteRefused(path)) return refused;
    }
    try {
        Path(path).EnsureDirExists();
        return ERROR_SUCCESS;
    } catch (const Win32::Exception& e) {
        return e.GetCode() ? e.GetCode() : ERROR_CANNOT_MAKE;
    }
}

int GetCommFilesDir(const std::string& machine, std::string& path, uint32_t& error) {
    constexpr uint32_t kNoRegistry = 1234;  // no service at the remote end
    path.clear();
    error = kNoRegistry;
    CKnRegistry registry;
    std::string value;
    if (!registry.Connect(HKEY_LOCAL_MACHINE, IsRemoteMachine(machine) ? machine.c_str() : nullptr, true) ||
        !registry.OpenKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", KEY_READ) ||
        !registry.QueryString("CommonFilesDir", value) || value.empty())
        return 0;
    if (TargetPath(machine, value, path) != ERROR_SUCCESS || !Path(path).IsDir()) {
        error = ERROR_PATH_NOT_FOUND;
        return 0;
    }
    error = ERROR_SUCCESS;
    return 1;
}

int GetSQLBinnDir(const std::string& machine, const std::string& instance, std::string& path) {
    path.clear();
    std::string key = instance.empty() || instance == "MSSQLServer"
                          ? std::string("SOFTWARE\\Microsoft\\MSSQLServer\\Setup")
                          : CvFormat("SOFTWARE\\Microsoft\\Microsoft SQL Server\\%s\\Setup", instance.c_str());
    CKnRegistry registry;
    std::string sqlPath;
    if (!registry.Connect(HKEY_LOCAL_MACHINE, IsRemoteMachine(machine) ? machine.c_str() : nullptr, true) ||
        !registry.OpenKey(key.c_str(), KEY_READ) || !registry.QueryString("SQLPath", sqlPath) || sqlPath.empty())
        return 0;
    std::string binn;
    if (TargetPath(machine, sqlPath + "\\BINN", binn) != ERROR_SUCCESS) return 0;
    if (!Path(binn + "\\sqlservr.exe").IsFile()) {
        Platform::Debugger::OutputDebugString(
            CvFormat("Invalid Path obtained: %s\nSQL Server not found in directory.\n", binn.c_str()).c_str());
        return 0;
    }
    path = binn;
    return 1;
}

void CKtInstallDir::SetupInstallSlave(const char* installDir, const char* sourceDir, const char* server,
                                      const char* iniPath) {
    m_log.Printf("[SetupInstallSlave]Server: %s, InstallDir: %s\n", server ? server : "",
                 installDir ? installDir : "");
    m_serverDirs.SetServer(server);
    m_sourceDirectory = sourceDir ? sourceDir : "";
    // The INI file decides what is copied and run, so without a path named
    // it comes from the redistribution directory, or from the directory
    // this library was installed in, never from the current directory.
    if (iniPath && *iniPath) {
        m_iniPath = iniPath;
    } else if (!m_sourceDirectory.empty()) {
        m_iniPath = m_sourceDirectory;
        if (m_iniPath.back() != '\\' && m_iniPath.back() != '/') m_iniPath += "\\";
        m_iniPath += "Emplacer.ini";
    } else {
        m_iniPath = LibraryDirectory() + "/Emplacer.ini";
    }
    SetInstallDirectory(installDir, m_serverDirs.Machine());
}

void CKtInstallDir::SetInstallDirectory(const char* installDir, const std::string& machine) {
    m_installDirectory = installDir ? installDir : "";
    while (m_installDirectory.size() > 1 && (m_installDirectory.back() == '\\' || m_installDirectory.back() == '/') &&
           !(m_installDirectory.size() == 3 && m_installDirectory[1] == ':'))
        m_installDirectory.pop_back();
    m_targetMachine = machine;
    m_installDirectoryPresent = false;
    if (m_installDirectory.empty()) return;
    std::string target;
    uint32_t error = TargetPath(machine, m_installDirectory, target);
    if (!error) error = CreateTargetDirectory(target);
    if (error) {
        Platform::Debugger::OutputDebugString(
            CvFormat("Failed to create directory \"%s\". Error Code: %u\n",
                     (target.empty() ? m_installDirectory : target).c_str(), error)
                .c_str());
        return;
    }
    m_installDirectoryPresent = true;
}
