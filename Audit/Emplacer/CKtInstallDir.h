// The installation context of the deployment library: where the files of a
// component come from (source directory, INI file) and where they go (the
// target machine and its install directory), set by SetupInstallSlave and
// used by every file operation after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CKtLog;

// A server name split into machine and instance: "machine\instance", or a
// machine alone for the default instance; an empty server is this
// computer.
class CKtServerDirs {
public:
    void SetServer(const char* server);
    const std::string& Server() const { return m_server; }
    const std::string& Machine() const { return m_machine; }
    const std::string& Instance() const { return m_instance; }

private:
    std::string m_server;
    std::string m_machine;
    std::string m_instance;
};

// The Common Files directory of a machine, read from its registry, in the
// form through which this computer reaches it (TargetPath). 1 when it
// exists; else 0 with 1234 in `error` when the registry cannot be reached
// or read, 3 when the directory is not there.
int GetCommFilesDir(const std::string& machine, std::string& path, uint32_t& error);

// The Binn directory of a SQL Server instance of a machine (an empty
// instance or "MSSQLServer" for the default one): the instance's SQLPath
// from the machine's registry with "\\BINN", in the form through which this
// computer reaches it. 1 when sqlservr.exe is there, else 0.
int GetSQLBinnDir(const std::string& machine, const std::string& instance, std::string& path);

// Machine and server names hold at most this many characters.
constexpr size_t kMaxServerName = 255;

// True when the machine is another computer than this one (its name
// differs from this computer's without regard to case).
bool IsRemoteMachine(const std::string& machine);

// The path through which this computer reaches `path` (a drive-letter path
// of the machine) on `machine`: the path itself for this computer, else the
// administrative share "\\machine\X$\rest". 0, or the Win32 error: 53 for a
// machine that cannot be reached (the share's path is given all the same,
// for messages), 161 for a remote path without a drive letter.
uint32_t TargetPath(const std::string& machine, const std::string& path, std::string& result);

// Creates a directory of the target and its missing parents (a path as
// TargetPath gives it). 0 or the Win32 error.
uint32_t CreateTargetDirectory(const std::string& path);

// The directory of the file that holds this library's code.
std::string LibraryDirectory();

class CKtInstallDir {
public:
    explicit CKtInstallDir(CKtLog& log) : m_log(log) {}
    CKtInstallDir(const CKtInstallDir&) = delete;
    CKtInstallDir& operator=(const CKtInstallDir&) = delete;

    void SetupInstallSlave(const char* installDir, const char* sourceDir, const char* server, const char* iniPath);

    const std::string& TargetMachine() const { return m_targetMachine; }
    const std::string& SourceDirectory() const { return m_sourceDirectory; }
    const std::string& IniPath() const { return m_iniPath; }
    std::vector<std::string>& FileList() { return m_fileList; }
    const std::string& InstallDirectory() const { return m_installDirectory; }
    bool InstallDirectoryPresent() const { return m_installDirectoryPresent; }
    const CKtServerDirs& ServerDirs() const { return m_serverDirs; }

private:
    void SetInstallDirectory(const char* installDir, const std::string& machine);

    CKtLog& m_log;
    std::string m_targetMachine;
    std::string m_sourceDirectory;
    std::string m_iniPath;
    std::vector<std::string> m_fileList;
    std::string m_installDirectory;
    bool m_installDirectoryPresent = false;
    CKtServerDirs m_serverDirs;
};
