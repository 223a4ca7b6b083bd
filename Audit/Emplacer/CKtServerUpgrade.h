// The repository side of a repository server's upgrade: each repository
// database whose recorded version is older than the shipped schema scripts
// gets them, with its row in the configuration database's
// corvAuditRepRepositories at status 4 while that runs, and is marked
// updated (status 1, the new version, its global name server:database)
// only when its scripts succeeded. Every statement works on the server's
// configured configuration database; names taken from the rows are checked
// before they reach any SQL.
#pragma once

#include <string>

class CErrorMsg;
class CKnRegistry;
class CKtInstallDir;
class CKtServerInstall;
class CKtServerSql;
class CKtdbConnect;
class CVantrelVersion;

// The Status option of the kind's configuration table (1 audited server,
// 2 repository server) as a decimal number.
bool GetServerStatus(int kind, CKtdbConnect& connection, const char* database, int& status);
bool SetServerStatus(int kind, CKtdbConnect& connection, const char* database, int status);

class CKtServerUpgrade {
public:
    CKtServerUpgrade(CErrorMsg& recorder, CKtInstallDir& context) : m_recorder(recorder), m_context(context) {}
    // With the installation of the server components, for the audited
    // server's upgrade.
    CKtServerUpgrade(CErrorMsg& recorder, CKtInstallDir& context, CKtServerSql& sql, CKtServerInstall& install)
        : m_recorder(recorder), m_context(context), m_sql(&sql), m_install(&install) {}

    // Stops the old CvServer of the instance and frees its library.
    bool PrepareServerUpgrade(const char* server, const char* login, const char* password);
    // The audited server's upgrade: its configuration database's scripts,
    // the new server components and the options of the new release, all in
    // the configured database. True when upgraded or found up to date.
    // `serverKey` is the agent's open subkey of the server (or null).
    bool UpdateServer(const char* server, const char* configDatabase, const char* login, const char* password,
                      CKnRegistry* serverKey);
    // The repository server's upgrade of its configuration database; upToDate
    // when nothing was to be done (its repositories then need nothing).
    bool UpdateRepositoryServer(const char* server, const char* configDatabase, const char* login,
                                const char* password, CKnRegistry* serverKey, bool& upToDate);
    // Global repository names of the form server:database:suffix become
    // server:database; names of another form are left as they are. False
    // when the names could not be read; `warnings` counts failed updates.
    bool FixGlobalRepositoryNames(CKtdbConnect& connection, const char* server, const char* configDatabase,
                                  int& warnings);

    // Walks the repositories of the configuration database: rows of major
    // version 0 or 1 get "repschemaupgrd10to20.sql", rows of major version
    // 2 "repschemaupgrd20to21.sql" and "repserverupgrade23.sql". False when
    // the list could not be read; `warnings` counts the repositories that
    // could not be upgraded.
    bool UpgradeRepositories(const char* server, const char* configDatabase, const char* login,
                             const char* password, const CVantrelVersion& oldServerVersion, int& warnings);
    // Runs one script on one repository database (nothing when the script is
    // not newer than the server's old version); the row stays at status 4
    // when the script fails.
    bool UpgradeRepository(const char* server, const char* configDatabase, const char* login, const char* password,
                           const std::string& database, const std::string& suffix, const std::string& name,
                           const char* script, const CVantrelVersion& oldServerVersion);
    bool MarkRepServersUpdated(const char* server, const char* configDatabase, const char* login,
                               const char* password, const char* version, const std::string& database,
                               const std::string& oldName);

    // A script of the install directory.
    std::string ScriptPath(const char* script) const;

private:
    CErrorMsg& m_recorder;
    CKtInstallDir& m_context;
    CKtServerSql* m_sql = nullptr;
    CKtServerInstall* m_install = nullptr;
};
