// Installing the server components (CvServer, its shared files, the kernel
// driver krindle and the SQL objects of Emplacer.ini's command lists) into
// one SQL Server instance, and removing them again. Files, registry keys,
// event sources and the driver go to every node of the machine's cluster
// (the machine alone when it is not clustered); the SQL work is done once
// through the instance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CErrorMsg;
class CKtCluster;
class CKtFiles;
class CKtInstallDir;
class CKtServerSql;
class CKtServices;

// The names that build the components' registry paths.
inline constexpr char kComponentsMaker[] = "Corvane";
inline constexpr char kComponentsPart[] = "Server Components";
inline constexpr char kComponentsProduct[] = "Vantrel";
inline constexpr char kDriverService[] = "krindle";

class CKtServerInstall {
public:
    CKtServerInstall(CErrorMsg& recorder, CKtInstallDir& context, CKtFiles& files, CKtServices& services,
                     CKtCluster& cluster, CKtServerSql& sql)
        : m_recorder(recorder), m_context(context), m_files(files), m_services(services), m_cluster(cluster),
          m_sql(sql) {}

    // 0 on success, 0xC0000000 on failure (the reason is recorded).
    uint32_t KtInstallServer(const char* server, const char* login, const char* password);
    // 0 on success, also when another product still uses the instance.
    uint32_t KtUnInstallServer(const char* server, const char* login, const char* password);

    // Per node: the shared files, the common keys, the event sources and,
    // where it is missing, the driver. A null folder: each node's own.
    bool InstallCvServerCommon(const char* version, const std::string& machine, const char* folder);
    // Per instance: the probe, the platform check, the unload, the instance
    // files and keys on every node, the command lists and the start.
    bool InstallCvServerInstance(const char* version, const std::string& machine, const std::string& instance,
                                 const char* server, const char* login, const char* password);
    bool UninstallCvServerInstance(const std::string& machine, const std::string& instance, const char* server,
                                   const char* login, const char* password, bool& noInstanceLeft);
    // Per node: the shared files, the common keys, the event sources and,
    // when no user of it is left, the driver.
    bool RemoveRegKeys(const std::string& machine);

    // <CommonFilesDir>\Corvane\Server Components of the node, in the node's
    // own (drive-letter) form.
    bool GetServerComponentsDir(const std::string& node, std::string& folder);
    // SystemRoot of the node; 0 or the Win32 error.
    uint32_t GetSystemRoot(const std::string& node, std::string& root);
    // Whether the driver's users list and the driver's service key are
    // there; 0 or the Win32 error of the connection.
    uint32_t CheckDriverUsers(const std::string& node, bool& listPresent, bool& driverPresent);
    // A drive-letter path of the node in the form this computer reaches it
    // by: itself for this computer, else \\node\X$\rest.
    bool MakeAdminSharePath(std::string& path, const std::string& node);

private:
    bool ForEachNode(const std::string& machine, std::vector<std::string>& nodes);
    // Deletes the event sources and the common keys and our entry of the
    // driver's users; failures are only traced.
    void RemoveCommonRegKeys(const std::string& node);

    CErrorMsg& m_recorder;
    CKtInstallDir& m_context;
    CKtFiles& m_files;
    CKtServices& m_services;
    CKtCluster& m_cluster;
    CKtServerSql& m_sql;
};
