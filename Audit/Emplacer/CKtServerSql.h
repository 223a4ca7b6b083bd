// The SQL steps of installing CvServer into a SQL Server instance and of
// removing it: the platform check (a SQL Server on Windows NT whose
// SQLPath, read through the server's xp_regread, holds sqlservr.exe), the
// probe for an installed CvServer, unloading CvServer's library, and the
// command lists of Emplacer.ini run in master.
#pragma once

#include <string>

class CErrorMsg;
class CKtFiles;
class CKtdbConnect;

// The SQL Server instance key of a server: "MSSQLServer" for the default
// instance.
class CKtServerSql {
public:
    CKtServerSql(CErrorMsg& recorder, CKtFiles& files) : m_recorder(recorder), m_files(files) {}

    // True with the instance's Binn directory (reached from this computer).
    bool CheckSqlServerPlatform(const char* server, const char* login, const char* password, std::string& binn);
    // The text of a value under HKEY_LOCAL_MACHINE of the server's machine,
    // read by the server; no row or a NULL gives an empty text and true.
    bool XpRegRead(CKtdbConnect& connection, const char* key, const char* value, std::string& text);
    // True when sp_CvServer_Version answers a row of three non-null columns.
    bool GetInstalledCvServerVersion(const char* server, const char* database, const char* login,
                                     const char* password);
    // Stops CvServer and frees its library. notLoaded when
    // xp_CvServer_Load is not there or not loaded.
    bool UnloadCvServer(CKtdbConnect& connection, bool& notLoaded);
    // Runs the command list of Emplacer.ini; native errors 2729 and 3701
    // (the object is not there) are passed over.
    bool RunIniSqlCommands(const char* list, const char* server, const char* database, const char* login,
                           const char* password);

    // Adds the entry to, or removes it from, the kernel driver's users
    // (SOFTWARE\LOG$READER_INSTALL "Servers") of the machine; the key goes
    // when the last user goes.
    bool RegisterLogReaderServer(const char* machine, const char* entry, bool add);
    // The instance key of a node with its Used By\<product> key; without a
    // previous installation also its values and the driver's user entry.
    bool CreateInstanceRegKeys(const char* maker, const char* part, const char* version, const char* node,
                               const char* instance, const char* product, bool previous);
    // Removes the product's Used By key of the instance; noUserLeft when no
    // user of the instance remains.
    bool RemoveUsedByEntry(const char* machine, const char* maker, const char* part, const char* instance,
                           const char* product, bool& noUserLeft);
    // Removes the instance's key; noInstanceLeft when no instance remains.
    bool RemoveInstanceKey(const char* node, const char* maker, const char* part, const char* instance,
                           bool& noInstanceLeft);
    // The components' key with InstallDirectory and Instances, and the two
    // event sources, on a node.
    bool RegisterAlertsEventSource(const char* maker, const char* part, const char* version, const char* node,
                                   const char* folder);

private:
    CErrorMsg& m_recorder;
    CKtFiles& m_files;
};
